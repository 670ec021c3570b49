// Kernel streaming (AVStream) as a minidriver sees it: the device descriptor and its dispatch
// table, the KSDEVICE record, driver initialisation, and the automation tables (property and
// method sets) with the requests that reach them. Filters and pins join as the driver grows into
// them.
#pragma once

#include "wdm.h"

struct _KSDEVICE;
typedef struct _KSDEVICE KSDEVICE, *PKSDEVICE;
struct _KSFILTER_DESCRIPTOR;
typedef struct _KSFILTER_DESCRIPTOR KSFILTER_DESCRIPTOR;

typedef NTSTATUS (*PFNKSDEVICECREATE)(PKSDEVICE device);
typedef NTSTATUS (*PFNKSDEVICEPNPSTART)(PKSDEVICE device, PIRP irp,
                                        PCM_RESOURCE_LIST translated_resource_list,
                                        PCM_RESOURCE_LIST untranslated_resource_list);
typedef NTSTATUS (*PFNKSDEVICE)(PKSDEVICE device);
typedef NTSTATUS (*PFNKSDEVICEIRP)(PKSDEVICE device, PIRP irp);
typedef void (*PFNKSDEVICEIRPVOID)(PKSDEVICE device, PIRP irp);
typedef NTSTATUS (*PFNKSDEVICEQUERYCAPABILITIES)(PKSDEVICE device, PIRP irp,
                                                 PDEVICE_CAPABILITIES capabilities);
typedef NTSTATUS (*PFNKSDEVICEQUERYPOWER)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE device_to,
                                          DEVICE_POWER_STATE device_from,
                                          SYSTEM_POWER_STATE system_to,
                                          SYSTEM_POWER_STATE system_from, POWER_ACTION action);
typedef void (*PFNKSDEVICESETPOWER)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to,
                                    DEVICE_POWER_STATE from);

typedef struct _KSDEVICE_DISPATCH {
    PFNKSDEVICECREATE Add;
    PFNKSDEVICEPNPSTART Start;
    PFNKSDEVICE PostStart;
    PFNKSDEVICEIRP QueryStop;
    PFNKSDEVICEIRPVOID CancelStop;
    PFNKSDEVICEIRPVOID Stop;
    PFNKSDEVICEIRP QueryRemove;
    PFNKSDEVICEIRPVOID CancelRemove;
    PFNKSDEVICEIRPVOID Remove;
    PFNKSDEVICEQUERYCAPABILITIES QueryCapabilities;
    PFNKSDEVICEIRPVOID SurpriseRemoval;
    PFNKSDEVICEQUERYPOWER QueryPower;
    PFNKSDEVICESETPOWER SetPower;
    PFNKSDEVICEIRP QueryInterface;
} KSDEVICE_DISPATCH, *PKSDEVICE_DISPATCH;

typedef struct _KSDEVICE_DESCRIPTOR {
    const KSDEVICE_DISPATCH* Dispatch;
    ULONG FilterDescriptorsCount;
    const KSFILTER_DESCRIPTOR* const* FilterDescriptors;
    ULONG Version;
    ULONG Flags;
} KSDEVICE_DESCRIPTOR, *PKSDEVICE_DESCRIPTOR;

typedef PVOID KSOBJECT_BAG;

// Filters and pins; their records join with the filter and pin support.
struct _KSFILTER;
typedef struct _KSFILTER KSFILTER, *PKSFILTER;
struct _KSPIN;
typedef struct _KSPIN KSPIN, *PKSPIN;

// Pin states, in the order a graph walks through them.
typedef enum { KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN } KSSTATE, *PKSSTATE;

struct _KSDEVICE {
    const KSDEVICE_DESCRIPTOR* Descriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;
    PDEVICE_OBJECT FunctionalDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;
    BOOLEAN Started;
    SYSTEM_POWER_STATE SystemPowerState;
    DEVICE_POWER_STATE DevicePowerState;
};

// Registers the minidriver with the streaming class: the class takes over the driver object's
// dispatch and AddDevice, and creates a KSDEVICE from `descriptor` for every device added.
NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path,
                            const KSDEVICE_DESCRIPTOR* descriptor);

// ---------------------------------------------------------------------------------------------
// Automation: property, method and event requests and the tables that answer them.

// Every request names a set by GUID, an item of the set, and what to do with it.
typedef struct {
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
static_assert(sizeof(KSIDENTIFIER) == 24);
static_assert(offsetof(KSIDENTIFIER, Id) == 16 && offsetof(KSIDENTIFIER, Flags) == 20);

// A request addressed to one node of a filter's topology (with the TOPOLOGY flag).
typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;
typedef struct {
    KSMETHOD Method;
    ULONG NodeId;
    ULONG Reserved;
} KSM_NODE, *PKSM_NODE;
static_assert(sizeof(KSP_NODE) == 32 && offsetof(KSP_NODE, NodeId) == 24);
static_assert(sizeof(KSM_NODE) == 32 && offsetof(KSM_NODE, NodeId) == 24);

// What a property request asks for (KSPROPERTY.Flags).
constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_SETSUPPORT = 0x00000100;    // is the set there at all
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;  // which of get and set the item takes
constexpr ULONG KSPROPERTY_TYPE_RELATIONS = 0x00000400;
constexpr ULONG KSPROPERTY_TYPE_SERIALIZESET = 0x00000800;
constexpr ULONG KSPROPERTY_TYPE_UNSERIALIZESET = 0x00001000;
constexpr ULONG KSPROPERTY_TYPE_SERIALIZERAW = 0x00002000;
constexpr ULONG KSPROPERTY_TYPE_UNSERIALIZERAW = 0x00004000;
constexpr ULONG KSPROPERTY_TYPE_SERIALIZESIZE = 0x00008000;
constexpr ULONG KSPROPERTY_TYPE_DEFAULTVALUES = 0x00010000;
constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;  // the request is a KSP_NODE

// What a method does with its data buffer (KSMETHOD_ITEM.Flags and KSMETHOD.Flags).
constexpr ULONG KSMETHOD_TYPE_NONE = 0x00000000;
constexpr ULONG KSMETHOD_TYPE_READ = 0x00000001;  // the method fills the buffer
constexpr ULONG KSMETHOD_TYPE_SEND = 0x00000001;
constexpr ULONG KSMETHOD_TYPE_WRITE = 0x00000002;  // the method reads the buffer
constexpr ULONG KSMETHOD_TYPE_MODIFY = 0x00000003;
constexpr ULONG KSMETHOD_TYPE_SOURCE = 0x00000004;
constexpr ULONG KSMETHOD_TYPE_SETSUPPORT = 0x00000100;
constexpr ULONG KSMETHOD_TYPE_BASICSUPPORT = 0x00000200;
constexpr ULONG KSMETHOD_TYPE_TOPOLOGY = 0x10000000;  // the request is a KSM_NODE

// A property, method or support handler: the IRP, the request (a copy of the caller's, MinProperty
// or MinMethod bytes at least) and the data buffer (MinData bytes at least).
typedef NTSTATUS (*PFNKSHANDLER)(PIRP irp, PKSIDENTIFIER request, PVOID data);

// Value lists, fast-I/O items and events are not modelled; the tables carry their slots.
struct KSPROPERTY_VALUES;
struct KSFASTPROPERTY_ITEM;
struct KSFASTMETHOD_ITEM;
struct KSEVENT_SET;

typedef struct {
    ULONG PropertyId;
    PFNKSHANDLER GetPropertyHandler;  // nullptr: the property cannot be read
    ULONG MinProperty;                // request bytes at least (sizeof(KSPROPERTY) or more)
    ULONG MinData;                    // data bytes at least
    PFNKSHANDLER SetPropertyHandler;  // nullptr: the property cannot be written
    const KSPROPERTY_VALUES* Values;
    ULONG RelationsCount;
    const KSPROPERTY* Relations;
    PFNKSHANDLER SupportHandler;  // nullptr: basic support is answered from this item
    ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct {
    const GUID* Set;
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const KSFASTPROPERTY_ITEM* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

typedef struct {
    ULONG MethodId;
    PFNKSHANDLER MethodHandler;
    ULONG MinMethod;
    ULONG MinData;
    PFNKSHANDLER SupportHandler;
    ULONG Flags;  // KSMETHOD_TYPE_*
} KSMETHOD_ITEM, *PKSMETHOD_ITEM;

typedef struct {
    const GUID* Set;
    ULONG MethodsCount;
    const KSMETHOD_ITEM* MethodItem;
    ULONG FastIoCount;
    const KSFASTMETHOD_ITEM* FastIoTable;
} KSMETHOD_SET, *PKSMETHOD_SET;

// The sets of one object (filter, pin or node). The item sizes let a table carry items larger
// than the published ones; 0 means the published size.
typedef struct {
    ULONG PropertySetsCount;
    ULONG PropertyItemSize;
    const KSPROPERTY_SET* PropertySets;
    ULONG MethodSetsCount;
    ULONG MethodItemSize;
    const KSMETHOD_SET* MethodSets;
    ULONG EventSetsCount;
    ULONG EventItemSize;
    const KSEVENT_SET* EventSets;
    PVOID Alignment;
} KSAUTOMATION_TABLE, *PKSAUTOMATION_TABLE;

// One node of a filter's topology; the node id is its index in the filter's node table.
typedef struct {
    const KSAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} KSNODE_DESCRIPTOR, *PKSNODE_DESCRIPTOR;

// The answer to a basic-support request: a KSPROPERTY_DESCRIPTION, optionally followed by member
// lists, each under a KSPROPERTY_MEMBERSHEADER. A caller that gives only a ULONG gets AccessFlags.
typedef struct {
    ULONG AccessFlags;      // KSPROPERTY_TYPE_BASICSUPPORT with GET and/or SET
    ULONG DescriptionSize;  // this record and the member lists behind it
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
static_assert(offsetof(KSPROPERTY_DESCRIPTION, MembersListCount) == 32);

typedef struct {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

// The property type set of a description that says nothing about the value's type: the general
// set with the variant type VT_ILLEGAL.
constexpr GUID KSPROPTYPESETID_General = {
    0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr ULONG VT_ILLEGAL = 0xFFFF;

// Device-control codes of the requests. The request goes in Type3InputBuffer (InputBufferLength),
// the data in UserBuffer (OutputBufferLength), for a set as for a get.
constexpr ULONG IOCTL_KS_PROPERTY =
    CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_ENABLE_EVENT =
    CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_DISABLE_EVENT =
    CTL_CODE(FILE_DEVICE_KS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_METHOD = CTL_CODE(FILE_DEVICE_KS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(IOCTL_KS_PROPERTY == 0x002F0003 && IOCTL_KS_METHOD == 0x002F000F);

// While a handler runs, the IRP carries the set and the item that matched.
#define KSPROPERTY_SET_IRP_STORAGE(irp) ((irp)->Tail.Overlay.DriverContext[0])
#define KSMETHOD_SET_IRP_STORAGE(irp) ((irp)->Tail.Overlay.DriverContext[0])
#define KSPROPERTY_ITEM_IRP_STORAGE(irp) ((irp)->Tail.Overlay.DriverContext[3])
#define KSMETHOD_ITEM_IRP_STORAGE(irp) ((irp)->Tail.Overlay.DriverContext[3])

// Answer the property (or method) request of a device-control IRP from the given sets: lengths
// checked, the set and item found, the handler called. Sets IoStatus.Information; neither sets
// IoStatus.Status nor completes the IRP.
NTSTATUS KsPropertyHandler(PIRP irp, ULONG property_sets_count, const KSPROPERTY_SET* property_set);
NTSTATUS KsMethodHandler(PIRP irp, ULONG method_sets_count, const KSMETHOD_SET* method_set);
