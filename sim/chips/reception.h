// What a COFDM demodulator makes of the signal its tuner hands it: the physics and the timing the
// demodulator model (sim/chips/demodulator.h) decides lock, statistics and acquisition time from.
// Pure functions of a transmitter (sim/sky/sky.h) and what the driver programmed; no state.
//
// The figures are those of DVB-T itself: the elementary period 7/(8 x bandwidth in MHz) us, 2048 or
// 8192 samples a useful symbol, 68 symbols a frame, the useful bit rate of the mode, and the C/N a
// Gaussian channel needs for quasi-error-free reception at each constellation and code rate.
//
// Usage:
//
//     sim::Reception rx = sim::Receive(*transmitter, tuned_rf_hz);
//     if (rx.present && sim::Locks(...)) { ... }
//     uint64_t ns = sim::AcquisitionNs(*transmitter, sim::SearchSet::All(), 8);
#pragma once

#include <cstdint>
#include <optional>

#include "sim/sky/sky.h"

namespace sim {

// The demodulator's capture range for a carrier off its nominal centre: an offset channel (1/6 MHz)
// tuned on its nominal frequency, plus the half step of a tuner's 1/6 MHz grid.
constexpr double CAPTURE_RANGE_HZ = 300'000;
// How far the programmed sampling rate may be from the one the signal needs.
constexpr double RATE_TOLERANCE = 200e-6;
// Below this level at the input the demodulator sees no signal at all.
constexpr double PRESENT_LEVEL_DBM = -95.0;
// Lock holds down to this far below the C/N of quasi-error-free reception.
constexpr double LOCK_MARGIN_DB = 3.0;
// The receiver's noise figure, for the thermal C/N of a weak signal.
constexpr double NOISE_FIGURE_DB = 5.0;

// Which of the transmission mode, the guard interval and the spectrum setting the demodulator
// searches; those it does not search it takes as given.
struct SearchSet {
    bool mode = false;
    bool guard = false;
    bool spectrum = false;
    static SearchSet All() { return {true, true, true}; }
};

// The signal as it arrives from a tuner set to `tuned_rf_hz`.
struct Reception {
    double offset_hz = 0;  // carrier minus tuned frequency
    double level_dbm = 0;
    double cn_db = 0;      // the transmitter's C/N with the receiver's own noise
    bool present = false;  // signal energy in the channel, above the noise
};
Reception Receive(const Transmitter& transmitter, double tuned_rf_hz);

// A signal a DVB-T demodulator can decode at all: DVB-T, 2K or 8K, QPSK to 64-QAM, a DVB-T guard.
bool DecodableDvbT(const Transmitter& transmitter);
// C/N for quasi-error-free reception (Gaussian channel) at the transmitter's constellation and
// high-priority code rate.
double RequiredCnDb(const Transmitter& transmitter);
// The useful bit rate of the transport stream, bit/s.
double PayloadBitRate(const Transmitter& transmitter);
// Bit errors a second before the outer code, from the C/N margin: about 2e-4 of the bits at the
// quasi-error-free threshold, ten times fewer for every further 2 dB.
double ErrorsPerSecond(const Transmitter& transmitter, double cn_db);

// Duration of one OFDM symbol (useful part and guard) at `bandwidth_mhz`.
double SymbolNs(TransmissionMode mode, GuardInterval guard, double bandwidth_mhz);
// From the start of an acquisition to lock: the hypotheses searched before the right one, time
// synchronisation, and the TPS lock (a frame and a quarter).
uint64_t AcquisitionNs(const Transmitter& transmitter, SearchSet search, double bandwidth_mhz);
// From the start of an acquisition that finds nothing to the end of the search: every hypothesis,
// then the TPS timeout of the longest frame.
uint64_t SearchTimeoutNs(SearchSet search, TransmissionMode given_mode, GuardInterval given_guard,
                         double bandwidth_mhz);

// The sampling-rate word of `bandwidth_mhz` for a receiver whose crystal is `crystal_ppm` off.
double RequiredRateWord(double bandwidth_mhz, double crystal_ppm);
constexpr uint32_t NOMINAL_RATE_PER_MHZ = 1'384'401;

// The demodulator's codes of the transmission parameters (register 0x01CA): the TPS values.
uint16_t ParameterWord(const Transmitter& transmitter);
// The spectrum setting (1: register 0x0015 = 0x0364, 0: 0x0164) that receives the transmitter.
int SpectrumSetting(const Transmitter& transmitter);

}  // namespace sim
