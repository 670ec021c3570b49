// The bridge program behind a warm receiver: commands on 0x01, replies on 0x81, the status
// request, and the faults that hit bridge commands. The EEPROM is the chip on the bus.
#include <gtest/gtest.h>

#include <thread>

#include "sim/usb/receiver.h"
#include "tests/sim/wire_host.h"

namespace {

using wire::Handshake;

// Raw command packets go through a simulated USB host into the receiver, and the tests check the
// handshakes, reply packets, state counters and recorded refusals. Before a test body runs, the
// fixture connects the port, resets the bus and sets the configuration, without which the bulk
// endpoints stall. An Ack for a command says only that it was taken, even when it is malformed;
// whether it has a reply shows on a separate read, where Nak means nothing is queued. Planned
// faults are matched by command number, so the order and count of the commands sent matter.
const Bytes POWER_UP = {0x07, 0x00, 0x01};
// The reply is one byte: 01 on a high-speed link, 00 on a full-speed one.
const Bytes SPEED_QUERY = {0x07, 0x05};

// A warm receiver, enumerated and configured.
class BridgeTest : public ::testing::Test {
  protected:
    // The configuration is a parameter so that a derived fixture can choose another link speed
    // before the receiver is connected.
    explicit BridgeTest(sim::ReceiverConfig config = {}) : receiver_(std::move(config)) {
        receiver_.Connect(&port_);
        receiver_.BusReset();
        host_.Configure();
    }
    // Takes a comma-separated list of fault@command number. A failed ASSERT leaves just this
    // helper, and the test body goes on.
    void SetFaults(const char* specs) {
        auto parsed = sim::FaultPlan::Parse(specs);
        ASSERT_TRUE(parsed.plan) << parsed.error;
        receiver_.SetFaults(*parsed.plan);
    }
    // Counts as a command like any other, so the fault numbers in a test must allow for it.
    void PowerUp() { ASSERT_EQ(host_.Send(POWER_UP), Handshake::Ack); }
    // Lets the EEPROM finish programming.
    void WaitWriteCycle() { port_.now_ns += sim::Eeprom::WRITE_CYCLE_NS; }

    // Holds the simulated clock and records port events. It is declared before the receiver, which
    // is connected to it, and so is destroyed after it.
    FakePort port_;
    sim::Receiver receiver_;
    WireHost host_{receiver_};
};

TEST_F(BridgeTest, ControlSubCommandsChangeTheBridgeState) {
    // The state expected after the command. The rows build on each other: nothing is reset between
    // them, so their order matters.
    struct Step {
        Bytes command;
        bool powered;
        bool output_on;
        // Counts notices with either flag value: 07 04 01 brings it to 1 and 07 04 00 to 2.
        uint64_t pause_notices;
    };
    const Step steps[] = {
        {{0x07, 0x00, 0x01}, true, false, 0}, {{0x07, 0x01}, true, true, 0},
        {{0x07, 0x04, 0x01}, true, true, 1},  {{0x07, 0x02}, true, false, 1},
        {{0x07, 0x04, 0x00}, true, false, 2}, {{0x07, 0x00, 0x00}, false, false, 2},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(host_.Send(step.command), Handshake::Ack);
        const sim::BridgeState state = receiver_.Bridge();
        EXPECT_EQ(state.powered, step.powered);
        EXPECT_EQ(state.output_on, step.output_on);
        EXPECT_EQ(state.pause_notices, step.pause_notices);
    }
    EXPECT_EQ(receiver_.Bridge().last_pause_flag, 0x00);
    EXPECT_EQ(receiver_.Bridge().commands, 6u);
    EXPECT_EQ(host_.Receive(64).handshake, Handshake::Nak);  // none of them replies
}

TEST_F(BridgeTest, I2cWriteAndCombinedReadReachTheEeprom) {
    PowerUp();
    // After the opcode and the chip address comes the sub-address, high byte first: 01 20 is cell
    // 0x0120. The data bytes then fill consecutive cells.
    ASSERT_EQ(host_.Send({0x03, 0xA2, 0x01, 0x20, 0x55, 0x66}), Handshake::Ack);
    EXPECT_EQ(receiver_.EepromChip().Peek(0x0120), 0x55);
    EXPECT_EQ(receiver_.EepromChip().Peek(0x0121), 0x66);

    // Inside the write cycle the EEPROM NACKs: the read is dropped, nothing comes back.
    ASSERT_EQ(host_.Send({0x02, 0xA3, 0x01, 0x20, 0x00, 0x02}), Handshake::Ack);
    EXPECT_EQ(host_.Receive(2).handshake, Handshake::Nak);

    // Moves the simulated clock on, so the test does not really wait. Without it the second read
    // would be NACKed like the first.
    WaitWriteCycle();
    ASSERT_EQ(host_.Send({0x02, 0xA3, 0x01, 0x20, 0x00, 0x02}), Handshake::Ack);
    const WireHost::InTransfer reply = host_.Receive(2);
    EXPECT_EQ(reply.handshake, Handshake::Ack);
    EXPECT_EQ(reply.bytes, (Bytes{0x55, 0x66}));

    const sim::BridgeState state = receiver_.Bridge();
    EXPECT_EQ(state.i2c_writes, 1u);
    // The NACKed read counts as a read and as a NACK, so two attempts with one failure give 2 and
    // 1.
    EXPECT_EQ(state.i2c_reads, 2u);
    EXPECT_EQ(state.i2c_nacks, 1u);
    EXPECT_TRUE(receiver_.Refusals().empty());  // a busy EEPROM is no refusal
}

TEST_F(BridgeTest, AReadFromAnAbsentChipGetsNoReplyAndAZeroLengthReadAnEmptyOne) {
    PowerUp();
    ASSERT_EQ(host_.Send({0x02, 0x31, 0x00, 0x00, 0x00, 0x01}), Handshake::Ack);
    EXPECT_EQ(host_.Receive(1).handshake, Handshake::Nak);
    EXPECT_EQ(receiver_.Bridge().i2c_nacks, 1u);
    // The command carries read address 31, but the refusal names 30: the sub-address is written
    // first, with the low bit of the address clear, and that write already finds no chip.
    EXPECT_EQ(Refused(receiver_.Refusals(), sim::RefusalKind::I2c),
              Strings{"address 30 (write) NACKed: no chip answers at this address"});

    // The two bytes after the address are the length, here 0. The reply is one packet of 0 bytes,
    // which the host can tell from the Nak of a missing reply.
    ASSERT_EQ(host_.Send({0x02, 0xA3, 0x00, 0x00}), Handshake::Ack);  // no sub-address
    const WireHost::InTransfer empty = host_.Receive(0);
    EXPECT_EQ(empty.handshake, Handshake::Ack);
    EXPECT_EQ(empty.packets, std::vector<size_t>{0});
}

TEST_F(BridgeTest, WithoutPowerTheI2cBusReachesNothing) {
    // PowerUp is left out on purpose. The command is still acknowledged, because the handshake
    // covers the USB transfer and not the I2C bus behind it.
    ASSERT_EQ(host_.Send({0x03, 0xA2, 0x00, 0x00, 0x42}), Handshake::Ack);
    ASSERT_EQ(host_.Send({0x02, 0xA3, 0x00, 0x00, 0x00, 0x01}), Handshake::Ack);
    EXPECT_EQ(host_.Receive(1).handshake, Handshake::Nak);
    EXPECT_EQ(receiver_.EepromChip().Peek(0x0000), sim::Eeprom::ERASED);
    EXPECT_EQ(receiver_.Bridge().i2c_nacks, 2u);
    // A NACKed write is not counted as a write; it shows up only among the two NACKs.
    EXPECT_EQ(receiver_.Bridge().i2c_writes, 0u);
    EXPECT_EQ(Refused(receiver_.Refusals(), sim::RefusalKind::I2c),
              (Strings{"I2C write at address A2 NACKed: the front end is powered down",
                       "I2C read at address A3 NACKed: the front end is powered down"}));
}

TEST_F(BridgeTest, ALongReplyGoesOutInPacketsAndOverrunsAShortBuffer) {
    PowerUp();
    // Poke fills the cells directly, with no bus transfer and no write cycle to wait for. The
    // value wraps at 256: cell 100 holds 700 - 512 = 188.
    for (uint16_t i = 0; i < 600; ++i) receiver_.EepromChip().Poke(i, static_cast<uint8_t>(i * 7));
    // The length is sent high byte first: 02 58 is 2 * 256 + 88 = 600.
    const Bytes read_600 = {0x02, 0xA3, 0x00, 0x00, 0x02, 0x58};

    ASSERT_EQ(host_.Send(read_600), Handshake::Ack);
    const WireHost::InTransfer whole = host_.Receive(600);
    // 600 bytes make one full high-speed packet of 512 and a short one of 88, which ends the
    // transfer.
    EXPECT_EQ(whole.packets, (std::vector<size_t>{512, 88}));
    ASSERT_EQ(whole.bytes.size(), 600u);
    for (size_t i = 0; i < 600; ++i) ASSERT_EQ(whole.bytes[i], static_cast<uint8_t>(i * 7)) << i;

    // A host that asks for 100 bytes still gets a full packet: an overrun.
    ASSERT_EQ(host_.Send(read_600), Handshake::Ack);
    const WireHost::InTransfer short_buffer = host_.Receive(100);
    EXPECT_TRUE(short_buffer.overrun);
    EXPECT_EQ(short_buffer.packets, std::vector<size_t>{512});
    EXPECT_EQ(short_buffer.bytes, Bytes(whole.bytes.begin(), whole.bytes.begin() + 100));
    // The rest of that reply is still queued; a resync drops it.
    EXPECT_EQ(receiver_.Bridge().replies_pending, 1u);
    ASSERT_EQ(host_.Send({0x06}), Handshake::Ack);
    // 88 bytes were left of the 600 after the overrun. Nak shows that the resync removed them, and
    // the partly read reply counts as one dropped reply.
    EXPECT_EQ(host_.Receive(88).handshake, Handshake::Nak);
    EXPECT_EQ(receiver_.Bridge().replies_dropped, 1u);
}

TEST_F(BridgeTest, RepliesWaitInOrderUntilReadOrResynced) {
    PowerUp();
    receiver_.EepromChip().Poke(0x0000, 0xAA);
    // Queues a reply from the EEPROM before the speed reply. Both are one byte long, so the values
    // AA and 01 tell which came out first.
    ASSERT_EQ(host_.Send({0x02, 0xA3, 0x00, 0x00, 0x00, 0x01}), Handshake::Ack);
    ASSERT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);
    EXPECT_EQ(host_.Receive(1).bytes, Bytes{0xAA});
    EXPECT_EQ(host_.Receive(1).bytes, Bytes{0x01});

    ASSERT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);
    ASSERT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);
    ASSERT_EQ(host_.Send({0x06}), Handshake::Ack);
    EXPECT_EQ(host_.Receive(1).handshake, Handshake::Nak);
    EXPECT_EQ(receiver_.Bridge().resyncs, 1u);
    // Both unread speed replies were dropped. The resync queues no reply of its own, hence the Nak
    // above.
    EXPECT_EQ(receiver_.Bridge().replies_dropped, 2u);
}

TEST_F(BridgeTest, MalformedAndUnknownCommandsAreTakenAndIgnored) {
    // Ten packets, of which the third is well formed, so nine are rejected. Rejected packets still
    // take a command number, which is why the refusal texts below run from 1 to 10 without 3.
    const Bytes rejected[] = {
        {},           {0x02, 0xA3, 0x00}, {0x03, 0xA2} /* ok: empty */, {0x06, 0x00}, {0x07},
        {0x07, 0x00}, {0x07, 0x00, 0x02}, {0x07, 0x01, 0x00},           {0x07, 0x09}, {0x09, 0x01}};
    for (const Bytes& command : rejected) EXPECT_EQ(host_.Send(command), Handshake::Ack);
    const sim::BridgeState state = receiver_.Bridge();
    EXPECT_EQ(state.rejected, 9u);
    EXPECT_EQ(state.commands, 10u);
    // Power with argument 02 and output on with an extra byte come close to real commands, yet
    // they must change nothing.
    EXPECT_FALSE(state.powered);
    EXPECT_FALSE(state.output_on);
    // The empty write is understood, but meets the unpowered front end.
    EXPECT_EQ(Refused(receiver_.Refusals(), sim::RefusalKind::I2c),
              Strings{"I2C write at address A2 NACKed: the front end is powered down"});
    EXPECT_EQ(Refused(receiver_.Refusals(), sim::RefusalKind::BridgeCommand),
              (Strings{
                  "command 1 ((empty)): an empty packet",
                  "command 2 (02 A3 00): an I2C read needs the address and the two length bytes",
                  "command 4 (06 00): a resync is the opcode alone",
                  "command 5 (07): a control command needs its sub-command",
                  "command 6 (07 00): power takes one argument byte",
                  "command 7 (07 00 02): power is 1 (up) or 0 (down)",
                  "command 8 (07 01 00): output on and off take no argument",
                  "command 9 (07 09): no such control sub-command",
                  "command 10 (09 01): no such opcode",
              }));
}

// The reply is cut to the length the host asks for and never padded: asking for 3 gives the first
// three bytes, asking for 64 gives five.
TEST_F(BridgeTest, TheStatusRequestAnswersTheFiveStatusBytes) {
    EXPECT_EQ(host_.In(0xC0, 0x04, 0, 0, 5).data, (Bytes{0x02, 0x01, 0x00, 0x05, 0x10}));
    EXPECT_EQ(host_.In(0xC0, 0x04, 0, 0, 3).data, (Bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(host_.In(0xC0, 0x04, 0, 0, 64).data.size(), 5u);
    receiver_.SetStatusBytes({0x03, 0x02, 0x07, 0x01, 0x00});
    EXPECT_EQ(host_.In(0xC0, 0x04, 0, 0, 5).data, (Bytes{0x03, 0x02, 0x07, 0x01, 0x00}));
    EXPECT_EQ(host_.Out(0x40, 0x04, 0, 0, {0x00}).handshake, Handshake::Stall);
    EXPECT_EQ(host_.In(0xC0, 0xA0, 0, 0, 1).handshake, Handshake::Stall);  // no loader now
    // The text before this tail shows the setup packet: request type, request, value, index and
    // length, all in hex. The OUT request has length 0001 because it carries one data byte.
    const std::string why = " stalled: the bridge program answers only its status request (04, in)";
    EXPECT_EQ(Refused(receiver_.Refusals(), sim::RefusalKind::ControlRequest),
              (Strings{"40 04 0000 0000 0001" + why, "C0 A0 0000 0000 0001" + why}));
}

TEST_F(BridgeTest, EndpointsAnswerOnlyAsTheirRoleSays) {
    PowerUp();
    // Turns the output on first, so that the Nak on 82 comes from the missing source and not from
    // the output being off.
    ASSERT_EQ(host_.Send({0x07, 0x01}), Handshake::Ack);
    EXPECT_EQ(host_.Receive(512, 0x82).handshake, Handshake::Nak);  // no stream source yet
    EXPECT_EQ(host_.Send({0x00}, 0x02), Handshake::Nak);            // never armed
    EXPECT_EQ(host_.Send({0x07, 0x05}, 0x81), Handshake::Stall);
    EXPECT_EQ(host_.Receive(1, 0x01).handshake, Handshake::Stall);
    EXPECT_EQ(host_.Send({0x07, 0x05}, 0x03), Handshake::Stall);

    host_.Out(0x00, 9, 0, 0);  // unconfigured again: bulk endpoints stall
    EXPECT_EQ(host_.Send(SPEED_QUERY), Handshake::Stall);
    // Speed query bytes went to 81, to 03 and to 01 while unconfigured. All were stalled before
    // they reached the bridge program.
    EXPECT_EQ(receiver_.Bridge().speed_queries, 0u);
    // Lists just the four stalled bulk transfers; the two Naks above leave no refusal.
    EXPECT_EQ(Refused(receiver_.Refusals(), sim::RefusalKind::Endpoint),
              (Strings{"bulk OUT on 81 stalled: no such endpoint",
                       "bulk IN on 01 stalled: no such endpoint",
                       "bulk OUT on 03 stalled: no such endpoint",
                       "bulk OUT on 01 stalled: the configuration is not set"}));
}

// A stream source that hands out numbered packets, for the hook on 0x82.
struct CountingSource : sim::StreamSource {
    // Goes up with each packet asked for, so a request made while the output is off would show as
    // a gap in the numbers.
    uint8_t next = 0;
    wire::InResult NextPacket(std::span<uint8_t> packet, uint64_t) override {
        packet[0] = next++;
        return {Handshake::Ack, 1, std::nullopt};
    }
};

TEST_F(BridgeTest, TheStreamEndpointAsksItsSourceOnlyWhileTheOutputIsOn) {
    CountingSource source;
    receiver_.SetStreamSource(&source);
    PowerUp();
    EXPECT_EQ(host_.Receive(512, 0x82).handshake, Handshake::Nak);
    ASSERT_EQ(host_.Send({0x07, 0x01}), Handshake::Ack);
    // Number 00 shows that the Nak before the output was turned on did not take a packet from the
    // source.
    EXPECT_EQ(host_.Receive(512, 0x82).bytes, Bytes{0x00});
    EXPECT_EQ(host_.Receive(512, 0x82).bytes, Bytes{0x01});
    ASSERT_EQ(host_.Send({0x07, 0x02}), Handshake::Ack);
    EXPECT_EQ(host_.Receive(512, 0x82).handshake, Handshake::Nak);
    // The source is a local and the receiver belongs to the fixture, which outlives it, so the
    // pointer is taken back before the test ends.
    receiver_.SetStreamSource(nullptr);
}

class FullSpeedBridgeTest : public BridgeTest {
  protected:
    FullSpeedBridgeTest() : BridgeTest({.speed = wire::Speed::Full}) {}
};

TEST_F(FullSpeedBridgeTest, TheLinkSpeedQueryAndPacketSizeFollowTheLink) {
    PowerUp();
    ASSERT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);
    EXPECT_EQ(host_.Receive(1).bytes, Bytes{0x00});
    ASSERT_EQ(host_.Send({0x02, 0xA3, 0x00, 0x00, 0x00, 0x96}), Handshake::Ack);  // 150 bytes
    // Full-speed bulk packets hold at most 64 bytes, so 150 bytes go out as 64 + 64 + 22.
    EXPECT_EQ(host_.Receive(150).packets, (std::vector<size_t>{64, 64, 22}));
}

TEST_F(BridgeTest, NoReplyAndGarbageHitTheRepliesOfTheirCommand) {
    SetFaults("no-reply@2,garbage@3");
    ASSERT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);  // 1
    EXPECT_EQ(host_.Receive(1).bytes, Bytes{0x01});
    ASSERT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);  // 2: dropped
    EXPECT_EQ(host_.Receive(1).handshake, Handshake::Nak);

    PowerUp();  // 3
    // A new plan does not restart the command count, so the read below is still command 4. The old
    // garbage@3 fell on the power command, which has no reply to garble.
    receiver_.SetFaults(*sim::FaultPlan::Parse("garbage@4").plan);
    // Each cell holds its own address, so the loop below can check that every byte of the reply
    // was changed.
    for (uint16_t i = 0; i < 16; ++i) receiver_.EepromChip().Poke(i, static_cast<uint8_t>(i));
    ASSERT_EQ(host_.Send({0x02, 0xA3, 0x00, 0x00, 0x00, 0x10}), Handshake::Ack);  // 4
    const Bytes garbled = host_.Receive(16).bytes;
    ASSERT_EQ(garbled.size(), 16u);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_NE(garbled[i], i) << int(i);

    // The same command number garbles the same way on another receiver.
    FakePort other_port;
    sim::Receiver other;
    other.Connect(&other_port);
    WireHost other_host(other);
    other_host.Configure();
    other.SetFaults(*sim::FaultPlan::Parse("garbage@4").plan);
    for (uint16_t i = 0; i < 16; ++i) other.EepromChip().Poke(i, static_cast<uint8_t>(i));
    // Three commands go first so that the read is number 4 here as well; the garbled bytes depend
    // on that number.
    for (const Bytes& command : {SPEED_QUERY, SPEED_QUERY, POWER_UP}) other_host.Send(command);
    // Takes the two speed replies off the queue, or they would come out ahead of the EEPROM reply.
    other_host.Receive(1), other_host.Receive(1);
    other_host.Send({0x02, 0xA3, 0x00, 0x00, 0x00, 0x10});
    EXPECT_EQ(other_host.Receive(16).bytes, garbled);
    // The no-reply of the first plan and the garbage of the second: the counter is kept when the
    // plan is replaced.
    EXPECT_EQ(receiver_.Bridge().faults_applied, 2u);
}

TEST_F(BridgeTest, AShortReplyLacksItsLastByte) {
    SetFaults("short-reply@2,short-reply@3");
    PowerUp();  // 1
    receiver_.EepromChip().Poke(0x0000, 0xAA);
    receiver_.EepromChip().Poke(0x0001, 0xBB);
    ASSERT_EQ(host_.Send({0x02, 0xA3, 0x00, 0x00, 0x00, 0x02}), Handshake::Ack);  // 2
    // The EEPROM holds AA BB, and the fault cuts off BB. For the one-byte speed reply the same cut
    // leaves nothing, but a packet still goes out.
    EXPECT_EQ(host_.Receive(2).bytes, Bytes{0xAA});
    ASSERT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);  // 3: a zero-length packet
    const WireHost::InTransfer empty = host_.Receive(1);
    EXPECT_EQ(empty.handshake, Handshake::Ack);
    EXPECT_EQ(empty.packets, std::vector<size_t>{0});
    ASSERT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);  // 4: whole again
    EXPECT_EQ(host_.Receive(1).bytes, Bytes{0x01});
    EXPECT_EQ(receiver_.Bridge().faults_applied, 2u);
}

// A fault fires where it changes what the bridge does: a reply fault on a command that has no
// reply, or a fault for a command that never comes, stays unfired.
TEST_F(BridgeTest, FaultsFireOnlyWhereTheyChangeSomething) {
    SetFaults("no-reply@1,garbage@1,error@2,vanish@9,garbage@3");
    PowerUp();                                             // 1: nothing to drop or garble
    EXPECT_EQ(host_.Send(SPEED_QUERY), Handshake::Stall);  // 2
    // Needed for the next step: on a halted endpoint the query would be stalled without being
    // counted, and garbage@3 would not fire.
    EXPECT_EQ(host_.Out(0x02, 1, 0, 0x01).handshake, Handshake::Ack);  // the halt cleared
    ASSERT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);  // 3
    EXPECT_NE(host_.Receive(1).bytes, Bytes{0x01});
    const sim::FaultPlan plan = receiver_.Faults();
    std::vector<uint64_t> fired;
    for (size_t i = 0; i < plan.Faults().size(); ++i) fired.push_back(plan.TimesFired(i));
    // In the order of the plan: no-reply@1 and garbage@1 had no reply to act on, error@2 fired,
    // vanish@9 was never reached and garbage@3 fired.
    EXPECT_EQ(fired, (std::vector<uint64_t>{0, 0, 1, 0, 1}));
    EXPECT_EQ(receiver_.Bridge().faults_applied, 2u);
}

// A refused command halts the command endpoint: what follows is STALLed without reaching the
// program (it is not counted as a command) until the host clears the halt; the reply endpoint is
// not affected.
TEST_F(BridgeTest, AnErrorHaltsTheCommandEndpointUntilTheHostClearsIt) {
    SetFaults("error@1");
    // The status is two bytes, low byte first, with the halt in bit 0: 01 00 means halted and 00
    // 00 means not halted.
    const auto endpoint_status = [&](uint8_t endpoint) {
        return host_.In(0x82, 0, 0, endpoint, 2).data;  // GET_STATUS of the endpoint
    };
    EXPECT_EQ(host_.Send(POWER_UP), Handshake::Stall);
    // This stall comes from the halt and not from the fault, so the command count below stays at
    // 1.
    EXPECT_EQ(host_.Send(POWER_UP), Handshake::Stall);
    EXPECT_FALSE(receiver_.Bridge().powered);
    EXPECT_EQ(receiver_.Bridge().commands, 1u);
    EXPECT_EQ(endpoint_status(0x01), (Bytes{0x01, 0x00}));
    EXPECT_EQ(endpoint_status(0x81), (Bytes{0x00, 0x00}));
    EXPECT_EQ(host_.Receive(1).handshake, Handshake::Nak);

    EXPECT_EQ(host_.Out(0x02, 1, 0, 0x01).handshake, Handshake::Ack);  // CLEAR_FEATURE
    EXPECT_EQ(endpoint_status(0x01), (Bytes{0x00, 0x00}));
    EXPECT_EQ(host_.Send(POWER_UP), Handshake::Ack);
    EXPECT_TRUE(receiver_.Bridge().powered);
    EXPECT_EQ(receiver_.Bridge().commands, 2u);
    // The planned error is no refusal; the command sent into the halt is.
    ASSERT_EQ(receiver_.Refusals().size(), 1u);
    EXPECT_NE(sim::ToString(receiver_.Refusals()[0]).find("halted"), std::string::npos);
}

// The halt feature by hand: SET_FEATURE halts an endpoint, SET_CONFIGURATION clears every halt,
// and only endpoints that exist take either request.
TEST_F(BridgeTest, EndpointHaltIsSetAndClearedByStandardRequests) {
    EXPECT_EQ(host_.Out(0x02, 3, 0, 0x81).handshake, Handshake::Ack);  // SET_FEATURE
    EXPECT_EQ(host_.Receive(1).handshake, Handshake::Stall);
    // Setting the configuration again must lift the halt with no CLEAR_FEATURE sent; the speed
    // reply below shows that 81 works again.
    host_.Configure();
    EXPECT_EQ(host_.Send(SPEED_QUERY), Handshake::Ack);
    EXPECT_EQ(host_.Receive(1).bytes, Bytes{0x01});

    EXPECT_EQ(host_.Out(0x02, 3, 0, 0x83).handshake, Handshake::Stall);  // no such endpoint
    EXPECT_EQ(host_.Out(0x02, 1, 1, 0x81).handshake, Handshake::Stall);  // not ENDPOINT_HALT
    EXPECT_EQ(host_.Out(0x00, 1, 0, 0x81).handshake, Handshake::Stall);  // not to an endpoint
    EXPECT_EQ(host_.Out(0x02, 1, 0, 0x00).handshake, Handshake::Ack);    // the default pipe
}

TEST_F(BridgeTest, AVanishedReceiverIsSilentUntilPluggedAgain) {
    SetFaults("vanish@2");
    PowerUp();
    EXPECT_EQ(host_.Send(SPEED_QUERY), Handshake::Silence);
    // The port is told once, at the command that makes the receiver vanish. That command is
    // counted although the host hears nothing, so the total stays at 2 whatever is sent
    // afterwards.
    EXPECT_EQ(port_.events, std::vector<std::string>{"detach"});
    EXPECT_TRUE(receiver_.State().vanished);
    EXPECT_EQ(host_.Send(POWER_UP), Handshake::Silence);
    EXPECT_EQ(host_.Receive(1).handshake, Handshake::Silence);
    EXPECT_EQ(host_.In(0x80, 6, 0x0100, 0, 18).handshake, Handshake::Silence);
    EXPECT_EQ(receiver_.Bridge().commands, 2u);

    // Unplugs and plugs in again. Reset and configuration have to follow as they do in the
    // fixture, and the command count starts again at 0.
    receiver_.Connect(nullptr);
    receiver_.Connect(&port_);
    receiver_.BusReset();
    host_.Configure();
    EXPECT_FALSE(receiver_.State().vanished);
    EXPECT_EQ(receiver_.Bridge().commands, 0u);
    EXPECT_EQ(host_.Send(POWER_UP), Handshake::Ack);
}

TEST_F(BridgeTest, DescribeNamesStateChipsAndFaults) {
    SetFaults("garbage@3");
    PowerUp();
    // Compares the whole text, so any change to the wording or the order of lines in Describe has
    // to be made here too. The fault is listed although it has not fired.
    EXPECT_EQ(receiver_.Describe(),
              "receiver 1209:0001, serial \"VSK000000001\", high speed\n"
              "state: warm, program version 0510\n"
              "usb: address 0, configuration 1\n"
              "bridge: powered, output off, 1 commands, 0 I2C reads, 0 I2C writes, 0 NACKs, "
              "0 pause notices, 0 rejected\n"
              "status bytes: 02 01 00 05 10\n"
              "I2C chips at: 0x18 0xA2\n"
              "demodulator 0: no address yet (answers at 0x18 in its turn), identity 0x01B3 0x3002\n"
              "synthesiser tuner A at 0xC0 behind the demodulators\n"
              "faults: garbage@3\n");
}

// Test control from another thread while the host controller's thread runs commands: the
// sanitizer builds look for races here.
TEST(ReceiverThreads, TestControlRunsBesideTheHostControllerThread) {
    FakePort port;
    sim::Receiver receiver;
    receiver.Connect(&port);
    WireHost host(receiver);
    host.Configure();
    // Sent before the second thread starts, so that no fault can hit it and the reads find the
    // front end powered.
    host.Send(POWER_UP);

    constexpr int ROUNDS = 500;
    std::thread control([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // Odd rounds garble replies. Even rounds set a fault for command 9999, which is never
            // reached, as the test sends 501 commands. Reply contents therefore depend on timing,
            // and only the counts are checked at the end.
            receiver.SetFaults(*sim::FaultPlan::Parse(i % 2 ? "garbage" : "no-reply@9999").plan);
            // In rounds 0 to 3 this writes the same four cells that the other thread reads.
            receiver.EepromChip().Poke(static_cast<uint16_t>(i), 0x11);
            receiver.SetStatusBytes({0x02, 0x01, 0x00, 0x05, static_cast<uint8_t>(i)});
            (void)receiver.Describe();
        }
    });
    for (int i = 0; i < ROUNDS; ++i) {
        host.Send({0x02, 0xA3, 0x00, 0x00, 0x00, 0x04});
        host.Receive(4);
        host.In(0xC0, 0x04, 0, 0, 5);
    }
    // The join comes before the counters are read, and a std::thread destroyed without it would
    // end the program.
    control.join();
    // 500 reads and the one power command make 501. A garbled reply does not change the count.
    EXPECT_EQ(receiver.Bridge().commands, ROUNDS + 1u);
    EXPECT_EQ(receiver.Bridge().i2c_reads, uint64_t{ROUNDS});
}

}  // namespace
