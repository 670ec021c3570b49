// The pins of the filter: Create, Close and SetDeviceState of the antenna input pin and the
// transport output pin, and their data-intersect handlers.
//
// The antenna input pin carries the run state of the hardware; the output pin only registers
// itself in DeviceContext.OutputPin while it exists. Streaming itself (the reads in flight, the
// PID slots and the transport output switched at the run transitions) comes with the streaming
// subsystem: until then the antenna pin records the state it is given and does nothing else.
#pragma once

#include "bdamedia.h"
#include "ks.h"
#include "ntddk.h"

// The data ranges of the two pins (the filter's descriptor lists them).
extern const KS_DATARANGE_BDA_ANTENNA AntennaRange;
extern const KS_DATARANGE_BDA_TRANSPORT TransportRange;

// The antenna input pin's SetDeviceState: records `to_state` in DeviceContext.StreamState.
NTSTATUS AntennaPinSetDeviceState(PKSPIN pin, KSSTATE to_state, KSSTATE from_state);

// The transport output pin: Create stores the device in the pin's Context and the pin in
// DeviceContext.OutputPin (STATUS_DEVICE_NOT_CONNECTED without a device); Close clears it.
NTSTATUS OutputPinCreate(PKSPIN pin, PIRP irp);
NTSTATUS OutputPinClose(PKSPIN pin, PIRP irp);

// Data intersection: the format of a connection is the pin's own range. A buffer shorter than
// the range (a size query with an empty one) gets STATUS_BUFFER_OVERFLOW with the size in
// *data_size; a caller's range shorter than the pin's gets STATUS_NO_MATCH.
NTSTATUS AntennaIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE caller_data_range,
                          PKSDATARANGE descriptor_data_range, ULONG buffer_size, PVOID data,
                          PULONG data_size);
NTSTATUS TransportIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE caller_data_range,
                            PKSDATARANGE descriptor_data_range, ULONG buffer_size, PVOID data,
                            PULONG data_size);
