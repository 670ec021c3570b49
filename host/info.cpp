/*
 * Turns a session's recorded PnP events, USB traffic and registry calls into a timed story and a
 * set of facts about the driver's start, then renders both as text or JSON. Observe copies the
 * records out of the session. Interpret walks the events in order, hands each one the requests and
 * registry calls that preceded it, and adds story lines through a shared callback. Lines may be
 * added out of time order, so Interpret sorts them last. TellFaultsNeverFired appends to that
 * sorted story and therefore runs after Interpret. The renderers read the finished facts without
 * changing them.
 */
#include "host/info.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "host/bridge_log.h"
#include "sim/bridge/bridge_program.h"
#include "sim/chips/demodulator.h"
#include "sim/usb/loader.h"

namespace vesk::host {

namespace {

using platform::PnpEvent;
using platform::UrbRecord;
using Kind = PnpEvent::Kind;

// What the records mean is protocol: USB's standard requests, and the device's own (the bridge's
// command and reply endpoints, its control commands, its status request, its loader) as the
// simulator publishes them. Nothing here is a choice of the driver's.
constexpr uint8_t kGetDescriptor = 0x06;  // USB 2.0, table 9-4

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Two upper-case digits per byte with single spaces between: 07 00 01 gives "07 00 01". An empty
// vector gives an empty string.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char byte[4];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof(byte), out.empty() ? "%02X" : " %02X", b);
        out += byte;
    }
    return out;
}

bool IsBulkOut(const UrbRecord& urb, std::initializer_list<uint8_t> bytes) {
    // The four-iterator std::equal compares lengths too, so the payload must match as a whole: a
    // request for {7, 5} does not match a transfer of 7, 5, 0.
    return urb.kind == UrbRecord::Kind::Bulk && urb.endpoint == sim::EP_COMMAND_OUT &&
           std::equal(urb.data.begin(), urb.data.end(), bytes.begin(), bytes.end());
}

std::optional<uint32_t> Dword(const std::vector<uint8_t>& data) {
    // Exactly four bytes, or no value; callers choose what a wrong size means to them.
    if (data.size() != 4) return std::nullopt;
    // Little-endian: 70 17 00 00 gives 0x1770, which is 6000. The top byte is widened to unsigned
    // before the shift, because as a promoted int a value of 0x80 or more would be shifted into
    // the sign bit.
    return data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
}

// The driver's read of the bridge's status bytes: vendor request 4, device to host.
bool IsStatusRead(const UrbRecord& urb) {
    return urb.kind == UrbRecord::Kind::Control && urb.in &&
           urb.setup.Type() == wire::REQUEST_TYPE_VENDOR &&
           urb.setup.bRequest == sim::STATUS_REQUEST;
}

// The last `count` components of a registry path, after "...\".
std::string LastComponents(const std::string& path, int count) {
    size_t start = path.size();
    // Steps back one backslash per round; start - 1 skips the one found before. For "A\B\C\D" and
    // a count of 2, start goes 7, 5, 3 and the result is "...\C\D". A path with too few separators
    // ends at npos and is returned whole, as is one whose cut would fall at its very beginning.
    for (int i = 0; i < count && start != std::string::npos && start > 0; ++i) {
        start = path.rfind('\\', start - 1);
    }
    return start == std::string::npos || start == 0 ? path : "..." + path.substr(start);
}

// A written value's data as people read it.
std::string ValueText(const platform::RegistryEvent& call) {
    if (call.type == REG_DWORD) {
        // A REG_DWORD that is not four bytes long has no number to show and falls through to the
        // hex form at the end.
        if (auto value = Dword(call.data)) return std::to_string(*value);
    }
    if (call.type == REG_SZ) {
        std::u16string text;
        // Takes the bytes in little-endian pairs; an odd byte at the end is left out.
        for (size_t k = 0; k + 1 < call.data.size(); k += 2) {
            char16_t c = static_cast<char16_t>(call.data[k] | call.data[k + 1] << 8);
            // Registry strings usually carry their terminator in the data; the text ends at the
            // first one, and data without one is taken to its end.
            if (c == 0) break;
            text.push_back(c);
        }
        return "\"" + Narrow(text) + "\"";
    }
    return Hex(call.data);
}

// Endpoint count of the first interface of a configuration descriptor the driver read.
std::optional<int> EndpointCount(const std::vector<uint8_t>& descriptor) {
    // Walks the chain of descriptors, each of which starts with its length and its type. A read of
    // just the 9-byte configuration header holds no interface descriptor and so yields nothing.
    for (size_t offset = 0; offset + 2 <= descriptor.size();) {
        uint8_t length = descriptor[offset];
        // A length below 2 cannot cover the descriptor's own header, and a length of 0 would keep
        // the loop at the same offset for good. A descriptor cut off by the end of the read also
        // ends the walk.
        if (length < 2 || offset + length > descriptor.size()) break;
        if (descriptor[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
            // bNumEndpoints, the fifth byte of an interface descriptor; the length test above
            // guarantees that it is there.
            return descriptor[offset + 4];
        }
        offset += length;
    }
    return std::nullopt;
}

std::string Hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", value);
    return text;
}

std::string Address(uint8_t address) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", address);
    return text;
}

}  // namespace

void TellDemodulatorStartUp(const std::vector<const UrbRecord*>& urbs, InfoFacts& facts,
                            const std::function<void(uint64_t, std::string)>& say) {
    using Chip = sim::Demodulator;
    // Identity values wait here until an address assignment claims them for the chip it creates.
    std::optional<uint16_t> high;
    std::optional<uint16_t> low;
    bool identity_read = false;
    std::vector<DemodulatorFacts> chips;
    // Runs parallel to `chips`: the same index means the same demodulator, so both vectors must
    // grow together.
    std::vector<uint64_t> last_write_ns;
    // Rebuilds register accesses from the URBs' I2C traffic and handles them in order as a small
    // state machine: identity reads, then an address assignment, then writes to the assigned
    // address.
    for (const RegisterAccess& access : RegisterAccesses(DecodeI2c(urbs))) {
        if (access.address == Chip::POWER_ON_ADDRESS && access.read &&
            (access.reg == Chip::REG_IDENTITY_HIGH || access.reg == Chip::REG_IDENTITY_LOW)) {
            (access.reg == Chip::REG_IDENTITY_HIGH ? high : low) = access.value;
            identity_read = true;
            // The line is told at the low register's read, when a preceding read of the high one
            // has already been stored. A half without a value shows as "no reply".
            if (access.reg == Chip::REG_IDENTITY_LOW) {
                say(access.time_ns, "demodulator identity read at " +
                                        Address(Chip::POWER_ON_ADDRESS) + ": " +
                                        (high ? Hex16(*high) : "no reply") + " " +
                                        (low ? Hex16(*low) : "no reply"));
            }
            // Ends the handling here, so that identity reads do not reach the address and
            // write-counting steps below.
            continue;
        }
        if (access.address == Chip::POWER_ON_ADDRESS && !access.read &&
            access.reg == Chip::REG_ADDRESS && (*access.value & 1) != 0) {
            // Bits 4 to 9 of the written value become bits 1 to 6 of the address, and bit 0 comes
            // out clear. Writing 0x0101 gives 0x0101 >> 3 = 0x20, masked with 0x7E still 0x20.
            const auto given = static_cast<uint8_t>((*access.value >> 3) & 0x7E);
            say(access.time_ns, "demodulator given address " + Address(given) +
                                    " (0x0400 = " + Hex16(*access.value) + ")");
            chips.push_back({given, high, low, 0, std::nullopt});
            // Starts at the assignment's time, so a chip that gets no register write afterwards
            // still has a time for its summary line.
            last_write_ns.push_back(access.time_ns);
            // The next demodulator answers at the same power-on address; without this reset it
            // could inherit the identity of the one just moved away.
            high.reset();
            low.reset();
            identity_read = false;
            continue;
        }
        // From here on just writes matter: they make up the register image that is counted.
        if (access.read) continue;
        // Writes to addresses that were not handed out in this batch match no entry and are
        // ignored.
        for (size_t i = 0; i < chips.size(); ++i) {
            if (chips[i].address != access.address) continue;
            ++chips[i].register_writes;
            last_write_ns[i] = access.time_ns;
            // Overwritten by each later write, so the fact ends up with the last value the driver
            // set.
            if (access.reg == 0x00CE) chips[i].output_control = access.value;
        }
    }
    // Still set when an identity read was not followed by an address assignment. The last URB's
    // submit time places the line at the end of this batch.
    if (identity_read) {
        say(urbs.empty() ? 0 : urbs.back()->submit_ns,
            "nothing was written after the identity read at " + Address(Chip::POWER_ON_ADDRESS) +
                " (" + (high ? Hex16(*high) : "no reply") + (low ? " " + Hex16(*low) : "") +
                "): that demodulator was not taken");
    }
    // Summaries come after the walk, since the write count and the final output setting are known
    // only then. Each carries the time of its chip's last write, and the later sort puts it in
    // place.
    for (size_t i = 0; i < chips.size(); ++i) {
        const DemodulatorFacts& chip = chips[i];
        std::string text = "register image written to the demodulator at " + Address(chip.address) +
                           ": " + std::to_string(chip.register_writes) + " writes";
        if (chip.output_control) {
            // Bit 3 set means the output is off: 0x0008 reads as "left off", 0x0000 as "on".
            text +=
                (*chip.output_control & 0x0008) != 0
                    ? "; transport output left off (0x00CE = " + Hex16(*chip.output_control) + ")"
                    : "; transport output on (0x00CE = " + Hex16(*chip.output_control) + ")";
        }
        say(last_write_ns[i], text);
    }
    // Replaces the list only when this batch brought up a chip, so a later start that found none
    // leaves the earlier facts standing.
    if (!chips.empty()) facts.demodulators = std::move(chips);
}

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
        // What KS answers a request it cannot take.
        case STATUS_BUFFER_OVERFLOW:
            return "STATUS_BUFFER_OVERFLOW";
        case STATUS_BUFFER_TOO_SMALL:
            return "STATUS_BUFFER_TOO_SMALL";
        case STATUS_INVALID_BUFFER_SIZE:
            return "STATUS_INVALID_BUFFER_SIZE";
        case STATUS_INVALID_DEVICE_REQUEST:
            return "STATUS_INVALID_DEVICE_REQUEST";
        case STATUS_NOT_FOUND:
            return "STATUS_NOT_FOUND";
        case STATUS_PROPSET_NOT_FOUND:
            return "STATUS_PROPSET_NOT_FOUND";
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return "STATUS_OBJECT_NAME_NOT_FOUND";
        default: {
            // NTSTATUS is a signed type; the cast to uint32_t makes failure codes, which have the
            // top bit set, print as eight plain hex digits.
            char text[16];
            std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(status));
            return text;
        }
    }
}

// Copies everything Interpret needs, so the interpretation works on plain data and does not touch
// the session again.
Observations Observe(Session& session) {
    Observations observed;
    const sim::ReceiverConfig& config = session.Receiver().Config();
    char device[96];
    std::snprintf(device, sizeof(device), "%04x:%04x", config.vendor_id, config.product_id);
    observed.device = device;
    // An empty serial adds nothing, leaving just "1209:0001".
    if (!config.serial.empty()) observed.device += " serial " + config.serial;
    observed.events = session.PnpEvents();
    observed.traffic = session.Traffic();
    observed.registry = session.RegistryEvents();
    observed.link_speed = session.LinkSpeed();
    observed.sky = session.Sky().Description();
    observed.sky_notes.assign(session.Sky().Notes().begin(), session.Sky().Notes().end());
    return observed;
}

InfoFacts Interpret(const Observations& observed) {
    InfoFacts facts;
    facts.device = observed.device;
    facts.sky = observed.sky;
    facts.sky_notes = observed.sky_notes;
    // Left unset when the bus reported no speed, which the text shows as "unknown" and the JSON as
    // null.
    if (observed.link_speed) facts.high_speed = *observed.link_speed == wire::Speed::High;
    const std::vector<UrbRecord>& traffic = observed.traffic;
    const std::vector<TimedRegistryEvent>& registry = observed.registry;
    // Appends in the order of telling, not of time; the stable sort at the end of Interpret
    // restores the time order.
    auto say = [&](uint64_t time, std::string text) {
        facts.story.push_back({time, std::move(text)});
    };

    // Everything the driver did is told with the PnP event it led to: the requests of a start with
    // "started" or "start failed", those of a removal with "removed".
    size_t next_urb = 0;
    size_t next_registry = 0;
    int endpoints = -1;  // of the configuration the driver last read; -1 before it read one
    uint64_t endpoints_seen_ns = 0;
    for (const PnpEvent& event : observed.events) {
        // These pointers refer into `observed`, whose vectors must not change while the loop runs.
        std::vector<const UrbRecord*> urbs;
        for (; next_urb < traffic.size() && traffic[next_urb].sequence < event.sequence;
             ++next_urb) {
            // Records marked by_bus are passed over here, because the story is about the driver's
            // own requests.
            if (!traffic[next_urb].by_bus) urbs.push_back(&traffic[next_urb]);
        }
        std::vector<const TimedRegistryEvent*> calls;
        for (; next_registry < registry.size() && registry[next_registry].sequence < event.sequence;
             ++next_registry) {
            calls.push_back(&registry[next_registry]);
        }
        // The high byte of wValue is the descriptor type, the low byte its index: 0x0200 asks for
        // configuration 0. Later reads overwrite earlier ones, so after a header-only read, which
        // gives -1, the full read supplies the count.
        for (const UrbRecord* urb : urbs) {
            if (urb->kind == UrbRecord::Kind::Control && urb->setup.bRequest == kGetDescriptor &&
                (urb->setup.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE && urb->completed &&
                !urb->data.empty()) {
                endpoints = EndpointCount(urb->data).value_or(-1);
                endpoints_seen_ns = urb->complete_ns;
            }
        }
        // Runs for whatever kind of event follows, so refused URBs are told even before a removal
        // or a failed start.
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
                // A new enumeration may present another configuration; an endpoint count from
                // before it must not decide between cold and warm.
                endpoints = -1;
                say(event.time_ns,
                    "port " + std::to_string(event.port) + ": " + who + " enumerated");
                break;
            case Kind::AddFailed:
                say(event.time_ns, "AddDevice failed: " + StatusName(event.status));
                break;
            case Kind::StartFailed:
            case Kind::Started: {
                // Skipped while no interface descriptor has been read since the arrival.
                if (endpoints >= 0) {
                    say(endpoints_seen_ns,
                        endpoints == 0 ? "the bridge is cold: its interface has no endpoints"
                                       : "the bridge is warm: its interface has " +
                                             std::to_string(endpoints) + " endpoints");
                }
                for (size_t i = 0; i < urbs.size(); ++i) {
                    const UrbRecord& urb = *urbs[i];
                    if (IsBulkOut(urb, {sim::BRIDGE_OP_CONTROL, sim::BRIDGE_CONTROL_POWER, 1}))
                        say(urb.submit_ns, "bridge powered up (07 00 01)");
                    if (IsBulkOut(urb, {sim::BRIDGE_OP_CONTROL, sim::BRIDGE_CONTROL_SPEED})) {
                        // The bridge's answer is the next read of its reply endpoint.
                        const UrbRecord* reply = nullptr;
                        // Starts after the query and stops at the first read of the reply
                        // endpoint, so a reply to an earlier command is not taken for this one.
                        for (size_t j = i + 1; j < urbs.size() && reply == nullptr; ++j) {
                            if (urbs[j]->kind == UrbRecord::Kind::Bulk &&
                                urbs[j]->endpoint == sim::EP_REPLY_IN) {
                                reply = urbs[j];
                            }
                        }
                        // Stays "no answer" unless the read completed with success and brought
                        // exactly one byte.
                        std::string answer = "no answer";
                        if (reply != nullptr && reply->completed && NT_SUCCESS(reply->status) &&
                            reply->data.size() == 1) {
                            answer = reply->data[0] != 0 ? "the bridge says high speed"
                                                         : "the bridge says not high speed";
                        }
                        say(reply != nullptr ? reply->complete_ns : urb.complete_ns,
                            "link speed query (07 05): " + answer);
                    }
                    if (IsStatusRead(urb)) {
                        // A successful read replaces an earlier result; a failed one is told in
                        // the story but leaves the stored bytes alone.
                        if (urb.completed && NT_SUCCESS(urb.status)) {
                            facts.bridge_status = urb.data;
                            say(urb.complete_ns,
                                "bridge status read (vendor request 4): " + Hex(urb.data));
                        } else {
                            say(urb.complete_ns, "bridge status read (vendor request 4) failed: " +
                                                     StatusName(urb.status));
                        }
                    }
                }
                TellDemodulatorStartUp(urbs, facts, say);
                std::optional<uint64_t> read_configuration;
                // Counted afresh per start attempt, so the figure describes the latest attempt and
                // does not add up over retries.
                facts.map_values_read = 0;
                for (const TimedRegistryEvent* timed : calls) {
                    const platform::RegistryEvent* call = &timed->event;
                    // A query that fails, or returns other than four bytes, counts as 0. The fact
                    // is still set, which shows that the driver asked.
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
                               NT_SUCCESS(call->status)) {
                        // Built before the story line, which reads from it, and moved into the
                        // facts after it; the move has to stay last.
                        WrittenValue written{Narrow(call->key_path), Narrow(call->value_name),
                                             ValueText(*call)};
                        say(timed->time_ns, "the driver wrote " + written.name + " = " +
                                                written.data + " under " +
                                                LastComponents(written.key, 2));
                        facts.values_written.push_back(std::move(written));
                    }
                }
                // Set together with facts.region, which is why the region can be dereferenced here
                // without a test of its own.
                if (read_configuration) {
                    say(*read_configuration,
                        "registry configuration read: Region " + std::to_string(*facts.region) +
                            ", FrequencyMapping " + std::to_string(facts.map_count.value_or(0)) +
                            ", " + std::to_string(facts.map_values_read) + " map values");
                }
                if (event.kind == Kind::Started) {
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
                // Sorts the loader's writes by target: one to CPUCS is a restart write, any other
                // a program chunk. Two chunks of 64 bytes and restart writes 01 and 00 give
                // "loaded the 128-byte bridge program in 2 chunks, then the restart writes 01 00".
                for (const UrbRecord* urb : urbs) {
                    if (urb->kind != UrbRecord::Kind::Control ||
                        urb->setup.bRequest != sim::Loader::REQUEST || urb->in)
                        continue;
                    if (urb->setup.wValue == sim::Loader::CPUCS) {
                        restarts.push_back(Hex(urb->data));
                    } else {
                        ++chunks;
                        bytes += static_cast<uint32_t>(urb->data.size());
                    }
                }
                bool powered_down = std::any_of(urbs.begin(), urbs.end(), [](const UrbRecord* urb) {
                    return IsBulkOut(*urb, {sim::BRIDGE_OP_CONTROL, sim::BRIDGE_CONTROL_POWER, 0});
                });
                if (powered_down) say(event.time_ns, "bridge powered down (07 00 00)");
                // Without a program chunk there was no load, and the restart values are not told
                // either.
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
            case Kind::Waiting:
                say(event.time_ns,
                    "it waits: an application still holds the receiver as it was before it "
                    "dropped off the bus");
                break;
            case Kind::GaveUp:
                say(event.time_ns,
                    "the receiver keeps coming back without its program: given up after " +
                        std::to_string(platform::PnpManager::kMaxFailedStarts) + " failed starts");
                break;
            case Kind::PowerVetoed:
                say(event.time_ns, "the sleep was refused: " + StatusName(event.status));
                break;
            case Kind::PowerDown:
            case Kind::PowerUp:
                // The enumeration puts PowerDeviceUnspecified before D0, so D0 is 1; subtracting
                // it turns PowerDeviceD3, which is 4, into "D3".
                say(event.time_ns,
                    std::string(event.kind == Kind::PowerUp ? "powered up to D" : "powered down to D") +
                        std::to_string(event.device_power - PowerDeviceD0));
                break;
        }
        // Started sets the flag and Removed clears it; other events, a surprise removal among
        // them, leave it as it was.
        facts.started =
            event.kind == Kind::Started || (facts.started && event.kind != Kind::Removed);
    }

    // Stability matters: lines with equal times, such as "loaded the ..." and "Remove done" of one
    // removal, keep the order they were told in.
    std::stable_sort(facts.story.begin(), facts.story.end(),
                     [](const StoryLine& a, const StoryLine& b) { return a.time_ns < b.time_ns; });
    return facts;
}

// Stamps the lines with the session's current time and appends them without sorting again, so they
// close the story.
void TellFaultsNeverFired(const Session& session, InfoFacts& facts) {
    facts.faults_never_fired = session.FaultsNeverFired();
    for (const std::string& fault : facts.faults_never_fired) {
        facts.story.push_back({session.NowNs(), "the fault " + fault + " never fired"});
    }
}

std::string RenderInfoText(const InfoFacts& facts) {
    std::string out = "Simulated receiver " + facts.device + "\n\n";
    char line[512];
    for (const StoryLine& story : facts.story) {
        // Nanoseconds shown as seconds to the millisecond: 1500000000 prints as 1.500.
        std::snprintf(line, sizeof(line), "  [%9.3f s] %s\n",
                      static_cast<double>(story.time_ns) / 1e9, story.text.c_str());
        out += line;
    }
    out += "\n";
    // Pads the name to a fixed column; an empty name makes a continuation row whose value lines up
    // under the one above.
    auto row = [&](const char* name, const std::string& value) {
        std::snprintf(line, sizeof(line), "  %-18s %s\n", name, value.c_str());
        out += line;
    };
    row("started", facts.started ? "yes" : "no");
    // Two tests on an optional bool: first whether the speed is known, then which one it is.
    row("link speed", !facts.high_speed   ? "unknown"
                      : *facts.high_speed ? "high speed (480 Mbit/s)"
                                          : "full speed (12 Mbit/s)");
    row("region", facts.region ? std::to_string(*facts.region) : "not read");
    row("frequency map", facts.map_count ? std::to_string(*facts.map_count) + " values, " +
                                               std::to_string(facts.map_values_read) + " read"
                                         : "not read");
    row("bridge status",
        facts.bridge_status ? Hex(*facts.bridge_status) : "not read by the driver");
    if (facts.demodulators.empty()) row("demodulators", "none brought up");
    for (size_t i = 0; i < facts.demodulators.size(); ++i) {
        const DemodulatorFacts& chip = facts.demodulators[i];
        std::string text = "at " + Address(chip.address) + ", identity " +
                           (chip.identity_high ? Hex16(*chip.identity_high) : "unread") + " " +
                           (chip.identity_low ? Hex16(*chip.identity_low) : "unread");
        if (chip.output_control) {
            // The same bit test as in the start-up story, so the table and the story agree about
            // the output.
            text += (*chip.output_control & 0x0008) != 0 ? ", output off" : ", output on";
        }
        row(i == 0 ? "demodulators" : "", text);
    }
    row("sky", facts.sky.empty() ? "nothing on the air" : facts.sky);
    for (const std::string& note : facts.sky_notes) row("", note);
    if (!facts.faults_never_fired.empty()) {
        std::string faults;
        for (const std::string& fault : facts.faults_never_fired) {
            faults += (faults.empty() ? "" : ", ") + fault;
        }
        row("never fired", faults);
    }
    if (facts.values_written.empty()) row("values written", "none");
    for (size_t i = 0; i < facts.values_written.size(); ++i) {
        const WrittenValue& value = facts.values_written[i];
        row(i == 0 ? "values written" : "",
            LastComponents(value.key, 2) + "\\" + value.name + " = " + value.data);
    }
    return out;
}

std::string RenderInfoJson(const InfoFacts& facts) {
    nlohmann::json json;
    json["device"] = facts.device;
    json["started"] = facts.started;
    // Set up as an array beforehand, so an empty story is written as [] and not as null. The other
    // lists built by push_back do the same.
    json["story"] = nlohmann::json::array();
    for (const StoryLine& story : facts.story) {
        json["story"].push_back(
            {{"time_s", static_cast<double>(story.time_ns) / 1e9}, {"event", story.text}});
    }
    // Unset facts become null, which keeps the keys in the document whether or not the driver read
    // the value.
    auto optional = [](const auto& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    json["high_speed"] = optional(facts.high_speed);
    json["region"] = optional(facts.region);
    json["frequency_mapping"] = optional(facts.map_count);
    json["map_values_read"] = facts.map_values_read;
    // The status bytes come out as a JSON array of numbers, not as the hex text of the table.
    json["bridge_status"] =
        facts.bridge_status ? nlohmann::json(*facts.bridge_status) : nlohmann::json(nullptr);
    json["faults_never_fired"] = facts.faults_never_fired;
    json["demodulators"] = nlohmann::json::array();
    for (const DemodulatorFacts& chip : facts.demodulators) {
        json["demodulators"].push_back({{"address", chip.address},
                                        {"identity_high", optional(chip.identity_high)},
                                        {"identity_low", optional(chip.identity_low)},
                                        {"register_writes", chip.register_writes},
                                        {"output_control", optional(chip.output_control)}});
    }
    json["sky"] = {{"description", facts.sky}, {"notes", facts.sky_notes}};
    json["values_written"] = nlohmann::json::array();
    for (const WrittenValue& value : facts.values_written) {
        json["values_written"].push_back(
            {{"key", value.key}, {"name", value.name}, {"data", value.data}});
    }
    // The serial number and the sky's words need not be UTF-8; JSON text must be: U+FFFD for them.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace vesk::host
