// Wall time of a whole `vesk scan` against the stream time it represents: the largest DVB-T region
// file of dtv-scan-tables as the sky and as the scan's list. it-All (57 entries) is the largest
// region; auto-With167kHzOffsets (155 entries: every channel of both bands at its centre and
// 167 kHz either side) is the largest file there, a blind scan's list rather than a region, and as
// a sky it puts a multiplex every 167 kHz, so most of its offsets meet the scan redirect.
// Counters: the stream time the scan takes on the air, the ratio of it to the wall time, and both
// per tuned frequency. The goal is a whole region in about a second of wall time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "host/graph.h"
#include "host/options.h"
#include "host/scan_command.h"
#include "host/session.h"

namespace {

constexpr const char* kRegions[] = {"it-All", "auto-With167kHzOffsets"};

void BM_ScanRegion(benchmark::State& state) {
    using namespace vesk::host;
    const std::string region = kRegions[state.range(0)];
    const std::filesystem::path registry =
        std::filesystem::temp_directory_path() / ("vesk-scan-bench-" + std::to_string(getpid()));
    const ParseResult parsed =
        ParseOptions({"scan", "--sim-sky", region, "--sim-warm", "--registry", registry.string()});
    if (!parsed.options) {
        state.SkipWithError(parsed.error.c_str());
        return;
    }
    const Options& options = *parsed.options;
    const ScanPlan plan = PlanScan(*options.scan, options.sky);
    if (!plan.error.empty()) {
        state.SkipWithError(plan.error.c_str());
        return;
    }
    double stream_s = 0;
    double wall_s = 0;
    size_t multiplexes = 0;
    for (auto _ : state) {
        Session session(options);
        session.PlugAndSettle();
        Graph graph;
        if (std::string error = Graph::Open(session.Machine(), &graph); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        const ScanResult result = Scan(graph, session, plan.tunings, ScanControl{}, &error);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        stream_s += static_cast<double>(result.stream_ns) / 1e9;
        wall_s += took;
        multiplexes = result.multiplexes.size();
        graph.Close();
        session.Finish();
    }
    std::filesystem::remove(registry);
    const double runs = static_cast<double>(state.iterations());
    const double frequencies = static_cast<double>(plan.tunings.size());
    state.SetLabel(region);
    state.counters["frequencies"] = frequencies;
    state.counters["multiplexes"] = static_cast<double>(multiplexes);
    state.counters["stream_s"] = stream_s / runs;
    state.counters["air_to_wall"] = stream_s / wall_s;
    state.counters["wall_ms_per_freq"] = wall_s / runs / frequencies * 1e3;
    state.counters["stream_ms_per_freq"] = stream_s / runs / frequencies * 1e3;
}
BENCHMARK(BM_ScanRegion)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
