// The two files a sky is loaded from: the region file (DVBv5 channel format, read with libdvbv5)
// and our overlay. Internal to sim::Sky::Load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/text_file.h"
#include "sim/sky/sky.h"

namespace sim {

struct RegionFile {
    std::vector<Transmitter> transmitters;  // by rising frequency, level and C/N at the defaults
    std::vector<std::string> notes;         // see Sky::Notes
    std::string error;                      // empty on success
};

// The region's multiplexes, or an error naming the file (and the line, where libdvbv5 gives one).
// Writes nothing to stderr.
RegionFile ReadRegionFile(const std::filesystem::path& path);

struct OverlayFile {
    std::optional<double> crystal_offset_ppm;
    std::optional<uint64_t> seed;
    std::string error;  // "FILE:LINE: what", empty on success
};

// Reads an overlay and sets the level and C/N it gives on `transmitters` (by rising frequency).
// On an error `transmitters` may be half changed: the caller drops them.
OverlayFile ApplyOverlayFile(const std::filesystem::path& path,
                             std::span<Transmitter> transmitters);

// Shared with the host's reading of DVBv5 files.
using formats::Trim;
using formats::UnreadableFileReason;

}  // namespace sim
