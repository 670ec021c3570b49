// The Plug and Play manager: turns devices appearing and vanishing on the bus into the calls a
// function driver expects, in the order Windows makes them.
//
//   arrival:        AddDevice, IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE
//   failed start:   IRP_MN_REMOVE_DEVICE
//   device gone:    IRP_MN_SURPRISE_REMOVAL, then IRP_MN_REMOVE_DEVICE (a started device)
//   system sleeps:  IRP_MJ_POWER IRP_MN_QUERY_POWER to every started device, then (no veto)
//                   IRP_MN_SET_POWER, both of the system state
//   system wakes:   IRP_MN_SET_POWER of PowerSystemWorking to every started device
//
// It is the power manager too: a device's power policy owner turns the system power IRPs into
// device power IRPs (PoRequestPowerIrp) and reports the states it reaches (PoSetPowerState),
// which go into the event log.
//
// A device that drops off the bus and comes back (a bridge restarting with its program) is a new
// device instance. One that fails to start again and again on the same port is given up after
// kMaxFailedStarts tries and left without a driver, as Windows marks a device that cannot start.
//
// Work runs on the PnP manager's own worker thread, never on the host controller's thread (driver
// PnP routines block on USB transfers) nor on the caller's: a driver that waits inside Start while
// its device leaves the bus sees its wait end on time, and the departure is handled after it, as
// Windows does. Events queued behind the one in progress do not hold virtual time still.
//
// Usage:
//
//     pnp.SetFunctionDriver(driver_object);
//     int port = pnp.Plug(receiver);
//     pnp.Settle();              // until nothing is left to do
//     pnp.Open(pnp.PhysicalDevice(port));   // an application's handle: removal waits for Close
//     pnp.SetSystemPower(PowerSystemSleeping3);   // sleep; PowerSystemWorking wakes
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ntddk.h"
#include "platform/clock/machine_thread.h"
#include "platform/kernel/platform_mutex.h"
#include "wire/usb_wire.h"

namespace platform {

class Clock;
class UsbBus;
class Verifier;

struct PnpEvent {
    enum class Kind {
        Arrived,          // the bus enumerated a device (instance id known)
        AddFailed,        // AddDevice returned an error
        Started,          // IRP_MN_START_DEVICE succeeded
        StartFailed,      // ... failed; a remove follows
        SurpriseRemoved,  // IRP_MN_SURPRISE_REMOVAL sent
        Removed,          // IRP_MN_REMOVE_DEVICE sent
        Departed,         // the device left the bus
        Waiting,          // arrived while its instance's earlier node waits for its handles to
                          // close: it is added and started once that node is removed
        GaveUp,           // failed to start too often: left without a driver
        PowerVetoed,      // the device failed IRP_MN_QUERY_POWER for a sleep (status)
        PowerDown,        // the device left D0 (device_power: the state it went to)
        PowerUp,          // the device is back in D0
    };
    uint64_t time_ns = 0;
    uint64_t sequence = 0;  // the machine's order of events (Clock::NextSequence)
    int port = 0;
    std::u16string instance_id;
    Kind kind = Kind::Arrived;
    NTSTATUS status = STATUS_SUCCESS;
    DEVICE_POWER_STATE device_power = PowerDeviceUnspecified;  // PowerDown, PowerUp
};

const char* PnpEventName(PnpEvent::Kind kind);

class PnpManager {
  public:
    static constexpr int kMaxFailedStarts = 3;

    PnpManager(Clock& clock, UsbBus& bus, Verifier& verifier);
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    void SetFunctionDriver(PDRIVER_OBJECT driver) { driver_ = driver; }
    // Runs for every enumerated device before its driver is loaded for it (what an installer or an
    // earlier session left behind: interfaces registered, registry keys written).
    void SetArrivalHook(std::function<void(PDEVICE_OBJECT pdo)> hook) {
        arrival_hook_ = std::move(hook);
    }

    // Plugs a device into a free port of the bus; returns the port (or -1: no free port).
    int Plug(wire::Device& device);
    void Unplug(int port);
    // Waits (on the machine's clock) until every arrival and departure has been handled, devices
    // that said they will come back included, removals waiting for handles too, and the bus is
    // idle. (A caller that holds a handle on a departing device waits for itself.)
    void Settle();
    // Removes every device that still has a driver (machine shutdown), and settles; the PDOs go
    // when their devices leave the bus.
    void RemoveAll();

    // An open handle on a device, as an application has one: while any is open, the device's
    // IRP_MN_REMOVE_DEVICE (after a surprise removal, or at shutdown) and the deletion of its PDO
    // wait, as Windows defers them until the last handle is closed; the manager goes on with
    // other work meanwhile (a system sleep, other devices). Returns false for a PDO the manager
    // does not know. Close once for every successful Open.
    bool Open(PDEVICE_OBJECT pdo);
    void Close(PDEVICE_OBJECT pdo);
    // Open() of the present device with this instance id (compared as Windows does, ignoring
    // case); nullptr when there is none or it is on its way out.
    PDEVICE_OBJECT OpenInstance(std::u16string_view instance_id);
    // Whether a device with this instance id is on the bus and not removed.
    bool IsPresent(std::u16string_view instance_id) const;

    // The system goes to sleep (PowerSystemSleeping1 to PowerSystemHibernate) or wakes
    // (PowerSystemWorking); returns when every started device has handled it. A sleep asks every
    // device first: the first refusal is returned and nothing is powered down (the devices asked
    // before it hear that the system stays working). Sleeping while asleep, or waking while
    // awake, does nothing and succeeds; another state is STATUS_INVALID_PARAMETER. A device that
    // arrives while the system sleeps starts as usual; one removed meanwhile is simply not woken.
    // Runs on the PnP worker, behind the arrivals and departures already queued.
    NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
    SYSTEM_POWER_STATE SystemPower() const;

    // The power manager's part of PoSetPowerState: `device` (any object of a stack) reached the
    // device power state `state`; logged as PowerDown or PowerUp when it changes. Returns the
    // state before (PowerDeviceUnspecified for a device the manager does not know).
    DEVICE_POWER_STATE NoteDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);

    // The physical device object of the device on `port` (started or not), or nullptr.
    PDEVICE_OBJECT PhysicalDevice(int port) const;
    // The functional device object of the started device on `port`, or nullptr.
    PDEVICE_OBJECT StartedDevice(int port) const;
    std::vector<PnpEvent> Events() const;

  private:
    struct Node {
        int port = 0;
        PDEVICE_OBJECT pdo = nullptr;
        std::u16string instance_id;
        bool added = false;
        bool started = false;
        bool removed = false;
        bool departed = false;
        bool closing = false;  // on its way to removal: no new handle
        // Its removal waits for the last handle to close (FinishRemoval follows the close).
        bool waiting_for_handles = false;
        // Arrived while a departed node of the same instance still waited for its handles.
        bool waiting_for_predecessor = false;
        DEVICE_POWER_STATE power = PowerDeviceD0;  // as its policy owner last reported
    };
    // A SetSystemPower call waiting for the worker.
    struct PowerRequest {
        SYSTEM_POWER_STATE state = PowerSystemWorking;
        NTSTATUS status = STATUS_PENDING;
        bool done = false;  // under clock_.Mutex()
    };
    struct Job {
        // HandlesClosed: the last handle on `pdo` was closed.
        enum class Kind { Arrival, Departure, RemoveAll, SystemPower, HandlesClosed };
        Kind kind;
        int port;
        PDEVICE_OBJECT pdo;
        PowerRequest* power = nullptr;  // SystemPower: the caller's, who waits for it
    };

    void Post(Job job);
    // Changes a node under nodes_mutex_ (the worker's own reads need no lock).
    void SetNode(Node& node, const std::function<void(Node&)>& change);
    void Worker();
    void HandleArrival(int port, PDEVICE_OBJECT pdo);
    // AddDevice and Start for a node that has arrived (and no longer waits for a predecessor).
    void AddAndStart(Node& node);
    // Starts the node of `instance_id` that waits for its predecessor, once none is left.
    void StartSuccessor(const std::u16string& instance_id);
    void HandleDeparture(PDEVICE_OBJECT pdo);
    // The surprise removal (when `surprise`) at once; then what ScheduleRemoval does.
    void Remove(Node& node, bool surprise);
    // FinishRemoval now when no handle is open on the device; else once the last is closed. The
    // worker does not wait for handles: an application that holds one may still ask the system to
    // sleep, as on Windows, where the IRP_MN_REMOVE_DEVICE waits and the PnP manager goes on.
    void ScheduleRemoval(Node& node);
    // IRP_MN_REMOVE_DEVICE to a device with a driver that still has it; a device that left the
    // bus gives its PDO back and is forgotten.
    void FinishRemoval(Node& node);
    NTSTATUS HandleSystemPower(SYSTEM_POWER_STATE state);
    NTSTATUS SendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state);
    NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr);
    void Log(const Node& node, PnpEvent::Kind kind, NTSTATUS status = STATUS_SUCCESS,
             DEVICE_POWER_STATE device_power = PowerDeviceUnspecified);
    Node* Find(PDEVICE_OBJECT pdo);

    Clock& clock_;
    UsbBus& bus_;
    Verifier& verifier_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::function<void(PDEVICE_OBJECT)> arrival_hook_;
    // Under clock_.Mutex():
    std::deque<Job> jobs_;
    std::map<PDEVICE_OBJECT, int> handles_;  // open handles by PDO
    bool busy_ = false;                      // the worker is handling a job
    int removals_waiting_ = 0;               // nodes waiting_for_handles
    bool stop_ = false;
    SYSTEM_POWER_STATE system_power_ = PowerSystemWorking;
    // Written by the worker only, under nodes_mutex_; read by anyone under it.
    mutable PlatformMutex nodes_mutex_{"pnp device nodes"};
    std::list<Node> nodes_;
    int failed_starts_[16] = {};  // by port
    // PDOs whose departure the worker met before their arrival (the bus posts the two from
    // different threads): their arrival is a departure too. Worker only.
    std::vector<PDEVICE_OBJECT> departed_unknown_;
    mutable PlatformMutex log_mutex_{"pnp event log"};
    std::vector<PnpEvent> events_;
    MachineThread worker_;  // last: starts once everything above exists
};

}  // namespace platform
