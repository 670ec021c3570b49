// The synthesiser tuner models on their own bus: frames decoded into the oscillator and the RF
// frequency it really receives, and the band and range codes judged against that frequency.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/chips/synth_tuner.h"
#include "sim/i2c/i2c_bus.h"

namespace {

constexpr uint8_t TUNER_ADDRESS = 0xC0;
// Nanoseconds, the unit of now_ns_.
constexpr uint64_t MS = 1'000'000;

class SynthTunerTest : public ::testing::Test {
  protected:
    // Replaces any earlier tuner, which is destroyed here, so the new one has to be attached
    // again: the bus is given a raw pointer. The tuner reads now_ns_ through the lambda, so a test
    // moves its time just by adding to that field.
    sim::SynthTuner& Make(sim::SynthTunerConfig config) {
        tuner_ = std::make_unique<sim::SynthTuner>(config, [this] { return now_ns_; });
        bus_.Attach(TUNER_ADDRESS, tuner_.get());
        return *tuner_;
    }
    // True means the bus write was accepted, not that the tuner took the frame: a two-byte write
    // also returns true.
    bool Send(std::vector<uint8_t> frame) { return bus_.Write(TUNER_ADDRESS, frame); }
    // A failed read fails the test but still returns 0, the same value as a tuner that has not
    // locked.
    uint8_t ReadStatus() {
        uint8_t status = 0;
        EXPECT_TRUE(bus_.Read(TUNER_ADDRESS, {}, {&status, 1}));
        return status;
    }

    // Runs on when Make() is called again within a test; nothing sets it back to zero.
    uint64_t now_ns_ = 0;
    sim::I2cBus bus_;
    std::unique_ptr<sim::SynthTuner> tuner_;
};

struct FrameCase {
    sim::SynthVariant variant;
    std::vector<uint8_t> frame;
    uint16_t divider;
    double rf_hz;
};

// The divider is the first two bytes, high byte first: 0x0B, 0xF4 is 0x0BF4 = 3060, so the
// oscillator is 510 MHz and the RF 473.875 MHz.
TEST_F(SynthTunerTest, FramesOfThePublishedFrequenciesDecodeAndSuit) {
    // Oscillator = N x 1 MHz / 6; RF = oscillator - 36.125 MHz.
    const FrameCase cases[] = {
        {sim::SynthVariant::A, {0x0B, 0xF5, 0xC2, 0x84}, 3061, 3061e6 / 6 - 36.125e6},
        {sim::SynthVariant::A, {0x05, 0x02, 0xC2, 0x42}, 1282, 1282e6 / 6 - 36.125e6},
        {sim::SynthVariant::B, {0x0B, 0xF4, 0xC2, 0x64}, 3060, 473.875e6},
        {sim::SynthVariant::B, {0x14, 0xF4, 0xC2, 0xC4}, 5364, 857.875e6},
        {sim::SynthVariant::B, {0x04, 0xFE, 0xC2, 0x42}, 1278, 176.875e6},
    };
    for (const FrameCase& c : cases) {
        Make({.variant = c.variant});
        ASSERT_TRUE(Send(c.frame));
        const auto frame = tuner_->LastFrame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->divider, c.divider);
        EXPECT_DOUBLE_EQ(frame->rf_hz, c.rf_hz);
        // Delivery needs a settled tuner, so this counts on the default lock time being no longer
        // than 1 ms.
        now_ns_ += 1 * MS;
        const sim::TunerOutput out = tuner_->Output();
        EXPECT_TRUE(out.Delivers()) << out.problem;
        EXPECT_DOUBLE_EQ(out.rf_hz, c.rf_hz);
    }
}

TEST_F(SynthTunerTest, CodesAreJudgedAgainstTheReceivedFrequency) {
    // byte3 counts from zero: it is the last byte of a four-byte frame, such as the 0x84 in 0B F5
    // C2 84.
    struct Judged {
        sim::SynthVariant variant;
        uint8_t byte3;
        double rf_hz;
        bool suits;
    };
    const Judged cases[] = {
        {sim::SynthVariant::A, 0x84, 474e6, true},
        {sim::SynthVariant::A, 0x42, 474e6, false},  // the VHF band at UHF
        {sim::SynthVariant::A, 0xA1, 153e6, true},   // seams overlap
        {sim::SynthVariant::A, 0x42, 152.9e6, true},
        {sim::SynthVariant::A, 0x62, 301e6, true},  // both sub-ranges reach across 300-302 MHz
        {sim::SynthVariant::A, 0x82, 301e6, true},
        {sim::SynthVariant::A, 0xA4, 866e6, true},  // the top sub-range runs past 862 MHz
        {sim::SynthVariant::A, 0xA4, 400e6, false},
        {sim::SynthVariant::A, 0x43, 100e6, false},  // no such code
        {sim::SynthVariant::B, 0x42, 473.9e6, true},
        {sim::SynthVariant::B, 0x84, 474e6, false},
        {sim::SynthVariant::B, 0xC4, 858e6, true},
    };
    // CodesSuit() is asked directly, with no frame sent and no time passed. The variant matters as
    // much as the code: 0x84 at 474 MHz suits A but not B.
    for (const Judged& c : cases) {
        Make({.variant = c.variant});
        EXPECT_EQ(tuner_->CodesSuit(c.byte3, c.rf_hz), c.suits)
            << std::hex << int(c.byte3) << " at " << c.rf_hz;
    }
}

TEST_F(SynthTunerTest, AWrongCodeOrControlByteDeliversNothing) {
    Make({});
    ASSERT_TRUE(Send({0x0B, 0xF5, 0xC2, 0x42}));  // 474 MHz with the VHF codes
    now_ns_ += 2 * MS;
    sim::TunerOutput out = tuner_->Output();
    EXPECT_TRUE(out.programmed);
    EXPECT_FALSE(out.settings_ok);
    EXPECT_FALSE(out.Delivers());

    // Only the third byte differs from a frame that locks elsewhere in these tests, so the code
    // byte cannot be the cause. Nor can settling, since the default tuner delivers after 1 ms and
    // this one gets 2 ms.
    ASSERT_TRUE(Send({0x0B, 0xF5, 0x80, 0x84}));  // another step size than the chip runs
    now_ns_ += 2 * MS;
    out = tuner_->Output();
    EXPECT_FALSE(out.Delivers());
    EXPECT_EQ(ReadStatus(), 0);
}

TEST_F(SynthTunerTest, LocksAfterItsSettlingTimeAndReportsIt) {
    Make({.lock_time_ns = 3 * MS});
    EXPECT_EQ(tuner_->Output().problem, "no frame received");
    ASSERT_TRUE(Send({0x0B, 0xF5, 0xC2, 0x84}));
    now_ns_ += 2 * MS;
    EXPECT_EQ(ReadStatus(), 0);
    EXPECT_FALSE(tuner_->Output().locked);
    // Exactly 3 ms after the frame: the tuner must be locked at the boundary itself, not just past
    // it.
    now_ns_ += 1 * MS;
    EXPECT_EQ(ReadStatus(), sim::SynthTuner::STATUS_LOCKED);
    EXPECT_TRUE(tuner_->Output().Delivers());

    Make({.locks = false});
    ASSERT_TRUE(Send({0x0B, 0xF5, 0xC2, 0x84}));
    now_ns_ += 100 * MS;
    EXPECT_FALSE(tuner_->Output().locked);
}

TEST_F(SynthTunerTest, OnlyACompleteFrameIsTaken) {
    Make({});
    ASSERT_TRUE(Send({0x0B, 0xF5, 0xC2, 0x84}));
    // Both bad writes start with 0x05, 0x02, divider 1282, so the 3061 expected below shows that
    // neither replaced the good frame. The second fails as a whole, though its first four bytes
    // would make a complete frame.
    EXPECT_TRUE(Send({0x05, 0x02}));                     // cut short: ignored
    EXPECT_FALSE(Send({0x05, 0x02, 0xC2, 0x42, 0x00}));  // a fifth byte is refused
    EXPECT_EQ(tuner_->FramesTaken(), 1u);
    EXPECT_EQ(tuner_->LastFrame()->divider, 3061);
}

}  // namespace
