// Our model of the bridge program: the command protocol on bulk endpoints 0x01 (commands) and
// 0x81 (replies), the I2C gateway, the control sub-commands and the stream endpoint 0x82.
//
// Each OUT packet on 0x01 is one command, numbered from 1 since the program started; that number
// is what `@N` in a fault spec counts. Replies wait on 0x81, one transfer each, oldest first, and
// go out in pieces of the link's packet size.
//
// Power: the front end (the I2C bus and the chips on it) is powered only between 07 00 01 and
// 07 00 00; the program starts with it off. While it is off, I2C commands reach nothing: a write
// is NACKed, a read gets no reply. Control sub-commands and resync always work.
//
// A read whose address or sub-address byte is NACKed, or that meets an unpowered front end, gets
// no reply at all: the program aborts the transfer, and the host's read of 0x81 times out.
//
// Refusals: a packet the program does not understand (opcode, length, sub-command, argument) and
// an I2C command that meets the unpowered front end go into the refusal log; NACKs of the chips
// go there from the I2C bus.
//
// Not thread-safe: the Receiver calls it under its own lock.
//
// Usage (inside the Receiver):
//
//     sim::BridgeProgram bridge(bus, wire::Speed::High, &refusals);
//     bridge.Start(0x0510);
//     bridge.Command(packet, faults);        // Accepted, Stalled or Vanished
//     bridge.Reply(packet_span);             // the next piece of the oldest reply, or NAK
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bridge/stream_source.h"
#include "sim/fault/fault_plan.h"
#include "sim/fault/refusal_log.h"
#include "sim/i2c/i2c_bus.h"
#include "wire/usb_wire.h"

namespace sim {

// Opcodes of the bridge commands (byte 0 of the packet).
constexpr uint8_t BRIDGE_OP_I2C_READ = 0x02;
constexpr uint8_t BRIDGE_OP_I2C_WRITE = 0x03;
constexpr uint8_t BRIDGE_OP_RESYNC = 0x06;
constexpr uint8_t BRIDGE_OP_CONTROL = 0x07;

// Sub-commands of BRIDGE_OP_CONTROL (byte 1).
constexpr uint8_t BRIDGE_CONTROL_POWER = 0x00;  // argument 1 up, 0 down
constexpr uint8_t BRIDGE_CONTROL_OUTPUT_ON = 0x01;
constexpr uint8_t BRIDGE_CONTROL_OUTPUT_OFF = 0x02;
constexpr uint8_t BRIDGE_CONTROL_PAUSE = 0x04;  // argument: the pause flag
constexpr uint8_t BRIDGE_CONTROL_SPEED = 0x05;  // reply: 1 high speed, 0 full speed

// What the program saw and did since it started.
struct BridgeState {
    bool running = false;          // a program runs (the device is warm)
    uint16_t program_version = 0;  // its version field
    bool powered = false;          // front end powered (07 00 01)
    bool output_on = false;        // transport output on (07 01)
    uint64_t output_starts = 0;    // 07 01 commands (each starts the stream in a fresh chunk)
    uint64_t pause_notices = 0;    // 07 04 xx received
    uint8_t last_pause_flag = 0;   // xx of the last one
    uint64_t commands = 0;         // OUT packets on 0x01, faulted ones included
    uint64_t i2c_reads = 0;        // opcode 0x02 commands carried out on the bus
    uint64_t i2c_writes = 0;       // opcode 0x03 commands carried out on the bus
    uint64_t i2c_nacks = 0;        // I2C commands refused by the bus or the unpowered front end
    uint64_t resyncs = 0;          // opcode 0x06
    uint64_t replies_dropped = 0;  // unread replies thrown away by a resync
    uint64_t speed_queries = 0;    // 07 05
    uint64_t rejected = 0;         // unknown opcodes and packets of the wrong length
    uint64_t faults_applied = 0;   // commands a planned fault changed
    size_t replies_pending = 0;    // replies waiting on 0x81
};

class BridgeProgram {
  public:
    enum class Outcome : uint8_t {
        Accepted,  // the OUT packet is ACKed
        Stalled,   // the OUT packet is STALLed; the command was not carried out
        Vanished,  // the device drops off the bus now; the packet gets no handshake
    };

    // `refusals` (may be nullptr) must outlive the program.
    BridgeProgram(I2cBus& bus, wire::Speed speed, RefusalLog* refusals)
        : bus_(bus), speed_(speed), refusals_(refusals) {}

    // The program starts (all state and counts from zero) or stops running (cold bridge).
    void Start(uint16_t version);
    void Stop();

    Outcome Command(std::span<const uint8_t> packet, FaultPlan& faults);
    // One IN token on 0x81 / 0x82.
    wire::InResult Reply(std::span<uint8_t> packet);
    wire::InResult Stream(std::span<uint8_t> packet, uint64_t now_ns);
    // StreamSource::CompleteAt of the source, while the program sends.
    std::optional<uint64_t> StreamCompleteAt(size_t bytes, uint64_t now_ns);

    void SetStreamSource(StreamSource* source) { stream_source_ = source; }
    bool HasStreamSource() const { return stream_source_ != nullptr; }
    // The program sends on 0x82: it runs, the front end is powered and the output is on.
    bool Sending() const { return state_.running && state_.powered && state_.output_on; }
    uint64_t OutputStarts() const { return state_.output_starts; }
    BridgeState State() const;

  private:
    struct PendingReply {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
    };

    bool Execute(std::span<const uint8_t> packet, FaultPlan& faults);
    bool I2cRead(std::span<const uint8_t> packet, FaultPlan& faults);
    bool I2cWrite(std::span<const uint8_t> packet);
    bool Control(std::span<const uint8_t> packet, FaultPlan& faults);
    void QueueReply(std::vector<uint8_t> bytes, FaultPlan& faults);
    // Why the packet being carried out cannot be; returns false for the caller to pass on.
    bool Reject(std::string why);
    // An I2C command while the front end is off: NACKed, and a refusal.
    void FrontEndOff(uint8_t address, std::string_view command);

    I2cBus& bus_;
    const wire::Speed speed_;
    RefusalLog* const refusals_;
    StreamSource* stream_source_ = nullptr;
    std::string rejection_;  // why the packet being carried out was not understood
    BridgeState state_;
    std::deque<PendingReply> replies_;
};

}  // namespace sim
