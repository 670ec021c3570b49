/*
 * Builds and checks the fixed-size image that decides whether the bridge program may start.
 * CheckProgramImage tests size, reset jump, magic and CRC in that order and reports the first
 * failure, filling in the version only on success. BuildProgramImage writes the same fields
 * through the same offsets and CRC routine, so the two must change together.
 */
#include "sim/bridge/program_image.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Leaves out the terminating null, which would otherwise be compared with, or written to, the
// first version byte at 0x48.
constexpr size_t MAGIC_LENGTH = sizeof(PROGRAM_MAGIC) - 1;
constexpr uint16_t ENTRY_POINT = 0x0080;  // past the interrupt vectors and the header
// The offset 0xFE is -2, counted from the end of this two-byte jump, so it lands on itself.
constexpr uint8_t SJMP_SELF[] = {0x80, 0xFE};

uint16_t BigEndian16(std::span<const uint8_t> bytes, size_t offset) {
    return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

void PutBigEndian16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<uint8_t>(value);
}

}  // namespace

uint16_t Crc16CcittFalse(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
        // The byte enters at the top of the register because bits are processed highest first.
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

ProgramImageCheck CheckProgramImage(std::span<const uint8_t> image) {
    ProgramImageCheck check;
    // The size comes first, since every later check reads at fixed offsets without a bounds test.
    if (image.size() != PROGRAM_IMAGE_SIZE) {
        check.problem = "image holds " + std::to_string(image.size()) + " bytes, not " +
                        std::to_string(PROGRAM_IMAGE_SIZE);
        return check;
    }
    if (image[0] != OPCODE_LJMP || BigEndian16(image, 1) >= PROGRAM_IMAGE_SIZE) {
        check.problem = "no LJMP into program memory at the reset vector";
        return check;
    }
    if (std::memcmp(image.data() + PROGRAM_MAGIC_OFFSET, PROGRAM_MAGIC, MAGIC_LENGTH) != 0) {
        check.problem = "no program magic at 0x40";
        return check;
    }
    const uint16_t stored = BigEndian16(image, PROGRAM_CRC_OFFSET);
    const uint16_t computed = Crc16CcittFalse(image.first(PROGRAM_CRC_OFFSET));
    if (stored != computed) {
        check.problem = "CRC mismatch";
        return check;
    }
    check.valid = true;
    check.version = BigEndian16(image, PROGRAM_VERSION_OFFSET);
    return check;
}

std::vector<uint8_t> BuildProgramImage(uint16_t version) {
    std::vector<uint8_t> image(PROGRAM_IMAGE_SIZE, 0x00);
    image[0] = OPCODE_LJMP;
    PutBigEndian16(image, 1, ENTRY_POINT);
    std::copy_n(PROGRAM_MAGIC, MAGIC_LENGTH, image.begin() + PROGRAM_MAGIC_OFFSET);
    PutBigEndian16(image, PROGRAM_VERSION_OFFSET, version);
    std::copy(std::begin(SJMP_SELF), std::end(SJMP_SELF), image.begin() + ENTRY_POINT);
    // Written last, because the CRC covers every byte before it; a field changed afterwards would
    // invalidate the image.
    PutBigEndian16(image, PROGRAM_CRC_OFFSET,
                   Crc16CcittFalse(std::span(image).first(PROGRAM_CRC_OFFSET)));
    return image;
}

}  // namespace sim
