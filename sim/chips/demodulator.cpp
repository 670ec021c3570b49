#include "sim/chips/demodulator.h"

#include <cstdio>

namespace sim {

namespace {

// Bits 15:7 of the path register hold an 8-bit address.
constexpr unsigned TUNER_PATH_SHIFT = 7;

std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

}  // namespace

Demodulator::Demodulator(DemodulatorConfig config, std::function<uint64_t()> now_ns)
    : config_(config),
      now_ns_(std::move(now_ns)),
      registers_(REGISTER_LIMIT, 0),
      write_counts_(REGISTER_LIMIT, 0) {}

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

bool Demodulator::Write(uint8_t byte) {
    std::lock_guard lock(mutex_);
    switch (phase_) {
        case Phase::AddressHigh:
            address_high_ = byte;
            phase_ = Phase::AddressLow;
            return true;
        case Phase::AddressLow:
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
            if (pointer_ >= REGISTER_LIMIT) {
                nack_reason_ = "register " + Hex(pointer_, 4) + " lies beyond the register file";
                return false;
            }
            value_high_ = byte;
            phase_ = Phase::ValueLow;
            return true;
        case Phase::ValueLow:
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
    const uint16_t value = pointer_ < REGISTER_LIMIT ? ReadRegisterLocked(pointer_) : 0xFFFF;
    if (read_high_next_) {
        read_high_next_ = false;
        return static_cast<uint8_t>(value >> 8);
    }
    read_high_next_ = true;
    ++pointer_;
    return static_cast<uint8_t>(value);
}

void Demodulator::Stop() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Idle;
}

uint16_t Demodulator::ReadRegisterLocked(uint16_t reg) const {
    if (auto forced = forced_.find(reg); forced != forced_.end()) return forced->second;
    switch (reg) {
        case REG_IDENTITY_HIGH:
            return config_.identity_high;
        case REG_IDENTITY_LOW:
            return config_.identity_low;
        default:
            return registers_[reg];
    }
}

void Demodulator::WriteRegisterLocked(uint16_t reg, uint16_t value) {
    ++write_counts_[reg];
    if (reg == REG_IDENTITY_HIGH || reg == REG_IDENTITY_LOW) return;  // read only
    registers_[reg] = value;
}

bool Demodulator::PathOpenLocked() const {
    return tuner_ != nullptr && (registers_[REG_TUNER_PATH] >> TUNER_PATH_SHIFT) == tuner_address_;
}

void Demodulator::ConnectTuner(uint8_t address8, TunerChip* tuner) {
    std::lock_guard lock(mutex_);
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

void Demodulator::Poke(uint16_t reg, uint16_t value) {
    std::lock_guard lock(mutex_);
    if (reg < REGISTER_LIMIT) registers_[reg] = value;
}

void Demodulator::Force(uint16_t reg, uint16_t value) {
    std::lock_guard lock(mutex_);
    forced_[reg] = value;
}

void Demodulator::Unforce(uint16_t reg) {
    std::lock_guard lock(mutex_);
    forced_.erase(reg);
}

uint64_t Demodulator::RegisterWrites(uint16_t reg) const {
    std::lock_guard lock(mutex_);
    return reg < REGISTER_LIMIT ? write_counts_[reg] : 0;
}

// The tuner port decides at START whether the transaction reaches the tuner; a repeated START
// decides again, as the path is a switch the demodulator holds open or shut.
bool Demodulator::TunerGate::Start(bool read) {
    I2cDevice* tuner = nullptr;
    {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.PathOpenLocked()) {
            tuner = owner_.tuner_;
        } else if (owner_.tuner_ == nullptr) {
            nack_reason_ = "no tuner on the demodulator's tuner port";
        } else {
            nack_reason_ = "the tuner path is shut: register 0x0301 holds " +
                           Hex(owner_.registers_[REG_TUNER_PATH], 4) + ", the tuner sits at " +
                           Hex(owner_.tuner_address_, 2);
        }
    }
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
    return active_ != nullptr ? active_->Read() : 0xFF;
}

void Demodulator::TunerGate::Stop() {
    if (active_ != nullptr) active_->Stop();
    active_ = nullptr;
}

}  // namespace sim
