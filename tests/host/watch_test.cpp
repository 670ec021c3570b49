// `vesk watch` and `vesk record --channels` on the simulated sky, with a channel file made from
// what the sky carries: a status line per second of stream time whose bit rate is the share of
// the PIDs the watch maps, Ctrl-C ends a watch, a recording by name holds only the service's
// PIDs, and a service that the file does not name well is a usage error before anything starts.
#include "host/watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/channel_file.h"
#include "host/graph.h"
#include "host/options.h"
#include "host/session.h"
#include "sim/sky/sky.h"
#include "sim/ts/multiplex_stream.h"
#include "tests/host/vesk_run.h"

namespace vesk::host {
namespace {

// A frame of the output pin, as a rate over one second: what one frame more or less in a line
// makes.
constexpr double kFrameMbitPerSecond = 39'480 * 8 / 1e6;

// The cast to unsigned char matters: toupper is undefined for a negative value other than EOF,
// which a plain char gives for bytes above 0x7F where char is signed.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Makes the channel file's entry for one simulated service: the tuning comes from the transmitter,
// the name, id and PIDs from the service. The system is set to DVB-T whatever the transmitter
// says, so pass a DVB-T one, as SetUp picks.
Channel ChannelOf(const sim::Transmitter& transmitter, const sim::ServiceInfo& service) {
    Channel channel;
    channel.name = service.name;
    channel.provider = service.provider;
    channel.service_id = service.service_id;
    channel.tuning.system = SYS_DVBT;
    channel.tuning.frequency_hz = static_cast<uint32_t>(transmitter.frequency_hz);
    channel.tuning.bandwidth_hz = transmitter.bandwidth_hz;
    channel.video_pids = {service.video_pid};
    channel.audio_pids = {service.audio_pid};
    return channel;
}

// SetUp writes a channel file from the simulated sky, the tests run commands on that file, and
// OnTheAir replays the same multiplex to give the rates a command should report. SetUp and
// TearDown run around each test, so a test may overwrite the channel file.
class Watch : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath());
        ASSERT_TRUE(loaded.sky) << loaded.error;
        // The sky moves into the fixture before the loop below takes an address from it. Taken
        // from `loaded` instead, multiplex_ would not outlive SetUp.
        sky_ = std::move(*loaded.sky);
        for (const sim::Transmitter& transmitter : sky_.Transmitters()) {
            // The null check keeps the first DVB-T transmitter; later ones, and those of other
            // systems, are passed over.
            if (transmitter.system == sim::DeliverySystem::DvbT && multiplex_ == nullptr)
                multiplex_ = &transmitter;
        }
        ASSERT_NE(multiplex_, nullptr);
        services_ = sim::MultiplexServices(*multiplex_, sky_.Seed());
        // The tests index services_[0] and services_[1], and channels[1] is copied below, so fewer
        // than two must stop the test here.
        ASSERT_GE(services_.size(), 2u);
        // The channel file a scan of the sky's first multiplex writes, and two services of
        // another file that differ only in case, and one the receiver cannot take.
        std::vector<Channel> channels;
        // Keeps the order of services_, so channels[i] describes services_[i] in the copies below.
        for (const sim::ServiceInfo& service : services_)
            channels.push_back(ChannelOf(*multiplex_, service));
        // The copied element lives in the vector that grows; push_back has to copy it correctly
        // even when it reallocates. "Twin" has the tuning and PIDs of service 0, "TWIN" those of
        // service 1, so asking for "twin" matches neither exactly and both when case is ignored.
        channels.push_back(channels[0]);
        channels.back().name = "Twin";
        channels.push_back(channels[1]);
        channels.back().name = "TWIN";
        // The same as service 0 but for its name and system, so a refusal of it can only come from
        // DVB-T2.
        channels.push_back(channels[0]);
        channels.back().name = "Second Generation";
        channels.back().tuning.system = SYS_DVBT2;
        ASSERT_EQ(WriteChannelFile(channels_, channels), "");
    }

    // Removing a path that does not exist is no error, so tests that made no recording or registry
    // file pass through here too.
    void TearDown() override {
        for (const std::filesystem::path& path : {channels_, registry_, recording_})
            std::filesystem::remove(path);
    }

    // Takes the arguments by value because it appends to them. The registry path is the test's
    // own, and the refusal test takes the absence of that file as the sign that no machine was
    // started.
    VeskRun Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--sim-warm", "--registry", registry_.string()});
        return RunCaptured(arguments);
    }

    // What the multiplex carries of `pids` (all of it when empty) in each second of its stream,
    // in Mbit/s.
    std::vector<double> OnTheAir(const std::set<uint16_t>& pids, size_t seconds) const {
        // Built from the same transmitter and seed as the services, so it gives the expected rates
        // without reading anything the command wrote.
        sim::MultiplexStream stream(*multiplex_, sky_.Seed());
        std::vector<double> rates(seconds);
        for (uint64_t index = 0;; ++index) {
            // Integer division puts a packet in the second it starts in: 1,999,999,999 ns falls in
            // second 1. The first packet past the last wanted second ends the loop, which has no
            // other end.
            const uint64_t second = stream.PacketNs(index) / 1'000'000'000;
            if (second >= seconds) break;
            // NextPid tells the PID of the packet that Next is about to make, so it must be asked
            // first. A counted packet adds 188 * 8 / 1e6 = 0.001504 Mbit to its second.
            if (pids.empty() || pids.count(stream.NextPid()) != 0) rates[second] += 188 * 8 / 1e6;
            // Called for packets that are not counted as well, so that the stream keeps step with
            // index.
            stream.Next({});
        }
        return rates;
    }

    // The PIDs of a transport stream file's packets.
    static std::set<uint16_t> Pids(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
        std::set<uint16_t> pids;
        // A tail shorter than 188 bytes is left out. The PID is the low five bits of the second
        // byte followed by the third byte: 0x41 0x00 gives 0x100, PID 256; the mask drops the
        // three flag bits above it.
        for (size_t at = 0; at + 188 <= file.size(); at += 188)
            pids.insert(static_cast<uint16_t>((file[at + 1] & 0x1F) << 8 | file[at + 2]));
        return pids;
    }

    sim::Sky sky_;
    // Points into sky_, so sky_ must not be assigned again once this is set.
    const sim::Transmitter* multiplex_ = nullptr;
    std::vector<sim::ServiceInfo> services_;
    // Members are initialised in the order of declaration, so the stem has to stand before the
    // three paths made from it. The process id keeps test processes that run at once out of each
    // other's files.
    const std::string stem_ = ::testing::TempDir() + "vesk-watch-" + std::to_string(::getpid());
    const std::filesystem::path channels_ = stem_ + ".conf";
    const std::filesystem::path registry_ = stem_ + ".reg";
    const std::filesystem::path recording_ = stem_ + ".ts";
};

TEST_F(Watch, TellsEachSecondWhatThePinDelivers) {
    const sim::ServiceInfo& service = services_[1];
    const std::string frequency = std::to_string(multiplex_->frequency_hz);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::set<uint16_t> pids;  // what the watch maps; empty: the whole multiplex
        bool service = true;      // the JSON names the service
    };
    // PID 0 carries the table that leads a player to the service, so a watch by name maps it
    // besides the video and audio PIDs. A watch by frequency maps just what --pids lists, or
    // everything, which the JSON shows as an empty list.
    const Case cases[] = {
        {"a service by name",
         {"--channels", channels_.string(), service.name},
         {0, service.video_pid, service.audio_pid}},
        {"the same, its name in other case",
         {"--channels", channels_.string(), Upper(service.name)},
         {0, service.video_pid, service.audio_pid}},
        {"a frequency", {frequency}, {}, false},
        {"a frequency, some PIDs", {frequency, "--pids", "0,17"}, {0, 17}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"watch", "--duration", "3s", "--json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const VeskRun run = Run(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json json = run.Json();
        EXPECT_EQ(json["frequency_khz"], multiplex_->frequency_hz / 1000);
        EXPECT_EQ(json["pids"].get<std::set<uint16_t>>(), c.pids);
        EXPECT_EQ(json["service"].is_null(), !c.service);
        if (c.service) {
            EXPECT_EQ(json["service"]["service_id"], service.service_id);
        }
        const std::vector<double> air = OnTheAir(c.pids, 3);
        // An assertion, not an expectation, because the loop below indexes three lines.
        ASSERT_EQ(json["lines"].size(), 3u) << json.dump(1);
        for (size_t second = 0; second < 3; ++second) {
            const nlohmann::json& line = json["lines"][second];
            SCOPED_TRACE(line.dump());
            // A line is stamped with the end of its second: the first, index 0, says 1.0.
            EXPECT_DOUBLE_EQ(line["time_s"].get<double>(), second + 1.0);
            EXPECT_TRUE(line["locked"]);
            EXPECT_GE(line["strength"], 50);
            EXPECT_GT(line["quality"], 0);
            EXPECT_EQ(line["continuity_errors"], 0);
            // The pin hands over whole frames: a line may hold one more or one less.
            EXPECT_NEAR(line["rate_mbit_s"].get<double>(), air[second], kFrameMbitPerSecond);
            // Each line covers one second, so no division by time is needed: 1,000,000 bytes give
            // 8 Mbit/s.
            EXPECT_DOUBLE_EQ(line["rate_mbit_s"].get<double>(),
                             line["bytes"].get<double>() * 8 / 1e6);
        }
    }
}

TEST_F(Watch, ShowsAHeadingAndALinePerSecond) {
    const sim::ServiceInfo& service = services_[0];
    const VeskRun run =
        Run({"watch", "--channels", channels_.string(), service.name, "--duration", "2500ms"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The 8 MHz is written out here rather than taken from the multiplex, so this holds for a sky
    // whose first DVB-T transmitter is that wide.
    const std::string heading = service.name + " (service " + std::to_string(service.service_id) +
                                "): " + std::to_string(multiplex_->frequency_hz / 1000) +
                                " kHz, 8 MHz, PIDs 0 " + std::to_string(service.video_pid) + " " +
                                std::to_string(service.audio_pid) + "\n";
    // substr stops at the end of a shorter output, so missing text shows as a mismatch and does
    // not throw.
    ASSERT_EQ(run.out.substr(0, heading.size()), heading) << run.out;
    // Whole seconds only: the half second at the end is in the summary.
    const std::regex line(
        R"(\n +([0-9]\.000) s  locked +strength +\d+  quality +\d+ +\d+\.\d\d Mbit/s  0 continuity errors)");
    std::vector<std::string> times;
    // The pattern takes the newline before a line and leaves the one after it, so lines that
    // follow each other directly both match. It accepts only times ending in .000, so a line for
    // the last half second at 2.500 would not be counted.
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), line);
         it != std::sregex_iterator(); ++it)
        times.push_back((*it)[1]);
    EXPECT_EQ(times, (std::vector<std::string>{"1.000", "2.000"})) << run.out;
    EXPECT_NE(run.out.find("\nwatched 2.5"), std::string::npos) << run.out;
}

// A scan writes a section per service, and two multiplexes may carry services of one name: the
// first in the file is taken, as the zap tool takes it, and the command says so.
TEST_F(Watch, TakesTheFirstOfServicesOfOneNameAndSaysSo) {
    const sim::ServiceInfo& service = services_[1];
    std::vector<Channel> channels;
    for (const sim::ServiceInfo& each : services_) channels.push_back(ChannelOf(*multiplex_, each));
    // Each copy is made from channels[1], which stays unchanged, so the offsets do not add up:
    // with the original there are three entries of one name, 0, 24 and 48 MHz up.
    for (uint32_t offset_hz : {24'000'000u, 48'000'000u}) {
        channels.push_back(channels[1]);
        channels.back().tuning.frequency_hz += offset_hz;
    }
    ASSERT_EQ(WriteChannelFile(channels_, channels), "");
    const VeskRun run =
        Run({"watch", "--channels", channels_.string(), service.name, "--duration", "1s", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    char megahertz[32];
    std::snprintf(megahertz, sizeof megahertz, "%.3f", multiplex_->frequency_hz / 1e6);
    // Compares all of standard error, so the notice must be the only thing written there; standard
    // output still has to parse as JSON.
    EXPECT_EQ(run.err, "vesk: watch: 3 services are named \"" + service.name +
                           "\"; taking the first, at " + megahertz + " MHz\n");
    const nlohmann::json json = run.Json();
    // Taking either copy would show here as a frequency 24,000 or 48,000 kHz too high.
    EXPECT_EQ(json["frequency_khz"], multiplex_->frequency_hz / 1000);
    EXPECT_EQ(json["service"]["service_id"], service.service_id);
}

TEST_F(Watch, NoLockIsToldEverySecondAndEndsWithStatusOne) {
    // Walks up in 8 MHz steps until the sky has no transmitter there: with 474 and 482 MHz in use
    // it settles on 490.
    uint32_t empty_mhz = 474;
    while (sky_.Find(empty_mhz * 1'000'000ULL, 8'000'000) != nullptr) empty_mhz += 8;
    const VeskRun run =
        Run({"watch", std::to_string(empty_mhz) + "MHz", "--duration", "2s", "--json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("vesk: watch: the receiver did not lock"), std::string::npos) << run.err;
    // The report is written even though the status is 1, with a line for each of the two seconds.
    const nlohmann::json json = run.Json();
    ASSERT_EQ(json["lines"].size(), 2u);
    for (const nlohmann::json& line : json["lines"]) {
        EXPECT_FALSE(line["locked"]);
        EXPECT_EQ(line["bytes"], 0);
    }
}

// Calls RunWatch directly instead of going through Run, since the stop flag and the line callback
// are handed over in WatchControl. The options carry no --duration, so only the flag ends the
// watch.
TEST_F(Watch, EndsOnTheStopFlag) {
    const ParseResult parsed =
        ParseOptions({"watch", "--channels", channels_.string(), services_[0].name, "--sim-warm",
                      "--registry", registry_.string()});
    ASSERT_EQ(parsed.action, ParseResult::Action::Run) << parsed.error;
    Session session(*parsed.options);
    ASSERT_EQ(session.Error(), "");
    session.PlugAndSettle();
    Graph graph;
    ASSERT_EQ(Graph::Open(session.Machine(), &graph), "");
    // Ctrl-C while the second line is shown; without it the watch would not end.
    std::atomic<bool> stop = false;
    // Control keeps the address of `stop`, and the callback refers to `stop` and `lines`, so these
    // must outlive the RunWatch call.
    WatchControl control;
    control.stop = &stop;
    std::vector<WatchLine> lines;
    control.line = [&](const WatchLine& line) {
        lines.push_back(line);
        if (lines.size() == 2) stop = true;
    };
    const Report report = RunWatch(graph, session, *parsed.options, control);
    // The graph was opened on the session's machine, so it is closed before the session is
    // finished.
    graph.Close();
    EXPECT_EQ(session.Finish(), "");
    EXPECT_TRUE(report.done) << report.error;
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(report.json["lines"].size(), 2u);
    EXPECT_TRUE(report.json["stopped_early"]);
    // The second line comes at 2.0 s of stream time, which leaves the watch less than 0.2 s to
    // notice the flag.
    EXPECT_LT(report.json["stream_time_s"].get<double>(), 2.2);
}

TEST_F(Watch, RecordByNameKeepsOnlyTheServicesPids) {
    const sim::ServiceInfo& service = services_[1];
    const VeskRun run = Run({"record", "--channels", channels_.string(), service.name, "-o",
                             recording_.string(), "--duration", "2s", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = run.Json();
    EXPECT_EQ(json["frequency_khz"], multiplex_->frequency_hz / 1000);
    // Compared as a list, so the order counts: 0, then video, then audio.
    EXPECT_EQ(json["pids"], (std::vector<uint32_t>{0, service.video_pid, service.audio_pid}));
    EXPECT_EQ(json["continuity_errors"], 0);
    // Read back from the packets in the file, not from the report. Equal sets mean that no other
    // PID got in and that each of the three did appear.
    EXPECT_EQ(Pids(recording_), (std::set<uint16_t>{0, service.video_pid, service.audio_pid}));
    // The average over the recording is held against the stream's second second, index 1, which is
    // why two seconds are asked of OnTheAir.
    EXPECT_NEAR(json["rate_mbit_s"].get<double>(),
                OnTheAir({0, service.video_pid, service.audio_pid}, 2)[1], kFrameMbitPerSecond);
}

// Stops after ParseOptions: the multiplex and PIDs are already filled in from the channel file at
// that point, so no machine is needed.
TEST_F(Watch, TakesTheServicesMultiplexFromTheFile) {
    const sim::ServiceInfo& service = services_[0];
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        uint32_t bandwidth_mhz;
    };
    // The file holds the transmitter's own bandwidth; the second case checks that an option on the
    // command line overrides it.
    const Case cases[] = {
        {"the file's bandwidth", {}, multiplex_->bandwidth_hz / 1'000'000},
        {"--bandwidth wins", {"--bandwidth", "7"}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"record",     "--channels", channels_.string(),
                                              service.name, "-o",         recording_.string()};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const ParseResult parsed = ParseOptions(arguments);
        ASSERT_EQ(parsed.action, ParseResult::Action::Run) << parsed.error;
        const Options& options = *parsed.options;
        EXPECT_EQ(options.tune->frequency_khz, multiplex_->frequency_hz / 1000);
        EXPECT_EQ(options.tune->bandwidth_mhz, c.bandwidth_mhz);
        EXPECT_EQ(options.service->channel.service_id, service.service_id);
        EXPECT_EQ(options.record->pids,
                  (std::vector<uint32_t>{0, service.video_pid, service.audio_pid}));
    }
}

// Whatever is wrong with the service asked for, the command line is refused: exit status 2, the
// reason on standard error, nothing started, no file made.
TEST_F(Watch, RefusesAServiceTheFileDoesNotNameWell) {
    {
        // The inner scope closes the stream, so the text is on disk before a command reads it.
        // Section One is well formed and Two is not; asking for One below shows that a bad section
        // elsewhere refuses the whole file.
        std::ofstream broken(stem_ + "-broken.conf");
        broken << "[One]\n\tSERVICE_ID = 1\n\tFREQUENCY = 506000000\n\tDELIVERY_SYSTEM = DVBT\n"
                  "[Two]\n\tFREQUENCY = many\n";
    }
    const std::string file = channels_.string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;
    };
    // Each error is a piece to be found in standard error, so a case names only the part that
    // tells its reason from the others.
    const Case cases[] = {
        {"no such service",
         {"watch", "--channels", file, "Nothing Here"},
         "watch: " + file + ": no channel is named \"Nothing Here\""},
        {"two that match ignoring case",
         {"record", "--channels", file, "twin", "-o", recording_.string()},
         "2 channels match \"twin\""},
        {"no such file",
         {"watch", "--channels", stem_ + "-missing.conf", "X"},
         stem_ + "-missing.conf"},
        {"a file that does not read",
         {"watch", "--channels", stem_ + "-broken.conf", "One"},
         stem_ + "-broken.conf:"},
        {"a DVB-T2 service",
         {"watch", "--channels", file, "Second Generation"},
         "'Second Generation' is a DVBT2 service"},
        {"no name",
         {"watch", "--channels", file},
         "watch: --channels FILE needs the service's NAME"},
        {"a name in two words",
         {"watch", "--channels", file, "Second", "Generation"},
         "unexpected argument 'Generation' (a NAME with spaces goes in quotes)"},
        {"a frequency and a name",
         {"record", "506MHz", "--channels", file, "Twin", "-o", recording_.string()},
         "unexpected argument 'Twin'"},
        {"--pids too",
         {"watch", "--channels", file, "Twin", "--pids", "0,17"},
         "--pids or --channels, not both"},
        {"another command",
         {"tune", "--channels", file, "Twin"},
         "--channels belongs to record and watch"},
        {"watch with -o", {"watch", "506MHz", "-o", recording_.string()}, "belong to record"},
        {"watch without anything",
         {"watch"},
         "watch needs a FREQUENCY (e.g. 586MHz) or --channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VeskRun run = Run(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        // A refused record command must not leave even an empty output file behind.
        EXPECT_FALSE(std::filesystem::exists(recording_));
        EXPECT_FALSE(std::filesystem::exists(registry_)) << "a machine was started";
    }
    // TearDown does not know this file, so it is removed here.
    std::filesystem::remove(stem_ + "-broken.conf");
}

}  // namespace
}  // namespace vesk::host
