/*
 * Finds a tuner filter listed under two BDA device categories, opens it, and carries KS property
 * and method requests to it over that one handle. Graph::Open has to succeed first, since the
 * request methods all go through the handle it stores. Answers of unknown size come back from
 * GetSized as raw bytes, which the helpers at the top copy into typed vectors or text.
 * Graph::Enumerate combines these into a Topology and depends on its own order: the pins supply
 * the input and output pair, and both node lists must be read before the questions about single
 * nodes.
 */
#include "host/graph.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bdasup.h"
#include "host/tuner_private.h"
#include "platform/ks/ks_user.h"
#include "platform/machine.h"

namespace vesk::host {

namespace {

// A list answer is a KSMULTIPLE_ITEM and then Count items; each item of a data-range list starts
// on an 8-byte boundary.
constexpr size_t kRangeAlignment = 8;

// For answers that are a bare array with no header, so the count comes from the byte length alone.
// The bytes are copied rather than cast, because a byte buffer makes no promise of T's alignment.
template <typename T>
std::vector<T> Items(const std::vector<uint8_t>& bytes) {
    // The division rounds down: 35 bytes read as 16-byte GUIDs give two items, and the last three
    // bytes are dropped.
    std::vector<T> items(bytes.size() / sizeof(T));
    if (!items.empty()) std::memcpy(items.data(), bytes.data(), items.size() * sizeof(T));
    return items;
}

// The items of a KSMULTIPLE_ITEM answer of fixed-size items.
template <typename T>
std::vector<T> MultipleItems(const std::vector<uint8_t>& bytes) {
    // The header is copied out only once the answer is known to hold it; a shorter answer yields
    // an empty list.
    if (bytes.size() < sizeof(KSMULTIPLE_ITEM)) return {};
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    if (header.Size < sizeof(header)) return {};  // a header that does not even cover itself
    // Both sizes are at least the header's by now, so the subtraction cannot wrap.
    const size_t available = std::min<size_t>(header.Size, bytes.size()) - sizeof(header);
    // Count is believed only as far as the bytes reach. With Size 40, 40 bytes and Count 3, 32
    // bytes follow the 8-byte header, so a list of GUIDs gets two items.
    const size_t count = std::min<size_t>(header.Count, available / sizeof(T));
    std::vector<T> items(count);
    if (count != 0) std::memcpy(items.data(), bytes.data() + sizeof(header), count * sizeof(T));
    return items;
}

// The ranges of a KSPROPERTY_PIN_DATARANGES answer, each as many bytes as its FormatSize says.
std::vector<std::vector<uint8_t>> DataRanges(const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> ranges;
    if (bytes.size() < sizeof(KSMULTIPLE_ITEM)) return ranges;
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    // Offsets below count from the start of the answer, header included, and so does this end. If
    // Size is smaller than the header, the loop never runs and the list is empty.
    const size_t end = std::min<size_t>(header.Size, bytes.size());
    size_t offset = sizeof(header);
    for (ULONG i = 0; i < header.Count && offset + sizeof(KSDATARANGE) <= end; ++i) {
        KSDATARANGE range;
        std::memcpy(&range, bytes.data() + offset, sizeof(range));
        // A range with an impossible size also hides where the next one starts, so the walk stops
        // here and keeps the ranges already read. Accepting a size below KSDATARANGE could also
        // stall the offset at zero progress.
        if (range.FormatSize < sizeof(KSDATARANGE) || offset + range.FormatSize > end) break;
        ranges.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                            bytes.begin() + static_cast<std::ptrdiff_t>(offset + range.FormatSize));
        // Rounds the size up to the next multiple of 8: a FormatSize of 68 advances by 72, from
        // offset 8 to 80. The padding is skipped and is not part of the stored range.
        offset += (range.FormatSize + kRangeAlignment - 1) / kRangeAlignment * kRangeAlignment;
    }
    return ranges;
}

// A name as KS answers it: UTF-16, ended by a zero.
std::string Text(const std::vector<uint8_t>& bytes) {
    std::string text;
    // The bound stops an odd last byte from being read as half a character, and ends the text at
    // the buffer's end if the zero is absent.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (c == 0) break;
        // Only ASCII survives. Each other UTF-16 unit becomes one '?', so a character stored as a
        // surrogate pair shows as two.
        text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return text;
}

// Packs the values in argument order as consecutive ULONGs, the layout of the fixed records that
// follow a request header. Ulongs(3, 0) gives 8 bytes: 3, then 0.
template <typename... Values>
std::vector<uint8_t> Ulongs(Values... values) {
    const ULONG array[] = {static_cast<ULONG>(values)...};
    std::vector<uint8_t> bytes(sizeof(array));
    std::memcpy(bytes.data(), array, sizeof(array));
    return bytes;
}

// Holds pointers only, so the GUID and the string must outlive the table; the entries below use
// objects and literals with static storage.
struct KnownGuid {
    const GUID* guid;
    const char* name;
};

// Searched from the top by GuidName, first match winning. Each name is typed by hand beside its
// GUID, so the two must be kept in step when an entry is added.
const KnownGuid kKnownGuids[] = {
    {&KSCATEGORY_BDA_RECEIVER_COMPONENT, "KSCATEGORY_BDA_RECEIVER_COMPONENT"},
    {&KSCATEGORY_BDA_NETWORK_TUNER, "KSCATEGORY_BDA_NETWORK_TUNER"},
    {&KSNODE_BDA_RF_TUNER, "KSNODE_BDA_RF_TUNER"},
    {&KSNODE_BDA_COFDM_DEMODULATOR, "KSNODE_BDA_COFDM_DEMODULATOR"},
    {&KSNODE_BDA_PID_FILTER, "KSNODE_BDA_PID_FILTER"},
    {&PINNAME_BDA_TRANSPORT, "PINNAME_BDA_TRANSPORT"},
    {&KSDATAFORMAT_TYPE_BDA_ANTENNA, "KSDATAFORMAT_TYPE_BDA_ANTENNA"},
    {&KSDATAFORMAT_TYPE_STREAM, "KSDATAFORMAT_TYPE_STREAM"},
    {&KSDATAFORMAT_SUBTYPE_NONE, "KSDATAFORMAT_SUBTYPE_NONE"},
    {&KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, "KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT"},
    {&KSDATAFORMAT_SPECIFIER_NONE, "KSDATAFORMAT_SPECIFIER_NONE"},
    {&KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT, "KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT"},
    {&KSINTERFACESETID_Standard, "KSINTERFACESETID_Standard"},
    {&KSMEDIUMSETID_Standard, "KSMEDIUMSETID_Standard"},
    {&KSMEMORY_TYPE_KERNEL_NONPAGED, "KSMEMORY_TYPE_KERNEL_NONPAGED"},
    {&KSPROPSETID_BdaFrequencyFilter, "KSPROPSETID_BdaFrequencyFilter"},
    {&KSPROPSETID_BdaSignalStats, "KSPROPSETID_BdaSignalStats"},
    {&KSPROPSETID_BdaDigitalDemodulator, "KSPROPSETID_BdaDigitalDemodulator"},
    {&KSPROPSETID_BdaPIDFilter, "KSPROPSETID_BdaPIDFilter"},
    {&KSPROPSETID_BdaTopology, "KSPROPSETID_BdaTopology"},
    {&KSMETHODSETID_BdaChangeSync, "KSMETHODSETID_BdaChangeSync"},
    {&KSMETHODSETID_BdaDeviceConfiguration, "KSMETHODSETID_BdaDeviceConfiguration"},
    {&KSPROPSETID_Pin, "KSPROPSETID_Pin"},
    {&KSPROPSETID_Topology, "KSPROPSETID_Topology"},
    {&KSPROPSETID_General, "KSPROPSETID_General"},
    {&KSPROPSETID_TunerPrivate, "KSPROPSETID_TunerPrivate"},
};

}  // namespace

std::string GuidString(const GUID& guid) {
    // The text is 38 characters: 32 hex digits, four hyphens and two braces. With the closing zero
    // it needs 39 bytes.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string GuidName(const GUID& guid) {
    for (const KnownGuid& known : kKnownGuids) {
        // GUID has no padding bytes, so comparing raw memory is the same as comparing its fields.
        if (std::memcmp(known.guid, &guid, sizeof(GUID)) == 0) return known.name;
    }
    return {};
}

// Every failure returns before *graph is assigned, so the caller's graph keeps its earlier state
// unless the whole open succeeds.
std::string Graph::Open(platform::Machine& machine, Graph* graph) {
    const std::vector<std::u16string> tuners =
        platform::EnabledDeviceInterfaces(machine, KSCATEGORY_BDA_NETWORK_TUNER);
    const std::vector<std::u16string> components =
        platform::EnabledDeviceInterfaces(machine, KSCATEGORY_BDA_RECEIVER_COMPONENT);
    // The same filter is listed under both categories with the same reference string; the links
    // differ only in the category, so the device part and the reference string are compared.
    auto without_category = [](const std::u16string& link) {
        // Cuts from "#{" through the next "}": "dev#{guid}\ref" becomes "dev\ref". A link without
        // such a group has no close position and is compared whole.
        const size_t open = link.find(u"#{");
        const size_t close = open == std::u16string::npos ? open : link.find(u'}', open);
        return close == std::u16string::npos ? link : link.substr(0, open) + link.substr(close + 1);
    };
    const std::u16string* found = nullptr;
    // The first tuner in list order with a matching component is taken; later matches are not
    // considered.
    for (const std::u16string& tuner : tuners) {
        if (std::any_of(components.begin(), components.end(), [&](const std::u16string& other) {
                return without_category(other) == without_category(tuner);
            })) {
            found = &tuner;
            break;
        }
    }
    if (found == nullptr) {
        // The two messages separate an empty tuner list from tuners that have no counterpart in
        // the other category.
        return tuners.empty() ? "no BDA network tuner is registered (did the receiver start?)"
                              : "no BDA network tuner is also a receiver component";
    }
    // The link and handle are gathered in a local graph and moved out together, so *graph never
    // holds a link whose filter failed to open.
    Graph opened;
    opened.link_ = *found;
    NTSTATUS status = platform::UserFile::Open(machine, *found, &opened.filter_);
    if (!NT_SUCCESS(status)) {
        char text[64];
        std::snprintf(text, sizeof(text), "opening the tuner filter failed: 0x%08X",
                      static_cast<uint32_t>(status));
        return text;
    }
    *graph = std::move(opened);
    return {};
}

NTSTATUS Graph::Property(const GUID& set, ULONG id, ULONG type, std::optional<ULONG> node,
                         void* data, ULONG length, ULONG* returned,
                         std::span<const uint8_t> tail) const {
    ULONG written = 0;
    const std::vector<uint8_t> request = platform::KsRequest(set, id, type, node, tail);
    // A set's data goes the same way as a get's: KS hands the buffer to the handler to read.
    NTSTATUS status = platform::KsProperty(filter_, request, data, length, &written);
    // Copied on failure too, so a caller can see the byte count reported alongside an error
    // status. Null means the caller does not want it.
    if (returned != nullptr) *returned = written;
    return status;
}

NTSTATUS Graph::Get(const GUID& set, ULONG id, std::optional<ULONG> node, void* data, ULONG length,
                    ULONG* returned, std::span<const uint8_t> tail) const {
    return Property(set, id, KSPROPERTY_TYPE_GET, node, data, length, returned, tail);
}

NTSTATUS Graph::Set(const GUID& set, ULONG id, std::optional<ULONG> node, const void* data,
                    ULONG length, std::span<const uint8_t> tail) const {
    // Property has one data pointer for both directions, hence the const_cast. No written count is
    // asked for, as the data flows towards the driver.
    return Property(set, id, KSPROPERTY_TYPE_SET, node, const_cast<void*>(data), length, nullptr,
                    tail);
}

// Asks the same request twice, first with no buffer to learn the size, then with one of that size.
// The request is built once and serves both calls.
NTSTATUS Graph::GetSized(const GUID& set, ULONG id, std::optional<ULONG> node,
                         std::span<const uint8_t> tail, std::vector<uint8_t>* bytes) const {
    // Callers reuse one buffer for many queries; clearing it first keeps an earlier answer from
    // being taken for this one when the query fails.
    bytes->clear();
    const std::vector<uint8_t> request =
        platform::KsRequest(set, id, KSPROPERTY_TYPE_GET, node, tail);
    ULONG needed = 0;
    NTSTATUS status = platform::KsProperty(filter_, request, nullptr, 0, &needed);
    if (NT_SUCCESS(status)) return status;  // an empty answer: nothing to read
    // These two statuses are the expected reply to the empty buffer and come with the needed size.
    // Anything else is a real refusal and goes back to the caller.
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) return status;
    // Without a size there is nothing to allocate, and a second call would only repeat the first.
    if (needed == 0) return STATUS_BUFFER_TOO_SMALL;
    bytes->resize(needed);
    ULONG returned = 0;
    status = platform::KsProperty(filter_, request, bytes->data(), needed, &returned);
    // Trims to what was written, so Items() does not count unused bytes as entries. The min keeps
    // a larger reported count from growing the vector with zeros. If the second call fails, for
    // instance because the answer grew in between, the buffer ends up empty.
    bytes->resize(NT_SUCCESS(status) ? std::min<ULONG>(returned, needed) : 0);
    return status;
}

// Passes no node, so a method request is always addressed to the filter itself, unlike Property.
NTSTATUS Graph::Method(const GUID& set, ULONG id, ULONG flags, std::span<const uint8_t> tail,
                       void* data, ULONG length, ULONG* returned) const {
    ULONG written = 0;
    const std::vector<uint8_t> request =
        platform::KsMethodRequest(set, id, flags, std::nullopt, tail);
    NTSTATUS status = platform::KsMethod(filter_, request, data, length, &written);
    if (returned != nullptr) *returned = written;
    return status;
}

// The graph keeps no record of the new pin: the caller's UserFile holds it, which is why this can
// be const.
NTSTATUS Graph::CreatePin(ULONG pin_id, std::span<const uint8_t> format,
                          platform::UserFile* pin) const {
    return platform::KsCreatePin(filter_, platform::KsStreamingConnect(pin_id), format.data(),
                                 static_cast<ULONG>(format.size()), pin);
}

// A refused query does not end the enumeration. Its field stays empty and the next query is still
// made, so a partial Topology is a normal result.
Topology Graph::Enumerate() const {
    Topology topology;
    // Despite its name it returns true when the query was answered; only a failure is added to the
    // list. The if bodies below therefore run on success.
    auto refused = [](std::vector<std::pair<std::string, NTSTATUS>>& list, const char* what,
                      NTSTATUS status) {
        if (!NT_SUCCESS(status)) list.emplace_back(what, status);
        return NT_SUCCESS(status);
    };
    // One scratch buffer for all sized queries. Each query overwrites it, so an answer has to be
    // decoded before the next is asked.
    std::vector<uint8_t> bytes;
    if (refused(topology.refused, "KSPROPERTY_TOPOLOGY_CATEGORIES",
                GetSized(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, std::nullopt, {},
                         &bytes))) {
        topology.categories = MultipleItems<GUID>(bytes);
    }
    // Read into a local and copied only on success, so that an empty optional means "not answered"
    // and not a zeroed value. The pin fields below follow the same pattern.
    KSCOMPONENTID component{};
    if (refused(
            topology.refused, "KSPROPERTY_GENERAL_COMPONENTID",
            Get(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, std::nullopt, &component))) {
        topology.component = component;
    }

    // Stays 0 if the count is refused. Then there are no pins, no pin pair, and no controlling pin
    // for any node.
    ULONG pin_count = 0;
    if (refused(topology.refused, "KSPROPERTY_PIN_CTYPES",
                Get(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, std::nullopt, &pin_count))) {
        for (ULONG pin_id = 0; pin_id < pin_count; ++pin_id) {
            PinFactory pin;
            pin.id = pin_id;
            const std::vector<uint8_t> pin_tail = Ulongs(pin_id, 0);  // KSP_PIN: PinId, Reserved
            // Adds the pin id to the request and records a refusal with this pin, not in the
            // filter-level list. The type of *value sets the expected size, and a shorter answer
            // counts as refused.
            auto pin_value = [&](const char* what, ULONG property, auto* value) {
                return refused(pin.refused, what,
                               Get(KSPROPSETID_Pin, property, std::nullopt, value, pin_tail));
            };
            auto pin_sized = [&](const char* what, ULONG property) {
                return refused(pin.refused, what,
                               GetSized(KSPROPSETID_Pin, property, std::nullopt, pin_tail, &bytes));
            };
            KSPIN_DATAFLOW flow{};
            if (pin_value("KSPROPERTY_PIN_DATAFLOW", KSPROPERTY_PIN_DATAFLOW, &flow))
                pin.data_flow = flow;
            KSPIN_COMMUNICATION communication{};
            if (pin_value("KSPROPERTY_PIN_COMMUNICATION", KSPROPERTY_PIN_COMMUNICATION,
                          &communication))
                pin.communication = communication;
            KSPIN_CINSTANCES instances{};
            if (pin_value("KSPROPERTY_PIN_CINSTANCES", KSPROPERTY_PIN_CINSTANCES, &instances))
                pin.instances = instances;
            ULONG necessary = 0;
            if (pin_value("KSPROPERTY_PIN_NECESSARYINSTANCES", KSPROPERTY_PIN_NECESSARYINSTANCES,
                          &necessary))
                pin.necessary = necessary;
            GUID category{};
            if (pin_value("KSPROPERTY_PIN_CATEGORY", KSPROPERTY_PIN_CATEGORY, &category))
                pin.category = category;
            // Data ranges vary in length and need their own walk; the interfaces and mediums below
            // are fixed-size items behind the same kind of header.
            if (pin_sized("KSPROPERTY_PIN_DATARANGES", KSPROPERTY_PIN_DATARANGES))
                pin.data_ranges = DataRanges(bytes);
            if (pin_sized("KSPROPERTY_PIN_INTERFACES", KSPROPERTY_PIN_INTERFACES))
                pin.interfaces = MultipleItems<KSPIN_INTERFACE>(bytes);
            if (pin_sized("KSPROPERTY_PIN_MEDIUMS", KSPROPERTY_PIN_MEDIUMS))
                pin.mediums = MultipleItems<KSPIN_MEDIUM>(bytes);
            if (pin_sized("KSPROPERTY_PIN_NAME", KSPROPERTY_PIN_NAME)) pin.name = Text(bytes);
            topology.pins.push_back(std::move(pin));
        }
    }

    // The type GUID of each node, its position being the node id. This list is separate from
    // topology.node_types, which holds the template's numeric types, and it alone decides how many
    // nodes are built.
    std::vector<GUID> node_types;
    if (refused(
            topology.refused, "KSPROPERTY_TOPOLOGY_NODES",
            GetSized(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, std::nullopt, {}, &bytes))) {
        node_types = MultipleItems<GUID>(bytes);
    }
    if (refused(topology.refused, "KSPROPERTY_TOPOLOGY_CONNECTIONS",
                GetSized(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, std::nullopt, {},
                         &bytes))) {
        topology.connections = MultipleItems<KSTOPOLOGY_CONNECTION>(bytes);
    }
    // The BDA template. Its lists are plain arrays: the size of the answer says how many.
    if (refused(topology.refused, "KSPROPERTY_BDA_PIN_TYPES",
                GetSized(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_PIN_TYPES, std::nullopt, {},
                         &bytes))) {
        topology.pin_types = Items<ULONG>(bytes);
    }
    if (refused(topology.refused, "KSPROPERTY_BDA_NODE_TYPES",
                GetSized(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_NODE_TYPES, std::nullopt, {},
                         &bytes))) {
        topology.node_types = Items<ULONG>(bytes);
    }
    if (refused(topology.refused, "KSPROPERTY_BDA_TEMPLATE_CONNECTIONS",
                GetSized(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_TEMPLATE_CONNECTIONS, std::nullopt,
                         {}, &bytes))) {
        topology.template_connections = Items<BDA_TEMPLATE_CONNECTION>(bytes);
    }
    // The controlling pins are asked for the first input and the first output pin factory.
    auto first_pin = [&](KSPIN_DATAFLOW flow) -> std::optional<ULONG> {
        // A pin whose data flow was refused holds an empty optional, which equals no flow, so it
        // is passed over.
        for (const PinFactory& pin : topology.pins) {
            if (pin.data_flow == flow) return pin.id;
        }
        return std::nullopt;
    };
    const std::optional<ULONG> input = first_pin(KSPIN_DATAFLOW_IN);
    const std::optional<ULONG> output = first_pin(KSPIN_DATAFLOW_OUT);
    // Both directions are needed. With pin 0 as input and pin 1 as output the pair is (0, 1); with
    // either missing, the controlling pin question is skipped for all nodes.
    if (input && output) topology.pin_pair = std::make_pair(*input, *output);

    for (ULONG node_id = 0; node_id < node_types.size(); ++node_id) {
        TopologyNode node;
        node.id = node_id;
        node.type = node_types[node_id];
        // Requests about a node, answered by the filter: a KSP_NODE without the topology flag.
        const std::vector<uint8_t> node_tail = Ulongs(node_id, 0);
        // Refusals for a single node are not recorded anywhere; the field is just left empty.
        if (NT_SUCCESS(GetSized(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, std::nullopt,
                                node_tail, &bytes)))
            node.name = Text(bytes);
        // The BDA sets name nodes by their template node type.
        const ULONG node_type =
            node_id < topology.node_types.size() ? topology.node_types[node_id] : node_id;
        // A node beyond the end of the template list uses its own id as its type. With template
        // types {4, 7}, node 1 asks as type 7 and node 2 as type 2.
        const std::vector<uint8_t> type_tail = Ulongs(node_type, 0);
        if (NT_SUCCESS(GetSized(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_NODE_PROPERTIES,
                                std::nullopt, type_tail, &bytes)))
            node.property_sets = Items<GUID>(bytes);
        if (NT_SUCCESS(GetSized(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_NODE_METHODS, std::nullopt,
                                type_tail, &bytes)))
            node.method_sets = Items<GUID>(bytes);
        if (topology.pin_pair) {
            // Zero is a valid pin id, so the value is stored only after a successful answer.
            ULONG pin = 0;
            // Field order matters: node type, input pin, output pin, then a zero. Type 7 with the
            // pair (0, 1) is sent as 7, 0, 1, 0.
            const std::vector<uint8_t> pair_tail =
                Ulongs(node_type, topology.pin_pair->first, topology.pin_pair->second, 0);
            if (NT_SUCCESS(Get(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_CONTROLLING_PIN_ID,
                               std::nullopt, &pin, pair_tail)))
                node.controlling_pin = pin;
        }
        topology.nodes.push_back(std::move(node));
    }
    return topology;
}

}  // namespace vesk::host
