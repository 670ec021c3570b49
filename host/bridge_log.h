// The bridge's I2C traffic as the USB records show it: each I2C command on the command endpoint,
// paired with the reply that came back for it, and the demodulator register accesses among them.
//
// This is protocol, read off the wire: the bridge's opcodes (02 read, 03 write, 06 resync) and the
// demodulator's 16-bit register framing (address high byte first, 0x80 set for a read).
//
// Usage:
//
//     for (const RegisterAccess& access : DemodulatorAccesses(DecodeI2c(urbs))) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/usb/traffic.h"

namespace vesk::host {

struct I2cExchange {
    uint64_t time_ns = 0;                       // when the command went out
    bool read = false;                          // opcode 02
    uint8_t address = 0;                        // 8-bit, write form
    std::vector<uint8_t> data;                  // write: the bytes; read: the sub-address
    uint16_t length = 0;                        // read: bytes asked for
    std::optional<std::vector<uint8_t>> reply;  // read: the reply, if a whole one came
};

// The I2C commands the bridge took among `urbs` (in submission order), with their replies. A read
// retried after a resynchronisation is one exchange, with the retry's reply.
std::vector<I2cExchange> DecodeI2c(const std::vector<const platform::UrbRecord*>& urbs);

// A 16-bit register read or write of a chip that frames its registers as the demodulator does.
struct RegisterAccess {
    uint64_t time_ns = 0;
    bool read = false;
    uint8_t address = 0;
    uint16_t reg = 0;
    std::optional<uint16_t> value;  // the value written, or read (none: no reply)
};

// The exchanges that are one 16-bit register access each: a write of four bytes, or a read of
// two bytes at a two-byte address with the read flag.
std::vector<RegisterAccess> RegisterAccesses(const std::vector<I2cExchange>& exchanges);

}  // namespace vesk::host
