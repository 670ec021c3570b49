// Signal statistics, the status block and raw register access, each read afresh from the first
// demodulator.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/driver/demod_fixture.h"

namespace vesk::test {
namespace {

// Presence follows bit 4 alone, while lock needs bits 7 and 6 together: 0x0080 and 0x0040 each
// fail, 0x00C0 locks without presence. 0xFF3F sets everything but those two bits, so no other bit
// can stand in for them.
TEST_F(DemodTest, PresenceAndLockComeFromTheStatusRegister) {
    struct {
        uint16_t status;
        ULONG present;
        ULONG locked;
    } const cases[] = {
        {0x00C0, 0, 1}, {0x0080, 0, 0}, {0x0040, 0, 0}, {0x00D0, 1, 1},
        {0x0010, 1, 0}, {0xFF3F, 1, 0}, {0x0000, 0, 0},
    };
    Context()->Frequency = 506000;
    for (const auto& c : cases) {
        Demod(0).Force(0x01FD, c.status);
        // Reset for each case, or a frequency recorded by an earlier locked case would hide a
        // wrong write or a missing one.
        Context()->LockedFrequency = 1;
        rig_.ClearTraffic();
        EXPECT_EQ(ReadSignalPresent(Device()), c.present) << std::hex << c.status;
        EXPECT_EQ(ReadSignalLocked(Device()), c.locked) << std::hex << c.status;
        // Lock found records the frequency; no lock leaves the record alone.
        EXPECT_EQ(Context()->LockedFrequency, c.locked ? 506000u : 1u);
        // One read per call: the second function may not reuse the status that the first one
        // fetched.
        EXPECT_EQ(Wire(), (AccessList{R(DEMOD_0, 0x01FD), R(DEMOD_0, 0x01FD)}));
    }
}

// With the signal present, the non-negative levels here fit 100 - level / 655 in whole numbers:
// 654 still gives 100, 655 gives 99, 32767 gives 50. Of the negative ones, -1 gives 0, but -2 and
// -32768 give 100.
TEST_F(DemodTest, StrengthFromLevelAndPresence) {
    struct {
        uint16_t level;
        uint16_t status;
        LONG signed_level;
        ULONG strength;
    } const cases[] = {
        {0x0000, 0x0000, 0, 0},    // not present: 0 whatever the level
        {0x0100, 0x00C0, 256, 0},  // locked but not present
        {0x0000, 0x0010, 0, 100},   {0x028E, 0x0010, 654, 100},    {0x028F, 0x0010, 655, 99},
        {0x051E, 0x0010, 1310, 98}, {0x7FFF, 0x0010, 32767, 50},   {0xFFFF, 0x0010, -1, 0},
        {0xFFFE, 0x0010, -2, 100},  {0x8000, 0x0010, -32768, 100},
    };
    for (const auto& c : cases) {
        Demod(0).Force(0x0188, c.level);
        Demod(0).Force(0x01FD, c.status);
        // Read before the traffic is cleared, so that the wire check below sees only the accesses
        // of ReadSignalStrength.
        EXPECT_EQ(ReadSignalLevel(Device()), c.signed_level) << std::hex << c.level;
        rig_.ClearTraffic();
        EXPECT_EQ(ReadSignalStrength(Device()), c.strength) << std::hex << c.level;
        // Both reads, always, level first.
        EXPECT_EQ(Wire(), (AccessList{R(DEMOD_0, 0x0188), R(DEMOD_0, 0x01FD)}));
    }
}

// Each step includes its upper bound: 10 errors still give 100, 11 give 90. The count has to be
// compared unsigned, since 0xFFFFFFFF taken as -1 would land in the best step instead of at 0.
TEST_F(DemodTest, QualityFromTheErrorCounterOnceLocked) {
    struct {
        ULONG errors;
        LONG quality;
    } const cases[] = {
        {0, 100},      {10, 100},     {11, 90},       {100, 90},     {101, 80},       {1000, 80},
        {1001, 60},    {10000, 60},   {10001, 40},    {98304, 40},   {100000, 40},    {100001, 20},
        {1000000, 20}, {1000001, 10}, {10000000, 10}, {10000001, 0}, {0xFFFFFFFF, 0},
    };
    // Lock bits without the presence bit: quality depends on lock only.
    Demod(0).Force(0x01FD, 0x00C0);
    for (const auto& c : cases) {
        // The count is split over two registers, high word first: 100001 is 0x000186A1, so 0x0001
        // and 0x86A1. The low word's top bit is set here and must not be sign-extended into the
        // high word.
        Demod(0).Force(0x01F4, uint16_t(c.errors >> 16));
        Demod(0).Force(0x01F5, uint16_t(c.errors));
        EXPECT_EQ(ReadErrorCount(Device()), c.errors);
        rig_.ClearTraffic();
        EXPECT_EQ(ReadSignalQuality(Device()), c.quality) << c.errors;
        EXPECT_EQ(Wire(), (AccessList{R(DEMOD_0, 0x01FD), R(DEMOD_0, 0x01F4), R(DEMOD_0, 0x01F5)}));
    }
    // Not locked: -100 from the status read alone, even with the signal present.
    Demod(0).Force(0x01FD, 0x0050);
    rig_.ClearTraffic();
    EXPECT_EQ(ReadSignalQuality(Device()), -100);
    EXPECT_EQ(Wire(), (AccessList{R(DEMOD_0, 0x01FD)}));
}

TEST_F(DemodTest, TheStatusBlockTakesItsFieldsInPlace) {
    struct {
        uint16_t status;
        uint16_t bits[4];  // bytes 30, 32, 34, 36: status bits 7, 6, 4, 13
    } const cases[] = {
        {0x20D0, {1, 1, 1, 1}},
        {0x0080, {1, 0, 0, 0}},
        {0xDF2F, {0, 0, 0, 0}},
    };
    Demod(0).Force(0x01F4, 0x0001);
    Demod(0).Force(0x01F5, 0x8000);
    Demod(0).Force(0x01F6, 0xBEEF);
    Demod(0).Force(0x01FA, 0x1234);
    // The block keeps this level zero-extended, as FE FF 00 00, whereas ReadSignalLevel returns -2
    // for the same register value.
    Demod(0).Force(0x0188, 0xFFFE);
    Context()->LockedFrequency = 7;
    for (const auto& c : cases) {
        Demod(0).Force(0x01FD, c.status);
        alignas(DemodStatus) uint8_t block[sizeof(DemodStatus)];
        // The fill pattern exposes any byte written outside the block's own fields, which must
        // keep what the caller had there.
        std::memset(block, 0xA5, sizeof(block));
        rig_.ClearTraffic();
        ReadDemodStatus(Device(), reinterpret_cast<DemodStatus*>(block));
        EXPECT_EQ(Wire(), (AccessList{R(DEMOD_0, 0x01FD), R(DEMOD_0, 0x01F4), R(DEMOD_0, 0x01F5),
                                      R(DEMOD_0, 0x01F6), R(DEMOD_0, 0x01FA), R(DEMOD_0, 0x0188)}));
        const std::vector<uint8_t> bytes(block, block + sizeof(block));
        // Words lie low byte first. The comparison also fixes the size of DemodStatus at 38 bytes,
        // so a moved field or added padding fails here.
        const std::vector<uint8_t> expected = {
            0xA5,
            0xA5,
            0xA5,
            0xA5,  // the caller's
            0xFE,
            0xFF,
            0x00,
            0x00,  // level, raw
            0x00,
            0x80,
            0x01,
            0x00,  // 98,304 errors
            0xEF,
            0xBE,
            0x00,
            0x00,  // 0x01F6
            0xA5,
            0xA5,
            0xA5,
            0xA5,
            0xA5,
            0xA5,
            0xA5,
            0xA5,  // the caller's
            0xA5,
            0xA5,
            0xA5,
            0xA5,
            0x34,
            0x12,  // 0x01FA
            uint8_t(c.bits[0]),
            0,
            uint8_t(c.bits[1]),
            0,
            uint8_t(c.bits[2]),
            0,
            uint8_t(c.bits[3]),
            0,
        };
        EXPECT_EQ(bytes, expected) << std::hex << c.status;
    }
    EXPECT_EQ(Context()->LockedFrequency, 7u);  // the block is no lock test
}

// A demodulator that answers nothing: not present, not locked, level 0, no errors.
TEST_F(DemodTest, UnansweredStatisticsReadAsNothing) {
    // These values would read as present and locked, so the zeros below can come only from the
    // unanswered reads.
    Demod(0).Force(0x01FD, 0x00D0);
    Demod(0).Force(0x0188, 0x1234);
    MuteReads(DEMOD_0);
    Context()->LockedFrequency = 3;
    EXPECT_EQ(ReadSignalPresent(Device()), 0u);
    EXPECT_EQ(ReadSignalLocked(Device()), 0u);
    EXPECT_EQ(Context()->LockedFrequency, 3u);
    EXPECT_EQ(ReadSignalLevel(Device()), 0);
    EXPECT_EQ(ReadErrorCount(Device()), 0u);
    // Level 0 on a present signal would give 100; the 0 comes from presence failing too. Likewise,
    // zero errors would give quality 100 if lock were not tested first.
    EXPECT_EQ(ReadSignalStrength(Device()), 0u);
    EXPECT_EQ(ReadSignalQuality(Device()), -100);
}

TEST_F(DemodTest, PeekAndPokeAnyRegisterOfTheFirstDemodulator) {
    Demod(0).Force(0x01FD, 0xCAFE);
    EXPECT_EQ(PeekDemodRegister(Device(), 0x01FD), 0xCAFE);
    PokeDemodRegister(Device(), 0x00CE, 0x1234);
    PokeDemodRegister(Device(), 0x7FFF, 0x0001);
    // The read sends its register address with the top bit set, 0x01FD as 0x81FD; writes send
    // theirs unchanged, then the value, high byte first. 0x7FFF is the highest address that leaves
    // that bit clear.
    EXPECT_EQ(Commands(DriverRecords(rig_.Traffic())),
              (Packets{{0x02, 0x15, 0x81, 0xFD, 0x00, 0x02},
                       {0x03, 0x14, 0x00, 0xCE, 0x12, 0x34},
                       {0x03, 0x14, 0x7F, 0xFF, 0x00, 0x01}}));
    EXPECT_EQ(Demod(0).Peek(0x00CE), 0x1234);
}

}  // namespace
}  // namespace vesk::test
