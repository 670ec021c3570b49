// Signal statistics and raw register access on the first demodulator. Every figure is read afresh;
// a register that does not answer reads 0 (not present, not locked, level 0, no errors).
#include "bridge/bridge.h"
#include "demod/demod.h"
#include "demod/registers.h"

namespace {

// Register 0x01FD.
constexpr USHORT STATUS_PRESENT = 0x0010;
constexpr USHORT STATUS_LOCK_BITS = 0x00C0;  // both set: locked

// The strength figure: 100 down to 50 as the level falls to 32,767, one step per LEVEL_STEP.
constexpr LONG LEVEL_STEP = 655;
// Raw 0xFFFF once sign-extended; ReadSignalStrength reports it as 0.
constexpr LONG LEVEL_UNKNOWN = -1;
constexpr ULONG STRENGTH_FULL = 100;

constexpr LONG QUALITY_UNLOCKED = -100;
struct QualityStep {
    ULONG ErrorsAbove;
    LONG Quality;
};
// Highest threshold first, because the search stops at the first one exceeded; in ascending order
// any count above 10 would give 90.
constexpr QualityStep QUALITY_STEPS[] = {
    {10000000, 0}, {1000000, 10}, {100000, 20}, {10000, 40}, {1000, 60}, {100, 80}, {10, 90},
};
constexpr LONG QUALITY_FULL = 100;

USHORT FirstDemodulator(PKSDEVICE Device) {
    return GetDeviceContext(Device)->DemodAddress[0];
}

USHORT ReadFirst(PKSDEVICE Device, USHORT Register) {
    USHORT value = 0;
    ReadDemodRegister(Device, Register, &value, FirstDemodulator(Device));
    return value;
}

USHORT Bit(USHORT Value, ULONG Bit) {
    return static_cast<USHORT>((Value >> Bit) & 1);
}

}  // namespace

ULONG ReadSignalPresent(PKSDEVICE Device) {
    return (ReadFirst(Device, DEMOD_REG_STATUS) & STATUS_PRESENT) != 0 ? 1 : 0;
}

ULONG ReadSignalLocked(PKSDEVICE Device) {
    // Both bits must be set: 0x0040 alone counts as unlocked.
    if ((ReadFirst(Device, DEMOD_REG_STATUS) & STATUS_LOCK_BITS) != STATUS_LOCK_BITS) return 0;
    DeviceContext* context = GetDeviceContext(Device);
    // Written only under lock, so the last frequency that locked survives a later loss of signal.
    // ReadSignalQuality updates it too, through this call.
    context->LockedFrequency = context->Frequency;
    return 1;
}

LONG ReadSignalLevel(PKSDEVICE Device) {
    // The cast restores the sign: raw 0xFF00 is -256, not 65,280.
    return static_cast<SHORT>(ReadFirst(Device, DEMOD_REG_LEVEL));
}

ULONG ReadErrorCount(PKSDEVICE Device) {
    // Two separate reads: the counter may move between them.
    const ULONG high = ReadFirst(Device, DEMOD_REG_ERRORS_HIGH);
    const ULONG low = ReadFirst(Device, DEMOD_REG_ERRORS_LOW);
    // The high word carries bits 31:16: 0x0001 and 0x86A0 make 100,000.
    return high << 16 | low;
}

ULONG ReadSignalStrength(PKSDEVICE Device) {
    const LONG level = ReadSignalLevel(Device);
    const ULONG present = ReadSignalPresent(Device);
    if (present == 0 || level == LEVEL_UNKNOWN) return 0;
    // Division truncates toward zero. Level 6,550 is 10 steps and gives 90; 32,767 is 50 steps and
    // gives 50; a negative level gives 100.
    const LONG steps = level / LEVEL_STEP;
    return steps < 0 ? STRENGTH_FULL : STRENGTH_FULL - static_cast<ULONG>(steps);
}

LONG ReadSignalQuality(PKSDEVICE Device) {
    // Kept apart from 0, which means locked with more than 10,000,000 errors.
    if (ReadSignalLocked(Device) == 0) return QUALITY_UNLOCKED;
    const ULONG errors = ReadErrorCount(Device);
    for (const QualityStep& step : QUALITY_STEPS) {
        // The comparison is strict: 10 errors still give 100, 11 give 90, and 150 give 80.
        if (errors > step.ErrorsAbove) return step.Quality;
    }
    return QUALITY_FULL;
}

void ReadDemodStatus(PKSDEVICE Device, DemodStatus* Status) {
    // One read serves all four flags below, so they describe the same moment. Unlike
    // ReadSignalLocked, this leaves LockedFrequency alone.
    const USHORT status = ReadFirst(Device, DEMOD_REG_STATUS);
    const ULONG errors_high = ReadFirst(Device, DEMOD_REG_ERRORS_HIGH);
    const ULONG errors_low = ReadFirst(Device, DEMOD_REG_ERRORS_LOW);
    Status->Register1F6 = ReadFirst(Device, DEMOD_REG_STATUS_1F6);
    Status->Register1FA = ReadFirst(Device, DEMOD_REG_STATUS_1FA);
    Status->SignalLevel = ReadFirst(Device, DEMOD_REG_LEVEL);
    Status->ErrorCount = errors_high << 16 | errors_low;
    Status->StatusBit7 = Bit(status, 7);
    Status->StatusBit6 = Bit(status, 6);
    Status->SignalPresent = Bit(status, 4);
    Status->StatusBit13 = Bit(status, 13);
}

USHORT PeekDemodRegister(PKSDEVICE Device, USHORT Register) {
    // A result of 0 can be the register's value or a missing reply; the caller cannot tell which.
    return ReadFirst(Device, Register);
}

void PokeDemodRegister(PKSDEVICE Device, USHORT Register, USHORT Value) {
    // Replaces the whole register; a caller changing single bits must merge the others itself.
    WriteDemodRegister(Device, FirstDemodulator(Device), Register, Value);
}
