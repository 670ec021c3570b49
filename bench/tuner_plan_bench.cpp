// The dual-conversion tuner's frequency plan over the whole band: every 125 kHz from 45 to 870 MHz
// (6,601 plans) with the filter calibrated at a given centre. The goal is well under a second for
// the sweep; in practice it is a few milliseconds.
//
//     vesk_bench --benchmark_filter=TunerPlan
#include <benchmark/benchmark.h>

#include "tuner/tuner.h"

namespace {

constexpr ULONG FIRST_HZ = 45000000;
constexpr ULONG LAST_HZ = 870000000;
constexpr ULONG STEP_HZ = 125000;

void TunerPlanSweep(benchmark::State& state) {
    const ULONG centre = static_cast<ULONG>(state.range(0)) * 1000000u;
    size_t plans = 0;
    for (auto _ : state) {
        for (ULONG rf = FIRST_HZ; rf <= LAST_HZ; rf += STEP_HZ) {
            SpurAvoidance plan = TUNER_INITIAL_PLAN;
            plan.If1Centre = centre;
            DualConversionWords words;
            benchmark::DoNotOptimize(PlanDualConversion(&plan, TUNER_BAND_EDGES, rf,
                                                        TUNER_IF1_NOMINAL, TUNER_IF2,
                                                        TUNER_BANDWIDTH, &words));
            benchmark::DoNotOptimize(words);
            ++plans;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(plans));
}
BENCHMARK(TunerPlanSweep)->Arg(1208)->Arg(1220)->Arg(1232)->Unit(benchmark::kMillisecond);

// One plan with the spur avoidance at work (78.5 MHz moves IF1 once).
void TunerPlanWithSpur(benchmark::State& state) {
    for (auto _ : state) {
        SpurAvoidance plan = TUNER_INITIAL_PLAN;
        DualConversionWords words;
        benchmark::DoNotOptimize(PlanDualConversion(&plan, TUNER_BAND_EDGES, 78500000,
                                                    TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH,
                                                    &words));
        benchmark::DoNotOptimize(words);
    }
}
BENCHMARK(TunerPlanWithSpur);

}  // namespace
