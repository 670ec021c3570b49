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
};

}  // namespace sim
