// A pin's streaming: its run state (KSPROPSETID_Connection), the queue of frames a graph gives it
// (IOCTL_KS_READ_STREAM) and the leading-edge stream pointer a minidriver fills them through.
//
// State. A set of KSPROPERTY_CONNECTION_STATE walks the pin one state at a time, STOP -> ACQUIRE
// -> PAUSE -> RUN and back down, calling the descriptor's SetDeviceState(pin, to, from) for each
// step at PASSIVE_LEVEL with the filter's control mutex held (the automation dispatch holds it).
// DeviceState follows every accepted step; a refused step ends the walk with its status and the
// pin stays where it got to. Reaching STOP flushes the queue.
//
// Frames. Each KSSTREAM_HEADER of a read request is one frame; the caller's headers are the
// frames themselves (the request's buffers stay valid until it completes), the class writes only
// their DataUsed. Frames are taken in every state: a graph queues its frames before it runs the
// pin. A request completes once all its frames are filled or ejected, with Information the size
// of its headers. A request that goes back early (cancelled, its pin cleaned up or stopped)
// completes STATUS_SUCCESS when any of its frames holds data, so that data already delivered is
// never lost, and STATUS_CANCELLED when none does.
//
// Stream pointers. There is one pointer per pin, the leading edge: the oldest frame not yet
// filled. Locking it keeps its request from completing or being cancelled under the minidriver:
// a cancel (or a flush) that comes meanwhile is carried out when the pointer is unlocked. A
// second lock while it is locked gets none: a minidriver that fills frames from several threads
// at once drops what finds the edge busy, exactly as when no frame is queued.
//
// Locks. `queue_lock` (a spin lock, so any thread at DISPATCH_LEVEL may take it) guards the queue,
// the pointer and the request fields below; it is never held while a request completes. The
// cancel-safe queue keeps the usual protocol: a request leaves the queue only with its cancel
// routine taken back (IoSetCancelRoutine returns it), and one whose routine is gone belongs to the
// cancel routine, which finds it still queued.
#include "ks.h"
#include "platform/ks/ks_internal.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"

namespace {

using platform::KsPinRecord;

// What the class keeps in a queued read's driver-context slots.
enum ReadSlot { kPinSlot = 0, kNextFrameSlot = 1, kFlagsSlot = 2 };
// Flags of a queued read.
constexpr ULONG_PTR kFinishAtUnlock = 1;  // flushed or cancelled while the pointer held it
constexpr ULONG_PTR kRoutineGone = 2;     // its cancel routine ran: the class owns it

KsPinRecord* PinRecordOf(PKSPIN pin) {
    return CONTAINING_RECORD(pin, KsPinRecord, pin);
}

void Report(const char* what) {
    platform::Machine::Current().GetVerifier().Report(what);
}

PKSSTREAM_HEADER HeadersOf(PIRP irp) {
    return static_cast<PKSSTREAM_HEADER>(irp->UserBuffer);
}

ULONG FrameCount(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength /
           sizeof(KSSTREAM_HEADER);
}

ULONG_PTR Slot(PIRP irp, ReadSlot slot) {
    return reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[slot]);
}

void SetSlot(PIRP irp, ReadSlot slot, ULONG_PTR value) {
    irp->Tail.Overlay.DriverContext[slot] = reinterpret_cast<PVOID>(value);
}

bool FramesLeft(PIRP irp) {
    return Slot(irp, kNextFrameSlot) < FrameCount(irp);
}

// Completes a read that left the queue; no lock held.
void FinishRead(PIRP irp) {
    PKSSTREAM_HEADER headers = HeadersOf(irp);
    const ULONG count = FrameCount(irp);
    bool holds_data = false;
    for (ULONG i = 0; i < count; ++i) holds_data = holds_data || headers[i].DataUsed != 0;
    irp->IoStatus.Status =
        !FramesLeft(irp) || holds_data ? STATUS_SUCCESS : STATUS_CANCELLED;
    irp->IoStatus.Information = count * sizeof(KSSTREAM_HEADER);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Under the queue lock: takes `irp` out of the queue when the class may complete it now. One whose
// cancel routine is about to run stays queued for that routine.
bool Detach(PIRP irp) {
    if ((Slot(irp, kFlagsSlot) & kRoutineGone) == 0 && IoSetCancelRoutine(irp, nullptr) == nullptr)
        return false;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    return true;
}

// The first request with a frame to fill and nothing pending on it, or nullptr.
PIRP LeadingRead(KsPinRecord* record) {
    for (PLIST_ENTRY entry = record->reads.Flink; entry != &record->reads; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (FramesLeft(irp) && Slot(irp, kFlagsSlot) == 0) return irp;
    }
    return nullptr;
}

void FinishAll(LIST_ENTRY* done) {
    while (!IsListEmpty(done)) {
        PLIST_ENTRY entry = RemoveHeadList(done);
        FinishRead(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
    }
}

// Every queued read goes back (the one under a locked pointer when it is unlocked).
void Flush(KsPinRecord* record) {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&record->queue_lock, &irql);
    PLIST_ENTRY entry = record->reads.Flink;
    while (entry != &record->reads) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if (irp == record->locked) {
            SetSlot(irp, kFlagsSlot, Slot(irp, kFlagsSlot) | kFinishAtUnlock);
        } else if (Detach(irp)) {
            InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
        }
    }
    KeReleaseSpinLock(&record->queue_lock, irql);
    FinishAll(&done);
}

void CancelRead(PDEVICE_OBJECT, PIRP irp) {
    auto* record = reinterpret_cast<KsPinRecord*>(Slot(irp, kPinSlot));
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&record->queue_lock, &irql);
    SetSlot(irp, kFlagsSlot, Slot(irp, kFlagsSlot) | kRoutineGone);
    if (irp == record->locked) {
        SetSlot(irp, kFlagsSlot, Slot(irp, kFlagsSlot) | kFinishAtUnlock);
        KeReleaseSpinLock(&record->queue_lock, irql);
        return;
    }
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&record->queue_lock, irql);
    FinishRead(irp);
}

// Ends the lock of the leading edge: moves past the frame when it is done, and takes its request
// out of the queue when the request is done. Returns the request to complete, or nullptr.
// Called with the queue lock held.
PIRP UnlockLocked(KsPinRecord* record, bool frame_done) {
    PIRP irp = record->locked;
    record->locked = nullptr;
    if (frame_done) SetSlot(irp, kNextFrameSlot, Slot(irp, kNextFrameSlot) + 1);
    const bool finish = !FramesLeft(irp) || (Slot(irp, kFlagsSlot) & kFinishAtUnlock) != 0;
    return finish && Detach(irp) ? irp : nullptr;
}

// Takes the queue lock of `pointer`'s pin when the pointer is its locked leading edge; otherwise
// a finding and nullptr.
KsPinRecord* LockLocked(PKSSTREAM_POINTER pointer, KIRQL* irql, const char* what) {
    KsPinRecord* record = pointer == nullptr || pointer->Pin == nullptr
                              ? nullptr
                              : PinRecordOf(pointer->Pin);
    if (record != nullptr && pointer == &record->leading) {
        KeAcquireSpinLock(&record->queue_lock, irql);
        if (record->locked != nullptr) return record;
        KeReleaseSpinLock(&record->queue_lock, *irql);
    }
    Report(what);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// KSPROPSETID_Connection

NTSTATUS GetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSPIN pin = KsGetPinFromIrp(irp);
    if (pin == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    *static_cast<KSSTATE*>(data) = pin->DeviceState;
    irp->IoStatus.Information = sizeof(KSSTATE);
    return STATUS_SUCCESS;
}

NTSTATUS SetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSPIN pin = KsGetPinFromIrp(irp);
    if (pin == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Read as a number first: a caller's value need not be one of the states.
    ULONG value = 0;
    RtlCopyMemory(&value, data, sizeof(value));
    if (value > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    return platform::KsPinWalkState(PinRecordOf(pin), static_cast<KSSTATE>(value), false);
}

// The descriptor's framing: a KSALLOCATOR_FRAMING_EX with all its items; an empty buffer learns
// the size.
NTSTATUS GetFraming(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSPIN pin = KsGetPinFromIrp(irp);
    if (pin == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const KSALLOCATOR_FRAMING_EX* framing = pin->Descriptor->AllocatorFraming;
    if (framing == nullptr) return STATUS_NOT_FOUND;
    const ULONG items = framing->CountItems > 1 ? framing->CountItems : 1;
    const ULONG bytes = static_cast<ULONG>(offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) +
                                           items * sizeof(KS_FRAMING_ITEM));
    const ULONG length =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = bytes;
    if (length < bytes) return length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(data, framing, bytes);
    return STATUS_SUCCESS;
}

// id, get, MinProperty, MinData, set, values, relations count, relations, support, serialised
const KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_STATE, GetState, sizeof(KSPROPERTY), sizeof(KSSTATE), SetState, nullptr,
     0, nullptr, nullptr, 0},
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, GetFraming, sizeof(KSPROPERTY), 0, nullptr,
     nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kPinSets[] = {
    {&KSPROPSETID_Connection, RTL_NUMBER_OF(kConnectionItems), kConnectionItems, 0, nullptr},
};
const KSAUTOMATION_TABLE kPinClassTable = {
    RTL_NUMBER_OF(kPinSets), sizeof(KSPROPERTY_ITEM), kPinSets, 0, 0, nullptr, 0, 0, nullptr,
    nullptr};

// The frames a read brings, checked before any is queued.
NTSTATUS CheckRead(PIRP irp) {
    const ULONG length =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (length < sizeof(KSSTREAM_HEADER) || length % sizeof(KSSTREAM_HEADER) != 0)
        return STATUS_INVALID_BUFFER_SIZE;
    PKSSTREAM_HEADER headers = HeadersOf(irp);
    if (headers == nullptr) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < FrameCount(irp); ++i) {
        if (headers[i].Size < sizeof(KSSTREAM_HEADER) ||
            (headers[i].FrameExtent != 0 && headers[i].Data == nullptr)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS platform::KsPinInitializeStreaming(KsPinRecord* record) {
    KeInitializeSpinLock(&record->queue_lock);
    InitializeListHead(&record->reads);
    record->leading.Pin = &record->pin;
    record->leading.Offset = record->pin.DataFlow == KSPIN_DATAFLOW_OUT ? &record->leading.OffsetOut
                                                                        : &record->leading.OffsetIn;
    PKSAUTOMATION_TABLE table = nullptr;
    const NTSTATUS status = KsMergeAutomationTables(
        &table, record->pin.Descriptor->AutomationTable, &kPinClassTable, &record->bag);
    record->table = table;
    return status;
}

NTSTATUS platform::KsPinDispatchRead(KsPinRecord* record, PIRP irp) {
    irp->IoStatus.Information = 0;
    NTSTATUS status = record->pin.DataFlow == KSPIN_DATAFLOW_OUT ? CheckRead(irp)
                                                                   : STATUS_INVALID_DEVICE_REQUEST;
    if (NT_SUCCESS(status)) {
        PKSSTREAM_HEADER headers = HeadersOf(irp);
        for (ULONG i = 0; i < FrameCount(irp); ++i) headers[i].DataUsed = 0;
        SetSlot(irp, kPinSlot, reinterpret_cast<ULONG_PTR>(record));
        SetSlot(irp, kNextFrameSlot, 0);
        SetSlot(irp, kFlagsSlot, 0);
        IoMarkIrpPending(irp);
        KIRQL irql;
        KeAcquireSpinLock(&record->queue_lock, &irql);
        if (record->cleaned_up) {
            KeReleaseSpinLock(&record->queue_lock, irql);
            FinishRead(irp);  // its handle is closing: the read goes back unfilled
            return STATUS_PENDING;
        }
        InsertTailList(&record->reads, &irp->Tail.Overlay.ListEntry);
        // Queued first, cancellable second, so that the routine always finds it queued; a cancel
        // that came before the routine was set is carried out here.
        IoSetCancelRoutine(irp, CancelRead);
        const bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && Detach(irp);
        KeReleaseSpinLock(&record->queue_lock, irql);
        if (cancelled) FinishRead(irp);
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS platform::KsPinWalkState(KsPinRecord* record, KSSTATE to, bool forced) {
    PKSPIN pin = &record->pin;
    const KSPIN_DISPATCH* dispatch = pin->Descriptor->Dispatch;
    NTSTATUS result = STATUS_SUCCESS;
    while (pin->DeviceState != to) {
        const KSSTATE from = pin->DeviceState;
        const KSSTATE next = static_cast<KSSTATE>(from < to ? from + 1 : from - 1);
        if (dispatch != nullptr && dispatch->SetDeviceState != nullptr) {
            const NTSTATUS status = dispatch->SetDeviceState(pin, next, from);
            if (!NT_SUCCESS(status)) {
                if (!forced) return status;
                result = status;
            }
        }
        pin->DeviceState = next;
        if (next == KSSTATE_STOP) Flush(record);
    }
    return result;
}

void platform::KsPinCleanup(KsPinRecord* record) {
    KIRQL irql;
    KeAcquireSpinLock(&record->queue_lock, &irql);
    record->cleaned_up = TRUE;
    KeReleaseSpinLock(&record->queue_lock, irql);
    Flush(record);
}

void platform::KsPinCheckClose(KsPinRecord* record) {
    KIRQL irql;
    KeAcquireSpinLock(&record->queue_lock, &irql);
    const bool locked = record->locked != nullptr;
    KeReleaseSpinLock(&record->queue_lock, irql);
    if (locked) Report("a pin closed while its stream pointer is locked");
}

// ---------------------------------------------------------------------------------------------
// The minidriver's calls

PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state) {
    if (pin == nullptr) return nullptr;
    KsPinRecord* record = PinRecordOf(pin);
    KIRQL irql;
    KeAcquireSpinLock(&record->queue_lock, &irql);
    PIRP irp = record->locked == nullptr ? LeadingRead(record) : nullptr;
    PKSSTREAM_POINTER pointer = nullptr;
    if (irp != nullptr) {
        pointer = &record->leading;
        PKSSTREAM_HEADER header = &HeadersOf(irp)[Slot(irp, kNextFrameSlot)];
        pointer->StreamHeader = header;
        KSSTREAM_POINTER_OFFSET& out = pin->DataFlow == KSPIN_DATAFLOW_OUT ? pointer->OffsetOut
                                                                           : pointer->OffsetIn;
        pointer->OffsetIn = {};
        pointer->OffsetOut = {};
        out.Data = static_cast<PUCHAR>(header->Data) + header->DataUsed;
        out.Count = header->FrameExtent;
        out.Remaining = header->FrameExtent - header->DataUsed;
        if (state == KSSTREAM_POINTER_STATE_LOCKED) record->locked = irp;
    }
    KeReleaseSpinLock(&record->queue_lock, irql);
    return pointer;
}

NTSTATUS KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER pointer, ULONG in_used,
                                                ULONG out_used, BOOLEAN eject) {
    KIRQL irql;
    KsPinRecord* record = LockLocked(
        pointer, &irql, "KsStreamPointerAdvanceOffsetsAndUnlock of a pointer that is not locked");
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    bool frame_done = false;
    if (out_used > pointer->OffsetOut.Remaining || in_used > pointer->OffsetIn.Remaining) {
        status = STATUS_INVALID_PARAMETER;  // nothing counted; the pointer is unlocked all the same
    } else {
        PKSSTREAM_HEADER header = pointer->StreamHeader;
        header->DataUsed += out_used;
        frame_done = eject || header->DataUsed >= header->FrameExtent;
    }
    PIRP finished = UnlockLocked(record, frame_done);
    KeReleaseSpinLock(&record->queue_lock, irql);
    if (finished != nullptr) FinishRead(finished);
    return status;
}

void KsStreamPointerUnlock(PKSSTREAM_POINTER pointer, BOOLEAN eject) {
    KIRQL irql;
    KsPinRecord* record =
        LockLocked(pointer, &irql, "KsStreamPointerUnlock of a pointer that is not locked");
    if (record == nullptr) return;
    PIRP finished = UnlockLocked(record, eject != FALSE);
    KeReleaseSpinLock(&record->queue_lock, irql);
    if (finished != nullptr) FinishRead(finished);
}
