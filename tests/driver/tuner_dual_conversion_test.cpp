// The dual-conversion tuner's driver against the simulated chip behind the demodulator's tuner
// path: creation with its register image and calibration, the mode switch, frequency programming
// with the lock wait and the VCO band stepping, the failure outcomes, and the instance table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/kernel/pool.h"
#include "platform/ks/ks_internal.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/usb/receiver.h"
#include "tests/driver/tuner_fixture.h"

namespace vesk::test {
namespace {

constexpr ULONG MHZ = 1000000;

// The packets of a creation that goes through, identity 0x62 and a calibration that is done at
// the first look.
Packets CreationPackets() {
    Packets packets = {
        TunerWrite({0x01, 0x3F, 0x74, 0x00, 0x08, 0x93, 0x88, 0x80, 0x60, 0x20, 0x1E, 0x30, 0xFF,
                    0x80, 0xFF, 0x00, 0x2C, 0x42}),
        TunerRead(0, 18),
        TunerWrite({9, 0x30}),
        TunerWrite({3, 0x40}),
        TunerWrite({3, 0xC0}),
    };
    for (int i = 0; i < 8; ++i) {
        packets.push_back(TunerWrite({3, 0x00}));
        packets.push_back(TunerWrite({3, 0x40}));
    }
    packets.push_back(TunerWrite({3, 0x00}));
    packets.push_back(TunerRead(8, 1));
    packets.push_back(TunerRead(7, 1));
    return packets;
}

// What a tune sent after its two programming writes: how many status reads, and the values it
// wrote to register 13.
struct TuneTraffic {
    size_t status_reads = 0;
    std::vector<uint8_t> band_writes;
    Packets other;
};

TuneTraffic Classify(const Packets& packets, size_t from) {
    TuneTraffic t;
    for (size_t i = from; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        if (p == TunerRead(6, 1)) {
            ++t.status_reads;
        } else if (p.size() == 4 && p[0] == 0x03 && p[1] == 0xC0 && p[2] == 13) {
            t.band_writes.push_back(p[3]);
        } else {
            t.other.push_back(p);
        }
    }
    return t;
}

using DualConversionDriverTest = TunerTest;

TEST_F(DualConversionDriverTest, CreationLoadsTheImageReadsBackAndCalibrates) {
    UseDualConversion({});
    OpenTunerPath();
    const uint64_t start = NowNs();
    TunerInstance* tuner = CreateTuner(TUNER, Device());
    const uint64_t elapsed = NowNs() - start;

    ASSERT_NE(tuner, nullptr);
    EXPECT_EQ(Commands(), CreationPackets());
    EXPECT_TRUE(FindTunerSlot(tuner));
    EXPECT_EQ(tuner->Address, TUNER);
    EXPECT_EQ(tuner->Device, Device());
    EXPECT_EQ(tuner->Plan.If1Centre, 1220 * MHZ);
    EXPECT_EQ(tuner->Registers[0], 0x62);
    EXPECT_EQ(tuner->Registers[9], 0x30);
    EXPECT_EQ(tuner->Registers[7], 0x8A);
    EXPECT_EQ(dual_->State().registers[9], 0x30);
    EXPECT_TRUE(dual_->State().calibrated);
    // Sixteen 20 ms half periods of the calibration clock, and the bus time of 24 commands.
    EXPECT_GE(elapsed, 320 * MS_NS);
}

TEST_F(DualConversionDriverTest, AnotherIdentityKeepsRegister9AndStillSucceeds) {
    UseDualConversion({.identity = 0x55});
    OpenTunerPath();
    TunerInstance* tuner = CreateTuner(TUNER, Device());
    ASSERT_NE(tuner, nullptr);
    Packets expected = CreationPackets();
    expected.erase(expected.begin() + 2);  // no [9, 0x30]
    EXPECT_EQ(Commands(), expected);
    EXPECT_EQ(tuner->Registers[9], 0x20);
    EXPECT_EQ(dual_->State().registers[9], 0x20);
}

TEST_F(DualConversionDriverTest, TheMeasuredCentreBecomesTheIf1Centre) {
    const std::pair<double, ULONG> cases[] = {
        {1220e6, 1220 * MHZ},  // register 7 = 0x8A
        {1082e6, 1082 * MHZ},  // 0x00
        {1337e6, 1337 * MHZ},  // 0xFF
        {1208e6, 1208 * MHZ},
    };
    OpenTunerPath();
    for (const auto& [centre, expected] : cases) {
        UseDualConversion({.if1_centre_hz = centre});
        TunerInstance* tuner = CreateTuner(TUNER, Device());
        ASSERT_NE(tuner, nullptr);
        EXPECT_EQ(tuner->Plan.If1Centre, expected);
    }
    EXPECT_EQ(TunerSlotsInUse(), 1u);  // the receiver re-initialised its one slot each time
}

TEST_F(DualConversionDriverTest, ACalibrationThatTakesLongerIsWaitedForUpTo25Reads) {
    // Done 90 ms after the sequence: reads at 0, 20, 40, 60, 80 and 100 ms.
    UseDualConversion({.if1_centre_hz = 1230e6, .calibration_time_ns = 90 * MS_NS});
    OpenTunerPath();
    TunerInstance* tuner = CreateTuner(TUNER, Device());
    ASSERT_NE(tuner, nullptr);
    Packets packets = Commands();
    EXPECT_EQ(std::count(packets.begin(), packets.end(), TunerRead(8, 1)), 6);
    EXPECT_EQ(packets.back(), TunerRead(7, 1));
    EXPECT_EQ(tuner->Plan.If1Centre, 1230 * MHZ);

    // Never done: 25 reads, no result read, the centre stays where a fresh instance has it.
    UseDualConversion({.if1_centre_hz = 1230e6, .calibration_completes = false});
    rig_.ClearTraffic();
    tuner = CreateTuner(TUNER, Device());
    ASSERT_NE(tuner, nullptr);
    packets = Commands();
    EXPECT_EQ(std::count(packets.begin(), packets.end(), TunerRead(8, 1)), 25);
    EXPECT_EQ(std::count(packets.begin(), packets.end(), TunerRead(7, 1)), 0);
    EXPECT_EQ(tuner->Plan.If1Centre, 1220 * MHZ);
}

TEST_F(DualConversionDriverTest, OneTunerAddressPerReceiver) {
    TunerInstance* first = CreatedTuner();
    EXPECT_EQ(CreateTuner(TUNER, Device()), first);
    EXPECT_EQ(TunerSlotsInUse(), 1u);
    rig_.ClearTraffic();
    EXPECT_EQ(CreateTuner(0xC2, Device()), nullptr);
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(FindTunerSlot(first));
}

TEST_F(DualConversionDriverTest, ModeSwitchWritesOnlyAcceptedModes) {
    TunerInstance* tuner = CreatedTuner();
    SetTunerMode(tuner, 3);
    SetTunerMode(tuner, 2);
    SetTunerMode(tuner, 1);
    SetTunerMode(tuner, 4);
    SetTunerMode(tuner, 0);
    EXPECT_EQ(Commands(),
              (Packets{TunerWrite({11, 0x33}), TunerWrite({11, 0x31}), TunerWrite({11, 0x30})}));
}

TEST_F(DualConversionDriverTest, Tune474MHzWritesTheWordsAndLocks) {
    TunerInstance* tuner = CreatedTuner({.lock_time_ns = 5 * MS_NS});
    EXPECT_EQ(TuneDualConversion(tuner, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              473972682u);

    const Packets packets = Commands();
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0], TunerWrite({12, 0xFF}));
    EXPECT_EQ(packets[1], TunerWrite({1, 0x6E, 0x69, 0x0D, 0xFC, 0x93}));
    const TuneTraffic rest = Classify(packets, 2);
    EXPECT_GE(rest.status_reads, 2u);  // 5 ms of settling at 2 ms per poll
    EXPECT_TRUE(rest.other.empty());
    EXPECT_TRUE(rest.band_writes.empty());

    const sim::TunerOutput out = dual_->Output();
    EXPECT_TRUE(out.Delivers()) << out.problem;
    EXPECT_LT(std::abs(out.rf_hz - 474e6), 50e3);
    EXPECT_EQ(tuner->Registers[6], 0x88);
}

TEST_F(DualConversionDriverTest, Tune78_5MHzMovesIf1AwayFromTheSpur) {
    TunerInstance* tuner = CreatedTuner();
    EXPECT_EQ(TuneDualConversion(tuner, 78500000, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              78474375u);
    const Packets packets = Commands();
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[1], TunerWrite({1, 0xB4, 0x51, 0x3D, 0x44, 0x94}));
    EXPECT_EQ(tuner->Plan.SpurFound, 0u);
    const sim::TunerOutput out = dual_->Output();
    EXPECT_TRUE(out.Delivers()) << out.problem;
    EXPECT_LT(std::abs(out.rf_hz - 78.5e6), 50e3);
}

struct UnlockedCase {
    const char* what;
    sim::DualConversionTunerConfig config;
    uint8_t status;  // the status the 100 polls see
};

TEST_F(DualConversionDriverTest, WithoutLockTheTuneGivesUpAfter100Polls) {
    // Only LO2 locked without LO1 leads to the VCO band search; no lock at all, or LO1 alone,
    // ends the tune.
    const UnlockedCase cases[] = {
        {"nothing locks", {.locks = false}, 0x00},
        {"only LO1 locks", {.lo2_locks = false}, 0x80},
    };
    OpenTunerPath();
    for (const UnlockedCase& c : cases) {
        UseDualConversion(c.config);
        TunerInstance* tuner = CreateTuner(TUNER, Device());
        ASSERT_NE(tuner, nullptr);
        rig_.ClearTraffic();
        const uint64_t start = NowNs();
        EXPECT_EQ(
            TuneDualConversion(tuner, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH), 0u)
            << c.what;
        const uint64_t elapsed = NowNs() - start;
        const TuneTraffic rest = Classify(Commands(), 2);
        EXPECT_EQ(rest.status_reads, 100u) << c.what;
        EXPECT_TRUE(rest.band_writes.empty()) << c.what;
        EXPECT_TRUE(rest.other.empty()) << c.what;
        EXPECT_EQ(tuner->Registers[6], c.status) << c.what;
        EXPECT_GE(elapsed, 200 * MS_NS) << c.what;
    }
}

TEST_F(DualConversionDriverTest, BandCodesOnTheWire) {
    const std::pair<ULONG, uint8_t> cases[] = {
        {95000000, 11}, {95000001, 10}, {810000000, 2}, {810000001, 1}, {474 * MHZ, 6}};
    TunerInstance* tuner = CreatedTuner();
    for (const auto& [rf, band] : cases) {
        EXPECT_NE(TuneDualConversion(tuner, rf, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH), 0u);
        const sim::DualConversionProgram p = dual_->State().program;
        EXPECT_EQ(p.band_code, band) << rf;
        EXPECT_TRUE(dual_->Output().Delivers()) << rf << ": " << dual_->Output().problem;
        EXPECT_LT(std::abs(p.rf_hz - rf), 50e3) << rf;
    }
}

TEST_F(DualConversionDriverTest, AVcoThatNeedsSteppingIsWalkedToItsBand) {
    // LO1 1,300.75 MHz needs VCO band 6; the manual search starts at 30 and steps down.
    TunerInstance* tuner = CreatedTuner({.automatic_band_works = false});
    EXPECT_EQ(TuneDualConversion(tuner, 78500000, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              78474375u);
    const TuneTraffic rest = Classify(Commands(), 2);
    ASSERT_EQ(rest.other.size(), 1u);
    EXPECT_EQ(rest.other[0], TunerWrite({12, 0x7F, 0x80 | 30}));  // manual, band 30
    std::vector<uint8_t> expected;
    for (int band = 29; band >= 6; --band) expected.push_back(uint8_t(0x80 | band));
    EXPECT_EQ(rest.band_writes, expected);
    EXPECT_EQ(dual_->State().registers[13], 0x80 | 6);
    EXPECT_TRUE(dual_->Output().Delivers()) << dual_->Output().problem;

    // The next tune switches back to automatic selection first.
    rig_.ClearTraffic();
    TuneDualConversion(tuner, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH);
    EXPECT_EQ(Commands().front(), TunerWrite({12, 0xFF}));
}

TEST_F(DualConversionDriverTest, BandSteppingStopsAtTheEndsOfTheVco) {
    struct Case {
        int needed;
        int last_written;
    };
    const Case cases[] = {{-1, 0}, {64, 63}};
    OpenTunerPath();
    for (const Case& c : cases) {
        UseDualConversion({.automatic_band_works = false, .needed_band = c.needed});
        TunerInstance* tuner = CreateTuner(TUNER, Device());
        ASSERT_NE(tuner, nullptr);
        rig_.ClearTraffic();
        EXPECT_EQ(
            TuneDualConversion(tuner, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
            0u);
        const TuneTraffic rest = Classify(Commands(), 2);
        ASSERT_FALSE(rest.band_writes.empty());
        // One band per step from 30 to the end, never a value outside 0 to 63.
        EXPECT_EQ(rest.band_writes.size(), size_t(std::abs(c.last_written - 30)));
        EXPECT_EQ(rest.band_writes.back(), 0x80 | c.last_written);
        for (uint8_t value : rest.band_writes) EXPECT_EQ(value & 0xC0, 0x80);
    }
}

struct TuneFault {
    const char* what;
    const char* kind;
    uint64_t offset;  // counted from the tune's first command
    size_t commands;  // what the tune sends in all
};

void PrintTo(const TuneFault& fault, std::ostream* out) { *out << fault.what << " fails (" << fault.kind << ")"; }

class DualConversionTuneFaultTest : public TunerTest,
                                    public ::testing::WithParamInterface<TuneFault> {};

TEST_P(DualConversionTuneFaultTest, AFailedStepFailsTheTuneWithoutFurtherTraffic) {
    const TuneFault& f = GetParam();
    TunerInstance* tuner = CreatedTuner();
    FaultCommand(f.kind, f.offset);
    EXPECT_EQ(TuneDualConversion(tuner, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              0u);
    EXPECT_EQ(Commands().size(), f.commands);
    // The instance survives: the next tune goes through.
    ClearFaults();
    EXPECT_EQ(TuneDualConversion(tuner, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              473972682u);
}

INSTANTIATE_TEST_SUITE_P(Steps, DualConversionTuneFaultTest,
                         ::testing::Values(TuneFault{"register 12 write", "error", 1, 2},
                                           TuneFault{"divider write", "error", 2, 2},
                                           TuneFault{"first status read", "error", 3, 3}),
                         [](const auto& info) { return std::to_string(info.param.offset); });

TEST_F(DualConversionDriverTest, ATransferBufferThatCannotBeHadFailsThatAccess) {
    TunerInstance* tuner = CreatedTuner();
    rig_.Machine().GetPool().FailAllocation(1);  // the buffer of the register 12 write
    EXPECT_EQ(TuneDualConversion(tuner, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              0u);
    rig_.Machine().GetPool().ResetFailures();
    EXPECT_EQ(Commands(), (Packets{TunerWrite({1, 0x6E, 0x69, 0x0D, 0xFC, 0x93})}));
}

TEST_F(DualConversionDriverTest, AFailedWriteStillStepsTheBandWhenOnlyLo2WasLocked) {
    // A VCO that cannot reach its band leaves the last status at LO2 locked, LO1 not.
    TunerInstance* tuner = CreatedTuner({.automatic_band_works = false, .needed_band = -1});
    EXPECT_EQ(TuneDualConversion(tuner, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              0u);
    EXPECT_EQ(tuner->Registers[6] & 0x88, 0x08);

    rig_.ClearTraffic();
    FaultCommand("error", 2);  // the divider write
    EXPECT_EQ(TuneDualConversion(tuner, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              0u);
    const Packets packets = Commands();
    ASSERT_GE(packets.size(), 4u);
    EXPECT_EQ(packets[2], TunerWrite({12, 0x7F, 0x80 | 30}));  // no lock wait, straight to steps
    EXPECT_EQ(packets[3], TunerRead(6, 1));
}

struct CreateFault {
    uint64_t offset;  // the failing command, counted from the creation's first
    size_t commands;  // what the creation sends in all
};

void PrintTo(const CreateFault& fault, std::ostream* out) {
    *out << "command " << fault.offset << " of " << fault.commands << " fails";
}

class DualConversionCreateFaultTest : public TunerTest,
                                      public ::testing::WithParamInterface<CreateFault> {};

TEST_P(DualConversionCreateFaultTest, AnyFailedAccessFailsTheCreationAndTheSlotIsReused) {
    const CreateFault& f = GetParam();
    UseDualConversion({});
    OpenTunerPath();
    FaultCommand("error", f.offset);
    EXPECT_EQ(CreateTuner(TUNER, Device()), nullptr);
    EXPECT_EQ(Commands().size(), f.commands);
    EXPECT_EQ(TunerSlotsInUse(), 1u);

    // The remains of the failed creation are never found.
    rig_.ClearTraffic();
    ClearFaults();
    TunerInstance* tuner = CreateTuner(TUNER, Device());
    ASSERT_NE(tuner, nullptr);
    EXPECT_EQ(TunerSlotsInUse(), 1u);
    EXPECT_EQ(Commands(), CreationPackets());
}

// 1 image, 2 read-back, 3 identity option, 4 clock up, 5 start, 6..21 clock cycles, 22 clock
// down, 23 completion read, 24 result read. A failed calibration write skips to the final clock
// down; every other failure lets the remaining steps run.
INSTANTIATE_TEST_SUITE_P(Steps, DualConversionCreateFaultTest,
                         ::testing::Values(CreateFault{1, 24}, CreateFault{2, 23},
                                           CreateFault{3, 24}, CreateFault{4, 5}, CreateFault{5, 6},
                                           CreateFault{6, 8}, CreateFault{7, 8},
                                           CreateFault{21, 22}, CreateFault{22, 22},
                                           CreateFault{23, 23}, CreateFault{24, 24}),
                         [](const auto& info) { return std::to_string(info.param.offset); });

TEST_F(DualConversionDriverTest, NoInstanceMeansNoTraffic) {
    // The remains of a creation that failed on its re-initialisation...
    TunerInstance* remains = CreatedTuner();
    FaultCommand("error", 1);
    ASSERT_EQ(CreateTuner(TUNER, Device()), nullptr);
    ClearFaults();
    // ... a record outside the table that looks like a slot, and none at all.
    TunerInstance outside{};
    outside.Self = &outside;
    outside.SlotMark = TUNER_SLOT_IN_USE;
    outside.Device = Device();
    outside.Address = TUNER;

    for (TunerInstance* instance : {remains, &outside, static_cast<TunerInstance*>(nullptr)}) {
        rig_.ClearTraffic();
        EXPECT_FALSE(FindTunerSlot(instance));
        EXPECT_EQ(
            TuneDualConversion(instance, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
            0u);
        EXPECT_FALSE(WaitForTunerLock(instance));
        EXPECT_FALSE(CalibrateIf1Filter(instance));
        SetTunerMode(instance, 3);
        EXPECT_TRUE(Commands().empty());
    }
}

TEST_F(DualConversionDriverTest, AFrequencyOutOfReachIsNotProgrammed) {
    TunerInstance* tuner = CreatedTuner();
    EXPECT_EQ(TuneDualConversion(tuner, 3000 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              0u);
    EXPECT_TRUE(Commands().empty());
}

// A second receiver with the same tuner at the same address gets a slot of its own; removing it
// frees the slot again.
TEST_F(DualConversionDriverTest, TwoReceiversEachKeepTheirOwnTuner) {
    TunerInstance* first = CreatedTuner();

    sim::ReceiverConfig config;
    config.front_end.tuner = sim::TunerKind::DualConversion;
    config.front_end.dual.if1_centre_hz = 1218e6;
    sim::Receiver receiver(config);
    sim::DualConversionTuner& chip = *receiver.Front().DualConversion();
    platform::PnpManager& pnp = rig_.Machine().Pnp();
    const int port = pnp.Plug(receiver);
    pnp.Settle();
    PDEVICE_OBJECT fdo = pnp.StartedDevice(port);
    ASSERT_NE(fdo, nullptr);
    PKSDEVICE device = &static_cast<platform::KsDeviceExtension*>(fdo->DeviceExtension)->device;

    WriteDemodRegister(device, DEMOD_0, TUNER_PATH_REGISTER, TUNER << 7);
    TunerInstance* second = CreateTuner(TUNER, device);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(TunerSlotsInUse(), 2u);
    EXPECT_TRUE(FindTunerSlot(first));
    EXPECT_EQ(first->Plan.If1Centre, 1220 * MHZ);
    EXPECT_EQ(second->Plan.If1Centre, 1218 * MHZ);

    EXPECT_NE(TuneDualConversion(first, 474 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              0u);
    EXPECT_NE(TuneDualConversion(second, 602 * MHZ, TUNER_IF1_NOMINAL, TUNER_IF2, TUNER_BANDWIDTH),
              0u);
    EXPECT_LT(std::abs(dual_->Output().rf_hz - 474e6), 50e3);
    EXPECT_LT(std::abs(chip.Output().rf_hz - 602e6), 50e3);
    EXPECT_TRUE(chip.Output().Delivers()) << chip.Output().problem;

    pnp.Unplug(port);
    pnp.Settle();
    EXPECT_EQ(TunerSlotsInUse(), 1u);
    EXPECT_TRUE(FindTunerSlot(first));
    EXPECT_FALSE(FindTunerSlot(second));
}

}  // namespace
}  // namespace vesk::test
