/*
 * Assembles a receiver front end from an optional tuner and a chain of demodulators listening to
 * one sky. The demodulators and port_ are attached to the bus as responders; port_ passes
 * transactions at the tuner's address on to whatever tuner_ points to, provided some demodulator
 * has its tuner path open. ReplaceTuner can change that target later.
 */
#include "sim/chips/front_end.h"

#include <cstdio>

namespace sim {

namespace {

// The digit count is a minimum: Hex(5, 4) gives 0x0005, while a longer value is printed in full.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

}  // namespace

std::string_view TunerKindName(TunerKind kind) {
    switch (kind) {
        case TunerKind::SynthA:
            return "synthesiser tuner A";
        case TunerKind::SynthB:
            return "synthesiser tuner B";
        case TunerKind::DualConversion:
            return "dual-conversion tuner";
        case TunerKind::None:
            break;
    }
    return "no tuner";
}

// A missing sky is replaced by a default one, so sky_ can be dereferenced when the noise seeds are
// formed.
FrontEnd::FrontEnd(FrontEndConfig config, std::function<uint64_t()> now_ns)
    : config_(std::move(config)),
      sky_(config_.sky != nullptr ? config_.sky : std::make_shared<const Sky>()) {
    if (config_.tuner == TunerKind::SynthA || config_.tuner == TunerKind::SynthB) {
        SynthTunerConfig synth = config_.synth;
        // The configured tuner kind decides the variant, overriding whatever config_.synth
        // carries.
        synth.variant = config_.tuner == TunerKind::SynthA ? SynthVariant::A : SynthVariant::B;
        synth_ = std::make_unique<SynthTuner>(synth, now_ns);
        // tuner_ does not own the chip; synth_ or dual_ does.
        tuner_ = synth_.get();
    } else if (config_.tuner == TunerKind::DualConversion) {
        dual_ = std::make_unique<DualConversionTuner>(config_.dual, now_ns);
        tuner_ = dual_.get();
    }
    const Demodulator* previous = nullptr;
    for (const DemodulatorConfig& chip : config_.demodulators) {
        auto demod = std::make_unique<Demodulator>(chip, now_ns);
        demod->SetChainPredecessor(previous);
        if (tuner_ != nullptr) demod->ConnectTuner(config_.tuner_address, tuner_);
        // Each chip has noise of its own, from the sky's seed.
        demod->ReceiveFrom(sky_, sky_->Seed() * 0x9E3779B97F4A7C15ULL + demodulators_.size());
        // Taken before the move; moving the unique_ptr leaves the chip at the same address, so the
        // pointer stays valid as the next chip's predecessor.
        previous = demod.get();
        demodulators_.push_back(std::move(demod));
    }
}

FrontEnd::~FrontEnd() = default;

void FrontEnd::AttachTo(I2cBus& bus) {
    for (auto& demod : demodulators_) bus.AttachResponder(demod.get());
    bus.AttachResponder(&port_);
}

void FrontEnd::DetachFrom(I2cBus& bus) {
    bus.DetachResponder(&port_);
    for (auto& demod : demodulators_) bus.DetachResponder(demod.get());
}

// Redirects both routes, the bus port and every demodulator. Ownership of the new tuner stays with
// the caller, and Describe goes on naming the configured kind.
void FrontEnd::ReplaceTuner(TunerChip* tuner) {
    tuner_ = tuner;
    for (auto& demod : demodulators_) demod->ConnectTuner(config_.tuner_address, tuner);
}

bool FrontEnd::TunerPort::AnswersAt(uint8_t address8) const {
    // Bit 0 of the configured address is ignored: 0xC1 would be matched as 0xC0.
    if (owner_.tuner_.load() == nullptr || address8 != (owner_.config_.tuner_address & 0xFE)) {
        return false;
    }
    for (const auto& demod : owner_.demodulators_) {
        if (demod->TunerPathOpen()) return true;
    }
    return false;
}

// Does not look at the paths itself, so the text holds only once AnswersAt has returned false. An
// absent tuner or a foreign address gives an empty reason.
std::string FrontEnd::TunerPort::SilentReason(uint8_t address8) const {
    if (owner_.tuner_.load() == nullptr || address8 != (owner_.config_.tuner_address & 0xFE)) {
        return {};
    }
    return "the tuner path is shut on every demodulator (register 0x0301)";
}

// The tuner bus is a wire, not a switch of its own: the transaction reaches the tuner as it is.
bool FrontEnd::TunerPort::Start(bool read) {
    // Like the other transfer calls, this relies on AnswersAt having found a tuner first.
    return owner_.tuner_.load()->Start(read);
}

bool FrontEnd::TunerPort::Write(uint8_t byte) {
    return owner_.tuner_.load()->Write(byte);
}

uint8_t FrontEnd::TunerPort::Read() {
    return owner_.tuner_.load()->Read();
}

void FrontEnd::TunerPort::Stop() {
    owner_.tuner_.load()->Stop();
}

std::string FrontEnd::TunerPort::NackReason() const {
    return owner_.tuner_.load()->NackReason();
}

void FrontEnd::TunerPort::PowerUp() {
    // Power-up does not depend on an address match, so the pointer is tested here, and loaded once
    // so that the test and the call see the same tuner.
    if (TunerChip* tuner = owner_.tuner_.load()) tuner->PowerUp();
}

std::string FrontEnd::Describe() const {
    std::string text;
    for (size_t i = 0; i < demodulators_.size(); ++i) {
        const Demodulator& demod = *demodulators_[i];
        // Zero stands for no address assigned yet.
        const uint8_t address = demod.AssignedAddress();
        text += "demodulator " + std::to_string(i) + ": " +
                (address != 0 ? "at " + Hex(address, 2)
                              : "no address yet (answers at " +
                                    Hex(Demodulator::POWER_ON_ADDRESS, 2) + " in its turn)") +
                ", identity " + Hex(demod.Peek(Demodulator::REG_IDENTITY_HIGH), 4) + " " +
                Hex(demod.Peek(Demodulator::REG_IDENTITY_LOW), 4) + "\n";
    }
    text += std::string(TunerKindName(config_.tuner)) + " at " + Hex(config_.tuner_address, 2) +
            " behind the demodulators\n";
    return text;
}

}  // namespace sim
