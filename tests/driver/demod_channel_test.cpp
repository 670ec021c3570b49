// Channel programming on the wire: the tuner through each demodulator's path, the bandwidth and
// parameter registers, the search word, the waits, and the complete-set or restart ending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/demod_fixture.h"

namespace vesk::test {
namespace {

// Programs the driver's demodulator code against the simulated receiver and compares the register
// accesses it sends with exact expected lists. The channel tests run ProgramChannel from a
// ChannelSettings and look at order, waits and final access; the later tests call
// WriteTransmissionParameters and LoadConstellationSet directly to pin down single register words.
// Expected lists are built from W (register write), R (register read) and the raw tuner packet
// below. Where a test loops over cases, it clears the recorded traffic before the call, so a case
// sees its own accesses only.
const Access TUNER_474_MHZ = {'O', 0, 0, 0, {0x03, TUNER, 0x0B, 0xF5, 0xC2, 0x84}};

// Gives the first match at or after `from`, or wire.size() when there is none. The caller uses the
// result as an index into the command records, so the access looked up must occur in the list, and
// only once if the position is to be unambiguous.
size_t IndexOf(const AccessList& wire, const Access& access, size_t from = 0) {
    for (size_t i = from; i < wire.size(); ++i) {
        if (wire[i] == access) return i;
    }
    return wire.size();
}

// Every field automatic, 8 MHz, one demodulator at 0x14, tuner type 0 at 0xC0.
TEST_F(DemodTest, AnAutomaticChannelOnTheWire) {
    const ChannelSettings settings = Automatic(474000, 8);
    const uint64_t start = NowNs();
    ProgramChannel(Device(), &settings, 1);

    // The tuner is reached through the demodulator, so the path write to 0x0301 has to come before
    // the tuner packet. After the wait 0x0301 is written again with bit 7 set (0x6080).
    AccessList expected = {W(DEMOD_0, 0x0301, 0x6000), TUNER_474_MHZ};
    // Some values span two registers, high word first. 0x0017 and 0x0018 together hold 0x00A8FE88
    // = 11075208, which is 8 (MHz) times 1384401.
    AddWrites(
        expected, DEMOD_0,
        {{0x0301, 0x6080}, {0x0028, 0x0179}, {0x0029, 0x03F0}, {0x0403, 0x0800}, {0x0403, 0x0000},
         {0x001A, 0x6680}, {0x001D, 0x1073}, {0x0021, 0x0005}, {0x0081, 0x023D}, {0x0082, 0x7FDF},
         {0x0083, 0x00A4}, {0x0084, 0x7FF0}, {0x0085, 0x3CCC}, {0x0017, 0x00A8}, {0x0018, 0xFE88},
         {0x005D, 0x0020}, {0x005E, 0x0021}, {0x005F, 0x0020}, {0x0060, 0x0023}, {0x0061, 0x0020},
         {0x0062, 0x0027}, {0x000C, 0x0000}, {0x000D, 0x03E8}, {0x000E, 0x0000}, {0x000F, 0x03F2},
         {0x0010, 0x0001}, {0x0011, 0xB0D0}, {0x0006, 0x0019}, {0x0007, 0x5C30}, {0x0008, 0x0054},
         {0x0009, 0x88A0}, {0x000A, 0x01A6}, {0x000B, 0xAB20}});
    // The parameter word: constellation code 2, hierarchy code 1, code rate 2, priority 1,
    // register 0x0015 selected, search code 11 with the start flag.
    expected.push_back(R(DEMOD_0, 0x0000));
    AddWrites(expected, DEMOD_0,
              {{0x0000, 0x0011}, {0x00B5, 0x0005}, {0x0015, 0x0364}, {0x0005, 0x01B0}});
    // The -1 stands for a searched transmission mode; the cases with a given mode load the
    // coefficients twice.
    AddCoefficientLoad(expected, DEMOD_0, -1, {0x04DB, 0x00DB, 0x00B7});
    // After 70 ms: no second coefficient load (the mode is searched), then the restart.
    expected.push_back(W(DEMOD_0, 0x001D, 0x1273));
    // The restart is a pulse on bit 8 of 0x0000. The register is read first so that its other bits
    // survive: 0x0011 is read, 0x0111 written, then 0x0011 again.
    expected.push_back(R(DEMOD_0, 0x0000));
    AddWrites(expected, DEMOD_0, {{0x0000, 0x0111}, {0x0000, 0x0011}});
    EXPECT_EQ(Wire(), expected);

    // The waits: 1 ms after the tuner, 70 ms after the programming.
    const std::vector<platform::UrbRecord> records = CommandRecords();
    // Positions in the expected list are used as indexes into the records below, which works only
    // if there is one record per access. The comparison above does not stop the test, so the sizes
    // are asserted here.
    ASSERT_EQ(records.size(), expected.size());
    const size_t tuned = IndexOf(expected, TUNER_474_MHZ);
    const size_t restart = IndexOf(expected, W(DEMOD_0, 0x001D, 0x1273));
    EXPECT_GE(records[tuned + 1].submit_ns - records[tuned].complete_ns, 1 * MS_NS);
    EXPECT_GE(records[restart].submit_ns - records[restart - 1].complete_ns, 70 * MS_NS);
    // The two waits make 71 ms, so this bound leaves less than 29 ms for all transfers and catches
    // an additional long wait.
    EXPECT_LT(NowNs() - start, 100 * MS_NS);
    EXPECT_TRUE(Tuner().Output().Delivers());
}

// All writes to one register during a programming, repeats included. Order between different
// registers is not checked here.
struct ChannelCheck {
    uint16_t reg;
    Values writes;  // to the first demodulator, in order
};

struct ChannelCase {
    const char* name;
    ChannelSettings settings;
    std::vector<ChannelCheck> checks;
    Access last;  // the last access of the programming
};

// Builds settings with nothing left to search. The parameters are not in the order of the
// structure, where guard and register15 come before the constellation. The first 2 is a code rate:
// with -1 in its place the demodulator is restarted, as the last case below shows.
ChannelSettings Given(SHORT fft_mode, SHORT constellation, SHORT guard, SHORT register15) {
    return {474000, 8, 2, 2, fft_mode, guard, register15, constellation, 0, 0, 0};
}

TEST_F(DemodTest, BandwidthsAndGivenParametersChooseTheirWords) {
    // The closing write of the restart pulse. It equals the earlier parameter write, 0x0011, so
    // only its place at the end tells that the restart took place.
    const Access restart = W(DEMOD_0, 0x0000, 0x0011);
    // The bandwidth picks a table row, but the word in 0x0017 and 0x0018 is computed: 7 MHz gives
    // 7 * 1384401 = 9690807 = 0x0093DEB7. That is why 0 and 9 MHz share the last row's 0x0028 in
    // register 0x0006 with 5 MHz, yet get 0 and 9 * 1384401 = 0x00BE1E59 here.
    const ChannelCase cases[] = {
        {"7 MHz",
         Automatic(177500, 7),
         {{0x005D, {0x0000}},
          {0x0062, {0x0000}},
          {0x0006, {0x001C}},
          {0x0007, {0xFBA5}},
          {0x0008, {0x0060}},
          {0x0009, {0x9C25}},
          {0x000A, {0x01E3}},
          {0x000B, {0x0CB7}},
          {0x0017, {0x0093}},
          {0x0018, {0xDEB7}},
          {0x0037, {0x04C0}}},
         restart},
        {"6 MHz",
         Automatic(474000, 6),
         {{0x005D, {0x0000}},
          {0x0006, {0x0021}},
          {0x000B, {0x8ED5}},
          {0x0017, {0x007E}},
          {0x0018, {0xBEE6}},
          {0x0037, {0x04A5}},
          {0x0039, {0x0089}}},
         restart},
        {"5 MHz",
         Automatic(474000, 5),
         {{0x005D, {0x0000}},
          {0x0006, {0x0028}},
          {0x0007, {0x9380}},
          {0x000B, {0x4500}},
          {0x0017, {0x0069}},
          {0x0018, {0x9F15}},
          {0x0037, {0x0489}}},
         restart},
        {"0 MHz takes the last row",
         Automatic(474000, 0),
         {{0x0061, {0x0000}},
          {0x0006, {0x0028}},
          {0x0017, {0x0000}},
          {0x0018, {0x0000}},
          {0x0037, {0x04DB}}},
         restart},
        {"9 MHz takes the last row",
         Automatic(474000, 9),
         {{0x005D, {0x0000}},
          {0x0008, {0x0087}},
          {0x0017, {0x00BE}},
          {0x0018, {0x1E59}},
          {0x0037, {0x04DB}}},
         restart},
        {"every field given, 8K",
         Given(1, 2, 0, 0),
         {{0x0005, {0x0100}},
          {0x0015, {0x0164}},
          {0x003A, {0x003B, 0x003B}},  // the coefficients again, 8K set
          {0x001D, {0x1073, 0x1073}},  // parameters given
          {0x0081, {0x023D, 0x0148}},  // constellation set 2
          {0x0084, {0x7FF0, 0x7FF8}},
          {0x001A, {0x6680, 0x9680}},
          {0x0021, {0x0005, 0x0008}},
          {0x0000, {0x0011}},  // no restart pulse
          {0x000F, {0x03F2, 0x0800}}},
         W(DEMOD_0, 0x000F, 0x0800)},
        {"every field given, 2K",
         Given(0, 1, 3, 1),
         {{0x0005, {0x0100}},
          {0x0015, {0x0364}},
          {0x003A, {0x0038, 0x0038}},
          {0x0081, {0x023D, 0x023D}},
          {0x001A, {0x6680, 0x7680}},
          {0x0021, {0x0005, 0x0006}},
          {0x0000, {0x0009}}},
         W(DEMOD_0, 0x000F, 0x0800)},
        {"only the mode given",
         {474000, 8, -1, -1, 1, -1, -1, -1, -1, -1, -1},
         {{0x0005, {0x0190}},
          {0x003A, {0x003B, 0x003B}},
          {0x001D, {0x1073, 0x1273}},
          {0x0000, {0x0011, 0x0111, 0x0011}},
          {0x000F, {0x03F2}}},
         restart},
        // Mode, guard, select and constellation given but a code rate searched: the restart,
        // and 0x000F all the same.
        {"all but a code rate given",
         {474000, 8, -1, 2, 1, 0, 0, 2, 0, 0, 0},
         {{0x001D, {0x1073, 0x1273}}, {0x0000, {0x0011, 0x0111, 0x0011}}},
         W(DEMOD_0, 0x000F, 0x0800)},
    };
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The parameter write keeps bits 7:5 of whatever 0x0000 holds, so every case starts from
        // zero and does not depend on the one before.
        Demod(0).Poke(0x0000, 0x0000);
        rig_.ClearTraffic();
        ProgramChannel(Device(), &c.settings, 1);
        for (const ChannelCheck& check : c.checks) {
            // The full list of values must match, so a surplus write fails too. A single 0x0011
            // for 0x0000 therefore proves that no restart pulse was sent.
            EXPECT_EQ(WritesOf(DEMOD_0, check.reg), check.writes)
                << std::hex << "register 0x" << check.reg;
        }
        EXPECT_EQ(Wire().back(), c.last);
    }
}

// Both demodulators get the path write and the tuner before the 1 ms wait; each one's pass writes
// the rate word to both, the first one first.
TEST_F(DemodTest, TwoDemodulatorsShareTheTunerAndTheRateWord) {
    // The driver takes the number of demodulators to program from its context; the test raises it
    // by hand before programming.
    Context()->DemodCount = 2;
    const ChannelSettings settings = Automatic(474000, 8);
    ProgramChannel(Device(), &settings, 1);
    const AccessList wire = Wire();
    // The slice and the record indexes below need at least five accesses.
    ASSERT_GE(wire.size(), 5u);
    EXPECT_EQ(AccessList(wire.begin(), wire.begin() + 5),
              (AccessList{W(DEMOD_0, 0x0301, 0x6000), TUNER_474_MHZ, W(DEMOD_1, 0x0301, 0x6000),
                          TUNER_474_MHZ, W(DEMOD_0, 0x0301, 0x6080)}));
    const std::vector<platform::UrbRecord> records = CommandRecords();
    // Record 3 is the second tuner packet and record 4 the first access after the wait, so one
    // wait serves both demodulators.
    EXPECT_GE(records[4].submit_ns - records[3].complete_ns, 1 * MS_NS);

    AccessList rate_words;
    for (const Access& access : wire) {
        if (access.kind == 'W' && (access.reg == 0x0017 || access.reg == 0x0018)) {
            rate_words.push_back(access);
        }
    }
    const AccessList one_pass = {W(DEMOD_0, 0x0017, 0x00A8), W(DEMOD_0, 0x0018, 0xFE88),
                                 W(DEMOD_1, 0x0017, 0x00A8), W(DEMOD_1, 0x0018, 0xFE88)};
    // Two demodulators, two passes and two registers make eight writes in all.
    AccessList two_passes = one_pass;
    two_passes.insert(two_passes.end(), one_pass.begin(), one_pass.end());
    EXPECT_EQ(rate_words, two_passes);
    // Unlike the rate word, the search word reaches the second demodulator once, in its own pass.
    // It also gets its own restart, seen as 0x1273 after 0x1073.
    EXPECT_EQ(WritesOf(DEMOD_1, 0x0005), (Values{0x01B0}));
    EXPECT_EQ(WritesOf(DEMOD_1, 0x001D), (Values{0x1073, 0x1273}));
}

// One call of WriteTransmissionParameters. In the parameter fields -1 means automatic.
struct ParameterCase {
    const char* name;
    SHORT constellation, fft_mode, guard, hierarchy_info, hierarchical, priority, hp, lp, select;
    SHORT start_search;
    uint16_t held_0000;  // what register 0x0000 holds before
    // Matters only when start_search is 0: otherwise 0x0005 is written without being read.
    uint16_t held_0005;
    AccessList wire;  // after the read of 0x0000
};

// The packing of the parameter registers and the search word.
TEST_F(DemodTest, TransmissionParametersPackIntoTheirRegisters) {
    // Register 0x0000 takes constellation << 3 | hierarchy, where hierarchy 0 or -1 becomes 1:
    // constellation 1 and hierarchy 2 give 0x000A. Register 0x00B5 takes hierarchical << 4 | rate
    // << 1 | priority. With hp 4 and lp 6, priority 1 uses hp (0x10 | 8 | 1 = 0x0019) and priority
    // 0 uses lp (0x10 | 12 = 0x001C); automatic uses lp with the priority bit set (0x001D).
    // Without hierarchy hp is used and the bit is 1 even for priority 0. In 0x0015, select 0
    // clears bit 9; 1 and -1 set it.
    const ParameterCase cases[] = {
        {"all automatic",
         -1,
         -1,
         -1,
         -1,
         -1,
         -1,
         -1,
         -1,
         -1,
         1,
         0x0000,
         0,
         {W(DEMOD_0, 0x0000, 0x0011), W(DEMOD_0, 0x00B5, 0x0005), W(DEMOD_0, 0x0015, 0x0364),
          W(DEMOD_0, 0x0005, 0x01B0)}},
        // Bits 7:5 of 0x0000 stay, the high byte goes.
        {"register 0x0000 keeps bits 7:5",
         0,
         1,
         2,
         3,
         0,
         0,
         3,
         0,
         0,
         1,
         0xFFFF,
         0,
         {W(DEMOD_0, 0x0000, 0x00E3), W(DEMOD_0, 0x00B5, 0x0007), W(DEMOD_0, 0x0015, 0x0164),
          W(DEMOD_0, 0x0005, 0x0100)}},
        {"hierarchical, priority automatic",
         1,
         0,
         0,
         2,
         1,
         -1,
         4,
         6,
         1,
         1,
         0,
         0,
         {W(DEMOD_0, 0x0000, 0x000A), W(DEMOD_0, 0x00B5, 0x001D), W(DEMOD_0, 0x0015, 0x0364),
          W(DEMOD_0, 0x0005, 0x0100)}},
        {"hierarchical, priority 0",
         1,
         0,
         0,
         2,
         1,
         0,
         4,
         6,
         1,
         1,
         0,
         0,
         {W(DEMOD_0, 0x0000, 0x000A), W(DEMOD_0, 0x00B5, 0x001C), W(DEMOD_0, 0x0015, 0x0364),
          W(DEMOD_0, 0x0005, 0x0100)}},
        {"hierarchical, priority 1",
         1,
         0,
         0,
         2,
         1,
         1,
         4,
         6,
         1,
         1,
         0,
         0,
         {W(DEMOD_0, 0x0000, 0x000A), W(DEMOD_0, 0x00B5, 0x0019), W(DEMOD_0, 0x0015, 0x0364),
          W(DEMOD_0, 0x0005, 0x0100)}},
        // A code rate of 0 counts as automatic.
        {"code rate 0",
         2,
         0,
         0,
         0,
         0,
         -1,
         0,
         -1,
         0,
         1,
         0,
         0,
         {W(DEMOD_0, 0x0000, 0x0011), W(DEMOD_0, 0x00B5, 0x0005), W(DEMOD_0, 0x0015, 0x0164),
          W(DEMOD_0, 0x0005, 0x0100)}},
        // Start-search 0 clears only the start flag of what the register holds.
        {"no start",
         2,
         1,
         0,
         1,
         0,
         0,
         2,
         2,
         0,
         0,
         0,
         0x01B0,
         {W(DEMOD_0, 0x0000, 0x0011), W(DEMOD_0, 0x00B5, 0x0005), W(DEMOD_0, 0x0015, 0x0164),
          R(DEMOD_0, 0x0005), W(DEMOD_0, 0x0005, 0x00B0)}},
    };
    for (const ParameterCase& c : cases) {
        SCOPED_TRACE(c.name);
        Demod(0).Poke(0x0000, c.held_0000);
        Demod(0).Poke(0x0005, c.held_0005);
        rig_.ClearTraffic();
        WriteTransmissionParameters(Device(), c.constellation, c.fft_mode, c.guard,
                                    c.hierarchy_info, c.hierarchical, c.priority, c.hp, c.lp,
                                    c.select, c.start_search, DEMOD_0);
        // Every case begins with this read, because bits 7:5 of 0x0000 have to be carried over.
        AccessList expected = {R(DEMOD_0, 0x0000)};
        expected.insert(expected.end(), c.wire.begin(), c.wire.end());
        EXPECT_EQ(Wire(), expected);
    }
}

// The search code names what the demodulator searches among mode, guard and the 0x0015 select.
TEST_F(DemodTest, TheSearchCodeFollowsTheAutomaticFields) {
    // The word is 0x0100, the start flag, plus the code << 4. The codes are not a bit mask and
    // cannot be added up: mode alone is 2 and guard alone 3, but both together are 6, while 5 is
    // mode with select.
    struct {
        SHORT fft_mode, guard, select;
        uint16_t word;
    } const cases[] = {
        {0, 0, 0, 0x0100},   {0, 0, -1, 0x0110},  {-1, 0, 0, 0x0120},  {0, -1, 0, 0x0130},
        {-1, 0, -1, 0x0150}, {-1, -1, 0, 0x0160}, {0, -1, -1, 0x0190}, {-1, -1, -1, 0x01B0},
    };
    for (const auto& c : cases) {
        rig_.ClearTraffic();
        WriteTransmissionParameters(Device(), 2, c.fft_mode, c.guard, 1, 0, 0, 2, 2, c.select, 1,
                                    DEMOD_0);
        EXPECT_EQ(WritesOf(DEMOD_0, 0x0005), (Values{c.word}))
            << c.fft_mode << " " << c.guard << " " << c.select;
    }
}

// Constellations 1 and 2 have sets of their own. Any other value tried here, -1 and the
// out-of-range 3 included, gets the set of constellation 0.
TEST_F(DemodTest, ConstellationSetsByConstellation) {
    struct {
        SHORT constellation;
        Values words;
    } const cases[] = {
        {2, {0x0148, 0x7FF0, 0x00A4, 0x7FF8}}, {1, {0x023D, 0x7FDF, 0x00A4, 0x7FF0}},
        {0, {0x099A, 0x7FAE, 0x0333, 0x7FF0}}, {-1, {0x099A, 0x7FAE, 0x0333, 0x7FF0}},
        {3, {0x099A, 0x7FAE, 0x0333, 0x7FF0}},
    };
    for (const auto& c : cases) {
        rig_.ClearTraffic();
        // Addressing the second demodulator shows that the address argument is obeyed.
        LoadConstellationSet(Device(), c.constellation, DEMOD_1);
        AccessList expected;
        // The four words go to consecutive registers, 0x0081 to 0x0084, in ascending order.
        for (uint16_t k = 0; k < 4; ++k)
            expected.push_back(W(DEMOD_1, uint16_t(0x0081 + k), c.words[k]));
        EXPECT_EQ(Wire(), expected) << c.constellation;
    }
}

}  // namespace
}  // namespace vesk::test
