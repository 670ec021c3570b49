// The dual-conversion tuner's plan over the whole band, with the simulated chip as judge: for every
// frequency and several IF1 filter calibrations, the plan ends, stays inside its arrays, and the
// divider words it programs make the chip receive the requested frequency.
//
// The plan and the register packing are the driver's own code; the chip is driven directly on a
// bus of its own, so thousands of tunes cost no USB traffic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "sim/chips/dual_conversion_tuner.h"
#include "sim/i2c/i2c_bus.h"
#include "tuner/tuner.h"

namespace {

constexpr uint8_t TUNER_ADDRESS = 0xC0;
constexpr ULONG FIRST_HZ = 45000000;
constexpr ULONG LAST_HZ = 870000000;
constexpr ULONG SWEEP_STEP_HZ = 125000;
constexpr double TOLERANCE_HZ = 50e3;
// The driver reports LO2 with a divisor of 8,191 where the chip divides by 8,192.
constexpr double REPORT_TOLERANCE_HZ = 2.5e3;

// The calibration as the driver runs it, and the centre it takes from register 7.
ULONG Calibrate(sim::I2cBus& bus) {
    auto write3 = [&](uint8_t value) { bus.Write(TUNER_ADDRESS, std::vector<uint8_t>{3, value}); };
    write3(0x40);
    write3(0xC0);
    for (int i = 0; i < 8; ++i) {
        write3(0x00);
        write3(0x40);
    }
    write3(0x00);
    uint8_t code = 0;
    EXPECT_TRUE(bus.Read(TUNER_ADDRESS, std::vector<uint8_t>{7}, {&code, 1}));
    return (code + 1082u) * 1000000u;
}

struct SweepResult {
    size_t tunes = 0;
    size_t spurs_kept = 0;
    size_t outside_filter = 0;
};

SweepResult Sweep(double filter_centre_hz) {
    sim::DualConversionTuner chip({.if1_centre_hz = filter_centre_hz}, [] { return uint64_t{0}; });
    sim::I2cBus bus;
    bus.Attach(TUNER_ADDRESS, &chip);
    const ULONG centre = Calibrate(bus);

    SweepResult result;
    for (ULONG rf = FIRST_HZ; rf <= LAST_HZ; rf += SWEEP_STEP_HZ) {
        SpurAvoidance plan = TUNER_INITIAL_PLAN;
        plan.If1Centre = centre;
        DualConversionWords words{};
        const BOOLEAN fits = PlanDualConversion(&plan, TUNER_BAND_EDGES, rf, TUNER_IF1_NOMINAL,
                                                TUNER_IF2, TUNER_BANDWIDTH, &words);
        ++result.tunes;
        if (!fits || plan.ZoneCount > TUNER_MAX_ZONES || words.K >= 64 || words.R >= 8192) {
            ADD_FAILURE() << "plan at " << rf << " Hz: fits " << int(fits) << ", zones "
                          << plan.ZoneCount << ", K " << words.K << ", R " << words.R;
            continue;
        }
        result.spurs_kept += plan.SpurFound;

        std::vector<uint8_t> write(6);
        write[0] = 1;
        PackTunerWords(&words, &write[1]);
        EXPECT_TRUE(bus.Write(TUNER_ADDRESS, write));
        const sim::DualConversionProgram p = chip.State().program;
        const double reported = double(plan.Lo1Frequency - plan.Lo2Frequency - TUNER_IF2);
        if (std::abs(p.rf_hz - rf) > TOLERANCE_HZ ||
            !sim::DualConversionTuner::BandPasses(p.band_code, p.rf_hz) ||
            std::abs(reported - p.rf_hz) > REPORT_TOLERANCE_HZ) {
            ADD_FAILURE() << "at " << rf << " Hz the chip receives " << p.rf_hz << " Hz in band "
                          << int(p.band_code) << "; the driver reports " << reported << " Hz";
        }
        if (std::abs(p.if1_hz - filter_centre_hz) > 6e6) ++result.outside_filter;
    }
    return result;
}

TEST(TunerSweep, EveryFrequencyOfTheBandIsReceivedWithin50kHz) {
    const SweepResult nominal = Sweep(1220e6);
    EXPECT_EQ(nominal.tunes, 6601u);
    // A filter where the plan expects it holds every channel.
    EXPECT_EQ(nominal.outside_filter, 0u);
    EXPECT_EQ(nominal.spurs_kept, 0u);
}

TEST(TunerSweep, CalibrationsAwayFromTheNominalCentreStillTuneEveryFrequency) {
    // The plan aims at the nominal IF1 and moves only to dodge a spur; the calibrated centre
    // places the zone window. A filter within 3 MHz of nominal still holds every channel; one
    // calibrated further off can leave the channel at or past its edge, which is counted and
    // reported, not a failure of the plan.
    const std::pair<double, bool> cases[] = {
        {1208e6, false}, {1214e6, false}, {1217e6, true},
        {1223e6, true},  {1226e6, false}, {1232e6, false},
    };
    for (const auto& [centre, all_inside] : cases) {
        const SweepResult r = Sweep(centre);
        EXPECT_EQ(r.tunes, 6601u) << centre;
        if (all_inside) {
            EXPECT_EQ(r.outside_filter, 0u) << centre;
        }
        RecordProperty("outside_filter_" + std::to_string(int(centre / 1e6)),
                       std::to_string(r.outside_filter));
    }
}

}  // namespace
