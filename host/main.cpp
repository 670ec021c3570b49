// vesk: plug a receiver, let the driver bring it up, and do what a user of a DVB-T stick does.
#include <cstdio>
#include <string>
#include <vector>

#include "host/info.h"
#include "host/options.h"
#include "host/session.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    vesk::host::ParseResult parsed = vesk::host::ParseOptions(arguments);
    if (!parsed.options) {
        if (parsed.error == "help") {
            std::fputs(vesk::host::UsageText().c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "vesk: %s\n", parsed.error.c_str());
        return 2;
    }
    const vesk::host::Options& options = *parsed.options;
    vesk::host::Session session(options);
    if (!session.Error().empty()) {
        std::fprintf(stderr, "vesk: %s\n", session.Error().c_str());
        return 2;
    }
    session.PlugAndSettle();
    vesk::host::InfoFacts facts = vesk::host::GatherInfo(session);
    std::string shutdown = session.Finish();
    vesk::host::TellFaultsNeverFired(session, facts);
    std::fputs(
        (options.json ? vesk::host::RenderInfoJson(facts) : vesk::host::RenderInfoText(facts))
            .c_str(),
        stdout);
    if (!shutdown.empty()) {
        std::fprintf(stderr, "vesk: %s", shutdown.c_str());
        return 1;
    }
    return facts.started ? 0 : 1;
}
