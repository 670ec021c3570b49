// A started receiver with the tuner hardware of a two-demodulator board: the first demodulator at
// 0x14, the second at 0x16, the tuner at 0xC0 behind their tuner paths, and the device record
// set up the way the demodulator start-up leaves it (one demodulator, tuner type 0 at 0xC0).
//
// Usage:
//
//     class MyTest : public vesk::test::TunerTest {};
//     TEST_F(MyTest, Something) {
//         UseDualConversion({.identity = 0x55});
//         TunerInstance* tuner = CreateTuner(TUNER, Device());
//         EXPECT_EQ(Commands().front(), (Bytes{0x03, 0xC0, 0x01, ...}));
//     }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "device/device_context.h"
#include "platform/clock/clock.h"
#include "platform/machine.h"
#include "sim/chips/demodulator.h"
#include "sim/chips/dual_conversion_tuner.h"
#include "sim/chips/synth_tuner.h"
#include "tests/driver/wire_records.h"
#include "tests/support/rig.h"
#include "tuner/tuner.h"

namespace vesk::test {

constexpr USHORT DEMOD_0 = 0x14;
constexpr USHORT DEMOD_1 = 0x16;
constexpr USHORT TUNER = 0xC0;
constexpr uint64_t MS_NS = 1'000'000;

// The two-demodulator board of the fixture.
inline RigOptions TwoDemodulatorBoard() {
    RigOptions options;
    options.receiver.front_end.demodulators = {sim::DemodulatorConfig{}, sim::DemodulatorConfig{}};
    return options;
}

class TunerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig_.Plug();
        ASSERT_NE(rig_.Device(), nullptr);
        // The chips of the chain take their addresses one after the other at the power-on
        // address; those the start-up has given one already keep it.
        const USHORT chain[] = {DEMOD_0, DEMOD_1};
        for (size_t i = 0; i < std::size(chain); ++i) {
            if (Demod(i).AssignedAddress() != 0) continue;
            WriteDemodRegister(Device(), sim::Demodulator::POWER_ON_ADDRESS, 0x0400,
                               static_cast<USHORT>(((chain[i] & 0x7E) << 3) + 1));
            ASSERT_EQ(Demod(i).AssignedAddress(), chain[i]);
        }
        DeviceContext* context = Context();
        context->DemodCount = 1;
        const USHORT addresses[MAX_DEMODULATORS] = {0x14, 0x16, 0x18, 0x1A, 0x1C, 0x1E};
        for (ULONG i = 0; i < MAX_DEMODULATORS; ++i) context->DemodAddress[i] = addresses[i];
        context->TunerType = TUNER_TYPE_SYNTH_A;
        context->TunerAddress = TUNER;
        rig_.ClearTraffic();
    }

    PKSDEVICE Device() { return rig_.Device(); }
    DeviceContext* Context() { return GetDeviceContext(rig_.Device()); }
    uint64_t NowNs() { return rig_.Machine().GetClock().NowNs(); }
    std::function<uint64_t()> BusClock() {
        return [this] { return rig_.Machine().GetClock().NowNs(); };
    }

    sim::Demodulator& Demod(size_t index) { return rig_.Receiver().Front().Demod(index); }

    // The chip behind demodulator 0's tuner path.
    sim::DualConversionTuner& UseDualConversion(sim::DualConversionTunerConfig config = {}) {
        dual_ = std::make_unique<sim::DualConversionTuner>(config, BusClock());
        rig_.Receiver().Front().ReplaceTuner(dual_.get());
        return *dual_;
    }
    sim::SynthTuner& UseSynth(sim::SynthTunerConfig config) {
        synth_ = std::make_unique<sim::SynthTuner>(config, BusClock());
        rig_.Receiver().Front().ReplaceTuner(synth_.get());
        return *synth_;
    }

    // Opens demodulator 0's path to the tuner, as the start-up does before it creates the tuner.
    void OpenTunerPath() {
        WriteDemodRegister(Device(), DEMOD_0, TUNER_PATH_REGISTER, TUNER << 7);
        rig_.ClearTraffic();
    }

    // A created dual-conversion tuner with its path open and the traffic record cleared.
    TunerInstance* CreatedTuner(sim::DualConversionTunerConfig config = {}) {
        UseDualConversion(config);
        OpenTunerPath();
        TunerInstance* tuner = CreateTuner(TUNER, Device());
        EXPECT_NE(tuner, nullptr);
        rig_.ClearTraffic();
        return tuner;
    }

    Packets Commands() { return vesk::test::Commands(DriverRecords(rig_.Traffic())); }

    // The bridge command `offset` commands from now (1: the next one) meets `kind`.
    void FaultCommand(const std::string& kind, uint64_t offset) {
        const uint64_t at = rig_.Receiver().Bridge().commands + offset;
        rig_.Receiver().SetFaults(*sim::FaultPlan::Parse(kind + "@" + std::to_string(at)).plan);
    }
    void ClearFaults() { rig_.Receiver().SetFaults({}); }

    // Declared before the rig: the demodulator points at them until the rig is gone.
    std::unique_ptr<sim::DualConversionTuner> dual_;
    std::unique_ptr<sim::SynthTuner> synth_;
    Rig rig_{TwoDemodulatorBoard()};
};

// The bridge packets of tuner accesses at 0xC0.
inline Bytes TunerWrite(Bytes data) {
    Bytes packet = {0x03, 0xC0};
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}
inline Bytes TunerRead(uint8_t reg, uint8_t count) {
    return {0x02, 0xC1, reg, 0x00, count};
}
inline Bytes PathWrite(uint8_t demod, uint16_t value) {
    return {0x03, demod, 0x03, 0x01, uint8_t(value >> 8), uint8_t(value)};
}

}  // namespace vesk::test
