/*
 * Answers standard USB control requests on endpoint 0 from three pieces of state: the address, the
 * configuration value and the list of halted endpoints. Handle starts from a stall and replaces it
 * only when the request's type, value and index fit. The descriptors come in with each call and
 * decide both the descriptor replies and which endpoints exist. Endpoints other than 0 exist only
 * while a configuration is set, so a host has to configure the device before it can halt one or
 * ask for its status. Nothing here locks; callers must serialise their calls.
 */
#include "sim/usb/standard_requests.h"

#include <algorithm>

#include "sim/usb/descriptors.h"

namespace sim {

namespace {

// bRequest codes (USB 2.0, table 9-4).
constexpr uint8_t GET_STATUS = 0;
constexpr uint8_t CLEAR_FEATURE = 1;
constexpr uint8_t SET_FEATURE = 3;
constexpr uint8_t SET_ADDRESS = 5;
constexpr uint8_t GET_DESCRIPTOR = 6;
constexpr uint8_t GET_CONFIGURATION = 8;
constexpr uint8_t SET_CONFIGURATION = 9;
constexpr uint8_t SET_INTERFACE = 11;

// bmRequestType: direction, type standard, recipient.
constexpr uint8_t TO_DEVICE = 0x00;
constexpr uint8_t TO_INTERFACE = 0x01;
constexpr uint8_t TO_ENDPOINT = 0x02;
constexpr uint8_t FROM_DEVICE = 0x80;
constexpr uint8_t FROM_INTERFACE = 0x81;
constexpr uint8_t FROM_ENDPOINT = 0x82;

// Feature selectors (USB 2.0, table 9-6).
constexpr uint16_t ENDPOINT_HALT = 0;

// Has to agree with bConfigurationValue in the configuration descriptor: a host selects the value
// it read there, and any other nonzero value stalls.
constexpr uint8_t CONFIGURATION_VALUE = 1;
constexpr uint16_t MAX_ADDRESS = 127;

wire::ControlReply Stall() {
    return {wire::Handshake::Stall, {}};
}
wire::ControlReply Ack(std::vector<uint8_t> data = {}) {
    return {wire::Handshake::Ack, std::move(data)};
}

}  // namespace

// Back to the state after a bus reset. With configuration 0, endpoints other than 0 stop existing
// until the next SET_CONFIGURATION.
void StandardRequests::Reset() {
    address_ = 0;
    configuration_ = 0;
    halted_.clear();
}

void StandardRequests::Halt(uint8_t endpoint) {
    // The mask drops the direction bit: 0x81 gives 1, while 0x00 and 0x80 give 0, the default
    // pipe, which is not recorded. The full address is stored, so 0x01 and 0x81 halt separately,
    // and at most once each.
    if ((endpoint & 0x7F) != 0 && !Halted(endpoint)) halted_.push_back(endpoint);
}

bool StandardRequests::Halted(uint8_t endpoint) const {
    return std::find(halted_.begin(), halted_.end(), endpoint) != halted_.end();
}

bool StandardRequests::EndpointExists(uint8_t endpoint, const DescriptorSet& descriptors) const {
    const auto& endpoints = descriptors.endpoints;
    // Endpoint 0 exists in both directions even before configuration. Others match by full
    // address: a listed 0x82 does not make 0x02 exist.
    return (endpoint & 0x7F) == 0 ||
           (configuration_ != 0 &&
            std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end());
}

wire::ControlReply StandardRequests::Feature(const wire::SetupPacket& setup,
                                             const DescriptorSet& descriptors) {
    // The only feature of this model: ENDPOINT_HALT of an endpoint that exists. The default pipe
    // takes the request and stays as it is (a control endpoint recovers at the next SETUP).
    const uint8_t endpoint = static_cast<uint8_t>(setup.wIndex);
    if (setup.bmRequestType != TO_ENDPOINT || setup.wValue != ENDPOINT_HALT || setup.wLength != 0 ||
        !EndpointExists(endpoint, descriptors)) {
        return Stall();
    }
    if (setup.bRequest == SET_FEATURE) {
        Halt(endpoint);
    } else {
        // Clearing an endpoint that is not halted removes nothing and is still acknowledged.
        std::erase(halted_, endpoint);
    }
    return Ack();
}

wire::ControlReply StandardRequests::Handle(const wire::SetupPacket& setup,
                                            const DescriptorSet& descriptors) {
    wire::ControlReply reply = Stall();
    switch (setup.bRequest) {
        case GET_DESCRIPTOR:
            if (setup.bmRequestType == FROM_DEVICE) reply = GetDescriptor(setup, descriptors);
            break;
        case SET_ADDRESS:
            // The range is checked before the value is narrowed to a byte: 128 stalls and the old
            // address stays.
            if (setup.bmRequestType == TO_DEVICE && setup.wValue <= MAX_ADDRESS) {
                address_ = static_cast<uint8_t>(setup.wValue);
                reply = Ack();
            }
            break;
        case SET_CONFIGURATION:
            if (setup.bmRequestType == TO_DEVICE &&
                (setup.wValue == 0 || setup.wValue == CONFIGURATION_VALUE)) {
                configuration_ = static_cast<uint8_t>(setup.wValue);
                // Selecting a configuration ends the halts even when the value is the one already
                // set.
                halted_.clear();
                reply = Ack();
            }
            break;
        case CLEAR_FEATURE:
        case SET_FEATURE:
            reply = Feature(setup, descriptors);
            break;
        case GET_CONFIGURATION:
            if (setup.bmRequestType == FROM_DEVICE) reply = Ack({configuration_});
            break;
        case GET_STATUS: {
            // Bus powered, no remote wakeup: two zero bytes for a recipient that exists, but for
            // an endpoint's halt bit.
            const uint8_t endpoint = static_cast<uint8_t>(setup.wIndex);
            const bool exists =
                setup.bmRequestType == FROM_DEVICE ||
                (setup.bmRequestType == FROM_INTERFACE && configuration_ != 0 &&
                 setup.wIndex == 0) ||
                (setup.bmRequestType == FROM_ENDPOINT && EndpointExists(endpoint, descriptors));
            // Looked up for an endpoint recipient only; otherwise a device request with wIndex
            // 0x81 would report that endpoint's halt.
            const bool halted = setup.bmRequestType == FROM_ENDPOINT && Halted(endpoint);
            if (exists) reply = Ack({static_cast<uint8_t>(halted ? 0x01 : 0x00), 0x00});
            break;
        }
        case SET_INTERFACE:
            // One interface with one alternate setting.
            if (setup.bmRequestType == TO_INTERFACE && configuration_ != 0 && setup.wIndex == 0 &&
                setup.wValue == 0) {
                reply = Ack();
            }
            break;
        default:
            break;
    }
    // A host may ask for less than there is, such as the first 9 bytes of a configuration to learn
    // its total length. Shorter data goes out unpadded.
    if (reply.data.size() > setup.wLength) reply.data.resize(setup.wLength);
    return reply;
}

wire::ControlReply StandardRequests::GetDescriptor(const wire::SetupPacket& setup,
                                                   const DescriptorSet& descriptors) const {
    // The high byte is the type, the low byte the index: 0x0302 asks for type 3, index 2.
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.wValue);
    switch (type) {
        case DESCRIPTOR_DEVICE:
            return Ack(descriptors.device);
        case DESCRIPTOR_CONFIGURATION:
            // This index counts configurations from 0 and is not the value SET_CONFIGURATION
            // takes.
            if (index != 0) return Stall();
            return Ack(descriptors.configuration);
        case DESCRIPTOR_STRING: {
            // The bounds test comes first because the index is the host's; an empty entry counts
            // as a string the device lacks.
            if (index >= descriptors.strings.size() || descriptors.strings[index].empty()) {
                return Stall();
            }
            // String 0 answers whatever wIndex says; the others only in a listed language.
            const auto& languages = descriptors.languages;
            if (index != 0 &&
                std::find(languages.begin(), languages.end(), setup.wIndex) == languages.end()) {
                return Stall();
            }
            return Ack(descriptors.strings[index]);
        }
        default:
            // No device qualifier or other-speed configuration: a host takes the stall to mean
            // the device does not run at another speed.
            return Stall();
    }
}

}  // namespace sim
