// One receiver's life on a machine of its own, driven the way the system drives it: the PnP
// manager plugs it in and pulls it out, the power manager puts the machine to sleep and wakes it,
// and an application opens the BDA filter, tunes, asks the properties and streams, through the
// receiver's device interfaces and I/O requests only (the host's Graph and PinStream). The
// hardening sweeps and the hostile-device fuzzer run the same flows.
//
// No flow assumes the one before it succeeded: under low memory, with every URB held pending,
// with a hostile device or a pulled cable, any step may fail; the flow says what failed and the
// next flow goes on with what there is. A flow that runs past its deadline on the machine's clock
// is a hang and stops the process, as does a deadlock of the machine.
//
// Usage:
//
//     vesk::hardening::ReceiverLife life;                  // warm receiver on the default sky
//     life.Run(Flow::Start);                               // "" when the flow completed
//     life.Machine().GetPool().FailAllocation(3);          // ... arm a fault ...
//     std::string failed = life.Run(Flow::Tune);           // ... and see what it did
//     for (const std::string& finding : life.Finish()) ... // leaks, verifier findings
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "sim/usb/receiver.h"
#include "wire/usb_wire.h"

namespace vesk::hardening {

enum class Flow : uint8_t {
    Start,       // plug in and settle (a cold receiver: failed start, program load, warm start)
    Tune,        // open the filter, tune a multiplex of the sky, read lock, strength and quality
    Properties,  // the filter's and its nodes' property and method sets: every get, the sets
    RunStop,     // both pins, PIDs mapped, STOP -> RUN until frames arrive, back to STOP, closed
    PowerCycle,  // the system sleeps and wakes with the filter open and tuned
    Removal,     // the cable is pulled: surprise removal, remove
};
constexpr Flow ALL_FLOWS[] = {Flow::Start,   Flow::Tune,       Flow::Properties,
                              Flow::RunStop, Flow::PowerCycle, Flow::Removal};
std::string_view FlowName(Flow flow);

struct LifeOptions {
    platform::MachineOptions machine;
    sim::ReceiverConfig receiver;
    // Stands between the bus and the receiver (a hostile device); empty: the receiver is plugged
    // as it is. Called once, before the first Start.
    std::function<std::unique_ptr<wire::Device>(sim::Receiver&)> wrap;
    // The most machine time one flow may take before it counts as a hang. A receiver that stops
    // answering its reply pipe makes every register read cost two timed-out seconds, and the
    // property sweep alone reads hundreds: such a flow runs minutes of machine time (and well under
    // a second of wall time) before it ends, slow but not hung. An hour is past anything a flow
    // can take short of a loop that never ends.
    uint64_t flow_deadline_ns = 3'600'000'000'000;
    // What the watchdog names when a flow hangs (the sweep and the n it was at, an input's name).
    std::string name;
};

class ReceiverLife {
  public:
    explicit ReceiverLife(LifeOptions options = {});
    ~ReceiverLife();  // Finish(), its findings printed to standard error
    ReceiverLife(const ReceiverLife&) = delete;
    ReceiverLife& operator=(const ReceiverLife&) = delete;

    platform::Machine& Machine();
    sim::Receiver& Receiver();

    // Runs one flow from the machine's thread. Returns "" when every step of it succeeded, else
    // what failed first (the flow still undoes what it did: pins closed, filter closed).
    std::string Run(Flow flow);

    // Whether the receiver is plugged in and its device started.
    bool Started();
    // URBs the driver has submitted so far (the bus's own enumeration requests not counted).
    uint64_t DriverUrbs() const;

    // Pulls the receiver if it is still plugged in, shuts the machine down and returns what it
    // still held (pool blocks, registry handles, locked sections) and every verifier finding.
    // Empty when all is well. Only the first call does anything.
    std::vector<std::string> Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vesk::hardening
