// The bridge's transport-stream endpoint (0x82): the packets the first demodulator delivers,
// packed into chunks, paced by the virtual clock, through the demodulator's PID filter.
//
// Data flows only while the gate is open: the program runs, the front end is powered, 07 01 came
// (and no 07 02 since), the demodulator's output is enabled and it is locked on a multiplex. A
// closed gate drops whatever was buffered; when it opens again the stream of the multiplex
// (sim/ts/multiplex_stream.h) starts from its first packet at that time, in a fresh chunk. So does
// every new 07 01.
//
// Chunks. The bridge packs 210 transport packets (39,480 bytes) into a chunk and sends it as full
// USB packets (512 bytes at high speed, 64 at full speed) and one short packet of 56 bytes, which
// ends the host's transfer. A USB packet goes out once the last transport packet it touches
// exists: packet k of the stream at k x 1504 / rate after the start. Until then the endpoint NAKs
// and says when that will be. With the PID filter on, only packets whose PID a loaded slot names
// pass; the chunk fills with what passes.
//
// Flush. A chunk that holds a packet but gets no further one for STREAM_FLUSH_IDLE_NS ends then:
// what it holds goes out as full USB packets and a short one (zero-length when the bytes fill
// whole USB packets), so a sparse filtered stream (the tables of a multiplex) reaches the host
// within the idle time rather than when 210 packets have passed, seconds later. The unfiltered
// stream never idles that long. The NAK's ready time is the flush time once the endpoint has seen
// that nothing passes before it; it never looks further than STREAM_LOOKAHEAD_NS ahead.
//
// Faults (counted in chunks since power-on, `@N` the N-th chunk begun): see FaultKind's stream
// kinds in sim/fault/fault_plan.h.
//
// Not thread-safe: the Receiver calls it under its own lock.
//
// Usage (inside the Receiver):
//
//     sim::StreamEndpoint endpoint(wire::BulkPacketSize(speed));
//     wire::InResult result = endpoint.In(packet, gate, faults);
//     sim::StreamTally sent = endpoint.Sent();
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "sim/fault/fault_plan.h"
#include "sim/sky/sky.h"
#include "sim/ts/multiplex_stream.h"
#include "sim/ts/stream_digest.h"
#include "wire/usb_wire.h"

namespace sim {

constexpr size_t CHUNK_TS_PACKETS = 210;
constexpr size_t CHUNK_BYTES = CHUNK_TS_PACKETS * TS_PACKET_SIZE;  // 39,480
constexpr size_t PID_SLOTS = 32;
constexpr uint16_t PID_SLOT_ENABLE = 0x2000;
// While the bridge sends but the demodulator delivers nothing, the host is told to look again
// after this long.
constexpr uint64_t STREAM_GATE_POLL_NS = 10'000'000;
// How far ahead of the clock the endpoint looks for packets that pass the PID filter.
constexpr uint64_t STREAM_LOOKAHEAD_NS = 20'000'000;
// The bridge's FIFO sends what it holds when no transport packet came for this long. The slowest
// DVB-T stream delivers a packet every half millisecond, so only a filtered stream idles.
constexpr uint64_t STREAM_FLUSH_IDLE_NS = 20'000'000;

// The rest of the receiver as the endpoint sees it at one IN token.
struct StreamGate {
    uint64_t now_ns = 0;
    bool bridge_sending = false;  // program runs, front end powered, output on (07 01)
    uint64_t output_starts = 0;   // 07 01 commands so far
    bool demod_output = false;    // 0x00CE bit 3 clear
    const Transmitter* locked = nullptr;  // the multiplex the first demodulator is locked on
    uint64_t seed = 0;
    bool pid_filter = false;  // 0x00CE bit 4
    std::array<uint16_t, PID_SLOTS> slots{};
};

class StreamEndpoint {
  public:
    explicit StreamEndpoint(size_t usb_packet) : usb_packet_(usb_packet) {}

    // The chunk count starts again and whatever was buffered goes.
    void PowerOn();
    wire::InResult In(std::span<uint8_t> packet, const StreamGate& gate, FaultPlan& faults);
    // After a NAK: when the chunk under way will have had `bytes` more bytes, or its end
    // (wire::Device::InCompleteAt). Told only of an unfiltered stream flowing as the gate says,
    // with no stall or silence still to come: a filtered stream's next passing packets are not
    // known before they are on the air.
    std::optional<uint64_t> CompleteAt(size_t bytes, const StreamGate& gate) const;
    StreamTally Sent() const;

  private:
    void Start(const StreamGate& gate);
    void Drop();
    void BeginChunk(FaultPlan& faults);
    void FinishChunk();
    void UpdateFilter(const StreamGate& gate);
    bool Passes(uint16_t pid) const;
    // Takes packets from the stream into the chunk until `count` are there, or ends the chunk
    // early where the FIFO flushes; false when the lookahead ends first, with `ready_at` set to
    // when the next packet comes.
    bool Fill(size_t count, uint64_t now_ns, uint64_t& ready_at);
    void Corrupt(uint8_t* packet);

    const size_t usb_packet_;
    std::unique_ptr<MultiplexStream> stream_;
    const Transmitter* source_ = nullptr;  // what stream_ was made for
    uint64_t seed_ = 0;
    bool active_ = false;
    uint64_t output_starts_ = 0;
    uint64_t epoch_ns_ = 0;  // when packet 0 was there

    bool filter_on_ = false;
    std::array<uint16_t, PID_SLOTS> slots_{};
    std::array<uint64_t, TS_PID_COUNT / 64> passing_{};
    std::array<uint8_t, TS_PID_COUNT> cc_skew_{};  // continuity counters the faults moved on

    // The chunk being sent.
    uint64_t chunks_ = 0;  // begun since power-on
    bool chunk_open_ = false;
    size_t chunk_packets_ = CHUNK_TS_PACKETS;
    uint64_t flush_ns_ = 0;  // when a chunk the FIFO flushed ends; 0: it ends full
    size_t filled_ = 0;  // transport packets in the chunk
    size_t sent_ = 0;    // bytes of the chunk sent
    bool stall_ = false, silence_ = false, overlong_ = false;
    bool skip_cc_ = false, error_flag_ = false, lose_sync_ = false;
    std::array<uint8_t, CHUNK_BYTES> chunk_{};
    std::array<uint64_t, CHUNK_TS_PACKETS> ready_ns_{};

    StreamDigest digest_;
    uint64_t ts_packets_ = 0;
};

}  // namespace sim
