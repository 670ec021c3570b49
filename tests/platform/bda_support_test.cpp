// The BDA support library as a graph and a minidriver see it: a small BDA minidriver of the test's
// own (two pins, three nodes in a chain, four connections, one pin pairing with joint 1, the shape
// of the receiver's filter) creates its factory with BdaCreateFilterFactoryEx at Start, and the
// test opens the filter through its device interface and sends IOCTL_KS_PROPERTY and
// IOCTL_KS_METHOD requests as IRPs through the I/O manager.
//
// The minidriver lists its own CREATE_TOPOLOGY (which must win over the library's) and a property
// set of its own (which must survive the merge); it does not list the topology property set,
// which the library answers for it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bdasup.h"
#include "platform/bda/bda_internal.h"
#include "platform/io/user_file.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/usb/receiver.h"

namespace {

constexpr GUID kPrivateSet = {0xB0A1B0A1, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kTunerName = {0xB0A1B0A1, 0x0010, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kDemodName = {0xB0A1B0A1, 0x0011, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kReference = {0xB0A1B0A1, 0x00FF, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr ULONG kLibraryFilterTag = MakePoolTag("BdaS");
constexpr ULONG kLibraryFactoryTag = MakePoolTag("BdaF");

// What the test minidriver does and saw. Reset by the fixture.
struct Minidriver {
    static inline bool init_filter = true;    // Create calls BdaInitFilter
    static inline ULONG fail_factory_at = 0;  // the n-th allocation of factory creation fails
    static inline NTSTATUS factory_status = STATUS_PENDING;
    static inline PKSFILTERFACTORY factory = nullptr;
    static inline PKSFILTER filter = nullptr;
    static inline int create_topology_calls = 0;
};

NTSTATUS Handled(PIRP, PKSIDENTIFIER, PVOID) {
    return STATUS_SUCCESS;
}

NTSTATUS StartChangesMethod(PIRP irp, PKSIDENTIFIER, PVOID) {
    return BdaStartChanges(irp);
}
NTSTATUS CheckChangesMethod(PIRP irp, PKSIDENTIFIER, PVOID) {
    return BdaCheckChanges(irp);
}
NTSTATUS CommitChangesMethod(PIRP irp, PKSIDENTIFIER, PVOID) {
    return BdaCommitChanges(irp);
}
NTSTATUS GetChangeStateMethod(PIRP irp, PKSIDENTIFIER, PVOID data) {
    BDA_CHANGE_STATE state = BDA_CHANGES_COMPLETE;
    NTSTATUS status = BdaGetChangeState(irp, &state);
    if (NT_SUCCESS(status)) *static_cast<ULONG*>(data) = state;
    return status;
}
NTSTATUS CreateTopologyMethod(PIRP irp, PKSIDENTIFIER method, PVOID data) {
    ++Minidriver::create_topology_calls;
    return BdaMethodCreateTopology(irp, method, data);
}

const KSPROPERTY_ITEM kPrivateItems[] = {
    {0, Handled, sizeof(KSPROPERTY), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kFilterPropertySets[] = {
    {&kPrivateSet, RTL_NUMBER_OF(kPrivateItems), kPrivateItems, 0, nullptr},
};
const KSMETHOD_ITEM kChangeSyncItems[] = {
    {KSMETHOD_BDA_START_CHANGES, StartChangesMethod, sizeof(KSMETHOD), 0, nullptr, 0},
    {KSMETHOD_BDA_CHECK_CHANGES, CheckChangesMethod, sizeof(KSMETHOD), 0, nullptr, 0},
    {KSMETHOD_BDA_COMMIT_CHANGES, CommitChangesMethod, sizeof(KSMETHOD), 0, nullptr, 0},
    {KSMETHOD_BDA_GET_CHANGE_STATE, GetChangeStateMethod, sizeof(KSMETHOD), sizeof(ULONG), nullptr,
     KSMETHOD_TYPE_READ},
};
const KSMETHOD_ITEM kConfigurationItems[] = {
    {KSMETHOD_BDA_CREATE_TOPOLOGY, CreateTopologyMethod, sizeof(KSM_BDA_PIN_PAIR), 0, nullptr,
     KSMETHOD_TYPE_WRITE},
};
const KSMETHOD_SET kFilterMethodSets[] = {
    {&KSMETHODSETID_BdaChangeSync, RTL_NUMBER_OF(kChangeSyncItems), kChangeSyncItems, 0, nullptr},
    {&KSMETHODSETID_BdaDeviceConfiguration, RTL_NUMBER_OF(kConfigurationItems), kConfigurationItems,
     0, nullptr},
};
const KSAUTOMATION_TABLE kFilterTable = {RTL_NUMBER_OF(kFilterPropertySets),
                                         sizeof(KSPROPERTY_ITEM),
                                         kFilterPropertySets,
                                         RTL_NUMBER_OF(kFilterMethodSets),
                                         sizeof(KSMETHOD_ITEM),
                                         kFilterMethodSets,
                                         0,
                                         0,
                                         nullptr,
                                         nullptr};

// Node tables: the tuner has two property sets, the demodulator one property and one method set,
// the PID filter none.
const KSPROPERTY_ITEM kNodeItems[] = {
    {0, Handled, sizeof(KSP_NODE), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSMETHOD_ITEM kNodeMethods[] = {
    {0, Handled, sizeof(KSM_NODE), 0, nullptr, 0},
};
const KSPROPERTY_SET kTunerSets[] = {
    {&KSPROPSETID_BdaFrequencyFilter, 1, kNodeItems, 0, nullptr},
    {&KSPROPSETID_BdaSignalStats, 1, kNodeItems, 0, nullptr},
};
const KSPROPERTY_SET kDemodSets[] = {
    {&KSPROPSETID_BdaDigitalDemodulator, 1, kNodeItems, 0, nullptr},
};
const KSMETHOD_SET kDemodMethodSets[] = {
    {&kPrivateSet, 1, kNodeMethods, 0, nullptr},
};
const KSAUTOMATION_TABLE kTunerTable = {
    2, sizeof(KSPROPERTY_ITEM), kTunerSets, 0, 0, nullptr, 0, 0, nullptr, nullptr};
const KSAUTOMATION_TABLE kDemodTable = {1,
                                        sizeof(KSPROPERTY_ITEM),
                                        kDemodSets,
                                        1,
                                        sizeof(KSMETHOD_ITEM),
                                        kDemodMethodSets,
                                        0,
                                        0,
                                        nullptr,
                                        nullptr};

// table, type, name
const KSNODE_DESCRIPTOR kNodeDescriptors[] = {
    {&kTunerTable, &KSNODE_BDA_RF_TUNER, &kTunerName},           // 0
    {&kDemodTable, &KSNODE_BDA_COFDM_DEMODULATOR, &kDemodName},  // 1
    {nullptr, &KSNODE_BDA_PID_FILTER, nullptr},                  // 2: no table, no name
};
// from node, from pin, to node, to pin: pin 0 in, node chain 0 -> 1 -> 2, pin 1 out
const KSTOPOLOGY_CONNECTION kConnections[] = {
    {KSFILTER_NODE, 0, 0, 1},
    {0, 0, 1, 1},
    {1, 0, 2, 1},
    {2, 0, KSFILTER_NODE, 1},
};

NTSTATUS FilterCreate(PKSFILTER filter, PIRP);
NTSTATUS FilterClose(PKSFILTER filter, PIRP);
const KSFILTER_DISPATCH kFilterDispatch = {FilterCreate, FilterClose, nullptr, nullptr};

// A pin factory with nothing but its direction and instance counts.
constexpr KSPIN_DESCRIPTOR_EX Pin(KSPIN_DATAFLOW flow, ULONG necessary) {
    KSPIN_DESCRIPTOR_EX pin{};
    pin.PinDescriptor.DataFlow = flow;
    pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
    pin.InstancesPossible = 1;
    pin.InstancesNecessary = necessary;
    return pin;
}
const KSPIN_DESCRIPTOR_EX kPins[] = {Pin(KSPIN_DATAFLOW_IN, 0), Pin(KSPIN_DATAFLOW_OUT, 1)};
const GUID kCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT};

const KSFILTER_DESCRIPTOR kDescriptor = {&kFilterDispatch,
                                         &kFilterTable,
                                         KSFILTER_DESCRIPTOR_VERSION,
                                         0,
                                         &kReference,
                                         RTL_NUMBER_OF(kPins),
                                         sizeof(KSPIN_DESCRIPTOR_EX),
                                         kPins,
                                         RTL_NUMBER_OF(kCategories),
                                         kCategories,
                                         RTL_NUMBER_OF(kNodeDescriptors),
                                         sizeof(KSNODE_DESCRIPTOR),
                                         kNodeDescriptors,
                                         RTL_NUMBER_OF(kConnections),
                                         kConnections,
                                         nullptr};
const ULONG kJoints[] = {1};
const BDA_PIN_PAIRING kPairings[] = {
    {0, 1, 1, 1, 1, 1, RTL_NUMBER_OF(kJoints), kJoints},
};
const BDA_FILTER_TEMPLATE kTemplate = {&kDescriptor, RTL_NUMBER_OF(kPairings), kPairings};

NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
    Minidriver::filter = filter;
    return Minidriver::init_filter ? BdaInitFilter(filter, &kTemplate) : STATUS_SUCCESS;
}

// Uninitialising twice, or a filter never initialised, is harmless.
NTSTATUS FilterClose(PKSFILTER filter, PIRP) {
    BdaUninitFilter(filter);
    BdaUninitFilter(filter);
    Minidriver::filter = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS DeviceStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    if (Minidriver::fail_factory_at != 0)
        platform::Machine::Current().GetPool().FailAllocation(Minidriver::fail_factory_at);
    Minidriver::factory_status =
        BdaCreateFilterFactoryEx(device, &kDescriptor, &kTemplate, &Minidriver::factory);
    platform::Machine::Current().GetPool().ResetFailures();
    if (!NT_SUCCESS(Minidriver::factory_status)) return Minidriver::factory_status;
    return BdaFilterFactoryUpdateCacheData(Minidriver::factory, kTemplate.pFilterDescriptor);
}

const KSDEVICE_DISPATCH kDeviceDispatch = {nullptr, DeviceStart};
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr, 0, 0};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return KsInitializeDriver(driver, path, &kDeviceDescriptor);
}

sim::ReceiverConfig Warm() {
    sim::ReceiverConfig config;
    config.warm = true;
    return config;
}

struct Answer {
    NTSTATUS status;
    ULONG returned;
    std::vector<UCHAR> data;  // the caller's buffer afterwards
};

constexpr UCHAR kUntouched = 0xEE;

class BdaSupport : public ::testing::Test {
  protected:
    void SetUp() override {
        Minidriver::init_filter = true;
        Minidriver::fail_factory_at = 0;
        Minidriver::factory_status = STATUS_PENDING;
        Minidriver::factory = nullptr;
        Minidriver::filter = nullptr;
        Minidriver::create_topology_calls = 0;
        ASSERT_EQ(machine_.LoadDriver(u"bdatest", DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        filter_.Close();
        if (port_ >= 0) machine_.Pnp().Unplug(port_);
        machine_.Pnp().Settle();
        EXPECT_EQ(machine_.GetPool().OutstandingBlocks(kLibraryFilterTag), 0u);
        EXPECT_EQ(machine_.GetPool().OutstandingBlocks(kLibraryFactoryTag), 0u);
        EXPECT_TRUE(machine_.GetVerifier().Violations().empty());
    }

    void PlugAndOpen() {
        port_ = machine_.Pnp().Plug(receiver_);
        machine_.Pnp().Settle();
        ASSERT_EQ(Minidriver::factory_status, STATUS_SUCCESS);
        auto links = platform::EnabledDeviceInterfaces(machine_, KSCATEGORY_BDA_RECEIVER_COMPONENT);
        ASSERT_EQ(links.size(), 1u);
        ASSERT_EQ(platform::UserFile::Open(machine_, links[0], &filter_), STATUS_SUCCESS);
    }

    // Sends `request` with a data buffer of exactly `length` bytes (none for 0), preset to
    // kUntouched; returns what came back.
    template <typename Request>
    Answer Send(ULONG code, const Request& request, ULONG length,
                ULONG request_length = sizeof(Request)) {
        Answer answer{STATUS_PENDING, 0, std::vector<UCHAR>(length, kUntouched)};
        answer.status = filter_.DeviceIoControl(code, &request, request_length,
                                                length == 0 ? nullptr : answer.data.data(), length,
                                                &answer.returned);
        return answer;
    }

    static KSP_NODE TopologyRequest(ULONG id, ULONG node_type = 0) {
        KSP_NODE request{};
        request.Property.Set = KSPROPSETID_BdaTopology;
        request.Property.Id = id;
        request.Property.Flags = KSPROPERTY_TYPE_GET;
        request.NodeId = node_type;
        return request;
    }

    static KSMETHOD ChangeSync(ULONG id) {
        KSMETHOD method{};
        method.Set = KSMETHODSETID_BdaChangeSync;
        method.Id = id;
        method.Flags =
            id == KSMETHOD_BDA_GET_CHANGE_STATE ? KSMETHOD_TYPE_READ : KSMETHOD_TYPE_NONE;
        return method;
    }

    static KSM_BDA_PIN_PAIR PinPair(ULONG input, ULONG output) {
        KSM_BDA_PIN_PAIR pair{};
        pair.Method.Set = KSMETHODSETID_BdaDeviceConfiguration;
        pair.Method.Id = KSMETHOD_BDA_CREATE_TOPOLOGY;
        pair.Method.Flags = KSMETHOD_TYPE_WRITE;
        pair.InputPinId = input;
        pair.OutputPinId = output;
        return pair;
    }

    platform::Machine machine_;
    sim::Receiver receiver_{Warm()};
    int port_ = -1;
    platform::UserFile filter_;
};

template <typename T>
std::vector<UCHAR> Bytes(const std::vector<T>& values) {
    std::vector<UCHAR> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

struct ListCase {
    const char* name;
    ULONG id;
    ULONG node_type;
    std::vector<UCHAR> expected;
};

std::vector<ListCase> ListCases() {
    const GUID none{};
    return {
        {"node types", KSPROPERTY_BDA_NODE_TYPES, 0, Bytes(std::vector<ULONG>{0, 1, 2})},
        {"pin types", KSPROPERTY_BDA_PIN_TYPES, 0, Bytes(std::vector<ULONG>{0, 1})},
        {"template connections", KSPROPERTY_BDA_TEMPLATE_CONNECTIONS, 0,
         Bytes(std::vector<BDA_TEMPLATE_CONNECTION>{
             {KSFILTER_NODE, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, KSFILTER_NODE, 1}})},
        {"node descriptors", KSPROPERTY_BDA_NODE_DESCRIPTORS, 0,
         Bytes(std::vector<BDA_NODE_DESCRIPTOR>{{0, KSNODE_BDA_RF_TUNER, kTunerName},
                                                {1, KSNODE_BDA_COFDM_DEMODULATOR, kDemodName},
                                                {2, KSNODE_BDA_PID_FILTER, none}})},
        {"tuner properties", KSPROPERTY_BDA_NODE_PROPERTIES, 0,
         Bytes(std::vector<GUID>{KSPROPSETID_BdaFrequencyFilter, KSPROPSETID_BdaSignalStats})},
        {"demodulator properties", KSPROPERTY_BDA_NODE_PROPERTIES, 1,
         Bytes(std::vector<GUID>{KSPROPSETID_BdaDigitalDemodulator})},
        {"PID filter properties", KSPROPERTY_BDA_NODE_PROPERTIES, 2, {}},
        {"tuner methods", KSPROPERTY_BDA_NODE_METHODS, 0, {}},
        {"demodulator methods", KSPROPERTY_BDA_NODE_METHODS, 1,
         Bytes(std::vector<GUID>{kPrivateSet})},
        {"demodulator events", KSPROPERTY_BDA_NODE_EVENTS, 1, {}},
    };
}

// Every list at every buffer length up to its size plus 8: the size query for an empty buffer,
// too small below the size (nothing written), the answer and nothing past it from there on. No
// item of the set can be written.
TEST_F(BdaSupport, TopologyListsAnswerAtEveryLength) {
    PlugAndOpen();
    for (const ListCase& c : ListCases()) {
        SCOPED_TRACE(c.name);
        const ULONG needed = static_cast<ULONG>(c.expected.size());
        KSP_NODE request = TopologyRequest(c.id, c.node_type);
        for (ULONG length = 0; length <= needed + 8; ++length) {
            SCOPED_TRACE(length);
            Answer answer = Send(IOCTL_KS_PROPERTY, request, length);
            // An application learns the size from the answer to an empty buffer (a warning);
            // with an error the I/O manager passes no count back.
            if (length == 0 || length >= needed) {
                EXPECT_EQ(answer.returned, needed);
            }
            if (length >= needed) {
                EXPECT_EQ(answer.status, STATUS_SUCCESS);
                std::vector<UCHAR> expected = c.expected;
                expected.resize(length, kUntouched);
                EXPECT_EQ(answer.data, expected);
            } else {
                EXPECT_EQ(answer.status,
                          length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL);
                EXPECT_EQ(answer.data, std::vector<UCHAR>(length, kUntouched));
            }
        }
        request.Property.Flags = KSPROPERTY_TYPE_SET;
        Answer set = Send(IOCTL_KS_PROPERTY, request, needed + 8);
        EXPECT_EQ(set.status, STATUS_NOT_FOUND);
        EXPECT_EQ(set.data, std::vector<UCHAR>(needed + 8, kUntouched));
    }
}

// A node type the template does not have, a request too short to name one, and the set asked of a
// node (with the TOPOLOGY flag) rather than of the filter.
TEST_F(BdaSupport, NodeListsRefuseWhatIsNotANodeTypeOfTheFilter) {
    PlugAndOpen();
    for (ULONG id : {KSPROPERTY_BDA_NODE_PROPERTIES, KSPROPERTY_BDA_NODE_METHODS,
                     KSPROPERTY_BDA_NODE_EVENTS}) {
        SCOPED_TRACE(id);
        for (ULONG node_type : {3u, 0xFFFFFFFFu}) {
            Answer answer = Send(IOCTL_KS_PROPERTY, TopologyRequest(id, node_type), 64);
            EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(answer.data, std::vector<UCHAR>(64, kUntouched));
        }
        EXPECT_EQ(Send(IOCTL_KS_PROPERTY, TopologyRequest(id), 64, sizeof(KSPROPERTY)).status,
                  STATUS_INVALID_BUFFER_SIZE);
        KSP_NODE to_node = TopologyRequest(id);
        to_node.Property.Flags |= KSPROPERTY_TYPE_TOPOLOGY;
        EXPECT_EQ(Send(IOCTL_KS_PROPERTY, to_node, 64).status, STATUS_PROPSET_NOT_FOUND);
    }
}

// Joint 1 sits between the tuner and the demodulator: the tuner is controlled from the input
// pin, the demodulator and the PID filter from the output pin.
TEST_F(BdaSupport, ControllingPinFollowsTheJoint) {
    PlugAndOpen();
    struct Case {
        ULONG node_type, input, output;
        NTSTATUS status;
        ULONG pin;
    };
    const Case cases[] = {
        {0, 0, 1, STATUS_SUCCESS, 0},
        {1, 0, 1, STATUS_SUCCESS, 1},
        {2, 0, 1, STATUS_SUCCESS, 1},
        {3, 0, 1, STATUS_INVALID_PARAMETER, 0},  // no such node type
        {0, 1, 0, STATUS_NOT_FOUND, 0},          // the pair reversed
        {0, 0, 0, STATUS_NOT_FOUND, 0},
        {1, 0, 7, STATUS_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.node_type << " " << c.input << "->" << c.output);
        KSP_BDA_NODE_PIN request{};
        request.Property.Set = KSPROPSETID_BdaTopology;
        request.Property.Id = KSPROPERTY_BDA_CONTROLLING_PIN_ID;
        request.Property.Flags = KSPROPERTY_TYPE_GET;
        request.ulNodeType = c.node_type;
        request.ulInputPinId = c.input;
        request.ulOutputPinId = c.output;
        Answer answer = Send(IOCTL_KS_PROPERTY, request, sizeof(ULONG));
        EXPECT_EQ(answer.status, c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(answer.data, std::vector<UCHAR>(4, kUntouched));
            continue;
        }
        ULONG pin = 0;
        std::memcpy(&pin, answer.data.data(), sizeof(pin));
        EXPECT_EQ(pin, c.pin);
        EXPECT_EQ(answer.returned, sizeof(ULONG));
        // The class answers the size query of a fixed-size item.
        Answer query = Send(IOCTL_KS_PROPERTY, request, 0);
        EXPECT_EQ(query.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(query.returned, sizeof(ULONG));
        EXPECT_EQ(Send(IOCTL_KS_PROPERTY, request, 64, sizeof(KSP_NODE)).status,
                  STATUS_INVALID_BUFFER_SIZE);
    }
}

// Complete, then pending from start to commit (a check changes nothing), then complete again;
// a commit with nothing started is harmless.
TEST_F(BdaSupport, ChangeStateWalk) {
    PlugAndOpen();
    auto state = [&] {
        Answer answer = Send(IOCTL_KS_METHOD, ChangeSync(KSMETHOD_BDA_GET_CHANGE_STATE), 4);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        ULONG value = 0xFFFFFFFF;
        std::memcpy(&value, answer.data.data(), sizeof(value));
        return value;
    };
    auto call = [&](ULONG id) { return Send(IOCTL_KS_METHOD, ChangeSync(id), 0).status; };
    EXPECT_EQ(state(), ULONG{BDA_CHANGES_COMPLETE});
    EXPECT_EQ(call(KSMETHOD_BDA_COMMIT_CHANGES), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG{BDA_CHANGES_COMPLETE});
    EXPECT_EQ(call(KSMETHOD_BDA_START_CHANGES), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG{BDA_CHANGES_PENDING});
    EXPECT_TRUE(platform::BdaChangesPending(Minidriver::filter));
    EXPECT_EQ(call(KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG{BDA_CHANGES_PENDING});
    EXPECT_EQ(call(KSMETHOD_BDA_COMMIT_CHANGES), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG{BDA_CHANGES_COMPLETE});
    EXPECT_FALSE(platform::BdaChangesPending(Minidriver::filter));
}

// A filter that never called BdaInitFilter has no change state and no topology to record; its
// template still answers the topology properties (from the factory).
TEST_F(BdaSupport, FilterWithoutBdaStateRefusesChangesButShowsItsTopology) {
    Minidriver::init_filter = false;
    PlugAndOpen();
    for (ULONG id : {KSMETHOD_BDA_START_CHANGES, KSMETHOD_BDA_CHECK_CHANGES,
                     KSMETHOD_BDA_COMMIT_CHANGES, KSMETHOD_BDA_GET_CHANGE_STATE}) {
        SCOPED_TRACE(id);
        Answer answer = Send(IOCTL_KS_METHOD, ChangeSync(id), 4);
        EXPECT_EQ(answer.status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(answer.data, std::vector<UCHAR>(4, kUntouched));
    }
    EXPECT_EQ(Send(IOCTL_KS_METHOD, PinPair(0, 1), 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Send(IOCTL_KS_PROPERTY, TopologyRequest(KSPROPERTY_BDA_NODE_TYPES), 12).status,
              STATUS_SUCCESS);
}

// The minidriver's CREATE_TOPOLOGY runs (it wins over the library's), and the library records the
// pair of the template and refuses any other.
TEST_F(BdaSupport, CreateTopologyTakesOnlyThePairingOfTheTemplate) {
    PlugAndOpen();
    struct Case {
        ULONG input, output;
        NTSTATUS status;
    };
    const Case refused[] = {{1, 0, STATUS_NOT_FOUND},
                            {0, 0, STATUS_NOT_FOUND},
                            {0, 2, STATUS_NOT_FOUND},
                            {0xFFFFFFFF, 1, STATUS_NOT_FOUND}};
    for (const Case& c : refused) {
        EXPECT_EQ(Send(IOCTL_KS_METHOD, PinPair(c.input, c.output), 0).status, c.status);
        EXPECT_FALSE(platform::BdaTopologyCreated(Minidriver::filter, 0, 1));
    }
    EXPECT_EQ(Send(IOCTL_KS_METHOD, PinPair(0, 1), 0, sizeof(KSMETHOD)).status,
              STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Minidriver::create_topology_calls, 4);
    EXPECT_EQ(Send(IOCTL_KS_METHOD, PinPair(0, 1), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Minidriver::create_topology_calls, 5);
    EXPECT_TRUE(platform::BdaTopologyCreated(Minidriver::filter, 0, 1));
    // Twice is the same topology.
    EXPECT_EQ(Send(IOCTL_KS_METHOD, PinPair(0, 1), 0).status, STATUS_SUCCESS);
    // The minidriver's own set is still there after the merge.
    KSPROPERTY own{};
    own.Set = kPrivateSet;
    own.Flags = KSPROPERTY_TYPE_GET;
    EXPECT_EQ(Send(IOCTL_KS_PROPERTY, own, 4).status, STATUS_SUCCESS);
}

// Every allocation of the filter's creation fails in turn: the open fails with the status, and
// nothing of the library's is left behind; a filter reopened afterwards starts afresh.
TEST_F(BdaSupport, InitFilterUnderAllocationFailureLeaksNothing) {
    PlugAndOpen();
    filter_.Close();
    ASSERT_EQ(machine_.GetPool().OutstandingBlocks(kLibraryFilterTag), 0u);
    auto links = platform::EnabledDeviceInterfaces(machine_, KSCATEGORY_BDA_RECEIVER_COMPONENT);
    ASSERT_EQ(links.size(), 1u);
    bool opened = false;
    int failures = 0;
    for (uint64_t nth = 1; nth < 64 && !opened; ++nth) {
        SCOPED_TRACE(nth);
        machine_.GetPool().FailAllocation(nth);
        NTSTATUS status = platform::UserFile::Open(machine_, links[0], &filter_);
        machine_.GetPool().ResetFailures();
        opened = NT_SUCCESS(status);
        if (!opened) {
            ++failures;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(machine_.GetPool().OutstandingBlocks(kLibraryFilterTag), 0u);
        }
    }
    ASSERT_TRUE(opened);
    EXPECT_GT(failures, 1);  // the I/O manager's, the class's and the library's allocations
    EXPECT_EQ(machine_.GetPool().OutstandingBlocks(kLibraryFilterTag), 1u);
    Answer answer = Send(IOCTL_KS_METHOD, ChangeSync(KSMETHOD_BDA_GET_CHANGE_STATE), 4);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
}

// Every allocation of the factory's creation fails in turn: Start fails with the status, no
// interface is left enabled and nothing of the library's is left behind.
TEST_F(BdaSupport, FactoryCreationUnderAllocationFailureLeaksNothing) {
    for (ULONG nth = 1; nth < 64; ++nth) {
        SCOPED_TRACE(nth);
        Minidriver::fail_factory_at = nth;
        Minidriver::factory_status = STATUS_PENDING;
        sim::Receiver receiver(Warm());
        const int port = machine_.Pnp().Plug(receiver);
        machine_.Pnp().Settle();
        const NTSTATUS status = Minidriver::factory_status;
        const size_t links =
            platform::EnabledDeviceInterfaces(machine_, KSCATEGORY_BDA_RECEIVER_COMPONENT).size();
        machine_.Pnp().Unplug(port);
        machine_.Pnp().Settle();
        EXPECT_EQ(machine_.GetPool().OutstandingBlocks(kLibraryFactoryTag), 0u);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(links, 1u);
            EXPECT_GT(nth, 1u);
            return;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(links, 0u);
        EXPECT_EQ(Minidriver::factory, nullptr);
    }
    FAIL() << "the factory was never created";
}

}  // namespace
