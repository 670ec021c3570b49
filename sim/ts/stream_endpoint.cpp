#include "sim/ts/stream_endpoint.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint8_t WRONG_SYNC_BYTE = TS_SYNC_BYTE ^ 0xFF;
constexpr uint8_t ERROR_INDICATOR = 0x80;  // byte 1
constexpr uint8_t HAS_PAYLOAD = 0x10;      // byte 3
constexpr uint8_t STUFFING = 0xFF;

uint16_t PidOf(const uint8_t* packet) {
    return static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
}

wire::InResult Nak(std::optional<uint64_t> ready_at) {
    return {wire::Handshake::Nak, 0, ready_at};
}

}  // namespace

void StreamEndpoint::PowerOn() {
    chunks_ = 0;
    Drop();
}

StreamTally StreamEndpoint::Sent() const {
    return {digest_.Bytes(), ts_packets_, digest_.Value()};
}

void StreamEndpoint::Drop() {
    active_ = false;
    chunk_open_ = false;
    filled_ = 0;
    sent_ = 0;
}

void StreamEndpoint::Start(const StreamGate& gate) {
    if (!stream_ || source_ != gate.locked || seed_ != gate.seed) {
        stream_ = std::make_unique<MultiplexStream>(*gate.locked, gate.seed);
        source_ = gate.locked;
        seed_ = gate.seed;
    }
    stream_->Rewind();
    epoch_ns_ = gate.now_ns;
    output_starts_ = gate.output_starts;
    cc_skew_.fill(0);
    active_ = true;
    chunk_open_ = false;
    filled_ = 0;
    sent_ = 0;
}

void StreamEndpoint::UpdateFilter(const StreamGate& gate) {
    if (gate.pid_filter == filter_on_ && gate.slots == slots_) return;
    filter_on_ = gate.pid_filter;
    slots_ = gate.slots;
    passing_.fill(0);
    for (uint16_t slot : slots_) {
        if ((slot & PID_SLOT_ENABLE) == 0) continue;
        const uint16_t pid = slot & (TS_PID_COUNT - 1);
        passing_[pid / 64] |= uint64_t{1} << (pid % 64);
    }
}

bool StreamEndpoint::Passes(uint16_t pid) const {
    return !filter_on_ || (passing_[pid / 64] >> (pid % 64) & 1) != 0;
}

void StreamEndpoint::BeginChunk(FaultPlan& faults) {
    const uint64_t chunk = ++chunks_;
    chunk_open_ = true;
    filled_ = 0;
    sent_ = 0;
    chunk_packets_ = CHUNK_TS_PACKETS;
    flush_ns_ = 0;
    if (auto fault = faults.Fire(FaultKind::ShortChunk, chunk)) chunk_packets_ = fault->argument;
    stall_ = faults.Fire(FaultKind::StreamStall, chunk).has_value();
    silence_ = faults.Fire(FaultKind::StreamSilence, chunk).has_value();
    overlong_ = faults.Fire(FaultKind::OverlongChunk, chunk).has_value();
    skip_cc_ = faults.Fire(FaultKind::CcSkip, chunk).has_value();
    error_flag_ = faults.Fire(FaultKind::TeiSet, chunk).has_value();
    lose_sync_ = faults.Fire(FaultKind::LostSync, chunk).has_value();
}

void StreamEndpoint::FinishChunk() {
    chunk_open_ = false;
    filled_ = 0;
    sent_ = 0;
}

void StreamEndpoint::Corrupt(uint8_t* packet) {
    const uint16_t pid = PidOf(packet);
    if (skip_cc_ && pid != TS_NULL_PID && (packet[3] & HAS_PAYLOAD) != 0) {
        ++cc_skew_[pid];
        skip_cc_ = false;
    }
    if (const uint8_t skew = cc_skew_[pid]) {
        packet[3] = static_cast<uint8_t>((packet[3] & 0xF0) | ((packet[3] + skew) & 0x0F));
    }
    if (filled_ == 0) {
        if (error_flag_) packet[1] |= ERROR_INDICATOR;
        if (lose_sync_) packet[0] = WRONG_SYNC_BYTE;
    }
}

bool StreamEndpoint::Fill(size_t count, uint64_t now_ns, uint64_t& ready_at) {
    const uint64_t horizon = now_ns + STREAM_LOOKAHEAD_NS;
    while (filled_ < count) {
        const uint64_t at = epoch_ns_ + stream_->PacketNs(stream_->Position());
        // Every packet before this one was taken or filtered out: if it comes after the idle
        // time, nothing passed in that time and the FIFO flushes what it holds then.
        if (filled_ != 0 && at > ready_ns_[filled_ - 1] + STREAM_FLUSH_IDLE_NS) {
            chunk_packets_ = filled_;
            flush_ns_ = ready_ns_[filled_ - 1] + STREAM_FLUSH_IDLE_NS;
            return true;
        }
        if (at > horizon) {
            ready_at = at;
            return false;
        }
        if (!Passes(stream_->NextPid())) {
            stream_->Next({});
            continue;
        }
        uint8_t* packet = chunk_.data() + filled_ * TS_PACKET_SIZE;
        stream_->Next(std::span<uint8_t>(packet, TS_PACKET_SIZE));
        Corrupt(packet);
        ready_ns_[filled_++] = at;
    }
    return true;
}

std::optional<uint64_t> StreamEndpoint::CompleteAt(size_t bytes, const StreamGate& gate) const {
    if (!gate.bridge_sending || !gate.demod_output || gate.locked == nullptr || !active_ ||
        !chunk_open_ || gate.output_starts != output_starts_ || gate.locked != source_ ||
        gate.seed != seed_ || gate.pid_filter || filter_on_ || stall_ || silence_) {
        return std::nullopt;
    }
    const size_t chunk_bytes = chunk_packets_ * TS_PACKET_SIZE;
    // In whole USB packets: the one that brings the last of the bytes goes whole.
    const size_t end =
        std::min(sent_ + (bytes + usb_packet_ - 1) / usb_packet_ * usb_packet_, chunk_bytes);
    if (end <= sent_) return std::nullopt;
    // A USB packet goes once the last transport packet it touches is there; unfiltered, the
    // chunk's packets after those filled are the stream's next ones.
    const size_t last = (end + TS_PACKET_SIZE - 1) / TS_PACKET_SIZE - 1;
    uint64_t at = last < filled_
                      ? ready_ns_[last]
                      : epoch_ns_ + stream_->PacketNs(stream_->Position() + (last - filled_));
    if (end == chunk_bytes) at = std::max(at, flush_ns_);
    return at;
}

wire::InResult StreamEndpoint::In(std::span<uint8_t> packet, const StreamGate& gate,
                                  FaultPlan& faults) {
    if (!gate.bridge_sending || !gate.demod_output || gate.locked == nullptr) {
        Drop();
        // Without 07 01 the host hears of new data by the command that starts it; the
        // demodulator's lock and output it learns only by asking again.
        return Nak(gate.bridge_sending ? std::optional(gate.now_ns + STREAM_GATE_POLL_NS)
                                       : std::nullopt);
    }
    if (!active_ || gate.output_starts != output_starts_ || gate.locked != source_ ||
        gate.seed != seed_) {
        Start(gate);
    }
    UpdateFilter(gate);
    if (!chunk_open_) BeginChunk(faults);
    if (stall_) {
        stall_ = false;
        return {wire::Handshake::Stall, 0, std::nullopt};
    }
    if (silence_) {
        silence_ = false;
        return {wire::Handshake::Silence, 0, std::nullopt};
    }

    if (sent_ < chunk_packets_ * TS_PACKET_SIZE) {
        uint64_t ready_at = 0;
        const size_t wanted = std::min(sent_ + usb_packet_, chunk_packets_ * TS_PACKET_SIZE);
        if (!Fill((wanted + TS_PACKET_SIZE - 1) / TS_PACKET_SIZE, gate.now_ns, ready_at)) {
            return Nak(ready_at);
        }
    }
    // Fill may have ended the chunk early.
    const size_t chunk_bytes = chunk_packets_ * TS_PACKET_SIZE;
    const size_t stop = std::min(sent_ + usb_packet_, chunk_bytes);
    const size_t length = stop - sent_;
    if (length != 0) {
        const uint64_t ready_at = ready_ns_[(stop + TS_PACKET_SIZE - 1) / TS_PACKET_SIZE - 1];
        if (ready_at > gate.now_ns) return Nak(ready_at);
    }
    // The packet that ends a flushed chunk goes when the idle time is over.
    if (stop == chunk_bytes && flush_ns_ > gate.now_ns) return Nak(flush_ns_);

    const uint8_t* bytes = chunk_.data() + sent_;
    std::memcpy(packet.data(), bytes, std::min(length, packet.size()));
    size_t reported = length;
    const bool last = stop == chunk_bytes;
    if (last && overlong_ && length < usb_packet_) {
        // The rest of a full packet is stuffing: not part of the stream.
        if (packet.size() > length) {
            std::fill(packet.begin() + static_cast<ptrdiff_t>(length),
                      packet.begin() + static_cast<ptrdiff_t>(std::min(usb_packet_, packet.size())),
                      STUFFING);
        }
        reported = usb_packet_;
    }
    digest_.Update(std::span<const uint8_t>(bytes, length));
    ts_packets_ += stop / TS_PACKET_SIZE - sent_ / TS_PACKET_SIZE;
    sent_ = stop;
    // A chunk whose last packet is full owes the host a zero-length packet to end the transfer.
    if (last && (length < usb_packet_ || overlong_)) FinishChunk();
    return {wire::Handshake::Ack, reported, std::nullopt};
}

}  // namespace sim
