// The BDA support library: what a BDA minidriver gets from the layer between it and the streaming
// class. A filter factory created here carries its template; every filter of it answers the
// topology property set from that template and takes the default CREATE_TOPOLOGY method, merged
// under the filter's own automation (an item of the minidriver's wins). A filter that called
// BdaInitFilter keeps its change state and the topology created between its pin pairs in pool.
//
// Statuses, where the library has to pick one: a filter without BDA state (no BdaInitFilter, or
// after BdaUninitFilter) is STATUS_INVALID_DEVICE_REQUEST; a node type the template does not have
// is STATUS_INVALID_PARAMETER; a pin pair the template does not pair, or a node that does not lie
// between the pair, is STATUS_NOT_FOUND.
#include "bdasup.h"
#include "platform/bda/bda_internal.h"
#include "platform/ks/automation.h"
#include "platform/ks/ks_internal.h"

namespace {

constexpr ULONG kFactoryTag = MakePoolTag("BdaF");
constexpr ULONG kFilterTag = MakePoolTag("BdaS");

// What the library keeps with a filter factory, in the factory's bag. The table comes first: it is
// the class automation the library gives the factory, and the factory hands it back.
struct FactoryRecord {
    KSAUTOMATION_TABLE filter_table;  // the library's sets under the minidriver's
    const BDA_FILTER_TEMPLATE* filter_template;
};

// What the library keeps with a filter between BdaInitFilter and BdaUninitFilter: one allocation,
// the flags of the pin pairings behind the header.
struct FilterState {
    const BDA_FILTER_TEMPLATE* filter_template;
    BDA_CHANGE_STATE change_state;
    ULONG pair_count;
    BOOLEAN topology_created[1];  // pair_count entries, one per pin pairing of the template
};

// ---------------------------------------------------------------------------------------------
// Where the records hang: the class's slots of the factory and of the filter.

const FactoryRecord* RecordOf(PKSFILTERFACTORY factory) {
    if (factory == nullptr) return nullptr;
    return reinterpret_cast<const FactoryRecord*>(
        platform::KsFilterFactoryGetClassAutomation(factory));
}

FilterState* StateOf(PKSFILTER filter) {
    if (filter == nullptr) return nullptr;
    return static_cast<FilterState*>(platform::KsFilterGetBdaContext(filter));
}

// The template a filter answers from: its own (BdaInitFilter), else its factory's.
const BDA_FILTER_TEMPLATE* TemplateOf(PKSFILTER filter) {
    if (const FilterState* state = StateOf(filter); state != nullptr) return state->filter_template;
    const FactoryRecord* record = RecordOf(KsFilterGetParentFilterFactory(filter));
    return record == nullptr ? nullptr : record->filter_template;
}

const KSFILTER_DESCRIPTOR* DescriptorOf(PIRP irp) {
    const BDA_FILTER_TEMPLATE* filter_template = TemplateOf(KsGetFilterFromIrp(irp));
    return filter_template == nullptr ? nullptr : filter_template->pFilterDescriptor;
}

// ---------------------------------------------------------------------------------------------
// Answers: arrays with the size query as the streaming class answers it.

ULONG DataLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// Information says `needed` either way; an empty buffer asks for the size (a warning), a buffer
// with room for less is too small.
NTSTATUS CheckRoom(PIRP irp, ULONG needed) {
    irp->IoStatus.Information = needed;
    const ULONG length = DataLength(irp);
    if (length >= needed) return STATUS_SUCCESS;
    return length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
}

platform::KsNodes NodesOf(const KSFILTER_DESCRIPTOR& descriptor) {
    return platform::KsNodes{descriptor.NodeDescriptors, descriptor.NodeDescriptorsCount,
                             descriptor.NodeDescriptorSize};
}

// 0, 1, ..., count - 1: node types are node numbers and pin types pin factory ids.
NTSTATUS AnswerIndices(PIRP irp, ULONG count, ULONG* out) {
    NTSTATUS status = CheckRoom(irp, count * sizeof(ULONG));
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count; ++i) out[i] = i;
    return STATUS_SUCCESS;
}

// The set GUIDs of a node's table, of properties or of methods. Events are not modelled: their
// sets are opaque to the platform, and a node answers an empty list.
enum class SetKind { kProperties, kMethods, kEvents };

NTSTATUS AnswerNodeSets(PIRP irp, PKSP_NODE request, GUID* out, SetKind kind) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const KSNODE_DESCRIPTOR* node = NodesOf(*descriptor).At(request->NodeId);
    if (node == nullptr) return STATUS_INVALID_PARAMETER;
    const KSAUTOMATION_TABLE* table = node->AutomationTable;
    ULONG count = 0;
    if (table != nullptr && kind == SetKind::kProperties && table->PropertySets != nullptr)
        count = table->PropertySetsCount;
    if (table != nullptr && kind == SetKind::kMethods && table->MethodSets != nullptr)
        count = table->MethodSetsCount;
    NTSTATUS status = CheckRoom(irp, count * sizeof(GUID));
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count; ++i) {
        const GUID* set =
            kind == SetKind::kProperties ? table->PropertySets[i].Set : table->MethodSets[i].Set;
        out[i] = set != nullptr ? *set : GUID{};
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Which pin controls a node: walk the connections from the input pin to the output pin; a node
// met before the walk crosses a topology joint is on the input side, one after it on the output
// side.

bool IsJoint(const BDA_PIN_PAIRING& pairing, ULONG connection) {
    if (pairing.pTopologyJoints == nullptr) return false;
    for (ULONG j = 0; j < pairing.ulcTopologyJoints; ++j)
        if (pairing.pTopologyJoints[j] == connection) return true;
    return false;
}

// Searches a path from (node, pin side) to the output pin through at most `depth` more
// connections; on the path it notes whether `target` was met and on which side of a joint.
struct PathSearch {
    const KSFILTER_DESCRIPTOR& descriptor;
    const BDA_PIN_PAIRING& pairing;
    ULONG target;

    // Returns true when the output pin is reached from `from_node`; `*controller` is then the
    // controlling pin if `target` lay on the way (KSFILTER_NODE when it did not).
    bool Walk(ULONG from_node, ULONG from_pin, bool past_joint, ULONG depth,
              ULONG* controller) const {
        if (depth == 0) return false;  // longer than the connection table: a loop
        for (ULONG c = 0; c < descriptor.ConnectionsCount; ++c) {
            const KSTOPOLOGY_CONNECTION& link = descriptor.Connections[c];
            if (link.FromNode != from_node) continue;
            if (from_node == KSFILTER_NODE && link.FromNodePin != from_pin) continue;
            const bool past = past_joint || IsJoint(pairing, c);
            if (link.ToNode == KSFILTER_NODE) {
                if (link.ToNodePin != pairing.ulOutputPin) continue;
                *controller = KSFILTER_NODE;
                return true;
            }
            if (!Walk(link.ToNode, 0, past, depth - 1, controller)) continue;
            if (link.ToNode == target)
                *controller = past ? pairing.ulOutputPin : pairing.ulInputPin;
            return true;
        }
        return false;
    }
};

const BDA_PIN_PAIRING* FindPairing(const BDA_FILTER_TEMPLATE& filter_template, ULONG input_pin,
                                   ULONG output_pin, ULONG* index) {
    if (filter_template.pPinPairs == nullptr) return nullptr;
    for (ULONG i = 0; i < filter_template.ulcPinPairs; ++i) {
        const BDA_PIN_PAIRING& pairing = filter_template.pPinPairs[i];
        if (pairing.ulInputPin != input_pin || pairing.ulOutputPin != output_pin) continue;
        if (index != nullptr) *index = i;
        return &pairing;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The library's own automation, published for every filter of a factory it created.

// A table slot for one of the library's typed handlers.
template <typename Request, typename Data, NTSTATUS (*Handler)(PIRP, Request*, Data*)>
NTSTATUS Item(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    return Handler(irp, reinterpret_cast<Request*>(request), static_cast<Data*>(data));
}

// The lists take any buffer (MinData 0) and answer the size query themselves. The node requests
// are a KSP_NODE without the TOPOLOGY flag: the set is the filter's, NodeId names a node type.
// id, get, MinProperty, MinData, set, values, relations count, relations, support, serialised
const KSPROPERTY_ITEM kTopologyItems[] = {
    {KSPROPERTY_BDA_NODE_TYPES, Item<KSPROPERTY, ULONG, BdaPropertyNodeTypes>, sizeof(KSPROPERTY),
     0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_PIN_TYPES, Item<KSPROPERTY, ULONG, BdaPropertyPinTypes>, sizeof(KSPROPERTY), 0,
     nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_TEMPLATE_CONNECTIONS,
     Item<KSPROPERTY, BDA_TEMPLATE_CONNECTION, BdaPropertyTemplateConnections>, sizeof(KSPROPERTY),
     0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_NODE_METHODS, Item<KSP_NODE, GUID, BdaPropertyNodeMethods>, sizeof(KSP_NODE), 0,
     nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_NODE_PROPERTIES, Item<KSP_NODE, GUID, BdaPropertyNodeProperties>,
     sizeof(KSP_NODE), 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_NODE_EVENTS, Item<KSP_NODE, GUID, BdaPropertyNodeEvents>, sizeof(KSP_NODE), 0,
     nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_CONTROLLING_PIN_ID,
     Item<KSP_BDA_NODE_PIN, ULONG, BdaPropertyGetControllingPinId>, sizeof(KSP_BDA_NODE_PIN),
     sizeof(ULONG), nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_NODE_DESCRIPTORS,
     Item<KSPROPERTY, BDA_NODE_DESCRIPTOR, BdaPropertyNodeDescriptors>, sizeof(KSPROPERTY), 0,
     nullptr, nullptr, 0, nullptr, nullptr, 0},
};

// id, handler, MinMethod, MinData, support, flags
const KSMETHOD_ITEM kConfigurationItems[] = {
    {KSMETHOD_BDA_CREATE_TOPOLOGY, BdaMethodCreateTopology, sizeof(KSM_BDA_PIN_PAIR), 0, nullptr,
     KSMETHOD_TYPE_WRITE},
};

const KSPROPERTY_SET kLibraryPropertySets[] = {
    {&KSPROPSETID_BdaTopology, RTL_NUMBER_OF(kTopologyItems), kTopologyItems, 0, nullptr},
};
const KSMETHOD_SET kLibraryMethodSets[] = {
    {&KSMETHODSETID_BdaDeviceConfiguration, RTL_NUMBER_OF(kConfigurationItems), kConfigurationItems,
     0, nullptr},
};
const KSAUTOMATION_TABLE kLibraryTable = {RTL_NUMBER_OF(kLibraryPropertySets),
                                          sizeof(KSPROPERTY_ITEM),
                                          kLibraryPropertySets,
                                          RTL_NUMBER_OF(kLibraryMethodSets),
                                          sizeof(KSMETHOD_ITEM),
                                          kLibraryMethodSets,
                                          0,
                                          0,
                                          nullptr,
                                          nullptr};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter factories.

NTSTATUS BdaCreateFilterFactoryEx(PKSDEVICE device,
                                  const KSFILTER_DESCRIPTOR* initial_filter_descriptor,
                                  const BDA_FILTER_TEMPLATE* bda_filter_template,
                                  PKSFILTERFACTORY* filter_factory) {
    if (filter_factory != nullptr) *filter_factory = nullptr;
    if (device == nullptr || initial_filter_descriptor == nullptr || bda_filter_template == nullptr)
        return STATUS_INVALID_PARAMETER;
    PKSFILTERFACTORY factory = nullptr;
    NTSTATUS status =
        KsCreateFilterFactory(device->FunctionalDeviceObject, initial_filter_descriptor, nullptr,
                              nullptr, 0, nullptr, nullptr, &factory);
    if (!NT_SUCCESS(status)) return status;
    // From here on everything lives in the factory's bag: a failure leaves a factory without the
    // library's sets, which goes with the device (the class publishes no way to delete it).
    // The minidriver's table is table b: where it lists an item of the library's sets, it wins.
    PKSAUTOMATION_TABLE merged = nullptr;
    status = KsMergeAutomationTables(&merged, &kLibraryTable,
                                     initial_filter_descriptor->AutomationTable, factory->Bag);
    if (!NT_SUCCESS(status)) return status;
    auto* record = static_cast<FactoryRecord*>(platform::KsBagAllocate(
        static_cast<platform::KsBag*>(factory->Bag), sizeof(FactoryRecord), kFactoryTag));
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record->filter_table = *merged;
    record->filter_template = bda_filter_template;
    status = platform::KsFilterFactorySetClassAutomation(factory, &record->filter_table);
    if (!NT_SUCCESS(status)) return status;
    if (filter_factory != nullptr) *filter_factory = factory;
    return STATUS_SUCCESS;
}

NTSTATUS BdaCreateFilterFactory(PKSDEVICE device,
                                const KSFILTER_DESCRIPTOR* initial_filter_descriptor,
                                const BDA_FILTER_TEMPLATE* bda_filter_template) {
    return BdaCreateFilterFactoryEx(device, initial_filter_descriptor, bda_filter_template,
                                    nullptr);
}

NTSTATUS BdaFilterFactoryUpdateCacheData(PKSFILTERFACTORY filter_factory,
                                         const KSFILTER_DESCRIPTOR* filter_descriptor) {
    return KsFilterFactoryUpdateCacheData(filter_factory, filter_descriptor);
}

// ---------------------------------------------------------------------------------------------
// Per-filter state.

NTSTATUS BdaInitFilter(PKSFILTER filter, const BDA_FILTER_TEMPLATE* bda_filter_template) {
    if (filter == nullptr) return STATUS_INVALID_PARAMETER;
    if (bda_filter_template == nullptr) bda_filter_template = TemplateOf(filter);
    if (bda_filter_template == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG pairs =
        bda_filter_template->pPinPairs != nullptr ? bda_filter_template->ulcPinPairs : 0;
    const SIZE_T size =
        offsetof(FilterState, topology_created) + (pairs == 0 ? 1 : pairs) * sizeof(BOOLEAN);
    auto* state =
        static_cast<FilterState*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kFilterTag));
    if (state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(state, size);
    state->filter_template = bda_filter_template;
    state->change_state = BDA_CHANGES_COMPLETE;
    state->pair_count = pairs;
    // A second init starts the filter afresh rather than leaking the first state.
    BdaUninitFilter(filter);
    platform::KsFilterSetBdaContext(filter, state);
    return STATUS_SUCCESS;
}

NTSTATUS BdaUninitFilter(PKSFILTER filter) {
    if (filter == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID state = platform::KsFilterGetBdaContext(filter);
    platform::KsFilterSetBdaContext(filter, nullptr);
    if (state != nullptr) ExFreePoolWithTag(state, kFilterTag);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Change synchronisation. Start opens a change set, commit closes it; check finds nothing wrong
// with the changes the library knows of (it tracks none of a minidriver's properties).

namespace {

NTSTATUS StateOfIrp(PIRP irp, FilterState** state) {
    *state = StateOf(KsGetFilterFromIrp(irp));
    return *state == nullptr ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
}

NTSTATUS SetChangeState(PIRP irp, BDA_CHANGE_STATE change_state) {
    FilterState* state = nullptr;
    NTSTATUS status = StateOfIrp(irp, &state);
    if (!NT_SUCCESS(status)) return status;
    state->change_state = change_state;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BdaStartChanges(PIRP irp) {
    return SetChangeState(irp, BDA_CHANGES_PENDING);
}

NTSTATUS BdaCheckChanges(PIRP irp) {
    FilterState* state = nullptr;
    return StateOfIrp(irp, &state);
}

NTSTATUS BdaCommitChanges(PIRP irp) {
    return SetChangeState(irp, BDA_CHANGES_COMPLETE);
}

NTSTATUS BdaGetChangeState(PIRP irp, PBDA_CHANGE_STATE change_state) {
    if (change_state == nullptr) return STATUS_INVALID_PARAMETER;
    FilterState* state = nullptr;
    NTSTATUS status = StateOfIrp(irp, &state);
    if (!NT_SUCCESS(status)) return status;
    *change_state = state->change_state;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Topology creation.

NTSTATUS BdaMethodCreateTopology(PIRP irp, PKSMETHOD method, PVOID) {
    if (method == nullptr) return STATUS_INVALID_PARAMETER;
    PKSFILTER filter = KsGetFilterFromIrp(irp);
    if (filter == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const auto* pair = reinterpret_cast<const KSM_BDA_PIN_PAIR*>(method);
    return BdaCreateTopology(filter, pair->InputPinId, pair->OutputPinId);
}

NTSTATUS BdaCreateTopology(PKSFILTER filter, ULONG input_pin_id, ULONG output_pin_id) {
    FilterState* state = StateOf(filter);
    if (state == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG index = 0;
    if (FindPairing(*state->filter_template, input_pin_id, output_pin_id, &index) == nullptr ||
        index >= state->pair_count)
        return STATUS_NOT_FOUND;
    state->topology_created[index] = TRUE;
    return STATUS_SUCCESS;
}

bool platform::BdaTopologyCreated(PKSFILTER filter, ULONG input_pin_id, ULONG output_pin_id) {
    const FilterState* state = StateOf(filter);
    if (state == nullptr) return false;
    ULONG index = 0;
    if (FindPairing(*state->filter_template, input_pin_id, output_pin_id, &index) == nullptr)
        return false;
    return index < state->pair_count && state->topology_created[index] != FALSE;
}

bool platform::BdaChangesPending(PKSFILTER filter) {
    const FilterState* state = StateOf(filter);
    return state != nullptr && state->change_state == BDA_CHANGES_PENDING;
}

// ---------------------------------------------------------------------------------------------
// Topology properties.

NTSTATUS BdaPropertyNodeTypes(PIRP irp, PKSPROPERTY, ULONG* node_types) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG count =
        descriptor->NodeDescriptors != nullptr ? descriptor->NodeDescriptorsCount : 0;
    return AnswerIndices(irp, count, node_types);
}

NTSTATUS BdaPropertyPinTypes(PIRP irp, PKSPROPERTY, ULONG* pin_types) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG count = descriptor->PinDescriptors != nullptr ? descriptor->PinDescriptorsCount : 0;
    return AnswerIndices(irp, count, pin_types);
}

// Node types are node numbers and pin types pin factory ids, so a connection of the template
// reads the same by types as by numbers; the filter's ends keep KSFILTER_NODE.
NTSTATUS BdaPropertyTemplateConnections(PIRP irp, PKSPROPERTY,
                                        BDA_TEMPLATE_CONNECTION* connections) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG count = descriptor->Connections != nullptr ? descriptor->ConnectionsCount : 0;
    NTSTATUS status = CheckRoom(irp, count * sizeof(BDA_TEMPLATE_CONNECTION));
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count; ++i) {
        const KSTOPOLOGY_CONNECTION& link = descriptor->Connections[i];
        connections[i] = {link.FromNode, link.FromNodePin, link.ToNode, link.ToNodePin};
    }
    return STATUS_SUCCESS;
}

NTSTATUS BdaPropertyNodeMethods(PIRP irp, PKSP_NODE property, GUID* method_sets) {
    return AnswerNodeSets(irp, property, method_sets, SetKind::kMethods);
}

NTSTATUS BdaPropertyNodeProperties(PIRP irp, PKSP_NODE property, GUID* property_sets) {
    return AnswerNodeSets(irp, property, property_sets, SetKind::kProperties);
}

NTSTATUS BdaPropertyNodeEvents(PIRP irp, PKSP_NODE property, GUID* event_sets) {
    return AnswerNodeSets(irp, property, event_sets, SetKind::kEvents);
}

NTSTATUS BdaPropertyGetControllingPinId(PIRP irp, PKSP_BDA_NODE_PIN property, PULONG pin_id) {
    const BDA_FILTER_TEMPLATE* filter_template = TemplateOf(KsGetFilterFromIrp(irp));
    if (filter_template == nullptr || filter_template->pFilterDescriptor == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    const KSFILTER_DESCRIPTOR& descriptor = *filter_template->pFilterDescriptor;
    if (NodesOf(descriptor).At(property->ulNodeType) == nullptr) return STATUS_INVALID_PARAMETER;
    const BDA_PIN_PAIRING* pairing =
        FindPairing(*filter_template, property->ulInputPinId, property->ulOutputPinId, nullptr);
    if (pairing == nullptr || descriptor.Connections == nullptr) return STATUS_NOT_FOUND;
    NTSTATUS status = CheckRoom(irp, sizeof(ULONG));
    if (!NT_SUCCESS(status)) return status;
    const PathSearch search{descriptor, *pairing, property->ulNodeType};
    ULONG controller = KSFILTER_NODE;
    if (!search.Walk(KSFILTER_NODE, pairing->ulInputPin, false, descriptor.ConnectionsCount + 1,
                     &controller) ||
        controller == KSFILTER_NODE) {
        irp->IoStatus.Information = 0;
        return STATUS_NOT_FOUND;
    }
    *pin_id = controller;
    return STATUS_SUCCESS;
}

NTSTATUS BdaPropertyNodeDescriptors(PIRP irp, PKSPROPERTY, BDA_NODE_DESCRIPTOR* node_descriptors) {
    const KSFILTER_DESCRIPTOR* descriptor = DescriptorOf(irp);
    if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const platform::KsNodes nodes = NodesOf(*descriptor);
    const ULONG count = descriptor->NodeDescriptors != nullptr ? nodes.count : 0;
    NTSTATUS status = CheckRoom(irp, count * sizeof(BDA_NODE_DESCRIPTOR));
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count; ++i) {
        const KSNODE_DESCRIPTOR* node = nodes.At(i);
        node_descriptors[i].ulBdaNodeType = i;
        node_descriptors[i].guidFunction = node->Type != nullptr ? *node->Type : GUID{};
        node_descriptors[i].guidName = node->Name != nullptr ? *node->Name : GUID{};
    }
    return STATUS_SUCCESS;
}
