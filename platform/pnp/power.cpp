// The power manager's calls for drivers: device power IRPs on request, passing power IRPs on, and
// the device states a power policy owner reports (into the PnP manager's event log).
#include <memory>

#include "ntddk.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"

namespace {

// What the completion of a requested power IRP hands back to its requester.
struct PowerIrpRequest {
    PDEVICE_OBJECT target;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

// `context` is the PowerIrpRequest made by PoRequestPowerIrp; the unique_ptr takes it over, so it
// is freed on return even when no callback was given.
NTSTATUS RequestedPowerIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    std::unique_ptr<PowerIrpRequest> request(static_cast<PowerIrpRequest*>(context));
    if (request->completion != nullptr) {
        request->completion(request->target, request->minor, request->state, request->context,
                            &irp->IoStatus);
    }
    // Freed only after the callback, which is handed a pointer into this IRP.
    IoFreeIrp(irp);
    // Stops the I/O manager from going on with the completion of an IRP that was just freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device_object, UCHAR minor_function,
                           POWER_STATE power_state, PREQUEST_POWER_COMPLETE completion_function,
                           PVOID context, PIRP* irp_out) {
    if (device_object == nullptr ||
        (minor_function != IRP_MN_QUERY_POWER && minor_function != IRP_MN_SET_POWER)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The IRP starts at the top of the device stack, so that filters attached above get it too;
    // the callback still gets `device_object`.
    PDEVICE_OBJECT top = device_object;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minor_function;
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State = power_state;
    stack->Parameters.Power.ShutdownType = PowerActionNone;
    auto* request =
        new PowerIrpRequest{device_object, minor_function, power_state, completion_function, context};
    // The three TRUEs run the routine on success, error and cancel; without one of them, that
    // outcome would leave the IRP and the request unfreed.
    IoSetCompletionRoutine(irp, RequestedPowerIrpDone, request, TRUE, TRUE, TRUE);
    // Stored before the call, since the IRP may be completed and freed by the time PoCallDriver
    // returns.
    if (irp_out != nullptr) *irp_out = irp;
    PoCallDriver(top, irp);
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device_object, PIRP irp) {
    return IoCallDriver(device_object, irp);
}

void PoStartNextPowerIrp(PIRP) {}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT device_object, POWER_STATE_TYPE type,
                            POWER_STATE state) {
    // For a type other than DevicePowerState nothing is recorded and the given state itself comes
    // back.
    POWER_STATE before = state;
    if (type == DevicePowerState) {
        before.DeviceState =
            platform::Machine::Current().Pnp().NoteDevicePower(device_object, state.DeviceState);
    }
    return before;
}
