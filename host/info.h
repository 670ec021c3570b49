// `vesk info`: bring the receiver up and report what the driver did and found.
//
// The host is a client: everything here comes from what the session observed (the PnP manager's
// events, the bus's traffic records, the registry calls the driver made) and from what the bus
// says of its port. Nothing is asked of the receiver behind the driver's back, and nothing the
// driver decides for itself is guessed from its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/session.h"

namespace vesk::host {

struct StoryLine {
    uint64_t time_ns = 0;
    std::string text;
};

// A registry value the driver wrote.
struct WrittenValue {
    std::string key;   // the key it went under, as the driver named it
    std::string name;  // the value's name
    std::string data;  // "text" in quotes for a string, a number for a DWORD, hex bytes otherwise
};

// A demodulator as the driver's start-up brought it up.
struct DemodulatorFacts {
    uint8_t address = 0;  // given through register 0x0400
    // What the identity registers 0x0401 and 0x0402 read at the power-on address just before.
    std::optional<uint16_t> identity_high;
    std::optional<uint16_t> identity_low;
    uint32_t register_writes = 0;            // to its own address, during the start
    std::optional<uint16_t> output_control;  // the last value written to 0x00CE
};

struct InfoFacts {
    std::string device;  // "1209:0001 serial VSK000000001"
    bool started = false;
    std::vector<StoryLine> story;
    std::optional<bool> high_speed;     // the bus's word on the link: 480 Mbit/s or 12
    std::optional<uint32_t> region;     // "Region" as the driver read it
    std::optional<uint32_t> map_count;  // "FrequencyMapping" as the driver read it
    uint32_t map_values_read = 0;       // map values the driver queried
    // What the driver's own read of the status bytes (vendor request 4) returned, if it made one.
    std::optional<std::vector<uint8_t>> bridge_status;
    std::vector<WrittenValue> values_written;
    // Requested faults that never fired, as given ("vanish@5"); known once the session finished.
    std::vector<std::string> faults_never_fired;
    std::vector<DemodulatorFacts> demodulators;
    std::string sky;                     // what was on the air, one line
    std::vector<std::string> sky_notes;  // what loading the sky left out or merged
};

// What a session observed, in the machine's order.
struct Observations {
    std::string device;
    std::vector<platform::PnpEvent> events;
    std::vector<platform::UrbRecord> traffic;
    std::vector<TimedRegistryEvent> registry;
    std::optional<wire::Speed> link_speed;
    std::string sky;
    std::vector<std::string> sky_notes;
};

Observations Observe(Session& session);

// The demodulator start-up as the register accesses among `urbs` tell it: identity reads and
// address assignments at the power-on address, then the register image at each address given out
// (the demodulators found go to facts.demodulators).
void TellDemodulatorStartUp(const std::vector<const platform::UrbRecord*>& urbs, InfoFacts& facts,
                            const std::function<void(uint64_t, std::string)>& say);
// Tells the story and picks the facts out of the observations.
InfoFacts Interpret(const Observations& observed);
inline InfoFacts GatherInfo(Session& session) {
    return Interpret(Observe(session));
}

// After Session::Finish(): names, at the end of the story, every requested fault that never fired.
void TellFaultsNeverFired(const Session& session, InfoFacts& facts);

std::string RenderInfoText(const InfoFacts& facts);
std::string RenderInfoJson(const InfoFacts& facts);
std::string StatusName(NTSTATUS status);

}  // namespace vesk::host
