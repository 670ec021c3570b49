#include "host/info.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace vesk::host {

namespace {

using platform::PnpEvent;
using platform::UrbRecord;
using Kind = PnpEvent::Kind;

constexpr std::u16string_view kIdentityValue = u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}";
constexpr uint8_t kBridgeCommandEndpoint = 0x01;
constexpr uint8_t kBridgeReplyEndpoint = 0x81;
constexpr uint8_t kLoaderRequest = 0xA0;
constexpr uint16_t kRestartRegister = 0xE600;
constexpr uint32_t kHighSpeedReads = 20;  // the driver's read queue depth on a high-speed link

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char byte[4];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof(byte), out.empty() ? "%02X" : " %02X", b);
        out += byte;
    }
    return out;
}

bool IsBulkOut(const UrbRecord& urb, std::initializer_list<uint8_t> bytes) {
    return urb.kind == UrbRecord::Kind::Bulk && urb.endpoint == kBridgeCommandEndpoint &&
           std::equal(urb.data.begin(), urb.data.end(), bytes.begin(), bytes.end());
}

std::optional<uint32_t> Dword(const std::vector<uint8_t>& data) {
    if (data.size() != 4) return std::nullopt;
    return data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
}

// Endpoint count of the first interface of a configuration descriptor the driver read.
std::optional<int> EndpointCount(const std::vector<uint8_t>& descriptor) {
    for (size_t offset = 0; offset + 2 <= descriptor.size();) {
        uint8_t length = descriptor[offset];
        if (length < 2 || offset + length > descriptor.size()) break;
        if (descriptor[offset + 1] == 0x04 && length >= 9) return descriptor[offset + 4];
        offset += length;
    }
    return std::nullopt;
}

}  // namespace

std::string StatusName(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
            return "STATUS_SUCCESS";
        case STATUS_UNSUCCESSFUL:
            return "STATUS_UNSUCCESSFUL";
        case STATUS_INSUFFICIENT_RESOURCES:
            return "STATUS_INSUFFICIENT_RESOURCES";
        case STATUS_DEVICE_NOT_CONNECTED:
            return "STATUS_DEVICE_NOT_CONNECTED";
        case STATUS_TIMEOUT:
            return "STATUS_TIMEOUT";
        case STATUS_INVALID_PARAMETER:
            return "STATUS_INVALID_PARAMETER";
        case STATUS_CANCELLED:
            return "STATUS_CANCELLED";
        default: {
            char text[16];
            std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(status));
            return text;
        }
    }
}

InfoFacts GatherInfo(Session& session) {
    InfoFacts facts;
    const sim::ReceiverConfig& config = session.Receiver().Config();
    char device[96];
    std::snprintf(device, sizeof(device), "%04x:%04x", config.vendor_id, config.product_id);
    facts.device = device;
    if (!config.serial.empty()) facts.device += " serial " + config.serial;

    std::vector<PnpEvent> events = session.PnpEvents();
    std::vector<UrbRecord> traffic = session.Traffic();
    std::vector<TimedRegistryEvent> registry = session.RegistryEvents();
    auto say = [&](uint64_t time, std::string text) {
        facts.story.push_back({time, std::move(text)});
    };

    // Everything the driver did is told with the PnP event it led to: the requests of a start with
    // "started" or "start failed", those of a removal with "removed".
    size_t next_urb = 0;
    size_t next_registry = 0;
    int endpoints = -1;  // of the configuration the driver last read; -1 before it read one
    uint64_t endpoints_seen_ns = 0;
    for (const PnpEvent& event : events) {
        std::vector<const UrbRecord*> urbs;
        for (; next_urb < traffic.size() && traffic[next_urb].sequence < event.sequence;
             ++next_urb) {
            if (!traffic[next_urb].by_bus) urbs.push_back(&traffic[next_urb]);
        }
        std::vector<const TimedRegistryEvent*> calls;
        for (; next_registry < registry.size() && registry[next_registry].sequence < event.sequence;
             ++next_registry) {
            calls.push_back(&registry[next_registry]);
        }
        for (const UrbRecord* urb : urbs) {
            if (urb->kind == UrbRecord::Kind::Control && urb->setup.bRequest == 0x06 &&
                (urb->setup.wValue >> 8) == 0x02 && urb->completed && !urb->data.empty()) {
                endpoints = EndpointCount(urb->data).value_or(-1);
                endpoints_seen_ns = urb->complete_ns;
            }
        }
        for (const UrbRecord* urb : urbs) {
            if (!urb->failed_at_submission) continue;
            char what[96];
            std::snprintf(
                what, sizeof(what),
                "the bus refused a URB at submission (function 0x%04X, endpoint 0x%02X): ",
                urb->function, urb->endpoint);
            say(urb->submit_ns, what + StatusName(urb->status));
        }
        std::string who = Narrow(event.instance_id);
        switch (event.kind) {
            case Kind::Arrived:
                endpoints = -1;
                say(event.time_ns,
                    "port " + std::to_string(event.port) + ": " + who + " enumerated");
                break;
            case Kind::AddFailed:
                say(event.time_ns, "AddDevice failed: " + StatusName(event.status));
                break;
            case Kind::StartFailed:
            case Kind::Started: {
                if (endpoints >= 0) {
                    say(endpoints_seen_ns,
                        endpoints == 0 ? "the bridge is cold: its interface has no endpoints"
                                       : "the bridge is warm: its interface has " +
                                             std::to_string(endpoints) + " endpoints");
                }
                for (size_t i = 0; i < urbs.size(); ++i) {
                    const UrbRecord& urb = *urbs[i];
                    if (IsBulkOut(urb, {0x07, 0x00, 0x01}))
                        say(urb.submit_ns, "bridge powered up (07 00 01)");
                    if (IsBulkOut(urb, {0x07, 0x05})) {
                        uint64_t answered = urb.complete_ns;
                        for (size_t j = i + 1; j < urbs.size(); ++j) {
                            if (urbs[j]->kind == UrbRecord::Kind::Bulk &&
                                urbs[j]->endpoint == kBridgeReplyEndpoint) {
                                answered = urbs[j]->complete_ns;
                                if (urbs[j]->completed && NT_SUCCESS(urbs[j]->status) &&
                                    urbs[j]->data.size() == 1) {
                                    facts.high_speed = urbs[j]->data[0] != 0;
                                }
                                break;
                            }
                        }
                        facts.high_speed = facts.high_speed.value_or(false);
                        facts.read_queue_depth = *facts.high_speed ? kHighSpeedReads : 1;
                        say(answered, std::string("link speed query (07 05): ") +
                                          (*facts.high_speed ? "high speed" : "not high speed") +
                                          ", read queue depth " +
                                          std::to_string(*facts.read_queue_depth));
                    }
                }
                std::optional<uint64_t> read_configuration;
                facts.map_values_read = 0;
                for (const TimedRegistryEvent* timed : calls) {
                    const platform::RegistryEvent* call = &timed->event;
                    if (call->operation == platform::RegistryEvent::Operation::QueryValue) {
                        uint32_t value =
                            NT_SUCCESS(call->status) ? Dword(call->data).value_or(0) : 0;
                        if (call->value_name == u"Region") {
                            facts.region = value;
                            read_configuration = timed->time_ns;
                        } else if (call->value_name == u"FrequencyMapping") {
                            facts.map_count = value;
                        } else if (call->key_path.ends_with(u"\\Map")) {
                            ++facts.map_values_read;
                        }
                    } else if (call->operation == platform::RegistryEvent::Operation::SetValue &&
                               call->value_name == kIdentityValue) {
                        std::u16string text;
                        for (size_t k = 0; k + 1 < call->data.size(); k += 2) {
                            char16_t c =
                                static_cast<char16_t>(call->data[k] | call->data[k + 1] << 8);
                            if (c == 0) break;
                            text.push_back(c);
                        }
                        facts.serial_identity = Narrow(text);
                        say(timed->time_ns, "serial identity " + *facts.serial_identity +
                                                " written under the receiver's interface key");
                    }
                }
                if (read_configuration) {
                    say(*read_configuration,
                        "registry configuration read: Region " + std::to_string(*facts.region) +
                            ", FrequencyMapping " + std::to_string(facts.map_count.value_or(0)) +
                            ", " + std::to_string(facts.map_values_read) + " map values");
                }
                if (event.kind == Kind::Started) {
                    if (!facts.serial_identity) {
                        say(event.time_ns,
                            "no serial identity written (the receiver's interface is not "
                            "registered yet, or the receiver has no serial number)");
                    }
                    say(event.time_ns, "Start succeeded");
                } else {
                    say(event.time_ns, "Start failed: " + StatusName(event.status));
                }
                break;
            }
            case Kind::Removed: {
                uint32_t chunks = 0;
                uint32_t bytes = 0;
                std::vector<std::string> restarts;
                for (const UrbRecord* urb : urbs) {
                    if (urb->kind != UrbRecord::Kind::Control ||
                        urb->setup.bRequest != kLoaderRequest || urb->in)
                        continue;
                    if (urb->setup.wValue == kRestartRegister) {
                        restarts.push_back(Hex(urb->data));
                    } else {
                        ++chunks;
                        bytes += static_cast<uint32_t>(urb->data.size());
                    }
                }
                bool powered_down = std::any_of(urbs.begin(), urbs.end(), [](const UrbRecord* urb) {
                    return IsBulkOut(*urb, {0x07, 0x00, 0x00});
                });
                if (powered_down) say(event.time_ns, "bridge powered down (07 00 00)");
                if (chunks != 0) {
                    std::string text = "loaded the " + std::to_string(bytes) +
                                       "-byte bridge program in " + std::to_string(chunks) +
                                       " chunks, then the restart writes";
                    for (const std::string& value : restarts) text += " " + value;
                    say(event.time_ns, text);
                }
                say(event.time_ns, "Remove done");
                break;
            }
            case Kind::SurpriseRemoved:
                say(event.time_ns, "surprise removal");
                break;
            case Kind::Departed:
                say(event.time_ns, "the receiver dropped off the bus");
                break;
            case Kind::GaveUp:
                say(event.time_ns,
                    "the receiver keeps coming back without its program: given up after " +
                        std::to_string(platform::PnpManager::kMaxFailedStarts) + " failed starts");
                break;
        }
        facts.started =
            event.kind == Kind::Started || (facts.started && event.kind != Kind::Removed);
    }

    std::stable_sort(facts.story.begin(), facts.story.end(),
                     [](const StoryLine& a, const StoryLine& b) { return a.time_ns < b.time_ns; });

    std::array<uint8_t, 5> status{};
    if (facts.started && session.ReadBridgeStatus(status.data())) facts.bridge_status = status;
    return facts;
}

std::string RenderInfoText(const InfoFacts& facts) {
    std::string out = "Simulated receiver " + facts.device + "\n\n";
    char line[512];
    for (const StoryLine& story : facts.story) {
        std::snprintf(line, sizeof(line), "  [%9.3f s] %s\n",
                      static_cast<double>(story.time_ns) / 1e9, story.text.c_str());
        out += line;
    }
    out += "\n";
    auto row = [&](const char* name, const std::string& value) {
        std::snprintf(line, sizeof(line), "  %-18s %s\n", name, value.c_str());
        out += line;
    };
    row("started", facts.started ? "yes" : "no");
    row("link speed", !facts.high_speed   ? "unknown"
                      : *facts.high_speed ? "high speed (480 Mbit/s)"
                                          : "full speed (12 Mbit/s)");
    row("read queue depth",
        facts.read_queue_depth ? std::to_string(*facts.read_queue_depth) : "unknown");
    row("region", facts.region ? std::to_string(*facts.region) : "not read");
    row("frequency map", facts.map_count
                             ? std::to_string(*facts.map_count) + " values (" +
                                   std::to_string(std::min<uint32_t>(*facts.map_count, 300) / 3) +
                                   " triples)"
                             : "not read");
    row("bridge status", facts.bridge_status
                             ? Hex({facts.bridge_status->begin(), facts.bridge_status->end()})
                             : "not read");
    row("serial identity", facts.serial_identity.value_or("not written"));
    return out;
}

std::string RenderInfoJson(const InfoFacts& facts) {
    nlohmann::json json;
    json["device"] = facts.device;
    json["started"] = facts.started;
    json["story"] = nlohmann::json::array();
    for (const StoryLine& story : facts.story) {
        json["story"].push_back(
            {{"time_s", static_cast<double>(story.time_ns) / 1e9}, {"event", story.text}});
    }
    auto optional = [](const auto& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    json["high_speed"] = optional(facts.high_speed);
    json["read_queue_depth"] = optional(facts.read_queue_depth);
    json["region"] = optional(facts.region);
    json["frequency_mapping"] = optional(facts.map_count);
    json["map_values_read"] = facts.map_values_read;
    json["bridge_status"] = facts.bridge_status
                                ? nlohmann::json(std::vector<int>(facts.bridge_status->begin(),
                                                                  facts.bridge_status->end()))
                                : nlohmann::json(nullptr);
    json["serial_identity"] = optional(facts.serial_identity);
    return json.dump(2) + "\n";
}

}  // namespace vesk::host
