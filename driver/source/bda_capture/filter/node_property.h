// What the tuner and demodulator node properties share: the one 32-bit value that each request
// carries or answers, and the scope in which a tuning property set holds the receiver's tune lock.
#pragma once

#include "device/device_context.h"
#include "filter/filter.h"

inline ULONG PropertyValue(PVOID data) {
    return *static_cast<const ULONG*>(data);
}

// A get's answer: the value, 4 bytes written.
inline NTSTATUS AnswerPropertyValue(PIRP irp, PVOID data, ULONG value) {
    *static_cast<ULONG*>(data) = value;
    irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// A get of a value the device record stores: the device of the request, then its value.
template <typename Value>
NTSTATUS AnswerStoredValue(PIRP irp, PVOID data, Value DeviceContext::*field) {
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    return AnswerPropertyValue(irp, data, static_cast<ULONG>(GetDeviceContext(device)->*field));
}

// A tuning property set reads the stored tuning values, decides, stores and tunes. Requests on one
// filter come one at a time, but two filters of the receiver, or a set and the power-up retune,
// could otherwise interleave those steps and leave the stored values naming a channel that was
// never tuned. The tune lock is a kernel mutex, which its owner may take again: TuneSequence
// takes it inside.
class TuningLock : public MutexHold {
  public:
    explicit TuningLock(DeviceContext* context) : MutexHold(context->TuneLock) {}
};
