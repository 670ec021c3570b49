// The BDA filter: its descriptor tables (pins, nodes, connections, automation, the BDA template),
// the filter's Create and Close, the change-sync and topology methods, and the property handlers
// of the tuner, demodulator and PID-filter nodes and of the private property set.
//
// A graph reaches the handlers with property requests on the filter or on one of its pins; node
// properties carry the node in a KSP_NODE. Every handler finds its receiver with
// DeviceOfRequest.
#pragma once

#include "bdasup.h"
#include "ks.h"
#include "ntddk.h"

// The filter as the factory publishes it, and the BDA template built on it.
extern const KSFILTER_DESCRIPTOR FilterDescriptor;
extern const BDA_FILTER_TEMPLATE BdaFilterTemplate;

// Creates the filter factory of a started receiver (the last steps of Start).
NTSTATUS CreateFilterFactory(PKSDEVICE device);

// The receiver a request is about: the device of the pin the request was sent to, or, for a
// request sent to the filter, the filter's. nullptr when neither exists or the receiver has no
// DeviceContext (a handler then answers STATUS_DEVICE_NOT_CONNECTED).
PKSDEVICE DeviceOfRequest(PIRP irp);

// Filter dispatch.
NTSTATUS FilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS FilterClose(PKSFILTER filter, PIRP irp);

// Methods of the filter.
NTSTATUS StartChanges(PIRP irp, PKSIDENTIFIER method, PVOID data);
NTSTATUS CheckChanges(PIRP irp, PKSIDENTIFIER method, PVOID data);
NTSTATUS CommitChanges(PIRP irp, PKSIDENTIFIER method, PVOID data);
NTSTATUS GetChangeState(PIRP irp, PKSIDENTIFIER method, PVOID data);
NTSTATUS CreateTopology(PIRP irp, PKSIDENTIFIER method, PVOID data);

// Tuner node: frequency filter. The scan redirect: a request less than this far from the
// frequency of the last lock, but not that frequency, tunes the parking frequency instead.
constexpr ULONG SCAN_REDIRECT_WINDOW = 500;      // kHz
constexpr ULONG PARKING_FREQUENCY = 124530;      // kHz
NTSTATUS GetFrequency(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetFrequency(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetFrequencyMultiplier(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetFrequencyMultiplier(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetBandwidth(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetBandwidth(PIRP irp, PKSIDENTIFIER property, PVOID data);

// Tuner and demodulator nodes: signal statistics.
NTSTATUS GetSignalStrength(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetSignalQuality(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetSignalPresent(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetSignalLocked(PIRP irp, PKSIDENTIFIER property, PVOID data);

// Demodulator node: transmission parameters.
NTSTATUS GetModulationType(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetModulationType(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetFecType(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetFecType(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetInnerFecRate(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetInnerFecRate(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetOuterFecRate(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetOuterFecRate(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetSpectralInversion(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetSpectralInversion(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetGuardInterval(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetGuardInterval(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetTransmissionMode(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetTransmissionMode(PIRP irp, PKSIDENTIFIER property, PVOID data);

// PID-filter node.
NTSTATUS MapPids(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS UnmapPids(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS ListPids(PIRP irp, PKSIDENTIFIER property, PVOID data);

// The private property set of the filter, for the maker's own application. The data layouts are
// an external interface: little-endian, sizes fixed.
constexpr GUID KSPROPSETID_TunerPrivate = {
    0xC65C4F2A, 0xCE18, 0x4E4B, {0x9E, 0x81, 0x2C, 0xFE, 0xBF, 0xE1, 0x2F, 0x65}};
typedef enum {
    KSPROPERTY_TUNERPRIVATE_BRIDGE_STATUS = 0,    // get, 32 bytes
    KSPROPERTY_TUNERPRIVATE_DEVICE_STATUS = 1,    // get, 64 bytes
    KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER = 2,   // get and set, 8 bytes
    KSPROPERTY_TUNERPRIVATE_PID_LIST = 3,         // set, 132 bytes
    KSPROPERTY_TUNERPRIVATE_LAST_CHANNEL = 4,     // get, 24 bytes
    KSPROPERTY_TUNERPRIVATE_REGION_MAPPING = 5,   // set, 4 bytes
    KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE = 6,      // get and set, 8 bytes
} KSPROPERTY_TUNERPRIVATE;
// The receiver's EEPROM on the I2C bus (8-bit address); byte addresses are 16 bits, high first.
constexpr UCHAR EEPROM_ADDRESS = 0xA2;

NTSTATUS GetBridgeStatus(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetDeviceStatus(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetDemodRegister(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetDemodRegister(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetPidList(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetLastChannel(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetRegionMapping(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS GetEepromByte(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS SetEepromByte(PIRP irp, PKSIDENTIFIER property, PVOID data);
