// The streaming class's own records behind the published KS structures, and the few calls the
// platform's BDA support library makes into the class.
//
// Every object a minidriver gets from the class (KSDEVICE, KSFILTERFACTORY, KSFILTER, KSPIN) is the
// second member of a record whose first member is a KsObjectHeader, so that KsGetDevice and the
// IRP lookups can tell from the pointer alone what they hold. A filter's or pin's record is the
// FsContext of its file object.
#pragma once

#include "ks.h"

namespace platform {

enum class KsObjectType : ULONG { Device = 0x4B736476, Factory, Filter, Pin };

struct KsDeviceExtension;

struct KsObjectHeader {
    KsObjectType type;
    KsDeviceExtension* device;
};

// An object bag: pool blocks that go when their owner goes. The class's own; a minidriver sees
// only the KSOBJECT_BAG handle.
struct KsBag {
    LIST_ENTRY blocks;  // KsBagBlock.link
};
void KsBagInitialize(KsBag* bag);
// Pool of `bytes` that KsBagFree gives back. A bag is not locked: its owner's creation, its
// handlers (under the filter's control mutex) and its release use it one at a time.
PVOID KsBagAllocate(KsBag* bag, SIZE_T bytes, ULONG tag);
void KsBagFree(KsBag* bag);

// Lives in the functional device object's extension.
struct KsDeviceExtension {
    KsObjectHeader header;
    KSDEVICE device;
    KsBag bag;
    LIST_ENTRY factories;  // KsFactoryRecord.link, in creation order
    KSPIN_LOCK lock;       // over `factories` for the readers that are not PnP routines
    // The device takes creates only while started and not on its way out (read with
    // KsDeviceAccepting: creates come on any thread).
    volatile LONG accepting;
    // Power policy (power IRPs come one at a time, on the power manager's thread): the device
    // state for each system state as the capabilities said (PowerDeviceUnspecified: the class's
    // default), and the system state and action of the system IRP whose device IRPs run now.
    DEVICE_POWER_STATE power_map[PowerSystemMaximum];
    SYSTEM_POWER_STATE power_system_target;
    POWER_ACTION power_action;
};

inline bool KsDeviceAccepting(KsDeviceExtension* extension) {
    return InterlockedCompareExchange(&extension->accepting, 0, 0) != 0;
}

struct KsFactoryRecord {
    KsObjectHeader header;
    KSFILTERFACTORY factory;
    LIST_ENTRY link;
    KsBag bag;
    UNICODE_STRING reference;  // the create name that reaches this factory
    ULONG link_count;          // one interface per category
    UNICODE_STRING* links;     // their symbolic links (pool)
    BOOLEAN links_enabled;
    const KSAUTOMATION_TABLE* class_automation;  // the BDA library's, or nullptr
    PKSAUTOMATION_TABLE filter_table;  // what the factory's filters answer with (in the bag)
};

struct KsPinRecord;

struct KsFilterRecord {
    KsObjectHeader header;
    KSFILTER filter;
    KsFactoryRecord* factory;
    KsBag bag;
    KMUTEX control;
    const KSAUTOMATION_TABLE* table;  // the factory's filter table when the filter was made
    PVOID bda_context;
    ULONG* pin_counts;         // pins of each pin factory (pool, PinDescriptorsCount entries)
    volatile LONG references;  // the filter's file and each open pin
};

struct KsPinRecord {
    KsObjectHeader header;
    KSPIN pin;
    KsFilterRecord* filter;
    KsBag bag;
    const KSAUTOMATION_TABLE* table;  // the descriptor's table under the class's pin sets
    // The queue of frames (ks_pin.cpp): read requests in arrival order, and the one leading-edge
    // pointer into it, all under `queue_lock`.
    KSPIN_LOCK queue_lock;
    LIST_ENTRY reads;  // IRP.Tail.Overlay.ListEntry
    KSSTREAM_POINTER leading;
    PIRP locked;       // the request whose frame the locked leading edge holds, or nullptr
    BOOLEAN cleaned_up;  // IRP_MJ_CLEANUP came: reads are refused from now on
};

static_assert(offsetof(KsDeviceExtension, device) == offsetof(KsFactoryRecord, factory));
static_assert(offsetof(KsFactoryRecord, factory) == offsetof(KsFilterRecord, filter));
static_assert(offsetof(KsFilterRecord, filter) == offsetof(KsPinRecord, pin));
constexpr SIZE_T kKsObjectOffset = offsetof(KsFilterRecord, filter);

// The header of a class object (KSDEVICE, KSFILTERFACTORY, KSFILTER or KSPIN).
inline KsObjectHeader* KsHeaderOf(const void* object) {
    return reinterpret_cast<KsObjectHeader*>(const_cast<UCHAR*>(static_cast<const UCHAR*>(object)) -
                                             kKsObjectOffset);
}
KsFactoryRecord* KsFactoryRecordOf(PKSFILTERFACTORY factory);
// The factory whose reference string is `name` (case-insensitively), or nullptr.
KsFactoryRecord* KsFindFactory(KsDeviceExtension* extension, PCUNICODE_STRING name);
KsFilterRecord* KsFilterRecordOf(PKSFILTER filter);

// Pin factory `id` of a descriptor (its PinDescriptorSize apart), or nullptr past the last.
const KSPIN_DESCRIPTOR_EX* KsPinDescriptorAt(const KSFILTER_DESCRIPTOR* descriptor, ULONG id);

// Whether a format (or another range) falls in a range: each of its GUIDs equal to the range's,
// or the range's the wildcard.
bool KsFormatsMatch(const KSDATARANGE& range, const KSDATAFORMAT& format);

// Called when AddDevice made the KSDEVICE.
void KsInitializeDevice(KsDeviceExtension* extension);
// Called before the functional device object goes: frees the factories and what the class kept
// for the device.
void KsReleaseDevice(KsDeviceExtension* extension);
// Device start and stop, surprise removal and removal: interfaces enabled or disabled, creates
// taken or refused.
void KsDeviceStarted(KsDeviceExtension* extension);
void KsDeviceStopping(KsDeviceExtension* extension);

// A pin's streaming part (ks_pin.cpp). Initialize before the minidriver's Create sees the pin;
// its table answers the class's pin sets (connection state and framing) above the descriptor's.
NTSTATUS KsPinInitializeStreaming(KsPinRecord* record);
// IOCTL_KS_READ_STREAM to a pin: queued (STATUS_PENDING) or completed here.
NTSTATUS KsPinDispatchRead(KsPinRecord* record, PIRP irp);
// Walks the pin one state at a time to `to`, calling its SetDeviceState for each step (the
// filter's control mutex held by the caller). A refused step ends the walk with its status, unless
// `forced` (a pin that closes goes down to STOP whatever its steps answer).
NTSTATUS KsPinWalkState(KsPinRecord* record, KSSTATE to, bool forced);
// IRP_MJ_CLEANUP of a pin: every queued read goes back, and no more are taken.
void KsPinCleanup(KsPinRecord* record);
// Before a pin's record goes: a pointer still locked is the minidriver's fault.
void KsPinCheckClose(KsPinRecord* record);

// The dispatch routines of the class for creates, closes and device control.
NTSTATUS KsDispatchCreate(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS KsDispatchCleanup(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS KsDispatchClose(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS KsDispatchDeviceControl(PDEVICE_OBJECT fdo, PIRP irp);

// ---------------------------------------------------------------------------------------------
// For the BDA support library.

// Adds the library's table to what every filter of the factory answers (filters created from
// now on), on top of the descriptor's own table: where both have an item, the library's wins.
// The table must outlive the factory (constant data, or pool in the factory's bag). nullptr takes
// it away again.
NTSTATUS KsFilterFactorySetClassAutomation(PKSFILTERFACTORY factory,
                                           const KSAUTOMATION_TABLE* table);
const KSAUTOMATION_TABLE* KsFilterFactoryGetClassAutomation(PKSFILTERFACTORY factory);

// A pointer slot per filter that the library owns: null when the filter is created, never read
// or freed by the class. The library sets it in BdaInitFilter and clears it in BdaUninitFilter.
void KsFilterSetBdaContext(PKSFILTER filter, PVOID context);
PVOID KsFilterGetBdaContext(PKSFILTER filter);

}  // namespace platform
