/*
 * Turns a transmitter's parameters and the receiver's settings into reception figures: C/N and
 * carrier offset, error rate, acquisition times and register codes. The table lookups at the top
 * feed SymbolNs, on which the payload bit rate and both timing functions rest. AcquisitionNs and
 * SearchTimeoutNs walk the same hypothesis order through ForEachHypothesis, one stopping at the
 * transmitter's own mode and guard, the other running to the end. Lookups given a value outside
 * their range fall back to a fixed entry instead of failing, so DecodableDvbT is the check that
 * tells whether the figures mean anything.
 */
#include "sim/chips/reception.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// The order of both arrays is the order of the search, so changing it changes every acquisition
// time that involves a search.
constexpr TransmissionMode MODES[] = {TransmissionMode::K2, TransmissionMode::K8};
constexpr GuardInterval GUARDS[] = {GuardInterval::G1_32, GuardInterval::G1_16, GuardInterval::G1_8,
                                    GuardInterval::G1_4};
constexpr double SYMBOLS_PER_FRAME = 68;
// Symbols a hypothesis is given before the search moves on, symbols of time synchronisation, and
// frames to the TPS lock.
constexpr double DWELL_SYMBOLS = 4;
constexpr double SYNC_SYMBOLS = 10;
constexpr double TPS_LOCK_FRAMES = 1.25;
constexpr double TPS_TIMEOUT_FRAMES = 2;
// Share of the channel the carriers occupy, for the noise bandwidth.
constexpr double OCCUPIED_SHARE = 0.95;
constexpr double THERMAL_NOISE_DBM_PER_HZ = -174.0;
// Bit errors before the outer code at the quasi-error-free threshold, and the C/N that makes
// them ten times fewer.
constexpr double THRESHOLD_ERROR_RATE = 2e-4;
constexpr double DB_PER_DECADE = 2.0;

// Guard length as a share of the useful symbol. Other is counted as 1/4, the longest, so timings
// computed for it err on the long side.
double GuardFraction(GuardInterval guard) {
    switch (guard) {
        case GuardInterval::G1_32:
            return 1.0 / 32;
        case GuardInterval::G1_16:
            return 1.0 / 16;
        case GuardInterval::G1_8:
            return 1.0 / 8;
        case GuardInterval::G1_4:
        case GuardInterval::Other:
            break;
    }
    return 1.0 / 4;
}

double UsefulSamples(TransmissionMode mode) {
    return mode == TransmissionMode::K2 ? 2048 : 8192;
}

// Carriers that hold payload, without pilots and TPS. 8K has four times as many in a symbol four
// times as long, so the mode does not change the bit rate.
double DataCarriers(TransmissionMode mode) {
    return mode == TransmissionMode::K2 ? 1512 : 6048;
}

int BitsPerCarrier(Constellation constellation) {
    switch (constellation) {
        case Constellation::Qpsk:
            return 2;
        case Constellation::Qam16:
            return 4;
        case Constellation::Qam64:
            return 6;
        case Constellation::Qam256:
        case Constellation::Other:
            break;
    }
    return 8;
}

// Index of a code rate in 1/2, 2/3, 3/4, 5/6, 7/8; none for anything else.
std::optional<int> RateIndex(CodeRate rate) {
    switch (rate) {
        case CodeRate::R1_2:
            return 0;
        case CodeRate::R2_3:
            return 1;
        case CodeRate::R3_4:
            return 2;
        case CodeRate::R5_6:
            return 3;
        case CodeRate::R7_8:
            return 4;
        case CodeRate::None:
        case CodeRate::Other:
            break;
    }
    return std::nullopt;
}

// A rate without an index counts as 2/3 here, while RequiredCnDb and ParameterWord choose other
// defaults for it.
double RateValue(CodeRate rate) {
    constexpr double VALUES[] = {1.0 / 2, 2.0 / 3, 3.0 / 4, 5.0 / 6, 7.0 / 8};
    return VALUES[RateIndex(rate).value_or(1)];
}

double FrameNs(TransmissionMode mode, GuardInterval guard, double bandwidth_mhz) {
    return SYMBOLS_PER_FRAME * SymbolNs(mode, guard, bandwidth_mhz);
}

// Hypotheses (mode, guard) in the order the search tries them.
template <typename Visit>
void ForEachHypothesis(SearchSet search, TransmissionMode mode, GuardInterval guard, Visit visit) {
    // A dimension that is not searched is pinned to the given value, leaving 8, 4, 2 or 1
    // hypotheses. Since the arrays do not hold Other, pinning a dimension to Other visits nothing.
    // A visitor returning false ends both loops, not just the guard loop.
    for (TransmissionMode m : MODES) {
        if (!search.mode && m != mode) continue;
        for (GuardInterval g : GUARDS) {
            if (!search.guard && g != guard) continue;
            if (!visit(m, g)) return;
        }
    }
}

}  // namespace

Reception Receive(const Transmitter& transmitter, double tuned_rf_hz) {
    Reception rx;
    rx.offset_hz = static_cast<double>(transmitter.frequency_hz) - tuned_rf_hz;
    rx.level_dbm = transmitter.level_dbm;
    // Thermal noise over the occupied bandwidth plus the noise figure. For 8 MHz: 10 log10(7.6e6)
    // = 68.8 dB, so -174 + 68.8 + 5 = -100.2 dBm, and a signal at -95 dBm has a thermal C/N of 5.2
    // dB.
    const double noise_dbm = THERMAL_NOISE_DBM_PER_HZ +
                             10 * std::log10(transmitter.bandwidth_hz * OCCUPIED_SHARE) +
                             NOISE_FIGURE_DB;
    const double thermal_cn_db = transmitter.level_dbm - noise_dbm;
    // Noise powers add, not decibels, so both ratios are inverted, summed in linear terms and
    // converted back. Two equal contributions of 20 dB give 17 dB, and the result is never better
    // than the worse of the two.
    rx.cn_db =
        -10 * std::log10(std::pow(10, -transmitter.cn_db / 10) + std::pow(10, -thermal_cn_db / 10));
    // The carrier must lie strictly within half a channel of the tuned frequency: under 4 MHz off
    // for an 8 MHz signal. This is wider than CAPTURE_RANGE_HZ, so a signal can be present and
    // still be too far off to capture.
    rx.present = std::abs(rx.offset_hz) < transmitter.bandwidth_hz / 2.0 &&
                 transmitter.level_dbm >= PRESENT_LEVEL_DBM;
    return rx;
}

// The low-priority code rate counts only with hierarchy, because without it there is no second
// stream to decode.
bool DecodableDvbT(const Transmitter& transmitter) {
    const bool hierarchical = transmitter.hierarchy != Hierarchy::None;
    return transmitter.system == DeliverySystem::DvbT &&
           transmitter.mode != TransmissionMode::Other &&
           transmitter.guard != GuardInterval::Other &&
           (transmitter.constellation == Constellation::Qpsk ||
            transmitter.constellation == Constellation::Qam16 ||
            transmitter.constellation == Constellation::Qam64) &&
           RateIndex(transmitter.code_rate_hp).has_value() &&
           (!hierarchical || RateIndex(transmitter.code_rate_lp).has_value());
}

double RequiredCnDb(const Transmitter& transmitter) {
    // Quasi-error-free reception in a Gaussian channel, by constellation and code rate.
    constexpr double TABLE[3][5] = {
        {3.1, 4.9, 5.9, 6.9, 7.7},       // QPSK
        {8.8, 11.1, 12.5, 13.5, 13.9},   // 16-QAM
        {14.4, 16.5, 18.0, 19.3, 20.1},  // 64-QAM
    };
    const int row = transmitter.constellation == Constellation::Qpsk    ? 0
                    : transmitter.constellation == Constellation::Qam16 ? 1
                                                                        : 2;
    // Any constellation other than QPSK and 16-QAM uses the 64-QAM row, and a rate without an
    // index uses the 7/8 column, the most demanding of its row.
    return TABLE[row][RateIndex(transmitter.code_rate_hp).value_or(4)];
}

double PayloadBitRate(const Transmitter& transmitter) {
    // The receiver delivers the high-priority stream: with hierarchy, the two bits of the QPSK
    // points embedded in the constellation.
    const int bits =
        transmitter.hierarchy != Hierarchy::None ? 2 : BitsPerCarrier(transmitter.constellation);
    const double symbol_s =
        SymbolNs(transmitter.mode, transmitter.guard, transmitter.bandwidth_hz / 1e6) / 1e9;
    // The factor 188/204 removes the Reed-Solomon parity bytes. 8K, 64-QAM, rate 2/3, guard 1/32
    // at 8 MHz: 6048 x 6 x 2/3 x 188/204 bits in 924 us, about 24.13 Mbit/s.
    return DataCarriers(transmitter.mode) * bits * RateValue(transmitter.code_rate_hp) *
           (188.0 / 204.0) / symbol_s;
}

double ErrorsPerSecond(const Transmitter& transmitter, double cn_db) {
    const double margin_db = cn_db - RequiredCnDb(transmitter);
    // A margin of 2 dB gives 2e-5, and a margin of -2 dB gives 2e-3. The cap of 0.5, the rate of
    // pure guessing, takes over about 6.8 dB below the threshold.
    const double error_rate =
        std::min(0.5, THRESHOLD_ERROR_RATE * std::pow(10, -margin_db / DB_PER_DECADE));
    return PayloadBitRate(transmitter) * error_rate;
}

// At 8 MHz the elementary period is 7000 / 64 = 109.375 ns, so a 2K symbol is 224 us without its
// guard and 231 us with a guard of 1/32. The bandwidth is in MHz and must not be zero.
double SymbolNs(TransmissionMode mode, GuardInterval guard, double bandwidth_mhz) {
    const double elementary_ns = 7000.0 / (8 * bandwidth_mhz);
    return UsefulSamples(mode) * elementary_ns * (1 + GuardFraction(guard));
}

// Example with everything searched, 2K and 1/16 at 8 MHz, usual spectrum: one wrong hypothesis (4
// x 231 us), synchronisation (10 x 238 us) and TPS lock (85 x 238 us) make 23.534 ms.
uint64_t AcquisitionNs(const Transmitter& transmitter, SearchSet search, double bandwidth_mhz) {
    double ns = 0;
    ForEachHypothesis(search, transmitter.mode, transmitter.guard,
                      [&](TransmissionMode mode, GuardInterval guard) {
                          // The matching hypothesis adds no dwell of its own, and stopping here
                          // keeps later ones out of the sum.
                          if (mode == transmitter.mode && guard == transmitter.guard) return false;
                          ns += DWELL_SYMBOLS * SymbolNs(mode, guard, bandwidth_mhz);
                          return true;
                      });
    const double symbol_ns = SymbolNs(transmitter.mode, transmitter.guard, bandwidth_mhz);
    // The search tries the usual spectrum first; an inverted one costs one more dwell.
    if (search.spectrum && SpectrumSetting(transmitter) == 0) ns += DWELL_SYMBOLS * symbol_ns;
    ns += SYNC_SYMBOLS * symbol_ns;
    ns += TPS_LOCK_FRAMES * FrameNs(transmitter.mode, transmitter.guard, bandwidth_mhz);
    return static_cast<uint64_t>(ns);
}

uint64_t SearchTimeoutNs(SearchSet search, TransmissionMode given_mode, GuardInterval given_guard,
                         double bandwidth_mhz) {
    double ns = 0;
    ForEachHypothesis(
        search, given_mode, given_guard, [&](TransmissionMode mode, GuardInterval guard) {
            // With the spectrum searched too, each hypothesis is dwelt on twice, once per setting.
            // A full search at 8 MHz takes 40.04 ms of dwells and then 152.32 ms of TPS timeout.
            ns += DWELL_SYMBOLS * SymbolNs(mode, guard, bandwidth_mhz) * (search.spectrum ? 2 : 1);
            return true;
        });
    // The longest frame is 8K with guard 1/4 only where those are searched; a pinned mode or guard
    // sets the frame length itself.
    const TransmissionMode longest_mode = search.mode ? TransmissionMode::K8 : given_mode;
    const GuardInterval longest_guard = search.guard ? GuardInterval::G1_4 : given_guard;
    ns += TPS_TIMEOUT_FRAMES * FrameNs(longest_mode, longest_guard, bandwidth_mhz);
    return static_cast<uint64_t>(ns);
}

// The result is left unrounded: 8 MHz gives 11,075,208 with an exact crystal, and about 554 more
// when the crystal is 50 ppm off.
double RequiredRateWord(double bandwidth_mhz, double crystal_ppm) {
    return bandwidth_mhz * NOMINAL_RATE_PER_MHZ * (1 + crystal_ppm * 1e-6);
}

// Packs the fields as constellation 14:13, hierarchical flag 12, hierarchy 11:9, mode 8,
// high-priority rate 7:5, low-priority rate 4:2, guard 1:0. For 64-QAM, 8K and rate 2/3 the
// constellation, mode and rate fields contribute 0x4000 + 0x0100 + 0x0020. A rate without an index
// is coded as 0, the same as 1/2.
uint16_t ParameterWord(const Transmitter& transmitter) {
    const unsigned constellation = transmitter.constellation == Constellation::Qpsk    ? 0
                                   : transmitter.constellation == Constellation::Qam16 ? 1
                                                                                       : 2;
    const unsigned hierarchy = static_cast<unsigned>(transmitter.hierarchy);  // none, 1, 2, 4
    const unsigned hierarchical = transmitter.hierarchy != Hierarchy::None ? 1 : 0;
    const unsigned mode = transmitter.mode == TransmissionMode::K8 ? 1 : 0;
    const unsigned hp = static_cast<unsigned>(RateIndex(transmitter.code_rate_hp).value_or(0));
    const unsigned lp = static_cast<unsigned>(RateIndex(transmitter.code_rate_lp).value_or(0));
    // The cast makes the numeric order of the GuardInterval enumerators part of the register
    // format; the mask keeps larger values out of the rate field.
    const unsigned guard = static_cast<unsigned>(transmitter.guard) & 3;
    return static_cast<uint16_t>(constellation << 13 | hierarchical << 12 | hierarchy << 9 |
                                 mode << 8 | hp << 5 | lp << 2 | guard);
}

int SpectrumSetting(const Transmitter& transmitter) {
    return transmitter.inverted ? 0 : 1;
}

}  // namespace sim
