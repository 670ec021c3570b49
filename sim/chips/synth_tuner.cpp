/*
 * Collects the bytes of a write transaction and turns them into the tuner's programming at STOP.
 * Start clears the collection, Write fills it, and Stop replaces the current frame only if exactly
 * four bytes came. Lock is not tracked by a timer but worked out from the clock whenever the
 * status or the output is asked for. One mutex guards the state between the bus and test threads;
 * the private helpers ending in Locked expect it to be held already.
 */
#include "sim/chips/synth_tuner.h"

#include <span>

namespace sim {

namespace {

constexpr double MHZ = 1e6;
constexpr double STEP_HZ = MHZ / 6;

// The RF span each code byte serves, [low, high) before the seam margin.
struct CodeSpan {
    // The whole fourth frame byte, range and band together: 0x62 is range code 3 with band code 2.
    uint8_t byte3;
    double low_hz;
    double high_hz;
};

// Variant A: three RF bands (1 low VHF, 2 high VHF and low UHF, 4 UHF), each split into
// oscillator sub-ranges.
constexpr CodeSpan VARIANT_A[] = {
    {0x41, 40 * MHZ, 68 * MHZ},   {0x61, 68 * MHZ, 111 * MHZ},  {0x81, 111 * MHZ, 125 * MHZ},
    {0xA1, 125 * MHZ, 153 * MHZ}, {0x42, 153 * MHZ, 230 * MHZ}, {0x62, 230 * MHZ, 301 * MHZ},
    {0x82, 301 * MHZ, 438 * MHZ}, {0x64, 438 * MHZ, 470 * MHZ}, {0x84, 470 * MHZ, 526 * MHZ},
    {0xA4, 526 * MHZ, 880 * MHZ},
};

// Variant B: one wide band below UHF channel 21, then UHF in four sub-ranges.
constexpr CodeSpan VARIANT_B[] = {
    {0x42, 40 * MHZ, 474 * MHZ},  {0x64, 474 * MHZ, 490 * MHZ}, {0x84, 490 * MHZ, 530 * MHZ},
    {0xA4, 530 * MHZ, 682 * MHZ}, {0xC4, 682 * MHZ, 880 * MHZ},
};

std::span<const CodeSpan> Spans(SynthVariant variant) {
    if (variant == SynthVariant::A) return VARIANT_A;
    return VARIANT_B;
}

}  // namespace

SynthTuner::SynthTuner(SynthTunerConfig config, std::function<uint64_t()> now_ns)
    : config_(config), now_ns_(std::move(now_ns)) {}

bool SynthTuner::Start(bool read) {
    std::lock_guard lock(mutex_);
    writing_ = !read;
    overrun_ = false;
    // A START without a STOP before it discards the bytes collected so far.
    pending_count_ = 0;
    return true;
}

bool SynthTuner::Write(uint8_t byte) {
    std::lock_guard lock(mutex_);
    if (!writing_ || pending_count_ == pending_.size()) {
        // Only a fifth byte of a write voids the frame; a byte written in a read transaction is
        // refused without marking an overrun.
        overrun_ = writing_;
        nack_reason_ =
            writing_ ? "a byte beyond the four of a frame" : "a byte written in a read transaction";
        return false;
    }
    pending_[pending_count_++] = byte;
    return true;
}

std::string SynthTuner::NackReason() const {
    std::lock_guard lock(mutex_);
    return nack_reason_;
}

// Forgets the programming, so nothing is delivered until a new frame comes. The count of frames
// taken carries on across power cycles.
void SynthTuner::PowerUp() {
    std::lock_guard lock(mutex_);
    frame_.reset();
    writing_ = false;
    pending_count_ = 0;
}

uint8_t SynthTuner::Read() {
    std::lock_guard lock(mutex_);
    return LockedLocked() ? STATUS_LOCKED : 0;
}

void SynthTuner::Stop() {
    std::lock_guard lock(mutex_);
    if (writing_ && !overrun_ && pending_count_ == pending_.size()) {
        SynthFrame frame;
        frame.bytes = pending_;
        // The divider comes high byte first. 0x0C 0x90 is 3216 steps, an oscillator at 536 MHz,
        // which with the default IF receives 499.875 MHz.
        frame.divider = static_cast<uint16_t>(pending_[0] << 8 | pending_[1]);
        frame.control = pending_[2];
        frame.range_code = pending_[3] >> 5;
        frame.band_code = pending_[3] & 0x1F;
        frame.oscillator_hz = frame.divider * STEP_HZ;
        frame.rf_hz = frame.oscillator_hz - config_.if_hz;
        frame_ = frame;
        ++frames_taken_;
        // Every complete frame restarts the settling time, even one that repeats the current
        // programming.
        programmed_at_ns_ = now_ns_();
    }
    writing_ = false;
    pending_count_ = 0;
}

// Near a seam two codes are accepted: at 527 MHz variant A takes both 0x84 and 0xA4. It reads only
// constant data and so needs no lock.
bool SynthTuner::CodesSuit(uint8_t byte3, double rf_hz) const {
    for (const CodeSpan& span : Spans(config_.variant)) {
        if (span.byte3 == byte3 && rf_hz >= span.low_hz - SEAM_MARGIN_HZ &&
            rf_hz < span.high_hz + SEAM_MARGIN_HZ) {
            return true;
        }
    }
    return false;
}

bool SynthTuner::LockedLocked() const {
    // The clock is called with the mutex held, so it must not call back into this tuner.
    return frame_ && config_.locks && frame_->control == CONTROL_SIXTH_MHZ &&
           now_ns_() >= programmed_at_ns_ + config_.lock_time_ns;
}

TunerOutput SynthTuner::OutputLocked() const {
    TunerOutput out;
    if (!frame_) {
        out.problem = "no frame received";
        return out;
    }
    out.programmed = true;
    out.locked = LockedLocked();
    out.rf_hz = frame_->rf_hz;
    out.settings_ok =
        frame_->control == CONTROL_SIXTH_MHZ && CodesSuit(frame_->bytes[3], out.rf_hz);
    // The control byte is checked first because a wrong one also clears settings_ok and prevents
    // lock, and would otherwise be reported as a band fault.
    if (frame_->control != CONTROL_SIXTH_MHZ) {
        out.problem = "unsupported control byte";
    } else if (!out.settings_ok) {
        out.problem = "band or range code does not suit the frequency";
    } else if (!out.locked) {
        out.problem = "oscillator not locked";
    }
    return out;
}

TunerOutput SynthTuner::Output() const {
    std::lock_guard lock(mutex_);
    return OutputLocked();
}

std::optional<SynthFrame> SynthTuner::LastFrame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

uint64_t SynthTuner::FramesTaken() const {
    std::lock_guard lock(mutex_);
    return frames_taken_;
}

}  // namespace sim
