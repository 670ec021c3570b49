// The filter as a graph enumerates it right after the receiver started (categories, pin factories,
// nodes, connections, the BDA template), and the life of a filter instance: what Create and Close
// do to the receiver's record, the change-sync methods and the topology method.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/device.h"
#include "platform/kernel/pool.h"
#include "tests/driver/filter_fixture.h"

namespace vesk::test {
namespace {

Bytes GuidBytes(const GUID& guid) {
    Bytes bytes(sizeof(GUID));
    std::memcpy(bytes.data(), &guid, sizeof(GUID));
    return bytes;
}

// A KSMULTIPLE_ITEM answer: Size (header and items), Count, then the items.
Bytes MultipleItem(uint32_t count, const Bytes& items) {
    Bytes bytes = Le32({uint32_t(sizeof(KSMULTIPLE_ITEM) + items.size()), count});
    bytes.insert(bytes.end(), items.begin(), items.end());
    return bytes;
}

class FilterTopologyTest : public FilterTest {
  protected:
    // The whole answer of a get, after a size query for it.
    KsAnswer GetAll(const GUID& set, ULONG id, const Bytes& tail = {}) {
        const KsAnswer query = Get(set, id, std::nullopt, 0, tail);
        EXPECT_EQ(query.status, STATUS_BUFFER_OVERFLOW);
        KsAnswer answer = Get(set, id, std::nullopt, query.returned, tail);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.returned, query.returned);
        return answer;
    }
    uint32_t PinValue(ULONG id, ULONG pin) {
        const KsAnswer answer = Get(KSPROPSETID_Pin, id, std::nullopt, 4, Le32({pin, 0}));
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        return Read32(answer.data, 0);
    }
};

TEST_F(FilterTopologyTest, AGraphSeesTwoPinsThreeNodesAndFourConnections) {
    EXPECT_EQ(GetAll(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES).data,
              MultipleItem(2, Concat(GuidBytes(KSCATEGORY_BDA_RECEIVER_COMPONENT),
                                     GuidBytes(KSCATEGORY_BDA_NETWORK_TUNER))));
    EXPECT_EQ(GetAll(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES).data,
              MultipleItem(3, Concat(Concat(GuidBytes(KSNODE_BDA_RF_TUNER),
                                            GuidBytes(KSNODE_BDA_COFDM_DEMODULATOR)),
                                     GuidBytes(KSNODE_BDA_PID_FILTER))));
    // On a node, pin 1 is the input and pin 0 the output; at the filter end the pin factory.
    constexpr uint32_t FILTER = 0xFFFFFFFF;
    EXPECT_EQ(GetAll(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS).data,
              MultipleItem(4, Le32({FILTER, 0, 0, 1,  //
                                    0, 0, 1, 1,       //
                                    1, 0, 2, 1,       //
                                    2, 0, FILTER, 1})));

    // Both pin factories exist from the start, before any pin was made.
    KsAnswer types = Get(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, std::nullopt, 4);
    EXPECT_EQ(types.status, STATUS_SUCCESS);
    EXPECT_EQ(Read32(types.data, 0), 2u);
    EXPECT_EQ(PinValue(KSPROPERTY_PIN_DATAFLOW, 0), uint32_t(KSPIN_DATAFLOW_IN));
    EXPECT_EQ(PinValue(KSPROPERTY_PIN_DATAFLOW, 1), uint32_t(KSPIN_DATAFLOW_OUT));
    EXPECT_EQ(PinValue(KSPROPERTY_PIN_COMMUNICATION, 0), uint32_t(KSPIN_COMMUNICATION_BOTH));
    EXPECT_EQ(PinValue(KSPROPERTY_PIN_COMMUNICATION, 1), uint32_t(KSPIN_COMMUNICATION_BOTH));
    // The output pin is necessary, the antenna pin is not.
    EXPECT_EQ(PinValue(KSPROPERTY_PIN_NECESSARYINSTANCES, 0), 0u);
    EXPECT_EQ(PinValue(KSPROPERTY_PIN_NECESSARYINSTANCES, 1), 1u);

    // The transport range: the stream of 188-byte packets in frames of 210.
    const KsAnswer ranges = GetAll(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, Le32({1, 0}));
    Bytes range = Le32({88, 0, 0, 0});
    range = Concat(range, GuidBytes(KSDATAFORMAT_TYPE_STREAM));
    range = Concat(range, GuidBytes(KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT));
    range = Concat(range, GuidBytes(KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT));
    range = Concat(range, Le32({188, 39480, 0, 0, 0, 0}));
    EXPECT_EQ(ranges.data, MultipleItem(1, range));
}

TEST_F(FilterTopologyTest, TheTemplateAsTheBdaTopologySetAnswersIt) {
    EXPECT_EQ(GetAll(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_NODE_TYPES).data, Le32({0, 1, 2}));
    EXPECT_EQ(GetAll(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_PIN_TYPES).data, Le32({0, 1}));
    constexpr uint32_t PIN = 0xFFFFFFFF;  // the node type of the filter's pins
    EXPECT_EQ(GetAll(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_TEMPLATE_CONNECTIONS).data,
              Le32({PIN, 0, 0, 1,  //
                    0, 0, 1, 1,    //
                    1, 0, 2, 1,    //
                    2, 0, PIN, 1}));
}

// Each filter starts with an empty PID table; closing one restores the region mapping.
TEST_F(FilterTopologyTest, CreateEmptiesThePidTableAndCloseRestoresTheRegionMapping) {
    ASSERT_EQ(Set(KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_MAP_PIDS, PID_FILTER_NODE,
                  PidMap({0x0100, 0x0200}))
                  .status,
              STATUS_SUCCESS);
    ASSERT_EQ(
        Private(KSPROPERTY_TYPE_SET, KSPROPERTY_TUNERPRIVATE_REGION_MAPPING, Le32({0}), Le32({0}))
            .status,
        STATUS_SUCCESS);
    ASSERT_EQ(Context()->RegionMappingEnabled, 0u);
    EXPECT_EQ(Context()->Filter != nullptr, true);

    filter_.Close();
    EXPECT_EQ(Context()->RegionMappingEnabled, 1u);
    EXPECT_EQ(Context()->Filter, nullptr);

    ASSERT_EQ(OpenFilter(rig_, &filter_), STATUS_SUCCESS);
    EXPECT_EQ(PidTable(), std::vector<ULONG>(PID_TABLE_SIZE, PID_SLOT_FREE));
    EXPECT_NE(Context()->Filter, nullptr);
    // Neither makes a bus request.
    EXPECT_EQ(Wire(), AccessList{});
}

// The driver tracks no changes of its own: the change state is the library's, reported as 1 only
// while a change set is open.
TEST_F(FilterTopologyTest, ChangeStateIsTheLibrarys) {
    auto change_state = [this](size_t length) {
        return Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_GET_CHANGE_STATE,
                      KSMETHOD_TYPE_SEND, Bytes(length, 0xCC));
    };
    auto call = [this](ULONG id) {
        return Method(KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_NONE, {}).status;
    };
    KsAnswer answer = change_state(4);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.returned, 4u);
    EXPECT_EQ(answer.data, Le32({0}));

    EXPECT_EQ(call(KSMETHOD_BDA_START_CHANGES), STATUS_SUCCESS);
    EXPECT_EQ(change_state(4).data, Le32({1}));
    EXPECT_EQ(call(KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
    EXPECT_EQ(change_state(4).data, Le32({1}));
    EXPECT_EQ(call(KSMETHOD_BDA_COMMIT_CHANGES), STATUS_SUCCESS);
    EXPECT_EQ(change_state(4).data, Le32({0}));

    // The item asks for no data, the answer is a ULONG: a caller without room for it learns the
    // size, and a longer buffer keeps its tail.
    struct {
        size_t length;
        NTSTATUS status;
        Bytes data;
    } const lengths[] = {
        {0, STATUS_BUFFER_OVERFLOW, {}},
        {3, STATUS_BUFFER_TOO_SMALL, Bytes(3, 0xCC)},
        {8, STATUS_SUCCESS, Concat(Le32({0}), Bytes(4, 0xCC))},
    };
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.length);
        answer = change_state(l.length);
        EXPECT_EQ(answer.status, l.status);
        EXPECT_EQ(answer.returned, 4u);
        EXPECT_EQ(answer.data, l.data);
    }
}

TEST_F(FilterTopologyTest, CreateTopologyJoinsThePairedPins) {
    struct {
        const char* name;
        Bytes pins;  // after the KSMETHOD header
        NTSTATUS status;
    } const cases[] = {
        {"antenna to transport", Le32({0, 1}), STATUS_SUCCESS},
        {"again", Le32({0, 1}), STATUS_SUCCESS},
        // The library's answers, passed on unchanged.
        {"a pair the template does not pair", Le32({1, 0}), STATUS_NOT_FOUND},
        {"no pins named", {}, STATUS_INVALID_BUFFER_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KsAnswer answer =
            Method(KSMETHODSETID_BdaDeviceConfiguration, KSMETHOD_BDA_CREATE_TOPOLOGY,
                   KSMETHOD_TYPE_WRITE, {}, c.pins);
        EXPECT_EQ(answer.status, c.status);
    }
    EXPECT_EQ(Wire(), AccessList{});
}

// A Start after a Stop (Stop changes nothing) finds the factory of the first Start and takes it
// again: the receiver keeps one interface per category, and the PID flags start afresh.
TEST_F(FilterTopologyTest, ASecondStartTakesTheFactoryItFinds) {
    filter_.Close();
    Context()->PidCount = 5;
    Context()->PidFilterEnabled = 1;
    platform::Pool& pool = rig_.Machine().GetPool();
    const ULONG factory_tag = MakePoolTag("KsFf");  // the class's factory records
    const uint64_t factories = pool.OutstandingBlocks(factory_tag);
    ASSERT_EQ(DeviceStart(Device(), nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pool.OutstandingBlocks(factory_tag), factories);
    EXPECT_EQ(Context()->PidCount, 0);
    EXPECT_EQ(Context()->PidFilterEnabled, 0);
    for (const GUID& category : {KSCATEGORY_BDA_RECEIVER_COMPONENT, KSCATEGORY_BDA_NETWORK_TUNER})
        EXPECT_EQ(platform::EnabledDeviceInterfaces(rig_.Machine(), category).size(), 1u);
    ASSERT_EQ(OpenFilter(rig_, &filter_), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vesk::test
