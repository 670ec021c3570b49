// Property and method requests as a graph sends them: IOCTL_KS_PROPERTY and IOCTL_KS_METHOD IRPs
// through the I/O manager to a small test filter whose dispatch hands them to the streaming class's
// automation. The filter has a property set and a method set of its own, and two nodes: node 0
// with a property set, node 1 with no automation table.
//
// Every case checks the status, IoStatus.Information, which handler ran (none for a refused
// request) and what reached the caller's buffer. The caller's buffers are heap blocks of exactly
// the length given, so a read or write past them is an ASan finding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ks.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/ks/automation.h"
#include "platform/machine.h"

namespace {

constexpr GUID kFilterSet = {0x1E1A0001, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kNodeSet = {0x1E1A0002, 0x0002, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kMethodSet = {0x1E1A0003, 0x0003, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kUnknownSet = {0x1E1A00FF, 0x00FF, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};

// What the test filter keeps and what its handlers saw; lives in the device extension, so a
// handler finds it through the IRP.
struct FilterState {
    UCHAR value[8];  // what a get returns and a set stores (the first MinData bytes)
    int calls;
    PFNKSHANDLER last_handler;
    ULONG last_request_flags;
    bool storage_named_the_item;  // KSPROPERTY_ITEM_IRP_STORAGE held the matching item
};

FilterState& State(PIRP irp) {
    return *static_cast<FilterState*>(
        IoGetCurrentIrpStackLocation(irp)->DeviceObject->DeviceExtension);
}

ULONG MinDataOf(PIRP irp) {
    return static_cast<const KSPROPERTY_ITEM*>(KSPROPERTY_ITEM_IRP_STORAGE(irp))->MinData;
}

NTSTATUS Note(PIRP irp, PKSIDENTIFIER request, PFNKSHANDLER handler) {
    FilterState& state = State(irp);
    ++state.calls;
    state.last_handler = handler;
    state.last_request_flags = request->Flags;
    return STATUS_SUCCESS;
}

NTSTATUS Get(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    Note(irp, request, Get);
    auto* item = static_cast<const KSPROPERTY_ITEM*>(KSPROPERTY_ITEM_IRP_STORAGE(irp));
    State(irp).storage_named_the_item = item != nullptr && item->PropertyId == request->Id;
    std::memcpy(data, State(irp).value, MinDataOf(irp));  // Information is left to the class
    return STATUS_SUCCESS;
}

NTSTATUS Set(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    Note(irp, request, Set);
    std::memcpy(State(irp).value, data, MinDataOf(irp));
    return STATUS_SUCCESS;
}

// Answers basic support with the single ULONG 0x5A.
NTSTATUS Support(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    Note(irp, request, Support);
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength < 4)
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG answer = 0x5A;
    std::memcpy(data, &answer, sizeof(answer));
    irp->IoStatus.Information = sizeof(answer);
    return STATUS_SUCCESS;
}

// A read method: the data's first ULONG becomes 0x12345678; says how much it wrote.
NTSTATUS Read(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    Note(irp, request, Read);
    const ULONG answer = 0x12345678;
    std::memcpy(data, &answer, sizeof(answer));
    irp->IoStatus.Information = sizeof(answer);
    return STATUS_SUCCESS;
}

// Claims more bytes than the caller's buffer holds.
NTSTATUS Overclaim(PIRP irp, PKSIDENTIFIER request, PVOID) {
    irp->IoStatus.Information = 1000;
    return Note(irp, request, Overclaim);
}

NTSTATUS Act(PIRP irp, PKSIDENTIFIER request, PVOID) {
    return Note(irp, request, Act);
}

// id, get, MinProperty, MinData, set, values, relations count, relations, support, serialised
const KSPROPERTY_ITEM kFilterItems[] = {
    {0, Get, sizeof(KSPROPERTY), 8, Set, nullptr, 0, nullptr, nullptr, 0},  // get and set
    {1, Get, sizeof(KSPROPERTY) + 8, 4, nullptr, nullptr, 0, nullptr, nullptr,
     0},  // get, longer request
    {2, nullptr, sizeof(KSPROPERTY), 4, Set, nullptr, 0, nullptr, nullptr, 0},  // set only
    {3, Get, sizeof(KSPROPERTY), 2, nullptr, nullptr, 0, nullptr, Support, 0},  // own support
    {4, Overclaim, sizeof(KSPROPERTY), 4, nullptr, nullptr, 0, nullptr, nullptr,
     0},  // a faulty get
};
const KSPROPERTY_ITEM kNodeItems[] = {
    {7, Get, sizeof(KSP_NODE), 4, Set, nullptr, 0, nullptr, nullptr, 0},
};
// id, handler, MinMethod, MinData, support, flags
const KSMETHOD_ITEM kMethodItems[] = {
    {0, Read, sizeof(KSMETHOD), 4, nullptr, KSMETHOD_TYPE_READ},
    {1, Act, sizeof(KSMETHOD) + 8, 0, nullptr, KSMETHOD_TYPE_NONE},
};
const KSPROPERTY_SET kFilterPropertySets[] = {
    {&kFilterSet, RTL_NUMBER_OF(kFilterItems), kFilterItems, 0, nullptr},
};
const KSMETHOD_SET kFilterMethodSets[] = {
    {&kMethodSet, RTL_NUMBER_OF(kMethodItems), kMethodItems, 0, nullptr},
};
const KSPROPERTY_SET kNodePropertySets[] = {
    {&kNodeSet, RTL_NUMBER_OF(kNodeItems), kNodeItems, 0, nullptr},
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
const KSAUTOMATION_TABLE kNodeTable = {RTL_NUMBER_OF(kNodePropertySets),
                                       sizeof(KSPROPERTY_ITEM),
                                       kNodePropertySets,
                                       0,
                                       0,
                                       nullptr,
                                       0,
                                       0,
                                       nullptr,
                                       nullptr};
const KSNODE_DESCRIPTOR kNodes[] = {
    {&kNodeTable, &kNodeSet, nullptr},  // node 0
    {nullptr, &kNodeSet, nullptr},      // node 1: nothing to ask
};

NTSTATUS FilterDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    NTSTATUS status = platform::KsDispatchAutomation(
        irp, &kFilterTable, platform::KsNodes{kNodes, RTL_NUMBER_OF(kNodes)});
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

constexpr UCHAR kGarbage = 0xA5;

struct Outcome {
    NTSTATUS status;
    ULONG_PTR information;
};

class KsAutomation : public ::testing::Test {
  protected:
    void SetUp() override {
        driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDeviceControl;
        ASSERT_EQ(IoCreateDevice(&driver_, sizeof(FilterState), nullptr, FILE_DEVICE_KS, 0, FALSE,
                                 &filter_),
                  STATUS_SUCCESS);
        state_ = static_cast<FilterState*>(filter_->DeviceExtension);
    }
    void TearDown() override {
        IoDeleteDevice(filter_);
        EXPECT_TRUE(machine_.GetVerifier().Violations().empty());
        EXPECT_EQ(machine_.GetPool().OutstandingBlocks(MakePoolTag("KsRq")), 0u);
        EXPECT_EQ(machine_.GetPool().OutstandingBlocks(MakePoolTag("KsDt")), 0u);
    }

    // A request of `length` bytes: the identifier, then the node id (if it reaches that far),
    // then garbage. Null when length is 0.
    static std::vector<UCHAR> Request(const GUID& set, ULONG id, ULONG flags, ULONG length,
                                      ULONG node = 0) {
        std::vector<UCHAR> bytes(length, kGarbage);
        KSP_NODE full{};
        full.Property.Set = set;
        full.Property.Id = id;
        full.Property.Flags = flags;
        full.NodeId = node;
        if (length != 0)
            std::memcpy(bytes.data(), &full, length < sizeof(full) ? length : sizeof(full));
        return bytes;
    }

    Outcome Send(ULONG code, std::vector<UCHAR>& request, std::vector<UCHAR>& data) {
        state_->calls = 0;
        state_->last_handler = nullptr;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io_status{};
        PIRP irp = IoBuildDeviceIoControlRequest(
            code, filter_, request.empty() ? nullptr : request.data(), (ULONG)request.size(),
            data.empty() ? nullptr : data.data(), (ULONG)data.size(), FALSE, &event, &io_status);
        EXPECT_NE(irp, nullptr);
        if (fail_allocation_ != 0) machine_.GetPool().FailAllocation(fail_allocation_);
        NTSTATUS returned = IoCallDriver(filter_, irp);
        machine_.GetPool().ResetFailures();
        EXPECT_EQ(returned, io_status.Status);
        return {io_status.Status, io_status.Information};
    }

    platform::Machine machine_;
    DRIVER_OBJECT driver_{};
    PDEVICE_OBJECT filter_ = nullptr;
    FilterState* state_ = nullptr;
    uint64_t fail_allocation_ = 0;
};

struct Target {
    const char* name;
    const GUID* set;
    const KSPROPERTY_ITEM* item;
    ULONG topology;  // KSPROPERTY_TYPE_TOPOLOGY for the node's item
};
const Target kTargets[] = {
    {"filter item 0", &kFilterSet, &kFilterItems[0], 0},
    {"filter item 1", &kFilterSet, &kFilterItems[1], 0},
    {"filter item 2", &kFilterSet, &kFilterItems[2], 0},
    {"node 0 item 7", &kNodeSet, &kNodeItems[0], KSPROPERTY_TYPE_TOPOLOGY},
};

// Every item without a support handler, with get, set and basic support, and every data length
// from 0 to its size plus 8, filled with garbage.
TEST_F(KsAutomation, EveryItemEveryOperationEveryDataLength) {
    const ULONG ops[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};
    for (const Target& t : kTargets) {
        for (ULONG op : ops) {
            const bool support = op == KSPROPERTY_TYPE_BASICSUPPORT;
            const ULONG size = support ? sizeof(KSPROPERTY_DESCRIPTION) : t.item->MinData;
            for (ULONG length = 0; length <= size + 8; ++length) {
                SCOPED_TRACE(testing::Message()
                             << t.name << " flags " << op << " length " << length);
                std::memcpy(state_->value, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
                auto request =
                    Request(*t.set, t.item->PropertyId, op | t.topology, t.item->MinProperty);
                std::vector<UCHAR> data(length, kGarbage);
                const Outcome out = Send(IOCTL_KS_PROPERTY, request, data);
                const PFNKSHANDLER handler = op == KSPROPERTY_TYPE_GET ? t.item->GetPropertyHandler
                                             : op == KSPROPERTY_TYPE_SET
                                                 ? t.item->SetPropertyHandler
                                                 : nullptr;
                if (!support && handler == nullptr) {
                    EXPECT_EQ(out.status, STATUS_NOT_FOUND);
                    EXPECT_EQ(out.information, 0u);
                } else if (length < size && (support ? length < sizeof(ULONG) : true)) {
                    EXPECT_EQ(out.status,
                              length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL);
                    EXPECT_EQ(out.information, size);  // the size the caller needs
                } else if (support) {
                    const ULONG expected_flags =
                        KSPROPERTY_TYPE_BASICSUPPORT |
                        (t.item->GetPropertyHandler ? KSPROPERTY_TYPE_GET : 0) |
                        (t.item->SetPropertyHandler ? KSPROPERTY_TYPE_SET : 0);
                    const ULONG written = length >= size ? size : sizeof(ULONG);
                    EXPECT_EQ(out.status, STATUS_SUCCESS);
                    EXPECT_EQ(out.information, written);
                    KSPROPERTY_DESCRIPTION d;
                    std::memset(&d, 0, sizeof(d));
                    std::memcpy(&d, data.data(), written);
                    EXPECT_EQ(d.AccessFlags, expected_flags);
                    if (written == size) {
                        EXPECT_EQ(d.DescriptionSize, size);
                        EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
                        EXPECT_EQ(d.PropTypeSet.Id, VT_ILLEGAL);
                        EXPECT_EQ(d.MembersListCount, 0u);
                    }
                    for (ULONG i = written; i < length; ++i) EXPECT_EQ(data[i], kGarbage) << i;
                } else if (op == KSPROPERTY_TYPE_GET) {
                    EXPECT_EQ(out.status, STATUS_SUCCESS);
                    EXPECT_EQ(out.information, size);
                    EXPECT_EQ(std::memcmp(data.data(), "\x11\x22\x33\x44\x55\x66\x77\x88", size),
                              0);
                    for (ULONG i = size; i < length; ++i) EXPECT_EQ(data[i], kGarbage) << i;
                } else {
                    EXPECT_EQ(out.status, STATUS_SUCCESS);
                    EXPECT_EQ(out.information, 0u);
                    for (ULONG i = 0; i < size; ++i) EXPECT_EQ(state_->value[i], kGarbage) << i;
                }
                const bool ran = out.status == STATUS_SUCCESS && !support;
                EXPECT_EQ(state_->calls, ran ? 1 : 0);
                if (ran) {
                    EXPECT_EQ(state_->last_handler, handler);
                    EXPECT_EQ(state_->last_request_flags, op | t.topology);
                }
            }
        }
    }
    EXPECT_TRUE(state_->storage_named_the_item);
}

// The request must be as long as the item wants (and as a KSP_NODE for a node) before anything
// runs; a longer one is fine.
TEST_F(KsAutomation, RequestLengthsAreCheckedBeforeAnyHandler) {
    for (const Target& t : kTargets) {
        for (ULONG length = 0; length <= t.item->MinProperty + 8; ++length) {
            SCOPED_TRACE(testing::Message() << t.name << " request length " << length);
            const bool get = t.item->GetPropertyHandler != nullptr;
            const ULONG op = get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
            auto request = Request(*t.set, t.item->PropertyId, op | t.topology, length);
            std::vector<UCHAR> data(t.item->MinData, kGarbage);
            const Outcome out = Send(IOCTL_KS_PROPERTY, request, data);
            const bool long_enough = length >= t.item->MinProperty;
            EXPECT_EQ(out.status, long_enough ? STATUS_SUCCESS : STATUS_INVALID_BUFFER_SIZE);
            EXPECT_EQ(out.information, long_enough && get ? t.item->MinData : 0u);
            EXPECT_EQ(state_->calls, long_enough ? 1 : 0);
        }
    }
}

// Requests that name nothing the filter has, or ask for what no item does: refused with the
// status that says what is missing, Information 0, no handler run.
TEST_F(KsAutomation, RefusedRequestsRunNoHandler) {
    const ULONG get = KSPROPERTY_TYPE_GET;
    const ULONG node = KSPROPERTY_TYPE_TOPOLOGY;
    struct Case {
        const char* name;
        ULONG code;
        GUID set;
        ULONG id, flags, request_length, node_id, data_length;
        bool null_data;
        NTSTATUS status;
    } cases[] = {
        {"unknown set", IOCTL_KS_PROPERTY, kUnknownSet, 0, get, 24, 0, 8, false,
         STATUS_PROPSET_NOT_FOUND},
        {"unknown item", IOCTL_KS_PROPERTY, kFilterSet, 9, get, 24, 0, 8, false, STATUS_NOT_FOUND},
        {"unknown node", IOCTL_KS_PROPERTY, kNodeSet, 7, get | node, 32, 2, 4, false,
         STATUS_NOT_FOUND},
        {"huge node id", IOCTL_KS_PROPERTY, kNodeSet, 7, get | node, 32, 0xFFFFFFFF, 4, false,
         STATUS_NOT_FOUND},
        {"node without a table", IOCTL_KS_PROPERTY, kNodeSet, 7, get | node, 32, 1, 4, false,
         STATUS_PROPSET_NOT_FOUND},
        {"node set asked of the filter", IOCTL_KS_PROPERTY, kNodeSet, 7, get, 32, 0, 4, false,
         STATUS_PROPSET_NOT_FOUND},
        {"filter set asked of a node", IOCTL_KS_PROPERTY, kFilterSet, 0, get | node, 32, 0, 8,
         false, STATUS_PROPSET_NOT_FOUND},
        {"node request shorter than KSP_NODE", IOCTL_KS_PROPERTY, kNodeSet, 7, get | node, 28, 0, 4,
         false, STATUS_INVALID_BUFFER_SIZE},
        {"get and set at once", IOCTL_KS_PROPERTY, kFilterSet, 0, get | KSPROPERTY_TYPE_SET, 24, 0,
         8, false, STATUS_INVALID_PARAMETER},
        {"no operation", IOCTL_KS_PROPERTY, kFilterSet, 0, 0, 24, 0, 8, false,
         STATUS_INVALID_PARAMETER},
        {"default values", IOCTL_KS_PROPERTY, kFilterSet, 0, KSPROPERTY_TYPE_DEFAULTVALUES, 24, 0,
         8, false, STATUS_INVALID_PARAMETER},
        {"a length without a buffer", IOCTL_KS_PROPERTY, kFilterSet, 0, get, 24, 0, 8, true,
         STATUS_INVALID_PARAMETER},
        {"no request", IOCTL_KS_PROPERTY, kFilterSet, 0, get, 0, 0, 8, false,
         STATUS_INVALID_BUFFER_SIZE},
        {"an event request", IOCTL_KS_ENABLE_EVENT, kFilterSet, 0, get, 24, 0, 8, false,
         STATUS_INVALID_DEVICE_REQUEST},
        {"unknown method set", IOCTL_KS_METHOD, kFilterSet, 0, KSMETHOD_TYPE_READ, 24, 0, 4, false,
         STATUS_PROPSET_NOT_FOUND},
        {"unknown method", IOCTL_KS_METHOD, kMethodSet, 5, KSMETHOD_TYPE_READ, 24, 0, 4, false,
         STATUS_NOT_FOUND},
        {"method request too short", IOCTL_KS_METHOD, kMethodSet, 1, KSMETHOD_TYPE_NONE, 31, 0, 0,
         false, STATUS_INVALID_BUFFER_SIZE},
        {"method of an unknown type", IOCTL_KS_METHOD, kMethodSet, 0, 0x80, 24, 0, 4, false,
         STATUS_INVALID_PARAMETER},
        {"method on a node without methods", IOCTL_KS_METHOD, kMethodSet, 0,
         KSMETHOD_TYPE_READ | KSMETHOD_TYPE_TOPOLOGY, 32, 0, 4, false, STATUS_PROPSET_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = Request(c.set, c.id, c.flags, c.request_length, c.node_id);
        std::vector<UCHAR> data(c.data_length, kGarbage);
        Outcome out;
        if (c.null_data) {
            // The I/O manager is handed a length with no buffer behind it.
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK io_status{};
            state_->calls = 0;
            PIRP irp =
                IoBuildDeviceIoControlRequest(c.code, filter_, request.data(), c.request_length,
                                              nullptr, c.data_length, FALSE, &event, &io_status);
            IoCallDriver(filter_, irp);
            out = {io_status.Status, io_status.Information};
        } else {
            out = Send(c.code, request, data);
        }
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.information, 0u);
        EXPECT_EQ(state_->calls, 0);
        for (UCHAR byte : data) EXPECT_EQ(byte, kGarbage);
    }
}

// Asking whether a set is there answers for the set alone; an item's own support handler answers
// basic support instead of the class.
TEST_F(KsAutomation, SetSupportAndAnItemsOwnSupportHandler) {
    auto set_support =
        Request(kNodeSet, 99, KSPROPERTY_TYPE_SETSUPPORT | KSPROPERTY_TYPE_TOPOLOGY, 32);
    std::vector<UCHAR> none;
    Outcome out = Send(IOCTL_KS_PROPERTY, set_support, none);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(state_->calls, 0);

    auto basic = Request(kFilterSet, 3, KSPROPERTY_TYPE_BASICSUPPORT, sizeof(KSPROPERTY));
    std::vector<UCHAR> data(sizeof(KSPROPERTY_DESCRIPTION), kGarbage);
    out = Send(IOCTL_KS_PROPERTY, basic, data);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(out.information, sizeof(ULONG));
    EXPECT_EQ(state_->last_handler, Support);
    EXPECT_EQ(data[0], 0x5A);
    EXPECT_EQ(data[4], kGarbage);  // nothing beyond what the handler said it wrote
}

// Methods: basic support tells the item's type; a read method's data length is checked like a
// property's, and the caller gets what the handler wrote.
TEST_F(KsAutomation, MethodsByDataLength) {
    auto support = Request(kMethodSet, 0, KSMETHOD_TYPE_BASICSUPPORT, sizeof(KSMETHOD));
    std::vector<UCHAR> flags(4, kGarbage);
    Outcome out = Send(IOCTL_KS_METHOD, support, flags);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(out.information, 4u);
    EXPECT_EQ(flags[0], KSMETHOD_TYPE_READ);
    EXPECT_EQ(state_->calls, 0);

    for (ULONG length = 0; length <= 4 + 8; ++length) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        auto request = Request(kMethodSet, 0, KSMETHOD_TYPE_READ, sizeof(KSMETHOD));
        std::vector<UCHAR> data(length, kGarbage);
        out = Send(IOCTL_KS_METHOD, request, data);
        if (length < 4) {
            EXPECT_EQ(out.status, length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(out.information, 4u);
            EXPECT_EQ(state_->calls, 0);
            continue;
        }
        EXPECT_EQ(out.status, STATUS_SUCCESS);
        EXPECT_EQ(out.information, 4u);
        ULONG answer;
        std::memcpy(&answer, data.data(), 4);
        EXPECT_EQ(answer, 0x12345678u);
        for (ULONG i = 4; i < length; ++i) EXPECT_EQ(data[i], kGarbage) << i;
    }

    auto act = Request(kMethodSet, 1, KSMETHOD_TYPE_NONE, sizeof(KSMETHOD) + 8);
    std::vector<UCHAR> none;
    out = Send(IOCTL_KS_METHOD, act, none);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(out.information, 0u);
    EXPECT_EQ(state_->last_handler, Act);
}

// A handler that says it wrote more than the caller's buffer holds is a finding; the caller gets
// no more than its buffer.
TEST_F(KsAutomation, AHandlerClaimingMoreThanTheBufferIsAFinding) {
    auto request = Request(kFilterSet, 4, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY));
    std::vector<UCHAR> data(6, kGarbage);
    const Outcome out = Send(IOCTL_KS_PROPERTY, request, data);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(out.information, 6u);
    EXPECT_EQ(machine_.GetVerifier().Violations().size(), 1u);
    machine_.GetVerifier().Clear();
}

// Low memory while the class copies the request or the data: refused, no handler, nothing kept.
TEST_F(KsAutomation, AllocationFailureRunsNoHandlerAndLeaksNothing) {
    for (uint64_t nth : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth);
        fail_allocation_ = nth;
        auto request = Request(kFilterSet, 0, KSPROPERTY_TYPE_SET, sizeof(KSPROPERTY));
        std::vector<UCHAR> data(8, kGarbage);
        const Outcome out = Send(IOCTL_KS_PROPERTY, request, data);
        EXPECT_EQ(out.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(out.information, 0u);
        EXPECT_EQ(state_->calls, 0);
    }
}

}  // namespace
