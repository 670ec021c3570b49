// `vesk watch`. The graph runs as `record` runs it (host/pin_stream.h); what the output pin
// delivers is counted and checked, not kept. The signal statistics are read at each second's end
// while the pins run, as a viewer's status display reads them.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/pin_stream.h"
#include "host/ts_check.h"
#include "host/watch.h"

namespace vesk::host {

namespace {

// A status line per second of stream time.
constexpr uint64_t kLineIntervalNs = 1'000'000'000;
// The longest the watch waits for a frame before it looks at the stop flag again.
constexpr uint64_t kStopCheckNs = 100'000'000;

// Counts what the pin delivers and cuts the count into lines. Run drives it: frames go through
// Take, and Line closes a second by comparing the totals with those at the previous line. The
// counters are not reset, so an object serves one run, and the totals are complete once Run has
// returned.
class Watcher {
  public:
    Watcher(const Graph& graph, Session& session, PinStream& stream,
            const WatchArguments& arguments, const WatchControl& control)
        : graph_(graph),
          session_(session),
          stream_(stream),
          arguments_(arguments),
          control_(control) {}

    // The whole run. Returns an error message, empty when it went well.
    std::string Run();
    const std::vector<WatchLine>& Lines() const { return lines_; }
    uint64_t StreamNs() const { return stream_ns_; }
    // Includes frames drained after the stop, so it can be more than the sum of the lines' bytes.
    uint64_t Bytes() const { return bytes_; }
    const TsCheck& Check() const { return check_; }
    uint64_t DroppedFrames() const { return dropped_frames_; }

  private:
    void Take(const PinFrame& frame);
    std::string Line();

    // The watcher keeps references to these five and copies none of them, so they have to outlive
    // it.
    const Graph& graph_;
    Session& session_;
    PinStream& stream_;
    const WatchArguments& arguments_;
    const WatchControl& control_;
    TsCheck check_;
    std::vector<WatchLine> lines_;
    uint64_t started_ns_ = 0;  // when the pins went to RUN
    uint64_t line_ns_ = 0;     // when the last second ended
    uint64_t line_bytes_ = 0;  // bytes_ then
    uint64_t bytes_ = 0;
    uint64_t dropped_frames_ = 0;
    // Set once, when the loop of Run has ended; the getter returns 0 until then.
    uint64_t stream_ns_ = 0;
};

// Frames have to come in the order of delivery, because the check carries a cut packet and the
// continuity counters from one frame to the next. A frame flagged as discontinuous is still fed
// and its bytes still count.
void Watcher::Take(const PinFrame& frame) {
    if (frame.discontinuity) ++dropped_frames_;
    check_.Feed(frame.data);
    bytes_ += frame.data.size();
}

// The second that just ended: what the pin delivered in it, then the signal as it is now.
std::string Watcher::Line() {
    // Read once and used as the end of this line and the start of the next, so no time falls
    // between two lines.
    const uint64_t now = session_.NowNs();
    WatchLine line;
    line.stream_ns = now - started_ns_;
    line.bytes = bytes_ - line_bytes_;
    // Divides by the time that really passed, so a line that comes late still has the right rate.
    // Bytes times 8 per nanosecond is Gbit/s, and the further factor of 1000 makes it Mbit/s:
    // 895000 bytes in 1000000000 ns give 7.16.
    line.mbit_s = static_cast<double>(line.bytes) * 8e3 / static_cast<double>(now - line_ns_);
    line.packets = check_.Packets();
    line.continuity_errors = check_.ContinuityErrors();
    line.dropped_frames = dropped_frames_;
    // Moved on before the signal is read, so time spent on that request belongs to the next line.
    // If the request fails, the line is neither kept nor passed on.
    line_ns_ = now;
    line_bytes_ = bytes_;
    if (std::string error = ReadSignal(graph_, session_, &line.signal); !error.empty())
        return error;
    lines_.push_back(line);
    if (control_.line) control_.line(line);
    return {};
}

std::string Watcher::Run() {
    const PinFrameSink keep = [&](const PinFrame& frame) {
        Take(frame);
        return true;
    };
    // A failed start skips the loop, but the stop and the drain below are still carried out.
    std::string error = stream_.Start();
    started_ns_ = line_ns_ = session_.NowNs();
    // Without a duration the end is never reached, and the stop flag or an error ends the watch.
    const uint64_t end =
        arguments_.duration_ns ? started_ns_ + *arguments_.duration_ns : UINT64_MAX;
    uint64_t next_line = started_ns_ + kLineIntervalNs;
    while (error.empty() && !(control_.stop != nullptr && control_.stop->load())) {
        const uint64_t now = session_.NowNs();
        // Tested before the end, so a 3 s watch gets its third line before it breaks off. A 2.5 s
        // watch has lines for the first two seconds, and the last half counts in the totals only.
        if (now >= next_line) {
            error = Line();
            // Steps from the planned time and not from `now`, so delays do not add up: if the
            // first line comes at 1.02 s, the second is still due at 2.00 s.
            next_line += kLineIntervalNs;
            continue;
        }
        if (now >= end) break;
        // Waits for whichever comes first: 0.95 s into the run the next line is due at 1.00 s and
        // the stop check at 1.05 s, so the wait is until 1.00 s.
        stream_.Wait(std::min({next_line, end, now + kStopCheckNs}), keep);
        error = stream_.Error();
    }
    // Taken before the stop, so the time that stopping needs does not lower the overall rate.
    stream_ns_ = session_.NowNs() - started_ns_;
    const std::string stopped = stream_.Stop();
    // What the pin still held is counted in the totals, not in a line.
    stream_.Drain([&](const PinFrame& frame) {
        Take(frame);
        return false;
    });
    // An error of the run comes before one of the stop.
    return error.empty() ? stopped : error;
}

nlohmann::json LineJson(const WatchLine& line) {
    return {{"time_s", static_cast<double>(line.stream_ns) / 1e9},
            {"locked", line.signal.locked != 0},
            {"present", line.signal.present != 0},
            {"strength", line.signal.strength},
            {"quality", line.signal.quality},
            {"bytes", line.bytes},
            {"rate_mbit_s", line.mbit_s},
            {"packets", line.packets},
            {"continuity_errors", line.continuity_errors},
            {"dropped_frames", line.dropped_frames}};
}

std::string PidList(const std::vector<uint32_t>& pids) {
    std::string list;
    for (uint32_t pid : pids) list += (list.empty() ? "" : " ") + std::to_string(pid);
    return list;
}

}  // namespace

// The fixed widths keep successive lines aligned; "not locked" fills its 10 characters exactly.
// Dropped frames are added at the end, and only once there are some.
std::string WatchLineText(const WatchLine& line) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "%9.3f s  %-10s  strength %3ld  quality %4ld  %6.2f Mbit/s  %llu continuity "
                  "errors",
                  static_cast<double>(line.stream_ns) / 1e9,
                  line.signal.locked != 0 ? "locked" : "not locked",
                  static_cast<long>(line.signal.strength), static_cast<long>(line.signal.quality),
                  line.mbit_s, static_cast<unsigned long long>(line.continuity_errors));
    std::string out = text;
    if (line.dropped_frames != 0)
        out += "  " + std::to_string(line.dropped_frames) + " dropped frames";
    return out;
}

// Needs `options.tune` and `options.watch` to be set; the service and the bandwidth may be absent
// and are then left out.
std::string WatchHeading(const Options& options) {
    std::string heading;
    if (options.service) {
        const Channel& channel = options.service->channel;
        heading = channel.name + " (service " + std::to_string(channel.service_id) + "): ";
    }
    heading += std::to_string(options.tune->frequency_khz) + " kHz";
    if (options.tune->bandwidth_mhz)
        heading += ", " + std::to_string(*options.tune->bandwidth_mhz) + " MHz";
    const std::vector<uint32_t>& pids = options.watch->pids;
    heading += pids.empty() ? ", the whole multiplex" : ", PIDs " + PidList(pids);
    return heading;
}

Report RunWatch(const Graph& graph, Session& session, const Options& options,
                const WatchControl& control) {
    Report report;
    const WatchArguments& arguments = *options.watch;
    // Hands back the report with what it holds so far, so an exit at a later step keeps the JSON
    // of the earlier ones.
    auto fail = [&](const std::string& error) {
        report.done = false;
        report.error = error;
        report.json["error"] = error;
        return report;
    };
    report.json["frequency_khz"] = options.tune->frequency_khz;
    report.json["pids"] = arguments.pids;
    report.json["service"] = nullptr;
    if (options.service) {
        const Channel& channel = options.service->channel;
        report.json["service"] = {{"name", channel.name},
                                  {"provider", channel.provider},
                                  {"service_id", channel.service_id},
                                  {"file", options.service->file.string()}};
    }
    report.json["lines"] = nlohmann::json::array();

    bool locked = false;
    // Only a failed request ends the command here. A missing lock is remembered, and the watch
    // runs all the same.
    if (std::string error = TuneFilter(graph, *options.tune, &locked); !error.empty())
        return fail(error);
    report.json["locked_at_tune"] = locked;
    PinStream stream(session.Machine());
    if (std::string error = stream.Create(graph); !error.empty()) return fail(error);
    // An empty list sends no mapping request; WatchHeading words that case as the whole multiplex.
    if (!arguments.pids.empty()) {
        if (NTSTATUS status = MapPids(graph, arguments.pids, true); !NT_SUCCESS(status))
            return fail(RequestFailure("mapping the PIDs", status));
    }

    Watcher watcher(graph, session, stream, arguments, control);
    // Held back until the lines and totals are in the report, so a watch that broke off still
    // shows what it received.
    const std::string error = watcher.Run();
    stream.Close();

    for (const WatchLine& line : watcher.Lines()) report.json["lines"].push_back(LineJson(line));
    const double seconds = static_cast<double>(watcher.StreamNs()) / 1e9;
    // No stream time passes if the pins fail to start at once, and the rate is then 0 instead of a
    // division by zero.
    const double mbit_s =
        seconds == 0 ? 0.0 : static_cast<double>(watcher.Bytes()) * 8.0 / 1e6 / seconds;
    char summary[256];
    std::snprintf(summary, sizeof(summary),
                  "watched %.3f s of stream: %llu bytes, %.2f Mbit/s, %llu packets, %llu "
                  "continuity errors, %llu dropped frames\n",
                  seconds, static_cast<unsigned long long>(watcher.Bytes()), mbit_s,
                  static_cast<unsigned long long>(watcher.Check().Packets()),
                  static_cast<unsigned long long>(watcher.Check().ContinuityErrors()),
                  static_cast<unsigned long long>(watcher.DroppedFrames()));
    report.text = summary;
    report.json["stream_time_s"] = seconds;
    report.json["bytes"] = watcher.Bytes();
    report.json["rate_mbit_s"] = mbit_s;
    report.json["packets"] = watcher.Check().Packets();
    report.json["continuity_errors"] = watcher.Check().ContinuityErrors();
    report.json["dropped_frames"] = watcher.DroppedFrames();
    report.json["stopped_early"] = control.stop != nullptr && control.stop->load();
    if (!error.empty()) return fail(error);
    // As `tune`: a receiver that did not lock is told with status 1, after the watch.
    if (!locked) return fail("the receiver did not lock");
    return report;
}

}  // namespace vesk::host
