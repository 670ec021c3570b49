// The filter's life and its methods: the factory made at Start, Create and Close of each filter,
// the change-sync methods handed to the BDA support library, and the topology method.
//
// The driver keeps no change tracking of its own: every tuning property takes effect when it is
// set, and the change-sync methods only report what the library keeps.
#include "filter/filter.h"
#include "filter/node_property.h"

#include "device/device.h"
#include "device/device_context.h"
#include "filter/request.h"

NTSTATUS CreateFilterFactory(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    // A Start after a Stop finds the factory of the first Start still there (it lives until
    // Remove): it is taken again, not made twice.
    PKSFILTERFACTORY factory = KsDeviceGetFirstChildFilterFactory(device);
    if (factory == nullptr) {
        NTSTATUS status =
            BdaCreateFilterFactoryEx(device, &FilterDescriptor, &BdaFilterTemplate, &factory);
        if (!NT_SUCCESS(status)) return status;
        if (factory == nullptr) return STATUS_SUCCESS;
    }
    // What a graph reads without creating a filter; the filter works without it, so its status
    // changes nothing.
    BdaFilterFactoryUpdateCacheData(factory, BdaFilterTemplate.pFilterDescriptor);
    context->PidCount = 0;
    context->PidFilterEnabled = 0;
    return STATUS_SUCCESS;
}

PKSDEVICE DeviceOfRequest(PIRP irp) {
    PKSDEVICE device = nullptr;
    if (PKSPIN pin = KsGetPinFromIrp(irp)) {
        device = KsGetDevice(pin);
    } else if (PKSFILTER filter = KsGetFilterFromIrp(irp)) {
        device = KsGetDevice(filter);
    }
    if (device == nullptr || GetDeviceContext(device) == nullptr) return nullptr;
    return device;
}

NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
    PKSDEVICE device = KsGetDevice(filter);
    // The filter's pins start with this Context: the antenna pin, whose Create does nothing,
    // finds its receiver through it.
    filter->Context = device;
    if (device == nullptr || GetDeviceContext(device) == nullptr)
        return STATUS_DEVICE_NOT_CONNECTED;
    DeviceContext* context = GetDeviceContext(device);
    // The receiver has one set of tuning state (frequency, region switch, PID table) and one
    // tuner: one graph at a time owns it. A filter's create and close change that state, so they
    // take the tune lock, which every tune holds too.
    TuningLock lock(context);
    if (context->Filter != nullptr) return STATUS_DEVICE_BUSY;
    context->Filter = filter;

    NTSTATUS status = BdaInitFilter(filter, &BdaFilterTemplate);
    if (status != STATUS_SUCCESS) {
        DebugTrace(device, "Failed to initialise filter", static_cast<ULONG>(status));
        // The class frees a filter whose Create failed: the record must not keep naming it.
        context->Filter = nullptr;
        return status;
    }

    // Every filter starts with no PID mapped; what an earlier filter mapped is gone, and so is
    // its switch: left on over an empty table, the next run would stream nothing at all.
    for (ULONG entry = 0; entry < PID_TABLE_SIZE; ++entry) context->PidTable[entry] = PID_SLOT_FREE;
    context->PidCount = 0;
    context->PidFilterEnabled = 0;
    return STATUS_SUCCESS;
}

NTSTATUS FilterClose(PKSFILTER filter, PIRP) {
    // The filter goes whatever the library says about its own state.
    BdaUninitFilter(filter);
    auto device = static_cast<PKSDEVICE>(filter->Context);
    if (device == nullptr || GetDeviceContext(device) == nullptr) return STATUS_SUCCESS;
    DeviceContext* context = GetDeviceContext(device);
    TuningLock lock(context);
    // A filter refused at its create owns nothing.
    if (context->Filter != filter) return STATUS_SUCCESS;
    // A graph that switched the region mapping off did so for its own run only.
    context->RegionMappingEnabled = 1;
    context->Filter = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS StartChanges(PIRP irp, PKSIDENTIFIER, PVOID) {
    return BdaStartChanges(irp);
}

NTSTATUS CheckChanges(PIRP irp, PKSIDENTIFIER, PVOID) {
    return BdaCheckChanges(irp);
}

NTSTATUS CommitChanges(PIRP irp, PKSIDENTIFIER, PVOID) {
    return BdaCommitChanges(irp);
}

NTSTATUS GetChangeState(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // The item asks for no data (MinData 0), but the answer is a ULONG: a caller that gives no
    // room for it learns the size instead of having it written past its buffer.
    if (DataLength(irp) < sizeof(ULONG)) return RefuseShortData(irp, sizeof(ULONG));
    BDA_CHANGE_STATE state = BDA_CHANGES_COMPLETE;
    NTSTATUS status = BdaGetChangeState(irp, &state);
    if (!NT_SUCCESS(status)) return status;
    const ULONG answer = state == BDA_CHANGES_PENDING ? BDA_CHANGES_PENDING : BDA_CHANGES_COMPLETE;
    RtlCopyMemory(data, &answer, sizeof(answer));
    irp->IoStatus.Information = sizeof(answer);
    return status;
}

NTSTATUS CreateTopology(PIRP irp, PKSIDENTIFIER method, PVOID data) {
    // The request is a KSM_BDA_PIN_PAIR (the item's MinMethod): the library joins the two pins.
    return BdaMethodCreateTopology(irp, method, data);
}
