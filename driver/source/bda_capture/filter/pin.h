// The pins of the filter: Create, Close and SetDeviceState of the antenna input pin and the
// transport output pin, and their data-intersect handlers.
//
// The antenna input pin carries the run state of the hardware: RUN starts the stream (PID slots
// cleared, the reads of stream/stream.h sent, the PID filter set and loaded, the transport output
// on), STOP ends it, PAUSE only tells the bridge. The output pin registers itself in
// DeviceContext.OutputPin while it exists, so that the streaming completions know where to deliver.
#pragma once

#include "bdamedia.h"
#include "ks.h"
#include "ntddk.h"

// The data ranges of the two pins (the filter's descriptor lists them).
extern const KS_DATARANGE_BDA_ANTENNA AntennaRange;
extern const KS_DATARANGE_BDA_TRANSPORT TransportRange;

// The antenna input pin's SetDeviceState: the transition's actions, then `to_state` recorded in
// DeviceContext.StreamState, all under StreamStateLock. Always STATUS_SUCCESS.
NTSTATUS AntennaPinSetDeviceState(PKSPIN pin, KSSTATE to_state, KSSTATE from_state);

// The transport output pin: Create stores the device in the pin's Context and the pin in
// DeviceContext.OutputPin (STATUS_DEVICE_NOT_CONNECTED without a device); Close switches the
// output off (and clears the slots on a full-speed link) and clears it.
NTSTATUS OutputPinCreate(PKSPIN pin, PIRP irp);
NTSTATUS OutputPinClose(PKSPIN pin, PIRP irp);

// Data intersection: the format of a connection is the first 64 (antenna) or 88 (transport)
// bytes of the caller's range. A buffer shorter than
// the range (a size query with an empty one) gets STATUS_BUFFER_OVERFLOW with the size in
// *data_size; a caller's range shorter than the pin's gets STATUS_NO_MATCH.
NTSTATUS AntennaIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE caller_data_range,
                          PKSDATARANGE descriptor_data_range, ULONG buffer_size, PVOID data,
                          PULONG data_size);
NTSTATUS TransportIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE caller_data_range,
                            PKSDATARANGE descriptor_data_range, ULONG buffer_size, PVOID data,
                            PULONG data_size);
