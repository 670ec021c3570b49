// The hostile-device fuzz target: one receiver's life (Start, then the flows the input asks for)
// behind a HostileDevice that edits the receiver's answers as the input says (the format is in
// fuzz/hostile_device.h). A finding of the machine at the end (a block the driver still holds, a
// verifier finding) aborts, as a crash does; a hang aborts in ReceiverLife's watchdog or in the
// clock's deadlock check. So does a receiver the device's misbehaviour left unusable: once the
// device behaves again, a last Tune and RunStop must complete (see Recovered).
//
// Seeds: with VESK_HOSTILE_SEEDS=FOLDER in the environment, the binary (the fuzzer or the corpus
// replay) records normal sessions, writes the seed corpus into FOLDER and exits: scripts with no
// edit, one per flow combination; scripts that replace one chosen answer with its own normal
// bytes, so that the fuzzer's mutations land in real answers; and a few scenarios, one edit each
// at a moment a receiver really misbehaves at.
//
//     VESK_HOSTILE_SEEDS=fuzz/corpus/hostile_device build/fuzz/fuzz_corpus_hostile_device -
//
// With VESK_HOSTILE_VERBOSE=1 each flow says how it ended (on standard error).
#include "fuzz/hostile_device.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/receiver_life.h"
#include "platform/clock/clock.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/sky/sky.h"

namespace {

using vesk::hardening::Edit;
using vesk::hardening::EditAction;
using vesk::hardening::Flow;
using vesk::hardening::HostileDevice;
using vesk::hardening::HostileScript;
using vesk::hardening::LifeOptions;
using vesk::hardening::ReceiverLife;
using vesk::hardening::Transaction;
using vesk::hardening::TransactionClass;

// The default sky, read once: every life of the process receives the same air, and reading the
// region file again for each input would cost more than many lives.
std::shared_ptr<const sim::Sky> DefaultSky() {
    static const std::shared_ptr<const sim::Sky> sky = [] {
        sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath());
        if (!loaded.sky) {
            std::fprintf(stderr, "hostile device: the default sky: %s\n", loaded.error.c_str());
            std::abort();
        }
        return std::make_shared<const sim::Sky>(std::move(*loaded.sky));
    }();
    return sky;
}

// VESK_HOSTILE_VERBOSE=1 tells what each flow met and what crossed the wire, for whoever
// reproduces a finding.
bool Verbose() {
    static const bool verbose = std::getenv("VESK_HOSTILE_VERBOSE") != nullptr;
    return verbose;
}

// One line per counted transaction, as the receiver gave or took it (before any edit): its number
// among all counted transactions (an edit's skip of class Any), what it was, and its data.
void PrintJournal(const std::vector<Transaction>& journal) {
    for (const Transaction& t : journal) {
        const std::optional<uint64_t>& n = t.index[static_cast<size_t>(TransactionClass::Any)];
        std::fprintf(stderr, "  #%-4llu ", n ? static_cast<unsigned long long>(*n) : 0ULL);
        if (t.kind == Transaction::Kind::Control) {
            std::fprintf(stderr, "control %02x %02x %04x %04x %04x", t.setup.bmRequestType,
                         t.setup.bRequest, t.setup.wValue, t.setup.wIndex, t.setup.wLength);
        } else {
            std::fprintf(stderr, "bulk %s %02x",
                         t.kind == Transaction::Kind::BulkOut ? "out" : "in ", t.endpoint);
        }
        if (t.handshake != wire::Handshake::Ack) std::fprintf(stderr, " (not acknowledged)");
        std::fprintf(stderr, " [%zu]", t.data.size());
        for (size_t i = 0; i < t.data.size() && i < 16; ++i)
            std::fprintf(stderr, " %02x", t.data[i]);
        std::fprintf(stderr, t.data.size() > 16 ? " ...\n" : "\n");
    }
}

// A life on the script's board (receiver and tuner, demodulators, speed) under the default sky.
LifeOptions BoardOptions(const HostileScript& script) {
    LifeOptions options;
    options.machine.transfers_in_waiting_threads = true;
    options.receiver.front_end.sky = DefaultSky();
    options.receiver.warm = !script.cold;
    options.receiver.speed = script.speed;
    options.receiver.front_end.tuner = script.tuner;
    options.receiver.front_end.demodulators.resize(script.demodulators);
    return options;
}

// Whether the script's board, with no edit, tunes and streams: the last flows of a script (see
// Recovered) ask no more of a board than that. Each board is tried once per process, on a
// machine of its own (so before the script's life starts).
bool BoardWorks(const HostileScript& script) {
    using Board = std::tuple<bool, wire::Speed, sim::TunerKind, size_t>;
    static std::map<Board, bool> works;
    const Board board{script.cold, script.speed, script.tuner, script.demodulators};
    if (auto it = works.find(board); it != works.end()) return it->second;
    ReceiverLife life(BoardOptions(script));
    bool ok = true;
    for (Flow flow : {Flow::Start, Flow::Tune, Flow::RunStop}) ok = ok && life.Run(flow).empty();
    ok = ok && life.Finish().empty();
    works.emplace(board, ok);
    return ok;
}

// What a user relies on after a device misbehaved: once it behaves again, the receiver works
// without being plugged again. When every edit of the script has acted, none of them changed what
// reached the receiver of what the driver sent, and the device is on the bus again (started, no
// endpoint hung), a last Tune and RunStop must complete; "" when they did or the script is exempt,
// else the finding. A transaction a Late edit still holds up is let through first: the last
// flows start once the device's last hold-up has ended (the held packet then answers whoever asks
// next). A bent answer to a demodulator register read (BentADemodulatorReading) needs a sleep and
// wake first, as it does on a real receiver: such a receiver must work after one.
//
// Exempt, because the receiver may rightly need a new plug then, or never worked:
//   - an edit of what the driver sent: the receiver holds what the driver never gave it (a
//     corrupted program, a command that never came), which only its power-on state undoes;
//   - an edit that has not acted yet: the device would misbehave in the last flows too;
//   - a device off the bus, or with an endpoint that NAKs until a bus reset: it still misbehaves;
//   - a reply the device held back (Late on the reply endpoint): the held packet stays outside
//     the bridge, where the resync the driver sends after a missing reply (which drops every
//     reply the bridge has not given yet) cannot reach it, so it answers a later command and the
//     exchanges stay one reply behind; a bridge answering in order could not do that;
//   - a configuration descriptor whose endpoints were bent: the host's pipes are what it read,
//     which a receiver that behaves again does not change (a stream endpoint bent to another IN
//     address gives a pipe the receiver does not have), until it is plugged again;
//   - a device whose start failed: the system starts a device when it arrives, and one whose
//     start failed stays so until it is plugged again;
//   - a board that does not tune and stream without any edit (a tuner other than the one the
//     driver is told of, none at all).
// Whether an edit bent the answer to a demodulator register read. The driver keeps what such
// readings made of the receiver until the demodulators are initialised and tuned again, which a
// wake does: the identity (a mismatch leaves them unprogrammed), the images it reads back and
// modifies at initialisation, the sampling-rate offset it accumulates from tune to tune, and the
// channel a tune programmed from what it detected (the transmission parameters, the register
// 0x0015 select, the acquisition restart). A frequency write equal to the current frequency tunes
// nothing, so the last flows' Tune, to the same frequency, cannot undo a channel programmed wrong.
bool BentADemodulatorReading(const HostileDevice& hostile) {
    for (const std::vector<uint8_t>& command : hostile.BentReplies()) {
        // 02, a demodulator's address with the read bit, the register with the read flag, 00 02.
        if (command.size() == 6 && command[0] == 0x02 && (command[1] & 0x01) != 0 &&
            (command[2] & 0x80) != 0 && command[4] == 0x00 && command[5] == 0x02) {
            return true;
        }
    }
    return false;
}

template <typename Run>
std::string Recovered(const HostileScript& script, bool board_works, ReceiverLife& life,
                      const HostileDevice& hostile, Run run) {
    const char* exempt = !board_works ? "the board does not work without edits"
                         : hostile.EditsApplied() != script.edits.size() ? "an edit has not acted"
                         : hostile.AlteredWhatTheHostSent() ? "what the driver sent was altered"
                         : hostile.StillMisbehaving()       ? "the device still misbehaves"
                         : hostile.HeldBackAReply()         ? "a reply was held back"
                         : hostile.BentTheEndpoints()       ? "the endpoints were bent"
                                                            : nullptr;
    if (exempt == nullptr) {
        life.Machine().Pnp().Settle();
        if (!life.Started()) exempt = "the receiver is not started";
    }
    const bool wake_first = BentADemodulatorReading(hostile);
    if (Verbose()) {
        std::fprintf(stderr, "recovery: %s%s\n", exempt ? exempt : "checked",
                     !exempt && wake_first ? " after a sleep and wake" : "");
    }
    if (exempt != nullptr) return {};
    if (const std::optional<uint64_t> end = hostile.HoldupsEndNs()) {
        platform::Clock& clock = life.Machine().GetClock();
        std::unique_lock lock(clock.Mutex());
        clock.Wait(
            lock, [] { return false; }, *end);
    }
    if (wake_first) {
        platform::PnpManager& pnp = life.Machine().Pnp();
        for (SYSTEM_POWER_STATE state : {PowerSystemSleeping3, PowerSystemWorking}) {
            if (const NTSTATUS status = pnp.SetSystemPower(state); !NT_SUCCESS(status)) {
                char failed[128];
                std::snprintf(failed, sizeof(failed),
                              "the device behaves again, yet the system's %s failed: %08X",
                              state == PowerSystemWorking ? "wake" : "sleep",
                              static_cast<unsigned>(status));
                return failed;
            }
        }
    }
    for (Flow flow : {Flow::Tune, Flow::RunStop}) {
        const std::string failed = run(flow);
        if (!failed.empty()) {
            return "the device behaves again, yet the receiver does not work: the last " + failed;
        }
    }
    return {};
}

// Runs the script's life; returns the machine's findings, and the session's transactions when
// `journal` is given, and how many of the script's edits acted when `applied` is.
std::vector<std::string> Live(const HostileScript& script,
                              std::vector<Transaction>* journal = nullptr,
                              size_t* applied = nullptr) {
    const bool board_works = BoardWorks(script);
    LifeOptions options = BoardOptions(script);
    HostileDevice* hostile = nullptr;
    const bool verbose = Verbose();
    options.wrap = [&](sim::Receiver& receiver) {
        auto device =
            std::make_unique<HostileDevice>(receiver, script.edits, journal != nullptr || verbose);
        hostile = device.get();
        return device;
    };
    ReceiverLife life(std::move(options));
    auto run = [&](Flow flow) {
        const std::string failed = life.Run(flow);
        if (verbose) {
            std::fprintf(stderr, "%s: %s\n", std::string(vesk::hardening::FlowName(flow)).c_str(),
                         failed.empty() ? "completed" : failed.c_str());
        }
        return failed;
    };
    run(Flow::Start);
    for (Flow flow : script.flows) {
        // A receiver that dropped off the bus and came back is started again before the next
        // flow, as a person waits for it.
        life.Machine().Pnp().Settle();
        run(flow);
    }
    // What the script's session did, before the last flows add to it.
    if (journal != nullptr && hostile != nullptr) *journal = hostile->Journal();
    if (verbose && hostile != nullptr) PrintJournal(hostile->Journal());
    if (applied != nullptr) *applied = hostile != nullptr ? hostile->EditsApplied() : 0;
    const std::string unusable =
        hostile != nullptr ? Recovered(script, board_works, life, *hostile, run) : "";
    if (verbose) {
        for (const platform::PnpEvent& event : life.Machine().Pnp().Events()) {
            std::fprintf(stderr, "  %llu ns port %d %s %08X\n",
                         static_cast<unsigned long long>(event.time_ns), event.port,
                         platform::PnpEventName(event.kind), static_cast<unsigned>(event.status));
        }
    }
    std::vector<std::string> findings = life.Finish();
    if (!unusable.empty()) findings.insert(findings.begin(), unusable);
    return findings;
}

// ------------------------------------------------------------------------------------------
// Seeds

struct Seed {
    std::string name;
    HostileScript script;
};

std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "%0*x", digits, value);
    return text;
}

// Lower case, words joined by dashes: "dual-conversion tuner" -> "dual-conversion-tuner".
std::string FileWords(std::string_view text) {
    std::string words;
    for (char c : text) {
        words += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return words;
}

// The board and the flows of a script, as a file name: "warm-high-tune-runstop".
std::string FlowWords(const HostileScript& script) {
    std::string words = script.cold ? "cold" : "warm";
    words += script.speed == wire::Speed::High ? "-high" : "-full";
    if (script.tuner != sim::TunerKind::SynthA)
        words += "-" + FileWords(sim::TunerKindName(script.tuner));
    if (script.demodulators > 1) words += "-two-demodulators";
    for (Flow flow : script.flows) words += "-" + FileWords(vesk::hardening::FlowName(flow));
    return words;
}

HostileScript Script(bool cold, wire::Speed speed, std::vector<Flow> flows,
                     sim::TunerKind tuner = sim::TunerKind::SynthA, size_t demodulators = 1) {
    HostileScript script;
    script.cold = cold;
    script.speed = speed;
    script.flows = std::move(flows);
    script.tuner = tuner;
    script.demodulators = demodulators;
    return script;
}

// A script that replaces the `index`-th answer of `where` in `session` with `bytes`, the answer
// it is in a normal session: the same session until a mutation changes it.
Seed Replacing(const HostileScript& session, const std::string& what, TransactionClass where,
               uint64_t index, const std::vector<uint8_t>& bytes) {
    Seed seed{"replace-" + what, session};
    Edit edit;
    edit.where = where;
    edit.skip = static_cast<uint16_t>(index);
    edit.action = EditAction::Replace;
    edit.bytes = bytes;
    seed.script.edits = {edit};
    return seed;
}

// The answers worth bending in recorded sessions: each descriptor answer that differs, the
// status bytes, one reply of each kind of bridge command (the command's opcode and its address or
// sub-command tell the kind), two stream packets and one loader write. What an earlier session
// already gave is not taken again.
class Replacements {
  public:
    void Add(const HostileScript& session, const std::vector<Transaction>& journal,
             std::vector<Seed>& seeds) {
        const std::string prefix = session.cold ? "cold-" : "";
        auto seed = [&](const std::string& what, const Transaction& t, TransactionClass where) {
            const uint64_t n = *t.index[static_cast<size_t>(where)];
            seeds.push_back(Replacing(session, prefix + what, where, n, t.data));
        };
        uint64_t stream = 0;
        std::vector<uint8_t> command;  // the last bulk OUT packet
        for (const Transaction& t : journal) {
            if (t.handshake != wire::Handshake::Ack) continue;
            const wire::SetupPacket& s = t.setup;
            if (t.kind == Transaction::Kind::BulkOut) {
                command = t.data;
            } else if (t.index[static_cast<size_t>(TransactionClass::Descriptor)]) {
                if (descriptors_.emplace(s.wValue, s.wLength, t.data).second) {
                    const uint64_t n = *t.index[static_cast<size_t>(TransactionClass::Descriptor)];
                    seed("descriptor-" + std::to_string(n) + "-" + Hex(s.wValue, 4) + "-" +
                             Hex(s.wLength, 4),
                         t, TransactionClass::Descriptor);
                }
            } else if (t.index[static_cast<size_t>(TransactionClass::Vendor)]) {
                bool& seen = s.DeviceToHost() ? status_ : loader_;
                if (!seen)
                    seed(s.DeviceToHost() ? "status" : "loader-write", t, TransactionClass::Vendor);
                seen = true;
            } else if (t.endpoint == 0x81 && command.size() >= 2) {
                if (replies_.emplace(command[0], command[1]).second) {
                    seed("reply-" + Hex(command[0], 2) + "-" + Hex(command[1], 2), t,
                         TransactionClass::ReplyIn);
                }
            } else if (t.endpoint == 0x82 && ++stream <= kStreamPackets) {
                seed("stream-" + std::to_string(stream), t, TransactionClass::StreamIn);
            }
        }
    }

  private:
    static constexpr uint64_t kStreamPackets = 2;
    std::set<std::tuple<uint16_t, uint16_t, std::vector<uint8_t>>> descriptors_;
    std::set<std::tuple<uint8_t, uint8_t>> replies_;
    bool status_ = false;
    bool loader_ = false;
};

Edit Do(TransactionClass where, uint16_t skip, EditAction action, uint8_t delay = 0,
        std::vector<uint8_t> bytes = {}) {
    Edit edit;
    edit.where = where;
    edit.skip = skip;
    edit.action = action;
    edit.delay = delay;
    edit.bytes = std::move(bytes);
    return edit;
}

// Moments a receiver really misbehaves at, one edit each, so that the fuzzer starts from every
// action where it matters: pulled or restarting while it streams, tunes, loads or wakes, replies
// past the driver's timeouts, a hung reply pipe, a stalled or babbling stream.
std::vector<Seed> Scenarios() {
    using C = TransactionClass;
    using A = EditAction;
    const wire::Speed high = wire::Speed::High;
    auto seed = [](const char* name, HostileScript script, Edit edit) {
        script.edits = {std::move(edit)};
        return Seed{std::string("scenario-") + name, std::move(script)};
    };
    return {
        seed("detach-while-streaming",
             Script(false, high, {Flow::RunStop, Flow::Start, Flow::Tune}),
             Do(C::StreamIn, 1, A::Detach)),
        seed("reattach-while-tuning", Script(false, high, {Flow::Tune, Flow::RunStop}),
             Do(C::ReplyIn, 100, A::Reattach, 25)),
        seed("reattach-while-loading", Script(true, high, {Flow::Tune}),
             Do(C::Vendor, 5, A::Reattach, 0)),
        seed("detach-while-waking", Script(false, high, {Flow::PowerCycle, Flow::Tune}),
             Do(C::Any, 1200, A::Detach)),
        seed("late-reply-past-timeout", Script(false, high, {Flow::Tune, Flow::Properties}),
             Do(C::ReplyIn, 50, A::Late, 60)),
        seed("late-command", Script(false, high, {Flow::Tune}), Do(C::CommandOut, 50, A::Late, 60)),
        seed("late-stream-then-removal", Script(false, high, {Flow::RunStop, Flow::Removal}),
             Do(C::StreamIn, 2, A::Late, 250)),
        seed("late-descriptor-at-start", Script(true, high, {Flow::Tune}),
             Do(C::Descriptor, 3, A::Late, 255)),
        seed("hung-reply-while-sleeping", Script(false, high, {Flow::PowerCycle, Flow::Tune}),
             Do(C::ReplyIn, 600, A::Nak)),
        seed("stalled-stream", Script(false, high, {Flow::RunStop, Flow::RunStop}),
             Do(C::StreamIn, 0, A::Stall)),
        seed("babbling-stream", Script(false, high, {Flow::RunStop}),
             Do(C::StreamIn, 0, A::Extend, 0, std::vector<uint8_t>(600, 0x47))),
        seed("silent-status", Script(false, high, {Flow::Properties, Flow::Tune}),
             Do(C::Vendor, 0, A::Silence)),
    };
}

bool WriteSeeds(const std::filesystem::path& folder) {
    std::vector<Seed> seeds;
    const wire::Speed high = wire::Speed::High, full = wire::Speed::Full;
    const std::vector<HostileScript> plain = {
        Script(false, high, {}),
        Script(false, high, {Flow::Tune}),
        Script(false, high, {Flow::Properties}),
        Script(false, high, {Flow::RunStop}),
        Script(false, high, {Flow::PowerCycle}),
        Script(false, high, {Flow::Removal, Flow::Start, Flow::Tune}),
        Script(false, high,
               {Flow::Tune, Flow::Properties, Flow::RunStop, Flow::PowerCycle, Flow::RunStop,
                Flow::Removal}),
        Script(true, high, {Flow::Tune, Flow::RunStop}),
        Script(false, full, {Flow::RunStop}),
        Script(true, full, {Flow::Tune}),
        Script(false, high, {Flow::Tune, Flow::RunStop}, sim::TunerKind::DualConversion),
        Script(false, high, {Flow::Tune, Flow::Properties}, sim::TunerKind::SynthB),
        Script(false, high, {Flow::Tune}, sim::TunerKind::None),
        Script(false, high, {Flow::Tune, Flow::RunStop}, sim::TunerKind::SynthA, 2),
    };
    for (const HostileScript& script : plain)
        seeds.push_back({"flows-" + FlowWords(script), script});
    for (Seed& scenario : Scenarios()) seeds.push_back(std::move(scenario));

    // Sessions whose answers are recorded to be replaced: a warm one through tune, properties
    // and streaming, a cold one through its program load.
    const HostileScript warm = Script(false, high, {Flow::Tune, Flow::Properties, Flow::RunStop});
    const HostileScript cold = Script(true, high, {});
    Replacements replacements;
    for (const HostileScript& session : {warm, cold}) {
        std::vector<Transaction> journal;
        const std::vector<std::string> findings = Live(session, &journal);
        for (const std::string& finding : findings) {
            std::fprintf(stderr, "a normal session has a finding: %s\n", finding.c_str());
        }
        if (!findings.empty()) return false;
        replacements.Add(session, journal, seeds);
    }

    // Each edit of a seed must act (a replacement finds its answer again), and no seed may leave
    // a finding; nothing is written otherwise.
    for (const Seed& seed : seeds) {
        size_t applied = 0;
        if (!Live(seed.script, nullptr, &applied).empty() || applied != seed.script.edits.size()) {
            std::fprintf(stderr, "seed %s: %zu of %zu edits acted, or a finding\n",
                         seed.name.c_str(), applied, seed.script.edits.size());
            return false;
        }
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (const Seed& seed : seeds) {
        const std::vector<uint8_t> bytes = seed.script.Bytes();
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (folder / seed.name).c_str());
            return false;
        }
    }
    std::fprintf(stderr, "%zu seeds written to %s\n", seeds.size(), folder.c_str());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("VESK_HOSTILE_SEEDS")) {
        std::exit(WriteSeeds(folder) ? 0 : 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> findings =
        Live(HostileScript::Parse(std::span<const uint8_t>(data, size)));
    if (findings.empty()) return 0;
    for (const std::string& finding : findings) {
        std::fprintf(stderr, "hostile device: %s\n", finding.c_str());
    }
    std::abort();
}
