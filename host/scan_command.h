// `vesk scan` on an open filter: the frequencies to tune, the scan itself on a thread of the
// machine, one line per frequency, and the command's report and files.
//
// Usage (cli.cpp does this before the session starts, then on the machine's main thread with the
// filter open):
//
//     ScanPlan plan = PlanScan(*options.scan, options.sky);
//     if (!plan.error.empty()) { ...; return 2; }         // names the file and the line
//     std::atomic<bool> stop = false;                     // set by the SIGINT handler
//     ScanControl control;
//     control.stop = &stop;
//     control.done = [&](const ScanPoint& point, const ScanResult& result) {
//         std::puts(ScanLine(point, result).c_str());
//     };
//     Report report = RunScan(graph, session, options, plan, control);
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/scan.h"

namespace vesk::host {

// What a scan tunes, in order.
struct ScanPlan {
    std::vector<Tuning> tunings;
    std::string source;  // the region file's path, or "the UHF raster" and the like
    std::string error;   // "FILE:LINE: what" for a region file that cannot be read; empty if none
};

// A region file (its path or an installed region's name) when the arguments give one, the
// band's raster with --band, else the sky's own region file.
ScanPlan PlanScan(const ScanArguments& arguments, const std::filesystem::path& sky);

struct ScanControl {
    // Checked before each frequency: once set, the scan ends with the frequencies done.
    const std::atomic<bool>* stop = nullptr;
    // On the scan thread, before each frequency: its place in the plan and the plan's length.
    std::function<void(size_t index, size_t count, const Tuning& tuning)> starting;
    // On the scan thread, after each frequency.
    std::function<void(const ScanPoint& point, const ScanResult& result)> done;
};

// Tunes every frequency of `tunings` in order, on a thread of the machine while the caller waits.
// A request that fails ends the scan there: *error says which, and the result holds what was
// found before.
ScanResult Scan(const Graph& graph, Session& session, std::span<const Tuning> tunings,
                const ScanControl& control, std::string* error);

// Whether a multiplex read at `tuned_hz` is `known`, found before: by original network id and
// transport stream id. A stream whose SDT did not come in time has no original network id: the
// same transport stream id then counts only at the same frequency (within 500 kHz), the one
// tuned or the one either multiplex's NIT gives for itself.
bool SameMultiplex(const ScannedMultiplex& known, const MultiplexInfo& info, uint32_t tuned_hz);

// One frequency for people: " 474.000 MHz  C21  locked, 6 services  strength 78  quality 100
// 8 MHz QAM/64 2/3 8K 1/32  [   0.912 s]".
std::string ScanLine(const ScanPoint& point, const ScanResult& result);

// The whole command: the scan, the channel file and the plot, and the services of every
// multiplex with a summary (the lines of the frequencies are the control's to show).
Report RunScan(const Graph& graph, Session& session, const Options& options, const ScanPlan& plan,
               const ScanControl& control);

}  // namespace vesk::host
