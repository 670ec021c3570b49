// Submitting URBs: the synchronous start-time path and the timed run-time transfers.
#include "device/device_context.h"
#include "usb/usb_request.h"
#include "usbioctl.h"

NTSTATUS TransferSignal(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

namespace {

// Sends `urb` with `event` and waits at most `timeout` for it, cancelling it after that. The IRP is
// taken back by TransferSignal and finished here, after the transfer is over, so the bus never
// touches the URB, the buffer or this stack frame after we return, and a cancel never meets an IRP
// the I/O manager has already freed. Returns STATUS_TIMEOUT for a cancelled transfer, otherwise
// its own final status; `final_status`, when given, gets the status the transfer ended with
// either way.
NTSTATUS SubmitAndWait(PKSDEVICE device, PURB urb, PKEVENT event, LONGLONG timeout,
                       NTSTATUS* final_status) {
    KeClearEvent(event);
    IO_STATUS_BLOCK io_status = {};
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device->PhysicalDeviceObject,
                                      nullptr, 0, nullptr, 0, TRUE, event, &io_status);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, TransferSignal, event, TRUE, TRUE, TRUE);

    NTSTATUS status = IoCallDriver(device->PhysicalDeviceObject, irp);
    bool timed_out = false;
    if (status == STATUS_PENDING) {
        LARGE_INTEGER limit;
        limit.QuadPart = timeout;
        if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
            timed_out = true;
        }
    } else {
        // Refused at once: the bus completed the IRP inside the call and TransferSignal kept it.
        irp->IoStatus.Status = status;
    }

    // Hand the IRP back to the I/O manager, which writes the status block, frees the IRP and
    // signals the event once more.
    KeClearEvent(event);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);

    if (final_status != nullptr) *final_status = io_status.Status;
    // A transfer already on the wire when the time ran out is left to finish by the cancel: what
    // it ended with is what happened (a command the bridge took has its reply coming).
    return timed_out && io_status.Status == STATUS_CANCELLED ? STATUS_TIMEOUT : io_status.Status;
}

// A run-time transfer: at most TRANSFER_TIMEOUT, on an event of its own. A transfer the device
// finished with an error is reported as that error, not as success: otherwise a register read
// would take the untouched buffer for a value and skip its retry, and a power-up command the
// bridge refused would let Start go on.
NTSTATUS SubmitUrbTimed(PKSDEVICE device, PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS final_status = STATUS_SUCCESS;
    const NTSTATUS status = SubmitAndWait(device, urb, &event, TRANSFER_TIMEOUT, &final_status);
    if (final_status == STATUS_DEVICE_NOT_CONNECTED) {
        SetDeviceConnected(GetDeviceContext(device), FALSE);
    }
    return status;
}

// The checks every timed transfer makes before it builds anything, then a zeroed URB of `size`
// bytes. nullptr with the reason in *status.
PURB AllocateTransferUrb(PKSDEVICE device, USHORT size, NTSTATUS* status) {
    DeviceContext* context = GetDeviceContext(device);
    if (!IsDeviceConnected(context)) {
        *status = STATUS_DEVICE_NOT_CONNECTED;
        return nullptr;
    }
    if (!context->Configured) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG_DRIVER));
    if (urb == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    RtlZeroMemory(urb, size);
    *status = STATUS_SUCCESS;
    return urb;
}

// AllocateTransferUrb for a request on pipe `pipe_index` of the selected interface; *pipe receives
// its handle. The pipe table is as long as the interface the device described; a receiver with
// fewer endpoints than the driver uses must not send us past its end.
PURB AllocatePipeUrb(PKSDEVICE device, USHORT size, ULONG pipe_index, USBD_PIPE_HANDLE* pipe,
                     NTSTATUS* status) {
    PURB urb = AllocateTransferUrb(device, size, status);
    if (urb == nullptr) return nullptr;
    PUSBD_INTERFACE_INFORMATION selected = GetDeviceContext(device)->Usb->InterfaceInformation;
    if (selected == nullptr || pipe_index >= selected->NumberOfPipes) {
        ExFreePoolWithTag(urb, POOL_TAG_DRIVER);
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    *pipe = selected->Pipes[pipe_index].PipeHandle;
    return urb;
}

NTSTATUS BulkTransfer(PKSDEVICE device, ULONG pipe_index, PVOID buffer, ULONG length, ULONG flags,
                      PULONG transferred) {
    if (transferred != nullptr) *transferred = 0;
    NTSTATUS status;
    USBD_PIPE_HANDLE pipe;
    PURB urb = AllocatePipeUrb(device, URB_BULK_SIZE, pipe_index, &pipe, &status);
    if (urb == nullptr) return status;

    _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
    bulk.Hdr.Length = URB_BULK_SIZE;
    bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.PipeHandle = pipe;
    bulk.TransferFlags = flags;
    bulk.TransferBufferLength = length;
    bulk.TransferBuffer = buffer;

    status = SubmitUrbTimed(device, urb);
    if (transferred != nullptr && status == STATUS_SUCCESS) {
        *transferred = bulk.TransferBufferLength <= length ? bulk.TransferBufferLength : length;
    }
    // A halted pipe takes nothing until it is reset, and a bridge that STALLed one command would
    // otherwise refuse every later one (the read's resynchronisation and retry included): the
    // pipe is reset before the caller hears of the failure. Whether the reset worked changes
    // nothing for this transfer; a pipe it could not reset is tried again after the next failure.
    if (status != STATUS_SUCCESS && PipeHalted(bulk.Hdr.Status)) ResetPipe(device, pipe_index);
    ExFreePoolWithTag(urb, POOL_TAG_DRIVER);
    return status;
}

}  // namespace

bool PipeHalted(USBD_STATUS status) {
    return USBD_HALTED(status) && status != USBD_STATUS_CANCELED &&
           status != USBD_STATUS_DEVICE_GONE;
}

NTSTATUS SubmitUrbSync(PKSDEVICE device, PURB urb) {
    DeviceContext* context = GetDeviceContext(device);
    if (!IsDeviceConnected(context)) return STATUS_UNSUCCESSFUL;
    return SubmitAndWait(device, urb, &context->IoEvent, CONTROL_REQUEST_TIMEOUT, nullptr);
}

NTSTATUS BulkWrite(PKSDEVICE device, ULONG pipe_index, const void* buffer, ULONG length) {
    // The bus only reads an OUT buffer.
    return BulkTransfer(device, pipe_index, const_cast<PVOID>(buffer), length,
                        USBD_SHORT_TRANSFER_OK, nullptr);
}

NTSTATUS BulkRead(PKSDEVICE device, ULONG pipe_index, PVOID buffer, ULONG length,
                  PULONG transferred) {
    return BulkTransfer(device, pipe_index, buffer, length,
                        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, transferred);
}

NTSTATUS ResetPipe(PKSDEVICE device, ULONG pipe_index) {
    NTSTATUS status;
    USBD_PIPE_HANDLE pipe;
    PURB urb = AllocatePipeUrb(device, URB_PIPE_REQUEST_SIZE, pipe_index, &pipe, &status);
    if (urb == nullptr) return status;
    _URB_PIPE_REQUEST& reset = urb->UrbPipeRequest;
    reset.Hdr.Length = URB_PIPE_REQUEST_SIZE;
    reset.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.PipeHandle = pipe;
    status = SubmitUrbTimed(device, urb);
    ExFreePoolWithTag(urb, POOL_TAG_DRIVER);
    return status;
}

NTSTATUS VendorRequest(PKSDEVICE device, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                       ULONG length, UsbDirection direction, PULONG transferred) {
    if (transferred != nullptr) *transferred = 0;
    NTSTATUS status;
    PURB urb = AllocateTransferUrb(device, URB_CONTROL_SIZE, &status);
    if (urb == nullptr) return status;

    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& vendor = urb->UrbControlVendorClassRequest;
    vendor.Hdr.Length = URB_CONTROL_SIZE;
    vendor.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    vendor.TransferFlags =
        direction == USB_DIRECTION_READ ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    vendor.TransferBufferLength = length;
    vendor.TransferBuffer = buffer;
    vendor.Request = request;
    vendor.Value = value;
    vendor.Index = index;

    status = SubmitUrbTimed(device, urb);
    if (transferred != nullptr && status == STATUS_SUCCESS) {
        *transferred = vendor.TransferBufferLength <= length ? vendor.TransferBufferLength : length;
    }
    ExFreePoolWithTag(urb, POOL_TAG_DRIVER);
    return status;
}
