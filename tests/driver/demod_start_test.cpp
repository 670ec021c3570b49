// The demodulator start-up on the wire: identity and address at the power-on address, the register
// image in order, the output interface, the chain, and what an identity mismatch leaves undone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/demod_fixture.h"

namespace vesk::test {
namespace {

// The start configuration: one demodulator given 0x14, tuner type 0, output mode 4, diversity off.
TEST_F(DemodTest, StartConfigurationOnTheWire) {
    Context()->TunerAddress = 0;
    Context()->TunerType = 7;  // the start-up sets both itself
    Context()->RateCorrection = 55;
    EXPECT_EQ(StartDemodulators(Device(), START_DEMOD_CONFIG), 1u);

    AccessList expected = {R(POWER_ON, 0x0401), R(POWER_ON, 0x0402)};
    AddWrites(expected, POWER_ON, {{0x0410, 0x0001}, {0x00F4, 0x0800}, {0x0400, 0x00A1}});
    // Head block, 0x006F, init variant A, tuner block A, tail block.
    AddWrites(expected, DEMOD_0,
              {{0x0403, 0x8000},
               {0x0403, 0x0000},
               {0x0407, 0x0000},
               {0x0408, 0x0000},
               {0x0409, 0x0000},
               {0x040D, 0x3130},
               {0x0012, 0x0000},
               {0x0013, 0x0000},
               {0x0021, 0x0005},
               {0x0024, 0x0051},
               {0x0058, 0x0410},
               {0x0063, 0x0220},
               {0x006F, 0x0000},
               {0x008C, 0x0000},
               {0x008B, 0x0001},
               {0x008D, 0x0000},
               {0x00AF, 0x0000},
               {0x0408, 0x012C},
               {0x0024, 0x0051},
               {0x0025, 0x301D},
               {0x0026, 0x0000},
               {0x0027, 0x1CC7},
               {0x002A, 0xDC29},
               {0x002B, 0x570A},
               {0x002C, 0xBAE1},
               {0x002D, 0x8CCD},
               {0x002E, 0x3B6D},
               {0x002F, 0x551D},
               {0x0030, 0x000A},
               {0x0031, 0x951E},
               {0x0032, 0x8000},
               {0x0034, 0x01BA},
               {0x0035, 0x0087},
               {0x0036, 0x0087},
               {0x0033, 0x91CA},
               {0x0028, 0x0179},
               {0x0029, 0x03F0},
               {0x006E, 0x0CCD},
               {0x001A, 0x6680},
               {0x0001, 0x0004},
               {0x0002, 0x0004},
               {0x0003, 0x1000},
               {0x0005, 0x0001},
               {0x0006, 0x0019},
               {0x0007, 0x5C30},
               {0x0008, 0x0054},
               {0x0009, 0x88A0},
               {0x000A, 0x01A6},
               {0x000B, 0xAB20},
               {0x000C, 0x0000},
               {0x000D, 0x03E8},
               {0x000E, 0x0000},
               {0x000F, 0x03F2},
               {0x0010, 0x0001},
               {0x0011, 0xB0D0},
               {0x0004, 0x0814},
               {0x0015, 0x0164},
               {0x0016, 0x463D},
               // The 8 MHz rate word still carries the correction from before (55 units): it
               // is cleared only once the image is done.
               {0x0017, 0x00A8},
               {0x0018, 0xFED0},
               {0x0078, 0x200F},
               {0x0086, 0x0000},
               {0x00C3, 0x0010},
               {0x00B4, 0xFFF0}});
    // The coefficients of the 8K set, the 8 MHz filter words.
    AddCoefficientLoad(expected, DEMOD_0, 1, {0x04DB, 0x00DB, 0x00B7});
    // Output mode 4: 0x00F4 bits 15:11 = 00101.
    expected.push_back(R(DEMOD_0, 0x00F4));
    AddWrites(expected, DEMOD_0,
              {{0x00F4, 0x2800}, {0x00CE, 0x0026}, {0x00CF, 0x0200}, {0x0410, 0x0003}});
    // ChainDemodulator(0, 0, 0x14): 0x040D bit 8 set, 0x00B4 bits 3:0 cleared.
    AddWrites(expected, DEMOD_0, {{0x00B1, 0x0001}, {0x00B2, 0x0001}});
    expected.insert(expected.end(), {R(DEMOD_0, 0x00B4), R(DEMOD_0, 0x040D)});
    AddWrites(expected, DEMOD_0, {{0x040D, 0x3130}, {0x00B4, 0xFFF0}});
    // The transport output is left off.
    expected.push_back(R(DEMOD_0, 0x00CE));
    AddWrites(expected, DEMOD_0, {{0x00CE, 0x002E}});
    EXPECT_EQ(Wire(), expected);

    const DeviceContext* context = Context();
    EXPECT_EQ(context->DemodCount, 1);
    EXPECT_EQ(context->TunerType, TUNER_TYPE_SYNTH_A);
    EXPECT_EQ(context->TunerAddress, DEFAULT_TUNER_ADDRESS);
    EXPECT_EQ(context->RateCorrection, 0);
    EXPECT_EQ(context->PowerUpDelayDone, 0);
    EXPECT_EQ(context->OutputMode, 4);
    EXPECT_EQ(context->InitVariant, 1);
    EXPECT_EQ(context->FilterOption, 0);
}

// The chain as the wire shows it: each ChainDemodulator call starts with 0x00B1 = 1. Its `a` shows
// in 0x00B4's role bits (6: passes on) and in whether 0x040D took the end bit; its `b` in whether
// 0x00F4 was rewritten.
struct ChainCall {
    uint8_t address;
    int a;
    int b;
    bool operator==(const ChainCall&) const = default;
};

void PrintTo(const ChainCall& call, std::ostream* out) {
    *out << std::hex << "(0x" << int(call.address) << ", " << call.a << ", " << call.b << ")";
}

std::vector<ChainCall> ChainCalls(const AccessList& wire) {
    std::vector<ChainCall> calls;
    bool ended = false;
    for (const Access& access : wire) {
        if (access.kind != 'W') continue;
        if (access.reg == 0x00B1) {
            calls.push_back({access.address, 0, 0});
            ended = false;
        } else if (!calls.empty() && access.address == calls.back().address) {
            if (access.reg == 0x040D) ended = true;
            if (access.reg == 0x00B4) {
                calls.back().a = (access.value & 0x000F) == 6 ? 1 : 0;
                EXPECT_EQ(ended, calls.back().a == 0) << "0x040D end bit against the role bits";
            }
            if (access.reg == 0x00F4) calls.back().b = 1;
        }
    }
    return calls;
}

struct ChainCase {
    const char* name;
    USHORT count;
    SHORT diversity;
    Values addresses_given;  // 0x0400 values written at the power-on address, in order
    std::vector<ChainCall> chain;
};

TEST_F(DemodTest, AddressesAreGivenOutLastFirstAndTheChainTakesItsRoles) {
    const ChainCase cases[] = {
        {"one", 1, 0, {0x00A1}, {{DEMOD_0, 0, 0}}},
        {"one with diversity", 1, 1, {0x00A1}, {{DEMOD_0, 0, 0}}},
        {"two with diversity", 2, 1, {0x00B1, 0x00A1}, {{DEMOD_1, 0, 1}, {DEMOD_0, 1, 0}}},
        {"three with diversity",
         3,
         1,
         {0x00C1, 0x00B1, 0x00A1},
         {{DEMOD_2, 0, 1}, {DEMOD_1, 1, 1}, {DEMOD_0, 1, 0}}},
        {"three without diversity", 3, 0, {0x00C1, 0x00B1, 0x00A1}, {{DEMOD_0, 0, 0}}},
        {"none", 0, 1, {}, {{DEMOD_0, 0, 0}}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        Context()->DemodCount = c.count;
        Context()->TunerAddress = 0;
        rig_.ClearTraffic();
        EXPECT_EQ(InitializeDemodulators(Device(), c.diversity), 0u);
        const AccessList wire = Wire();
        EXPECT_EQ(WritesOf(POWER_ON, 0x0400), c.addresses_given);
        // Identity first, all of it at the power-on address: two reads and three writes a chip.
        const size_t identity = 5 * c.count;
        ASSERT_GE(wire.size(), identity);
        for (size_t i = 0; i < identity; ++i) EXPECT_EQ(wire[i].address, POWER_ON) << i;
        EXPECT_EQ(ReadsOf(POWER_ON, 0x0401), c.count);
        EXPECT_EQ(ChainCalls(wire), c.chain);
        // The image goes to every chip, the rate word to every chip on each of its passes.
        for (USHORT i = 0; i < c.count; ++i) {
            EXPECT_EQ(WritesOf(ADDRESSES[i], 0x0403), (Values{0x8000, 0x0000})) << i;
            EXPECT_EQ(WritesOf(ADDRESSES[i], 0x0017).size(), c.count) << i;
        }
        // With none, the tuner default still applies.
        EXPECT_EQ(Context()->TunerAddress, DEFAULT_TUNER_ADDRESS);
    }
}

struct MismatchCase {
    const char* name;
    sim::DemodulatorConfig identity;
    bool muted;  // the chip answers no read
    AccessList wire;
};

TEST_F(DemodTest, AnIdentityMismatchStopsTheStartUpAfterItsReads) {
    const MismatchCase cases[] = {
        {"second word 0x3003", {0x01B3, 0x3003}, false, {R(POWER_ON, 0x0401), R(POWER_ON, 0x0402)}},
        {"first word 0x01B4", {0x01B4, 0x3002}, false, {R(POWER_ON, 0x0401)}},
        {"no answer", {}, true, {R(POWER_ON, 0x0401), {'O', 0, 0, 0, {0x06}}, R(POWER_ON, 0x0401)}},
    };
    for (const MismatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        UsePowerOnChip(c.identity);
        if (c.muted) MuteReads(POWER_ON);
        Context()->RateCorrection = 123;
        Context()->PowerUpDelayDone = 1;
        rig_.ClearTraffic();
        EXPECT_EQ(StartDemodulators(Device(), START_DEMOD_CONFIG), 0u);
        EXPECT_EQ(Wire(), c.wire);
        EXPECT_EQ(Context()->TunerAddress, 0);  // no tuner default either
        EXPECT_EQ(Context()->RateCorrection, 123);
        rig_.Receiver().I2c().SetNackHook(nullptr);
    }
}

// What the other configuration words and tuner types change in the image.
struct ImageCheck {
    uint8_t address;
    uint16_t reg;
    Values writes;
};

struct ImageCase {
    const char* name;
    USHORT tuner_type;
    USHORT init_variant;
    USHORT output_mode;
    USHORT register_6f_select;
    USHORT tuner_address_after;
    std::vector<ImageCheck> checks;
};

TEST_F(DemodTest, ConfigurationWordsAndTunerTypesSelectTheirBlocks) {
    const ImageCase cases[] = {
        {"start values",
         0,
         1,
         4,
         0,
         TUNER,
         {{DEMOD_0, 0x002A, {0xDC29}},
          {DEMOD_0, 0x00AF, {0x0000}},
          {DEMOD_0, 0x0408, {0x0000, 0x012C}},
          {DEMOD_0, 0x006F, {0x0000}},
          {DEMOD_0, 0x00F4, {0x2800}},
          {DEMOD_0, 0x0410, {0x0003}}}},
        // Type 15 is tuner A too, but the default address belongs to type 0 alone.
        {"tuner type 15", 15, 1, 4, 0, 0, {{DEMOD_0, 0x002A, {0xDC29}}}},
        // Type 10 needs nothing of the demodulator at start.
        {"tuner type 10", 10, 1, 4, 0, 0, {{DEMOD_0, 0x002A, {}}}},
        {"init variant 2",
         0,
         2,
         4,
         0,
         TUNER,
         {{DEMOD_0, 0x00AF, {0x0002}},
          {DEMOD_0, 0x008B, {0x0000}},
          {DEMOD_0, 0x0408, {0x0000, 0x0000}}}},
        {"init variant 0", 0, 0, 4, 0, TUNER, {{DEMOD_0, 0x008B, {0x0001}}}},
        {"output mode 7 takes mode 1's row",
         0,
         1,
         7,
         0,
         TUNER,
         {{DEMOD_0, 0x00F4, {0x0000}},
          {DEMOD_0, 0x00CE, {0x0002}},
          {DEMOD_0, 0x00CF, {0x0700}},
          {DEMOD_0, 0x0410, {0x0001}}}},
        {"output mode 0", 0, 1, 0, 0, TUNER, {{DEMOD_0, 0x0410, {0x0000}}}},
        {"output mode 2", 0, 1, 2, 0, TUNER, {{DEMOD_0, 0x00F4, {0x0800}}}},
        {"output mode 3", 0, 1, 3, 0, TUNER, {{DEMOD_0, 0x00F4, {0x1000}}}},
        {"register 0x006F select", 0, 1, 4, 1, TUNER, {{DEMOD_0, 0x006F, {0x0002}}}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceContext* context = Context();
        context->TunerType = c.tuner_type;
        context->TunerAddress = 0;
        context->InitVariant = c.init_variant;
        context->OutputMode = c.output_mode;
        context->Register6FSelect = c.register_6f_select;
        Demod(0).Poke(0x00F4, 0x0000);
        rig_.ClearTraffic();
        EXPECT_EQ(InitializeDemodulators(Device(), 0), 0u);
        EXPECT_EQ(context->TunerAddress, c.tuner_address_after);
        for (const ImageCheck& check : c.checks) {
            EXPECT_EQ(WritesOf(check.address, check.reg), check.writes)
                << std::hex << "register 0x" << check.reg;
        }
        // Only the dual-conversion tuner is touched at start: no path write, no tuner frame.
        EXPECT_EQ(WritesOf(DEMOD_0, 0x0301), Values{});
        for (const Access& access : Wire()) EXPECT_NE(access.kind, 'O');
    }
}

// Type 1: the tuner is attached through the opened path, then block B.
TEST_F(DemodTest, TheDualConversionTunerIsAttachedDuringTheImage) {
    UseDualConversion();
    Context()->TunerType = TUNER_TYPE_DUAL_CONVERSION;
    EXPECT_EQ(InitializeDemodulators(Device(), 0), 0u);
    EXPECT_NE(Context()->Tuner, nullptr);
    EXPECT_EQ(WritesOf(DEMOD_0, 0x0301), (Values{0x6000, 0x6080}));
    EXPECT_EQ(WritesOf(DEMOD_0, 0x0024), (Values{0x0051, 0x0196}));
    EXPECT_EQ(WritesOf(DEMOD_0, 0x002A), (Values{0xBD71}));

    // Everything for the tuner lies between the two path writes, and the block follows.
    const AccessList wire = Wire();
    size_t first_path = wire.size();
    size_t second_path = wire.size();
    size_t tuner_traffic = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == W(DEMOD_0, 0x0301, 0x6000)) first_path = i;
        if (wire[i] == W(DEMOD_0, 0x0301, 0x6080)) second_path = i;
        if (wire[i].kind == 'O') {
            EXPECT_GT(i, first_path);
            EXPECT_LT(i, second_path);
            ++tuner_traffic;
        }
    }
    EXPECT_GT(tuner_traffic, 0u);
    ASSERT_LT(second_path + 1, wire.size());
    EXPECT_EQ(wire[second_path + 1], W(DEMOD_0, 0x0024, 0x0196));
}

}  // namespace
}  // namespace vesk::test
