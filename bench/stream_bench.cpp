// The streaming road as an application sees it: the stream endpoint of the simulated bridge, the
// bus, the driver's reads in flight, the copy into the output pin's frames, the completions to an
// application's queue and a sink that reads every byte.
//
// - BM_StreamThroughput: the source gives a full packet at every token (virtual time runs as fast
//   as the threads allow). One iteration is one 39,480-byte frame through the whole road; the same
//   run times a plain fill and copy of one such block, and `ratio_to_fill_copy` says how many of
//   those one frame costs (goal: at most 4, with no thread woken per frame). Twice: with the
//   transfers on the host controller's thread (transfers_in_waiting_threads:0, the machine's
//   default: each frame is handed from that thread to the application's), and in the thread that
//   waits for the frames (:1, as `vesk` streams in real time: nothing is handed over, and that is
//   the run that meets the goal's terms). `pool_bytes_modb` is the most the driver's streaming
//   buffers held, over what its device record held before the stream (goal: at most 20 x 39,480),
//   and `allocations_per_block` what the pool gave per frame (IRPs and others apart).
// - BM_StreamRealTime: the source paced at 31.67 Mbit/s on a real-time machine for 10 s, a USB
//   packet at a time as the simulated bridge sends, with transfers in waiting threads as `vesk`
//   runs in real time: `lost_packets` (goal 0) and `cpu_percent` of one core, by getrusage of the
//   process (goal < 1). `wake_up_floor_percent` is what a thread that only sleeps and wakes once
//   a transfer costs, measured just before: the part of `cpu_percent` that no design with a
//   wake-up per frame can save, and a yardstick for how busy the machine's host was.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bdamedia.h"
#include "device/device.h"
#include "filter/pin.h"
#include "platform/clock/clock.h"
#include "platform/io/user_file.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ks_user.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/bridge/stream_source.h"
#include "sim/usb/receiver.h"

namespace {

constexpr ULONG kFrameSize = 39'480;
constexpr size_t kFrames = 8;
constexpr size_t kPacket = 188;
const ULONG kModbTag = MakePoolTag("MODB");  // the driver's device record and its buffers
const ULONG kIrpTag = MakePoolTag("Irp ");

// Bytes [offset, offset + size) of an endless run of null packets, copied from a template as the
// simulator's multiplex copies its prebuilt packets.
void Fill(uint8_t* out, uint64_t offset, size_t size) {
    static const std::array<uint8_t, 2 * kPacket> kTwoPackets = [] {
        std::array<uint8_t, 2 * kPacket> packets{};
        for (size_t i = 0; i < packets.size(); i += kPacket) {
            packets[i] = 0x47;
            packets[i + 1] = 0x1F;
            packets[i + 2] = 0xFF;
            packets[i + 3] = 0x10;
        }
        return packets;
    }();
    while (size > 0) {
        const size_t at = offset % kPacket;
        const size_t n = std::min(size, kTwoPackets.size() - at);
        std::memcpy(out, kTwoPackets.data() + at, n);
        out += n;
        offset += n;
        size -= n;
    }
}

// A transport stream of null packets, in transfers of one frame (the last USB packet of each is
// short, which ends it), one USB packet at every token: as fast as the bus asks, or paced at
// `bits_per_second` on the machine's clock as the simulated bridge paces its stream.
class Source : public sim::StreamSource {
  public:
    explicit Source(double bits_per_second = 0) : bits_per_second_(bits_per_second) {}

    wire::InResult NextPacket(std::span<uint8_t> packet, uint64_t now_ns) override {
        std::lock_guard lock(mutex_);
        const size_t n = std::min<size_t>(packet.size(), kFrameSize - sent_ % kFrameSize);
        // Paced as the bridge sends: a USB packet goes once the air has brought the last
        // transport packet it touches, and until then the endpoint NAKs and says when.
        if (bits_per_second_ > 0) {
            if (start_ns_ == 0) start_ns_ = now_ns;
            const uint64_t due_ns = DueNs(sent_ + n);
            if (now_ns < due_ns) return {wire::Handshake::Nak, 0, due_ns};
        }
        Fill(packet.data(), sent_, n);
        sent_ += n;
        return {wire::Handshake::Ack, n, std::nullopt};
    }
    // As the bridge tells it: when `bytes` more, or the rest of the transfer, will be there.
    std::optional<uint64_t> CompleteAt(size_t bytes, uint64_t) override {
        std::lock_guard lock(mutex_);
        if (bits_per_second_ <= 0 || start_ns_ == 0) return std::nullopt;
        const uint64_t transfer_end = (sent_ / kFrameSize + 1) * kFrameSize;
        return DueNs(std::min<uint64_t>(sent_ + bytes, transfer_end));
    }
    uint64_t Sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    // When the stream's first `bytes` bytes are there: the transport packet that holds the last
    // of them has come. Under mutex_.
    uint64_t DueNs(uint64_t bytes) const {
        const uint64_t transport_packets = (bytes + kPacket - 1) / kPacket;
        return start_ns_ + static_cast<uint64_t>(static_cast<double>(transport_packets * kPacket) *
                                                 8e9 / bits_per_second_);
    }

    mutable std::mutex mutex_;
    const double bits_per_second_;
    uint64_t start_ns_ = 0;
    uint64_t sent_ = 0;
};

template <typename Range>
NTSTATUS CreatePin(const platform::UserFile& filter, ULONG pin_id, const Range& range,
                   platform::UserFile* pin) {
    return platform::KsCreatePin(filter, platform::KsStreamingConnect(pin_id), &range,
                                 sizeof(range), pin);
}

// A started receiver with both pins in RUN and frames queued on the output pin, taken one at a
// time by the calling thread (the machine's).
class Stream {
  public:
    Stream(Source& source, const platform::MachineOptions& options)
        : machine_(options),
          queue_(machine_) {
        receiver_.SetStreamSource(&source);
        machine_.LoadDriver(u"vesk", DriverEntry);
        machine_.Pnp().Plug(receiver_);
        machine_.Pnp().Settle();
        const auto links =
            platform::EnabledDeviceInterfaces(machine_, KSCATEGORY_BDA_NETWORK_TUNER);
        if (links.empty() || !NT_SUCCESS(platform::UserFile::Open(machine_, links[0], &filter_)) ||
            !NT_SUCCESS(CreatePin(filter_, 0, AntennaRange, &antenna_)) ||
            !NT_SUCCESS(CreatePin(filter_, 1, TransportRange, &transport_))) {
            error_ = "the filter or its pins did not open";
            return;
        }
        // What the pool held for the device and its open pins before any stream state.
        modb_before_stream_ = machine_.GetPool().OutstandingBytes(kModbTag);
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) SetState(state);
        for (size_t i = 0; i < kFrames; ++i) Queue(i);
        SetState(KSSTATE_RUN);
    }
    ~Stream() {
        for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) SetState(state);
        transport_.CancelIo();
        while (queue_.Outstanding() != 0) queue_.Next();
        transport_.Close();
        antenna_.Close();
        filter_.Close();
        machine_.ShutDown();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const std::string& Error() const { return error_; }
    uint64_t ModbBeforeStream() const { return modb_before_stream_; }
    platform::Machine& Machine() { return machine_; }

    // The next frame: its bytes go to `sink`, and the frame goes back to the pin.
    template <typename Sink>
    bool Take(Sink&& sink) {
        auto completion = queue_.Next();
        if (!completion || !NT_SUCCESS(completion->status)) return false;
        Frame& frame = frames_[completion->key];
        sink(frame.data.get(), frame.header.DataUsed);
        Queue(completion->key);
        return true;
    }

  private:
    struct Frame {
        KSSTREAM_HEADER header{};
        std::unique_ptr<uint8_t[]> data = std::make_unique<uint8_t[]>(kFrameSize);
    };

    void SetState(KSSTATE state) {
        // Output pin first on the way up, input pin first on the way down, as `vesk record` does.
        const bool up = state == KSSTATE_RUN || (state == KSSTATE_PAUSE && !running_) ||
                        (state == KSSTATE_ACQUIRE && !running_);
        if (state == KSSTATE_RUN) running_ = true;
        if (state == KSSTATE_STOP) running_ = false;
        if (up) {
            platform::KsSetPinState(transport_, state);
            platform::KsSetPinState(antenna_, state);
        } else {
            platform::KsSetPinState(antenna_, state);
            platform::KsSetPinState(transport_, state);
        }
    }
    void Queue(uint64_t key) {
        Frame& frame = frames_[key];
        frame.header = {};
        frame.header.Size = sizeof(KSSTREAM_HEADER);
        frame.header.FrameExtent = kFrameSize;
        frame.header.Data = frame.data.get();
        platform::KsReadStream(transport_, &frame.header, queue_, key);
    }

    sim::Receiver receiver_;  // outlives the machine it is plugged into
    platform::Machine machine_;
    platform::IoCompletionQueue queue_;
    platform::UserFile filter_;
    platform::UserFile antenna_;
    platform::UserFile transport_;
    Frame frames_[kFrames];
    bool running_ = false;
    uint64_t modb_before_stream_ = 0;
    std::string error_;
};

// What a sink does with a frame: reads every byte, a word at a time as far as whole words go.
uint64_t Consume(const uint8_t* data, size_t size) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof(word));
        sum += word;
    }
    for (; i < size; ++i) sum += data[i];
    return sum;
}

// The baseline: fill one block as the source does, copy it as the driver does, consume it.
double FillCopyNs(size_t rounds) {
    std::vector<uint8_t> source(kFrameSize);
    std::vector<uint8_t> frame(kFrameSize);
    uint64_t sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t r = 0; r < rounds; ++r) {
        // In USB packets, as the source gives them.
        for (size_t at = 0; at < kFrameSize; at += 512)
            Fill(source.data() + at, r * kFrameSize + at, std::min<size_t>(512, kFrameSize - at));
        std::memcpy(frame.data(), source.data(), kFrameSize);
        sum += Consume(frame.data(), kFrameSize);
    }
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           static_cast<double>(rounds);
}

void BM_StreamThroughput(benchmark::State& state) {
    Source source;
    Stream stream(source, {.transfers_in_waiting_threads = state.range(0) != 0});
    if (!stream.Error().empty()) {
        state.SkipWithError(stream.Error().c_str());
        return;
    }
    platform::Pool& pool = stream.Machine().GetPool();
    uint64_t sum = 0;
    uint64_t bytes = 0;
    uint64_t peak_pool = 0;
    // Past the start: every read in flight and every frame once round.
    for (size_t i = 0; i < 2 * kFrames; ++i) stream.Take([](const uint8_t*, size_t) {});
    const uint64_t allocations_before = pool.AllocationCount();
    const uint64_t irps_before = pool.AllocationCount(kIrpTag);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!stream.Take([&](const uint8_t* data, size_t size) {
                sum += Consume(data, size);
                bytes += size;
            })) {
            state.SkipWithError("a frame failed");
            break;
        }
        peak_pool = std::max(peak_pool, pool.OutstandingBytes(kModbTag));
    }
    const double frame_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(std::max<int64_t>(1, state.iterations()));
    const uint64_t allocations = pool.AllocationCount() - allocations_before;
    const uint64_t irps = pool.AllocationCount(kIrpTag) - irps_before;
    benchmark::DoNotOptimize(sum);
    const double baseline_ns = FillCopyNs(2000);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["frame_ns"] = frame_ns;
    state.counters["fill_copy_ns"] = baseline_ns;
    state.counters["ratio_to_fill_copy"] = frame_ns / baseline_ns;
    state.counters["pool_bytes_modb"] =
        static_cast<double>(peak_pool - std::min(peak_pool, stream.ModbBeforeStream()));
    state.counters["pool_limit_bytes"] = 20.0 * kFrameSize;
    const auto per_block = [&](uint64_t count) {
        return static_cast<double>(count) /
               static_cast<double>(std::max<int64_t>(1, state.iterations()));
    };
    state.counters["allocations_per_block"] = per_block(allocations);
    // Of those, the IRPs: the driver's read and the application's request, one each per frame.
    // Everything else a read might allocate shows in other_allocations_per_block (goal: 0).
    state.counters["irp_allocations_per_block"] = per_block(irps);
    state.counters["other_allocations_per_block"] = per_block(allocations - irps);
}
BENCHMARK(BM_StreamThroughput)
    ->ArgName("transfers_in_waiting_threads")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The processor time, in percent of one core, of a thread that only sleeps and wakes at the steady
// clock's `interval` for `seconds`: what the wake-ups alone cost on this machine (on a virtual
// machine, tens of microseconds each).
double WakeUpPercent(std::chrono::nanoseconds interval, double seconds) {
    const double cpu_before = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::duration<double>(next - start).count() < seconds) {
        next += interval;
        std::this_thread::sleep_until(next);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100.0 * (CpuSeconds() - cpu_before) / wall;
}

void BM_StreamRealTime(benchmark::State& state) {
    constexpr double kRate = 31.67e6;  // the highest DVB-T payload rate
    constexpr double kSeconds = 10;
    for (auto _ : state) {
        // A paced transfer costs at least one wake-up of the thread that waits for its frame.
        state.counters["wake_up_floor_percent"] = WakeUpPercent(
            std::chrono::nanoseconds(static_cast<int64_t>(kFrameSize * 8 / kRate * 1e9)), 2);
        Source source(kRate);
        Stream stream(source, {.real_time = true, .transfers_in_waiting_threads = true});
        if (!stream.Error().empty()) {
            state.SkipWithError(stream.Error().c_str());
            return;
        }
        uint64_t received = 0;
        const double cpu_before = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               kSeconds) {
            if (!stream.Take([&](const uint8_t* data, size_t size) {
                    benchmark::DoNotOptimize(Consume(data, size));
                    received += size;
                })) {
                break;
            }
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = CpuSeconds() - cpu_before;
        // What the source sent and no frame brought, less the one transfer still under way.
        const uint64_t sent = source.Sent();
        const uint64_t missing = sent > received + kFrameSize ? sent - received - kFrameSize : 0;
        state.counters["lost_packets"] = static_cast<double>(missing / kPacket);
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["mbit_s"] = static_cast<double>(received) * 8 / wall / 1e6;
    }
}
BENCHMARK(BM_StreamRealTime)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
