// The machine: one kernel with its clock, pool, registry, USB bus and Plug and Play manager.
//
// The kernel services a driver calls (ExAllocatePoolWithTag, KeWaitForSingleObject, IoCallDriver,
// RtlQueryRegistryValues, ...) are free functions, as on the real system; they act on the machine
// that is current. Exactly one Machine exists at a time in a process (a test builds one per case);
// any number of receivers plug into it, as into one computer.
//
// Usage:
//
//     platform::Machine machine;                 // virtual clock, empty registry
//     machine.LoadDriver(u"vesk", DriverEntry);   // the minidriver's entry point
//     machine.Pnp().Plug(receiver);              // enumerate, Add, Start, ...
//
// The thread that creates the machine belongs to it (see platform/clock/clock.h: time moves only
// when every thread of the machine is blocked). Any other thread that calls into the machine joins
// it first, for its whole life:
//
//     platform::MachineThread worker(machine.GetClock(), [&] { SendRequests(); });
//     worker.Join();   // a wait of the machine
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ntddk.h"
#include "platform/clock/machine_thread.h"

namespace platform {

class Clock;
class IrpTracker;
class Pool;
class Registry;
class UsbBus;
class PnpManager;
class Verifier;

struct MachineOptions {
    bool real_time = false;  // pace waits and stalls like hardware
    // Where the host controller's transfers and their completions run. By default in its own
    // thread, alongside whatever the driver does, as on a machine with processors to spare. With
    // this set, a thread that waits in the kernel or for its I/O runs the next transfer itself,
    // and the host controller's thread takes one only once every thread of the machine waits: as
    // a DPC runs on the processor a waiting thread gives up. Nothing is handed from one thread to
    // another and back for each transfer: a receiver's life takes a third of the processor time
    // it does by default (two thirds under ASan). In real time the host controller's thread takes
    // what is ready at once, and a waiting thread also sleeps until the next parked endpoint is
    // due and runs it then; a paced transfer (one whose device told when it ends) is left to it
    // for 100 ms, so that a stream costs one wake-up of the thread that waits for it a transfer
    // and the host controller's thread wakes a few times a second. What races a completion has
    // fewer chances to, so the machine's own tests keep the default.
    bool transfers_in_waiting_threads = false;
};

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT driver_object,
                                        PUNICODE_STRING registry_path);

class Machine {
  public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine whose kernel the calling code runs on. Fatal when there is none.
    static Machine& Current();

    Clock& GetClock();
    Pool& GetPool();
    Registry& GetRegistry();
    UsbBus& Usb();
    PnpManager& Pnp();
    Verifier& GetVerifier();
    IrpTracker& Irps();
    // The I/O manager's cancel spin lock.
    KSPIN_LOCK& CancelSpinLock();
    // Pageable sections locked and not yet unlocked.
    std::atomic<int>& SectionLocks();
    // The longest busy wait (KeStallExecutionProcessor) of any thread since the machine started
    // or this was last set to 0, in ns.
    std::atomic<uint64_t>& LongestStallNs();

    // Creates the driver object and calls `entry` as the kernel does at driver load; the driver
    // becomes the function driver of the devices the PnP manager finds.
    NTSTATUS LoadDriver(const std::u16string& name, DriverEntryRoutine entry);

    // Removes every device and unloads the drivers, then lists what the machine still holds
    // (pool blocks, open registry handles, locked sections) and every verifier finding. Empty
    // when all is well. The destructor does the same and prints the findings.
    std::vector<std::string> ShutDown();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
