// Channel programming: the tuner, every demodulator's bandwidth and parameter registers, the
// transmission-parameter word with the start of the search, and then either the complete
// parameter set or a restart of acquisition.
#include "bridge/bridge.h"
#include "demod/demod.h"
#include "demod/registers.h"
#include "tuner/tuner.h"

namespace {

// Waits, in microseconds: the tuner's settle, and the demodulator's after its programming.
constexpr ULONG TUNER_SETTLE_US = 1000;
constexpr ULONG PROGRAMMING_SETTLE_US = 70000;

constexpr SHORT AUTOMATIC = -1;

// The same for every channel, before the rate word.
constexpr DemodRegisterValue CHANNEL_PREAMBLE[] = {
    {0x0028, 0x0179}, {0x0029, 0x03F0}, {0x0403, 0x0800}, {0x0403, 0x0000},
    {0x001A, 0x6680}, {0x001D, 0x1073}, {0x0021, 0x0005}, {0x0081, 0x023D},
    {0x0082, 0x7FDF}, {0x0083, 0x00A4}, {0x0084, 0x7FF0}, {0x0085, 0x3CCC},
};

// 0x005D..0x0062: set for an 8 MHz channel, cleared for any other.
constexpr DemodRegisterValue EQUALISER_8_MHZ[] = {
    {0x005D, 0x0020}, {0x005E, 0x0021}, {0x005F, 0x0020},
    {0x0060, 0x0023}, {0x0061, 0x0020}, {0x0062, 0x0027},
};
constexpr DemodRegisterValue EQUALISER_OTHER[] = {
    {0x005D, 0x0000}, {0x005E, 0x0000}, {0x005F, 0x0000},
    {0x0060, 0x0000}, {0x0061, 0x0000}, {0x0062, 0x0000},
};
static_assert(sizeof(EQUALISER_8_MHZ) == sizeof(EQUALISER_OTHER));

constexpr DemodRegisterValue CHANNEL_TIMING[] = {
    {0x000C, 0x0000}, {0x000D, 0x03E8}, {0x000E, 0x0000},
    {0x000F, 0x03F2}, {0x0010, 0x0001}, {0x0011, 0xB0D0},
};

// Registers 0x0006..0x000B: three 32-bit words, high half first, inversely proportional to the
// bandwidth. The last row serves every bandwidth not listed (the 5 MHz words).
constexpr USHORT BANDWIDTH_WORD_FIRST = 0x0006;
constexpr ULONG BANDWIDTH_WORD_COUNT = 6;
struct BandwidthWords {
    SHORT Bandwidth;
    USHORT Words[BANDWIDTH_WORD_COUNT];
};
constexpr BandwidthWords BANDWIDTH_WORDS[] = {
    {6, {0x0021, 0xD040, 0x0070, 0xB62B, 0x0233, 0x8ED5}},
    {7, {0x001C, 0xFBA5, 0x0060, 0x9C25, 0x01E3, 0x0CB7}},
    {8, {0x0019, 0x5C30, 0x0054, 0x88A0, 0x01A6, 0xAB20}},
    {0, {0x0028, 0x9380, 0x0087, 0x4100, 0x02A4, 0x4500}},  // any other bandwidth
};

// The constellation's four words; the last row serves QPSK and any other value.
struct ConstellationWords {
    SHORT Constellation;
    DemodRegisterValue Words[4];
};
constexpr ConstellationWords CONSTELLATION_SETS[] = {
    {2, {{0x0081, 0x0148}, {0x0082, 0x7FF0}, {0x0083, 0x00A4}, {0x0084, 0x7FF8}}},
    {1, {{0x0081, 0x023D}, {0x0082, 0x7FDF}, {0x0083, 0x00A4}, {0x0084, 0x7FF0}}},
    {0, {{0x0081, 0x099A}, {0x0082, 0x7FAE}, {0x0083, 0x0333}, {0x0084, 0x7FF0}}},  // any other
};

// The mode's words once the parameters are fixed: 8K (mode 1), and any other.
constexpr DemodRegisterValue MODE_WORDS_8K[] = {{0x001A, 0x9680}, {0x0021, 0x0008}};
constexpr DemodRegisterValue MODE_WORDS_OTHER[] = {{0x001A, 0x7680}, {0x0021, 0x0006}};

constexpr USHORT PARAMETERS_GIVEN = 0x1073;     // register 0x001D
constexpr USHORT PARAMETERS_SEARCHED = 0x1273;  // register 0x001D

// Written to the first demodulator when constellation, mode, guard and register 0x0015 select
// are all given.
constexpr USHORT REGISTER_0F = 0x000F;
constexpr USHORT REGISTER_0F_ALL_GIVEN = 0x0800;

// Register 0x0000: the pulse of its high byte, and the bits it keeps in a parameter write.
constexpr USHORT RESTART_PULSE = 0x0100;
constexpr USHORT PARAMETERS_KEPT = 0x00E0;
constexpr ULONG CONSTELLATION_SHIFT = 3;

// Register 0x0015 by its select.
constexpr USHORT REGISTER_15_SELECTED = 0x0364;
constexpr USHORT REGISTER_15_OTHER = 0x0164;

// Register 0x0005.
constexpr USHORT SEARCH_START = 0x0100;
constexpr ULONG SEARCH_CODE_SHIFT = 4;

// The search code by which of mode, guard and register 0x0015 select are automatic, indexed by
// (mode automatic) * 4 + (guard automatic) * 2 + (select automatic).
constexpr USHORT SEARCH_CODES[8] = {
    0,   // everything given
    1,   // select
    3,   // guard
    9,   // guard, select
    2,   // mode
    5,   // mode, select
    6,   // mode, guard
    11,  // mode, guard, select
};

const USHORT* BandwidthWordsFor(SHORT Bandwidth) {
    for (const BandwidthWords& row : BANDWIDTH_WORDS) {
        if (row.Bandwidth == Bandwidth) return row.Words;
    }
    return BANDWIDTH_WORDS[ARRAYSIZE(BANDWIDTH_WORDS) - 1].Words;
}

bool AllParametersGiven(const ChannelSettings* Settings) {
    const SHORT fields[] = {
        Settings->HierarchyInfo, Settings->Hierarchical, Settings->Priority,
        Settings->HpCodeRate,    Settings->LpCodeRate,   Settings->Constellation,
        Settings->FftMode,       Settings->Guard,        Settings->Register15Select};
    for (SHORT field : fields) {
        if (field == AUTOMATIC) return false;
    }
    return true;
}

// Everything of one demodulator before the programming settles.
void ProgramDemodulator(PKSDEVICE Device, const DeviceContext* Context,
                        const ChannelSettings* Settings, SHORT StartSearch, USHORT Address) {
    const SHORT bandwidth = static_cast<SHORT>(Settings->Bandwidth);
    WriteDemodRegister(Device, Address, TUNER_PATH_REGISTER,
                       TunerPathReleased(Context->TunerAddress));
    WriteRegisterTable(Device, Address, CHANNEL_PREAMBLE);
    UpdateSamplingRate(Device, 0, Settings->FftMode, bandwidth, Address);
    if (bandwidth == 8) {
        WriteRegisterTable(Device, Address, EQUALISER_8_MHZ);
    } else {
        WriteRegisterTable(Device, Address, EQUALISER_OTHER);
    }
    WriteRegisterTable(Device, Address, CHANNEL_TIMING);
    const USHORT* words = BandwidthWordsFor(bandwidth);
    for (ULONG k = 0; k < BANDWIDTH_WORD_COUNT; ++k) {
        WriteDemodRegister(Device, Address, static_cast<USHORT>(BANDWIDTH_WORD_FIRST + k),
                           words[k]);
    }
    WriteTransmissionParameters(Device, Settings->Constellation, Settings->FftMode, Settings->Guard,
                                Settings->HierarchyInfo, Settings->Hierarchical, Settings->Priority,
                                Settings->HpCodeRate, Settings->LpCodeRate,
                                Settings->Register15Select, StartSearch, Address);
    LoadFilterCoefficients(Device, 0, Settings->FftMode, bandwidth, Address);
}

}  // namespace

void ProgramChannel(PKSDEVICE Device, const ChannelSettings* Settings, SHORT StartSearch) {
    const DeviceContext* context = GetDeviceContext(Device);
    const ULONG count = DemodulatorCount(context);
    const SHORT bandwidth = static_cast<SHORT>(Settings->Bandwidth);

    // The tuner through each demodulator's path; a tuner that failed shows as no lock later.
    TuneTunerAt(Device, Settings->Frequency);
    WaitMicroseconds(TUNER_SETTLE_US);

    for (ULONG j = 0; j < count; ++j) {
        ProgramDemodulator(Device, context, Settings, StartSearch, context->DemodAddress[j]);
    }
    WaitMicroseconds(PROGRAMMING_SETTLE_US);

    const bool complete = AllParametersGiven(Settings);
    for (ULONG j = 0; j < count; ++j) {
        const USHORT address = context->DemodAddress[j];
        if (Settings->FftMode >= 0) {
            LoadFilterCoefficients(Device, static_cast<SHORT>(context->FilterOption),
                                   Settings->FftMode, bandwidth, address);
        }
        if (complete) {
            LoadFixedParameters(Device, Settings->Constellation, Settings->FftMode, address);
        } else {
            WriteDemodRegister(Device, address, DEMOD_REG_001D, PARAMETERS_SEARCHED);
            RestartAcquisition(Device, address);
        }
    }
    if (Settings->Constellation != AUTOMATIC && Settings->FftMode != AUTOMATIC &&
        Settings->Guard != AUTOMATIC && Settings->Register15Select != AUTOMATIC) {
        WriteDemodRegister(Device, context->DemodAddress[0], REGISTER_0F, REGISTER_0F_ALL_GIVEN);
    }
}

void WriteTransmissionParameters(PKSDEVICE Device, SHORT Constellation, SHORT FftMode, SHORT Guard,
                                 SHORT HierarchyInfo, SHORT Hierarchical, SHORT Priority,
                                 SHORT HpCodeRate, SHORT LpCodeRate, SHORT Register15Select,
                                 SHORT StartSearch, USHORT Address) {
    // A code rate or hierarchy of 0 counts as automatic; a constellation of 0 is QPSK.
    const USHORT constellation = Constellation >= 0 ? Constellation : 2;
    const USHORT hierarchy = HierarchyInfo > 0 ? HierarchyInfo : 1;
    const USHORT hierarchical = Hierarchical > 0 ? Hierarchical : 0;
    USHORT code_rate;
    USHORT priority;
    if (Hierarchical == 1 && Priority <= 0) {
        code_rate = LpCodeRate > 0 ? LpCodeRate : 2;
        priority = Priority < 0 ? 1 : 0;
    } else {
        code_rate = HpCodeRate > 0 ? HpCodeRate : 2;
        priority = Hierarchical == 1 ? Priority : 1;
    }

    ModifyDemodRegister(
        Device, Address, DEMOD_REG_PARAMETERS, PARAMETERS_KEPT,
        static_cast<USHORT>(((constellation & 3) << CONSTELLATION_SHIFT) | (hierarchy & 7)));
    WriteDemodRegister(
        Device, Address, DEMOD_REG_CODE_RATE,
        static_cast<USHORT>(((hierarchical & 1) << 4) | ((code_rate & 7) << 1) | (priority & 1)));
    WriteDemodRegister(
        Device, Address, DEMOD_REG_0015,
        Register15Select == 1 || Register15Select < 0 ? REGISTER_15_SELECTED : REGISTER_15_OTHER);

    const ULONG searched =
        (FftMode < 0 ? 4 : 0) | (Guard < 0 ? 2 : 0) | (Register15Select < 0 ? 1 : 0);
    if (StartSearch != 0) {
        WriteDemodRegister(Device, Address, DEMOD_REG_SEARCH,
                           static_cast<USHORT>(((StartSearch & 1) << 8) |
                                               (SEARCH_CODES[searched] << SEARCH_CODE_SHIFT)));
    } else {
        // Only the start flag goes; the search code stays as the demodulator holds it.
        ModifyDemodRegister(Device, Address, DEMOD_REG_SEARCH, static_cast<USHORT>(~SEARCH_START),
                            0);
    }
}

void LoadConstellationSet(PKSDEVICE Device, SHORT Constellation, USHORT Address) {
    const ConstellationWords* set = &CONSTELLATION_SETS[ARRAYSIZE(CONSTELLATION_SETS) - 1];
    for (const ConstellationWords& row : CONSTELLATION_SETS) {
        if (row.Constellation == Constellation) {
            set = &row;
            break;
        }
    }
    WriteRegisterTable(Device, Address, set->Words);
}

void LoadFixedParameters(PKSDEVICE Device, SHORT Constellation, SHORT FftMode, USHORT Address) {
    WriteDemodRegister(Device, Address, DEMOD_REG_001D, PARAMETERS_GIVEN);
    LoadConstellationSet(Device, Constellation, Address);
    if (FftMode == 1) {
        WriteRegisterTable(Device, Address, MODE_WORDS_8K);
    } else {
        WriteRegisterTable(Device, Address, MODE_WORDS_OTHER);
    }
}

void RestartAcquisition(PKSDEVICE Device, USHORT Address) {
    USHORT value = 0;
    if (!ReadDemodRegisterAnswered(Device, DEMOD_REG_PARAMETERS, &value, Address)) return;
    WriteDemodRegister(Device, Address, DEMOD_REG_PARAMETERS,
                       static_cast<USHORT>(value + RESTART_PULSE));
    WriteDemodRegister(Device, Address, DEMOD_REG_PARAMETERS, value);
}
