// The demodulator node's transmission parameters: constellation, code rates and their FEC types,
// symbol rate, guard interval, transmission mode and spectral inversion.
//
// The driver keeps what the graph last set (the start defaults until then) and reports it back;
// the tune itself searches every parameter, so the stored values are requests on record, not what
// the demodulator found (the last channel record has that). A set that changes a stored value
// retunes the current frequency and bandwidth, and completes when the tune has ended, whatever it
// achieved. The symbol rate has no handlers here: its get answers the bandwidth and its set is
// accepted and ignored (the filter's tables say so).
#include "bdatypes.h"
#include "demod/demod.h"
#include "device/device.h"
#include "filter/filter.h"
#include "filter/node_property.h"

namespace {

// The values a setter takes; an empty list takes any value.
struct AcceptedValues {
    const LONG* Values;
    ULONG Count;
};

constexpr LONG MODULATIONS[] = {BDA_MOD_16QAM, BDA_MOD_64QAM, BDA_MOD_QPSK};
constexpr LONG CODE_RATES[] = {BDA_BCC_RATE_1_2, BDA_BCC_RATE_2_3, BDA_BCC_RATE_3_4,
                               BDA_BCC_RATE_5_6, BDA_BCC_RATE_7_8};
constexpr AcceptedValues ANY_VALUE = {nullptr, 0};
constexpr AcceptedValues ANY_MODULATION = {MODULATIONS, ARRAYSIZE(MODULATIONS)};
constexpr AcceptedValues ANY_CODE_RATE = {CODE_RATES, ARRAYSIZE(CODE_RATES)};

// Both FEC types are Viterbi, the only one the set takes.
constexpr LONG FEC_TYPE = BDA_FEC_VITERBI;

bool Accepts(const AcceptedValues& accepted, LONG value) {
    if (accepted.Count == 0) return true;
    for (ULONG i = 0; i < accepted.Count; ++i) {
        if (accepted.Values[i] == value) return true;
    }
    return false;
}

NTSTATUS SetStored(PIRP irp, PVOID data, LONG DeviceContext::*field,
                   const AcceptedValues& accepted) {
    irp->IoStatus.Information = 0;
    PKSDEVICE device = DeviceOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    const LONG value = static_cast<LONG>(PropertyValue(data));
    if (!Accepts(accepted, value)) return STATUS_INVALID_PARAMETER;

    DeviceContext* context = GetDeviceContext(device);
    TuningLock lock(context);
    if (value == context->*field && !ProgrammingPending(context)) return STATUS_SUCCESS;
    context->*field = value;
    // The tune searches every parameter: the value is on record, not programmed.
    ProgramTune(device, TUNE_SEQUENCE);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS GetModulationType(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerStoredValue(irp, data, &DeviceContext::Modulation);
}

NTSTATUS SetModulationType(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return SetStored(irp, data, &DeviceContext::Modulation, ANY_MODULATION);
}

NTSTATUS GetFecType(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerPropertyValue(irp, data, static_cast<ULONG>(FEC_TYPE));
}

NTSTATUS SetFecType(PIRP irp, PKSIDENTIFIER, PVOID data) {
    irp->IoStatus.Information = 0;
    return static_cast<LONG>(PropertyValue(data)) == FEC_TYPE ? STATUS_SUCCESS
                                                              : STATUS_INVALID_PARAMETER;
}

NTSTATUS GetInnerFecRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerStoredValue(irp, data, &DeviceContext::InnerFecRate);
}

NTSTATUS SetInnerFecRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return SetStored(irp, data, &DeviceContext::InnerFecRate, ANY_CODE_RATE);
}

NTSTATUS GetOuterFecRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerStoredValue(irp, data, &DeviceContext::OuterFecRate);
}

NTSTATUS SetOuterFecRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return SetStored(irp, data, &DeviceContext::OuterFecRate, ANY_CODE_RATE);
}

NTSTATUS GetSpectralInversion(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerStoredValue(irp, data, &DeviceContext::SpectralInversion);
}

NTSTATUS SetSpectralInversion(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return SetStored(irp, data, &DeviceContext::SpectralInversion, ANY_VALUE);
}

NTSTATUS GetGuardInterval(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerStoredValue(irp, data, &DeviceContext::GuardInterval);
}

NTSTATUS SetGuardInterval(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return SetStored(irp, data, &DeviceContext::GuardInterval, ANY_VALUE);
}

NTSTATUS GetTransmissionMode(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return AnswerStoredValue(irp, data, &DeviceContext::TransmissionMode);
}

NTSTATUS SetTransmissionMode(PIRP irp, PKSIDENTIFIER, PVOID data) {
    return SetStored(irp, data, &DeviceContext::TransmissionMode, ANY_VALUE);
}
