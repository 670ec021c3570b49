/*
 * Models the tuner as a register file driven by bus transactions. Bytes arrive through Write into
 * WriteRegisterLocked, which stores them, advances the calibration sequence and stamps the time of
 * each synthesiser change. Frequencies, lock status and calibration results are not stored: they
 * are worked out from the registers, the configuration and the clock whenever somebody asks.
 * Public instance methods take mutex_ and the helpers ending in Locked expect it held; the mutex
 * is not recursive, so a helper must not call back into a public instance method.
 */
#include "sim/chips/dual_conversion_tuner.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr uint8_t REG_IDENTITY = 0;
constexpr uint8_t REG_BAND_K = 1;
constexpr uint8_t REG_N1 = 2;
constexpr uint8_t REG_CALIBRATION_CONTROL = 3;
constexpr uint8_t REG_R_MIDDLE = 4;
constexpr uint8_t REG_N2_R = 5;
constexpr uint8_t REG_STATUS = 6;
constexpr uint8_t REG_CALIBRATION_RESULT = 7;
constexpr uint8_t REG_CALIBRATION_STATUS = 8;
constexpr uint8_t REG_VCO_CONTROL = 12;
constexpr uint8_t REG_VCO_BAND = 13;

constexpr uint8_t CALIBRATION_START = 0x80;
constexpr uint8_t CALIBRATION_CLOCK = 0x40;
// Same bit value as CALIBRATION_CLOCK but in another register: the clock is written to register 3,
// completion is read from register 8.
constexpr uint8_t CALIBRATION_DONE = 0x40;
constexpr uint8_t VCO_AUTOMATIC = 0x80;
constexpr uint8_t VCO_BAND_MASK = 0x3F;

constexpr uint8_t STATUS_LO1_LOCKED = 0x80;
// The band indications are values of one three-bit field, not separate flags: 0x60 contains 0x40,
// and 0x30 contains both 0x20 and 0x10. Compare the whole field instead of testing single bits.
constexpr uint8_t STATUS_BAND_FAR_TOO_HIGH = 0x60;
constexpr uint8_t STATUS_BAND_TOO_HIGH = 0x40;
constexpr uint8_t STATUS_BAND_FAR_TOO_LOW = 0x30;
constexpr uint8_t STATUS_BAND_TOO_LOW = 0x20;
constexpr uint8_t STATUS_BAND_SETTLING = 0x10;
constexpr uint8_t STATUS_LO2_LOCKED = 0x08;
constexpr uint8_t STATUS_LOCKED = STATUS_LO1_LOCKED | STATUS_LO2_LOCKED;

constexpr double MHZ = 1e6;
// Adjacent RF band filters overlap by this much on either side of their nominal edge.
constexpr double BAND_MARGIN_HZ = 2 * MHZ;

// The RF filter of each band code, nominal pass band [low, high].
struct BandFilter {
    uint8_t code;
    double low_hz;
    double high_hz;
};
constexpr BandFilter BAND_FILTERS[] = {
    {11, 40 * MHZ, 95 * MHZ},  {10, 95 * MHZ, 180 * MHZ}, {9, 180 * MHZ, 260 * MHZ},
    {8, 260 * MHZ, 335 * MHZ}, {7, 335 * MHZ, 425 * MHZ}, {6, 425 * MHZ, 490 * MHZ},
    {5, 490 * MHZ, 570 * MHZ}, {4, 570 * MHZ, 645 * MHZ}, {3, 645 * MHZ, 730 * MHZ},
    {2, 730 * MHZ, 810 * MHZ}, {1, 810 * MHZ, 880 * MHZ},
};

// Register 3 lies in this range, so a transaction that only clocks the calibration also counts as
// a programming.
bool TouchesDividers(uint8_t index) {
    return index >= REG_BAND_K && index <= REG_N2_R;
}
// LO1: N1 and K (registers 1 to 3) and its VCO band (12, 13). LO2: R and N2 (registers 3 to 5).
bool TouchesLo1(uint8_t index) {
    return (index >= REG_BAND_K && index <= REG_CALIBRATION_CONTROL) || index == REG_VCO_CONTROL ||
           index == REG_VCO_BAND;
}
// Register 3 belongs to both synthesisers because it carries the low bits of K and of R. Each
// calibration clock write therefore restarts both lock times.
bool TouchesLo2(uint8_t index) {
    return index >= REG_CALIBRATION_CONTROL && index <= REG_N2_R;
}

}  // namespace

// The clock is called while mutex_ is held, so it must not call back into this tuner.
DualConversionTuner::DualConversionTuner(DualConversionTunerConfig config,
                                         std::function<uint64_t()> now_ns)
    : config_(config), now_ns_(std::move(now_ns)) {
    registers_[REG_IDENTITY] = config_.identity;
}

// Returns the chip to its unprogrammed state. The programming and calibration counters are left
// alone, so they keep totals across power cycles.
void DualConversionTuner::PowerUp() {
    std::lock_guard lock(mutex_);
    registers_ = {};
    registers_[REG_IDENTITY] = config_.identity;
    pointer_ = 0;
    writing_ = false;
    pointer_set_ = false;
    touched_dividers_ = false;
    programmed_ = false;
    calibrating_ = false;
    calibrated_ = false;
    clocks_ = 0;
}

bool DualConversionTuner::Start(bool read) {
    std::lock_guard lock(mutex_);
    // A read start leaves pointer_ where it was; that is how a one-byte write selects the register
    // a following read begins at.
    writing_ = !read;
    if (writing_) {
        pointer_set_ = false;
        touched_dividers_ = false;
    }
    return true;
}

bool DualConversionTuner::Write(uint8_t byte) {
    std::lock_guard lock(mutex_);
    if (!writing_) {
        nack_reason_ = "a byte written in a read transaction";
        return false;
    }
    if (!pointer_set_) {
        if (byte >= REGISTER_COUNT) {
            nack_reason_ = "register " + std::to_string(byte) + " does not exist (0 to " +
                           std::to_string(REGISTER_COUNT - 1) + ")";
            return false;
        }
        pointer_ = byte;
        pointer_set_ = true;
        return true;
    }
    // Writing register 17 moves the pointer to 18, so this refuses the next byte before it can
    // index past the array.
    if (pointer_ >= REGISTER_COUNT) {
        nack_reason_ = "a byte written past the last register";
        return false;
    }
    WriteRegisterLocked(pointer_, byte);
    ++pointer_;
    return true;
}

std::string DualConversionTuner::NackReason() const {
    std::lock_guard lock(mutex_);
    return nack_reason_;
}

uint8_t DualConversionTuner::Read() {
    std::lock_guard lock(mutex_);
    // Returns before the increment, so the pointer rests at 18 however long the read goes on and
    // cannot wrap round to register 0.
    if (pointer_ >= REGISTER_COUNT) return 0xFF;
    return ReadRegisterLocked(pointer_++);
}

void DualConversionTuner::Stop() {
    std::lock_guard lock(mutex_);
    if (writing_ && touched_dividers_) {
        // Set only when the transaction ends and kept until PowerUp. Until the first such Stop the
        // status register reads 0.
        programmed_ = true;
        ++programmings_;
    }
    writing_ = false;
    touched_dividers_ = false;
}

void DualConversionTuner::WriteRegisterLocked(uint8_t index, uint8_t value) {
    switch (index) {
        case REG_IDENTITY:
        case REG_STATUS:
        case REG_CALIBRATION_RESULT:
            return;  // read only
        case REG_CALIBRATION_STATUS:
            // The completion bit is dropped from what is stored because ReadRegisterLocked
            // supplies it from the calibration state.
            registers_[index] = value & ~CALIBRATION_DONE;
            return;
        case REG_CALIBRATION_CONTROL: {
            // Clock edges are found by comparing with the previous value, so this must be read
            // before the new one is stored below.
            const uint8_t old = registers_[index];
            // The start bit takes precedence: a write that has it set restarts the count and
            // counts no edge. After 0xC0 the stored clock is already high, so a following 0x40 is
            // not a rising edge either.
            if (value & CALIBRATION_START) {
                calibrating_ = true;
                calibrated_ = false;
                clocks_ = 0;
                ++calibrations_started_;
            } else if (calibrating_) {
                const bool rising = !(old & CALIBRATION_CLOCK) && (value & CALIBRATION_CLOCK);
                const bool falling = (old & CALIBRATION_CLOCK) && !(value & CALIBRATION_CLOCK);
                if (rising) ++clocks_;
                // With 8 clocks configured, writing 0x80 and then 0x40, 0x00 eight times brings
                // clocks_ to 8 on the last 0x40, and the final 0x00 completes the run.
                if (falling && clocks_ >= config_.calibration_clocks) {
                    calibrating_ = false;
                    calibrated_ = config_.calibration_completes;
                    calibrated_at_ns_ = now_ns_() + config_.calibration_time_ns;
                }
            }
            break;
        }
        default:
            break;
    }
    registers_[index] = value;
    if (TouchesDividers(index)) touched_dividers_ = true;
    if (TouchesLo1(index)) lo1_changed_at_ns_ = now_ns_();
    if (TouchesLo2(index)) lo2_changed_at_ns_ = now_ns_();
}

// calibrated_ is set at the final falling edge, but the result stays hidden until the calibration
// time has passed as well.
bool DualConversionTuner::CalibratedLocked() const {
    return calibrated_ && now_ns_() >= calibrated_at_ns_;
}

// A centre of 1,220 MHz gives (1220 - 1082) / 1 = 138. The clamp keeps centres outside 1,082 to
// 1,337 MHz within what the 8-bit register can hold.
uint8_t DualConversionTuner::CalibrationCodeLocked() const {
    const double code =
        std::round((config_.if1_centre_hz - CALIBRATION_BASE_HZ) / CALIBRATION_STEP_HZ);
    return static_cast<uint8_t>(std::clamp(code, 0.0, 255.0));
}

uint8_t DualConversionTuner::ReadRegisterLocked(uint8_t index) const {
    switch (index) {
        case REG_STATUS:
            return StatusLocked();
        case REG_CALIBRATION_RESULT:
            return CalibratedLocked() ? CalibrationCodeLocked() : 0;
        case REG_CALIBRATION_STATUS:
            return (registers_[index] & ~CALIBRATION_DONE) |
                   (CalibratedLocked() ? CALIBRATION_DONE : 0);
        default:
            return registers_[index];
    }
}

// Joins the words that are split over registers. For example, 0xB9, 80, 0x20, 0, 0x94 in registers
// 1 to 5 give band code 11, K = (9 << 2) | 2 = 38, N1 = 80, R = 0 and N2 = 74.
DualConversionProgram DualConversionTuner::DecodeLocked() const {
    DualConversionProgram p;
    p.band_code = registers_[REG_BAND_K] >> 4;
    p.k = static_cast<uint8_t>(((registers_[REG_BAND_K] & 0x0F) << 2) |
                               ((registers_[REG_CALIBRATION_CONTROL] >> 4) & 0x03));
    p.n1 = registers_[REG_N1];
    p.r = static_cast<uint16_t>(((registers_[REG_N2_R] & 0x01) << 12) |
                                (registers_[REG_R_MIDDLE] << 4) |
                                (registers_[REG_CALIBRATION_CONTROL] & 0x0F));
    p.n2 = registers_[REG_N2_R] >> 1;
    // With those words and the default configuration LO1 is (80 + 38 / 64) x 16 = 1,289.5 MHz and
    // LO2 is 1,184 MHz, so RF is 69.375 MHz and IF1 is 1,220.125 MHz.
    p.lo1_hz = (p.n1 + p.k / 64.0) * config_.reference_hz;
    p.lo2_hz = (p.n2 + p.r / 8192.0) * config_.reference_hz;
    p.rf_hz = p.lo1_hz - p.lo2_hz - config_.if2_hz;
    p.if1_hz = p.lo1_hz - p.rf_hz;
    return p;
}

int DualConversionTuner::NeededBandLocked() const {
    if (config_.needed_band) return *config_.needed_band;
    const double offset = (DecodeLocked().lo1_hz - VCO_LOWEST_HZ) / VCO_BAND_WIDTH_HZ;
    // Tested before the cast, which truncates towards zero and would turn -0.5 into band 0. Above
    // the range the result stops at 64, one past the last band; an LO1 of 1,289.5 MHz gives 5.59,
    // so band 5.
    if (offset < 0) return -1;
    return std::min(static_cast<int>(offset), VCO_BANDS);
}

bool DualConversionTuner::SettledLocked(uint64_t changed_at_ns) const {
    return now_ns_() >= changed_at_ns + config_.lock_time_ns;
}

uint8_t DualConversionTuner::StatusLocked() const {
    if (!programmed_ || !config_.locks) return 0;
    uint8_t status = config_.lo2_locks && SettledLocked(lo2_changed_at_ns_) ? STATUS_LO2_LOCKED : 0;
    const bool settled = SettledLocked(lo1_changed_at_ns_);

    const int needed = NeededBandLocked();
    const bool reachable = needed >= 0 && needed < VCO_BANDS;
    // In automatic mode the band field stays 0, so a band that cannot be reached looks the same as
    // one that has not settled yet.
    if (registers_[REG_VCO_CONTROL] & VCO_AUTOMATIC) {
        if (config_.automatic_band_works && reachable && settled) status |= STATUS_LO1_LOCKED;
        return status;
    }
    const int band = registers_[REG_VCO_BAND] & VCO_BAND_MASK;
    // The manual band is 0 to 63, so a needed band of -1 or 64 never matches and LO1 stays
    // unlocked.
    if (band == needed) {
        status |= settled ? STATUS_LO1_LOCKED : STATUS_BAND_SETTLING;
    } else if (band > needed) {
        // With band 5 needed, band 13 is exactly 8 too high and still gives 0x40; band 14 gives
        // 0x60.
        status |= band > needed + VCO_FAR_BANDS ? STATUS_BAND_FAR_TOO_HIGH : STATUS_BAND_TOO_HIGH;
    } else {
        status |= band < needed - VCO_FAR_BANDS ? STATUS_BAND_FAR_TOO_LOW : STATUS_BAND_TOO_LOW;
    }
    return status;
}

// The margin makes neighbours overlap: from 93 to 97 MHz both code 11 and code 10 pass. Codes
// without a table entry pass nothing.
bool DualConversionTuner::BandPasses(uint8_t band_code, double rf_hz) {
    for (const BandFilter& filter : BAND_FILTERS) {
        if (filter.code == band_code) {
            return rf_hz >= filter.low_hz - BAND_MARGIN_HZ &&
                   rf_hz <= filter.high_hz + BAND_MARGIN_HZ;
        }
    }
    return false;
}

TunerOutput DualConversionTuner::Output() const {
    std::lock_guard lock(mutex_);
    TunerOutput out;
    if (!programmed_) {
        out.problem = "not programmed";
        return out;
    }
    const DualConversionProgram p = DecodeLocked();
    out.programmed = true;
    out.rf_hz = p.rf_hz;
    // The mask removes the band indication, and the comparison demands both lock bits, not just
    // one.
    out.locked = (StatusLocked() & STATUS_LOCKED) == STATUS_LOCKED;
    const bool band_ok = BandPasses(p.band_code, p.rf_hz);
    // Half of what the filter leaves over the channel: (20 - 8) / 2 = 6 MHz by default, the
    // furthest the channel centre may sit from the filter centre.
    const double room = (config_.if1_width_hz - config_.channel_bandwidth_hz) / 2;
    const bool filter_ok = std::abs(p.if1_hz - config_.if1_centre_hz) <= room;
    out.settings_ok = band_ok && filter_ok;
    // Only the first failure is named, settings before lock, since waiting for lock cannot cure a
    // wrong setting.
    if (!band_ok) {
        out.problem = "RF band code does not pass the frequency";
    } else if (!filter_ok) {
        out.problem = "channel outside the IF1 filter";
    } else if (!out.locked) {
        out.problem = "synthesisers not locked";
    }
    return out;
}

DualConversionState DualConversionTuner::State() const {
    std::lock_guard lock(mutex_);
    DualConversionState state;
    for (uint8_t i = 0; i < REGISTER_COUNT; ++i) state.registers[i] = ReadRegisterLocked(i);
    state.program = DecodeLocked();
    state.status = StatusLocked();
    state.calibrated = CalibratedLocked();
    // Filled in whether or not a calibration has completed, unlike register 7 in the array above,
    // which reads 0 until then.
    state.calibration_code = CalibrationCodeLocked();
    state.calibrations_started = calibrations_started_;
    state.needed_band = NeededBandLocked();
    state.programmings = programmings_;
    return state;
}

}  // namespace sim
