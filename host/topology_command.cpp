// `vesk topology`: the receiver's filter as a BDA inspection tool shows it.
#include <cstdio>
#include <cstring>

#include "host/commands.h"
#include "host/info.h"

namespace vesk::host {

namespace {

// For the text report: the name followed by the GUID, or the GUID alone when GuidName() has no
// name for it.
std::string Named(const GUID& guid) {
    const std::string name = GuidName(guid);
    return name.empty() ? GuidString(guid) : name + " " + GuidString(guid);
}

// The JSON counterpart of Named(). An unknown GUID keeps its "name" key with null, so that a
// reader can tell it from a GUID whose name is an empty string.
nlohmann::json GuidJson(const GUID& guid) {
    const std::string name = GuidName(guid);
    return {{"guid", GuidString(guid)},
            {"name", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name)}};
}

// Works on UTF-16 units: each one outside ASCII becomes one '?', so "Tür" gives "T?r" and a
// surrogate pair gives two. The result is plain ASCII and therefore valid UTF-8, which
// nlohmann::json requires when it serializes a string.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// "unknown" means that the filter answered with some other value. A property it did not answer is
// handled by RunTopology, which prints "not answered" instead.
const char* FlowName(KSPIN_DATAFLOW flow) {
    return flow == KSPIN_DATAFLOW_IN ? "in" : flow == KSPIN_DATAFLOW_OUT ? "out" : "unknown";
}

// The value comes from the filter and may lie outside the enumeration, so the function goes on to
// "unknown" after the switch.
const char* CommunicationName(KSPIN_COMMUNICATION communication) {
    switch (communication) {
        case KSPIN_COMMUNICATION_NONE:
            return "none";
        case KSPIN_COMMUNICATION_SINK:
            return "sink";
        case KSPIN_COMMUNICATION_SOURCE:
            return "source";
        case KSPIN_COMMUNICATION_BOTH:
            return "both";
        case KSPIN_COMMUNICATION_BRIDGE:
            return "bridge";
    }
    return "unknown";
}

// "filter pin 0" or "node 2 pin 1".
std::string End(ULONG node, ULONG pin) {
    // KSFILTER_NODE stands for the filter itself and is (ULONG)-1; without this test it would
    // print as node 4294967295.
    return node == KSFILTER_NODE ? "filter pin " + std::to_string(pin)
                                 : "node " + std::to_string(node) + " pin " + std::to_string(pin);
}

// Gives "first (STATUS), second (STATUS)" in the order of the list, and an empty string for an
// empty list. RunTopology leaves the row out in that case.
std::string Refusals(const std::vector<std::pair<std::string, NTSTATUS>>& refused) {
    std::string text;
    for (const auto& [what, status] : refused) {
        text += (text.empty() ? "" : ", ") + what + " (" + StatusName(status) + ")";
    }
    return text;
}

// Starts from an explicit array, because a default json value is null: with no refusals the report
// has [] and its readers can always iterate. The other list functions here do the same.
nlohmann::json RefusalsJson(const std::vector<std::pair<std::string, NTSTATUS>>& refused) {
    nlohmann::json json = nlohmann::json::array();
    for (const auto& [what, status] : refused) {
        json.push_back({{"property", what}, {"status", StatusName(status)}});
    }
    return json;
}

// Collects the text report while RunTopology fills the JSON beside it. Nothing reaches the output
// until the caller gets the finished report.
class Printer {
  public:
    void Heading(const std::string& text) { out_ += text + "\n"; }
    void Row(const std::string& name, const std::string& value) {
        char line[512];
        // The name is padded to 18 characters, so values line up at column 21, counted from zero:
        // two spaces, 18 characters and one space. A longer name is not cut; it pushes its value
        // to the right.
        std::snprintf(line, sizeof(line), "  %-18s %s\n", name.c_str(), value.c_str());
        out_ += line;
    }
    void Rows(const std::string& name, const std::vector<std::string>& values) {
        if (values.empty()) Row(name, "none");
        // Only the first value carries the name; the others get a blank name column and line up
        // below it. An empty list has already printed "none" and skips this loop.
        for (size_t i = 0; i < values.size(); ++i) Row(i == 0 ? name : "", values[i]);
    }
    // Moves the text out, so it is called once, after the last row.
    std::string Take() { return std::move(out_); }

  private:
    std::string out_;
};

// A data range in words: its three GUIDs and size, and the transport's figures when it is one.
std::vector<std::string> RangeText(const std::vector<uint8_t>& bytes) {
    // Copied rather than cast, since a byte vector does not promise the alignment the structure
    // needs.
    KSDATARANGE range;
    std::memcpy(&range, bytes.data(), sizeof(range));
    std::vector<std::string> lines = {"major " + Named(range.MajorFormat),
                                      "sub " + Named(range.SubFormat),
                                      "specifier " + Named(range.Specifier),
                                      std::to_string(range.FormatSize) + " bytes, sample size " +
                                          std::to_string(range.SampleSize)};
    // Both tests are needed. The size keeps the larger copy below inside the buffer, and the
    // specifier says that the bytes after the common header really are transport figures. A range
    // that fails either one is shown with its common fields only.
    if (bytes.size() >= sizeof(KS_DATARANGE_BDA_TRANSPORT) &&
        std::memcmp(&range.Specifier, &KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT, sizeof(GUID)) == 0) {
        KS_DATARANGE_BDA_TRANSPORT transport;
        std::memcpy(&transport, bytes.data(), sizeof(transport));
        // The spelling "Phyiscal" is that of the Windows BDA header, so these field names cannot
        // be corrected here. AvgTimePerFrame counts units of 100 ns and is printed as it stands.
        const BDA_TRANSPORT_INFO& info = transport.BdaTransportInfo;
        lines.push_back("transport: packet " + std::to_string(info.ulcbPhyiscalPacket) +
                        " bytes, frame " + std::to_string(info.ulcbPhyiscalFrame) +
                        " bytes, alignment " + std::to_string(info.ulcbPhyiscalFrameAlignment) +
                        ", time per frame " + std::to_string(info.AvgTimePerFrame));
    }
    return lines;
}

// Uses the same test as RangeText(), so a change to one belongs in both. The "transport" key is
// missing, not null, for a range of another kind.
nlohmann::json RangeJson(const std::vector<uint8_t>& bytes) {
    KSDATARANGE range;
    std::memcpy(&range, bytes.data(), sizeof(range));
    nlohmann::json json = {{"format_size", range.FormatSize},
                           {"sample_size", range.SampleSize},
                           {"major_format", GuidJson(range.MajorFormat)},
                           {"sub_format", GuidJson(range.SubFormat)},
                           {"specifier", GuidJson(range.Specifier)}};
    if (bytes.size() >= sizeof(KS_DATARANGE_BDA_TRANSPORT) &&
        std::memcmp(&range.Specifier, &KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT, sizeof(GUID)) == 0) {
        KS_DATARANGE_BDA_TRANSPORT transport;
        std::memcpy(&transport, bytes.data(), sizeof(transport));
        const BDA_TRANSPORT_INFO& info = transport.BdaTransportInfo;
        json["transport"] = {{"packet_size", info.ulcbPhyiscalPacket},
                             {"frame_size", info.ulcbPhyiscalFrame},
                             {"frame_alignment", info.ulcbPhyiscalFrameAlignment},
                             {"time_per_frame", info.AvgTimePerFrame}};
    }
    return json;
}

// Serves both interfaces and mediums, which kernel streaming describes with the same KSIDENTIFIER
// structure.
std::vector<std::string> IdentifiersText(const std::vector<KSIDENTIFIER>& identifiers) {
    std::vector<std::string> lines;
    for (const KSIDENTIFIER& identifier : identifiers) {
        lines.push_back(Named(identifier.Set) + " id " + std::to_string(identifier.Id) + " flags " +
                        std::to_string(identifier.Flags));
    }
    return lines;
}

nlohmann::json IdentifiersJson(const std::vector<KSIDENTIFIER>& identifiers) {
    nlohmann::json json = nlohmann::json::array();
    for (const KSIDENTIFIER& identifier : identifiers) {
        json.push_back({{"set", GuidJson(identifier.Set)},
                        {"id", identifier.Id},
                        {"flags", identifier.Flags}});
    }
    return json;
}

std::vector<std::string> GuidsText(const std::vector<GUID>& guids) {
    std::vector<std::string> lines;
    for (const GUID& guid : guids) lines.push_back(Named(guid));
    return lines;
}

nlohmann::json GuidsJson(const std::vector<GUID>& guids) {
    nlohmann::json json = nlohmann::json::array();
    for (const GUID& guid : guids) json.push_back(GuidJson(guid));
    return json;
}

// Keeps the key in the object with null when there is no value. It suits types that json converts
// by itself; GUIDs and the pin enumerations need their own conversion, so RunTopology writes those
// cases out.
template <typename T>
nlohmann::json Optional(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Enumerates the filter once, then goes through the result section by section, adding each to the
// text and to the JSON. What the filter refused does not end the report: it shows as "not
// answered" or is left out in the text, and is null or listed under "not_answered" in the JSON.
Report RunTopology(const Graph& graph) {
    const Topology topology = graph.Enumerate();
    Report report;
    Printer print;
    // A reference into the report, so what is written here needs no copying at the end.
    nlohmann::json& json = report.json;

    print.Heading("Filter " + Narrow(graph.Link()));
    print.Rows("categories", GuidsText(topology.categories));
    json["link"] = Narrow(graph.Link());
    json["categories"] = GuidsJson(topology.categories);
    // Set to null first, so the key is there even when the filter gives no component id.
    json["component"] = nullptr;
    if (topology.component) {
        const KSCOMPONENTID& id = *topology.component;
        print.Row("component", "manufacturer " + GuidString(id.Manufacturer) + ", product " +
                                   GuidString(id.Product) + ", component " +
                                   GuidString(id.Component) + ", name " + GuidString(id.Name) +
                                   ", version " + std::to_string(id.Version) + "." +
                                   std::to_string(id.Revision));
        json["component"] = {{"manufacturer", GuidString(id.Manufacturer)},
                             {"product", GuidString(id.Product)},
                             {"component", GuidString(id.Component)},
                             {"name", GuidString(id.Name)},
                             {"version", id.Version},
                             {"revision", id.Revision}};
    }

    json["pins"] = nlohmann::json::array();
    for (const PinFactory& pin : topology.pins) {
        // The leading newline puts a blank line between sections. The name is quoted, and left out
        // when the filter gave none.
        print.Heading("\nPin factory " + std::to_string(pin.id) +
                      (pin.name ? " \"" + *pin.name + "\"" : std::string()));
        print.Row("data flow", pin.data_flow ? FlowName(*pin.data_flow) : "not answered");
        print.Row("communication",
                  pin.communication ? CommunicationName(*pin.communication) : "not answered");
        // The two answers are independent. With both it reads "possible 1, now 0, necessary 1"; if
        // only the counts were refused, "not answered, necessary 1".
        print.Row("instances",
                  (pin.instances ? "possible " + std::to_string(pin.instances->PossibleCount) +
                                       ", now " + std::to_string(pin.instances->CurrentCount)
                                 : std::string("not answered")) +
                      (pin.necessary ? ", necessary " + std::to_string(*pin.necessary) : ""));
        print.Row("category", pin.category ? Named(*pin.category) : "not answered");
        print.Rows("interfaces", IdentifiersText(pin.interfaces));
        print.Rows("mediums", IdentifiersText(pin.mediums));
        nlohmann::json ranges = nlohmann::json::array();
        // The number in the row's name is the range's index, and the JSON array keeps the same
        // order, so the two reports can be compared.
        for (size_t i = 0; i < pin.data_ranges.size(); ++i) {
            print.Rows("data range " + std::to_string(i), RangeText(pin.data_ranges[i]));
            ranges.push_back(RangeJson(pin.data_ranges[i]));
        }
        if (pin.data_ranges.empty()) print.Row("data ranges", "none");
        if (!pin.refused.empty()) print.Row("not answered", Refusals(pin.refused));
        // Every pin gets the same keys whatever it answered. A default nlohmann::json() is null,
        // just like the explicit nullptr in the other fields.
        json["pins"].push_back(
            {{"id", pin.id},
             {"name", Optional(pin.name)},
             {"data_flow",
              pin.data_flow ? nlohmann::json(FlowName(*pin.data_flow)) : nlohmann::json(nullptr)},
             {"communication", pin.communication
                                   ? nlohmann::json(CommunicationName(*pin.communication))
                                   : nlohmann::json(nullptr)},
             {"instances_possible",
              pin.instances ? nlohmann::json(pin.instances->PossibleCount) : nlohmann::json()},
             {"instances_now",
              pin.instances ? nlohmann::json(pin.instances->CurrentCount) : nlohmann::json()},
             {"instances_necessary", Optional(pin.necessary)},
             {"category", pin.category ? GuidJson(*pin.category) : nlohmann::json(nullptr)},
             {"interfaces", IdentifiersJson(pin.interfaces)},
             {"mediums", IdentifiersJson(pin.mediums)},
             {"data_ranges", ranges},
             {"not_answered", RefusalsJson(pin.refused)}});
    }

    json["nodes"] = nlohmann::json::array();
    for (const TopologyNode& node : topology.nodes) {
        print.Heading("\nNode " + std::to_string(node.id) +
                      (node.type ? " " + Named(*node.type) : std::string()));
        if (node.name) print.Row("name", *node.name);
        print.Rows("property sets", GuidsText(node.property_sets));
        print.Rows("method sets", GuidsText(node.method_sets));
        // Without a controlling pin the text leaves the row out, while the JSON below has null.
        if (node.controlling_pin) {
            print.Row("controlled from", "pin " + std::to_string(*node.controlling_pin));
        }
        json["nodes"].push_back(
            {{"id", node.id},
             {"type", node.type ? GuidJson(*node.type) : nlohmann::json(nullptr)},
             {"name", Optional(node.name)},
             {"property_sets", GuidsJson(node.property_sets)},
             {"method_sets", GuidsJson(node.method_sets)},
             {"controlling_pin", Optional(node.controlling_pin)}});
    }

    print.Heading("\nConnections");
    json["connections"] = nlohmann::json::array();
    for (size_t i = 0; i < topology.connections.size(); ++i) {
        const KSTOPOLOGY_CONNECTION& c = topology.connections[i];
        print.Row(std::to_string(i),
                  End(c.FromNode, c.FromNodePin) + " -> " + End(c.ToNode, c.ToNodePin));
        // The JSON node is either the string "filter" or a number, so a reader must accept both. A
        // link from the filter's pin 0 to node 0 has from_node "filter" and to_node 0, and its row
        // reads "filter pin 0 -> node 0 pin 0".
        auto end = [](ULONG node) {
            return node == KSFILTER_NODE ? nlohmann::json("filter") : nlohmann::json(node);
        };
        json["connections"].push_back({{"from_node", end(c.FromNode)},
                                       {"from_pin", c.FromNodePin},
                                       {"to_node", end(c.ToNode)},
                                       {"to_pin", c.ToNodePin}});
    }
    if (topology.connections.empty()) print.Row("", "none");

    print.Heading("\nBDA template");
    // Joins the values with spaces, as in "0 1", and says "none" for an empty list; the JSON gets
    // the lists themselves further down.
    auto numbers = [](const std::vector<ULONG>& values) {
        std::string text;
        for (ULONG value : values) text += (text.empty() ? "" : " ") + std::to_string(value);
        return text.empty() ? std::string("none") : text;
    };
    print.Row("pin types", numbers(topology.pin_types));
    print.Row("node types", numbers(topology.node_types));
    // Gathered first and printed after the loop, so that Rows() can put all of them under one
    // "connections" name, or print "none".
    std::vector<std::string> template_lines;
    json["template_connections"] = nlohmann::json::array();
    for (const BDA_TEMPLATE_CONNECTION& c : topology.template_connections) {
        // At the filter's ends the node type is (ULONG)-1 and the pin type is the pin's.
        auto end = [](ULONG type, ULONG pin) {
            // KSFILTER_NODE has the same value as the (ULONG)-1 used for a type here. A link from
            // the filter's pin type 0 to node type 0 reads "pin type 0 -> node type 0 pin 0".
            return type == KSFILTER_NODE
                       ? "pin type " + std::to_string(pin)
                       : "node type " + std::to_string(type) + " pin " + std::to_string(pin);
        };
        template_lines.push_back(end(c.FromNodeType, c.FromNodePinType) + " -> " +
                                 end(c.ToNodeType, c.ToNodePinType));
        // The types stay raw numbers here: a filter's end appears as 4294967295, not as "filter"
        // like in "connections".
        json["template_connections"].push_back({{"from_node_type", c.FromNodeType},
                                                {"from_pin_type", c.FromNodePinType},
                                                {"to_node_type", c.ToNodeType},
                                                {"to_pin_type", c.ToNodePinType}});
    }
    print.Rows("connections", template_lines);
    if (topology.pin_pair) {
        print.Row("pin pair", "input " + std::to_string(topology.pin_pair->first) + ", output " +
                                  std::to_string(topology.pin_pair->second));
        json["pin_pair"] = {{"input", topology.pin_pair->first},
                            {"output", topology.pin_pair->second}};
    } else {
        json["pin_pair"] = nullptr;
    }
    json["pin_types"] = topology.pin_types;
    json["node_types"] = topology.node_types;
    // These are the refusals recorded for the filter as a whole; those of a single pin stand in
    // that pin's section.
    if (!topology.refused.empty()) {
        print.Heading("\nNot answered");
        print.Row("", Refusals(topology.refused));
    }
    json["not_answered"] = RefusalsJson(topology.refused);
    // Taken before the check below, so even a filter that fails it is reported with everything it
    // did answer.
    report.text = print.Take();
    // Topology the class must answer for every filter; a filter without it is not a graph's.
    if (topology.pins.empty() || topology.nodes.empty()) {
        // Either list being empty is enough to fail. The message goes into the JSON as well, for
        // readers who see only that.
        report.done = false;
        report.error = "the filter did not describe its pins and nodes";
        report.json["error"] = report.error;
    }
    return report;
}

}  // namespace vesk::host
