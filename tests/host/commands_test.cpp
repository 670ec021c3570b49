// The commands that talk to the receiver's filter, run as a person runs them: the arguments they
// take and refuse, and what each says of a receiver under the default sky (uk-CrystalPalace).
#include "host/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/cli.h"
#include "host/graph.h"
#include "host/options.h"
#include "host/session.h"
#include "tests/host/vesk_run.h"

namespace vesk::host {
namespace {

// ---------------------------------------------------------------------------------------------
// Arguments.

struct FrequencyCase {
    const char* text;
    uint32_t khz;  // 0: refused
};

class Frequencies : public ::testing::TestWithParam<FrequencyCase> {};

TEST_P(Frequencies, TakeAUnitAndComeToWholeKilohertz) {
    std::string error;
    const std::optional<uint32_t> khz = ParseFrequency(GetParam().text, &error);
    if (GetParam().khz == 0) {
        EXPECT_FALSE(khz.has_value()) << *khz;
        EXPECT_NE(error.find(GetParam().text), std::string::npos) << error;
    } else {
        EXPECT_EQ(khz, GetParam().khz) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Frequencies,
    ::testing::Values(FrequencyCase{"586MHz", 586000}, FrequencyCase{"586mhz", 586000},
                      FrequencyCase{"586.166MHz", 586166}, FrequencyCase{"529.833MHz", 529833},
                      FrequencyCase{"586000kHz", 586000}, FrequencyCase{"586000000", 586000},
                      FrequencyCase{"586000000Hz", 586000}, FrequencyCase{"0.5MHz", 500},
                      FrequencyCase{"4294967294kHz", 4294967294u},
                      // Not whole kHz, no number, no known unit, the property's reserved values.
                      FrequencyCase{"586.1665MHz", 0}, FrequencyCase{"586000500", 0},
                      FrequencyCase{"586", 0}, FrequencyCase{"586GHz", 0},
                      FrequencyCase{"586 MHz", 0}, FrequencyCase{"MHz", 0},
                      FrequencyCase{"586.MHz", 0}, FrequencyCase{"5.8.6MHz", 0},
                      FrequencyCase{"-586MHz", 0}, FrequencyCase{"0MHz", 0},
                      FrequencyCase{"4294967295kHz", 0}, FrequencyCase{"99999999999999MHz", 0}));

TEST(PidArguments, AMapOfMoreThan32AreRefused) {
    std::vector<std::string> arguments = {"pids", "map"};
    for (int pid = 0; pid < 33; ++pid) arguments.push_back(std::to_string(pid));
    EXPECT_NE(ParseOptions(arguments).error.find("at most 32 PIDs"), std::string::npos);
    arguments.pop_back();
    EXPECT_EQ(ParseOptions(arguments).action, ParseResult::Action::Run);
}

// ---------------------------------------------------------------------------------------------
// Runs against the simulated receiver.

class Commands : public ::testing::Test {
  protected:
    // vesk with the test's own registry file and a receiver that already runs its program.
    VeskRun Vesk(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--registry", registry_.string(), "--sim-warm"});
        return RunCaptured(arguments);
    }
    void TearDown() override {
        std::filesystem::remove(registry_);
        std::filesystem::remove(eeprom_);
    }
    const std::string stem_ = ::testing::TempDir() + "vesk-commands-" + std::to_string(::getpid());
    std::filesystem::path registry_ = stem_ + ".reg";
    std::filesystem::path eeprom_ = stem_ + ".eeprom";
};

TEST_F(Commands, TopologyShowsTheFilterAsAGraphSeesIt) {
    const VeskRun run = Vesk({"topology", "--json"});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const nlohmann::json json = run.Json();
    EXPECT_EQ(json["categories"][0]["name"], "KSCATEGORY_BDA_RECEIVER_COMPONENT");
    EXPECT_EQ(json["categories"][1]["name"], "KSCATEGORY_BDA_NETWORK_TUNER");
    ASSERT_EQ(json["pins"].size(), 2u);
    EXPECT_EQ(json["pins"][0]["data_flow"], "in");
    EXPECT_EQ(json["pins"][0]["instances_necessary"], 0);
    EXPECT_EQ(json["pins"][1]["data_flow"], "out");
    EXPECT_EQ(json["pins"][1]["instances_necessary"], 1);
    EXPECT_EQ(json["pins"][1]["category"]["name"], "PINNAME_BDA_TRANSPORT");
    EXPECT_EQ(json["pins"][1]["data_ranges"][0]["transport"]["frame_size"], 39480);
    ASSERT_EQ(json["nodes"].size(), 3u);
    EXPECT_EQ(json["nodes"][0]["type"]["name"], "KSNODE_BDA_RF_TUNER");
    EXPECT_EQ(json["nodes"][1]["type"]["name"], "KSNODE_BDA_COFDM_DEMODULATOR");
    EXPECT_EQ(json["nodes"][2]["type"]["name"], "KSNODE_BDA_PID_FILTER");
    EXPECT_EQ(json["nodes"][2]["property_sets"][0]["name"], "KSPROPSETID_BdaPIDFilter");
    // The joint after the tuner node: the tuner is controlled from the input pin, the rest from
    // the output pin.
    EXPECT_EQ(json["nodes"][0]["controlling_pin"], 0);
    EXPECT_EQ(json["nodes"][1]["controlling_pin"], 1);
    EXPECT_EQ(json["nodes"][2]["controlling_pin"], 1);
    const nlohmann::json connections = nlohmann::json::parse(R"([
        {"from_node": "filter", "from_pin": 0, "to_node": 0, "to_pin": 1},
        {"from_node": 0, "from_pin": 0, "to_node": 1, "to_pin": 1},
        {"from_node": 1, "from_pin": 0, "to_node": 2, "to_pin": 1},
        {"from_node": 2, "from_pin": 0, "to_node": "filter", "to_pin": 1}])");
    EXPECT_EQ(json["connections"], connections);
    EXPECT_EQ(json["not_answered"], nlohmann::json::array());

    const VeskRun text = Vesk({"topology"});
    EXPECT_NE(text.out.find("Node 1 KSNODE_BDA_COFDM_DEMODULATOR"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("filter pin 0 -> node 0 pin 1"), std::string::npos) << text.out;
}

// C35 of Crystal Palace: 586 MHz, QPSK, code rate 3/4, 8K, guard 1/32.
TEST_F(Commands, TuneToAMultiplexLocksAndTellsItsParameters) {
    const VeskRun run = Vesk({"tune", "586MHz", "--json"});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const nlohmann::json json = run.Json();
    EXPECT_EQ(json["command"], "tune");
    EXPECT_EQ(json["requested_khz"], 586000);
    EXPECT_EQ(json["frequency_khz"], 586000);
    EXPECT_EQ(json["bandwidth_mhz"], 8);
    EXPECT_EQ(json["signal"]["locked"], true);
    EXPECT_EQ(json["signal"]["present"], true);
    EXPECT_GT(json["signal"]["quality"].get<int>(), 0);
    EXPECT_GE(json["signal"]["strength"].get<int>(), 50);
    // A tune waits at least its settle of 400 ms on the machine's clock.
    EXPECT_GE(json["tune_time_s"].get<double>(), 0.4);
    const nlohmann::json& channel = json["last_channel"];
    EXPECT_EQ(channel["frequency_khz"], 586000);
    EXPECT_EQ(channel["bandwidth_mhz"], 8);
    EXPECT_EQ(channel["constellation"], (nlohmann::json{{"code", 0}, {"name", "QPSK"}}));
    EXPECT_EQ(channel["hp_code_rate"], (nlohmann::json{{"code", 2}, {"name", "3/4"}}));
    EXPECT_EQ(channel["fft_mode"], (nlohmann::json{{"code", 1}, {"name", "8K"}}));
    EXPECT_EQ(channel["guard"], (nlohmann::json{{"code", 0}, {"name", "1/32"}}));
    EXPECT_EQ(channel["priority"]["code"], -1);
    // The demodulator node holds what a graph set, or the defaults: nothing set here.
    EXPECT_EQ(json["demodulator_node"]["modulation"],
              (nlohmann::json{{"code", 3}, {"name", "64-QAM"}}));

    const VeskRun text = Vesk({"tune", "586.000MHz"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("locked, strength"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("constellation QPSK (0)"), std::string::npos) << text.out;
}

// Between multiplexes nothing locks: the tune is reported and the exit status says so. With the
// region rules off the receiver settles for 1 ms only.
TEST_F(Commands, TuneWithoutAMultiplexDoesNotLock) {
    const VeskRun on = Vesk({"tune", "600MHz", "--json"});
    EXPECT_EQ(on.status, 1) << on.err;
    EXPECT_EQ(on.err, "");
    const nlohmann::json json = on.Json();
    EXPECT_EQ(json["signal"]["locked"], false);
    EXPECT_EQ(json["last_channel"]["constellation"]["name"], "not detected");

    const VeskRun off = Vesk({"tune", "600MHz", "--region-mapping", "off", "--json"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.Json()["region_mapping"], false);
    EXPECT_LT(off.Json()["tune_time_s"].get<double>() + 0.39, json["tune_time_s"].get<double>());
}

TEST_F(Commands, StatusWatchesOneVirtualSecondApart) {
    const VeskRun run = Vesk({"status", "586MHz", "--watch", "3", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json readings = run.Json()["readings"];
    ASSERT_EQ(readings.size(), 3u);
    for (size_t i = 1; i < readings.size(); ++i) {
        EXPECT_NEAR(readings[i]["time_s"].get<double>() - readings[i - 1]["time_s"].get<double>(),
                    1.0, 0.05);
        EXPECT_EQ(readings[i]["locked"], true);
    }
    // Right after start the receiver sits on its parking frequency, where nothing is on the air.
    const VeskRun idle = Vesk({"status"});
    EXPECT_EQ(idle.status, 0) << idle.err;
    EXPECT_NE(idle.out.find("124530 kHz"), std::string::npos) << idle.out;
    EXPECT_NE(idle.out.find("not locked"), std::string::npos) << idle.out;
}

// A written byte is in the EEPROM image the next run loads.
TEST_F(Commands, EepromWriteIsThereOnTheNextRun) {
    const VeskRun write =
        Vesk({"eeprom", "write", "0x0123", "0x5A", "0x41", "--sim-eeprom", eeprom_.string()});
    ASSERT_EQ(write.status, 0) << write.err << write.out;
    EXPECT_NE(write.out.find("00000123: 5a41"), std::string::npos) << write.out;

    const VeskRun read = Vesk({"eeprom", "read", "0x0120", "8", "--sim-eeprom", eeprom_.string()});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "00000120: ffff ff5a 41ff ffff                      ...ZA...\n");
    const VeskRun json =
        Vesk({"eeprom", "read", "0x0123", "2", "--json", "--sim-eeprom", eeprom_.string()});
    EXPECT_EQ(json.Json()["bytes"], (nlohmann::json{0x5A, 0x41}));
}

TEST_F(Commands, RegReadsTheDemodulatorsIdentity) {
    const VeskRun run = Vesk({"reg", "read", "0x0401", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.Json()["value"], 0x01B3);
    EXPECT_EQ(Vesk({"reg", "read", "1025"}).out, "0x0401 = 0x01B3\n");
}

// The poke goes to the demodulator's address as one bridge write: 03, address, register, value.
TEST_F(Commands, RegWriteIsOnePokeOnTheWire) {
    Options options = *ParseOptions({"reg", "write", "0x00CE", "0x002E", "--sim-warm", "--registry",
                                     registry_.string()})
                           .options;
    Session session(options);
    ASSERT_EQ(session.Error(), "");
    session.PlugAndSettle();
    Graph graph;
    ASSERT_EQ(Graph::Open(session.Machine(), &graph), "");
    const size_t before = session.Traffic().size();
    const Report report = RunReg(graph, options);
    EXPECT_TRUE(report.done) << report.error;
    EXPECT_EQ(report.text, "0x00CE <- 0x002E\n");
    std::vector<std::vector<uint8_t>> commands;
    const std::vector<platform::UrbRecord> traffic = session.Traffic();
    for (size_t i = before; i < traffic.size(); ++i) {
        const platform::UrbRecord& urb = traffic[i];
        if (urb.kind == platform::UrbRecord::Kind::Bulk && !urb.in) commands.push_back(urb.data);
    }
    EXPECT_EQ(commands, (std::vector<std::vector<uint8_t>>{{0x03, 0x14, 0x00, 0xCE, 0x00, 0x2E}}));
    graph.Close();
    EXPECT_EQ(session.Finish(), "");
}

TEST_F(Commands, PidsAreMappedAndListedWithinTheRun) {
    const VeskRun map = Vesk({"pids", "map", "0", "0x100", "0x101", "--json"});
    ASSERT_EQ(map.status, 0) << map.err;
    EXPECT_EQ(map.Json()["mapped"], (nlohmann::json{0, 256, 257}));
    EXPECT_EQ(map.Json()["pid_filter_enabled"], true);
    // A new run opens a new filter, with nothing mapped.
    const VeskRun list = Vesk({"pids", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "mapped: none\nhardware PID filter: off at the next run\n");
    const VeskRun unmap = Vesk({"pids", "unmap", "17"});
    EXPECT_EQ(unmap.status, 0) << unmap.err;
    EXPECT_NE(unmap.out.find("unmapped 17\n"), std::string::npos) << unmap.out;
}

// The first start registers the receiver's interfaces through the filter factory, and the
// registry keeps them; the next start finds the receiver-component interface and publishes the
// serial identity under it.
TEST_F(Commands, InfoTwiceShowsTheIdentityWritten) {
    const VeskRun first = Vesk({"info", "--json"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.Json()["values_written"], nlohmann::json::array());
    const VeskRun second = Vesk({"info", "--json"});
    ASSERT_EQ(second.status, 0) << second.err;
    const nlohmann::json written = second.Json()["values_written"];
    ASSERT_EQ(written.size(), 1u) << second.out;
    EXPECT_TRUE(written[0]["key"].get<std::string>().ends_with("\\Capabilities"));
    EXPECT_EQ(written[0]["name"], "{2d7e9965-d630-4b0c-a98e-66dc47b6399a}");
}

}  // namespace
}  // namespace vesk::host
