// Property and method dispatch from automation tables, the way the streaming class answers
// IOCTL_KS_PROPERTY and IOCTL_KS_METHOD.
//
// The order of the checks is the order in which a caller learns what is wrong: a request too short
// to name anything, a node that is not there, a set that is not there, an item that is not there,
// a request shorter than the item wants, an operation the item does not take, and only then a data
// buffer that is too small (which also answers the size query). No handler runs before all pass.
#include "platform/ks/automation.h"

#include <string>

#include "platform/kernel/verifier.h"
#include "platform/ks/automation_kinds.h"
#include "platform/machine.h"

namespace {

constexpr ULONG kRequestTag = MakePoolTag("KsRq");
constexpr ULONG kDataTag = MakePoolTag("KsDt");

using platform::KsMethodKind;
using platform::KsPropertyKind;

// The request as the caller gave it, after the checks every request passes.
struct Request {
    const UCHAR* request = nullptr;  // the caller's, request_length bytes
    ULONG request_length = 0;
    UCHAR* data = nullptr;  // the caller's, data_length bytes
    ULONG data_length = 0;
    KSIDENTIFIER header{};
    ULONG type = 0;                             // Flags without the TOPOLOGY bit
    const KSAUTOMATION_TABLE* table = nullptr;  // the object's, or the named node's
};

template <typename Kind>
NTSTATUS Parse(PIRP irp, const KSAUTOMATION_TABLE* table, const platform::KsNodes* nodes,
               Request& out) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    out.request = static_cast<const UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    out.request_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    out.data = static_cast<UCHAR*>(irp->UserBuffer);
    out.data_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (out.request == nullptr || out.request_length < sizeof(KSIDENTIFIER))
        return STATUS_INVALID_BUFFER_SIZE;
    if (out.data == nullptr && out.data_length != 0) return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&out.header, out.request, sizeof(KSIDENTIFIER));
    out.type = out.header.Flags & ~Kind::kTopology;
    out.table = table;
    // Without nodes (KsPropertyHandler, KsMethodHandler) the sets given answer whatever the flag.
    if (nodes == nullptr || (out.header.Flags & Kind::kTopology) == 0) return STATUS_SUCCESS;
    if (out.request_length < Kind::kNodeRequestSize) return STATUS_INVALID_BUFFER_SIZE;
    ULONG node_id = 0;
    RtlCopyMemory(&node_id, out.request + offsetof(KSP_NODE, NodeId), sizeof(node_id));
    const KSNODE_DESCRIPTOR* node = nodes->At(node_id);
    if (node == nullptr) return STATUS_NOT_FOUND;
    out.table = node->AutomationTable;
    return STATUS_SUCCESS;
}

// A data buffer shorter than `needed`: an empty one is the size query, answered with
// STATUS_BUFFER_OVERFLOW; one with room for less is too small. Either way the caller learns the
// size in Information.
NTSTATUS CheckDataLength(PIRP irp, const Request& r, ULONG needed) {
    if (r.data_length >= needed) return STATUS_SUCCESS;
    irp->IoStatus.Information = needed;
    return r.data_length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
}

// Pool copies of the request and the data, released when the call is over.
class PrivateCopy {
  public:
    PrivateCopy() = default;
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    ~PrivateCopy() {
        if (request_ != nullptr) ExFreePoolWithTag(request_, kRequestTag);
        if (data_ != nullptr) ExFreePoolWithTag(data_, kDataTag);
    }

    bool Take(const Request& r) {
        request_ = ExAllocatePoolWithTag(NonPagedPoolNx, r.request_length, kRequestTag);
        if (request_ == nullptr) return false;
        RtlCopyMemory(request_, r.request, r.request_length);
        if (r.data_length == 0) return true;
        data_ = ExAllocatePoolWithTag(NonPagedPoolNx, r.data_length, kDataTag);
        if (data_ == nullptr) return false;
        RtlCopyMemory(data_, r.data, r.data_length);
        return true;
    }
    PKSIDENTIFIER request() const { return static_cast<PKSIDENTIFIER>(request_); }
    PVOID data() const { return data_; }

  private:
    PVOID request_ = nullptr;
    PVOID data_ = nullptr;
};

// Runs a handler on private copies with Information preset to `preset`, and gives the caller back
// what the handler reports it wrote.
NTSTATUS CallHandler(PIRP irp, const Request& r, PFNKSHANDLER handler, ULONG_PTR preset,
                     const void* set, const void* item) {
    PrivateCopy copy;
    if (!copy.Take(r)) return STATUS_INSUFFICIENT_RESOURCES;
    irp->Tail.Overlay.DriverContext[0] = const_cast<void*>(set);
    irp->Tail.Overlay.DriverContext[3] = const_cast<void*>(item);
    irp->IoStatus.Information = preset;
    NTSTATUS status = handler(irp, copy.request(), copy.data());
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    if (!NT_SUCCESS(status)) {
        // Only a size answer carries a number back; any other failure wrote nothing.
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL)
            irp->IoStatus.Information = 0;
        return status;
    }
    if (irp->IoStatus.Information > r.data_length) {
        platform::Machine::Current().GetVerifier().Report(
            "a KS handler reported " + std::to_string(irp->IoStatus.Information) +
            " bytes written to a data buffer of " + std::to_string(r.data_length));
        irp->IoStatus.Information = r.data_length;
    }
    if (irp->IoStatus.Information != 0)
        RtlCopyMemory(r.data, copy.data(), irp->IoStatus.Information);
    return status;
}

// Writes `size` bytes of an answer the class makes itself, or asks for room for them.
NTSTATUS Answer(PIRP irp, const Request& r, const void* answer, ULONG size) {
    NTSTATUS status = CheckDataLength(irp, r, size);
    if (!NT_SUCCESS(status)) return status;
    RtlCopyMemory(r.data, answer, size);
    irp->IoStatus.Information = size;
    return STATUS_SUCCESS;
}

// Basic support of an item without a support handler: which of get and set it takes, as a whole
// description or, to a caller that gives just a ULONG, the access flags alone.
NTSTATUS DefaultPropertySupport(PIRP irp, const Request& r, const KSPROPERTY_ITEM& item) {
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = KSPROPERTY_TYPE_BASICSUPPORT;
    if (item.GetPropertyHandler != nullptr) description.AccessFlags |= KSPROPERTY_TYPE_GET;
    if (item.SetPropertyHandler != nullptr) description.AccessFlags |= KSPROPERTY_TYPE_SET;
    description.DescriptionSize = sizeof(description);
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    description.PropTypeSet.Id = VT_ILLEGAL;
    if (r.data_length >= sizeof(ULONG) && r.data_length < sizeof(description))
        return Answer(irp, r, &description.AccessFlags, sizeof(ULONG));
    return Answer(irp, r, &description, sizeof(description));
}

NTSTATUS Property(PIRP irp, const Request& r) {
    const KSPROPERTY_SET* set = platform::KsFindSet<KsPropertyKind>(r.table, &r.header.Set);
    if (set == nullptr) return STATUS_PROPSET_NOT_FOUND;
    if (r.type == KSPROPERTY_TYPE_SETSUPPORT) return STATUS_SUCCESS;
    const KSPROPERTY_ITEM* item = platform::KsFindItem<KsPropertyKind>(*r.table, *set, r.header.Id);
    if (item == nullptr) return STATUS_NOT_FOUND;
    if (r.request_length < item->MinProperty) return STATUS_INVALID_BUFFER_SIZE;
    PFNKSHANDLER handler = nullptr;
    switch (r.type) {
        case KSPROPERTY_TYPE_BASICSUPPORT:
            if (item->SupportHandler == nullptr) return DefaultPropertySupport(irp, r, *item);
            return CallHandler(irp, r, item->SupportHandler, 0, set, item);
        case KSPROPERTY_TYPE_GET:
            handler = item->GetPropertyHandler;
            break;
        case KSPROPERTY_TYPE_SET:
            handler = item->SetPropertyHandler;
            break;
        default:  // relations, serialisation and default values are not modelled
            return STATUS_INVALID_PARAMETER;
    }
    if (handler == nullptr) return STATUS_NOT_FOUND;
    NTSTATUS status = CheckDataLength(irp, r, item->MinData);
    if (!NT_SUCCESS(status)) return status;
    // A get handler that says nothing has written MinData bytes.
    const ULONG_PTR preset = r.type == KSPROPERTY_TYPE_GET ? item->MinData : 0;
    return CallHandler(irp, r, handler, preset, set, item);
}

NTSTATUS Method(PIRP irp, const Request& r) {
    const KSMETHOD_SET* set = platform::KsFindSet<KsMethodKind>(r.table, &r.header.Set);
    if (set == nullptr) return STATUS_PROPSET_NOT_FOUND;
    if (r.type == KSMETHOD_TYPE_SETSUPPORT) return STATUS_SUCCESS;
    const KSMETHOD_ITEM* item = platform::KsFindItem<KsMethodKind>(*r.table, *set, r.header.Id);
    if (item == nullptr) return STATUS_NOT_FOUND;
    if (r.request_length < item->MinMethod) return STATUS_INVALID_BUFFER_SIZE;
    if (r.type == KSMETHOD_TYPE_BASICSUPPORT) {
        if (item->SupportHandler != nullptr)
            return CallHandler(irp, r, item->SupportHandler, 0, set, item);
        return Answer(irp, r, &item->Flags, sizeof(ULONG));
    }
    if (r.type > KSMETHOD_TYPE_SOURCE) return STATUS_INVALID_PARAMETER;
    if (item->MethodHandler == nullptr) return STATUS_NOT_FOUND;
    NTSTATUS status = CheckDataLength(irp, r, item->MinData);
    if (!NT_SUCCESS(status)) return status;
    // A method that fills the buffer is taken to fill all of it unless its handler says less.
    const ULONG_PTR preset = (item->Flags & KSMETHOD_TYPE_READ) != 0 ? r.data_length : 0;
    return CallHandler(irp, r, item->MethodHandler, preset, set, item);
}

template <typename Kind>
NTSTATUS Dispatch(PIRP irp, const KSAUTOMATION_TABLE* table, const platform::KsNodes* nodes,
                  NTSTATUS (*answer)(PIRP, const Request&)) {
    irp->IoStatus.Information = 0;
    Request request;
    NTSTATUS status = Parse<Kind>(irp, table, nodes, request);
    if (!NT_SUCCESS(status)) return status;
    return answer(irp, request);
}

}  // namespace

const KSNODE_DESCRIPTOR* platform::KsNodes::At(ULONG node_id) const {
    if (descriptors == nullptr || node_id >= count) return nullptr;
    const SIZE_T stride =
        descriptor_size > sizeof(KSNODE_DESCRIPTOR) ? descriptor_size : sizeof(KSNODE_DESCRIPTOR);
    return reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(descriptors) +
                                                      node_id * stride);
}

NTSTATUS platform::KsDispatchProperty(PIRP irp, const KSAUTOMATION_TABLE* table,
                                      const KsNodes& nodes) {
    return Dispatch<KsPropertyKind>(irp, table, &nodes, Property);
}

NTSTATUS platform::KsDispatchMethod(PIRP irp, const KSAUTOMATION_TABLE* table,
                                    const KsNodes& nodes) {
    return Dispatch<KsMethodKind>(irp, table, &nodes, Method);
}

NTSTATUS platform::KsDispatchAutomation(PIRP irp, const KSAUTOMATION_TABLE* table,
                                        const KsNodes& nodes) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
            case IOCTL_KS_PROPERTY:
                return KsDispatchProperty(irp, table, nodes);
            case IOCTL_KS_METHOD:
                return KsDispatchMethod(irp, table, nodes);
            default:  // events are not modelled
                break;
        }
    }
    irp->IoStatus.Information = 0;
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS KsPropertyHandler(PIRP irp, ULONG property_sets_count,
                           const KSPROPERTY_SET* property_set) {
    KSAUTOMATION_TABLE table{};
    table.PropertySetsCount = property_sets_count;
    table.PropertySets = property_set;
    return Dispatch<KsPropertyKind>(irp, &table, nullptr, Property);
}

NTSTATUS KsMethodHandler(PIRP irp, ULONG method_sets_count, const KSMETHOD_SET* method_set) {
    KSAUTOMATION_TABLE table{};
    table.MethodSetsCount = method_sets_count;
    table.MethodSets = method_set;
    return Dispatch<KsMethodKind>(irp, &table, nullptr, Method);
}
