// Kernel streaming (AVStream) as a minidriver sees it: the device descriptor and its dispatch
// table, the KSDEVICE record, and driver initialisation. Filters, pins and automation tables join
// as the driver grows into them.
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
