// The command line of `vesk`: a command, the options every command takes, and the simulator's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/usb/receiver.h"

namespace vesk::host {

struct Options {
    std::string command;                // "info", "help"
    bool json = false;                  // facts as one JSON document on standard output
    std::filesystem::path usb_capture;  // usbmon pcap of all traffic; empty: none
    std::filesystem::path registry;     // the machine's registry file (kept between runs)
    bool real_time = false;             // pace the machine like hardware
    sim::ReceiverConfig receiver;       // the simulated receiver
    sim::FaultPlan faults;              // every --sim-fault, in order (refuse@N: the bus's)
    std::filesystem::path eeprom;       // the receiver's EEPROM contents; empty: erased, not kept
    std::filesystem::path sky;          // DVB-T region file on the air; empty: the default region
    std::filesystem::path sky_overlay;  // level, C/N and crystal overlay; empty: none
};

struct ParseResult {
    enum class Action : uint8_t {
        Run,         // `options` holds the command to run
        Help,        // --help: the usage text on standard output
        Version,     // --version: the version on standard output
        UsageError,  // `error` says what is wrong; without a command it is empty (the usage says it)
    };
    Action action = Action::UsageError;
    std::optional<Options> options;
    std::string error;
};

ParseResult ParseOptions(const std::vector<std::string>& arguments);
std::string UsageText();
// "vesk 0.1.0": the project's version as the build gives it.
std::string VersionText();
// $XDG_STATE_HOME/vesk/registry.reg, or ~/.local/state/vesk/registry.reg.
std::filesystem::path DefaultRegistryPath();

}  // namespace vesk::host
