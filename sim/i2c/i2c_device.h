// One chip on an I2C bus, as the bus sees it: START with the address byte, bytes written and read
// through an auto-incrementing register pointer of the chip's own, and STOP.
//
// Usage:
//
//     class Echo : public sim::I2cDevice {
//         bool Start(bool read) override { return true; }         // ACK our address
//         bool Write(uint8_t byte) override { last_ = byte; return true; }
//         uint8_t Read() override { return last_; }
//         void Stop() override {}
//         uint8_t last_ = 0;
//     };
//     bus.Attach(0xA2, &echo);
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // START (or repeated START) addressed to this chip; `read` is bit 0 of the address byte.
    // Returning false NACKs the address: the chip is busy or does not take that direction.
    virtual bool Start(bool read) = 0;
    // One byte from the master; returning false NACKs it.
    virtual bool Write(uint8_t byte) = 0;
    // One byte to the master.
    virtual uint8_t Read() = 0;
    // STOP: the transaction is over.
    virtual void Stop() = 0;

    // Why the chip NACKed the address or byte it refused last, for the receiver's record of
    // refusals; empty when that NACK is part of the chip's normal work, which a driver must
    // expect (an EEPROM busy programming answers acknowledge polling with NACKs).
    virtual std::string NackReason() const { return "the chip refused it"; }

    // The front end's supply came on (the bridge's power-up): the chip starts from its power-on
    // state. Memory that keeps its content without power keeps it.
    virtual void PowerUp() {}
};

// A chip whose address is not fixed by its wiring: it decides at each START whether it answers.
// Chips that take their address by programming, and switches that pass a transaction on only
// while they are open, are responders. Two responders (or a responder and a chip attached at a
// fixed address) that answer the same address both take the transaction, as on a real bus: see
// I2cBus.
class I2cResponder : public I2cDevice {
public:
    virtual bool AnswersAt(uint8_t address8) const = 0;
    // Why nothing answers at `address8` although this responder might (a switch that is shut),
    // for the record of refusals; empty when it has nothing to say about that address.
    virtual std::string SilentReason(uint8_t /*address8*/) const { return {}; }
};

}  // namespace sim
