// The demodulator's registers as the demodulator routines share them: the registers with a
// meaning of their own, register images as tables of {register, value}, and the helpers every
// routine uses to write a table or change a few bits of a register.
//
// Internal to the demodulator subsystem; other subsystems call demod/demod.h.
#pragma once

#include "device/device_context.h"
#include "ks.h"

// Registers, 16-bit addresses. Bits are named high:low.
constexpr USHORT DEMOD_REG_PARAMETERS = 0x0000;  // 7:5 kept, 4:3 constellation, 2:0 hierarchy;
                                                 // a pulse of the high byte restarts acquisition
constexpr USHORT DEMOD_REG_SEARCH = 0x0005;      // 8 start search, 7:4 search code (0: ended)
constexpr USHORT DEMOD_REG_0015 = 0x0015;        // 0x0364 or 0x0164; with 0x0016 pair Q
constexpr USHORT DEMOD_REG_0016 = 0x0016;
constexpr USHORT DEMOD_REG_RATE_HIGH = 0x0017;         // 7:0 rate word bits 23:16
constexpr USHORT DEMOD_REG_RATE_LOW = 0x0018;          // rate word bits 15:0
constexpr USHORT DEMOD_REG_001D = 0x001D;              // 0x1073 parameters given, 0x1273 searched
constexpr USHORT DEMOD_REG_FILTER_BANDWIDTH = 0x0037;  // 10 filter option, rest bandwidth word
constexpr USHORT DEMOD_REG_CHAIN = 0x00B4;             // 3:0 chaining role
constexpr USHORT DEMOD_REG_CODE_RATE = 0x00B5;         // 4 hierarchical, 3:1 code rate, 0 priority
constexpr USHORT DEMOD_REG_OUTPUT_CONTROL = 0x00CE;    // 4 PID filter on, 3 output disabled
constexpr USHORT DEMOD_REG_PID_SLOT_0 = 0x00D4;        // 0x00D4..0x00F3: one PID slot each
constexpr USHORT DEMOD_REG_OUTPUT_INTERFACE = 0x00F4;  // 15:11 output mode, 10 cleared
constexpr USHORT DEMOD_REG_ADDRESS = 0x0400;           // ((address & 0x7E) << 3) + 1 moves the chip
constexpr USHORT DEMOD_REG_ID_HIGH = 0x0401;
constexpr USHORT DEMOD_REG_ID_LOW = 0x0402;
constexpr USHORT DEMOD_REG_CHAIN_CONTROL = 0x040D;  // 8 set on the end of a chain
constexpr USHORT DEMOD_REG_LEVEL = 0x0188;          // signal level, signed
constexpr USHORT DEMOD_REG_019E = 0x019E;           // with 0x01A2 pair P
constexpr USHORT DEMOD_REG_01A2 = 0x01A2;
constexpr USHORT DEMOD_REG_RATE_OFFSET = 0x01A0;  // 13:0 measured offset, two's complement
constexpr USHORT DEMOD_REG_TPS = 0x01CA;          // detected transmission parameters
constexpr USHORT DEMOD_REG_ERRORS_HIGH = 0x01F4;  // error counter bits 31:16
constexpr USHORT DEMOD_REG_ERRORS_LOW = 0x01F5;   // error counter bits 15:0
constexpr USHORT DEMOD_REG_STATUS_1F6 = 0x01F6;
constexpr USHORT DEMOD_REG_STATUS_1FA = 0x01FA;
constexpr USHORT DEMOD_REG_LOCK_DETECT = 0x01FB;  // 1 locked
constexpr USHORT DEMOD_REG_STATUS = 0x01FD;       // 13, 7 and 6 (both: locked), 4 present
constexpr USHORT DEMOD_REG_LOCK_POLL = 0x01FF;    // 1 or 0: locked

struct DemodRegisterValue {
    USHORT Register;
    USHORT Value;
};

// How many entries of DemodAddress the routines visit: DemodCount read as signed, none when it is
// 0 or negative, and never more than the list holds.
ULONG DemodulatorCount(const DeviceContext* Context);

// Writes the table to the demodulator at Address, in order.
void WriteRegisterTable(PKSDEVICE Device, USHORT Address, const DemodRegisterValue* Table,
                        ULONG Count);
template <ULONG N>
void WriteRegisterTable(PKSDEVICE Device, USHORT Address, const DemodRegisterValue (&Table)[N]) {
    WriteRegisterTable(Device, Address, Table, N);
}

// Reads Register and writes back (value AND Keep) OR Set. Nothing is written when the read got no
// reply: a value built from nothing would clear what the chip holds.
void ModifyDemodRegister(PKSDEVICE Device, USHORT Address, USHORT Register, USHORT Keep,
                         USHORT Set);

// Restarts acquisition: register 0x0000 with its high byte plus one, then as it was. Skipped when
// the register cannot be read.
void RestartAcquisition(PKSDEVICE Device, USHORT Address);

// Fixes the demodulator to the given constellation and mode instead of searching them: the
// acquisition control, the constellation's words, and the mode's two words.
void LoadFixedParameters(PKSDEVICE Device, SHORT Constellation, SHORT FftMode, USHORT Address);

// Register 0x0301 (TUNER_PATH_REGISTER) naming the tuner, which opens the demodulator's I2C path
// to it, and the value with bit 7 set that the path keeps once the tuner is programmed.
inline USHORT TunerPathToTuner(USHORT TunerAddress) {
    return static_cast<USHORT>(TunerAddress << 7);
}
inline USHORT TunerPathReleased(USHORT TunerAddress) {
    return static_cast<USHORT>((TunerAddress | 1) << 7);
}
