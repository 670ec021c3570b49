// The COFDM demodulator as the I2C bus sees it: a file of 16-bit registers at 16-bit addresses, the
// identity registers, its address on the bus, the I2C path to the tuner, and the reception of what
// the tuner hands it from the sky (sim/sky/sky.h).
//
// Bus protocol (big-endian): a write transaction sends the register address (high byte, low byte)
// and then 16-bit values, each to the next register. A read sets the address with 0x80 in the high
// byte, and the repeated-START read returns the values from there on, high byte first. A write
// that carries the read flag, or a register at 0x8000 or above, is NACKed.
//
// Registers modelled so far:
//   0x0301  tuner path: bits 15:7 name the 8-bit I2C address the path passes on to the tuner
//   0x0400  address assignment: ((address & 0x7E) << 3) | 1 moves the chip to that 8-bit address;
//           a value with bit 0 clear sends it back to its power-on address
//   0x0401  identity, high word (read only)
//   0x0402  identity, low word (read only)
//   others  plain storage, except what reception reports (below)
//
// Reception. The chip decides from what the hardware really does, never from what a driver meant:
//   - the frequency is the one the tuner converts to the IF (TunerChip::Output), and a multiplex
//     of the sky is received when its carrier lies within the capture range (sim/chips/
//     reception.h) of it; the channel's energy alone makes the signal present;
//   - the bandwidth is the row of 0x0006..0x000B (the 5, 6, 7 or 8 MHz words), and the
//     sampling-rate word 0x0017/0x0018 must be within the rate tolerance of what the signal needs
//     with the receiver's crystal offset;
//   - the search: writing 0x0005 with bit 8 set starts an acquisition that searches what bits 7..4
//     name (0 nothing, 1 spectrum, 2 mode, 3 guard, 5 mode and spectrum, 6 mode and guard, 9 guard
//     and spectrum, 11 all three; another code searches nothing). What it does not search it takes
//     as given: the mode from 0x0021 (0x0008 8K, 0x0006 2K, otherwise the mode it last locked
//     to), the guard interval it last locked to, the spectrum from 0x0015 (0x0364 usual, 0x0164
//     inverted). A wrong given value never locks. Constellation, code rates and hierarchy come
//     from the TPS: what 0x0000 and 0x00B5 say of them does not matter to lock.
//   - timing on the bus clock: lock comes AcquisitionNs after the start; with nothing to lock to
//     the search ends after SearchTimeoutNs. When the search ends, either way, bits 7..4 of 0x0005
//     read 0; bit 8 stays as written.
//   - a change of the high byte of 0x0000 restarts the acquisition with the search last written
//     to 0x0005, unless the chip is locked and what is given matches what it locked to (then it keeps
//     its lock); a write of 0x0403 other than 0 resets reception; 0x0404 = 1 clears the error
//     counter. Lock is lost as soon as the signal no longer meets the conditions above.
// Registers reception reports:
//   0x01FF  0x0003 while locked        0x01FB  0x0002 while locked
//   0x01FD  bits 7,6 locked, bit 4 signal present, bit 13 an acquisition runs
//   0x01CA  the transmission parameters decoded from the TPS at the last lock (reception.h)
//   0x019E, 0x01A2  the spectrum found: 0x0100, 0x0000 for the usual one; 0x0100, 0x0001 inverted
//   0x0188  signal level, 0 at -30 dBm and above, rising 504 a dB; 0x7FFF without signal
//   0x01F4, 0x01F5  32-bit bit-error counter (high, low), counting while locked at the rate the
//           C/N margin gives (reception.h)
//   0x01F6  C/N estimate in 0.1 dB while the signal is present
//   0x01FA  carrier offset in kHz (signed) while locked
//   0x01A0  sampling-rate offset while locked: 14-bit two's complement, in 2^-23 of the nominal
//           word (in 8K; in 2K, units four times as large); without lock it holds noise
// Output: 0x00CE bit 3 disables the transport-stream output, bit 4 turns the PID filter on;
// 0x00D4..0x00F3 are the 32 PID slots (bit 13 enables a slot, bits 12..0 its PID).
//
// Addressing: after power-up every chip answers at the power-on address (0x18) until register
// 0x0400 gives it an address of its own. Chips in a chain pass an enable along: a chip without an
// address answers at the power-on address only once the chip before it in the chain has one, so
// the chips are given their addresses one after the other through the same address. A chip given
// the power-on address itself keeps answering there, beside the next chip of the chain: the bus
// shows that as the collision it is. Attached at a fixed address (I2cBus::Attach) the chip answers
// there whatever 0x0400 says, as a chip strapped to one address would.
//
// The tuner hangs on the demodulator's second I2C port. TunerPort() is that port as the main bus
// sees it: attach it as a responder (or at the tuner's address). A transaction there reaches the
// tuner only while register 0x0301 names exactly the tuner's (even) address; otherwise the port
// does not answer (attached at a fixed address: it NACKs).
//
// Usage:
//
//     sim::Demodulator demod({}, [&] { return clock.NowNs(); });
//     sim::DualConversionTuner tuner({}, [&] { return clock.NowNs(); });
//     demod.ConnectTuner(0xC0, &tuner);
//     receiver.I2c().AttachResponder(&demod);
//     receiver.I2c().AttachResponder(&demod.TunerPort());
//     uint16_t path = demod.Peek(0x0301);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/chips/reception.h"
#include "sim/chips/tuner_chip.h"
#include "sim/i2c/i2c_device.h"
#include "sim/sky/sky.h"

namespace sim {

struct DemodulatorConfig {
    uint16_t identity_high = 0x01B3;
    uint16_t identity_low = 0x3002;
};

// What the chip's reception is doing, for people and tests.
struct ReceptionState {
    bool searching = false;  // an acquisition runs
    bool locked = false;
    bool present = false;
    double tuned_rf_hz = 0;                // what the tuner delivers; 0 when it delivers nothing
    const Transmitter* signal = nullptr;   // the multiplex in the channel, if any
    std::optional<uint64_t> locked_at_ns;  // when the last lock came
    uint32_t errors = 0;
};

// The transport-stream output as 0x00CE and the PID slots set it.
struct OutputState {
    bool enabled = false;
    bool pid_filter = false;
    std::array<uint16_t, 32> slots{};  // raw slot registers 0x00D4..0x00F3
};

class Demodulator final : public I2cResponder {
  public:
    static constexpr uint16_t REGISTER_LIMIT = 0x8000;
    static constexpr uint8_t POWER_ON_ADDRESS = 0x18;
    static constexpr uint16_t REG_TUNER_PATH = 0x0301;
    static constexpr uint16_t REG_ADDRESS = 0x0400;
    static constexpr uint16_t REG_IDENTITY_HIGH = 0x0401;
    static constexpr uint16_t REG_IDENTITY_LOW = 0x0402;
    static constexpr uint16_t REG_PARAMETERS = 0x0000;
    static constexpr uint16_t REG_SEARCH = 0x0005;
    static constexpr uint16_t REG_BANDWIDTH_WORDS = 0x0006;  // six words
    static constexpr uint16_t REG_SPECTRUM = 0x0015;
    static constexpr uint16_t REG_RATE_HIGH = 0x0017;
    static constexpr uint16_t REG_RATE_LOW = 0x0018;
    static constexpr uint16_t REG_MODE = 0x0021;
    static constexpr uint16_t REG_OUTPUT_CONTROL = 0x00CE;
    static constexpr uint16_t REG_PID_SLOTS = 0x00D4;
    static constexpr uint16_t REG_RESET = 0x0403;
    static constexpr uint16_t REG_ERROR_RESET = 0x0404;
    static constexpr uint16_t REG_RATE_OFFSET = 0x01A0;
    static constexpr uint16_t REG_SPECTRUM_P1 = 0x019E;
    static constexpr uint16_t REG_SPECTRUM_P2 = 0x01A2;
    static constexpr uint16_t REG_LEVEL = 0x0188;
    static constexpr uint16_t REG_TPS = 0x01CA;
    static constexpr uint16_t REG_ERRORS_HIGH = 0x01F4;
    static constexpr uint16_t REG_ERRORS_LOW = 0x01F5;
    static constexpr uint16_t REG_CN = 0x01F6;
    static constexpr uint16_t REG_OFFSET = 0x01FA;
    static constexpr uint16_t REG_LOCK_DETECT = 0x01FB;
    static constexpr uint16_t REG_STATUS = 0x01FD;
    static constexpr uint16_t REG_LOCK_POLL = 0x01FF;
    static constexpr uint8_t READ_FLAG = 0x80;

    Demodulator(DemodulatorConfig config, std::function<uint64_t()> now_ns);

    // The bus side (I2cDevice).
    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read() override;
    void Stop() override;
    std::string NackReason() const override;
    void PowerUp() override;
    bool AnswersAt(uint8_t address8) const override;

    // The chip before this one in the chain, whose address enables this one's; nullptr: the first.
    // Set before the chip is on a bus; `previous` must outlive it.
    void SetChainPredecessor(const Demodulator* previous) { previous_ = previous; }
    // The 8-bit address 0x0400 gave the chip; 0 while it has none.
    uint8_t AssignedAddress() const { return assigned_.load(); }

    // The chip on the tuner port, at its 8-bit address; nullptr disconnects it. The tuner must
    // outlive the connection.
    void ConnectTuner(uint8_t address8, TunerChip* tuner);
    I2cResponder& TunerPort() { return tuner_port_; }
    TunerChip* Tuner() const;
    bool TunerPathOpen() const;

    // The sky the chip receives (nothing on the air until set) and the seed of its noise. Set
    // before the chip is on a bus.
    void ReceiveFrom(std::shared_ptr<const Sky> sky, uint64_t seed);

    // Test control, from any thread. Peek catches reception up with the clock first.
    uint16_t Peek(uint16_t reg) const;
    void Poke(uint16_t reg, uint16_t value);
    uint64_t RegisterWrites(uint16_t reg) const;  // writes a register has taken
    // A forced register reads as forced whatever reception or a write says, until Unforce.
    void Force(uint16_t reg, uint16_t value);
    void Unforce(uint16_t reg);
    ReceptionState ReceptionStatus() const;
    OutputState Output() const;

  private:
    enum class Phase : uint8_t { Idle, AddressHigh, AddressLow, ValueHigh, ValueLow, Reading };

    // The second I2C port: forwards a transaction to the tuner while the path is open.
    class TunerGate final : public I2cResponder {
      public:
        explicit TunerGate(Demodulator& owner) : owner_(owner) {}
        bool AnswersAt(uint8_t address8) const override;
        std::string SilentReason(uint8_t address8) const override;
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

    // Reception between two looks at the chip.
    struct Acquisition {
        bool active = false;
        uint64_t start_ns = 0;
        SearchSet search;
    };
    struct Signal {
        const Transmitter* transmitter = nullptr;
        sim::Reception rx;
        double tuned_rf_hz = 0;
    };

    uint16_t ReadRegisterLocked(uint16_t reg) const;
    void WriteRegisterLocked(uint16_t reg, uint16_t value);
    // Reception catches up with the bus clock; what it received on the way.
    Signal UpdateLocked() const;
    Signal SignalLocked() const;
    bool ReceivableLocked(const Signal& signal) const;
    bool GivenMatchesLocked(const Transmitter& transmitter, SearchSet search) const;
    int ProgrammedBandwidthLocked() const;
    TransmissionMode GivenModeLocked() const;
    void StartAcquisitionLocked(uint64_t now_ns) const;
    void EndSearchLocked() const;
    uint16_t SearchRegisterLocked() const;
    uint16_t ReceptionRegisterLocked(uint16_t reg, const Signal& signal) const;
    uint16_t RateOffsetLocked() const;
    bool PathOpenLocked() const;
    std::string PathShutReasonLocked() const;

    const DemodulatorConfig config_;
    const std::function<uint64_t()> now_ns_;
    mutable std::mutex mutex_;
    std::vector<uint16_t> registers_;
    std::vector<uint32_t> write_counts_;
    uint16_t pointer_ = 0;
    uint8_t address_high_ = 0;
    uint8_t value_high_ = 0;
    Phase phase_ = Phase::Idle;
    bool read_pointer_ = false;  // the address carried the read flag
    bool read_high_next_ = true;
    std::string nack_reason_;

    const Demodulator* previous_ = nullptr;
    std::atomic<uint8_t> assigned_ = 0;

    TunerGate tuner_port_{*this};
    uint8_t tuner_address_ = 0;
    TunerChip* tuner_ = nullptr;

    std::shared_ptr<const Sky> sky_;
    std::map<uint16_t, uint16_t> forced_;
    // Reception moves on with the clock whenever anybody looks, hence mutable.
    mutable Acquisition acquisition_;
    mutable const Transmitter* locked_to_ = nullptr;  // while locked
    mutable std::optional<uint64_t> locked_at_ns_;
    mutable TransmissionMode last_mode_ = TransmissionMode::K8;
    mutable GuardInterval last_guard_ = GuardInterval::G1_32;
    mutable uint16_t parameter_word_ = 0;
    mutable bool found_inverted_ = false;
    mutable bool decoded_ = false;      // a lock has decoded the TPS since the reset
    mutable bool search_over_ = false;  // 0x0005 bits 7..4 read 0 until it is written again
    mutable double errors_ = 0;
    mutable uint64_t errors_at_ns_ = 0;
    mutable uint64_t noise_ = 0;
};

}  // namespace sim
