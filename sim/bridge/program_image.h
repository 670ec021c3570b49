// The bridge program image: what the loader must find in program memory before the bridge runs.
//
// Layout (8,192 bytes, loaded at 0x0000):
//
//     0x0000-0x0002  LJMP to the entry point: 0x02, target high, target low (target < 0x2000)
//     0x0040-0x0047  "VESKBRDG"
//     0x0048-0x0049  program version, big-endian (the same BCD form as bcdDevice)
//     0x1FFE-0x1FFF  CRC-16/CCITT-FALSE of bytes 0x0000-0x1FFD, big-endian
//
// We do not execute the 8051 code; an image that passes these checks starts our model of the bridge
// program (sim/bridge/bridge_program.h), anything else leaves the bridge cold.
//
// Usage:
//
//     std::vector<uint8_t> image = sim::BuildProgramImage(0x0510);
//     sim::ProgramImageCheck check = sim::CheckProgramImage(image);   // check.valid, check.version
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

constexpr size_t PROGRAM_IMAGE_SIZE = 0x2000;
constexpr size_t PROGRAM_MAGIC_OFFSET = 0x40;
constexpr size_t PROGRAM_VERSION_OFFSET = 0x48;
constexpr size_t PROGRAM_CRC_OFFSET = PROGRAM_IMAGE_SIZE - 2;
constexpr char PROGRAM_MAGIC[] = "VESKBRDG";
constexpr uint8_t OPCODE_LJMP = 0x02;

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
uint16_t Crc16CcittFalse(std::span<const uint8_t> bytes);

struct ProgramImageCheck {
    bool valid = false;
    uint16_t version = 0;  // meaningful when valid
    std::string problem;   // why the image is not a bridge program; empty when valid
};

ProgramImageCheck CheckProgramImage(std::span<const uint8_t> image);

// A minimal valid image: LJMP to a two-byte endless loop, the magic, the version and the CRC.
std::vector<uint8_t> BuildProgramImage(uint16_t version);

}  // namespace sim
