// DVBv5 files as a user hands them in: a channel file (vesk record/watch --channels FILE) and a
// region file (vesk scan REGION_FILE), both read from the input; a channel file that reads is
// written again and read back.
//
// Oracles: a file refused says why, one read has entries; the services of a channel file that
// reads, their names made writable as a scan makes them, are written without a refusal and read
// back the same, field by field, in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "host/channel_file.h"

namespace {

using vesk::host::Channel;

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "channel_file: %s\n", what.c_str());
    std::abort();
}

// What differs between two services, or "".
std::string Difference(const Channel& a, const Channel& b) {
    if (a.name != b.name) return "its name became \"" + b.name + "\"";
    if (a.service_id != b.service_id) return "the service id";
    if (a.tuning != b.tuning) return "the delivery parameters";
    if (a.video_pids != b.video_pids) return "the video PIDs";
    if (a.audio_pids != b.audio_pids) return "the audio PIDs";
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vesk::fuzz::ScratchDir scratch("channel-file");
    const std::filesystem::path input =
        scratch.Write("input", std::string_view(reinterpret_cast<const char*>(data), size));

    const vesk::host::RegionRead region = vesk::host::ReadRegionFile(input);
    if (region.error.empty() == region.entries.empty()) {
        Finding(region.error.empty() ? "a region file read without an entry"
                                     : "a region file refused with entries: " + region.error);
    }

    const vesk::host::ChannelsRead read = vesk::host::ReadChannelFile(input);
    if (read.error.empty() == read.channels.empty()) {
        Finding(read.error.empty() ? "a channel file read without a channel"
                                   : "a channel file refused with channels: " + read.error);
    }
    if (!read.error.empty()) return 0;

    // The writer takes the names a scan gives it: those WritableChannelName makes.
    std::vector<Channel> channels = read.channels;
    for (Channel& channel : channels) {
        channel.name = vesk::host::WritableChannelName(channel.name, channel.service_id);
    }
    const std::filesystem::path written = scratch.Path() / "written";
    if (const std::string error = vesk::host::WriteChannelFile(written, channels); !error.empty()) {
        Finding("what was read cannot be written: " + error);
    }
    const vesk::host::ChannelsRead again = vesk::host::ReadChannelFile(written);
    if (!again.error.empty()) Finding("what was written does not read back: " + again.error);
    if (again.channels.size() != channels.size()) {
        Finding(std::to_string(channels.size()) + " channels read back as " +
                std::to_string(again.channels.size()));
    }
    for (size_t i = 0; i < channels.size(); ++i) {
        if (std::string what = Difference(channels[i], again.channels[i]); !what.empty()) {
            Finding("channel " + std::to_string(i + 1) + " \"" + channels[i].name +
                    "\" read back changed: " + what);
        }
    }
    return 0;
}
