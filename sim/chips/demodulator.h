// The COFDM demodulator as the I2C bus sees it, as far as tuner control needs it: a file of 16-bit
// registers at 16-bit addresses, the identity registers, and the I2C path to the tuner.
//
// Bus protocol (big-endian): a write transaction sends the register address (high byte, low byte)
// and then 16-bit values, each to the next register. A read sets the address with 0x80 in the high
// byte, and the repeated-START read returns the values from there on, high byte first. A write
// that carries the read flag, or a register at 0x8000 or above, is NACKed.
//
// Registers modelled so far:
//   0x0301  tuner path: bits 15:7 name the 8-bit I2C address the path passes on to the tuner
//   0x0401  identity, high word (read only)
//   0x0402  identity, low word (read only)
//   others  plain storage
//
// The tuner hangs on the demodulator's second I2C port. TunerPort() is that port as the main bus
// sees it: attach it on the bus at the tuner's address. A transaction there reaches the tuner only
// while register 0x0301 names exactly the tuner's (even) address; otherwise the address is NACKed.
//
// Usage:
//
//     sim::Demodulator demod({}, [&] { return clock.NowNs(); });
//     sim::DualConversionTuner tuner({}, [&] { return clock.NowNs(); });
//     demod.ConnectTuner(0xC0, &tuner);
//     receiver.I2c().Attach(0x18, &demod);
//     receiver.I2c().Attach(0xC0, &demod.TunerPort());
//     uint16_t path = demod.Peek(0x0301);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/chips/tuner_chip.h"
#include "sim/i2c/i2c_device.h"

namespace sim {

struct DemodulatorConfig {
    uint16_t identity_high = 0x01B3;
    uint16_t identity_low = 0x3002;
};

class Demodulator final : public I2cDevice {
  public:
    static constexpr uint16_t REGISTER_LIMIT = 0x8000;
    static constexpr uint16_t REG_TUNER_PATH = 0x0301;
    static constexpr uint16_t REG_IDENTITY_HIGH = 0x0401;
    static constexpr uint16_t REG_IDENTITY_LOW = 0x0402;
    static constexpr uint8_t READ_FLAG = 0x80;

    Demodulator(DemodulatorConfig config, std::function<uint64_t()> now_ns);

    // The bus side (I2cDevice).
    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read() override;
    void Stop() override;
    std::string NackReason() const override;

    // The chip on the tuner port, at its 8-bit address; nullptr disconnects it. The tuner must
    // outlive the connection.
    void ConnectTuner(uint8_t address8, TunerChip* tuner);
    I2cDevice& TunerPort() { return tuner_port_; }
    TunerChip* Tuner() const;
    bool TunerPathOpen() const;

    // Test control, from any thread.
    uint16_t Peek(uint16_t reg) const;
    void Poke(uint16_t reg, uint16_t value);
    uint64_t RegisterWrites(uint16_t reg) const;  // writes a register has taken
    // A forced register reads as `value` whatever is written to it (the writes still count), until
    // Unforce: what the chip reports (lock, level, counters, detected parameters) is made so.
    void Force(uint16_t reg, uint16_t value);
    void Unforce(uint16_t reg);

  private:
    enum class Phase : uint8_t { Idle, AddressHigh, AddressLow, ValueHigh, ValueLow, Reading };

    // The second I2C port: forwards a transaction to the tuner while the path is open.
    class TunerGate final : public I2cDevice {
      public:
        explicit TunerGate(Demodulator& owner) : owner_(owner) {}
        bool Start(bool read) override;
        bool Write(uint8_t byte) override;
        uint8_t Read() override;
        void Stop() override;
        std::string NackReason() const override { return nack_reason_; }

      private:
        Demodulator& owner_;
        I2cDevice* active_ = nullptr;  // the tuner while a transaction passes through
        std::string nack_reason_;
    };

    uint16_t ReadRegisterLocked(uint16_t reg) const;
    void WriteRegisterLocked(uint16_t reg, uint16_t value);
    bool PathOpenLocked() const;

    const DemodulatorConfig config_;
    const std::function<uint64_t()> now_ns_;
    mutable std::mutex mutex_;
    std::vector<uint16_t> registers_;
    std::map<uint16_t, uint16_t> forced_;
    std::vector<uint32_t> write_counts_;
    uint16_t pointer_ = 0;
    uint8_t address_high_ = 0;
    uint8_t value_high_ = 0;
    Phase phase_ = Phase::Idle;
    bool read_pointer_ = false;  // the address carried the read flag
    bool read_high_next_ = true;
    std::string nack_reason_;

    TunerGate tuner_port_{*this};
    uint8_t tuner_address_ = 0;
    TunerChip* tuner_ = nullptr;
};

}  // namespace sim
