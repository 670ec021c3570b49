// The bridge's built-in loader: what answers vendor request 0xA0 while no program runs.
//
// It reaches 8 KiB of program memory (0x0000-0x1FFF) and the CPU control register at 0xE600,
// whose bit 0 holds the CPU in reset. Clearing that bit releases the CPU, which then runs whatever
// the memory holds. Memory is zero at power-on and keeps its contents across a CPU reset.
//
// Usage:
//
//     sim::Loader loader;
//     loader.Write(0x0000, chunk);                          // Outcome::Done
//     loader.Write(sim::Loader::CPUCS, {0x00});             // Outcome::CpuReleased
//     auto bytes = loader.Read(0x0000, 16);                 // nullopt outside the ranges
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

class Loader {
  public:
    static constexpr uint8_t REQUEST = 0xA0;
    static constexpr uint32_t MEMORY_SIZE = 0x2000;
    static constexpr uint16_t CPUCS = 0xE600;
    static constexpr uint8_t CPUCS_RESET = 0x01;

    enum class Outcome : uint8_t {
        Refused,      // outside program memory and the control register: the request stalls
        Done,         // written
        CpuReleased,  // the reset bit went from 1 to 0: the CPU starts at 0x0000
    };

    Loader() { PowerOn(); }

    Outcome Write(uint16_t address, std::span<const uint8_t> data);
    std::optional<std::vector<uint8_t>> Read(uint16_t address, uint16_t length) const;

    // Power-on: memory zero, CPU held in reset.
    void PowerOn();
    // The CPU is put back into reset (the bridge enumerates cold again); memory stays.
    void HoldCpu() { cpucs_ = CPUCS_RESET; }

    std::span<const uint8_t> Memory() const { return memory_; }

  private:
    std::array<uint8_t, MEMORY_SIZE> memory_{};
    uint8_t cpucs_ = CPUCS_RESET;
};

}  // namespace sim
