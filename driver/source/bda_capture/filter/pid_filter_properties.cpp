// The PID-filter node: the graph maps and unmaps the PIDs it wants, and may ask which are mapped.
//
// The handlers change only the driver's image of the hardware filter (PidTable and its flags);
// the image reaches the demodulator's slots at the next run transition, which loads the first
// PidCount entries. So that PIDs mapped here are among them, map and unmap keep PidCount at one
// past the highest occupied entry (0 for an empty table); a free entry below it is loaded as an
// empty slot.
//
// A request carries its count before its PIDs, and the class guarantees room for one PID only:
// a count whose PIDs do not fit in the data the caller gave is refused before anything changes.
#include "device/device_context.h"
#include "filter/filter.h"
#include "filter/request.h"

namespace {

// The PIDs of a map or unmap request: the count at `count_offset`, the PIDs from `pids_offset`
// on. nullptr when they do not all fit in the data the caller gave.
const ULONG* RequestPids(PIRP irp, PVOID data, ULONG count_offset, ULONG pids_offset,
                         ULONG* count) {
    const auto* bytes = static_cast<const UCHAR*>(data);
    RtlCopyMemory(count, bytes + count_offset, sizeof(*count));
    const ULONG length = DataLength(irp);
    if (length < pids_offset || *count > (length - pids_offset) / sizeof(ULONG)) return nullptr;
    return reinterpret_cast<const ULONG*>(bytes + pids_offset);
}

void UpdatePidCount(DeviceContext* context) {
    LONG count = 0;
    for (ULONG entry = 0; entry < PID_TABLE_SIZE; ++entry) {
        if (context->PidTable[entry] != PID_SLOT_FREE) count = static_cast<LONG>(entry) + 1;
    }
    context->PidCount = count;
}

// The lowest free entry, or PID_TABLE_SIZE when the table is full.
ULONG FreeEntry(const DeviceContext* context) {
    ULONG entry = 0;
    while (entry < PID_TABLE_SIZE && context->PidTable[entry] != PID_SLOT_FREE) ++entry;
    return entry;
}

ULONG MappedCount(const DeviceContext* context) {
    ULONG mapped = 0;
    for (ULONG entry = 0; entry < PID_TABLE_SIZE; ++entry) {
        if (context->PidTable[entry] != PID_SLOT_FREE) ++mapped;
    }
    return mapped;
}

}  // namespace

NTSTATUS MapPids(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    DeviceContext* context = GetDeviceContext(device);
    ULONG count = 0;
    const ULONG* pids = RequestPids(irp, data, offsetof(BDA_PID_MAP, ulcPIDs),
                                    offsetof(BDA_PID_MAP, aulPIDs), &count);
    if (pids == nullptr) return STATUS_INVALID_BUFFER_SIZE;

    // The filter is wanted from the first map on, also for a count of 0 and for a map that finds
    // the table full.
    context->PidFilterEnabled = 1;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        // A PID mapped twice takes two entries, as unmapping it twice frees both.
        const ULONG entry = FreeEntry(context);
        if (entry == PID_TABLE_SIZE) {
            // The PIDs placed so far stay mapped.
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        context->PidTable[entry] = pids[i];
    }
    UpdatePidCount(context);
    return status;
}

NTSTATUS UnmapPids(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    DeviceContext* context = GetDeviceContext(device);
    ULONG count = 0;
    const ULONG* pids = RequestPids(irp, data, offsetof(BDA_PID_UNMAP, ulcPIDs),
                                    offsetof(BDA_PID_UNMAP, aulPIDs), &count);
    if (pids == nullptr) return STATUS_INVALID_BUFFER_SIZE;

    // Each PID of the request frees one entry, the first that holds it; a PID not mapped is
    // passed over.
    for (ULONG i = 0; i < count; ++i) {
        for (ULONG entry = 0; entry < PID_TABLE_SIZE; ++entry) {
            if (context->PidTable[entry] == pids[i]) {
                context->PidTable[entry] = PID_SLOT_FREE;
                break;
            }
        }
    }
    if (MappedCount(context) == 0) context->PidFilterEnabled = 0;
    UpdatePidCount(context);
    return STATUS_SUCCESS;
}

NTSTATUS ListPids(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    const DeviceContext* context = GetDeviceContext(device);
    // The answer has the layout of an unmap request (a count, then the PIDs in table order), so
    // that a graph can hand it back to release everything it mapped.
    const ULONG mapped = MappedCount(context);
    const ULONG needed =
        static_cast<ULONG>(offsetof(BDA_PID_UNMAP, aulPIDs) + mapped * sizeof(ULONG));
    if (DataLength(irp) < needed) return RefuseShortData(irp, needed);

    auto* out = static_cast<UCHAR*>(data);
    RtlCopyMemory(out, &mapped, sizeof(mapped));
    ULONG offset = offsetof(BDA_PID_UNMAP, aulPIDs);
    for (ULONG entry = 0; entry < PID_TABLE_SIZE; ++entry) {
        if (context->PidTable[entry] == PID_SLOT_FREE) continue;
        RtlCopyMemory(out + offset, &context->PidTable[entry], sizeof(ULONG));
        offset += sizeof(ULONG);
    }
    irp->IoStatus.Information = needed;
    return STATUS_SUCCESS;
}
