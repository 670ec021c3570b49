// A read-modify-write whose read gets no reply writes nothing built from it: the registers that
// depend on a read (0x00CE, 0x00F4, 0x00B4, 0x040D, 0x0000, 0x0005, 0x0037) keep what the chip
// holds, and every write that does not depend on a read still goes out.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/driver/demod_fixture.h"

namespace vesk::test {
namespace {

const Access RESYNC = {'O', 0, 0, 0, {0x06}};

// A read that got no reply: the request, the resynchronisation, the request again.
void AddUnanswered(AccessList& wire, uint8_t address, uint16_t reg) {
    wire.insert(wire.end(), {R(address, reg), RESYNC, R(address, reg)});
}

struct UnansweredCase {
    const char* name;
    std::function<void(PKSDEVICE)> operation;
    std::function<AccessList()> wire;
};

TEST_F(DemodTest, AnUnansweredReadSkipsTheWriteThatDependsOnIt) {
    const UnansweredCase cases[] = {
        {"output off", DisableTransportOutput,
         [] {
             AccessList wire;
             AddUnanswered(wire, DEMOD_0, 0x00CE);
             return wire;
         }},
        {"PID filter on", [](PKSDEVICE d) { SetPidFilterMode(d, TRUE); },
         [] {
             AccessList wire;
             AddUnanswered(wire, DEMOD_0, 0x00CE);
             return wire;
         }},
        // The bridge's streaming is switched all the same.
        {"stream on", [](PKSDEVICE d) { SetTransportOutput(d, TRUE); },
         [] {
             AccessList wire;
             AddUnanswered(wire, DEMOD_0, 0x00CE);
             wire.push_back({'O', 0, 0, 0, {0x07, 0x01}});
             return wire;
         }},
        {"output mode", [](PKSDEVICE d) { SetOutputMode(d, 4); },
         [] {
             AccessList wire;
             AddUnanswered(wire, DEMOD_0, 0x00F4);
             AddWrites(wire, DEMOD_0, {{0x00CE, 0x0026}, {0x00CF, 0x0200}, {0x0410, 0x0003}});
             return wire;
         }},
        {"chain end that forwards", [](PKSDEVICE d) { ChainDemodulator(d, 0, 1, DEMOD_0); },
         [] {
             AccessList wire;
             AddWrites(wire, DEMOD_0, {{0x00B1, 0x0001}, {0x00B2, 0x0001}});
             AddUnanswered(wire, DEMOD_0, 0x00B4);
             AddUnanswered(wire, DEMOD_0, 0x040D);
             AddUnanswered(wire, DEMOD_0, 0x00F4);
             wire.push_back(W(DEMOD_0, 0x0410, 0x0001));
             return wire;
         }},
        {"parameters without start",
         [](PKSDEVICE d) {
             WriteTransmissionParameters(d, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, DEMOD_0);
         },
         [] {
             AccessList wire;
             AddUnanswered(wire, DEMOD_0, 0x0000);
             AddWrites(wire, DEMOD_0, {{0x00B5, 0x0005}, {0x0015, 0x0364}});
             AddUnanswered(wire, DEMOD_0, 0x0005);
             return wire;
         }},
        {"coefficients with the option",
         [](PKSDEVICE d) { LoadFilterCoefficients(d, 1, 1, 8, DEMOD_0); },
         [] {
             AccessList wire;
             AddCoefficientLoad(wire, DEMOD_0, 1, {0x04DB, 0x00DB, 0x00B7});
             // The read-back inside the load went unanswered too.
             wire.erase(wire.end() - 3);
             wire.insert(wire.end() - 2, {R(DEMOD_0, 0x0037), RESYNC, R(DEMOD_0, 0x0037)});
             return wire;
         }},
    };
    MuteReads(DEMOD_0);
    for (const UnansweredCase& c : cases) {
        SCOPED_TRACE(c.name);
        rig_.ClearTraffic();
        c.operation(Device());
        EXPECT_EQ(Wire(), c.wire());
    }
}

// The restart pulses of the channel programming and of the detection, and the parameter and
// search words they read first, are skipped; the rest of each sequence goes out.
TEST_F(DemodTest, UnansweredReadsInATuneSkipOnlyTheirWrites) {
    MuteReads(DEMOD_0);
    const ChannelSettings automatic = Automatic(474000, 8);
    ProgramChannel(Device(), &automatic, 1);
    EXPECT_EQ(WritesOf(DEMOD_0, 0x0000), Values{});
    EXPECT_EQ(WritesOf(DEMOD_0, 0x0005), (Values{0x01B0}));
    EXPECT_EQ(WritesOf(DEMOD_0, 0x001D), (Values{0x1073, 0x1273}));
    AccessList restart = {W(DEMOD_0, 0x001D, 0x1273)};
    AddUnanswered(restart, DEMOD_0, 0x0000);
    const AccessList wire = Wire();
    ASSERT_GE(wire.size(), restart.size());
    EXPECT_EQ(AccessList(wire.end() - restart.size(), wire.end()), restart);

    rig_.ClearTraffic();
    ChannelSettings settings = automatic;
    EXPECT_EQ(DetectParameters(Device(), &settings), 0u);
    EXPECT_EQ(WritesOf(DEMOD_0, 0x0000), Values{});
    EXPECT_EQ(WritesOf(DEMOD_0, 0x0005), Values{});
    EXPECT_EQ(WritesOf(DEMOD_0, 0x0404), (Values{0x0001, 0x0000}));
    EXPECT_EQ(WritesOf(DEMOD_0, 0x0017), (Values{0x00A8}));
    EXPECT_EQ(ReadsOf(DEMOD_0, 0x01A0), 0u);  // no lock seen, no measurement
}

// The first reply lost, the retry answered: the write goes out with the value that came.
TEST_F(DemodTest, AReadAnsweredAtItsRetryStillWrites) {
    Demod(0).Poke(0x00CE, 0x0026);
    FaultNextCommand(rig_.Receiver(), "no-reply");
    DisableTransportOutput(Device());
    EXPECT_EQ(Wire(), (AccessList{R(DEMOD_0, 0x00CE), RESYNC, R(DEMOD_0, 0x00CE),
                                  W(DEMOD_0, 0x00CE, 0x002E)}));
}

}  // namespace
}  // namespace vesk::test
