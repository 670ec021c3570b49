// The streaming class's device level: AddDevice, the PnP dispatch that calls the minidriver's
// KSDEVICE_DISPATCH, and the device record. Start publishes the filter factories' interfaces;
// stop, surprise removal and removal withdraw them and refuse new creates; removal frees the
// factories.
#include "ks.h"
#include "platform/kernel/verifier.h"
#include "platform/ks/ks_internal.h"
#include "platform/machine.h"

namespace {

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP to the device below and waits for it to come back.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    next->CompletionRoutine = nullptr;
    next->Control = 0;
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS ForwardAndForget(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS Finish(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* extension = static_cast<platform::KsDeviceExtension*>(fdo->DeviceExtension);
    PKSDEVICE device = &extension->device;
    const KSDEVICE_DISPATCH* dispatch = device->Descriptor->Dispatch;
    PDEVICE_OBJECT lower = device->NextDeviceObject;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(lower, irp);
            if (NT_SUCCESS(status) && dispatch != nullptr && dispatch->Start != nullptr) {
                status = dispatch->Start(device, irp, nullptr, nullptr);
            }
            if (NT_SUCCESS(status)) {
                device->Started = TRUE;
                platform::KsDeviceStarted(extension);
                if (dispatch != nullptr && dispatch->PostStart != nullptr)
                    dispatch->PostStart(device);
            }
            return Finish(irp, status);
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            NTSTATUS status = ForwardAndWait(lower, irp);
            if (NT_SUCCESS(status) && dispatch != nullptr &&
                dispatch->QueryCapabilities != nullptr) {
                status = dispatch->QueryCapabilities(
                    device, irp, stack->Parameters.DeviceCapabilities.Capabilities);
            }
            return Finish(irp, status);
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE: {
            PFNKSDEVICEIRP query = dispatch == nullptr ? nullptr
                                   : stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE
                                       ? dispatch->QueryStop
                                       : dispatch->QueryRemove;
            NTSTATUS status = query != nullptr ? query(device, irp) : STATUS_SUCCESS;
            if (!NT_SUCCESS(status)) return Finish(irp, status);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return ForwardAndForget(lower, irp);
        }
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE: {
            PFNKSDEVICEIRPVOID notify =
                dispatch == nullptr                                   ? nullptr
                : stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE   ? dispatch->CancelStop
                : stack->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE ? dispatch->CancelRemove
                                                                      : dispatch->Stop;
            if (stack->MinorFunction == IRP_MN_STOP_DEVICE) platform::KsDeviceStopping(extension);
            if (notify != nullptr) notify(device, irp);
            if (stack->MinorFunction == IRP_MN_STOP_DEVICE) device->Started = FALSE;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return ForwardAndForget(lower, irp);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            platform::KsDeviceStopping(extension);
            if (dispatch != nullptr && dispatch->SurpriseRemoval != nullptr)
                dispatch->SurpriseRemoval(device, irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return ForwardAndForget(lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            platform::KsDeviceStopping(extension);
            if (dispatch != nullptr && dispatch->Remove != nullptr) dispatch->Remove(device, irp);
            device->Started = FALSE;
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = ForwardAndForget(lower, irp);
            IoDetachDevice(lower);
            platform::KsReleaseDevice(extension);
            IoDeleteDevice(fdo);
            return status;
        }
        default:
            return ForwardAndForget(lower, irp);
    }
}

NTSTATUS DispatchUnsupported(PDEVICE_OBJECT, PIRP irp) {
    return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS KsAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    auto* descriptor = static_cast<const KSDEVICE_DESCRIPTOR*>(driver->PlatformContext);
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(platform::KsDeviceExtension), nullptr,
                                     FILE_DEVICE_KS, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* extension = static_cast<platform::KsDeviceExtension*>(fdo->DeviceExtension);
    platform::KsInitializeDevice(extension);
    PKSDEVICE device = &extension->device;
    device->Descriptor = descriptor;
    device->FunctionalDeviceObject = fdo;
    device->PhysicalDeviceObject = pdo;
    device->NextDeviceObject = IoAttachDeviceToDeviceStack(fdo, pdo);
    device->SystemPowerState = PowerSystemWorking;
    device->DevicePowerState = PowerDeviceD0;
    if (descriptor != nullptr && descriptor->Dispatch != nullptr &&
        descriptor->Dispatch->Add != nullptr) {
        status = descriptor->Dispatch->Add(device);
        if (!NT_SUCCESS(status)) {
            IoDetachDevice(device->NextDeviceObject);
            platform::KsReleaseDevice(extension);
            IoDeleteDevice(fdo);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driver_object, PUNICODE_STRING,
                            const KSDEVICE_DESCRIPTOR* descriptor) {
    if (driver_object == nullptr) return STATUS_INVALID_PARAMETER;
    driver_object->PlatformContext = const_cast<KSDEVICE_DESCRIPTOR*>(descriptor);
    driver_object->DriverExtension->AddDevice = KsAddDevice;
    for (auto& dispatch : driver_object->MajorFunction) dispatch = DispatchUnsupported;
    driver_object->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver_object->MajorFunction[IRP_MJ_CREATE] = platform::KsDispatchCreate;
    driver_object->MajorFunction[IRP_MJ_CLEANUP] = platform::KsDispatchCleanup;
    driver_object->MajorFunction[IRP_MJ_CLOSE] = platform::KsDispatchClose;
    driver_object->MajorFunction[IRP_MJ_DEVICE_CONTROL] = platform::KsDispatchDeviceControl;
    return STATUS_SUCCESS;
}
