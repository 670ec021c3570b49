// `vesk record`: tune, connect the filter's two pins, run them as a graph does, and write what the
// output pin delivers to a file until the duration, the packet count or a stop request.
//
// Usage (cli.cpp does this on the machine's main thread, with the filter open):
//
//     std::atomic<bool> stop = false;             // set by the SIGINT handler
//     RecordControl control{&stop, stderr, progress_callback};
//     Report report = RunRecord(graph, session, options, file, control);
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "host/commands.h"

namespace vesk::host {

// What a recording has written so far.
struct RecordTotals {
    uint64_t stream_ns = 0;  // time the graph spent in RUN, on the machine's clock
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t frames = 0;              // frames with data
    uint64_t continuity_errors = 0;   // counted in the stream as written
    uint64_t dropped_frames = 0;      // frames the pin flagged with a data discontinuity
    uint64_t sync_losses = 0;         // times the written stream lost its sync byte
    double MbitPerSecond() const;
};

struct RecordControl {
    // Checked between frames (and at least every 100 ms of the machine's time): once set, the
    // recording ends as at the end of its duration.
    const std::atomic<bool>* stop = nullptr;
    // Where the story of a suspend and resume goes; nullptr: not told.
    std::FILE* story = nullptr;
    // Called on the recording thread after every frame written.
    std::function<void(const RecordTotals&)> progress;
};

// The recording thread runs on the machine; the caller (a thread of the machine) waits for it.
// `file` is open for writing and stays the caller's.
Report RunRecord(const Graph& graph, Session& session, const Options& options, std::FILE* file,
                 const RecordControl& control);

// "  12.000 s  45.3 MB  31.67 Mbit/s  240921 packets  0 continuity errors  0 dropped frames
// 0 sync losses": one line, for the terminal.
std::string ProgressLine(const RecordTotals& totals);

}  // namespace vesk::host
