// The sampling-rate word with its measured correction, and the filter coefficients.
#include "bridge/bridge.h"
#include "demod/demod.h"
#include "demod/registers.h"

namespace {

// The coefficient block, 0x003A..0x0056, as every mode but 2K takes it; the 2K set differs in
// three registers.
constexpr USHORT COEFFICIENT_FIRST = 0x003A;
constexpr USHORT COEFFICIENTS[] = {
    0x003B, 0x06D9, 0x3F28, 0x07A7, 0x3A74, 0x0196, 0x032A, 0x048C, 0x3FFE, 0x07F3,
    0x2D94, 0x0076, 0x053D, 0x3FF8, 0x07E3, 0x3320, 0x0076, 0x05B3, 0x3FEB, 0x07D2,
    0x365E, 0x0076, 0x048C, 0x3FFE, 0x05B3, 0x3FEB, 0x0000, 0x8200, 0x000D,
};
static_assert(ARRAYSIZE(COEFFICIENTS) == 29);
constexpr DemodRegisterValue COEFFICIENTS_2K[] = {
    {0x003A, 0x0038},
    {0x0054, 0x0076},
    {0x0055, 0x0000},
};
constexpr SHORT MODE_2K = 0;

// 0x0037..0x0039 by bandwidth; the last row serves any bandwidth not listed (8 MHz in practice).
struct FilterBandwidthWords {
    SHORT Bandwidth;
    DemodRegisterValue Words[3];
};
constexpr FilterBandwidthWords FILTER_BANDWIDTH_WORDS[] = {
    {5, {{0x0037, 0x0489}, {0x0038, 0x0089}, {0x0039, 0x0072}}},
    {6, {{0x0037, 0x04A5}, {0x0038, 0x00A5}, {0x0039, 0x0089}}},
    {7, {{0x0037, 0x04C0}, {0x0038, 0x00C0}, {0x0039, 0x00A0}}},
    {8, {{0x0037, 0x04DB}, {0x0038, 0x00DB}, {0x0039, 0x00B7}}},  // and any other
};

constexpr DemodRegisterValue FILTER_TAIL[] = {{0x0022, 0x1294}, {0x0023, 0x1FF8}};
constexpr SHORT OPTION_SET = 1;
constexpr USHORT OPTION_BIT = 0x0400;

// The measured offset: 14 bits, two's complement; in 2K mode one unit counts four times.
constexpr USHORT OFFSET_SIGN = 0x2000;
constexpr USHORT OFFSET_EXTENSION = 0xC000;
constexpr LONG CORRECTION_LIMIT = 32767;

USHORT CoefficientFor(SHORT Mode, ULONG Index) {
    const USHORT reg = static_cast<USHORT>(COEFFICIENT_FIRST + Index);
    if (Mode == MODE_2K) {
        for (const DemodRegisterValue& change : COEFFICIENTS_2K) {
            if (change.Register == reg) return change.Value;
        }
    }
    return COEFFICIENTS[Index];
}

const FilterBandwidthWords& FilterWordsFor(SHORT Bandwidth) {
    for (const FilterBandwidthWords& row : FILTER_BANDWIDTH_WORDS) {
        if (row.Bandwidth == Bandwidth) return row;
    }
    return FILTER_BANDWIDTH_WORDS[ARRAYSIZE(FILTER_BANDWIDTH_WORDS) - 1];
}

// Adds the offset the demodulator at Address measures to the correction, which stops at its
// limits instead of wrapping onto the other sign.
void MeasureRateOffset(PKSDEVICE Device, DeviceContext* Context, SHORT Mode, USHORT Address) {
    if (Context->PowerUpDelayDone == 0) {
        WaitMicroseconds(RATE_OFFSET_DELAY_US);
        Context->PowerUpDelayDone = 1;
    }
    USHORT raw = 0;
    ReadDemodRegister(Device, DEMOD_REG_RATE_OFFSET, &raw, Address);
    if ((raw & OFFSET_SIGN) != 0) raw |= OFFSET_EXTENSION;
    if (Mode == MODE_2K) raw = static_cast<USHORT>(raw << 2);
    LONG sum = static_cast<LONG>(Context->RateCorrection) + static_cast<SHORT>(raw);
    if (sum > CORRECTION_LIMIT) sum = CORRECTION_LIMIT;
    if (sum < -CORRECTION_LIMIT) sum = -CORRECTION_LIMIT;
    Context->RateCorrection = static_cast<SHORT>(sum);
}

}  // namespace

void LoadFilterCoefficients(PKSDEVICE Device, SHORT Option, SHORT Mode, SHORT Bandwidth,
                            USHORT Address) {
    for (ULONG k = 0; k < ARRAYSIZE(COEFFICIENTS); ++k) {
        WriteDemodRegister(Device, Address, static_cast<USHORT>(COEFFICIENT_FIRST + k),
                           CoefficientFor(Mode, k));
    }
    WriteRegisterTable(Device, Address, FilterWordsFor(Bandwidth).Words);
    USHORT bandwidth_word = 0;
    const BOOLEAN answered =
        ReadDemodRegisterAnswered(Device, DEMOD_REG_FILTER_BANDWIDTH, &bandwidth_word, Address);
    WriteRegisterTable(Device, Address, FILTER_TAIL);
    if (Option == OPTION_SET && answered) {
        WriteDemodRegister(Device, Address, DEMOD_REG_FILTER_BANDWIDTH,
                           static_cast<USHORT>(bandwidth_word | OPTION_BIT));
    }
}

void UpdateSamplingRate(PKSDEVICE Device, SHORT Measure, SHORT Mode, SHORT Bandwidth,
                        USHORT Address) {
    DeviceContext* context = GetDeviceContext(Device);
    // 32-bit arithmetic throughout, as the word has always been computed.
    const ULONG base = static_cast<ULONG>(static_cast<LONG>(Bandwidth)) * NOMINAL_RATE_PER_MHZ;
    if (Measure > 0) MeasureRateOffset(Device, context, Mode, Address);

    // About base x |correction| / 2^23, in two products that cannot overflow.
    const LONG correction = context->RateCorrection;
    const ULONG magnitude = static_cast<ULONG>(correction < 0 ? -correction : correction);
    const ULONG high = (base >> 16) & 0xFF;
    const ULONG low = base & 0xFFFF;
    const ULONG adjust = (((low * magnitude) >> 16) + high * magnitude) >> 7;
    ULONG rate = high * 65536 + low;
    rate = correction < 0 ? rate - adjust : rate + adjust;

    const ULONG count = DemodulatorCount(context);
    for (ULONG k = 0; k < count; ++k) {
        const USHORT address = context->DemodAddress[k];
        WriteDemodRegister(Device, address, DEMOD_REG_RATE_HIGH,
                           static_cast<USHORT>((rate >> 16) & 0xFF));
        WriteDemodRegister(Device, address, DEMOD_REG_RATE_LOW, static_cast<USHORT>(rate));
    }
}
