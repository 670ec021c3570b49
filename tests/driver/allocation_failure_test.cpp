// Low memory at every allocation of a receiver's life: plug (Add, Start, and for a cold bridge the
// failed Start, the program load and the warm start after it) and unplug. Whatever allocation
// fails, nothing may crash and nothing may leak; the rig's verifier checks the pool, the open
// registry keys and the IRQL rules when each rig goes away.
#include <gtest/gtest.h>

#include "platform/kernel/pool.h"
#include "platform/machine.h"
#include "tests/support/rig.h"

namespace vesk::test {
namespace {

RigOptions Receiver(bool warm) {
    RigOptions options;
    options.receiver.warm = warm;
    return options;
}

uint64_t AllocationsOfAPlugAndUnplug(const RigOptions& options) {
    Rig rig(options);
    platform::Pool& pool = rig.Machine().GetPool();
    const uint64_t before = pool.AllocationCount();
    rig.Plug();
    EXPECT_NE(rig.Device(), nullptr);
    rig.Unplug();
    return pool.AllocationCount() - before;
}

class AllocationFailure : public ::testing::TestWithParam<bool> {};

TEST_P(AllocationFailure, EachAllocationOfPlugAndUnplugMayFail) {
    const RigOptions options = Receiver(GetParam());
    const uint64_t allocations = AllocationsOfAPlugAndUnplug(options);
    ASSERT_GT(allocations, 0u);
    for (uint64_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(::testing::Message() << "allocation " << nth << " of " << allocations);
        Rig rig(options);
        // A command packet that could not be allocated is skipped: an address assignment lost so
        // leaves the demodulator at its power-on address, and the writes meant for its own address
        // meet nobody. What must hold is no crash, no leak and no verifier finding.
        rig.ExpectRefusals();
        rig.Machine().GetPool().FailAllocation(nth);
        rig.Plug();
        rig.Unplug();
        EXPECT_EQ(rig.Machine().GetPool().FailedCount(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, AllocationFailure, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Warm" : "Cold";
                         });

}  // namespace
}  // namespace vesk::test
