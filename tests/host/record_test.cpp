// `vesk record` end to end on the simulated sky: the file holds exactly what the bridge sent, a
// player finds every service of the multiplex in it, the hardware PID filter leaves only the PIDs
// asked for, Ctrl-C ends it cleanly, and a system sleep in the middle is told and survived.
//
// The test owns the session, so that it can compare the file with what the simulated receiver
// says it sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "host/graph.h"
#include "host/options.h"
#include "host/record.h"
#include "host/session.h"
#include "sim/chips/reception.h"
#include "sim/ts/multiplex_stream.h"
#include "sim/ts/multiplex_stream.h"
#include "sim/ts/stream_digest.h"
#include "sim/usb/receiver.h"
#include "tests/host/vesk_run.h"

namespace vesk::host {
namespace {

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Capture(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

struct Recorded {
    Report report;
    std::vector<uint8_t> file;
    sim::StreamTally sent;
    std::string story;
    std::string shutdown;  // what the machine found at the end
};

class Record : public ::testing::Test {
  protected:
    // One run of `vesk record FREQUENCY -o FILE ARGUMENTS...` on a session of the test's own.
    Recorded Run(uint64_t frequency_hz, std::vector<std::string> arguments,
                 std::function<void(const RecordTotals&)> progress = {}) {
        arguments.insert(arguments.begin(),
                         {"record", std::to_string(frequency_hz), "-o", file_.string()});
        arguments.insert(arguments.end(), {"--sim-warm", "--registry", registry_.string()});
        const ParseResult parsed = ParseOptions(arguments);
        Recorded recorded;
        EXPECT_EQ(parsed.action, ParseResult::Action::Run) << parsed.error;
        if (!parsed.options) return recorded;
        const Options& options = *parsed.options;
        Session session(options);
        EXPECT_EQ(session.Error(), "");
        session.PlugAndSettle();
        Graph graph;
        EXPECT_EQ(Graph::Open(session.Machine(), &graph), "");
        char* story = nullptr;
        size_t story_size = 0;
        std::FILE* story_stream = ::open_memstream(&story, &story_size);
        std::FILE* file = std::fopen(file_.c_str(), "wb");
        RecordControl control;
        control.stop = &stop_;
        control.story = story_stream;
        control.progress = [&](const RecordTotals& totals) {
            if (progress) progress(totals);
        };
        recorded.report = RunRecord(graph, session, options, file, control);
        std::fclose(file);
        std::fclose(story_stream);
        recorded.story.assign(story, story_size);
        std::free(story);
        graph.Close();
        recorded.sent = session.Receiver().StreamSent();
        recorded.shutdown = session.Finish();
        recorded.file = ReadAll(file_);
        return recorded;
    }

    static uint64_t Digest(const std::vector<uint8_t>& bytes) {
        sim::StreamDigest digest;
        digest.Update(bytes);
        return digest.Value();
    }

    // What the bridge sends of `multiplex` in one run from its start: the multiplex's packets in
    // order (only those of `pids`, when the PID filter is on), `bytes` of them.
    static std::vector<uint8_t> OnTheAir(const sim::Transmitter& multiplex, uint64_t seed,
                                         uint64_t bytes, const std::set<uint16_t>* pids) {
        sim::MultiplexStream stream(multiplex, seed);
        std::vector<uint8_t> air;
        air.reserve(bytes + sim::TS_PACKET_SIZE);
        uint8_t packet[sim::TS_PACKET_SIZE];
        while (air.size() < bytes) {
            if (pids != nullptr && pids->count(stream.NextPid()) == 0) {
                stream.Next({});
                continue;
            }
            stream.Next(packet);
            air.insert(air.end(), packet, packet + sim::TS_PACKET_SIZE);
        }
        air.resize(bytes);
        return air;
    }

    // The bridge sent exactly the multiplex's stream (its digest against the stream made again),
    // and the file holds exactly its first bytes, whole packets: all of it but the transfer the
    // stop cancelled in flight, which nobody delivers.
    static void ExpectWhole(const Recorded& recorded, const sim::Transmitter& multiplex,
                            uint64_t seed, const std::set<uint16_t>* pids = nullptr) {
        EXPECT_TRUE(recorded.report.done) << recorded.report.error;
        EXPECT_EQ(recorded.shutdown, "");
        ASSERT_GT(recorded.file.size(), 0u);
        ASSERT_LE(recorded.file.size(), recorded.sent.bytes);
        EXPECT_LT(recorded.sent.bytes - recorded.file.size(), 39'480u);
        const std::vector<uint8_t> air = OnTheAir(multiplex, seed, recorded.sent.bytes, pids);
        EXPECT_EQ(Digest(air), recorded.sent.digest);
        EXPECT_TRUE(std::equal(recorded.file.begin(), recorded.file.end(), air.begin()));
        EXPECT_EQ(recorded.file.size() % 188, 0u);
        EXPECT_EQ(recorded.report.json["continuity_errors"], 0);
        EXPECT_EQ(recorded.report.json["sync_losses"], 0);
        EXPECT_EQ(recorded.report.json["bytes"], recorded.file.size());
    }

    // The PIDs the file's packets carry.
    static std::set<uint16_t> Pids(const std::vector<uint8_t>& file) {
        std::set<uint16_t> pids;
        for (size_t at = 0; at + 188 <= file.size(); at += 188)
            pids.insert(static_cast<uint16_t>((file[at + 1] & 0x1F) << 8 | file[at + 2]));
        return pids;
    }

    void TearDown() override {
        std::filesystem::remove(file_);
        std::filesystem::remove(registry_);
    }

    const std::string stem_ = ::testing::TempDir() + "vesk-record-" + std::to_string(::getpid());
    const std::filesystem::path file_ = stem_ + ".ts";
    const std::filesystem::path registry_ = stem_ + ".reg";
    std::atomic<bool> stop_ = false;
};

// The DVB-T multiplexes of the default region, as the sky loads them.
std::vector<sim::Transmitter> DvbTMultiplexes(uint64_t* seed) {
    Options options;
    options.registry = ::testing::TempDir() + "vesk-record-sky.reg";
    Session session(options);
    *seed = session.Sky().Seed();
    std::vector<sim::Transmitter> multiplexes;
    for (const sim::Transmitter& transmitter : session.Sky().Transmitters()) {
        if (transmitter.system == sim::DeliverySystem::DvbT) multiplexes.push_back(transmitter);
    }
    return multiplexes;
}

TEST_F(Record, EachMultiplexOfTheRegionHasItsServicesAndExactlyTheBytesSent) {
    uint64_t seed = 0;
    const std::vector<sim::Transmitter> multiplexes = DvbTMultiplexes(&seed);
    ASSERT_FALSE(multiplexes.empty());
    for (const sim::Transmitter& multiplex : multiplexes) {
        SCOPED_TRACE(multiplex.name);
        const Recorded recorded = Run(multiplex.frequency_hz, {"--duration", "1s"});
        ExpectWhole(recorded, multiplex, seed);
        EXPECT_EQ(recorded.report.json["dropped_frames"], 0);
        EXPECT_DOUBLE_EQ(recorded.report.json["stream_time_s"].get<double>(), 1.0);

        const nlohmann::json probe = nlohmann::json::parse(
            Capture("ffprobe -v error -show_programs -of json " + file_.string() + " 2>/dev/null"),
            nullptr, false);
        ASSERT_FALSE(probe.is_discarded());
        std::vector<std::string> names;
        for (const nlohmann::json& program : probe["programs"]) {
            names.push_back(program["tags"]["service_name"].get<std::string>());
            std::set<std::string> types;
            for (const nlohmann::json& stream : program["streams"])
                types.insert(stream["codec_type"].get<std::string>());
            EXPECT_EQ(types, (std::set<std::string>{"audio", "video"})) << names.back();
        }
        std::vector<std::string> expected;
        for (const sim::ServiceInfo& service : sim::MultiplexServices(multiplex, seed))
            expected.push_back(service.name);
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

TEST_F(Record, PidsAreTheOnlyOnesInTheFile) {
    uint64_t seed = 0;
    const sim::Transmitter multiplex = DvbTMultiplexes(&seed).at(0);
    const sim::ServiceInfo service = sim::MultiplexServices(multiplex, seed).at(0);
    const std::set<uint16_t> wanted = {0, 17, service.pmt_pid, service.video_pid};
    std::string list;
    for (uint16_t pid : wanted) list += (list.empty() ? "" : ",") + std::to_string(pid);
    const Recorded recorded = Run(multiplex.frequency_hz, {"--duration", "1s", "--pids", list});
    ExpectWhole(recorded, multiplex, seed, &wanted);
    EXPECT_EQ(Pids(recorded.file), wanted);
}

// The tables alone fill a chunk only in seconds; the bridge's FIFO flushes them after an idle
// time and the driver delivers the short transfers, so a short recording holds every table.
TEST_F(Record, TheTablesAloneArriveInAShortRecording) {
    uint64_t seed = 0;
    const sim::Transmitter multiplex = DvbTMultiplexes(&seed).at(0);
    const std::set<uint16_t> wanted = {0, 16, 17};
    const Recorded recorded =
        Run(multiplex.frequency_hz, {"--duration", "1s", "--pids", "0,16,17"});
    ExpectWhole(recorded, multiplex, seed, &wanted);
    EXPECT_EQ(Pids(recorded.file), wanted);
}

TEST_F(Record, PacketsStopsAtThatCount) {
    uint64_t seed = 0;
    const sim::Transmitter multiplex = DvbTMultiplexes(&seed).at(0);
    const Recorded recorded = Run(multiplex.frequency_hz, {"--packets", "1000"});
    EXPECT_TRUE(recorded.report.done) << recorded.report.error;
    EXPECT_EQ(recorded.file.size(), 1000u * 188);
    EXPECT_EQ(recorded.report.json["packets"], 1000);
    EXPECT_EQ(recorded.shutdown, "");
}

// Ctrl-C raises the flag; the recording stops the graph as at its end, long before its duration,
// and the file still holds all the bridge sent.
TEST_F(Record, TheStopFlagEndsItCleanly) {
    uint64_t seed = 0;
    const sim::Transmitter multiplex = DvbTMultiplexes(&seed).at(0);
    const Recorded recorded =
        Run(multiplex.frequency_hz, {"--duration", "10min"}, [&](const RecordTotals& totals) {
            if (totals.bytes >= 2'000'000) stop_.store(true);
        });
    ExpectWhole(recorded, multiplex, seed);
    EXPECT_EQ(recorded.report.json["stopped_early"], true);
    EXPECT_LT(recorded.report.json["stream_time_s"].get<double>(), 2.0);
}

// A sleep while the graph runs: the story tells the power path and the next run, and the
// recording goes on after it.
TEST_F(Record, SuspendAndResumeAreToldAndTheRecordingGoesOn) {
    uint64_t seed = 0;
    const sim::Transmitter multiplex = DvbTMultiplexes(&seed).at(0);
    const Recorded recorded = Run(multiplex.frequency_hz, {"--duration", "2s", "--suspend-at",
                                                           "1s", "--resume-after", "2s"});
    EXPECT_TRUE(recorded.report.done) << recorded.report.error;
    EXPECT_EQ(recorded.shutdown, "");
    const std::string& story = recorded.story;
    size_t at = 0;
    for (const char* step : {"system going to sleep", "bridge powered down (07 00 00)",
                             "system waking up", "bridge powered up (07 00 01)",
                             "demodulator identity read", "demodulator given address",
                             "preliminary tune", "tune: the tuner programmed",
                             "the graph goes to STOP and runs again",
                             "transport output on (07 01)"}) {
        const size_t found = story.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << " after offset " << at << " in\n" << story;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(story.find("register image written to the demodulator"), std::string::npos);
    // Both seconds of stream are in the file (but for a frame or so at each start): the run after
    // the wake-up delivered too.
    EXPECT_DOUBLE_EQ(recorded.report.json["stream_time_s"].get<double>(), 2.0);
    EXPECT_GT(static_cast<double>(recorded.file.size()), 1.9 * sim::PayloadBitRate(multiplex) / 8);
}

// The command line as a person runs it: the summary as JSON on standard output, the file beside;
// and a frequency where nothing is on the air ends with status 1 and nothing recorded.
TEST_F(Record, TheCommandLineSaysWhatItRecorded) {
    uint64_t seed = 0;
    const sim::Transmitter multiplex = DvbTMultiplexes(&seed).at(0);
    const VeskRun run = RunCaptured({"record", std::to_string(multiplex.frequency_hz), "-o",
                                     file_.string(), "--packets", "500", "--json", "--sim-warm",
                                     "--registry", registry_.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = run.Json();
    EXPECT_EQ(json["command"], "record");
    EXPECT_EQ(json["packets"], 500);
    EXPECT_EQ(json["bytes"], 500 * 188);
    EXPECT_EQ(json["frequency_khz"], multiplex.frequency_hz / 1000);
    EXPECT_EQ(std::filesystem::file_size(file_), 500u * 188);

    const VeskRun nothing = RunCaptured({"record", "100MHz", "-o", file_.string(), "--sim-warm",
                                         "--registry", registry_.string()});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_NE(nothing.err.find("vesk: record: the receiver did not lock"), std::string::npos)
        << nothing.err;
    EXPECT_EQ(std::filesystem::file_size(file_), 0u);
}

}  // namespace
}  // namespace vesk::host
