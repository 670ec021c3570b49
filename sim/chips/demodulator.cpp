/*
 * Simulates a demodulator chip at register level, driven by bus transactions and an injected
 * clock. Start, Write, Read and Stop step a small phase machine that turns bytes into 16-bit
 * register accesses. Reception has no thread of its own: UpdateLocked brings lock, search and
 * error count up to the present when a register is read or written or the status is asked for. The
 * nested gate passes transactions on to the tuner while a register names its address. Methods
 * ending in Locked expect mutex_ to be held, and since it is not recursive they must not call the
 * public ones.
 */
#include "sim/chips/demodulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim {

namespace {

// Bits 15:7 of the path register hold an 8-bit address.
constexpr unsigned TUNER_PATH_SHIFT = 7;

// 0x0005: bit 8 starts a search, bits 7..4 name what it searches.
constexpr uint16_t SEARCH_START = 0x0100;
constexpr uint16_t SEARCH_CODE_MASK = 0x00F0;
constexpr unsigned SEARCH_CODE_SHIFT = 4;

// The words of 0x0006..0x000B for each bandwidth the chip knows.
struct BandwidthWords {
    int mhz;
    uint16_t words[6];
};
constexpr BandwidthWords BANDWIDTH_WORDS[] = {
    {5, {0x0028, 0x9380, 0x0087, 0x4100, 0x02A4, 0x4500}},
    {6, {0x0021, 0xD040, 0x0070, 0xB62B, 0x0233, 0x8ED5}},
    {7, {0x001C, 0xFBA5, 0x0060, 0x9C25, 0x01E3, 0x0CB7}},
    {8, {0x0019, 0x5C30, 0x0054, 0x88A0, 0x01A6, 0xAB20}},
};

// 0x0021 values that give the mode, and the 0x0015 value of the inverted spectrum (any other
// value: the usual one).
constexpr uint16_t MODE_8K = 0x0008;
constexpr uint16_t MODE_2K = 0x0006;
constexpr uint16_t SPECTRUM_INVERTED = 0x0164;

// Status bits.
constexpr uint16_t LOCK_POLL_LOCKED = 0x0003;
constexpr uint16_t LOCK_DETECT_LOCKED = 0x0002;
constexpr uint16_t STATUS_LOCKED = 0x00C0;
constexpr uint16_t STATUS_PRESENT = 0x0010;
constexpr uint16_t STATUS_SEARCHING = 0x2000;
constexpr uint16_t SPECTRUM_DECODED = 0x0100;
constexpr uint16_t OUTPUT_DISABLED = 0x0008;
constexpr uint16_t PID_FILTER_ON = 0x0010;

// The level register: 0 at this level and above, LEVEL_PER_DB more for each dB below.
constexpr double LEVEL_TOP_DBM = -30.0;
// A level of -50 dBm gives 20 * 504 = 10080. About 65 dB below the top the scale reaches 0x7FFF,
// so a weaker signal reads the same as none.
constexpr double LEVEL_PER_DB = 504.0;
constexpr uint16_t LEVEL_NO_SIGNAL = 0x7FFF;
// The rate offset register: 14 bits, two's complement.
constexpr int RATE_OFFSET_LIMIT = 8191;
// Cuts a negative offset to 14 bits: -1 becomes 0x3FFF and -8192 becomes 0x2000.
constexpr uint16_t RATE_OFFSET_MASK = 0x3FFF;
constexpr double RATE_UNITS = 8388608.0;  // 2^23
// The channel a tuned frequency is looked up in, wide enough for any DVB-T channel.
constexpr uint64_t CHANNEL_HALF_WIDTH_HZ = 4'500'000;

// Takes the code already shifted down: 0x01B0 in the search register gives (0x01B0 & 0x00F0) >> 4
// = 11, which searches everything. An unlisted code yields an empty set, so mode, guard and
// spectrum are then all taken as given.
SearchSet SearchFromCode(unsigned code) {
    switch (code) {
        case 1:
            return {.spectrum = true};
        case 2:
            return {.mode = true};
        case 3:
            return {.guard = true};
        case 5:
            return {.mode = true, .spectrum = true};
        case 6:
            return {.mode = true, .guard = true};
        case 9:
            return {.guard = true, .spectrum = true};
        case 11:
            return SearchSet::All();
        default:
            return {};
    }
}

// The state must not be 0, because shifts and XORs keep 0 at 0. ReceiveFrom sets the lowest bit of
// the seed for this reason.
uint64_t NextNoise(uint64_t& state) {
    // xorshift64*: deterministic for a seed, never stuck at 0.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

}  // namespace

// The clock function is called with mutex_ held, so it must not call back into this object. Both
// vectors have REGISTER_LIMIT entries, which is why register numbers are checked against that
// limit before they are used as an index.
Demodulator::Demodulator(DemodulatorConfig config, std::function<uint64_t()> now_ns)
    : config_(config),
      now_ns_(std::move(now_ns)),
      registers_(REGISTER_LIMIT, 0),
      write_counts_(REGISTER_LIMIT, 0) {}

// A read START leaves pointer_ alone, so it continues at the address an earlier write transaction
// set. It also begins with the high byte again, even if the previous read stopped between two
// halves.
bool Demodulator::Start(bool read) {
    std::lock_guard lock(mutex_);
    if (read) {
        phase_ = Phase::Reading;
        read_high_next_ = true;
    } else {
        phase_ = Phase::AddressHigh;
    }
    return true;
}

// The bytes 04 00 00 D1 set pointer_ to 0x0400, store 0x00D1 there and leave pointer_ at 0x0401
// for a further value. After a refused byte the phase does not move, so the bytes that follow are
// refused too until the next START.
bool Demodulator::Write(uint8_t byte) {
    std::lock_guard lock(mutex_);
    switch (phase_) {
        case Phase::AddressHigh:
            address_high_ = byte;
            phase_ = Phase::AddressLow;
            return true;
        case Phase::AddressLow:
            // The flag is remembered apart and stripped from the address: 0x81 0xFD points at
            // 0x01FD, and only a value byte after it is refused.
            read_pointer_ = (address_high_ & READ_FLAG) != 0;
            pointer_ = static_cast<uint16_t>(((address_high_ & ~READ_FLAG) << 8) | byte);
            phase_ = Phase::ValueHigh;
            return true;
        case Phase::ValueHigh:
            // A read address takes no data; neither does a register beyond the file.
            if (read_pointer_) {
                nack_reason_ = "a value after the read address " + Hex(pointer_, 4) +
                               " (0x80 set in its high byte)";
                return false;
            }
            // An address from the bus is at most 0x7FFF once the flag is stripped, so this is
            // reached by running on past the last register in one long write.
            if (pointer_ >= REGISTER_LIMIT) {
                nack_reason_ = "register " + Hex(pointer_, 4) + " lies beyond the register file";
                return false;
            }
            value_high_ = byte;
            phase_ = Phase::ValueLow;
            return true;
        case Phase::ValueLow:
            // The register changes only when the low byte arrives. A transaction that ends after
            // the high byte leaves it as it was.
            WriteRegisterLocked(pointer_, static_cast<uint16_t>((value_high_ << 8) | byte));
            ++pointer_;
            phase_ = Phase::ValueHigh;
            return true;
        case Phase::Idle:
        case Phase::Reading:
            break;
    }
    nack_reason_ = "a byte written outside a write transaction";
    return false;
}

std::string Demodulator::NackReason() const {
    std::lock_guard lock(mutex_);
    return nack_reason_;
}

uint8_t Demodulator::Read() {
    std::lock_guard lock(mutex_);
    // Reads beyond the register file give 0xFFFF instead of failing, as a read has no way to
    // refuse a byte.
    const uint16_t value = pointer_ < REGISTER_LIMIT ? ReadRegisterLocked(pointer_) : 0xFFFF;
    if (read_high_next_) {
        read_high_next_ = false;
        return static_cast<uint8_t>(value >> 8);
    }
    read_high_next_ = true;
    ++pointer_;
    return static_cast<uint8_t>(value);
}

// Clears what the chip itself holds. The wiring and test controls survive: tuner, chain
// predecessor, sky, noise state, forced values and write counts. With assigned_ back at 0, the
// next chip in the chain is no longer enabled at the power-on address.
void Demodulator::PowerUp() {
    std::lock_guard lock(mutex_);
    std::fill(registers_.begin(), registers_.end(), uint16_t{0});
    phase_ = Phase::Idle;
    pointer_ = 0;
    assigned_ = 0;
    acquisition_ = {};
    locked_to_ = nullptr;
    locked_at_ns_.reset();
    last_mode_ = TransmissionMode::K8;
    last_guard_ = GuardInterval::G1_32;
    parameter_word_ = 0;
    found_inverted_ = false;
    decoded_ = false;
    search_over_ = false;
    errors_ = 0;
}

void Demodulator::ReceiveFrom(std::shared_ptr<const Sky> sky, uint64_t seed) {
    std::lock_guard lock(mutex_);
    sky_ = std::move(sky);
    noise_ = seed | 1;
}

// Works on atomics alone and takes no lock, neither here nor in the predecessor. With two chips A
// and B, only A answers at 0x18 at first; once A has been given 0x1A it answers there, and B takes
// over 0x18.
bool Demodulator::AnswersAt(uint8_t address8) const {
    const uint8_t own = assigned_.load();
    if (own != 0) return address8 == own;
    const bool enabled = previous_ == nullptr || previous_->AssignedAddress() != 0;
    return enabled && address8 == POWER_ON_ADDRESS;
}

// pointer_ is kept, so a read may follow in a separate transaction as well as after a repeated
// START.
void Demodulator::Stop() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Idle;
}

uint16_t Demodulator::ReadRegisterLocked(uint16_t reg) const {
    // Forced values come first and skip UpdateLocked, so reading one does not move reception on.
    if (auto forced = forced_.find(reg); forced != forced_.end()) return forced->second;
    switch (reg) {
        case REG_IDENTITY_HIGH:
            return config_.identity_high;
        case REG_IDENTITY_LOW:
            return config_.identity_low;
        default:
            return ReceptionRegisterLocked(reg, UpdateLocked());
    }
}

void Demodulator::WriteRegisterLocked(uint16_t reg, uint16_t value) {
    // Counted before the read-only check, so attempts to write the identity registers show up in
    // RegisterWrites too.
    ++write_counts_[reg];
    if (reg == REG_IDENTITY_HIGH || reg == REG_IDENTITY_LOW) return;  // read only
    // Must run before the new value is stored: the time since the last look passed under the old
    // settings, and a lock that came due or errors that accrued then have to be judged by them.
    UpdateLocked();
    const uint16_t before = registers_[reg];
    registers_[reg] = value;
    const uint64_t now = now_ns_();
    switch (reg) {
        // 0x00D1 has bit 0 set and gives (0xD1 >> 3) & 0x7E = 0x1A. The mask keeps the address
        // even, leaving out the read/write bit.
        case REG_ADDRESS:
            // The new address takes effect at the next START; this transaction is already routed.
            assigned_ = (value & 1) != 0 ? (value >> 3) & 0x7E : 0;
            break;
        case REG_SEARCH:
            search_over_ = false;
            if ((value & SEARCH_START) != 0) StartAcquisitionLocked(now);
            break;
        case REG_PARAMETERS:
            // A new high byte restarts the acquisition, unless the chip is locked to just what
            // it would be looking for. The search is the one last written: the read-back clears
            // its code once a search is over, the register keeps it.
            if ((before ^ value) & 0xFF00) {
                const SearchSet search = SearchFromCode(
                    (registers_[REG_SEARCH] & SEARCH_CODE_MASK) >> SEARCH_CODE_SHIFT);
                // UpdateLocked above has already dropped a lock the signal no longer supports, so
                // a non-null locked_to_ is a lock that still holds under the settings before this
                // write.
                if (locked_to_ == nullptr || !GivenMatchesLocked(*locked_to_, search)) {
                    StartAcquisitionLocked(now);
                }
            }
            break;
        // Reception state goes, but the registers and the last mode and guard interval stay, so a
        // later acquisition starts from the same given values. The running search is dropped
        // without counting as over, so this leaves the search code's read-back unchanged.
        case REG_RESET:
            if (value != 0) {
                acquisition_ = {};
                locked_to_ = nullptr;
                parameter_word_ = 0;
                found_inverted_ = false;
                decoded_ = false;
            }
            break;
        case REG_ERROR_RESET:
            if (value == 1) {
                errors_ = 0;
                errors_at_ns_ = now;
            }
            break;
        default:
            break;
    }
}

// All six words must match one row; a mixture gives 0, which suits no 5 to 8 MHz multiplex. Since
// each register write calls UpdateLocked first, changing to another row word by word drops a lock
// on the way.
int Demodulator::ProgrammedBandwidthLocked() const {
    for (const BandwidthWords& row : BANDWIDTH_WORDS) {
        if (std::equal(std::begin(row.words), std::end(row.words),
                       registers_.begin() + REG_BANDWIDTH_WORDS)) {
            return row.mhz;
        }
    }
    return 0;
}

TransmissionMode Demodulator::GivenModeLocked() const {
    switch (registers_[REG_MODE]) {
        case MODE_8K:
            return TransmissionMode::K8;
        case MODE_2K:
            return TransmissionMode::K2;
        default:
            return last_mode_;
    }
}

bool Demodulator::GivenMatchesLocked(const Transmitter& transmitter, SearchSet search) const {
    // 0 stands for the inverted spectrum and 1 for the usual one, the same coding SpectrumSetting
    // uses. A parameter being searched matches whatever the transmitter has; one not searched must
    // agree exactly.
    const int given_spectrum = registers_[REG_SPECTRUM] == SPECTRUM_INVERTED ? 0 : 1;
    return (search.mode || GivenModeLocked() == transmitter.mode) &&
           (search.guard || last_guard_ == transmitter.guard) &&
           (search.spectrum || given_spectrum == SpectrumSetting(transmitter));
}

Demodulator::Signal Demodulator::SignalLocked() const {
    Signal signal;
    // Without a sky or a tuner the signal stays empty, with a tuned frequency of 0.
    if (sky_ == nullptr || tuner_ == nullptr) return signal;
    // Called with mutex_ held, so the tuner's Output must not call back into this chip.
    const TunerOutput out = tuner_->Output();
    if (!out.Delivers()) return signal;
    signal.tuned_rf_hz = out.rf_hz;
    signal.transmitter =
        sky_->Find(static_cast<uint64_t>(std::llround(out.rf_hz)), CHANNEL_HALF_WIDTH_HZ);
    if (signal.transmitter != nullptr) {
        signal.rx = Receive(*signal.transmitter, out.rf_hz);
        // Callers take a non-null transmitter to mean a signal that is present, so one too weak to
        // count is removed here.
        if (!signal.rx.present) signal.transmitter = nullptr;
    }
    return signal;
}

// What the hardware does with the signal, whatever the search: a DVB-T multiplex within the
// capture range, the bandwidth words and the sampling rate that suit it, enough C/N.
bool Demodulator::ReceivableLocked(const Signal& signal) const {
    const Transmitter* transmitter = signal.transmitter;
    if (transmitter == nullptr || !DecodableDvbT(*transmitter)) return false;
    const double bandwidth_mhz = transmitter->bandwidth_hz / 1e6;
    if (std::abs(signal.rx.offset_hz) > CAPTURE_RANGE_HZ) return false;
    if (ProgrammedBandwidthLocked() != static_cast<int>(std::lround(bandwidth_mhz))) return false;
    // The rate word has 24 bits: 0x0012 in the high register and 0x3456 in the low one make
    // 0x123456. The upper byte of the high register is ignored.
    const double rate = (registers_[REG_RATE_HIGH] & 0xFF) << 16 | registers_[REG_RATE_LOW];
    const double needed = RequiredRateWord(bandwidth_mhz, sky_->CrystalOffsetPpm());
    if (std::abs(rate / needed - 1) > RATE_TOLERANCE) return false;
    return signal.rx.cn_db >= RequiredCnDb(*transmitter) - LOCK_MARGIN_DB;
}

// Starting drops the lock at once, so a lock and a running acquisition never exist together. The
// parameters decoded at the last lock stay readable until the next lock or a reset.
void Demodulator::StartAcquisitionLocked(uint64_t now_ns) const {
    acquisition_.active = true;
    acquisition_.start_ns = now_ns;
    acquisition_.search =
        SearchFromCode((registers_[REG_SEARCH] & SEARCH_CODE_MASK) >> SEARCH_CODE_SHIFT);
    locked_to_ = nullptr;
}

void Demodulator::EndSearchLocked() const {
    acquisition_.active = false;
    search_over_ = true;
}

uint16_t Demodulator::SearchRegisterLocked() const {
    // The chip clears the code of what it searched once the search is over.
    const uint16_t value = registers_[REG_SEARCH];
    // After a search, a stored 0x01B0 reads as 0x0100; the stored value stays whole because a
    // restart through register 0x0000 needs the code.
    return search_over_ ? static_cast<uint16_t>(value & ~SEARCH_CODE_MASK) : value;
}

// Moves reception from the last look to now, then returns the present signal so that callers
// report from the same snapshot. Nothing happens between looks, so a lock is dated at the look
// that notices it.
Demodulator::Signal Demodulator::UpdateLocked() const {
    const uint64_t now = now_ns_();
    const Signal signal = SignalLocked();
    // A lost lock does not come back by itself, since the acquisition ended when it was gained;
    // software has to start another. The error count is fractional on purpose: 2 errors a second
    // over 250 ms add 0.5, which integer counting would lose at short polling intervals.
    if (locked_to_ != nullptr) {
        if (signal.transmitter != locked_to_ || !ReceivableLocked(signal)) {
            locked_to_ = nullptr;
        } else if (now > errors_at_ns_) {
            // Errors count at the rate the C/N allows while the lock holds.
            errors_ += ErrorsPerSecond(*locked_to_, signal.rx.cn_db) * (now - errors_at_ns_) / 1e9;
        }
        errors_at_ns_ = now;
    }
    if (!acquisition_.active) return signal;
    const int bandwidth_mhz = ProgrammedBandwidthLocked();
    // With unknown bandwidth words the chip cannot lock, but the search still has to time out, so
    // the timing falls back to 8 MHz.
    const double timing_mhz = bandwidth_mhz != 0 ? bandwidth_mhz : 8;
    const Transmitter* transmitter = signal.transmitter;
    // Lock is tested before the timeout, so if the first look comes after both moments have
    // passed, the lock wins.
    if (transmitter != nullptr && ReceivableLocked(signal) &&
        GivenMatchesLocked(*transmitter, acquisition_.search) &&
        now >=
            acquisition_.start_ns + AcquisitionNs(*transmitter, acquisition_.search, timing_mhz)) {
        locked_to_ = transmitter;
        locked_at_ns_ = now;
        // The mode and guard interval found here become the given values for later acquisitions
        // that do not search them.
        last_mode_ = transmitter->mode;
        last_guard_ = transmitter->guard;
        parameter_word_ = ParameterWord(*transmitter);
        found_inverted_ = SpectrumSetting(*transmitter) == 0;
        decoded_ = true;
        errors_ = 0;
        errors_at_ns_ = now;
        EndSearchLocked();
    } else if (now >= acquisition_.start_ns + SearchTimeoutNs(acquisition_.search,
                                                              GivenModeLocked(), last_guard_,
                                                              timing_mhz)) {
        EndSearchLocked();
    }
    return signal;
}

uint16_t Demodulator::RateOffsetLocked() const {
    if (locked_to_ == nullptr) {
        // Without lock the timing loop measures nothing: whatever the register holds is noise.
        return static_cast<uint16_t>(NextNoise(noise_) >> 50) & RATE_OFFSET_MASK;
    }
    const double bandwidth_mhz = locked_to_->bandwidth_hz / 1e6;
    const double nominal = bandwidth_mhz * NOMINAL_RATE_PER_MHZ;
    const double rate = (registers_[REG_RATE_HIGH] & 0xFF) << 16 | registers_[REG_RATE_LOW];
    double units =
        (RequiredRateWord(bandwidth_mhz, sky_->CrystalOffsetPpm()) - rate) / nominal * RATE_UNITS;
    // A deviation of 0.0001 of the nominal word is 838.9 units, read as 839 (0x0347) in 8K; in 2K
    // it is 209.7, read as 210. At -839 the register holds 0x3CB9.
    if (locked_to_->mode == TransmissionMode::K2) units /= 4;
    const long offset =
        std::clamp(std::lround(units), -long{RATE_OFFSET_LIMIT} - 1, long{RATE_OFFSET_LIMIT});
    return static_cast<uint16_t>(offset) & RATE_OFFSET_MASK;
}

// Expects the signal UpdateLocked has just returned, so that it agrees with locked_to_, and a
// register number below REGISTER_LIMIT, because the default case indexes the file directly.
uint16_t Demodulator::ReceptionRegisterLocked(uint16_t reg, const Signal& signal) const {
    const bool locked = locked_to_ != nullptr;
    switch (reg) {
        case REG_LOCK_POLL:
            return locked ? LOCK_POLL_LOCKED : 0;
        case REG_LOCK_DETECT:
            return locked ? LOCK_DETECT_LOCKED : 0;
        case REG_STATUS: {
            return static_cast<uint16_t>((locked ? STATUS_LOCKED : 0) |
                                         (signal.transmitter != nullptr ? STATUS_PRESENT : 0) |
                                         (acquisition_.active ? STATUS_SEARCHING : 0));
        }
        case REG_TPS:
            return parameter_word_;
        case REG_SPECTRUM_P1:
            return decoded_ ? SPECTRUM_DECODED : 0;
        case REG_SPECTRUM_P2:
            return found_inverted_ ? 1 : 0;
        case REG_LEVEL: {
            if (signal.transmitter == nullptr) return LEVEL_NO_SIGNAL;
            const double level = (LEVEL_TOP_DBM - signal.rx.level_dbm) * LEVEL_PER_DB;
            return static_cast<uint16_t>(std::clamp(std::lround(level), 0L, long{LEVEL_NO_SIGNAL}));
        }
        case REG_ERRORS_HIGH:
        case REG_ERRORS_LOW: {
            // The count stops at 0xFFFFFFFF rather than wrapping. A count of 70000 reads as 0x0001
            // in the high word and 0x1170 in the low one.
            const uint32_t count = static_cast<uint32_t>(std::min(errors_, double{UINT32_MAX}));
            return static_cast<uint16_t>(reg == REG_ERRORS_HIGH ? count >> 16 : count);
        }
        case REG_CN: {
            if (signal.transmitter == nullptr) return 0;
            return static_cast<uint16_t>(
                std::clamp(std::lround(signal.rx.cn_db * 10), 0L, 0xFFFFL));
        }
        case REG_OFFSET: {
            // Signed whole kilohertz: -12600 Hz rounds to -13 and reads as 0xFFF3.
            if (!locked) return 0;
            return static_cast<uint16_t>(
                static_cast<int16_t>(std::lround(signal.rx.offset_hz / 1000)));
        }
        case REG_RATE_OFFSET:
            return RateOffsetLocked();
        case REG_SEARCH:
            return SearchRegisterLocked();
        default:
            return registers_[reg];
    }
}

bool Demodulator::PathOpenLocked() const {
    // For a tuner at 0xC0 the register must hold 0x6000, as 0x6000 >> 7 = 0xC0. The low seven bits
    // do not matter.
    return tuner_ != nullptr && (registers_[REG_TUNER_PATH] >> TUNER_PATH_SHIFT) == tuner_address_;
}

void Demodulator::ConnectTuner(uint8_t address8, TunerChip* tuner) {
    std::lock_guard lock(mutex_);
    // Drops the read/write bit, so 0xC1 and 0xC0 name the same tuner.
    tuner_address_ = address8 & 0xFE;
    tuner_ = tuner;
}

TunerChip* Demodulator::Tuner() const {
    std::lock_guard lock(mutex_);
    return tuner_;
}

bool Demodulator::TunerPathOpen() const {
    std::lock_guard lock(mutex_);
    return PathOpenLocked();
}

uint16_t Demodulator::Peek(uint16_t reg) const {
    std::lock_guard lock(mutex_);
    return reg < REGISTER_LIMIT ? ReadRegisterLocked(reg) : 0xFFFF;
}

// Changes only what a read returns. Writes are still stored and still act, and reception goes on
// using the stored registers.
void Demodulator::Force(uint16_t reg, uint16_t value) {
    std::lock_guard lock(mutex_);
    forced_[reg] = value;
}

void Demodulator::Unforce(uint16_t reg) {
    std::lock_guard lock(mutex_);
    forced_.erase(reg);
}

ReceptionState Demodulator::ReceptionStatus() const {
    std::lock_guard lock(mutex_);
    const Signal signal = UpdateLocked();
    ReceptionState state;
    state.searching = acquisition_.active;
    state.locked = locked_to_ != nullptr;
    state.present = signal.transmitter != nullptr;
    state.tuned_rf_hz = signal.tuned_rf_hz;
    state.signal = signal.transmitter;
    state.locked_at_ns = locked_at_ns_;
    state.errors = static_cast<uint32_t>(std::min(errors_, double{UINT32_MAX}));
    return state;
}

// Needs no UpdateLocked, as these registers change only by writes, Poke or power-up. After
// power-up they are 0, which means output on and filter off.
OutputState Demodulator::Output() const {
    std::lock_guard lock(mutex_);
    OutputState output;
    output.enabled = (registers_[REG_OUTPUT_CONTROL] & OUTPUT_DISABLED) == 0;
    output.pid_filter = (registers_[REG_OUTPUT_CONTROL] & PID_FILTER_ON) != 0;
    std::copy_n(registers_.begin() + REG_PID_SLOTS, output.slots.size(), output.slots.begin());
    return output;
}

// Stores the bare value with none of the effects of a bus write: no count, no acquisition, no
// address change. Registers that reception reports still read as reported.
void Demodulator::Poke(uint16_t reg, uint16_t value) {
    std::lock_guard lock(mutex_);
    if (reg < REGISTER_LIMIT) registers_[reg] = value;
}

uint64_t Demodulator::RegisterWrites(uint16_t reg) const {
    std::lock_guard lock(mutex_);
    return reg < REGISTER_LIMIT ? write_counts_[reg] : 0;
}

// The tuner port decides at START whether the transaction reaches the tuner; a repeated START
// decides again, as the path is a switch the demodulator holds open or shut.
std::string Demodulator::PathShutReasonLocked() const {
    if (tuner_ == nullptr) return "no tuner on the demodulator's tuner port";
    return "the tuner path is shut: register 0x0301 holds " + Hex(registers_[REG_TUNER_PATH], 4) +
           ", the tuner sits at " + Hex(tuner_address_, 2);
}

bool Demodulator::TunerGate::AnswersAt(uint8_t address8) const {
    std::lock_guard lock(owner_.mutex_);
    return owner_.PathOpenLocked() && address8 == owner_.tuner_address_;
}

// Gives a reason only for the tuner's own address and stays empty for others. It does not check
// the path itself, so the text applies only when AnswersAt has said no.
std::string Demodulator::TunerGate::SilentReason(uint8_t address8) const {
    std::lock_guard lock(owner_.mutex_);
    if (owner_.tuner_ == nullptr || address8 != owner_.tuner_address_) return {};
    return owner_.PathShutReasonLocked();
}

bool Demodulator::TunerGate::Start(bool read) {
    I2cDevice* tuner = nullptr;
    {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.PathOpenLocked()) {
            tuner = owner_.tuner_;
        } else {
            nack_reason_ = owner_.PathShutReasonLocked();
        }
    }
    // The tuner is called after mutex_ is released. Keeping it in active_ lets the transaction run
    // to its end even if the path register changes meanwhile.
    active_ = tuner;
    if (active_ == nullptr) return false;
    if (active_->Start(read)) return true;
    nack_reason_ = active_->NackReason();
    return false;
}

bool Demodulator::TunerGate::Write(uint8_t byte) {
    if (active_ == nullptr) {
        nack_reason_ = "the tuner path is shut";
        return false;
    }
    if (active_->Write(byte)) return true;
    nack_reason_ = active_->NackReason();
    return false;
}

uint8_t Demodulator::TunerGate::Read() {
    // With no tuner behind the gate the byte reads as 0xFF, like an I2C data line that nobody
    // pulls low.
    return active_ != nullptr ? active_->Read() : 0xFF;
}

void Demodulator::TunerGate::Stop() {
    if (active_ != nullptr) active_->Stop();
    // Cleared so that bytes after the STOP no longer reach the tuner; the next START looks at the
    // path afresh.
    active_ = nullptr;
}

}  // namespace sim
