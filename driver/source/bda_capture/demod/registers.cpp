// The helpers the demodulator routines share: table writes and read-modify-writes.
#include "demod/registers.h"

#include "bridge/bridge.h"

ULONG DemodulatorCount(const DeviceContext* Context) {
    // The cast takes the low 16 bits as signed, so a stored 0xFFFF becomes -1 and gives 0, not the
    // maximum.
    const LONG count = static_cast<SHORT>(Context->DemodCount);
    if (count <= 0) return 0;
    return count < static_cast<LONG>(MAX_DEMODULATORS) ? static_cast<ULONG>(count)
                                                       : MAX_DEMODULATORS;
}

void WriteRegisterTable(PKSDEVICE Device, USHORT Address, const DemodRegisterValue* Table,
                        ULONG Count) {
    // Table order counts: HEAD_BLOCK writes 0x0403 twice, 0x8000 then 0x0000, so entries must not
    // be sorted or merged.
    for (ULONG i = 0; i < Count; ++i) {
        WriteDemodRegister(Device, Address, Table[i].Register, Table[i].Value);
    }
}

void ModifyDemodRegister(PKSDEVICE Device, USHORT Address, USHORT Register, USHORT Keep,
                         USHORT Set) {
    USHORT value = 0;
    if (!ReadDemodRegisterAnswered(Device, Register, &value, Address)) return;
    // With Keep 0x03FF and Set 0x0800, a read 0x2C12 is written back as 0x0812.
    WriteDemodRegister(Device, Address, Register, static_cast<USHORT>((value & Keep) | Set));
}
