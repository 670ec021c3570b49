// `vesk watch`: tune, run the filter's pins as a graph does, and tell once per second of stream
// time how the reception goes, as a zap tool's status lines do: lock, strength and quality from
// the tuner node, the bit rate the output pin delivers and the continuity errors in it.
//
// Usage (cli.cpp does this on the machine's main thread, with the filter open):
//
//     std::atomic<bool> stop = false;             // set by the SIGINT handler
//     WatchControl control{&stop, [&](const WatchLine& line) { puts(WatchLineText(line)); }};
//     Report report = RunWatch(graph, session, options, control);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "host/commands.h"

namespace vesk::host {

// One status line: the second of stream time that ended at `stream_ns`.
struct WatchLine {
    uint64_t stream_ns = 0;          // time the graph spent in RUN, on the machine's clock
    SignalReading signal;            // read when the second ended
    uint64_t bytes = 0;              // what the pin delivered in the second
    double mbit_s = 0;               // the same as a rate
    uint64_t packets = 0;            // all packets so far
    uint64_t continuity_errors = 0;  // all so far, counted as TsCheck counts them
    uint64_t dropped_frames = 0;     // frames flagged with a data discontinuity, all so far
};

struct WatchControl {
    // Checked between frames and at least every 100 ms of the machine's time: once set, the
    // watch ends.
    const std::atomic<bool>* stop = nullptr;
    // Called with each line as the second ends.
    std::function<void(const WatchLine&)> line;
};

// Runs until the duration of Options::watch or the stop flag; every line is in the report's
// JSON as well. Call from a thread of the machine.
Report RunWatch(const Graph& graph, Session& session, const Options& options,
                const WatchControl& control);

// "    3.000 s  locked  strength 87  quality 93   7.16 Mbit/s  0 continuity errors".
std::string WatchLineText(const WatchLine& line);
// "Harbour Classics (service 40481): 506000 kHz, 8 MHz, PIDs 0 256 257": what a watch of a
// service tunes and maps, or "506000 kHz, the whole multiplex" without one.
std::string WatchHeading(const Options& options);

}  // namespace vesk::host
