// The receiver's front end: the chain of demodulators on the bridge's I2C bus and the tuner behind
// them.
//
// Every demodulator is a responder on the bus: it answers at the power-on address until it is
// given its own. The tuner ports of all demodulators are tied to one tuner bus with the one tuner
// on it, whose signal feeds every demodulator: the tuner answers at its address while the path
// through any demodulator is open, and a driver reaches it through each demodulator in turn.
//
// Usage:
//
//     sim::FrontEnd front_end({.demodulators = {{}, {}}, .tuner = sim::TunerKind::SynthA},
//                             [&] { return clock.NowNs(); });
//     front_end.AttachTo(receiver_bus);
//     sim::Demodulator& first = front_end.Demod(0);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/chips/demodulator.h"
#include "sim/chips/dual_conversion_tuner.h"
#include "sim/chips/synth_tuner.h"
#include "sim/i2c/i2c_bus.h"
#include "sim/sky/sky.h"

namespace sim {

enum class TunerKind : uint8_t { SynthA, SynthB, DualConversion, None };

std::string_view TunerKindName(TunerKind kind);

struct FrontEndConfig {
    // In chain order: the first is the one that answers at the power-on address first.
    std::vector<DemodulatorConfig> demodulators = {DemodulatorConfig{}};
    TunerKind tuner = TunerKind::SynthA;
    uint8_t tuner_address = 0xC0;
    SynthTunerConfig synth;  // its variant follows `tuner`
    DualConversionTunerConfig dual;
    // What is on the air; nullptr: nothing.
    std::shared_ptr<const Sky> sky;
};

class FrontEnd {
  public:
    FrontEnd(FrontEndConfig config, std::function<uint64_t()> now_ns);
    ~FrontEnd();

    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    // Puts every chip on `bus` as a responder; DetachFrom takes them off again. The bus must not
    // outlive the attachment.
    void AttachTo(I2cBus& bus);
    void DetachFrom(I2cBus& bus);

    const FrontEndConfig& Config() const { return config_; }
    // What is on the air (an empty sky when the configuration has none).
    const Sky& Air() const { return *sky_; }
    size_t DemodulatorCount() const { return demodulators_.size(); }
    Demodulator& Demod(size_t index) { return *demodulators_.at(index); }
    const Demodulator& Demod(size_t index) const { return *demodulators_.at(index); }
    // The board's tuner; nullptr for TunerKind::None.
    TunerChip* Tuner() const { return tuner_; }
    SynthTuner* Synth() const { return synth_.get(); }
    DualConversionTuner* DualConversion() const { return dual_.get(); }
    // Puts another chip in the tuner's place (a test's own); nullptr: none. It must outlive its
    // use.
    void ReplaceTuner(TunerChip* tuner);

    // One line per chip for people: address, identity, tuner.
    std::string Describe() const;

  private:
    // The tuner bus as the main bus sees it through the demodulators' paths.
    class TunerPort final : public I2cResponder {
      public:
        explicit TunerPort(const FrontEnd& owner) : owner_(owner) {}
        bool AnswersAt(uint8_t address8) const override;
        std::string SilentReason(uint8_t address8) const override;
        bool Start(bool read) override;
        bool Write(uint8_t byte) override;
        uint8_t Read() override;
        void Stop() override;
        std::string NackReason() const override;
        void PowerUp() override;

      private:
        const FrontEnd& owner_;
    };

    const FrontEndConfig config_;
    std::shared_ptr<const Sky> sky_;
    std::vector<std::unique_ptr<Demodulator>> demodulators_;
    std::unique_ptr<SynthTuner> synth_;
    std::unique_ptr<DualConversionTuner> dual_;
    std::atomic<TunerChip*> tuner_ = nullptr;
    TunerPort port_{*this};
};

}  // namespace sim
