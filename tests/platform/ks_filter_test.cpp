// Filter factories, filters and pins as an application meets them: a small minidriver of the
// test's own (two pin factories, two nodes, three connections, a filter property set) whose Start
// creates a factory, driven through the user side of the I/O manager (interfaces, UserFile, KS
// requests) against a simulated receiver on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ks.h"
#include "platform/clock/clock.h"
#include "platform/io/user_file.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/ks/class_properties.h"
#include "platform/ks/ks_internal.h"
#include "platform/ks/ks_user.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/registry/device_interfaces.h"
#include "platform/registry/registry.h"
#include "sim/usb/receiver.h"

namespace {

// Loads a small minidriver into a simulated machine, plugs in a receiver so that Start creates a
// filter factory, and opens filters and pins on it through user-side handles. Requests sent on
// those handles reach handlers that answer with fixed marker values or record what they saw in the
// Seen object behind g_seen. Property items are gathered into sets, sets into automation tables,
// and those into the node, pin and filter descriptors that Start hands over. g_seen has to be set
// before the driver loads and cleared after the machine shuts down. The last test merges two
// tables without a device.
constexpr GUID kCategoryA = {0x4B5A0001, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kCategoryB = {0x4B5A0002, 0x0002, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kReference = {0x4B5A0003, 0x0003, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kFilterSet = {0x4B5A0004, 0x0004, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kNodeSet = {0x4B5A0005, 0x0005, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kPinSet = {0x4B5A0006, 0x0006, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kClassSet = {0x4B5A0007, 0x0007, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
// The major format of pin 0's one data range. A connect request for pin 0 that carries another
// major format is refused with STATUS_NO_MATCH.
constexpr GUID kAntennaFormat = {0x4B5A0008, 0x0008, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kInputName = {0x4B5A0009, 0x0009, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kNodeType0 = {0x4B5A000A, 0x000A, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kNodeType1 = {0x4B5A000B, 0x000B, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kTransportFormat = {0x4B5A000C, 0x000C, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};

// What the test minidriver saw; one per test, reset by the fixture.
struct Seen {
    int filter_creates = 0;
    int filter_closes = 0;
    int pin_creates = 0;
    int pin_closes = 0;
    // Overwritten by each FilterCreate, so it speaks for the latest filter only.
    bool context_null_at_create = false;
    // The Context a pin already has when PinCreate runs. Nothing in the minidriver sets a pin's
    // Context, so finding &kCookie here shows that the pin took it over from its filter.
    PVOID pin_context = nullptr;
    PKSFILTER pin_parent = nullptr;
    // Filled in through the last argument of KsCreateFilterFactory, so it stays null until Start
    // has run; SetUp relies on that to tell whether the device came up.
    PKSFILTERFACTORY factory = nullptr;
    PKSDEVICE started = nullptr;
    int removes = 0;
    // Left empty unless a test sets it, which is why SurpriseRemoval tests it first: calling an
    // empty std::function throws.
    std::function<void()> on_surprise_removal;
    // The number of threads inside Slow at this moment. It is atomic because requests on two
    // different filters run Slow in parallel.
    std::atomic<int> inside{0};
    // The high-water mark of inside. It is not lowered again, so a test that expects 1 has to
    // check it before it lets two requests overlap.
    std::atomic<int> most_inside{0};
    PKSPIN node_request_pin = nullptr;  // KsGetPinFromIrp in the node handler
    // Null until a node request arrives. Besides checking the IRP's target, tests use a node
    // request to get hold of a PKSFILTER, which a user handle doesn't give them.
    PKSFILTER node_request_filter = nullptr;
};
// The dispatch routines and property handlers have no parameter for test data, so they reach the
// running test's record through this pointer. It is valid from the start of SetUp to the end of
// TearDown.
Seen* g_seen = nullptr;

int kCookie = 0;  // the filter's Context is its address

// Marks the new filter with &kCookie, which FilterClose, GetContext and the pin test look for
// later. A failed EXPECT here is reported by the test but doesn't change the status the class
// gets.
NTSTATUS FilterCreate(PKSFILTER filter, PIRP irp) {
    ++g_seen->filter_creates;
    // Has to be read before the assignment below, or it would see the cookie instead of what the
    // class put there.
    g_seen->context_null_at_create = filter->Context == nullptr;
    EXPECT_EQ(KsGetFilterFromIrp(irp), filter);
    filter->Context = &kCookie;
    return STATUS_SUCCESS;
}

// Checks that the Context set at create lasts until close, and counts the close so that tests can
// see when the filter really goes, which may be later than its handle.
NTSTATUS FilterClose(PKSFILTER filter, PIRP) {
    ++g_seen->filter_closes;
    EXPECT_EQ(filter->Context, &kCookie);
    return STATUS_SUCCESS;
}

// Serves both pin factories. The Context and the parent are recorded rather than checked here,
// because the test compares them with values it knows.
NTSTATUS PinCreate(PKSPIN pin, PIRP irp) {
    ++g_seen->pin_creates;
    g_seen->pin_context = pin->Context;
    g_seen->pin_parent = KsPinGetParentFilter(pin);
    EXPECT_EQ(KsGetPinFromIrp(irp), pin);
    return STATUS_SUCCESS;
}

// Counted so that tests can match closes against creates, also after an open that failed halfway.
NTSTATUS PinClose(PKSPIN, PIRP) {
    ++g_seen->pin_closes;
    return STATUS_SUCCESS;
}

// Filter item 0: the filter's Context, as a handler finds it through the IRP.
NTSTATUS GetContext(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // Handlers are given the IRP and not the filter, so this is their way to it. The request's
    // data is the pointer value itself, which the test compares with &kCookie.
    PVOID context = KsGetFilterFromIrp(irp)->Context;
    std::memcpy(data, &context, sizeof(context));
    return STATUS_SUCCESS;
}

// Filter item 1: takes 10 ms of virtual time, counting who is inside meanwhile.
NTSTATUS Slow(PIRP, PKSIDENTIFIER, PVOID) {
    // Raises the high-water mark without a lock. When the exchange fails, compare_exchange_weak
    // loads the current mark into most, so the loop ends once another thread has stored as much or
    // more: a thread with now = 1 that meets a stored 2 finds 1 > 2 false and stops.
    const int now = ++g_seen->inside;
    int most = g_seen->most_inside;
    while (now > most && !g_seen->most_inside.compare_exchange_weak(most, now)) {
    }
    // Nobody signals this event, so the wait ends by its timeout and takes the full virtual time.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    // A negative timeout is relative and counts units of 100 ns: 100,000 of them make 10 ms.
    timeout.QuadPart = -100'000;
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    // Dropped only after the wait, so a second request that gets in meanwhile is seen in inside.
    --g_seen->inside;
    return STATUS_SUCCESS;
}

// Node 0 item 0: 0x600D, noting which object the request reached.
NTSTATUS NodeGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // Both lookups are recorded for each request. For one sent on a filter handle the pin is null;
    // for one sent on a pin handle the pin is set and the filter is its parent.
    g_seen->node_request_pin = KsGetPinFromIrp(irp);
    g_seen->node_request_filter = KsGetFilterFromIrp(irp);
    const ULONG value = 0x600D;
    std::memcpy(data, &value, sizeof(value));
    return STATUS_SUCCESS;
}

// The value differs from those of NodeGet and ClassGet, so a test can tell from the answer alone
// which table a request reached.
NTSTATUS PinGet(PIRP, PKSIDENTIFIER, PVOID data) {
    const ULONG value = 0x9199;
    std::memcpy(data, &value, sizeof(value));
    return STATUS_SUCCESS;
}

// Reached only through kClassTable, which no descriptor names; a test has to install it on the
// factory first.
NTSTATUS ClassGet(PIRP, PKSIDENTIFIER, PVOID data) {
    const ULONG value = 0xC1A5;
    std::memcpy(data, &value, sizeof(value));
    return STATUS_SUCCESS;
}

// id, get, MinProperty, MinData, set, values, relations count, relations, support, serialised
const KSPROPERTY_ITEM kFilterItems[] = {
    {0, GetContext, sizeof(KSPROPERTY), sizeof(PVOID), nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, Slow, sizeof(KSPROPERTY), 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
// The minimum request length is that of KSP_NODE and not KSPROPERTY, because a node request
// carries the node id after the property header.
const KSPROPERTY_ITEM kNodeItems[] = {
    {0, NodeGet, sizeof(KSP_NODE), sizeof(ULONG), nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_ITEM kPinItems[] = {
    {0, PinGet, sizeof(KSPROPERTY), sizeof(ULONG), nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_ITEM kClassItems[] = {
    {0, ClassGet, sizeof(KSPROPERTY), sizeof(ULONG), nullptr, nullptr, 0, nullptr, nullptr, 0},
};
// The 2 is the number of entries in kFilterItems and is written by hand, so an item added there
// needs it raised too.
const KSPROPERTY_SET kFilterSets[] = {{&kFilterSet, 2, kFilterItems, 0, nullptr}};
const KSPROPERTY_SET kNodeSets[] = {{&kNodeSet, 1, kNodeItems, 0, nullptr}};
const KSPROPERTY_SET kPinSets[] = {{&kPinSet, 1, kPinItems, 0, nullptr}};
const KSPROPERTY_SET kClassSets[] = {{&kClassSet, 1, kClassItems, 0, nullptr}};

// Builds a table with property sets alone; its method and event parts stay zero. The table keeps
// the pointer and not a copy, so the sets must live as long as the table does. The item size is
// the stride by which the items are walked.
constexpr KSAUTOMATION_TABLE PropertyTable(const KSPROPERTY_SET* sets, ULONG count) {
    return {count, sizeof(KSPROPERTY_ITEM), sets, 0, 0, nullptr, 0, 0, nullptr, nullptr};
}
const KSAUTOMATION_TABLE kFilterTable = PropertyTable(kFilterSets, 1);
const KSAUTOMATION_TABLE kNodeTable = PropertyTable(kNodeSets, 1);
const KSAUTOMATION_TABLE kPinTable = PropertyTable(kPinSets, 1);
const KSAUTOMATION_TABLE kClassTable = PropertyTable(kClassSets, 1);

// Only create and close are hooked; the null entries are process and reset, as no stream data
// moves in these tests.
const KSFILTER_DISPATCH kFilterDispatch = {FilterCreate, FilterClose, nullptr, nullptr};
const KSPIN_DISPATCH kPinDispatch = {PinCreate, PinClose, nullptr, nullptr, nullptr,
                                     nullptr,   nullptr,  nullptr, nullptr, nullptr};

// Pin 0 takes one exact format; pin 1 any stream sub-format, and carries 8 bytes of its own.
KSDATARANGE Range(ULONG size, const GUID& major, const GUID& sub, const GUID& specifier) {
    // Zeroing first leaves the flags, sample size and reserved fields at 0. The size is a
    // parameter because a range may declare more bytes than the header, as kTransportRange does.
    KSDATARANGE range{};
    range.FormatSize = size;
    range.MajorFormat = major;
    range.SubFormat = sub;
    range.Specifier = specifier;
    return range;
}
// A 64-byte range header and two ULONGs, 72 bytes together. FormatSize has to say 72 for the extra
// bytes to count as part of the range.
struct TransportRange {
    KSDATARANGE range;
    ULONG extra[2];
};
// Not const, because the range arrays below hold PKSDATARANGE, a pointer to a range that can be
// changed.
KSDATARANGE kAntennaRange = Range(sizeof(KSDATARANGE), kAntennaFormat, KSDATAFORMAT_SUBTYPE_NONE,
                                  KSDATAFORMAT_SPECIFIER_NONE);
// The wildcard sub-format lets a test ask for a sub-format of its choice, while the major format
// and the specifier still have to agree.
TransportRange kTransportRange = {Range(sizeof(TransportRange), KSDATAFORMAT_TYPE_STREAM,
                                        KSDATAFORMAT_TYPE_WILDCARD, kTransportFormat),
                                  {0xAAAA, 0xBBBB}};
// Pin 1's intersect handler: the caller's range, cut to the pin's own range's size, is the format.
NTSTATUS TransportIntersect(PVOID context, PIRP irp, PKSP_PIN, PKSDATARANGE caller,
                            PKSDATARANGE own, ULONG buffer_size, PVOID data, PULONG data_size) {
    // The class passes the filter as context; the lookup through the IRP has to give the same one.
    EXPECT_EQ(context, KsGetFilterFromIrp(irp));
    *data_size = own->FormatSize;
    // The size is stored before this check, so a caller with an empty buffer gets
    // STATUS_BUFFER_OVERFLOW and learns that it needs 72 bytes. The check comes before the one on
    // the caller's range, so a size query is answered even for a range that is too short.
    if (buffer_size < own->FormatSize) return STATUS_BUFFER_OVERFLOW;
    // Protects the copy below, which reads own->FormatSize bytes from the caller's range: a
    // 64-byte range would be read 8 bytes past its end. STATUS_NO_MATCH lets the search go on with
    // the caller's next range.
    if (caller->FormatSize < own->FormatSize) return STATUS_NO_MATCH;
    std::memcpy(data, caller, own->FormatSize);
    return STATUS_SUCCESS;
}

const PKSDATARANGE kAntennaRanges[] = {&kAntennaRange};
const PKSDATARANGE kTransportRanges[] = {&kTransportRange.range};
// The one interface pin 1 offers, with id 0. A connect request for id 1 of the same set is
// therefore refused.
const KSPIN_INTERFACE kStreaming[] = {{{{KSINTERFACESETID_Standard, 0, 0}}}};

// The two pins differ on purpose. Pin 0 has no automation table, interface list, medium list or
// intersect handler, so the class's defaults answer for it; pin 1 has all of these but the medium
// list. Pin 0 allows one instance and needs none, pin 1 allows two and needs one, which gives the
// count and limit checks different numbers.
const KSPIN_DESCRIPTOR_EX kPins[] = {
    {&kPinDispatch,
     nullptr,
     {0,
      nullptr,
      0,
      nullptr,
      1,
      kAntennaRanges,
      KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_BOTH,
      &kInputName,
      &kInputName,
      {}},
     0,
     1,  // instances possible
     0,  // necessary
     nullptr,
     nullptr},
    {&kPinDispatch,
     &kPinTable,
     {1,
      kStreaming,
      0,
      nullptr,
      1,
      kTransportRanges,
      KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_SOURCE,
      &KSDATAFORMAT_TYPE_STREAM,
      nullptr,
      {}},
     0,
     2,
     1,
     nullptr,
     TransportIntersect},
};
// Node 0 answers kNodeSet. Node 1 exists but has no table, so a request to it fails with
// STATUS_PROPSET_NOT_FOUND, while a request to node 2 fails with STATUS_NOT_FOUND.
const KSNODE_DESCRIPTOR kNodes[] = {
    {&kNodeTable, &kNodeType0, nullptr},
    {nullptr, &kNodeType1, &kInputName},
};
// Each row is from node, from pin, to node, to pin, and KSFILTER_NODE stands for the filter
// itself. The path runs from the filter's pin 0 into node 0, from there into node 1, and out at
// the filter's pin 1.
const KSTOPOLOGY_CONNECTION kConnections[] = {
    {KSFILTER_NODE, 0, 0, 1},
    {0, 0, 1, 1},
    {1, 0, KSFILTER_NODE, 1},
};
const GUID kCategories[] = {kCategoryA, kCategoryB};
// The fields only need to be distinct enough for a byte comparison; the GUIDs are borrowed from
// the categories and the node types.
const KSCOMPONENTID kComponent = {kCategoryA, kCategoryB, kNodeType0, kNodeType1, 3, 4};

// The reference GUID becomes the end of each interface link, and opening a link finds the factory
// by it. The sizes beside the pin and node counts are strides, so they must be those of the array
// element types.
const KSFILTER_DESCRIPTOR kFilter = {&kFilterDispatch,
                                     &kFilterTable,
                                     KSFILTER_DESCRIPTOR_VERSION,
                                     0,
                                     &kReference,
                                     RTL_NUMBER_OF(kPins),
                                     sizeof(KSPIN_DESCRIPTOR_EX),
                                     kPins,
                                     RTL_NUMBER_OF(kCategories),
                                     kCategories,
                                     RTL_NUMBER_OF(kNodes),
                                     sizeof(KSNODE_DESCRIPTOR),
                                     kNodes,
                                     RTL_NUMBER_OF(kConnections),
                                     kConnections,
                                     &kComponent};

// No reference string is passed, so the name comes from the descriptor's reference GUID. The
// factory's status is returned as it is: if the factory can't be made, the device doesn't start.
NTSTATUS Start(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    g_seen->started = device;
    return KsCreateFilterFactory(device->FunctionalDeviceObject, &kFilter, nullptr, nullptr, 0,
                                 nullptr, nullptr, &g_seen->factory);
}

// Does no work of its own; the count shows a test whether the removal has come through or is still
// held up by open handles.
void Remove(PKSDEVICE, PIRP) {
    ++g_seen->removes;
}

// Runs the test's hook while the surprise removal is being delivered, so the hook sees the class
// as it is at that moment.
void SurpriseRemoval(PKSDEVICE, PIRP) {
    if (g_seen->on_surprise_removal) g_seen->on_surprise_removal();
}

// Add, Start, PostStart, QueryStop, CancelStop, Stop, QueryRemove, CancelRemove, Remove,
// QueryCapabilities, SurpriseRemoval, ...
const KSDEVICE_DISPATCH kDeviceDispatch = {nullptr,         Start,   nullptr, nullptr, nullptr,
                                           nullptr,         nullptr, nullptr, Remove,  nullptr,
                                           SurpriseRemoval, nullptr, nullptr, nullptr};
// Lists no filter descriptors, so the class makes no factory by itself and the one Start creates
// is the only one.
const KSDEVICE_DESCRIPTOR kDevice = {&kDeviceDispatch, 0, nullptr, 0, 0};

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return KsInitializeDriver(driver, path, &kDevice);
}

// What a pin create request is made of. size is the number of format bytes sent and is kept apart
// from format.range.FormatSize, the number the format claims, so that a test can make the two
// disagree.
struct Connect {
    KSPIN_CONNECT connect{};
    TransportRange format{};
    ULONG size = sizeof(KSDATAFORMAT);
};

// Copying the range gives a format that fits it exactly, since KSDATAFORMAT and KSDATARANGE are
// the same type. FormatSize and size are both 64 here, and the interface and medium ids stay 0
// from the zeroed struct.
Connect AntennaConnect() {
    Connect c;
    c.connect.Interface.Set = KSINTERFACESETID_Standard;
    c.connect.Medium.Set = KSMEDIUMSETID_Standard;
    c.connect.PinId = 0;
    c.format.range = kAntennaRange;
    return c;
}

// Starts from the antenna's request for the standard interface and medium, then swaps pin and
// format. size has to grow to 72 along with the format, or FormatSize would claim more than is
// sent.
Connect TransportConnect() {
    Connect c = AntennaConnect();
    c.connect.PinId = 1;
    c.format = kTransportRange;
    c.format.range.SubFormat = kCategoryB;  // any sub-format will do
    c.size = sizeof(TransportRange);
    return c;
}

// The pool tags of everything a filter, a pin and their files hold (the factory's tables are in
// bag blocks too).
const ULONG kObjectTags[] = {MakePoolTag("KsFi"), MakePoolTag("KsPi"), MakePoolTag("KsPc"),
                             MakePoolTag("KsFm"), MakePoolTag("KsBg"), MakePoolTag("IoFo"),
                             MakePoolTag("IoFn"), MakePoolTag("Irp ")};

// The members are destroyed in reverse order: the handle first, then the receiver and the machine,
// and seen_ last, so the record outlives whatever could still report to it.
class KsFilter : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen = &seen_;
        sim::ReceiverConfig config;
        config.warm = true;
        receiver_ = std::make_unique<sim::Receiver>(config);
        // Start runs while the receiver is being set up below and writes through g_seen, so the
        // pointer has to be in place by now.
        ASSERT_EQ(machine_.LoadDriver(u"kstest", Entry), STATUS_SUCCESS);
        port_ = machine_.Pnp().Plug(*receiver_);
        machine_.Pnp().Settle();
        // Ends the test here if the device didn't start, before a body runs into a null factory.
        ASSERT_NE(seen_.factory, nullptr);
    }
    void TearDown() override {
        // An open handle holds up the removal of the device, so it goes before the shutdown. A
        // test that has closed filter_ itself comes through here as well.
        filter_.Close();
        EXPECT_EQ(machine_.ShutDown(), std::vector<std::string>{});
        // Cleared after the shutdown, because the minidriver's close and remove routines may still
        // run during it.
        g_seen = nullptr;
    }

    std::u16string Link(const GUID& category) {
        auto links = platform::EnabledDeviceInterfaces(machine_, category);
        // Gives an empty string unless exactly one interface of the category is enabled. Opening
        // the empty name then fails, so a missing or a second interface shows up as a failed open.
        return links.size() == 1 ? links[0] : std::u16string();
    }

    NTSTATUS OpenFilter(platform::UserFile* file) {
        return platform::UserFile::Open(machine_, Link(kCategoryA), file);
    }

    // The usual form, for a pin below filter_. The static one takes the filter as a parameter, for
    // tests that keep their handles in local variables.
    NTSTATUS OpenPin(const Connect& c, platform::UserFile* pin) { return OpenPin(filter_, c, pin); }
    static NTSTATUS OpenPin(const platform::UserFile& filter, const Connect& c,
                            platform::UserFile* pin) {
        // Passes c.size and not the format's own FormatSize, so the class sees the length that was
        // really sent.
        return platform::KsCreatePin(filter, c.connect, &c.format, c.size, pin);
    }

    // A property get with `length` bytes of data: status, what came back.
    NTSTATUS Get(const platform::UserFile& object, const std::vector<uint8_t>& request,
                 std::vector<uint8_t>* data, ULONG* returned) {
        // An empty vector is passed as a null buffer of length 0, which is how a caller asks for
        // the size it needs.
        return platform::KsProperty(object, request, data->empty() ? nullptr : data->data(),
                                    static_cast<ULONG>(data->size()), returned);
    }

    // Builds what follows KSPROPERTY in a KSP_PIN: the pin id, low byte first, and four reserved
    // zero bytes. For pin 1 the tail is 01 00 00 00 00 00 00 00.
    static std::vector<uint8_t> PinRequest(ULONG id, ULONG pin_id) {
        const uint8_t tail[8] = {static_cast<uint8_t>(pin_id), static_cast<uint8_t>(pin_id >> 8),
                                 static_cast<uint8_t>(pin_id >> 16),
                                 static_cast<uint8_t>(pin_id >> 24)};
        return platform::KsRequest(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, std::nullopt, tail);
    }

    // The buffer starts out zeroed, so a refused request that leaves it alone yields 0. Callers
    // that only care about the status pass the one they expect and drop the result.
    ULONG GetUlong(const platform::UserFile& object, const std::vector<uint8_t>& request,
                   NTSTATUS expected = STATUS_SUCCESS) {
        std::vector<uint8_t> data(4);
        ULONG returned = 0;
        EXPECT_EQ(Get(object, request, &data, &returned), expected);
        ULONG value = 0;
        std::memcpy(&value, data.data(), 4);
        return value;
    }

    Seen seen_;
    platform::Machine machine_;
    std::unique_ptr<sim::Receiver> receiver_;
    int port_ = -1;
    platform::UserFile filter_;
};

TEST_F(KsFilter, TheFactoryPublishesAnEnabledInterfacePerCategoryUntilTheDeviceGoes) {
    const std::u16string reference = u"\\" + platform::GuidText(kReference);
    std::vector<std::u16string> links;
    for (const GUID& category : kCategories) {
        const std::u16string link = Link(category);
        ASSERT_FALSE(link.empty());
        EXPECT_EQ(link.substr(0, 4), u"\\\\?\\");
        // A link ends in the category's GUID, a backslash and the reference GUID, so the two
        // categories give two links to the same factory.
        EXPECT_TRUE(link.ends_with(platform::GuidText(category) + reference));
        links.push_back(link);
    }
    EXPECT_EQ(KsDeviceGetFirstChildFilterFactory(seen_.started), seen_.factory);
    EXPECT_EQ(KsGetDevice(seen_.factory), seen_.started);

    // The factory can withdraw and republish its interfaces.
    EXPECT_EQ(KsFilterFactorySetDeviceClassesState(seen_.factory, FALSE), STATUS_SUCCESS);
    // Withdrawing disables the interfaces rather than forgetting them: once they are enabled
    // again, the link is the same as before.
    EXPECT_TRUE(platform::EnabledDeviceInterfaces(machine_, kCategoryA).empty());
    EXPECT_EQ(KsFilterFactorySetDeviceClassesState(seen_.factory, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Link(kCategoryA), links[0]);
    EXPECT_EQ(KsFilterFactoryUpdateCacheData(seen_.factory, nullptr), STATUS_SUCCESS);

    machine_.Pnp().Unplug(port_);
    machine_.Pnp().Settle();
    for (const auto& link : links) {
        // Checks the links saved before the unplug, since Link can no longer find them.
        EXPECT_FALSE(platform::IsDeviceInterfaceEnabled(machine_.GetRegistry(), link));
    }
    EXPECT_TRUE(platform::EnabledDeviceInterfaces(machine_, kCategoryB).empty());
    platform::UserFile file;
    // Uses the old name, as an application that remembered it would, and still finds nothing
    // behind it.
    EXPECT_EQ(platform::UserFile::Open(machine_, links[0], &file), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KsFilter, AFilterIsCreatedWithItsContextAndClosedThroughItsDispatch) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    EXPECT_EQ(seen_.filter_creates, 1);
    // A new filter comes with a null Context; the cookie seen further down is the one FilterCreate
    // put there.
    EXPECT_TRUE(seen_.context_null_at_create);
    // A handler finds the filter, and the Context its Create set, through the IRP.
    std::vector<uint8_t> data(sizeof(PVOID));
    ULONG returned = 0;
    ASSERT_EQ(
        Get(filter_, platform::KsRequest(kFilterSet, 0, KSPROPERTY_TYPE_GET), &data, &returned),
        STATUS_SUCCESS);
    PVOID context = nullptr;
    std::memcpy(&context, data.data(), sizeof(context));
    EXPECT_EQ(context, &kCookie);

    // A second filter of the same factory is a filter of its own.
    platform::UserFile second;
    ASSERT_EQ(OpenFilter(&second), STATUS_SUCCESS);
    EXPECT_EQ(seen_.filter_creates, 2);
    // The count goes up by one for each handle closed, which shows that the second open made a
    // filter of its own and didn't share the first.
    second.Close();
    EXPECT_EQ(seen_.filter_closes, 1);
    filter_.Close();
    EXPECT_EQ(seen_.filter_closes, 2);
}

TEST_F(KsFilter, ANameNoFactoryHasIsNotFound) {
    // An interface of the device whose reference string names no factory.
    std::u16string link;
    const PDEVICE_OBJECT pdo = machine_.Pnp().PhysicalDevice(port_);
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, u"nothing-here");
    UNICODE_STRING kernel_link{};
    // The link is registered for the real device, so the open gets as far as the device, where
    // only the reference string tells the factories apart.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kCategoryB, &reference, &kernel_link),
              STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&kernel_link, TRUE), STATUS_SUCCESS);
    std::u16string user_link(kernel_link.Buffer, kernel_link.Length / sizeof(WCHAR));
    user_link.replace(0, 4, u"\\\\?\\");
    platform::UserFile file;
    EXPECT_EQ(platform::UserFile::Open(machine_, user_link, &file), STATUS_OBJECT_NAME_NOT_FOUND);
    // The name is turned down before the minidriver's Create is called.
    EXPECT_EQ(seen_.filter_creates, 0);
    EXPECT_EQ(IoSetDeviceInterfaceState(&kernel_link, FALSE), STATUS_SUCCESS);
    // IoRegisterDeviceInterface allocated the string's buffer, and the caller has to free it. The
    // interface is disabled first, so that this test leaves none enabled beside the factory's.
    RtlFreeUnicodeString(&kernel_link);
}

TEST_F(KsFilter, PinCreationChecksTheConnectionAndTheInstanceLimit) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    struct Case {
        const char* name;
        Connect connect;
        NTSTATUS status;
    };
    // Each case starts from a request that would succeed and spoils one thing, so the status can
    // be put down to that one change. Pin 2 is the first id past the two pins.
    Case bad_pin{"no such pin factory", AntennaConnect(), STATUS_INVALID_PARAMETER};
    bad_pin.connect.connect.PinId = 2;
    Case other_format{"a format no range takes", AntennaConnect(), STATUS_NO_MATCH};
    other_format.connect.format.range.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
    Case other_interface{"an interface the pin lacks", TransportConnect(), STATUS_NO_MATCH};
    other_interface.connect.connect.Interface.Id = 1;
    Case other_medium{"a medium the pin lacks", AntennaConnect(), STATUS_NO_MATCH};
    other_medium.connect.connect.Medium.Set = kCategoryA;
    Case short_format{"a format shorter than its header", AntennaConnect(),
                      STATUS_INVALID_PARAMETER};
    // 56 bytes are sent, fewer than the 64 of the header, so FormatSize couldn't even be relied on
    // to lie in a complete header.
    short_format.connect.size = sizeof(KSDATAFORMAT) - 8;
    Case overlong{"a FormatSize past what was sent", AntennaConnect(), STATUS_INVALID_PARAMETER};
    // The format claims 68 bytes while 64 are sent; taken at its word, it would have the class
    // read 4 bytes past the request.
    overlong.connect.format.range.FormatSize = sizeof(KSDATAFORMAT) + 4;
    Case undersized{"a FormatSize below the header", AntennaConnect(), STATUS_INVALID_PARAMETER};
    undersized.connect.format.range.FormatSize = 16;
    Case short_of_range{"a format without what its range describes", TransportConnect(),
                        STATUS_NO_MATCH};
    // The header is whole and in bounds, so the request is well formed, but 64 bytes lack the 8
    // that pin 1's range has after its header. That makes it a mismatch and not an invalid
    // parameter.
    short_of_range.connect.format.range.FormatSize = sizeof(KSDATAFORMAT);
    for (const Case& c : {bad_pin, other_format, other_interface, other_medium, short_format,
                          overlong, undersized, short_of_range}) {
        SCOPED_TRACE(c.name);
        platform::UserFile pin;
        EXPECT_EQ(OpenPin(c.connect, &pin), c.status);
        EXPECT_FALSE(pin.IsOpen());
    }
    // The class refused each request by itself; PinCreate wasn't called for one of them.
    EXPECT_EQ(seen_.pin_creates, 0);

    // Pin 0 has room for one, pin 1 for two; a closed pin frees its place.
    platform::UserFile antenna, second_antenna, transport[3];
    ASSERT_EQ(OpenPin(AntennaConnect(), &antenna), STATUS_SUCCESS);
    // The new pin starts with its filter's Context.
    EXPECT_EQ(seen_.pin_context, &kCookie);
    EXPECT_EQ(KsGetDevice(seen_.pin_parent), seen_.started);
    EXPECT_EQ(OpenPin(AntennaConnect(), &second_antenna), STATUS_DEVICE_BUSY);
    EXPECT_EQ(OpenPin(TransportConnect(), &transport[0]), STATUS_SUCCESS);
    EXPECT_EQ(OpenPin(TransportConnect(), &transport[1]), STATUS_SUCCESS);
    EXPECT_EQ(OpenPin(TransportConnect(), &transport[2]), STATUS_DEVICE_BUSY);
    // One antenna pin and two transport pins. The two refused with STATUS_DEVICE_BUSY didn't reach
    // PinCreate.
    EXPECT_EQ(seen_.pin_creates, 3);
    antenna.Close();
    EXPECT_EQ(seen_.pin_closes, 1);
    EXPECT_EQ(OpenPin(AntennaConnect(), &second_antenna), STATUS_SUCCESS);

    // The filter's handle goes first; its close waits for its pins.
    filter_.Close();
    // The handle is closed but three pins are still open, so FilterClose has to wait. It runs when
    // the last of them, transport[1], closes.
    EXPECT_EQ(seen_.filter_closes, 0);
    second_antenna.Close();
    transport[0].Close();
    EXPECT_EQ(seen_.filter_closes, 0);
    transport[1].Close();
    EXPECT_EQ(seen_.filter_closes, 1);
    // The first antenna pin, the second one that took its place, and the two transport pins.
    EXPECT_EQ(seen_.pin_closes, 4);
}

TEST_F(KsFilter, PinPropertiesDescribeEachPinFactory) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    platform::UserFile transport;
    ASSERT_EQ(OpenPin(TransportConnect(), &transport), STATUS_SUCCESS);

    EXPECT_EQ(GetUlong(filter_, platform::KsRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES,
                                                    KSPROPERTY_TYPE_GET)),
              2u);
    // The two pins have opposite directions, so an answer that ignored the pin id would fail one
    // of these two checks.
    EXPECT_EQ(GetUlong(filter_, PinRequest(KSPROPERTY_PIN_DATAFLOW, 0)), ULONG{KSPIN_DATAFLOW_IN});
    EXPECT_EQ(GetUlong(filter_, PinRequest(KSPROPERTY_PIN_DATAFLOW, 1)), ULONG{KSPIN_DATAFLOW_OUT});
    EXPECT_EQ(GetUlong(filter_, PinRequest(KSPROPERTY_PIN_COMMUNICATION, 1)),
              ULONG{KSPIN_COMMUNICATION_SOURCE});
    EXPECT_EQ(GetUlong(filter_, PinRequest(KSPROPERTY_PIN_NECESSARYINSTANCES, 1)), 1u);
    // Pin 2 doesn't exist. The 0 is the zeroed buffer of GetUlong, left as it was.
    EXPECT_EQ(GetUlong(filter_, PinRequest(KSPROPERTY_PIN_DATAFLOW, 2), STATUS_INVALID_PARAMETER),
              0u);
    {
        // A refused request reports no bytes written.
        ULONG value = 0, returned = 99;
        EXPECT_EQ(platform::KsProperty(filter_, PinRequest(KSPROPERTY_PIN_DATAFLOW, 2), &value,
                                       sizeof value, &returned),
                  STATUS_INVALID_PARAMETER);
        // returned started at 99, so 0 here means that it was written on failure and not left
        // over.
        EXPECT_EQ(returned, 0u);
    }

    std::vector<uint8_t> data(sizeof(KSPIN_CINSTANCES));
    ULONG returned = 0;
    ASSERT_EQ(Get(filter_, PinRequest(KSPROPERTY_PIN_CINSTANCES, 1), &data, &returned),
              STATUS_SUCCESS);
    KSPIN_CINSTANCES instances;
    std::memcpy(&instances, data.data(), sizeof(instances));
    EXPECT_EQ(instances.PossibleCount, 2u);
    // The one transport pin opened at the top of the test.
    EXPECT_EQ(instances.CurrentCount, 1u);

    data.assign(sizeof(GUID), 0);
    ASSERT_EQ(Get(filter_, PinRequest(KSPROPERTY_PIN_CATEGORY, 0), &data, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(data.data(), &kInputName, sizeof(GUID)), 0);

    // Pin 1's range: header, then the 72-byte range padded to 8.
    const ULONG ranges_size = sizeof(KSMULTIPLE_ITEM) + sizeof(TransportRange);
    data.assign(ranges_size, 0);
    ASSERT_EQ(Get(filter_, PinRequest(KSPROPERTY_PIN_DATARANGES, 1), &data, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, ranges_size);
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, data.data(), sizeof(header));
    // Size counts the 8-byte header as well: 8 + 72 = 80.
    EXPECT_EQ(header.Size, ranges_size);
    EXPECT_EQ(header.Count, 1u);
    // The whole range comes back, the 8 bytes after its header included, and not just the part
    // that KSDATARANGE describes.
    EXPECT_EQ(std::memcmp(data.data() + 8, &kTransportRange, sizeof(TransportRange)), 0);

    // A pin factory with no interface or medium of its own has the standard ones.
    data.assign(sizeof(KSMULTIPLE_ITEM) + sizeof(KSIDENTIFIER), 0);
    ASSERT_EQ(Get(filter_, PinRequest(KSPROPERTY_PIN_MEDIUMS, 0), &data, &returned),
              STATUS_SUCCESS);
    KSIDENTIFIER medium;
    std::memcpy(&medium, data.data() + 8, sizeof(medium));
    EXPECT_EQ(medium.Set, KSMEDIUMSETID_Standard);
    EXPECT_EQ(medium.Id, 0u);

    // Names come from the media categories, where an installer put them.
    data.assign(64, 0);
    // The pin has a name GUID, but no name is registered for it yet, so there is nothing to
    // report.
    EXPECT_EQ(Get(filter_, PinRequest(KSPROPERTY_PIN_NAME, 0), &data, &returned), STATUS_NOT_FOUND);
    ASSERT_EQ(
        machine_.GetRegistry().WriteValue(
            std::u16string(platform::kMediaCategoriesKey) + u"\\" + platform::GuidText(kInputName),
            u"Name", platform::RegistryValue::String(u"Antenna")),
        STATUS_SUCCESS);
    ASSERT_EQ(Get(filter_, PinRequest(KSPROPERTY_PIN_NAME, 0), &data, &returned), STATUS_SUCCESS);
    // Seven characters and the terminating null, two bytes each. The string built on the next line
    // relies on that null to find its end.
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data.data())), u"Antenna");
}

// Every list the class answers, at every length from 0 to its size plus 8: an empty buffer learns
// the size, a buffer of just the header gets the header, a short one is too small, and nothing
// is written past what the caller gave.
TEST_F(KsFilter, ListPropertiesAnswerSizeQueriesAtEveryLength) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    struct List {
        const char* name;
        std::vector<uint8_t> request;
        ULONG size;
        ULONG count;
    };
    // Each size is the 8-byte header plus the entries: two GUIDs make 40, three connections of 16
    // bytes make 56, a 64-byte range makes 72 and one 24-byte interface makes 32.
    const List lists[] = {
        {"categories",
         platform::KsRequest(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES,
                             KSPROPERTY_TYPE_GET),
         8 + 2 * sizeof(GUID), 2},
        {"nodes",
         platform::KsRequest(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET),
         8 + 2 * sizeof(GUID), 2},
        {"connections",
         platform::KsRequest(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS,
                             KSPROPERTY_TYPE_GET),
         8 + 3 * sizeof(KSTOPOLOGY_CONNECTION), 3},
        {"data ranges of pin 0", PinRequest(KSPROPERTY_PIN_DATARANGES, 0), 8 + 64, 1},
        {"interfaces of pin 1", PinRequest(KSPROPERTY_PIN_INTERFACES, 1), 8 + 24, 1},
    };
    for (const List& list : lists) {
        for (ULONG length = 0; length <= list.size + 8; ++length) {
            SCOPED_TRACE(testing::Message() << list.name << " length " << length);
            std::vector<uint8_t> data(length, 0xA5);
            ULONG returned = 0;
            const NTSTATUS status = Get(filter_, list.request, &data, &returned);
            if (length >= list.size) {
                // A buffer with room to spare reports the list's size and not its own, and the
                // bytes behind the list keep their filler.
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(returned, list.size);
                EXPECT_TRUE(std::all_of(data.begin() + list.size, data.end(),
                                        [](uint8_t b) { return b == 0xA5; }));
            } else if (length == sizeof(KSMULTIPLE_ITEM)) {
                // At exactly 8 bytes the header alone is returned, and it still gives the full
                // size and count, so a caller can learn both before it allocates.
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(returned, sizeof(KSMULTIPLE_ITEM));
            } else {
                // For the categories, 40 bytes long, length 0 gives the overflow status while 1 to
                // 7 and 9 to 39 are too small. All of them report 40 as the size needed.
                EXPECT_EQ(status, length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL);
                EXPECT_EQ(returned, list.size);
                EXPECT_TRUE(
                    std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xA5; }));
                // No header was written in this case, so there is none to check.
                continue;
            }
            KSMULTIPLE_ITEM header;
            std::memcpy(&header, data.data(), sizeof(header));
            EXPECT_EQ(header.Size, list.size);
            EXPECT_EQ(header.Count, list.count);
        }
    }
}

// A data intersection: the caller's ranges after the KSP_PIN, the format that fits comes back.
TEST_F(KsFilter, DataIntersectionPicksTheFirstCallerRangeAPinTakes) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    // KSP_PIN's tail (pin id, reserved), then the list of ranges.
    auto request = [](ULONG pin_id, const std::vector<std::vector<uint8_t>>& ranges,
                      ULONG size_delta = 0) {
        // Leaves room for the 8 bytes of pin id and reserved field and for the list header, which
        // is filled in last, once the length is known.
        std::vector<uint8_t> tail(8 + sizeof(KSMULTIPLE_ITEM));
        std::memcpy(tail.data(), &pin_id, sizeof(pin_id));
        for (const auto& range : ranges) {
            tail.insert(tail.end(), range.begin(), range.end());
            // Rounds up to a multiple of 8, because each range in the list starts on an 8-byte
            // boundary. The ranges used here are 64 and 72 bytes long, so 16 + 64 = 80 stays 80.
            tail.resize((tail.size() + 7) & ~size_t{7});
        }
        // Size runs from the list header to the end of the tail, so the first 8 bytes don't count.
        // size_delta makes it wrong on purpose; -8 cast to ULONG wraps around in the addition and
        // takes 8 off, which turns 72 into 64.
        const KSMULTIPLE_ITEM header{static_cast<ULONG>(tail.size() - 8) + size_delta,
                                     static_cast<ULONG>(ranges.size())};
        std::memcpy(tail.data() + 8, &header, sizeof(header));
        return platform::KsRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                                   KSPROPERTY_TYPE_GET, std::nullopt, tail);
    };
    auto bytes = [](const void* range, size_t size) {
        const auto* at = static_cast<const uint8_t*>(range);
        return std::vector<uint8_t>(at, at + size);
    };
    const auto antenna = bytes(&kAntennaRange, sizeof(kAntennaRange));
    TransportRange wanted = kTransportRange;
    wanted.range.SubFormat = kCategoryA;
    // Differs from the 0xAAAA in the pin's own range, so the result shows that the format came
    // from the caller's range.
    wanted.extra[0] = 0x1234;
    const auto transport = bytes(&wanted, sizeof(wanted));
    TransportRange too_short = wanted;
    // The GUIDs still match, but the range is 64 bytes and the pin's is 72, so it can't be the
    // answer and the search has to go on to the next range.
    too_short.range.FormatSize = sizeof(KSDATARANGE);
    const auto short_transport = bytes(&too_short, sizeof(KSDATARANGE));

    struct Case {
        const char* name;
        std::vector<uint8_t> request;
        ULONG length;
        NTSTATUS status;
        ULONG returned;
        std::vector<uint8_t> format;  // what came back, when it did
    };
    // The second number is the byte count expected back: the size needed for a size query, the
    // format's size on success, and 0 for a refusal. The two wrong list sizes go in opposite
    // directions, one past the end of the request and one that cuts off the only range.
    const Case cases[] = {
        {"pin 0 without a handler takes its own range", request(0, {transport, antenna}), 64,
         STATUS_SUCCESS, 64, antenna},
        {"size query", request(0, {antenna}), 0, STATUS_BUFFER_OVERFLOW, 64, {}},
        {"the handler turns down a short range, takes the next",
         request(1, {short_transport, transport}), sizeof(TransportRange), STATUS_SUCCESS,
         sizeof(TransportRange), transport},
        {"the handler's size query",
         request(1, {transport}),
         0,
         STATUS_BUFFER_OVERFLOW,
         sizeof(TransportRange),
         {}},
        {"nothing matches", request(1, {antenna}), 100, STATUS_NO_MATCH, 0, {}},
        {"a list longer than the request",
         request(0, {antenna}, 8),
         64,
         STATUS_INVALID_PARAMETER,
         0,
         {}},
        {"a range past its list",
         request(0, {antenna}, static_cast<ULONG>(-8)),
         64,
         STATUS_INVALID_PARAMETER,
         0,
         {}},
        {"no such pin", request(2, {antenna}), 64, STATUS_INVALID_PARAMETER, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.length, 0xA5);
        ULONG returned = 0;
        EXPECT_EQ(Get(filter_, c.request, &data, &returned), c.status);
        EXPECT_EQ(returned, c.returned);
        // The cases without a format end with the status and the count.
        if (!c.format.empty()) {
            data.resize(c.format.size());
            EXPECT_EQ(data, c.format);
        }
    }
}

TEST_F(KsFilter, TopologyAndComponentIdComeFromTheDescriptor) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    std::vector<uint8_t> data(8 + sizeof(kConnections));
    ULONG returned = 0;
    ASSERT_EQ(Get(filter_,
                  platform::KsRequest(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS,
                                      KSPROPERTY_TYPE_GET),
                  &data, &returned),
              STATUS_SUCCESS);
    // The rows start after the 8-byte list header and come back in the descriptor's order.
    EXPECT_EQ(std::memcmp(data.data() + 8, kConnections, sizeof(kConnections)), 0);

    data.assign(8 + 2 * sizeof(GUID), 0);
    ASSERT_EQ(Get(filter_,
                  platform::KsRequest(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                      KSPROPERTY_TYPE_GET),
                  &data, &returned),
              STATUS_SUCCESS);
    // The list carries each node's type GUID, and the position in it is the node id that requests
    // use.
    EXPECT_EQ(std::memcmp(data.data() + 8, &kNodeType0, sizeof(GUID)), 0);
    EXPECT_EQ(std::memcmp(data.data() + 8 + sizeof(GUID), &kNodeType1, sizeof(GUID)), 0);

    data.assign(sizeof(KSCOMPONENTID), 0);
    ASSERT_EQ(Get(filter_,
                  platform::KsRequest(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                                      KSPROPERTY_TYPE_GET),
                  &data, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(data.data(), &kComponent, sizeof(kComponent)), 0);

    // The class's sets are read-only and say so.
    data.assign(sizeof(KSPROPERTY_DESCRIPTION), 0);
    ASSERT_EQ(Get(filter_,
                  platform::KsRequest(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                      KSPROPERTY_TYPE_BASICSUPPORT),
                  &data, &returned),
              STATUS_SUCCESS);
    ULONG access = 0;
    std::memcpy(&access, data.data(), sizeof(access));
    // AccessFlags is the first ULONG of the description. The set bit is missing, and the set
    // request below is refused to match.
    EXPECT_EQ(access, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET);
    EXPECT_EQ(Get(filter_,
                  platform::KsRequest(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                      KSPROPERTY_TYPE_SET),
                  &data, &returned),
              STATUS_NOT_FOUND);
}

TEST_F(KsFilter, NodeRequestsWorkOnTheFilterAndOnItsPins) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    platform::UserFile transport;
    ASSERT_EQ(OpenPin(TransportConnect(), &transport), STATUS_SUCCESS);
    // The last argument is the node id. The same bytes are sent to the filter and to the pin, so a
    // difference in the outcome comes from the handle.
    const auto node0 = platform::KsRequest(kNodeSet, 0, KSPROPERTY_TYPE_GET, 0);

    EXPECT_EQ(GetUlong(filter_, node0), 0x600Du);
    EXPECT_EQ(seen_.node_request_pin, nullptr);
    // Kept aside, because the request on the pin overwrites the field.
    PKSFILTER filter = seen_.node_request_filter;
    ASSERT_NE(filter, nullptr);

    EXPECT_EQ(GetUlong(transport, node0), 0x600Du);
    ASSERT_NE(seen_.node_request_pin, nullptr);
    EXPECT_EQ(seen_.node_request_filter, filter);  // a pin's IRP names its parent filter
    EXPECT_EQ(KsPinGetParentFilter(seen_.node_request_pin), filter);
    EXPECT_EQ(KsFilterGetParentFilterFactory(filter), seen_.factory);

    // A pin answers its own table, not the filter's; a node that is not there is not found.
    EXPECT_EQ(GetUlong(transport, platform::KsRequest(kPinSet, 0, KSPROPERTY_TYPE_GET)), 0x9199u);
    // The filter's own table isn't consulted for a request on a pin, although the pin belongs to
    // that filter.
    GetUlong(transport, platform::KsRequest(kFilterSet, 0, KSPROPERTY_TYPE_GET),
             STATUS_PROPSET_NOT_FOUND);
    GetUlong(filter_, platform::KsRequest(kNodeSet, 0, KSPROPERTY_TYPE_GET, 2), STATUS_NOT_FOUND);
    // Node 1 exists, so what is missing is the set; for node 2 above it is the node.
    GetUlong(transport, platform::KsRequest(kNodeSet, 0, KSPROPERTY_TYPE_GET, 1),
             STATUS_PROPSET_NOT_FOUND);
}

TEST_F(KsFilter, TwoRequestsOnOneFilterRunOneAtATime) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    platform::UserFile other;
    ASSERT_EQ(OpenFilter(&other), STATUS_SUCCESS);
    const auto slow = platform::KsRequest(kFilterSet, 1, KSPROPERTY_TYPE_GET);
    // Sends the slow request on both at once, from two threads: the virtual time it took.
    auto both = [&](const platform::UserFile& a, const platform::UserFile& b) {
        // Time is virtual here, so the duration can be compared with an exact number.
        const uint64_t before = machine_.GetClock().NowNs();
        NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
        platform::MachineThread first(machine_.GetClock(), [&] {
            statuses[0] = platform::KsProperty(a, slow, nullptr, 0, nullptr);
        });
        platform::MachineThread second(machine_.GetClock(), [&] {
            statuses[1] = platform::KsProperty(b, slow, nullptr, 0, nullptr);
        });
        // Both threads have to be joined before statuses is read and before the lambda returns,
        // since they write to its locals.
        first.Join();
        second.Join();
        EXPECT_EQ(statuses[0], STATUS_SUCCESS);
        EXPECT_EQ(statuses[1], STATUS_SUCCESS);
        return machine_.GetClock().NowNs() - before;
    };
    // One after the other, two requests of 10 ms take 20 ms. Had they overlapped, it would be 10
    // ms.
    EXPECT_EQ(both(filter_, filter_), 20'000'000u);
    EXPECT_EQ(seen_.most_inside, 1);
    // Two filters are two mutexes: their requests overlap.
    EXPECT_EQ(both(filter_, other), 10'000'000u);
    // Comes after the check for 1, because the mark doesn't go down again.
    EXPECT_EQ(seen_.most_inside, 2);
}

// An application may close a handle while another of its threads has a request inside the
// filter: the close waits for the request, and the filter goes only then.
TEST_F(KsFilter, AHandleClosedDuringARequestKeepsTheFilterUntilTheRequestEnds) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    const auto slow = platform::KsRequest(kFilterSet, 1, KSPROPERTY_TYPE_GET);
    NTSTATUS status = STATUS_PENDING;
    // Starts at -1, so a 0 further down must have been sampled and isn't just the initial value.
    int closes_while_inside = -1;
    platform::MachineThread request(machine_.GetClock(), [&] {
        status = platform::KsProperty(filter_, slow, nullptr, 0, nullptr);
    });
    KeStallExecutionProcessor(1'000);  // the request is inside its 10 ms handler
    // Makes sure the request has entered Slow; otherwise the close below would meet an idle handle
    // and the test would prove nothing.
    ASSERT_EQ(seen_.most_inside, 1);
    filter_.Close();
    // Read as soon as Close returns, 1 ms into the 10 ms handler. 0 means that the handle is gone
    // but FilterClose hasn't run yet.
    closes_while_inside = seen_.filter_closes;
    request.Join();
    // status is written by the other thread, so it is read only after the join.
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(closes_while_inside, 0);
    EXPECT_EQ(seen_.filter_closes, 1);
}

// An application closes a handle while two other threads of it keep sending requests on it, one
// waiting for each request, one overlapped: whatever point of a request the close meets, a request
// that took the handle first runs to its end and a later one finds it closed; the filter closes
// once each round, with nothing left behind. The close comes after a different number of requests
// of its own thread in each round, so that it lands at different points of the others'.
TEST_F(KsFilter, AHandleClosedWhileOtherThreadsSendRequestsOnItIsTakenOrRefusedWhole) {
    constexpr int ROUNDS = 200;
    constexpr int SPREAD = 8;
    const auto quick = platform::KsRequest(kFilterSet, 0, KSPROPERTY_TYPE_GET);
    const auto length = static_cast<ULONG>(quick.size());
    platform::Pool& pool = machine_.GetPool();
    // The counts are compared with those from before the first open and not with 0, because the
    // running device and its factory hold blocks under some of these tags.
    std::vector<uint64_t> before;
    for (ULONG tag : kObjectTags) before.push_back(pool.OutstandingBlocks(tag));
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
        platform::MachineThread waiting(machine_.GetClock(), [&] {
            std::vector<uint8_t> data(sizeof(PVOID));
            ULONG returned = 0;
            NTSTATUS status = STATUS_SUCCESS;
            while (status == STATUS_SUCCESS) status = Get(filter_, quick, &data, &returned);
            // The loop goes on as long as requests succeed, so this is the one failure accepted:
            // the handle was closed before the request could take it.
            EXPECT_EQ(status, STATUS_INVALID_HANDLE);
        });
        platform::MachineThread overlapped(machine_.GetClock(), [&] {
            // Each thread has its own queue and buffer, so the threads share nothing but the
            // handle.
            platform::IoCompletionQueue queue(machine_);
            std::vector<uint8_t> data(sizeof(PVOID));
            const auto size = static_cast<ULONG>(data.size());
            // A submission that isn't refused with an invalid handle has been accepted and owes a
            // completion. Waiting for it before the next one keeps a single request in flight, so
            // the buffer isn't reused too early.
            while (filter_.Submit(IOCTL_KS_PROPERTY, quick.data(), length, data.data(), size, queue,
                                  0) != STATUS_INVALID_HANDLE) {
                const auto completion = queue.Next();
                ASSERT_TRUE(completion.has_value());
                // A request accepted before the close has to succeed even if the handle is closed
                // while it runs.
                EXPECT_EQ(completion->status, STATUS_SUCCESS);
            }
        });
        std::vector<uint8_t> data(sizeof(PVOID));
        ULONG returned = 0;
        // Runs through 0 to 7 requests over and over; round 13, for example, sends 5 before it
        // closes.
        for (int i = 0; i < round % SPREAD; ++i)
            EXPECT_EQ(Get(filter_, quick, &data, &returned), STATUS_SUCCESS);
        filter_.Close();
        // Both threads use filter_, so they must be done before the next round opens it again.
        waiting.Join();
        overlapped.Join();
        // The count adds up over the rounds. A filter closed twice or not at all shows here in the
        // very round it happens.
        ASSERT_EQ(seen_.filter_closes, round + 1);
    }
    for (size_t i = 0; i < RTL_NUMBER_OF(kObjectTags); ++i) {
        EXPECT_EQ(pool.OutstandingBlocks(kObjectTags[i]), before[i])
            << platform::Pool::TagText(kObjectTags[i]);
    }
}

// Every allocation of opening a filter and a pin below it fails in turn: each attempt fails
// cleanly with nothing left behind and the minidriver's creates and closes balanced, until the
// pair opens.
TEST_F(KsFilter, AllocationFailureAtEachStepOfCreationLeavesNothingBehind) {
    platform::Pool& pool = machine_.GetPool();
    std::vector<uint64_t> before;
    for (ULONG tag : kObjectTags) before.push_back(pool.OutstandingBlocks(tag));
    bool opened = false;
    // If opening the pair takes k allocations, attempts 1 to k each lose one and attempt k + 1
    // opens. The limit of 100 keeps the loop from running on if that doesn't happen.
    for (uint64_t n = 1; n < 100 && !opened; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        platform::UserFile filter, pin;
        const uint64_t failures = pool.FailedCount();
        // The count starts here and runs on through both opens, so one number covers the filter's
        // allocations first and the pin's after them.
        pool.FailAllocation(n);
        NTSTATUS status = OpenFilter(&filter);
        if (NT_SUCCESS(status)) status = OpenPin(filter, TransportConnect(), &pin);
        // Tells whether the armed failure was really met in this attempt.
        const bool failed = pool.FailedCount() != failures;
        pool.ResetFailures();
        if (NT_SUCCESS(status)) {
            opened = true;
            // An open that succeeds although an allocation failed would have swallowed the error.
            EXPECT_FALSE(failed);
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        }
        // The handle is open exactly when one create has no close yet. That holds too when the pin
        // failed and left the filter open.
        EXPECT_EQ(filter.IsOpen(), seen_.filter_creates - seen_.filter_closes == 1);
        // The filter's handle goes first here, so with both open the filter has to wait for its
        // pin; the counts below balance only after both closes.
        filter.Close();
        pin.Close();
        EXPECT_EQ(seen_.filter_creates, seen_.filter_closes);
        EXPECT_EQ(seen_.pin_creates, seen_.pin_closes);
        for (size_t i = 0; i < RTL_NUMBER_OF(kObjectTags); ++i) {
            EXPECT_EQ(pool.OutstandingBlocks(kObjectTags[i]), before[i])
                << platform::Pool::TagText(kObjectTags[i]);
        }
    }
    // Without this the test would also pass if all 99 attempts failed.
    EXPECT_TRUE(opened);
}

// Closing never fails for want of pool: the cleanup and close IRPs of a filter and its pin were
// set aside when they were opened, so the minidriver hears every close and nothing of theirs is
// left behind, whatever the pool says at the end.
TEST_F(KsFilter, ClosesReachTheMinidriverWithNoPoolLeft) {
    platform::Pool& pool = machine_.GetPool();
    std::vector<uint64_t> before;
    for (ULONG tag : kObjectTags) before.push_back(pool.OutstandingBlocks(tag));
    platform::UserFile filter, pin;
    ASSERT_EQ(OpenFilter(&filter), STATUS_SUCCESS);
    ASSERT_EQ(OpenPin(filter, TransportConnect(), &pin), STATUS_SUCCESS);
    // With a probability of 1.0 each allocation fails from here on, until the reset after both
    // closes.
    pool.FailRandomly(1.0, 1);
    pin.Close();
    filter.Close();
    // Reset before the checks, so that the shutdown after the test has a working pool again.
    pool.ResetFailures();
    EXPECT_EQ(seen_.pin_closes, seen_.pin_creates);
    EXPECT_EQ(seen_.filter_closes, seen_.filter_creates);
    for (size_t i = 0; i < RTL_NUMBER_OF(kObjectTags); ++i) {
        EXPECT_EQ(pool.OutstandingBlocks(kObjectTags[i]), before[i])
            << platform::Pool::TagText(kObjectTags[i]);
    }
}

TEST_F(KsFilter, ARemovalWaitsForTheOpenFilterToClose) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    platform::UserFile transport;
    ASSERT_EQ(OpenPin(TransportConnect(), &transport), STATUS_SUCCESS);
    // From the surprise removal on, the class refuses creates, whoever sends them (the interface
    // is gone by then, so no application could: the IRP is built here).
    NTSTATUS create_at_surprise_removal = STATUS_PENDING;
    // The hook refers to locals of this test, so it has to run before the body ends. The unplug
    // below sees to that, and the wait for the removal keeps the device from outliving them.
    seen_.on_surprise_removal = [&] {
        PDEVICE_OBJECT fdo = seen_.started->FunctionalDeviceObject;
        std::u16string name = u"\\" + platform::GuidText(kReference);
        // A file object on the stack, with the name an open of this factory would carry: a
        // backslash and the reference GUID. Its buffer is borrowed from name, which lives until
        // the call is over.
        FILE_OBJECT file{};
        file.FileName.Buffer = name.data();
        file.FileName.Length = file.FileName.MaximumLength =
            static_cast<USHORT>(name.size() * sizeof(char16_t));
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io_status{};
        PIRP irp =
            IoBuildDeviceIoControlRequest(0, fdo, nullptr, 0, nullptr, 0, FALSE, &done, &io_status);
        ASSERT_NE(irp, nullptr);
        // The device control request is just a way to get an IRP with a status block and an event.
        // Its next stack location is rewritten into a create before it is sent.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_CREATE;
        next->FileObject = &file;
        create_at_surprise_removal = IoCallDriver(fdo, irp);
        // A refused create must not leave a filter attached to the file object.
        EXPECT_EQ(file.FsContext, nullptr);
    };
    int removes_while_open = -1;
    platform::MachineThread application(machine_.GetClock(), [&] {
        // The application goes on with its filter for a while after the cable is pulled.
        KeStallExecutionProcessor(50'000);
        // Sampled 50 ms after the thread starts, with both handles still open. 0 means that the
        // removal is waiting for them.
        removes_while_open = seen_.removes;
        // No new filter while the device is on its way out.
        platform::UserFile late;
        EXPECT_EQ(platform::UserFile::Open(machine_, Link(kCategoryA), &late),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        // Opening a pin needs no interface, since it goes through the open filter, so the refusal
        // comes from the class and with another status.
        EXPECT_EQ(OpenPin(AntennaConnect(), &late), STATUS_DEVICE_NOT_CONNECTED);
        // The open filter still answers.
        EXPECT_EQ(GetUlong(filter_, platform::KsRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES,
                                                        KSPROPERTY_TYPE_GET)),
                  2u);
        // These two closes release the removal that Settle waits for below.
        transport.Close();
        filter_.Close();
    });
    machine_.Pnp().Unplug(port_);
    application.Join();
    machine_.Pnp().Settle();
    EXPECT_EQ(create_at_surprise_removal, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(removes_while_open, 0);
    EXPECT_EQ(seen_.removes, 1);
    // The filter went through its normal close, although its device was already gone from the bus.
    EXPECT_EQ(seen_.filter_closes, 1);
}

// The BDA library's hook: a table the factory's filters answer with from then on, above the
// descriptor's; and a pointer slot per filter.
TEST_F(KsFilter, AClassTableAddsToWhatNewFiltersAnswer) {
    ASSERT_EQ(OpenFilter(&filter_), STATUS_SUCCESS);
    const auto request = platform::KsRequest(kClassSet, 0, KSPROPERTY_TYPE_GET);
    // Shows that the set is unknown at first, so the answer further down must come from the table
    // installed in between.
    GetUlong(filter_, request, STATUS_PROPSET_NOT_FOUND);
    ASSERT_EQ(platform::KsFilterFactorySetClassAutomation(seen_.factory, &kClassTable),
              STATUS_SUCCESS);
    EXPECT_EQ(platform::KsFilterFactoryGetClassAutomation(seen_.factory), &kClassTable);
    // Opened after the table was installed; filter_ was there before it.
    platform::UserFile second;
    ASSERT_EQ(OpenFilter(&second), STATUS_SUCCESS);
    EXPECT_EQ(GetUlong(second, request), 0xC1A5u);
    // The descriptor's own sets and the class's are all still there.
    EXPECT_EQ(GetUlong(second, platform::KsRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES,
                                                   KSPROPERTY_TYPE_GET)),
              2u);
    std::vector<uint8_t> data(sizeof(PVOID));
    ULONG returned = 0;
    EXPECT_EQ(
        Get(second, platform::KsRequest(kFilterSet, 0, KSPROPERTY_TYPE_GET), &data, &returned),
        STATUS_SUCCESS);

    PKSFILTER filter = seen_.node_request_filter;
    // No node request has been sent in this test yet. That makes the pointer read after the next
    // request sure to be the second filter's.
    EXPECT_EQ(filter, nullptr);
    GetUlong(second, platform::KsRequest(kNodeSet, 0, KSPROPERTY_TYPE_GET, 0));
    filter = seen_.node_request_filter;
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(platform::KsFilterGetBdaContext(filter), nullptr);
    int slot = 0;
    // The slot keeps the pointer as given. slot is a local whose address serves as a recognisable
    // value.
    platform::KsFilterSetBdaContext(filter, &slot);
    EXPECT_EQ(platform::KsFilterGetBdaContext(filter), &slot);
}

// Merging: a's sets, then b's; in a set of both, b's item wins where an id is in both.
TEST(KsMerge, BothTablesSetsWithTheSecondTablesItemsWinning) {
    // Used for its pool alone: the merge allocates from it, and the shutdown at the end reports
    // what was left behind.
    platform::Machine machine;
    // Id 1 is in both lists with different handlers and sizes, 4 here and 8 in b, so the merged
    // item shows which table it came from.
    const KSPROPERTY_ITEM a_items[] = {
        {0, GetContext, sizeof(KSPROPERTY), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
        {1, GetContext, sizeof(KSPROPERTY), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
    };
    const KSPROPERTY_ITEM b_items[] = {
        {1, PinGet, sizeof(KSPROPERTY), 8, nullptr, nullptr, 0, nullptr, nullptr, 0},
        {2, PinGet, sizeof(KSPROPERTY), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
    };
    const KSPROPERTY_SET a_sets[] = {{&kFilterSet, 2, a_items, 0, nullptr},
                                     {&kNodeSet, 1, kNodeItems, 0, nullptr}};
    // The shared set comes second here but first in a, so the merged order shows that a's places
    // are kept.
    const KSPROPERTY_SET b_sets[] = {{&kPinSet, 1, kPinItems, 0, nullptr},
                                     {&kFilterSet, 2, b_items, 0, nullptr}};
    const KSAUTOMATION_TABLE a = PropertyTable(a_sets, 2);
    const KSAUTOMATION_TABLE b = PropertyTable(b_sets, 2);
    PKSAUTOMATION_TABLE merged = nullptr;
    // No object bag is given, so the result belongs to the caller, who frees it with ExFreePool.
    ASSERT_EQ(KsMergeAutomationTables(&merged, &a, &b, nullptr), STATUS_SUCCESS);
    // Two sets and two sets with kFilterSet in common make three. In the same way ids 0 and 1 with
    // 1 and 2 make three items.
    ASSERT_EQ(merged->PropertySetsCount, 3u);
    EXPECT_EQ(merged->PropertySets[0].Set, &kFilterSet);
    EXPECT_EQ(merged->PropertySets[1].Set, &kNodeSet);
    EXPECT_EQ(merged->PropertySets[2].Set, &kPinSet);
    const KSPROPERTY_SET& both = merged->PropertySets[0];
    ASSERT_EQ(both.PropertiesCount, 3u);
    EXPECT_EQ(both.PropertyItem[0].PropertyId, 0u);
    EXPECT_EQ(both.PropertyItem[0].GetPropertyHandler, GetContext);
    EXPECT_EQ(both.PropertyItem[1].PropertyId, 1u);
    EXPECT_EQ(both.PropertyItem[1].MinData, 8u);  // b's
    EXPECT_EQ(both.PropertyItem[2].PropertyId, 2u);
    ExFreePool(merged);

    // With no pool for it, nothing is made.
    machine.GetPool().FailAllocation(1);
    EXPECT_EQ(KsMergeAutomationTables(&merged, &a, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // merged still held the freed table's address before this call, so null here means that the
    // failed merge overwrote it.
    EXPECT_EQ(merged, nullptr);
    machine.GetPool().ResetFailures();
    EXPECT_EQ(machine.ShutDown(), std::vector<std::string>{});
}

}  // namespace
