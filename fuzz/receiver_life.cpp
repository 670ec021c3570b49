#include "fuzz/receiver_life.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>

#include "bdamedia.h"
#include "host/commands.h"
#include "host/graph.h"
#include "host/info.h"
#include "host/pin_stream.h"
#include "host/tuner_private.h"
#include "platform/clock/clock.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "sim/sky/sky.h"

// The driver's image entry point, which the machine's loader calls as the kernel would.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

namespace vesk::hardening {

namespace {

// RunStop: the frames it waits for after RUN, and how long on the machine's clock.
constexpr int kRunFrames = 3;
constexpr uint64_t kRunWaitNs = 2'000'000'000;
// The PIDs RunStop maps: PAT, NIT, SDT.
const std::vector<uint32_t> kRunPids = {0, 16, 17};

// The property sets an application knows, with the ids each publishes. Items of the receiver's
// private set carry their record after the header too (the request must be as long as the data),
// so each id has the size of its record here.
constexpr ULONG kPrivateRecords[] = {
    sizeof(host::TunerBridgeStatus),    sizeof(host::TunerDeviceStatus),
    sizeof(host::TunerDemodRegister),   sizeof(host::TunerPidList),
    sizeof(host::TunerChannelSettings), sizeof(ULONG),
    sizeof(host::TunerEepromByte),
};
struct KnownSet {
    const GUID* set;
    ULONG ids;                       // 0 .. ids-1
    std::span<const ULONG> records;  // per id; empty: none
};
const KnownSet kKnownSets[] = {
    {&KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER + 1, {}},
    {&KSPROPSETID_BdaSignalStats, KSPROPERTY_BDA_SAMPLE_TIME + 1, {}},
    {&KSPROPSETID_BdaDigitalDemodulator, KSPROPERTY_BDA_TRANSMISSION_MODE + 1, {}},
    {&KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_LIST_PIDS + 1, {}},
    {&host::KSPROPSETID_TunerPrivate, ARRAYSIZE(kPrivateRecords), kPrivateRecords},
};

const KnownSet* FindKnownSet(const GUID& set) {
    for (const KnownSet& known : kKnownSets) {
        if (IsEqualGUID(*known.set, set)) return &known;
    }
    return nullptr;
}

std::string SetName(const GUID& set) {
    const std::string name = host::GuidName(set);
    return name.empty() ? host::GuidString(set) : name;
}

std::string Failed(const std::string& what, NTSTATUS status) {
    return what + " failed: " + host::StatusName(status);
}

// The first failure of a flow is the one told; the steps after it still run where they undo.
struct Steps {
    std::string error;
    bool Ok() const { return error.empty(); }
    bool Check(const std::string& failure) {
        if (!failure.empty() && error.empty()) error = failure;
        return failure.empty();
    }
    bool Check(NTSTATUS status, const std::string& what) {
        return NT_SUCCESS(status) || Check(Failed(what, status));
    }
};

}  // namespace

std::string_view FlowName(Flow flow) {
    switch (flow) {
        case Flow::Start:
            return "Start";
        case Flow::Tune:
            return "Tune";
        case Flow::Properties:
            return "Properties";
        case Flow::RunStop:
            return "RunStop";
        case Flow::PowerCycle:
            return "PowerCycle";
        case Flow::Removal:
            return "Removal";
    }
    return "?";
}

struct ReceiverLife::State {
    LifeOptions options;
    // The receiver and what stands in front of it outlive the machine they are plugged into.
    sim::Receiver receiver;
    std::unique_ptr<wire::Device> wrapped;
    bool wrap_made = false;
    platform::Machine machine;
    host::TuneArguments tune;
    int port = -1;
    bool finished = false;

    // The watchdog's orders, under the clock's mutex: the flow that runs and when it must end.
    std::string watched;
    std::optional<uint64_t> deadline_ns;
    uint64_t generation = 0;
    bool stop = false;
    platform::MachineThread watchdog;  // last: starts once everything above exists

    explicit State(LifeOptions o)
        : options(WithSky(std::move(o))),
          receiver(options.receiver),
          machine(options.machine),
          watchdog(machine.GetClock(), [this] { Watch(); }) {}

    // The default sky when the configuration has none: a receiver with nothing on the air could
    // never lock.
    static LifeOptions WithSky(LifeOptions o) {
        if (o.receiver.front_end.sky == nullptr) {
            sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath());
            if (!loaded.sky) {
                std::fprintf(stderr, "ReceiverLife: the default sky: %s\n", loaded.error.c_str());
                std::abort();
            }
            o.receiver.front_end.sky = std::make_shared<const sim::Sky>(std::move(*loaded.sky));
        }
        return o;
    }

    void Watch() {
        platform::Clock& clock = machine.GetClock();
        std::unique_lock lock(clock.Mutex());
        while (!stop) {
            const uint64_t seen = generation;
            if (clock.Wait(
                    lock, [&] { return stop || generation != seen; }, deadline_ns))
                continue;
            std::fprintf(stderr,
                         "ReceiverLife%s%s: %s ran past its deadline of %llu ns on the machine's "
                         "clock (a hang, or a deadlock of the machine)\n",
                         options.name.empty() ? "" : " ", options.name.c_str(), watched.c_str(),
                         static_cast<unsigned long long>(options.flow_deadline_ns));
            std::fflush(stderr);
            std::abort();
        }
    }

    // Arms the watchdog for `what` (empty: disarmed).
    void Arm(std::string what) {
        platform::Clock& clock = machine.GetClock();
        std::lock_guard lock(clock.Mutex());
        deadline_ns =
            what.empty() ? std::nullopt : std::optional(clock.NowNs() + options.flow_deadline_ns);
        watched = std::move(what);
        ++generation;
        clock.NotifyAll();
    }

    void StopWatchdog() {
        {
            platform::Clock& clock = machine.GetClock();
            std::lock_guard lock(clock.Mutex());
            stop = true;
            clock.NotifyAll();
        }
        watchdog.Join();
    }

    bool Started() { return port > 0 && machine.Pnp().StartedDevice(port) != nullptr; }

    void Unplug() {
        if (port < 0) return;
        machine.Pnp().Unplug(port);
        machine.Pnp().Settle();
        port = -1;
    }

    // The first multiplex of the sky the receiver can take (DVB-T).
    std::string ChooseMultiplex() {
        for (const sim::Transmitter& tx : receiver.Front().Air().Transmitters()) {
            if (tx.system != sim::DeliverySystem::DvbT) continue;
            tune.frequency_khz = static_cast<uint32_t>(tx.frequency_hz / 1000);
            tune.bandwidth_mhz = tx.bandwidth_hz / 1'000'000;
            return {};
        }
        return "the sky carries no DVB-T multiplex";
    }

    std::string Start();
    std::string Tune();
    std::string Properties();
    std::string RunStop();
    std::string PowerCycle();
    std::string Removal();

    // Opens the filter and tunes it; the graph stays open (closed by the caller or its end).
    void OpenAndTune(host::Graph& graph, Steps& steps);
    // Every get of every item of `set` the object answers, on the filter or on `node`.
    void GetEveryItem(const host::Graph& graph, const GUID& set, std::optional<ULONG> node,
                      Steps& steps);
};

std::string ReceiverLife::State::Start() {
    if (!wrap_made) {
        wrap_made = true;
        if (options.wrap) wrapped = options.wrap(receiver);
    }
    // Plugged in already: the cable is pulled and plugged again, as a person does with a receiver
    // that does not work.
    Unplug();
    wire::Device& device = wrapped ? *wrapped : static_cast<wire::Device&>(receiver);
    port = machine.Pnp().Plug(device);
    if (port < 0) return "no free port on the bus";
    machine.Pnp().Settle();
    if (Started()) return {};
    // Why not, as the PnP manager logged it for this port.
    const std::vector<platform::PnpEvent> events = machine.Pnp().Events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->port != port) continue;
        if (it->kind == platform::PnpEvent::Kind::StartFailed)
            return Failed("the device's start", it->status);
        if (it->kind == platform::PnpEvent::Kind::AddFailed) return Failed("AddDevice", it->status);
        if (it->kind == platform::PnpEvent::Kind::GaveUp) break;
    }
    return "the receiver did not start";
}

void ReceiverLife::State::OpenAndTune(host::Graph& graph, Steps& steps) {
    if (!steps.Check(host::Graph::Open(machine, &graph))) return;
    bool locked = false;
    if (!steps.Check(host::TuneFilter(graph, tune, &locked))) return;
    if (!locked) steps.Check("no lock at " + std::to_string(tune.frequency_khz) + " kHz");
}

std::string ReceiverLife::State::Tune() {
    Steps steps;
    host::Graph graph;
    OpenAndTune(graph, steps);
    if (steps.Ok()) {
        host::SignalReading reading;
        steps.Check(host::ReadSignal(graph, machine, &reading));
        if (steps.Ok() && reading.locked == 0) steps.Check("the lock was lost after the tune");
    }
    graph.Close();
    return steps.error;
}

void ReceiverLife::State::GetEveryItem(const host::Graph& graph, const GUID& set,
                                       std::optional<ULONG> node, Steps& steps) {
    // A set the application does not know has items it cannot name: it leaves them alone.
    const KnownSet* known = FindKnownSet(set);
    if (known == nullptr) return;
    const std::string where = node ? "node " + std::to_string(*node) + " " : "the filter's ";
    for (ULONG id = 0; id < known->ids && steps.Ok(); ++id) {
        const std::vector<uint8_t> tail(known->records.empty() ? 0 : known->records[id]);
        const std::string item = where + SetName(set) + " item " + std::to_string(id);
        ULONG access = 0;
        ULONG returned = 0;
        NTSTATUS status = graph.Property(set, id, KSPROPERTY_TYPE_BASICSUPPORT, node, &access,
                                         sizeof(access), &returned, tail);
        if (status == STATUS_NOT_FOUND) continue;  // not an item of this receiver
        if (!steps.Check(status, "the basic support of " + item)) return;
        if ((access & KSPROPERTY_TYPE_GET) == 0) continue;
        // The size query, then the read.
        std::vector<uint8_t> value;
        steps.Check(graph.GetSized(set, id, node, tail, &value), "getting " + item);
    }
}

std::string ReceiverLife::State::Properties() {
    Steps steps;
    host::Graph graph;
    if (!steps.Check(host::Graph::Open(machine, &graph))) return steps.error;
    // What the enumeration could not read fails the flow, except what is not there to read (a pin
    // name the system has no text for is STATUS_NOT_FOUND, as on Windows).
    const host::Topology topology = graph.Enumerate();
    auto refused = [&](const auto& refusals, const std::string& of) {
        for (const auto& [what, status] : refusals) {
            if (status != STATUS_NOT_FOUND) steps.Check(status, what + of);
        }
    };
    refused(topology.refused, "");
    for (const host::PinFactory& pin : topology.pins)
        refused(pin.refused, " of pin " + std::to_string(pin.id));
    // The filter's own sets: every known one it says it supports.
    for (const KnownSet& known : kKnownSets) {
        if (!steps.Ok()) break;
        const NTSTATUS support = graph.Property(*known.set, 0, KSPROPERTY_TYPE_SETSUPPORT,
                                                std::nullopt, nullptr, 0, nullptr);
        if (NT_SUCCESS(support)) GetEveryItem(graph, *known.set, std::nullopt, steps);
    }
    // Each node's sets, as the topology reports them.
    for (const host::TopologyNode& node : topology.nodes) {
        for (const GUID& set : node.property_sets) {
            if (steps.Ok()) GetEveryItem(graph, set, node.id, steps);
        }
    }
    // What a network provider does on a graph it builds: the topology of the pin pair, the tune
    // with its change methods, and the change state afterwards.
    if (steps.Ok() && topology.pin_pair) {
        const ULONG pair[] = {topology.pin_pair->first, topology.pin_pair->second};
        steps.Check(graph.Method(KSMETHODSETID_BdaDeviceConfiguration, KSMETHOD_BDA_CREATE_TOPOLOGY,
                                 KSMETHOD_TYPE_WRITE,
                                 {reinterpret_cast<const uint8_t*>(pair), sizeof(pair)}, nullptr, 0,
                                 nullptr),
                    "creating the topology");
    } else if (steps.Ok()) {
        steps.Check("the topology pairs no input and output pin");
    }
    if (steps.Ok()) {
        bool locked = false;
        steps.Check(host::TuneFilter(graph, tune, &locked));
    }
    if (steps.Ok()) {
        ULONG state = 0;
        steps.Check(graph.Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_GET_CHANGE_STATE,
                                 KSMETHOD_TYPE_READ, {}, &state, sizeof(state), nullptr),
                    "reading the change state");
    }
    graph.Close();
    return steps.error;
}

std::string ReceiverLife::State::RunStop() {
    Steps steps;
    host::Graph graph;
    OpenAndTune(graph, steps);
    if (steps.Ok()) {
        host::PinStream stream(machine);
        if (steps.Check(stream.Create(graph)) &&
            steps.Check(host::MapPids(graph, kRunPids, true), "mapping the PIDs")) {
            steps.Check(stream.Start());
            // Frames with data, until enough came or the time is up.
            const uint64_t until = machine.GetClock().NowNs() + kRunWaitNs;
            int frames = 0;
            while (steps.Ok() && frames < kRunFrames &&
                   stream.Wait(until, [&](const host::PinFrame& frame) {
                       if (NT_SUCCESS(frame.status) && !frame.data.empty()) ++frames;
                       return true;
                   })) {
            }
            steps.Check(stream.Error());
            if (frames < kRunFrames) {
                steps.Check(std::to_string(frames) + " of " + std::to_string(kRunFrames) +
                            " frames came in " + std::to_string(kRunWaitNs / 1'000'000) + " ms");
            }
            // Taken down and emptied whatever happened above.
            steps.Check(stream.Stop());
            stream.Drain([](const host::PinFrame&) { return false; });
        }
        stream.Close();
    }
    graph.Close();
    return steps.error;
}

std::string ReceiverLife::State::PowerCycle() {
    Steps steps;
    host::Graph graph;
    OpenAndTune(graph, steps);
    if (steps.Ok()) {
        const bool slept =
            steps.Check(machine.Pnp().SetSystemPower(PowerSystemSleeping3), "the system's sleep");
        // The wake is asked for whatever the sleep did: a vetoed sleep left the system working
        // and waking it does nothing.
        steps.Check(machine.Pnp().SetSystemPower(PowerSystemWorking), "the system's wake");
        if (slept) {
            host::SignalReading reading;
            if (steps.Check(host::ReadSignal(graph, machine, &reading)) && reading.locked == 0)
                steps.Check("no lock after the wake");
        }
    }
    graph.Close();
    return steps.error;
}

std::string ReceiverLife::State::Removal() {
    if (port < 0) return "the receiver is not plugged in";
    Unplug();
    return {};
}

ReceiverLife::ReceiverLife(LifeOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
    State& s = *state_;
    if (std::string error = s.ChooseMultiplex(); !error.empty()) {
        std::fprintf(stderr, "ReceiverLife: %s\n", error.c_str());
        std::abort();
    }
    if (NTSTATUS status = s.machine.LoadDriver(u"vesk", DriverEntry); !NT_SUCCESS(status)) {
        std::fprintf(stderr, "ReceiverLife: the driver did not load: %s\n",
                     host::StatusName(status).c_str());
        std::abort();
    }
    s.machine.Pnp().SetArrivalHook([](PDEVICE_OBJECT pdo) {
        // As if the filter factory had registered the receiver's interface on an earlier start,
        // so that the driver finds the key it writes the receiver's capabilities under. A
        // registration that fails leaves the driver without it, as on a first start.
        UNICODE_STRING link{};
        if (NT_SUCCESS(IoRegisterDeviceInterface(pdo, &KSCATEGORY_BDA_RECEIVER_COMPONENT, nullptr,
                                                 &link))) {
            RtlFreeUnicodeString(&link);
        }
    });
}

ReceiverLife::~ReceiverLife() {
    for (const std::string& finding : Finish())
        std::fprintf(stderr, "ReceiverLife: %s\n", finding.c_str());
}

platform::Machine& ReceiverLife::Machine() {
    return state_->machine;
}

sim::Receiver& ReceiverLife::Receiver() {
    return state_->receiver;
}

std::string ReceiverLife::Run(Flow flow) {
    State& s = *state_;
    if (s.finished) return std::string(FlowName(flow)) + ": the life is over";
    s.Arm(std::string(FlowName(flow)));
    std::string error;
    switch (flow) {
        case Flow::Start:
            error = s.Start();
            break;
        case Flow::Tune:
            error = s.Tune();
            break;
        case Flow::Properties:
            error = s.Properties();
            break;
        case Flow::RunStop:
            error = s.RunStop();
            break;
        case Flow::PowerCycle:
            error = s.PowerCycle();
            break;
        case Flow::Removal:
            error = s.Removal();
            break;
    }
    s.Arm({});
    return error.empty() ? error : std::string(FlowName(flow)) + ": " + error;
}

bool ReceiverLife::Started() {
    return state_->Started();
}

uint64_t ReceiverLife::DriverUrbs() const {
    uint64_t urbs = 0;
    for (const platform::UrbRecord& record : state_->machine.Usb().Traffic())
        urbs += !record.by_bus;
    return urbs;
}

std::vector<std::string> ReceiverLife::Finish() {
    State& s = *state_;
    if (s.finished) return {};
    s.finished = true;
    s.Arm("the life's end (removal and shutdown)");
    s.Unplug();
    std::vector<std::string> findings = s.machine.ShutDown();
    s.StopWatchdog();
    return findings;
}

}  // namespace vesk::hardening
