// What a property or method handler may know of its request beyond the copies it is handed: how
// many bytes the caller gave for the request (header and what follows it) and for the data.
//
// The class guarantees only the item's MinProperty and MinData; a handler that reads input
// following the header, or data past MinData, checks these first.
#pragma once

#include "filter/filter.h"
#include "ntddk.h"

// The receiver of a property request, with nothing reported written yet: nullptr when there is
// none (the handler answers STATUS_DEVICE_NOT_CONNECTED).
inline PKSDEVICE ReceiverOfRequest(PIRP irp) {
    irp->IoStatus.Information = 0;
    return DeviceOfRequest(irp);
}

inline ULONG RequestLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
}

inline ULONG DataLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// A data buffer with room for less than `needed` bytes: an empty one is the size query
// (STATUS_BUFFER_OVERFLOW), a short one is too small; either way the caller learns the size.
inline NTSTATUS RefuseShortData(PIRP irp, ULONG needed) {
    irp->IoStatus.Information = needed;
    return DataLength(irp) == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
}
