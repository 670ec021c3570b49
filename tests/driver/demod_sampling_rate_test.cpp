// The sampling-rate word with its measured correction, and the filter coefficients, on the wire.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/demod_fixture.h"

namespace vesk::test {
namespace {

struct RateCase {
    SHORT correction;
    SHORT bandwidth;
    uint16_t high;
    uint16_t low;
};

// The word is Bandwidth x 1,384,401, moved by about correction / 2^23 of itself.
TEST_F(DemodTest, TheRateWordCarriesTheCorrection) {
    const RateCase cases[] = {
        {0, 8, 0x00A8, 0xFE88},      {0, 7, 0x0093, 0xDEB7},    {0, 6, 0x007E, 0xBEE6},
        {0, 5, 0x0069, 0x9F15},      {1000, 8, 0x00A9, 0x03B0}, {4000, 8, 0x00A9, 0x1329},
        {-500, 8, 0x00A8, 0xFBF4},   {-1, 8, 0x00A8, 0xFE87},   {32767, 8, 0x00A9, 0xA785},
        {-32767, 8, 0x00A8, 0x558B},
    };
    for (const RateCase& c : cases) {
        Context()->RateCorrection = c.correction;
        rig_.ClearTraffic();
        const uint64_t start = NowNs();
        UpdateSamplingRate(Device(), 0, 1, c.bandwidth, DEMOD_0);
        EXPECT_EQ(Wire(), (AccessList{W(DEMOD_0, 0x0017, c.high), W(DEMOD_0, 0x0018, c.low)}))
            << c.correction << " at " << c.bandwidth << " MHz";
        EXPECT_LT(NowNs() - start, 1 * MS_NS);  // no measurement, no wait
    }
}

// One call writes the word to every demodulator, the first one first, whichever it measures.
TEST_F(DemodTest, TheRateWordGoesToEveryDemodulator) {
    Context()->DemodCount = 3;
    Context()->PowerUpDelayDone = 1;
    UpdateSamplingRate(Device(), 1, 1, 8, DEMOD_1);
    EXPECT_EQ(Wire(), (AccessList{R(DEMOD_1, 0x01A0), W(DEMOD_0, 0x0017, 0x00A8),
                                  W(DEMOD_0, 0x0018, 0xFE88), W(DEMOD_1, 0x0017, 0x00A8),
                                  W(DEMOD_1, 0x0018, 0xFE88), W(DEMOD_2, 0x0017, 0x00A8),
                                  W(DEMOD_2, 0x0018, 0xFE88)}));
}

struct MeasureCase {
    const char* name;
    SHORT before;
    SHORT mode;
    uint16_t offset;  // register 0x01A0
    SHORT bandwidth;
    SHORT after;
    uint16_t high;
    uint16_t low;
};

TEST_F(DemodTest, AMeasurementAddsToTheCorrectionAndStopsAtItsLimits) {
    const MeasureCase cases[] = {
        // 0x2000 is -8,192; in 2K mode it counts four times.
        {"2K, from 100", 100, 0, 0x2000, 6, -32668, 0x007E, 0x408B},
        {"8K, 0x3FFF is -1", 0, 1, 0x3FFF, 8, -1, 0x00A8, 0xFE87},
        {"2K, 1 counts 4", 0, 0, 0x0001, 8, 4, 0x00A8, 0xFE8D},
        {"8K, 4,096 more", 12288, 1, 0x1000, 8, 16384, 0x00A9, 0x5307},
        // Saturation instead of wrapping onto the other sign.
        {"2K, from -100", -100, 0, 0x2000, 6, -32767, 0x007E, 0x4029},
        {"8K, from 32,000", 32000, 1, 0x1000, 8, 32767, 0x00A9, 0xA785},
        {"8K, from -32,767", -32767, 1, 0x2000, 8, -32767, 0x00A8, 0x558B},
    };
    Context()->PowerUpDelayDone = 1;
    for (const MeasureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Context()->RateCorrection = c.before;
        Demod(0).Force(0x01A0, c.offset);
        rig_.ClearTraffic();
        UpdateSamplingRate(Device(), 1, c.mode, c.bandwidth, DEMOD_0);
        EXPECT_EQ(Context()->RateCorrection, c.after);
        EXPECT_EQ(Wire(), (AccessList{R(DEMOD_0, 0x01A0), W(DEMOD_0, 0x0017, c.high),
                                      W(DEMOD_0, 0x0018, c.low)}));
    }
}

// The first measurement after an initialisation waits 200 ms; later ones and calls without a
// measurement (measure 0 or below) do not, and the latter read nothing.
TEST_F(DemodTest, OnlyTheFirstMeasurementWaits) {
    struct {
        SHORT measure;
        uint64_t wait_ns;
        size_t offset_reads;
    } const calls[] = {{0, 0, 0}, {-1, 0, 0}, {1, 200 * MS_NS, 1}, {1, 0, 1}, {2, 0, 1}};
    Demod(0).Force(0x01A0, 0x0000);
    for (const auto& call : calls) {
        rig_.ClearTraffic();
        const uint64_t start = NowNs();
        UpdateSamplingRate(Device(), call.measure, 1, 8, DEMOD_0);
        const uint64_t spent = NowNs() - start;
        EXPECT_GE(spent, call.wait_ns) << call.measure;
        EXPECT_LT(spent, call.wait_ns + 2 * MS_NS) << call.measure;
        EXPECT_EQ(ReadsOf(DEMOD_0, 0x01A0), call.offset_reads) << call.measure;
    }
    EXPECT_EQ(Context()->PowerUpDelayDone, 1);
}

struct CoefficientCase {
    const char* name;
    SHORT option;
    SHORT mode;
    SHORT bandwidth;
    int set;  // 0: the 2K set, 1: the other
    std::initializer_list<uint16_t> filter_words;
    bool option_written;
};

TEST_F(DemodTest, CoefficientsByModeAndBandwidthWithTheOption) {
    const CoefficientCase cases[] = {
        {"8K, 8 MHz", 0, 1, 8, 1, {0x04DB, 0x00DB, 0x00B7}, false},
        {"2K, 8 MHz", 0, 0, 8, 0, {0x04DB, 0x00DB, 0x00B7}, false},
        {"automatic mode takes the other set", 0, -1, 8, 1, {0x04DB, 0x00DB, 0x00B7}, false},
        {"7 MHz", 0, 1, 7, 1, {0x04C0, 0x00C0, 0x00A0}, false},
        {"6 MHz", 0, 1, 6, 1, {0x04A5, 0x00A5, 0x0089}, false},
        {"5 MHz", 0, 0, 5, 0, {0x0489, 0x0089, 0x0072}, false},
        {"9 MHz takes the last row", 0, 1, 9, 1, {0x04DB, 0x00DB, 0x00B7}, false},
        {"4 MHz takes the last row", 0, 1, 4, 1, {0x04DB, 0x00DB, 0x00B7}, false},
        {"0 MHz takes the last row", 0, 1, 0, 1, {0x04DB, 0x00DB, 0x00B7}, false},
        {"option 1", 1, 1, 8, 1, {0x04DB, 0x00DB, 0x00B7}, true},
        {"option 2", 2, 1, 8, 1, {0x04DB, 0x00DB, 0x00B7}, false},
        {"option -1", -1, 1, 8, 1, {0x04DB, 0x00DB, 0x00B7}, false},
    };
    // The read-back of 0x0037 shows the option bit clear, so that setting it shows.
    Demod(1).Force(0x0037, 0x00DB);
    for (const CoefficientCase& c : cases) {
        SCOPED_TRACE(c.name);
        rig_.ClearTraffic();
        LoadFilterCoefficients(Device(), c.option, c.mode, c.bandwidth, DEMOD_1);
        AccessList expected;
        AddCoefficientLoad(expected, DEMOD_1, c.set == 0 ? 0 : 1, c.filter_words);
        if (c.option_written) expected.push_back(W(DEMOD_1, 0x0037, 0x04DB));
        EXPECT_EQ(Wire(), expected);
    }
}

}  // namespace
}  // namespace vesk::test
