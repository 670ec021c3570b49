// A started receiver with its filter open, talked to as a graph does: property and method requests
// on the filter handle (node requests with a KSP_NODE), each answer with its status, the bytes the
// driver reported and the data buffer as it came back. The board is the bare one of DemodTest, so
// every register access shows on the wire and a test can force what a register reads.
//
// Usage:
//
//     class MyTest : public vesk::test::FilterTest {};
//     TEST_F(MyTest, Something) {
//         KsAnswer answer = Get(KSPROPSETID_TunerPrivate, 4, std::nullopt, 24);
//         EXPECT_EQ(answer.status, STATUS_SUCCESS);
//         answer = Set(KSPROPSETID_BdaPIDFilter, 0, PID_FILTER_NODE, PidMap({0x100}));
//         EXPECT_EQ(Wire(), (AccessList{...}));
//     }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "bdamedia.h"
#include "filter/filter.h"
#include "platform/io/user_file.h"
#include "platform/ks/ks_user.h"
#include "tests/driver/demod_fixture.h"
#include "tests/support/open_filter.h"

namespace vesk::test {

constexpr ULONG TUNER_NODE = 0;
constexpr ULONG DEMODULATOR_NODE = 1;
constexpr ULONG PID_FILTER_NODE = 2;

// Little-endian bytes of values, as request and data layouts carry them.
inline void Append32(Bytes& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}
inline Bytes Le32(std::initializer_list<uint32_t> values) {
    Bytes bytes;
    for (uint32_t value : values) Append32(bytes, value);
    return bytes;
}
inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline uint32_t Read32(const Bytes& bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The data of a PID map (sample content, count, PIDs) and of an unmap (count, PIDs); `count`
// stands in for the number of PIDs given when it is set. The items want room for one PID even
// when the count is 0.
inline Bytes PidMap(const std::vector<uint32_t>& pids, std::optional<uint32_t> count = {}) {
    Bytes bytes = Le32({0, count.value_or(uint32_t(pids.size()))});
    for (uint32_t pid : pids) Append32(bytes, pid);
    if (pids.empty()) Append32(bytes, 0);
    return bytes;
}
inline Bytes PidUnmap(const std::vector<uint32_t>& pids, std::optional<uint32_t> count = {}) {
    Bytes bytes = Le32({count.value_or(uint32_t(pids.size()))});
    for (uint32_t pid : pids) Append32(bytes, pid);
    if (pids.empty()) Append32(bytes, 0);
    return bytes;
}

// The private set's items want a request as long as their data (MinProperty = MinData): the
// input after the header (`tail`) padded with zeros to the data's length.
inline Bytes PrivateTail(Bytes tail, size_t data_size) {
    if (sizeof(KSPROPERTY) + tail.size() < data_size)
        tail.resize(data_size - sizeof(KSPROPERTY), 0);
    return tail;
}

struct KsAnswer {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG returned = 0;  // IoStatus.Information
    Bytes data;          // the data buffer after the request
};

// Sends `request` with IOCTL_KS_PROPERTY (`send` = platform::KsProperty) or IOCTL_KS_METHOD
// (platform::KsMethod) and `data` as the data buffer.
template <typename SendFunction>
KsAnswer SendRequest(SendFunction send, const platform::UserFile& object,
                     const std::vector<uint8_t>& request, Bytes data) {
    KsAnswer answer;
    answer.data = std::move(data);
    answer.status = send(object, request, answer.data.empty() ? nullptr : answer.data.data(),
                         ULONG(answer.data.size()), &answer.returned);
    return answer;
}

inline KsAnswer SendProperty(const platform::UserFile& object, ULONG flags, const GUID& set,
                             ULONG id, std::optional<ULONG> node, Bytes data, const Bytes& tail) {
    return SendRequest(platform::KsProperty, object,
                       platform::KsRequest(set, id, flags, node, tail), std::move(data));
}

class FilterTest : public DemodTest {
  protected:
    FilterTest() = default;
    explicit FilterTest(RigOptions options) : DemodTest(std::move(options)) {}

    void SetUp() override {
        DemodTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(OpenFilter(rig_, &filter_), STATUS_SUCCESS);
        rig_.ClearTraffic();
    }
    void TearDown() override { filter_.Close(); }

    // A get with a data buffer of `length` bytes (filled with `fill`), `tail` after the header.
    KsAnswer Get(const GUID& set, ULONG id, std::optional<ULONG> node, size_t length,
                 const Bytes& tail = {}, uint8_t fill = 0xCC) {
        return SendProperty(filter_, KSPROPERTY_TYPE_GET, set, id, node, Bytes(length, fill), tail);
    }
    KsAnswer Set(const GUID& set, ULONG id, std::optional<ULONG> node, Bytes data,
                 const Bytes& tail = {}) {
        return SendProperty(filter_, KSPROPERTY_TYPE_SET, set, id, node, std::move(data), tail);
    }
    // A request of the private set as its maker's application sends it (see PrivateTail).
    KsAnswer Private(ULONG flags, ULONG id, Bytes data, const Bytes& tail = {}) {
        const Bytes padded = PrivateTail(tail, data.size());
        return SendProperty(filter_, flags, KSPROPSETID_TunerPrivate, id, std::nullopt,
                            std::move(data), padded);
    }
    KsAnswer Method(const GUID& set, ULONG id, ULONG flags, Bytes data, const Bytes& tail = {}) {
        return SendRequest(platform::KsMethod, filter_,
                           platform::KsMethodRequest(set, id, flags, std::nullopt, tail),
                           std::move(data));
    }

    std::vector<ULONG> PidTable() {
        const DeviceContext* context = Context();
        return std::vector<ULONG>(context->PidTable, context->PidTable + PID_TABLE_SIZE);
    }

    platform::UserFile filter_;
};

}  // namespace vesk::test
