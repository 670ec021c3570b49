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
};

struct ParseResult {
    std::optional<Options> options;
    std::string error;  // set when options is empty; "help" asks for the usage text
};

ParseResult ParseOptions(const std::vector<std::string>& arguments);
std::string UsageText();
// $XDG_STATE_HOME/vesk/registry.reg, or ~/.local/state/vesk/registry.reg.
std::filesystem::path DefaultRegistryPath();

}  // namespace vesk::host
