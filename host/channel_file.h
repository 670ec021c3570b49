// DVBv5 files, read and written with libdvbv5: region files (the dtv-scan-tables format: one
// section per multiplex) and channel files (the format of the DVBv5 zap tool: one section per
// service, with its delivery parameters and PIDs).
//
// Usage:
//
//     RegionRead region = ReadRegionFile("uk-CrystalPalace");
//     if (!region.error.empty()) { std::cerr << region.error << "\n"; return 2; }
//     for (const RegionEntry& entry : region.entries) ... entry.tuning.frequency_hz ...
//
//     std::string error = WriteChannelFile("channels.conf", channels);
//     ChannelsRead read = ReadChannelFile("channels.conf");
//     const Channel* bbc = FindChannel(read.channels, "BBC ONE", &error);
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/tuning.h"

namespace vesk::host {

struct RegionEntry {
    Tuning tuning;     // any delivery system the file names (a scan reports DVB-T2 as no lock)
    std::string name;  // the section's name ("C23 BBC A"), "" if it has none
    int line = 0;      // where the section starts in the file
};

struct RegionRead {
    std::vector<RegionEntry> entries;  // in file order
    std::string error;  // "FILE:LINE: what" (or "FILE: what"), empty on success
};

// One service of a channel file.
struct Channel {
    std::string name;  // the section's name: the service's name
    std::string provider;
    uint16_t service_id = 0;
    Tuning tuning;
    std::vector<uint16_t> video_pids;
    std::vector<uint16_t> audio_pids;
};

struct ChannelsRead {
    std::vector<Channel> channels;  // in file order
    std::string error;              // "FILE:LINE: what" (or "FILE: what"), empty on success
};

RegionRead ReadRegionFile(const std::filesystem::path& path);
ChannelsRead ReadChannelFile(const std::filesystem::path& path);
// Writes (replaces) the file; returns "FILE: what" on failure, "" on success. A file that cannot
// be written whole is not left half written under its name.
std::string WriteChannelFile(const std::filesystem::path& path, std::span<const Channel> channels);

// `service_name` as a channel file can hold it (WriteChannelFile refuses other names): a section
// name ends at the first ']', so brackets become parentheses; line breaks and the blanks at the
// ends go; a name left empty becomes "Service <service_id>".
std::string WritableChannelName(std::string_view service_name, uint16_t service_id);

// The channel named `name`: the first of the exact name in the file's order (as the DVBv5 zap
// tool takes it), else the one name that matches ignoring case. Nothing (with *error saying why:
// none, or several that match ignoring case) otherwise. *same_named, if given, is how many more
// channels have the exact name of the one found.
const Channel* FindChannel(std::span<const Channel> channels, std::string_view name,
                           std::string* error, size_t* same_named = nullptr);

}  // namespace vesk::host
