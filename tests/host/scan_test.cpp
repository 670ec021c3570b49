// `vesk scan` end to end on the simulated sky: the multiplexes and services a scan finds are
// exactly those on the air, by region file or blind; what cannot be received is told as such; the
// receiver's scan redirect neither doubles a multiplex nor hides its neighbour; Ctrl-C leaves the
// receiver stopped and the partial results written; a bad region file is a usage error.
#include "host/scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "host/channel_file.h"
#include "host/commands.h"
#include "host/graph.h"
#include "host/options.h"
#include "host/scan_command.h"
#include "host/session.h"
#include "sim/bridge/bridge_program.h"
#include "sim/sky/sky.h"
#include "sim/ts/multiplex_stream.h"
#include "sim/usb/receiver.h"
#include "tests/host/vesk_run.h"

namespace vesk::host {
namespace {

// A region file entry in the DVBv5 format: DVB-T, 8 MHz, the rest left to the receiver.
std::string Entry(const std::string& name, uint64_t frequency_hz,
                  const std::string& system = "DVBT") {
    return "[" + name + "]\n\tDELIVERY_SYSTEM = " + system +
           "\n\tFREQUENCY = " + std::to_string(frequency_hz) + "\n\tBANDWIDTH_HZ = 8000000\n\n";
}

class ScanCommand : public ::testing::Test {
  protected:
    void TearDown() override {
        CloseScan();
        for (const std::filesystem::path& path : written_) std::filesystem::remove(path);
    }

    std::filesystem::path Write(const std::string& name, const std::string& text) {
        const std::filesystem::path path = stem_ + "-" + name;
        std::ofstream(path) << text;
        written_.push_back(path);
        return path;
    }
    std::filesystem::path Temp(const std::string& name) {
        written_.push_back(stem_ + "-" + name);
        return written_.back();
    }

    // `vesk scan ARGUMENTS... --json` on a warm receiver with a registry of the test's own.
    VeskRun RunVeskScan(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "scan");
        arguments.insert(arguments.end(), {"--json", "--sim-warm", "--registry", registry_});
        return RunCaptured(arguments);
    }

    // `vesk scan ARGUMENTS...` parsed and planned, on a warm receiver of its own with the filter
    // open (options_, plan_, session_, graph_), for a test that runs the scan itself. Any
    // receiver opened before is closed first.
    void OpenScan(std::vector<std::string> arguments) {
        CloseScan();
        arguments.insert(arguments.begin(), "scan");
        arguments.insert(arguments.end(), {"--sim-warm", "--registry", registry_});
        ParseResult parsed = ParseOptions(arguments);
        ASSERT_EQ(parsed.action, ParseResult::Action::Run) << parsed.error;
        options_ = std::move(*parsed.options);
        plan_ = PlanScan(*options_.scan, options_.sky);
        ASSERT_EQ(plan_.error, "");
        session_ = std::make_unique<Session>(options_);
        ASSERT_EQ(session_->Error(), "");
        session_->PlugAndSettle();
        ASSERT_EQ(Graph::Open(session_->Machine(), &graph_), "");
    }
    void CloseScan() {
        if (!session_) return;
        graph_.Close();
        EXPECT_EQ(session_->Finish(), "");
        session_.reset();
    }

    // The DVB-T multiplexes of a sky, as the simulator loads it.
    static std::vector<sim::Transmitter> DvbT(const sim::Sky& sky) {
        std::vector<sim::Transmitter> multiplexes;
        for (const sim::Transmitter& transmitter : sky.Transmitters()) {
            if (transmitter.system == sim::DeliverySystem::DvbT) multiplexes.push_back(transmitter);
        }
        return multiplexes;
    }
    static sim::Sky LoadSky(const std::filesystem::path& region,
                            const std::filesystem::path& overlay = {}) {
        sim::LoadedSky loaded = sim::Sky::Load(region, overlay);
        EXPECT_TRUE(loaded.sky.has_value()) << loaded.error;
        return loaded.sky ? std::move(*loaded.sky) : sim::Sky();
    }

    // The scan's multiplexes are exactly the sky's DVB-T ones, each with every service as the
    // multiplex carries it: ids, names, provider and PIDs.
    static void ExpectTheSky(const nlohmann::json& scan, const sim::Sky& sky) {
        std::map<uint16_t, const sim::Transmitter*> on_air;
        for (const sim::Transmitter& multiplex : sky.Transmitters()) {
            if (multiplex.system == sim::DeliverySystem::DvbT)
                on_air[sim::TransportStreamId(multiplex)] = &multiplex;
        }
        std::set<uint16_t> found;
        for (const nlohmann::json& multiplex : scan["multiplexes"]) {
            const uint16_t id = multiplex["transport_stream_id"].get<uint16_t>();
            EXPECT_TRUE(found.insert(id).second) << "listed twice: " << id;
            ASSERT_EQ(on_air.count(id), 1u) << "not on the air: " << id;
            const sim::Transmitter& transmitter = *on_air[id];
            SCOPED_TRACE(transmitter.name);
            EXPECT_EQ(multiplex["original_network_id"], sim::ORIGINAL_NETWORK_ID);
            EXPECT_EQ(multiplex["network_name"], sim::NETWORK_NAME);
            const std::vector<sim::ServiceInfo> expected =
                sim::MultiplexServices(transmitter, sky.Seed());
            ASSERT_EQ(multiplex["services"].size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                const nlohmann::json& service = multiplex["services"][i];
                EXPECT_EQ(service["service_id"], expected[i].service_id);
                EXPECT_EQ(service["name"], expected[i].name);
                EXPECT_EQ(service["provider"], expected[i].provider);
                EXPECT_EQ(service["pmt_pid"], expected[i].pmt_pid);
                EXPECT_EQ(service["pcr_pid"], expected[i].video_pid);
                EXPECT_EQ(service["video_pids"], std::vector<uint16_t>{expected[i].video_pid});
                EXPECT_EQ(service["audio_pids"], std::vector<uint16_t>{expected[i].audio_pid});
                EXPECT_EQ(service["scrambled"], false);
            }
        }
        EXPECT_EQ(found.size(), on_air.size());
    }

    const std::string stem_ = ::testing::TempDir() + "vesk-scan-" + std::to_string(::getpid());
    const std::string registry_ = stem_ + ".reg";
    std::vector<std::filesystem::path> written_{registry_};
    Options options_;
    ScanPlan plan_;
    std::unique_ptr<Session> session_;
    Graph graph_;
};

// The default region (the sky's own file): every DVB-T multiplex with all its services, each
// DVB-T2 one as a signal without lock; the channel file reads back whole.
TEST_F(ScanCommand, TheDefaultRegionFindsExactlyTheSky) {
    const std::filesystem::path channels = Temp("channels.conf");
    const VeskRun run = RunVeskScan({"-o", channels.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json scan = run.Json();
    const sim::Sky sky = LoadSky(sim::Sky::DefaultRegionPath());
    ExpectTheSky(scan, sky);

    // In the region file's order, which is not the frequencies'.
    ASSERT_EQ(scan["frequencies"].size(), sky.Transmitters().size());
    for (const nlohmann::json& point : scan["frequencies"]) {
        const sim::Transmitter* found = sky.Find(point["frequency_hz"].get<uint64_t>(), 0);
        ASSERT_NE(found, nullptr) << point["frequency_hz"];
        const sim::Transmitter& transmitter = *found;
        SCOPED_TRACE(transmitter.name);
        if (transmitter.system == sim::DeliverySystem::DvbT2) {
            EXPECT_EQ(point["outcome"], "signal, no lock");
            EXPECT_EQ(point["detected"], nullptr);
            continue;
        }
        EXPECT_EQ(point["outcome"], "locked");
        EXPECT_EQ(point["repeat"], false);
        EXPECT_GT(point["quality"].get<long>(), 0);
        // What the receiver detected is what the transmitter sends.
        const nlohmann::json& detected = point["detected"];
        const char* modulation = transmitter.constellation == sim::Constellation::Qpsk ? "QPSK"
                                 : transmitter.constellation == sim::Constellation::Qam16
                                     ? "QAM/16"
                                     : "QAM/64";
        EXPECT_EQ(detected["modulation"], modulation);
        EXPECT_EQ(detected["code_rate_hp"], sim::ToString(transmitter.code_rate_hp));
        EXPECT_EQ(detected["guard_interval"], sim::ToString(transmitter.guard));
        EXPECT_EQ(detected["transmission_mode"],
                  transmitter.mode == sim::TransmissionMode::K8 ? "8K" : "2K");
        EXPECT_EQ(detected["code_rate_lp"], "NONE");
        EXPECT_EQ(detected["hierarchy"], "NONE");
    }
    // The stream time runs on, point after point, and ends with the scan's.
    double before = 0;
    for (const nlohmann::json& point : scan["frequencies"]) {
        EXPECT_GT(point["stream_time_s"].get<double>(), before);
        before = point["stream_time_s"].get<double>();
    }
    EXPECT_DOUBLE_EQ(scan["stream_time_s"].get<double>(), before);

    const ChannelsRead read = ReadChannelFile(channels);
    ASSERT_EQ(read.error, "");
    size_t services = 0;
    for (const nlohmann::json& multiplex : scan["multiplexes"]) {
        for (const nlohmann::json& service : multiplex["services"]) {
            ASSERT_LT(services, read.channels.size());
            const Channel& channel = read.channels[services++];
            EXPECT_EQ(channel.name, service["name"]);
            // The zap tool's format has no provider.
            EXPECT_EQ(channel.service_id, service["service_id"]);
            EXPECT_EQ(channel.video_pids, service["video_pids"].get<std::vector<uint16_t>>());
            EXPECT_EQ(channel.audio_pids, service["audio_pids"].get<std::vector<uint16_t>>());
            EXPECT_EQ(channel.tuning.frequency_hz, multiplex["tuning"]["frequency_hz"]);
            EXPECT_EQ(channel.tuning.bandwidth_hz, 8'000'000u);
            EXPECT_EQ(channel.tuning.code_rate_lp, FEC_NONE);
        }
    }
    EXPECT_EQ(read.channels.size(), services);
    EXPECT_EQ(scan["services"], services);
}

// A blind scan of the UHF raster finds the same multiplexes, the offset one (529.833 MHz) on its
// channel's centre, and nothing where nothing is on the air.
TEST_F(ScanCommand, ABlindScanFindsTheSameSet) {
    const VeskRun run = RunVeskScan({"--band", "uhf"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json scan = run.Json();
    ExpectTheSky(scan, LoadSky(sim::Sky::DefaultRegionPath()));
    ASSERT_EQ(scan["frequencies"].size(), 49u);
    EXPECT_EQ(scan["frequencies"][0]["channel"], 21);
    EXPECT_EQ(scan["frequencies"][48]["channel"], 69);
    size_t nothing = 0;
    for (const nlohmann::json& point : scan["frequencies"])
        nothing += point["outcome"] == "no signal" ? 1 : 0;
    EXPECT_EQ(nothing, 49u - 9u);  // the 6 DVB-T and 3 DVB-T2 multiplexes are on 9 channels
}

// What cannot be received, and why: a DVB-T2 multiplex, one too weak to be seen, one seen but too
// noisy to lock, one that locks but whose stream has no PAT (no services, and nothing to tell it
// apart by). The scan goes on to the next and finds it.
TEST_F(ScanCommand, WhatCannotBeReceivedIsToldAsSuch) {
    struct Case {
        const char* what;
        std::string system;
        std::string overlay;  // the multiplex's section of the overlay
        const char* outcome;
    };
    const Case cases[] = {
        {"DVB-T2", "DVBT2", "", "signal, no lock"},
        {"below the level of any signal", "DVBT", "level-dbm = -100\n", "no signal"},
        {"below the C/N of lock", "DVBT", "cn-db = 3\n", "signal, no lock"},
        {"locked, but without tables", "DVBT", "tables = none\n", "locked, no PAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path region =
            Write("region", Entry("C23", 490'000'000, c.system) + Entry("C24", 498'000'000));
        const std::filesystem::path overlay = Write("overlay", "[490000000]\n" + c.overlay);
        const VeskRun run = RunVeskScan(
            {region.string(), "--sim-sky", region.string(), "--sim-sky-overlay", overlay.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json scan = run.Json();
        ASSERT_EQ(scan["frequencies"].size(), 2u);
        EXPECT_EQ(scan["frequencies"][0]["outcome"], c.outcome);
        EXPECT_EQ(scan["frequencies"][0]["multiplex"], nullptr);
        EXPECT_EQ(scan["frequencies"][1]["outcome"], "locked");
        ASSERT_EQ(scan["multiplexes"].size(), 1u);
        EXPECT_EQ(scan["multiplexes"][0]["tuning"]["frequency_hz"], 498'000'000);
    }
}

// The receiver parks the tuner when a scan asks for a frequency within 500 kHz of the one it has
// just locked on. The multiplex is listed once, the frequency that was parked says whose it is,
// and a multiplex a channel (8 MHz) away is tuned and found, in either order of the offsets.
TEST_F(ScanCommand, TheScanRedirectNeitherDoublesNorHides) {
    const std::filesystem::path sky =
        Write("sky", Entry("C23", 490'000'000) + Entry("C24", 498'000'000));
    const sim::Sky on_air = LoadSky(sky);
    const std::vector<std::vector<uint32_t>> orders = {
        {490'000'000, 490'167'000, 498'000'000},
        {490'167'000, 490'000'000, 498'000'000},
        {490'000'000, 490'167'000, 490'333'000, 498'000'000, 498'167'000},
    };
    for (const std::vector<uint32_t>& order : orders) {
        std::string text;
        for (uint32_t frequency : order) text += Entry(std::to_string(frequency), frequency);
        const std::filesystem::path region = Write("region", text);
        SCOPED_TRACE(text);
        const VeskRun run = RunVeskScan({region.string(), "--sim-sky", sky.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json scan = run.Json();
        ExpectTheSky(scan, on_air);
        ASSERT_EQ(scan["frequencies"].size(), order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            const nlohmann::json& point = scan["frequencies"][i];
            // The first of each pair of offsets finds the multiplex; the next ones are parked
            // and point at it.
            const bool first =
                i == 0 ||
                std::max(order[i], order[i - 1]) - std::min(order[i], order[i - 1]) > 500'000;
            EXPECT_EQ(point["tuned_hz"], first ? order[i] : 124'530'000u) << i;
            EXPECT_EQ(point["repeat"], !first) << i;
            EXPECT_EQ(point["multiplex"], order[i] < 495'000'000 ? 0 : 1) << i;
        }
    }
}

// Ctrl-C during a scan: the frequency being scanned is finished, the pins are stopped and closed,
// the output is off, and what was found is written.
TEST_F(ScanCommand, TheStopFlagLeavesTheReceiverStoppedAndThePartialResultsWritten) {
    const std::filesystem::path channels = Temp("partial.conf");
    ASSERT_NO_FATAL_FAILURE(OpenScan({"-o", channels.string()}));
    Session& session = *session_;
    const Graph& graph = graph_;

    std::atomic<bool> stop = false;
    ScanControl control;
    control.stop = &stop;
    // Raised while the first multiplex is read: the scan ends after it.
    control.starting = [&](size_t index, size_t, const Tuning&) {
        if (index == 0) stop.store(true);
    };
    const Report report = RunScan(graph, session, options_, plan_, control);
    EXPECT_FALSE(report.done);
    EXPECT_NE(report.error.find("interrupted"), std::string::npos) << report.error;
    EXPECT_EQ(report.json["interrupted"], true);
    ASSERT_EQ(report.json["frequencies"].size(), 1u);
    ASSERT_EQ(report.json["multiplexes"].size(), 1u);

    // The pins are gone and the bridge's output is off: every 07 01 has its 07 02 after it.
    for (const PinFactory& factory : graph.Enumerate().pins) {
        ASSERT_TRUE(factory.instances.has_value());
        EXPECT_EQ(factory.instances->CurrentCount, 0u) << factory.id;
    }
    int output = 0;
    int last = 0;
    for (const platform::UrbRecord& urb : session.Traffic()) {
        if (urb.endpoint != sim::EP_COMMAND_OUT || urb.data.size() < 2 ||
            urb.data[0] != sim::BRIDGE_OP_CONTROL)
            continue;
        if (urb.data[1] == sim::BRIDGE_CONTROL_OUTPUT_ON) last = 1, ++output;
        if (urb.data[1] == sim::BRIDGE_CONTROL_OUTPUT_OFF) last = 2;
    }
    EXPECT_GT(output, 0);
    EXPECT_EQ(last, 2);
    CloseScan();

    const ChannelsRead read = ReadChannelFile(channels);
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.channels.size(), report.json["multiplexes"][0]["services"].size());
}

// The PID-filter node's map as it lists it.
std::vector<uint32_t> ListedPids(const Graph& graph) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(graph.GetSized(KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_LIST_PIDS,
                             Graph::Node(2), {}, &bytes),
              STATUS_SUCCESS);
    std::vector<uint32_t> pids(bytes.size() / sizeof(ULONG));
    std::memcpy(pids.data(), bytes.data(), pids.size() * sizeof(ULONG));
    if (!pids.empty()) pids.erase(pids.begin());  // the count
    return pids;
}

// PIDs the graph mapped before the scan take room in the hardware filter's 32: the scan reads the
// PMTs in batches that fit beside them, goes on to the next frequency when not even PAT, NIT and
// SDT fit, and leaves the map exactly as it found it.
TEST_F(ScanCommand, PidsMappedBeforeLeaveTheScanTheRestOfTheFilter) {
    const std::filesystem::path sky =
        Write("sky", Entry("C23", 490'000'000) + Entry("C24", 498'000'000));
    const sim::Sky on_air = LoadSky(sky);
    // More PMTs than one run has room for.
    ASSERT_GT(sim::MultiplexServices(on_air.Transmitters()[0], on_air.Seed()).size(), 1u);
    struct Case {
        size_t held;
        bool services_read;  // every PMT read; else none mapped at all
    };
    // 28 held: room for the tables and one PMT a run. 31: not even the tables fit.
    for (const Case c : {Case{28, true}, Case{31, false}}) {
        SCOPED_TRACE(c.held);
        ASSERT_NO_FATAL_FAILURE(OpenScan({sky.string(), "--sim-sky", sky.string()}));
        std::vector<uint32_t> held;
        for (uint32_t pid = 0x1000; held.size() < c.held; ++pid) held.push_back(pid);
        ASSERT_EQ(MapPids(graph_, held, true), STATUS_SUCCESS);

        const Report report = RunScan(graph_, *session_, options_, plan_, ScanControl{});
        EXPECT_EQ(ListedPids(graph_), held);
        ASSERT_EQ(report.json["frequencies"].size(), 2u) << report.error;
        if (c.services_read) {
            EXPECT_TRUE(report.done) << report.error;
            ExpectTheSky(report.json, on_air);
            EXPECT_EQ(report.json["multiplexes"].size(), 2u);
        } else {
            EXPECT_EQ(report.json["multiplexes"].size(), 0u);
            EXPECT_EQ(report.error.find("mapping"), std::string::npos) << report.error;
        }
        MapPids(graph_, held, false);
        CloseScan();
    }
}

// Without an original network id on either side (an SDT that did not come in time), the same
// transport stream id is the same multiplex only at the same frequency: tuned, or as a NIT gives it.
TEST(ScanMultiplexes, TheSameTransportStreamIdWithoutNetworkIdNeedsTheSameFrequency) {
    ScannedMultiplex known;
    known.tuning.frequency_hz = 490'000'000;
    known.info.transport_stream_id = 0x1001;
    known.info.original_network_id = 0x233A;
    struct Case {
        const char* what;
        std::optional<uint16_t> known_onid;
        std::optional<uint16_t> tsid;
        std::optional<uint16_t> onid;
        uint32_t tuned_hz;
        std::optional<uint32_t> nit_hz;  // the new stream's NIT delivery frequency
        bool same;
    };
    const Case cases[] = {
        {"both ids, far apart", 0x233A, 0x1001, 0x233A, 626'000'000, {}, true},
        {"other network", 0x233A, 0x1001, 0x2000, 490'000'000, {}, false},
        {"other stream", 0x233A, 0x1002, 0x233A, 490'000'000, {}, false},
        {"no SDT, same channel offset", 0x233A, 0x1001, {}, 490'167'000, {}, true},
        {"no SDT, another channel", 0x233A, 0x1001, {}, 498'000'000, {}, false},
        {"known without SDT, another channel", {}, 0x1001, 0x233A, 626'000'000, {}, false},
        {"no SDT, NIT names the known one", 0x233A, 0x1001, {}, 124'530'000, 490'000'000, true},
        {"no SDT, NIT names another", 0x233A, 0x1001, {}, 498'000'000, 498'000'000, false},
        {"no PAT", 0x233A, {}, {}, 490'000'000, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        known.info.original_network_id = c.known_onid;
        MultiplexInfo info;
        info.transport_stream_id = c.tsid;
        info.original_network_id = c.onid;
        if (c.nit_hz) {
            info.delivery.emplace();
            info.delivery->frequency_hz = *c.nit_hz;
        }
        EXPECT_EQ(SameMultiplex(known, info, c.tuned_hz), c.same);
    }
    // The known multiplex's own NIT counts the same way.
    known.info.original_network_id.reset();
    known.info.delivery.emplace();
    known.info.delivery->frequency_hz = 626'000'000;
    MultiplexInfo info;
    info.transport_stream_id = 0x1001;
    EXPECT_TRUE(SameMultiplex(known, info, 626'000'000));
    EXPECT_FALSE(SameMultiplex(known, info, 634'000'000));
}

// The line of each frequency as it goes, then the services and the summary.
TEST_F(ScanCommand, TheTextTellsEachFrequencyAsItGoes) {
    const std::filesystem::path region =
        Write("region", Entry("C23", 490'000'000) + Entry("C30", 546'000'000));
    const std::filesystem::path sky = Write("sky", Entry("C23", 490'000'000));
    const std::filesystem::path plot = Temp("band.svg");
    const VeskRun run = RunCaptured({"scan", region.string(), "--sim-sky", sky.string(), "--plot",
                                     plot.string(), "--sim-warm", "--registry", registry_});
    ASSERT_EQ(run.status, 0) << run.err;
    const sim::Sky on_air = LoadSky(sky);
    const std::vector<sim::ServiceInfo> services =
        sim::MultiplexServices(on_air.Transmitters()[0], on_air.Seed());
    const std::string locked = "locked, " + std::to_string(services.size()) + " services";
    const size_t first = run.out.find("490.000 MHz  C23  " + locked);
    const size_t second = run.out.find("546.000 MHz  C30  no signal");
    ASSERT_NE(first, std::string::npos) << run.out;
    ASSERT_NE(second, std::string::npos) << run.out;
    EXPECT_LT(first, second);
    EXPECT_NE(run.out.find("8 MHz QAM/64"), std::string::npos) << run.out;
    for (const sim::ServiceInfo& service : services)
        EXPECT_NE(run.out.find(service.name), std::string::npos) << service.name;
    EXPECT_NE(run.out.find("scanned 2 of 2 frequencies"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1 multiplexes"), std::string::npos) << run.out;
    // The band's picture is written (its drawing is the band plot's test).
    std::ifstream svg(plot);
    const std::string picture{std::istreambuf_iterator<char>(svg), {}};
    EXPECT_NE(picture.find("<svg"), std::string::npos);
    // Standard error is no terminal: no progress indicator.
    EXPECT_EQ(run.err, "");
}

// A region file that cannot be read is a usage error that names the file and the line; nothing
// is started.
TEST_F(ScanCommand, AMalformedRegionFileNamesTheLine) {
    const std::filesystem::path region =
        Write("bad", Entry("C23", 490'000'000) +
                         "[C24]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY "
                         "= lots\n");
    const VeskRun run = RunVeskScan({region.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(region.string() + ":8"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(ScanOptions, AreCheckedBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;  // "" for none
    };
    const Case cases[] = {
        {{"scan"}, ""},
        {{"scan", "uk-CrystalPalace", "-o", "c.conf", "--plot", "b.svg"}, ""},
        {{"scan", "--band", "all"}, ""},
        {{"scan", "--band", "l"}, "--band: 'l' is not vhf, uhf or all"},
        {{"scan", "--band"}, "--band needs vhf, uhf or all"},
        {{"scan", "f.conf", "--band", "uhf"}, "a REGION_FILE or --band, not both"},
        {{"scan", "a", "b"}, "unexpected argument 'b'"},
        {{"scan", "--plot"}, "--plot needs a file name"},
        {{"scan", "--pids", "0"}, "belong to record"},
        {{"scan", "--bandwidth", "8"}, "belong to tune"},
        {{"tune", "586MHz", "--band", "uhf"}, "belong to scan"},
    };
    for (const Case& c : cases) {
        const ParseResult parsed = ParseOptions(c.arguments);
        SCOPED_TRACE(c.arguments.back());
        if (*c.error == '\0') {
            EXPECT_EQ(parsed.action, ParseResult::Action::Run) << parsed.error;
        } else {
            EXPECT_EQ(parsed.action, ParseResult::Action::UsageError);
            EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        }
    }
    const ParseResult parsed = ParseOptions({"scan", "-o", "c.conf"});
    ASSERT_TRUE(parsed.options && parsed.options->scan);
    EXPECT_EQ(parsed.options->scan->channels, "c.conf");
    EXPECT_FALSE(parsed.options->record.has_value());
}

TEST(ScanRaster, ChannelsAndFrequencies) {
    const std::vector<Tuning> vhf = BandFrequencies(Band::Vhf);
    const std::vector<Tuning> uhf = BandFrequencies(Band::Uhf);
    ASSERT_EQ(vhf.size(), 8u);
    ASSERT_EQ(uhf.size(), 49u);
    EXPECT_EQ(BandFrequencies(Band::All).size(), 57u);
    EXPECT_EQ(vhf.front().frequency_hz, 177'500'000u);
    EXPECT_EQ(vhf.back().frequency_hz, 226'500'000u);
    EXPECT_EQ(vhf.back().bandwidth_hz, 7'000'000u);
    EXPECT_EQ(uhf.front().frequency_hz, 474'000'000u);
    EXPECT_EQ(uhf.back().frequency_hz, 858'000'000u);
    EXPECT_EQ(uhf.back().bandwidth_hz, 8'000'000u);
    for (const std::vector<Tuning>* band : {&vhf, &uhf}) {
        for (const Tuning& tuning : *band) EXPECT_TRUE(ChannelNumber(tuning.frequency_hz));
    }
    const std::pair<uint32_t, std::optional<int>> cases[] = {
        {177'500'000, 5},
        {226'500'000, 12},
        {474'000'000, 21},
        {858'000'000, 69},
        {529'833'000, 28},
        {490'167'000, 23},
        {490'500'000, 23},
        {490'600'000, std::nullopt},
        {170'500'000, std::nullopt},
        {866'000'000, std::nullopt},
        {100'000'000, std::nullopt},
    };
    for (const auto& [frequency, channel] : cases)
        EXPECT_EQ(ChannelNumber(frequency), channel) << frequency;
}

}  // namespace
}  // namespace vesk::host

namespace vesk::host {
namespace {

// Names from the air that a channel file cannot hold as they are (none, brackets) still give a
// channel file that reads back, with each service and its PIDs.
TEST(ScanChannels, EveryServiceGoesIntoAChannelFileThatReadsBack) {
    ScanResult result;
    ScannedMultiplex multiplex;
    multiplex.tuning.frequency_hz = 490'000'000;
    multiplex.tuning.bandwidth_hz = 8'000'000;
    ServiceEntry unnamed;
    unnamed.service_id = 0x1001;
    unnamed.video_pids = {0x100};
    unnamed.audio_pids = {0x101, 0x102};
    ServiceEntry bracketed = unnamed;
    bracketed.service_id = 0x1002;
    bracketed.name = "News [HD]";
    multiplex.info.services = {unnamed, bracketed};
    result.multiplexes.push_back(multiplex);

    const std::vector<Channel> channels = ChannelsOf(result);
    ASSERT_EQ(channels.size(), 2u);
    const std::filesystem::path path =
        ::testing::TempDir() + "vesk-scan-names-" + std::to_string(::getpid()) + ".conf";
    ASSERT_EQ(WriteChannelFile(path, channels), "");
    const ChannelsRead read = ReadChannelFile(path);
    std::filesystem::remove(path);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.channels.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read.channels[i].name, channels[i].name);
        EXPECT_FALSE(read.channels[i].name.empty());
        EXPECT_EQ(read.channels[i].service_id, multiplex.info.services[i].service_id);
        EXPECT_EQ(read.channels[i].audio_pids, (std::vector<uint16_t>{0x101, 0x102}));
        EXPECT_EQ(read.channels[i].tuning.frequency_hz, 490'000'000u);
    }
}

}  // namespace
}  // namespace vesk::host
