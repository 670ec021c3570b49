#include "host/cli.h"

#include "host/commands.h"
#include "host/info.h"
#include "host/options.h"
#include "host/session.h"

namespace vesk::host {

namespace {

constexpr int kUsageError = 2;

// A command that talks to the filter: open it the way an application does, run the command, and
// close it again before the receiver is removed.
Report RunOnFilter(Session& session, const Options& options) {
    Graph graph;
    if (std::string error = Graph::Open(session.Machine(), &graph); !error.empty()) {
        Report report;
        report.done = false;
        report.error = error;
        report.json["error"] = error;
        return report;
    }
    const std::string& command = options.command;
    if (command == "topology") return RunTopology(graph);
    if (command == "tune") return RunTune(graph, session, options);
    if (command == "status") return RunStatus(graph, session, options);
    if (command == "eeprom") return RunEeprom(graph, session, options);
    if (command == "reg") return RunReg(graph, options);
    return RunPids(graph, options);
}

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
    if (options.command != "info") {
        Report report = RunOnFilter(session, options);
        std::string shutdown = session.Finish();
        if (options.json) {
            report.json["command"] = options.command;
            std::fputs((report.json.dump(2) + "\n").c_str(), out);
        } else {
            std::fputs(report.text.c_str(), out);
        }
        if (!report.error.empty())
            std::fprintf(err, "vesk: %s: %s\n", options.command.c_str(), report.error.c_str());
        if (!shutdown.empty()) {
            std::fprintf(err, "vesk: %s", shutdown.c_str());
            return 1;
        }
        return report.done ? 0 : 1;
    }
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
