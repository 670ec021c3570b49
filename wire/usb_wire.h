// The USB wire: what a host controller and a device say to each other, and nothing else.
//
// The platform's host controller (the bus driver) and the receiver simulator meet here and only
// here, as a real host and real hardware meet on the cable. Nothing in this header knows about
// URBs, IRPs or the driver; nothing knows about the chips behind the device.
//
// Usage, from the device side:
//
//     class MyDevice : public wire::Device {
//         void Connect(wire::Port* port) override { port_ = port; }
//         wire::Speed LinkSpeed() const override { return wire::Speed::High; }
//         void BusReset() override { configuration_ = 0; }
//         wire::ControlReply Control(const wire::SetupPacket& setup,
//                                    std::span<const uint8_t> out) override { ... }
//         wire::Handshake BulkOut(uint8_t ep, std::span<const uint8_t> packet) override { ... }
//         wire::InResult BulkIn(uint8_t ep, std::span<uint8_t> packet) override { ... }
//     };
//
// Every call into a Device comes from the host controller's own thread, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wire {

enum class Speed : uint8_t { Full, High };

// Largest bulk packet on a link of this speed (USB 2.0, 5.8.3).
constexpr size_t BulkPacketSize(Speed speed) {
    return speed == Speed::High ? 512 : 64;
}

// The eight bytes of a SETUP transaction.
struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
    uint8_t Type() const { return (bmRequestType >> 5) & 0x03; }  // 0 standard, 1 class, 2 vendor
    uint8_t Recipient() const { return bmRequestType & 0x1F; }
};

constexpr uint8_t REQUEST_TYPE_STANDARD = 0;
constexpr uint8_t REQUEST_TYPE_VENDOR = 2;

// How a device answers one transaction.
enum class Handshake : uint8_t {
    Ack,      // accepted (OUT) or data delivered (IN)
    Nak,      // not ready; the host controller tries again later
    Stall,    // the endpoint refuses the request
    Silence,  // no answer at all: the transaction times out on the bus (a hung or vanished device)
};

// Answer to a control transfer. For a device-to-host request `data` is the data stage; a device
// that returns more than wLength bytes has babbled, and the host controller reports an overrun.
struct ControlReply {
    Handshake handshake = Handshake::Ack;
    std::vector<uint8_t> data;
};

// Answer to one bulk IN token. The device writes up to packet.size() bytes (the link's packet size)
// into `packet` and reports how many it sent in `length`. A length above packet.size() means the
// device sent more than the host asked for (an overrun; only `packet.size()` bytes were written).
// A NAK may say when data will be ready on the bus clock; without it the host controller asks again
// when the device pokes its port or receives an OUT.
struct InResult {
    Handshake handshake = Handshake::Nak;
    size_t length = 0;
    std::optional<uint64_t> ready_at_ns;
};

// Answer to a run of bulk IN tokens (Device::BulkInRun): how many full packets came, in order, and
// the answer to the token that ended the run before the buffer was full (a NAK, a refusal, a short
// packet or more than a packet); none when every token brought a full packet.
struct InRun {
    size_t packets = 0;
    std::optional<InResult> stop;
};

// Bulk IN tokens one after another, each into the next `packet_size` bytes of `buffer` (a whole
// number of packets), for as long as each brings a full packet: what `token` answers for one.
template <typename Token>
InRun RunTokens(std::span<uint8_t> buffer, size_t packet_size, Token&& token) {
    InRun run;
    for (size_t at = 0; packet_size != 0 && at + packet_size <= buffer.size(); at += packet_size) {
        InResult result = token(buffer.subspan(at, packet_size));
        if (result.handshake != Handshake::Ack || result.length != packet_size) {
            run.stop = result;
            break;
        }
        ++run.packets;
    }
    return run;
}

// What the bus offers a device while it is plugged in.
class Port {
  public:
    virtual ~Port() = default;
    // The bus clock (virtual or real, as the machine runs), in nanoseconds.
    virtual uint64_t NowNs() const = 0;
    // The device drops off the bus: pending and future transfers fail as "device gone".
    virtual void Detach() = 0;
    // The device shows up again after `delay_ns`, as a fresh enumeration.
    virtual void AttachAfter(uint64_t delay_ns) = 0;
    // Data became ready on some IN endpoint: the host controller retries the NAKed transfers.
    virtual void Poke() = 0;
};

class Device {
  public:
    virtual ~Device() = default;
    // The device is connected to a port (nullptr: unplugged). The port outlives the connection.
    virtual void Connect(Port* port) = 0;
    virtual Speed LinkSpeed() const = 0;
    // Port reset before enumeration: back to the default state (address 0, unconfigured).
    virtual void BusReset() = 0;
    // A control transfer on the default pipe; `out` is the host-to-device data stage.
    virtual ControlReply Control(const SetupPacket& setup, std::span<const uint8_t> out) = 0;
    // One bulk OUT packet (at most the link's packet size; a shorter one ends the transfer).
    virtual Handshake BulkOut(uint8_t endpoint, std::span<const uint8_t> packet) = 0;
    // One bulk IN token; see InResult.
    virtual InResult BulkIn(uint8_t endpoint, std::span<uint8_t> packet) = 0;
    // The tokens of a transfer's full packets, as a host controller's schedule sends them one after
    // another without the processor (see RunTokens): each packet goes into its place in `buffer`,
    // and the token that ends the run early may have written its bytes into the next place. The
    // same as that many calls to BulkIn, which is what it does unless a device answers a run at
    // less cost than its tokens one by one.
    virtual InRun BulkInRun(uint8_t endpoint, std::span<uint8_t> buffer, size_t packet_size) {
        return RunTokens(buffer, packet_size,
                         [&](std::span<uint8_t> packet) { return BulkIn(endpoint, packet); });
    }
    // After a NAK that named a time on IN endpoint `endpoint`: when the device will have had
    // `bytes` more bytes to send there, or the end of what it sends as one transfer (its short
    // packet) if that comes first; nothing when it cannot tell. A host controller that looks in on
    // a NAKing endpoint at a cost (a thread woken in real time) asks, so as to look once the
    // transfer can end rather than at every packet on the way; the device must then give the
    // same bytes as it would have one by one.
    virtual std::optional<uint64_t> InCompleteAt(uint8_t endpoint, size_t bytes) {
        (void)endpoint;
        (void)bytes;
        return std::nullopt;
    }
};

}  // namespace wire
