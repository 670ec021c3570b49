// The single-conversion synthesiser tuners (variants A and B), as the I2C bus sees them.
//
// The chip takes one four-byte frame per write transaction:
//
//   byte 0   divider N, bits 15:8
//   byte 1   divider N, bits 7:0
//   byte 2   control byte; 0xC2 selects oscillator steps of 1 MHz / 6 (166 2/3 kHz)
//   byte 3   7:5 range code (oscillator sub-range), 4:0 band code (RF input band)
//
// The oscillator runs at N steps; the RF frequency that lands on the IF is the oscillator minus the
// IF (36.125 MHz). A frame is taken at STOP only when it is complete: a shorter write leaves the
// previous programming as it was, and a fifth byte is NACKed and voids the frame. A read returns
// one status byte with bit 6 set while the oscillator is locked.
//
// Each variant has its own table of band/range codes and the RF span each code serves; adjacent
// spans overlap by SEAM_MARGIN_HZ, as oscillator sub-ranges do. A code outside its table, or one
// whose span does not hold the decoded frequency, delivers nothing.
//
// Usage:
//
//     sim::SynthTuner tuner({.variant = sim::SynthVariant::A}, [&] { return clock.NowNs(); });
//     bus.Attach(0xC0, &tuner);                 // or behind a demodulator's tuner path
//     sim::SynthFrame frame = tuner.LastFrame(); // what was programmed, decoded
//     sim::TunerOutput out = tuner.Output();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sim/chips/tuner_chip.h"

namespace sim {

enum class SynthVariant : uint8_t { A, B };

struct SynthTunerConfig {
    SynthVariant variant = SynthVariant::A;
    uint32_t if_hz = 36'125'000;        // the IF the demodulator listens on
    uint64_t lock_time_ns = 1'000'000;  // oscillator settling after a frame
    bool locks = true;                  // false: the oscillator never locks
};

// A frame as the chip decoded it.
struct SynthFrame {
    std::array<uint8_t, 4> bytes{};
    uint16_t divider = 0;
    uint8_t control = 0;
    uint8_t range_code = 0;
    uint8_t band_code = 0;
    double oscillator_hz = 0;
    double rf_hz = 0;
};

class SynthTuner final : public TunerChip {
  public:
    static constexpr uint8_t CONTROL_SIXTH_MHZ = 0xC2;
    static constexpr uint8_t STATUS_LOCKED = 0x40;
    static constexpr double SEAM_MARGIN_HZ = 2'000'000;

    SynthTuner(SynthTunerConfig config, std::function<uint64_t()> now_ns);

    // The bus side (I2cDevice).
    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read() override;
    void Stop() override;
    std::string NackReason() const override;
    void PowerUp() override;

    // Test control, from any thread.
    TunerOutput Output() const override;
    std::optional<SynthFrame> LastFrame() const;
    uint64_t FramesTaken() const;
    // Whether this variant's table holds the code byte (byte 3) and its span holds rf_hz.
    bool CodesSuit(uint8_t byte3, double rf_hz) const;

  private:
    bool LockedLocked() const;
    TunerOutput OutputLocked() const;

    const SynthTunerConfig config_;
    const std::function<uint64_t()> now_ns_;
    mutable std::mutex mutex_;
    std::string nack_reason_;  // why the last NACK was given
    std::array<uint8_t, 4> pending_{};
    size_t pending_count_ = 0;
    bool writing_ = false;
    bool overrun_ = false;  // a byte past the frame was refused: the frame is not taken
    std::optional<SynthFrame> frame_;
    uint64_t frames_taken_ = 0;
    uint64_t programmed_at_ns_ = 0;
};

}  // namespace sim
