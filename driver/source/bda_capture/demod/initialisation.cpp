// Start-up of the demodulators: identity and address of each, the register image, the output
// interface of the first one, and the chain.
#include "bridge/bridge.h"
#include "demod/demod.h"
#include "demod/registers.h"
#include "tuner/tuner.h"

namespace {

// InitializeDemodulators' results.
constexpr ULONG INITIALISED = 0;
constexpr ULONG IDENTITY_MISMATCH = 1;

// The tuner mode the dual-conversion tuner is attached with.
constexpr ULONG ATTACH_TUNER_MODE = 3;

// Register 0x006F, chosen by Register6FSelect.
constexpr USHORT REGISTER_6F = 0x006F;
constexpr USHORT REGISTER_6F_WHEN_CLEAR = 0x0000;
constexpr USHORT REGISTER_6F_WHEN_SET = 0x0002;

// Each chip at the power-on address, after its identity, before it is given its address.
constexpr DemodRegisterValue BEFORE_ADDRESS[] = {
    {0x0410, 0x0001},
    {0x00F4, 0x0800},
};

// First block of the image; register 0x006F follows it.
constexpr DemodRegisterValue HEAD_BLOCK[] = {
    {0x0403, 0x8000}, {0x0403, 0x0000}, {0x0407, 0x0000}, {0x0408, 0x0000},
    {0x0409, 0x0000}, {0x040D, 0x3130}, {0x0012, 0x0000}, {0x0013, 0x0000},
    {0x0021, 0x0005}, {0x0024, 0x0051}, {0x0058, 0x0410}, {0x0063, 0x0220},
};

// Init variant A (variant 0 or 1) and B (any other).
constexpr DemodRegisterValue INIT_VARIANT_A[] = {
    {0x008C, 0x0000}, {0x008B, 0x0001}, {0x008D, 0x0000}, {0x00AF, 0x0000}, {0x0408, 0x012C},
};
constexpr DemodRegisterValue INIT_VARIANT_B[] = {
    {0x008C, 0x0000}, {0x008B, 0x0000}, {0x008D, 0x0000}, {0x00AF, 0x0002}, {0x0408, 0x0000},
};
static_assert(sizeof(INIT_VARIANT_A) == sizeof(INIT_VARIANT_B));

// The tuner's block: A for the synthesiser tuner A (types 0 and 15), B for the dual-conversion
// tuner (type 1).
constexpr DemodRegisterValue TUNER_BLOCK_A[] = {
    {0x0024, 0x0051}, {0x0025, 0x301D}, {0x0026, 0x0000}, {0x0027, 0x1CC7},
    {0x002A, 0xDC29}, {0x002B, 0x570A}, {0x002C, 0xBAE1}, {0x002D, 0x8CCD},
    {0x002E, 0x3B6D}, {0x002F, 0x551D}, {0x0030, 0x000A}, {0x0031, 0x951E},
    {0x0032, 0x8000}, {0x0034, 0x01BA}, {0x0035, 0x0087}, {0x0036, 0x0087},
};
constexpr DemodRegisterValue TUNER_BLOCK_B[] = {
    {0x0024, 0x0196}, {0x0025, 0x301D}, {0x0026, 0x0000}, {0x0027, 0x1CC7},
    {0x002A, 0xBD71}, {0x002B, 0x5C29}, {0x002C, 0xB5C3}, {0x002D, 0x6148},
    {0x002E, 0x6569}, {0x002F, 0x5127}, {0x0030, 0x0033}, {0x0031, 0x3537},
    {0x0032, 0x8000}, {0x0034, 0x01BA}, {0x0035, 0x0087}, {0x0036, 0x0087},
};
static_assert(sizeof(TUNER_BLOCK_A) == sizeof(TUNER_BLOCK_B));

// Last block of the image. 0x0006..0x000B are the 8 MHz words that every tune rewrites for its
// bandwidth.
constexpr DemodRegisterValue TAIL_BLOCK[] = {
    {0x0033, 0x91CA}, {0x0028, 0x0179}, {0x0029, 0x03F0}, {0x006E, 0x0CCD}, {0x001A, 0x6680},
    {0x0001, 0x0004}, {0x0002, 0x0004}, {0x0003, 0x1000}, {0x0005, 0x0001}, {0x0006, 0x0019},
    {0x0007, 0x5C30}, {0x0008, 0x0054}, {0x0009, 0x88A0}, {0x000A, 0x01A6}, {0x000B, 0xAB20},
    {0x000C, 0x0000}, {0x000D, 0x03E8}, {0x000E, 0x0000}, {0x000F, 0x03F2}, {0x0010, 0x0001},
    {0x0011, 0xB0D0}, {0x0004, 0x0814}, {0x0015, 0x0164}, {0x0016, 0x463D},
};

// Between the rate word and the coefficients.
constexpr DemodRegisterValue AFTER_RATE_BLOCK[] = {
    {0x0078, 0x200F},
    {0x0086, 0x0000},
    {0x00C3, 0x0010},
    {0x00B4, 0xFFF0},
};

// The image's rate word and coefficients: 8 MHz, the rate word for mode 0, the coefficients for
// mode 1, no option.
constexpr SHORT IMAGE_BANDWIDTH = 8;
constexpr SHORT IMAGE_RATE_MODE = 0;
constexpr SHORT IMAGE_COEFFICIENT_MODE = 1;

// Chaining: both chain registers on, and the role bits.
constexpr DemodRegisterValue CHAIN_ENABLE[] = {
    {0x00B1, 0x0001},
    {0x00B2, 0x0001},
};
constexpr USHORT CHAIN_ROLE_MASK = 0x000F;
constexpr USHORT CHAIN_ROLE_PASSES_ON = 0x0006;      // role bits of a chip that is not the last
constexpr USHORT CHAIN_END = 0x0100;                 // 0x040D bit 8: the last (or only) chip
constexpr USHORT OUTPUT_INTERFACE_FORWARD = 0x2000;  // 0x00F4 bits 15:11 of a chip passing on
constexpr USHORT OUTPUT_INTERFACE_KEPT_BY_CHAIN = 0x07FF;

// The output interface of the first demodulator, by mode: 0x00F4 bits 15:11, then 0x00CE, 0x00CF
// and 0x0410 whole.
struct OutputModeWords {
    USHORT InterfaceMode;  // 0x00F4 bits 15:11
    USHORT OutputControl;  // 0x00CE
    USHORT Register0CF;    // 0x00CF
    USHORT Register410;    // 0x0410
};
constexpr OutputModeWords OUTPUT_MODES[] = {
    {0, 0x0002, 0x0700, 0x0000},  // 0
    {0, 0x0002, 0x0700, 0x0001},  // 1, and any mode not listed
    {1, 0x0002, 0x0700, 0x0001},  // 2
    {2, 0x0002, 0x0700, 0x0001},  // 3
    {5, 0x0026, 0x0200, 0x0003},  // 4
};
constexpr SHORT OUTPUT_MODE_FALLBACK = 1;
constexpr USHORT OUTPUT_INTERFACE_KEPT = 0x03FF;  // 0x00F4: bit 10 cleared, bits 9:0 kept
constexpr ULONG OUTPUT_INTERFACE_SHIFT = 11;
constexpr USHORT REGISTER_0CF = 0x00CF;
constexpr USHORT REGISTER_410 = 0x0410;

// Register 0x0400's value that gives a chip its address.
USHORT AddressAssignment(USHORT Address) {
    return static_cast<USHORT>(((Address & 0x7E) << 3) + 1);
}

// Each chip in turn from the last entry down: identity at the power-on address, then its own
// address. The next pass finds the next chip of the chain at the power-on address.
BOOLEAN AssignAddresses(PKSDEVICE Device, DeviceContext* Context, ULONG Count) {
    for (ULONG pass = Count; pass > 0; --pass) {
        // A read without a reply yields 0, which no identity matches.
        USHORT identity = 0;
        ReadDemodRegister(Device, DEMOD_REG_ID_HIGH, &identity, DEFAULT_DEMOD_ADDRESS);
        if (identity != DEMOD_ID_HIGH) return FALSE;
        ReadDemodRegister(Device, DEMOD_REG_ID_LOW, &identity, DEFAULT_DEMOD_ADDRESS);
        if (identity != DEMOD_ID_LOW) return FALSE;
        WriteRegisterTable(Device, DEFAULT_DEMOD_ADDRESS, BEFORE_ADDRESS);
        WriteDemodRegister(Device, DEFAULT_DEMOD_ADDRESS, DEMOD_REG_ADDRESS,
                           AddressAssignment(Context->DemodAddress[pass - 1]));
    }
    return TRUE;
}

// Opens the demodulator's path to the dual-conversion tuner, attaches the tuner and sets its mode,
// then releases the path.
void AttachDualConversionTuner(PKSDEVICE Device, DeviceContext* Context, USHORT Address) {
    WriteDemodRegister(Device, Address, TUNER_PATH_REGISTER,
                       TunerPathToTuner(Context->TunerAddress));
    // A tuner that could not be created stays nullptr; the tuner routines refuse it.
    Context->Tuner = CreateTuner(Context->TunerAddress, Device);
    SetTunerMode(Context->Tuner, ATTACH_TUNER_MODE);
    WriteDemodRegister(Device, Address, TUNER_PATH_REGISTER,
                       TunerPathReleased(Context->TunerAddress));
}

void LoadRegisterImage(PKSDEVICE Device, DeviceContext* Context, USHORT Address) {
    WriteRegisterTable(Device, Address, HEAD_BLOCK);
    WriteDemodRegister(
        Device, Address, REGISTER_6F,
        Context->Register6FSelect == 0 ? REGISTER_6F_WHEN_CLEAR : REGISTER_6F_WHEN_SET);
    LoadInitVariant(Device, Context->InitVariant, Address);
    switch (Context->TunerType) {
        case TUNER_TYPE_SYNTH_A:
        case TUNER_TYPE_SYNTH_A_ALTERNATE:
            WriteRegisterTable(Device, Address, TUNER_BLOCK_A);
            break;
        case TUNER_TYPE_DUAL_CONVERSION:
            AttachDualConversionTuner(Device, Context, Address);
            WriteRegisterTable(Device, Address, TUNER_BLOCK_B);
            break;
        default:
            break;  // the other tuners need nothing of the demodulator until a tune
    }
    WriteRegisterTable(Device, Address, TAIL_BLOCK);
    UpdateSamplingRate(Device, 0, IMAGE_RATE_MODE, IMAGE_BANDWIDTH, Address);
    WriteRegisterTable(Device, Address, AFTER_RATE_BLOCK);
    LoadFilterCoefficients(Device, 0, IMAGE_COEFFICIENT_MODE, IMAGE_BANDWIDTH, Address);
    SetOutputMode(Device, static_cast<SHORT>(Context->OutputMode));
}

// With diversity, the last chip ends the chain, the first delivers the stream and every one in
// between passes its stream on; otherwise the first chip stands alone.
void ChainDemodulators(PKSDEVICE Device, DeviceContext* Context, ULONG Count,
                       SHORT DiversityEnable) {
    if (Count > 1 && DiversityEnable > 0) {
        ChainDemodulator(Device, 0, 1, Context->DemodAddress[Count - 1]);
        for (ULONG k = 1; k + 1 < Count; ++k) {
            ChainDemodulator(Device, 1, 1, Context->DemodAddress[k]);
        }
        ChainDemodulator(Device, 1, 0, Context->DemodAddress[0]);
    } else {
        ChainDemodulator(Device, 0, 0, Context->DemodAddress[0]);
    }
}

}  // namespace

ULONG StartDemodulators(PKSDEVICE Device, const DemodConfig Config) {
    DeviceContext* context = GetDeviceContext(Device);
    context->DemodCount = Config[DEMOD_CONFIG_DEMOD_COUNT];
    for (ULONG i = 0; i < MAX_DEMODULATORS; ++i) {
        context->DemodAddress[i] = Config[DEMOD_CONFIG_FIRST_ADDRESS + i];
    }
    context->TunerType = 0;
    context->TunerAddress = 0;
    context->Register6FSelect = Config[DEMOD_CONFIG_REGISTER_6F_SELECT];
    context->InitVariant = Config[DEMOD_CONFIG_INIT_VARIANT];
    context->FilterOption = Config[DEMOD_CONFIG_FILTER_OPTION];
    context->ReservedOption = Config[DEMOD_CONFIG_RESERVED_OPTION];
    context->OutputMode = Config[DEMOD_CONFIG_OUTPUT_MODE];

    const SHORT diversity = static_cast<SHORT>(Config[DEMOD_CONFIG_DIVERSITY_ENABLE]);
    if (InitializeDemodulators(Device, diversity) != INITIALISED) return 0;
    DisableTransportOutput(Device);
    return 1;
}

ULONG InitializeDemodulators(PKSDEVICE Device, SHORT DiversityEnable) {
    DeviceContext* context = GetDeviceContext(Device);
    context->PowerUpDelayDone = 0;
    const ULONG count = DemodulatorCount(context);

    // A mismatch ends everything: chips moved so far keep their addresses, nothing else changes.
    if (!AssignAddresses(Device, context, count)) return IDENTITY_MISMATCH;

    if (context->TunerType == TUNER_TYPE_SYNTH_A && context->TunerAddress == 0) {
        context->TunerAddress = DEFAULT_TUNER_ADDRESS;
    }
    for (ULONG j = 0; j < count; ++j) LoadRegisterImage(Device, context, context->DemodAddress[j]);
    ChainDemodulators(Device, context, count, DiversityEnable);
    context->RateCorrection = 0;
    return INITIALISED;
}

void LoadInitVariant(PKSDEVICE Device, USHORT Variant, USHORT Address) {
    if (Variant == 0 || Variant == 1) {
        WriteRegisterTable(Device, Address, INIT_VARIANT_A);
    } else {
        WriteRegisterTable(Device, Address, INIT_VARIANT_B);
    }
}

void SetOutputMode(PKSDEVICE Device, SHORT Mode) {
    const USHORT first = GetDeviceContext(Device)->DemodAddress[0];
    const bool listed = Mode >= 0 && Mode < static_cast<SHORT>(ARRAYSIZE(OUTPUT_MODES));
    const OutputModeWords& words = OUTPUT_MODES[listed ? Mode : OUTPUT_MODE_FALLBACK];
    ModifyDemodRegister(Device, first, DEMOD_REG_OUTPUT_INTERFACE, OUTPUT_INTERFACE_KEPT,
                        static_cast<USHORT>(words.InterfaceMode << OUTPUT_INTERFACE_SHIFT));
    WriteDemodRegister(Device, first, DEMOD_REG_OUTPUT_CONTROL, words.OutputControl);
    WriteDemodRegister(Device, first, REGISTER_0CF, words.Register0CF);
    WriteDemodRegister(Device, first, REGISTER_410, words.Register410);
}

void ChainDemodulator(PKSDEVICE Device, SHORT A, SHORT B, USHORT Address) {
    WriteRegisterTable(Device, Address, CHAIN_ENABLE);
    USHORT role = 0;
    USHORT control = 0;
    const BOOLEAN role_read = ReadDemodRegisterAnswered(Device, DEMOD_REG_CHAIN, &role, Address);
    const BOOLEAN control_read =
        ReadDemodRegisterAnswered(Device, DEMOD_REG_CHAIN_CONTROL, &control, Address);
    if (A == 0 && control_read) {
        WriteDemodRegister(Device, Address, DEMOD_REG_CHAIN_CONTROL,
                           static_cast<USHORT>(control | CHAIN_END));
    }
    if (role_read) {
        const USHORT role_bits = A != 0 ? CHAIN_ROLE_PASSES_ON : 0;
        WriteDemodRegister(Device, Address, DEMOD_REG_CHAIN,
                           static_cast<USHORT>((role & ~CHAIN_ROLE_MASK) | role_bits));
    }
    if (B == 1) {
        ModifyDemodRegister(Device, Address, DEMOD_REG_OUTPUT_INTERFACE,
                            OUTPUT_INTERFACE_KEPT_BY_CHAIN, OUTPUT_INTERFACE_FORWARD);
        WriteDemodRegister(Device, Address, REGISTER_410, 0x0001);
    }
}
