// A receiver goes from plugged in to started, through the platform, the driver and the simulator.
#include <gtest/gtest.h>

#include "device/device_context.h"
#include "platform/clock/clock.h"
#include "platform/kernel/pool.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/fault/fault_plan.h"
#include "tests/support/rig.h"

namespace vesk::test {
namespace {

using Kind = platform::PnpEvent::Kind;

// Once the device is removed, nothing of the driver's is left in the pool.
void ExpectDriverPoolEmpty(platform::Machine& machine) {
    EXPECT_EQ(machine.GetPool().OutstandingBlocks(MakePoolTag("MODB")), 0u);
    EXPECT_EQ(machine.GetPool().OutstandingBlocks(MakePoolTag("Wdm ")), 0u);
}

std::vector<Kind> Kinds(platform::Machine& machine) {
    std::vector<Kind> kinds;
    for (const auto& event : machine.Pnp().Events()) kinds.push_back(event.kind);
    return kinds;
}

TEST(BringUp, ColdReceiverIsLoadedAndComesBackWarm) {
    RigOptions options;
    options.receiver.warm = false;
    Rig rig(options);
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    EXPECT_EQ(Kinds(rig.Machine()),
              (std::vector<Kind>{Kind::Arrived, Kind::StartFailed, Kind::Removed, Kind::Departed,
                                 Kind::Arrived, Kind::Started}));
    int loads = 0;
    for (const auto& urb : rig.Traffic()) loads += urb.setup.bRequest == 0xA0 && !urb.by_bus;
    EXPECT_EQ(loads, 18);
    rig.Unplug();
    EXPECT_EQ(rig.Device(), nullptr);
    ExpectDriverPoolEmpty(rig.Machine());
}

TEST(BringUp, WarmReceiverStartsAtOnce) {
    Rig rig;
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    EXPECT_EQ(Kinds(rig.Machine()), (std::vector<Kind>{Kind::Arrived, Kind::Started}));
    rig.Unplug();
    EXPECT_EQ(Kinds(rig.Machine()).back(), Kind::Removed);
    ExpectDriverPoolEmpty(rig.Machine());
}

// A reply that never comes while Start runs: the driver's one-second wait must expire on the
// virtual clock even though the PnP manager is in the middle of its work.
TEST(BringUp, ALinkSpeedReplyThatNeverComesCostsOneSecondAndMeansFullSpeed) {
    Rig rig;
    rig.Receiver().SetFaults(*sim::FaultPlan::Parse("no-reply@2").plan);  // 07 00 01, then 07 05
    uint64_t start = rig.Machine().GetClock().NowNs();
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    EXPECT_EQ(GetDeviceContext(rig.Device())->HighSpeed, 0);
    EXPECT_EQ(QueuedReadCount, 1u);
    EXPECT_GE(rig.Machine().GetClock().NowNs() - start, 1'000'000'000u);
    int cancelled_replies = 0;
    for (const auto& urb : rig.Traffic()) cancelled_replies += urb.endpoint == 0x81 && urb.status == STATUS_CANCELLED;
    EXPECT_EQ(cancelled_replies, 1);
}

}  // namespace
}  // namespace vesk::test
