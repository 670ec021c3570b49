// `vesk record`. The graph is run the way a capture graph runs a BDA filter: the tuner node set
// through the filter (as `tune` does), the antenna input pin and the transport output pin created
// in the formats the data intersection gives, the PID map set before the first run, both pins
// taken STOP -> ACQUIRE -> PAUSE -> RUN and back, and a downstream allocator's frames kept queued
// on the output pin.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "bdamedia.h"
#include "host/bridge_log.h"
#include "host/info.h"
#include "host/pin_stream.h"
#include "host/record.h"
#include "host/ts_check.h"
#include "platform/clock/clock.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/bridge/bridge_program.h"
#include "sim/chips/demodulator.h"
#include "sim/usb/receiver.h"

namespace vesk::host {

namespace {

// The longest the recording thread waits for a frame before it looks at the stop flag again.
constexpr uint64_t kStopCheckNs = 100'000'000;

class Recorder {
  public:
    Recorder(Session& session, PinStream& stream, const RecordArguments& arguments,
             std::FILE* file, const RecordControl& control)
        : session_(session),
          stream_(stream),
          arguments_(arguments),
          file_(file),
          control_(control) {}

    // The whole run, on the recording thread. Returns an error message, empty when it went well.
    std::string Run();
    const RecordTotals& Totals() const { return totals_; }
    const std::vector<StoryLine>& Story() const { return story_; }

  private:
    std::string Start();
    std::string Stop();
    // Writes what a frame holds; says whether the frame goes back to the pin.
    bool Take(const PinFrame& frame);
    void Write(std::span<const uint8_t> data);
    std::string SuspendAndResume();
    void TellPowerPath(const std::vector<const platform::UrbRecord*>& urbs);
    bool Done() const;
    uint64_t StreamNs() const;
    // Takes back every frame the pin still holds.
    void Drain();

    Session& session_;
    PinStream& stream_;
    const RecordArguments& arguments_;
    std::FILE* file_;
    const RecordControl& control_;
    TsCheck check_;
    RecordTotals totals_;
    std::vector<StoryLine> story_;
    std::string error_;        // the first request that failed while streaming
    bool running_ = false;     // the pins are in RUN
    uint64_t run_started_ns_ = 0;
    uint64_t run_before_ns_ = 0;  // stream time of the runs before this one
    bool suspended_ = false;
};

uint64_t Recorder::StreamNs() const {
    return run_before_ns_ + (running_ ? session_.NowNs() - run_started_ns_ : 0);
}

bool Recorder::Done() const {
    if (arguments_.packets) return totals_.packets >= *arguments_.packets;
    return StreamNs() >= arguments_.duration_ns;
}

std::string Recorder::Start() {
    if (std::string error = stream_.Start(); !error.empty()) return error;
    running_ = true;
    run_started_ns_ = session_.NowNs();
    return {};
}

std::string Recorder::Stop() {
    if (running_) run_before_ns_ += session_.NowNs() - run_started_ns_;
    running_ = false;
    return stream_.Stop();
}

void Recorder::Write(std::span<const uint8_t> data) {
    size_t used = data.size();
    if (arguments_.packets) {
        // Exactly the packets asked for: the rest of the last frame is left out.
        const uint64_t wanted = *arguments_.packets * TsCheck::kPacketSize;
        used = static_cast<size_t>(std::min<uint64_t>(used, wanted - std::min(wanted, totals_.bytes)));
    }
    if (used == 0) return;
    if (std::fwrite(data.data(), 1, used, file_) != used && error_.empty())
        error_ = std::string("writing the file failed: ") + std::strerror(errno);
    check_.Feed(data.first(used));
    totals_.bytes += used;
    totals_.frames += 1;
    totals_.packets = check_.Packets();
    totals_.continuity_errors = check_.ContinuityErrors();
    totals_.sync_losses = check_.SyncLosses();
}

bool Recorder::Take(const PinFrame& frame) {
    // A frame cancelled at a stop may still hold data: it is written like any other.
    if (frame.discontinuity) ++totals_.dropped_frames;
    Write(frame.data);
    totals_.stream_ns = StreamNs();
    if (control_.progress) control_.progress(totals_);
    return error_.empty();
}

// Tuner writes further apart than this are two tunes.
constexpr uint64_t kTuneGapNs = 50'000'000;

void Recorder::TellPowerPath(const std::vector<const platform::UrbRecord*>& urbs) {
    auto say_at = [&](uint64_t time_ns, std::string text) {
        story_.push_back({time_ns, std::move(text)});
    };
    for (const platform::UrbRecord* urb : urbs) {
        if (urb->kind != platform::UrbRecord::Kind::Bulk || urb->endpoint != sim::EP_COMMAND_OUT ||
            urb->data.size() < 2 || urb->data[0] != sim::BRIDGE_OP_CONTROL)
            continue;
        const std::vector<uint8_t>& d = urb->data;
        const uint8_t argument = d.size() > 2 ? d[2] : 0;
        switch (d[1]) {
            case sim::BRIDGE_CONTROL_POWER:
                say_at(urb->submit_ns, argument != 0 ? "bridge powered up (07 00 01)"
                                                     : "bridge powered down (07 00 00)");
                break;
            case sim::BRIDGE_CONTROL_OUTPUT_OFF:
                say_at(urb->submit_ns, "transport output off (07 02)");
                break;
            case sim::BRIDGE_CONTROL_OUTPUT_ON:
                say_at(urb->submit_ns, "transport output on (07 01)");
                break;
            case sim::BRIDGE_CONTROL_PAUSE:
                say_at(urb->submit_ns, std::string("bridge pause flag ") +
                                           (argument != 0 ? "set (07 04 01)" : "cleared (07 04 00)"));
                break;
            default:
                break;
        }
    }
    // The re-initialisation of the demodulators, then the tuner's writes: every I2C write to an
    // address that is not a demodulator's, in bursts; with two, the first is the preliminary tune.
    InfoFacts facts;
    TellDemodulatorStartUp(urbs, facts, say_at);
    std::vector<std::pair<uint64_t, uint64_t>> bursts;  // first and last write
    for (const I2cExchange& exchange : DecodeI2c(urbs)) {
        const bool demodulator =
            exchange.address == sim::Demodulator::POWER_ON_ADDRESS ||
            std::any_of(facts.demodulators.begin(), facts.demodulators.end(),
                        [&](const DemodulatorFacts& chip) { return chip.address == exchange.address; });
        if (exchange.read || demodulator) continue;
        if (bursts.empty() || exchange.time_ns - bursts.back().second > kTuneGapNs)
            bursts.push_back({exchange.time_ns, exchange.time_ns});
        bursts.back().second = exchange.time_ns;
    }
    for (size_t i = 0; i < bursts.size(); ++i) {
        const char* what = bursts.size() == 2 && i == 0 ? "preliminary tune" : "tune";
        say_at(bursts[i].first, std::string(what) + ": the tuner programmed");
    }
}

void Recorder::Drain() {
    // What the frames the pin gives back at STOP hold is written too, so that the file has all
    // the pin delivered.
    stream_.Drain([this](const PinFrame& frame) { return Take(frame); });
}

std::string Recorder::SuspendAndResume() {
    suspended_ = true;
    const uint64_t traffic_before = session_.LastTrafficId();
    const size_t first = story_.size();
    auto say = [&](const char* text) { story_.push_back({session_.NowNs(), text}); };
    platform::PnpManager& pnp = session_.Machine().Pnp();
    // The graph stays in RUN, but a sleeping system streams nothing: its time is no stream time.
    run_before_ns_ += session_.NowNs() - run_started_ns_;
    running_ = false;
    say("system going to sleep (S3), the graph as it is");
    std::string error;
    if (NTSTATUS status = pnp.SetSystemPower(PowerSystemSleeping3); !NT_SUCCESS(status))
        error = RequestFailure("the system's sleep", status);
    say("system asleep");
    session_.Pause(arguments_.resume_after_ns);
    say("system waking up (S0)");
    if (NTSTATUS status = pnp.SetSystemPower(PowerSystemWorking); !NT_SUCCESS(status))
        error = RequestFailure("the system's wake-up", status);
    // After a wake-up a graph goes through STOP and runs again.
    say("the graph goes to STOP and runs again");
    if (std::string stopped = Stop(); error.empty()) error = stopped;
    Drain();
    if (error.empty()) error = Start();
    // What the driver did for the sleep, the wake-up and the next run, as the wire shows it.
    const std::vector<platform::UrbRecord> traffic = session_.Traffic(traffic_before);
    std::vector<const platform::UrbRecord*> urbs;
    for (const platform::UrbRecord& record : traffic) {
        if (!record.by_bus && record.endpoint != sim::EP_STREAM_IN) urbs.push_back(&record);
    }
    TellPowerPath(urbs);
    std::stable_sort(story_.begin() + static_cast<std::ptrdiff_t>(first), story_.end(),
                     [](const StoryLine& a, const StoryLine& b) { return a.time_ns < b.time_ns; });
    if (control_.story != nullptr) {
        for (size_t i = first; i < story_.size(); ++i) {
            std::fprintf(control_.story, "[%9.3f s] %s\n",
                         static_cast<double>(story_[i].time_ns) / 1e9, story_[i].text.c_str());
        }
    }
    return error;
}

std::string Recorder::Run() {
    if (std::string error = Start(); !error.empty()) {
        Stop();
        Drain();
        return error;
    }
    while (error_.empty() && !Done() && !(control_.stop != nullptr && control_.stop->load())) {
        if (arguments_.suspend_at_ns && !suspended_ && StreamNs() >= *arguments_.suspend_at_ns) {
            if (std::string error = SuspendAndResume(); !error.empty()) {
                error_ = error;
                break;
            }
            continue;
        }
        // Wait for the next frame, but no longer than the end of the recording, the time to
        // suspend, or the next look at the stop flag.
        uint64_t until = run_started_ns_ + (arguments_.duration_ns - std::min(arguments_.duration_ns, run_before_ns_));
        if (arguments_.packets) until = UINT64_MAX;
        if (arguments_.suspend_at_ns && !suspended_) {
            until = std::min(until, run_started_ns_ + (*arguments_.suspend_at_ns -
                                                       std::min(*arguments_.suspend_at_ns,
                                                                run_before_ns_)));
        }
        until = std::min(until, session_.NowNs() + kStopCheckNs);
        stream_.Wait(until, [this](const PinFrame& frame) { return Take(frame); });
        if (error_.empty()) error_ = stream_.Error();
    }
    const std::string stopped = Stop();
    Drain();
    totals_.stream_ns = run_before_ns_;
    return error_.empty() ? stopped : error_;
}

}  // namespace

double RecordTotals::MbitPerSecond() const {
    return stream_ns == 0 ? 0.0
                          : static_cast<double>(bytes) * 8.0 * 1e3 / static_cast<double>(stream_ns);
}

std::string ProgressLine(const RecordTotals& totals) {
    char line[256];
    std::snprintf(line, sizeof(line),
                  "%9.3f s  %.1f MB  %.2f Mbit/s  %llu packets  %llu continuity errors  "
                  "%llu dropped frames  %llu sync losses",
                  static_cast<double>(totals.stream_ns) / 1e9,
                  static_cast<double>(totals.bytes) / 1e6, totals.MbitPerSecond(),
                  static_cast<unsigned long long>(totals.packets),
                  static_cast<unsigned long long>(totals.continuity_errors),
                  static_cast<unsigned long long>(totals.dropped_frames),
                  static_cast<unsigned long long>(totals.sync_losses));
    return line;
}

Report RunRecord(const Graph& graph, Session& session, const Options& options, std::FILE* file,
                 const RecordControl& control) {
    Report report;
    const RecordArguments& arguments = *options.record;
    auto fail = [&](const std::string& error) {
        report.done = false;
        report.error = error;
        report.json["error"] = error;
        return report;
    };
    report.json["file"] = arguments.output.string();
    report.json["frequency_khz"] = options.tune->frequency_khz;
    report.json["pids"] = arguments.pids;

    bool locked = false;
    if (std::string error = TuneFilter(graph, *options.tune, &locked); !error.empty())
        return fail(error);
    if (!locked) return fail("the receiver did not lock");
    PinStream stream(session.Machine());
    if (std::string error = stream.Create(graph); !error.empty()) return fail(error);
    if (!arguments.pids.empty()) {
        if (NTSTATUS status = MapPids(graph, arguments.pids, true); !NT_SUCCESS(status))
            return fail(RequestFailure("mapping the PIDs", status));
    }

    Recorder recorder(session, stream, arguments, file, control);
    std::string error;
    platform::MachineThread thread(session.Machine().GetClock(),
                                   [&] { error = recorder.Run(); });
    thread.Join();
    stream.Close();
    if (std::fflush(file) != 0 && error.empty())
        error = std::string("writing the file failed: ") + std::strerror(errno);

    const RecordTotals& totals = recorder.Totals();
    char summary[512];
    std::snprintf(summary, sizeof(summary),
                  "recorded %s: %.3f s of stream, %llu bytes, %.2f Mbit/s, %llu packets in %llu "
                  "frames\n%llu continuity errors, %llu dropped frames, %llu sync losses\n",
                  arguments.output.c_str(), static_cast<double>(totals.stream_ns) / 1e9,
                  static_cast<unsigned long long>(totals.bytes), totals.MbitPerSecond(),
                  static_cast<unsigned long long>(totals.packets),
                  static_cast<unsigned long long>(totals.frames),
                  static_cast<unsigned long long>(totals.continuity_errors),
                  static_cast<unsigned long long>(totals.dropped_frames),
                  static_cast<unsigned long long>(totals.sync_losses));
    report.text = summary;
    report.json["stream_time_s"] = static_cast<double>(totals.stream_ns) / 1e9;
    report.json["bytes"] = totals.bytes;
    report.json["rate_mbit_s"] = totals.MbitPerSecond();
    report.json["packets"] = totals.packets;
    report.json["frames"] = totals.frames;
    report.json["continuity_errors"] = totals.continuity_errors;
    report.json["dropped_frames"] = totals.dropped_frames;
    report.json["sync_losses"] = totals.sync_losses;
    report.json["stopped_early"] = control.stop != nullptr && control.stop->load();
    report.json["story"] = nlohmann::json::array();
    for (const StoryLine& line : recorder.Story()) {
        report.json["story"].push_back(
            {{"time_s", static_cast<double>(line.time_ns) / 1e9}, {"event", line.text}});
    }
    if (!error.empty()) return fail(error);
    return report;
}

}  // namespace vesk::host
