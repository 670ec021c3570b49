// Faults the simulated receiver shows on purpose, chosen per test or with `--sim-fault SPEC`.
//
// Grammar of one spec: KIND[:ARG][@N]. Several specs may be joined with commas. N counts from 1:
// bridge commands (OUT packets on endpoint 0x01) since the program started; for the descriptor
// kinds, requests for the descriptor the fault changes since the device last came onto the bus;
// for control-nak, control transfers since the device last came onto the bus; for loader-nak,
// loader writes since power-on; for the stream kinds, chunks the stream endpoint began since
// power-on; for `refuse`, URBs the client driver submits. Without @N a fault
// applies to every command or request. docs/simulator.md describes every kind.
//
// The plan also keeps which faults fired: a model that acts on a fault takes it with Fire(), and
// whoever reads the plan back can name the faults that never did (a fault planned for a command
// that never came changes nothing, and a test or a user should hear so).
//
// Usage:
//
//     auto parsed = sim::FaultPlan::Parse("garbage@3,config-size:600");
//     if (!parsed.plan) { std::cerr << parsed.error << "\n"; return 2; }
//     receiver.SetFaults(*parsed.plan);
//     // inside the model, where it acts on the fault:
//     if (auto fault = plan.Fire(sim::FaultKind::Garbage, command_number)) { ... }
//     // afterwards:
//     for (const sim::Fault& fault : receiver.Faults().NeverFired()) ... sim::FaultText(fault) ...
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class FaultKind : uint8_t {
    NoReply,          // a read command gets no reply
    Error,            // the command's OUT packet is STALLed
    Vanish,           // the device drops off the bus at the command and never comes back
    Garbage,          // the command's reply carries wrong bytes (deterministic)
    ConfigSize,       // the configuration descriptor is ARG bytes long (wTotalLength)
    ConfigMalformed,  // the configuration descriptor carries the defect ARG
    SerialOdd,        // the serial-number string descriptor has an odd bLength
    SerialShort,      // the serial-number string descriptor has bLength 2
    NoLanguages,      // the language list (string 0) has bLength 2
    RejectImage,      // no loaded program is ever accepted
    ShortReply,       // the command's reply lacks its last byte
    DeviceShort,      // the device descriptor stops after 8 bytes
    ConfigShort,      // the configuration descriptor stops after 6 bytes
    LanguagesOdd,     // the language list (string 0) is 3 bytes: half a language id
    ControlNak,       // the control transfer is NAKed for ever
    LoaderNak,        // the loader write is NAKed for ever
    // The bus driver fails the N-th URB the client submits, inside the submitting call. No packet
    // reaches the device, so the simulator never acts on it: the host hands it to the bus
    // (platform::UsbBus::FailSubmission) and marks it fired from the bus's records.
    Refuse,
    // The stream endpoint (0x82), at the N-th chunk since power-on:
    CcSkip,         // a PID's continuity counter skips a value from the chunk's first packet on
    TeiSet,         // the chunk's first transport packet has its transport error indicator set
    LostSync,       // the chunk's first transport packet has a wrong sync byte
    StreamStall,    // the endpoint STALLs from the chunk on, until CLEAR_FEATURE(ENDPOINT_HALT)
    ShortChunk,     // the chunk ends after ARG transport packets, with a short (or empty) packet
    OverlongChunk,  // the chunk's last packet is a full one: more than the host's transfer asks
    StreamSilence,  // the device does not answer the chunk's first IN token
};

// The defects of `config-malformed`.
enum class ConfigDefect : uint8_t {
    ZeroLength,   // a descriptor with bLength 0 inside the configuration
    PastEnd,      // the last descriptor runs past wTotalLength
    NoInterface,  // no interface descriptor at all
};

struct Fault {
    FaultKind kind = FaultKind::Error;
    // ConfigSize: wTotalLength; ConfigMalformed: a ConfigDefect; ShortChunk: transport packets
    uint32_t argument = 0;
    std::optional<uint64_t> at;  // the one command or control transfer it hits; none: all

    bool AppliesAt(uint64_t count) const { return !at || *at == count; }
    ConfigDefect Defect() const { return static_cast<ConfigDefect>(argument); }
};

struct ParsedFaultPlan;

class FaultPlan {
  public:
    // Parse specs (one, or several joined with commas). On failure `plan` is empty and `error`
    // quotes the fault text and says what in it is wrong.
    static ParsedFaultPlan Parse(std::string_view specs);

    void Add(const Fault& fault);
    void Merge(const FaultPlan& other);

    // The first fault of `kind` that applies at `count`, if any. Looking changes nothing.
    std::optional<Fault> Find(FaultKind kind, uint64_t count) const;
    // The same, for a model that acts on the fault now: the fault is recorded as fired.
    std::optional<Fault> Fire(FaultKind kind, uint64_t count);
    // Whether any fault of `kind` is planned, whatever its count.
    bool Has(FaultKind kind) const;

    bool Empty() const { return faults_.empty(); }
    std::span<const Fault> Faults() const { return faults_; }

    // Firing records, by the index of the fault in Faults(). RecordFired is for a fault that
    // something other than the simulator acts on (refuse: the bus).
    void RecordFired(size_t index);
    uint64_t TimesFired(size_t index) const { return fired_[index]; }
    // The faults that never fired, in plan order.
    std::vector<Fault> NeverFired() const;

    // The plan written back in the grammar, specs joined with commas ("" for none).
    std::string ToString() const;

  private:
    std::vector<Fault> faults_;
    std::vector<uint64_t> fired_;  // parallel to faults_: times each fault fired
};

struct ParsedFaultPlan {
    std::optional<FaultPlan> plan;
    std::string error;
};

// The name of a kind as a fault is written ("no-reply", "config-size", ...).
std::string_view FaultKindName(FaultKind kind);
// One fault written in the grammar ("config-size:600@2").
std::string FaultText(const Fault& fault);

}  // namespace sim
