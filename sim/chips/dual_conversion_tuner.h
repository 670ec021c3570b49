// The dual-conversion tuner as the I2C bus sees it: eighteen 8-bit registers behind an
// auto-incrementing register pointer, two fractional synthesisers on a 16 MHz reference, an IF1
// filter whose centre the chip measures on request, and lock and VCO band status.
//
// Bus protocol: a write transaction's first byte sets the register pointer, each further byte is
// written there and moves it on; a byte past register 17 is NACKed. A read returns bytes from the
// pointer on (0xFF past register 17). Registers (bits high:low):
//
//   0      identity (read only)
//   1      7:4 RF band code, 3:0 K bits 5:2
//   2      N1: LO1 = (N1 + K / 64) x reference
//   3      7 calibration start, 6 calibration clock, 5:4 K bits 1:0, 3:0 R bits 3:0
//   4      R bits 11:4
//   5      7:1 N2: LO2 = (N2 + R / 8192) x reference, 0 R bit 12
//   6      status (read only): 7 LO1 locked, 6:4 VCO band indication, 3 LO2 locked
//   7      IF1 filter centre = 1,082 MHz + value x 1 MHz, once a calibration completed (read only)
//   8      6 calibration complete (read only); other bits plain storage
//   11     1:0 mode
//   12     7 automatic VCO band selection
//   13     5:0 manual VCO band
//   others plain storage
//
// Conversion: IF1 = LO1 - RF (LO1 above the antenna signal), IF2 = IF1 - LO2, so the RF frequency
// that reaches the demodulator's IF is LO1 - LO2 - IF. It is delivered when both synthesisers are
// locked, the band code's RF filter passes it, and the IF1 channel lies inside the IF1 filter.
//
// Calibration: a write of register 3 with bit 7 set starts it; it then needs `calibration_clocks`
// rising edges of bit 6, and completes when bit 6 falls after the last of them (plus
// `calibration_time_ns`). Fewer edges, or a new start, and it does not complete.
//
// Synthesisers (when `locks`) settle `lock_time_ns` after a write to their registers: LO1 after
// registers 1 to 3, 12 or 13, LO2 after registers 3 to 5.
// LO1's VCO has 64 bands of VCO_BAND_WIDTH_HZ from VCO_LOWEST_HZ; the band LO1 needs follows from
// its frequency. With automatic selection (register 12 bit 7) the chip finds it itself, unless
// `automatic_band_works` is false. With manual selection the band is register 13's, and bits 6:4
// compare it with the needed one: 0x40 too high (0x60 more than VCO_FAR_BANDS too high), 0x20 too
// low (0x30 far too low), 0x10 right but not yet settled, 0 right and locked (or automatic).
//
// Usage:
//
//     sim::DualConversionTuner tuner({.if1_centre_hz = 1208e6}, [&] { return clock.NowNs(); });
//     demodulator.ConnectTuner(0xC0, &tuner);
//     sim::DualConversionState state = tuner.State();   // registers, decoded words, calibrations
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

struct DualConversionTunerConfig {
    uint8_t identity = 0x62;
    double reference_hz = 16'000'000;
    double if1_centre_hz = 1'220'000'000;  // where the IF1 filter really sits
    double if1_width_hz = 20'000'000;
    double channel_bandwidth_hz = 8'000'000;  // what has to pass the IF1 filter
    double if2_hz = 36'125'000;               // the IF the demodulator listens on
    uint32_t calibration_clocks = 8;
    uint64_t calibration_time_ns = 0;
    bool calibration_completes = true;
    uint64_t lock_time_ns = 5'000'000;
    bool locks = true;                 // false: neither synthesiser ever locks
    bool lo2_locks = true;             // false: LO2 never locks (LO1 still may)
    bool automatic_band_works = true;  // false: the VCO band has to be stepped by hand
    std::optional<int> needed_band;    // the band LO1 needs, whatever its frequency says (-1, 64:
                                       // below or above every band)
};

// The words and frequencies registers 1 to 5 program.
struct DualConversionProgram {
    uint8_t band_code = 0;
    uint8_t n1 = 0;
    uint8_t k = 0;
    uint8_t n2 = 0;
    uint16_t r = 0;
    double lo1_hz = 0;
    double lo2_hz = 0;
    double if1_hz = 0;  // the IF1 of the signal that reaches the demodulator's IF
    double rf_hz = 0;
};

struct DualConversionState {
    std::array<uint8_t, 18> registers{};  // as written (status and calibration as last computed)
    DualConversionProgram program;
    uint8_t status = 0;            // register 6 now
    bool calibrated = false;       // a calibration completed
    uint8_t calibration_code = 0;  // register 7 once calibrated
    uint64_t calibrations_started = 0;
    int needed_band = 0;        // the VCO band LO1 needs now
    uint64_t programmings = 0;  // write transactions that touched registers 1 to 5
};

class DualConversionTuner final : public TunerChip {
  public:
    static constexpr uint8_t REGISTER_COUNT = 18;
    static constexpr double VCO_LOWEST_HZ = 1'200'000'000;
    static constexpr double VCO_BAND_WIDTH_HZ = 16'000'000;
    static constexpr int VCO_BANDS = 64;
    static constexpr int VCO_FAR_BANDS = 8;
    static constexpr double CALIBRATION_BASE_HZ = 1'082'000'000;
    static constexpr double CALIBRATION_STEP_HZ = 1'000'000;

    DualConversionTuner(DualConversionTunerConfig config, std::function<uint64_t()> now_ns);

    // The bus side (I2cDevice).
    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read() override;
    void Stop() override;
    std::string NackReason() const override;
    void PowerUp() override;

    // Test control, from any thread.
    TunerOutput Output() const override;
    DualConversionState State() const;
    // The RF filter of a band code: whether it passes rf_hz.
    static bool BandPasses(uint8_t band_code, double rf_hz);

  private:
    uint8_t ReadRegisterLocked(uint8_t index) const;
    void WriteRegisterLocked(uint8_t index, uint8_t value);
    DualConversionProgram DecodeLocked() const;
    int NeededBandLocked() const;
    uint8_t StatusLocked() const;
    bool SettledLocked(uint64_t changed_at_ns) const;
    bool CalibratedLocked() const;
    uint8_t CalibrationCodeLocked() const;

    const DualConversionTunerConfig config_;
    const std::function<uint64_t()> now_ns_;
    mutable std::mutex mutex_;
    std::string nack_reason_;  // why the last NACK was given
    std::array<uint8_t, REGISTER_COUNT> registers_{};
    uint8_t pointer_ = 0;
    bool writing_ = false;
    bool pointer_set_ = false;
    bool touched_dividers_ = false;  // this write transaction wrote registers 1 to 5
    bool programmed_ = false;
    uint64_t programmings_ = 0;
    uint64_t lo1_changed_at_ns_ = 0;
    uint64_t lo2_changed_at_ns_ = 0;

    // Calibration.
    bool calibrating_ = false;
    uint32_t clocks_ = 0;
    bool calibrated_ = false;
    uint64_t calibrated_at_ns_ = 0;
    uint64_t calibrations_started_ = 0;
};

}  // namespace sim
