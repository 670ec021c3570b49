// `vesk info`: bring the receiver up and report what the driver did and found.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/session.h"

namespace vesk::host {

struct StoryLine {
    uint64_t time_ns = 0;
    std::string text;
};

struct InfoFacts {
    std::string device;  // "1209:0001 serial VSK000000001"
    bool started = false;
    std::vector<StoryLine> story;
    std::optional<bool> high_speed;            // the bridge's answer to the link-speed query
    std::optional<uint32_t> read_queue_depth;  // reads the driver keeps in flight for that link
    std::optional<uint32_t> region;            // "Region" as the driver read it
    std::optional<uint32_t> map_count;         // "FrequencyMapping" as the driver read it
    uint32_t map_values_read = 0;              // map values the driver queried
    std::optional<std::array<uint8_t, 5>> bridge_status;
    std::optional<std::string> serial_identity;  // what the driver wrote under the interface key
};

// Reads the facts from what the session observed: PnP events, USB traffic, registry calls.
InfoFacts GatherInfo(Session& session);
std::string RenderInfoText(const InfoFacts& facts);
std::string RenderInfoJson(const InfoFacts& facts);
std::string StatusName(NTSTATUS status);

}  // namespace vesk::host
