// The fault grammar: what parses, what it means, and the errors for what does not.
#include "sim/fault/fault_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One spec with six faults goes through Parse and back through ToString, which must give the same
// text in the same order. Find is then asked by kind and count, and an @N fault matches that count
// alone: error@3 is absent at 2 and at 4.
TEST(FaultPlan, SpecsParseToTheirFaultsAndPrintBack) {
    auto parsed = sim::FaultPlan::Parse(
        "no-reply,error@3,config-size:600@2,config-malformed:past-end,reject-image,refuse@4");
    ASSERT_TRUE(parsed.plan) << parsed.error;
    const sim::FaultPlan& plan = *parsed.plan;
    EXPECT_EQ(plan.ToString(),
              "no-reply,error@3,config-size:600@2,config-malformed:past-end,reject-image,refuse@4");

    EXPECT_TRUE(plan.Find(sim::FaultKind::NoReply, 1));  // no @N: every command
    EXPECT_TRUE(plan.Find(sim::FaultKind::NoReply, 99));
    EXPECT_FALSE(plan.Find(sim::FaultKind::Error, 2));
    EXPECT_TRUE(plan.Find(sim::FaultKind::Error, 3));
    EXPECT_FALSE(plan.Find(sim::FaultKind::Error, 4));
    // The part after the colon comes back as a number for config-size and, through Defect(), as an
    // enum value for config-malformed.
    EXPECT_EQ(plan.Find(sim::FaultKind::ConfigSize, 2)->argument, 600u);
    EXPECT_EQ(plan.Find(sim::FaultKind::ConfigMalformed, 1)->Defect(), sim::ConfigDefect::PastEnd);
    EXPECT_TRUE(plan.Has(sim::FaultKind::RejectImage));
    EXPECT_TRUE(plan.Find(sim::FaultKind::Refuse, 4));  // the bus's kind, in the same grammar
    EXPECT_FALSE(plan.Has(sim::FaultKind::Vanish));

    // Repeated --sim-fault options add up.
    sim::FaultPlan merged = plan;
    merged.Merge(*sim::FaultPlan::Parse("vanish@7").plan);
    EXPECT_TRUE(merged.Find(sim::FaultKind::Vanish, 7));
}

TEST(FaultPlan, KeepsWhichFaultsFired) {
    // Faults keep their place in the spec, and TimesFired takes that place as its index: error@2
    // is 0, no-reply is 1.
    sim::FaultPlan plan = *sim::FaultPlan::Parse("error@2,no-reply,vanish@5,refuse@3").plan;
    EXPECT_EQ(plan.NeverFired().size(), 4u);

    EXPECT_TRUE(plan.Find(sim::FaultKind::Error, 2));  // looking is not firing
    EXPECT_FALSE(plan.Fire(sim::FaultKind::Error, 3));
    EXPECT_TRUE(plan.Fire(sim::FaultKind::Error, 2));
    // With no @N, no-reply fires at 8 and again at 9, so its tally becomes 2; error@2 stays at 1
    // because the miss at count 3 added nothing.
    EXPECT_TRUE(plan.Fire(sim::FaultKind::NoReply, 8));
    EXPECT_TRUE(plan.Fire(sim::FaultKind::NoReply, 9));
    plan.RecordFired(3);  // the bus refused URB 3

    EXPECT_EQ(plan.TimesFired(0), 1u);
    EXPECT_EQ(plan.TimesFired(1), 2u);
    ASSERT_EQ(plan.NeverFired().size(), 1u);
    EXPECT_EQ(sim::FaultText(plan.NeverFired()[0]), "vanish@5");

    // A merged plan keeps both records.
    sim::FaultPlan merged = plan;
    // The merged faults go behind the existing ones: index 1 must still be no-reply, and garbage@1
    // is listed after vanish@5.
    merged.Merge(*sim::FaultPlan::Parse("garbage@1").plan);
    EXPECT_EQ(merged.TimesFired(1), 2u);
    std::vector<std::string> never;
    for (const sim::Fault& fault : merged.NeverFired()) never.push_back(sim::FaultText(fault));
    EXPECT_EQ(never, (std::vector<std::string>{"vanish@5", "garbage@1"}));
}

// The message part is searched for as a substring, so a case pins the words naming the bad piece
// and not the whole error.
struct BadSpec {
    const char* spec;
    const char* message_part;
};

class FaultPlanBadSpec : public ::testing::TestWithParam<BadSpec> {};

TEST_P(FaultPlanBadSpec, IsRefusedWithAMessageNamingTheBadPart) {
    auto parsed = sim::FaultPlan::Parse(GetParam().spec);
    EXPECT_FALSE(parsed.plan);
    EXPECT_NE(parsed.error.find(GetParam().message_part), std::string::npos) << parsed.error;
}

// Sizes are tried just outside the bounds: 8 is less than the 9-byte configuration header, and
// 65536 does not fit the 16-bit wTotalLength. The twenty-digit count overflows 64 bits and must be
// refused, not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultPlanBadSpec,
    ::testing::Values(BadSpec{"", "empty fault spec"},
                      BadSpec{"error,,garbage", "empty fault spec"},
                      BadSpec{"vansh@3", "unknown kind \"vansh\""},
                      BadSpec{"error,timeout", "unknown kind \"timeout\""},
                      BadSpec{"error:1", "\"error\" takes no argument, got \"1\""},
                      BadSpec{"error@0", "count \"@0\""}, BadSpec{"error@x", "count \"@x\""},
                      BadSpec{"error@-1", "count \"@-1\""}, BadSpec{"error@", "count \"@\""},
                      BadSpec{"error@99999999999999999999", "count \"@9999"},
                      BadSpec{"config-size", "size \"\""}, BadSpec{"config-size:8", "size \"8\""},
                      BadSpec{"config-size:65536", "size \"65536\""},
                      BadSpec{"config-size:+600", "size \"+600\""},
                      BadSpec{"config-malformed:twisted", "defect \"twisted\""},
                      BadSpec{"config-malformed", "defect \"\""},
                      BadSpec{"reject-image@2", "\"reject-image\" takes no @N"},
                      BadSpec{"refuse", "\"refuse\" needs @N"},
                      BadSpec{"refuse:1@2", "\"refuse\" takes no argument"}));

}  // namespace
