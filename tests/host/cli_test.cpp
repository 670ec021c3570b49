// The command line: what it accepts and refuses, and what `vesk info` tells of a receiver's start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/info.h"
#include "host/options.h"
#include "host/session.h"

namespace vesk::host {
namespace {

struct OptionCase {
    std::vector<std::string> arguments;
    std::string error;  // empty: accepted
};

class OptionParsing : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionParsing, AreAcceptedOrRefusedWithAReason) {
    ParseResult result = ParseOptions(GetParam().arguments);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(result.options.has_value()) << result.error;
    } else {
        EXPECT_FALSE(result.options.has_value());
        EXPECT_NE(result.error.find(GetParam().error), std::string::npos) << result.error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionParsing,
    ::testing::Values(
        OptionCase{{"info"}, ""},
        OptionCase{{"--json", "--sim-id", "1234:abcd", "--sim-serial", "", "info"}, ""},
        OptionCase{{"info", "--sim-fault", "no-reply@2", "--sim-full-speed", "--sim-warm"}, ""},
        OptionCase{{}, "no command"}, OptionCase{{"scan"}, "unknown command 'scan'"},
        OptionCase{{"info", "--frobnicate"}, "unknown option '--frobnicate'"},
        OptionCase{{"info", "--sim-id", "12345:0001"}, "--sim-id"},
        OptionCase{{"info", "--sim-id", "zz:01"}, "--sim-id"},
        OptionCase{{"info", "--registry"}, "--registry needs a file name"},
        OptionCase{{"info", "--sim-serial", std::string(127, 'x')}, "at most 126"},
        OptionCase{{"info", "extra"}, "unexpected argument 'extra'"},
        OptionCase{{"info", "--sim-fault", "refuse@4", "--sim-eeprom", "stick.bin"}, ""},
        OptionCase{{"info", "--sim-fault", "refuse"}, "refuse needs @N"},
        OptionCase{{"info", "--sim-fault", "refuse@0"}, "refuse needs @N"},
        OptionCase{{"--help"}, "help"}));

class Info : public ::testing::Test {
  protected:
    vesk::host::Options MakeOptions(std::vector<std::string> arguments) {
        arguments.push_back("--registry");
        arguments.push_back(registry_.string());
        arguments.push_back("info");
        return *ParseOptions(arguments).options;
    }
    std::filesystem::path registry_ = std::filesystem::path(::testing::TempDir()) /
                                      ("vesk-" + std::to_string(::getpid()) + ".reg");
    void TearDown() override { std::filesystem::remove(registry_); }
};

bool Says(const InfoFacts& facts, const std::string& text) {
    return std::any_of(facts.story.begin(), facts.story.end(), [&](const StoryLine& line) {
        return line.text.find(text) != std::string::npos;
    });
}

TEST_F(Info, TellsTheColdStartAndTheFacts) {
    Session session(MakeOptions({}));
    ASSERT_EQ(session.Error(), "");
    session.PlugAndSettle();
    InfoFacts facts = GatherInfo(session);
    EXPECT_EQ(session.Finish(), "");
    EXPECT_TRUE(facts.started);
    EXPECT_TRUE(Says(facts, "the bridge is cold: its interface has no endpoints"));
    EXPECT_TRUE(Says(
        facts, "loaded the 8192-byte bridge program in 16 chunks, then the restart writes 01 00"));
    EXPECT_TRUE(Says(facts, "the receiver dropped off the bus"));
    EXPECT_TRUE(Says(facts, "the bridge is warm: its interface has 4 endpoints"));
    EXPECT_EQ(facts.high_speed, true);
    EXPECT_EQ(facts.read_queue_depth, 20u);
    EXPECT_EQ(facts.region, 0u);
    ASSERT_TRUE(facts.bridge_status.has_value());
    EXPECT_EQ((*facts.bridge_status)[0], 0x02);  // the program runs
    // The registry was written back as a hive would be.
    EXPECT_TRUE(std::filesystem::exists(registry_));
    std::string json = RenderInfoJson(facts);
    EXPECT_NE(json.find("\"read_queue_depth\": 20"), std::string::npos) << json;
}

TEST_F(Info, AFullSpeedReceiverKeepsOneRead) {
    Session session(MakeOptions({"--sim-warm", "--sim-full-speed"}));
    session.PlugAndSettle();
    InfoFacts facts = GatherInfo(session);
    EXPECT_EQ(session.Finish(), "");
    EXPECT_EQ(facts.high_speed, false);
    EXPECT_EQ(facts.read_queue_depth, 1u);
}

TEST_F(Info, ABadRegistryFileIsReportedAndLeftAlone) {
    {
        std::ofstream file(registry_);
        file << "not a registry file\n";
    }
    Session session(MakeOptions({}));
    EXPECT_NE(session.Error().find(":1:"), std::string::npos) << session.Error();
    std::ifstream file(registry_);
    std::string first;
    std::getline(file, first);
    EXPECT_EQ(first, "not a registry file");
}

TEST_F(Info, ARefusedUrbIsToldInTheStory) {
    Session session(MakeOptions({"--sim-warm", "--sim-fault", "refuse@1"}));
    session.PlugAndSettle();
    InfoFacts facts = GatherInfo(session);
    EXPECT_EQ(session.Finish(), "");
    // The first URB is the device descriptor: without it no configuration is selected.
    EXPECT_TRUE(Says(facts,
                     "the bus refused a URB at submission (function 0x000B, endpoint 0x80): "
                     "STATUS_INSUFFICIENT_RESOURCES"));
    EXPECT_FALSE(facts.started);
}

TEST_F(Info, ABadFaultIsRefusedBeforeAnythingStarts) {
    Session session(MakeOptions({"--sim-fault", "vanish@x"}));
    EXPECT_NE(session.Error().find("--sim-fault"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(registry_));
}

}  // namespace
}  // namespace vesk::host
