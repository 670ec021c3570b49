/*
 * Stands between a host's port and a receiver, passes their transactions on and bends some of them
 * as a list of edits says. HostileScript turns input bytes into such a list and back. A
 * transaction first asks HeldUp whether its endpoint is blocked, then Count whether the next edit
 * falls on it; EditData changes bytes, while Act does the stalls, delays and detaches. The edits
 * are used up strictly in order, at most one to a transaction. The state is shared under mutex_,
 * which is released before the receiver or the port's attach and detach calls are entered.
 */
#include "fuzz/hostile_device.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

namespace vesk::hardening {

namespace {

// The header byte: bit 0 is cold, bit 1 full speed, bits 2 and 3 the tuner, bit 4 a second
// demodulator. Parse and Bytes both rely on this layout, so a change here alters the meaning of
// stored inputs.
constexpr uint8_t HEADER_COLD = 0x01;
constexpr uint8_t HEADER_FULL_SPEED = 0x02;
constexpr uint8_t HEADER_TUNER_SHIFT = 2;
constexpr uint8_t HEADER_TUNER_MASK = 0x03;
constexpr uint8_t HEADER_TWO_DEMODULATORS = 0x10;
// The tuners of the header, by their two bits.
constexpr sim::TunerKind HEADER_TUNERS[] = {sim::TunerKind::SynthA, sim::TunerKind::SynthB,
                                            sim::TunerKind::DualConversion, sim::TunerKind::None};
constexpr uint8_t FLOW_COUNT_MASK = 0x07;
// The head byte of an edit: the action is in the low four bits, the class in the three above, and
// bit 7 is ignored.
constexpr uint8_t ACTION_MASK = 0x0F;
constexpr uint8_t CLASS_SHIFT = 4;
constexpr uint8_t CLASS_MASK = 0x07;

// GET_DESCRIPTOR (USB 2.0, table 9-4), as the host sends it.
constexpr uint8_t GET_DESCRIPTOR_REQUEST_TYPE = 0x80;
constexpr uint8_t GET_DESCRIPTOR = 6;
// Descriptor types (wValue's high byte in GET_DESCRIPTOR).
constexpr uint8_t CONFIGURATION_DESCRIPTOR = 2;
constexpr uint8_t ENDPOINT_DESCRIPTOR = 5;

// The endpoints of the warm receiver's interface whose IN packets have classes of their own.
constexpr uint8_t REPLY_ENDPOINT = 0x81;
constexpr uint8_t STREAM_ENDPOINT = 0x82;
// The control pipe among held-up endpoints.
constexpr uint8_t CONTROL_ENDPOINT = 0x00;

// Reads the input front to back; past its end every read gives what the caller says.
class Reader {
  public:
    // The reader keeps a view, not a copy, so the input must outlive it.
    explicit Reader(std::span<const uint8_t> input) : input_(input) {}
    bool AtEnd() const { return position_ >= input_.size(); }
    std::optional<uint8_t> Byte() {
        if (AtEnd()) return std::nullopt;
        return input_[position_++];
    }
    std::optional<uint16_t> Word() {
        // A single leftover byte is dropped and the position moves to the end, so that a caller
        // looping until AtEnd stops.
        if (input_.size() - std::min(position_, input_.size()) < 2) {
            position_ = input_.size();
            return std::nullopt;
        }
        const uint16_t value =
            static_cast<uint16_t>(input_[position_] | input_[position_ + 1] << 8);
        position_ += 2;
        return value;
    }
    // Up to `count` bytes: an input that ends early gives what it has.
    std::vector<uint8_t> Take(size_t count) {
        const size_t n = std::min(count, input_.size() - std::min(position_, input_.size()));
        std::vector<uint8_t> bytes(input_.begin() + static_cast<std::ptrdiff_t>(position_),
                                   input_.begin() + static_cast<std::ptrdiff_t>(position_ + n));
        position_ += n;
        return bytes;
    }

  private:
    std::span<const uint8_t> input_;
    size_t position_ = 0;
};

// Low byte first, to match Reader::Word: 0x1234 goes out as 34 12.
void PutWord(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Reads one edit: head, skip, then the operands its action needs. A missing head, skip or fixed
// operand yields nothing, which ends the list in Parse; a byte string cut short by the end of the
// input is accepted with what is left.
std::optional<Edit> ParseEdit(Reader& in) {
    const std::optional<uint8_t> head = in.Byte();
    const std::optional<uint16_t> skip = in.Word();
    if (!head || !skip) return std::nullopt;
    Edit edit;
    // The remainder maps action numbers past the last one back into range, so a changed input byte
    // still names an action. Head 0x23 gives class 2 and action 3 % EDIT_ACTIONS.
    edit.action = static_cast<EditAction>((*head & ACTION_MASK) % EDIT_ACTIONS);
    edit.where = static_cast<TransactionClass>((*head >> CLASS_SHIFT) & CLASS_MASK);
    edit.skip = *skip;
    switch (edit.action) {
        case EditAction::Xor: {
            const std::optional<uint16_t> offset = in.Word();
            const std::optional<uint8_t> mask = in.Byte();
            if (!offset || !mask) return std::nullopt;
            edit.offset = *offset;
            edit.mask = *mask;
            break;
        }
        case EditAction::Truncate: {
            const std::optional<uint16_t> length = in.Word();
            if (!length) return std::nullopt;
            edit.length = *length;
            break;
        }
        case EditAction::Extend:
        case EditAction::Replace: {
            const std::optional<uint16_t> count = in.Word();
            if (!count) return std::nullopt;
            edit.bytes = in.Take(*count);
            break;
        }
        case EditAction::Late:
        case EditAction::Reattach: {
            const std::optional<uint8_t> delay = in.Byte();
            if (!delay) return std::nullopt;
            edit.delay = *delay;
            break;
        }
        case EditAction::Stall:
        case EditAction::Nak:
        case EditAction::Silence:
        case EditAction::Detach:
            break;
    }
    return edit;
}

// The endpoint descriptors of a configuration descriptor, in order, as a host walking its
// wTotalLength bytes finds them; none when the walk breaks off (a descriptor shorter than its
// header or running past the end).
std::optional<std::vector<uint8_t>> EndpointDescriptors(std::span<const uint8_t> configuration) {
    // The total length is in bytes 2 and 3, so a shorter buffer cannot be walked.
    if (configuration.size() < 4) return std::nullopt;
    // The smaller of the stated and the received length bounds the walk: a stated 32 bytes with 18
    // received walks 18.
    const size_t total =
        std::min<size_t>(configuration.size(), configuration[2] | configuration[3] << 8);
    std::vector<uint8_t> endpoints;
    for (size_t at = 0; at < total;) {
        const size_t length = configuration[at];
        // This must come before the type byte is read. A length of 0 would keep the loop in place
        // forever, and with at least 2 bytes inside total, at + 1 is in range.
        if (length < 2 || at + length > total) return std::nullopt;
        if (configuration[at + 1] == ENDPOINT_DESCRIPTOR) {
            endpoints.insert(endpoints.end(), configuration.begin() + static_cast<long>(at),
                             configuration.begin() + static_cast<long>(at + length));
        }
        at += length;
    }
    return endpoints;
}

bool SameSetup(const wire::SetupPacket& a, const wire::SetupPacket& b) {
    return a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
           a.wIndex == b.wIndex && a.wLength == b.wLength;
}

// Splits the actions in two: these change bytes and let the transaction go on, the others replace
// its outcome and belong to Act.
bool DataEdit(EditAction action) {
    return action == EditAction::Xor || action == EditAction::Truncate ||
           action == EditAction::Extend || action == EditAction::Replace;
}

}  // namespace

// Accepts input of whatever length: missing header and flow bytes read as 0, and the edits end at
// the first one that is incomplete.
HostileScript HostileScript::Parse(std::span<const uint8_t> input) {
    HostileScript script;
    Reader in(input);
    // For example 0x16 is a warm receiver at full speed with tuner entry 1 (SynthB) and two
    // demodulators.
    const uint8_t header = in.Byte().value_or(0);
    script.cold = (header & HEADER_COLD) != 0;
    script.speed = (header & HEADER_FULL_SPEED) != 0 ? wire::Speed::Full : wire::Speed::High;
    script.tuner = HEADER_TUNERS[(header >> HEADER_TUNER_SHIFT) & HEADER_TUNER_MASK];
    script.demodulators = (header & HEADER_TWO_DEMODULATORS) != 0 ? 2 : 1;
    const uint8_t flows = in.Byte().value_or(0) & FLOW_COUNT_MASK;
    for (uint8_t i = 0; i < flows && !in.AtEnd(); ++i) {
        // AtEnd was checked by the loop condition, so the byte is there to dereference.
        script.flows.push_back(ALL_FLOWS[*in.Byte() % std::size(ALL_FLOWS)]);
    }
    while (!in.AtEnd()) {
        std::optional<Edit> edit = ParseEdit(in);
        if (!edit) break;
        script.edits.push_back(std::move(*edit));
    }
    return script;
}

// The inverse of Parse: the bytes of a parsed script parse to the same script again. The fields
// and their order must follow ParseEdit, action by action.
std::vector<uint8_t> HostileScript::Bytes() const {
    std::vector<uint8_t> out;
    const auto* tuner_at = std::find(std::begin(HEADER_TUNERS), std::end(HEADER_TUNERS), tuner);
    out.push_back(static_cast<uint8_t>(
        (cold ? HEADER_COLD : 0) | (speed == wire::Speed::Full ? HEADER_FULL_SPEED : 0) |
        (tuner_at - std::begin(HEADER_TUNERS)) << HEADER_TUNER_SHIFT |
        (demodulators > 1 ? HEADER_TWO_DEMODULATORS : 0)));
    // The count has three bits, so flows past the seventh are left out, here and in the loop below
    // alike.
    out.push_back(static_cast<uint8_t>(std::min<size_t>(flows.size(), FLOW_COUNT_MASK)));
    for (size_t i = 0; i < flows.size() && i < FLOW_COUNT_MASK; ++i) {
        const auto* at = std::find(std::begin(ALL_FLOWS), std::end(ALL_FLOWS), flows[i]);
        out.push_back(static_cast<uint8_t>(at - std::begin(ALL_FLOWS)));
    }
    for (const Edit& edit : edits) {
        out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(edit.where) << CLASS_SHIFT |
                                           static_cast<uint8_t>(edit.action)));
        PutWord(out, edit.skip);
        switch (edit.action) {
            case EditAction::Xor:
                PutWord(out, edit.offset);
                out.push_back(edit.mask);
                break;
            case EditAction::Truncate:
                PutWord(out, edit.length);
                break;
            case EditAction::Extend:
            case EditAction::Replace: {
                // The count field is 16 bits wide; longer strings are cut to 65535 bytes so that
                // the count and the bytes written agree.
                const size_t count = std::min<size_t>(edit.bytes.size(), UINT16_MAX);
                PutWord(out, static_cast<uint16_t>(count));
                out.insert(out.end(), edit.bytes.begin(),
                           edit.bytes.begin() + static_cast<std::ptrdiff_t>(count));
                break;
            }
            case EditAction::Late:
            case EditAction::Reattach:
                out.push_back(edit.delay);
                break;
            case EditAction::Stall:
            case EditAction::Nak:
            case EditAction::Silence:
            case EditAction::Detach:
                break;
        }
    }
    return out;
}

HostileDevice::HostileDevice(wire::Device& receiver, std::vector<Edit> edits, bool record_journal)
    : receiver_(receiver), edits_(std::move(edits)), record_journal_(record_journal) {}

// A new connection forgets what was held up and ends a detach, but the place in the edit list and
// the transaction counts carry on.
void HostileDevice::Connect(wire::Port* port) {
    {
        std::lock_guard lock(mutex_);
        port_ = port;
        // This has to precede the clear: it records the held OUT transfers that will now not
        // arrive.
        NoteDropped(holdups_);
        holdups_.clear();
        detached_ = false;
    }
    // The lock is already released, so a call from the receiver back into this object would not
    // find its own thread holding mutex_.
    receiver_.Connect(port);
}

void HostileDevice::BusReset() {
    {
        std::lock_guard lock(mutex_);
        NoteDropped(holdups_);
        holdups_.clear();
        // After a Reattach edit this is what lets transactions through again, since Act leaves
        // detached_ set.
        detached_ = false;
    }
    receiver_.BusReset();
}

size_t HostileDevice::EditsApplied() const {
    std::lock_guard lock(mutex_);
    // Edits are taken in list order, so the index of the next one is also the number used.
    return next_edit_;
}

bool HostileDevice::AlteredWhatTheHostSent() const {
    std::lock_guard lock(mutex_);
    return altered_out_;
}

bool HostileDevice::StillMisbehaving() const {
    std::lock_guard lock(mutex_);
    // A hold with an end time passes by itself and one on the control pipe ends with a different
    // setup, so what counts is a detach or an endless hold on another endpoint.
    return detached_ || std::any_of(holdups_.begin(), holdups_.end(), [](const Holdup& h) {
               return h.endpoint != CONTROL_ENDPOINT && !h.until_ns;
           });
}

std::vector<std::vector<uint8_t>> HostileDevice::BentReplies() const {
    std::lock_guard lock(mutex_);
    return bent_replies_;
}

// Gives the latest end among the timed holds, so holds ending at 5 and 9 give 9. Endless holds are
// passed over; without a timed one there is no value.
std::optional<uint64_t> HostileDevice::HoldupsEndNs() const {
    std::lock_guard lock(mutex_);
    std::optional<uint64_t> end;
    for (const Holdup& h : holdups_) {
        if (h.until_ns && (!end || *h.until_ns > *end)) end = h.until_ns;
    }
    return end;
}

bool HostileDevice::BentTheEndpoints() const {
    std::lock_guard lock(mutex_);
    return bent_endpoints_;
}

bool HostileDevice::HeldBackAReply() const {
    std::lock_guard lock(mutex_);
    return held_reply_;
}

// Takes mutex_ itself, so it must not be called with the lock held; NoteDropped, by contrast,
// expects its caller to hold it.
void HostileDevice::MarkAltered() {
    std::lock_guard lock(mutex_);
    altered_out_ = true;
}

void HostileDevice::NoteDropped(const std::vector<Holdup>& holdups) {
    for (const Holdup& holdup : holdups) altered_out_ = altered_out_ || holdup.out;
}

std::vector<Transaction> HostileDevice::Journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

// Decides what an earlier hold or detach means for this transaction. Gone and Nak answer it
// without the receiver, Through lets it be counted, and Due hands the finished hold over in *due.
// Only Control passes a setup. A blocked endpoint returns before Count, so the host's retries use
// up no skips.
HostileDevice::Pass HostileDevice::HeldUp(uint8_t endpoint, const wire::SetupPacket* setup,
                                          Holdup* due) {
    std::lock_guard lock(mutex_);
    if (detached_) return Pass::Gone;
    auto it = std::find_if(holdups_.begin(), holdups_.end(),
                           [&](const Holdup& h) { return h.endpoint == endpoint; });
    if (it == holdups_.end()) return Pass::Through;
    // A repeat of the same setup is a retry of the held transfer and keeps waiting.
    if (setup != nullptr && !SameSetup(*it->setup, *setup)) {
        // Another setup on the control pipe ends the transfer that was held up.
        NoteDropped({*it});
        holdups_.erase(it);
        return Pass::Through;
    }
    // No end time means the hold lasts until a reset, a new connection or, on the control pipe,
    // another setup. The end time is passed back for BulkIn to report.
    if (!it->until_ns || NowNs() < *it->until_ns) {
        due->until_ns = it->until_ns;
        return Pass::Nak;
    }
    *due = std::move(*it);
    holdups_.erase(it);
    return Pass::Due;
}

// Reads port_ without locking, so the callers hold mutex_. Without a port the clock stands at 0.
uint64_t HostileDevice::NowNs() const {
    return port_ != nullptr ? port_->NowNs() : 0;
}

// Counts the transaction in each class it belongs to, journals it, and returns the edit that falls
// on it, if there is one. Only the edit at next_edit_ is considered, so an edit whose class does
// not turn up holds back those after it.
std::optional<Edit> HostileDevice::Count(std::span<const TransactionClass> classes,
                                         Transaction record) {
    std::lock_guard lock(mutex_);
    for (TransactionClass where : classes) {
        record.index[static_cast<size_t>(where)] = counts_[static_cast<size_t>(where)]++;
    }
    if (record_journal_) journal_.push_back(std::move(record));
    if (next_edit_ >= edits_.size()) return std::nullopt;
    const Edit& edit = edits_[next_edit_];
    if (std::find(classes.begin(), classes.end(), edit.where) == classes.end()) {
        return std::nullopt;
    }
    // Only transactions of the edit's own class use up its skip. With skip 2 and class Vendor, two
    // vendor requests after the previous edit pass and the third is edited.
    if (since_last_ < edit.skip) {
        ++since_last_;
        return std::nullopt;
    }
    since_last_ = 0;
    ++next_edit_;
    return edit;
}

void HostileDevice::EditData(const Edit& edit, std::vector<uint8_t>& data) {
    switch (edit.action) {
        case EditAction::Xor:
            // The offset wraps to the data: offset 10 in 4 bytes hits byte 2. Empty data has to be
            // left out, as the remainder by 0 is undefined.
            if (!data.empty()) data[edit.offset % data.size()] ^= edit.mask;
            break;
        case EditAction::Truncate:
            // The smaller length is taken, because resize would otherwise pad short data with
            // zeros.
            data.resize(std::min<size_t>(data.size(), edit.length));
            break;
        case EditAction::Extend:
            data.insert(data.end(), edit.bytes.begin(), edit.bytes.end());
            break;
        case EditAction::Replace:
            data = edit.bytes;
            break;
        default:
            break;
    }
}

// Carries out an edit that is not a data edit and returns the handshake the host sees. The holdup
// describes the transaction and is stored only for Nak and Late; otherwise its contents are
// dropped.
wire::Handshake HostileDevice::Act(const Edit& edit, Holdup holdup) {
    // Late is excepted because the held transfer can still reach the receiver; if it is dropped
    // instead, NoteDropped records that.
    if (holdup.out && edit.action != EditAction::Late && edit.action != EditAction::Detach &&
        edit.action != EditAction::Reattach) {
        // Stalled, silenced or hung: it never reaches the receiver.
        std::lock_guard lock(mutex_);
        altered_out_ = true;
    }
    switch (edit.action) {
        case EditAction::Stall:
            return wire::Handshake::Stall;
        case EditAction::Nak:
        case EditAction::Late: {
            std::lock_guard lock(mutex_);
            if (edit.action == EditAction::Late) {
                // A plain Nak leaves until_ns empty, which HeldUp takes as a hold without end.
                holdup.until_ns = NowNs() + edit.delay * DELAY_UNIT_NS;
            }
            holdups_.push_back(std::move(holdup));
            return wire::Handshake::Nak;
        }
        case EditAction::Detach:
        case EditAction::Reattach: {
            wire::Port* port = nullptr;
            {
                std::lock_guard lock(mutex_);
                port = port_;
                // Set before the receiver is disconnected, so that a transaction arriving
                // meanwhile is answered with silence.
                detached_ = true;
                // Coming back, the receiver is enumerated and started afresh.
                if (edit.action == EditAction::Reattach) bent_endpoints_ = false;
            }
            // The receiver loses its power with the bus; coming back, it powers up afresh.
            receiver_.Connect(nullptr);
            if (port == nullptr) return wire::Handshake::Silence;
            port->Detach();
            if (edit.action == EditAction::Reattach) {
                // The receiver is connected directly: HostileDevice::Connect would clear detached_
                // at once, before the host has seen the device come back.
                receiver_.Connect(port);
                port->AttachAfter(edit.delay * DELAY_UNIT_NS);
            }
            return wire::Handshake::Silence;
        }
        default:
            return wire::Handshake::Silence;
    }
}

// An IN request is run by the receiver before an edit is chosen, so the edit works on its real
// answer. An OUT request is held back until then, so that the receiver gets the edited data, or
// nothing at all.
wire::ControlReply HostileDevice::Control(const wire::SetupPacket& setup,
                                          std::span<const uint8_t> out) {
    Holdup due;
    switch (HeldUp(CONTROL_ENDPOINT, &setup, &due)) {
        case Pass::Gone:
            return {wire::Handshake::Silence, {}};
        case Pass::Nak:
            return {wire::Handshake::Nak, {}};
        case Pass::Due:
            // Counted when it was first held up: an IN answer goes out as it was then, an OUT
            // transfer reaches the receiver now.
            return due.control ? std::move(*due.control) : receiver_.Control(setup, out);
        case Pass::Through:
            break;
    }
    TransactionClass member[3] = {TransactionClass::Any, TransactionClass::Control};
    size_t classes = 2;
    // Tested ahead of the standard type because GET_DESCRIPTOR is itself a standard request: it
    // counts as Descriptor and not as Standard. Requests of other types, such as class requests,
    // stay with the first two classes.
    if (setup.bmRequestType == GET_DESCRIPTOR_REQUEST_TYPE && setup.bRequest == GET_DESCRIPTOR) {
        member[classes++] = TransactionClass::Descriptor;
    } else if (setup.Type() == wire::REQUEST_TYPE_VENDOR) {
        member[classes++] = TransactionClass::Vendor;
    } else if (setup.Type() == wire::REQUEST_TYPE_STANDARD) {
        member[classes++] = TransactionClass::Standard;
    }

    Transaction record;
    record.kind = Transaction::Kind::Control;
    record.setup = setup;
    std::optional<wire::ControlReply> reply;
    if (setup.DeviceToHost()) {
        // The receiver answers first: what is counted and edited is its answer.
        reply = receiver_.Control(setup, out);
        record.handshake = reply->handshake;
        if (record_journal_) record.data = reply->data;
    } else if (record_journal_) {
        record.data.assign(out.begin(), out.end());
    }
    const std::optional<Edit> edit = Count(std::span(member, classes), std::move(record));
    if (!edit) return reply ? std::move(*reply) : receiver_.Control(setup, out);
    if (DataEdit(edit->action)) {
        if (reply) {
            const bool configuration = member[classes - 1] == TransactionClass::Descriptor &&
                                       setup.wValue >> 8 == CONFIGURATION_DESCRIPTOR;
            // The endpoints are taken before the edit as there is no other copy of the answer to
            // compare with.
            const auto endpoints = configuration ? EndpointDescriptors(reply->data) : std::nullopt;
            EditData(*edit, reply->data);
            // An edit that breaks off the walk counts too, since no value differs from a list. One
            // that leaves the endpoint descriptors as they were, say in the configuration's
            // attributes, does not.
            if (configuration && EndpointDescriptors(reply->data) != endpoints) {
                std::lock_guard lock(mutex_);
                bent_endpoints_ = true;
            }
            return std::move(*reply);
        }
        std::vector<uint8_t> data(out.begin(), out.end());
        EditData(*edit, data);
        MarkAltered();
        // The setup goes on unchanged, so after a Truncate or Extend its wLength no longer matches
        // the data.
        return receiver_.Control(setup, data);
    }
    return {Act(*edit, {.endpoint = CONTROL_ENDPOINT,
                        .setup = setup,
                        .control = std::move(reply),
                        .out = !setup.DeviceToHost()}),
            {}};
}

// Passes a packet from the host to the receiver, edited or held back if an edit falls on it.
wire::Handshake HostileDevice::BulkOut(uint8_t endpoint, std::span<const uint8_t> packet) {
    Holdup due;
    switch (HeldUp(endpoint, nullptr, &due)) {
        case Pass::Gone:
            return wire::Handshake::Silence;
        case Pass::Nak:
            return wire::Handshake::Nak;
        case Pass::Due: {
            // Counted when it was held up; a packet other than the one held is another
            // transfer's, and the held one is lost.
            if (!std::equal(packet.begin(), packet.end(), due.out_bytes.begin(),
                            due.out_bytes.end())) {
                MarkAltered();
            }
            return receiver_.BulkOut(endpoint, packet);
        }
        case Pass::Through:
            break;
    }
    {
        std::lock_guard lock(mutex_);
        // Kept as the host sent it, before an edit, so that BulkIn can name the command whose
        // reply was bent.
        last_command_.assign(packet.begin(), packet.end());
    }
    static constexpr TransactionClass member[] = {TransactionClass::Any,
                                                  TransactionClass::CommandOut};
    Transaction record;
    record.kind = Transaction::Kind::BulkOut;
    record.endpoint = endpoint;
    if (record_journal_) record.data.assign(packet.begin(), packet.end());
    const std::optional<Edit> edit = Count(member, std::move(record));
    if (!edit) return receiver_.BulkOut(endpoint, packet);
    if (DataEdit(edit->action)) {
        std::vector<uint8_t> data(packet.begin(), packet.end());
        EditData(*edit, data);
        MarkAltered();
        return receiver_.BulkOut(endpoint, data);
    }
    // The bytes are stored to be compared with the retry once the hold is over.
    return Act(*edit, {.endpoint = endpoint,
                       .out = true,
                       .out_bytes = std::vector<uint8_t>(packet.begin(), packet.end())});
}

// Fetches a packet from the receiver and lets an edit change, delay or discard it on the way to
// the host.
wire::InResult HostileDevice::BulkIn(uint8_t endpoint, std::span<uint8_t> packet) {
    Holdup due;
    switch (HeldUp(endpoint, nullptr, &due)) {
        case Pass::Gone:
            return {wire::Handshake::Silence, 0, std::nullopt};
        case Pass::Nak:
            return {wire::Handshake::Nak, 0, due.until_ns};
        case Pass::Due: {
            // The packet held since it was counted, for whichever transfer asks now.
            const size_t kept = std::min(due.in_bytes.size(), packet.size());
            if (kept != 0) std::memcpy(packet.data(), due.in_bytes.data(), kept);
            // The length is the one the receiver gave, even if this buffer is smaller and took
            // fewer bytes.
            return due.in;
        }
        case Pass::Through:
            break;
    }
    wire::InResult result = receiver_.BulkIn(endpoint, packet);
    // The receiver's own NAKs are neither counted nor journalled, so an edit's place does not
    // depend on how often the host polls.
    if (result.handshake == wire::Handshake::Nak) return result;

    TransactionClass member[] = {TransactionClass::Any, TransactionClass::Any};
    size_t classes = 1;
    if (endpoint == REPLY_ENDPOINT) member[classes++] = TransactionClass::ReplyIn;
    if (endpoint == STREAM_ENDPOINT) member[classes++] = TransactionClass::StreamIn;
    // The stated length may exceed the buffer; only bytes that are really in it may be read.
    const size_t written = std::min(result.length, packet.size());
    Transaction record;
    record.kind = Transaction::Kind::BulkIn;
    record.endpoint = endpoint;
    record.handshake = result.handshake;
    if (record_journal_) record.data.assign(packet.begin(), packet.begin() + written);
    const std::optional<Edit> edit = Count(std::span(member, classes), std::move(record));
    if (!edit) return result;
    if (!DataEdit(edit->action)) {
        Holdup holdup{.endpoint = endpoint, .in = result};
        // The receiver has already been asked for this packet, so a delayed one must be kept here
        // to be delivered later.
        holdup.in_bytes.assign(packet.begin(), packet.begin() + written);
        const wire::Handshake handshake = Act(*edit, std::move(holdup));
        std::optional<uint64_t> ready_at;
        if (edit->action == EditAction::Late) {
            std::lock_guard lock(mutex_);
            // Tells the host when to ask again; other actions leave this empty.
            ready_at = NowNs() + edit->delay * DELAY_UNIT_NS;
            held_reply_ = held_reply_ || endpoint == REPLY_ENDPOINT;
        }
        return {handshake, 0, ready_at};
    }

    // The packet as the device sends it: its bytes up to what the host takes, its length as the
    // device says it (longer than the packet: a babble).
    std::vector<uint8_t> data(packet.begin(), packet.begin() + written);
    if (result.length > written) data.resize(result.length);  // a babble of the receiver's own
    EditData(*edit, data);
    if (endpoint == REPLY_ENDPOINT) {
        std::lock_guard lock(mutex_);
        bent_replies_.push_back(last_command_);
    }
    // Bytes and length part ways here: 60 bytes extended by 10 into a 64-byte buffer copy 64 but
    // report 70.
    const size_t kept = std::min(data.size(), packet.size());
    if (kept != 0) std::memcpy(packet.data(), data.data(), kept);
    // Edited data goes out as a data packet, even where the receiver's own answer was another
    // handshake.
    result.handshake = wire::Handshake::Ack;
    result.length = data.size();
    return result;
}

}  // namespace vesk::hardening
