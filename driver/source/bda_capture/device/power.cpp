// Power: the receiver forgets its demodulator and tuner programming when it leaves D0. Leaving D0
// stops a stream that a pause closed (its parked reads, the output) and powers the bridge down;
// returning to D0 powers it up, starts the demodulators afresh and tunes the last frequency again.
// Nothing else in the driver reacts to power: the stream resumes only with the pin's next RUN.
//
// The programming of the receiver lives here too, for every tune request and the wake: a power-up
// or a tune whose I2C commands did not all go through is pending, and the next tune request does
// it over, so that a receiver left half-programmed by a failed transfer (no pool for a packet, a
// bridge that did not answer) becomes usable again without a new Start.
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

LONG I2cFailuresSoFar(DeviceContext* context) {
    return InterlockedCompareExchange(&context->I2cFailures, 0, 0);
}

// The `parts` of the tune at the stored Frequency; the tune stays pending when a command of it
// failed. Under the tune lock.
void Tune(PKSDEVICE device, ULONG parts) {
    DeviceContext* context = GetDeviceContext(device);
    const LONG failures = I2cFailuresSoFar(context);
    if ((parts & TUNE_TUNER) != 0) TuneTuner(device);
    if ((parts & TUNE_SEQUENCE) != 0) TuneSequence(device);
    context->TunePending = I2cFailuresSoFar(context) != failures;
}

// Tunes the stored Frequency again after a power-up; twice when the region map applies, first to
// the preliminary frequency with the map off. Under the tune lock throughout, so that a frequency
// request in the meantime waits and never sees (or is overwritten by) the preliminary values.
void TuneAfterPowerUp(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    if (context->RegionMappingEnabled == 1) {
        const ULONG frequency = context->Frequency;
        context->Frequency = PRELIMINARY_TUNE_FREQUENCY;
        context->RegionMappingEnabled = 0;
        TuneTuner(device);
        TuneSequence(device);
        WaitMicroseconds(PRELIMINARY_TUNE_REST_US);
        context->RegionMappingEnabled = 1;
        context->Frequency = frequency;
    }
    Tune(device, TUNE_TUNER | TUNE_SEQUENCE);
}

// Powers the bridge up (cycling its power first when it may still be on, so that the chips come
// up from their power-on state), starts the demodulators and tunes again. A bridge that does not
// power up, or a command that fails, leaves the restart pending; a demodulator that does not
// identify itself, with every command through, leaves the receiver without reception until the
// next Start, as at Start. Under the tune lock.
void Restart(PKSDEVICE device, BOOLEAN cycle_power) {
    DeviceContext* context = GetDeviceContext(device);
    const LONG failures = I2cFailuresSoFar(context);
    context->RestartPending = 1;
    // The power-down is not looked at: the power-up that follows is.
    if (cycle_power) BridgePowerDown(device);
    if (!BridgePowerUp(device)) return;
    const ULONG identity = InitializeDemodulators(device, 0);
    if (I2cFailuresSoFar(context) != failures) return;
    context->RestartPending = 0;
    if (identity != 0) return;
    DisableTransportOutput(device);
    TuneAfterPowerUp(device);
}

}  // namespace

BOOLEAN ProgrammingPending(const DeviceContext* context) {
    return context->RestartPending != 0 || context->TunePending != 0;
}

void ProgramTune(PKSDEVICE device, ULONG parts) {
    DeviceContext* context = GetDeviceContext(device);
    TuningLock lock(context);
    if (context->RestartPending) {
        Restart(device, TRUE);
        return;
    }
    // A tune left pending may have lost any part of its programming.
    Tune(device, context->TunePending ? TUNE_TUNER | TUNE_SEQUENCE : parts);
}

void NoteDemodulatorStart(PKSDEVICE device, LONG failures_before) {
    DeviceContext* context = GetDeviceContext(device);
    context->RestartPending = I2cFailuresSoFar(context) != failures_before;
}

NTSTATUS DeviceQueryPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE, DEVICE_POWER_STATE,
                          SYSTEM_POWER_STATE, SYSTEM_POWER_STATE, POWER_ACTION) {
    // The receiver never refuses a power change. The stream's state is looked at by the set: a
    // transition may come in between.
    return STATUS_SUCCESS;
}

void DeviceSetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
    DeviceContext* context = GetDeviceContext(device);
    if (context == nullptr) return;
    if (from == PowerDeviceD0 && to != PowerDeviceD0) {
        // The state as it is, and no transition until the bridge is down. A stream that a pause
        // closed (ACQUIRE after it too) may have reads parked with the bus and the output on: they
        // go first. A running stream is left as it is; a stopped one has nothing.
        MutexHold hold(context->StreamStateLock);
        if (context->StreamState == KSSTATE_PAUSE || context->StreamState == KSSTATE_ACQUIRE) {
            CancelPendingIrps(device);
            SetTransportOutput(device, FALSE);
        }
        // The power-down is not looked at: the receiver goes down either way.
        BridgePowerDown(device);
        return;
    }
    if (to != PowerDeviceD0 || from == PowerDeviceD0) return;
    // The bridge was powered down on the way out. What does not go through now is done over by
    // the next tune request.
    TuningLock lock(context);
    Restart(device, FALSE);
}
