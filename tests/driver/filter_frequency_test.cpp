// The tuner node's frequency filter through the filter, as a graph drives it: writes that tune
// nothing, the region map's substitution, the scan redirect around a real lock and a scan that
// meets it, the bandwidth and its fallbacks, the multiplier.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/tuning_fixture.h"

namespace vesk::test {
namespace {

constexpr ULONG DEFAULT_KHZ = PARKING_FREQUENCY;

class FilterFrequencyTest : public TuningTest {};

// The stored frequency, "not set" and "not defined" tune nothing: not a byte on the bus.
TEST_F(FilterFrequencyTest, StoredOrUnsetFrequencySendsNothing) {
    Start();
    for (ULONG khz : {DEFAULT_KHZ, UNSET, ULONG{0}}) {
        SCOPED_TRACE(khz);
        EXPECT_EQ(SetFrequency(khz), STATUS_SUCCESS);
        EXPECT_TRUE(Commands().empty());
        EXPECT_EQ(Frequency(), DEFAULT_KHZ);
    }
}

// A frequency write tunes the tuner itself and again in the tune sequence's channel programming;
// the frequency then reads back as written.
TEST_F(FilterFrequencyTest, WriteProgramsTunerTwiceAndSearches) {
    Start();
    const uint64_t frames = TunerFrames();
    EXPECT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    EXPECT_EQ(TunerFrames() - frames, 2u);
    EXPECT_NEAR(TunedKhz(), MULTIPLEX_KHZ, TUNER_STEP_KHZ / 2);
    EXPECT_TRUE(SearchStarted());
    EXPECT_EQ(Frequency(), MULTIPLEX_KHZ);
    EXPECT_EQ(Context()->LastChannel.Frequency, MULTIPLEX_KHZ);
}

// A tune that a failed command left incomplete (here its first command stalls) is done over
// when the same frequency is asked again, as a graph that saw no lock asks again; once a tune has
// gone through whole, the same frequency sends nothing. The failed request is a frequency write
// (tuner and tune sequence) or a multiplier write (the tuner alone, at the parking frequency, where
// nothing transmits).
struct IncompleteTuneCase {
    const char* what;
    ULONG id;
    ULONG value;
    ULONG locked;
};

TEST_F(FilterFrequencyTest, ATuneAFailedCommandLeftIncompleteIsDoneOverOnTheSameFrequency) {
    const IncompleteTuneCase cases[] = {
        {"frequency", KSPROPERTY_BDA_RF_TUNER_FREQUENCY, MULTIPLEX_KHZ, 1},
        {"multiplier", KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, 1, 0},
    };
    for (const IncompleteTuneCase& c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        // The stalled command opens the tuner's gate: the tuner frame behind it meets a shut gate.
        rig_->ExpectRefusals();
        FaultNextCommand(rig_->Receiver(), "error");
        EXPECT_EQ(SetNode(KSPROPSETID_BdaFrequencyFilter, c.id, TUNER_NODE, c.value),
                  STATUS_SUCCESS);
        const ULONG frequency = Frequency();
        rig_->ClearTraffic();
        const uint64_t frames = TunerFrames();
        EXPECT_EQ(SetFrequency(frequency), STATUS_SUCCESS);
        EXPECT_EQ(TunerFrames() - frames, 2u);
        EXPECT_NEAR(TunedKhz(), frequency, TUNER_STEP_KHZ / 2);
        EXPECT_TRUE(SearchStarted());
        EXPECT_EQ(Locked(), c.locked);
        rig_->ClearTraffic();
        EXPECT_EQ(SetFrequency(frequency), STATUS_SUCCESS);
        EXPECT_TRUE(Commands().empty());
    }
}

// The region map: the first triple whose requested frequency matches substitutes its own, and
// the index of the triple is kept for the bandwidth fallback. A trailing incomplete triple is not
// searched; with the map switched off through the private property nothing is substituted.
struct SubstitutionCase {
    const char* what;
    bool mapping;
    ULONG request;
    ULONG tuned;
    ULONG index;
};

TEST_F(FilterFrequencyTest, RegionMapSubstitutesTheFirstMatchingTriple) {
    const std::vector<ULONG> map = {
        474000, 474166, 8,                    // triple 0
        506000, 506166, 8,                    // triple 1
        506000, 522000, 8,                    // triple 2: never reached, triple 1 matches first
        690000, 690166,                       // incomplete
    };
    const SubstitutionCase cases[] = {
        {"second triple", true, 506000, 506166, 1},
        {"first triple", true, 474000, 474166, 0},
        {"no triple", true, 522000, 522000, 0},
        {"incomplete triple", true, 690000, 690000, 0},
        {"mapping off", false, 506000, 506000, 0},
    };
    for (const SubstitutionCase& c : cases) {
        SCOPED_TRACE(c.what);
        Start({{FREQUENCY_MAPPING_VALUE, static_cast<ULONG>(map.size())}}, map);
        if (!c.mapping) {
            ASSERT_EQ(SetRegionMapping(0), STATUS_SUCCESS);
        }
        Context()->CurrentMapIndex = 7;  // any stale value: every write sets it
        EXPECT_EQ(SetFrequency(c.request), STATUS_SUCCESS);
        EXPECT_NEAR(TunedKhz(), c.tuned, TUNER_STEP_KHZ / 2);
        EXPECT_EQ(Frequency(), c.tuned);
        EXPECT_EQ(Context()->CurrentMapIndex, c.index);
    }
}

// The scan redirect around a lock the statistics saw at 506,000 kHz: within 500 kHz of it, but
// not on it, the tuner goes to the parking frequency, and the lock stays remembered; 500 kHz away
// or more it tunes as asked and the lock is forgotten.
struct RedirectCase {
    ULONG request;
    ULONG tuned;
    ULONG locked_after;
};

TEST_F(FilterFrequencyTest, ScanRedirectAroundTheLastLock) {
    const RedirectCase cases[] = {
        {506166, PARKING_FREQUENCY, MULTIPLEX_KHZ},
        {505834, PARKING_FREQUENCY, MULTIPLEX_KHZ},
        {506499, PARKING_FREQUENCY, MULTIPLEX_KHZ},
        {506500, 506500, 0},
        {505500, 505500, 0},
    };
    Start();
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
        ASSERT_EQ(Locked(), 1u);
        ASSERT_EQ(Context()->LockedFrequency, MULTIPLEX_KHZ);
        EXPECT_EQ(SetFrequency(c.request), STATUS_SUCCESS);
        EXPECT_NEAR(TunedKhz(), c.tuned, TUNER_STEP_KHZ / 2);
        EXPECT_EQ(Frequency(), c.tuned);
        EXPECT_EQ(Context()->LockedFrequency, c.locked_after);
    }
}

// While parked, another request near the lock resolves to the parking frequency again: nothing
// is tuned. The lock's own frequency tunes it again and forgets the lock.
TEST_F(FilterFrequencyTest, ParkedScanStaysParkedUntilTheLockFrequency) {
    Start();
    ASSERT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    ASSERT_EQ(Locked(), 1u);
    ASSERT_EQ(SetFrequency(506166), STATUS_SUCCESS);
    ASSERT_EQ(Frequency(), PARKING_FREQUENCY);
    rig_->ClearTraffic();

    EXPECT_EQ(SetFrequency(505834), STATUS_SUCCESS);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Frequency(), PARKING_FREQUENCY);

    EXPECT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    EXPECT_NEAR(TunedKhz(), MULTIPLEX_KHZ, TUNER_STEP_KHZ / 2);
    EXPECT_EQ(Context()->LockedFrequency, 0u);
    EXPECT_EQ(Locked(), 1u);
}

// A scan as a graph runs it: at each frequency, tune and ask for lock. The multiplex is found at
// its own frequency; its neighbours at +/- 166 kHz, which the demodulator would capture too, are
// answered from the parking frequency and report no lock. With the region rules off the same scan
// finds the multiplex three times.
TEST_F(FilterFrequencyTest, ScanFindsTheMultiplexOnce) {
    const ULONG scan[] = {MULTIPLEX_KHZ, 506166, 505834};
    for (bool mapping : {true, false}) {
        SCOPED_TRACE(mapping ? "region rules on" : "region rules off");
        Start();
        if (!mapping) {
            ASSERT_EQ(SetRegionMapping(0), STATUS_SUCCESS);
        }
        std::vector<ULONG> found;
        for (ULONG khz : scan) {
            ASSERT_EQ(SetFrequency(khz), STATUS_SUCCESS);
            if (Locked() != 0) found.push_back(Frequency());
        }
        if (mapping) {
            EXPECT_EQ(found, std::vector<ULONG>{MULTIPLEX_KHZ});
            EXPECT_EQ(Frequency(), PARKING_FREQUENCY);
        } else {
            EXPECT_EQ(found, std::vector<ULONG>(std::begin(scan), std::end(scan)));
        }
    }
}

// The bandwidth: 6, 7 and 8 MHz as given; anything else falls back, by the region: regions 1 and
// 2 take the bandwidth of the map triple the last frequency write matched (triple 0 when none
// did, or when the map was off), the others 7 MHz below 300 MHz and 8 MHz from there on. A change
// runs the tune sequence (the tuner is programmed once, by the channel programming), the same
// value nothing.
struct BandwidthCase {
    const char* what;
    ULONG region;
    bool mapping;
    ULONG frequency;  // written first, unless 0
    ULONG request;
    ULONG bandwidth;
};

TEST_F(FilterFrequencyTest, BandwidthAndItsFallbacks) {
    // (506,000 -> 506,000, 6 MHz), (177,500 -> 177,500, 7 MHz)
    const std::vector<ULONG> map = {506000, 506000, 6, 177500, 177500, 7};
    const BandwidthCase cases[] = {
        {"7 as given", 0, true, 0, 7, 7},
        {"6 as given", 1, true, 0, 6, 6},
        {"region 0 below 300 MHz", 0, true, 177500, UNSET, 7},
        {"region 0 at 300 MHz", 0, true, 300000, UNSET, 8},
        {"region 3 below 300 MHz", 3, true, 299999, 9, 7},
        {"region 1, triple 1", 1, true, 177500, 0, 7},
        {"region 2, triple 0", 2, true, 506000, 5, 6},
        {"region 1, no triple matched", 1, true, 522000, UNSET, 6},
        {"region 1, map off", 1, false, 177500, UNSET, 6},
    };
    for (const BandwidthCase& c : cases) {
        SCOPED_TRACE(c.what);
        Start({{REGION_VALUE, c.region}, {FREQUENCY_MAPPING_VALUE, 6}}, map);
        if (!c.mapping) {
            ASSERT_EQ(SetRegionMapping(0), STATUS_SUCCESS);
        }
        if (c.frequency != 0) {
            ASSERT_EQ(SetFrequency(c.frequency), STATUS_SUCCESS);
        }
        // From a bandwidth other than the one expected, so that the request changes it.
        Context()->Bandwidth = c.bandwidth == 6 ? 8 : 6;
        rig_->ClearTraffic();
        const uint64_t frames = TunerFrames();
        EXPECT_EQ(SetBandwidth(c.request), STATUS_SUCCESS);
        EXPECT_EQ(Context()->Bandwidth, c.bandwidth);
        EXPECT_EQ(GetNode(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_BANDWIDTH,
                          TUNER_NODE),
                  c.bandwidth);
        EXPECT_TRUE(SearchStarted());
        EXPECT_EQ(TunerFrames() - frames, 1u) << "the tune sequence's programming only";
        EXPECT_EQ(Context()->LastChannel.Bandwidth, c.bandwidth);

        rig_->ClearTraffic();
        EXPECT_EQ(SetBandwidth(c.bandwidth), STATUS_SUCCESS);
        EXPECT_TRUE(Commands().empty());
    }
}

// Region 1 with an empty map: the fallback is the map's zero entry, and the tune sequence gets
// bandwidth 0 as it is.
TEST_F(FilterFrequencyTest, BandwidthFallbackOfAnEmptyMapIsZero) {
    Start({{REGION_VALUE, 1}});
    EXPECT_EQ(SetBandwidth(0), STATUS_SUCCESS);
    EXPECT_EQ(Context()->Bandwidth, 0u);
    EXPECT_TRUE(SearchStarted());
    EXPECT_EQ(Context()->LastChannel.Bandwidth, 0u);
}

// The multiplier is stored and reported; a change programs the tuner again at the unchanged kHz
// frequency, with no tune sequence. The stored value, "not set" and 0 do nothing.
TEST_F(FilterFrequencyTest, MultiplierIsStoredAndReprogramsTheTuner) {
    Start();
    const uint64_t frames = TunerFrames();
    const auto multiplier = [&] {
        return GetNode(KSPROPSETID_BdaFrequencyFilter,
                       KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, TUNER_NODE);
    };
    for (ULONG value : {ULONG{1000}, UNSET, ULONG{0}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(SetNode(KSPROPSETID_BdaFrequencyFilter,
                          KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, TUNER_NODE, value),
                  STATUS_SUCCESS);
        EXPECT_TRUE(Commands().empty());
        EXPECT_EQ(multiplier(), 1000u);
    }
    EXPECT_EQ(SetNode(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER,
                      TUNER_NODE, 1),
              STATUS_SUCCESS);
    EXPECT_EQ(multiplier(), 1u);
    EXPECT_EQ(TunerFrames() - frames, 1u);
    EXPECT_NEAR(TunedKhz(), DEFAULT_KHZ, TUNER_STEP_KHZ / 2);
    EXPECT_FALSE(SearchStarted());
    EXPECT_EQ(Frequency(), DEFAULT_KHZ);
}

}  // namespace
}  // namespace vesk::test
