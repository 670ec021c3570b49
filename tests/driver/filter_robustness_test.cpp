// The filter against requests a careless or hostile application sends: every item of the PID
// filter and the private set at every data length with every operation and garbage content, on
// the filter, on each node and on a node that does not exist; low memory at every allocation of a
// filter's creation and of each property path; and two threads' requests on one filter.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/machine_thread.h"
#include "platform/kernel/pool.h"
#include "tests/driver/filter_fixture.h"

namespace vesk::test {
namespace {

// What the handlers of this filter may change in the receiver's record.
struct Image {
    std::vector<ULONG> pid_table;
    LONG pid_count;
    UCHAR pid_filter_enabled;
    ULONG region_mapping_enabled;
    bool operator==(const Image&) const = default;
};

Image Snapshot(const DeviceContext* context) {
    return {std::vector<ULONG>(context->PidTable, context->PidTable + PID_TABLE_SIZE),
            context->PidCount, context->PidFilterEnabled, context->RegionMappingEnabled};
}

struct Item {
    const GUID* set;
    ULONG id;
    std::optional<ULONG> node;  // where the item lives
    size_t size;                // its data size (the largest a valid request needs)
    size_t input;               // input after the header that a get or set reads
};

const Item ITEMS[] = {
    {&KSPROPSETID_TunerPrivate, KSPROPERTY_TUNERPRIVATE_BRIDGE_STATUS, std::nullopt, 32, 0},
    {&KSPROPSETID_TunerPrivate, KSPROPERTY_TUNERPRIVATE_DEVICE_STATUS, std::nullopt, 64, 0},
    {&KSPROPSETID_TunerPrivate, KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER, std::nullopt, 8, 8},
    {&KSPROPSETID_TunerPrivate, KSPROPERTY_TUNERPRIVATE_PID_LIST, std::nullopt, 132, 0},
    {&KSPROPSETID_TunerPrivate, KSPROPERTY_TUNERPRIVATE_LAST_CHANNEL, std::nullopt, 24, 0},
    {&KSPROPSETID_TunerPrivate, KSPROPERTY_TUNERPRIVATE_REGION_MAPPING, std::nullopt, 4, 4},
    {&KSPROPSETID_TunerPrivate, KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE, std::nullopt, 8, 8},
    {&KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_MAP_PIDS, PID_FILTER_NODE, 8 + 33 * 4, 0},
    {&KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_UNMAP_PIDS, PID_FILTER_NODE, 4 + 33 * 4,
     0},
    {&KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_LIST_PIDS, PID_FILTER_NODE, 4 + 32 * 4, 0},
};

class FilterRobustnessTest : public FilterTest {};

// Garbage is any byte pattern; a refused request changes nothing and sends nothing, and no answer
// claims more than the buffer held (ASan sees any byte read or written past it).
TEST_F(FilterRobustnessTest, EveryItemAtEveryLengthWithEveryOperation) {
    rig_.ExpectRefusals();  // garbage register and EEPROM addresses may go unanswered
    // Some PIDs mapped, so that unmaps and lists have something to work on.
    ASSERT_EQ(Set(KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_MAP_PIDS, PID_FILTER_NODE,
                  PidMap({0xA5A5A5A5, 0x5A5A5A5A, 0x0100}))
                  .status,
              STATUS_SUCCESS);
    const ULONG operations[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET,
                                KSPROPERTY_TYPE_BASICSUPPORT};
    const uint8_t patterns[] = {0x00, 0xA5, 0xFF};
    auto check = [&](const Item& item, std::optional<ULONG> place, ULONG operation, uint8_t pattern,
                     size_t input, size_t length) {
        SCOPED_TRACE(::testing::Message()
                     << "id " << item.id << " node " << (place ? std::to_string(*place) : "-")
                     << " op " << operation << " pattern " << int(pattern) << " input " << input
                     << " length " << length);
        const Image before = Snapshot(Context());
        rig_.ClearTraffic();
        const KsAnswer answer = SendProperty(filter_, operation, *item.set, item.id, place,
                                             Bytes(length, pattern), Bytes(input, pattern));
        if (NT_SUCCESS(answer.status)) {
            EXPECT_LE(answer.returned, length);
        } else {
            EXPECT_EQ(Snapshot(Context()), before);
            EXPECT_EQ(Wire(), AccessList{});
        }
        // Anywhere but where the item lives, the request finds no such item.
        if (place != item.node) {
            EXPECT_FALSE(NT_SUCCESS(answer.status));
        }
    };
    const std::optional<ULONG> places[] = {std::nullopt,    TUNER_NODE, DEMODULATOR_NODE,
                                           PID_FILTER_NODE, 3u,         0xFFFFFFFFu};
    for (const Item& item : ITEMS) {
        for (ULONG operation : operations) {
            for (uint8_t pattern : patterns) {
                for (size_t input : {size_t{0}, item.input}) {
                    for (size_t length = 0; length <= item.size + 8; ++length)
                        check(item, item.node, operation, pattern, input, length);
                }
            }
            for (const std::optional<ULONG>& place : places) {
                if (place == item.node) continue;
                for (size_t length : {size_t{0}, item.size, item.size + 8})
                    check(item, place, operation, 0xA5, item.input, length);
            }
        }
        // What a case left, the next starts from: put back a known image.
        DeviceContext* context = Context();
        for (ULONG i = 0; i < PID_TABLE_SIZE; ++i) context->PidTable[i] = PID_SLOT_FREE;
        context->PidTable[0] = 0x0100;
        context->PidCount = 1;
        context->PidFilterEnabled = 1;
        context->RegionMappingEnabled = 1;
    }
}

// Two threads asking for the status block on one filter: each request's six register reads go
// out together, never mixed with the other's.
TEST_F(FilterRobustnessTest, TwoThreadsRequestsOnOneFilterRunOneAtATime) {
    constexpr int REQUESTS = 3;
    auto ask = [this] {
        for (int i = 0; i < REQUESTS; ++i) {
            const KsAnswer answer =
                Private(KSPROPERTY_TYPE_GET, KSPROPERTY_TUNERPRIVATE_DEVICE_STATUS, Bytes(64, 0));
            EXPECT_EQ(answer.status, STATUS_SUCCESS);
        }
    };
    {
        platform::MachineThread first(rig_.Machine().GetClock(), ask);
        platform::MachineThread second(rig_.Machine().GetClock(), ask);
        first.Join();
        second.Join();
    }
    const AccessList one = {R(DEMOD_0, 0x01FD), R(DEMOD_0, 0x01F4), R(DEMOD_0, 0x01F5),
                            R(DEMOD_0, 0x01F6), R(DEMOD_0, 0x01FA), R(DEMOD_0, 0x0188)};
    AccessList expected;
    for (int i = 0; i < 2 * REQUESTS; ++i) expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(Wire(), expected);
}

// Low memory at each allocation of a request's path: whatever fails, the request ends with a
// status, nothing leaks (the rig checks the pool at its end), and the next request works.
TEST_F(FilterRobustnessTest, EachAllocationOfEachPropertyPathMayFail) {
    rig_.ExpectRefusals();  // a command whose packet was lost leaves its reply unasked for
    struct Request {
        const char* name;
        ULONG flags;
        const GUID* set;
        ULONG id;
        std::optional<ULONG> node;
        Bytes data;
        Bytes tail;
    };
    Bytes list = Le32({2, 0x10, 0x11});
    list.resize(132, 0);
    const Request requests[] = {
        {"bridge status", KSPROPERTY_TYPE_GET, &KSPROPSETID_TunerPrivate, 0, {}, Bytes(32), {}},
        {"device status", KSPROPERTY_TYPE_GET, &KSPROPSETID_TunerPrivate, 1, {}, Bytes(64), {}},
        {"register get",
         KSPROPERTY_TYPE_GET,
         &KSPROPSETID_TunerPrivate,
         2,
         {},
         Bytes(8),
         Le32({0x01FD, 0})},
        {"register set",
         KSPROPERTY_TYPE_SET,
         &KSPROPSETID_TunerPrivate,
         2,
         {},
         Le32({0x0123, 0x4567}),
         {}},
        {"pid list", KSPROPERTY_TYPE_SET, &KSPROPSETID_TunerPrivate, 3, {}, list, {}},
        {"last channel", KSPROPERTY_TYPE_GET, &KSPROPSETID_TunerPrivate, 4, {}, Bytes(24), {}},
        {"region mapping",
         KSPROPERTY_TYPE_SET,
         &KSPROPSETID_TunerPrivate,
         5,
         {},
         Bytes(4),
         Le32({1})},
        {"eeprom get",
         KSPROPERTY_TYPE_GET,
         &KSPROPSETID_TunerPrivate,
         6,
         {},
         Bytes(8),
         Le32({0x0010, 0})},
        {"eeprom set",
         KSPROPERTY_TYPE_SET,
         &KSPROPSETID_TunerPrivate,
         6,
         {},
         Le32({0x0010, 0x42}),
         {}},
        {"map",
         KSPROPERTY_TYPE_SET,
         &KSPROPSETID_BdaPIDFilter,
         0,
         PID_FILTER_NODE,
         PidMap({0x20}),
         {}},
        {"list",
         KSPROPERTY_TYPE_GET,
         &KSPROPSETID_BdaPIDFilter,
         2,
         PID_FILTER_NODE,
         Bytes(132),
         {}},
        {"unmap",
         KSPROPERTY_TYPE_SET,
         &KSPROPSETID_BdaPIDFilter,
         1,
         PID_FILTER_NODE,
         PidUnmap({0x20}),
         {}},
    };
    platform::Pool& pool = rig_.Machine().GetPool();
    for (const Request& r : requests) {
        auto send = [&] {
            const Bytes tail = r.node ? r.tail : PrivateTail(r.tail, r.data.size());
            return SendProperty(filter_, r.flags, *r.set, r.id, r.node, r.data, tail).status;
        };
        const uint64_t before = pool.AllocationCount();
        ASSERT_EQ(send(), STATUS_SUCCESS) << r.name;
        const uint64_t allocations = pool.AllocationCount() - before;
        for (uint64_t nth = 1; nth <= allocations; ++nth) {
            SCOPED_TRACE(::testing::Message()
                         << r.name << ": allocation " << nth << " of " << allocations);
            pool.FailAllocation(nth);
            send();
            pool.ResetFailures();
            EXPECT_EQ(send(), STATUS_SUCCESS);
        }
    }
}

}  // namespace

// Low memory at each allocation of a filter's creation: the open fails or succeeds, the receiver
// keeps no pointer to a filter that is gone, nothing leaks, and the next open works.
TEST(FilterAllocationTest, EachAllocationOfFilterCreationMayFail) {
    uint64_t allocations = 0;
    {
        Rig rig;
        rig.Plug();
        platform::Pool& pool = rig.Machine().GetPool();
        const uint64_t before = pool.AllocationCount();
        platform::UserFile filter;
        ASSERT_EQ(OpenFilter(rig, &filter), STATUS_SUCCESS);
        filter.Close();
        allocations = pool.AllocationCount() - before;
    }
    ASSERT_GT(allocations, 0u);
    for (uint64_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(::testing::Message() << "allocation " << nth << " of " << allocations);
        Rig rig;
        rig.Plug();
        platform::Pool& pool = rig.Machine().GetPool();
        platform::UserFile filter;
        pool.FailAllocation(nth);
        const NTSTATUS status = OpenFilter(rig, &filter);
        pool.ResetFailures();
        filter.Close();
        EXPECT_EQ(GetDeviceContext(rig.Device())->Filter, nullptr) << std::hex << status;
        ASSERT_EQ(OpenFilter(rig, &filter), STATUS_SUCCESS);
        EXPECT_EQ(GetDeviceContext(rig.Device())->Filter != nullptr, true);
        filter.Close();
    }
}

}  // namespace vesk::test
