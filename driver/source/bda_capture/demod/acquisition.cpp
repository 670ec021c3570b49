// The tune: channel programming, the wait for lock, parameter detection, and the record of the
// result.
#include "bridge/bridge.h"
#include "demod/demod.h"
#include "demod/registers.h"

namespace {

constexpr SHORT AUTOMATIC = -1;

// Bits of the status registers read here.
constexpr USHORT SEARCH_CODE_BITS = 0x00F0;      // 0x0005: all clear once the search has ended
constexpr USHORT PARAMETER_WORD_VALID = 0x0100;  // 0x0005: the full parameter word holds
constexpr USHORT POLL_LOCKED = 0x0003;           // 0x01FF: either bit
constexpr USHORT DETECT_LOCKED = 0x0002;         // 0x01FB

// Pairs P (0x019E, 0x01A2) and Q (0x0015, 0x0016) fall in three classes: 0 when bit 8 of the
// first is clear, 1 when the pair is exactly (0x0100, 0x0000), 2 otherwise. The register 0x0015
// select by the classes, [q][p].
constexpr USHORT PAIR_BIT = 0x0100;
constexpr SHORT REGISTER_15_SELECT[3][3] = {
    {0, 1, 1},
    {0, 0, 0},
    {1, 1, 0},
};

// The pulse that follows the restart of acquisition in the re-programming.
constexpr DemodRegisterValue RESET_PULSE[] = {{0x0404, 0x0001}, {0x0404, 0x0000}};

ULONG PairClass(USHORT First, USHORT Second) {
    if ((First & PAIR_BIT) == 0) return 0;
    if (First == PAIR_BIT && Second == 0) return 1;
    return 2;
}

ULONG ReadPairClass(PKSDEVICE Device, USHORT First, USHORT Second, USHORT Address) {
    USHORT first = 0;
    USHORT second = 0;
    ReadDemodRegister(Device, First, &first, Address);
    ReadDemodRegister(Device, Second, &second, Address);
    return PairClass(first, second);
}

// The mode, guard and register 0x0015 select, found on the locked demodulator at Address; TRUE
// when the demodulator says its full parameter word holds.
BOOLEAN DetectModeAndGuard(PKSDEVICE Device, ChannelSettings* Settings, USHORT Address) {
    const ULONG p = ReadPairClass(Device, DEMOD_REG_019E, DEMOD_REG_01A2, Address);
    const ULONG q = ReadPairClass(Device, DEMOD_REG_0015, DEMOD_REG_0016, Address);
    Settings->Register15Select = REGISTER_15_SELECT[q][p];
    USHORT tps = 0;
    ReadDemodRegister(Device, DEMOD_REG_TPS, &tps, Address);
    Settings->FftMode = static_cast<SHORT>((tps >> 8) & 1);
    Settings->Guard = static_cast<SHORT>(tps & 3);
    USHORT search = 0;
    ReadDemodRegister(Device, DEMOD_REG_SEARCH, &search, Address);
    return (search & PARAMETER_WORD_VALID) != 0;
}

// The rest of the parameter word.
void DetectCodeRates(PKSDEVICE Device, ChannelSettings* Settings, USHORT Address) {
    USHORT tps = 0;
    ReadDemodRegister(Device, DEMOD_REG_TPS, &tps, Address);
    Settings->Constellation = static_cast<SHORT>((tps >> 13) & 3);
    Settings->Hierarchical = static_cast<SHORT>((tps >> 12) & 1);
    Settings->HierarchyInfo = static_cast<SHORT>((tps >> 9) & 7);
    Settings->HpCodeRate = static_cast<SHORT>((tps >> 5) & 7);
    Settings->LpCodeRate = static_cast<SHORT>((tps >> 2) & 7);
}

}  // namespace

void TuneSequence(PKSDEVICE Device) {
    DeviceContext* context = GetDeviceContext(Device);
    // An untimed wait cannot fail.
    KeWaitForSingleObject(&context->TuneLock, Executive, KernelMode, FALSE, nullptr);

    ChannelSettings settings;
    settings.Frequency = context->Frequency;
    settings.Bandwidth = static_cast<USHORT>(context->Bandwidth);
    settings.HpCodeRate = AUTOMATIC;
    settings.LpCodeRate = AUTOMATIC;
    settings.FftMode = AUTOMATIC;
    settings.Guard = AUTOMATIC;
    settings.Register15Select = AUTOMATIC;
    settings.Constellation = AUTOMATIC;
    settings.Hierarchical = AUTOMATIC;
    settings.Priority = AUTOMATIC;
    settings.HierarchyInfo = AUTOMATIC;
    ProgramChannel(Device, &settings, 1);

    // Back-to-back polls, each a few bus exchanges, until lock or the end of the search; a search
    // that never ends is cut at the limit, and detection finds out for itself what there is.
    USHORT lock_mask = 0;
    const ULONGLONG wait_start = KeQueryInterruptTime();
    while (PollLock(Device, &lock_mask) == 0 &&
           KeQueryInterruptTime() - wait_start < LOCK_WAIT_LIMIT) {
    }
    // The result says whether the full word was read; the settings show it as well.
    DetectParameters(Device, &settings);
    context->LastChannel = settings;
    WaitMicroseconds(context->RegionMappingEnabled != 0 ? TUNE_SETTLE_LONG_US
                                                        : TUNE_SETTLE_SHORT_US);
    KeReleaseMutex(&context->TuneLock, FALSE);
}

SHORT PollLock(PKSDEVICE Device, USHORT* LockMask) {
    const DeviceContext* context = GetDeviceContext(Device);
    const ULONG count = DemodulatorCount(context);
    // A receiver that answers nothing reads 0 here: an ended search, so the wait ends.
    USHORT search = 0;
    ReadDemodRegister(Device, DEMOD_REG_SEARCH, &search, context->DemodAddress[0]);
    const bool ended = (search & SEARCH_CODE_BITS) == 0;
    for (ULONG i = 0; i < count; ++i) {
        USHORT lock = 0;
        ReadDemodRegister(Device, DEMOD_REG_LOCK_POLL, &lock, context->DemodAddress[i]);
        if ((lock & POLL_LOCKED) != 0) *LockMask = static_cast<USHORT>(*LockMask | (1u << i));
    }
    const USHORT everyone = static_cast<USHORT>((1u << count) - 1);
    return *LockMask == everyone || ended ? 1 : 0;
}

ULONG DetectParameters(PKSDEVICE Device, ChannelSettings* Settings) {
    DeviceContext* context = GetDeviceContext(Device);
    const ULONG count = DemodulatorCount(context);
    const SHORT bandwidth = static_cast<SHORT>(Settings->Bandwidth);

    // The last demodulator in list order that shows lock is the one detection reads.
    ULONG locked = 0;
    USHORT found = 0;
    for (ULONG i = 0; i < count; ++i) {
        USHORT lock = 0;
        ReadDemodRegister(Device, DEMOD_REG_LOCK_DETECT, &lock, context->DemodAddress[i]);
        if ((lock & DETECT_LOCKED) != 0) {
            locked |= 1u << i;
            found = context->DemodAddress[i];
        }
    }
    const BOOLEAN word_valid = locked != 0 && DetectModeAndGuard(Device, Settings, found);

    if (Settings->FftMode >= 0) {
        for (ULONG j = 0; j < count; ++j) {
            LoadFilterCoefficients(Device, static_cast<SHORT>(context->FilterOption),
                                   Settings->FftMode, bandwidth, context->DemodAddress[j]);
        }
    }
    ULONG result = 0;
    if (word_valid) {
        DetectCodeRates(Device, Settings, found);
        result = 1;
    }

    for (ULONG j = 0; j < count; ++j) {
        const USHORT address = context->DemodAddress[j];
        LoadFixedParameters(Device, Settings->Constellation, Settings->FftMode, address);
        WriteTransmissionParameters(
            Device, Settings->Constellation, Settings->FftMode, Settings->Guard,
            Settings->HierarchyInfo, Settings->Hierarchical, Settings->Priority,
            Settings->HpCodeRate, Settings->LpCodeRate, Settings->Register15Select, 0, address);
        RestartAcquisition(Device, address);
        WriteRegisterTable(Device, address, RESET_PULSE);
        // Only a locked demodulator's offset means anything: an unlocked one's is noise, and the
        // correction carries over into every later tune.
        const SHORT measure = (locked >> j) & 1 ? 1 : 0;
        UpdateSamplingRate(Device, measure, Settings->FftMode, bandwidth, address);
    }
    return result;
}
