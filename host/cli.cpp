#include "host/cli.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "formats/text_file.h"
#include "host/commands.h"
#include "host/info.h"
#include "host/options.h"
#include "host/record.h"
#include "host/scan_command.h"
#include "host/session.h"
#include "host/watch.h"

namespace vesk::host {

namespace {

constexpr int kUsageError = 2;

// Ctrl-C during a recording: the handler only raises the flag the recording loop checks. A
// signal reaches the process, not a receiver, so the flag is the process's.
std::atomic<bool> interrupted = false;
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    interrupted.store(true);
}

// SIGINT handled for the scope's life, then as before.
class InterruptScope {
  public:
    InterruptScope() {
        interrupted.store(false);
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

  private:
    struct sigaction previous_ {};
};

// `record`: the progress line goes to a terminal only, rewritten in place once per second of
// stream time; the story of a suspend goes to standard error as other commands tell theirs.
Report RunRecordOnFilter(const Graph& graph, Session& session, const Options& options,
                         std::FILE* file, std::FILE* err) {
    InterruptScope scope;
    RecordControl control;
    control.stop = &interrupted;
    control.story = err;
    const bool terminal = isatty(fileno(err)) != 0;
    uint64_t shown_s = 0;
    if (terminal) {
        control.progress = [&](const RecordTotals& totals) {
            if (totals.stream_ns / 1'000'000'000 == shown_s) return;
            shown_s = totals.stream_ns / 1'000'000'000;
            std::fprintf(err, "\r%s", ProgressLine(totals).c_str());
            std::fflush(err);
        };
    }
    Report report = RunRecord(graph, session, options, file, control);
    if (terminal && shown_s != 0) std::fputc('\n', err);
    return report;
}

// `watch`: what it tunes and maps, then each status line as its second ends, on standard output
// (the JSON document has them all at the end instead).
Report RunWatchOnFilter(const Graph& graph, Session& session, const Options& options,
                        std::FILE* out) {
    InterruptScope scope;
    WatchControl control;
    control.stop = &interrupted;
    if (!options.json) {
        std::fprintf(out, "%s\n", WatchHeading(options).c_str());
        std::fflush(out);
        control.line = [&](const WatchLine& line) {
            std::fprintf(out, "%s\n", WatchLineText(line).c_str());
            std::fflush(out);
        };
    }
    return RunWatch(graph, session, options, control);
}

// `scan`: a line per frequency on standard output as it goes (the JSON document has them
// instead), and on a terminal a progress indicator on standard error, cleared for each line.
Report RunScanOnFilter(const Graph& graph, Session& session, const Options& options,
                       const ScanPlan& plan, std::FILE* out, std::FILE* err) {
    InterruptScope scope;
    ScanControl control;
    control.stop = &interrupted;
    const bool terminal = isatty(fileno(err)) != 0;
    if (terminal) {
        control.starting = [&](size_t index, size_t count, const Tuning& tuning) {
            std::fprintf(err, "\r\033[K  scanning %.3f MHz (%zu of %zu)",
                         static_cast<double>(tuning.frequency_hz) / 1e6, index + 1, count);
            std::fflush(err);
        };
    }
    control.done = [&](const ScanPoint& point, const ScanResult& result) {
        if (terminal) std::fputs("\r\033[K", err);
        if (!options.json) std::fprintf(out, "%s\n", ScanLine(point, result).c_str());
        std::fflush(out);
    };
    return RunScan(graph, session, options, plan, control);
}

// A command that talks to the filter: open it the way an application does, run the command, and
// close it again before the receiver is removed.
Report RunOnFilter(Session& session, const Options& options, const ScanPlan& plan,
                   std::FILE* file, std::FILE* out, std::FILE* err) {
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
    if (command == "record") return RunRecordOnFilter(graph, session, options, file, err);
    if (command == "scan") return RunScanOnFilter(graph, session, options, plan, out, err);
    if (command == "watch") return RunWatchOnFilter(graph, session, options, out);
    return RunPids(graph, options);
}

// Why `path` cannot be created or overwritten; empty when it can.
std::string Unwritable(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path parent =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(parent, error)) return "no such directory";
    if (std::filesystem::is_directory(path, error)) return "it is a directory";
    const bool exists = std::filesystem::exists(path, error);
    if (::access(exists ? path.c_str() : parent.c_str(), W_OK) != 0) return std::strerror(errno);
    return {};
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
    // A recording's file that cannot be written is a usage error, found before anything is done.
    if (options.record) {
        if (std::string error = Unwritable(options.record->output); !error.empty()) {
            std::fprintf(err, "vesk: record: cannot write %s: %s\n",
                         options.record->output.c_str(), error.c_str());
            return kUsageError;
        }
    }
    // The scan's region file is read, and its files checked, before anything is done.
    ScanPlan plan;
    if (options.scan) {
        plan = PlanScan(*options.scan, options.sky);
        if (!plan.error.empty()) {
            std::fprintf(err, "vesk: scan: %s\n", plan.error.c_str());
            return kUsageError;
        }
        // The channel file is tried as it will be written (beside its target, through a
        // temporary file), the plot as fopen will write it.
        const std::filesystem::path& channels = options.scan->channels;
        const std::filesystem::path& plot = options.scan->plot;
        for (const auto& [path, error] :
             {std::pair{channels, channels.empty() ? "" : formats::UnwritableFileReason(channels)},
              std::pair{plot, plot.empty() ? "" : Unwritable(plot)}}) {
            if (error.empty()) continue;
            std::fprintf(err, "vesk: scan: cannot write %s: %s\n", path.c_str(), error.c_str());
            return kUsageError;
        }
    }
    // A channel file may name several services alike; the first is taken, and said so.
    if (options.service && options.service->same_named != 0) {
        const ServiceChoice& choice = *options.service;
        std::fprintf(err, "vesk: %s: %zu services are named \"%s\"; taking the first, at %.3f MHz\n",
                     options.command.c_str(), choice.same_named + 1, choice.channel.name.c_str(),
                     static_cast<double>(choice.channel.tuning.frequency_hz) / 1e6);
    }
    Session session(options);
    if (!session.Error().empty()) {
        std::fprintf(err, "vesk: %s\n", session.Error().c_str());
        return kUsageError;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
    if (options.record) {
        file.reset(std::fopen(options.record->output.c_str(), "wb"));
        if (!file) {
            std::fprintf(err, "vesk: record: cannot write %s: %s\n",
                         options.record->output.c_str(), std::strerror(errno));
            return kUsageError;
        }
    }
    session.PlugAndSettle();
    if (options.command != "info") {
        Report report = RunOnFilter(session, options, plan, file.get(), out, err);
        std::string shutdown = session.Finish();
        if (options.json) {
            report.json["command"] = options.command;
            // A path or a name need not be UTF-8; JSON text must be: such bytes become U+FFFD.
            std::fputs((report.json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                        "\n")
                           .c_str(),
                       out);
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
