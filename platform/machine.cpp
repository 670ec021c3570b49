/*
 * Runs the one simulated kernel machine a process may have at a time and owns its services, from
 * clock and pool to USB bus and PnP manager. The constructor publishes the machine, and kernel
 * services then find it through Current. LoadDriver sets up a driver object, runs its entry
 * routine and hands it to the PnP manager. ShutDown removes devices before drivers and returns
 * what was violated or left behind; the destructor calls it too and prints the findings.
 */
#include "platform/machine.h"

#include <cstdio>
#include <cstdlib>
#include <list>

#include "platform/clock/clock.h"
#include "platform/io/irp_tracker.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/registry/registry.h"
#include "platform/usb/usb_bus.h"

namespace platform {

namespace {
Machine* current_machine = nullptr;
}  // namespace

// The members point into one another (object to extension, registry_path_string to registry_path),
// so an instance must stay where it was built. The std::list that holds them never moves its
// elements.
struct LoadedDriver {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name;
    std::u16string registry_path;
    UNICODE_STRING registry_path_string{};
};

// Members are built in declaration order, so verifier must stay ahead of pool, whose initialiser
// uses it. The bus and PnP manager are pointers because the Machine constructor makes them later,
// once its thread has joined the clock.
struct Machine::State {
    Verifier verifier;
    Clock clock;
    IrpTracker irps;
    Pool pool{verifier};
    Registry registry;
    std::atomic<int> section_locks{0};
    std::atomic<uint64_t> longest_stall_ns{0};
    KSPIN_LOCK cancel_spin_lock = 0;
    std::unique_ptr<UsbBus> bus;
    std::unique_ptr<PnpManager> pnp;
    std::list<LoadedDriver> drivers;
    bool shut_down = false;

    explicit State(const MachineOptions& options) : clock(options.real_time) {}
};

Machine::Machine(MachineOptions options) {
    if (current_machine != nullptr) {
        Verifier::BugCheck("a second machine started while one runs in this process");
    }
    current_machine = this;
    state_ = std::make_unique<State>(options);
    state_->clock.JoinThread();
    state_->bus = std::make_unique<UsbBus>(state_->clock, state_->verifier,
                                           options.transfers_in_waiting_threads);
    state_->pnp = std::make_unique<PnpManager>(state_->clock, *state_->bus, state_->verifier);
}

Machine::~Machine() {
    // Empty when ShutDown was already called, so its caller's findings are not printed again. The
    // PnP manager goes before the bus it was given, and current_machine is cleared last so that
    // code run by these resets can still use Current.
    for (const std::string& finding : ShutDown())
        std::fprintf(stderr, "machine: %s\n", finding.c_str());
    state_->pnp.reset();
    state_->bus.reset();
    if (state_->clock.CallerJoined()) state_->clock.RetireThread();
    current_machine = nullptr;
}

Machine& Machine::Current() {
    if (current_machine == nullptr)
        Verifier::BugCheck("a kernel service was called with no machine running");
    Clock& clock = current_machine->state_->clock;
    if (!clock.CallerJoined()) {
        // Its waits would not hold time still, nor would its work: the clock could move past a
        // deadline while it runs. Said once per thread.
        thread_local const Machine* reported = nullptr;
        if (reported != current_machine) {
            // Set before the call, so that a Report which itself came back to Current on this
            // thread would not report again.
            reported = current_machine;
            current_machine->state_->verifier.Report(
                "a thread that has not joined the machine called a kernel service (start it as a "
                "platform::MachineThread or join it with a platform::MachineThreadScope)");
        }
    }
    return *current_machine;
}

Clock& Machine::GetClock() {
    return state_->clock;
}
Pool& Machine::GetPool() {
    return state_->pool;
}
Registry& Machine::GetRegistry() {
    return state_->registry;
}
UsbBus& Machine::Usb() {
    return *state_->bus;
}
PnpManager& Machine::Pnp() {
    return *state_->pnp;
}
Verifier& Machine::GetVerifier() {
    return state_->verifier;
}
IrpTracker& Machine::Irps() {
    return state_->irps;
}
std::atomic<int>& Machine::SectionLocks() {
    return state_->section_locks;
}
std::atomic<uint64_t>& Machine::LongestStallNs() {
    return state_->longest_stall_ns;
}
KSPIN_LOCK& Machine::CancelSpinLock() {
    return state_->cancel_spin_lock;
}

NTSTATUS Machine::LoadDriver(const std::u16string& name, DriverEntryRoutine entry) {
    LoadedDriver& driver = state_->drivers.emplace_back();
    driver.name = name;
    driver.registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
    driver.object.Type = 4;
    driver.object.Size = sizeof(DRIVER_OBJECT);
    driver.object.DriverExtension = &driver.extension;
    driver.extension.DriverObject = &driver.object;
    driver.registry_path_string.Buffer = driver.registry_path.data();
    // Counted in bytes without a terminator: for a driver named "tuner" the path has 52 + 5 = 57
    // characters, so Length is 114.
    driver.registry_path_string.Length =
        static_cast<USHORT>(driver.registry_path.size() * sizeof(WCHAR));
    driver.registry_path_string.MaximumLength = driver.registry_path_string.Length;
    NTSTATUS status = entry(&driver.object, &driver.registry_path_string);
    if (!NT_SUCCESS(status)) {
        // Drops the entry added above, provided the entry routine loaded no other driver.
        // DriverUnload is not called here, so a failing entry routine must undo its own work.
        state_->drivers.pop_back();
        return status;
    }
    state_->pnp->SetFunctionDriver(&driver.object);
    return status;
}

std::vector<std::string> Machine::ShutDown() {
    State& s = *state_;
    std::vector<std::string> findings;
    if (s.shut_down) return findings;
    // Set before the work, so a call made during the shutdown returns at once with no findings.
    s.shut_down = true;
    s.pnp->RemoveAll();
    s.bus->UnplugAll();
    s.pnp->Settle();  // the departures of what was unplugged release the PDOs
    // The PnP manager must let go of the driver object before the list that holds it is cleared.
    s.pnp->SetFunctionDriver(nullptr);
    for (LoadedDriver& driver : s.drivers) {
        if (driver.object.DriverUnload != nullptr) driver.object.DriverUnload(&driver.object);
    }
    s.drivers.clear();
    // The checks come after the unload routines, which may still free blocks and close handles,
    // and whose own violations count too.
    for (const std::string& violation : s.verifier.Violations())
        findings.push_back("verifier: " + violation);
    if (s.pool.OutstandingBlocks() != 0) {
        findings.push_back("pool blocks never freed:\n" + s.pool.DescribeOutstanding());
    }
    if (s.registry.OpenHandleCount() != 0) {
        std::string keys;
        for (const std::u16string& path : s.registry.OpenHandlePaths())
            keys += "\n  " + std::string(path.begin(), path.end());
        findings.push_back("registry handles never closed: " +
                           std::to_string(s.registry.OpenHandleCount()) + keys);
    }
    if (s.section_locks != 0)
        findings.push_back("pageable sections left locked: " + std::to_string(s.section_locks));
    return findings;
}

}  // namespace platform
