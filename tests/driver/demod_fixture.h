// A started receiver whose board carries plain demodulator chips strapped to the addresses the start
// configuration lists (0x14, 0x16, 0x18; the last one is also where the start-up looks for a chip
// after power-up), instead of the front end's chain, so that every register sequence shows on the
// wire whatever the chips do with their addresses; the synthesiser tuner
// A behind the first one's tuner path at 0xC0, and the device record as the demodulator start-up
// leaves it: one demodulator at 0x14, tuner type 0 at 0xC0, region mapping on, 474 MHz, 8 MHz.
//
// The bridge commands decode into register accesses (Access), which print as "W 14:0005=01B0" and
// "R 14:01FF", so that a sequence on the wire reads like the register list it is.
//
// Usage:
//
//     class MyTest : public vesk::test::DemodTest {};
//     TEST_F(MyTest, Something) {
//         Demod(0).Force(0x01FF, 0x0003);            // the first chip reports lock
//         ProgramChannel(Device(), &settings, 1);
//         EXPECT_EQ(WritesOf(DEMOD_0, 0x0005), (Values{0x01B0}));
//         EXPECT_EQ(Wire().front(), W(DEMOD_0, 0x0301, 0x6000));
//     }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "demod/demod.h"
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

constexpr uint8_t DEMOD_0 = 0x14;
constexpr uint8_t DEMOD_1 = 0x16;
constexpr uint8_t DEMOD_2 = 0x18;
constexpr uint8_t POWER_ON = 0x18;
constexpr uint8_t TUNER = 0xC0;
constexpr uint64_t MS_NS = 1'000'000;

// One bridge command as a register access: a demodulator register read (R) or write (W), or any
// other packet (O, with its bytes: tuner frames, resynchronisations, control commands).
struct Access {
    char kind = 'O';
    uint8_t address = 0;
    uint16_t reg = 0;
    uint16_t value = 0;
    Bytes other;
    bool operator==(const Access&) const = default;
};
using AccessList = std::vector<Access>;
using Values = std::vector<uint16_t>;

inline Access W(uint8_t address, uint16_t reg, uint16_t value) {
    return {'W', address, reg, value, {}};
}
inline Access R(uint8_t address, uint16_t reg) {
    return {'R', address, reg, 0, {}};
}

inline void PrintTo(const Access& access, std::ostream* out) {
    char text[32];
    if (access.kind == 'W') {
        std::snprintf(text, sizeof(text), "W %02X:%04X=%04X", access.address, access.reg,
                      access.value);
    } else if (access.kind == 'R') {
        std::snprintf(text, sizeof(text), "R %02X:%04X", access.address, access.reg);
    } else {
        *out << "O";
        for (uint8_t byte : access.other) {
            std::snprintf(text, sizeof(text), " %02X", byte);
            *out << text;
        }
        return;
    }
    *out << text;
}

inline Access Decode(const Bytes& packet) {
    if (packet.size() == 6 && packet[0] == 0x03 && packet[1] != TUNER) {
        return W(packet[1], uint16_t(packet[2] << 8 | packet[3]),
                 uint16_t(packet[4] << 8 | packet[5]));
    }
    if (packet.size() == 6 && packet[0] == 0x02 && (packet[1] & 1) && (packet[2] & 0x80) &&
        packet[4] == 0x00 && packet[5] == 0x02) {
        return R(uint8_t(packet[1] & 0xFE), uint16_t((packet[2] & 0x7F) << 8 | packet[3]));
    }
    return {'O', 0, 0, 0, packet};
}

inline AccessList Decode(const Packets& packets) {
    AccessList accesses;
    for (const Bytes& packet : packets) accesses.push_back(Decode(packet));
    return accesses;
}

class DemodTest : public ::testing::Test {
  protected:
    DemodTest() : DemodTest(RigOptions{}) {}
    explicit DemodTest(RigOptions options) : rig_(BareBoard(std::move(options))) {}

    static RigOptions BareBoard(RigOptions options) {
        options.receiver.front_end.demodulators.clear();
        options.receiver.front_end.tuner = sim::TunerKind::None;
        return options;
    }

    void SetUp() override {
        for (size_t i = 0; i < CHIP_COUNT; ++i)
            rig_.Receiver().I2c().Attach(ADDRESSES[i], &chips_[i]);
        chips_[0].ConnectTuner(TUNER, &tuner_);
        rig_.Receiver().I2c().Attach(TUNER, &chips_[0].TunerPort());
        rig_.Plug();
        ASSERT_NE(rig_.Device(), nullptr);
        DeviceContext* context = Context();
        context->DemodCount = 1;
        for (ULONG i = 0; i < MAX_DEMODULATORS; ++i) {
            context->DemodAddress[i] = START_DEMOD_CONFIG[DEMOD_CONFIG_FIRST_ADDRESS + i];
        }
        context->TunerType = TUNER_TYPE_SYNTH_A;
        context->TunerAddress = TUNER;
        context->InitVariant = 1;
        context->OutputMode = 4;
        context->RegionMappingEnabled = 1;
        context->Frequency = 474000;
        context->Bandwidth = 8;
        rig_.ClearTraffic();
    }

    PKSDEVICE Device() { return rig_.Device(); }
    DeviceContext* Context() { return GetDeviceContext(rig_.Device()); }
    uint64_t NowNs() { return rig_.Machine().GetClock().NowNs(); }

    // The demodulator chip at DemodAddress[i] of the start configuration (2: also the one that
    // answers at the power-on address).
    sim::Demodulator& Demod(size_t i) { return chips_[i]; }
    sim::SynthTuner& Tuner() { return tuner_; }
    // The dual-conversion tuner in the synthesiser's place behind the first chip.
    sim::DualConversionTuner& UseDualConversion() {
        dual_ = std::make_unique<sim::DualConversionTuner>(sim::DualConversionTunerConfig{},
                                                           BusClock());
        chips_[0].ConnectTuner(TUNER, dual_.get());
        return *dual_;
    }
    // Another chip at the power-on address in the third chip's place.
    sim::Demodulator& UsePowerOnChip(sim::DemodulatorConfig config) {
        power_on_ = std::make_unique<sim::Demodulator>(config, BusClock());
        rig_.Receiver().I2c().Attach(POWER_ON, power_on_.get());
        return *power_on_;
    }

    // What the driver sent on the command pipe since the last ClearTraffic, as register accesses.
    AccessList Wire() { return Decode(Commands(DriverRecords(rig_.Traffic()))); }
    // The bridge commands with their records (times), in order.
    std::vector<platform::UrbRecord> CommandRecords() {
        std::vector<platform::UrbRecord> records;
        for (const platform::UrbRecord& record : DriverRecords(rig_.Traffic())) {
            if (IsBulk(record, COMMAND_ENDPOINT)) records.push_back(record);
        }
        return records;
    }
    // The values written to one register of one chip, in order.
    Values WritesOf(uint8_t address, uint16_t reg) {
        Values values;
        for (const Access& access : Wire()) {
            if (access.kind == 'W' && access.address == address && access.reg == reg) {
                values.push_back(access.value);
            }
        }
        return values;
    }
    size_t ReadsOf(uint8_t address, uint16_t reg) {
        size_t reads = 0;
        for (const Access& access : Wire()) reads += access == R(address, reg);
        return reads;
    }

    // From now on no read of the chip at `address` is answered (the chip NACKs it); writes still
    // arrive. Each such read costs the driver its two one-second waits, in virtual time.
    void MuteReads(uint8_t address) {
        rig_.Receiver().I2c().SetNackHook(
            [address](uint8_t target, bool read) { return read && (target & 0xFE) == address; });
    }

    static constexpr size_t CHIP_COUNT = 3;
    static constexpr uint8_t ADDRESSES[CHIP_COUNT] = {DEMOD_0, DEMOD_1, DEMOD_2};

    std::function<uint64_t()> BusClock() {
        return [this] { return rig_.Machine().GetClock().NowNs(); };
    }

    // Declared before the rig: the bus points at them until the rig is gone.
    sim::SynthTuner tuner_{{.variant = sim::SynthVariant::A, .lock_time_ns = 0}, BusClock()};
    sim::Demodulator chips_[CHIP_COUNT] = {{{}, BusClock()}, {{}, BusClock()}, {{}, BusClock()}};
    std::unique_ptr<sim::DualConversionTuner> dual_;
    std::unique_ptr<sim::Demodulator> power_on_;
    Rig rig_;
};

struct RegisterValue {
    uint16_t reg;
    uint16_t value;
};

inline void AddWrites(AccessList& wire, uint8_t address,
                      std::initializer_list<RegisterValue> writes) {
    for (const RegisterValue& write : writes) wire.push_back(W(address, write.reg, write.value));
}

// A coefficient load as the wire shows it: the 29 coefficients 0x003A..0x0056 of the mode's set,
// the bandwidth's three filter words, the read-back of 0x0037 and the two fixed words (no option).
inline void AddCoefficientLoad(AccessList& wire, uint8_t address, int mode,
                               std::initializer_list<uint16_t> filter_words) {
    static constexpr uint16_t SET_8K[29] = {
        0x003B, 0x06D9, 0x3F28, 0x07A7, 0x3A74, 0x0196, 0x032A, 0x048C, 0x3FFE, 0x07F3,
        0x2D94, 0x0076, 0x053D, 0x3FF8, 0x07E3, 0x3320, 0x0076, 0x05B3, 0x3FEB, 0x07D2,
        0x365E, 0x0076, 0x048C, 0x3FFE, 0x05B3, 0x3FEB, 0x0000, 0x8200, 0x000D};
    for (uint16_t k = 0; k < 29; ++k) {
        uint16_t value = SET_8K[k];
        if (mode == 0 && k == 0) value = 0x0038;  // the 2K set differs in three registers
        if (mode == 0 && k == 26) value = 0x0076;
        if (mode == 0 && k == 27) value = 0x0000;
        wire.push_back(W(address, uint16_t(0x003A + k), value));
    }
    uint16_t reg = 0x0037;
    for (uint16_t word : filter_words) wire.push_back(W(address, reg++, word));
    wire.push_back(R(address, 0x0037));
    AddWrites(wire, address, {{0x0022, 0x1294}, {0x0023, 0x1FF8}});
}

inline void ExpectSettings(const ChannelSettings& actual, const ChannelSettings& expected) {
    EXPECT_EQ(actual.Frequency, expected.Frequency);
    EXPECT_EQ(actual.Bandwidth, expected.Bandwidth);
    EXPECT_EQ(actual.HpCodeRate, expected.HpCodeRate);
    EXPECT_EQ(actual.LpCodeRate, expected.LpCodeRate);
    EXPECT_EQ(actual.FftMode, expected.FftMode);
    EXPECT_EQ(actual.Guard, expected.Guard);
    EXPECT_EQ(actual.Register15Select, expected.Register15Select);
    EXPECT_EQ(actual.Constellation, expected.Constellation);
    EXPECT_EQ(actual.Hierarchical, expected.Hierarchical);
    EXPECT_EQ(actual.Priority, expected.Priority);
    EXPECT_EQ(actual.HierarchyInfo, expected.HierarchyInfo);
}

// Settings with every parameter automatic.
inline ChannelSettings Automatic(ULONG khz, USHORT bandwidth) {
    return {khz, bandwidth, -1, -1, -1, -1, -1, -1, -1, -1, -1};
}

}  // namespace vesk::test
