// The streaming reads: submission, completion into the output pin's frames, the list of reads in
// flight and their cancellation. Everything here runs at up to DISPATCH_LEVEL and touches only
// non-paged memory: no PAGED_CODE.
#include "device/device_context.h"
#include "stream/stream.h"
#include "usb/usb_request.h"
#include "usbioctl.h"

namespace {

// Where a read stands between its completion and CancelPendingIrps. Kept in the driver's own stack
// location and changed only under PendingLock.
enum ReadPlace : ULONG_PTR {
    READ_LINKED = 0,           // in PendingIrps
    READ_CANCELLING,           // unlinked by CancelPendingIrps, its IoCancelIrp under way
    READ_COMPLETED_IN_CANCEL,  // completed during the cancel: the canceller gives it back
    READ_CANCEL_DONE,          // the cancel returned first: the completion gives it back
};

// The driver's own stack location: the topmost, above the bus driver's. IoGetCurrentIrpStackLocation
// would be the bus driver's while the IRP is with it.
PIO_STACK_LOCATION DriverLocation(PIRP irp) {
    return &irp->Stack[irp->StackCount - 1];
}
PURB ReadUrb(PIRP irp) {
    return static_cast<PURB>(DriverLocation(irp)->Parameters.Others.Argument1);
}
PUCHAR ReadBuffer(PIRP irp) {
    return static_cast<PUCHAR>(DriverLocation(irp)->Parameters.Others.Argument2);
}
ReadPlace Place(PIRP irp) {
    return static_cast<ReadPlace>(
        reinterpret_cast<ULONG_PTR>(DriverLocation(irp)->Parameters.Others.Argument3));
}
void SetPlace(PIRP irp, ReadPlace place) {
    DriverLocation(irp)->Parameters.Others.Argument3 = reinterpret_cast<PVOID>(place);
}

// One read fewer holds the record. The event is set under PendingLock, so DrainStreamReads, which
// takes the lock once after it saw the count at 0, knows this routine is done with the record.
void ReleaseOutstanding(DeviceContext* context) {
    KIRQL irql;
    KeAcquireSpinLock(&context->PendingLock, &irql);
    if (InterlockedDecrement(&context->ReadsOutstanding) == 0) {
        KeSetEvent(&context->ReadsReleased, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&context->PendingLock, irql);
}

// Gives back the IRP and the URB of a read (its buffer went back at its completion). The last
// touch of the record by this read.
void GiveBackRead(DeviceContext* context, PIRP irp) {
    PURB urb = ReadUrb(irp);
    IoFreeIrp(irp);
    ExFreeToNPagedLookasideList(&context->UrbLookaside, urb);
    ReleaseOutstanding(context);
}

// Data that reached no frame: counted, and the next frame delivered says so.
void DropData(DeviceContext* context) {
    InterlockedIncrement(&context->DroppedTransfers);
    InterlockedExchange(&context->DataLost, 1);
}

// Copies `length` bytes into the frames at the leading edge of `pin`: as much as each frame has
// room for, going on into the next frame with the rest. Only the frame where a short transfer ends
// is ejected; a full transfer leaves its last frame open for the next one when frames are smaller
// than a transfer. Whatever finds no frame is dropped.
void DeliverToPin(DeviceContext* context, PKSPIN pin, const UCHAR* data, ULONG length) {
    ULONG done = 0;
    while (done < length) {
        PKSSTREAM_POINTER pointer =
            KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
        if (pointer == nullptr) break;
        const ULONG room = pointer->OffsetOut.Remaining;
        if (room == 0) {
            // A frame with no room left can take nothing: let it go as it is.
            KsStreamPointerUnlock(pointer, TRUE);
            continue;
        }
        const ULONG chunk = length - done < room ? length - done : room;
        if (InterlockedExchange(&context->DataLost, 0) != 0) {
            pointer->StreamHeader->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
        }
        RtlCopyMemory(pointer->OffsetOut.Data, data + done, chunk);
        done += chunk;
        const BOOLEAN eject = done == length && length < STREAM_READ_LENGTH;
        KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, chunk, eject);
    }
    if (done < length) DropData(context);
}

// A successful transfer of `length` bytes: into the output pin while the stream runs and the pin
// exists, otherwise dropped. The pin is looked at only inside the Deliveries bracket, which
// OutputPinClose waits out before the pin goes.
void Deliver(DeviceContext* context, const UCHAR* data, ULONG length) {
    InterlockedIncrement(&context->Deliveries);
    auto pin = static_cast<PKSPIN>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&context->OutputPin)));
    if (pin != nullptr && ReadAcquire(&context->ReadsOpen) != 0) {
        DeliverToPin(context, pin, data, length);
    } else {
        DropData(context);
    }
    InterlockedDecrement(&context->Deliveries);
}

}  // namespace

BOOLEAN AddPendingIrp(PKSDEVICE device, PIRP irp, BOOLEAN replacing) {
    DeviceContext* context = GetDeviceContext(device);
    KIRQL irql;
    KeAcquireSpinLock(&context->PendingLock, &irql);
    if (replacing) --context->ReadsReplacing;
    // Checked under the lock that CloseStreamReads takes: a read that joins after the stream closed
    // is refused; one that joined before is in the list for CancelPendingIrps to find.
    const BOOLEAN open = ReadAcquire(&context->ReadsOpen) != 0;
    if (open) {
        SetPlace(irp, READ_LINKED);
        InsertTailList(&context->PendingIrps, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&context->PendingLock, irql);
    return open;
}

BOOLEAN RemovePendingIrp(PKSDEVICE device, PIRP irp, bool again, bool* replace) {
    DeviceContext* context = GetDeviceContext(device);
    BOOLEAN mine = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&context->PendingLock, &irql);
    // Only a read still linked is counted by an open stream: one a cancel took off the list was
    // not counted by a RUN that opened meanwhile, so a read sent after it would be one too many.
    *replace = again && ReadAcquire(&context->ReadsOpen) != 0 && Place(irp) == READ_LINKED;
    if (*replace) ++context->ReadsReplacing;
    switch (Place(irp)) {
        case READ_LINKED:
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            break;
        case READ_CANCELLING:
            SetPlace(irp, READ_COMPLETED_IN_CANCEL);
            mine = FALSE;
            break;
        default:
            break;
    }
    KeReleaseSpinLock(&context->PendingLock, irql);
    return mine;
}

void CancelPendingIrps(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&context->PendingLock, &irql);
        if (IsListEmpty(&context->PendingIrps)) {
            KeReleaseSpinLock(&context->PendingLock, irql);
            return;
        }
        PLIST_ENTRY last = context->PendingIrps.Blink;
        RemoveEntryList(last);
        PIRP irp = CONTAINING_RECORD(last, IRP, Tail.Overlay.ListEntry);
        SetPlace(irp, READ_CANCELLING);
        KeReleaseSpinLock(&context->PendingLock, irql);

        // The completion may run (and find the read CANCELLING) at any point of this call; the
        // IRP stays ours until we say below that the cancel is over.
        IoCancelIrp(irp);

        KeAcquireSpinLock(&context->PendingLock, &irql);
        const bool completed = Place(irp) == READ_COMPLETED_IN_CANCEL;
        if (!completed) SetPlace(irp, READ_CANCEL_DONE);
        KeReleaseSpinLock(&context->PendingLock, irql);
        if (completed) GiveBackRead(context, irp);
    }
}

namespace {

// A replacing read that will not reach AddPendingIrp ends its completion's place here.
NTSTATUS NotReplaced(DeviceContext* context, BOOLEAN replacing, NTSTATUS status) {
    if (!replacing) return status;
    KIRQL irql;
    KeAcquireSpinLock(&context->PendingLock, &irql);
    --context->ReadsReplacing;
    KeReleaseSpinLock(&context->PendingLock, irql);
    return status;
}

}  // namespace

NTSTATUS SubmitStreamRead(PKSDEVICE device, ULONG pipe_index, BOOLEAN replacing) {
    DeviceContext* context = GetDeviceContext(device);
    if (!IsDeviceConnected(context)) {
        return NotReplaced(context, replacing, STATUS_DEVICE_NOT_CONNECTED);
    }
    if (!context->Configured) return NotReplaced(context, replacing, STATUS_INSUFFICIENT_RESOURCES);
    PUSBD_INTERFACE_INFORMATION selected = context->Usb->InterfaceInformation;
    if (selected == nullptr || pipe_index >= selected->NumberOfPipes) {
        return NotReplaced(context, replacing, STATUS_INVALID_PARAMETER);
    }

    auto* urb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&context->UrbLookaside));
    if (urb == nullptr) return NotReplaced(context, replacing, STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(urb, STREAM_URB_SIZE);
    PVOID buffer = ExAllocateFromNPagedLookasideList(&context->BufferLookaside);
    if (buffer == nullptr) {
        ExFreeToNPagedLookasideList(&context->UrbLookaside, urb);
        return NotReplaced(context, replacing, STATUS_INSUFFICIENT_RESOURCES);
    }
    _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
    bulk.Hdr.Length = STREAM_URB_SIZE;
    bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.PipeHandle = selected->Pipes[pipe_index].PipeHandle;
    bulk.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    bulk.TransferBufferLength = STREAM_READ_LENGTH;
    bulk.TransferBuffer = buffer;

    PDEVICE_OBJECT pdo = device->PhysicalDeviceObject;
    PIRP irp = IoAllocateIrp(static_cast<CHAR>(pdo->StackSize + 1), FALSE);
    if (irp == nullptr) {
        ExFreeToNPagedLookasideList(&context->BufferLookaside, buffer);
        ExFreeToNPagedLookasideList(&context->UrbLookaside, urb);
        return NotReplaced(context, replacing, STATUS_INSUFFICIENT_RESOURCES);
    }
    // The driver's own location carries the read; the one below it is the bus driver's.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = DriverLocation(irp);
    own->DeviceObject = device->FunctionalDeviceObject;
    own->Parameters.Others.Argument1 = urb;
    own->Parameters.Others.Argument2 = buffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, StreamReadComplete, device, TRUE, TRUE, TRUE);

    InterlockedIncrement(&context->ReadsOutstanding);
    // Linked before the bus sees it, so that a cancel finds it even while it is handed over.
    if (!AddPendingIrp(device, irp, replacing)) {
        ExFreeToNPagedLookasideList(&context->BufferLookaside, buffer);
        GiveBackRead(context, irp);
        return STATUS_CANCELLED;
    }
    // From here the IRP belongs to the bus and then to the completion, which unlinks it: it is
    // not touched again here (by now it may have been freed, and its address given to the next
    // read, which an unlink by address would take off the list).
    return IoCallDriver(pdo, irp);
}

NTSTATUS StreamReadComplete(PDEVICE_OBJECT, PIRP irp, PVOID context_pointer) {
    auto device = static_cast<PKSDEVICE>(context_pointer);
    DeviceContext* context = GetDeviceContext(device);
    const NTSTATUS status = irp->IoStatus.Status;
    PUCHAR buffer = ReadBuffer(irp);

    bool resubmit = false;
    if (status == STATUS_SUCCESS) {
        InterlockedExchange(&context->ConsecutiveFailures, 0);
        ULONG received = ReadUrb(irp)->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (received > STREAM_READ_LENGTH) received = STREAM_READ_LENGTH;
        if (received != 0) Deliver(context, buffer, received);
        resubmit = true;
    } else if (status != STATUS_CANCELLED) {
        InterlockedIncrement(&context->FailedReads);
        InterlockedExchange(&context->DataLost, 1);
        // Noted whether or not the stream is open: a halt that fails the reads a pause left parked
        // sends nothing again, and the next RUN's reads would all be refused.
        if (PipeHalted(ReadUrb(irp)->UrbHeader.Status)) {
            InterlockedExchange(&context->StreamResetDue, 1);
        }
        if (status == STATUS_UNSUCCESSFUL) {
            // A failing pipe fails every read, often at once inside the submission: past the limit
            // the chain stops instead of running on without end.
            const LONG limit = static_cast<LONG>(2 * context->QueuedReadCount);
            if (InterlockedIncrement(&context->ConsecutiveFailures) <= limit) {
                resubmit = true;
            } else {
                InterlockedExchange(&context->StreamResetDue, 1);
            }
        }
    }
    ExFreeToNPagedLookasideList(&context->BufferLookaside, buffer);
    bool replace = false;
    const BOOLEAN mine = RemovePendingIrp(device, irp, resubmit, &replace);

    // Sent before this read lets go of the record, so that the count of outstanding reads never
    // touches 0 in between.
    if (replace) SubmitStreamRead(device, PIPE_STREAM_IN, TRUE);
    if (mine) GiveBackRead(context, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG OpenStreamReads(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    InterlockedExchange(&context->ConsecutiveFailures, 0);
    KIRQL irql;
    KeAcquireSpinLock(&context->PendingLock, &irql);
    InterlockedExchange(&context->ReadsOpen, 1);
    ULONG in_flight = static_cast<ULONG>(context->ReadsReplacing);
    for (PLIST_ENTRY entry = context->PendingIrps.Flink; entry != &context->PendingIrps;
         entry = entry->Flink) {
        ++in_flight;
    }
    KeReleaseSpinLock(&context->PendingLock, irql);
    return in_flight < context->QueuedReadCount ? context->QueuedReadCount - in_flight : 0;
}

void CloseStreamReads(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    KIRQL irql;
    KeAcquireSpinLock(&context->PendingLock, &irql);
    InterlockedExchange(&context->ReadsOpen, 0);
    KeReleaseSpinLock(&context->PendingLock, irql);
}

BOOLEAN TakeStreamResetDue(PKSDEVICE device) {
    return InterlockedExchange(&GetDeviceContext(device)->StreamResetDue, 0) != 0;
}

void DrainStreamReads(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    CloseStreamReads(device);
    CancelPendingIrps(device);
    for (;;) {
        KeClearEvent(&context->ReadsReleased);
        if (ReadAcquire(&context->ReadsOutstanding) == 0) break;
        KeWaitForSingleObject(&context->ReadsReleased, Executive, KernelMode, FALSE, nullptr);
    }
    // The last read set the event under the lock: once we hold it, that read is done with us.
    KIRQL irql;
    KeAcquireSpinLock(&context->PendingLock, &irql);
    KeReleaseSpinLock(&context->PendingLock, irql);
}
