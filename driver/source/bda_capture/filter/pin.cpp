// The pin routines: the antenna pin's run transitions start and stop the stream, the output pin
// registers itself with its receiver while it exists, and both answer a data intersection with the
// caller's range.
#include "filter/pin.h"

#include "bridge/bridge.h"
#include "demod/demod.h"
#include "device/device.h"
#include "device/device_context.h"
#include "stream/stream.h"
#include "usb/usb_request.h"

namespace {

// The format of a connection: the first `size` bytes of the caller's range, after the size query
// and the caller's range length are answered.
NTSTATUS IntersectWith(ULONG size, PKSDATARANGE caller_data_range, ULONG buffer_size, PVOID data,
                       PULONG data_size) {
    *data_size = size;
    if (buffer_size < size || data == nullptr) return STATUS_BUFFER_OVERFLOW;
    if (caller_data_range == nullptr || caller_data_range->FormatSize < size)
        return STATUS_NO_MATCH;
    RtlCopyMemory(data, caller_data_range, size);
    return STATUS_SUCCESS;
}

// KSSTATE_RUN: slots cleared, reads sent, the PID filter set and loaded, then the output on.
void StartStream(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    // A read that failed with a halt, or a stream that gave up on a failing pipe, left it halted:
    // it takes nothing until reset. Nothing is queued on it then: a halt fails every read.
    if (TakeStreamResetDue(device)) ResetPipe(device, PIPE_STREAM_IN);
    ClearHardwarePidSlots(device);
    // A RUN after a PAUSE finds the reads the pause left parked with the bus: they go on once the
    // stream is open again, so only the missing ones are sent.
    for (ULONG read = OpenStreamReads(device); read > 0; --read) {
        SubmitStreamRead(device, PIPE_STREAM_IN);
    }
    if (context->PidFilterEnabled == 0) {
        SetPidFilterMode(device, FALSE);
    } else {
        SetPidFilterMode(device, TRUE);
        LoadHardwarePidSlots(device, context->PidCount, context->PidTable);
    }
    SetTransportOutput(device, TRUE);
}

// KSSTATE_STOP: nothing in flight, the output off, the slots cleared. The stream is closed first,
// so that a read completing meanwhile is not sent again behind the cancel.
void StopStream(PKSDEVICE device) {
    CloseStreamReads(device);
    CancelPendingIrps(device);
    SetTransportOutput(device, FALSE);
    ClearHardwarePidSlots(device);
}

PKSDEVICE PinDevice(PKSPIN pin) {
    auto device = static_cast<PKSDEVICE>(pin->Context);
    return device != nullptr && GetDeviceContext(device) != nullptr ? device : nullptr;
}

void SetOutputPin(DeviceContext* context, PKSPIN pin) {
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&context->OutputPin), pin);
}

}  // namespace

NTSTATUS AntennaPinSetDeviceState(PKSPIN pin, KSSTATE to_state, KSSTATE) {
    // The antenna pin's Context is the filter's: the KSDEVICE.
    PKSDEVICE device = PinDevice(pin);
    if (device == nullptr) return STATUS_SUCCESS;
    DeviceContext* context = GetDeviceContext(device);
    MutexHold hold(context->StreamStateLock);
    switch (to_state) {
        case KSSTATE_RUN:
            StartStream(device);
            break;
        case KSSTATE_STOP:
            StopStream(device);
            break;
        case KSSTATE_PAUSE:
            // Reads in flight run out without being sent again; the output stays as it is.
            CloseStreamReads(device);
            BridgeAnnouncePause(device, TRUE);
            break;
        default:
            break;
    }
    // Whatever the actions achieved, the state is the one asked for.
    context->StreamState = to_state;
    return STATUS_SUCCESS;
}

NTSTATUS OutputPinCreate(PKSPIN pin, PIRP) {
    PKSDEVICE device = KsGetDevice(pin);
    pin->Context = device;
    if (device == nullptr || GetDeviceContext(device) == nullptr) {
        DebugTrace(device, "OutputCreate: STATUS_DEVICE_NOT_CONNECTED", 0);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    DeviceContext* context = GetDeviceContext(device);
    // The stream's state is the antenna pin's: a paused stream stays paused while the output pin
    // comes and goes.
    SetOutputPin(context, pin);
    return STATUS_SUCCESS;
}

NTSTATUS OutputPinClose(PKSPIN pin, PIRP) {
    PKSDEVICE device = PinDevice(pin);
    if (device == nullptr) return STATUS_SUCCESS;
    DeviceContext* context = GetDeviceContext(device);
    SetTransportOutput(device, FALSE);
    // A full-speed link keeps one read in flight and the bridge's slots would outlive the pin;
    // on a high-speed link they stay until the next run or stop.
    if (!context->HighSpeed) ClearHardwarePidSlots(device);
    // Reads still in flight are not cancelled: their data is dropped from now on. A completion
    // that took the pin before it went is waited out, so the pin is not used once it is closed.
    SetOutputPin(context, nullptr);
    // The count is read with an interlocked operation: a plain load could be ordered before the
    // store above, miss a completion that has just taken the old pin, and free it under that
    // completion. Once the exchange sees 0, a later completion sees the pin gone.
    while (InterlockedCompareExchange(&context->Deliveries, 0, 0) != 0) {
        KeStallExecutionProcessor(1);
    }
    return STATUS_SUCCESS;
}

NTSTATUS AntennaIntersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE caller_data_range, PKSDATARANGE,
                          ULONG buffer_size, PVOID data, PULONG data_size) {
    return IntersectWith(sizeof(KS_DATARANGE_BDA_ANTENNA), caller_data_range, buffer_size, data,
                         data_size);
}

NTSTATUS TransportIntersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE caller_data_range, PKSDATARANGE,
                            ULONG buffer_size, PVOID data, PULONG data_size) {
    return IntersectWith(sizeof(KS_DATARANGE_BDA_TRANSPORT), caller_data_range, buffer_size, data,
                         data_size);
}
