// The simulated receiver as the host controller sees it: a USB device with the bridge's loader
// (cold) or the bridge program (warm) behind its endpoints, and the I2C bus with the EEPROM, the
// front end (demodulators and their tuners, sim/chips/front_end.h) and whatever chips a test
// attaches.
//
// Cold: one interface without endpoints; only vendor request 0xA0 (the loader) answers. Clearing
// the CPU reset bit at 0xE600 runs program memory: with a valid program image (see
// sim/bridge/program_image.h) the device drops off the bus and comes back warm RE_ENUMERATION_NS
// later on the bus clock; with anything else it drops off and comes back cold the same way.
// Warm: four bulk endpoints, 0x01 OUT commands, 0x81 IN replies, 0x02 OUT unused (NAKed: the
// program never arms it), 0x82 IN the transport stream; vendor request 4 reads the status bytes.
// Bulk endpoints answer only once the configuration is set; before that they stall. A command the
// program refuses (the `error` fault) halts endpoint 0x01: it STALLs every packet, without the
// program seeing it, until the host sends CLEAR_FEATURE(ENDPOINT_HALT) or sets the configuration.
//
// Bus events: the receiver calls Port::Detach and Port::AttachAfter from inside the call that
// caused them (the restart write, a vanishing command), after its own lock is released. A
// Connect(port) that follows Connect(nullptr) is a cable plug: the receiver powers up again in
// its configured start state, unless it is itself waiting to re-attach after a restart.
//
// Refusals: whatever the hardware rejects (see sim/fault/refusal_log.h) goes into a record that
// lives as long as the receiver, across plugs and restarts: a malformed bridge command, an I2C
// NACK nothing planned, a loader write outside memory, a stalled control request, a bulk transfer
// on an endpoint that is not there. Faults of the plan are not refusals.
//
// Threads: the wire::Device calls come from the host controller's thread; the test-control calls
// below may come from any thread.
//
// Usage:
//
//     sim::Receiver receiver({.warm = false});
//     receiver.Connect(&port);
//     sim::Demodulator& demod = receiver.Front().Demod(0);   // the board's own chips
//     receiver.SetFaults(sim::FaultPlan::Parse("no-reply@2").plan.value());
//     receiver.Control(setup, data);                       // from the host controller
//     sim::ReceiverState state = receiver.State();         // state.bridge.powered, ...
//     EXPECT_TRUE(receiver.Refusals().empty());
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/bridge/bridge_program.h"
#include "sim/bridge/stream_source.h"
#include "sim/chips/eeprom.h"
#include "sim/chips/front_end.h"
#include "sim/fault/fault_plan.h"
#include "sim/fault/refusal_log.h"
#include "sim/i2c/i2c_bus.h"
#include "sim/usb/descriptors.h"
#include "sim/usb/loader.h"
#include "sim/ts/stream_digest.h"
#include "sim/ts/stream_endpoint.h"
#include "sim/usb/standard_requests.h"
#include "wire/usb_wire.h"

namespace sim {

// Endpoint addresses of the warm interface, in descriptor order.
constexpr uint8_t EP_COMMAND_OUT = 0x01;
constexpr uint8_t EP_REPLY_IN = 0x81;
constexpr uint8_t EP_UNUSED_OUT = 0x02;
constexpr uint8_t EP_STREAM_IN = 0x82;

// Vendor request 4, device to host: the five status bytes.
constexpr uint8_t STATUS_REQUEST = 0x04;
constexpr size_t STATUS_LENGTH = 5;
// Our meaning of the status bytes:
//   0     program state: 1 starting, 2 running; any other value is a fault code
//   1     board revision
//   2     last error code of the program, 0 for none
//   3..4  program version, big-endian (a program loaded over the wire puts its own here)
using StatusBytes = std::array<uint8_t, STATUS_LENGTH>;

// The bus clock time between the restart write and the device showing up again.
constexpr uint64_t RE_ENUMERATION_NS = 1'500'000'000;

// String indices in the device descriptor (0 when the string is empty).
constexpr uint8_t STRING_MANUFACTURER = 1;
constexpr uint8_t STRING_PRODUCT = 2;
constexpr uint8_t STRING_SERIAL = 3;

// What stays the same for the life of a receiver.
struct ReceiverConfig {
    // pid.codes' test vendor and product id: no real product answers to it.
    uint16_t vendor_id = 0x1209;
    uint16_t product_id = 0x0001;
    std::string serial = "VSK000000001";  // UTF-8; empty: no serial (iSerialNumber 0)
    std::string manufacturer = "Vesk";
    std::string product = "Vesk DVB-T receiver";
    std::vector<uint16_t> languages = {0x0409};
    wire::Speed speed = wire::Speed::High;
    bool warm = true;  // at power-on the program already runs (as after a load)
    StatusBytes status = {0x02, 0x01, 0x00, 0x05, 0x10};
    // The demodulators and tuners on the I2C bus beside the EEPROM.
    FrontEndConfig front_end;
};

// bcdDevice: the loader reports 0; a running program its version.
constexpr uint16_t COLD_BCD_DEVICE = 0x0000;

struct ReceiverState {
    bool warm = false;
    bool vanished = false;           // dropped off the bus by a fault, until plugged again
    uint8_t address = 0;             // set by SET_ADDRESS
    uint8_t configuration = 0;       // set by SET_CONFIGURATION
    uint64_t control_transfers = 0;  // since the device last came onto the bus
    uint64_t program_starts = 0;     // CPU releases that started the bridge program
    uint64_t images_rejected = 0;    // CPU releases that left the bridge cold
    std::string last_rejection;      // why the last image was not taken
    StatusBytes status{};
    BridgeState bridge;
};

class Receiver final : public wire::Device {
  public:
    explicit Receiver(ReceiverConfig config = {});
    ~Receiver() override;

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // wire::Device: the host controller's side.
    void Connect(wire::Port* port) override;
    wire::Speed LinkSpeed() const override { return config_.speed; }
    void BusReset() override;
    wire::ControlReply Control(const wire::SetupPacket& setup,
                               std::span<const uint8_t> out) override;
    wire::Handshake BulkOut(uint8_t endpoint, std::span<const uint8_t> packet) override;
    wire::InResult BulkIn(uint8_t endpoint, std::span<uint8_t> packet) override;
    wire::InRun BulkInRun(uint8_t endpoint, std::span<uint8_t> buffer,
                          size_t packet_size) override;
    std::optional<uint64_t> InCompleteAt(uint8_t endpoint, size_t bytes) override;

    // Test control, from any thread.
    const ReceiverConfig& Config() const { return config_; }
    I2cBus& I2c() { return bus_; }
    FrontEnd& Front() { return front_end_; }
    Eeprom& EepromChip() { return eeprom_; }
    void SetFaults(FaultPlan plan);
    FaultPlan Faults() const;
    void SetStatusBytes(const StatusBytes& status);
    StatusBytes Status() const;
    BridgeState Bridge() const;
    ReceiverState State() const;
    // A test's own source for the stream endpoint instead of the front end's (sim/ts/
    // stream_endpoint.h); nullptr: the front end's again. The source must outlive its use.
    void SetStreamSource(StreamSource* source);
    // Every byte the stream endpoint sent since the receiver was made (across plugs and restarts).
    StreamTally StreamSent() const;
    // Everything the receiver refused since it was made, oldest first.
    std::vector<Refusal> Refusals() const { return refusals_.Entries(); }
    void ClearRefusals() { refusals_.Clear(); }
    // A few lines for people: identity, state, bridge, chips, faults, refusals.
    std::string Describe() const;

  private:
    // Port calls decided under the lock and made after it is released.
    struct BusEvents {
        bool detach = false;
        bool reattach = false;
    };

    void PowerOn();
    uint64_t NowNs() const;
    // What the device shows; `asked` is the wValue of the GET_DESCRIPTOR being answered (0 for
    // another request) and `request` its number among the requests for that descriptor.
    DescriptorSet Descriptors(uint16_t asked, uint64_t request);
    wire::ControlReply VendorRequest(const wire::SetupPacket& setup, std::span<const uint8_t> out,
                                     BusEvents& events);
    void ReleaseCpu(BusEvents& events);
    void Apply(const BusEvents& events);
    bool BulkReady(uint8_t endpoint) const;
    // How a bulk IN token on `endpoint` is refused, if it is; under the lock.
    std::optional<wire::InResult> InRefusal(uint8_t endpoint);
    // One token of the stream endpoint, under the lock; StreamToken with what the endpoint sees
    // of the rest of the receiver (Gate).
    wire::InResult StreamIn(std::span<uint8_t> packet);
    wire::InResult StreamToken(std::span<uint8_t> packet, const StreamGate& gate);
    // What the stream endpoint sees of the rest of the receiver at `now_ns`. Under the lock.
    StreamGate Gate(uint64_t now_ns) const;
    void RefuseControl(const wire::SetupPacket& setup, const char* why);
    // The control transfer hangs: NAKed now and at every retry, until another transfer or a bus
    // reset comes.
    wire::ControlReply Hang(const wire::SetupPacket& setup);
    wire::Handshake RefuseBulk(uint8_t endpoint, bool in);

    const ReceiverConfig config_;
    // The record of refusals comes first: the bus and the bridge program point at it.
    RefusalLog refusals_;
    // The chips are declared before the bus so that the bus, which points at them, goes first.
    Eeprom eeprom_;
    FrontEnd front_end_;
    I2cBus bus_;

    mutable std::mutex mutex_;
    std::atomic<wire::Port*> port_ = nullptr;
    mutable std::atomic<uint64_t> last_now_ns_ = 0;
    StandardRequests standard_;
    Loader loader_;
    BridgeProgram bridge_;
    StreamEndpoint stream_;
    FaultPlan faults_;
    StatusBytes status_;
    bool warm_ = false;
    bool vanished_ = false;
    bool reattach_pending_ = false;  // detached by a restart, coming back by itself
    bool unplugged_ = false;         // Connect(nullptr) seen without a pending re-attach
    uint64_t control_transfers_ = 0;
    uint64_t loader_writes_ = 0;                    // since power-on, for loader-nak@N
    std::optional<wire::SetupPacket> stuck_setup_;  // the transfer a NAK fault hangs
    // Requests per descriptor (GET_DESCRIPTOR's wValue) since the device last came onto the bus.
    std::map<uint16_t, uint64_t> descriptor_requests_;
    uint64_t program_starts_ = 0;
    uint64_t images_rejected_ = 0;
    std::string last_rejection_;
};

}  // namespace sim
