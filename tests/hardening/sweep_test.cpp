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
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz/receiver_life.h"
#include "platform/kernel/pool.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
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

// A fresh life with the flows before `c.flow` run without faults; `name` is what its watchdog
// says if a flow hangs. Its host controller's transfers run in the threads that wait for them: the
// same wire, and each of a sweep's hundreds of lives costs a third of the processor time (two
// thirds under ASan). The forced-pending sweep keeps the host controller's own thread.
std::unique_ptr<ReceiverLife> LifeBefore(const FlowCase& c, std::string name = {}) {
    LifeOptions options;
    options.machine.transfers_in_waiting_threads = true;
    options.receiver.warm = c.warm;
    options.receiver.front_end.sky = DefaultSky();
    options.name = std::move(name);
    auto life = std::make_unique<ReceiverLife>(options);
    for (Flow flow : c.before) EXPECT_EQ(life->Run(flow), "") << "before " << FlowName(flow);
    return life;
}

// One signature per chance a good run of a flow gives to break it (an allocation: its tag and
// size; a URB: what it asks of the device), in order. Chances whose signatures, with those just
// before them, look alike (the same few allocations once per register write of a register image)
// go the same way through the code.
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

// Where a life stood when a fault was armed: what a check afterwards looks at.
struct Mark {
    uint64_t failed_allocations = 0;
    size_t traffic = 0;     // records of the bus
    size_t pnp_events = 0;  // of the PnP manager's log
};

Mark MarkOf(ReceiverLife& life) {
    return {life.Machine().GetPool().FailedCount(), life.Machine().Usb().Traffic().size(),
            life.Machine().Pnp().Events().size()};
}

// One way to break a flow at its n-th chance.
struct Breaking {
    const char* name;
    // Runs the flow on a life whose flows before it ran, and gives the signatures of its chances.
    Signatures (*good_run)(ReceiverLife& life, Flow flow);
    // Arms the fault at the flow's n-th chance.
    void (*arm)(ReceiverLife& life, uint64_t n);
    // Disarms it once the flow is over and says whether it fired, checking what must hold of the
    // broken flow itself.
    bool (*disarm)(ReceiverLife& life, const Mark& armed, uint64_t n);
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
    [](ReceiverLife& life, uint64_t n) { life.Machine().GetPool().FailAllocation(n); },
    [](ReceiverLife& life, const Mark& armed, uint64_t) {
        platform::Pool& pool = life.Machine().GetPool();
        pool.ResetFailures();
        return pool.FailedCount() != armed.failed_allocations;
    },
};

// The driver's URBs among the bus's records from `from` on.
std::vector<platform::UrbRecord> DriverUrbs(ReceiverLife& life, size_t from) {
    std::vector<platform::UrbRecord> urbs;
    const std::vector<platform::UrbRecord> traffic = life.Machine().Usb().Traffic();
    for (size_t i = from; i < traffic.size(); ++i) {
        if (!traffic[i].by_bus) urbs.push_back(traffic[i]);
    }
    return urbs;
}

// A URB by what it asks of the device: its kind, endpoint, direction and length, and for a
// command the opcode and the byte after it.
Signatures UrbsOfAGoodRun(ReceiverLife& life, Flow flow) {
    const size_t from = life.Machine().Usb().Traffic().size();
    EXPECT_EQ(life.Run(flow), "");
    Signatures signatures;
    for (const platform::UrbRecord& urb : DriverUrbs(life, from)) {
        uint64_t signature = static_cast<uint64_t>(urb.kind) << 56 ^
                             uint64_t { urb.endpoint } << 48 ^ uint64_t { urb.in } << 47 ^
                             uint64_t { urb.requested } << 16;
        if (!urb.in && urb.data.size() >= 2) signature ^= uint64_t{urb.data[0]} << 8 ^ urb.data[1];
        signatures.push_back(signature);
    }
    return signatures;
}

// What must hold once the cable came out at the flow's n-th URB: nothing reached the wire from
// that URB on; the driver of the device that left heard of a surprise removal before its removal
// when it had started, and nothing after its removal (no PnP or power request, no URB of its own).
// Returns whether the cable came out (a URB cancelled before its turn pulls none).
bool CheckUnplug(ReceiverLife& life, const Mark& armed, uint64_t n) {
    life.Machine().Usb().UnplugAtSubmission(0);
    life.Machine().Pnp().Settle();
    const std::vector<platform::UrbRecord> traffic = life.Machine().Usb().Traffic();
    size_t driver_urbs = 0;
    const platform::UrbRecord* unplugging = nullptr;  // the URB the cable came out at
    for (size_t i = armed.traffic; i < traffic.size() && unplugging == nullptr; ++i) {
        if (!traffic[i].by_bus && ++driver_urbs == n) unplugging = &traffic[i];
    }
    if (unplugging == nullptr) return false;
    const std::optional<uint64_t> unplugged_at = unplugging->sequence;
    // The departure it caused (a cold receiver leaves once before, to come back with its program).
    using Kind = platform::PnpEvent::Kind;
    const std::vector<platform::PnpEvent> events = life.Machine().Pnp().Events();
    size_t departure = events.size();
    for (size_t i = armed.pnp_events; i < events.size() && departure == events.size(); ++i) {
        if (events[i].kind == Kind::Departed && events[i].sequence > *unplugged_at) departure = i;
    }
    if (departure == events.size()) return false;
    EXPECT_FALSE(life.Started());
    // The cable came out as that URB was to reach the wire, and it failed then: whatever the
    // device answered (a URB that reached the wire and completed well) came before.
    EXPECT_FALSE(unplugging->reached_wire);
    for (size_t i = armed.traffic; i < traffic.size(); ++i) {
        const platform::UrbRecord& urb = traffic[i];
        EXPECT_FALSE(urb.reached_wire && NT_SUCCESS(urb.status) &&
                     urb.complete_ns > unplugging->complete_ns)
            << "URB " << urb.id << " answered after the unplug";
    }

    // The story of the device that left, from its arrival on (a cold receiver that came back
    // with its program is a device of its own under the same instance id).
    const std::u16string& instance = events[departure].instance_id;
    size_t arrival = departure;
    while (arrival > 0 &&
           !(events[arrival].kind == Kind::Arrived && events[arrival].instance_id == instance)) {
        --arrival;
    }
    bool started = false;
    bool surprised = false;
    const platform::PnpEvent* removal = nullptr;
    for (size_t i = arrival; i < events.size(); ++i) {
        const platform::PnpEvent& event = events[i];
        if (event.instance_id != instance) continue;
        if (removal != nullptr) {
            EXPECT_EQ(event.kind, Kind::Departed)
                << platform::PnpEventName(event.kind) << " after the removal";
            continue;
        }
        if (event.kind == Kind::Started) started = true;
        if (event.kind == Kind::StartFailed) started = false;
        if (event.kind == Kind::SurpriseRemoved) surprised = true;
        if (event.kind == Kind::Removed) {
            removal = &event;
            EXPECT_TRUE(!started || surprised)
                << "a started device removed without a surprise removal";
        }
    }
    if (started) {
        EXPECT_NE(removal, nullptr) << "the driver never heard that its device left";
    }
    if (removal != nullptr) {
        for (size_t i = armed.traffic; i < traffic.size(); ++i) {
            EXPECT_FALSE(!traffic[i].by_bus && traffic[i].sequence > removal->sequence)
                << "URB " << traffic[i].id << " submitted after the removal";
        }
    }
    return true;
}

const Breaking kUnplugAtTransfer = {
    "UnplugAtTransfer",
    UrbsOfAGoodRun,
    [](ReceiverLife& life, uint64_t n) { life.Machine().Usb().UnplugAtSubmission(n); },
    CheckUnplug,
};

// The sweep of one shard: the n of the schedule whose index is the shard's modulo the shards.
// Past the schedule the sweep goes on while the fault still fires (the flow broke more ways than
// its good run showed), up to kOverrun more.
constexpr uint64_t kOverrun = 100;

void Sweep(const Breaking& breaking, const FlowCase& c, int shard) {
    Signatures signatures;
    {
        auto life = LifeBefore(c);
        signatures = breaking.good_run(*life, c.flow);
        EXPECT_EQ(life->Finish(), std::vector<std::string>{});
    }
    const uint64_t total = signatures.size();
    std::vector<uint64_t> visits =
        Schedule(signatures, std::max<uint64_t>(c.budget / kBudgetDivisor, 1));
    ::testing::Test::RecordProperty("chances", std::to_string(total));
    ::testing::Test::RecordProperty("runs", std::to_string(visits.size()));
    std::vector<uint64_t> mine;
    for (size_t i = static_cast<size_t>(shard); i < visits.size();
         i += static_cast<size_t>(c.shards))
        mine.push_back(visits[i]);
    for (size_t k = 0; k < mine.size(); ++k) {
        const uint64_t n = mine[k];
        const std::string at = std::string(breaking.name) + " of " + c.name + " at " +
                               std::to_string(n) + " of " + std::to_string(total);
        SCOPED_TRACE(at);
        auto life = LifeBefore(c, at);
        if (::testing::Test::HasFatalFailure()) return;
        const Mark armed = MarkOf(*life);
        breaking.arm(*life, n);
        const std::string failed = life->Run(c.flow);
        const bool fired = breaking.disarm(*life, armed, n);
        if (!fired) {
            EXPECT_EQ(failed, "") << "the flow failed with nothing broken";
        }
        // Still usable: plugged again where it is gone, and the flow completes.
        if (!life->Started()) {
            EXPECT_EQ(life->Run(Flow::Start), "") << "after: " << failed;
        }
        EXPECT_EQ(life->Run(c.flow), "") << "after: " << failed;
        EXPECT_EQ(life->Finish(), std::vector<std::string>{}) << "after: " << failed;
        if (::testing::Test::HasFailure()) return;
        // Past the flow, the fault should find nothing to break; while it still does (the flow
        // broke more ways than its good run showed), one more.
        if (k + 1 == mine.size() && n > total && fired && n < total + kOverrun)
            mine.push_back(n + 1);
    }
}

// Forced pending I/O from the machine's start: every URB answers STATUS_PENDING and completes
// only once its submitter has blocked, and every flow completes as without it.
void SweepForcedPending(const FlowCase& c) {
    LifeOptions options;
    options.receiver.warm = c.warm;
    options.receiver.front_end.sky = DefaultSky();
    ReceiverLife life(options);
    life.Machine().Usb().ForcePending(true);
    for (Flow flow : c.before) EXPECT_EQ(life.Run(flow), "") << "before " << FlowName(flow);
    EXPECT_EQ(life.Run(c.flow), "");
    EXPECT_EQ(life.Finish(), std::vector<std::string>{});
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

class UnplugAtTransfer : public ::testing::TestWithParam<SweepCase> {};

TEST_P(UnplugAtTransfer, TheCableMayComeOutAtEveryTransferOfTheFlow) {
    Sweep(kUnplugAtTransfer, *GetParam().flow, GetParam().shard);
}

INSTANTIATE_TEST_SUITE_P(Flows, UnplugAtTransfer, ::testing::ValuesIn(SweepCases()), SweepCaseName);

class ForcedPending : public ::testing::TestWithParam<const FlowCase*> {};

TEST_P(ForcedPending, EveryFlowCompletesWithEveryUrbHeldPending) {
    SweepForcedPending(*GetParam());
}

std::vector<const FlowCase*> FlowCases() {
    std::vector<const FlowCase*> cases;
    for (const FlowCase& flow : kFlows) cases.push_back(&flow);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Flows, ForcedPending, ::testing::ValuesIn(FlowCases()),
                         [](const ::testing::TestParamInfo<const FlowCase*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace
}  // namespace vesk::hardening
