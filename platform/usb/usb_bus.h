// The USB bus driver and its host controller.
//
// Each plugged device model sits on a port of the root hub and gets a physical device object (PDO)
// whose dispatch takes IOCTL_INTERNAL_USB_SUBMIT_URB. URBs are queued to the host controller's own
// thread, which runs them against the device model on the wire (control transfers, bulk packets,
// NAK retries) and completes them at DISPATCH_LEVEL, as a real host controller's DPC does: so
// completions race with the submitting thread and with cancels, for real.
//
// The bus also enumerates: when a device appears it resets the port, reads the device descriptor
// and the serial number to name the device instance, and tells the PnP manager; when a device drops
// off the bus it fails everything pending as "device gone" and tells the PnP manager too.
//
// Nothing the bus calls (IRP completion, the traffic observer, the PnP events, the device model)
// runs while the bus holds a lock: each may call back into the bus or into the clock.
//
// Usage (the PnP manager does this; tests rarely do):
//
//     auto port = bus.Plug(receiver);     // the device shows up; PnP is told
//     bus.Unplug(port);                   // the cable is pulled
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ntddk.h"
#include "platform/kernel/platform_mutex.h"
#include "platform/usb/traffic.h"
#include "usb.h"
#include "wire/usb_wire.h"

namespace platform {

class Clock;
class Verifier;

// What the bus tells the PnP manager.
struct UsbBusEvents {
    // A device was enumerated on `port`: its PDO is ready for AddDevice.
    std::function<void(int port, PDEVICE_OBJECT pdo)> arrived;
    // The device on `port` is gone from the bus (its PDO stays until removed).
    std::function<void(int port, PDEVICE_OBJECT pdo)> departed;
};

class UsbBus {
  public:
    // With `transfers_in_waiting_threads`, a thread of the machine that waits in the kernel or
    // for its I/O runs the host controller's next transfer itself, completion included, instead of
    // handing it to the host controller's thread and back (see MachineOptions).
    UsbBus(Clock& clock, Verifier& verifier, bool transfers_in_waiting_threads = false);
    // In real time, with transfers in waiting threads: how long the host controller's thread
    // leaves a paced transfer (parked until the end its device told) to a waiting thread before
    // it takes it itself. Its own timer then fires once in this while, not at every transfer of a
    // stream; a transfer nobody waits for completes this much late at most.
    static constexpr uint64_t kHelpedLagNs = 100'000'000;
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    void SetEvents(UsbBusEvents events);

    // Connects a device model to a free port and enumerates it (asynchronously, on the host
    // controller's clock). Returns the port number.
    int Plug(wire::Device& device);
    // Pulls the cable: the device is gone at once.
    void Unplug(int port);
    // Pulls every cable (machine shutdown): no device model is touched afterwards.
    void UnplugAll();

    // Called by the PnP manager when the PDO's device has been removed for good.
    void ReleasePdo(PDEVICE_OBJECT pdo);

    // Fault injection at the bus: the n-th URB submitted from now fails at once, inside
    // IoCallDriver, with `status` (a host controller out of resources, a port in error). One at a
    // time: a second call replaces the first.
    void FailSubmission(uint64_t nth, NTSTATUS status);
    // The `nth` of the last FailSubmission once that URB has failed; nothing before.
    std::optional<uint64_t> FailedSubmission() const;
    // Forced pending I/O, as a driver verifier forces it: every URB the client submits returns
    // STATUS_PENDING from IoCallDriver, also one the bus refuses at once (that refusal completes
    // from the host controller's thread instead, its record still marked failed_at_submission),
    // and no URB completes before the thread that submitted it has blocked or moved on: whatever
    // ends a URB on the bus's side (the host controller, a refusal, an abort, an unplug) holds its
    // completion one tick of the clock (1 us; virtual time moves only once every thread of the
    // machine is blocked). A held URB is cancellable: the cancel completes it at once with the
    // status it was held with (its transfer is over; only the news of it waits). A device that
    // leaves the bus does not change a held URB's status; the bus completes every held URB before
    // its host controller stops. Off by default; the bus's own enumeration requests never pend.
    void ForcePending(bool on);
    // The cable is pulled at the client's `nth` URB from now (n >= 1; 0: off), counted as
    // FailSubmission counts: when the host controller takes that URB to the wire (or, for one
    // the bus would refuse inside the call, at its submission), the port is unplugged as Unplug
    // does: that URB and every one queued or submitted after it fail as "device gone"
    // (STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE), the PnP manager hears of the
    // departure, and the device model is disconnected, so nothing more reaches it. A URB whose
    // turn never comes (cancelled while queued) pulls no cable. The records show what reached
    // the wire (UrbRecord::reached_wire).
    void UnplugAtSubmission(uint64_t nth);

    // Traffic: every URB in submission order, the bus's own enumeration requests included (marked
    // by_bus). The observer sees each record at submission and again at completion (a usbmon
    // capture, a trace); it runs on the submitting or the host controller's thread, with no lock
    // held, so it may call back into the bus. Setting the observer waits for calls to the old one
    // to finish (not from inside the observer). The log keeps the latest records
    // (TrafficRecorder::kDefaultMaxRecords); LastTrafficId and Traffic(id) read what came after a
    // moment.
    std::vector<UrbRecord> Traffic(uint64_t after_id = 0) const;
    uint64_t LastTrafficId() const;
    void ClearTraffic();
    void SetTrafficObserver(std::function<void(const UrbRecord&, bool completion)> observer);
    // How much of each bulk IN transfer the traffic log keeps (TrafficRecorder::SetBulkInKept).
    void SetTrafficBulkInKept(size_t bytes);

    // Whether a device said it will come back on the bus. Call under the clock's mutex.
    bool HasScheduledAttachLocked() const;

    // The speed the device on `port` links at, as the root hub's port status tells it; nothing
    // while no device is connected there.
    std::optional<wire::Speed> PortSpeed(int port) const;

    // The power state of the device on `port` as its last IRP_MN_SET_POWER left it (D0 from its
    // enumeration on); nothing while no device object is there.
    std::optional<DEVICE_POWER_STATE> DevicePower(int port) const;

    // Test control: the number of URBs the host controller holds (queued, parked on a NAK, or
    // done and held for their completion under forced pending).
    size_t PendingUrbs() const;

    struct Port;  // one port of the root hub; opaque outside the bus

  private:
    struct Pipe;
    struct Work;
    struct Outcome {
        NTSTATUS status;
        USBD_STATUS usbd_status;
    };

    // URB front end (urb_front_end.cpp): the PDOs' dispatch of URBs.
    static NTSTATUS DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp);
    static void CancelUrb(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Submit(Port& port, PDEVICE_OBJECT pdo, PIRP irp, PURB urb);
    void Complete(Work& work, NTSTATUS status, USBD_STATUS usbd_status);
    // Ends a URB the bus is done with: completes it now, or (forced pending) holds it a tick for
    // the host controller to complete. Not under the clock's mutex.
    void Finish(std::unique_ptr<Work> work, NTSTATUS status, USBD_STATUS usbd_status);
    // Completes the held URBs due by `now_ns` (every one: none). Under the clock's mutex, which
    // it gives up while it completes them.
    void ReleaseHeld(std::unique_lock<PlatformMutex>& lock, std::optional<uint64_t> now_ns);
    void RecordCompletion(const Work& work);

    // Host controller (host_controller.cpp): the scheduler's thread, and its next transfer on
    // the wire, run by that thread or by a waiting one (TransferHelper). RunNextTransfer is
    // called under the clock's mutex with a ready endpoint and the host controller marked busy;
    // it gives the mutex up while it runs the transfer and completes it.
    void HostControllerThread();
    void RunNextTransfer(std::unique_lock<PlatformMutex>& lock);
    struct TransferHelper;
    // Parked endpoints, under the clock's mutex. `lagged`: as the host controller's thread takes
    // them, which in real time leaves a paced transfer to a waiting thread for a while first
    // (LagNs); otherwise at their time, as a waiting thread takes them.
    uint64_t LagNs(const Port& port, uint8_t endpoint) const;
    bool ParkedDue(uint64_t now_ns, bool lagged) const;
    std::optional<uint64_t> NextParkedAt(bool lagged) const;
    // Puts the parked endpoints that are due back in the ready list.
    void ReadyParked(uint64_t now_ns, bool lagged);
    // Takes every transfer queued on `endpoint` that is not in progress. Under the clock's mutex.
    std::vector<std::unique_ptr<Work>> TakeQueued(Port& port, uint8_t endpoint);
    // URB_FUNCTION_ABORT_PIPE: cancels every transfer queued on the pipe.
    Outcome AbortPipe(Work& work);

    // Transfer engine (transfer_engine.cpp). Runs one transfer on the wire; nothing returned: the
    // device NAKed, and the transfer waits.
    std::optional<Outcome> Run(Work& work);
    std::optional<Outcome> RunControl(Work& work);
    // A control transfer the device did not ACK: parked on a NAK (nothing returned), failed on a
    // STALL or no answer, after the bus time that cost.
    std::optional<Outcome> NotAccepted(Work& work, wire::Handshake handshake, wire::Speed speed);
    std::optional<Outcome> RunBulk(Work& work);
    Outcome RunSelectConfiguration(Work& work);
    // URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: CLEAR_FEATURE(ENDPOINT_HALT) on the wire, then
    // the host's halt of the pipe is cleared.
    std::optional<Outcome> RunResetPipe(Work& work);
    uint64_t TransactionNs(size_t bytes, wire::Speed speed) const;
    // When the host controller asks a NAKing endpoint again, given the time the device named (0:
    // when the device pokes its port).
    uint64_t RetryAt(uint64_t ready_at_ns) const;

    // Root hub (root_hub.cpp): enumeration, the PDOs' Plug and Play requests, the loss of a
    // device.
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
    void Enumerate(Port& port);
    // A control transfer of the hub's own (enumeration), recorded like the client's.
    wire::ControlReply HubControl(Port& port, const wire::SetupPacket& setup);
    void Disconnect(Port& port);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
