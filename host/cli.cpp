#include "host/cli.h"

#include "host/info.h"
#include "host/options.h"
#include "host/session.h"

namespace vesk::host {

namespace {

constexpr int kUsageError = 2;

}  // namespace

int RunVesk(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
    ParseResult parsed = ParseOptions(arguments);
    switch (parsed.action) {
        case ParseResult::Action::Help:
            std::fputs(UsageText().c_str(), out);
            return 0;
        case ParseResult::Action::Version:
            std::fprintf(out, "%s\n", VersionText().c_str());
            return 0;
        case ParseResult::Action::UsageError:
            // Without a command there is nothing to say but how vesk is used.
            if (parsed.error.empty()) {
                std::fputs(UsageText().c_str(), err);
            } else {
                std::fprintf(err, "vesk: %s\n", parsed.error.c_str());
            }
            return kUsageError;
        case ParseResult::Action::Run:
            break;
    }

    const Options& options = *parsed.options;
    Session session(options);
    if (!session.Error().empty()) {
        std::fprintf(err, "vesk: %s\n", session.Error().c_str());
        return kUsageError;
    }
    session.PlugAndSettle();
    InfoFacts facts = GatherInfo(session);
    std::string shutdown = session.Finish();
    TellFaultsNeverFired(session, facts);
    std::fputs((options.json ? RenderInfoJson(facts) : RenderInfoText(facts)).c_str(), out);
    if (!shutdown.empty()) {
        std::fprintf(err, "vesk: %s", shutdown.c_str());
        return 1;
    }
    return facts.started ? 0 : 1;
}

}  // namespace vesk::host
