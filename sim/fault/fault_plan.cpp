/*
 * Translates between fault lists written as text and the plan the simulator consults. Parse cuts
 * the list at commas, ParseOne checks each spec against the KINDS table, and Add stores the
 * result; FaultText and ToString go back the other way through the same table. A plan keeps its
 * faults and their hit counters in two parallel vectors. Fire looks up a fault and counts the hit,
 * Find only looks, and NeverFired lists the faults whose counter is still zero.
 */
#include "sim/fault/fault_plan.h"

#include <array>
#include <charconv>

namespace sim {

namespace {

// Selects the check ParseOne applies to the text after the colon and the way FaultText prints it
// back. Size and Packets are both plain numbers but have different limits.
enum class Argument : uint8_t { None, Size, Defect, Packets };

// Whether a kind takes @N: it may (without it the fault hits every time), must, or must not.
enum class Count : uint8_t { Optional, Required, None };

// A new kind needs a row here and a larger array size; without a row the parser does not know it
// and EntryOf returns the first row for it.
struct KindEntry {
    std::string_view name;
    FaultKind kind;
    Argument argument;
    Count count;
};

// One row per kind: the parser, the printer and the checks all read this table.
constexpr std::array<KindEntry, 24> KINDS = {{
    {"no-reply", FaultKind::NoReply, Argument::None, Count::Optional},
    {"error", FaultKind::Error, Argument::None, Count::Optional},
    {"vanish", FaultKind::Vanish, Argument::None, Count::Optional},
    {"garbage", FaultKind::Garbage, Argument::None, Count::Optional},
    {"config-size", FaultKind::ConfigSize, Argument::Size, Count::Optional},
    {"config-malformed", FaultKind::ConfigMalformed, Argument::Defect, Count::Optional},
    {"serial-odd", FaultKind::SerialOdd, Argument::None, Count::Optional},
    {"serial-short", FaultKind::SerialShort, Argument::None, Count::Optional},
    {"no-languages", FaultKind::NoLanguages, Argument::None, Count::Optional},
    {"reject-image", FaultKind::RejectImage, Argument::None, Count::None},
    // The bus holds one refusal at a time: it needs the URB's number.
    {"refuse", FaultKind::Refuse, Argument::None, Count::Required},
    {"short-reply", FaultKind::ShortReply, Argument::None, Count::Optional},
    {"device-short", FaultKind::DeviceShort, Argument::None, Count::Optional},
    {"config-short", FaultKind::ConfigShort, Argument::None, Count::Optional},
    {"languages-odd", FaultKind::LanguagesOdd, Argument::None, Count::Optional},
    {"control-nak", FaultKind::ControlNak, Argument::None, Count::Optional},
    {"loader-nak", FaultKind::LoaderNak, Argument::None, Count::Optional},
    {"cc-skip", FaultKind::CcSkip, Argument::None, Count::Optional},
    {"tei", FaultKind::TeiSet, Argument::None, Count::Optional},
    {"lost-sync", FaultKind::LostSync, Argument::None, Count::Optional},
    {"stream-stall", FaultKind::StreamStall, Argument::None, Count::Optional},
    {"short-chunk", FaultKind::ShortChunk, Argument::Packets, Count::Optional},
    {"overlong-chunk", FaultKind::OverlongChunk, Argument::None, Count::Optional},
    {"stream-silence", FaultKind::StreamSilence, Argument::None, Count::Optional},
}};

// The position of a name is what Fault::argument stores, past-end being 1, so reordering the names
// changes the meaning of stored faults.
constexpr std::array<std::string_view, 3> DEFECTS = {"zero-length", "past-end", "no-interface"};

// wTotalLength: at least the configuration descriptor itself, at most what 16 bits hold.
constexpr uint32_t CONFIG_SIZE_MIN = 9;
constexpr uint32_t CONFIG_SIZE_MAX = 65535;
// A short chunk holds fewer transport packets than the 210 of a full one.
constexpr uint32_t SHORT_CHUNK_MAX = 209;

// The match is exact, including case. The pointer refers to the constant table and stays valid;
// nullptr means an unknown name.
const KindEntry* FindKind(std::string_view name) {
    for (const KindEntry& entry : KINDS) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

const KindEntry& EntryOf(FaultKind kind) {
    for (const KindEntry& entry : KINDS) {
        if (entry.kind == kind) return entry;
    }
    return KINDS[0];  // unreachable: every kind has a row
}

std::string KnownKinds() {
    std::string names;
    for (const KindEntry& entry : KINDS) {
        if (!names.empty()) names += ", ";
        names += entry.name;
    }
    return names;
}

// Accepts decimal digits only when they fill the whole text. For the unsigned types used here,
// "12x", "+5", "-1", " 7" and a number too large for the type all give nullopt.
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

// One spec, KIND[:ARG][@N]; returns the error message on failure.
std::optional<std::string> ParseOne(std::string_view spec, Fault& fault) {
    // Every message starts with the complete spec, kept from before the parts are cut off, so that
    // the user can find the culprit in a long list.
    const std::string quoted = "fault \"" + std::string(spec) + "\": ";
    std::string_view body = spec;
    std::optional<std::string_view> count_text;
    // The count is cut off first, so that it does not end up in the argument: "config-size:100@3"
    // gives the count "3", then the argument "100" and the kind "config-size". A bare "@" yields
    // an empty count, which is different from none and is refused below.
    if (auto at = body.rfind('@'); at != std::string_view::npos) {
        count_text = body.substr(at + 1);
        body = body.substr(0, at);
    }
    std::optional<std::string_view> argument_text;
    // Only the first colon separates; a further one stays in the argument, so "config-size:1:2"
    // fails as a number.
    if (auto colon = body.find(':'); colon != std::string_view::npos) {
        argument_text = body.substr(colon + 1);
        body = body.substr(0, colon);
    }

    const KindEntry* entry = FindKind(body);
    if (entry == nullptr) {
        return quoted + "unknown kind \"" + std::string(body) + "\" (known: " + KnownKinds() + ")";
    }
    // The fault is filled in as the checks proceed, so after an error it may be half set and must
    // be discarded, as Parse does.
    fault.kind = entry->kind;

    switch (entry->argument) {
        case Argument::None:
            if (argument_text) {
                return quoted + "\"" + std::string(entry->name) + "\" takes no argument, got \"" +
                       std::string(*argument_text) + "\"";
            }
            break;
        case Argument::Size: {
            // A missing argument and one that is not a number both become nullopt and share one
            // message.
            auto size = argument_text ? ParseNumber<uint32_t>(*argument_text) : std::nullopt;
            if (!size || *size < CONFIG_SIZE_MIN || *size > CONFIG_SIZE_MAX) {
                return quoted + "size \"" + std::string(argument_text.value_or("")) +
                       "\" must be a number of bytes from 9 to 65535 (config-size:BYTES)";
            }
            fault.argument = *size;
            break;
        }
        case Argument::Packets: {
            auto packets = argument_text ? ParseNumber<uint32_t>(*argument_text) : std::nullopt;
            // Zero packets are allowed, unlike a size of zero, so only the upper limit needs
            // checking.
            if (!packets || *packets > SHORT_CHUNK_MAX) {
                return quoted + "count of packets \"" + std::string(argument_text.value_or("")) +
                       "\" must be a number from 0 to 209 (short-chunk:PACKETS)";
            }
            fault.argument = *packets;
            break;
        }
        case Argument::Defect: {
            const std::string_view defect = argument_text.value_or("");
            size_t index = 0;
            while (index < DEFECTS.size() && DEFECTS[index] != defect) ++index;
            // The index reaches the table's size only when no name matched; anything smaller can
            // index DEFECTS later.
            if (index == DEFECTS.size()) {
                return quoted + "defect \"" + std::string(defect) +
                       "\" must be zero-length, past-end or no-interface";
            }
            fault.argument = static_cast<uint32_t>(index);
            break;
        }
    }

    // Without this check a fault that needs a number would be stored with no count at all.
    if (!count_text && entry->count == Count::Required) {
        return quoted + "\"" + std::string(entry->name) + "\" needs @N";
    }
    if (count_text) {
        if (entry->count == Count::None) {
            return quoted + "\"" + std::string(entry->name) + "\" takes no @N";
        }
        auto count = ParseNumber<uint64_t>(*count_text);
        // Counts start at 1, so @0 is refused rather than accepted as a fault for a zeroth event.
        if (!count || *count == 0) {
            return quoted + "count \"@" + std::string(*count_text) +
                   "\" must be a whole number from 1";
        }
        fault.at = *count;
    }
    return std::nullopt;
}

}  // namespace

std::string_view FaultKindName(FaultKind kind) {
    return EntryOf(kind).name;
}

// All or nothing: the first bad spec ends parsing and returns its message with no plan.
// "no-reply@2,tei" gives two faults, in that order.
ParsedFaultPlan FaultPlan::Parse(std::string_view specs) {
    FaultPlan plan;
    size_t start = 0;
    while (true) {
        const size_t comma = specs.find(',', start);
        // For the last spec comma is npos, and substr cuts the oversized length to the end of the
        // text. After a trailing comma start equals the text's size, which substr still allows;
        // the empty result is then reported, as it is for an empty list.
        const std::string_view spec = specs.substr(start, comma - start);
        if (spec.empty()) {
            return {std::nullopt, "fault list \"" + std::string(specs) + "\": empty fault spec"};
        }
        Fault fault;
        if (auto error = ParseOne(spec, fault)) return {std::nullopt, *error};
        plan.Add(fault);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {std::move(plan), {}};
}

// Both vectors must grow together, because Fire and NeverFired use one index for the fault and its
// counter.
void FaultPlan::Add(const Fault& fault) {
    faults_.push_back(fault);
    fired_.push_back(0);
}

// Hits already counted in the other plan come along. Its faults go to the end, so existing indexes
// stay valid and this plan's own faults take precedence in Find and Fire.
void FaultPlan::Merge(const FaultPlan& other) {
    faults_.insert(faults_.end(), other.faults_.begin(), other.faults_.end());
    fired_.insert(fired_.end(), other.fired_.begin(), other.fired_.end());
}

// The first match in list order wins. No hit is counted, so a fault consulted only this way still
// shows up in NeverFired unless RecordFired is called for it.
std::optional<Fault> FaultPlan::Find(FaultKind kind, uint64_t count) const {
    for (const Fault& fault : faults_) {
        if (fault.kind == kind && fault.AppliesAt(count)) return fault;
    }
    return std::nullopt;
}

// At most one fault is counted per call, the first that applies. In "error,error@3" the first hits
// every time, so the second stays at zero and NeverFired reports it.
std::optional<Fault> FaultPlan::Fire(FaultKind kind, uint64_t count) {
    for (size_t i = 0; i < faults_.size(); ++i) {
        if (faults_[i].kind == kind && faults_[i].AppliesAt(count)) {
            ++fired_[i];
            return faults_[i];
        }
    }
    return std::nullopt;
}

// Counts a hit for a caller that chose the fault itself. The index is the fault's position in the
// plan and is not checked, so it must be below the number of faults.
void FaultPlan::RecordFired(size_t index) {
    ++fired_[index];
}

std::vector<Fault> FaultPlan::NeverFired() const {
    std::vector<Fault> never;
    for (size_t i = 0; i < faults_.size(); ++i) {
        if (fired_[i] == 0) never.push_back(faults_[i]);
    }
    return never;
}

// Looks at the kind alone, so a fault limited to one count is reported whether or not that count
// has passed.
bool FaultPlan::Has(FaultKind kind) const {
    for (const Fault& fault : faults_) {
        if (fault.kind == kind) return true;
    }
    return false;
}

// Writes the form ParseOne reads: kind config-size with argument 100 and count 3 becomes
// "config-size:100@3".
std::string FaultText(const Fault& fault) {
    const KindEntry& entry = EntryOf(fault.kind);
    std::string text(entry.name);
    if (entry.argument == Argument::Size || entry.argument == Argument::Packets) {
        text += ':' + std::to_string(fault.argument);
    }
    if (entry.argument == Argument::Defect) {
        text += ':';
        // The argument must be a valid index into DEFECTS. ParseOne ensures this; a Fault built in
        // code has to keep to it as well.
        text += DEFECTS[fault.argument];
    }
    if (fault.at) text += '@' + std::to_string(*fault.at);
    return text;
}

// Parsing the text again gives the same faults in the same order, but with their counters at zero.
// An empty plan gives an empty text, which Parse refuses.
std::string FaultPlan::ToString() const {
    std::string text;
    for (const Fault& fault : faults_) {
        if (!text.empty()) text += ',';
        text += FaultText(fault);
    }
    return text;
}

}  // namespace sim
