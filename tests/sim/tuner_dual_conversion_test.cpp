// The dual-conversion tuner model on its own bus: register access, identity, the IF1 filter
// calibration, the decoding of the divider words into the frequency it really receives, lock
// status and the VCO band indication.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/chips/dual_conversion_tuner.h"
#include "sim/i2c/i2c_bus.h"

namespace {

constexpr uint8_t TUNER_ADDRESS = 0xC0;
constexpr uint64_t MS = 1'000'000;
constexpr double MHZ = 1e6;

class DualConversionTest : public ::testing::Test {
  protected:
    DualConversionTest() { Make({}); }

    sim::DualConversionTuner& Make(sim::DualConversionTunerConfig config) {
        tuner_ = std::make_unique<sim::DualConversionTuner>(config, [this] { return now_ns_; });
        bus_.Attach(TUNER_ADDRESS, tuner_.get());
        return *tuner_;
    }
    bool Write(std::vector<uint8_t> bytes) { return bus_.Write(TUNER_ADDRESS, bytes); }
    std::vector<uint8_t> Read(uint8_t first, size_t count) {
        std::vector<uint8_t> out(count);
        EXPECT_TRUE(bus_.Read(TUNER_ADDRESS, std::vector<uint8_t>{first}, out));
        return out;
    }
    uint8_t Read(uint8_t reg) { return Read(reg, 1)[0]; }

    // What the driver's calibration sends to register 3: clock up, start, `clocks` cycles, down.
    void Calibrate(int clocks) {
        Write({3, 0x40});
        Write({3, 0xC0});
        for (int i = 0; i < clocks; ++i) {
            Write({3, 0x00});
            Write({3, 0x40});
        }
        Write({3, 0x00});
    }

    uint64_t now_ns_ = 0;
    sim::I2cBus bus_;
    std::unique_ptr<sim::DualConversionTuner> tuner_;
};

TEST_F(DualConversionTest, RegistersAutoIncrementAndIdentityIsReadOnly) {
    // The image a driver loads into registers 1 to 17.
    ASSERT_TRUE(Write({1, 0x3F, 0x74, 0x00, 0x08, 0x93, 0x88, 0x80, 0x60, 0x20, 0x1E, 0x30, 0xFF,
                       0x80, 0xFF, 0x00, 0x2C, 0x42}));
    const std::vector<uint8_t> back = Read(0, 18);
    // Status (6) and calibration result (7) are the chip's own; register 8 bit 6 too.
    const std::vector<uint8_t> expected = {0x62, 0x3F, 0x74, 0x00, 0x08, 0x93, back[6], 0x00, 0x20,
                                           0x20, 0x1E, 0x30, 0xFF, 0x80, 0xFF, 0x00,    0x2C, 0x42};
    EXPECT_EQ(back, expected);

    ASSERT_TRUE(Write({0, 0x11}));
    EXPECT_EQ(Read(0), 0x62);
    EXPECT_FALSE(Write({17, 0x01, 0x02}));  // past register 17
    EXPECT_FALSE(Write({18}));
    EXPECT_EQ(Read(17, 2), (std::vector<uint8_t>{0x01, 0xFF}));

    Make({.identity = 0x55});
    EXPECT_EQ(Read(0), 0x55);
}

TEST_F(DualConversionTest, CalibrationReportsTheFilterCentreAfterTheClockSequence) {
    const std::pair<double, uint8_t> cases[] = {
        {1220 * MHZ, 0x8A},  {1082 * MHZ, 0x00}, {1337 * MHZ, 0xFF},
        {1208.4 * MHZ, 126}, {1500 * MHZ, 0xFF}, {1000 * MHZ, 0x00},
    };
    for (const auto& [centre, code] : cases) {
        Make({.if1_centre_hz = centre});
        EXPECT_EQ(Read(8) & 0x40, 0);
        Calibrate(8);
        EXPECT_EQ(Read(8) & 0x40, 0x40) << centre;
        EXPECT_EQ(Read(7), code) << centre;
    }
}

TEST_F(DualConversionTest, CalibrationNeedsTheWholeSequence) {
    Calibrate(7);  // one clock short
    EXPECT_EQ(Read(8) & 0x40, 0);
    EXPECT_EQ(Read(7), 0);
    Calibrate(8);
    EXPECT_EQ(Read(8) & 0x40, 0x40);
    EXPECT_EQ(tuner_->State().calibrations_started, 2u);

    Write({3, 0xC0});  // a new start forgets the old result
    EXPECT_EQ(Read(8) & 0x40, 0);

    Make({.calibration_time_ns = 100 * MS});
    Calibrate(8);
    now_ns_ += 99 * MS;
    EXPECT_EQ(Read(8) & 0x40, 0);
    now_ns_ += 1 * MS;
    EXPECT_EQ(Read(8) & 0x40, 0x40);

    Make({.calibration_completes = false});
    Calibrate(8);
    now_ns_ += 1000 * MS;
    EXPECT_EQ(Read(8), 0x00);
}

struct DecodeCase {
    std::vector<uint8_t> registers1to5;
    uint8_t band;
    uint8_t n1;
    uint8_t k;
    uint8_t n2;
    uint16_t r;
    double rf_hz;
};

TEST_F(DualConversionTest, DividerWordsDecodeIntoTheFrequencyThatReachesTheDemodulator) {
    // LO1 = (N1 + K/64) x 16 MHz, LO2 = (N2 + R/8192) x 16 MHz, RF = LO1 - LO2 - 36.125 MHz.
    const DecodeCase cases[] = {
        {{0x6E, 0x69, 0x0D, 0xFC, 0x93}, 6, 105, 56, 73, 8141, 473974609.375},
        {{0xB4, 0x51, 0x3D, 0x44, 0x94}, 11, 81, 19, 74, 1101, 78474609.375},
    };
    for (const DecodeCase& c : cases) {
        Make({});
        std::vector<uint8_t> write = {1};
        write.insert(write.end(), c.registers1to5.begin(), c.registers1to5.end());
        ASSERT_TRUE(Write(write));
        const sim::DualConversionProgram p = tuner_->State().program;
        EXPECT_EQ(p.band_code, c.band);
        EXPECT_EQ(p.n1, c.n1);
        EXPECT_EQ(p.k, c.k);
        EXPECT_EQ(p.n2, c.n2);
        EXPECT_EQ(p.r, c.r);
        EXPECT_DOUBLE_EQ(p.rf_hz, c.rf_hz);
        Write({12, 0xFF});
        now_ns_ += 5 * MS;
        const sim::TunerOutput out = tuner_->Output();
        EXPECT_TRUE(out.Delivers()) << out.problem;
        EXPECT_DOUBLE_EQ(out.rf_hz, c.rf_hz);
    }
}

TEST_F(DualConversionTest, LockFlagsComeUpAfterTheSettlingTime) {
    Make({.lock_time_ns = 4 * MS});
    EXPECT_EQ(Read(6), 0x00);  // nothing programmed yet
    ASSERT_TRUE(Write({12, 0xFF}));
    ASSERT_TRUE(Write({1, 0x6E, 0x69, 0x0D, 0xFC, 0x93}));
    now_ns_ += 3 * MS;
    EXPECT_EQ(Read(6), 0x00);
    EXPECT_FALSE(tuner_->Output().Delivers());
    now_ns_ += 1 * MS;
    EXPECT_EQ(Read(6), 0x88);

    Make({.locks = false});
    Write({12, 0xFF});
    Write({1, 0x6E, 0x69, 0x0D, 0xFC, 0x93});
    now_ns_ += 1000 * MS;
    EXPECT_EQ(Read(6), 0x00);
}

TEST_F(DualConversionTest, ABandCodeOrIf1OutsideItsFilterDeliversNothing) {
    Write({12, 0xFF});
    Write({1, 0xEE, 0x69, 0x0D, 0xFC, 0x93});  // 474 MHz through the band-14 filter: none
    now_ns_ += 10 * MS;
    EXPECT_EQ(tuner_->Output().problem, "RF band code does not pass the frequency");
    Write({1, 0x5E});  // band 5 (490 to 570 MHz): misses 474 MHz
    EXPECT_FALSE(tuner_->Output().settings_ok);

    // IF1 at 1,222.28 MHz with the filter at 1,208 MHz: the channel falls outside.
    Make({.if1_centre_hz = 1208 * MHZ});
    Write({12, 0xFF});
    Write({1, 0xB4, 0x51, 0x3D, 0x44, 0x94});
    now_ns_ += 10 * MS;
    const sim::TunerOutput out = tuner_->Output();
    EXPECT_TRUE(out.locked);
    EXPECT_EQ(out.problem, "channel outside the IF1 filter");
}

TEST(DualConversionBands, BandFiltersOverlapAtTheirEdges) {
    EXPECT_TRUE(sim::DualConversionTuner::BandPasses(11, 95 * MHZ));
    EXPECT_TRUE(sim::DualConversionTuner::BandPasses(10, 95 * MHZ));
    EXPECT_TRUE(sim::DualConversionTuner::BandPasses(2, 810 * MHZ));
    EXPECT_TRUE(sim::DualConversionTuner::BandPasses(1, 870 * MHZ));
    EXPECT_FALSE(sim::DualConversionTuner::BandPasses(11, 100 * MHZ));
    EXPECT_FALSE(sim::DualConversionTuner::BandPasses(0, 100 * MHZ));
}

TEST_F(DualConversionTest, ManualVcoBandIndicationGuidesTowardsTheNeededBand) {
    // 474 MHz: LO1 1,694 MHz needs VCO band (1,694 - 1,200) / 16 = 30.
    Make({.lock_time_ns = 4 * MS, .automatic_band_works = false});
    Write({12, 0xFF});
    Write({1, 0x6E, 0x69, 0x0D, 0xFC, 0x93});
    now_ns_ += 10 * MS;
    EXPECT_EQ(tuner_->State().needed_band, 30);
    EXPECT_EQ(Read(6), 0x08);  // automatic selection failed: LO2 locked, LO1 not

    const std::pair<uint8_t, uint8_t> cases[] = {
        {0x80 | 40, 0x68},  // far too high
        {0x80 | 31, 0x48},  // too high
        {0x80 | 29, 0x28},  // too low
        {0x80 | 10, 0x38},  // far too low
    };
    for (const auto& [band, status] : cases) {
        Write({12, 0x7F, band});
        now_ns_ += 10 * MS;
        EXPECT_EQ(Read(6), status) << int(band & 0x3F);
    }
    Write({13, 0x80 | 30});
    now_ns_ += 2 * MS;
    EXPECT_EQ(Read(6), 0x18);  // right band, not settled: still comparing; LO2 stays locked
    now_ns_ += 2 * MS;
    EXPECT_EQ(Read(6), 0x88);
    EXPECT_TRUE(tuner_->Output().Delivers());
}

TEST_F(DualConversionTest, ANeededBandOutsideTheVcoNeverLocks) {
    Make({.needed_band = -1});
    Write({12, 0xFF});
    Write({1, 0x6E, 0x69, 0x0D, 0xFC, 0x93});
    now_ns_ += 10 * MS;
    EXPECT_EQ(Read(6), 0x08);
    Write({12, 0x7F, 0x80});  // band 0, the lowest: still too high
    now_ns_ += 10 * MS;
    EXPECT_EQ(Read(6), 0x48);
}

}  // namespace
