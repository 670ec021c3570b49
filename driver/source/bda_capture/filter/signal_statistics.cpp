// Signal statistics of the tuner node (strength, presence, quality, lock) and of the demodulator
// node (quality and lock, with the same handlers). Every request reads the first demodulator
// afresh; a receiver that answers nothing reports strength 0, not present, not locked and quality
// -100. A quality or lock request that finds lock also records the tuned frequency as the last
// lock, which the scan redirect of the frequency property consults.
#include "demod/demod.h"
#include "filter/filter.h"
#include "filter/node_property.h"

namespace {

// The figures are 32-bit values; quality is signed.
template <typename Figure>
NTSTATUS AnswerReading(PIRP irp, PVOID data, Figure (*read)(PKSDEVICE)) {
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    return AnswerPropertyValue(irp, data, static_cast<ULONG>(read(device)));
}

}  // namespace

NTSTATUS GetSignalStrength(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerReading(irp, data, ReadSignalStrength);
}

NTSTATUS GetSignalQuality(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerReading(irp, data, ReadSignalQuality);
}

NTSTATUS GetSignalPresent(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerReading(irp, data, ReadSignalPresent);
}

NTSTATUS GetSignalLocked(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerReading(irp, data, ReadSignalLocked);
}
