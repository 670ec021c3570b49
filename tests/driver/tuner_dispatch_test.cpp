// TuneTuner and the synthesiser tuners against the simulated board: the tuner-path write of each
// demodulator, the frames each tuner type gets, and what the simulated tuner makes of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/pool.h"
#include "tests/driver/tuner_fixture.h"

namespace vesk::test {
namespace {

const Bytes PATH_0 = PathWrite(DEMOD_0, 0x6000);
const Bytes PATH_1 = PathWrite(DEMOD_1, 0x6000);

struct FrameCase {
    ULONG khz;
    Bytes frame;
};

class TunerDispatchTest : public TunerTest {
  protected:
    // Tunes with the given type and returns what the tuner received.
    Packets Tune(USHORT type, ULONG khz) {
        Context()->TunerType = type;
        Context()->Frequency = khz;
        rig_.ClearTraffic();
        TuneTuner(Device());
        return Commands();
    }

    // Every frame lands in the simulated tuner, which takes it as suiting its frequency.
    void ExpectFrames(USHORT type, sim::SynthVariant variant, const FrameCase* cases, size_t count,
                      double tolerance_hz) {
        sim::SynthTuner& tuner = UseSynth({.variant = variant, .lock_time_ns = 0});
        for (size_t i = 0; i < count; ++i) {
            const FrameCase& c = cases[i];
            EXPECT_EQ(Tune(type, c.khz), (Packets{PATH_0, TunerWrite(c.frame)})) << c.khz;
            const sim::TunerOutput out = tuner.Output();
            EXPECT_TRUE(out.Delivers()) << c.khz << " kHz: " << out.problem;
            EXPECT_LE(std::abs(out.rf_hz - c.khz * 1e3), tolerance_hz) << c.khz;
        }
    }
};

// Tuner A: N = (6 f + 217,250) / 1,000, the divider nearest (f + 36,125 kHz) x 6 / 1,000.
const FrameCase SYNTH_A_FRAMES[] = {
    {474000, {0x0B, 0xF5, 0xC2, 0x84}},
    {177500, {0x05, 0x02, 0xC2, 0x42}},
    {152999, {0x04, 0x6F, 0xC2, 0xA1}},
    {153000, {0x04, 0x6F, 0xC2, 0x42}},
    {45000, {0x01, 0xE7, 0xC2, 0x41}},
    // The rows on either side of the gap at 300,000 to 301,999 kHz, and the gap itself: the row
    // below carries on up to 302,000 kHz.
    {299999, {0x07, 0xE1, 0xC2, 0x62}},
    {300000, {0x07, 0xE1, 0xC2, 0x62}},
    {301999, {0x07, 0xED, 0xC2, 0x62}},
    {302000, {0x07, 0xED, 0xC2, 0x82}},
    // 862,000 kHz and above: the highest row's codes.
    {861999, {0x15, 0x0D, 0xC2, 0xA4}},
    {862000, {0x15, 0x0D, 0xC2, 0xA4}},
    {870000, {0x15, 0x3D, 0xC2, 0xA4}},
};

TEST_F(TunerDispatchTest, SynthTunerAFramesDecodeToTheRequestedFrequency) {
    // Steps of 166 2/3 kHz: the oscillator lies within half a step of the request.
    ExpectFrames(TUNER_TYPE_SYNTH_A, sim::SynthVariant::A, SYNTH_A_FRAMES,
                 std::size(SYNTH_A_FRAMES), 83334);
}

TEST_F(TunerDispatchTest, TunerType15IsTunerAToo) {
    ExpectFrames(TUNER_TYPE_SYNTH_A_ALTERNATE, sim::SynthVariant::A, SYNTH_A_FRAMES, 2, 83334);
}

// Tuner B: N = 6 x whole MHz of (f + 36,125 kHz); codes by UHF channel index.
const FrameCase SYNTH_B_FRAMES[] = {
    {474000, {0x0B, 0xF4, 0xC2, 0x64}},  // channel 21
    {858000, {0x14, 0xF4, 0xC2, 0xC4}},  // channel 69
    {177500, {0x04, 0xFE, 0xC2, 0x42}},  // channel -17
    {473999, {0x0B, 0xF4, 0xC2, 0x42}},  // channel 20
    {489999, {0x0C, 0x54, 0xC2, 0x64}},  // channel 22
    {490000, {0x0C, 0x54, 0xC2, 0x84}},  // channel 23
    {530000, {0x0D, 0x44, 0xC2, 0xA4}},  // channel 28
    {681999, {0x10, 0xD4, 0xC2, 0xA4}},  // channel 46
    {682000, {0x10, 0xD4, 0xC2, 0xC4}},  // channel 47
};

TEST_F(TunerDispatchTest, SynthTunerBFramesDecodeToWholeMegahertzOscillators) {
    // The oscillator only takes whole MHz: up to 1 MHz below the request.
    ExpectFrames(TUNER_TYPE_SYNTH_B, sim::SynthVariant::B, SYNTH_B_FRAMES,
                 std::size(SYNTH_B_FRAMES), 1e6);
}

TEST_F(TunerDispatchTest, EachDemodulatorGetsItsPathWriteThenTheTune) {
    UseSynth({.variant = sim::SynthVariant::A});
    Context()->DemodCount = 2;
    const Bytes frame = TunerWrite({0x0B, 0xF5, 0xC2, 0x84});
    EXPECT_EQ(Tune(TUNER_TYPE_SYNTH_A, 474000), (Packets{PATH_0, frame, PATH_1, frame}));
    EXPECT_EQ(synth_->FramesTaken(), 2u);
}

TEST_F(TunerDispatchTest, TheChannelProgrammingTunesItsOwnFrequency) {
    UseSynth({.variant = sim::SynthVariant::A});
    Context()->TunerType = TUNER_TYPE_SYNTH_A;
    Context()->Frequency = 474000;
    rig_.ClearTraffic();
    TuneTunerAt(Device(), 177500);
    EXPECT_EQ(Commands(), (Packets{PATH_0, TunerWrite({0x05, 0x02, 0xC2, 0x42})}));
    EXPECT_EQ(Context()->Frequency, 474000u);
}

TEST_F(TunerDispatchTest, FailuresDoNotStopTheSequence) {
    UseSynth({.variant = sim::SynthVariant::A});
    Context()->DemodCount = 2;
    const Bytes frame = TunerWrite({0x0B, 0xF5, 0xC2, 0x84});

    // The first frame is refused by the bridge: the second demodulator still gets its turn.
    Context()->TunerType = TUNER_TYPE_SYNTH_A;
    Context()->Frequency = 474000;
    rig_.ClearTraffic();
    FaultCommand("error", 2);
    TuneTuner(Device());
    EXPECT_EQ(Commands(), (Packets{PATH_0, frame, PATH_1, frame}));
    EXPECT_EQ(synth_->FramesTaken(), 1u);
    ClearFaults();

    // No buffer for the first path write: skipped, the tuner is programmed all the same.
    rig_.ClearTraffic();
    rig_.Machine().GetPool().FailAllocation(1);
    TuneTuner(Device());
    rig_.Machine().GetPool().ResetFailures();
    EXPECT_EQ(Commands(), (Packets{frame, PATH_1, frame}));

    // No buffer for a synthesiser frame: nothing is sent for it.
    rig_.ClearTraffic();
    rig_.Machine().GetPool().FailAllocation(1);
    EXPECT_EQ(TuneSynthTunerA(Device(), 474000, TUNER), 0u);
    rig_.Machine().GetPool().ResetFailures();
    EXPECT_TRUE(Commands().empty());
}

TEST_F(TunerDispatchTest, AnUnknownTypeGetsOnlyThePathWrites) {
    UseSynth({});
    Context()->DemodCount = 2;
    EXPECT_EQ(Tune(2, 474000), (Packets{PATH_0, PATH_1}));
    EXPECT_EQ(synth_->FramesTaken(), 0u);
}

TEST_F(TunerDispatchTest, TheDemodulatorCountBoundsTheWork) {
    UseSynth({});
    const Bytes frame = TunerWrite({0x0B, 0xF5, 0xC2, 0x84});
    Context()->DemodCount = 0;
    EXPECT_TRUE(Tune(TUNER_TYPE_SYNTH_A, 474000).empty());
    Context()->DemodCount = 0xFFFF;  // -1 as the signed count it is
    EXPECT_TRUE(Tune(TUNER_TYPE_SYNTH_A, 474000).empty());

    // More than the six addresses the record holds: six, not a read past the list. The board has
    // chips at the first two only; the other four addresses are NACKed.
    rig_.ExpectRefusals();
    Context()->DemodCount = 7;
    const Packets packets = Tune(TUNER_TYPE_SYNTH_A, 474000);
    ASSERT_EQ(packets.size(), 12u);
    const uint8_t addresses[] = {0x14, 0x16, 0x18, 0x1A, 0x1C, 0x1E};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(packets[2 * i], PathWrite(addresses[i], 0x6000));
        EXPECT_EQ(packets[2 * i + 1], frame);
    }
    std::vector<std::string> nacks;
    for (const char* address : {"18", "1A", "1C", "1E"}) {
        nacks.push_back(std::string("address ") + address +
                        " (write) NACKed: no chip answers at this address");
    }
    EXPECT_EQ(Refused(rig_.Receiver()), nacks);
}

TEST_F(TunerDispatchTest, DualConversionTunesOncePerDemodulatorAt8MHz) {
    TunerInstance* tuner = CreatedTuner();
    Context()->Tuner = tuner;
    Context()->DemodCount = 2;
    Context()->Bandwidth = 6;  // not what the tuner is given

    const uint64_t programmings = dual_->State().programmings;
    const Packets packets = Tune(TUNER_TYPE_DUAL_CONVERSION, 474000);
    const Bytes control = TunerWrite({12, 0xFF});
    const Bytes words = TunerWrite({1, 0x6E, 0x69, 0x0D, 0xFC, 0x93});
    ASSERT_GE(packets.size(), 8u);
    EXPECT_EQ(packets[0], PATH_0);
    EXPECT_EQ(packets[1], control);
    EXPECT_EQ(packets[2], words);
    const auto second_path = std::find(packets.begin() + 3, packets.end(), PATH_1);
    ASSERT_NE(second_path, packets.end());
    for (auto it = packets.begin() + 3; it != second_path; ++it) EXPECT_EQ(*it, TunerRead(6, 1));
    ASSERT_GE(packets.end() - second_path, 4);
    EXPECT_EQ(second_path[1], control);
    EXPECT_EQ(second_path[2], words);
    for (auto it = second_path + 3; it != packets.end(); ++it) EXPECT_EQ(*it, TunerRead(6, 1));

    EXPECT_EQ(tuner->Plan.ChannelBandwidth, 8000000u);
    EXPECT_EQ(tuner->Plan.If2Frequency, 36125000u);
    EXPECT_EQ(dual_->State().programmings, programmings + 2);
    EXPECT_LT(std::abs(dual_->Output().rf_hz - 474e6), 50e3);
}

TEST_F(TunerDispatchTest, DualConversionWithoutAnInstanceGetsOnlyThePathWrites) {
    UseDualConversion({});
    Context()->Tuner = nullptr;
    EXPECT_EQ(Tune(TUNER_TYPE_DUAL_CONVERSION, 474000), (Packets{PATH_0}));
}

TEST_F(TunerDispatchTest, DualConversionRefusesAFrequencyBeyond32BitHertz) {
    // 4,295,441 kHz x 1,000 wraps to 474 MHz in 32 bits.
    Context()->Tuner = CreatedTuner();
    EXPECT_EQ(Tune(TUNER_TYPE_DUAL_CONVERSION, 4295441), (Packets{PATH_0}));
}

}  // namespace
}  // namespace vesk::test
