// The hardware PID filter and the transport-stream output switch of the first demodulator.
#include "bridge/bridge.h"
#include "demod/demod.h"
#include "demod/registers.h"
#include "usb/usb_request.h"

namespace {

// Register 0x00CE.
constexpr USHORT OUTPUT_DISABLED = 0x0008;
constexpr USHORT PID_FILTER_ON = 0x0010;
constexpr USHORT ALL_BITS = 0xFFFF;

USHORT FirstDemodulator(PKSDEVICE Device) {
    return GetDeviceContext(Device)->DemodAddress[0];
}

// One bit of register 0x00CE, the others written back as read.
void SetOutputControlBit(PKSDEVICE Device, USHORT Bit, BOOLEAN On) {
    ModifyDemodRegister(Device, FirstDemodulator(Device), DEMOD_REG_OUTPUT_CONTROL,
                        On ? ALL_BITS : static_cast<USHORT>(~Bit), On ? Bit : 0);
}

}  // namespace

void SetPidFilterMode(PKSDEVICE Device, BOOLEAN On) {
    SetOutputControlBit(Device, PID_FILTER_ON, On);
}

void LoadHardwarePidSlots(PKSDEVICE Device, LONG Count, const ULONG* Table) {
    if (Count <= 0) return;
    const ULONG slots =
        Count < static_cast<LONG>(PID_SLOT_COUNT) ? static_cast<ULONG>(Count) : PID_SLOT_COUNT;
    const USHORT first = FirstDemodulator(Device);
    // A slot that cannot be written is skipped; the next one still gets its PID. A free entry
    // among the leading ones (a PID unmapped below others) is an empty slot, not PID 0x1FFF.
    for (ULONG s = 0; s < slots; ++s) {
        const USHORT value = Table[s] == PID_SLOT_FREE
                                 ? PID_SLOT_EMPTY
                                 : static_cast<USHORT>((Table[s] & 0xFFFF) | PID_SLOT_ENABLE);
        WriteDemodRegister(Device, first, static_cast<USHORT>(DEMOD_REG_PID_SLOT_0 + s), value);
    }
}

void ClearHardwarePidSlots(PKSDEVICE Device) {
    const USHORT first = FirstDemodulator(Device);
    for (ULONG s = 0; s < PID_SLOT_COUNT; ++s) {
        WriteDemodRegister(Device, first, static_cast<USHORT>(DEMOD_REG_PID_SLOT_0 + s),
                           PID_SLOT_EMPTY);
    }
}

void DisableTransportOutput(PKSDEVICE Device) {
    SetOutputControlBit(Device, OUTPUT_DISABLED, TRUE);
}

void EnableTransportOutput(PKSDEVICE Device) {
    SetOutputControlBit(Device, OUTPUT_DISABLED, FALSE);
}

void SetTransportOutput(PKSDEVICE Device, BOOLEAN On) {
    if (On) {
        EnableTransportOutput(Device);
    } else {
        DisableTransportOutput(Device);
    }
    // The bridge follows even when the demodulator did not: its streaming is switched regardless.
    const UCHAR command[] = {BRIDGE_OP_CONTROL,
                             On ? BRIDGE_CONTROL_OUTPUT_ON : BRIDGE_CONTROL_OUTPUT_OFF};
    BulkWrite(Device, PIPE_COMMAND_OUT, command, sizeof(command));
}
