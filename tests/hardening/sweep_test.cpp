// The systematic sweeps: each flow of a receiver's life broken at every allocation it makes (low
// resources), with every URB held pending (forced pending), and with the cable pulled at every
// transfer it submits (unplug at transfer). Whatever breaks, nothing may crash, leak or offend the
// verifier, and the receiver must stay usable: the same flow, run again without the fault (after a
// fresh plug where the receiver is gone), completes.
//
// One mechanism for all: a table of flows with the flows each needs first (run without faults on
// a fresh life), and a table of the ways to break them. A sweep visits n = 1, 2, 3, ... until the
// flow completes with nothing broken.
//
// Wall time: a run costs a fresh machine, the flows before, the broken flow and its rerun; a tune
// alone puts some 900 URBs and 2,400 allocations through the machine's threads. Where a flow has
// more n than its row's budget of runs (which is smaller in the slower sanitizer builds), the sweep
// visits every n of the flow's first and last quarter of the budget (where objects are opened and
// closed, each allocation a site of its own) and an even stride over the middle (the same few
// sites once per register write). Long rows are split into shards that ctest runs side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/receiver_life.h"
#include "platform/kernel/pool.h"
#include "sim/sky/sky.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_SWEEP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_SWEEP_SANITIZED 1
#endif
#endif

namespace vesk::hardening {
namespace {

// The sanitizer builds run each machine several times slower: their budgets are this much smaller.
#ifdef VESK_SWEEP_SANITIZED
constexpr uint64_t kBudgetDivisor = 6;
#else
constexpr uint64_t kBudgetDivisor = 1;
#endif

// A flow with what runs before it, and how many runs one sweep of it may take.
struct FlowCase {
    const char* name;
    Flow flow;
    bool warm;
    std::vector<Flow> before;
    uint64_t budget;  // runs of a sweep over n, in the plain build
    int shards;       // ctest cases the sweep is split into
};

const FlowCase kFlows[] = {
    {"ColdStart", Flow::Start, false, {}, 100, 1},
    {"WarmStart", Flow::Start, true, {}, 80, 1},
    {"Tune", Flow::Tune, true, {Flow::Start}, 80, 2},
    {"Properties", Flow::Properties, true, {Flow::Start, Flow::Tune}, 100, 2},
    {"RunStop", Flow::RunStop, true, {Flow::Start, Flow::Tune}, 100, 2},
    {"PowerCycle", Flow::PowerCycle, true, {Flow::Start, Flow::Tune}, 70, 4},
    {"Removal", Flow::Removal, true, {Flow::Start, Flow::Tune}, 10, 1},
};

// One sky for every life of the process: loading it is most of a fresh machine's cost.
std::shared_ptr<const sim::Sky> DefaultSky() {
    static const std::shared_ptr<const sim::Sky> sky = [] {
        sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath());
        return std::make_shared<const sim::Sky>(std::move(loaded.sky.value()));
    }();
    return sky;
}

// A fresh life with the flows before `c.flow` run without faults.
std::unique_ptr<ReceiverLife> LifeBefore(const FlowCase& c) {
    LifeOptions options;
    options.receiver.warm = c.warm;
    options.receiver.front_end.sky = DefaultSky();
    auto life = std::make_unique<ReceiverLife>(options);
    for (Flow flow : c.before) EXPECT_EQ(life->Run(flow), "") << "before " << FlowName(flow);
    return life;
}

// One signature per chance a good run of a flow gives to break it (an allocation: its tag and size),
// in order. Chances whose signatures, with those just before them, look alike (the same few
// allocations once per register write of a register image) go the same way through the code.
using Signatures = std::vector<uint64_t>;

// The n a sweep visits, in order: every n whose signature in the context of the kWindow before it
// has been seen fewer than kRepeats times (so every distinct step of the flow, and each loop's
// first turns), an even stride over the rest as far as the budget of runs allows, and the n just
// past the flow (where nothing breaks any more: the sweep ends there). Over budget (a sanitizer
// build), the distinct steps are thinned evenly.
constexpr size_t kWindow = 6;
constexpr int kRepeats = 1;

std::vector<uint64_t> Schedule(const Signatures& signatures, uint64_t budget) {
    const uint64_t total = signatures.size();
    std::vector<uint64_t> distinct;
    std::unordered_map<uint64_t, int> seen;
    for (uint64_t n = 1; n <= total; ++n) {
        uint64_t context = 0xCBF29CE484222325ULL;
        for (uint64_t k = n > kWindow ? n - kWindow + 1 : 1; k <= n; ++k)
            context = (context ^ signatures[k - 1]) * 0x100000001B3ULL;
        if (++seen[context] <= kRepeats) distinct.push_back(n);
    }
    std::vector<uint64_t> visits;
    if (distinct.size() >= budget) {
        const double step = static_cast<double>(distinct.size()) / static_cast<double>(budget);
        for (double i = 0; i < static_cast<double>(distinct.size()); i += step)
            visits.push_back(distinct[static_cast<size_t>(i)]);
    } else {
        visits = distinct;
        const uint64_t stride = std::max<uint64_t>(total / (budget - distinct.size()), 1);
        for (uint64_t n = stride; n <= total; n += stride) visits.push_back(n);
    }
    visits.push_back(total + 1);
    std::sort(visits.begin(), visits.end());
    visits.erase(std::unique(visits.begin(), visits.end()), visits.end());
    return visits;
}

// One way to break a flow at its n-th chance.
struct Breaking {
    const char* name;
    // Runs the flow on a life whose flows before it ran, and gives the signatures of its chances.
    Signatures (*good_run)(ReceiverLife& life, Flow flow);
    // Arms the fault before the flow; returns the count that tells afterwards whether it fired.
    uint64_t (*arm)(ReceiverLife& life, uint64_t n);
    // Disarms it; returns whether it fired.
    bool (*disarm)(ReceiverLife& life, uint64_t armed);
};

Signatures AllocationsOfAGoodRun(ReceiverLife& life, Flow flow) {
    platform::Pool& pool = life.Machine().GetPool();
    pool.RecordAttempts(true);
    EXPECT_EQ(life.Run(flow), "");
    pool.RecordAttempts(false);
    Signatures signatures;
    for (const platform::Pool::Attempt& attempt : pool.RecordedAttempts())
        signatures.push_back(uint64_t{attempt.tag} << 32 ^ attempt.bytes);
    return signatures;
}

const Breaking kLowResources = {
    "LowResources",
    AllocationsOfAGoodRun,
    [](ReceiverLife& life, uint64_t n) {
        platform::Pool& pool = life.Machine().GetPool();
        pool.FailAllocation(n);
        return pool.FailedCount();
    },
    [](ReceiverLife& life, uint64_t armed) {
        platform::Pool& pool = life.Machine().GetPool();
        pool.ResetFailures();
        return pool.FailedCount() != armed;
    },
};

// The sweep of one shard: the n of the schedule whose index is the shard's modulo the shards.
void Sweep(const Breaking& breaking, const FlowCase& c, int shard) {
    Signatures signatures;
    {
        auto life = LifeBefore(c);
        signatures = breaking.good_run(*life, c.flow);
        EXPECT_EQ(life->Finish(), std::vector<std::string>{});
    }
    const uint64_t total = signatures.size();
    ASSERT_GT(total, 0u);
    const std::vector<uint64_t> visits =
        Schedule(signatures, std::max<uint64_t>(c.budget / kBudgetDivisor, 1));
    ::testing::Test::RecordProperty("chances", std::to_string(total));
    ::testing::Test::RecordProperty("runs", std::to_string(visits.size()));
    for (size_t i = static_cast<size_t>(shard); i < visits.size();
         i += static_cast<size_t>(c.shards)) {
        const uint64_t n = visits[i];
        SCOPED_TRACE(::testing::Message() << breaking.name << " at " << n << " of " << total);
        auto life = LifeBefore(c);
        if (::testing::Test::HasFatalFailure()) return;
        const uint64_t armed = breaking.arm(*life, n);
        const std::string failed = life->Run(c.flow);
        const bool fired = breaking.disarm(*life, armed);
        if (!fired) {
            EXPECT_EQ(failed, "") << "the flow failed with nothing broken";
        }
        // Still usable: plugged again where it is gone, and the flow completes.
        if (!life->Started()) {
            EXPECT_EQ(life->Run(Flow::Start), "") << "after: " << failed;
        }
        EXPECT_EQ(life->Run(c.flow), "") << "after: " << failed;
        EXPECT_EQ(life->Finish(), std::vector<std::string>{}) << "after: " << failed;
        if (::testing::Test::HasFailure() || !fired) return;
    }
}

struct SweepCase {
    const FlowCase* flow;
    int shard;
};

void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << c.flow->name << " shard " << c.shard;
}

std::vector<SweepCase> SweepCases() {
    std::vector<SweepCase> cases;
    for (const FlowCase& flow : kFlows) {
        for (int shard = 0; shard < flow.shards; ++shard) cases.push_back({&flow, shard});
    }
    return cases;
}

std::string SweepCaseName(const ::testing::TestParamInfo<SweepCase>& info) {
    return std::string(info.param.flow->name) + "_" + std::to_string(info.param.shard);
}

class LowResources : public ::testing::TestWithParam<SweepCase> {};

TEST_P(LowResources, EveryAllocationOfTheFlowMayFail) {
    Sweep(kLowResources, *GetParam().flow, GetParam().shard);
}

INSTANTIATE_TEST_SUITE_P(Flows, LowResources, ::testing::ValuesIn(SweepCases()), SweepCaseName);

}  // namespace
}  // namespace vesk::hardening
