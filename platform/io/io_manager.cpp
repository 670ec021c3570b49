// The I/O manager: IRPs, their stack locations and completion, cancellation, device objects.
#include <atomic>
#include <cstdio>
#include <string>

#include "ntddk.h"
#include "platform/io/irp_tracker.h"
#include "platform/kernel/kernel_mutex.h"
#include "platform/kernel/platform_mutex.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"

namespace {

platform::Machine& M() {
    return platform::Machine::Current();
}

constexpr ULONG kIrpTag = MakePoolTag("Irp ");
constexpr ULONG kDeviceTag = MakePoolTag("Devo");
constexpr SHORT IO_TYPE_IRP = 6;
constexpr SHORT IO_TYPE_DEVICE = 3;
// The I/O manager finishes such an IRP itself: status block, event, free.
constexpr ULONG IRP_BUILT_BY_IO_MANAGER = 0x00000001;

// One IO_STACK_LOCATION is counted as part of sizeof(IRP), so only the extra ones are added: a
// stack_size of 3 gives sizeof(IRP) plus two locations. Allocation and zeroing both use this
// result and must agree.
SIZE_T IrpSize(CHAR stack_size) {
    return sizeof(IRP) + (stack_size > 1 ? stack_size - 1 : 0) * sizeof(IO_STACK_LOCATION);
}


}  // namespace

// A stack_size below 1 is raised to 1. Returns nullptr when the pool allocation fails, which
// IoBuildDeviceIoControlRequest passes on to its caller.
PIRP IoAllocateIrp(CHAR stack_size, BOOLEAN) {
    if (stack_size < 1) stack_size = 1;
    auto* irp =
        static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, IrpSize(stack_size), kIrpTag));
    if (irp == nullptr) return nullptr;
    RtlZeroMemory(irp, IrpSize(stack_size));
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(IrpSize(stack_size));
    irp->StackCount = stack_size;
    // A new IRP starts one above its highest location, because no driver owns it yet. With
    // stack_size 2, CurrentLocation is 3 and the pointer below is Stack + 2; the first
    // IofCallDriver moves them to 2 and Stack + 1. The number and the pointer must always move
    // together.
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + stack_size;
    InitializeListHead(&irp->ThreadListEntry);
    return irp;
}

// Fixed-width hexadecimal for the verifier reports. The longest result, such as 0xC0000001, is ten
// characters plus the terminator and fits the buffer.
static std::string StatusText(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

void IoFreeIrp(PIRP irp) {
    if (irp->Type != IO_TYPE_IRP)
        platform::Verifier::BugCheck("IoFreeIrp of something that is not an IRP");
    // The tracker has to be asked while the IRP still exists, so this comes before the type is
    // cleared and the pool block released.
    if (M().Irps().Freeing(irp)) {
        M().GetVerifier().Report(
            "IoFreeIrp of an IRP that a driver below still holds (sent with IoCallDriver and not "
            "completed)");
    }
    // A cleared type makes a stale pointer fail the IO_TYPE_IRP tests for as long as the old
    // memory keeps this value.
    irp->Type = 0;
    ExFreePoolWithTag(irp, kIrpTag);
}

PIRP IoBuildDeviceIoControlRequest(ULONG io_control_code, PDEVICE_OBJECT device_object,
                                   PVOID input_buffer, ULONG input_buffer_length,
                                   PVOID output_buffer, ULONG output_buffer_length,
                                   BOOLEAN internal_device_io_control, PKEVENT event,
                                   PIO_STATUS_BLOCK io_status_block) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        M().GetVerifier().Report("IoBuildDeviceIoControlRequest at IRQL " +
                                 std::to_string(KeGetCurrentIrql()) + " (PASSIVE_LEVEL only)");
    }
    // The IRP gets one location for each level that device_object's StackSize counts, so the
    // request should be sent to this device or one with no larger StackSize.
    PIRP irp = IoAllocateIrp(device_object->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    // This flag makes IofCompleteRequest copy the status, free the IRP and signal the event, so
    // the caller must not free the IRP after it has completed.
    irp->Flags |= IRP_BUILT_BY_IO_MANAGER;
    irp->UserEvent = event;
    irp->UserIosb = io_status_block;
    // The caller's pointers go into the IRP as they are. Nothing is copied here, so both buffers,
    // the event and the status block must stay valid until completion.
    irp->UserBuffer = output_buffer;
    irp->AssociatedIrp.SystemBuffer = input_buffer;
    // The parameters go into the next location, not the current one: a fresh IRP has no current
    // location, and IofCallDriver makes the next one current for the receiving driver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        internal_device_io_control ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = io_control_code;
    next->Parameters.DeviceIoControl.InputBufferLength = input_buffer_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = output_buffer_length;
    next->Parameters.DeviceIoControl.Type3InputBuffer = input_buffer;
    return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT device_object, PIRP irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        M().GetVerifier().Report("IoCallDriver at IRQL " + std::to_string(KeGetCurrentIrql()) +
                                 " (DISPATCH_LEVEL at most)");
    }
    // Locations are used downwards and 1 is the lowest, so an IRP already at 1 has nothing left
    // for another driver.
    if (irp->CurrentLocation <= 1) {
        platform::Verifier::BugCheck("IoCallDriver: no more IRP stack locations");
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->DeviceObject = device_object;
    // Copied out now because the dispatch routine may free the IRP, while the reports below still
    // need the number.
    const UCHAR major = stack->MajorFunction;
    PDRIVER_DISPATCH dispatch = device_object->DriverObject->MajorFunction[major];
    // The location has already been advanced, so completing here runs the completion routines of
    // the drivers above just as if the target had failed the request. The constant is returned
    // since the IRP may be freed by then.
    if (dispatch == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    platform::IrpTracker& tracker = M().Irps();
    const KIRQL irql = KeGetCurrentIrql();
    const long mutexes = platform::KernelMutexAcquisitions();
    // Opens a tracker record that Returned closes with the same frame value. It has to be opened
    // before the dispatch call, since the IRP can be completed and freed inside it.
    uint64_t frame = tracker.Called(irp, irp->CurrentLocation);
    platform::CheckCallOut("a dispatch routine");
    NTSTATUS status = dispatch(device_object, irp);
    platform::IrpTracker::Seen seen = tracker.Returned(frame, irp, status);
    // The IRP may be gone by now: from here on only what the tracker saw is used.
    platform::Verifier& verifier = M().GetVerifier();
    // Named only for a report: every call would otherwise build the string.
    auto routine = [major] {
        return "the dispatch routine of major function " + std::to_string(major);
    };
    if (KeGetCurrentIrql() != irql) {
        verifier.Report(routine() + " returned at IRQL " + std::to_string(KeGetCurrentIrql()) +
                        ", entered at " + std::to_string(irql));
    }
    // Only a rise in the count is reported, so mutexes held before the call do not matter.
    if (platform::KernelMutexAcquisitions() > mutexes) {
        verifier.Report(routine() + " returned holding a kernel mutex it acquired");
    }
    // The cases are tried in order, so at most one of these reports is made per call. For example,
    // a routine that completes with 0xC0000001 but returns STATUS_SUCCESS reaches the mismatch
    // case, provided it did not mark the IRP pending.
    if (status == STATUS_PENDING) {
        // Judged now if the IRP was completed before the routine returned; otherwise once it is.
        if (!seen.deferred && !seen.marked_pending && !seen.freed) {
            verifier.Report(routine() + " returned STATUS_PENDING without marking the IRP pending");
        }
    } else if (seen.marked_pending) {
        verifier.Report(routine() + " marked the IRP pending but returned " + StatusText(status));
    } else if (seen.completed && seen.status != status) {
        verifier.Report(routine() + " returned " + StatusText(status) +
                        " for an IRP it completed with " + StatusText(seen.status));
    } else if (!seen.completed && !seen.freed) {
        verifier.Report(routine() + " returned " + StatusText(status) +
                        " without completing the IRP or returning STATUS_PENDING");
    }
    return status;
}

void IofCompleteRequest(PIRP irp, KPRIORITY) {
    if (irp->Type != IO_TYPE_IRP)
        platform::Verifier::BugCheck("IoCompleteRequest of something that is not an IRP");
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        M().GetVerifier().Report("IoCompleteRequest at IRQL " +
                                 std::to_string(KeGetCurrentIrql()) + " (DISPATCH_LEVEL at most)");
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        platform::Verifier::BugCheck("IoCompleteRequest with STATUS_PENDING");
    }
    // IoCancelIrp may run on another thread at the same time (a cancel racing the completion is
    // legal): its two fields are read as it writes them.
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
        M().GetVerifier().Report("IRP completed with a cancel routine still set");
    }
    // Walk up the stack: each location's completion routine runs in turn, unless one takes the
    // IRP back with STATUS_MORE_PROCESSING_REQUIRED.
    platform::IrpTracker& tracker = M().Irps();
    // With StackCount 2 and CurrentLocation 1, the loop finishes location 1, then 2, and stops at
    // 3. An IRP that was taken back and completed again resumes at the location above the last one
    // finished.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION finished = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (finished->Control & SL_PENDING_RETURNED) != 0;
        // The call to Completing runs once, as the loop's initial value. It returns how many
        // deferred STATUS_PENDING returns proved to be unmarked, and each gets its own report.
        for (int unmarked = tracker.Completing(irp, irp->CurrentLocation,
                                               irp->PendingReturned != 0, irp->IoStatus.Status);
             unmarked > 0; --unmarked) {
            M().GetVerifier().Report(
                "a dispatch routine returned STATUS_PENDING without marking the IRP pending");
        }
        // The step up comes before the routine runs, so the routine sees its own driver's location
        // as current. The finished pointer still refers to the lower location, where that driver
        // stored its routine.
        IoSkipCurrentIrpStackLocation(irp);
        PIO_COMPLETION_ROUTINE routine = finished->CompletionRoutine;
        PVOID context = finished->Context;
        UCHAR control = finished->Control;
        // Cleared so that a location used again by a later send does not start with the old
        // routine or control bits.
        finished->CompletionRoutine = nullptr;
        finished->Control = 0;
        NTSTATUS status = irp->IoStatus.Status;
        const bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE);
        // The cancel test looks at the Cancel flag, not the status: an IRP that succeeds after
        // being cancelled still runs a routine registered only with SL_INVOKE_ON_CANCEL.
        bool invoke =
            routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                   (cancelled && (control & SL_INVOKE_ON_CANCEL)));
        // False once the walk has passed the highest location. With StackCount 1, finishing
        // location 1 leaves CurrentLocation at 2, so the originator's routine gets a null device.
        bool above = irp->CurrentLocation <= irp->StackCount;
        if (invoke) {
            PDEVICE_OBJECT device =
                above ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
            const KIRQL irql = KeGetCurrentIrql();
            const long mutexes = platform::KernelMutexAcquisitions();
            platform::CheckCallOut("a completion routine");
            NTSTATUS result = routine(device, irp, context);
            if (platform::KernelMutexAcquisitions() > mutexes) {
                M().GetVerifier().Report("a completion routine returned holding a kernel mutex");
            }
            if (KeGetCurrentIrql() != irql) {
                M().GetVerifier().Report("a completion routine returned at IRQL " +
                                         std::to_string(KeGetCurrentIrql()) + ", entered at " +
                                         std::to_string(irql));
                KeLowerIrql(irql);
            }
            // The IRP now belongs to whoever took it back and may already be freed, so nothing may
            // touch it after this result.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && above) {
            // With no routine to pass the pending mark upwards, it is copied here into the
            // location above, where the next turn of the loop reads it. A routine that does run
            // must mark the IRP itself.
            IoMarkIrpPending(irp);
        }
    }
    // The originator's level: the I/O manager finishes the IRPs it built.
    if (irp->Flags & IRP_BUILT_BY_IO_MANAGER) {
        if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
        // The order matters: the status is stored first and the event pointer saved before the IRP
        // is freed. The event is set last, because a woken waiter may read the status block at
        // once and release both.
        PKEVENT event = irp->UserEvent;
        IoFreeIrp(irp);
        if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        return;
    }
    M().GetVerifier().Report(
        "an IRP from IoAllocateIrp was completed past its last stack location; its owner must take "
        "it "
        "back in a completion routine and free it");
}

void IoAcquireCancelSpinLock(PKIRQL irql) {
    KeAcquireSpinLock(&M().CancelSpinLock(), irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
    KeReleaseSpinLock(&M().CancelSpinLock(), irql);
}

// The swap is atomic, so when a driver clearing its routine races IoCancelIrp, only one of them
// gets the non-null pointer. A driver that gets null back knows the cancel side has taken the
// routine.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancel_routine) {
    return __atomic_exchange_n(&irp->CancelRoutine, cancel_routine, __ATOMIC_ACQ_REL);
}

// TRUE means a cancel routine was called, not that the IRP has completed. On FALSE the Cancel flag
// stays set for the driver to notice later.
BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken. A driver that installs its routine too late for the swap
    // below will then see Cancel if it checks the flag after installing.
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine needs this saved level to pass to IoReleaseCancelSpinLock.
    irp->CancelIrql = irql;
    platform::CheckCallOut("a cancel routine");
    // The routine releases the cancel spin lock itself.
    PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                                ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                : nullptr;
    // The routine may complete and free the IRP, so it is not used after this call.
    routine(device, irp);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Device objects

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver_object, ULONG extension_size, PUNICODE_STRING, ULONG,
                        ULONG, BOOLEAN, PDEVICE_OBJECT* device_object) {
    // Object and extension share one zeroed allocation, with the extension directly behind the
    // object, so deleting the device frees both.
    SIZE_T size = sizeof(DEVICE_OBJECT) + extension_size;
    auto* device =
        static_cast<PDEVICE_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, size, kDeviceTag));
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(device, size);
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT));
    device->DriverObject = driver_object;
    device->DeviceExtension = extension_size != 0 ? device + 1 : nullptr;
    // A device with nothing below it needs one location; attaching it to a stack raises this.
    device->StackSize = 1;
    *device_object = device;
    return STATUS_SUCCESS;
}

// Only the link upwards is checked. A lower device keeps its AttachedDevice pointer to this one,
// so call IoDetachDevice on the lower device first.
void IoDeleteDevice(PDEVICE_OBJECT device_object) {
    if (device_object->AttachedDevice != nullptr) {
        M().GetVerifier().Report(
            "IoDeleteDevice of a device object that still has one attached above it");
    }
    device_object->Type = 0;
    ExFreePoolWithTag(device_object, kDeviceTag);
}

// Attaches to the top of the stack, which need not be target itself, and returns the device
// directly below source. If target has StackSize 1, the first device attached gets 2 and a second
// attached to the same target gets 3.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    top->AttachedDevice = source;
    source->LowerDevice = top;
    source->StackSize = static_cast<CHAR>(top->StackSize + 1);
    return top;
}

// Takes the lower device of the pair, not the one being removed. Devices further up stay linked to
// the detached one, and its StackSize keeps the old value.
void IoDetachDevice(PDEVICE_OBJECT target) {
    PDEVICE_OBJECT above = target->AttachedDevice;
    if (above != nullptr) above->LowerDevice = nullptr;
    target->AttachedDevice = nullptr;
}
