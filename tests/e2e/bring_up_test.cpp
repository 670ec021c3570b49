// A receiver goes from plugged in to started and back out, through the platform, the driver and
// the simulator: the Plug and Play story a warm and a cold receiver tell, and that nothing of the
// driver's is left once the receiver is gone. What crosses the wire on the way is the lifecycle
// suite's (tests/driver/device_lifecycle_test.cpp).
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "device/device_context.h"
#include "platform/clock/clock.h"
#include "platform/kernel/pool.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/fault/fault_plan.h"
#include "tests/support/rig.h"

namespace vesk::test {
namespace {

using Kind = platform::PnpEvent::Kind;

std::vector<Kind> Kinds(platform::Machine& machine) {
    std::vector<Kind> kinds;
    for (const auto& event : machine.Pnp().Events()) kinds.push_back(event.kind);
    return kinds;
}

struct BringUpCase {
    const char* name;
    bool warm;
    std::vector<Kind> plugged;  // the story up to the started device
};

void PrintTo(const BringUpCase& c, std::ostream* out) {
    *out << c.name;
}

class BringUp : public ::testing::TestWithParam<BringUpCase> {};

TEST_P(BringUp, PlugStartsTheReceiverAndUnplugLeavesNothing) {
    const BringUpCase& c = GetParam();
    RigOptions options;
    options.receiver.warm = c.warm;
    Rig rig(options);

    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    EXPECT_EQ(Kinds(rig.Machine()), c.plugged);

    rig.Unplug();
    EXPECT_EQ(rig.Device(), nullptr);
    EXPECT_EQ(Kinds(rig.Machine()).back(), Kind::Removed);
    EXPECT_EQ(rig.Machine().GetPool().OutstandingBlocks(MakePoolTag("MODB")), 0u);
    EXPECT_EQ(rig.Machine().GetPool().OutstandingBlocks(MakePoolTag("Wdm ")), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, BringUp,
    ::testing::Values(BringUpCase{"Warm", true, {Kind::Arrived, Kind::Started}},
                      // Start fails on the bridge without its program, Remove loads it, and the
                      // bridge comes back as a new device that starts.
                      BringUpCase{"Cold",
                                  false,
                                  {Kind::Arrived, Kind::StartFailed, Kind::Removed, Kind::Departed,
                                   Kind::Arrived, Kind::Started}}),
    [](const ::testing::TestParamInfo<BringUpCase>& info) { return info.param.name; });

// A reply that never comes while Start runs: the driver's one-second wait must expire on the
// virtual clock even though the PnP manager is in the middle of its work.
TEST(BringUpTime, ALinkSpeedReplyThatNeverComesCostsOneSecondAndMeansFullSpeed) {
    // The link-speed query is the last bridge command of a start.
    uint64_t query = 0;
    {
        Rig probe;
        probe.Plug();
        query = probe.Receiver().Bridge().commands;
    }
    Rig rig;
    rig.Receiver().SetFaults(*sim::FaultPlan::Parse("no-reply@" + std::to_string(query)).plan);
    uint64_t start = rig.Machine().GetClock().NowNs();
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    EXPECT_EQ(GetDeviceContext(rig.Device())->HighSpeed, 0);
    EXPECT_EQ(GetDeviceContext(rig.Device())->QueuedReadCount, 1u);
    EXPECT_GE(rig.Machine().GetClock().NowNs() - start, 1'000'000'000u);
    int cancelled_replies = 0;
    for (const auto& urb : rig.Traffic()) {
        cancelled_replies += urb.endpoint == 0x81 && urb.status == STATUS_CANCELLED;
    }
    EXPECT_EQ(cancelled_replies, 1);
}

}  // namespace
}  // namespace vesk::test
