// The complete tune against the simulated sky: every multiplex of a real region file locks with
// exactly its parameters detected, nothing between them or on DVB-T2 does, and the tune ends
// either way; weak, noisy and off-frequency receivers; the rate correction that a tune measures;
// three demodulators in a chain; two receivers tuning at once.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "demod/demod.h"
#include "device/device_context.h"
#include "platform/clock/clock.h"
#include "platform/clock/machine_thread.h"
#include "platform/ks/ks_internal.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/sky/sky.h"
#include "tests/driver/demod_fixture.h"
#include "tests/support/rig.h"

namespace vesk::test {
namespace {

constexpr uint64_t SECOND_NS = 1'000'000'000;

std::shared_ptr<const sim::Sky> LoadSky(const std::string& region,
                                        const std::string& overlay_text = {}) {
    std::filesystem::path overlay;
    if (!overlay_text.empty()) {
        overlay = std::filesystem::temp_directory_path() /
                  ("vesk-sky-test-" + std::to_string(::getpid()) + ".sky-overlay");
        std::ofstream(overlay) << overlay_text;
    }
    sim::LoadedSky loaded =
        sim::Sky::Load(sim::Sky::DefaultRegionPath().parent_path() / region, overlay);
    if (!overlay.empty()) std::filesystem::remove(overlay);
    EXPECT_TRUE(loaded.sky) << loaded.error;
    return loaded.sky ? std::make_shared<const sim::Sky>(std::move(*loaded.sky))
                      : std::make_shared<const sim::Sky>();
}

RigOptions UnderSky(std::shared_ptr<const sim::Sky> sky, size_t demodulators = 1) {
    RigOptions options;
    options.receiver.front_end.sky = std::move(sky);
    options.receiver.front_end.demodulators.resize(demodulators);
    return options;
}

// What a tune records for a multiplex, in the demodulator's TPS codes: constellation QPSK 0,
// 16-QAM 1, 64-QAM 2; code rates 1/2 0 to 7/8 4 (none 0); guard 1/32 0 to 1/4 3; 8K 1; hierarchy
// alpha 1, 2, 4 as 1, 2, 3; the usual spectrum selects 1.
ChannelSettings Expected(const sim::Transmitter& tx) {
    auto rate = [](sim::CodeRate r) -> SHORT {
        switch (r) {
            case sim::CodeRate::R1_2:
                return 0;
            case sim::CodeRate::R2_3:
                return 1;
            case sim::CodeRate::R3_4:
                return 2;
            case sim::CodeRate::R5_6:
                return 3;
            case sim::CodeRate::R7_8:
                return 4;
            default:
                return 0;
        }
    };
    const SHORT constellation = tx.constellation == sim::Constellation::Qpsk    ? 0
                                : tx.constellation == sim::Constellation::Qam16 ? 1
                                                                                : 2;
    const SHORT guard = tx.guard == sim::GuardInterval::G1_32   ? 0
                        : tx.guard == sim::GuardInterval::G1_16 ? 1
                        : tx.guard == sim::GuardInterval::G1_8  ? 2
                                                                : 3;
    const SHORT hierarchy = tx.hierarchy == sim::Hierarchy::Alpha1   ? 1
                            : tx.hierarchy == sim::Hierarchy::Alpha2 ? 2
                            : tx.hierarchy == sim::Hierarchy::Alpha4 ? 3
                                                                     : 0;
    return {static_cast<ULONG>(tx.frequency_hz / 1000),
            static_cast<USHORT>(tx.bandwidth_hz / 1000000),
            rate(tx.code_rate_hp),
            tx.hierarchy != sim::Hierarchy::None ? rate(tx.code_rate_lp) : SHORT{0},
            static_cast<SHORT>(tx.mode == sim::TransmissionMode::K8 ? 1 : 0),
            guard,
            static_cast<SHORT>(tx.inverted ? 0 : 1),
            constellation,
            static_cast<SHORT>(hierarchy != 0 ? 1 : 0),
            -1,
            hierarchy};
}

class SkyTest : public ::testing::Test {
  protected:
    void Start(RigOptions options) {
        rig_ = std::make_unique<Rig>(std::move(options));
        rig_->Plug();
        ASSERT_NE(rig_->Device(), nullptr);
    }
    DeviceContext* Context() { return GetDeviceContext(rig_->Device()); }
    uint64_t NowNs() { return rig_->Machine().GetClock().NowNs(); }
    // One complete tune; how long it took on the bus clock.
    uint64_t Tune(ULONG khz, USHORT bandwidth) {
        Context()->Frequency = khz;
        Context()->Bandwidth = bandwidth;
        const uint64_t start = NowNs();
        TuneSequence(rig_->Device());
        return NowNs() - start;
    }
    bool Locked() { return Context()->LastChannel.FftMode >= 0; }

    std::unique_ptr<Rig> rig_;
};

// A region file of our own with what the installed ones lack: 2K, an inverted spectrum, a
// hierarchical multiplex with its low-priority code rate, 6 MHz, the other guard intervals.
std::filesystem::path WriteVariedRegion() {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("vesk-sky-test-" + std::to_string(::getpid()) + ".region");
    std::ofstream file(path);
    auto entry = [&](const char* name, const char* hz, const char* bandwidth, const char* hp,
                     const char* lp, const char* modulation, const char* mode, const char* guard,
                     const char* hierarchy, const char* inversion) {
        file << "[" << name << "]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = " << hz
             << "\n\tBANDWIDTH_HZ = " << bandwidth << "\n\tCODE_RATE_HP = " << hp
             << "\n\tCODE_RATE_LP = " << lp << "\n\tMODULATION = " << modulation
             << "\n\tTRANSMISSION_MODE = " << mode << "\n\tGUARD_INTERVAL = " << guard
             << "\n\tHIERARCHY = " << hierarchy << "\n\tINVERSION = " << inversion << "\n\n";
    };
    entry("2K inverted", "522000000", "8000000", "1/2", "NONE", "QAM/16", "2K", "1/16", "NONE",
          "ON");
    entry("hierarchical", "538000000", "8000000", "1/2", "3/4", "QAM/64", "8K", "1/8", "2", "OFF");
    entry("6 MHz", "602000000", "6000000", "7/8", "NONE", "QPSK", "2K", "1/4", "NONE", "OFF");
    entry("5/6", "690000000", "7000000", "5/6", "NONE", "QAM/64", "8K", "1/4", "NONE", "ON");
    return path;
}

// Every multiplex of the file locks with exactly its parameters; the middle of every gap between
// two multiplexes and every DVB-T2 multiplex does not, and those tunes end in bounded time too.
TEST_F(SkyTest, ARegionFileTunesAsItsMultiplexesAre) {
    const std::filesystem::path varied = WriteVariedRegion();
    for (const std::string& region :
         {std::string("uk-CrystalPalace"), std::string("au-Sydney"), varied.string()}) {
        SCOPED_TRACE(region);
        std::shared_ptr<const sim::Sky> sky = LoadSky(region);
        Start(UnderSky(sky));
        const auto transmitters = sky->Transmitters();
        ASSERT_FALSE(transmitters.empty());
        for (size_t i = 0; i < transmitters.size(); ++i) {
            const sim::Transmitter& tx = transmitters[i];
            SCOPED_TRACE(tx.name);
            const auto bandwidth = static_cast<USHORT>(tx.bandwidth_hz / 1000000);
            const uint64_t took = Tune(static_cast<ULONG>(tx.frequency_hz / 1000), bandwidth);
            EXPECT_LT(took, 2 * SECOND_NS);
            if (tx.system == sim::DeliverySystem::DvbT) {
                ExpectSettings(Context()->LastChannel, Expected(tx));
            } else {
                EXPECT_FALSE(Locked());
                ExpectSettings(Context()->LastChannel,
                               Automatic(static_cast<ULONG>(tx.frequency_hz / 1000), bandwidth));
            }
            if (i + 1 < transmitters.size()) {
                const uint64_t gap = (tx.frequency_hz + transmitters[i + 1].frequency_hz) / 2;
                if (transmitters[i + 1].frequency_hz - tx.frequency_hz < 2'000'000) continue;
                EXPECT_LT(Tune(static_cast<ULONG>(gap / 1000), bandwidth), 2 * SECOND_NS);
                EXPECT_FALSE(Locked()) << "at " << gap << " Hz";
            }
        }
        EXPECT_TRUE(rig_->Receiver().Refusals().empty());
        rig_.reset();
    }
    std::filesystem::remove(varied);
}

// The overlay makes weak, noisy and unlockable channels; a crystal off by 50 ppm is corrected by
// the first tune's measurement, and a tune on an empty channel adds nothing to the correction.
TEST_F(SkyTest, LevelNoiseAndCrystalDecideWhatLocks) {
    struct Case {
        const char* overlay;
        bool locks;
    };
    const Case cases[] = {
        {"[490000000]\nlevel-dbm = -97\n", false},  // below the demodulator's sensitivity
        {"[490000000]\nlevel-dbm = -80\n", true},   // weak, yet enough C/N for 64-QAM 2/3
        {"[490000000]\ncn-db = 11\n", false},       // 64-QAM 2/3 needs about 16.5 dB
        {"[490000000]\ncn-db = 15\n", true},        // a little short of it: locks, with errors
        {"crystal-offset-ppm = 300\n", false},      // beyond what the sampling loop can pull in
        {"crystal-offset-ppm = 50\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overlay);
        Start(UnderSky(LoadSky("uk-CrystalPalace", c.overlay)));
        Tune(490000, 8);
        EXPECT_EQ(Locked(), c.locks);
        rig_.reset();
    }

    // 50 ppm in 2^-23 of the nominal word is 419; in 8K one offset unit is one such unit.
    Start(UnderSky(LoadSky("uk-CrystalPalace", "crystal-offset-ppm = 50\n")));
    Tune(490000, 8);
    ASSERT_TRUE(Locked());
    EXPECT_NEAR(Context()->RateCorrection, 419, 1);
    Tune(498000, 8);  // nothing on the air there: the offset register holds noise
    EXPECT_FALSE(Locked());
    EXPECT_NEAR(Context()->RateCorrection, 419, 1);
    Tune(506000, 8);
    EXPECT_TRUE(Locked());
    EXPECT_NEAR(Context()->RateCorrection, 419, 1);
}

// Three demodulators with diversity: the address list gives out the power-on address first, so the
// chip given 0x18 still answers there beside the next one. The bus shows the collision, and the
// next assignment moves both chips to 0x16: the start configuration (one demodulator) never does
// this, and a chain of three would need another address list.
TEST_F(SkyTest, AChainOfThreeGivenThePowerOnAddressFirstCollides) {
    Start(UnderSky(LoadSky("uk-CrystalPalace"), 3));
    rig_->ExpectRefusals();
    rig_->Receiver().ClearRefusals();
    DeviceContext* context = Context();
    context->DemodCount = 3;
    // The supply comes on again: every chip is back at the power-on address.
    BridgePowerDown(rig_->Device());
    BridgePowerUp(rig_->Device());
    EXPECT_EQ(InitializeDemodulators(rig_->Device(), 1), 0u);
    sim::FrontEnd& chips = rig_->Receiver().Front();
    EXPECT_EQ(chips.Demod(0).AssignedAddress(), 0x16);
    EXPECT_EQ(chips.Demod(1).AssignedAddress(), 0x16);
    EXPECT_EQ(chips.Demod(2).AssignedAddress(), 0x14);
    const auto refusals = rig_->Receiver().Refusals();
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals.front().what,
              "address 19: 2 chips drove the read at once (a bus collision)");
}

// Two receivers on one machine tune at the same time, each on its own thread, and both lock.
TEST_F(SkyTest, TwoReceiversTuneInParallel) {
    std::shared_ptr<const sim::Sky> sky = LoadSky("uk-CrystalPalace");
    Start(UnderSky(sky));
    sim::ReceiverConfig config;
    config.serial = "VSK000000002";
    config.front_end.sky = sky;
    sim::Receiver second(config);
    platform::PnpManager& pnp = rig_->Machine().Pnp();
    const int port = pnp.Plug(second);
    pnp.Settle();
    PDEVICE_OBJECT fdo = pnp.StartedDevice(port);
    ASSERT_NE(fdo, nullptr);
    PKSDEVICE other = &static_cast<platform::KsDeviceExtension*>(fdo->DeviceExtension)->device;

    Context()->Frequency = 490000;
    GetDeviceContext(other)->Frequency = 586000;
    {
        platform::MachineThread first(rig_->Machine().GetClock(),
                                      [&] { TuneSequence(rig_->Device()); });
        platform::MachineThread parallel(rig_->Machine().GetClock(), [&] { TuneSequence(other); });
        first.Join();
        parallel.Join();
    }
    EXPECT_EQ(Context()->LastChannel.Constellation, 2);                // 64-QAM
    EXPECT_EQ(GetDeviceContext(other)->LastChannel.Constellation, 0);  // QPSK
    pnp.Unplug(port);
    pnp.Settle();
}

}  // namespace
}  // namespace vesk::test
