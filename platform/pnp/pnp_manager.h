// The Plug and Play manager: turns devices appearing and vanishing on the bus into the calls a
// function driver expects, in the order Windows makes them.
//
//   arrival:        AddDevice, IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE
//   failed start:   IRP_MN_REMOVE_DEVICE
//   device gone:    IRP_MN_SURPRISE_REMOVAL, then IRP_MN_REMOVE_DEVICE (a started device)
//
// A device that drops off the bus and comes back (a bridge restarting with its program) is a new
// device instance. One that fails to start again and again on the same port is given up after
// kMaxFailedStarts tries and left without a driver, as Windows marks a device that cannot start.
//
// Work runs on the thread that calls Settle(), never on the host controller's thread, because
// driver PnP routines block on USB transfers.
//
// Usage:
//
//     pnp.SetFunctionDriver(driver_object);
//     int port = pnp.Plug(receiver);
//     pnp.Settle();              // until nothing is left to do
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ntddk.h"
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
        GaveUp,           // failed to start too often: left without a driver
    };
    uint64_t time_ns = 0;
    uint64_t sequence = 0;  // the machine's order of events (Clock::NextSequence)
    int port = 0;
    std::u16string instance_id;
    Kind kind = Kind::Arrived;
    NTSTATUS status = STATUS_SUCCESS;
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
    // Runs every pending arrival and departure, waiting (on the machine's clock) for devices that
    // said they will come back, until nothing is left.
    void Settle();
    // Removes every device that still has a driver (machine shutdown); the PDOs go when their
    // devices leave the bus.
    void RemoveAll();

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
    };
    struct Pending {
        bool arrived;
        int port;
        PDEVICE_OBJECT pdo;
    };

    void HandleArrival(int port, PDEVICE_OBJECT pdo);
    void HandleDeparture(PDEVICE_OBJECT pdo);
    void Remove(Node& node, bool surprise);
    NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr);
    void Log(const Node& node, PnpEvent::Kind kind, NTSTATUS status = STATUS_SUCCESS);
    Node* Find(PDEVICE_OBJECT pdo);

    Clock& clock_;
    UsbBus& bus_;
    Verifier& verifier_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::function<void(PDEVICE_OBJECT)> arrival_hook_;
    std::deque<Pending> pending_;  // under clock_.Mutex()
    std::vector<Node> nodes_;      // settle thread only
    int failed_starts_[16] = {};   // by port
    mutable std::mutex log_mutex_;
    std::vector<PnpEvent> events_;
};

}  // namespace platform
