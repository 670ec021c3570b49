// TuneTuner: sets the receiver's tuner to DeviceContext.Frequency, whatever tuner it carries;
// TuneTunerAt does the same for another frequency (the channel programming's).
//
// The tuner hangs behind the demodulators. For each demodulator the driver first points the
// demodulator's tuner path at the tuner's address, then programs the tuner; a receiver with two
// demodulators therefore programs its tuner twice.
#include "bridge/bridge.h"
#include "device/device_context.h"
#include "tuner/tuner.h"

namespace {

// DeviceContext.Frequency is kHz; the dual-conversion tuner counts Hz in 32 bits.
constexpr ULONG HZ_PER_KHZ = 1000;
constexpr ULONG HIGHEST_DUAL_CONVERSION_KHZ = 0xFFFFFFFF / HZ_PER_KHZ;

void ProgramTuner(PKSDEVICE Device, DeviceContext* Context, ULONG FrequencyKhz) {
    switch (Context->TunerType) {
        case TUNER_TYPE_SYNTH_A:
        case TUNER_TYPE_SYNTH_A_ALTERNATE:
            TuneSynthTunerA(Device, FrequencyKhz, Context->TunerAddress);
            break;
        case TUNER_TYPE_DUAL_CONVERSION:
            // A frequency whose Hz value does not fit 32 bits would wrap onto another channel.
            if (FrequencyKhz > HIGHEST_DUAL_CONVERSION_KHZ) break;
            // The result is not needed: a tune that failed shows when the demodulator does not
            // lock.
            TuneDualConversion(Context->Tuner, FrequencyKhz * HZ_PER_KHZ, TUNER_IF1_NOMINAL,
                               TUNER_IF2, TUNER_BANDWIDTH);
            break;
        case TUNER_TYPE_SYNTH_B:
            TuneSynthTunerB(Device, FrequencyKhz, Context->TunerAddress);
            break;
        default:
            break;  // no tuner driver for this type: the path writes are all it gets
    }
}

}  // namespace

void TuneTuner(PKSDEVICE Device) {
    TuneTunerAt(Device, GetDeviceContext(Device)->Frequency);
}

void TuneTunerAt(PKSDEVICE Device, ULONG FrequencyKhz) {
    DeviceContext* context = GetDeviceContext(Device);
    // The count is signed for the chain's purposes, and the address list has six entries.
    const LONG count = static_cast<SHORT>(context->DemodCount);
    const LONG demodulators = count < (LONG)MAX_DEMODULATORS ? count : (LONG)MAX_DEMODULATORS;
    const USHORT path = static_cast<USHORT>(context->TunerAddress << 7);
    for (LONG i = 0; i < demodulators; ++i) {
        // A path write that could not be sent is not fatal: the tuner is programmed anyway.
        WriteDemodRegister(Device, context->DemodAddress[i], TUNER_PATH_REGISTER, path);
        ProgramTuner(Device, context, FrequencyKhz);
    }
}
