// The rig's watch over the receiver: a test whose receiver refused something fails at teardown,
// unless it said it provokes refusals.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/driver/wire_records.h"
#include "tests/support/rig.h"
#include "usb/usb_request.h"

namespace vesk::test {
namespace {

// A control sub-command the bridge program does not have.
constexpr UCHAR UNKNOWN_CONTROL[] = {0x07, 0x09};

TEST(RigRefusals, AnUnexpectedRefusalFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            Rig rig;
            rig.Plug();
            ASSERT_NE(rig.Device(), nullptr);
            BulkWrite(rig.Device(), PIPE_COMMAND_OUT, UNKNOWN_CONTROL, sizeof(UNKNOWN_CONTROL));
        },
        "the receiver refused what the test did not expect: bridge command refusal at");
}

TEST(RigRefusals, AnExpectedRefusalIsTheTestsToCheck) {
    Rig rig;
    rig.ExpectRefusals();
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    const uint64_t before = rig.Receiver().Bridge().commands;  // the start's
    BulkWrite(rig.Device(), PIPE_COMMAND_OUT, UNKNOWN_CONTROL, sizeof(UNKNOWN_CONTROL));
    EXPECT_EQ(Refused(rig.Receiver()),
              std::vector<std::string>{"command " + std::to_string(before + 1) +
                                       " (07 09): no such control sub-command"});
}

}  // namespace
}  // namespace vesk::test
