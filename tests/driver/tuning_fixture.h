// A started receiver under a sky of one multiplex, with its BDA filter open as an application
// opens it, for the tests of the node properties.
//
// On the air: one DVB-T multiplex at 506 MHz (8 MHz, 64-QAM, 2/3, 8K, 1/32), nothing elsewhere.
// The board is the usual one: one demodulator and the synthesiser tuner A, whose last frame tells
// what the tuner was programmed to (to within half its 166 2/3 kHz step). Registry values given
// to the fixture are written before the receiver is plugged in, so that Start reads them.
//
// Usage:
//
//     class MyTest : public vesk::test::TuningTest {};
//     TEST_F(MyTest, Something) {
//         Start();                                   // or Start({{REGION_VALUE, 1}, ...}, map)
//         EXPECT_EQ(SetNode(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY,
//                           TUNER_NODE, 506000), STATUS_SUCCESS);
//         EXPECT_NEAR(TunedKhz(), 506000, TUNER_STEP_KHZ / 2);
//         EXPECT_TRUE(Commands().empty());           // since the last ClearTraffic()
//     }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bdamedia.h"
#include "device/device_context.h"
#include "filter/filter.h"
#include "platform/registry/registry.h"
#include "sim/sky/sky.h"
#include "tests/driver/filter_fixture.h"
#include "tests/driver/wire_records.h"
#include "tests/support/open_filter.h"
#include "tests/support/registry_names.h"
#include "tests/support/rig.h"

namespace vesk::test {

constexpr ULONG MULTIPLEX_KHZ = 506000;
// The synthesiser tuner's step: a frame names its frequency to within half of it.
constexpr double TUNER_STEP_KHZ = 1000.0 / 6;
constexpr ULONG UNSET = static_cast<ULONG>(BDA_FREQUENCY_NOT_SET);

// One multiplex at MULTIPLEX_KHZ, loaded once from a region file written for the purpose (a sky
// never changes once loaded: every receiver may share it).
inline std::shared_ptr<const sim::Sky> OneMultiplexSky() {
    static const std::shared_ptr<const sim::Sky> sky = [] {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() /
            ("vesk-filter-test-" + std::to_string(::getpid()) + ".region");
        std::ofstream(path) << "[C25]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 506000000\n"
                               "\tBANDWIDTH_HZ = 8000000\n\tCODE_RATE_HP = 2/3\n"
                               "\tCODE_RATE_LP = NONE\n\tMODULATION = QAM/64\n"
                               "\tTRANSMISSION_MODE = 8K\n\tGUARD_INTERVAL = 1/32\n"
                               "\tHIERARCHY = NONE\n\tINVERSION = OFF\n";
        sim::LoadedSky loaded = sim::Sky::Load(path);
        std::filesystem::remove(path);
        EXPECT_TRUE(loaded.sky) << loaded.error;
        return loaded.sky ? std::make_shared<const sim::Sky>(std::move(*loaded.sky))
                          : std::make_shared<const sim::Sky>();
    }();
    return sky;
}

// A registry value of the driver's parameters (REG_DWORD).
struct Setting {
    std::u16string_view name;
    ULONG value;
};

class TuningTest : public ::testing::Test {
  protected:
    // Plugs the receiver in with the parameters and frequency map given (map values "0", "1",
    // ...; the count is written only when given), opens the filter and clears the traffic. A test
    // may start again for another case.
    void Start(std::vector<Setting> parameters = {}, std::vector<ULONG> map = {}) {
        // One machine at a time: the receiver of an earlier Start goes first.
        filter_.Close();
        rig_.reset();
        RigOptions options;
        options.receiver.front_end.sky = OneMultiplexSky();
        rig_ = std::make_unique<Rig>(std::move(options));
        platform::Registry& registry = rig_->Machine().GetRegistry();
        for (const Setting& setting : parameters) {
            ASSERT_EQ(registry.WriteValue(PARAMETERS_KEY, setting.name,
                                          platform::RegistryValue::Dword(setting.value)),
                      STATUS_SUCCESS);
        }
        for (size_t i = 0; i < map.size(); ++i) {
            ASSERT_EQ(registry.WriteValue(MAP_KEY, ToU16(std::to_string(i)),
                                          platform::RegistryValue::Dword(map[i])),
                      STATUS_SUCCESS);
        }
        rig_->Plug();
        ASSERT_NE(rig_->Device(), nullptr);
        ASSERT_EQ(OpenFilter(*rig_, &filter_), STATUS_SUCCESS);
        rig_->ClearTraffic();
    }

    static std::u16string ToU16(const std::string& text) { return {text.begin(), text.end()}; }

    DeviceContext* Context() { return GetDeviceContext(rig_->Device()); }

    // A request of one 32-bit value on a node, as a graph sends it.
    KsAnswer Get(const GUID& set, ULONG id, std::optional<ULONG> node) {
        return SendProperty(filter_, KSPROPERTY_TYPE_GET, set, id, node, Bytes(sizeof(ULONG), 0xCC),
                            {});
    }
    NTSTATUS SetNode(const GUID& set, ULONG id, ULONG node, ULONG value) {
        const KsAnswer answer =
            SendProperty(filter_, KSPROPERTY_TYPE_SET, set, id, node, Le32({value}), {});
        EXPECT_EQ(answer.returned, 0u) << "a set writes no data";
        return answer.status;
    }
    // The value a get answers; the test fails unless it succeeds with 4 bytes.
    ULONG GetNode(const GUID& set, ULONG id, ULONG node) {
        const KsAnswer answer = Get(set, id, node);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.returned, sizeof(ULONG));
        return Read32(answer.data, 0);
    }

    NTSTATUS SetFrequency(ULONG khz) {
        return SetNode(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY,
                       TUNER_NODE, khz);
    }
    ULONG Frequency() {
        return GetNode(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY,
                       TUNER_NODE);
    }
    NTSTATUS SetBandwidth(ULONG mhz) {
        return SetNode(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_BANDWIDTH,
                       TUNER_NODE, mhz);
    }
    ULONG Locked(ULONG node = TUNER_NODE) {
        return GetNode(KSPROPSETID_BdaSignalStats, KSPROPERTY_BDA_SIGNAL_LOCKED, node);
    }
    // The private switch of the region rules (its value follows the request header).
    NTSTATUS SetRegionMapping(ULONG value) {
        return SendProperty(filter_, KSPROPERTY_TYPE_SET, KSPROPSETID_TunerPrivate,
                            KSPROPERTY_TUNERPRIVATE_REGION_MAPPING, std::nullopt,
                            Bytes(sizeof(ULONG), 0), Le32({value}))
            .status;
    }

    // What the tuner was last programmed to, kHz; 0 when it never was.
    double TunedKhz() {
        const auto frame = rig_->Receiver().Front().Synth()->LastFrame();
        return frame ? frame->rf_hz / 1000 : 0;
    }
    uint64_t TunerFrames() { return rig_->Receiver().Front().Synth()->FramesTaken(); }
    // The bridge commands since the last ClearTraffic().
    Packets Commands() { return vesk::test::Commands(DriverRecords(rig_->Traffic())); }
    // Whether those commands started a demodulator search (a tune sequence ran).
    bool SearchStarted() {
        for (const Bytes& packet : Commands()) {
            // A register write of 0x0005 with the start-search bit: 03 addr 00 05 hi lo.
            if (packet.size() == 6 && packet[0] == 0x03 && packet[2] == 0x00 &&
                packet[3] == 0x05 && (packet[4] & 0x01) != 0) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<Rig> rig_;
    platform::UserFile filter_;  // closed before the rig goes
};

}  // namespace vesk::test
