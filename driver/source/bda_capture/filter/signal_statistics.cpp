// Signal statistics of the tuner node (strength, presence, quality, lock) and of the demodulator
// node (quality and lock, with the same handlers). Every request reads the first demodulator
// afresh; a receiver that answers nothing reports strength 0, not present, not locked and quality
// -100. A quality or lock request that finds lock also records the tuned frequency as the last
// lock, which the scan redirect of the frequency property consults.
#include "demod/demod.h"
#include "filter/filter.h"
#include "filter/node_property.h"

NTSTATUS GetSignalStrength(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    return AnswerPropertyValue(irp, data, ReadSignalStrength(device));
}

NTSTATUS GetSignalQuality(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    return AnswerPropertyValue(irp, data, static_cast<ULONG>(ReadSignalQuality(device)));
}

NTSTATUS GetSignalPresent(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    return AnswerPropertyValue(irp, data, ReadSignalPresent(device));
}

NTSTATUS GetSignalLocked(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    return AnswerPropertyValue(irp, data, ReadSignalLocked(device));
}
