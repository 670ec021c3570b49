// The streaming reads against the bridge's stream endpoint: each transfer lands in the output
// pin's frames in order and never past a frame's room, a short one ejects the frame where it ends;
// without frames the data is dropped and the reads go on; a failing pipe stops the resubmission
// after a bounded number of failures and the next run resets it; a device that vanishes
// mid-stream ends every read. Lost data marks the next frame delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/driver/stream_fixture.h"

namespace vesk::test {
namespace {

class StreamPipelineTest : public StreamTest {
  protected:
    // From STOP or PAUSE, after the stream pipe halted with one transfer left queued at the device: the
    // next run resets the pipe before its first read and delivers that transfer, its frame marked
    // for what the halt lost.
    void ExpectTheNextRunResetsThePipeAndDelivers() {
        rig_.ClearTraffic();
        FrameReader frames(rig_.Machine(), output_, 1, STREAM_READ_LENGTH);
        ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
        SleepVirtual(20 * MS_NS);
        ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(stream_.Queued(), 0u);
        // A run that took nothing leaves the request waiting: the pin's close ends it.
        if (stream_.Queued() != 0) output_.Close();
        EXPECT_EQ(frames.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(frames.Header(0).DataUsed, STREAM_READ_LENGTH);
        EXPECT_EQ(frames.Header(0).OptionsFlags, KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);

        const auto records = DriverRecords(rig_.Traffic());
        const auto reset = std::find_if(records.begin(), records.end(), [](const auto& record) {
            return IsPipeReset(record, STREAM_ENDPOINT);
        });
        const auto read = std::find_if(records.begin(), records.end(), [](const auto& record) {
            return IsBulk(record, STREAM_ENDPOINT);
        });
        EXPECT_NE(reset, records.end());
        EXPECT_LT(reset, read);
    }
};

TEST_F(StreamPipelineTest, TransfersFillTheFramesInOrder) {
    struct {
        const char* name;
        std::vector<size_t> transfers;
        size_t frames;
        ULONG frame_size;
        std::vector<ULONG> data_used;
    } const cases[] = {
        {"a full transfer fills one frame", {STREAM_READ_LENGTH}, 1, STREAM_READ_LENGTH,
         {STREAM_READ_LENGTH}},
        {"a short transfer ejects a frame of 10 packets", {1880}, 1, STREAM_READ_LENGTH, {1880}},
        // The full transfer goes on into the next frames and leaves the third open; the short
        // one after it ends there and ejects it.
        {"smaller frames take a transfer in turn", {STREAM_READ_LENGTH, 1880}, 3, 18800,
         {18800, 18800, 3760}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t first = stream_.Sent();
        size_t total = 0;
        for (size_t length : c.transfers) {
            stream_.Queue(length, 1);
            total += length;
        }
        FrameReader frames(rig_.Machine(), output_, c.frames, c.frame_size);
        ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
        SleepVirtual(50 * MS_NS);
        ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(frames.Wait(), STATUS_SUCCESS);

        for (size_t i = 0; i < c.frames; ++i) {
            EXPECT_EQ(frames.Header(i).DataUsed, c.data_used[i]) << "frame " << i;
            EXPECT_EQ(frames.Header(i).OptionsFlags, 0u) << "frame " << i;
        }
        EXPECT_EQ(frames.All(), StreamBytes(first, total));
        EXPECT_EQ(ReadAcquire(&Context()->DroppedTransfers), 0);
        EXPECT_EQ(ReadAcquire(&Context()->FailedReads), 0);
    }
}

TEST_F(StreamPipelineTest, WithoutFramesTheDataIsDroppedAndTheReadsGoOn) {
    constexpr size_t DROPPED = 50;
    stream_.Queue(STREAM_READ_LENGTH, DROPPED);
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    SleepVirtual(200 * MS_NS);
    EXPECT_EQ(stream_.Queued(), 0u);
    EXPECT_EQ(ReadAcquire(&Context()->DroppedTransfers), LONG(DROPPED));
    EXPECT_EQ(StreamReads(rig_.Traffic()).size(), HIGH_SPEED_QUEUED_READS + DROPPED);
    EXPECT_EQ(PendingReads(), HIGH_SPEED_QUEUED_READS);

    // The first frame after the loss says so, and holds the transfer that came next.
    FrameReader frames(rig_.Machine(), output_, 1, STREAM_READ_LENGTH);
    stream_.Queue(STREAM_READ_LENGTH, 1);
    SleepVirtual(20 * MS_NS);
    ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(frames.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(frames.Header(0).DataUsed, STREAM_READ_LENGTH);
    EXPECT_EQ(frames.Header(0).OptionsFlags, KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
    EXPECT_EQ(frames.All(), StreamBytes(DROPPED * STREAM_READ_LENGTH, STREAM_READ_LENGTH));
}

// A read the host controller ends with an error halts the pipe: the reads queued behind it and
// every resubmission fail at once, inside the submitting call. The chain stops after twice the
// queue depth of failures in a row; the next run resets the pipe and the stream comes back, its
// first frame marked.
TEST_F(StreamPipelineTest, AFailingPipeStopsTheReadsUntilTheNextRun) {
    struct {
        const char* name;
        wire::InResult fault;
    } const cases[] = {
        {"stall", {wire::Handshake::Stall, 0, std::nullopt}},
        {"babble", {wire::Handshake::Ack, 600, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InterlockedExchange(&Context()->FailedReads, 0);
        ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
        rig_.ClearTraffic();
        stream_.FaultNext(c.fault);
        stream_.Queue(STREAM_READ_LENGTH, 1);
        SleepVirtual(10 * MS_NS);

        // The twenty reads and forty resubmissions failed; nothing is in flight.
        EXPECT_EQ(StreamReads(rig_.Traffic()).size(), 2 * HIGH_SPEED_QUEUED_READS);
        EXPECT_EQ(ReadAcquire(&Context()->FailedReads), LONG(3 * HIGH_SPEED_QUEUED_READS));
        EXPECT_EQ(PendingReads(), 0u);
        EXPECT_EQ(ReadAcquire(&Context()->ReadsOutstanding), 0);
        EXPECT_EQ(stream_.Queued(), 1u);

        ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
        ExpectTheNextRunResetsThePipeAndDelivers();
    }
}

// The same halt while the stream is closed (paused, or stopping between the close and the
// cancel): the reads parked with the bus all fail and none is sent again, so no give-up marks the
// pipe. The next run still resets the pipe before its first read, and that run delivers.
TEST_F(StreamPipelineTest, APipeThatHaltsWhileClosedIsResetByTheNextRun) {
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(PendingReads(), HIGH_SPEED_QUEUED_READS);
    stream_.FaultNext({wire::Handshake::Stall, 0, std::nullopt});
    stream_.Queue(STREAM_READ_LENGTH, 1);
    SleepVirtual(10 * MS_NS);
    ASSERT_EQ(PendingReads(), 0u);
    ASSERT_EQ(ReadAcquire(&Context()->FailedReads), LONG(HIGH_SPEED_QUEUED_READS));

    ExpectTheNextRunResetsThePipeAndDelivers();
}

// The device drops off the bus while the stream flows: every read ends, none is sent again, and
// the record is left with nothing in flight for the removal.
TEST_F(StreamPipelineTest, ADeviceThatVanishesEndsTheStream) {
    rig_.ExpectRefusals();
    stream_.Queue(1880, 100'000);
    FrameReader frames(rig_.Machine(), output_, 4, STREAM_READ_LENGTH);
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    SleepVirtual(2 * MS_NS);
    FaultNextCommand(rig_.Receiver(), "vanish");
    BridgeAnnouncePause(Device(), TRUE);
    SleepVirtual(50 * MS_NS);

    EXPECT_FALSE(IsDeviceConnected(Context()));
    EXPECT_EQ(PendingReads(), 0u);
    EXPECT_EQ(ReadAcquire(&Context()->ReadsOutstanding), 0);
    const size_t reads = StreamReads(rig_.Traffic()).size();
    SleepVirtual(50 * MS_NS);
    EXPECT_EQ(StreamReads(rig_.Traffic()).size(), reads);
    EXPECT_EQ(frames.Wait(), STATUS_SUCCESS);  // the frames got what came before
}

}  // namespace
}  // namespace vesk::test
