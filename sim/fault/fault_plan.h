// Faults the simulated receiver shows on purpose, chosen per test or with `--sim-fault SPEC`.
//
// Grammar of one spec: KIND[:ARG][@N]. Several specs may be joined with commas. N counts from 1:
// bridge commands (OUT packets on endpoint 0x01) since the program started; for the descriptor
// kinds and control-nak, control transfers since the device last came onto the bus; for
// loader-nak, loader writes since power-on. Without @N a fault applies to every command or
// transfer. docs/simulator.md describes every kind.
//
// Usage:
//
//     auto parsed = sim::FaultPlan::Parse("garbage@3,config-size:600");
//     if (!parsed.plan) { std::cerr << parsed.error << "\n"; return 2; }
//     receiver.SetFaults(*parsed.plan);
//     // inside the model:
//     if (auto fault = plan.Find(sim::FaultKind::Garbage, command_number)) { ... }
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
};

// The defects of `config-malformed`.
enum class ConfigDefect : uint8_t {
    ZeroLength,   // a descriptor with bLength 0 inside the configuration
    PastEnd,      // the last descriptor runs past wTotalLength
    NoInterface,  // no interface descriptor at all
};

struct Fault {
    FaultKind kind = FaultKind::Error;
    uint32_t argument = 0;       // ConfigSize: wTotalLength; ConfigMalformed: a ConfigDefect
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

    void Add(const Fault& fault) { faults_.push_back(fault); }
    void Merge(const FaultPlan& other);

    // The first fault of `kind` that applies at `count`, if any.
    std::optional<Fault> Find(FaultKind kind, uint64_t count) const;
    // Whether any fault of `kind` is planned, whatever its count.
    bool Has(FaultKind kind) const;

    bool Empty() const { return faults_.empty(); }
    std::span<const Fault> Faults() const { return faults_; }

    // The plan written back in the grammar, specs joined with commas ("" for none).
    std::string ToString() const;

  private:
    std::vector<Fault> faults_;
};

struct ParsedFaultPlan {
    std::optional<FaultPlan> plan;
    std::string error;
};

// The name of a kind as a fault is written ("no-reply", "config-size", ...).
std::string_view FaultKindName(FaultKind kind);

}  // namespace sim
