// A started receiver with its filter and both pins open, a stream source the test lines transfers
// up in, and frames given to the output pin as a graph's allocator gives them.
//
// Usage:
//
//     class MyTest : public vesk::test::StreamTest {};
//     TEST_F(MyTest, Something) {
//         stream_.Queue(1880, 1);                     // one transfer of 1,880 bytes on 0x82
//         FrameReader frames(*this, 2, STREAM_READ_LENGTH);
//         ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
//         SleepVirtual(5 * MS_NS);
//         ...
//         EXPECT_EQ(frames.Wait(), STATUS_SUCCESS);   // the request completed
//     }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "filter/pin.h"
#include "platform/clock/machine_thread.h"
#include "sim/bridge/stream_source.h"
#include "tests/driver/filter_fixture.h"

namespace vesk::test {

constexpr uint8_t STREAM_ENDPOINT = 0x82;
constexpr ULONG ANTENNA_PIN = 0;
constexpr ULONG TRANSPORT_PIN = 1;

// Byte `index` of the test stream: a pattern whose period (251) matches neither a packet nor a
// transfer, so that a byte out of place shows.
inline uint8_t StreamByte(uint64_t index) {
    return uint8_t(index % 251);
}
inline Bytes StreamBytes(uint64_t first, size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = StreamByte(first + i);
    return bytes;
}

// The stream endpoint's source: transfers the test queued, each ended by a short packet (or by the
// read's length), one every `period_ns`; between them, and when none is queued, the endpoint NAKs.
// A fault can stand in for the start of the next transfer.
// Lengths that are a multiple of the packet size below a read's length would not end a transfer.
class TestStream : public sim::StreamSource {
  public:
    explicit TestStream(uint64_t period_ns = 100'000) : period_ns_(period_ns) {}

    void Queue(size_t length, size_t count) {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < count; ++i) transfers_.push_back(length);
    }
    // The next transfer starts with this answer instead of its first packet.
    void FaultNext(wire::InResult fault) {
        std::lock_guard lock(mutex_);
        fault_ = fault;
    }
    // Every byte sent so far.
    uint64_t Sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    size_t Queued() const {
        std::lock_guard lock(mutex_);
        return transfers_.size() + (current_ != 0);
    }

    wire::InResult NextPacket(std::span<uint8_t> packet, uint64_t now_ns) override {
        std::lock_guard lock(mutex_);
        if (current_ == 0) {
            // Asked again a period later: what the test queues meanwhile is found then.
            if (transfers_.empty()) return {wire::Handshake::Nak, 0, now_ns + period_ns_};
            if (now_ns < next_due_ns_) return {wire::Handshake::Nak, 0, next_due_ns_};
            if (fault_) {
                const wire::InResult fault = *fault_;
                fault_.reset();
                return fault;
            }
            current_ = transfers_.front();
            transfers_.pop_front();
        }
        const size_t n = std::min(packet.size(), current_);
        for (size_t i = 0; i < n; ++i) packet[i] = StreamByte(sent_ + i);
        sent_ += n;
        current_ -= n;
        if (current_ == 0) next_due_ns_ = now_ns + period_ns_;
        return {wire::Handshake::Ack, n, std::nullopt};
    }

  private:
    mutable std::mutex mutex_;
    const uint64_t period_ns_;
    std::deque<size_t> transfers_;
    size_t current_ = 0;  // bytes left of the transfer under way
    uint64_t sent_ = 0;
    uint64_t next_due_ns_ = 0;
    std::optional<wire::InResult> fault_;
};

// Waits `ns` of virtual time. Time moves only once every thread of the machine waits, so this
// also lets a thread that was started reach its own wait.
inline void SleepVirtual(uint64_t ns) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(ns / 100);
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

// The reads of the stream pipe since the last ClearTraffic, in submission order.
inline std::vector<platform::UrbRecord> StreamReads(const std::vector<platform::UrbRecord>& records) {
    std::vector<platform::UrbRecord> reads;
    for (const platform::UrbRecord& record : records) {
        if (IsBulk(record, STREAM_ENDPOINT)) reads.push_back(record);
    }
    return reads;
}

// A pin of factory `pin_id` in the format `range`, as a graph connects it.
template <typename Range>
NTSTATUS CreatePin(const platform::UserFile& filter, ULONG pin_id, const Range& range,
                   platform::UserFile* pin) {
    return platform::KsCreatePin(filter, platform::KsStreamingConnect(pin_id), &range,
                                 sizeof(range), pin);
}

// The run state of a pin (KSPROPERTY_CONNECTION_STATE), walked through the states in between.
inline NTSTATUS SetPinState(const platform::UserFile& pin, KSSTATE state) {
    ULONG returned = 0;
    return platform::KsProperty(
        pin, platform::KsRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                 KSPROPERTY_TYPE_SET, std::nullopt, {}),
        &state, sizeof(state), &returned);
}

// `count` frames of `frame_size` bytes in one read request on the output pin, sent from a thread
// of the machine; the request completes once each frame is filled or ejected (or the pin stops).
class FrameReader {
  public:
    FrameReader(platform::Machine& machine, const platform::UserFile& pin, size_t count,
                ULONG frame_size)
        : buffers_(count, Bytes(frame_size, 0xEE)), headers_(count) {
        for (size_t i = 0; i < count; ++i) {
            headers_[i].Size = sizeof(KSSTREAM_HEADER);
            headers_[i].FrameExtent = frame_size;
            headers_[i].Data = buffers_[i].data();
        }
        thread_ = std::make_unique<platform::MachineThread>(machine.GetClock(), [this, &pin] {
            ULONG returned = 0;
            status_ = pin.DeviceIoControl(IOCTL_KS_READ_STREAM, nullptr, 0, headers_.data(),
                                          ULONG(headers_.size() * sizeof(KSSTREAM_HEADER)),
                                          &returned);
        });
        SleepVirtual(1000);  // the request is queued before the test goes on
    }
    ~FrameReader() { Wait(); }

    NTSTATUS Wait() {
        if (!joined_) thread_->Join();
        joined_ = true;
        return status_;
    }
    const KSSTREAM_HEADER& Header(size_t i) const { return headers_[i]; }
    // What frame `i` holds.
    Bytes Frame(size_t i) const {
        return Bytes(buffers_[i].begin(), buffers_[i].begin() + headers_[i].DataUsed);
    }
    // What all frames hold, in order.
    Bytes All() const {
        Bytes all;
        for (size_t i = 0; i < headers_.size(); ++i) {
            const Bytes frame = Frame(i);
            all.insert(all.end(), frame.begin(), frame.end());
        }
        return all;
    }

  private:
    std::vector<Bytes> buffers_;
    std::vector<KSSTREAM_HEADER> headers_;
    NTSTATUS status_ = STATUS_PENDING;
    bool joined_ = false;
    std::unique_ptr<platform::MachineThread> thread_;
};

class StreamTest : public FilterTest {
  protected:
    StreamTest() = default;
    explicit StreamTest(RigOptions options) : FilterTest(std::move(options)) {}

    void SetUp() override {
        FilterTest::SetUp();
        if (HasFatalFailure()) return;
        rig_.Receiver().SetStreamSource(&stream_);
        ASSERT_EQ(CreatePin(filter_, ANTENNA_PIN, AntennaRange, &antenna_), STATUS_SUCCESS);
        ASSERT_EQ(CreatePin(filter_, TRANSPORT_PIN, TransportRange, &output_), STATUS_SUCCESS);
        rig_.ClearTraffic();
    }
    void TearDown() override {
        output_.Close();
        antenna_.Close();
        FilterTest::TearDown();
        rig_.Receiver().SetStreamSource(nullptr);
    }

    // The antenna pin to `state`, as a graph walks it.
    NTSTATUS SetState(KSSTATE state) { return SetPinState(antenna_, state); }
    // The reads in PendingIrps.
    size_t PendingReads() {
        DeviceContext* context = Context();
        KIRQL irql;
        KeAcquireSpinLock(&context->PendingLock, &irql);
        size_t count = 0;
        const LIST_ENTRY* head = &context->PendingIrps;
        for (const LIST_ENTRY* entry = head->Flink; entry != head; entry = entry->Flink) ++count;
        KeReleaseSpinLock(&context->PendingLock, irql);
        return count;
    }

    TestStream stream_;
    platform::UserFile antenna_;
    platform::UserFile output_;
};

}  // namespace vesk::test
