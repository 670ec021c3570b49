// The tuner node's frequency filter: frequency, multiplier and bandwidth, each read and written
// as one ULONG. A write takes effect before the request completes.
//
// While the region map applies (RegionMappingEnabled 1), a frequency write goes through two rules
// of the receiver's own: the region's substitution triples from the registry, and the scan
// redirect, which parks the tuner when a scan steps a few hundred kHz away from the multiplex it
// has just found, so that one multiplex is not reported at several neighbouring frequencies.
//
// Every handler answers STATUS_SUCCESS once it has found its receiver: what the hardware did is
// not the caller's to know, and no value is out of range (the bandwidth has its fallbacks).
#include "bdatypes.h"
#include "demod/demod.h"
#include "device/device.h"
#include "device/device_context.h"
#include "filter/filter.h"
#include "filter/node_property.h"
#include "tuner/tuner.h"

namespace {

constexpr ULONG MAP_TRIPLE_VALUES = 3;
constexpr ULONG MAP_TRIPLE_CAPACITY = MAP_VALUE_CAPACITY / MAP_TRIPLE_VALUES;
// A triple: the frequency asked for, the frequency tuned instead, the bandwidth (MHz).
constexpr ULONG MAP_REQUESTED = 0;
constexpr ULONG MAP_TUNED = 1;
constexpr ULONG MAP_BANDWIDTH = 2;

// Bandwidths the demodulator takes as they are, and the fallback of any other value where the
// region has no map: 7 MHz below the UHF band, 8 MHz from there on.
constexpr ULONG BANDWIDTH_6_MHZ = 6;
constexpr ULONG BANDWIDTH_7_MHZ = 7;
constexpr ULONG BANDWIDTH_8_MHZ = 8;
constexpr ULONG UHF_BAND_START = 300000;  // kHz
// Regions whose bandwidth fallback comes from the map.
constexpr ULONG REGION_MAPPED_A = 1;
constexpr ULONG REGION_MAPPED_B = 2;

bool IsUnset(ULONG value) {
    return value == static_cast<ULONG>(BDA_FREQUENCY_NOT_SET) ||
           value == static_cast<ULONG>(BDA_FREQUENCY_NOT_DEFINED);
}

// The triple whose requested frequency is `frequency`, first match; MAP_TRIPLE_CAPACITY when
// none. A trailing incomplete triple is not searched.
ULONG FindTriple(const DeviceContext* context, ULONG frequency) {
    ULONG triples = context->FrequencyMapCount / MAP_TRIPLE_VALUES;
    if (triples > MAP_TRIPLE_CAPACITY) triples = MAP_TRIPLE_CAPACITY;
    for (ULONG i = 0; i < triples; ++i) {
        if (context->FrequencyMap[i * MAP_TRIPLE_VALUES + MAP_REQUESTED] == frequency) return i;
    }
    return MAP_TRIPLE_CAPACITY;
}

// The scan redirect for a frequency that differs from the one tuned: near the last lock, but not
// on it, gives the parking frequency; anything else forgets the lock. The distances are signed
// 32-bit differences.
ULONG RedirectNearLock(DeviceContext* context, ULONG frequency) {
    const ULONG locked = context->LockedFrequency;
    const LONG below = static_cast<LONG>(locked - frequency);
    const LONG above = static_cast<LONG>(frequency - locked);
    const LONG window = static_cast<LONG>(SCAN_REDIRECT_WINDOW);
    if (below >= window || above >= window || frequency == locked) {
        context->LockedFrequency = 0;
        return frequency;
    }
    return PARKING_FREQUENCY;
}

ULONG BandwidthFallback(const DeviceContext* context) {
    if (context->Region == REGION_MAPPED_A || context->Region == REGION_MAPPED_B) {
        // Every frequency write sets the index; with no match it is 0, the first triple.
        const ULONG index = context->CurrentMapIndex;
        if (index >= MAP_TRIPLE_CAPACITY) return 0;
        return context->FrequencyMap[index * MAP_TRIPLE_VALUES + MAP_BANDWIDTH];
    }
    return context->Frequency < UHF_BAND_START ? BANDWIDTH_7_MHZ : BANDWIDTH_8_MHZ;
}

}  // namespace

NTSTATUS GetFrequency(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerStoredValue(irp, data, &DeviceContext::Frequency);
}

NTSTATUS SetFrequency(PIRP irp, PKSIDENTIFIER, PVOID data) {
    irp->IoStatus.Information = 0;
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    ULONG frequency = PropertyValue(data);
    if (IsUnset(frequency)) return STATUS_SUCCESS;

    DeviceContext* context = GetDeviceContext(device);
    TuningLock lock(context);
    context->CurrentMapIndex = 0;
    if (context->RegionMappingEnabled == 1) {
        const ULONG triple = FindTriple(context, frequency);
        if (triple < MAP_TRIPLE_CAPACITY) {
            frequency = context->FrequencyMap[triple * MAP_TRIPLE_VALUES + MAP_TUNED];
            context->CurrentMapIndex = triple;
        }
        if (frequency != context->Frequency) frequency = RedirectNearLock(context, frequency);
    }
    if (frequency != context->Frequency || ProgrammingPending(context)) {
        context->Frequency = frequency;
        ProgramTune(device, TUNE_TUNER | TUNE_SEQUENCE);
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetFrequencyMultiplier(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerStoredValue(irp, data, &DeviceContext::FrequencyMultiplier);
}

NTSTATUS SetFrequencyMultiplier(PIRP irp, PKSIDENTIFIER, PVOID data) {
    irp->IoStatus.Information = 0;
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    const ULONG multiplier = PropertyValue(data);
    if (IsUnset(multiplier)) return STATUS_SUCCESS;

    DeviceContext* context = GetDeviceContext(device);
    TuningLock lock(context);
    // Stored and reported only: the frequency is always kHz. The tuner is programmed again all
    // the same, at the unchanged frequency.
    if (multiplier != context->FrequencyMultiplier || ProgrammingPending(context)) {
        context->FrequencyMultiplier = multiplier;
        ProgramTune(device, TUNE_TUNER);
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetBandwidth(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerStoredValue(irp, data, &DeviceContext::Bandwidth);
}

NTSTATUS SetBandwidth(PIRP irp, PKSIDENTIFIER, PVOID data) {
    irp->IoStatus.Information = 0;
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    ULONG bandwidth = PropertyValue(data);

    DeviceContext* context = GetDeviceContext(device);
    TuningLock lock(context);
    if (bandwidth != BANDWIDTH_6_MHZ && bandwidth != BANDWIDTH_7_MHZ &&
        bandwidth != BANDWIDTH_8_MHZ) {
        bandwidth = BandwidthFallback(context);
    }
    // The tuner does not depend on the bandwidth: only the demodulators are programmed again.
    if (bandwidth != context->Bandwidth || ProgrammingPending(context)) {
        context->Bandwidth = bandwidth;
        ProgramTune(device, TUNE_SEQUENCE);
    }
    return STATUS_SUCCESS;
}
