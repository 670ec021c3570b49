// `vesk record` before anything runs: the arguments it refuses (status 2, no file written), and
// the check of the stream it writes: continuity counted as a player counts it, across frame
// boundaries anywhere in a packet.
#include <bitstream/mpeg/ts.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <vector>

#include "host/options.h"
#include "host/ts_check.h"
#include "tests/host/vesk_run.h"

namespace vesk::host {
namespace {

// ---------------------------------------------------------------------------------------------
// Arguments.

struct ArgumentCase {
    // Shown by PrintTo, so a failing case can be told apart in the test output.
    const char* name;
    std::vector<std::string> arguments;  // after "record" (the file is added where "FILE" stands)
    // Matched with find() against standard error, so it may be any stretch of the message;
    // rewording that stretch in the program breaks the case.
    const char* error;                   // a part of the message
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ArgumentCase; without it a failing case would be printed as raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* out) {
    *out << c.name;
}

class RecordArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(RecordArguments, AreRefusedWithStatus2AndNothingWritten) {
    // The process id keeps test processes running at the same time from seeing each other's files,
    // which would upset the checks that nothing exists.
    const std::filesystem::path file =
        ::testing::TempDir() + "vesk-record-args-" + std::to_string(::getpid()) + ".ts";
    const std::filesystem::path registry = file.string() + ".reg";
    std::vector<std::string> arguments = {"record"};
    // The path is known only at run time, so the table holds the word FILE and it is swapped here;
    // an argument must equal it exactly to be replaced.
    for (const std::string& argument : GetParam().arguments)
        arguments.push_back(argument == "FILE" ? file.string() : argument);
    // Added after the case's own arguments, so each case is refused with these two options present
    // as well.
    arguments.insert(arguments.end(), {"--registry", registry.string(), "--sim-warm"});
    const VeskRun run = RunCaptured(arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(registry));
}

// Each row breaks one rule and leaves the rest of the line valid, so the message can only come
// from that rule. The limits are tested one step outside: a PID has 13 bits, so 8191 is the
// largest and 8192 is refused; the list 0 to 32 holds 33 PIDs against a limit of 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordArguments,
    ::testing::Values(
        ArgumentCase{"NoFile", {"506MHz"}, "record needs -o FILE"},
        ArgumentCase{"NoFrequency", {"-o", "FILE"}, "record needs a FREQUENCY"},
        ArgumentCase{"BadFrequency", {"506GHz", "-o", "FILE"}, "is not a frequency"},
        ArgumentCase{"DurationAndPackets",
                     {"506MHz", "-o", "FILE", "--duration", "1s", "--packets", "10"},
                     "--duration or --packets, not both"},
        ArgumentCase{"DurationWithoutUnit", {"506MHz", "-o", "FILE", "--duration", "10"},
                     "is not a time with a unit"},
        ArgumentCase{"ZeroDuration", {"506MHz", "-o", "FILE", "--duration", "0s"},
                     "is not a time with a unit"},
        ArgumentCase{"ZeroPackets", {"506MHz", "-o", "FILE", "--packets", "0"},
                     "is not a count of packets"},
        ArgumentCase{"PidTooLarge", {"506MHz", "-o", "FILE", "--pids", "0,8192"},
                     "'8192' is not a PID"},
        ArgumentCase{"EmptyPid", {"506MHz", "-o", "FILE", "--pids", "0,,17"}, "'' is not a PID"},
        ArgumentCase{"ThirtyThreePids",
                     {"506MHz", "-o", "FILE", "--pids",
                      "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,"
                      "28,29,30,31,32"},
                     "at most 32 PIDs"},
        ArgumentCase{"SuspendWithoutResume", {"506MHz", "-o", "FILE", "--suspend-at", "3s"},
                     "--suspend-at and --resume-after go together"},
        ArgumentCase{"NoSuchDirectory", {"506MHz", "-o", "/nonexistent-vesk-dir/out.ts"},
                     "no such directory"},
        ArgumentCase{"ADirectory", {"506MHz", "-o", "/"}, "it is a directory"}));

TEST(RecordOptions, BelongToRecordOnly) {
    // The PID list itself is well formed, so the refusal comes from pairing it with tune.
    const ParseResult parsed = ParseOptions({"tune", "506MHz", "--pids", "0,16"});
    EXPECT_EQ(parsed.action, ParseResult::Action::UsageError);
    EXPECT_NE(parsed.error.find("belong to record"), std::string::npos) << parsed.error;
}

TEST(RecordOptions, TakeTimesWithUnitsAndPidsInHex) {
    const ParseResult parsed =
        ParseOptions({"record", "506MHz", "-o", "x.ts", "--pids", "0,0x10,17,256", "--duration",
                      "2.5s", "--suspend-at", "1500ms", "--resume-after", "2s"});
    // Must be an ASSERT: the lines below dereference parsed.options, which a refused command line
    // need not fill.
    ASSERT_EQ(parsed.action, ParseResult::Action::Run) << parsed.error;
    const auto& record = *parsed.options->record;
    // Decimal and hex mix in one list and the order given is kept: 0x10 becomes 16 between 0 and
    // 17.
    EXPECT_EQ(record.pids, (std::vector<uint32_t>{0, 16, 17, 256}));
    // Times are held in whole nanoseconds, so a fraction of a second survives: 2.5s is
    // 2,500,000,000.
    EXPECT_EQ(record.duration_ns, 2'500'000'000u);
    EXPECT_EQ(record.suspend_at_ns, 1'500'000'000u);
    EXPECT_EQ(record.resume_after_ns, 2'000'000'000u);
    // The frequency lands in the tune options, not the record ones, and in kHz: 506MHz is 506000.
    EXPECT_EQ(parsed.options->tune->frequency_khz, 506000u);
}

// ---------------------------------------------------------------------------------------------
// The stream check.

struct Packet {
    uint16_t pid;
    // Four bits in the packet header, so 15 is followed by 0.
    uint8_t cc;
    bool payload = true;
    bool discontinuity = false;  // an adaptation field with the indicator
};

// Builds the packets back to back, 188 bytes each, with nothing between them, so packet n starts
// at n * 188.
std::vector<uint8_t> Stream(const std::vector<Packet>& packets) {
    std::vector<uint8_t> bytes;
    for (const Packet& p : packets) {
        uint8_t packet[TS_SIZE];
        ts_init(packet);
        ts_set_pid(packet, p.pid);
        ts_set_cc(packet, p.cc);
        if (p.payload) ts_set_payload(packet);
        if (p.discontinuity || !p.payload) {
            // The length leaves out its own byte. Without payload, 4 header bytes, the length byte
            // and 183 more fill the 188. With payload, 1 is the least that makes room for the
            // flags byte in which the discontinuity indicator is set.
            ts_set_adaptation(packet, p.payload ? 1 : 183);
            if (p.discontinuity) tsaf_set_discontinuity(packet);
        }
        bytes.insert(bytes.end(), packet, packet + TS_SIZE);
    }
    return bytes;
}

struct CheckCase {
    const char* name;
    std::vector<Packet> packets;
    uint64_t continuity_errors;
};

void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

class StreamCheck : public ::testing::TestWithParam<CheckCase> {};

// The same count whatever the frames cut: whole, and split at every byte of the second packet.
TEST_P(StreamCheck, CountsContinuityErrorsWhereverFramesCut) {
    const std::vector<uint8_t> bytes = Stream(GetParam().packets);
    // Runs from 188 to 376 inclusive, 189 cuts: both ends fall on a packet boundary, the others
    // inside the second packet. A fresh TsCheck for each cut keeps counts from carrying over.
    for (size_t cut = TS_SIZE; cut <= 2 * TS_SIZE && cut <= bytes.size(); ++cut) {
        TsCheck check;
        check.Feed({bytes.data(), cut});
        check.Feed({bytes.data() + cut, bytes.size() - cut});
        // Null packets and those without payload count here too, though they play no part in
        // continuity.
        EXPECT_EQ(check.Packets(), GetParam().packets.size()) << "cut at " << cut;
        EXPECT_EQ(check.ContinuityErrors(), GetParam().continuity_errors) << "cut at " << cut;
        // A packet split between two Feed calls must be joined again, not taken for lost sync.
        EXPECT_EQ(check.SyncLosses(), 0u);
    }
}

// Expected counts follow the counter per PID. In AGap, 2 then 4 is one error, and 5 is then in
// order because counting goes on from the packet received. In EachPidItsOwn, PID 256 jumps from 1
// to 3 while 257 goes properly from 9 to 10, so the total is 1. In ASecondRepeatIsNot, the second
// 5 is allowed, the third is the error, and 6 follows on.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCheck,
    ::testing::Values(
        CheckCase{"InOrderAndWrapping", {{256, 14}, {256, 15}, {256, 0}, {17, 3}, {256, 1}}, 0},
        CheckCase{"AGap", {{256, 1}, {256, 2}, {256, 4}, {256, 5}}, 1},
        CheckCase{"EachPidItsOwn", {{256, 1}, {257, 9}, {256, 3}, {257, 10}}, 1},
        CheckCase{"NullPacketsDoNotCount", {{0x1FFF, 0}, {0x1FFF, 7}, {0x1FFF, 7}}, 0},
        CheckCase{"AdaptationOnlyDoesNotMoveTheCounter",
                  {{256, 5}, {256, 5, false}, {256, 9, false}, {256, 6}},
                  0},
        CheckCase{"ADiscontinuityIndicatorResets",
                  {{256, 5}, {256, 12, true, true}, {256, 13}},
                  0},
        CheckCase{"OneRepeatIsAllowed", {{256, 5}, {256, 5}, {256, 6}}, 0},
        CheckCase{"ASecondRepeatIsNot", {{256, 5}, {256, 5}, {256, 5}, {256, 6}}, 1}));

TEST(StreamCheckSync, SkipsToTheNextSyncByteAndCountsTheLoss) {
    std::vector<uint8_t> bytes = Stream({{256, 1}, {256, 2}});
    const std::vector<uint8_t> more = Stream({{256, 3}});
    // None of these is the sync byte 0x47, so the search from offset 376 finds the next packet at
    // 379. Three skipped bytes make one loss, and the counters 1, 2, 3 still run on without an
    // error.
    bytes.insert(bytes.end(), {0x00, 0x12, 0x34});
    bytes.insert(bytes.end(), more.begin(), more.end());
    TsCheck check;
    check.Feed(bytes);
    EXPECT_EQ(check.Packets(), 3u);
    EXPECT_EQ(check.SyncLosses(), 1u);
    EXPECT_EQ(check.ContinuityErrors(), 0u);
}

}  // namespace
}  // namespace vesk::host
