// The pin routines of the filter as far as the filter needs them: the output pin registers
// itself with its receiver, the antenna pin records the run state it is given, and both answer a
// data intersection with their own range. The streaming subsystem adds the hardware's part of the
// run transitions.
#include "filter/pin.h"

#include "device/device.h"
#include "device/device_context.h"

namespace {

// The format of a connection: the pin's own range, after the size query and the caller's range
// length are answered.
NTSTATUS IntersectWith(const void* own_range, ULONG size, PKSDATARANGE caller_data_range,
                       ULONG buffer_size, PVOID data, PULONG data_size) {
    *data_size = size;
    if (buffer_size < size || data == nullptr) return STATUS_BUFFER_OVERFLOW;
    if (caller_data_range == nullptr || caller_data_range->FormatSize < size)
        return STATUS_NO_MATCH;
    RtlCopyMemory(data, own_range, size);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AntennaPinSetDeviceState(PKSPIN pin, KSSTATE to_state, KSSTATE) {
    // The antenna pin's Context is the filter's: the KSDEVICE.
    auto device = static_cast<PKSDEVICE>(pin->Context);
    if (device == nullptr || GetDeviceContext(device) == nullptr) return STATUS_SUCCESS;
    GetDeviceContext(device)->StreamState = to_state;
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
    context->OutputPin = pin;
    context->StreamState = KSSTATE_STOP;
    return STATUS_SUCCESS;
}

NTSTATUS OutputPinClose(PKSPIN pin, PIRP) {
    auto device = static_cast<PKSDEVICE>(pin->Context);
    if (device != nullptr && GetDeviceContext(device) != nullptr)
        GetDeviceContext(device)->OutputPin = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS AntennaIntersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE caller_data_range, PKSDATARANGE,
                          ULONG buffer_size, PVOID data, PULONG data_size) {
    return IntersectWith(&AntennaRange, sizeof(AntennaRange), caller_data_range, buffer_size, data,
                         data_size);
}

NTSTATUS TransportIntersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE caller_data_range, PKSDATARANGE,
                            ULONG buffer_size, PVOID data, PULONG data_size) {
    return IntersectWith(&TransportRange, sizeof(TransportRange), caller_data_range, buffer_size,
                         data, data_size);
}
