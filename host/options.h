// The command line of `vesk`: a command, the options every command takes, and the simulator's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/channel_file.h"
#include "sim/usb/receiver.h"

namespace vesk::host {

// What `vesk tune` (and `vesk status FREQUENCY`) asks of the tuner node.
struct TuneArguments {
    uint32_t frequency_khz = 0;
    std::optional<uint32_t> bandwidth_mhz;  // nothing: the driver's rule picks it
    std::optional<bool> region_mapping;     // nothing: left as the driver has it (on)
};

// What `vesk record` is asked to do. The frequency and the tuner's options are in Options::tune.
struct RecordArguments {
    std::filesystem::path output;          // -o FILE
    std::vector<uint32_t> pids;            // --pids: mapped through the PID filter; empty: all
    uint64_t duration_ns = 10'000'000'000;  // --duration, stream time since RUN
    std::optional<uint64_t> packets;       // --packets N: stop after N packets instead
    std::optional<uint64_t> suspend_at_ns;     // --suspend-at: stream time of a system sleep
    uint64_t resume_after_ns = 0;              // --resume-after: how long the system sleeps
};

// What `vesk scan` is asked to do.
struct ScanArguments {
    std::filesystem::path region;  // REGION_FILE (a path or an installed region's name); empty:
                                   // the band's raster, or without --band the sky's own region
    std::string band;              // --band: "vhf", "uhf" or "all"; empty: none
    std::filesystem::path channels;  // -o FILE: the channel file to write; empty: none
    std::filesystem::path plot;      // --plot FILE.svg; empty: none
};

// `--channels FILE NAME` (record, watch): a service of a DVBv5 channel file. The file is read and
// the service found when the command line is: its multiplex goes to Options::tune, its PIDs to
// the command's PID list.
struct ServiceChoice {
    std::filesystem::path file;  // --channels FILE
    std::string name;            // NAME, as given
    Channel channel;             // the service, as the file gives it (the first of its name)
    size_t same_named = 0;       // how many more services of the file have that exact name
};

// What `vesk watch` is asked to do. The frequency is in Options::tune.
struct WatchArguments {
    std::vector<uint32_t> pids;           // --pids, or a service's: mapped; empty: all
    std::optional<uint64_t> duration_ns;  // --duration, stream time; nothing: until Ctrl-C
};

struct Options {
    std::string command;  // "info", "topology", "tune", "status", "eeprom", ...
    // The command's own arguments, checked.
    std::optional<TuneArguments> tune;  // tune, record; status when given a frequency
    std::optional<RecordArguments> record;  // record
    std::optional<WatchArguments> watch;    // watch
    std::optional<ServiceChoice> service;   // record and watch with --channels
    std::optional<ScanArguments> scan;      // scan
    uint32_t readings = 1;              // status --watch N
    std::string action;                 // eeprom and reg: read, write; pids: map, unmap, list
    std::vector<uint32_t> operands;     // the numbers after the action, in order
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
// A frequency with its unit: "586MHz", "586.166MHz", "586000kHz", or Hz without a unit
// ("586000000"); it must come to whole kHz. Returns kHz, or nothing with *error set.
std::optional<uint32_t> ParseFrequency(std::string_view text, std::string* error);
// A span of time with its unit: "10s", "1.5s", "250ms", "2min". Returns ns, or nothing.
std::optional<uint64_t> ParseDuration(std::string_view text);
std::string UsageText();
// "vesk 0.1.0": the project's version as the build gives it.
std::string VersionText();
// $XDG_STATE_HOME/vesk/registry.reg, or ~/.local/state/vesk/registry.reg.
std::filesystem::path DefaultRegistryPath();

}  // namespace vesk::host
