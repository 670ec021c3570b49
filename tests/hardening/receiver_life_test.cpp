// The flows of a receiver's life on a good receiver: every one completes, in the order a life
// takes them and after a removal, and the machine holds nothing afterwards. The sweeps
// (sweep_test.cpp) break the same flows; this is what they measure against.
#include "fuzz/receiver_life.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/pnp/pnp_manager.h"

namespace vesk::hardening {
namespace {

struct LifeCase {
    const char* name;
    bool warm;
};

void PrintTo(const LifeCase& c, std::ostream* out) {
    *out << c.name;
}

class GoodReceiver : public ::testing::TestWithParam<LifeCase> {};

TEST_P(GoodReceiver, EveryFlowCompletesAndTheMachineHoldsNothingAfterwards) {
    LifeOptions options;
    options.receiver.warm = GetParam().warm;
    ReceiverLife life(options);

    EXPECT_FALSE(life.Started());
    for (Flow flow : ALL_FLOWS) {
        const uint64_t urbs = life.DriverUrbs();
        EXPECT_EQ(life.Run(flow), "") << FlowName(flow);
        EXPECT_EQ(life.Started(), flow != Flow::Removal) << FlowName(flow);
        // Each flow but the removal (the receiver is gone) reaches the receiver.
        if (flow != Flow::Removal) {
            EXPECT_GT(life.DriverUrbs(), urbs) << FlowName(flow);
        }
    }
    // A removal leaves a receiver that plugs in and works again.
    EXPECT_EQ(life.Run(Flow::Start), "");
    EXPECT_EQ(life.Run(Flow::Tune), "");
    EXPECT_GT(life.DriverUrbs(), 0u);

    EXPECT_EQ(life.Finish(), std::vector<std::string>{});
    EXPECT_TRUE(life.Finish().empty()) << "only the first call does anything";
    EXPECT_TRUE(life.Receiver().Refusals().empty());
}

INSTANTIATE_TEST_SUITE_P(Receivers, GoodReceiver,
                         ::testing::Values(LifeCase{"Warm", true}, LifeCase{"Cold", false}),
                         [](const ::testing::TestParamInfo<LifeCase>& info) {
                             return info.param.name;
                         });

// A flow that needs what is not there says so and leaves the life usable.
TEST(LifeWithoutReceiver, FlowsFailInWordsUntilTheReceiverIsPlugged) {
    ReceiverLife life;
    EXPECT_EQ(life.Run(Flow::Removal), "Removal: the receiver is not plugged in");
    const std::string tune = life.Run(Flow::Tune);
    EXPECT_EQ(tune.rfind("Tune: ", 0), 0u) << tune;
    EXPECT_EQ(life.Run(Flow::Start), "");
    EXPECT_EQ(life.Run(Flow::Tune), "");
    EXPECT_EQ(life.Finish(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk::hardening
