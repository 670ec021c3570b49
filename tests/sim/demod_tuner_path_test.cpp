// The demodulator model's register file, identity and tuner path: the tuner behind it is reached
// only while the path register names the tuner's address.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/chips/demodulator.h"
#include "sim/chips/synth_tuner.h"
#include "sim/i2c/i2c_bus.h"

namespace {

constexpr uint8_t DEMOD_ADDRESS = 0x18;
constexpr uint8_t TUNER_ADDRESS = 0xC0;

class DemodulatorTest : public ::testing::Test {
  protected:
    DemodulatorTest() {
        demod_.ConnectTuner(TUNER_ADDRESS, &tuner_);
        bus_.Attach(DEMOD_ADDRESS, &demod_);
        bus_.Attach(TUNER_ADDRESS, &demod_.TunerPort());
        bus_.SetRefusalLog(&refusals_);
    }

    bool WriteRegister(uint16_t reg, uint16_t value) {
        return bus_.Write(DEMOD_ADDRESS, std::vector<uint8_t>{uint8_t(reg >> 8), uint8_t(reg),
                                                              uint8_t(value >> 8), uint8_t(value)});
    }
    std::vector<uint8_t> ReadRegisters(uint16_t reg, size_t count) {
        std::vector<uint8_t> out(2 * count);
        EXPECT_TRUE(bus_.Read(DEMOD_ADDRESS,
                              std::vector<uint8_t>{uint8_t(0x80 | reg >> 8), uint8_t(reg)}, out));
        return out;
    }
    bool SendTunerFrame() {
        return bus_.Write(TUNER_ADDRESS, std::vector<uint8_t>{0x0B, 0xF5, 0xC2, 0x84});
    }

    uint64_t now_ns_ = 0;
    sim::RefusalLog refusals_{nullptr};
    sim::I2cBus bus_;
    sim::Demodulator demod_{{}, [this] { return now_ns_; }};
    sim::SynthTuner tuner_{{}, [this] { return now_ns_; }};
};

TEST_F(DemodulatorTest, IdentityRegistersAnswerTheReadPacket) {
    EXPECT_EQ(ReadRegisters(0x0401, 2), (std::vector<uint8_t>{0x01, 0xB3, 0x30, 0x02}));
    EXPECT_TRUE(WriteRegister(0x0401, 0x1234));  // read only: taken and ignored
    EXPECT_EQ(demod_.Peek(0x0401), 0x01B3);

    sim::Demodulator other({.identity_low = 0x3003}, [] { return uint64_t{0}; });
    bus_.Attach(0x1A, &other);
    std::vector<uint8_t> out(2);
    ASSERT_TRUE(bus_.Read(0x1A, std::vector<uint8_t>{0x84, 0x02}, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x30, 0x03}));
}

TEST_F(DemodulatorTest, RegistersAreSixteenBitsWithAutoIncrement) {
    ASSERT_TRUE(
        bus_.Write(DEMOD_ADDRESS, std::vector<uint8_t>{0x00, 0xCE, 0x12, 0x34, 0xAB, 0xCD}));
    EXPECT_EQ(demod_.Peek(0x00CE), 0x1234);
    EXPECT_EQ(demod_.Peek(0x00CF), 0xABCD);
    EXPECT_EQ(ReadRegisters(0x00CE, 2), (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
    // Data after an address with the read flag is refused.
    EXPECT_FALSE(bus_.Write(DEMOD_ADDRESS, std::vector<uint8_t>{0x80, 0xCE, 0x00, 0x00}));
    EXPECT_EQ(demod_.Peek(0x00CE), 0x1234);
}

TEST_F(DemodulatorTest, TheTunerIsReachedOnlyWhileThePathNamesItsAddress) {
    const std::pair<uint16_t, bool> cases[] = {
        {0x0000, false},  // after power-on
        {0x6000, true},   // 0xC0 << 7
        {0x6080, false},  // (0xC0 | 1) << 7: the path closed again after use
        {0x6100, false},  // 0xC2 << 7: another address
        {0x607F, true},   // bits 6:0 are not part of the address
    };
    for (const auto& [path, open] : cases) {
        ASSERT_TRUE(WriteRegister(0x0301, path));
        const uint64_t frames = tuner_.FramesTaken();
        EXPECT_EQ(SendTunerFrame(), open) << std::hex << path;
        EXPECT_EQ(tuner_.FramesTaken(), frames + (open ? 1 : 0)) << std::hex << path;
        EXPECT_EQ(demod_.TunerPathOpen(), open);
    }
    // Each frame sent while the path was shut is a refusal that says why.
    const std::vector<sim::Refusal> refusals = refusals_.Entries();
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_EQ(refusals[0].what,
              "address C0 (write) NACKed: the tuner path is shut: register 0x0301 holds 0x0000, "
              "the tuner sits at 0xC0");
    EXPECT_EQ(refusals[2].what,
              "address C0 (write) NACKed: the tuner path is shut: register 0x0301 holds 0x6100, "
              "the tuner sits at 0xC0");

    // Past the path, the tuner's own refusal: a fifth byte of a four-byte frame.
    ASSERT_TRUE(WriteRegister(0x0301, 0x6000));
    EXPECT_FALSE(bus_.Write(TUNER_ADDRESS, std::vector<uint8_t>{0x0B, 0xF5, 0xC2, 0x84, 0x00}));
    EXPECT_EQ(refusals_.Entries().back().what,
              "address C0, byte 5 of 5 (00) NACKed: a byte beyond the four of a frame");
    demod_.ConnectTuner(TUNER_ADDRESS, nullptr);
    EXPECT_FALSE(SendTunerFrame());
    EXPECT_EQ(refusals_.Entries().back().what,
              "address C0 (write) NACKed: no tuner on the demodulator's tuner port");
}

}  // namespace
