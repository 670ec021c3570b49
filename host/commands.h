// The commands that talk to the receiver's filter: `topology`, `tune`, `status`, `eeprom`, `reg`
// and `pids`. Each runs on an open graph of a started receiver, from a thread of the machine, and
// says what it found in words and as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "host/graph.h"
#include "host/options.h"
#include "host/session.h"

namespace vesk::host {

struct Report {
    std::string text;                                // for a person
    nlohmann::json json = nlohmann::json::object();  // for --json
    bool done = true;                                // the command did what it says (exit status 0)
    std::string error;  // why not, when a request failed: for standard error
};

// Sets the tuner node as `tune` does and reads the lock. Returns the first request that failed,
// empty when all passed.
std::string TuneFilter(const Graph& graph, const TuneArguments& tune, bool* locked);

// The tuner node's signal statistics at one moment.
struct SignalReading {
    uint64_t time_ns = 0;  // the machine's clock when they were read
    ULONG locked = 0;
    LONG strength = 0;
    ULONG present = 0;
    LONG quality = 0;
};

// Reads lock, strength, presence and quality from the tuner node, as `status` does. Returns the
// first request that failed, empty when all passed.
std::string ReadSignal(const Graph& graph, platform::Machine& machine, SignalReading* reading);
inline std::string ReadSignal(const Graph& graph, Session& session, SignalReading* reading) {
    return ReadSignal(graph, session.Machine(), reading);
}

// Maps (or unmaps) PIDs on the filter's PID-filter node.
NTSTATUS MapPids(const Graph& graph, const std::vector<uint32_t>& pids, bool map);

Report RunTopology(const Graph& graph);
Report RunTune(const Graph& graph, Session& session, const Options& options);
Report RunStatus(const Graph& graph, Session& session, const Options& options);
Report RunEeprom(const Graph& graph, Session& session, const Options& options);
Report RunReg(const Graph& graph, const Options& options);
Report RunPids(const Graph& graph, const Options& options);

}  // namespace vesk::host
