// The part of a BDA network provider this receiver needs: find the receiver's filter through its
// device interfaces, open it, and talk to it only with KS property and method requests on the
// filter and its nodes, as an application on Windows does.
//
// Every call is a request through the I/O manager and must come from a thread of the machine (the
// thread that created it, or one started as a MachineThread), so that the machine's clock moves
// while the driver waits.
//
// Usage:
//
//     Graph graph;
//     if (std::string error = Graph::Open(session.Machine(), &graph); !error.empty()) ...
//     ULONG locked = 0;
//     NTSTATUS status = graph.Get(KSPROPSETID_BdaSignalStats, KSPROPERTY_BDA_SIGNAL_LOCKED,
//                                 Graph::Node(0), &locked);
//     Topology topology = graph.Enumerate();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bdamedia.h"
#include "platform/io/user_file.h"

namespace platform {
class Machine;
}

namespace vesk::host {

// One pin factory of the filter as KSPROPSETID_Pin describes it. A property KS did not answer
// leaves its field empty and its status in `refused`.
struct PinFactory {
    ULONG id = 0;
    std::optional<KSPIN_DATAFLOW> data_flow;
    std::optional<KSPIN_COMMUNICATION> communication;
    std::optional<KSPIN_CINSTANCES> instances;  // possible, and existing now
    std::optional<ULONG> necessary;
    std::vector<std::vector<uint8_t>> data_ranges;  // each a KSDATARANGE and what follows it
    std::vector<KSPIN_INTERFACE> interfaces;
    std::vector<KSPIN_MEDIUM> mediums;
    std::optional<GUID> category;
    std::optional<std::string> name;
    std::vector<std::pair<std::string, NTSTATUS>> refused;  // property name, status
};

// One node of the filter's topology, with what the BDA topology set says of its type.
struct TopologyNode {
    ULONG id = 0;
    std::optional<GUID> type;
    std::optional<std::string> name;
    std::vector<GUID> property_sets;
    std::vector<GUID> method_sets;
    std::optional<ULONG> controlling_pin;  // between the pin pair's input and output
};

struct Topology {
    std::vector<GUID> categories;
    std::optional<KSCOMPONENTID> component;
    std::vector<PinFactory> pins;
    std::vector<TopologyNode> nodes;
    std::vector<KSTOPOLOGY_CONNECTION> connections;
    // The BDA template: pin types, node types, and connections by type.
    std::vector<ULONG> pin_types;
    std::vector<ULONG> node_types;
    std::vector<BDA_TEMPLATE_CONNECTION> template_connections;
    // The input and output pin factory of the pairing the controlling pins were asked for.
    std::optional<std::pair<ULONG, ULONG>> pin_pair;
    // What KS refused to answer at filter level: property name, status.
    std::vector<std::pair<std::string, NTSTATUS>> refused;
};

class Graph {
  public:
    Graph() = default;
    Graph(Graph&&) = default;
    Graph& operator=(Graph&&) = default;

    // Finds the interface of KSCATEGORY_BDA_NETWORK_TUNER that is also a
    // KSCATEGORY_BDA_RECEIVER_COMPONENT and opens the filter behind it. Returns an error message,
    // empty on success.
    static std::string Open(platform::Machine& machine, Graph* graph);

    // Closes the filter; a closed graph does nothing. The receiver cannot be removed while it is
    // open.
    void Close() { filter_.Close(); }
    bool IsOpen() const { return filter_.IsOpen(); }
    const std::u16string& Link() const { return link_; }

    // A request addressed to a node carries a KSP_NODE; without one it goes to the filter.
    static std::optional<ULONG> Node(ULONG id) { return id; }

    // A property request of any type (KSPROPERTY_TYPE_GET, _SET, _BASICSUPPORT, _SETSUPPORT)
    // with a data buffer of the given length; `tail` follows the header in the request (the input
    // of a get that needs one). *returned is what KS says it wrote.
    NTSTATUS Property(const GUID& set, ULONG id, ULONG type, std::optional<ULONG> node, void* data,
                      ULONG length, ULONG* returned, std::span<const uint8_t> tail = {}) const;
    // A property get or set, as Property() with that type.
    NTSTATUS Get(const GUID& set, ULONG id, std::optional<ULONG> node, void* data, ULONG length,
                 ULONG* returned, std::span<const uint8_t> tail = {}) const;
    NTSTATUS Set(const GUID& set, ULONG id, std::optional<ULONG> node, const void* data,
                 ULONG length, std::span<const uint8_t> tail = {}) const;

    // A fixed-size value; a get that writes less than the value is STATUS_BUFFER_TOO_SMALL.
    template <typename T>
    NTSTATUS Get(const GUID& set, ULONG id, std::optional<ULONG> node, T* value,
                 std::span<const uint8_t> tail = {}) const {
        ULONG returned = 0;
        NTSTATUS status = Get(set, id, node, value, sizeof(T), &returned, tail);
        if (NT_SUCCESS(status) && returned < sizeof(T)) return STATUS_BUFFER_TOO_SMALL;
        return status;
    }
    template <typename T>
    NTSTATUS Set(const GUID& set, ULONG id, std::optional<ULONG> node, const T& value,
                 std::span<const uint8_t> tail = {}) const {
        return Set(set, id, node, &value, sizeof(T), tail);
    }

    // A value whose size the answer tells: the size query (an empty buffer), then the read.
    NTSTATUS GetSized(const GUID& set, ULONG id, std::optional<ULONG> node,
                      std::span<const uint8_t> tail, std::vector<uint8_t>* bytes) const;

    // A method of the filter; `tail` follows the KSMETHOD header.
    NTSTATUS Method(const GUID& set, ULONG id, ULONG flags, std::span<const uint8_t> tail,
                    void* data, ULONG length, ULONG* returned) const;

    // Creates a pin of factory `pin_id` below the filter in `format` (`format_size` bytes), with
    // the standard streaming interface and medium, as a graph connecting it does.
    NTSTATUS CreatePin(ULONG pin_id, std::span<const uint8_t> format,
                       platform::UserFile* pin) const;

    // Everything a graph enumerates: categories, pin factories, nodes, connections and the BDA
    // template, with the controlling pin of each node type for the first input and output pin.
    Topology Enumerate() const;

  private:
    platform::UserFile filter_;
    std::u16string link_;
};

// Bytes of a record, to go after a request header.
template <typename T>
std::span<const uint8_t> AsTail(const T& record) {
    return {reinterpret_cast<const uint8_t*>(&record), sizeof(T)};
}

// "{71985F48-1CA1-11D3-9CC8-00C04F7971E0}".
std::string GuidString(const GUID& guid);
// The published name of a GUID the host knows ("KSCATEGORY_BDA_NETWORK_TUNER"), or empty.
std::string GuidName(const GUID& guid);

}  // namespace vesk::host
