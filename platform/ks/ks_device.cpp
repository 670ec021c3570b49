// The streaming class's device level: AddDevice, the PnP and power dispatch that call the
// minidriver's KSDEVICE_DISPATCH, and the device record. Start publishes the filter factories'
// interfaces; stop, surprise removal and removal withdraw them and refuse new creates; removal
// frees the factories.
//
// The class is the device's power policy owner. A system power IRP is mapped to a device state
// through the capabilities' DeviceState table (S0 to D0, a sleep to D3 when the table names
// nothing) and turned into a device power IRP of the stack: a query asks the minidriver's
// QueryPower, and its refusal refuses the system's query; a set calls the minidriver's SetPower
// before the bus driver hears of a lower state, and after the bus driver has brought the device
// back to D0.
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
            PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
            if (NT_SUCCESS(status) && dispatch != nullptr &&
                dispatch->QueryCapabilities != nullptr) {
                status = dispatch->QueryCapabilities(device, irp, capabilities);
            }
            if (NT_SUCCESS(status) && capabilities != nullptr) {
                for (int s = 0; s < PowerSystemMaximum; ++s)
                    extension->power_map[s] = capabilities->DeviceState[s];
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

// ---------------------------------------------------------------------------------------------
// Power

struct DevicePowerWait {
    KEVENT done;
    NTSTATUS status;
};

void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io_status) {
    auto* wait = static_cast<DevicePowerWait*>(context);
    wait->status = io_status->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

// A device power IRP the power manager found no pool for is asked for again, this many times at
// most, this far apart: a device left out of its system's state (in D3 while the system works)
// would be lost to its applications until the next sleep.
constexpr int kPowerRequestTries = 10;
constexpr LONGLONG kPowerRequestRetryDelay = -100'000;  // 10 ms, relative, in 100 ns units

// Requests a device power IRP for the device's stack and waits until it is done.
NTSTATUS RequestDevicePower(PKSDEVICE device, UCHAR minor, DEVICE_POWER_STATE state) {
    DevicePowerWait wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    wait.status = STATUS_PENDING;
    POWER_STATE power;
    power.DeviceState = state;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    for (int attempt = 0; attempt < kPowerRequestTries && status == STATUS_INSUFFICIENT_RESOURCES;
         ++attempt) {
        if (attempt != 0) {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            LARGE_INTEGER delay;
            delay.QuadPart = kPowerRequestRetryDelay;
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &delay);
        }
        status = PoRequestPowerIrp(device->PhysicalDeviceObject, minor, power, DevicePowerDone,
                                   &wait, nullptr);
    }
    if (status != STATUS_PENDING) return status;
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    return wait.status;
}

DEVICE_POWER_STATE DeviceStateFor(const platform::KsDeviceExtension* extension,
                                  SYSTEM_POWER_STATE system) {
    const DEVICE_POWER_STATE state = extension->power_map[system];
    if (state != PowerDeviceUnspecified) return state;
    return system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

NTSTATUS PassPowerDown(PDEVICE_OBJECT lower, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

NTSTATUS FinishPower(PIRP irp, NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    return Finish(irp, status);
}

NTSTATUS SystemPower(platform::KsDeviceExtension* extension, PIRP irp) {
    PKSDEVICE device = &extension->device;
    PDEVICE_OBJECT lower = device->NextDeviceObject;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
    if (system <= PowerSystemUnspecified || system >= PowerSystemMaximum)
        return PassPowerDown(lower, irp);
    const DEVICE_POWER_STATE target = DeviceStateFor(extension, system);
    extension->power_system_target = system;
    extension->power_action = stack->Parameters.Power.ShutdownType;
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_POWER:
            if (target != device->DevicePowerState) {
                const NTSTATUS status = RequestDevicePower(device, IRP_MN_QUERY_POWER, target);
                if (!NT_SUCCESS(status)) return FinishPower(irp, status);
            }
            return PassPowerDown(lower, irp);
        case IRP_MN_SET_POWER:
            if (system != PowerSystemWorking) {
                // Going down: the device first, then the system IRP to the bus.
                if (target != device->DevicePowerState)
                    RequestDevicePower(device, IRP_MN_SET_POWER, target);
                device->SystemPowerState = system;
                return PassPowerDown(lower, irp);
            } else {
                // Coming up: the bus first, then the device.
                const NTSTATUS status = ForwardAndWait(lower, irp);
                device->SystemPowerState = system;
                if (target != device->DevicePowerState)
                    RequestDevicePower(device, IRP_MN_SET_POWER, target);
                return FinishPower(irp, status);
            }
        default:
            return PassPowerDown(lower, irp);
    }
}

NTSTATUS DevicePower(platform::KsDeviceExtension* extension, PDEVICE_OBJECT fdo, PIRP irp) {
    PKSDEVICE device = &extension->device;
    const KSDEVICE_DISPATCH* dispatch = device->Descriptor->Dispatch;
    PDEVICE_OBJECT lower = device->NextDeviceObject;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const POWER_STATE state = stack->Parameters.Power.State;
    const DEVICE_POWER_STATE from = device->DevicePowerState;
    const DEVICE_POWER_STATE to = state.DeviceState;
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_POWER: {
            NTSTATUS status = STATUS_SUCCESS;
            if (dispatch != nullptr && dispatch->QueryPower != nullptr) {
                status = dispatch->QueryPower(device, irp, to, from, extension->power_system_target,
                                              device->SystemPowerState, extension->power_action);
            }
            if (!NT_SUCCESS(status)) return FinishPower(irp, status);
            return PassPowerDown(lower, irp);
        }
        case IRP_MN_SET_POWER:
            if (to == from || to <= PowerDeviceUnspecified || to >= PowerDeviceMaximum)
                return PassPowerDown(lower, irp);
            if (to > from) {
                // Leaving power: the minidriver still reaches its device, then the bus suspends.
                if (dispatch != nullptr && dispatch->SetPower != nullptr)
                    dispatch->SetPower(device, irp, to, from);
                device->DevicePowerState = to;
                PoSetPowerState(fdo, DevicePowerState, state);
                return PassPowerDown(lower, irp);
            } else {
                // Returning: the bus resumes the device before the minidriver talks to it.
                const NTSTATUS status = ForwardAndWait(lower, irp);
                // A device the bus could not bring back stays where it was: the minidriver is not
                // told of a power it does not have.
                if (!NT_SUCCESS(status)) return FinishPower(irp, status);
                device->DevicePowerState = to;
                PoSetPowerState(fdo, DevicePowerState, state);
                if (dispatch != nullptr && dispatch->SetPower != nullptr)
                    dispatch->SetPower(device, irp, to, from);
                return FinishPower(irp, status);
            }
        default:
            return PassPowerDown(lower, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* extension = static_cast<platform::KsDeviceExtension*>(fdo->DeviceExtension);
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Power.Type == SystemPowerState)
        return SystemPower(extension, irp);
    return DevicePower(extension, fdo, irp);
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
    driver_object->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver_object->MajorFunction[IRP_MJ_CREATE] = platform::KsDispatchCreate;
    driver_object->MajorFunction[IRP_MJ_CLEANUP] = platform::KsDispatchCleanup;
    driver_object->MajorFunction[IRP_MJ_CLOSE] = platform::KsDispatchClose;
    driver_object->MajorFunction[IRP_MJ_DEVICE_CONTROL] = platform::KsDispatchDeviceControl;
    return STATUS_SUCCESS;
}
