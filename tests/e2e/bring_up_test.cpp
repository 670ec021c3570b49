// A receiver goes from plugged in to started, through the platform, the driver and the simulator.
#include <gtest/gtest.h>

#include "platform/kernel/pool.h"
#include "platform/pnp/pnp_manager.h"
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

}  // namespace
}  // namespace vesk::test
