// Region and channel files through libdvbv5, which is the reference reader of the format. What it
// does not check we check on the file's own text, naming the line: it takes a number it cannot
// read as 0 (or as its last digits), ignores a key it does not know and a "KEY=VALUE" without a
// blank before '=', and gives a section without FREQUENCY the frequency 4294967295.
#include "host/channel_file.h"

#include <libdvbv5/dvb-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "formats/dvbv5_file.h"

namespace vesk::host {

namespace {

constexpr uint32_t MAX_PID = 0x1FFF;
constexpr uint32_t MAX_SERVICE_ID = 0xFFFF;

// How we check a key's value. Enumerated values (MODULATION = QAM/64, ...) libdvbv5 checks itself
// and refuses with the line; a key libdvbv5 knows but we do not use is left to it.
enum class ValueKind : uint8_t { Number, Numbers };

struct KeyRule {
    const char* key;
    ValueKind kind;
    uint32_t min;
    uint32_t max;
};

constexpr KeyRule KEY_RULES[] = {
    // The receiver is tuned in kHz, and 0 kHz is no frequency at all; no DVB-T channel lies
    // below 1 MHz.
    {"FREQUENCY", ValueKind::Number, 1'000'000, UINT32_MAX},
    {"BANDWIDTH_HZ", ValueKind::Number, 0, UINT32_MAX},
    {"STREAM_ID", ValueKind::Number, 0, UINT32_MAX},  // 4294967295: no stream filter
    {"SERVICE_ID", ValueKind::Number, 0, MAX_SERVICE_ID},
    {"VIDEO_PID", ValueKind::Numbers, 0, MAX_PID},
    {"AUDIO_PID", ValueKind::Numbers, 0, MAX_PID},
};
// Other elementary streams, PID_ and the stream type: PIDs like VIDEO_PID's.
constexpr KeyRule OTHER_PIDS_RULE = {"PID_", ValueKind::Numbers, 0, MAX_PID};

// Keys a section must have to be of use: a multiplex is found by its system and frequency.
constexpr const char* REQUIRED_KEYS[] = {"DELIVERY_SYSTEM", "FREQUENCY"};

std::optional<uint32_t> Decimal(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool InRange(std::string_view text, const KeyRule& rule) {
    const std::optional<uint32_t> value = Decimal(text);
    return value && *value >= rule.min && *value <= rule.max;
}

bool ValidValue(const formats::DvbSetting& setting, const KeyRule& rule) {
    if (rule.kind == ValueKind::Number) return InRange(setting.value, rule);
    // Numbers apart by blanks; libdvbv5 reads a word that is not one as 0.
    std::string_view rest = setting.value;
    while (!rest.empty()) {
        const size_t end = rest.find_first_of(" \t");
        if (!InRange(rest.substr(0, end), rule)) return false;
        rest = end == std::string_view::npos ? std::string_view{}
                                             : formats::Trim(rest.substr(end));
    }
    return true;
}

const KeyRule* RuleOf(std::string_view key) {
    for (const KeyRule& rule : KEY_RULES) {
        if (key == rule.key) return &rule;
    }
    return key.starts_with(OTHER_PIDS_RULE.key) ? &OTHER_PIDS_RULE : nullptr;
}

std::string At(const std::string& file, int line, std::string_view what) {
    return file + ":" + std::to_string(line) + ": " + std::string(what);
}

// What libdvbv5 let pass in the file's text: "" if nothing.
std::string CheckSection(const std::string& file, const formats::DvbSection& section,
                         bool needs_name) {
    if (needs_name && section.name.empty()) return At(file, section.line, "a section without a name");
    for (const formats::DvbSetting& setting : section.settings) {
        const size_t equals = setting.key.find('=');
        if (equals != std::string::npos) {
            return At(file, setting.line, "a blank is needed before '=' in \"" + setting.key + "\"");
        }
        if (!formats::KnownKey(setting.key)) {
            return At(file, setting.line, "unknown key " + setting.key);
        }
        const KeyRule* rule = RuleOf(setting.key);
        if (rule && !ValidValue(setting, *rule)) {
            return At(file, setting.line,
                      "value " + setting.value + " is invalid for " + setting.key);
        }
    }
    for (const char* key : REQUIRED_KEYS) {
        if (!section.Find(key)) {
            return At(file, section.line, "[" + section.name + "] has no " + key);
        }
    }
    return {};
}

template <typename T>
T EnumProperty(dvb_entry* entry, uint32_t command, T otherwise) {
    const std::optional<uint32_t> value = formats::EntryProperty(entry, command);
    return value ? static_cast<T>(*value) : otherwise;
}

Tuning TuningOf(dvb_entry* entry) {
    Tuning tuning;
    tuning.system = EnumProperty(entry, DTV_DELIVERY_SYSTEM, SYS_DVBT);
    tuning.frequency_hz = formats::EntryProperty(entry, DTV_FREQUENCY).value_or(0);
    tuning.bandwidth_hz = formats::EntryProperty(entry, DTV_BANDWIDTH_HZ).value_or(0);
    tuning.modulation = EnumProperty(entry, DTV_MODULATION, QAM_AUTO);
    tuning.code_rate_hp = EnumProperty(entry, DTV_CODE_RATE_HP, FEC_AUTO);
    tuning.code_rate_lp = EnumProperty(entry, DTV_CODE_RATE_LP, FEC_AUTO);
    tuning.transmission_mode = EnumProperty(entry, DTV_TRANSMISSION_MODE, TRANSMISSION_MODE_AUTO);
    tuning.guard_interval = EnumProperty(entry, DTV_GUARD_INTERVAL, GUARD_INTERVAL_AUTO);
    tuning.hierarchy = EnumProperty(entry, DTV_HIERARCHY, HIERARCHY_AUTO);
    tuning.inversion = EnumProperty(entry, DTV_INVERSION, INVERSION_AUTO);
    return tuning;
}

std::vector<uint16_t> Pids(const uint16_t* pids, unsigned count) {
    return pids ? std::vector<uint16_t>(pids, pids + count) : std::vector<uint16_t>{};
}

// A file libdvbv5 accepted and whose text passes our checks, with its entries beside their
// sections; or the error.
struct CheckedFile {
    formats::DvbFilePtr file;
    std::vector<formats::DvbSection> sections;  // one per entry, in order
    std::string error;
};

CheckedFile ReadChecked(const std::filesystem::path& path, bool needs_names) {
    CheckedFile checked;
    const std::string file = path.string();
    formats::DvbFileRead read = formats::ReadDvbFile(path);
    if (!read.file) {
        checked.error = std::move(read.error);
        return checked;
    }
    checked.sections = formats::ReadSections(path, &checked.error);
    if (!checked.error.empty()) return checked;
    if (checked.sections.empty()) {
        checked.error = file + ": no entries";
        return checked;
    }
    for (const formats::DvbSection& section : checked.sections) {
        checked.error = CheckSection(file, section, needs_names);
        if (!checked.error.empty()) return checked;
    }
    size_t entries = 0;
    for (dvb_entry* entry = read.file->first_entry; entry; entry = entry->next) ++entries;
    if (entries != checked.sections.size()) {
        checked.error = file + ": libdvbv5 read " + std::to_string(entries) + " entries from " +
                        std::to_string(checked.sections.size()) + " sections";
        return checked;
    }
    checked.file = std::move(read.file);
    return checked;
}

std::string EntryName(const dvb_entry* entry) {
    return entry->channel ? std::string(formats::Trim(entry->channel)) : std::string();
}

// A copy libdvbv5 can free: it frees each part of an entry with free().
template <typename T>
T* Copied(const std::vector<T>& values) {
    if (values.empty()) return nullptr;
    T* copy = static_cast<T*>(std::calloc(values.size(), sizeof(T)));
    if (copy) std::copy(values.begin(), values.end(), copy);
    return copy;
}

bool Store(dvb_entry& entry, uint32_t command, uint32_t value) {
    if (entry.n_props >= std::size(entry.props)) return false;
    entry.props[entry.n_props].cmd = command;
    entry.props[entry.n_props].u.data = value;
    ++entry.n_props;
    return true;
}

// The entry of `channel`, written as the DVBv5 zap tool's channel files have it; false if memory
// ran out (what was filled in is freed with the file).
bool Fill(dvb_entry& entry, const Channel& channel) {
    entry.sat_number = -1;  // no satellite: libdvbv5 writes SAT_NUMBER for 0 and up
    entry.service_id = channel.service_id;
    entry.channel = strdup(channel.name.c_str());
    entry.video_pid = Copied(channel.video_pids);
    entry.video_pid_len = entry.video_pid ? static_cast<unsigned>(channel.video_pids.size()) : 0;
    entry.audio_pid = Copied(channel.audio_pids);
    entry.audio_pid_len = entry.audio_pid ? static_cast<unsigned>(channel.audio_pids.size()) : 0;
    const Tuning& tuning = channel.tuning;
    const std::pair<uint32_t, uint32_t> properties[] = {
        {DTV_DELIVERY_SYSTEM, tuning.system},
        {DTV_FREQUENCY, tuning.frequency_hz},
        {DTV_BANDWIDTH_HZ, tuning.bandwidth_hz},
        {DTV_MODULATION, tuning.modulation},
        {DTV_CODE_RATE_HP, tuning.code_rate_hp},
        {DTV_CODE_RATE_LP, tuning.code_rate_lp},
        {DTV_TRANSMISSION_MODE, tuning.transmission_mode},
        {DTV_GUARD_INTERVAL, tuning.guard_interval},
        {DTV_HIERARCHY, tuning.hierarchy},
        {DTV_INVERSION, tuning.inversion},
    };
    bool stored = true;
    for (const auto& [command, value] : properties) stored = stored && Store(entry, command, value);
    return stored && entry.channel && entry.video_pid_len == channel.video_pids.size() &&
           entry.audio_pid_len == channel.audio_pids.size();
}

// Why `channel` cannot be written so that it reads back the same, or "".
std::string Unwritable(const Channel& channel) {
    if (channel.name.empty()) return "a channel without a name";
    if (WritableChannelName(channel.name, channel.service_id) != channel.name) {
        return "channel name \"" + channel.name +
               "\" cannot be written: a name is read up to ']', without brackets, line breaks "
               "or blanks at its ends";
    }
    if (channel.tuning.frequency_hz == 0) return "channel \"" + channel.name + "\" has no frequency";
    const auto bad_pid = [](uint16_t pid) { return pid > MAX_PID; };
    if (std::any_of(channel.video_pids.begin(), channel.video_pids.end(), bad_pid) ||
        std::any_of(channel.audio_pids.begin(), channel.audio_pids.end(), bad_pid)) {
        return "channel \"" + channel.name + "\" has a PID above 8191";
    }
    return {};
}

std::string Lowered(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace

RegionRead ReadRegionFile(const std::filesystem::path& path) {
    RegionRead region;
    CheckedFile checked = ReadChecked(path, false);
    if (!checked.file) {
        region.error = std::move(checked.error);
        return region;
    }
    size_t index = 0;
    for (dvb_entry* entry = checked.file->first_entry; entry; entry = entry->next, ++index) {
        RegionEntry& out = region.entries.emplace_back();
        out.tuning = TuningOf(entry);
        out.name = EntryName(entry);
        out.line = checked.sections[index].line;
    }
    return region;
}

ChannelsRead ReadChannelFile(const std::filesystem::path& path) {
    ChannelsRead read;
    CheckedFile checked = ReadChecked(path, true);
    if (!checked.file) {
        read.error = std::move(checked.error);
        return read;
    }
    size_t index = 0;
    for (dvb_entry* entry = checked.file->first_entry; entry; entry = entry->next, ++index) {
        Channel& channel = read.channels.emplace_back();
        // The section's own text: libdvbv5 gives no name for "[Channel]", its placeholder of a
        // nameless entry, though a service may well be called that and is written so.
        channel.name = checked.sections[index].name;
        channel.service_id = entry->service_id;
        channel.tuning = TuningOf(entry);
        channel.video_pids = Pids(entry->video_pid, entry->video_pid_len);
        channel.audio_pids = Pids(entry->audio_pid, entry->audio_pid_len);
    }
    return read;
}

std::string WriteChannelFile(const std::filesystem::path& path, std::span<const Channel> channels) {
    const std::string file = path.string();
    for (const Channel& channel : channels) {
        if (std::string why = Unwritable(channel); !why.empty()) return file + ": " + why;
    }
    formats::DvbFilePtr written(static_cast<dvb_file*>(std::calloc(1, sizeof(dvb_file))));
    if (!written) return file + ": out of memory";
    dvb_entry** tail = &written->first_entry;
    for (const Channel& channel : channels) {
        auto* entry = static_cast<dvb_entry*>(std::calloc(1, sizeof(dvb_entry)));
        if (!entry) return file + ": out of memory";
        *tail = entry;
        tail = &entry->next;
        ++written->n_entries;
        if (!Fill(*entry, channel)) return file + ": out of memory";
    }
    return formats::WriteDvbFile(path, *written);
}

std::string WritableChannelName(std::string_view service_name, uint16_t service_id) {
    std::string name;
    for (char c : formats::Trim(service_name)) {
        if (c == '[') {
            name += '(';
        } else if (c == ']') {
            name += ')';
        } else if (c == '\r' || c == '\n') {
            name += ' ';
        } else {
            name += c;
        }
    }
    // A line break inside may have left blanks at an end.
    name = std::string(formats::Trim(name));
    return name.empty() ? "Service " + std::to_string(service_id) : name;
}

const Channel* FindChannel(std::span<const Channel> channels, std::string_view name,
                           std::string* error, size_t* same_named) {
    const auto named = [&](bool ignoring_case) {
        std::vector<const Channel*> found;
        const std::string wanted = ignoring_case ? Lowered(name) : std::string(name);
        for (const Channel& channel : channels) {
            if ((ignoring_case ? Lowered(channel.name) : channel.name) == wanted) {
                found.push_back(&channel);
            }
        }
        return found;
    };
    // The first of the exact name, as the zap tool takes it: a scan writes a section per service,
    // and two multiplexes may carry services of one name.
    std::vector<const Channel*> found = named(false);
    if (same_named) *same_named = found.empty() ? 0 : found.size() - 1;
    if (!found.empty()) return found.front();
    found = named(true);
    if (found.size() == 1) return found.front();
    if (found.empty()) {
        *error = "no channel is named \"" + std::string(name) + "\"";
        return nullptr;
    }
    std::string where;
    for (const Channel* channel : found) {
        where += (where.empty() ? "" : ", ") + channel->name + " at " +
                 std::to_string(channel->tuning.frequency_hz) + " Hz";
    }
    *error = std::to_string(found.size()) + " channels match \"" + std::string(name) + "\": " + where;
    return nullptr;
}

}  // namespace vesk::host
