// The receiver's serial EEPROM: 32 KiB behind a 16-bit address pointer, answering at 0xA2.
//
// On the bus it behaves as the usual two-byte-address part: a write transaction sends the address
// high byte first, then data; data goes into a 64-byte page latch that wraps inside its page and is
// programmed at STOP, after which the part spends WRITE_CYCLE_NS on the bus clock programming and
// NACKs its address. A read returns bytes from the pointer on, incrementing across the whole array.
//
// Usage:
//
//     sim::Eeprom eeprom([&] { return clock.NowNs(); });
//     bus.Attach(sim::Eeprom::ADDRESS, &eeprom);
//     if (auto error = eeprom.Load("stick.eeprom")) { ... *error names the problem ... }
//     eeprom.Poke(0x0010, 0x55);                       // test control: no write cycle
//     eeprom.Save("stick.eeprom");
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/i2c/i2c_device.h"

namespace sim {

class Eeprom final : public I2cDevice {
  public:
    static constexpr uint8_t ADDRESS = 0xA2;
    static constexpr size_t SIZE = 32 * 1024;
    static constexpr size_t PAGE_SIZE = 64;
    static constexpr uint64_t WRITE_CYCLE_NS = 5'000'000;
    static constexpr uint8_t ERASED = 0xFF;

    // `now_ns` is the bus clock; it times the write cycle.
    explicit Eeprom(std::function<uint64_t()> now_ns);

    // The bus side (I2cDevice).
    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read() override;
    void Stop() override;
    std::string NackReason() const override;

    // Test control, from any thread. Addresses wrap at SIZE as the part's pointer does.
    uint8_t Peek(uint16_t address) const;
    void Poke(uint16_t address, uint8_t value);
    std::vector<uint8_t> Contents() const;
    bool Busy() const;  // inside a write cycle: the part NACKs its address

    // Raw binary image of exactly SIZE bytes. Load of a missing file erases the part (all ERASED);
    // any other problem leaves the contents as they were. Both return an error message, or nothing
    // on success. Save writes a neighbour file first and renames it, so a failure keeps the old
    // file.
    std::optional<std::string> Load(const std::filesystem::path& path);
    std::optional<std::string> Save(const std::filesystem::path& path) const;

  private:
    enum class Phase : uint8_t { Idle, AddressHigh, AddressLow, Data, Reading };

    bool BusyLocked() const;
    void CommitPage();

    const std::function<uint64_t()> now_ns_;
    mutable std::mutex mutex_;
    std::string nack_reason_;  // why the last NACK was given
    std::vector<uint8_t> memory_;
    uint16_t pointer_ = 0;
    Phase phase_ = Phase::Idle;
    uint8_t address_high_ = 0;
    uint16_t latch_page_ = 0;  // first address of the page the latch belongs to
    uint8_t page_latch_[PAGE_SIZE] = {};
    uint64_t latched_ = 0;  // bit i: latch byte i holds data to program at STOP
    uint64_t busy_until_ns_ = 0;
};

}  // namespace sim
