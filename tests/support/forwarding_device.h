// A device that passes everything through to another: a test's device derives from it and
// changes the one call it is about.
//
// Usage:
//
//     class SlowReplies : public vesk::test::ForwardingDevice {
//       public:
//         using ForwardingDevice::ForwardingDevice;
//         wire::InResult BulkIn(uint8_t endpoint, std::span<uint8_t> packet) override { ... }
//     };
#pragma once

#include <cstdint>
#include <span>

#include "wire/usb_wire.h"

namespace vesk::test {

class ForwardingDevice : public wire::Device {
  public:
    explicit ForwardingDevice(wire::Device& inner) : inner_(inner) {}

    void Connect(wire::Port* port) override { inner_.Connect(port); }
    wire::Speed LinkSpeed() const override { return inner_.LinkSpeed(); }
    void BusReset() override { inner_.BusReset(); }
    wire::ControlReply Control(const wire::SetupPacket& setup,
                               std::span<const uint8_t> out) override {
        return inner_.Control(setup, out);
    }
    wire::Handshake BulkOut(uint8_t endpoint, std::span<const uint8_t> packet) override {
        return inner_.BulkOut(endpoint, packet);
    }
    wire::InResult BulkIn(uint8_t endpoint, std::span<uint8_t> packet) override {
        return inner_.BulkIn(endpoint, packet);
    }
    std::optional<uint64_t> InCompleteAt(uint8_t endpoint, size_t bytes) override {
        return inner_.InCompleteAt(endpoint, bytes);
    }

  protected:
    wire::Device& inner_;
};

}  // namespace vesk::test
