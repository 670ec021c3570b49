/*
 * Answers property requests about a filter's pins, topology and component id from its descriptor,
 * its current pin count and the display names in the registry. KsClassFilterTable hands out an
 * automation table; the property dispatch finds the item in it, checks the request and data
 * lengths against MinProperty and MinData, and calls the get handler with private copies of both.
 * Fixed-size handlers rely on those checks and finish in AnswerValue, while items with MinData 0
 * measure their answer and check the room themselves. Handlers leave the bytes written, or the
 * size needed, in IoStatus.Information, which governs the copy back to the caller.
 */
#include "platform/ks/class_properties.h"

#include <optional>
#include <string>

#include "platform/ks/automation.h"
#include "platform/ks/ks_internal.h"
#include "platform/machine.h"
#include "platform/registry/device_interfaces.h"
#include "platform/registry/registry.h"

namespace {

// Handlers get no length argument, so it is read from the stack location again. The dispatcher
// sizes the private data copy from the same field, so this is also the number of bytes a handler
// may write.
ULONG DataLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// Returns null when the IRP leads to no filter; each handler turns that into its own error status.
const KSFILTER_DESCRIPTOR* DescriptorOf(PIRP irp) {
    PKSFILTER filter = KsGetFilterFromIrp(irp);
    return filter == nullptr ? nullptr : filter->Descriptor;
}

// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 84 becomes 91, then
// 88, while 88 stays 88.
ULONG Align8(ULONG size) {
    return (size + 7) & ~7u;
}

// A variable-sized answer of `needed` bytes: an empty buffer is the size query, a short one is
// too small; both learn the size. With `header_alone`, a buffer of exactly a KSMULTIPLE_ITEM
// takes just the header (the caller's way of asking size and count at once).
NTSTATUS Room(PIRP irp, ULONG needed, bool header_alone) {
    const ULONG length = DataLength(irp);
    if (length >= needed) return STATUS_SUCCESS;
    // Success here does not mean the whole answer fits, so a caller that passes header_alone must
    // compare the length again before writing items.
    if (header_alone && length == sizeof(KSMULTIPLE_ITEM)) return STATUS_SUCCESS;
    // The dispatcher keeps Information on a failure only for the two statuses returned below; with
    // another error code the size would be reset to 0.
    irp->IoStatus.Information = needed;
    return length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
}

// A KSMULTIPLE_ITEM list of `count` items: item i is `size(i)` bytes (each starting 8-aligned
// when `align`), written by `write(i, at)`.
template <typename Size, typename Write>
NTSTATUS AnswerList(PIRP irp, PVOID data, ULONG count, bool align, Size size, Write write) {
    // The total covers the header and any padding. Two GUIDs without alignment need 8 + 2 * 16 =
    // 40 bytes: an empty buffer gets STATUS_BUFFER_OVERFLOW and a 20-byte one
    // STATUS_BUFFER_TOO_SMALL, both with 40 in Information.
    ULONG total = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < count; ++i) total += align ? Align8(size(i)) : size(i);
    NTSTATUS status = Room(irp, total, true);
    if (!NT_SUCCESS(status)) return status;
    KSMULTIPLE_ITEM header{total, count};
    RtlCopyMemory(data, &header, sizeof(header));
    // Reached with a short buffer only in the header-alone case. For the 40-byte list above, an
    // 8-byte buffer receives Size 40 and Count 2, and Information says 8 because that is all that
    // was written.
    if (DataLength(irp) < total) {
        irp->IoStatus.Information = sizeof(header);
        return STATUS_SUCCESS;
    }
    auto* at = static_cast<UCHAR*>(data) + sizeof(header);
    for (ULONG i = 0; i < count; ++i) {
        // Must be the same computation as in the sum above, since the room check covered only that
        // total.
        const ULONG bytes = align ? Align8(size(i)) : size(i);
        // Clearing first gives zeros in the alignment padding and in any item that its writer
        // leaves alone, as TopologyNodes does for a node without a type.
        RtlZeroMemory(at, bytes);
        write(i, at);
        at += bytes;
    }
    irp->IoStatus.Information = total;
    return STATUS_SUCCESS;
}

// Makes no length check of its own: the item's MinData must be at least sizeof(T), so that the
// dispatcher has already turned away shorter buffers. A handler that changes its value type needs
// its table entry changed too.
template <typename T>
NTSTATUS AnswerValue(PIRP irp, PVOID data, const T& value) {
    RtlCopyMemory(data, &value, sizeof(value));
    irp->IoStatus.Information = sizeof(value);
    return STATUS_SUCCESS;
}

// A display name from the media categories (what the system's installer wrote there), as a
// zero-terminated UTF-16 string. STATUS_NOT_FOUND when there is none.
NTSTATUS AnswerName(PIRP irp, PVOID data, const GUID* name) {
    if (name == nullptr) return STATUS_NOT_FOUND;
    // Names are stored one key per GUID, under the media categories key, in the value called Name.
    const std::u16string key =
        std::u16string(platform::kMediaCategoriesKey) + u'\\' + platform::GuidText(*name);
    const std::optional<platform::RegistryValue> value =
        platform::Machine::Current().GetRegistry().ReadValue(key, u"Name");
    // A missing value and a value that does not read as a string end the same way, as
    // STATUS_NOT_FOUND.
    const std::optional<std::u16string> text = value ? value->AsString() : std::nullopt;
    if (!text) return STATUS_NOT_FOUND;
    // Counts bytes including the terminator: a four-character name needs (4 + 1) * 2 = 10. The
    // copy below takes the terminator from c_str().
    const ULONG bytes = static_cast<ULONG>((text->size() + 1) * sizeof(WCHAR));
    NTSTATUS status = Room(irp, bytes, false);
    if (!NT_SUCCESS(status)) return status;
    RtlCopyMemory(data, text->c_str(), bytes);
    irp->IoStatus.Information = bytes;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// KSPROPSETID_Pin: every request is a KSP_PIN naming a pin factory of the filter.

const KSPIN_DESCRIPTOR_EX* PinOf(PIRP irp, PKSIDENTIFIER request) {
    // Reading PinId through the cast depends on the item's MinProperty being at least
    // sizeof(KSP_PIN). A missing filter and a pin id without a descriptor both come back as null,
    // which the handlers report as STATUS_INVALID_PARAMETER.
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return nullptr;
    return platform::KsPinDescriptorAt(descriptor, reinterpret_cast<PKSP_PIN>(request)->PinId);
}

// Takes a plain KSPROPERTY request that names no pin, so it must not go through PinOf, which would
// read a PinId the request need not contain.
NTSTATUS PinCTypes(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    return AnswerValue(irp, data, descriptor->PinDescriptorsCount);
}

NTSTATUS PinCInstances(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    // The possible count is the descriptor's fixed limit, while the current one is asked of the
    // filter on each request and so changes as pins come and go.
    KSPIN_CINSTANCES instances{
        pin->InstancesPossible,
        KsFilterGetChildPinCount(KsGetFilterFromIrp(irp),
                                 reinterpret_cast<PKSP_PIN>(request)->PinId)};
    return AnswerValue(irp, data, instances);
}

NTSTATUS PinDataFlow(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return AnswerValue(irp, data, pin->PinDescriptor.DataFlow);
}

NTSTATUS PinCommunication(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return AnswerValue(irp, data, pin->PinDescriptor.Communication);
}

NTSTATUS PinNecessaryInstances(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return AnswerValue(irp, data, pin->InstancesNecessary);
}

NTSTATUS PinCategory(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    // The category is optional in a descriptor, so its absence is reported as not found, apart
    // from the invalid parameter that a bad pin id gets.
    if (pin->PinDescriptor.Category == nullptr) return STATUS_NOT_FOUND;
    return AnswerValue(irp, data, *pin->PinDescriptor.Category);
}

// Falls back to the category's display name when the pin has no name GUID. With neither,
// AnswerName receives null and returns STATUS_NOT_FOUND.
NTSTATUS PinName(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return AnswerName(
        irp, data,
        pin->PinDescriptor.Name != nullptr ? pin->PinDescriptor.Name : pin->PinDescriptor.Category);
}

NTSTATUS PinDataRanges(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& d = pin->PinDescriptor;
    // A null array counts as empty whatever the descriptor's count says, and the answer is then a
    // bare header with Count 0.
    const ULONG count = d.DataRanges != nullptr ? d.DataRangesCount : 0;
    return AnswerList(
        irp, data, count, true, [&](ULONG i) { return d.DataRanges[i]->FormatSize; },
        [&](ULONG i, UCHAR* at) {
            // Ranges are longer than KSDATARANGE when a format adds fields, so FormatSize decides
            // how much is copied. An 84-byte range fills an 88-byte slot whose last 4 bytes stay
            // zero.
            RtlCopyMemory(at, d.DataRanges[i], d.DataRanges[i]->FormatSize);
        });
}

// A pin factory that names no interface or medium has the standard one.
NTSTATUS IdentifierList(PIRP irp, PVOID data, ULONG count, const KSIDENTIFIER* list,
                        const GUID& standard_set) {
    // The remaining fields, Id among them, stay zero. This local can stand in for the pin's list
    // because AnswerList finishes its copying before this function returns.
    KSIDENTIFIER standard{};
    standard.Set = standard_set;
    if (list == nullptr || count == 0) {
        list = &standard;
        count = 1;
    }
    return AnswerList(
        irp, data, count, false, [](ULONG) { return ULONG{sizeof(KSIDENTIFIER)}; },
        [&](ULONG i, UCHAR* at) { RtlCopyMemory(at, &list[i], sizeof(KSIDENTIFIER)); });
}

NTSTATUS PinInterfaces(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return IdentifierList(irp, data, pin->PinDescriptor.InterfacesCount,
                          pin->PinDescriptor.Interfaces, KSINTERFACESETID_Standard);
}

NTSTATUS PinMediums(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    return IdentifierList(irp, data, pin->PinDescriptor.MediumsCount, pin->PinDescriptor.Mediums,
                          KSMEDIUMSETID_Standard);
}

// The caller's ranges follow the KSP_PIN as a KSMULTIPLE_ITEM; for each in turn, each of the pin
// factory's ranges of the same formats (wildcards either side) goes to the pin's intersect
// handler until one does not answer STATUS_NO_MATCH. A pin factory without a handler takes a
// caller's range as its format when it matches one of its own.
NTSTATUS PinDataIntersection(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSPIN_DESCRIPTOR_EX* pin = PinOf(irp, request);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG request_length =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
    // MinProperty for this item is sizeof(KSP_PIN) plus sizeof(KSMULTIPLE_ITEM), so the header can
    // be read before any further length check, and the subtraction from request_length below
    // cannot wrap.
    const UCHAR* list = reinterpret_cast<const UCHAR*>(request) + sizeof(KSP_PIN);
    KSMULTIPLE_ITEM header;
    RtlCopyMemory(&header, list, sizeof(header));
    // Size counts the header itself and is bounded by what the caller really sent; the checks in
    // the loop then need to compare with Size alone.
    if (header.Size < sizeof(header) || header.Size > request_length - sizeof(KSP_PIN))
        return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& d = pin->PinDescriptor;
    const ULONG buffer_size = DataLength(irp);
    ULONG offset = sizeof(header);
    for (ULONG i = 0; i < header.Count; ++i) {
        // Offset never exceeds header.Size at this point, so the difference cannot wrap.
        // FormatSize may be read only after this check has shown that a whole KSDATARANGE is left.
        if (header.Size - offset < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
        auto* caller = reinterpret_cast<PKSDATARANGE>(const_cast<UCHAR*>(list) + offset);
        if (caller->FormatSize < sizeof(KSDATARANGE) || caller->FormatSize > header.Size - offset)
            return STATUS_INVALID_PARAMETER;
        // The caller's list is the outer loop, so its order sets the preference: a later range of
        // the caller is tried only when no range of the pin has settled the earlier one.
        for (ULONG j = 0; d.DataRanges != nullptr && j < d.DataRangesCount; ++j) {
            PKSDATARANGE own = d.DataRanges[j];
            if (!platform::KsFormatsMatch(*own, *caller) &&
                !platform::KsFormatsMatch(*caller, *own)) {
                continue;
            }
            ULONG size = 0;
            NTSTATUS status;
            if (pin->IntersectHandler != nullptr) {
                // On a size query buffer_size is 0 and data is null, so the handler has to report
                // the size it needs through the last argument.
                status = pin->IntersectHandler(KsGetFilterFromIrp(irp), irp,
                                               reinterpret_cast<PKSP_PIN>(request), caller, own,
                                               buffer_size, data, &size);
            } else {
                size = caller->FormatSize;
                status = Room(irp, size, false);
                if (NT_SUCCESS(status)) RtlCopyMemory(data, caller, size);
            }
            // Only STATUS_NO_MATCH moves on to the next pair. Success, a size answer or any other
            // error ends the search at once.
            if (status == STATUS_NO_MATCH) continue;
            // Set for failures as well, so that a size answer from the intersect handler carries
            // the needed size back to the caller.
            irp->IoStatus.Information = size;
            return status;
        }
        // Each range starts on an 8-byte boundary counted from the header: after the 8-byte
        // header, an 84-byte range puts the next one at 8 + 88 = 96.
        offset += Align8(caller->FormatSize);
        // The last range may come without its padding, which takes offset past Size. Leaving here
        // keeps the subtraction at the top of the loop from wrapping.
        if (offset > header.Size) break;
    }
    return STATUS_NO_MATCH;
}

// ---------------------------------------------------------------------------------------------
// KSPROPSETID_Topology

NTSTATUS TopologyCategories(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // As with data ranges, a null array gives an empty list whatever count stands beside it.
    const ULONG count = descriptor->Categories != nullptr ? descriptor->CategoriesCount : 0;
    return AnswerList(
        irp, data, count, false, [](ULONG) { return ULONG{sizeof(GUID)}; },
        [&](ULONG i, UCHAR* at) { RtlCopyMemory(at, &descriptor->Categories[i], sizeof(GUID)); });
}

// Goes through KsNodes::At for its bounds check and its descriptor-size stride; indexing
// NodeDescriptors directly would land wrong when the descriptors are larger than
// KSNODE_DESCRIPTOR.
const KSNODE_DESCRIPTOR* NodeAt(const KSFILTER_DESCRIPTOR* descriptor, ULONG id) {
    return platform::KsNodes{descriptor->NodeDescriptors, descriptor->NodeDescriptorsCount,
                             descriptor->NodeDescriptorSize}
        .At(id);
}

NTSTATUS TopologyNodes(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG count =
        descriptor->NodeDescriptors != nullptr ? descriptor->NodeDescriptorsCount : 0;
    return AnswerList(
        irp, data, count, false, [](ULONG) { return ULONG{sizeof(GUID)}; },
        [&](ULONG i, UCHAR* at) {
            // NodeAt cannot return null here, because the index is below the count and the count
            // is 0 for a null array. A node without a type keeps its slot as a zero GUID, so
            // positions in the list still equal node ids.
            const GUID* type = NodeAt(descriptor, i)->Type;
            if (type != nullptr) RtlCopyMemory(at, type, sizeof(GUID));
        });
}

NTSTATUS TopologyConnections(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG count = descriptor->Connections != nullptr ? descriptor->ConnectionsCount : 0;
    return AnswerList(
        irp, data, count, false, [](ULONG) { return ULONG{sizeof(KSTOPOLOGY_CONNECTION)}; },
        [&](ULONG i, UCHAR* at) {
            RtlCopyMemory(at, &descriptor->Connections[i], sizeof(KSTOPOLOGY_CONNECTION));
        });
}

// Takes the node id from the request's KSP_NODE, which MinProperty guarantees is present. An id
// out of range is an invalid parameter; a node without a name GUID is looked up by its type.
NTSTATUS TopologyName(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const KSNODE_DESCRIPTOR* node =
        NodeAt(descriptor, reinterpret_cast<PKSP_NODE>(request)->NodeId);
    if (node == nullptr) return STATUS_INVALID_PARAMETER;
    return AnswerName(irp, data, node->Name != nullptr ? node->Name : node->Type);
}

// ---------------------------------------------------------------------------------------------
// KSPROPSETID_General

NTSTATUS GeneralComponentId(PIRP irp, PKSIDENTIFIER, PVOID data) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    // A filter without a component id answers not found, even when the table that includes the
    // general set is in use.
    if (descriptor == nullptr || descriptor->ComponentId == nullptr) return STATUS_NOT_FOUND;
    return AnswerValue(irp, data, *descriptor->ComponentId);
}

// id, get, MinProperty, MinData, set, values, relations count, relations, support, serialised
const KSPROPERTY_ITEM kPinItems[] = {
    {KSPROPERTY_PIN_CINSTANCES, PinCInstances, sizeof(KSP_PIN), sizeof(KSPIN_CINSTANCES), nullptr,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_CTYPES, PinCTypes, sizeof(KSPROPERTY), sizeof(ULONG), nullptr, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_PIN_DATAFLOW, PinDataFlow, sizeof(KSP_PIN), sizeof(KSPIN_DATAFLOW), nullptr,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_DATARANGES, PinDataRanges, sizeof(KSP_PIN), 0, nullptr, nullptr, 0, nullptr,
     nullptr, 0},
    {KSPROPERTY_PIN_DATAINTERSECTION, PinDataIntersection,
     sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_INTERFACES, PinInterfaces, sizeof(KSP_PIN), 0, nullptr, nullptr, 0, nullptr,
     nullptr, 0},
    {KSPROPERTY_PIN_MEDIUMS, PinMediums, sizeof(KSP_PIN), 0, nullptr, nullptr, 0, nullptr, nullptr,
     0},
    {KSPROPERTY_PIN_COMMUNICATION, PinCommunication, sizeof(KSP_PIN), sizeof(KSPIN_COMMUNICATION),
     nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_NECESSARYINSTANCES, PinNecessaryInstances, sizeof(KSP_PIN), sizeof(ULONG),
     nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_CATEGORY, PinCategory, sizeof(KSP_PIN), sizeof(GUID), nullptr, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_PIN_NAME, PinName, sizeof(KSP_PIN), 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
// MinData is 0 throughout because these answers vary in size: the dispatcher lets every buffer
// through, and Room answers the size query. Only the name item needs the longer KSP_NODE request.
const KSPROPERTY_ITEM kTopologyItems[] = {
    {KSPROPERTY_TOPOLOGY_CATEGORIES, TopologyCategories, sizeof(KSPROPERTY), 0, nullptr, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_TOPOLOGY_NODES, TopologyNodes, sizeof(KSPROPERTY), 0, nullptr, nullptr, 0, nullptr,
     nullptr, 0},
    {KSPROPERTY_TOPOLOGY_CONNECTIONS, TopologyConnections, sizeof(KSPROPERTY), 0, nullptr, nullptr,
     0, nullptr, nullptr, 0},
    {KSPROPERTY_TOPOLOGY_NAME, TopologyName, sizeof(KSP_NODE), 0, nullptr, nullptr, 0, nullptr,
     nullptr, 0},
};
// The answer has a fixed size, so MinData carries the whole length check for GeneralComponentId.
const KSPROPERTY_ITEM kGeneralItems[] = {
    {KSPROPERTY_GENERAL_COMPONENTID, GeneralComponentId, sizeof(KSPROPERTY), sizeof(KSCOMPONENTID),
     nullptr, nullptr, 0, nullptr, nullptr, 0},
};

// set, items count, items, fast I/O count, fast I/O items
const KSPROPERTY_SET kClassSets[] = {
    {&KSPROPSETID_Pin, RTL_NUMBER_OF(kPinItems), kPinItems, 0, nullptr},
    {&KSPROPSETID_Topology, RTL_NUMBER_OF(kTopologyItems), kTopologyItems, 0, nullptr},
    {&KSPROPSETID_General, RTL_NUMBER_OF(kGeneralItems), kGeneralItems, 0, nullptr},  // last
};

// The same sets, with and without the general set at the end.
const KSAUTOMATION_TABLE kWithComponentId = {RTL_NUMBER_OF(kClassSets),
                                             sizeof(KSPROPERTY_ITEM),
                                             kClassSets,
                                             0,
                                             0,
                                             nullptr,
                                             0,
                                             0,
                                             nullptr,
                                             nullptr};
// The count of 2 instead of 3 makes KsFindSet stop before the general set, so a request for it
// gets STATUS_PROPSET_NOT_FOUND. This works only while that set stays last in kClassSets; a new
// set has to go before it.
const KSAUTOMATION_TABLE kWithoutComponentId = {RTL_NUMBER_OF(kClassSets) - 1,
                                                sizeof(KSPROPERTY_ITEM),
                                                kClassSets,
                                                0,
                                                0,
                                                nullptr,
                                                0,
                                                0,
                                                nullptr,
                                                nullptr};

}  // namespace

// Both tables are constants with static lifetime that share one set array, so the caller may keep
// the pointer and must not free it.
const KSAUTOMATION_TABLE* platform::KsClassFilterTable(bool with_component_id) {
    return with_component_id ? &kWithComponentId : &kWithoutComponentId;
}
