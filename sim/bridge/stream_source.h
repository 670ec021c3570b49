// Where the bridge's transport-stream endpoint (0x82) gets its packets.
//
// The bridge asks its source only while the program runs, the front end is powered and the output
// is on (07 01); otherwise the endpoint NAKs. Without a source it NAKs as well.
//
// Usage:
//
//     class Multiplex : public sim::StreamSource {
//         wire::InResult NextPacket(std::span<uint8_t> packet, uint64_t now_ns) override {
//             size_t n = Fill(packet, now_ns);                  // up to packet.size() bytes
//             if (n == 0) return {wire::Handshake::Nak, 0, NextDataAtNs()};
//             return {wire::Handshake::Ack, n, std::nullopt};
//         }
//     };
//     receiver.SetStreamSource(&multiplex);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wire/usb_wire.h"

namespace sim {

class StreamSource {
  public:
    virtual ~StreamSource() = default;
    // One IN token on the stream endpoint; `packet` is what the host takes in one packet.
    // Called from the host controller's thread with the receiver's lock held: do not call back
    // into the receiver.
    virtual wire::InResult NextPacket(std::span<uint8_t> packet, uint64_t now_ns) = 0;
    // After a NAK: when the source will have had `bytes` more bytes, or the end of its transfer
    // (wire::Device::InCompleteAt); nothing when it cannot tell. Same calling rules.
    virtual std::optional<uint64_t> CompleteAt(size_t bytes, uint64_t now_ns) {
        (void)bytes;
        (void)now_ns;
        return std::nullopt;
    }
};

}  // namespace sim
