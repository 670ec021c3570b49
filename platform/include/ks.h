// Kernel streaming (AVStream) as a minidriver sees it: the device descriptor and its dispatch
// table, the KSDEVICE record, driver initialisation, the automation tables (property and method
// sets) with the requests that reach them, and filter factories, filters and pins with their
// descriptors.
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

struct _KSFILTER;
typedef struct _KSFILTER KSFILTER, *PKSFILTER;
struct _KSPIN;
typedef struct _KSPIN KSPIN, *PKSPIN;
struct _KSFILTERFACTORY;
typedef struct _KSFILTERFACTORY KSFILTERFACTORY, *PKSFILTERFACTORY;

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

// ---------------------------------------------------------------------------------------------
// Data formats and ranges: what flows through a pin.

typedef union {
    struct {
        ULONG FormatSize;  // this record and whatever follows it
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATARANGE) == 64);

constexpr GUID KSDATAFORMAT_TYPE_STREAM = {
    0xE436EB83, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr GUID KSDATAFORMAT_SUBTYPE_NONE = {
    0xE436EB8E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Matches any major format, sub-format or specifier in a range.
constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// A pin's interface (how data moves) and medium (what carries it) are identifiers too.
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;
constexpr GUID KSINTERFACESETID_Standard = {
    0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr ULONG KSINTERFACE_STANDARD_STREAMING = 0;
constexpr GUID KSMEDIUMSETID_Standard = {
    0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;

typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT } KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;
typedef enum {
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

// What every pin of a pin factory is: a list of each kind, counted.
typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

// Allocator framing: what buffers a pin wants.
typedef struct {
    ULONG MinFrameSize;
    ULONG MaxFrameSize;
    ULONG Stepping;
} KS_FRAMING_RANGE, *PKS_FRAMING_RANGE;
typedef struct {
    KS_FRAMING_RANGE Range;
    ULONG InPlaceWeight;
    ULONG NotInPlaceWeight;
} KS_FRAMING_RANGE_WEIGHTED, *PKS_FRAMING_RANGE_WEIGHTED;
typedef struct {
    ULONG RatioNumerator;
    ULONG RatioDenominator;
    ULONG RatioConstantMargin;
} KS_COMPRESSION, *PKS_COMPRESSION;
typedef struct {
    GUID MemoryType;
    GUID BusType;
    ULONG MemoryFlags;
    ULONG BusFlags;
    ULONG Flags;
    ULONG Frames;
    union {
        ULONG FileAlignment;
        LONG FramePitch;
    };
    ULONG MemoryTypeWeight;
    KS_FRAMING_RANGE PhysicalRange;
    KS_FRAMING_RANGE_WEIGHTED FramingRange;
} KS_FRAMING_ITEM, *PKS_FRAMING_ITEM;
typedef struct {
    ULONG CountItems;
    ULONG PinFlags;
    KS_COMPRESSION OutputCompression;
    ULONG PinWeight;
    KS_FRAMING_ITEM FramingItem[1];
} KSALLOCATOR_FRAMING_EX, *PKSALLOCATOR_FRAMING_EX;
constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
constexpr GUID KSMEMORY_TYPE_KERNEL_NONPAGED = {
    0x4A6D5FC4, 0x7895, 0x11D1, {0xB0, 0x69, 0x00, 0xA0, 0xC9, 0x06, 0x28, 0x02}};

// ---------------------------------------------------------------------------------------------
// Filters, pins and filter factories.

typedef NTSTATUS (*PFNKSFILTERIRP)(PKSFILTER filter, PIRP irp);
typedef NTSTATUS (*PFNKSFILTERPROCESS)(PKSFILTER filter, struct _KSPROCESSPIN_INDEXENTRY* index);
typedef NTSTATUS (*PFNKSFILTERVOID)(PKSFILTER filter);

typedef struct {
    PFNKSFILTERIRP Create;
    PFNKSFILTERIRP Close;
    PFNKSFILTERPROCESS Process;
    PFNKSFILTERVOID Reset;
} KSFILTER_DISPATCH, *PKSFILTER_DISPATCH;

typedef NTSTATUS (*PFNKSPINIRP)(PKSPIN pin, PIRP irp);
typedef NTSTATUS (*PFNKSPIN)(PKSPIN pin);
typedef void (*PFNKSPINVOID)(PKSPIN pin);
typedef NTSTATUS (*PFNKSPINSETDATAFORMAT)(PKSPIN pin, PKSDATAFORMAT old_format,
                                          PVOID old_attribute_list, const KSDATARANGE* data_range,
                                          PVOID attribute_range);
typedef NTSTATUS (*PFNKSPINSETDEVICESTATE)(PKSPIN pin, KSSTATE to_state, KSSTATE from_state);
struct KSCLOCK_DISPATCH;
struct KSALLOCATOR_DISPATCH;

typedef struct {
    PFNKSPINIRP Create;
    PFNKSPINIRP Close;
    PFNKSPIN Process;
    PFNKSPINVOID Reset;
    PFNKSPINSETDATAFORMAT SetDataFormat;
    PFNKSPINSETDEVICESTATE SetDeviceState;
    PFNKSPIN Connect;
    PFNKSPINVOID Disconnect;
    const KSCLOCK_DISPATCH* Clock;
    const KSALLOCATOR_DISPATCH* Allocator;
} KSPIN_DISPATCH, *PKSPIN_DISPATCH;

// A pin-scoped property request (KSPROPSETID_Pin and the intersect handlers).
typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    union {
        ULONG Reserved;
        ULONG Flags;
    };
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32);

// Picks the data format for a connection from a caller's range and one of the pin's own; with a
// buffer size of 0 it answers the size it needs in *data_size (STATUS_BUFFER_OVERFLOW).
typedef NTSTATUS (*PFNKSINTERSECTHANDLEREX)(PVOID context, PIRP irp, PKSP_PIN pin,
                                            PKSDATARANGE caller_data_range,
                                            PKSDATARANGE descriptor_data_range,
                                            ULONG buffer_size, PVOID data, PULONG data_size);

typedef struct {
    const KSPIN_DISPATCH* Dispatch;
    const KSAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR PinDescriptor;
    ULONG Flags;
    ULONG InstancesPossible;
    ULONG InstancesNecessary;
    const KSALLOCATOR_FRAMING_EX* AllocatorFraming;
    PFNKSINTERSECTHANDLEREX IntersectHandler;
} KSPIN_DESCRIPTOR_EX, *PKSPIN_DESCRIPTOR_EX;

constexpr ULONG KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING = 0x00000002;
constexpr ULONG KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING = 0x00000010;
constexpr ULONG KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL = 0x00000020;
constexpr ULONG KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING = 0x00000040;
constexpr ULONG KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT = 0x00080000;
constexpr ULONG KSPIN_FLAG_FIXED_FORMAT = 0x00100000;
constexpr ULONG KSINSTANCE_INDETERMINATE = 0xFFFFFFFF;

// A connection of the topology: from a node's output pin to a node's input pin; KSFILTER_NODE
// stands for the filter itself, whose "node pins" are its pin factories.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;
constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;

typedef struct {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;

struct _KSFILTER_DESCRIPTOR {
    const KSFILTER_DISPATCH* Dispatch;
    const KSAUTOMATION_TABLE* AutomationTable;
    ULONG Version;
    ULONG Flags;
    const GUID* ReferenceGuid;
    ULONG PinDescriptorsCount;
    ULONG PinDescriptorSize;
    const KSPIN_DESCRIPTOR_EX* PinDescriptors;
    ULONG CategoriesCount;
    const GUID* Categories;
    ULONG NodeDescriptorsCount;
    ULONG NodeDescriptorSize;
    const KSNODE_DESCRIPTOR* NodeDescriptors;
    ULONG ConnectionsCount;
    const KSTOPOLOGY_CONNECTION* Connections;
    const KSCOMPONENTID* ComponentId;
};
typedef KSFILTER_DESCRIPTOR* PKSFILTER_DESCRIPTOR;
constexpr ULONG KSFILTER_DESCRIPTOR_VERSION = 0xFFFFFFFF;

// The objects as the minidriver sees them. The class keeps its own record behind each.
struct _KSFILTERFACTORY {
    const KSFILTER_DESCRIPTOR* FilterDescriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;
};

struct _KSFILTER {
    const KSFILTER_DESCRIPTOR* Descriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;  // the minidriver's; the filter's pins start with the same
};

struct _KSPIN {
    const KSPIN_DESCRIPTOR_EX* Descriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;  // the parent filter's Context until the minidriver changes it
    ULONG Id;       // the pin factory
    KSPIN_COMMUNICATION Communication;
    BOOLEAN ConnectionIsExternal;
    KSPIN_INTERFACE ConnectionInterface;
    KSPIN_MEDIUM ConnectionMedium;
    PKSDATAFORMAT ConnectionFormat;  // the format the pin was created with, in the class's pool
    KSPIN_DATAFLOW DataFlow;
    KSSTATE DeviceState;
};

// What a graph sends, after the pin-create name, to create a pin.
typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;
typedef struct {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
// The name under which a pin is created below a filter: "{146F1A80-...}", then the KSPIN_CONNECT
// and its KSDATAFORMAT.
constexpr GUID KSNAME_Pin = {
    0x146F1A80, 0x4791, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// A counted list, as list-valued properties answer: Size counts the header and the items.
typedef struct {
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

typedef void (*PFNKSFILTERFACTORYPOWER)(PKSFILTERFACTORY factory, DEVICE_POWER_STATE state);

// Creates a filter factory below the device's functional device object: a filter of `descriptor`
// is created by opening the device with the reference string (the descriptor's ReferenceGuid as
// text when `reference_string` is null). The factory registers a device interface of every
// category of the descriptor on the physical device object and enables them
// (KSCREATE_ITEM_... flags are not modelled).
NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT device_object, const KSFILTER_DESCRIPTOR* descriptor,
                               PWSTR reference_string, PVOID security_descriptor,
                               ULONG create_item_flags, PFNKSFILTERFACTORYPOWER sleep_callback,
                               PFNKSFILTERFACTORYPOWER wake_callback,
                               PKSFILTERFACTORY* filter_factory);
// Writes what a graph reads without creating a filter (pins, categories, the media of the
// descriptor) to the interfaces' registry keys. A null descriptor means the factory's own.
NTSTATUS KsFilterFactoryUpdateCacheData(PKSFILTERFACTORY filter_factory,
                                        const KSFILTER_DESCRIPTOR* filter_descriptor);
NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY filter_factory, BOOLEAN new_state);
PKSFILTERFACTORY KsDeviceGetFirstChildFilterFactory(PKSDEVICE device);

// The device of a filter factory, filter or pin.
PKSDEVICE KsGetDevice(PVOID object);
// The filter an IRP was sent to, or the parent filter of the pin it was sent to; the pin an IRP
// was sent to (nullptr for a filter's IRP). nullptr for an IRP to anything else.
PKSFILTER KsGetFilterFromIrp(PIRP irp);
PKSPIN KsGetPinFromIrp(PIRP irp);
PKSFILTER KsPinGetParentFilter(PKSPIN pin);
PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER filter);
// Pins of one pin factory that exist on the filter now.
ULONG KsFilterGetChildPinCount(PKSFILTER filter, ULONG pin_id);

// The filter's control mutex: held by the class while it calls the filter's property and method
// handlers, so that requests on one filter run one at a time.
void KsFilterAcquireControl(PKSFILTER filter);
void KsFilterReleaseControl(PKSFILTER filter);

// A table holding the sets of both; a set in both takes the items of both, b's item where an id
// is in both. The table lives in pool that goes with `bag` (or, with no bag, that the caller
// frees with ExFreePool).
NTSTATUS KsMergeAutomationTables(PKSAUTOMATION_TABLE* table_ab, const KSAUTOMATION_TABLE* table_a,
                                 const KSAUTOMATION_TABLE* table_b, KSOBJECT_BAG bag);

// Properties every filter answers from its descriptor.
constexpr GUID KSPROPSETID_Pin = {
    0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
typedef enum {
    KSPROPERTY_PIN_CINSTANCES = 0,          // KSP_PIN -> KSPIN_CINSTANCES
    KSPROPERTY_PIN_CTYPES = 1,              // KSPROPERTY -> ULONG
    KSPROPERTY_PIN_DATAFLOW = 2,            // KSP_PIN -> KSPIN_DATAFLOW
    KSPROPERTY_PIN_DATARANGES = 3,          // KSP_PIN -> KSMULTIPLE_ITEM of ranges
    KSPROPERTY_PIN_DATAINTERSECTION = 4,    // KSP_PIN + KSMULTIPLE_ITEM of ranges -> KSDATAFORMAT
    KSPROPERTY_PIN_INTERFACES = 5,          // KSP_PIN -> KSMULTIPLE_ITEM of KSPIN_INTERFACE
    KSPROPERTY_PIN_MEDIUMS = 6,             // KSP_PIN -> KSMULTIPLE_ITEM of KSPIN_MEDIUM
    KSPROPERTY_PIN_COMMUNICATION = 7,       // KSP_PIN -> KSPIN_COMMUNICATION
    KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
    KSPROPERTY_PIN_NECESSARYINSTANCES = 9,  // KSP_PIN -> ULONG
    KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
    KSPROPERTY_PIN_CATEGORY = 11,  // KSP_PIN -> GUID
    KSPROPERTY_PIN_NAME = 12,      // KSP_PIN -> text
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14,
} KSPROPERTY_PIN;
typedef struct {
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

constexpr GUID KSPROPSETID_Topology = {
    0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
typedef enum {
    KSPROPERTY_TOPOLOGY_CATEGORIES = 0,   // KSMULTIPLE_ITEM of GUID
    KSPROPERTY_TOPOLOGY_NODES = 1,        // KSMULTIPLE_ITEM of GUID (node types)
    KSPROPERTY_TOPOLOGY_CONNECTIONS = 2,  // KSMULTIPLE_ITEM of KSTOPOLOGY_CONNECTION
    KSPROPERTY_TOPOLOGY_NAME = 3,         // KSP_NODE -> text
} KSPROPERTY_TOPOLOGY;

constexpr GUID KSPROPSETID_General = {
    0x1464EDA5, 0x6A8F, 0x11D1, {0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr ULONG KSPROPERTY_GENERAL_COMPONENTID = 0;  // KSPROPERTY -> KSCOMPONENTID

// ---------------------------------------------------------------------------------------------
// Pin state and streaming.

// The connection set of a pin: its run state (get and set, a KSSTATE), and the framing its
// allocator wants (get, a KSALLOCATOR_FRAMING_EX from the pin descriptor). A set of the state
// walks the pin through every state in between (STOP -> ACQUIRE -> PAUSE -> RUN and back), calling
// the pin's SetDeviceState once per step; a refused step leaves the pin in the last state it
// reached.
constexpr GUID KSPROPSETID_Connection = {
    0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
typedef enum {
    KSPROPERTY_CONNECTION_STATE = 0,  // KSPROPERTY <-> KSSTATE
    KSPROPERTY_CONNECTION_PRIORITY = 1,
    KSPROPERTY_CONNECTION_DATAFORMAT = 2,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT = 4,
    KSPROPERTY_CONNECTION_ACQUIREORDERING = 5,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6,  // KSPROPERTY -> KSALLOCATOR_FRAMING_EX
    KSPROPERTY_CONNECTION_STARTAT = 7,
} KSPROPERTY_CONNECTION;

// Frames travel in stream requests: IOCTL_KS_READ_STREAM on an output pin gives the pin empty
// frames (one KSSTREAM_HEADER each, an array of them in UserBuffer, METHOD_NEITHER); the request
// completes once every one of its frames has been filled or ejected, with DataUsed set in each
// header and Information the size of the headers.
constexpr ULONG IOCTL_KS_WRITE_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_KS_READ_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS);
static_assert(IOCTL_KS_READ_STREAM == 0x002F4017);

typedef struct {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;

typedef struct {
    ULONG Size;  // of this header (and whatever the format appends)
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;  // bytes the frame can hold
    ULONG DataUsed;     // bytes it holds
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
static_assert(sizeof(KSSTREAM_HEADER) == 56);
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT = 0x00000001;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY = 0x00000004;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

// Where a stream pointer stands in its frame: the next byte, the bytes left from there, and the
// frame's size.
typedef struct {
    PUCHAR Data;
    ULONG Count;
    ULONG Remaining;
} KSSTREAM_POINTER_OFFSET, *PKSSTREAM_POINTER_OFFSET;

// A pin's view of one frame of its queue. The leading edge is the pointer at the oldest frame not
// yet filled; a locked pointer's frame stays put (and its data addressable) until it is unlocked.
typedef struct _KSSTREAM_POINTER {
    PVOID Context;
    PKSPIN Pin;
    PKSSTREAM_HEADER StreamHeader;
    PKSSTREAM_POINTER_OFFSET Offset;  // OffsetIn on an input pin, OffsetOut on an output pin
    KSSTREAM_POINTER_OFFSET OffsetIn;
    KSSTREAM_POINTER_OFFSET OffsetOut;
} KSSTREAM_POINTER, *PKSSTREAM_POINTER;

typedef enum {
    KSSTREAM_POINTER_STATE_UNLOCKED = 0,
    KSSTREAM_POINTER_STATE_LOCKED = 1,
} KSSTREAM_POINTER_STATE;

// The leading-edge stream pointer of `pin`'s queue in the asked state, or none when no frame is
// queued (or the pointer could not be locked). Any IRQL up to DISPATCH_LEVEL.
PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state);
// Advances the locked pointer by the bytes used in and out of its frame, and unlocks it. The frame
// completes when `eject` is TRUE or when its output space is used up (DataUsed = bytes written);
// the pointer then moves to the next frame. Advancing past the frame's remaining space is
// STATUS_INVALID_PARAMETER and changes nothing but the unlock.
NTSTATUS KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER pointer, ULONG in_used,
                                                ULONG out_used, BOOLEAN eject);
// Unlocks the pointer, completing its frame when `eject` is TRUE.
void KsStreamPointerUnlock(PKSSTREAM_POINTER pointer, BOOLEAN eject);
