// The standard requests of USB 2.0 chapter 9, answered once for any device model from the
// descriptors it shows right now. Class and vendor requests stay with the device.
//
// Usage:
//
//     sim::StandardRequests standard;
//     if (setup.Type() == wire::REQUEST_TYPE_STANDARD)
//         return standard.Handle(setup, BuildDescriptorSet());   // GET_DESCRIPTOR, SET_ADDRESS,
//         ...
//     standard.Reset();                                          // on a bus reset
//     standard.Halt(0x01);            // the model refused a packet: the endpoint stays halted
//     if (standard.Halted(0x01)) ...  // until the host clears ENDPOINT_HALT (or configures)
#pragma once

#include <cstdint>
#include <vector>

#include "wire/usb_wire.h"

namespace sim {

// What a device shows the host at one moment.
struct DescriptorSet {
    std::vector<uint8_t> device;                // the device descriptor
    std::vector<uint8_t> configuration;         // the whole configuration, as sent
    std::vector<std::vector<uint8_t>> strings;  // by index; [0] the language list; empty: none
    std::vector<uint16_t> languages;            // the language ids strings are served in
    std::vector<uint8_t> endpoints;             // endpoint addresses of interface 0
};

class StandardRequests {
  public:
    // Answer a standard request. Requests this model does not know, and known ones with values it
    // cannot take, stall. A device-to-host answer is never longer than wLength.
    wire::ControlReply Handle(const wire::SetupPacket& setup, const DescriptorSet& descriptors);

    // Bus reset: address 0, not configured, no endpoint halted.
    void Reset();

    // An endpoint's halt feature (USB 2.0, 9.4.5): set when the model STALLs a packet on a bulk
    // endpoint, or by SET_FEATURE(ENDPOINT_HALT); while set, every packet on the endpoint is
    // STALLed. CLEAR_FEATURE(ENDPOINT_HALT) and SET_CONFIGURATION clear it.
    void Halt(uint8_t endpoint);
    bool Halted(uint8_t endpoint) const;

    uint8_t Address() const { return address_; }
    uint8_t Configuration() const { return configuration_; }

  private:
    wire::ControlReply GetDescriptor(const wire::SetupPacket& setup,
                                     const DescriptorSet& descriptors) const;

    // Whether `endpoint` exists for the recipient of a request: endpoint 0 always, the
    // interface's endpoints once configured.
    bool EndpointExists(uint8_t endpoint, const DescriptorSet& descriptors) const;
    wire::ControlReply Feature(const wire::SetupPacket& setup, const DescriptorSet& descriptors);

    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    std::vector<uint8_t> halted_;  // endpoint addresses, direction bit included
};

}  // namespace sim
