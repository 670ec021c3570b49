// The bus object: its driver object and host-controller thread, and the controls the machine,
// the PnP manager and tests use. The work is done in urb_front_end.cpp, host_controller.cpp,
// transfer_engine.cpp and root_hub.cpp (see bus_internals.h).
#include "platform/usb/usb_bus.h"

#include "platform/clock/clock.h"
#include "platform/usb/bus_internals.h"

namespace platform {

UsbBus::UsbBus(Clock& clock, Verifier& verifier, bool transfers_in_waiting_threads)
    : state_(std::make_unique<State>(clock, verifier, transfers_in_waiting_threads)) {
    // The bus acts as its own driver: requests sent to a PDO reach it through these three dispatch
    // entries.
    State& s = *state_;
    s.driver.DriverExtension = &s.driver_extension;
    s.driver_extension.DriverObject = &s.driver;
    s.driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &UsbBus::DispatchInternalControl;
    s.driver.MajorFunction[IRP_MJ_PNP] = &UsbBus::DispatchPnp;
    s.driver.MajorFunction[IRP_MJ_POWER] = &UsbBus::DispatchPower;
    s.driver.PlatformContext = this;
    for (int i = 0; i < kPortCount; ++i) {
        s.ports[i].bus = this;
        // Port numbers start at 1 while the array starts at 0, so port 1 is ports[0]; PortSpeed
        // undoes the same shift.
        s.ports[i].number = i + 1;
    }
    // Started only once the dispatch table and the ports are filled in, because the new thread may
    // run at once.
    s.host_controller.emplace(clock, [this] { HostControllerThread(); });
    if (s.waiters_run_transfers) {
        s.helper.emplace(*this);
        std::lock_guard lock(clock.Mutex());
        clock.SetHelper(&*s.helper);
    }
}

// The order matters: the stop flag is set and the helper unhooked under the clock's mutex, the
// notify wakes the host controller's thread if it sleeps, and the join waits for its end. Only
// then are the devices disconnected and the PDOs deleted, so that thread can't be using them.
UsbBus::~UsbBus() {
    State& s = *state_;
    {
        std::lock_guard lock(s.clock.Mutex());
        s.stop = true;
        if (s.helper) s.clock.SetHelper(nullptr);
        s.clock.NotifyAll();
    }
    s.host_controller->Join();
    for (Port& port : s.ports) {
        if (port.device != nullptr) port.device->Connect(nullptr);
        if (port.pdo != nullptr) DeletePdo(port.pdo);
    }
}

void UsbBus::SetEvents(UsbBusEvents events) {
    state_->events = std::move(events);
}

void UsbBus::FailSubmission(uint64_t nth, NTSTATUS status) {
    State& s = *state_;
    std::lock_guard lock(s.clock.Mutex());
    // Turns a count from now into an absolute one. With 5 submissions so far and nth 2 this is 7,
    // and Submit increments before it compares, so the second URB from now fails. URBs that Submit
    // refuses before it opens a traffic record are not counted. Zero disarms.
    s.fail_submission_at = nth == 0 ? 0 : s.submissions + nth;
    s.fail_submission_nth = nth;
    // Forgets the previous injection, so FailedSubmission answers only for this one.
    s.failed_submission.reset();
    s.fail_submission_status = status;
}

std::optional<uint64_t> UsbBus::FailedSubmission() const {
    std::lock_guard lock(state_->clock.Mutex());
    return state_->failed_submission;
}

void UsbBus::ForcePending(bool on) {
    state_->force_pending = on;
}

void UsbBus::UnplugAtSubmission(uint64_t nth) {
    State& s = *state_;
    std::lock_guard lock(s.clock.Mutex());
    // Shares its counter with FailSubmission. If both fall on the same URB, the unplug wins:
    // Submit ends it as device gone, and FailedSubmission stays empty.
    s.unplug_at = nth == 0 ? 0 : s.submissions + nth;
}

std::vector<UrbRecord> UsbBus::Traffic(uint64_t after_id) const {
    return state_->traffic.RecordsAfter(after_id);
}

uint64_t UsbBus::LastTrafficId() const {
    return state_->traffic.LastId();
}

void UsbBus::ClearTraffic() {
    state_->traffic.Clear();
}

void UsbBus::SetTrafficObserver(std::function<void(const UrbRecord&, bool completion)> observer) {
    state_->traffic.SetObserver(std::move(observer));
}

void UsbBus::SetTrafficBulkInKept(size_t bytes) {
    state_->traffic.SetBulkInKept(bytes);
}

bool UsbBus::HasScheduledAttachLocked() const {
    return !state_->attaches.empty();
}

std::optional<wire::Speed> UsbBus::PortSpeed(int number) const {
    if (number < 1 || number > kPortCount) return std::nullopt;
    State& s = *state_;
    Port& port = s.ports[number - 1];
    wire::Device* device = nullptr;
    {
        std::lock_guard lock(s.clock.Mutex());
        if (!port.connected || port.device == nullptr) return std::nullopt;
        device = port.device;
        ++port.busy;  // the device stays plugged while it is asked, outside the lock
    }
    const wire::Speed speed = device->LinkSpeed();
    std::lock_guard lock(s.clock.Mutex());
    --port.busy;
    // The busy count is part of what threads sleeping on the clock may wait for, so its fall must
    // be announced.
    s.clock.NotifyAll();
    return speed;
}

size_t UsbBus::PendingUrbs() const {
    std::lock_guard lock(state_->clock.Mutex());
    // A held URB counts because Finish enters it in by_irp again; ReleaseHeld and CancelUrb erase
    // the entry before they complete the IRP, so one being completed there no longer counts.
    return state_->by_irp.size();
}

}  // namespace platform
