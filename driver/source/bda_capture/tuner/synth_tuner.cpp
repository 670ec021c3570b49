// The two synthesiser tuners: single-conversion tuners programmed with one four-byte frame.
//
//   byte 0   divider N, bits 15:8
//   byte 1   divider N, bits 7:0
//   byte 2   0xC2: oscillator steps of 166 2/3 kHz (1 MHz / 6)
//   byte 3   7:5 range code, 4:0 band code
//
// The oscillator runs 36,125 kHz (the IF) above the RF frequency. The driver keeps no state for
// these tuners: each tune sends a complete frame.
#include "bridge/bridge.h"
#include "device/device_context.h"
#include "tuner/tuner.h"

namespace {

constexpr UCHAR SYNTH_CONTROL = 0xC2;
constexpr ULONG SYNTH_FRAME_LENGTH = 4;
constexpr ULONG SYNTH_DIVIDER_MAX = 0xFFFF;

// Tuner A rounds (f + 36,125 kHz) x 6 / 1,000 to the nearest divider, halves upwards.
constexpr ULONG SYNTH_A_STEPS_PER_MHZ = 6;
constexpr ULONG SYNTH_A_ROUNDED_IF = 36125 * SYNTH_A_STEPS_PER_MHZ + 500;  // 217,250
// Tuner B cuts f + 36,125 kHz to whole MHz first.
constexpr ULONG SYNTH_IF_KHZ = 36125;

// Tuner B counts UHF channels: 474,000 kHz is channel 21, each 8,000 kHz adds one.
constexpr ULONG SYNTH_B_CHANNEL_21_KHZ = 474000;
constexpr ULONG SYNTH_B_CHANNEL_WIDTH_KHZ = 8000;
constexpr ULONG SYNTH_B_FIRST_UHF_CHANNEL = 21;

// One row of a code table: the codes apply below Limit (and at or above the row before).
struct SynthCodes {
    ULONG Limit;
    UCHAR Byte3;  // range code << 5 | band code
};

constexpr ULONG ABOVE_EVERYTHING = 0xFFFFFFFF;

void SendSynthFrame(PKSDEVICE Device, ULONG Divider, UCHAR Byte3, USHORT Address) {
    if (Divider > SYNTH_DIVIDER_MAX) return;  // beyond the tuner's reach: nothing to program
    PUCHAR frame = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, SYNTH_FRAME_LENGTH, POOL_TAG_DRIVER));
    if (frame == nullptr) return;
    frame[0] = static_cast<UCHAR>(Divider >> 8);
    frame[1] = static_cast<UCHAR>(Divider);
    frame[2] = SYNTH_CONTROL;
    frame[3] = Byte3;
    // A failed frame is not retried: the demodulator's missing lock tells the story later.
    I2cWrite(Device, frame, SYNTH_FRAME_LENGTH, Address);
    ExFreePoolWithTag(frame, POOL_TAG_DRIVER);
}

template <ULONG Count>
UCHAR LookUpCodes(const SynthCodes (&Table)[Count], ULONG Key) {
    for (const SynthCodes& row : Table) {
        if (Key < row.Limit) return row.Byte3;
    }
    return Table[Count - 1].Byte3;
}

extern const SynthCodes SYNTH_A_CODES[10];
extern const SynthCodes SYNTH_B_CODES[5];

}  // namespace

ULONG TuneSynthTunerA(PKSDEVICE Device, ULONG FrequencyKhz, USHORT Address) {
    const ULONG divider = (SYNTH_A_STEPS_PER_MHZ * FrequencyKhz + SYNTH_A_ROUNDED_IF) / 1000;
    SendSynthFrame(Device, divider, LookUpCodes(SYNTH_A_CODES, FrequencyKhz), Address);
    return 0;
}

ULONG TuneSynthTunerB(PKSDEVICE Device, ULONG FrequencyKhz, USHORT Address) {
    const ULONG divider = SYNTH_A_STEPS_PER_MHZ * ((FrequencyKhz + SYNTH_IF_KHZ) / 1000);
    // Every frequency below channel 21 counts as channel 20 or less, whatever its distance.
    const ULONG channel =
        FrequencyKhz < SYNTH_B_CHANNEL_21_KHZ
            ? SYNTH_B_FIRST_UHF_CHANNEL - 1
            : SYNTH_B_FIRST_UHF_CHANNEL +
                  (FrequencyKhz - SYNTH_B_CHANNEL_21_KHZ) / SYNTH_B_CHANNEL_WIDTH_KHZ;
    SendSynthFrame(Device, divider, LookUpCodes(SYNTH_B_CODES, channel), Address);
    return 0;
}

namespace {

// Tuner A, by frequency in kHz. The published rows leave 300,000 to 301,999 kHz and 862,000 kHz
// and above without codes; the row below the first gap is carried up to 302,000 kHz, and the top
// row (UHF, highest range) covers everything above, so that a frequency in a gap gets the codes
// of its neighbour.
const SynthCodes SYNTH_A_CODES[10] = {
    {68000, 0x41},             // band 1, range 2
    {111000, 0x61},            // band 1, range 3
    {125000, 0x81},            // band 1, range 4
    {153000, 0xA1},            // band 1, range 5
    {230000, 0x42},            // band 2, range 2
    {302000, 0x62},            // band 2, range 3 (300,000 to 301,999 included)
    {438000, 0x82},            // band 2, range 4
    {470000, 0x64},            // band 4, range 3
    {526000, 0x84},            // band 4, range 4
    {ABOVE_EVERYTHING, 0xA4},  // band 4, range 5 (862,000 and above included)
};

// Tuner B, by channel index.
const SynthCodes SYNTH_B_CODES[5] = {
    {21, 0x42},                // channel 20 or less: band 2, range 2
    {23, 0x64},                // 21 to 22: band 4, range 3
    {28, 0x84},                // 23 to 27: band 4, range 4
    {47, 0xA4},                // 28 to 46: band 4, range 5
    {ABOVE_EVERYTHING, 0xC4},  // 47 and more: band 4, range 6
};

}  // namespace
