// What every simulated tuner offers besides its I2C side: the signal it hands the demodulator.
//
// A tuner converts one RF frequency to the intermediate frequency the demodulator listens on. The
// model decodes what was programmed into the oscillator frequencies it really produces and reports
// which RF frequency lands on that IF, and whether the tuner actually delivers it (oscillators
// locked, band and range settings suiting that frequency, IF filters passing it).
//
// Usage (the demodulator's acquisition, or a test):
//
//     sim::TunerOutput out = tuner.Output();
//     if (out.Delivers() && std::abs(out.rf_hz - multiplex_hz) < 50e3) { ... signal present ... }
#pragma once

#include <string>

#include "sim/i2c/i2c_device.h"

namespace sim {

struct TunerOutput {
    bool programmed = false;   // a complete programming has been received since power-on
    bool locked = false;       // the oscillators are locked now
    bool settings_ok = false;  // band, range and filter settings suit rf_hz
    double rf_hz = 0;          // the RF frequency converted exactly to the demodulator's IF
    std::string problem;       // why nothing is delivered, for people; empty when it is

    bool Delivers() const { return programmed && locked && settings_ok; }
};

class TunerChip : public I2cDevice {
  public:
    virtual TunerOutput Output() const = 0;
};

}  // namespace sim
