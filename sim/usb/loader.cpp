/*
 * Keeps program memory and the CPU control register apart: a one-byte access at CPUCS goes to the
 * register, and the rest must fit in memory.
 */
#include "sim/usb/loader.h"

#include <algorithm>

namespace sim {

void Loader::PowerOn() {
    memory_.fill(0x00);
    cpucs_ = CPUCS_RESET;
}

Loader::Outcome Loader::Write(uint16_t address, std::span<const uint8_t> data) {
    if (address == CPUCS && data.size() == 1) {
        // Clearing the bit when it is already clear starts nothing.
        const bool released = (cpucs_ & CPUCS_RESET) != 0 && (data[0] & CPUCS_RESET) == 0;
        cpucs_ = data[0];
        return released ? Outcome::CpuReleased : Outcome::Done;
    }
    // Added in more than 16 bits, so the sum cannot wrap.
    if (uint32_t{address} + data.size() > MEMORY_SIZE) return Outcome::Refused;
    std::copy(data.begin(), data.end(), memory_.begin() + address);
    return Outcome::Done;
}

std::optional<std::vector<uint8_t>> Loader::Read(uint16_t address, uint16_t length) const {
    if (address == CPUCS && length == 1) return std::vector<uint8_t>{cpucs_};
    if (uint32_t{address} + length > MEMORY_SIZE) return std::nullopt;
    return std::vector<uint8_t>(memory_.begin() + address, memory_.begin() + address + length);
}

}  // namespace sim
