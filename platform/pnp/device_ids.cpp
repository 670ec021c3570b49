#include "platform/pnp/device_ids.h"

#include <functional>
#include <optional>

namespace platform {

namespace {

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PnpAnswer SendStackIrp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                       const std::function<void(IO_STACK_LOCATION&)>& fill) {
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    // The PnP and power managers' requests come from must-succeed memory on Windows: a removal
    // or a sleep cannot be skipped for want of a few bytes. A low-resource simulation fails single allocations, so
    // asking again is enough.
    PIRP irp = nullptr;
    for (int attempt = 0; irp == nullptr && attempt < 16; ++attempt)
        irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    fill(*stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const PnpAnswer answer{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    return answer;
}

namespace {

// One id as the bus gives it (for a list, its first string); the bus's pool string is freed here.
std::optional<std::u16string> QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type) {
    const PnpAnswer answer = SendPnpIrp(pdo, IRP_MN_QUERY_ID, [&](IO_STACK_LOCATION& stack) {
        stack.Parameters.QueryId.IdType = type;
    });
    auto* text = reinterpret_cast<WCHAR*>(answer.information);
    if (!NT_SUCCESS(answer.status) || text == nullptr) return std::nullopt;
    std::u16string id(text);
    ExFreePool(text);
    return id;
}

}  // namespace

std::u16string QueryInstancePath(PDEVICE_OBJECT pdo) {
    std::optional<std::u16string> device = QueryId(pdo, BusQueryDeviceID);
    std::optional<std::u16string> instance = QueryId(pdo, BusQueryInstanceID);
    if (!device || !instance || device->empty() || instance->empty()) return {};
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    const PnpAnswer answer = SendPnpIrp(pdo, IRP_MN_QUERY_CAPABILITIES, [&](IO_STACK_LOCATION& stack) {
        stack.Parameters.DeviceCapabilities.Capabilities = &capabilities;
    });
    if (!NT_SUCCESS(answer.status) || !capabilities.UniqueID) {
        *instance = std::u16string(kRootHubIdPrefix) + u'&' + *instance;
    }
    return *device + u'\\' + *instance;
}

}  // namespace platform
