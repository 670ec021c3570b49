// Test doubles for driving a wire::Device by hand: a port with a clock the test moves, and the
// host side of a few transfers.
//
// Usage:
//
//     FakePort port;                                  // port.now_ns is the bus clock
//     sim::Receiver receiver;
//     receiver.Connect(&port);
//     WireHost host(receiver);
//     host.Configure();                               // SET_CONFIGURATION 1
//     host.Send({0x07, 0x05});                        // one command packet on 0x01
//     WireHost::InTransfer reply = host.Receive(1);   // tokens on 0x81 until done
//     EXPECT_EQ(reply.bytes, Bytes{0x01});
//     EXPECT_EQ(port.events, (std::vector<std::string>{}));   // no detach, no attach
//     EXPECT_EQ(Refused(receiver.Refusals(), sim::RefusalKind::Endpoint), (Strings{...}));
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/fault/refusal_log.h"
#include "wire/usb_wire.h"

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// What was refused of `kind`, in order.
inline Strings Refused(const std::vector<sim::Refusal>& refusals, sim::RefusalKind kind) {
    Strings what;
    for (const sim::Refusal& refusal : refusals) {
        if (refusal.kind == kind) what.push_back(refusal.what);
    }
    return what;
}

struct FakePort : wire::Port {
    uint64_t now_ns = 0;
    std::vector<std::string> events;

    uint64_t NowNs() const override { return now_ns; }
    void Detach() override { events.push_back("detach"); }
    void AttachAfter(uint64_t delay_ns) override {
        events.push_back("attach after " + std::to_string(delay_ns));
    }
    void Poke() override { events.push_back("poke"); }
};

class WireHost {
  public:
    explicit WireHost(wire::Device& device) : device_(device) {}

    wire::ControlReply In(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          uint16_t length) {
        return device_.Control({type, request, value, index, length}, {});
    }
    wire::ControlReply Out(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                           const Bytes& data = {}) {
        return device_.Control({type, request, value, index, static_cast<uint16_t>(data.size())},
                               data);
    }
    // GET_DESCRIPTOR; a stall comes back as the reply's handshake.
    wire::ControlReply Descriptor(uint8_t type, uint8_t index, uint16_t language = 0,
                                  uint16_t length = 0xFFFF) {
        return In(0x80, 6, static_cast<uint16_t>(type << 8 | index), language, length);
    }
    void Configure() { Out(0x00, 9, 1, 0); }

    wire::Handshake Send(const Bytes& packet, uint8_t endpoint = 0x01) {
        return device_.BulkOut(endpoint, packet);
    }

    // One bulk IN transfer of `length` bytes, token by token as a host controller does: it ends
    // on a short packet, at `length`, on a NAK (the host would time out) or on an error.
    struct InTransfer {
        wire::Handshake handshake = wire::Handshake::Ack;
        Bytes bytes;
        std::vector<size_t> packets;  // length of each packet the device sent
        bool overrun = false;         // the device sent more than was left of `length`
    };
    InTransfer Receive(size_t length, uint8_t endpoint = 0x81) {
        const size_t packet_size = wire::BulkPacketSize(device_.LinkSpeed());
        InTransfer transfer;
        Bytes packet(packet_size);
        while (true) {
            wire::InResult result = device_.BulkIn(endpoint, packet);
            transfer.handshake = result.handshake;
            if (result.handshake != wire::Handshake::Ack) return transfer;
            transfer.packets.push_back(result.length);
            const size_t remaining = length - transfer.bytes.size();
            const size_t kept = std::min({result.length, remaining, packet_size});
            transfer.bytes.insert(transfer.bytes.end(), packet.begin(), packet.begin() + kept);
            if (result.length > remaining) {
                transfer.overrun = true;
                return transfer;
            }
            if (result.length < packet_size || transfer.bytes.size() == length) return transfer;
        }
    }

  private:
    wire::Device& device_;
};
