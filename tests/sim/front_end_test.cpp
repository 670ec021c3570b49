// The front end on the I2C bus: demodulators that take their addresses one after the other at the
// power-on address, the collision a chain meets when the power-on address is itself given out, and
// the one tuner reached through any demodulator's path.
#include "sim/chips/front_end.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/i2c/i2c_bus.h"

namespace {

constexpr uint8_t POWER_ON = sim::Demodulator::POWER_ON_ADDRESS;

class FrontEndTest : public ::testing::Test {
  protected:
    void Make(size_t demodulators) {
        front_end_ = std::make_unique<sim::FrontEnd>(
            sim::FrontEndConfig{.demodulators = std::vector<sim::DemodulatorConfig>(demodulators)},
            [] { return uint64_t{0}; });
        front_end_->AttachTo(bus_);
        bus_.SetRefusalLog(&refusals_);
    }
    void TearDown() override {
        if (front_end_) front_end_->DetachFrom(bus_);
    }

    bool WriteRegister(uint8_t address, uint16_t reg, uint16_t value) {
        return bus_.Write(address, std::vector<uint8_t>{uint8_t(reg >> 8), uint8_t(reg),
                                                        uint8_t(value >> 8), uint8_t(value)});
    }
    std::optional<uint16_t> ReadRegister(uint8_t address, uint16_t reg) {
        std::vector<uint8_t> out(2);
        if (!bus_.Read(address, std::vector<uint8_t>{uint8_t(0x80 | reg >> 8), uint8_t(reg)},
                       out)) {
            return std::nullopt;
        }
        return static_cast<uint16_t>(out[0] << 8 | out[1]);
    }
    // The address assignment value of register 0x0400.
    static uint16_t Assign(uint8_t address) {
        return static_cast<uint16_t>(((address & 0x7E) << 3) + 1);
    }
    std::vector<uint8_t> Addresses() {
        std::vector<uint8_t> addresses;
        for (size_t i = 0; i < front_end_->DemodulatorCount(); ++i) {
            addresses.push_back(front_end_->Demod(i).AssignedAddress());
        }
        return addresses;
    }

    sim::RefusalLog refusals_{nullptr};
    sim::I2cBus bus_;
    std::unique_ptr<sim::FrontEnd> front_end_;
};

TEST_F(FrontEndTest, TheChainTakesItsAddressesOneChipAfterTheOther) {
    Make(2);
    EXPECT_EQ(bus_.Addresses(), (std::vector<uint8_t>{POWER_ON}));
    EXPECT_EQ(ReadRegister(POWER_ON, 0x0401), 0x01B3);
    ASSERT_TRUE(WriteRegister(POWER_ON, 0x0400, Assign(0x16)));  // the first chip of the chain
    EXPECT_EQ(ReadRegister(POWER_ON, 0x0402), 0x3002);           // now the second answers there
    ASSERT_TRUE(WriteRegister(POWER_ON, 0x0400, Assign(0x14)));
    EXPECT_EQ(Addresses(), (std::vector<uint8_t>{0x16, 0x14}));
    EXPECT_EQ(bus_.Addresses(), (std::vector<uint8_t>{0x14, 0x16}));
    EXPECT_FALSE(ReadRegister(POWER_ON, 0x0401));  // nobody is left there
    EXPECT_EQ(refusals_.Entries().size(), 1u);     // that NACK

    // The supply coming back puts every chip at the power-on address again, in chain order.
    bus_.PowerUp();
    EXPECT_EQ(Addresses(), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(bus_.Addresses(), (std::vector<uint8_t>{POWER_ON}));
}

// Giving the power-on address to a chip while others wait there puts two chips on one address:
// the next identity read is driven by both, and the next assignment moves both.
TEST_F(FrontEndTest, GivingOutThePowerOnAddressEarlyMakesTwoChipsShareAnAddress) {
    Make(3);
    for (uint8_t address : {uint8_t{0x18}, uint8_t{0x16}, uint8_t{0x14}}) {
        ASSERT_EQ(ReadRegister(POWER_ON, 0x0401), 0x01B3);
        ASSERT_TRUE(WriteRegister(POWER_ON, 0x0400, Assign(address)));
    }
    EXPECT_EQ(Addresses(), (std::vector<uint8_t>{0x16, 0x16, 0x14}));
    const auto refusals = refusals_.Entries();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].what, "address 19: 2 chips drove the read at once (a bus collision)");
    // Reads at the shared address stay collisions; nothing answers at the power-on address.
    EXPECT_TRUE(ReadRegister(0x16, 0x0401));
    EXPECT_EQ(refusals_.Entries().size(), 2u);
    EXPECT_FALSE(ReadRegister(POWER_ON, 0x0401));
}

TEST_F(FrontEndTest, TheTunerAnswersWhileAnyDemodulatorsPathIsOpen) {
    Make(2);
    ASSERT_TRUE(WriteRegister(POWER_ON, 0x0400, Assign(0x14)));
    ASSERT_TRUE(WriteRegister(POWER_ON, 0x0400, Assign(0x16)));
    const std::vector<uint8_t> frame = {0x0B, 0xF5, 0xC2, 0x84};
    EXPECT_FALSE(bus_.Write(0xC0, frame));
    EXPECT_EQ(refusals_.Entries().back().what,
              "address C0 (write) NACKed: the tuner path is shut on every demodulator "
              "(register 0x0301)");
    for (uint8_t demod : {uint8_t{0x14}, uint8_t{0x16}}) {
        ASSERT_TRUE(WriteRegister(demod, 0x0301, 0xC0 << 7));
        EXPECT_TRUE(bus_.Write(0xC0, frame));
        ASSERT_TRUE(WriteRegister(demod, 0x0301, (0xC0 | 1) << 7));
    }
    EXPECT_EQ(front_end_->Synth()->FramesTaken(), 2u);
    // Both paths open: still one tuner, and one transaction reaches it once.
    ASSERT_TRUE(WriteRegister(0x14, 0x0301, 0xC0 << 7));
    ASSERT_TRUE(WriteRegister(0x16, 0x0301, 0xC0 << 7));
    EXPECT_TRUE(bus_.Write(0xC0, frame));
    EXPECT_EQ(front_end_->Synth()->FramesTaken(), 3u);
}

}  // namespace
