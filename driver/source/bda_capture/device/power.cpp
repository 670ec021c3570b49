// Power: the receiver forgets its demodulator and tuner programming when it leaves D0. The query
// remembers the stream's state; leaving D0 stops a paused stream and powers the bridge down;
// returning to D0 powers it up, starts the demodulators afresh and tunes the last frequency again.
// Nothing else in the driver reacts to power: the stream resumes only with the pin's next RUN.
#include "bridge/bridge.h"
#include "demod/demod.h"
#include "device/device.h"
#include "device/device_context.h"
#include "filter/node_property.h"
#include "stream/stream.h"
#include "tuner/tuner.h"

namespace {

// The preliminary tune after a power-up goes to this frequency with the region map off, then the
// receiver rests before the real tune.
constexpr ULONG PRELIMINARY_TUNE_FREQUENCY = 5000;  // kHz
constexpr ULONG PRELIMINARY_TUNE_REST_US = 100000;

// Tunes the stored Frequency again; twice when the region map applies, first to the preliminary
// frequency with the map off. Under the tune lock throughout, so that a frequency request in the
// meantime waits and never sees (or is overwritten by) the preliminary values.
void TuneAgain(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    TuningLock lock(context);
    if (context->RegionMappingEnabled == 1) {
        const ULONG frequency = context->Frequency;
        context->Frequency = PRELIMINARY_TUNE_FREQUENCY;
        context->RegionMappingEnabled = 0;
        TuneTuner(device);
        TuneSequence(device);
        KeStallExecutionProcessor(PRELIMINARY_TUNE_REST_US);
        context->RegionMappingEnabled = 1;
        context->Frequency = frequency;
    }
    TuneTuner(device);
    TuneSequence(device);
}

}  // namespace

NTSTATUS DeviceQueryPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE, DEVICE_POWER_STATE,
                          SYSTEM_POWER_STATE, SYSTEM_POWER_STATE, POWER_ACTION) {
    DeviceContext* context = GetDeviceContext(device);
    // The receiver never refuses a power change.
    if (context != nullptr) context->SavedStreamState = context->StreamState;
    return STATUS_SUCCESS;
}

void DeviceSetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
    DeviceContext* context = GetDeviceContext(device);
    if (context == nullptr) return;
    if (from == PowerDeviceD0 && to != PowerDeviceD0) {
        if (context->SavedStreamState == KSSTATE_PAUSE) {
            CancelPendingIrps(device);
            SetTransportOutput(device, FALSE);
        }
        // The power-down is not looked at: the receiver goes down either way.
        BridgePowerDown(device);
        return;
    }
    if (to != PowerDeviceD0 || from == PowerDeviceD0) return;
    // A bridge that does not power up, or a demodulator that does not identify itself, leaves
    // the receiver unprogrammed until the next Start.
    if (!BridgePowerUp(device)) return;
    if (InitializeDemodulators(device, 0) != 0) return;
    DisableTransportOutput(device);
    TuneAgain(device);
}
