// Driver entry: registers the device descriptor with the streaming class. The filter factory is
// not listed here; Start creates it once the receiver is up.
#include "device/device.h"
#include "tuner/tuner.h"

extern const KSDEVICE_DESCRIPTOR DriverDeviceDescriptor;
extern const KSDEVICE_DISPATCH DeviceDispatchTable;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    if (driver_object == nullptr) return STATUS_INVALID_PARAMETER;
    TunerTableReset();  // a fresh load starts without tuners
    return KsInitializeDriver(driver_object, registry_path, &DriverDeviceDescriptor);
}

const KSDEVICE_DISPATCH DeviceDispatchTable = {
    DeviceAdd,                                              // Add
    DeviceStart,                                            // Start
    SucceedRequest<PKSDEVICE>,                              // PostStart
    SucceedRequest<PKSDEVICE, PIRP>,                        // QueryStop
    IgnoreRequest,                                          // CancelStop
    IgnoreRequest,                                          // Stop
    SucceedRequest<PKSDEVICE, PIRP>,                        // QueryRemove
    IgnoreRequest,                                          // CancelRemove
    DeviceRemove,                                           // Remove
    SucceedRequest<PKSDEVICE, PIRP, PDEVICE_CAPABILITIES>,  // QueryCapabilities: as the bus says
    DeviceSurpriseRemoval,                                  // SurpriseRemoval
    DeviceQueryPower,                                       // QueryPower
    DeviceSetPower,                                         // SetPower
    nullptr,  // QueryInterface
};

const KSDEVICE_DESCRIPTOR DriverDeviceDescriptor = {
    &DeviceDispatchTable,  // Dispatch
    0,                     // FilterDescriptorsCount
    nullptr,               // FilterDescriptors
    0,                     // Version
    0,                     // Flags
};
