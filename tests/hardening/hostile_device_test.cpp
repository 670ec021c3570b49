// The hostile device between a host and a real receiver: its input format, which transaction an
// edit hits, and what each action does on the wire.
#include "fuzz/hostile_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/usb/receiver.h"
#include "tests/sim/wire_host.h"

namespace {

using vesk::hardening::Edit;
using vesk::hardening::EditAction;
using vesk::hardening::Flow;
using vesk::hardening::HostileDevice;
using vesk::hardening::HostileScript;
using vesk::hardening::Transaction;
using vesk::hardening::TransactionClass;

// These are the descriptor type values of the USB standard. Descriptor and Plain both take one as
// their first argument, so the same constant fetches the edited answer and the reference it is
// compared with.
constexpr uint8_t DEVICE = 1, CONFIGURATION = 2;
// An edit's delay counts these units and is not itself a time. The literal times in the tests
// below fix the unit at 20 ms: a delay of 3 must give 60,000,000 ns and a delay of 2 must give
// 40,000,000 ns, so a change of the unit breaks them.
constexpr uint64_t DELAY_UNIT = vesk::hardening::DELAY_UNIT_NS;
// The probe most bulk tests send: the receiver answers this command with the single byte 0x01, so
// one Send and one Receive exercise both bulk directions, and a NAK on the read shows that the
// command never arrived.
const Bytes LINK_SPEED_QUERY = {0x07, 0x05};

// The skip is the number of transactions of the class that pass untouched first, so 0 hits the
// first and 1 the second. Whatever else the action needs, such as a mask, a delay or bytes, the
// caller sets afterwards; the other fields keep the defaults of Edit.
Edit MakeEdit(TransactionClass where, uint16_t skip, EditAction action) {
    Edit edit;
    edit.where = where;
    edit.skip = skip;
    edit.action = action;
    return edit;
}

// Flattens an edit into one string so that whole lists can be compared and a mismatch prints
// readably. Fields the action does not use are included too, so parsing has to leave them at the
// same values as a fresh Edit. A field added to Edit has to be added here as well, or the round
// trip no longer checks it.
std::string Text(const Edit& edit) {
    std::string text = std::to_string(int(edit.where)) + "/" + std::to_string(edit.skip) + "/" +
                       std::to_string(int(edit.action)) + "/" + std::to_string(edit.offset) + "/" +
                       std::to_string(edit.mask) + "/" + std::to_string(edit.length) + "/" +
                       std::to_string(edit.delay) + "/";
    // Each byte is promoted to an integer and printed as a number, so {1, 2, 3} ends the text as
    // "1,2,3,".
    for (uint8_t byte : edit.bytes) text += std::to_string(byte) + ",";
    return text;
}

std::vector<std::string> Texts(const std::vector<Edit>& edits) {
    std::vector<std::string> texts;
    for (const Edit& edit : edits) texts.push_back(Text(edit));
    return texts;
}

TEST(HostileScriptTest, ReadsBackWhatItWritesAndStopsAtACutEdit) {
    HostileScript script;
    script.cold = true;
    script.speed = wire::Speed::Full;
    script.tuner = sim::TunerKind::DualConversion;
    script.demodulators = 2;
    script.flows = {Flow::Tune, Flow::Removal, Flow::Start};
    // Between them, the edits cover all the actions with their differing operands. The offset 300
    // here and the skips 513 and 65535 below need two bytes, so a format that kept just the low
    // byte would fail the comparison.
    Edit xor_edit = MakeEdit(TransactionClass::Descriptor, 2, EditAction::Xor);
    xor_edit.offset = 300;
    xor_edit.mask = 0x81;
    Edit truncate = MakeEdit(TransactionClass::ReplyIn, 0, EditAction::Truncate);
    truncate.length = 1;
    Edit extend = MakeEdit(TransactionClass::StreamIn, 513, EditAction::Extend);
    extend.bytes = {1, 2, 3};
    Edit replace = MakeEdit(TransactionClass::Vendor, 7, EditAction::Replace);
    replace.bytes = {0xFF};
    Edit reattach = MakeEdit(TransactionClass::Any, 65535, EditAction::Reattach);
    reattach.delay = 30;
    Edit late = MakeEdit(TransactionClass::ReplyIn, 3, EditAction::Late);
    late.delay = 255;
    script.edits = {xor_edit,
                    truncate,
                    extend,
                    replace,
                    MakeEdit(TransactionClass::CommandOut, 1, EditAction::Stall),
                    MakeEdit(TransactionClass::Control, 1, EditAction::Nak),
                    MakeEdit(TransactionClass::Standard, 1, EditAction::Silence),
                    MakeEdit(TransactionClass::Any, 1, EditAction::Detach),
                    late,
                    reattach};

    const Bytes bytes = script.Bytes();
    const HostileScript back = HostileScript::Parse(bytes);
    EXPECT_TRUE(back.cold);
    EXPECT_EQ(back.speed, wire::Speed::Full);
    EXPECT_EQ(back.tuner, sim::TunerKind::DualConversion);
    EXPECT_EQ(back.demodulators, 2u);
    EXPECT_EQ(back.flows, script.flows);
    EXPECT_EQ(Texts(back.edits), Texts(script.edits));

    // An input cut inside an edit keeps the edits before it; inside the bytes of an Extend or a
    // Replace, the bytes it has.
    const size_t header = 2 + script.flows.size();
    // Sizes follow from the encoding: one byte holds class and action and two hold the skip. Xor
    // adds a two-byte offset and a mask, 6 in all; Truncate adds a two-byte length, 5 in all;
    // Extend adds a two-byte count and its three bytes, 8 in all. A change to the format has to be
    // carried into these sums.
    const size_t xor_end = header + 6, truncate_end = xor_end + 5, extend_end = truncate_end + 8;
    struct Cut {
        size_t length;
        size_t edits;
    } cuts[] = {{header, 0}, {xor_end - 1, 0}, {xor_end, 1}, {truncate_end + 4, 2},
                {truncate_end + 6, 3}, {extend_end, 3}, {bytes.size() - 1, 9}};
    // The cuts probe both sides of a boundary. One byte short of xor_end leaves no edit, while
    // xor_end itself leaves one. At truncate_end + 4 the Extend's count is incomplete and the edit
    // is dropped; at truncate_end + 6 the count and one data byte are there, so it is kept. Losing
    // the last byte costs the final Reattach its delay, leaving 9 of the 10 edits.
    for (const Cut& cut : cuts) {
        const HostileScript part = HostileScript::Parse(std::span(bytes.data(), cut.length));
        EXPECT_EQ(part.edits.size(), cut.edits) << "cut at " << cut.length;
    }
    EXPECT_EQ(HostileScript::Parse(std::span(bytes.data(), truncate_end + 6)).edits[2].bytes,
              Bytes{1});

    // Any byte string is a script: unused header bits are ignored, actions and flows wrap around.
    const HostileScript odd = HostileScript::Parse(Bytes{0xFC, 0xFA, 6, 13, 0xFF, 1, 0});
    EXPECT_FALSE(odd.cold);
    EXPECT_EQ(odd.speed, wire::Speed::High);
    EXPECT_EQ(odd.tuner, sim::TunerKind::None);
    EXPECT_EQ(odd.demodulators, 2u);
    EXPECT_EQ(odd.flows, (std::vector<Flow>{Flow::Start, Flow::Tune}));
    // After two header bytes and two flow bytes, three bytes remain: exactly one edit without
    // operands. 0xFF gives both class and action, and 1, 0 is the skip with its low byte first.
    ASSERT_EQ(odd.edits.size(), 1u);
    EXPECT_EQ(odd.edits[0].where, TransactionClass::Standard);
    EXPECT_EQ(odd.edits[0].action, EditAction::Nak);  // 15 modulo ten actions
    EXPECT_EQ(odd.edits[0].skip, 1);
    // Empty input is a valid script with nothing to edit, not an error.
    EXPECT_TRUE(HostileScript::Parse({}).edits.empty());
}

// A warm receiver behind a hostile device on a fake port, addressed as a host does.
class HostileDeviceTest : public ::testing::Test {
  protected:
    // Starts a round with fresh edits and a fresh EditsApplied count, so a test may call it
    // repeatedly. The receiver behind it is the same object every time and keeps its own state,
    // which is why looping tests take a baseline or clear the port's events. The host is built
    // last, from the new device, and has to be replaced whenever hostile_ is.
    void Plug(std::vector<Edit> edits) {
        hostile_ = std::make_unique<HostileDevice>(receiver_, std::move(edits), true);
        hostile_->Connect(&port_);
        hostile_->BusReset();
        host_ = std::make_unique<WireHost>(*hostile_);
    }
    // What the receiver itself answers, for comparison.
    Bytes Plain(uint8_t type, uint16_t length = 0xFFFF) {
        // A separate receiver keeps the reference independent of the edits and of whatever state
        // the test has put receiver_ into. The default length of 0xFFFF asks for the whole
        // descriptor.
        sim::Receiver plain;
        plain.Connect(&port_);
        return WireHost(plain).Descriptor(type, 0, 0, length).data;
    }

    // Members are destroyed in reverse order, so the host goes first, then the hostile device, and
    // the receiver and port they were built on go last. Keep this order when adding members.
    FakePort port_;
    sim::Receiver receiver_;
    std::unique_ptr<HostileDevice> hostile_;
    std::unique_ptr<WireHost> host_;
};

TEST_F(HostileDeviceTest, DataEditsChangeTheAnswerAsTheHostReceivesIt) {
    const Bytes device = Plain(DEVICE, 18);
    ASSERT_EQ(device.size(), 18u);
    // A skip of 0 aims every case at the first descriptor read after Plug; the setter fills in
    // just the operands that case is about.
    auto with = [](EditAction action, auto set) {
        Edit edit = MakeEdit(TransactionClass::Descriptor, 0, action);
        set(edit);
        return edit;
    };
    Bytes flipped = device;
    // Offset 20 lies beyond the 18 bytes of the answer and wraps to 20 % 18 = 2, so byte 2 is the
    // one inverted.
    flipped[20 % 18] ^= 0xFF;
    Bytes extended = device;
    extended.insert(extended.end(), {1, 2, 3});
    struct Case {
        const char* name;
        Edit edit;
        Bytes answer;
    } cases[] = {
        {"xor wraps at the length", with(EditAction::Xor, [](Edit& e) { e.offset = 20, e.mask = 0xFF; }),
         flipped},
        {"truncate", with(EditAction::Truncate, [](Edit& e) { e.length = 8; }),
         Bytes(device.begin(), device.begin() + 8)},
        {"truncate longer than the answer",
         with(EditAction::Truncate, [](Edit& e) { e.length = 100; }), device},
        {"extend babbles past wLength", with(EditAction::Extend, [](Edit& e) { e.bytes = {1, 2, 3}; }),
         extended},
        {"replace", with(EditAction::Replace, [](Edit& e) { e.bytes = {9, 9}; }), Bytes{9, 9}},
    };
    for (const Case& c : cases) {
        Plug({c.edit});
        const wire::ControlReply reply = host_->Descriptor(DEVICE, 0, 0, 18);
        EXPECT_EQ(reply.handshake, wire::Handshake::Ack) << c.name;
        EXPECT_EQ(reply.data, c.answer) << c.name;
        // The same request again must return the untouched bytes: an edit is spent once it has
        // been applied.
        EXPECT_EQ(host_->Descriptor(DEVICE, 0, 0, 18).data, device) << c.name << ": edited twice";
        EXPECT_EQ(hostile_->EditsApplied(), 1u) << c.name;
    }
}

TEST_F(HostileDeviceTest, AnEditCountsOnlyItsClassAndNeverANak) {
    // With a skip of 1 this waits for the second descriptor read. The Configure in between is a
    // control transaction too, but must not use up the skip.
    Edit config = MakeEdit(TransactionClass::Descriptor, 1, EditAction::Replace);
    config.bytes = {0xAA};
    Edit reply = MakeEdit(TransactionClass::ReplyIn, 0, EditAction::Truncate);
    Plug({config, reply});

    EXPECT_EQ(host_->Descriptor(DEVICE, 0).data, Plain(DEVICE));  // descriptor 0
    host_->Configure();                                        // standard, not a descriptor
    EXPECT_EQ(host_->Descriptor(CONFIGURATION, 0).data, Bytes{0xAA});  // descriptor 1: replaced
    EXPECT_EQ(host_->Descriptor(DEVICE, 0).data, Plain(DEVICE));

    // Nothing to read yet: NAKed, not counted, so the truncation waits for the real reply.
    EXPECT_EQ(host_->Receive(1).handshake, wire::Handshake::Nak);
    EXPECT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Ack);
    const WireHost::InTransfer truncated = host_->Receive(1);
    EXPECT_EQ(truncated.handshake, wire::Handshake::Ack);
    // The edit's length was left at its default, so the one-byte reply shrinks to a zero-length
    // packet. It is still acknowledged, which sets it apart from the NAK above.
    EXPECT_EQ(truncated.packets, std::vector<size_t>{0});
    EXPECT_EQ(hostile_->EditsApplied(), 2u);

    // The journal numbers each transaction within each class it belongs to.
    const std::vector<Transaction> journal = hostile_->Journal();
    // The six are two control transactions, two more descriptor reads, the command and its reply.
    // The read that was NAKed for want of data leaves no entry.
    ASSERT_EQ(journal.size(), 6u);
    auto index = [&](size_t n, TransactionClass where) {
        return journal[n].index[static_cast<size_t>(where)];
    };
    EXPECT_EQ(index(2, TransactionClass::Descriptor), 1u);
    EXPECT_EQ(index(2, TransactionClass::Control), 2u);
    EXPECT_EQ(index(1, TransactionClass::Standard), 0u);
    // Descriptor reads and other standard requests are numbered apart, so the Configure has no
    // descriptor index, and the read after it is descriptor 1 although it is control transaction
    // 2.
    EXPECT_FALSE(index(1, TransactionClass::Descriptor));
    EXPECT_EQ(index(4, TransactionClass::CommandOut), 0u);
    EXPECT_EQ(journal[4].data, LINK_SPEED_QUERY);
    EXPECT_EQ(index(5, TransactionClass::ReplyIn), 0u);
    EXPECT_EQ(index(5, TransactionClass::Any), 5u);
    EXPECT_EQ(journal[5].data, Bytes{0x01});  // as the receiver sent it, before the edit
}

TEST_F(HostileDeviceTest, ABabbleIsLongerThanThePacketAndKeepsItsFirstBytes) {
    Edit extend = MakeEdit(TransactionClass::ReplyIn, 0, EditAction::Extend);
    extend.bytes = Bytes(600, 0x5A);
    Plug({extend});
    host_->Configure();
    ASSERT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Ack);
    Bytes packet(512);
    // Calls the device directly to see the raw result. The one-byte reply plus 600 bytes is
    // reported as 601 although the buffer holds 512, so a caller must compare the length with its
    // buffer before using it as a count of valid bytes.
    const wire::InResult result = hostile_->BulkIn(0x81, packet);
    EXPECT_EQ(result.handshake, wire::Handshake::Ack);
    EXPECT_EQ(result.length, 601u);
    EXPECT_EQ(packet[0], 0x01);
    EXPECT_EQ(packet[511], 0x5A);
}

TEST_F(HostileDeviceTest, AStalledOrSilencedCommandNeverReachesTheReceiver) {
    for (EditAction action : {EditAction::Stall, EditAction::Silence}) {
        Plug({MakeEdit(TransactionClass::CommandOut, 0, action)});
        host_->Configure();
        // The receiver outlives each Plug, so the count is compared with a baseline taken in this
        // round and not with zero.
        const uint64_t commands = receiver_.Bridge().commands;
        EXPECT_EQ(host_->Send(LINK_SPEED_QUERY),
                  action == EditAction::Stall ? wire::Handshake::Stall : wire::Handshake::Silence);
        EXPECT_EQ(receiver_.Bridge().commands, commands);
        EXPECT_EQ(host_->Receive(1).handshake, wire::Handshake::Nak);  // no reply queued
        EXPECT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Ack);  // once only
        EXPECT_EQ(host_->Receive(1).bytes, Bytes{0x01});
    }
}

TEST_F(HostileDeviceTest, AHungControlPipeNaksTheSameSetupUntilAnotherComes) {
    Plug({MakeEdit(TransactionClass::Control, 0, EditAction::Nak)});
    EXPECT_EQ(host_->Descriptor(DEVICE, 0).handshake, wire::Handshake::Nak);
    EXPECT_EQ(host_->Descriptor(DEVICE, 0).handshake, wire::Handshake::Nak);  // the retry
    EXPECT_EQ(host_->Descriptor(CONFIGURATION, 0).data, Plain(CONFIGURATION));
    // The first request works again because the other setup ended the hang and the edit is already
    // spent.
    EXPECT_EQ(host_->Descriptor(DEVICE, 0).data, Plain(DEVICE));
    EXPECT_EQ(hostile_->Journal().size(), 3u);  // the NAKed retry was no transaction
}

TEST_F(HostileDeviceTest, AHungBulkEndpointNaksUntilABusReset) {
    Plug({MakeEdit(TransactionClass::CommandOut, 0, EditAction::Nak)});
    host_->Configure();
    EXPECT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Nak);
    EXPECT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Nak);
    EXPECT_EQ(receiver_.Bridge().commands, 0u);
    // Unlike the control pipe, the bulk endpoint is freed by a reset. A reset also leaves a USB
    // device unconfigured, so Configure has to run again before the command can go through, and
    // the reset does not arm the edit a second time.
    hostile_->BusReset();
    host_->Configure();
    EXPECT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Ack);
}

TEST_F(HostileDeviceTest, ALateTransactionIsNakedUntilItsTimeThenGoesThroughAsItWas) {
    Edit late_reply = MakeEdit(TransactionClass::ReplyIn, 0, EditAction::Late);
    late_reply.delay = 3;  // 60 ms
    Edit late_command = MakeEdit(TransactionClass::CommandOut, 0, EditAction::Late);
    late_command.delay = 1;
    Edit late_descriptor = MakeEdit(TransactionClass::Descriptor, 0, EditAction::Late);
    late_descriptor.delay = 1;
    Plug({late_reply, late_command, late_descriptor});
    host_->Configure();
    // A round starting time makes the deadline easy to read: 1,000,000,000 ns plus 3 units of
    // 20,000,000 ns is 1,060,000,000 ns.
    port_.now_ns = 1'000'000'000;

    // A reply: counted and taken from the receiver once, held, then given to whoever asks.
    ASSERT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Ack);
    Bytes packet(512);
    wire::InResult result = hostile_->BulkIn(0x81, packet);
    EXPECT_EQ(result.handshake, wire::Handshake::Nak);
    EXPECT_EQ(result.ready_at_ns, 1'060'000'000u);
    // One nanosecond early is still a NAK, while the exact deadline below already delivers, so the
    // limit is inclusive.
    port_.now_ns = 1'059'999'999;
    EXPECT_EQ(hostile_->BulkIn(0x81, packet).handshake, wire::Handshake::Nak);
    port_.now_ns = 1'060'000'000;
    EXPECT_EQ(host_->Receive(1).bytes, Bytes{0x01});

    // A command: the receiver gets it at the first retry after its time.
    EXPECT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Nak);
    EXPECT_EQ(receiver_.Bridge().speed_queries, 1u);
    port_.now_ns += DELAY_UNIT;
    EXPECT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Ack);
    EXPECT_EQ(receiver_.Bridge().speed_queries, 2u);
    EXPECT_EQ(host_->Receive(1).bytes, Bytes{0x01});

    // A control read that another setup overtakes is given up.
    EXPECT_EQ(host_->Descriptor(DEVICE, 0).handshake, wire::Handshake::Nak);
    // The held descriptor is due by now, yet the next setup is a different one. That request gets
    // its own answer and not the held data, and the descriptor has to be asked for afresh.
    port_.now_ns += DELAY_UNIT;
    EXPECT_EQ(host_->In(0x80, 8, 0, 0, 1).data, Bytes{0x01});  // GET_CONFIGURATION
    EXPECT_EQ(host_->Descriptor(DEVICE, 0).data, Plain(DEVICE));
    EXPECT_EQ(hostile_->Journal().size(), 8u);  // the held-up retries were no transactions
}

TEST_F(HostileDeviceTest, ADetachedReceiverLosesPowerAndComesBackOnlyWhenAsked) {
    for (EditAction action : {EditAction::Detach, EditAction::Reattach}) {
        // A skip of 1 lets the power-up command through and strikes at the query after it, so the
        // receiver is running when it is cut off.
        Edit edit = MakeEdit(TransactionClass::CommandOut, 1, action);
        edit.delay = 2;
        // The port is shared by both rounds; without this, the events of the Detach round would
        // still be there when Reattach is checked.
        port_.events.clear();
        Plug({edit});
        host_->Configure();
        ASSERT_EQ(host_->Send({0x07, 0x00, 0x01}), wire::Handshake::Ack);  // power up
        // Has to hold before the cut, or finding the power off at the end would prove nothing.
        ASSERT_TRUE(receiver_.Bridge().powered);
        EXPECT_EQ(host_->Send(LINK_SPEED_QUERY), wire::Handshake::Silence);
        // Gone: nothing answers until the bus enumerates it again.
        EXPECT_EQ(host_->Descriptor(DEVICE, 0).handshake, wire::Handshake::Silence);
        EXPECT_EQ(host_->Receive(1).handshake, wire::Handshake::Silence);
        // Detach ignores the delay of 2 set above and never announces a return, so there is
        // nothing further to check. Reattach turns the same delay into 2 x 20,000,000 = 40,000,000
        // ns.
        if (action == EditAction::Detach) {
            EXPECT_EQ(port_.events, Strings{"detach"});
            continue;
        }
        EXPECT_EQ(port_.events, (Strings{"detach", "attach after 40000000"}));
        // The announced attach is not enough by itself: the host still has to reset the bus before
        // it asks for a descriptor.
        hostile_->BusReset();
        EXPECT_EQ(host_->Descriptor(DEVICE, 0).data, Plain(DEVICE));
        // Powered up afresh: the program starts again with the front end off.
        const sim::BridgeState bridge = receiver_.Bridge();
        EXPECT_FALSE(bridge.powered);
        // The power-up command was accepted earlier, so a count of zero shows that the receiver's
        // state was really lost and not just hidden while it was away.
        EXPECT_EQ(bridge.commands, 0u);
    }
}

}  // namespace
