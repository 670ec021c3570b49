// The PID-filter node as a graph uses it: map, unmap and list through KSPROPSETID_BdaPIDFilter,
// the driver's image of the hardware filter they leave, and what of it the next run loads.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/driver/filter_fixture.h"

namespace vesk::test {
namespace {

constexpr ULONG FREE = PID_SLOT_FREE;

// One request of a case: a map or an unmap of `pids`, the count in the request when it is not
// the number of PIDs, and the data buffer cut to `length` bytes when that is given.
struct PidRequest {
    bool map = true;
    std::vector<uint32_t> pids;
    std::optional<uint32_t> count = {};
    std::optional<size_t> length = {};
    NTSTATUS status = STATUS_SUCCESS;
};

PidRequest Map(std::vector<uint32_t> pids, NTSTATUS status = STATUS_SUCCESS) {
    return {true, std::move(pids), {}, {}, status};
}
PidRequest Unmap(std::vector<uint32_t> pids) {
    return {false, std::move(pids), {}, {}, STATUS_SUCCESS};
}

std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> pids;
    for (uint32_t i = 0; i < count; ++i) pids.push_back(first + i);
    return pids;
}

struct PidCase {
    const char* name;
    std::vector<PidRequest> requests;
    std::vector<ULONG> leading;  // the first entries of PidTable afterwards; the rest are free
    UCHAR enabled;
    LONG count;  // PidCount
};

class FilterPidTest : public FilterTest {
  protected:
    KsAnswer Send(const PidRequest& r) {
        Bytes data = r.map ? PidMap(r.pids, r.count) : PidUnmap(r.pids, r.count);
        if (r.length) data.resize(*r.length);
        return Set(KSPROPSETID_BdaPIDFilter,
                   r.map ? KSPROPERTY_BDA_PIDFILTER_MAP_PIDS : KSPROPERTY_BDA_PIDFILTER_UNMAP_PIDS,
                   PID_FILTER_NODE, data);
    }
    KsAnswer List(size_t length) {
        return Get(KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_LIST_PIDS, PID_FILTER_NODE,
                   length);
    }
};

TEST_F(FilterPidTest, MapAndUnmapKeepTheImageTheNextRunLoads) {
    std::vector<ULONG> full = Range(0x100, 32);
    std::vector<ULONG> hole5 = full;
    hole5[5] = 0x0777;
    const PidCase cases[] = {
        {"two into an empty table", {Map({0x100, 0x200})}, {0x100, 0x200}, 1, 2},
        {"33 with room for all", {Map(Range(0x100, 33), STATUS_UNSUCCESSFUL)}, full, 1, 32},
        {"only entry 5 free", {Map(Range(0x100, 32)), Unmap({0x105}), Map({0x0777})}, hole5, 1, 32},
        {"a count of 0", {Map({})}, {}, 1, 0},
        {"unmapped in another order", {Map({1, 2, 3}), Unmap({3, 1, 2})}, {}, 0, 0},
        {"unmap of 0 on an empty table", {Map({}), Unmap({})}, {}, 0, 0},
        {"mapped twice, unmapped once", {Map({7, 7, 8}), Unmap({7})}, {FREE, 7, 8}, 1, 3},
        {"a PID not mapped", {Map({7}), Unmap({9})}, {7}, 1, 1},
        // The count follows the highest entry in use, not the number of PIDs.
        {"the last one unmapped", {Map({1, 2, 3}), Unmap({3})}, {1, 2}, 1, 2},
        {"a hole below", {Map({1, 2, 3}), Unmap({1})}, {FREE, 2, 3}, 1, 3},
        {"refilled from the lowest", {Map({1, 2, 3}), Unmap({2, 1}), Map({9})}, {9, FREE, 3}, 1, 3},
        // PIDs are taken as given, without a range test.
        {"wide PIDs", {Map({0x12345, 0xFFFFFFFF})}, {0x12345, 0xFFFFFFFF}, 1, 2},
        // A count whose PIDs do not fit in the data given is refused before anything changes.
        {"map of 3 with room for 2",
         {{true, {1, 2, 3}, {}, 16, STATUS_INVALID_BUFFER_SIZE}},
         {},
         0,
         0},
        {"map of 2^32-1", {{true, {1}, 0xFFFFFFFF, {}, STATUS_INVALID_BUFFER_SIZE}}, {}, 0, 0},
        {"map of 2^30 + 1 (4 bytes each wraps to 4)",
         {{true, {1}, 0x40000001, {}, STATUS_INVALID_BUFFER_SIZE}},
         {},
         0,
         0},
        {"unmap of 5 with room for 1",
         {Map({1, 2}), {false, {1}, 5, {}, STATUS_INVALID_BUFFER_SIZE}},
         {1, 2},
         1,
         2},
        {"33 with room for 32",
         {{true, Range(0x100, 33), {}, 8 + 32 * 4, STATUS_INVALID_BUFFER_SIZE}},
         {},
         0,
         0},
    };
    for (const PidCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A filter of its own for each case: each starts with an empty table.
        filter_.Close();
        ASSERT_EQ(OpenFilter(rig_, &filter_), STATUS_SUCCESS);
        Context()->PidFilterEnabled = 0;
        Context()->PidCount = 0;
        rig_.ClearTraffic();
        for (const PidRequest& r : c.requests) {
            const KsAnswer answer = Send(r);
            EXPECT_EQ(answer.status, r.status);
            EXPECT_EQ(answer.returned, 0u);
        }
        std::vector<ULONG> expected = c.leading;
        expected.resize(PID_TABLE_SIZE, FREE);
        EXPECT_EQ(PidTable(), expected);
        EXPECT_EQ(Context()->PidFilterEnabled, c.enabled);
        EXPECT_EQ(Context()->PidCount, c.count);
        // The image only: the hardware hears of it at the next run.
        EXPECT_EQ(Wire(), AccessList{});
    }
}

// What the run transition does with the image: the leading PidCount entries go into the slots,
// a hole as an empty slot.
TEST_F(FilterPidTest, MappedPidsReachTheSlotsAtTheNextRun) {
    ASSERT_EQ(Send(Map({0x0100, 0x0200, 0x0300})).status, STATUS_SUCCESS);
    ASSERT_EQ(Send(Unmap({0x0200})).status, STATUS_SUCCESS);
    LoadHardwarePidSlots(Device(), Context()->PidCount, Context()->PidTable);
    EXPECT_EQ(Wire(), (AccessList{W(DEMOD_0, 0x00D4, 0x2100), W(DEMOD_0, 0x00D5, 0x0000),
                                  W(DEMOD_0, 0x00D6, 0x2300)}));
}

TEST_F(FilterPidTest, TheListAnswersTheMappedPidsAsAnUnmapRequest) {
    // Empty: a count of 0.
    KsAnswer answer = List(4);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.returned, 4u);
    EXPECT_EQ(answer.data, Le32({0}));

    ASSERT_EQ(Send(Map({0x0010, 0x0011, 0x0012, 0x0013})).status, STATUS_SUCCESS);
    ASSERT_EQ(Send(Unmap({0x0011})).status, STATUS_SUCCESS);
    const Bytes list = Le32({3, 0x0010, 0x0012, 0x0013});

    struct {
        size_t length;
        NTSTATUS status;
        ULONG returned;
    } const lengths[] = {
        {0, STATUS_BUFFER_OVERFLOW, 16},   // the size query
        {4, STATUS_BUFFER_TOO_SMALL, 16},  // room for the count only
        {15, STATUS_BUFFER_TOO_SMALL, 16}, {16, STATUS_SUCCESS, 16},
        {24, STATUS_SUCCESS, 16},  // a longer buffer keeps its tail
    };
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.length);
        answer = List(l.length);
        EXPECT_EQ(answer.status, l.status);
        EXPECT_EQ(answer.returned, l.returned);
        if (l.status == STATUS_SUCCESS) {
            EXPECT_EQ(Bytes(answer.data.begin(), answer.data.begin() + 16), list);
            EXPECT_EQ(Bytes(answer.data.begin() + 16, answer.data.end()),
                      Bytes(l.length - 16, 0xCC));
        }
    }

    // Handed back as an unmap, the list releases everything.
    answer =
        Set(KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_UNMAP_PIDS, PID_FILTER_NODE, list);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(PidTable(), std::vector<ULONG>(PID_TABLE_SIZE, FREE));
    EXPECT_EQ(Context()->PidFilterEnabled, 0);
    EXPECT_EQ(Wire(), AccessList{});
}

// The private PID list and the standard properties share the image: a map after a private list
// fills the entries the list left free, and the count covers both.
TEST_F(FilterPidTest, ThePrivateListAndTheStandardMapShareTheTable) {
    Bytes list = Le32({2, 0x0040, 0x0041});
    list.resize(132, 0);
    ASSERT_EQ(Private(KSPROPERTY_TYPE_SET, KSPROPERTY_TUNERPRIVATE_PID_LIST, list).status,
              STATUS_SUCCESS);
    ASSERT_EQ(Send(Map({0x0050})).status, STATUS_SUCCESS);
    std::vector<ULONG> expected = {0x0040, 0x0041, 0x0050};
    expected.resize(PID_TABLE_SIZE, FREE);
    EXPECT_EQ(PidTable(), expected);
    EXPECT_EQ(Context()->PidCount, 3);
}

}  // namespace
}  // namespace vesk::test
