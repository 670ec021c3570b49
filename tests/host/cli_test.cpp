// The command line: what it accepts and refuses, and what `vesk info` tells of a receiver's start.
#include "host/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "host/bridge_log.h"
#include "host/info.h"
#include "host/options.h"
#include "host/session.h"
#include "platform/registry/device_interfaces.h"
#include "tests/host/vesk_run.h"
#include "usb.h"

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
        EXPECT_EQ(result.action, ParseResult::Action::Run);
        EXPECT_TRUE(result.options.has_value()) << result.error;
    } else {
        EXPECT_EQ(result.action, ParseResult::Action::UsageError);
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
        OptionCase{{"frobnicate"}, "unknown command 'frobnicate'"},
        OptionCase{{"info", "--frobnicate"}, "unknown option '--frobnicate'"},
        OptionCase{{"info", "--sim-id", "12345:0001"}, "--sim-id"},
        OptionCase{{"info", "--sim-id", "zz:01"}, "--sim-id"},
        OptionCase{{"info", "--registry"}, "--registry needs a file name"},
        OptionCase{{"info", "--sim-serial", std::string(127, 'x')}, "at most 126"},
        OptionCase{{"info", "extra"}, "unexpected argument 'extra'"},
        OptionCase{{"info", "--sim-fault", "refuse@4", "--sim-eeprom", "stick.bin"}, ""},
        OptionCase{{"info", "--sim-fault", "refuse"}, "\"refuse\" needs @N"},
        OptionCase{{"info", "--sim-fault", "refuse@0"}, "count \"@0\""},
        OptionCase{{"info", "--sim-fault", "refuse@2", "--sim-fault", "no-reply,refuse@3"},
                   "refuse may be given once"},
        OptionCase{{"info", "--sim-fault", "vanish@x"}, "--sim-fault: fault \"vanish@x\""},
        OptionCase{{"info", "--sim-fault", "vansh@3"}, "unknown kind \"vansh\""},
        // The commands that talk to the filter, and their own arguments.
        OptionCase{{"topology"}, ""},
        OptionCase{{"tune", "586MHz", "--bandwidth", "7", "--region-mapping", "off"}, ""},
        OptionCase{{"tune"}, "tune needs a FREQUENCY"},
        OptionCase{{"tune", "586"}, "tune: '586' is not a whole number of kHz"},
        OptionCase{{"tune", "586MHz", "--bandwidth", "5"}, "--bandwidth: '5' is not 6, 7"},
        OptionCase{{"tune", "586MHz", "--region-mapping", "maybe"}, "not on or off"},
        OptionCase{{"tune", "586MHz", "602MHz"}, "unexpected argument '602MHz'"},
        OptionCase{{"status", "--watch", "3"}, ""},
        OptionCase{{"status", "586MHz", "--bandwidth", "8"}, ""},
        OptionCase{{"status", "--bandwidth", "8"}, "need a FREQUENCY"},
        OptionCase{{"status", "--watch", "0"}, "--watch: '0'"},
        OptionCase{{"tune", "586MHz", "--watch", "2"}, "--watch belongs to status"},
        OptionCase{{"eeprom", "read", "0x7FF0", "16"}, ""},
        OptionCase{{"eeprom", "read", "0x7FF0", "17"}, "do not fit"},
        OptionCase{{"eeprom", "read", "0x8000"}, "ADDR '0x8000' is not a number"},
        OptionCase{{"eeprom", "write", "291", "0x5A", "7"}, ""},
        OptionCase{{"eeprom", "write", "0x10", "0x100"}, "BYTE '0x100'"},
        OptionCase{{"eeprom", "write", "0x10"}, "usage: eeprom write ADDR BYTE..."},
        OptionCase{{"eeprom", "erase"}, "unknown action 'erase'"},
        OptionCase{{"eeprom", "read", "0x10", "--bandwidth", "8"}, "belong to tune"},
        OptionCase{{"reg", "read", "0x01FD"}, ""},
        OptionCase{{"reg", "write", "0x00CE", "0x002E"}, ""},
        OptionCase{{"reg", "write", "0x00CE", "0x10000"}, "VALUE '0x10000'"},
        OptionCase{{"reg", "read", "0x1FFFF"}, "REG '0x1FFFF'"},
        OptionCase{{"reg"}, "reg needs read or write"},
        OptionCase{{"pids", "map", "0", "0x1FFF"}, ""},
        OptionCase{{"pids", "map", "0x2000"}, "PID '0x2000'"},
        OptionCase{{"pids", "unmap"}, "usage: pids unmap PID..."},
        OptionCase{{"pids", "list", "5"}, "usage: pids list"},
        OptionCase{{"topology", "now"}, "unexpected argument 'now'"}));

// The whole command line: what goes to which stream, and the exit status.
struct RunCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
};

class Command : public ::testing::TestWithParam<RunCase> {};

TEST_P(Command, PrintsWhereItShouldAndExitsWithItsStatus) {
    const VeskRun run = RunCaptured(GetParam().arguments);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Command,
    ::testing::Values(
        // Without a command there is nothing to run: the usage, as for any usage error.
        RunCase{"Nothing", {}, 2, "", UsageText()},
        RunCase{"OnlyOptions", {"--json", "--sim-warm"}, 2, "", UsageText()},
        RunCase{"Help", {"--json", "--help"}, 0, UsageText(), ""},
        RunCase{"Version", {"--version"}, 0, "vesk " VESK_EXPECTED_VERSION "\n", ""},
        RunCase{"VersionBeforeACommand",
                {"--version", "info"},
                0,
                "vesk " VESK_EXPECTED_VERSION "\n",
                ""},
        RunCase{"BadOption",
                {"info", "--frobnicate"},
                2,
                "",
                "vesk: unknown option '--frobnicate' (vesk --help lists them)\n"},
        // A sky that does not load starts nothing.
        RunCase{"MissingSky",
                {"info", "--sim-sky", "/nonexistent/region"},
                2,
                "",
                "vesk: sky: /nonexistent/region: no such file\n"}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// The files a scan writes, as the command line takes them: checked before the scan as they will be
// written, and named in the JSON document whatever bytes their names hold.
class ScanFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::ofstream(region_) << "[C23]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 490000000\n"
                                  "\tBANDWIDTH_HZ = 8000000\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    VeskRun Scan(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"scan", region_.string()});
        arguments.insert(arguments.end(), {"--sim-warm", "--registry", (dir_ / "registry").string()});
        return RunCaptured(arguments);
    }

    const std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) /
                                       ("vesk-scan-files-" + std::to_string(::getpid()));
    const std::filesystem::path region_ = dir_ / "region";
};

// The channel file goes through a temporary file beside it ("." NAME ".XXXXXX"): a name that
// leaves no room for that is refused before the scan, not after it with the results lost.
TEST_F(ScanFiles, ChannelFileThatCannotBeWrittenIsRefusedBeforeTheScan) {
    const std::filesystem::path channels = dir_ / std::string(250, 'c');
    const VeskRun run = Scan({"-o", channels.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vesk: scan: cannot write " + channels.string() + ": " +
                           std::strerror(ENAMETOOLONG) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "registry"));  // nothing was started
}

// A path that is not UTF-8 (a file name is bytes) reaches the JSON document with U+FFFD for what
// does not decode, instead of ending the process.
TEST_F(ScanFiles, JsonTakesPathsThatAreNotUtf8) {
    const std::string plot = (dir_ / "x-\xff.svg").string();
    const VeskRun run = Scan({"--plot", plot, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = run.Json();
    EXPECT_EQ(json["plot"], (dir_ / "x-\xEF\xBF\xBD.svg").string()) << run.out;
    EXPECT_TRUE(std::filesystem::exists(plot));
}

// `info` likewise: a serial number of bytes that are not UTF-8 is in its document, not an abort.
TEST(InfoJson, TakesASerialNumberThatIsNotUtf8) {
    const std::filesystem::path registry =
        std::filesystem::path(::testing::TempDir()) / ("vesk-info-serial-" + std::to_string(::getpid()));
    const VeskRun run =
        RunCaptured({"info", "--json", "--sim-warm", "--sim-serial", "x\xff", "--registry", registry.string()});
    std::filesystem::remove(registry);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("x\xEF\xBF\xBD"), std::string::npos) << run.out;
    EXPECT_NO_THROW(static_cast<void>(run.Json()));
}

TEST(Version, IsTheProjectsAndReadsAsOne) {
    EXPECT_EQ(VersionText(), "vesk " VESK_EXPECTED_VERSION);
    EXPECT_TRUE(std::regex_match(VersionText(), std::regex("vesk 0\\.[0-9]+\\.[0-9]+")));
}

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

// The demodulator start-up as the story tells it from the wire, and the sky it ran under, chosen
// by the name of an installed region file.
TEST_F(Info, TellsTheDemodulatorStartUpAndTheSky) {
    Session session(MakeOptions({"--sim-warm", "--sim-sky", "au-Sydney"}));
    ASSERT_EQ(session.Error(), "");
    session.PlugAndSettle();
    const InfoFacts facts = GatherInfo(session);
    EXPECT_TRUE(Says(facts, "demodulator identity read at 0x18: 0x01B3 0x3002"));
    EXPECT_TRUE(Says(facts, "demodulator given address 0x14 (0x0400 = 0x00A1)"));
    EXPECT_TRUE(Says(facts, "register image written to the demodulator at 0x14: "));
    EXPECT_TRUE(Says(facts, "transport output left off (0x00CE = 0x002E)"));
    ASSERT_EQ(facts.demodulators.size(), 1u);
    EXPECT_EQ(facts.demodulators[0].address, 0x14);
    EXPECT_EQ(facts.demodulators[0].identity_high, 0x01B3);
    EXPECT_EQ(facts.demodulators[0].identity_low, 0x3002);
    EXPECT_EQ(facts.sky, "au-Sydney: 6 DVB-T, 0 DVB-T2 multiplexes");
    EXPECT_NE(RenderInfoText(facts).find(
                  "demodulators       at 0x14, identity 0x01B3 0x3002, output off"),
              std::string::npos)
        << RenderInfoText(facts);
    const auto json = nlohmann::json::parse(RenderInfoJson(facts));
    EXPECT_EQ(json["demodulators"][0]["address"], 0x14);
    EXPECT_EQ(json["sky"]["description"], facts.sky);
}

// A demodulator that shows another identity is not taken: the story says what it read and that
// nothing followed (a wrong high word ends the identification before the low word is read).
TEST_F(Info, TellsOfADemodulatorNotTaken) {
    struct Case {
        uint16_t high, low;
        std::string read;
    };
    for (const Case& c :
         {Case{0x01B3, 0x3003, "(0x01B3 0x3003)"}, Case{0x01B4, 0x3002, "(0x01B4)"}}) {
        Options options = MakeOptions({"--sim-warm"});
        options.receiver.front_end.demodulators[0].identity_high = c.high;
        options.receiver.front_end.demodulators[0].identity_low = c.low;
        Session session(options);
        ASSERT_EQ(session.Error(), "");
        session.PlugAndSettle();
        const InfoFacts facts = GatherInfo(session);
        EXPECT_TRUE(Says(facts, "nothing was written after the identity read at 0x18 " + c.read +
                                    ": that demodulator was not taken"))
            << RenderInfoText(facts);
        EXPECT_TRUE(facts.demodulators.empty());
        EXPECT_TRUE(facts.started);
    }
}

// The bridge log pairs a read with its reply across another thread's write, folds a read retried
// after a resynchronisation into one, and leaves out a command the bridge did not take.
TEST(BridgeLog, PairsRepliesFoldsRetriesAndSkipsRefusedCommands) {
    using platform::UrbRecord;
    auto command = [](std::vector<uint8_t> bytes, bool taken = true) {
        UrbRecord urb;
        urb.kind = UrbRecord::Kind::Bulk;
        urb.endpoint = 0x01;
        urb.data = std::move(bytes);
        urb.completed = true;
        urb.status = taken ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        return urb;
    };
    auto reply = [](std::vector<uint8_t> bytes, bool came = true) {
        UrbRecord urb;
        urb.kind = UrbRecord::Kind::Bulk;
        urb.endpoint = 0x81;
        urb.in = true;
        urb.data = std::move(bytes);
        urb.completed = true;
        urb.status = came ? STATUS_SUCCESS : STATUS_CANCELLED;
        return urb;
    };
    const std::vector<uint8_t> read_status = {0x02, 0x15, 0x81, 0xFD, 0x00, 0x02};
    const std::vector<UrbRecord> records = {
        command(read_status),
        command({0x03, 0x14, 0x00, 0xCE, 0x00, 0x2E}),  // another thread's write
        reply({0x00, 0xD0}),
        command(read_status),
        reply({}, false),  // no reply: resynchronise and ask again
        command({0x06}),
        command(read_status),
        reply({0x00, 0xC0}),
        command({0x03, 0x14, 0x04, 0x00, 0x00, 0xA1}, false),  // STALLed: not carried out
    };
    std::vector<const UrbRecord*> urbs;
    for (const UrbRecord& record : records) urbs.push_back(&record);
    const std::vector<RegisterAccess> accesses = RegisterAccesses(DecodeI2c(urbs));
    ASSERT_EQ(accesses.size(), 3u);
    EXPECT_TRUE(accesses[0].read);
    EXPECT_EQ(accesses[0].value, 0x00D0);
    EXPECT_FALSE(accesses[1].read);
    EXPECT_EQ(accesses[1].reg, 0x00CE);
    EXPECT_TRUE(accesses[2].read);
    EXPECT_EQ(accesses[2].value, 0x00C0);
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
    EXPECT_EQ(facts.region, 0u);
    // The driver reads no status bytes at Start, so there are none to show.
    EXPECT_FALSE(facts.bridge_status.has_value());
    // The registry was written back as a hive would be.
    EXPECT_TRUE(std::filesystem::exists(registry_));
    // The read-queue depth is the driver's own choice, which it publishes nowhere yet.
    std::string json = RenderInfoJson(facts);
    EXPECT_EQ(json.find("queue"), std::string::npos) << json;
    EXPECT_EQ(RenderInfoText(facts).find("queue"), std::string::npos);
}

// The link speed is the bus's; the bridge's answer to the driver's query is only told.
struct LinkCase {
    const char* name;
    std::vector<std::string> arguments;
    bool high_speed;
    const char* query;  // how the story tells the driver's link-speed query
};

class InfoLinkSpeed : public Info, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(InfoLinkSpeed, IsWhatTheBusSays) {
    std::vector<std::string> arguments = GetParam().arguments;
    arguments.push_back("--sim-warm");  // commands from 1: power-up, then the speed query
    Session session(MakeOptions(arguments));
    ASSERT_EQ(session.Error(), "");
    session.PlugAndSettle();
    InfoFacts facts = GatherInfo(session);
    EXPECT_EQ(session.Finish(), "");
    EXPECT_FALSE(session.LinkSpeed().has_value());  // unplugged: no port says anything
    EXPECT_EQ(facts.high_speed, GetParam().high_speed);
    EXPECT_TRUE(Says(facts, std::string("link speed query (07 05): ") + GetParam().query))
        << RenderInfoText(facts);
    EXPECT_NE(RenderInfoText(facts).find(GetParam().high_speed ? "high speed (480 Mbit/s)"
                                                               : "full speed (12 Mbit/s)"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InfoLinkSpeed,
    ::testing::Values(
        LinkCase{"High", {}, true, "the bridge says high speed"},
        LinkCase{"Full", {"--sim-full-speed"}, false, "the bridge says not high speed"},
        // The query is the start's last bridge command, 119 (the demodulator's start-up takes
        // 117 before it). The driver falls back when the bridge does not answer; the link stays what it is.
        LinkCase{"HighWithoutAnswer", {"--sim-fault", "no-reply@119"}, true, "no answer"},
        LinkCase{"FullWithAGarbledAnswer",
                 {"--sim-full-speed", "--sim-fault", "garbage@119"},
                 false,
                 "the bridge says high speed"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST_F(Info, SendsNothingOfItsOwn) {
    Session session(MakeOptions({"--sim-warm"}));
    session.PlugAndSettle();
    const size_t before = session.Traffic().size();
    const sim::BridgeState bridge = session.Receiver().Bridge();
    GatherInfo(session);
    EXPECT_EQ(session.Traffic().size(), before);
    EXPECT_EQ(session.Receiver().Bridge().commands, bridge.commands);
    EXPECT_EQ(session.Finish(), "");
}

// Status bytes are shown only as the driver's own read of them returned them.
struct StatusReadCase {
    const char* name;
    std::optional<platform::UrbRecord> read;  // appended to the driver's traffic before Start
    std::optional<std::vector<uint8_t>> shown;
    const char* told;  // nullptr: nothing
};

platform::UrbRecord StatusRead(NTSTATUS status, std::vector<uint8_t> data) {
    platform::UrbRecord urb;
    urb.kind = platform::UrbRecord::Kind::Control;
    urb.function = URB_FUNCTION_VENDOR_DEVICE;
    urb.in = true;
    urb.setup = {0xC0, 0x04, 0, 0, 5};
    urb.requested = 5;
    urb.data = std::move(data);
    urb.completed = true;
    urb.status = status;
    return urb;
}

class InfoBridgeStatus : public Info, public ::testing::WithParamInterface<StatusReadCase> {};

TEST_P(InfoBridgeStatus, IsWhatTheDriversReadReturned) {
    Session session(MakeOptions({"--sim-warm"}));
    session.PlugAndSettle();
    Observations observed = Observe(session);
    EXPECT_EQ(session.Finish(), "");
    if (GetParam().read) {
        // The driver's read as the bus would record it, just before the Start completed.
        auto started = std::find_if(observed.events.begin(), observed.events.end(),
                                    [](const platform::PnpEvent& e) {
                                        return e.kind == platform::PnpEvent::Kind::Started;
                                    });
        ASSERT_NE(started, observed.events.end());
        platform::UrbRecord read = *GetParam().read;
        read.sequence = started->sequence - 1;
        read.submit_ns = read.complete_ns = started->time_ns;
        auto at =
            std::find_if(observed.traffic.begin(), observed.traffic.end(),
                         [&](const platform::UrbRecord& r) { return r.sequence > read.sequence; });
        observed.traffic.insert(at, read);
    }
    InfoFacts facts = Interpret(observed);
    EXPECT_EQ(facts.bridge_status, GetParam().shown);
    if (GetParam().told) {
        EXPECT_TRUE(Says(facts, GetParam().told)) << RenderInfoText(facts);
    }
    EXPECT_NE(
        RenderInfoText(facts).find(GetParam().shown ? "02 01 00 05 10" : "not read by the driver"),
        std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InfoBridgeStatus,
    ::testing::Values(
        StatusReadCase{"NotRead", std::nullopt, std::nullopt, nullptr},
        StatusReadCase{"Read", StatusRead(STATUS_SUCCESS, {0x02, 0x01, 0x00, 0x05, 0x10}),
                       std::vector<uint8_t>{0x02, 0x01, 0x00, 0x05, 0x10},
                       "bridge status read (vendor request 4): 02 01 00 05 10"},
        StatusReadCase{"Stalled", StatusRead(STATUS_UNSUCCESSFUL, {}), std::nullopt,
                       "bridge status read (vendor request 4) failed: STATUS_UNSUCCESSFUL"}),
    [](const ::testing::TestParamInfo<StatusReadCase>& info) { return info.param.name; });

// What the driver writes into the registry is told with its own names, whatever they are.
TEST_F(Info, TellsTheValuesTheDriverWrote) {
    Session session(MakeOptions({"--sim-warm"}));
    GUID receiver_component{};
    ASSERT_TRUE(
        platform::ParseGuid(u"{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}", &receiver_component));
    std::u16string link;
    ASSERT_EQ(platform::RegisterDeviceInterface(session.Machine().GetRegistry(),
                                                u"USB\\VID_1209&PID_0001\\VSK000000001",
                                                receiver_component, u"", &link),
              STATUS_SUCCESS);
    session.PlugAndSettle();
    InfoFacts facts = GatherInfo(session);
    EXPECT_EQ(session.Finish(), "");
    ASSERT_EQ(facts.values_written.size(), 1u);
    const WrittenValue& value = facts.values_written[0];
    EXPECT_TRUE(value.key.ends_with("\\Capabilities")) << value.key;
    EXPECT_EQ(value.data.front(), '"');
    EXPECT_TRUE(Says(facts, "the driver wrote " + value.name + " = " + value.data +
                                " under ...\\Device Parameters\\Capabilities"))
        << RenderInfoText(facts);
    EXPECT_NE(RenderInfoJson(facts).find("\"values_written\""), std::string::npos);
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

// Each requested fault either changes what the receiver or the bus does, or the story says it
// never fired. Warm start: bridge commands 1 (07 00 01) and 2 (07 05), and 3 (07 00 00) at the
// removal; the driver reads the configuration descriptor once per enumeration.
struct UnfiredCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> never_fired;
};

class InfoFaults : public Info, public ::testing::WithParamInterface<UnfiredCase> {};

TEST_P(InfoFaults, ThatNeverFiredAreNamed) {
    Session session(MakeOptions(GetParam().arguments));
    ASSERT_EQ(session.Error(), "");
    session.PlugAndSettle();
    InfoFacts facts = GatherInfo(session);
    EXPECT_EQ(session.Finish(), "");
    TellFaultsNeverFired(session, facts);
    EXPECT_EQ(facts.faults_never_fired, GetParam().never_fired);
    for (const std::string& fault : GetParam().never_fired) {
        EXPECT_TRUE(Says(facts, "the fault " + fault + " never fired"));
    }
    if (GetParam().never_fired.empty()) {
        EXPECT_FALSE(Says(facts, "never fired"));
    }
    nlohmann::json json = nlohmann::json::parse(RenderInfoJson(facts));
    EXPECT_EQ(json["faults_never_fired"].get<std::vector<std::string>>(), GetParam().never_fired);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InfoFaults,
    ::testing::Values(
        UnfiredCase{"None", {"--sim-warm"}, {}},
        UnfiredCase{
            "PastTheLastCommand", {"--sim-warm", "--sim-fault", "vanish@121"}, {"vanish@121"}},
        // The removal's power-down is command 120: it counts once the session has finished.
        UnfiredCase{"AtTheRemoval", {"--sim-warm", "--sim-fault", "vanish@120"}, {}},
        // Command 1 asks for no reply, so there is none to drop; command 2 does.
        UnfiredCase{
            "ACommandWithoutReply", {"--sim-warm", "--sim-fault", "no-reply@1"}, {"no-reply@1"}},
        UnfiredCase{"ACommandWithAReply", {"--sim-warm", "--sim-fault", "no-reply@2"}, {}},
        UnfiredCase{
            "SeveralInOrder",
            {"--sim-warm", "--sim-fault", "garbage@129,no-reply@2", "--sim-fault", "error@127"},
            {"garbage@129", "error@127"}},
        UnfiredCase{"NoSerialToBend",
                    {"--sim-warm", "--sim-serial", "", "--sim-fault", "serial-odd"},
                    {"serial-odd"}},
        UnfiredCase{"ASecondConfigurationRead",
                    {"--sim-warm", "--sim-fault", "config-size:600@2"},
                    {"config-size:600@2"}},
        UnfiredCase{
            "NoImageToReject", {"--sim-warm", "--sim-fault", "reject-image"}, {"reject-image"}},
        UnfiredCase{"ARefusedUrb", {"--sim-warm", "--sim-fault", "refuse@3"}, {}},
        UnfiredCase{
            "AUrbNeverSubmitted", {"--sim-warm", "--sim-fault", "refuse@500"}, {"refuse@500"}}),
    [](const ::testing::TestParamInfo<UnfiredCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::host
