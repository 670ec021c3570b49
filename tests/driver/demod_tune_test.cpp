// The tune: the lock wait and its bound, parameter detection and re-programming, the rate
// measurement (only where there is lock), the record in LastChannel, the settle, tunes from two
// threads at once, and low memory at every allocation of a tune and of the start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "device/device.h"
#include "platform/clock/clock.h"
#include "platform/kernel/pool.h"
#include "platform/usb/usb_bus.h"
#include "tests/driver/demod_fixture.h"

namespace vesk::test {
namespace {

// What a demodulator that has found a multiplex reports (the parameter word 0x5A5A: 64-QAM,
// hierarchical, hierarchy code 5, 2K, code rates 2 and 6, guard 2), with the pairs that make
// register 0x0015's select 1.
void ReportLock(sim::Demodulator& chip, uint16_t offset = 0x0000) {
    chip.Force(0x01FF, 0x0003);
    chip.Force(0x01FB, 0x0002);
    chip.Force(0x0005, 0x0100);
    chip.Force(0x01CA, 0x5A5A);
    chip.Force(0x019E, 0x0100);
    chip.Force(0x01A2, 0x0000);
    chip.Force(0x0015, 0x0164);
    chip.Force(0x0016, 0x463D);
    chip.Force(0x01A0, offset);
}

ChannelSettings Detected5A5A(ULONG khz, USHORT bandwidth) {
    return {khz, bandwidth, 2, 6, 0, 2, 1, 2, 1, -1, 5};
}

size_t IndexOf(const AccessList& wire, const Access& access) {
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == access) return i;
    }
    return wire.size();
}

// A receiver on a full-speed link: each bus transaction takes a millisecond.
class FullSpeedDemodTest : public DemodTest {
  protected:
    FullSpeedDemodTest() : DemodTest(FullSpeed()) {}
    static RigOptions FullSpeed() {
        RigOptions options;
        options.receiver.speed = wire::Speed::Full;
        return options;
    }
};

// One demodulator that locked, with the full parameter word valid.
TEST_F(DemodTest, DetectionReadsTheParameterWordAndReprogramsWithIt) {
    ReportLock(Demod(0), 0x0003);
    Demod(0).Poke(0x0000, 0x12E7);
    ChannelSettings settings = Automatic(474000, 8);
    EXPECT_EQ(DetectParameters(Device(), &settings), 1u);
    ExpectSettings(settings, Detected5A5A(474000, 8));

    AccessList expected = {R(DEMOD_0, 0x01FB), R(DEMOD_0, 0x019E), R(DEMOD_0, 0x01A2),
                           R(DEMOD_0, 0x0015), R(DEMOD_0, 0x0016), R(DEMOD_0, 0x01CA),
                           R(DEMOD_0, 0x0005)};
    // The detected 2K mode's coefficients, then the rest of the word.
    AddCoefficientLoad(expected, DEMOD_0, 0, {0x04DB, 0x00DB, 0x00B7});
    expected.push_back(R(DEMOD_0, 0x01CA));
    AddWrites(expected, DEMOD_0,
              {{0x001D, 0x1073},
               {0x0081, 0x0148},
               {0x0082, 0x7FF0},
               {0x0083, 0x00A4},
               {0x0084, 0x7FF8},
               {0x001A, 0x7680},
               {0x0021, 0x0006}});
    // The detected parameters, with the start flag cleared: 0x0000 = (V & 0xE0) | 0x15.
    expected.push_back(R(DEMOD_0, 0x0000));
    AddWrites(expected, DEMOD_0, {{0x0000, 0x00F5}, {0x00B5, 0x001D}, {0x0015, 0x0364}});
    expected.insert(expected.end(), {R(DEMOD_0, 0x0005), W(DEMOD_0, 0x0005, 0x0000)});
    expected.push_back(R(DEMOD_0, 0x0000));
    AddWrites(expected, DEMOD_0,
              {{0x0000, 0x01F5}, {0x0000, 0x00F5}, {0x0404, 0x0001}, {0x0404, 0x0000}});
    // The measurement: 3 units in 2K mode count 12.
    expected.push_back(R(DEMOD_0, 0x01A0));
    AddWrites(expected, DEMOD_0, {{0x0017, 0x00A8}, {0x0018, 0xFE97}});
    EXPECT_EQ(Wire(), expected);
    EXPECT_EQ(Context()->RateCorrection, 12);

    // The first measurement after the initialisation waited 200 ms.
    const std::vector<platform::UrbRecord> records = CommandRecords();
    const size_t measured = IndexOf(expected, R(DEMOD_0, 0x01A0));
    EXPECT_GE(records[measured].submit_ns - records[measured - 1].complete_ns, 200 * MS_NS);
    EXPECT_EQ(Context()->PowerUpDelayDone, 1);
}

struct DetectCase {
    const char* name;
    USHORT count;
    uint16_t lock_detect[2];  // 0x01FB of the two chips
    uint16_t search;          // 0x0005 of the locked chip
    ULONG result;
    ChannelSettings settings;
    std::vector<uint8_t> measured;  // chips whose offset is read
    uint16_t constellation_word;    // first word of the constellation set
    uint16_t parameter_word;        // 0x0000 written by the re-programming
};

TEST_F(DemodTest, DetectionFillsWhatTheLockAllowsAndMeasuresOnlyWhereThereIsLock) {
    const ChannelSettings none = Automatic(474000, 8);
    ChannelSettings mode_only = none;
    mode_only.FftMode = 0;
    mode_only.Guard = 2;
    mode_only.Register15Select = 1;
    const DetectCase cases[] = {
        {"locked", 1, {0x0002, 0}, 0x0100, 1, Detected5A5A(474000, 8), {DEMOD_0}, 0x0148, 0x0015},
        // No lock: every field stays automatic and the defaults are programmed; no measurement.
        {"no lock", 1, {0x0000, 0}, 0x0100, 0, none, {}, 0x099A, 0x0011},
        {"lock without the full word",
         1,
         {0x0002, 0},
         0x0000,
         0,
         mode_only,
         {DEMOD_0},
         0x099A,
         0x0011},
        // Detection reads the last locked chip in list order, and measures only there.
        {"only the second locked",
         2,
         {0x0000, 0x0002},
         0x0100,
         1,
         Detected5A5A(474000, 8),
         {DEMOD_1},
         0x0148,
         0x0015},
        {"both locked",
         2,
         {0x0002, 0x0002},
         0x0100,
         1,
         Detected5A5A(474000, 8),
         {DEMOD_0, DEMOD_1},
         0x0148,
         0x0015},
    };
    for (const DetectCase& c : cases) {
        SCOPED_TRACE(c.name);
        Context()->DemodCount = c.count;
        Context()->RateCorrection = 0;
        Context()->PowerUpDelayDone = 1;
        for (size_t i = 0; i < 2; ++i) {
            ReportLock(Demod(i));
            Demod(i).Force(0x01FB, c.lock_detect[i]);
            Demod(i).Force(0x0005, c.search);
            Demod(i).Poke(0x0000, 0x0000);
        }
        ChannelSettings settings = Automatic(474000, 8);
        rig_.ClearTraffic();
        EXPECT_EQ(DetectParameters(Device(), &settings), c.result);
        ExpectSettings(settings, c.settings);
        for (size_t i = 0; i < c.count; ++i) {
            const uint8_t chip = ADDRESSES[i];
            const bool measured =
                std::find(c.measured.begin(), c.measured.end(), chip) != c.measured.end();
            EXPECT_EQ(ReadsOf(chip, 0x01A0), measured ? 1u : 0u) << i;
            // Every chip is re-programmed and gets the rate word once per chip's pass.
            EXPECT_EQ(WritesOf(chip, 0x0081), (Values{c.constellation_word})) << i;
            EXPECT_EQ(WritesOf(chip, 0x0000).front(), c.parameter_word) << i;
            EXPECT_EQ(WritesOf(chip, 0x0017).size(), c.count) << i;
        }
    }
}

struct PollStep {
    uint16_t lock_poll[2];  // 0x01FF of the two chips
    uint16_t search;        // 0x0005 of the first chip
    SHORT result;
    USHORT mask;
};

struct PollCase {
    const char* name;
    USHORT count;
    std::vector<PollStep> steps;
};

TEST_F(DemodTest, ThePollEndsWhenEveryDemodulatorHasShownLockOrTheSearchHasEnded) {
    const PollCase cases[] = {
        {"one locks", 1, {{{0x0000, 0}, 0x01B0, 0, 0}, {{0x0001, 0}, 0x01B0, 1, 1}}},
        {"either lock bit", 1, {{{0x0002, 0}, 0x01B0, 1, 1}}},
        {"the search ends", 1, {{{0x0000, 0}, 0x0100, 1, 0}}},
        // Lock shown once counts, even when it is lost again.
        {"the second first, then the first",
         2,
         {{{0x0000, 0x0003}, 0x01B0, 0, 2},
          {{0x0000, 0x0000}, 0x01B0, 0, 2},
          {{0x0002, 0x0000}, 0x01B0, 1, 3}}},
        {"the search ends on the first", 2, {{{0x0000, 0x0001}, 0x0000, 1, 2}}},
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        Context()->DemodCount = c.count;
        USHORT mask = 0;
        for (const PollStep& step : c.steps) {
            Demod(0).Force(0x01FF, step.lock_poll[0]);
            Demod(1).Force(0x01FF, step.lock_poll[1]);
            Demod(0).Force(0x0005, step.search);
            rig_.ClearTraffic();
            EXPECT_EQ(PollLock(Device(), &mask), step.result);
            EXPECT_EQ(mask, step.mask);
            AccessList expected = {R(DEMOD_0, 0x0005)};
            for (size_t i = 0; i < c.count; ++i) expected.push_back(R(ADDRESSES[i], 0x01FF));
            EXPECT_EQ(Wire(), expected);
        }
    }
}

// A tune on a multiplex: the result in LastChannel, then the settle the region map asks for.
TEST_F(DemodTest, ATuneRecordsWhatItFoundAndSettles) {
    struct {
        ULONG region_mapping;
        uint64_t settle_ns;
    } const cases[] = {{1, 400 * MS_NS}, {0, 1 * MS_NS}};
    ReportLock(Demod(0));
    for (const auto& c : cases) {
        Context()->RegionMappingEnabled = c.region_mapping;
        Context()->Frequency = 506000;
        Context()->Bandwidth = 0x10008;  // the low 16 bits count
        RtlZeroMemory(&Context()->LastChannel, sizeof(ChannelSettings));
        rig_.ClearTraffic();
        TuneSequence(Device());
        ExpectSettings(Context()->LastChannel, Detected5A5A(506000, 8));
        const std::vector<platform::UrbRecord> records = CommandRecords();
        ASSERT_FALSE(records.empty());
        EXPECT_GE(NowNs() - records.back().complete_ns, c.settle_ns);
        EXPECT_LT(NowNs() - records.back().complete_ns, c.settle_ns + MS_NS);
        // One poll was enough: lock and the end of the search show at once.
        EXPECT_EQ(ReadsOf(DEMOD_0, 0x01FF), 1u);
    }
}

// A search that never ends on a demodulator that never locks: the wait stops at its limit in
// virtual time, and detection still runs.
TEST_F(FullSpeedDemodTest, TheLockWaitIsBounded) {
    Demod(0).Force(0x0005, 0x01B0);  // the search code never clears
    const uint64_t start = NowNs();
    TuneSequence(Device());
    const AccessList wire = Wire();
    const std::vector<platform::UrbRecord> records = CommandRecords();
    const size_t first_poll = IndexOf(wire, R(DEMOD_0, 0x01FF)) - 1;
    const size_t detection = IndexOf(wire, R(DEMOD_0, 0x01FB));
    ASSERT_LT(detection, wire.size());
    EXPECT_EQ(wire[first_poll], R(DEMOD_0, 0x0005));
    const uint64_t waited = records[detection].submit_ns - records[first_poll].submit_ns;
    EXPECT_GE(waited, LOCK_WAIT_LIMIT * 100);
    EXPECT_LT(waited, LOCK_WAIT_LIMIT * 100 + 10 * MS_NS);  // the last poll, begun in time
    // Polls back to back, and nothing else, up to detection.
    for (size_t i = first_poll; i < detection; i += 2) {
        EXPECT_EQ(wire[i], R(DEMOD_0, 0x0005)) << i;
        EXPECT_EQ(wire[i + 1], R(DEMOD_0, 0x01FF)) << i;
    }
    ExpectSettings(Context()->LastChannel, Automatic(474000, 8));
    // No lock, so no measurement and no 200 ms: 1 + 70 ms, the wait, the settle, bus time.
    EXPECT_EQ(ReadsOf(DEMOD_0, 0x01A0), 0u);
    EXPECT_LT(NowNs() - start, (71 + 1000 + 400 + 600) * MS_NS);
}

// A receiver that is gone reads 0 everywhere: an ended search at the first poll.
TEST_F(DemodTest, AGoneReceiverEndsTheWaitAtTheFirstPoll) {
    // Gone before the tune: nothing reaches the bus, and only the waits of the tune take time.
    DeviceSurpriseRemoval(Device(), nullptr);
    uint64_t start = NowNs();
    TuneSequence(Device());
    EXPECT_TRUE(Wire().empty());
    EXPECT_EQ(NowNs() - start, (1 + 70 + 400) * MS_NS);
    ExpectSettings(Context()->LastChannel, Automatic(474000, 8));
    SetDeviceConnected(Context(), TRUE);

    // Gone at the first poll: the rest of the tune sends nothing and ends after the settle.
    const ChannelSettings settings = Automatic(474000, 8);
    ProgramChannel(Device(), &settings, 1);
    const uint64_t programming = Wire().size();
    rig_.ClearTraffic();
    FaultNextCommand(rig_.Receiver(), "vanish", programming + 1);
    PKSDEVICE device = Device();
    TuneSequence(device);
    const std::vector<platform::UrbRecord> records = CommandRecords();
    ASSERT_EQ(records.size(), programming + 1);
    EXPECT_EQ(Decode(records.back().data), R(DEMOD_0, 0x0005));
    EXPECT_GE(NowNs() - records.back().complete_ns, 400 * MS_NS);
    EXPECT_LT(NowNs() - records.back().complete_ns, 401 * MS_NS);
    EXPECT_EQ(GetDeviceContext(device)->Connected, 0);
}

// Two requesters tune the same receiver at once: one whole tune after the other on the wire.
TEST_F(DemodTest, TunesOfOneReceiverAreSerialised) {
    ReportLock(Demod(0));
    Context()->PowerUpDelayDone = 1;
    TuneSequence(Device());
    const AccessList one_tune = Wire();
    rig_.ClearTraffic();

    PKSDEVICE device = Device();
    {
        platform::MachineThread first(rig_.Machine().GetClock(),
                                      [device] { TuneSequence(device); });
        platform::MachineThread second(rig_.Machine().GetClock(),
                                       [device] { TuneSequence(device); });
    }
    AccessList two_tunes = one_tune;
    two_tunes.insert(two_tunes.end(), one_tune.begin(), one_tune.end());
    EXPECT_EQ(Wire(), two_tunes);
}

// Statistics read while a tune runs: each read gets its own reply, never one of the tune's.
TEST_F(FullSpeedDemodTest, StatisticsDuringATuneGetTheirOwnReplies) {
    ReportLock(Demod(0));
    // Short waits and slow transactions: while the statistics run, virtual time moves one bus
    // transaction at a time.
    Context()->RegionMappingEnabled = 0;
    Context()->PowerUpDelayDone = 1;
    Demod(0).Force(0x0188, 0x1234);
    Demod(0).Force(0x01FD, 0x00D0);
    PKSDEVICE device = Device();
    std::atomic<bool> tuning{true};
    int wrong = 0;
    int reads = 0;
    {
        platform::MachineThread tune(rig_.Machine().GetClock(), [&] {
            TuneSequence(device);
            tuning = false;
        });
        while (tuning) {
            wrong += ReadSignalLevel(device) != 0x1234;
            wrong += ReadSignalPresent(device) != 1;
            ++reads;
        }
    }
    EXPECT_GT(reads, 10);
    EXPECT_EQ(wrong, 0);
    ExpectSettings(Context()->LastChannel, Detected5A5A(474000, 8));
}

// A read whose reply is late holds the bridge until its retry is answered: a read from another
// thread meanwhile waits, instead of sending its command and having its reply taken by the first.
TEST_F(DemodTest, AReadWaitsForAnotherThreadsExchangeToEnd) {
    Demod(0).Force(0x0188, 0x1234);
    Demod(0).Force(0x01FD, 0x00D0);
    FaultNextCommand(rig_.Receiver(), "no-reply");
    PKSDEVICE device = Device();
    LONG level = 0;
    platform::MachineThread late(rig_.Machine().GetClock(),
                                 [&] { level = ReadSignalLevel(device); });
    KeStallExecutionProcessor(1'000);  // the level's command is out, its reply awaited
    EXPECT_EQ(ReadSignalPresent(device), 1u);
    late.Join();
    EXPECT_EQ(level, 0x1234);
    EXPECT_EQ(
        Wire(),
        (AccessList{
            R(DEMOD_0, 0x0188), {'O', 0, 0, 0, {0x06}}, R(DEMOD_0, 0x0188), R(DEMOD_0, 0x01FD)}));
}

// The allocations of one run of `sequence`, numbered from 1, grouped by the bridge command they
// serve: its packet, URB and IRP, and for a read the URB and IRP of its reply.
struct CommandAllocations {
    uint64_t first;
    uint64_t last;
    Access command;
};

std::vector<CommandAllocations> AllocationsByCommand(platform::Machine& machine,
                                                     const std::function<void()>& sequence) {
    platform::Pool& pool = machine.GetPool();
    struct Submission {
        uint64_t allocations;
        platform::UrbRecord record;
    };
    std::vector<Submission> submissions;
    const uint64_t base = pool.AllocationCount();
    machine.Usb().SetTrafficObserver([&](const platform::UrbRecord& record, bool completion) {
        if (!completion && !record.by_bus) {
            submissions.push_back({pool.AllocationCount() - base, record});
        }
    });
    sequence();
    machine.Usb().SetTrafficObserver(nullptr);

    std::vector<CommandAllocations> commands;
    uint64_t previous = 0;
    for (const Submission& submission : submissions) {
        if (IsBulk(submission.record, COMMAND_ENDPOINT)) {
            commands.push_back(
                {previous + 1, submission.allocations, Decode(submission.record.data)});
        } else if (!commands.empty()) {
            commands.back().last = submission.allocations;
        }
        previous = submission.allocations;
    }
    return commands;
}

// Low memory in a tune and in the start-up: the allocation of every read (whose value decides what
// follows), of the first register write and of the tuner's frame fails in turn. Whatever fails,
// the sequence carries on to its end, nothing leaks (the rig checks the pool at its end) and
// nothing crashes. A lost path write leaves the tuner behind a shut path, which the receiver
// refuses.
TEST_F(DemodTest, AllocationsOfATuneAndOfTheStartUpMayFail) {
    rig_.ExpectRefusals();
    ReportLock(Demod(0));
    platform::Pool& pool = rig_.Machine().GetPool();
    struct {
        const char* name;
        std::function<void()> run;
    } const sequences[] = {
        {"tune", [this] { TuneSequence(Device()); }},
        {"start-up", [this] { StartDemodulators(Device(), START_DEMOD_CONFIG); }},
    };
    for (const auto& sequence : sequences) {
        const std::vector<CommandAllocations> commands =
            AllocationsByCommand(rig_.Machine(), sequence.run);
        bool first_write = true;
        size_t failed_commands = 0;
        for (const CommandAllocations& command : commands) {
            const bool tuner_frame = command.command.kind == 'O';
            const bool chosen = command.command.kind == 'R' || tuner_frame ||
                                (command.command.kind == 'W' && first_write);
            if (command.command.kind == 'W') first_write = false;
            if (!chosen) continue;
            ++failed_commands;
            for (uint64_t nth = command.first; nth <= command.last; ++nth) {
                SCOPED_TRACE(::testing::Message()
                             << sequence.name << ": allocation " << nth << " for "
                             << ::testing::PrintToString(command.command));
                const uint64_t failed = pool.FailedCount();
                pool.FailAllocation(nth);
                sequence.run();
                pool.ResetFailures();
                EXPECT_EQ(pool.FailedCount(), failed + 1);
            }
        }
        EXPECT_GT(failed_commands, 3u) << sequence.name;
    }
}

}  // namespace
}  // namespace vesk::test
