/*
 * Models the device side of a USB bridge: commands come in, replies queue up, and a stream flows
 * while power and output are on. Command numbers each packet, lets the fault plan drop or stall
 * it, and passes the rest to Execute, which picks a handler by opcode. Handlers with an answer
 * give it to QueueReply, where further faults may remove or alter it, and Reply drains that queue
 * piece by piece. The handlers return false only for malformed packets, so a NACKed I2C command
 * still counts as understood. Start must have run before Stream can deliver anything.
 */
#include "sim/bridge/bridge_program.h"

#include <algorithm>

namespace sim {

namespace {

constexpr size_t I2C_READ_MIN_LENGTH = 4;   // opcode, address, length high, length low
constexpr size_t I2C_WRITE_MIN_LENGTH = 2;  // opcode, address

// SplitMix64: the same command number always garbles its reply the same way.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Every byte changes: each is XORed with a non-zero value.
void Garble(std::vector<uint8_t>& bytes, uint64_t command) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Each byte gets its own mixer input: byte 2 of command 3 uses 0x30002. Reply lengths come
        // from a 16-bit field, so the index stays below 0x10000 and the inputs of neighbouring
        // commands do not overlap.
        const auto noise = static_cast<uint8_t>(Mix(command * 0x10000 + i));
        bytes[i] ^= noise == 0 ? uint8_t{0x5A} : noise;
    }
}

}  // namespace

// Power and output begin off and the numbering restarts, but the stream source is kept, so one set
// earlier survives a restart.
void BridgeProgram::Start(uint16_t version) {
    state_ = BridgeState{};
    state_.running = true;
    state_.program_version = version;
    replies_.clear();
}

void BridgeProgram::Stop() {
    state_ = BridgeState{};
    replies_.clear();
}

BridgeState BridgeProgram::State() const {
    BridgeState state = state_;
    // The pending count is filled in only on this copy; the queue itself is the authority and the
    // field inside state_ stays zero.
    state.replies_pending = replies_.size();
    return state;
}

BridgeProgram::Outcome BridgeProgram::Command(std::span<const uint8_t> packet, FaultPlan& faults) {
    // Counting happens before any fault is tried, so dropped and stalled packets use up numbers
    // too. QueueReply reads the same counter to match its faults to this command.
    const uint64_t number = ++state_.commands;
    // When this fault fires, the Error fault is not consulted for the same command, and nothing is
    // executed.
    if (faults.Fire(FaultKind::Vanish, number)) {
        ++state_.faults_applied;
        return Outcome::Vanished;
    }
    if (faults.Fire(FaultKind::Error, number)) {
        ++state_.faults_applied;
        return Outcome::Stalled;
    }
    // A packet the program does not understand is taken off the endpoint and ignored, as the
    // program has no way to answer it.
    if (!Execute(packet, faults)) {
        ++state_.rejected;
        if (refusals_ != nullptr) {
            refusals_->Add(RefusalKind::BridgeCommand, "command " + std::to_string(number) + " (" +
                                                           HexBytes(packet) + "): " + rejection_);
        }
    }
    return Outcome::Accepted;
}

// The text is read by Command right after the false return, so every path that returns false has
// to go through here or it would log an older reason.
bool BridgeProgram::Reject(std::string why) {
    rejection_ = std::move(why);
    return false;
}

void BridgeProgram::FrontEndOff(uint8_t address, std::string_view command) {
    ++state_.i2c_nacks;
    if (refusals_ == nullptr) return;
    refusals_->Add(RefusalKind::I2c, std::string(command) + " at address " +
                                         HexBytes(std::span<const uint8_t>(&address, 1)) +
                                         " NACKed: the front end is powered down");
}

bool BridgeProgram::Execute(std::span<const uint8_t> packet, FaultPlan& faults) {
    if (packet.empty()) return Reject("an empty packet");
    switch (packet[0]) {
        case BRIDGE_OP_I2C_READ:
            return I2cRead(packet, faults);
        case BRIDGE_OP_I2C_WRITE:
            return I2cWrite(packet);
        case BRIDGE_OP_RESYNC:
            if (packet.size() != 1) return Reject("a resync is the opcode alone");
            ++state_.resyncs;
            // The count is taken before the queue is cleared, and a reply that was already partly
            // sent counts as one dropped reply.
            state_.replies_dropped += replies_.size();
            replies_.clear();
            return true;
        case BRIDGE_OP_CONTROL:
            return Control(packet, faults);
        default:
            return Reject("no such opcode");
    }
}

bool BridgeProgram::I2cRead(std::span<const uint8_t> packet, FaultPlan& faults) {
    if (packet.size() < I2C_READ_MIN_LENGTH) {
        return Reject("an I2C read needs the address and the two length bytes");
    }
    const uint8_t address = packet[1];
    // The sub-address is whatever lies between the address and the two length bytes. For 02 A0 10
    // 00 04 the packet size is 5, so one byte (10) is the sub-address and the length is 4. A
    // four-byte packet has an empty sub-address.
    const auto subaddress = packet.subspan(2, packet.size() - I2C_READ_MIN_LENGTH);
    const size_t length = (packet[packet.size() - 2] << 8) | packet[packet.size() - 1];

    if (!state_.powered) {
        FrontEndOff(address, "I2C read");
        return true;
    }
    std::vector<uint8_t> reply(length);
    ++state_.i2c_reads;
    // A refused read has already been counted in i2c_reads, so it raises both counters, and
    // nothing is queued for it.
    if (!bus_.Read(address, subaddress, reply)) {
        ++state_.i2c_nacks;
        return true;
    }
    QueueReply(std::move(reply), faults);
    return true;
}

bool BridgeProgram::I2cWrite(std::span<const uint8_t> packet) {
    if (packet.size() < I2C_WRITE_MIN_LENGTH) return Reject("an I2C write needs the address");
    if (!state_.powered) {
        FrontEndOff(packet[1], "I2C write");
        return true;
    }
    ++state_.i2c_writes;
    if (!bus_.Write(packet[1], packet.subspan(2))) ++state_.i2c_nacks;
    return true;
}

bool BridgeProgram::Control(std::span<const uint8_t> packet, FaultPlan& faults) {
    if (packet.size() < 2) return Reject("a control command needs its sub-command");
    switch (packet[1]) {
        case BRIDGE_CONTROL_POWER:
            if (packet.size() != 3) return Reject("power takes one argument byte");
            if (packet[2] > 1) return Reject("power is 1 (up) or 0 (down)");
            // The chips come up from their power-on state each time the supply comes on.
            if (packet[2] == 1 && !state_.powered) bus_.PowerUp();
            // Assigned after the test above, which needs the old value: a repeated power-up does
            // not reset the chips. Powering down leaves output_on as it was, so sending can resume
            // at the next power-up.
            state_.powered = packet[2] == 1;
            return true;
        case BRIDGE_CONTROL_OUTPUT_ON:
        case BRIDGE_CONTROL_OUTPUT_OFF:
            if (packet.size() != 2) return Reject("output on and off take no argument");
            state_.output_on = packet[1] == BRIDGE_CONTROL_OUTPUT_ON;
            // Counts each output-on command, even when the output was already on.
            if (state_.output_on) ++state_.output_starts;
            return true;
        case BRIDGE_CONTROL_PAUSE:
            if (packet.size() != 3) return Reject("the pause notice takes one argument byte");
            ++state_.pause_notices;
            state_.last_pause_flag = packet[2];
            return true;
        case BRIDGE_CONTROL_SPEED:
            if (packet.size() != 2) return Reject("the link-speed query takes no argument");
            ++state_.speed_queries;
            QueueReply({static_cast<uint8_t>(speed_ == wire::Speed::High ? 1 : 0)}, faults);
            return true;
        default:
            return Reject("no such control sub-command");
    }
}

// The order of the faults matters: a withheld reply ends here, while garbling and shortening can
// both hit the same reply.
void BridgeProgram::QueueReply(std::vector<uint8_t> bytes, FaultPlan& faults) {
    const uint64_t number = state_.commands;
    if (faults.Fire(FaultKind::NoReply, number)) {
        ++state_.faults_applied;
        return;
    }
    if (faults.Fire(FaultKind::Garbage, number)) {
        ++state_.faults_applied;
        Garble(bytes, number);
    }
    // The empty test guards pop_back, which is undefined on an empty vector, and keeps a
    // zero-length reply from consulting the fault plan.
    if (!bytes.empty() && faults.Fire(FaultKind::ShortReply, number)) {
        ++state_.faults_applied;
        bytes.pop_back();  // a one-byte reply goes out as a zero-length packet
    }
    replies_.push_back({std::move(bytes), 0});
}

wire::InResult BridgeProgram::Reply(std::span<uint8_t> packet) {
    if (replies_.empty()) return {wire::Handshake::Nak, 0, std::nullopt};
    PendingReply& reply = replies_.front();
    // The device sends a full packet whatever the host asked for; more than the host's buffer
    // holds is an overrun, which the length above packet.size() reports.
    const size_t piece = std::min(reply.bytes.size() - reply.sent, wire::BulkPacketSize(speed_));
    const size_t copied = std::min(piece, packet.size());
    std::copy_n(reply.bytes.begin() + static_cast<ptrdiff_t>(reply.sent), copied, packet.begin());
    // Advances by the piece rather than by what was copied, so bytes that did not fit the host's
    // buffer are lost, not resent.
    reply.sent += piece;
    // An empty reply meets this at once and leaves as a single zero-length ACK. A reply that
    // exactly fills its last packet gets no extra empty packet after it.
    if (reply.sent == reply.bytes.size()) replies_.pop_front();
    return {wire::Handshake::Ack, piece, std::nullopt};
}

wire::InResult BridgeProgram::Stream(std::span<uint8_t> packet, uint64_t now_ns) {
    // Sending covers running, power and output; the source is checked separately because it may
    // never have been set.
    if (!Sending() || stream_source_ == nullptr) {
        return {wire::Handshake::Nak, 0, std::nullopt};
    }
    return stream_source_->NextPacket(packet, now_ns);
}

std::optional<uint64_t> BridgeProgram::StreamCompleteAt(size_t bytes, uint64_t now_ns) {
    if (!Sending() || stream_source_ == nullptr) return std::nullopt;
    return stream_source_->CompleteAt(bytes, now_ns);
}

}  // namespace sim
