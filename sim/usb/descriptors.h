// Descriptor bytes as a USB device sends them (USB 2.0, chapter 9), and the ways the fault plan
// bends them. All multi-byte fields are little-endian on the wire.
//
// Usage:
//
//     auto device = sim::BuildDeviceDescriptor({.vendor_id = 0x1209, .product_id = 0x0001});
//     const uint8_t endpoints[] = {0x01, 0x81};
//     auto configuration = sim::BuildConfigurationDescriptor(endpoints, 512);
//     sim::ResizeConfiguration(configuration, 600);   // pad with vendor descriptors
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/fault/fault_plan.h"

namespace sim {

// bDescriptorType values (USB 2.0, table 9-5).
constexpr uint8_t DESCRIPTOR_DEVICE = 1;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t DESCRIPTOR_STRING = 3;
constexpr uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr uint8_t DESCRIPTOR_ENDPOINT = 5;
// A type no standard or class defines; parsers skip it by its bLength.
constexpr uint8_t DESCRIPTOR_VENDOR = 0xFF;

constexpr size_t DEVICE_DESCRIPTOR_LENGTH = 18;
constexpr size_t CONFIGURATION_DESCRIPTOR_LENGTH = 9;
constexpr size_t INTERFACE_DESCRIPTOR_LENGTH = 9;
constexpr size_t ENDPOINT_DESCRIPTOR_LENGTH = 7;
// bLength is one byte: a string descriptor holds at most 126 UTF-16 code units.
constexpr size_t STRING_DESCRIPTOR_MAX_UNITS = 126;

struct DeviceIdentity {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t bcd_device = 0;
    uint8_t manufacturer_index = 0;  // 0: no string
    uint8_t product_index = 0;
    uint8_t serial_index = 0;
};

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceIdentity& identity);

// One configuration (value 1) with one vendor-class interface whose endpoints are all bulk, in the
// order given; bit 7 of an address is the direction.
std::vector<uint8_t> BuildConfigurationDescriptor(std::span<const uint8_t> endpoint_addresses,
                                                  uint16_t max_packet_size);

// Make wTotalLength `total_length` (9 to 65535). Longer: vendor descriptors of at most 255 bytes
// are appended (a single spare byte lengthens the last descriptor instead, since no descriptor is
// one byte long). Shorter: the bytes end there, cutting whatever descriptor stood at that point.
void ResizeConfiguration(std::vector<uint8_t>& configuration, uint16_t total_length);

// Give a configuration descriptor one defect; wTotalLength follows the bytes sent.
//   ZeroLength:  a two-byte descriptor with bLength 0 right after the interface descriptor
//   PastEnd:     a vendor descriptor claiming 255 bytes of which only 4 lie inside wTotalLength
//   NoInterface: the interface descriptor is taken out (bNumInterfaces still says 1)
void BreakConfiguration(std::vector<uint8_t>& configuration, ConfigDefect defect);

// String descriptor 0: the language ids.
std::vector<uint8_t> BuildLanguageDescriptor(std::span<const uint16_t> languages);
std::vector<uint8_t> BuildStringDescriptor(std::u16string_view text);

// UTF-8 to UTF-16 for string descriptors: a malformed sequence becomes U+FFFD, and the text is cut
// at STRING_DESCRIPTOR_MAX_UNITS code units without splitting a surrogate pair.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace sim
