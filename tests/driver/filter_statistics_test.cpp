// The signal statistics through the filter: strength, presence, quality and lock on the tuner
// node, quality and lock on the demodulator node with the same answers, quality -100 without
// lock, and the lock test's record of the locked frequency that the scan redirect uses.
#include <gtest/gtest.h>

#include "tests/driver/tuning_fixture.h"

namespace vesk::test {
namespace {

constexpr ULONG QUALITY_UNLOCKED = static_cast<ULONG>(-100);

class FilterStatisticsTest : public TuningTest {
  protected:
    ULONG Stat(ULONG id, ULONG node) { return GetNode(KSPROPSETID_BdaSignalStats, id, node); }
};

// On the multiplex and between multiplexes, both nodes give one answer for quality and lock; the
// tuner node's strength and presence follow the signal, and without lock quality is -100.
TEST_F(FilterStatisticsTest, NodesAgreeOnAndOffTheMultiplex) {
    struct Case {
        ULONG khz;
        ULONG locked;
        ULONG present;
    };
    Start();
    for (const Case& c : {Case{MULTIPLEX_KHZ, 1, 1}, Case{650000, 0, 0}}) {
        SCOPED_TRACE(c.khz);
        ASSERT_EQ(SetFrequency(c.khz), STATUS_SUCCESS);
        for (ULONG node : {TUNER_NODE, DEMODULATOR_NODE}) {
            SCOPED_TRACE(node);
            EXPECT_EQ(Stat(KSPROPERTY_BDA_SIGNAL_LOCKED, node), c.locked);
            const ULONG quality = Stat(KSPROPERTY_BDA_SIGNAL_QUALITY, node);
            if (c.locked != 0) {
                EXPECT_LE(quality, 100u);
            } else {
                EXPECT_EQ(quality, QUALITY_UNLOCKED);
            }
        }
        EXPECT_EQ(Stat(KSPROPERTY_BDA_SIGNAL_PRESENT, TUNER_NODE), c.present);
        const ULONG strength = Stat(KSPROPERTY_BDA_SIGNAL_STRENGTH, TUNER_NODE);
        if (c.present != 0) {
            EXPECT_GE(strength, 50u);
            EXPECT_LE(strength, 100u);
        } else {
            EXPECT_EQ(strength, 0u);
        }
    }
}

// Strength and presence are the tuner node's alone.
TEST_F(FilterStatisticsTest, DemodulatorNodeHasNoStrengthOrPresence) {
    Start();
    for (ULONG id : {KSPROPERTY_BDA_SIGNAL_STRENGTH, KSPROPERTY_BDA_SIGNAL_PRESENT}) {
        EXPECT_EQ(Get(KSPROPSETID_BdaSignalStats, id, DEMODULATOR_NODE).status, STATUS_NOT_FOUND);
    }
    EXPECT_TRUE(Commands().empty());
}

// Only a lock or quality request that finds lock records the tuned frequency; strength and
// presence leave the record alone, and a request that finds no lock keeps the earlier one.
TEST_F(FilterStatisticsTest, LockFoundRecordsTheFrequency) {
    Start();
    ASSERT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    Stat(KSPROPERTY_BDA_SIGNAL_STRENGTH, TUNER_NODE);
    Stat(KSPROPERTY_BDA_SIGNAL_PRESENT, TUNER_NODE);
    EXPECT_EQ(Context()->LockedFrequency, 0u);
    for (ULONG node : {TUNER_NODE, DEMODULATOR_NODE}) {
        for (ULONG id : {KSPROPERTY_BDA_SIGNAL_QUALITY, KSPROPERTY_BDA_SIGNAL_LOCKED}) {
            SCOPED_TRACE(testing::Message() << "node " << node << ", item " << id);
            Context()->LockedFrequency = 0;
            Stat(id, node);
            EXPECT_EQ(Context()->LockedFrequency, MULTIPLEX_KHZ);
        }
    }
    // Off the multiplex (more than 500 kHz away, so tuned as asked), no lock: the record stays.
    ASSERT_EQ(SetFrequency(650000), STATUS_SUCCESS);
    Context()->LockedFrequency = MULTIPLEX_KHZ;
    EXPECT_EQ(Stat(KSPROPERTY_BDA_SIGNAL_LOCKED, TUNER_NODE), 0u);
    EXPECT_EQ(Stat(KSPROPERTY_BDA_SIGNAL_QUALITY, DEMODULATOR_NODE), QUALITY_UNLOCKED);
    EXPECT_EQ(Context()->LockedFrequency, MULTIPLEX_KHZ);
}

}  // namespace
}  // namespace vesk::test
