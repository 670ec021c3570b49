// A hostile receiver: a wire::Device that stands between the bus and a real sim::Receiver and
// edits what crosses the wire as a script says, as device-side USB fuzzing does. The receiver
// gives believable answers, so the driver goes deep into its session; the script bends chosen
// ones (flips bytes, cuts them short, babbles past them, replaces them, stalls, hangs, answers
// late, goes silent, drops off the bus and comes back).
//
// Transactions are counted in classes (TransactionClass): control transfers (each whole, the
// bus's own enumeration requests included), bulk OUT packets, and bulk IN packets the receiver
// answered with something other than a NAK (NAKs are not counted, so the count does not depend
// on how often the host asked; neither are the retries of a transaction the script holds up). An edit waits for `skip` transactions of its class after the
// one the previous edit hit (or from the start), then acts on the next one; when the script has
// no edit left, everything passes through unchanged.
//
// What each action does to the transaction it hits:
//   Xor, Truncate, Extend, Replace   change its data: the answer of an IN transaction (a control
//                                    read, a bulk IN packet) after the receiver gave it, the data
//                                    of an OUT one before the receiver takes it. An IN answer
//                                    longer than asked (wLength, the packet size) is a babble.
//   Stall, Silence                   answer for the device, once; an OUT transaction (a control
//                                    transfer, a bulk OUT packet) never reaches the receiver, a
//                                    bulk IN packet the receiver gave is lost.
//   Nak                              the endpoint hangs: NAK at every retry until a bus reset
//                                    (for the control pipe: until another setup comes).
//   Late                             the transaction goes through `delay` later on the bus clock,
//                                    NAKed until then: an IN answer is held (a bulk packet waits
//                                    for whichever transfer asks next; a control answer is given
//                                    up when another setup comes), an OUT one reaches the
//                                    receiver at the first retry after the delay.
//   Detach                           the receiver loses power and drops off the bus for good.
//   Reattach                         the same, and it comes back, powered up afresh, after
//                                    `delay` on the bus clock.
//
// The input format (HostileScript::Parse; HostileScript::Bytes writes it back):
//   byte 0           header: bit 0 cold receiver, bit 1 full speed, bits 2-3 the board's tuner
//                    (synthesiser A, synthesiser B, dual-conversion, none), bit 4 a second
//                    demodulator on the chain
//   byte 1           bits 0-2: the number of flows n after Start; then n bytes, each a flow (its
//                    index in ALL_FLOWS, modulo their number)
//   then edits, each: byte  bits 0-3 the action (modulo their number), bits 4-6 the class
//                     2 bytes skip, little-endian
//                     Xor: 2 bytes offset (modulo the data's length), 1 byte mask
//                     Truncate: 2 bytes length
//                     Extend, Replace: 2 bytes count, then that many bytes
//                     Late, Reattach: 1 byte delay in units of DELAY_UNIT_NS
//                     others: nothing
// An input that ends early ends the script there; every byte string is a valid input.
//
// Threads: the wire::Device calls come from the host controller, one at a time (in its own thread
// or in a thread that waits for the transfer); Connect may also come from whoever pulls the cable,
// and Journal() from anyone.
//
// Usage:
//
//     hardening::HostileScript script = hardening::HostileScript::Parse({data, size});
//     hardening::HostileDevice hostile(receiver, script.edits);   // plug `hostile`, not `receiver`
//     ...
//     for (const hardening::Transaction& t : hostile.Journal()) ...   // with record_journal
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/receiver_life.h"
#include "wire/usb_wire.h"

namespace vesk::hardening {

// Which transactions an edit counts and hits.
enum class TransactionClass : uint8_t {
    Any,         // every counted transaction
    Control,     // control transfers
    Descriptor,  // GET_DESCRIPTOR
    Vendor,      // vendor control transfers (the loader, the status bytes)
    CommandOut,  // bulk OUT packets
    ReplyIn,     // bulk IN packets on the reply endpoint (0x81)
    StreamIn,    // bulk IN packets on the stream endpoint (0x82)
    Standard,    // standard control transfers other than GET_DESCRIPTOR
};
constexpr size_t TRANSACTION_CLASSES = 8;

enum class EditAction : uint8_t {
    Xor,
    Truncate,
    Extend,
    Replace,
    Stall,
    Nak,
    Silence,
    Late,
    Detach,
    Reattach,
};
constexpr size_t EDIT_ACTIONS = 10;

// The time unit of the delays of Late and Reattach: up to 5.1 s, past the driver's timeouts.
constexpr uint64_t DELAY_UNIT_NS = 20'000'000;

struct Edit {
    TransactionClass where = TransactionClass::Any;
    uint16_t skip = 0;
    EditAction action = EditAction::Xor;
    uint16_t offset = 0;         // Xor
    uint8_t mask = 0;            // Xor
    uint16_t length = 0;         // Truncate
    std::vector<uint8_t> bytes;  // Extend, Replace
    uint8_t delay = 0;           // Late, Reattach, in DELAY_UNIT_NS
};

struct HostileScript {
    bool cold = false;
    wire::Speed speed = wire::Speed::High;
    sim::TunerKind tuner = sim::TunerKind::SynthA;
    size_t demodulators = 1;  // 1 or 2
    std::vector<Flow> flows;  // after Start
    std::vector<Edit> edits;

    static HostileScript Parse(std::span<const uint8_t> input);
    // The input that parses back to this script.
    std::vector<uint8_t> Bytes() const;
};

// One counted transaction as it crossed the wire (before the script's edit), for whoever builds
// scripts from a normal session.
struct Transaction {
    enum class Kind : uint8_t { Control, BulkOut, BulkIn } kind = Kind::Control;
    wire::SetupPacket setup;  // Control
    uint8_t endpoint = 0;     // bulk
    wire::Handshake handshake = wire::Handshake::Ack;
    std::vector<uint8_t> data;  // the answer of an IN transaction, the data of an OUT one
    // The transaction's number in each class it belongs to (from 0), as an edit's skip counts
    // from the start; nothing for a class it is not in.
    std::optional<uint64_t> index[TRANSACTION_CLASSES];
};

class HostileDevice final : public wire::Device {
  public:
    HostileDevice(wire::Device& receiver, std::vector<Edit> edits, bool record_journal = false);

    void Connect(wire::Port* port) override;
    wire::Speed LinkSpeed() const override { return receiver_.LinkSpeed(); }
    void BusReset() override;
    wire::ControlReply Control(const wire::SetupPacket& setup,
                               std::span<const uint8_t> out) override;
    wire::Handshake BulkOut(uint8_t endpoint, std::span<const uint8_t> packet) override;
    wire::InResult BulkIn(uint8_t endpoint, std::span<uint8_t> packet) override;

    // Edits that acted so far.
    size_t EditsApplied() const;
    // Whether an edit changed what reached the receiver of what the host sent (the data of a
    // control or bulk OUT transaction, or a control OUT transaction or bulk OUT packet that never
    // reached it), so that the receiver may hold state the driver never gave it. An edit on an
    // answer, a late OUT transaction that got through, and dropping off the bus (the receiver
    // comes back powered up afresh) do not.
    bool AlteredWhatTheHostSent() const;
    // Whether the device still misbehaves without an edit left to act: off the bus, or a bulk
    // endpoint that NAKs for ever until a bus reset.
    bool StillMisbehaving() const;
    // Whether a Late edit held back a packet of the reply endpoint.
    bool HeldBackAReply() const;
    // When the last transaction a Late edit holds up may go through (bus clock); none when no
    // such hold-up waits. Until then the device still misbehaves.
    std::optional<uint64_t> HoldupsEndNs() const;
    // Whether an edit changed the endpoints a configuration descriptor the receiver gave since it
    // last came onto the bus describes (or broke the descriptor's walk). The host takes its pipes
    // from what it read, so they stay as the bent descriptor made them until the receiver is
    // plugged again. An edit elsewhere in the descriptor does not count.
    bool BentTheEndpoints() const;
    // The commands (bulk OUT packets, as the host sent them) whose replies an edit changed the
    // data of, in order.
    std::vector<std::vector<uint8_t>> BentReplies() const;
    std::vector<Transaction> Journal() const;

  private:
    // What an endpoint does instead of passing its transactions through: NAK for ever (Nak) or
    // until a time (Late), then let the transaction through as it was held up.
    struct Holdup {
        uint8_t endpoint = 0;                       // 0x00: the control pipe
        std::optional<uint64_t> until_ns;           // Late; none: for ever
        std::optional<wire::SetupPacket> setup;     // the control transfer held up
        std::optional<wire::ControlReply> control;  // its answer, when it is an IN transfer
        wire::InResult in;                          // a bulk IN packet held ...
        std::vector<uint8_t> in_bytes;              // ... and its bytes
        bool out = false;                           // an OUT transaction held: the host's ...
        std::vector<uint8_t> out_bytes;             // ... bulk OUT packet
    };
    enum class Pass : uint8_t { Through, Nak, Due, Gone };
    // Whether a hold-up of `endpoint` (and `setup`) stops this transaction; a due one is taken
    // into *due, and a NAKed one leaves its time there.
    Pass HeldUp(uint8_t endpoint, const wire::SetupPacket* setup, Holdup* due);
    // The edit that hits a transaction of these classes, if one does; counts the transaction.
    std::optional<Edit> Count(std::span<const TransactionClass> classes, Transaction record);
    // Data edits, in place.
    static void EditData(const Edit& edit, std::vector<uint8_t>& data);
    // Stall and Silence as they stand; Nak and Late hold `holdup` up; Detach and Reattach take
    // the receiver off the bus. The handshake to give.
    wire::Handshake Act(const Edit& edit, Holdup holdup);
    // The bus clock, under the lock.
    uint64_t NowNs() const;
    // What the host sent did not reach the receiver as it was. MarkAltered takes the lock;
    // NoteDropped, for hold-ups let go of (those of OUT transactions never reached it), is
    // called under it.
    void MarkAltered();
    void NoteDropped(const std::vector<Holdup>& holdups);

    wire::Device& receiver_;
    const std::vector<Edit> edits_;
    const bool record_journal_;

    mutable std::mutex mutex_;
    wire::Port* port_ = nullptr;
    size_t next_edit_ = 0;
    uint64_t since_last_ = 0;  // transactions of the next edit's class since the last edit acted
    uint64_t counts_[TRANSACTION_CLASSES] = {};
    std::vector<Holdup> holdups_;        // until a bus reset
    bool detached_ = false;              // dropped off the bus, until the next bus reset
    bool altered_out_ = false;           // AlteredWhatTheHostSent
    bool held_reply_ = false;            // HeldBackAReply
    bool bent_endpoints_ = false;        // BentTheEndpoints
    std::vector<uint8_t> last_command_;  // the last bulk OUT packet the host sent
    std::vector<std::vector<uint8_t>> bent_replies_;  // BentReplies
    std::vector<Transaction> journal_;
};

}  // namespace vesk::hardening
