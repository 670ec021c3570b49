// The run transitions of the antenna pin and the life of the output pin, on the wire: RUN clears
// the slots, sends the reads, sets and loads the PID filter and turns the output on; PAUSE only
// tells the bridge; STOP cancels every read before the output goes off; closing the output pin
// turns the output off and clears the slots on a full-speed link only. The depth of the read queue
// is each receiver's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/pnp/pnp_manager.h"
#include "tests/driver/stream_fixture.h"

namespace vesk::test {
namespace {

// A read of the stream pipe in a wire list.
const Access STREAM_READ = {'O', 0, 0, 0, {STREAM_ENDPOINT}};
const Access PAUSE_NOTICE = {'O', 0, 0, 0, {0x07, 0x04, 0x01}};
const Access OUTPUT_ON = {'O', 0, 0, 0, {0x07, 0x01}};
const Access OUTPUT_OFF = {'O', 0, 0, 0, {0x07, 0x02}};

constexpr uint16_t OUTPUT_CONTROL = 0x00CE;
constexpr uint16_t FIRST_SLOT = 0x00D4;

void AddSlotClears(AccessList& wire) {
    for (uint16_t s = 0; s < PID_SLOT_COUNT; ++s) wire.push_back(W(DEMOD_0, FIRST_SLOT + s, 0));
}

class StreamStatesTest : public StreamTest {
  protected:
    StreamStatesTest() = default;
    explicit StreamStatesTest(RigOptions options) : StreamTest(std::move(options)) {}

    // The bridge commands as register accesses with the reads of the stream pipe among them, in
    // the order they were sent.
    AccessList StreamWire() {
        AccessList wire;
        for (const platform::UrbRecord& record : DriverRecords(rig_.Traffic())) {
            if (IsBulk(record, COMMAND_ENDPOINT)) wire.push_back(Decode(record.data));
            if (IsBulk(record, STREAM_ENDPOINT)) wire.push_back(STREAM_READ);
        }
        return wire;
    }

    // Closing the output pin: the output off, and the slots cleared when `clears`.
    void ExpectCloseOfOutputPin(bool clears) {
        Demod(0).Poke(OUTPUT_CONTROL, 0x0000);
        Demod(0).Poke(FIRST_SLOT, 0x2100);
        output_.Close();
        AccessList expected = {R(DEMOD_0, OUTPUT_CONTROL), W(DEMOD_0, OUTPUT_CONTROL, 0x0008),
                               OUTPUT_OFF};
        if (clears) AddSlotClears(expected);
        EXPECT_EQ(StreamWire(), expected);
        EXPECT_EQ(Context()->OutputPin, nullptr);
        EXPECT_EQ(Demod(0).Output().slots[0], clears ? 0x0000 : 0x2100);
    }
};

// RUN after clearing all 32 slots sends the reads, then the filter mode and (when on) the leading
// entries, then the output; STOP cancels all of them before 07 02 and clears the slots again, and
// nothing goes to the stream pipe after it.
TEST_F(StreamStatesTest, RunStartsAndStopEndsTheStreamInOrder) {
    struct {
        const char* name;
        UCHAR filter;
        LONG count;
        AccessList filter_wire;  // between the reads and the output
        bool pid_filter;
    } const cases[] = {
        {"filter on, 3 entries", 1, 3,
         {R(DEMOD_0, OUTPUT_CONTROL), W(DEMOD_0, OUTPUT_CONTROL, 0x0018),
          W(DEMOD_0, FIRST_SLOT + 0, 0x2100), W(DEMOD_0, FIRST_SLOT + 1, 0x2200),
          W(DEMOD_0, FIRST_SLOT + 2, 0x3FFF)},
         true},
        {"filter off", 0, 3,
         {R(DEMOD_0, OUTPUT_CONTROL), W(DEMOD_0, OUTPUT_CONTROL, 0x0008)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Context()->PidFilterEnabled = c.filter;
        Context()->PidCount = c.count;
        Context()->PidTable[0] = 0x100;
        Context()->PidTable[1] = 0x200;
        Context()->PidTable[2] = 0x1FFF;
        Demod(0).Poke(OUTPUT_CONTROL, 0x0008);  // as the initialisation leaves it
        Demod(0).Poke(FIRST_SLOT + 7, 0x2123);  // left from an earlier run
        rig_.ClearTraffic();

        ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
        AccessList expected = {PAUSE_NOTICE};
        AddSlotClears(expected);
        expected.insert(expected.end(), HIGH_SPEED_QUEUED_READS, STREAM_READ);
        expected.insert(expected.end(), c.filter_wire.begin(), c.filter_wire.end());
        const uint16_t filter_bit = c.pid_filter ? 0x0010 : 0;
        expected.push_back(R(DEMOD_0, OUTPUT_CONTROL));
        expected.push_back(W(DEMOD_0, OUTPUT_CONTROL, filter_bit));
        expected.push_back(OUTPUT_ON);
        EXPECT_EQ(StreamWire(), expected);
        EXPECT_EQ(Context()->StreamState, KSSTATE_RUN);
        EXPECT_EQ(PendingReads(), HIGH_SPEED_QUEUED_READS);
        const sim::OutputState output = Demod(0).Output();
        EXPECT_TRUE(output.enabled);
        EXPECT_EQ(output.pid_filter, c.pid_filter);
        EXPECT_EQ(output.slots[7], 0x0000);
        EXPECT_EQ(output.slots[0], c.pid_filter ? 0x2100 : 0x0000);

        rig_.ClearTraffic();
        ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
        expected = {PAUSE_NOTICE, R(DEMOD_0, OUTPUT_CONTROL),
                    W(DEMOD_0, OUTPUT_CONTROL, uint16_t(filter_bit | 0x0008)), OUTPUT_OFF};
        AddSlotClears(expected);
        EXPECT_EQ(StreamWire(), expected);
        EXPECT_EQ(PendingReads(), 0u);
        EXPECT_EQ(ReadAcquire(&Context()->ReadsOutstanding), 0);
        EXPECT_EQ(Context()->StreamState, KSSTATE_STOP);
        EXPECT_FALSE(Demod(0).Output().enabled);
    }
    // Every read of both runs ended cancelled.
    for (const platform::UrbRecord& read : StreamReads(rig_.Traffic())) {
        EXPECT_EQ(read.status, STATUS_CANCELLED);
    }
}

// PAUSE sends 07 04 01 and nothing else, on the way up and after RUN; after RUN the reads in
// flight run out without being sent again, and the output stays on.
TEST_F(StreamStatesTest, PauseOnlyTellsTheBridgeAndLetsTheReadsRunOut) {
    ASSERT_EQ(SetPinState(antenna_, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(StreamWire(), AccessList{PAUSE_NOTICE});
    EXPECT_EQ(Context()->StreamState, KSSTATE_PAUSE);

    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    rig_.ClearTraffic();
    ASSERT_EQ(SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(StreamWire(), AccessList{PAUSE_NOTICE});
    EXPECT_EQ(PendingReads(), HIGH_SPEED_QUEUED_READS);

    stream_.Queue(STREAM_READ_LENGTH, HIGH_SPEED_QUEUED_READS + 5);
    SleepVirtual(100 * MS_NS);
    EXPECT_EQ(stream_.Queued(), 5u);  // no read took the rest
    EXPECT_EQ(PendingReads(), 0u);
    EXPECT_EQ(StreamReads(rig_.Traffic()).size(), 0u);
    EXPECT_TRUE(Demod(0).Output().enabled);
    EXPECT_TRUE(rig_.Receiver().Bridge().output_on);
    ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// A RUN that follows a PAUSE tops the queue up to its depth instead of sending a whole new set
// beside the reads that are still parked.
TEST_F(StreamStatesTest, RunAfterPauseKeepsTheQueueAtItsDepth) {
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(PendingReads(), HIGH_SPEED_QUEUED_READS);
    stream_.Queue(STREAM_READ_LENGTH, 3);
    SleepVirtual(100 * MS_NS);
    EXPECT_EQ(PendingReads(), HIGH_SPEED_QUEUED_READS);
    ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// The same while the reads the pause left parked complete around the RUN (data comes at that
// moment): a read whose completion runs while the RUN tops the queue up is counted once, so the
// queue ends at its depth. (Whether a completion falls inside the RUN's count is up to the
// threads; the cycles give it chances, they cannot force it.)
TEST_F(StreamStatesTest, RunAfterPauseWhileParkedReadsCompleteQueuesNoDeeper) {
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        stream_.Queue(STREAM_READ_LENGTH, HIGH_SPEED_QUEUED_READS / 2);
        ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
        SleepVirtual(100 * MS_NS);
        ASSERT_EQ(PendingReads(), HIGH_SPEED_QUEUED_READS);
        ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
    }
}

// A graph that lets go of a running antenna pin without stopping it stops the stream all the
// same: nothing stays in flight and the output goes off.
TEST_F(StreamStatesTest, ClosingARunningAntennaPinStopsTheStream) {
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    rig_.ClearTraffic();
    antenna_.Close();
    EXPECT_EQ(PendingReads(), 0u);
    EXPECT_EQ(Context()->StreamState, KSSTATE_STOP);
    const AccessList wire = StreamWire();
    EXPECT_NE(std::find(wire.begin(), wire.end(), OUTPUT_OFF), wire.end());
    EXPECT_FALSE(rig_.Receiver().Bridge().output_on);
}

TEST_F(StreamStatesTest, ClosingTheOutputPinOnAHighSpeedLinkLeavesTheSlots) {
    ExpectCloseOfOutputPin(false);
}

class FullSpeedStreamStatesTest : public StreamStatesTest {
  protected:
    static RigOptions FullSpeed() {
        RigOptions options;
        options.receiver.speed = wire::Speed::Full;
        return options;
    }
    FullSpeedStreamStatesTest() : StreamStatesTest(FullSpeed()) {}
};

TEST_F(FullSpeedStreamStatesTest, ClosingTheOutputPinClearsTheSlots) {
    ExpectCloseOfOutputPin(true);
}

// A second receiver on a full-speed link, started after this one, keeps one read in flight and
// leaves this one its twenty.
TEST_F(StreamStatesTest, EachReceiverKeepsItsOwnReadDepth) {
    sim::ReceiverConfig config;
    config.serial = "VSK000000002";
    config.speed = wire::Speed::Full;
    sim::Receiver second(config);
    const int port = rig_.Machine().Pnp().Plug(second);
    rig_.Machine().Pnp().Settle();
    const auto links =
        platform::EnabledDeviceInterfaces(rig_.Machine(), KSCATEGORY_BDA_NETWORK_TUNER);
    ASSERT_EQ(links.size(), 2u);
    platform::UserFile filter, antenna, output;
    ASSERT_EQ(platform::UserFile::Open(rig_.Machine(), links.back(), &filter), STATUS_SUCCESS);
    ASSERT_EQ(CreatePin(filter, ANTENNA_PIN, AntennaRange, &antenna), STATUS_SUCCESS);
    ASSERT_EQ(CreatePin(filter, TRANSPORT_PIN, TransportRange, &output), STATUS_SUCCESS);
    const uint8_t first_address = rig_.Receiver().State().address;
    const uint8_t second_address = second.State().address;
    ASSERT_NE(first_address, second_address);
    rig_.ClearTraffic();

    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(SetPinState(antenna, KSSTATE_RUN), STATUS_SUCCESS);
    size_t first_reads = 0, second_reads = 0;
    for (const platform::UrbRecord& read : StreamReads(rig_.Traffic())) {
        first_reads += read.device_address == first_address;
        second_reads += read.device_address == second_address;
    }
    EXPECT_EQ(first_reads, HIGH_SPEED_QUEUED_READS);
    EXPECT_EQ(second_reads, FULL_SPEED_QUEUED_READS);

    ASSERT_EQ(SetPinState(antenna, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
    output.Close();
    antenna.Close();
    filter.Close();
    rig_.Machine().Pnp().Unplug(port);
    rig_.Machine().Pnp().Settle();
}

// Many runs and stops while the stream flows, stops racing the completions that resubmit: after
// every stop nothing is in flight and no read went out after its 07 02.
TEST_F(StreamStatesTest, RunStopCyclesLeaveNothingInFlight) {
    constexpr int CYCLES = 25;
    stream_.Queue(1880, 1'000'000);  // never runs dry
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
        SleepVirtual(uint64_t(cycle % 5) * 200'000);
        ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(PendingReads(), 0u);
        const AccessList wire = StreamWire();
        const auto off = std::find(wire.begin(), wire.end(), OUTPUT_OFF);
        ASSERT_NE(off, wire.end());
        EXPECT_EQ(std::count(off, wire.end(), STREAM_READ), 0);
        rig_.ClearTraffic();
    }
    SleepVirtual(10 * MS_NS);
    EXPECT_EQ(ReadAcquire(&Context()->ReadsOutstanding), 0);
    EXPECT_EQ(StreamReads(rig_.Traffic()).size(), 0u);
}

}  // namespace
}  // namespace vesk::test
