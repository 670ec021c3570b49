// The frequency plan of the dual-conversion tuner: where to put the first intermediate frequency
// (IF1) inside the IF1 filter so that neither a fractional-synthesiser spur nor a mixing product of
// the two local oscillators lands in the wanted channel.
//
// Pure integer arithmetic on unsigned 32-bit Hz values and fixed arrays: no I/O, no allocation, no
// floating point. The I/O side (dual_conversion_tuner.cpp) fills a plan, calls PlanDualConversion
// and programs the divider words it returns.
#pragma once

#include "ntddk.h"

// Room in the exclusion-zone list. A zone that would need a 21st entry is refused (see
// InsertExclusionZone); a tune then gives up moving IF1 and keeps its first plan.
constexpr ULONG TUNER_MAX_ZONES = 20;

// Spur-avoidance passes of one tune before it gives up. Each pass excludes the IF1 it leaves, and
// the filter admits only a few dozen candidates, so the bound is never the reason a normal plan
// ends.
constexpr ULONG TUNER_MAX_AVOIDANCE_PASSES = 64;

// Number of RF band codes edges: band 11 up to BandEdges[0], ..., band 2 up to BandEdges[9], band 1
// above.
constexpr ULONG TUNER_BAND_EDGE_COUNT = 10;

// A closed interval of forbidden IF1 values; the edges themselves are allowed.
struct ExclusionZone {
    ULONG Low;
    ULONG High;
};

// All frequencies in Hz.
struct SpurAvoidance {
    ULONG ReferenceFrequency;  // synthesiser reference; also the grid of integer-boundary zones
    ULONG RfFrequency;         // the RF frequency being tuned
    ULONG Lo1Frequency;        // LO1 of the current plan
    ULONG If1Centre;           // centre of the IF1 filter, as the calibration measured it
    ULONG If1Target;           // IF1 the plan aims at before avoidance
    ULONG If1FilterWidth;      // usable width of the IF1 filter
    ULONG Lo2Frequency;        // LO2 of the current plan
    ULONG If2Frequency;        // second IF, where the demodulator listens
    ULONG ChannelBandwidth;    // bandwidth of the wanted channel
    ULONG Lo1Step;             // LO1 frequency step
    ULONG Lo2Step;             // LO2 frequency step
    ULONG Lo1IntegerGuard;     // half-width of the zones around LO1 integer boundaries
    ULONG Lo2IntegerGuard;     // half-width of the zones around LO2 integer boundaries
    ULONG ZeroSpurWindow;      // full width of the window around 0 Hz where a product is a spur
    ULONG MaxHarmonic;         // highest LO harmonic order considered
    ULONG SpurFound;           // 1 when the last spur search of the last tune found a spur
    ULONG ZoneCount;           // entries used in Zones
    ExclusionZone Zones[TUNER_MAX_ZONES];  // ascending, non-overlapping
};

// The divider words and band code that program one plan (registers 1 to 5).
struct DualConversionWords {
    ULONG Band;  // RF band code, 1 to 11
    ULONG N1;    // LO1 integer divider, 8 bits
    ULONG K;     // LO1 fraction in 64ths of the reference, 6 bits
    ULONG N2;    // LO2 integer divider, 7 bits
    ULONG R;     // LO2 fraction in 8,192ths of the reference, 13 bits
};

// The plan a fresh tuner instance starts from: what the register image that creation loads
// programs (651 MHz with IF1 1,220 MHz and IF2 43.75 MHz), with the IF1 filter at its nominal
// centre.
extern const SpurAvoidance TUNER_INITIAL_PLAN;
// Upper edges of the RF band codes 11 down to 2, ascending, Hz.
extern const ULONG TUNER_BAND_EDGES[TUNER_BAND_EDGE_COUNT];

// Rounds Value to the nearest multiple of Step counted from the reference multiple below it, a half
// step upwards. A zero step or reference leaves the value as it is.
ULONG RoundToGrid(const SpurAvoidance* Plan, ULONG Value, ULONG Step);

// Adds [Low, High] to the zone list, merging it with the entries it overlaps or touches. A zone
// outside the IF1 window, or an empty one (Low > High), is dropped and counts as inserted. Returns
// FALSE, with the list unchanged, when the zone needs a new entry and the list is full.
BOOLEAN InsertExclusionZone(SpurAvoidance* Plan, ULONG Low, ULONG High);

// The IF1 to use: the target when no zone holds it, else the free candidate nearest the filter
// centre's grid point.
ULONG ChooseIf1(const SpurAvoidance* Plan);

// Searches the mixing products n*LO1 - m*LO2 up to MaxHarmonic for one that falls into the channel,
// its mirror image or the window around 0 Hz. On TRUE, IF1 values strictly between IF1 - *Below
// and IF1 + *Above keep that product in its band.
BOOLEAN FindSpur(const SpurAvoidance* Plan, ULONG* Below, ULONG* Above);

// The RF band code of Rf: 11 - j for the first edge j at or above Rf, 1 above every edge.
ULONG TunerBandCode(const ULONG* BandEdges, ULONG Rf);

// Builds the whole plan of one tune (band, zones, IF1, spur avoidance, divider words) into Plan and
// Words. Returns FALSE when the divider words do not fit their register fields (an RF frequency the
// tuner cannot reach); Plan then still holds the computed plan.
BOOLEAN PlanDualConversion(SpurAvoidance* Plan, const ULONG* BandEdges, ULONG Rf, ULONG If1Nominal,
                           ULONG If2, ULONG Bandwidth, DualConversionWords* Words);
