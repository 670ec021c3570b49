// The dual-conversion tuner's frequency plan on its own: grid rounding, the exclusion-zone list,
// the choice of IF1, the spur search and the whole plan of a tune, with the figures worked out by
// hand for the tuner as creation leaves it.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "tuner/spur_avoidance.h"

namespace {

using Zones = std::vector<std::pair<ULONG, ULONG>>;

constexpr ULONG MHZ = 1000000;

SpurAvoidance FreshPlan() {
    return TUNER_INITIAL_PLAN;
}

Zones ZonesOf(const SpurAvoidance& plan) {
    Zones zones;
    for (ULONG i = 0; i < plan.ZoneCount; ++i) {
        zones.emplace_back(plan.Zones[i].Low, plan.Zones[i].High);
    }
    return zones;
}

// ---------------------------------------------------------------------------------------------
// RoundToGrid

struct GridCase {
    ULONG value;
    ULONG step;
    ULONG expected;
};

TEST(TunerPlanGrid, RoundsToTheNearestStepFromTheReferenceMultipleBelow) {
    const GridCase cases[] = {
        {1183875000, 50000, 1183900000},  // half a step rounds upwards
        {1168024999, 50000, 1168000000},  {1168025000, 50000, 1168050000},
        {1298500000, 250000, 1298500000},             // already on the grid
        {1183990000, 250000, 1184000000},             // rounds up into the next reference multiple
        {15999999, 250000, 16000000},     {7, 0, 7},  // no step: unchanged
    };
    const SpurAvoidance plan = FreshPlan();
    for (const GridCase& c : cases) {
        EXPECT_EQ(RoundToGrid(&plan, c.value, c.step), c.expected)
            << c.value << " on a grid of " << c.step;
    }
}

// ---------------------------------------------------------------------------------------------
// InsertExclusionZone. Values are small offsets from a base inside a window that holds them all.

constexpr ULONG BASE = 1000000000;

SpurAvoidance PlanWithZones(const Zones& zones) {
    SpurAvoidance plan = FreshPlan();
    plan.If1Centre = BASE + 50;
    plan.If1FilterWidth = 200;  // window (BASE - 50, BASE + 150)
    plan.ZoneCount = 0;
    for (const auto& [low, high] : zones) {
        plan.Zones[plan.ZoneCount++] = ExclusionZone{BASE + low, BASE + high};
    }
    return plan;
}

Zones Relative(const SpurAvoidance& plan) {
    Zones zones;
    for (const auto& [low, high] : ZonesOf(plan)) zones.emplace_back(low - BASE, high - BASE);
    return zones;
}

struct InsertCase {
    const char* what;
    Zones before;
    std::pair<ULONG, ULONG> inserted;
    Zones after;
};

TEST(TunerPlanZones, InsertionKeepsTheListSortedAndMerged) {
    const InsertCase cases[] = {
        {"extends an entry downwards", {{10, 20}}, {5, 12}, {{5, 20}}},
        {"touching from above merges", {{10, 20}}, {20, 30}, {{10, 30}}},
        {"one apart stays separate", {{10, 20}}, {21, 30}, {{10, 20}, {21, 30}}},
        {"wholly below goes first", {{10, 20}}, {1, 5}, {{1, 5}, {10, 20}}},
        {"touching from below merges", {{10, 20}}, {1, 10}, {{1, 20}}},
        {"inside an entry changes nothing", {{10, 20}}, {12, 18}, {{10, 20}}},
        {"a grown entry that only touches the next leaves it",
         {{10, 20}, {30, 40}},
         {15, 30},
         {{10, 30}, {30, 40}}},
        {"a grown entry absorbs what it overlaps", {{10, 20}, {30, 40}}, {15, 35}, {{10, 40}}},
        {"a wide zone swallows several", {{10, 20}, {30, 40}, {50, 60}}, {5, 70}, {{5, 70}}},
        {"between two entries", {{10, 20}, {50, 60}}, {30, 40}, {{10, 20}, {30, 40}, {50, 60}}},
        {"ending at the window's lower edge is dropped", {}, {-60u, -50u}, {}},
        {"starting at the window's upper edge is dropped", {}, {150, 160}, {}},
        {"reaching into the window is stored unclipped", {}, {-60u, -49u}, {{-60u, -49u}}},
        {"an empty interval is dropped", {{10, 20}}, {30, 25}, {{10, 20}}},
    };
    for (const InsertCase& c : cases) {
        SpurAvoidance plan = PlanWithZones(c.before);
        EXPECT_TRUE(InsertExclusionZone(&plan, BASE + c.inserted.first, BASE + c.inserted.second))
            << c.what;
        EXPECT_EQ(Relative(plan), c.after) << c.what;
    }
}

TEST(TunerPlanZones, AFullListRefusesANewEntryButStillMerges) {
    Zones full;
    for (ULONG i = 0; i < TUNER_MAX_ZONES; ++i) full.emplace_back(i * 5, i * 5 + 2);
    SpurAvoidance plan = PlanWithZones(full);

    EXPECT_FALSE(InsertExclusionZone(&plan, BASE + 3, BASE + 4));  // would need a 21st entry
    EXPECT_FALSE(InsertExclusionZone(&plan, BASE + 120, BASE + 130));
    EXPECT_EQ(Relative(plan), full);

    EXPECT_TRUE(InsertExclusionZone(&plan, BASE + 1, BASE + 6));  // joins entries 0 and 1
    EXPECT_EQ(plan.ZoneCount, TUNER_MAX_ZONES - 1);
    EXPECT_EQ(Relative(plan).front(), (std::pair<ULONG, ULONG>{0, 7}));
    EXPECT_TRUE(InsertExclusionZone(&plan, BASE + 120, BASE + 130));  // room again
    EXPECT_EQ(plan.ZoneCount, TUNER_MAX_ZONES);
}

// ---------------------------------------------------------------------------------------------
// ChooseIf1. Centre 1,220 MHz, grid step 250 kHz.

SpurAvoidance PlanForChoice(ULONG target, const Zones& zones) {
    SpurAvoidance plan = FreshPlan();
    plan.If1Target = target;
    for (const auto& [low, high] : zones) plan.Zones[plan.ZoneCount++] = ExclusionZone{low, high};
    return plan;
}

struct ChoiceCase {
    const char* what;
    ULONG target;
    Zones zones;
    ULONG expected;
};

TEST(TunerPlanChoice, PicksTheTargetOrTheFreeCandidateNearestTheCentre) {
    const ULONG c = 1220 * MHZ;
    const ULONG s = 250000;
    const ChoiceCase cases[] = {
        {"no zones: the target", c + 3 * s + 7, {}, c + 3 * s + 7},
        {"target on a zone edge is free, even off the centre's grid point",
         c + 100000,
         {{c + 100000, c + 900000}},
         c + 100000},
        {"target outside the zones stays", c + 2 * s, {{c - 5 * s, c + s}}, c + 2 * s},
        {"guard zones around a grid point leave the point free",
         c + 500000,
         {{c - 999999, c - 1}, {c + 1, c + 999999}},
         c},
        {"target zoned, centre point free", c + 4 * s, {{c + 3 * s, c + 5 * s}}, c},
        {"nearest edge above", c, {{c - 10 * s, c + 2 * s}}, c + 2 * s},
        {"nearest edge below", c, {{c - 2 * s - 1, c + 10 * s}}, c - 3 * s},
        {"equally near edges: the lower wins", c, {{c - 3 * s, c + 3 * s}}, c - 3 * s},
        {"zones without a candidate between them act as one",
         c,
         {{c - 3 * s, c + s + 1}, {c + s + 2, c + 4 * s}},
         c - 3 * s},
        {"a free candidate between two zones",
         c,
         {{c - 5 * s, c - s / 2}, {c + s / 2, c + 5 * s}},
         c},
    };
    for (const ChoiceCase& k : cases) {
        const SpurAvoidance plan = PlanForChoice(k.target, k.zones);
        EXPECT_EQ(ChooseIf1(&plan), k.expected) << k.what;
    }
}

TEST(TunerPlanChoice, NearestGridPointFollowsTheTargetsGrid) {
    // Target 1,220.1 MHz is zoned; the candidate grid runs through it in 250 kHz steps, so the
    // point nearest the 1,220 MHz centre is 1,220.1 MHz itself and the edges lie on that grid too.
    const SpurAvoidance plan = PlanForChoice(1220100000, {{1219500000, 1220300000}});
    EXPECT_EQ(ChooseIf1(&plan), 1220350000u);
}

// ---------------------------------------------------------------------------------------------
// FindSpur with the plan as creation leaves it and the tune inputs of the dispatch.

SpurAvoidance PlanFor(ULONG rf, ULONG lo1, ULONG lo2) {
    SpurAvoidance plan = FreshPlan();
    plan.RfFrequency = rf;
    plan.Lo1Frequency = lo1;
    plan.Lo2Frequency = lo2;
    plan.If2Frequency = 36125000;
    plan.ChannelBandwidth = 8 * MHZ;
    return plan;
}

TEST(TunerPlanSpur, NoProductFallsIntoA474MHzChannel) {
    const SpurAvoidance plan = PlanFor(474 * MHZ, 1694 * MHZ, 1183900000);
    ULONG below = 0;
    ULONG above = 0;
    EXPECT_FALSE(FindSpur(&plan, &below, &above));
}

struct SpurCase {
    const char* what;
    ULONG lo1;
    ULONG lo2;
    ULONG below;
    ULONG above;
};

TEST(TunerPlanSpur, EachKindOfProductGivesTheZoneThatMovesItOut) {
    // IF2 36.125 MHz and 8 MHz: the channel is [32.125, 40.125) MHz, its mirror [-40.125, -32.125)
    // MHz, the window at 0 Hz [-1.5, 1.5) MHz. Each product is 10 x LO1 - 11 x LO2, which moves by
    // -1 Hz per Hz that IF1 moves up.
    const SpurCase cases[] = {
        {"mirror: -37.9 MHz at 78.5 MHz", 1298500000, 1183900000, 5775001, 2225001},
        {"near 0 Hz: -0.4 MHz at 82.25 MHz", 1302250000, 1183900000, 1900001, 1100001},
        {"in the channel: 34.6 MHz at 85.75 MHz", 1305750000, 1183900000, 5525001, 2475001},
    };
    for (const SpurCase& c : cases) {
        const SpurAvoidance plan = PlanFor(0, c.lo1, c.lo2);
        ULONG below = 0;
        ULONG above = 0;
        ASSERT_TRUE(FindSpur(&plan, &below, &above)) << c.what;
        EXPECT_EQ(below, c.below) << c.what;
        EXPECT_EQ(above, c.above) << c.what;
    }
}

TEST(TunerPlanSpur, APlanWithoutConversionHasNoProductsToSearch) {
    ULONG below = 0;
    ULONG above = 0;
    const SpurAvoidance equal = PlanFor(0, 1200 * MHZ, 1200 * MHZ);  // no division by zero
    EXPECT_FALSE(FindSpur(&equal, &below, &above));
    SpurAvoidance no_orders = PlanFor(78500000, 1298500000, 1183900000);
    no_orders.MaxHarmonic = 0;
    EXPECT_FALSE(FindSpur(&no_orders, &below, &above));
}

// ---------------------------------------------------------------------------------------------
// Band codes

TEST(TunerPlanBand, BandCodesChangeJustAboveEachEdge) {
    const std::pair<ULONG, ULONG> cases[] = {
        {45 * MHZ, 11},     {95 * MHZ, 11},     {95 * MHZ + 1, 10}, {180 * MHZ, 10},
        {180 * MHZ + 1, 9}, {474 * MHZ, 6},     {490 * MHZ, 6},     {490 * MHZ + 1, 5},
        {810 * MHZ, 2},     {810 * MHZ + 1, 1}, {870 * MHZ, 1},
    };
    for (const auto& [rf, band] : cases) {
        EXPECT_EQ(TunerBandCode(TUNER_BAND_EDGES, rf), band) << rf;
    }
}

// ---------------------------------------------------------------------------------------------
// The whole plan of one tune

struct PlannedTune {
    SpurAvoidance plan;
    DualConversionWords words;
    bool fits;
};

PlannedTune Plan(ULONG rf, ULONG centre = 1220 * MHZ) {
    PlannedTune tune{FreshPlan(), {}, false};
    tune.plan.If1Centre = centre;
    tune.fits = PlanDualConversion(&tune.plan, TUNER_BAND_EDGES, rf, 1220 * MHZ, 36125000, 8 * MHZ,
                                   &tune.words) != FALSE;
    return tune;
}

struct TuneCase {
    const char* name;
    ULONG rf;
    ULONG lo1;                   // the LO1 the plan settles on: IF1 = LO1 - rf
    ULONG band, n1, k, n2, r;    // the register words
    ULONG produced;              // LO1 - LO2 - IF: the RF frequency the words really tune
    std::optional<Zones> zones;  // the exclusion zones the plan stored, where they matter
};

TEST(TunerPlanTune, TheTargetOrTheNearestFreeIf1AndTheWordsThatFollow) {
    const TuneCase cases[] = {
        // The 1,220 MHz target is free.
        {"474 MHz", 474 * MHZ, 1694 * MHZ, 6, 105, 56, 73, 8141, 473972682, std::nullopt},
        // One pass moves IF1 up 2.25 MHz; the integer-boundary zones and the spur zone merged into
        // one around the old IF1.
        {"78.5 MHz", 78500000, 1300750000, 11, 81, 19, 74, 1101, 78474375,
         Zones{{1214224999, 1222225001}}},
    };
    for (const TuneCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PlannedTune t = Plan(c.rf);
        ASSERT_TRUE(t.fits);
        EXPECT_EQ(t.plan.SpurFound, 0u);
        EXPECT_EQ(t.plan.Lo1Frequency, c.lo1);
        EXPECT_EQ(t.words.Band, c.band);
        EXPECT_EQ(t.words.N1, c.n1);
        EXPECT_EQ(t.words.K, c.k);
        EXPECT_EQ(t.words.N2, c.n2);
        EXPECT_EQ(t.words.R, c.r);
        EXPECT_EQ(t.plan.Lo1Frequency - t.plan.Lo2Frequency - 36125000, c.produced);
        EXPECT_EQ(t.plan.If1Target, 1220 * MHZ);
        if (c.zones) {
            EXPECT_EQ(ZonesOf(t.plan), *c.zones);
        }
    }
}

TEST(TunerPlanTune, ALowCalibrationLeavesTheSpurZoneOutsideAndKeepsTheFirstPlan) {
    // Filter measured at 1,208 MHz: the window ends at 1,218 MHz, so the spur zone around the
    // 1,220 MHz target is not stored, the target stays, and the channel never fits the filter.
    const PlannedTune t = Plan(79 * MHZ, 1208 * MHZ);
    ASSERT_TRUE(t.fits);
    EXPECT_EQ(t.plan.SpurFound, 1u);
    EXPECT_EQ(t.plan.Lo1Frequency, 1299 * MHZ);  // IF1 1,220 MHz
    for (const auto& [low, high] : ZonesOf(t.plan)) {
        EXPECT_FALSE(low < 1220 * MHZ && 1220 * MHZ < high) << low << ".." << high;
    }
}

TEST(TunerPlanTune, AZoneListWithoutRoomEndsTheAvoidanceWithTheFirstPlan) {
    // A 78 MHz filter window holds 20 integer-boundary zones at 306.75 MHz; the spur at the 1,220
    // MHz target would need a 21st entry. The avoidance stops there and keeps the target's plan.
    PlannedTune t{FreshPlan(), {}, false};
    t.plan.If1FilterWidth = 78 * MHZ;
    ASSERT_TRUE(PlanDualConversion(&t.plan, TUNER_BAND_EDGES, 306750000, 1220 * MHZ, 36125000,
                                   8 * MHZ, &t.words));
    EXPECT_EQ(t.plan.ZoneCount, TUNER_MAX_ZONES);
    EXPECT_EQ(t.plan.SpurFound, 1u);
    EXPECT_EQ(t.plan.Lo1Frequency, 306750000u + 1220 * MHZ);
}

TEST(TunerPlanTune, AFrequencyBeyondTheDividersIsRefused) {
    // 3 GHz would need an LO1 integer divider of 263, which register 2 cannot hold.
    EXPECT_FALSE(Plan(3000 * MHZ).fits);
    EXPECT_TRUE(Plan(870 * MHZ).fits);
}

}  // namespace
