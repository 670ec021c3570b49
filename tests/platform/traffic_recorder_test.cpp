// What the bus's traffic log keeps of each transfer: commands, replies and control transfers
// whole; of a long bulk IN transfer (a stream's) only its first bytes, and of the latest few only,
// while the observer (a capture) still sees every byte; and only the latest records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/usb/traffic_recorder.h"

namespace {

std::vector<uint8_t> Counting(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
}

TEST(TrafficRecorder, ALongBulkInTransferIsKeptInPartAndShownWhole) {
    using Kind = platform::UrbRecord::Kind;
    constexpr size_t kAll = std::numeric_limits<size_t>::max();
    constexpr size_t kDefault = platform::TrafficRecorder::kDefaultBulkInKept;
    struct Case {
        const char* what;
        Kind kind;
        bool in;
        size_t size;
        size_t keep_setting;  // 0: the recorder's default
        size_t kept;
    };
    const Case cases[] = {
        {"a stream transfer", Kind::Bulk, true, 39'480, 0, kDefault},
        {"a reply", Kind::Bulk, true, 64, 0, 64},
        {"a transfer of exactly the limit", Kind::Bulk, true, kDefault, 0, kDefault},
        {"a long command", Kind::Bulk, false, 4'096, 0, 4'096},
        {"a long control read", Kind::Control, true, 4'096, 0, 4'096},
        {"a stream transfer, all kept", Kind::Bulk, true, 39'480, kAll, 39'480},
        {"a stream transfer, none kept", Kind::Bulk, true, 39'480, 1, 1},
    };
    for (const bool observed : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(observed ? "observed" : "not observed");
            platform::Clock clock(false);
            platform::TrafficRecorder recorder(clock);
            if (c.keep_setting != 0) recorder.SetBulkInKept(c.keep_setting);
            std::vector<std::vector<uint8_t>> shown;  // the data the observer saw at completion
            if (observed) {
                recorder.SetObserver([&](const platform::UrbRecord& record, bool completion) {
                    if (completion) shown.push_back(record.data);
                });
            }
            const std::vector<uint8_t> data = Counting(c.size);
            platform::UrbRecord record;
            record.kind = c.kind;
            record.in = c.in;
            record.endpoint = c.in ? 0x83 : 0x02;
            record.requested = static_cast<uint32_t>(c.size);
            if (!c.in) record.data = data;
            const uint64_t id = recorder.Open(record);
            recorder.Close(
                id, [](platform::UrbRecord& r) { r.status = 0; },
                c.in ? std::span<const uint8_t>(data) : std::span<const uint8_t>());
            const auto records = recorder.Records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].data, std::vector<uint8_t>(data.begin(), data.begin() + c.kept));
            EXPECT_EQ(records[0].arrived, c.in ? c.size : 0u);
            EXPECT_EQ(shown, observed ? std::vector<std::vector<uint8_t>>{data}
                                      : std::vector<std::vector<uint8_t>>{});
            recorder.SetObserver(nullptr);
        }
}

// Of the long bulk IN transfers only the latest keep their first bytes: a stream's transfers would
// otherwise keep taking fresh memory. The older ones still say how many bytes came; replies stay
// whole however old.
TEST(TrafficRecorder, OnlyTheLatestLongBulkInTransfersKeepTheirFirstBytes) {
    constexpr size_t kHeads = platform::TrafficRecorder::kBulkInHeads;
    constexpr size_t kKept = platform::TrafficRecorder::kDefaultBulkInKept;
    platform::Clock clock(false);
    platform::TrafficRecorder recorder(clock);
    auto read = [&](const std::vector<uint8_t>& arrived) {
        platform::UrbRecord record;
        record.kind = platform::UrbRecord::Kind::Bulk;
        record.in = true;
        record.requested = static_cast<uint32_t>(arrived.size());
        const uint64_t id = recorder.Open(record);
        recorder.Close(
            id, [](platform::UrbRecord& r) { r.status = 0; }, arrived);
    };
    std::vector<std::vector<uint8_t>> transfers;
    const std::vector<uint8_t> reply = Counting(64);
    read(reply);
    for (size_t i = 0; i < kHeads + 2; ++i) {
        std::vector<uint8_t> transfer = Counting(kKept + 100);
        transfer[0] = static_cast<uint8_t>(i);
        transfers.push_back(transfer);
        read(transfer);
    }
    const auto records = recorder.Records();
    ASSERT_EQ(records.size(), 1 + transfers.size());
    EXPECT_EQ(records[0].data, reply);
    for (size_t i = 0; i < transfers.size(); ++i) {
        SCOPED_TRACE(i);
        const platform::UrbRecord& record = records[1 + i];
        EXPECT_EQ(record.arrived, kKept + 100);
        const bool latest = i >= transfers.size() - kHeads;
        EXPECT_EQ(record.data,
                  latest ? std::vector<uint8_t>(transfers[i].begin(), transfers[i].begin() + kKept)
                         : std::vector<uint8_t>{});
    }
}

// The log keeps the latest records, ids counting on; a URB whose record went while it was in
// flight still completes it for the observer, and the log does not take it back.
TEST(TrafficRecorder, KeepsTheLatestRecordsAndAnInFlightOneUntilItCompletes) {
    platform::Clock clock(false);
    platform::TrafficRecorder recorder(clock);
    recorder.SetMaxRecords(3);
    std::vector<std::pair<uint64_t, NTSTATUS>> completions;
    recorder.SetObserver([&](const platform::UrbRecord& record, bool completion) {
        if (completion) completions.emplace_back(record.id, record.status);
    });
    auto ids = [](const std::vector<platform::UrbRecord>& records) {
        std::vector<uint64_t> out;
        for (const platform::UrbRecord& record : records) out.push_back(record.id);
        return out;
    };
    for (uint64_t i = 1; i <= 5; ++i) {
        ASSERT_EQ(recorder.Open(platform::UrbRecord{}), i);
        if (i != 1) recorder.Close(i, [](platform::UrbRecord& r) { r.status = 0; });
    }
    EXPECT_EQ(ids(recorder.Records()), (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_EQ(ids(recorder.RecordsAfter(3)), (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(ids(recorder.RecordsAfter(1)), (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_TRUE(recorder.RecordsAfter(5).empty());
    EXPECT_EQ(recorder.LastId(), 5u);

    recorder.Close(1, [](platform::UrbRecord& r) { r.status = STATUS_CANCELLED; });
    ASSERT_EQ(completions.size(), 5u);
    EXPECT_EQ(completions.back(), (std::pair<uint64_t, NTSTATUS>{1, STATUS_CANCELLED}));
    EXPECT_EQ(ids(recorder.Records()), (std::vector<uint64_t>{3, 4, 5}));
    recorder.SetObserver(nullptr);
}

}  // namespace
