// The receiver's I2C bus: routes each transaction to the chip attached at its address.
//
// Chips attach from a test thread while the host controller's thread runs transactions, so the bus
// serialises everything under one lock; a chip is never entered by two transactions at once.
//
// Addresses are in the 8-bit form the bridge protocol uses (seven address bits shifted left, bit 0
// the direction). An address nobody answers NACKs, as on a real bus with pull-ups: a read from it
// yields 0xFF bytes and reports failure.
//
// Every NACK goes into the refusal log, if one is set, with the address, the byte and the chip's
// reason: unless the NACK hook asked for it or the chip says it is part of its normal work.
//
// Usage:
//
//     sim::I2cBus bus;
//     bus.Attach(0xA2, &eeprom);
//     bus.Write(0xA2, {0x00, 0x10, 0x55});            // EEPROM: address 0x0010 <- 0x55
//     uint8_t out[1];
//     bus.Read(0xA2, {0x00, 0x10}, out);             // combined write-then-read
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/fault/refusal_log.h"
#include "sim/i2c/i2c_device.h"

namespace sim {

class I2cBus {
public:
    // Attach `device` at the 8-bit address (bit 0 ignored). The device must outlive the bus or
    // be detached first.
    void Attach(uint8_t address8, I2cDevice* device);
    void Detach(uint8_t address8);
    // A chip that answers wherever AnswersAt says; it must outlive the bus or be detached first.
    void AttachResponder(I2cResponder* responder);
    void DetachResponder(I2cResponder* responder);

    // The front end's supply came on: every chip starts from its power-on state.
    void PowerUp();

    // START address|W, the bytes, STOP. False when the address or a byte was NACKed (the
    // transaction stops at the NACK, as a master does).
    bool Write(uint8_t address8, std::span<const uint8_t> data);

    // With sub-address bytes: START address|W, the bytes, repeated START address|R, `out.size()`
    // bytes read, STOP. Without: only the read part. False on a NACK; `out` then holds 0xFF from the
    // point of failure.
    bool Read(uint8_t address8, std::span<const uint8_t> subaddress, std::span<uint8_t> out);

    // Test control: a hook that sees every transaction before the chips do (Zephyr-style); return
    // true to say "handled, NACK it" and keep the chip from seeing it. A combined write-then-read
    // is one transaction and reaches the hook once, as a read. The hook runs under the bus lock and
    // must not use the bus.
    using NackHook = std::function<bool(uint8_t address8, bool read)>;
    void SetNackHook(NackHook hook);
    // Test control: where NACKs that nothing planned are recorded (nullptr: nowhere). The log
    // must outlive its use.
    void SetRefusalLog(RefusalLog* log);

    // The 8-bit addresses that have a chip attached, lowest first (for descriptions).
    std::vector<uint8_t> Addresses() const;

private:
    // The chips that answer `address8` now: the one attached there, then the responders.
    std::vector<I2cDevice*> Participants(uint8_t address8) const;
    // Why nobody answers, for the refusal log.
    std::string SilenceReason(uint8_t address8) const;
    void RecordCollision(uint8_t address8, size_t chips) const;
    // START to each participant; those that NACK drop out. False when nobody took the address.
    bool StartAll(std::vector<I2cDevice*>& chips, uint8_t address8, bool read,
                  std::span<const uint8_t> bytes) const;
    bool WriteAll(const std::vector<I2cDevice*>& chips, uint8_t address8,
                  std::span<const uint8_t> bytes, size_t index) const;
    bool Refused(uint8_t address8, bool read) const;
    // A NACK that the hook did not ask for: into the refusal log, with the chip's reason.
    // `byte_index` is the byte of the transaction refused; none: the address.
    void RecordNack(uint8_t address8, bool read, std::span<const uint8_t> bytes,
                    std::optional<size_t> byte_index, const I2cDevice* device) const;

    mutable std::mutex mutex_;
    std::map<uint8_t, I2cDevice*> devices_;
    std::vector<I2cResponder*> responders_;
    NackHook nack_hook_;
    RefusalLog* refusals_ = nullptr;
};

}  // namespace sim
