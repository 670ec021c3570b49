// The kernel and I/O manager services a driver calls: pool and lookaside lists, IRQL and spin
// locks, dispatcher events and waits, processor stalls, IRPs and their stack locations, device
// objects, the registry and device interfaces.
//
// Our own definitions of the published names. Records a driver embeds in its own memory (KEVENT,
// KSPIN_LOCK, NPAGED_LOOKASIDE_LIST, LIST_ENTRY) are plain structs; the platform keeps whatever
// else it needs on its side.
#pragma once

#include "ntdef.h"

// ---------------------------------------------------------------------------------------------
// IRQL
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);

// ---------------------------------------------------------------------------------------------
// Pool
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// Pool tags are four characters stored little-endian, so that they read in order in a dump.
constexpr ULONG MakePoolTag(const char (&text)[5]) {
    return (ULONG)(UCHAR)text[0] | (ULONG)(UCHAR)text[1] << 8 | (ULONG)(UCHAR)text[2] << 16 |
           (ULONG)(UCHAR)text[3] << 24;
}

// Marks the routine it opens as pageable code: reached above APC_LEVEL it would fault on a page
// that is out, so the verifier notes it there.
void PlatformCheckPagedCode(const char* routine);
#define PAGED_CODE() PlatformCheckPagedCode(__func__)

// ---------------------------------------------------------------------------------------------
// Interlocked operations on a LONG: atomic, and each a full barrier, as on the real system.
// ReadAcquire and WriteRelease (and their byte forms) are the lighter reads and writes that
// order what follows (or what came before) and nothing more. The compiler's atomic builtins stand in for the processor's
// locked instructions; the driver uses only these names.
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Stores `exchange` if *destination holds `comparand`; returns what *destination held before.
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
// Both return the new value.
inline LONG InterlockedIncrement(LONG volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG ReadAcquire(LONG const volatile* source) {
    return __atomic_load_n(source, __ATOMIC_ACQUIRE);
}
inline void WriteRelease(LONG volatile* destination, LONG value) {
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
// The same for a byte flag.
inline UCHAR ReadUCharAcquire(UCHAR const volatile* source) {
    return __atomic_load_n(source, __ATOMIC_ACQUIRE);
}
inline void WriteUCharRelease(UCHAR volatile* destination, UCHAR value) {
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
// The same for a pointer.
inline PVOID ReadPointerAcquire(PVOID const volatile* source) {
    return __atomic_load_n(source, __ATOMIC_ACQUIRE);
}
inline void WritePointerRelease(PVOID volatile* destination, PVOID value) {
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------------------------
// Spin locks
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Raises to DISPATCH_LEVEL and takes the lock; the previous IRQL goes to *old_irql.
void KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock, PKIRQL old_irql);
#define KeAcquireSpinLock(lock, old_irql) KeAcquireSpinLockRaiseToDpc((lock), (old_irql))
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);

// ---------------------------------------------------------------------------------------------
// Lookaside lists: fixed-size blocks recycled through a short free list, backed by the pool.
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag);
typedef void (*PFREE_FUNCTION)(PVOID buffer);

typedef struct _SLIST_ENTRY {
    struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;

typedef struct _NPAGED_LOOKASIDE_LIST {
    SLIST_ENTRY ListHead;  // free blocks
    USHORT Depth;          // how many free blocks are kept at most
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    KSPIN_LOCK Lock;
    USHORT FreeCount;    // blocks now on ListHead
    USHORT Initialized;  // guards use before initialisation or after deletion
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry);

// ---------------------------------------------------------------------------------------------
// Dispatcher objects and waits
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, Suspended = 5, UserRequest = 6 } KWAIT_REASON;
typedef CHAR KPROCESSOR_MODE;
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;
typedef LONG KPRIORITY;
constexpr KPRIORITY IO_NO_INCREMENT = 0;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;  // 0 notification event, 1 synchronization event, 2 mutex
    UCHAR Initialized;
    UCHAR Reserved[2];
    volatile LONG SignalState;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
// A kernel mutex: a dispatcher object that one thread owns at a time. The owner may acquire it
// again (each acquisition wants its release); the wait for it is a wait like any other. SignalState
// is 1 while nobody owns it and 1 - n while its owner holds n acquisitions. The release of the
// last acquisition hands the mutex to the thread that has waited longest, so a thread that
// releases and asks again at once queues behind the others. Releasing a mutex the caller does not
// own, and returning to the system while holding one, are verifier findings.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY WaitListHead;         // the waiting threads in arrival order (the system's)
    volatile ULONG_PTR OwnerThread;  // a token of the owning thread, 0 while free
    BOOLEAN Abandoned;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

// `level` is kept by Windows for its lock-order checks; nothing here uses it.
void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
// Gives up one acquisition; returns the signal state before. `wait` (a wait follows at once) does
// not change anything here.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

// Waits for an event or a mutex (acquiring the mutex). A negative timeout is relative, in 100 ns
// units; a zero timeout polls; no timeout waits for ever. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
// Waiting with a timeout other than zero is allowed only at or below APC_LEVEL.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON wait_reason, KPROCESSOR_MODE wait_mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);

// Puts the calling thread to sleep for `interval` (negative: relative, in 100 ns units; positive:
// absolute), as a timed wait does; returns STATUS_SUCCESS. Only up to APC_LEVEL.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE wait_mode, BOOLEAN alertable,
                                PLARGE_INTEGER interval);
// Busy-waits the given number of microseconds in the calling thread, holding its processor: for
// a few microseconds at a time (the system's guidance is under 50); a longer wait at or below
// APC_LEVEL sleeps with KeDelayExecutionThread.
void KeStallExecutionProcessor(ULONG microseconds);
// 100 ns units since the machine started.
ULONGLONG KeQueryInterruptTime();

// ---------------------------------------------------------------------------------------------
// Device and driver objects, IRPs
struct _IRP;
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT* device_object, struct _IRP* irp);
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(struct _DEVICE_OBJECT* device_object, struct _IRP* irp,
                                           PVOID context);
typedef void (*PDRIVER_CANCEL)(struct _DEVICE_OBJECT* device_object, struct _IRP* irp);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* driver_object,
                                       struct _DEVICE_OBJECT* physical_device_object);
typedef void (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* driver_object);

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1b;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// Stack location control flags: when a completion routine runs.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
} POWER_ACTION;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG Removable : 1;
    ULONG UniqueID : 1;  // the bus's instance id is unique in the system (a serial number)
    ULONG SurpriseRemovalOK : 1;
    ULONG Reserved : 29;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// What IRP_MN_QUERY_ID asks the bus driver for. The answer, in IoStatus.Information, is a string
// of WCHARs in paged pool that the asker frees; hardware and compatible ids are a list of strings,
// each with its zero, ended by an empty one.
typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,     // bus\device, e.g. USB\VID_1209&PID_0001
    BusQueryHardwareIDs = 1,  // most specific first
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,  // tells the device apart from others with the same device id
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE,
    *PBUS_QUERY_ID_TYPE;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

// An open instance of a device or of an object below it (a filter, a pin). The I/O manager fills
// in the name and the related file object before IRP_MJ_CREATE; the driver that answers the create
// keeps its own record in FsContext.
typedef struct _FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;
    PVOID FsContext;
    PVOID FsContext2;
    struct _FILE_OBJECT* RelatedFileObject;
    UNICODE_STRING FileName;
} FILE_OBJECT, *PFILE_OBJECT;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    struct _DEVICE_OBJECT* DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    SHORT Type;
    USHORT Size;
    ULONG Flags;  // how the I/O manager finishes it (see IoBuildDeviceIoControlRequest)
    PVOID MdlAddress;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;  // StackCount + 1 while the originator holds it
    volatile BOOLEAN Cancel;
    KIRQL CancelIrql;
    volatile PDRIVER_CANCEL CancelRoutine;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PVOID UserBuffer;
    struct {
        struct {
            LIST_ENTRY ListEntry;  // for the current owner's queue
            PIO_STACK_LOCATION CurrentStackLocation;
            PVOID DriverContext[4];
        } Overlay;
    } Tail;
    IO_STACK_LOCATION Stack[1];  // StackCount locations follow the header
} IRP, *PIRP;

typedef struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* AttachedDevice;  // the device object layered above this one
    struct _DEVICE_OBJECT* LowerDevice;     // the device object this one is attached to
    PVOID DeviceExtension;
    ULONG Flags;
    CHAR StackSize;
    PVOID PlatformContext;  // the platform's own record of this device object
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID DriverStart;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PVOID PlatformContext;
} DRIVER_OBJECT, *PDRIVER_OBJECT;

#define CTL_CODE(device_type, function, method, access) \
    (((device_type) << 16) | ((access) << 14) | ((function) << 2) | (method))
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;

PIRP IoAllocateIrp(CHAR stack_size, BOOLEAN charge_quota);
void IoFreeIrp(PIRP irp);
// Builds an IRP for `device_object` whose next stack location carries the control code. When the
// IRP is finally completed, the I/O manager copies its status to *io_status_block, signals `event`
// and frees the IRP.
PIRP IoBuildDeviceIoControlRequest(ULONG io_control_code, PDEVICE_OBJECT device_object,
                                   PVOID input_buffer, ULONG input_buffer_length,
                                   PVOID output_buffer, ULONG output_buffer_length,
                                   BOOLEAN internal_device_io_control, PKEVENT event,
                                   PIO_STATUS_BLOCK io_status_block);
NTSTATUS IofCallDriver(PDEVICE_OBJECT device_object, PIRP irp);
void IofCompleteRequest(PIRP irp, KPRIORITY priority_boost);
BOOLEAN IoCancelIrp(PIRP irp);
#define IoCallDriver(device_object, irp) IofCallDriver((device_object), (irp))
#define IoCompleteRequest(irp, boost) IofCompleteRequest((irp), (boost))

void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Atomically swaps the IRP's cancel routine and returns the previous one.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancel_routine);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
// The next location takes the current one's parameters, without its completion routine.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}
inline void IoMarkIrpPending(PIRP irp) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                                   BOOLEAN invoke_on_cancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invoke_on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invoke_on_error) next->Control |= SL_INVOKE_ON_ERROR;
    if (invoke_on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// ---------------------------------------------------------------------------------------------
// Power: the power manager's calls for a driver's power IRPs.
//
// A system power IRP (Parameters.Power.Type SystemPowerState) reaches the top of every started
// device's stack from the power manager; the device's power policy owner turns it into device
// power IRPs with PoRequestPowerIrp. IRP_MJ_POWER dispatch routines pass an IRP on with
// PoCallDriver and tell the power manager a device's new state with PoSetPowerState.
typedef void (*PREQUEST_POWER_COMPLETE)(struct _DEVICE_OBJECT* device_object, UCHAR minor_function,
                                        POWER_STATE power_state, PVOID context,
                                        PIO_STATUS_BLOCK io_status);
// Sends a new IRP_MJ_POWER `minor_function` (IRP_MN_QUERY_POWER or IRP_MN_SET_POWER of the
// device state in `power_state`) to the top of the stack whose physical device object is
// `device_object`. Returns STATUS_PENDING; `completion_function` is called when the IRP is done,
// and the IRP is freed after it (*irp, when asked for, is valid only until then).
NTSTATUS PoRequestPowerIrp(struct _DEVICE_OBJECT* device_object, UCHAR minor_function,
                           POWER_STATE power_state, PREQUEST_POWER_COMPLETE completion_function,
                           PVOID context, struct _IRP** irp);
NTSTATUS PoCallDriver(struct _DEVICE_OBJECT* device_object, struct _IRP* irp);
// The next power IRP of the device may come. Power IRPs of one device come one at a time here
// anyway; kept for the drivers that call it.
void PoStartNextPowerIrp(struct _IRP* irp);
// Records the device's new power state with the power manager; returns the previous one.
POWER_STATE PoSetPowerState(struct _DEVICE_OBJECT* device_object, POWER_STATE_TYPE type,
                            POWER_STATE state);

// Creates an unnamed device object with `extension_size` bytes of zeroed extension.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver_object, ULONG extension_size,
                        PUNICODE_STRING device_name, ULONG device_type, ULONG characteristics,
                        BOOLEAN exclusive, PDEVICE_OBJECT* device_object);
void IoDeleteDevice(PDEVICE_OBJECT device_object);
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);
constexpr ULONG FILE_DEVICE_KS = 0x0000002f;
constexpr ULONG FILE_DEVICE_USB = 0x00000022;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;

// ---------------------------------------------------------------------------------------------
// Pageable sections: the image is always resident here, but the lock must be balanced.
PVOID MmLockPagableDataSection(PVOID address_within_section);
void MmUnlockPagableImageSection(PVOID image_section_handle);

// ---------------------------------------------------------------------------------------------
// Registry
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;

constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
constexpr ULONG RTL_REGISTRY_SERVICES = 1;
constexpr ULONG RTL_REGISTRY_CONTROL = 2;
constexpr ULONG RTL_REGISTRY_WINDOWS_NT = 3;
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;
constexpr ULONG RTL_REGISTRY_USER = 5;
constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;  // Path is a key handle
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

typedef NTSTATUS (*PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR value_name, ULONG value_type,
                                                PVOID value_data, ULONG value_length, PVOID context,
                                                PVOID entry_context);

typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

NTSTATUS RtlQueryRegistryValues(ULONG relative_to, PCWSTR path,
                                PRTL_QUERY_REGISTRY_TABLE query_table, PVOID context,
                                PVOID environment);
NTSTATUS RtlWriteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name, ULONG value_type,
                               PVOID value_data, ULONG value_length);

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
constexpr ULONG REG_OPTION_NON_VOLATILE = 0x00000000;
constexpr ULONG REG_OPTION_VOLATILE = 0x00000001;
constexpr ULONG REG_CREATED_NEW_KEY = 0x00000001;
constexpr ULONG REG_OPENED_EXISTING_KEY = 0x00000002;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name,
                                       ULONG flags, HANDLE root, PVOID security_descriptor) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security_descriptor;
    attributes->SecurityQualityOfService = nullptr;
}

NTSTATUS ZwCreateKey(PHANDLE key_handle, ACCESS_MASK desired_access,
                     POBJECT_ATTRIBUTES object_attributes, ULONG title_index,
                     PUNICODE_STRING class_name, ULONG create_options, PULONG disposition);
NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access,
                   POBJECT_ATTRIBUTES object_attributes);
NTSTATUS ZwClose(HANDLE handle);
NTSTATUS ZwSetValueKey(HANDLE key_handle, PUNICODE_STRING value_name, ULONG title_index, ULONG type,
                       PVOID data, ULONG data_size);

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
NTSTATUS ZwQueryValueKey(HANDLE key_handle, PUNICODE_STRING value_name,
                         KEY_VALUE_INFORMATION_CLASS information_class, PVOID key_value_information,
                         ULONG length, PULONG result_length);

// ---------------------------------------------------------------------------------------------
// Device interfaces
constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 0x00000001;

// Returns, in pool the caller frees with ExFreePool, a list of zero-terminated symbolic links
// ended by an empty string.
NTSTATUS IoGetDeviceInterfaces(const GUID* interface_class_guid,
                               PDEVICE_OBJECT physical_device_object, ULONG flags,
                               PZZWSTR* symbolic_link_list);
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING symbolic_link_name,
                                          ACCESS_MASK desired_access, PHANDLE device_interface_key);
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physical_device_object,
                                   const GUID* interface_class_guid,
                                   PUNICODE_STRING reference_string,
                                   PUNICODE_STRING symbolic_link_name);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolic_link_name, BOOLEAN enable);
