// The device frame: driver entry, the Plug and Play routines of the device dispatch table, the
// registry configuration and the published identity of the receiver.
#pragma once

#include "ks.h"
#include "ntddk.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

NTSTATUS DeviceAdd(PKSDEVICE device);
NTSTATUS DeviceStart(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translated_resources,
                     PCM_RESOURCE_LIST untranslated_resources);
void DeviceRemove(PKSDEVICE device, PIRP irp);
void DeviceSurpriseRemoval(PKSDEVICE device, PIRP irp);

// Power (power.cpp): the query never refuses; the set powers the receiver down on the way out of
// D0 (stopping a paused stream first, under StreamStateLock) and up, re-initialised and tuned
// again, on the way back.
NTSTATUS DeviceQueryPower(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to,
                          DEVICE_POWER_STATE from, SYSTEM_POWER_STATE system_to,
                          SYSTEM_POWER_STATE system_from, POWER_ACTION action);
void DeviceSetPower(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);

// The receiver's programming (power.cpp). ProgramTune programs the `parts` of a tune to the stored
// Frequency and Bandwidth (TuneParts: the tuner, the demodulators' tune sequence, or both), after
// doing over whatever power-up a failed transfer left undone; a tune whose transfers did not all
// go through stays pending, and the next one programs every part. A request that changes nothing
// still programs while ProgrammingPending. NoteDemodulatorStart leaves a restart
// pending when an I2C command failed since `failures_before` (DeviceContext.I2cFailures), for a
// Start whose demodulators did not start whole.
struct DeviceContext;
enum TuneParts : ULONG {
    TUNE_TUNER = 1,     // the tuner alone, at the stored Frequency
    TUNE_SEQUENCE = 2,  // the demodulators' tune sequence, which programs the tuner again itself
};
void ProgramTune(PKSDEVICE device, ULONG parts);
BOOLEAN ProgrammingPending(const DeviceContext* context);
void NoteDemodulatorStart(PKSDEVICE device, LONG failures_before);

// The tuning defaults every Start begins with; other fields stay as they are.
void LoadDefaults(PKSDEVICE device);

// Reads "Region", "FrequencyMapping" and the frequency map from the registry into the device
// record; a value that is missing or not a REG_DWORD leaves 0.
void ReadRegistryConfiguration(PKSDEVICE device);

// The receiver's identity as its USB descriptors give it: vendor and product id and the low bytes
// of the first twelve code units of the serial number, 0 past the end of the string.
constexpr ULONG SERIAL_IDENTITY_CHARACTERS = 12;
struct SerialIdentity {
    USHORT IdVendor;
    USHORT IdProduct;
    UCHAR SerialCharacters[SERIAL_IDENTITY_CHARACTERS];
};
NTSTATUS ReadSerialIdentity(PKSDEVICE device, SerialIdentity* identity);

// Writes the identity under the receiver-component interface key, subkey "Capabilities", for
// applications to read without opening the device. Any failure just skips it.
void RegisterCapabilities(PKSDEVICE device);

// A request the driver accepts without doing anything. One template serves every KS callback
// signature it fills (device routines, pin Create/Close/Process, property setters).
template <typename... Arguments>
NTSTATUS SucceedRequest(Arguments...) {
    return STATUS_SUCCESS;
}

// A notification the driver has nothing to do for.
void IgnoreRequest(PKSDEVICE device, PIRP irp);

// The driver's debug-message routine. Prints nothing: the places that call it mark the failures a
// debugger would want to see.
inline void DebugTrace(PKSDEVICE, PCSTR, ULONG) {}
