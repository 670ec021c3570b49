// `vesk record`. The graph is run the way a capture graph runs a BDA filter: the tuner node set
// through the filter (as `tune` does), the antenna input pin and the transport output pin created
// in the formats the data intersection gives, the PID map set before the first run, both pins
// taken STOP -> ACQUIRE -> PAUSE -> RUN and back, and a downstream allocator's frames kept queued
// on the output pin.
#include <algorithm>
#include <cerrno>
#include <tuple>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bdamedia.h"
#include "host/bridge_log.h"
#include "host/info.h"
#include "host/record.h"
#include "host/ts_check.h"
#include "platform/clock/clock.h"
#include "platform/ks/ks_user.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/bridge/bridge_program.h"
#include "sim/chips/demodulator.h"
#include "sim/usb/receiver.h"

namespace vesk::host {

namespace {

// A frame holds 210 packets: what one full transfer of the stream endpoint brings.
constexpr ULONG kFrameSize = 39'480;
// Frames kept queued on the output pin: enough that the pin always has one while the recording
// thread writes the others.
constexpr size_t kFrames = 8;
// The longest the recording thread waits for a frame before it looks at the stop flag again.
constexpr uint64_t kStopCheckNs = 100'000'000;

struct Pins {
    platform::UserFile antenna;
    platform::UserFile transport;
};

// Each step of a run goes to the output pin first and then to the input pin, so that the side
// that consumes data is ready before the side that feeds it; a stop goes the other way round,
// feeding side first. This is the order a graph's filters get their state changes in (downstream
// first on the way up, upstream first on the way down), applied to the filter's own two pins.
NTSTATUS Step(const Pins& pins, KSSTATE state, bool up) {
    const platform::UserFile* order[] = {&pins.transport, &pins.antenna};
    if (!up) std::swap(order[0], order[1]);
    for (const platform::UserFile* pin : order) {
        if (NTSTATUS status = platform::KsSetPinState(*pin, state); !NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

const char* StateName(KSSTATE state) {
    switch (state) {
        case KSSTATE_STOP:
            return "STOP";
        case KSSTATE_ACQUIRE:
            return "ACQUIRE";
        case KSSTATE_PAUSE:
            return "PAUSE";
        case KSSTATE_RUN:
            return "RUN";
    }
    return "?";
}

// The format a pin factory takes, as the data intersection answers for its own ranges (what a
// downstream filter of the same media type offers).
NTSTATUS Intersect(const Graph& graph, const PinFactory& factory, std::vector<uint8_t>* format) {
    // KSP_PIN's tail (the pin factory, a reserved word), then the ranges as a KSMULTIPLE_ITEM.
    std::vector<uint8_t> tail(2 * sizeof(ULONG) + sizeof(KSMULTIPLE_ITEM));
    std::memcpy(tail.data(), &factory.id, sizeof(ULONG));
    for (const std::vector<uint8_t>& range : factory.data_ranges) {
        tail.insert(tail.end(), range.begin(), range.end());
        tail.resize((tail.size() + 7) & ~size_t{7});
    }
    const KSMULTIPLE_ITEM list{static_cast<ULONG>(tail.size() - 2 * sizeof(ULONG)),
                               static_cast<ULONG>(factory.data_ranges.size())};
    std::memcpy(tail.data() + 2 * sizeof(ULONG), &list, sizeof(list));
    return graph.GetSized(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, std::nullopt, tail,
                          format);
}

std::string Failure(const std::string& what, NTSTATUS status) {
    return what + " failed: " + StatusName(status);
}

// The antenna input pin and the transport output pin, each in its intersected format.
std::string CreatePins(const Graph& graph, Pins* pins) {
    const Topology topology = graph.Enumerate();
    const PinFactory* input = nullptr;
    const PinFactory* output = nullptr;
    for (const PinFactory& factory : topology.pins) {
        if (factory.data_flow == KSPIN_DATAFLOW_IN && input == nullptr) input = &factory;
        if (factory.data_flow == KSPIN_DATAFLOW_OUT && output == nullptr) output = &factory;
    }
    if (input == nullptr || output == nullptr)
        return "the filter has no input and output pin factory";
    for (auto [factory, pin, name] :
         {std::tuple{input, &pins->antenna, "antenna input pin"},
          std::tuple{output, &pins->transport, "transport output pin"}}) {
        std::vector<uint8_t> format;
        if (NTSTATUS status = Intersect(graph, *factory, &format); !NT_SUCCESS(status))
            return Failure(std::string("the data intersection of the ") + name, status);
        if (NTSTATUS status = graph.CreatePin(factory->id, format, pin); !NT_SUCCESS(status))
            return Failure(std::string("creating the ") + name, status);
    }
    return {};
}

// One frame of the downstream allocator: its header and its memory, which stay put while the
// pin holds it.
struct Frame {
    KSSTREAM_HEADER header{};
    std::unique_ptr<uint8_t[]> data = std::make_unique<uint8_t[]>(kFrameSize);
    bool queued = false;
};

class Recorder {
  public:
    Recorder(Session& session, const Pins& pins, const RecordArguments& arguments,
             std::FILE* file, const RecordControl& control)
        : session_(session),
          pins_(pins),
          arguments_(arguments),
          file_(file),
          control_(control),
          queue_(session.Machine()) {}

    // The whole run, on the recording thread. Returns an error message, empty when it went well.
    std::string Run();
    const RecordTotals& Totals() const { return totals_; }
    const std::vector<StoryLine>& Story() const { return story_; }

  private:
    std::string Start();
    std::string Stop();
    // Gives the pin every frame it does not hold.
    std::string QueueFrames();
    void Take(const platform::IoCompletionQueue::Completion& completion, bool requeue);
    void Write(const Frame& frame);
    std::string SuspendAndResume();
    void TellPowerPath(const std::vector<const platform::UrbRecord*>& urbs);
    bool Done() const;
    uint64_t StreamNs() const;
    // Takes back every frame the pin still holds.
    void Drain();

    Session& session_;
    const Pins& pins_;
    const RecordArguments& arguments_;
    std::FILE* file_;
    const RecordControl& control_;
    platform::IoCompletionQueue queue_;
    Frame frames_[kFrames];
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

std::string Recorder::QueueFrames() {
    for (size_t i = 0; i < kFrames; ++i) {
        Frame& frame = frames_[i];
        if (frame.queued) continue;
        frame.header = {};
        frame.header.Size = sizeof(KSSTREAM_HEADER);
        frame.header.FrameExtent = kFrameSize;
        frame.header.Data = frame.data.get();
        frame.queued = true;
        // A refusal still posts its completion; the frame comes back with it.
        const NTSTATUS status = platform::KsReadStream(pins_.transport, &frame.header, queue_, i);
        if (!NT_SUCCESS(status) && status != STATUS_PENDING)
            return Failure("giving the output pin a frame", status);
    }
    return {};
}

std::string Recorder::Start() {
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
        if (NTSTATUS status = Step(pins_, state, true); !NT_SUCCESS(status))
            return Failure(std::string("setting the pins to ") + StateName(state), status);
    }
    // The allocator's frames are on the pin before it runs, as a graph's are.
    if (std::string error = QueueFrames(); !error.empty()) return error;
    if (NTSTATUS status = Step(pins_, KSSTATE_RUN, true); !NT_SUCCESS(status))
        return Failure("setting the pins to RUN", status);
    running_ = true;
    run_started_ns_ = session_.NowNs();
    return {};
}

std::string Recorder::Stop() {
    if (running_) run_before_ns_ += session_.NowNs() - run_started_ns_;
    running_ = false;
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
        if (NTSTATUS status = Step(pins_, state, false); !NT_SUCCESS(status))
            return Failure(std::string("setting the pins to ") + StateName(state), status);
    }
    return {};
}

void Recorder::Write(const Frame& frame) {
    size_t used = std::min<size_t>(frame.header.DataUsed, kFrameSize);
    if (arguments_.packets) {
        // Exactly the packets asked for: the rest of the last frame is left out.
        const uint64_t wanted = *arguments_.packets * TsCheck::kPacketSize;
        used = static_cast<size_t>(std::min<uint64_t>(used, wanted - std::min(wanted, totals_.bytes)));
    }
    if (used == 0) return;
    if (std::fwrite(frame.data.get(), 1, used, file_) != used && error_.empty())
        error_ = std::string("writing the file failed: ") + std::strerror(errno);
    check_.Feed({frame.data.get(), used});
    totals_.bytes += used;
    totals_.frames += 1;
    totals_.packets = check_.Packets();
    totals_.continuity_errors = check_.ContinuityErrors();
    totals_.sync_losses = check_.SyncLosses();
}

void Recorder::Take(const platform::IoCompletionQueue::Completion& completion, bool requeue) {
    Frame& frame = frames_[completion.key];
    frame.queued = false;
    // A frame cancelled at a stop may still hold data: it is written like any other.
    if (NT_SUCCESS(completion.status) || frame.header.DataUsed != 0) {
        if ((frame.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0)
            ++totals_.dropped_frames;
        Write(frame);
        totals_.stream_ns = StreamNs();
        if (control_.progress) control_.progress(totals_);
    }
    // A frame that failed is not given back at once: a pin that refuses frames would refuse it
    // again. It goes back with the next run.
    if (requeue && NT_SUCCESS(completion.status) && error_.empty()) {
        if (std::string error = QueueFrames(); !error.empty()) error_ = error;
    }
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
    // The pin gives back the frames it held at STOP; any that are still out are cancelled. What
    // they hold is written too, so that the file has all the pin delivered.
    if (queue_.Outstanding() != 0) pins_.transport.CancelIo();
    while (queue_.Outstanding() != 0) {
        if (auto completion = queue_.Next()) Take(*completion, false);
    }
}

std::string Recorder::SuspendAndResume() {
    suspended_ = true;
    const size_t traffic_before = session_.Traffic().size();
    const size_t first = story_.size();
    auto say = [&](const char* text) { story_.push_back({session_.NowNs(), text}); };
    platform::PnpManager& pnp = session_.Machine().Pnp();
    // The graph stays in RUN, but a sleeping system streams nothing: its time is no stream time.
    run_before_ns_ += session_.NowNs() - run_started_ns_;
    running_ = false;
    say("system going to sleep (S3), the graph as it is");
    std::string error;
    if (NTSTATUS status = pnp.SetSystemPower(PowerSystemSleeping3); !NT_SUCCESS(status))
        error = Failure("the system's sleep", status);
    say("system asleep");
    session_.Pause(arguments_.resume_after_ns);
    say("system waking up (S0)");
    if (NTSTATUS status = pnp.SetSystemPower(PowerSystemWorking); !NT_SUCCESS(status))
        error = Failure("the system's wake-up", status);
    // After a wake-up a graph goes through STOP and runs again.
    say("the graph goes to STOP and runs again");
    if (std::string stopped = Stop(); error.empty()) error = stopped;
    Drain();
    if (error.empty()) error = Start();
    // What the driver did for the sleep, the wake-up and the next run, as the wire shows it.
    const std::vector<platform::UrbRecord> traffic = session_.Traffic();
    std::vector<const platform::UrbRecord*> urbs;
    for (size_t i = traffic_before; i < traffic.size(); ++i) {
        if (!traffic[i].by_bus && traffic[i].endpoint != sim::EP_STREAM_IN)
            urbs.push_back(&traffic[i]);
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
        if (auto completion = queue_.Next(until)) Take(*completion, true);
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
    Pins pins;
    if (std::string error = CreatePins(graph, &pins); !error.empty()) return fail(error);
    if (!arguments.pids.empty()) {
        if (NTSTATUS status = MapPids(graph, arguments.pids, true); !NT_SUCCESS(status))
            return fail(Failure("mapping the PIDs", status));
    }

    Recorder recorder(session, pins, arguments, file, control);
    std::string error;
    platform::MachineThread thread(session.Machine().GetClock(),
                                   [&] { error = recorder.Run(); });
    thread.Join();
    pins.transport.Close();
    pins.antenna.Close();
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
