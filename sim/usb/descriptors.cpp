/*
 * Builds USB descriptors as byte vectors and bends finished ones for faults. A configuration is
 * assembled front to back with its total length left at zero, then SetTotalLength writes the real
 * size; ResizeConfiguration and BreakConfiguration edit those bytes and end by setting the length
 * again, so wTotalLength matches the vector after each edit. Strings take two steps: Utf8ToUtf16
 * decodes and limits the text, BuildStringDescriptor wraps it. Nothing is kept between calls.
 */
#include "sim/usb/descriptors.h"

#include <algorithm>

namespace sim {

namespace {

constexpr size_t MAX_DESCRIPTOR_LENGTH = 255;
constexpr size_t TOTAL_LENGTH_OFFSET = 2;  // wTotalLength in the configuration descriptor
constexpr uint8_t CLASS_VENDOR = 0xFF;
constexpr uint8_t ATTRIBUTES_BUS_POWERED = 0x80;
constexpr uint8_t MAX_POWER_500MA = 250;  // in 2 mA units
constexpr uint8_t TRANSFER_BULK = 0x02;
constexpr uint16_t USB_2_0 = 0x0200;
constexpr uint8_t EP0_PACKET_SIZE = 64;
constexpr char16_t REPLACEMENT = u'\uFFFD';

// Low byte first, as USB sends its 16-bit fields: 0x0200 becomes 00 02.
void PutU16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Takes the length from the vector itself, so it must run after the last change of size. The
// vector needs at least four bytes, and a size above 65535 would lose its high bits.
void SetTotalLength(std::vector<uint8_t>& configuration) {
    const auto total = static_cast<uint16_t>(configuration.size());
    configuration[TOTAL_LENGTH_OFFSET] = static_cast<uint8_t>(total);
    configuration[TOTAL_LENGTH_OFFSET + 1] = static_cast<uint8_t>(total >> 8);
}

// Offsets of the descriptors in `bytes`, following bLength while it stays inside; stops at a
// descriptor that is too short to follow.
std::vector<size_t> DescriptorOffsets(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> offsets;
    // Needing two bytes keeps the type byte readable for callers, and refusing a bLength below 2
    // keeps a zero from looping for ever. A last descriptor that claims more than is there is
    // still listed; the step after it lands outside and ends the walk.
    for (size_t offset = 0; offset + 2 <= bytes.size() && bytes[offset] >= 2;
         offset += bytes[offset]) {
        offsets.push_back(offset);
    }
    return offsets;
}

}  // namespace

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceIdentity& identity) {
    std::vector<uint8_t> bytes;
    bytes.push_back(DEVICE_DESCRIPTOR_LENGTH);     // bLength
    bytes.push_back(DESCRIPTOR_DEVICE);            // bDescriptorType
    PutU16(bytes, USB_2_0);                        // bcdUSB
    bytes.push_back(0x00);                         // bDeviceClass: per interface
    bytes.push_back(0x00);                         // bDeviceSubClass
    bytes.push_back(0x00);                         // bDeviceProtocol
    bytes.push_back(EP0_PACKET_SIZE);              // bMaxPacketSize0
    PutU16(bytes, identity.vendor_id);             // idVendor
    PutU16(bytes, identity.product_id);            // idProduct
    PutU16(bytes, identity.bcd_device);            // bcdDevice
    bytes.push_back(identity.manufacturer_index);  // iManufacturer
    bytes.push_back(identity.product_index);       // iProduct
    bytes.push_back(identity.serial_index);        // iSerialNumber
    bytes.push_back(1);                            // bNumConfigurations
    return bytes;
}

// Configuration, interface and endpoints follow one another without gaps: four endpoints give 9 +
// 9 + 4 x 7 = 46 bytes, none give 18.
std::vector<uint8_t> BuildConfigurationDescriptor(std::span<const uint8_t> endpoint_addresses,
                                                  uint16_t max_packet_size) {
    std::vector<uint8_t> bytes;
    bytes.push_back(CONFIGURATION_DESCRIPTOR_LENGTH);  // bLength
    bytes.push_back(DESCRIPTOR_CONFIGURATION);         // bDescriptorType
    PutU16(bytes, 0);                                  // wTotalLength, set below
    bytes.push_back(1);                                // bNumInterfaces
    bytes.push_back(1);                                // bConfigurationValue
    bytes.push_back(0);                                // iConfiguration
    bytes.push_back(ATTRIBUTES_BUS_POWERED);           // bmAttributes
    bytes.push_back(MAX_POWER_500MA);                  // bMaxPower

    bytes.push_back(INTERFACE_DESCRIPTOR_LENGTH);                      // bLength
    bytes.push_back(DESCRIPTOR_INTERFACE);                             // bDescriptorType
    bytes.push_back(0);                                                // bInterfaceNumber
    bytes.push_back(0);                                                // bAlternateSetting
    bytes.push_back(static_cast<uint8_t>(endpoint_addresses.size()));  // bNumEndpoints
    bytes.push_back(CLASS_VENDOR);                                     // bInterfaceClass
    bytes.push_back(0x00);                                             // bInterfaceSubClass
    bytes.push_back(0x00);                                             // bInterfaceProtocol
    bytes.push_back(0);                                                // iInterface

    for (uint8_t address : endpoint_addresses) {
        bytes.push_back(ENDPOINT_DESCRIPTOR_LENGTH);  // bLength
        bytes.push_back(DESCRIPTOR_ENDPOINT);         // bDescriptorType
        bytes.push_back(address);                     // bEndpointAddress
        bytes.push_back(TRANSFER_BULK);               // bmAttributes
        PutU16(bytes, max_packet_size);               // wMaxPacketSize
        bytes.push_back(0);                           // bInterval: bulk OUT never NAK-limited
    }
    SetTotalLength(bytes);
    return bytes;
}

void ResizeConfiguration(std::vector<uint8_t>& configuration, uint16_t total_length) {
    const size_t natural = configuration.size();
    if (total_length <= natural) {
        // Nine bytes are the floor, since SetTotalLength needs the length field to exist: asking
        // for 4 leaves 9. The vector can end inside a descriptor whose bLength still claims its
        // full size.
        configuration.resize(std::max<size_t>(total_length, CONFIGURATION_DESCRIPTOR_LENGTH));
        SetTotalLength(configuration);
        return;
    }
    const size_t extra = total_length - natural;
    // One byte cannot hold bLength and a type, so the last descriptor grows instead: a 7-byte
    // endpoint becomes 8.
    if (extra == 1) {
        // Descriptors may be longer than their standard part; a parser skips by bLength.
        const std::vector<size_t> offsets = DescriptorOffsets(configuration);
        configuration[offsets.back()] += 1;
        configuration.push_back(0x00);
    } else {
        // Spread the padding evenly so that no descriptor is shorter than its two-byte header.
        const size_t count = (extra + MAX_DESCRIPTOR_LENGTH - 1) / MAX_DESCRIPTOR_LENGTH;
        // From 46 to 600 bytes there are 554 to add: three descriptors, of 185, 185 and 184 bytes.
        // Filling up to 255 each time could leave a single byte over, as 256 would; here that
        // gives 128 and 128.
        for (size_t i = 0; i < count; ++i) {
            const size_t length = extra / count + (i < extra % count ? 1 : 0);
            configuration.push_back(static_cast<uint8_t>(length));
            configuration.push_back(DESCRIPTOR_VENDOR);
            configuration.insert(configuration.end(), length - 2, 0x00);
        }
    }
    SetTotalLength(configuration);
}

void BreakConfiguration(std::vector<uint8_t>& configuration, ConfigDefect defect) {
    switch (defect) {
        case ConfigDefect::ZeroLength: {
            // Offset 18 is where the endpoints start. A configuration already cut shorter by
            // ResizeConfiguration gets the defect at its end instead of an insert outside the
            // vector.
            const size_t at = std::min(configuration.size(), CONFIGURATION_DESCRIPTOR_LENGTH +
                                                                 INTERFACE_DESCRIPTOR_LENGTH);
            const uint8_t empty[] = {0x00, DESCRIPTOR_VENDOR};
            configuration.insert(configuration.begin() + static_cast<ptrdiff_t>(at),
                                 std::begin(empty), std::end(empty));
            break;
        }
        case ConfigDefect::PastEnd: {
            // A parser that trusts bLength lands 251 bytes past the end.
            const uint8_t overlong[] = {static_cast<uint8_t>(MAX_DESCRIPTOR_LENGTH),
                                        DESCRIPTOR_VENDOR, 0x00, 0x00};
            configuration.insert(configuration.end(), std::begin(overlong), std::end(overlong));
            break;
        }
        case ConfigDefect::NoInterface:
            for (size_t offset : DescriptorOffsets(configuration)) {
                if (configuration[offset + 1] != DESCRIPTOR_INTERFACE) continue;
                // The interface descriptor may have been cut: with 12 bytes in all, 3 of its 9 are
                // left, and the erase must stop at 12 rather than 18.
                const size_t end = std::min(configuration.size(), offset + configuration[offset]);
                configuration.erase(configuration.begin() + static_cast<ptrdiff_t>(offset),
                                    configuration.begin() + static_cast<ptrdiff_t>(end));
                // The offsets were taken before the erase and no longer fit the bytes after it.
                break;
            }
            break;
    }
    SetTotalLength(configuration);
}

std::vector<uint8_t> BuildLanguageDescriptor(std::span<const uint16_t> languages) {
    // With 126 units bLength is 2 + 2 x 126 = 254, the largest even value a byte holds.
    const size_t count = std::min(languages.size(), STRING_DESCRIPTOR_MAX_UNITS);
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>(2 + 2 * count));            // bLength
    bytes.push_back(DESCRIPTOR_STRING);                              // bDescriptorType
    for (size_t i = 0; i < count; ++i) PutU16(bytes, languages[i]);  // wLANGID[i]
    return bytes;
}

// Counts code units, so a longer text could be cut inside a surrogate pair; text from Utf8ToUtf16
// already ends within the limit. "AB" gives 06 03 41 00 42 00.
std::vector<uint8_t> BuildStringDescriptor(std::u16string_view text) {
    const size_t count = std::min(text.size(), STRING_DESCRIPTOR_MAX_UNITS);
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>(2 + 2 * count));       // bLength
    bytes.push_back(DESCRIPTOR_STRING);                         // bDescriptorType
    for (size_t i = 0; i < count; ++i) PutU16(bytes, text[i]);  // bString, UTF-16LE
    return bytes;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        // Sequence length and the smallest code point it may carry (to refuse overlong forms).
        size_t length = 0;
        // A stray continuation byte or a lead from 0xF8 up matches no branch and leaves length 0,
        // which marks it malformed.
        char32_t code = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1, code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        }
        // The lead counts as taken, so even a bad one moves the loop on. A byte that is no
        // continuation stays for the next turn: E2 41 gives U+FFFD and then A.
        size_t taken = 1;
        while (length > 1 && taken < length && i + taken < text.size() &&
               (static_cast<uint8_t>(text[i + taken]) & 0xC0) == 0x80) {
            code = (code << 6) | (static_cast<uint8_t>(text[i + taken]) & 0x3F);
            ++taken;
        }
        // C0 80 decodes to 0, below the minimum of 0x80, and ED A0 80 to the surrogate 0xD800;
        // each becomes one U+FFFD.
        const bool valid = length != 0 && taken == length && code >= minimum && code <= 0x10FFFF &&
                           (code < 0xD800 || code > 0xDFFF);
        i += taken;

        std::u16string units;
        if (!valid) {
            units = REPLACEMENT;
        } else if (code >= 0x10000) {
            // U+1F600 leaves 0xF600: the high ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
            // give 0xDE00.
            code -= 0x10000;
            units = {static_cast<char16_t>(0xD800 + (code >> 10)),
                     static_cast<char16_t>(0xDC00 + (code & 0x3FF))};
        } else {
            units = static_cast<char16_t>(code);
        }
        // A pair that would make 127 units ends the text at 125; later characters are not tried,
        // so the result stays a prefix.
        if (out.size() + units.size() > STRING_DESCRIPTOR_MAX_UNITS) break;
        out += units;
    }
    return out;
}

}  // namespace sim
