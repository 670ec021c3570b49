#include "platform/usb/usb_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "platform/clock/clock.h"
#include "platform/kernel/verifier.h"
#include "platform/pnp/device_node.h"
#include "usbioctl.h"

namespace platform {

namespace {

constexpr int kPortCount = 8;
constexpr uint32_t kPipeMagic = 0x45504950;  // "PIPE"
// A NAKing OUT endpoint or control transfer is tried again after this long if nothing pokes it.
constexpr uint64_t kNakRetryNs = 1'000'000;
// Bus time lost to a transaction the device never answers (three tries, then the error).
constexpr uint64_t kSilenceNs = 3 * 1'000'000;

constexpr UCHAR kGetDescriptor = 0x06;
constexpr UCHAR kSetAddress = 0x05;
constexpr UCHAR kSetConfiguration = 0x09;

void DeletePdo(PDEVICE_OBJECT pdo);

std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace

// A pipe handle given to the client driver: points at one of these while the configuration lives.
struct UsbBus::Pipe {
    uint32_t magic = kPipeMagic;
    Port* port = nullptr;
    uint8_t endpoint = 0;
    uint16_t max_packet = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
};

// One URB in the host controller's hands, owned by its endpoint's queue.
struct UsbBus::Work {
    Port* port = nullptr;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    uint8_t endpoint = 0;      // queue key: endpoint address, 0 for the default pipe
    uint16_t max_packet = 0;   // bulk: the pipe's packet size, copied while the pipe surely lived
    wire::SetupPacket setup;   // control transfers
    bool in = false;           // device to host
    uint32_t transferred = 0;  // bulk progress across NAKs
    bool in_progress = false;  // the host controller runs it now; a cancel must leave it alone
    bool cancel_requested = false;
    uint64_t ready_at_ns = 0;  // parked: try again at this time (0: when poked)
    size_t record = 0;         // index into the traffic log
};

struct UsbBus::Port : wire::Port {
    UsbBus* bus = nullptr;
    int number = 0;
    wire::Device* device = nullptr;
    bool connected = false;
    uint32_t address = 0;
    int busy = 0;  // the host controller is inside a call to the device: it must stay plugged
    PDEVICE_OBJECT pdo = nullptr;
    DeviceNode node;
    std::vector<std::unique_ptr<Pipe>> pipes;  // the selected configuration's pipes
    std::map<uint8_t, std::deque<std::unique_ptr<Work>>> endpoint_queues;
    std::map<uint8_t, uint64_t> parked;  // endpoint -> ready_at (0: wait for a poke)

    uint64_t NowNs() const override;
    void Detach() override;
    void AttachAfter(uint64_t delay_ns) override;
    void Poke() override;
};

// The bus's part of each PDO, in the device object's extension.
struct PdoExtension {
    UsbBus::Port* port;
    DeviceNode node;
};

struct UsbBus::State {
    Clock& clock;
    Verifier& verifier;
    DRIVER_OBJECT driver{};
    DRIVER_EXTENSION driver_extension{};
    UsbBusEvents events;
    Port ports[kPortCount];
    uint32_t next_address = 1;
    // Under clock.Mutex():
    std::deque<std::pair<Port*, uint8_t>> ready;  // endpoints whose head transfer can run
    struct Attach {
        Port* port;
        uint64_t at_ns;
    };
    std::vector<Attach> attaches;  // devices coming back at a time
    std::map<PIRP, Work*> by_irp;  // the URBs queued, by their IRPs
    bool stop = false;
    bool timers_changed = false;  // a timed event was added while the host controller slept
    uint64_t fail_submission_at = 0;
    NTSTATUS fail_submission_status = STATUS_UNSUCCESSFUL;
    uint64_t submissions = 0;
    // Under traffic_mutex:
    mutable std::mutex traffic_mutex;
    std::vector<UrbRecord> traffic;
    uint64_t next_record_id = 1;
    std::function<void(const UrbRecord&, bool)> observer;
    std::thread host_controller;

    State(Clock& c, Verifier& v) : clock(c), verifier(v) {}
};

namespace {
void DeletePdo(PDEVICE_OBJECT pdo) {
    static_cast<PdoExtension*>(pdo->DeviceExtension)->~PdoExtension();
    IoDeleteDevice(pdo);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Ports as the device sees them (called on the host controller's thread).

uint64_t UsbBus::Port::NowNs() const {
    return bus->state_->clock.NowNs();
}

void UsbBus::Port::Detach() {
    bus->Disconnect(*this);
}

void UsbBus::Port::AttachAfter(uint64_t delay_ns) {
    State& s = *bus->state_;
    std::lock_guard lock(s.clock.Mutex());
    s.attaches.push_back({this, s.clock.NowNs() + delay_ns});
    s.timers_changed = true;
    s.clock.NotifyAll();
}

void UsbBus::Port::Poke() {
    State& s = *bus->state_;
    std::lock_guard lock(s.clock.Mutex());
    for (auto& [endpoint, ready_at] : parked) {
        s.ready.emplace_back(this, endpoint);
        s.clock.AddRunnable();
    }
    parked.clear();
    s.clock.NotifyAll();
}

// ---------------------------------------------------------------------------------------------

UsbBus::UsbBus(Clock& clock, Verifier& verifier)
    : state_(std::make_unique<State>(clock, verifier)) {
    State& s = *state_;
    s.driver.DriverExtension = &s.driver_extension;
    s.driver_extension.DriverObject = &s.driver;
    s.driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &UsbBus::DispatchInternalControl;
    s.driver.MajorFunction[IRP_MJ_PNP] = &UsbBus::DispatchPnp;
    s.driver.PlatformContext = this;
    for (int i = 0; i < kPortCount; ++i) {
        s.ports[i].bus = this;
        s.ports[i].number = i + 1;
    }
    s.host_controller = std::thread([this] { HostControllerThread(); });
}

UsbBus::~UsbBus() {
    State& s = *state_;
    {
        std::lock_guard lock(s.clock.Mutex());
        s.stop = true;
        s.clock.NotifyAll();
    }
    s.host_controller.join();
    for (Port& port : s.ports) {
        if (port.device != nullptr) port.device->Connect(nullptr);
        if (port.pdo != nullptr) DeletePdo(port.pdo);
    }
}

void UsbBus::SetEvents(UsbBusEvents events) {
    state_->events = std::move(events);
}

int UsbBus::Plug(wire::Device& device) {
    State& s = *state_;
    Port* port = nullptr;
    {
        std::lock_guard lock(s.clock.Mutex());
        for (Port& candidate : s.ports) {
            if (candidate.device == nullptr) {
                port = &candidate;
                break;
            }
        }
        if (port == nullptr) return -1;
        port->device = &device;
    }
    device.Connect(port);
    port->AttachAfter(0);
    return port->number;
}

void UsbBus::Unplug(int number) {
    if (number < 1 || number > kPortCount) return;
    Port& port = state_->ports[number - 1];
    Disconnect(port);
    wire::Device* device = nullptr;
    {
        // The device model may be destroyed as soon as this returns: wait until the host
        // controller is out of it.
        std::unique_lock lock(state_->clock.Mutex());
        state_->clock.Wait(
            lock, [&] { return port.busy == 0; }, std::nullopt);
        device = port.device;
        port.device = nullptr;
        // A device that asked to come back cannot once the cable is out.
        std::erase_if(state_->attaches,
                      [&](const State::Attach& attach) { return attach.port == &port; });
    }
    if (device != nullptr) device->Connect(nullptr);
}

void UsbBus::UnplugAll() {
    for (int number = 1; number <= kPortCount; ++number) Unplug(number);
}

void UsbBus::Disconnect(Port& port) {
    State& s = *state_;
    std::vector<std::unique_ptr<Work>> failed;
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard lock(s.clock.Mutex());
        if (!port.connected) return;
        port.connected = false;
        pdo = port.pdo;
        port.pipes.clear();
        for (auto& [endpoint, queue] : port.endpoint_queues) {
            for (auto it = queue.begin(); it != queue.end();) {
                if ((*it)->in_progress) {
                    ++it;  // the host controller finishes it and sees the port gone
                } else {
                    s.by_irp.erase((*it)->irp);
                    failed.push_back(std::move(*it));
                    it = queue.erase(it);
                }
            }
        }
        port.parked.clear();
        // Endpoints already marked ready find their queues empty or gone.
        s.clock.NotifyAll();
    }
    for (auto& work : failed) Complete(*work, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    if (pdo != nullptr && s.events.departed) s.events.departed(port.number, pdo);
}

void UsbBus::ReleasePdo(PDEVICE_OBJECT pdo) {
    State& s = *state_;
    std::lock_guard lock(s.clock.Mutex());
    for (Port& port : s.ports) {
        if (port.pdo == pdo) {
            if (port.connected) return;  // still on the bus: the PDO stays, as on Windows
            port.pdo = nullptr;
        }
    }
    DeletePdo(pdo);
}

void UsbBus::FailSubmission(uint64_t nth, NTSTATUS status) {
    State& s = *state_;
    std::lock_guard lock(s.clock.Mutex());
    s.fail_submission_at = nth == 0 ? 0 : s.submissions + nth;
    s.fail_submission_status = status;
}

std::vector<UrbRecord> UsbBus::Traffic() const {
    std::lock_guard lock(state_->traffic_mutex);
    return state_->traffic;
}

void UsbBus::ClearTraffic() {
    std::lock_guard lock(state_->traffic_mutex);
    state_->traffic.clear();
}

void UsbBus::SetTrafficObserver(std::function<void(const UrbRecord&, bool completion)> observer) {
    std::lock_guard lock(state_->traffic_mutex);
    state_->observer = std::move(observer);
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
    s.clock.NotifyAll();
    return speed;
}

size_t UsbBus::PendingUrbs() const {
    std::lock_guard lock(state_->clock.Mutex());
    return state_->by_irp.size();
}

uint64_t UsbBus::TransactionNs(size_t bytes, wire::Speed speed) const {
    // A microframe (high speed) or frame (full speed) of scheduling, then the bytes at the rate a
    // bulk pipe really reaches on that link.
    return speed == wire::Speed::High ? 125'000 + bytes * 25 : 1'000'000 + bytes * 900;
}

// ---------------------------------------------------------------------------------------------
// Traffic records

void UsbBus::Record(const Work& work, bool completion) {
    State& s = *state_;
    std::lock_guard lock(s.traffic_mutex);
    UrbRecord& record = s.traffic[work.record];
    if (completion) {
        record.completed = true;
        record.status = work.irp->IoStatus.Status;
        record.usbd_status = work.urb->UrbHeader.Status;
        record.complete_ns = s.clock.NowNs();
        if (record.in) {
            const UCHAR* buffer = nullptr;
            ULONG length = 0;
            if (record.kind == UrbRecord::Kind::Bulk) {
                buffer =
                    static_cast<const UCHAR*>(work.urb->UrbBulkOrInterruptTransfer.TransferBuffer);
                length = work.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            } else if (record.kind == UrbRecord::Kind::Control) {
                // Descriptor and vendor requests share the transfer fields' layout.
                buffer =
                    static_cast<const UCHAR*>(work.urb->UrbControlDescriptorRequest.TransferBuffer);
                length = work.urb->UrbControlDescriptorRequest.TransferBufferLength;
            }
            if (buffer != nullptr && NT_SUCCESS(record.status))
                record.data.assign(buffer, buffer + length);
        }
    }
    if (s.observer) s.observer(record, completion);
}

// ---------------------------------------------------------------------------------------------
// Submission (in the caller's thread, at PASSIVE_LEVEL or DISPATCH_LEVEL)

NTSTATUS UsbBus::DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<PdoExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    return extension->port->bus->Submit(*extension->port, device, irp, urb);
}

NTSTATUS UsbBus::DispatchPnp(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (caps != nullptr) {
                caps->Removable = 1;
                caps->SurpriseRemovalOK = 1;
                caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
                for (int i = PowerSystemSleeping1; i < PowerSystemMaximum; ++i) {
                    caps->DeviceState[i] = PowerDeviceD3;
                }
            }
            status = STATUS_SUCCESS;
            break;
        }
        default:
            break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS UsbBus::Submit(Port& port, PDEVICE_OBJECT pdo, PIRP irp, PURB urb) {
    State& s = *state_;
    auto fail_now = [&](NTSTATUS status, USBD_STATUS usbd_status, size_t record) {
        if (urb != nullptr) urb->UrbHeader.Status = usbd_status;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        if (record != SIZE_MAX) {
            std::lock_guard lock(s.traffic_mutex);
            UrbRecord& r = s.traffic[record];
            r.completed = true;
            r.failed_at_submission = true;
            r.status = status;
            r.usbd_status = usbd_status;
            r.complete_ns = s.clock.NowNs();
            if (s.observer) s.observer(r, true);
        }
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    if (urb == nullptr)
        return fail_now(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, SIZE_MAX);
    {
        // A PDO whose device left the bus stays until PnP removes it; the port may meanwhile hold
        // another device, which must never see its requests.
        std::lock_guard lock(s.clock.Mutex());
        if (port.pdo != pdo) {
            return fail_now(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, SIZE_MAX);
        }
    }

    // Describe the request as it will cross the wire, and check what the client gave us.
    UrbRecord record;
    record.function = urb->UrbHeader.Function;
    record.device_address = port.address;
    USHORT length = urb->UrbHeader.Length;
    uint8_t endpoint = 0;
    uint16_t max_packet = 0;
    bool valid = true;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& r = urb->UrbControlDescriptorRequest;
            valid = length >= sizeof(r) && r.TransferBufferLength <= 0xFFFF &&
                    (r.TransferBuffer != nullptr || r.TransferBufferLength == 0);
            record.kind = UrbRecord::Kind::Control;
            record.in = true;
            record.endpoint = 0x80;
            record.setup = {0x80, kGetDescriptor,
                            static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                            static_cast<uint16_t>(r.TransferBufferLength)};
            record.requested = r.TransferBufferLength;
            break;
        }
        case URB_FUNCTION_VENDOR_DEVICE: {
            auto& r = urb->UrbControlVendorClassRequest;
            valid = length >= sizeof(r) && r.TransferBufferLength <= 0xFFFF &&
                    (r.TransferBuffer != nullptr || r.TransferBufferLength == 0);
            record.kind = UrbRecord::Kind::Control;
            record.in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            record.endpoint = record.in ? 0x80 : 0x00;
            record.setup = {static_cast<uint8_t>(record.in ? 0xC0 : 0x40), r.Request, r.Value,
                            r.Index, static_cast<uint16_t>(r.TransferBufferLength)};
            record.requested = r.TransferBufferLength;
            if (valid && !record.in) {
                auto* data = static_cast<const uint8_t*>(r.TransferBuffer);
                record.data.assign(data, data + r.TransferBufferLength);
            }
            break;
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            auto& r = urb->UrbBulkOrInterruptTransfer;
            record.kind = UrbRecord::Kind::Bulk;
            valid =
                length >= sizeof(r) && (r.TransferBuffer != nullptr || r.TransferBufferLength == 0);
            // The handle is compared, never followed: what the transfer needs of the pipe is
            // copied while the pipe is sure to live.
            bool pipe_ok = false;
            {
                std::lock_guard lock(s.clock.Mutex());
                for (auto& pipe : port.pipes) {
                    if (pipe.get() != r.PipeHandle) continue;
                    pipe_ok = true;
                    endpoint = pipe->endpoint;
                    max_packet = pipe->max_packet;
                }
            }
            if (valid && !pipe_ok) {
                return fail_now(
                    port.connected ? STATUS_INVALID_PARAMETER : STATUS_DEVICE_NOT_CONNECTED,
                    port.connected ? USBD_STATUS_INVALID_PIPE_HANDLE : USBD_STATUS_DEVICE_GONE,
                    SIZE_MAX);
            }
            if (valid) {
                record.endpoint = endpoint;
                record.in = (endpoint & 0x80) != 0;
                valid = record.in == ((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0);
                record.requested = r.TransferBufferLength;
                if (valid && !record.in) {
                    auto* data = static_cast<const uint8_t*>(r.TransferBuffer);
                    record.data.assign(data, data + r.TransferBufferLength);
                }
            }
            break;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            auto& r = urb->UrbSelectConfiguration;
            record.kind = UrbRecord::Kind::SelectConfiguration;
            valid = length >= offsetof(_URB_SELECT_CONFIGURATION, Interface);
            if (valid && r.ConfigurationDescriptor != nullptr) {
                record.setup = {0x00, kSetConfiguration,
                                r.ConfigurationDescriptor->bConfigurationValue, 0, 0};
            }
            break;
        }
        default:
            return fail_now(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, SIZE_MAX);
    }
    if (!valid) return fail_now(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, SIZE_MAX);

    record.submit_ns = s.clock.NowNs();
    record.sequence = s.clock.NextSequence();
    size_t index;
    {
        std::lock_guard lock(s.traffic_mutex);
        record.id = s.next_record_id++;
        s.traffic.push_back(record);
        index = s.traffic.size() - 1;
        if (s.observer) s.observer(s.traffic[index], false);
    }

    std::unique_lock lock(s.clock.Mutex());
    ++s.submissions;
    if (!port.connected) {
        lock.unlock();
        return fail_now(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, index);
    }
    if (s.fail_submission_at != 0 && s.submissions == s.fail_submission_at) {
        s.fail_submission_at = 0;
        NTSTATUS status = s.fail_submission_status;
        lock.unlock();
        return fail_now(status, USBD_STATUS_INVALID_PARAMETER, index);
    }
    auto work = std::make_unique<Work>();
    work->port = &port;
    work->irp = irp;
    work->urb = urb;
    work->endpoint = endpoint;
    work->max_packet = max_packet;
    work->record = index;
    work->setup = record.setup;
    work->in = record.in;
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[0] = this;
    s.by_irp[irp] = work.get();
    auto& queue = port.endpoint_queues[endpoint];
    queue.push_back(std::move(work));
    if (queue.size() == 1) {
        s.ready.emplace_back(&port, endpoint);
        s.clock.AddRunnable();
        s.clock.NotifyAll();
    }
    // Queued first, cancellable second: a cancel routine that runs from now on finds the URB in
    // its queue. A cancel that came earlier (Cancel set, no routine to call yet) is honoured here.
    IoSetCancelRoutine(irp, &UsbBus::CancelUrb);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        std::unique_ptr<Work> cancelled = std::move(queue.back());
        queue.pop_back();
        s.by_irp.erase(irp);
        lock.unlock();
        Complete(*cancelled, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    return STATUS_PENDING;
}

void UsbBus::CancelUrb(PDEVICE_OBJECT, PIRP irp) {
    // What is needed of the IRP is read while the cancel lock keeps the completion path away.
    auto* bus = static_cast<UsbBus*>(irp->Tail.Overlay.DriverContext[0]);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    State& s = *bus->state_;
    std::unique_ptr<Work> work;
    {
        std::lock_guard lock(s.clock.Mutex());
        auto found = s.by_irp.find(irp);
        if (found == s.by_irp.end()) return;  // the host controller is completing it
        if (found->second->in_progress) {
            found->second->cancel_requested = true;  // finished or failed by the host controller
            return;
        }
        Port* port = found->second->port;
        uint8_t endpoint = found->second->endpoint;
        auto& queue = port->endpoint_queues[endpoint];
        auto position = std::find_if(
            queue.begin(), queue.end(),
            [&](const std::unique_ptr<Work>& queued) { return queued.get() == found->second; });
        bool was_head = position == queue.begin();
        work = std::move(*position);
        queue.erase(position);
        s.by_irp.erase(found);
        if (was_head) {
            port->parked.erase(endpoint);
            if (!queue.empty()) {
                s.ready.emplace_back(port, endpoint);
                s.clock.AddRunnable();
                s.clock.NotifyAll();
            }
        }
    }
    bus->Complete(*work, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

void UsbBus::Complete(Work& work, NTSTATUS status, USBD_STATUS usbd_status) {
    PIRP irp = work.irp;
    KIRQL cancel_irql;
    // Taking the cancel lock makes sure a cancel routine that already started has read the IRP.
    IoAcquireCancelSpinLock(&cancel_irql);
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancel_irql);
    if (status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED) {
        // Only what really moved: a bulk transfer may be part-way, a control transfer is lost.
        if (work.urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            work.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = work.transferred;
        } else if (work.urb->UrbHeader.Function != URB_FUNCTION_SELECT_CONFIGURATION) {
            work.urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
        }
    }
    work.urb->UrbHeader.Status = usbd_status;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    Record(work, true);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(irql);
}

// ---------------------------------------------------------------------------------------------
// The host controller

void UsbBus::HostControllerThread() {
    State& s = *state_;
    std::unique_lock lock(s.clock.Mutex());
    auto due = [&] {
        uint64_t now = s.clock.NowNs();
        for (const State::Attach& attach : s.attaches) {
            if (attach.at_ns <= now) return true;
        }
        for (Port& port : s.ports) {
            for (auto& [endpoint, at] : port.parked) {
                if (at != 0 && at <= now) return true;
            }
        }
        return false;
    };
    auto next_deadline = [&]() -> std::optional<uint64_t> {
        std::optional<uint64_t> next;
        auto consider = [&](uint64_t at) {
            if (at != 0 && (!next || at < *next)) next = at;
        };
        for (const State::Attach& attach : s.attaches) consider(attach.at_ns);
        for (Port& port : s.ports) {
            for (auto& [endpoint, at] : port.parked) consider(at);
        }
        return next;
    };
    for (;;) {
        s.clock.Wait(
            lock, [&] { return s.stop || s.timers_changed || !s.ready.empty() || due(); },
            next_deadline());
        if (s.stop) return;
        s.timers_changed = false;

        // Timed events first: devices coming back, NAKed endpoints whose data is due.
        uint64_t now = s.clock.NowNs();
        for (Port& port : s.ports) {
            for (auto it = port.parked.begin(); it != port.parked.end();) {
                if (it->second != 0 && it->second <= now) {
                    s.ready.emplace_back(&port, it->first);
                    s.clock.AddRunnable();
                    it = port.parked.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (size_t i = 0; i < s.attaches.size();) {
            if (s.attaches[i].at_ns > now) {
                ++i;
                continue;
            }
            Port* attaching = s.attaches[i].port;
            s.attaches.erase(s.attaches.begin() + static_cast<long>(i));
            s.clock.AddRunnable();
            lock.unlock();
            Enumerate(*attaching);
            lock.lock();
            s.clock.RemoveRunnable();
        }
        if (s.ready.empty()) continue;

        auto [port, endpoint] = s.ready.front();
        s.ready.pop_front();
        auto& queue = port->endpoint_queues[endpoint];
        if (queue.empty() || port->parked.count(endpoint) != 0) {
            s.clock.RemoveRunnable();  // cancelled or failed meanwhile
            continue;
        }
        Work* work = queue.front().get();
        work->in_progress = true;
        ++port->busy;
        lock.unlock();
        std::optional<Outcome> outcome = Run(*work);
        lock.lock();
        work->in_progress = false;
        --port->busy;
        s.clock.NotifyAll();
        if (!port->connected) {
            outcome = Outcome{STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
        } else if (!outcome && work->cancel_requested) {
            outcome = Outcome{STATUS_CANCELLED, USBD_STATUS_CANCELED};
        }
        if (!outcome) {
            port->parked[endpoint] = work->ready_at_ns;
            s.clock.RemoveRunnable();
            continue;
        }
        s.by_irp.erase(work->irp);
        std::unique_ptr<Work> done = std::move(queue.front());
        queue.pop_front();
        if (!queue.empty()) {
            s.ready.emplace_back(port, endpoint);
            s.clock.AddRunnable();
        }
        // Whatever the device just did may have readied data on an endpoint that waits for a poke.
        for (auto it = port->parked.begin(); it != port->parked.end();) {
            if (it->second == 0) {
                s.ready.emplace_back(port, it->first);
                s.clock.AddRunnable();
                it = port->parked.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        Complete(*done, outcome->status, outcome->usbd_status);
        done.reset();
        lock.lock();
        s.clock.RemoveRunnable();
    }
}

std::optional<UsbBus::Outcome> UsbBus::Run(Work& work) {
    switch (work.urb->UrbHeader.Function) {
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return RunBulk(work);
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return RunSelectConfiguration(work);
        default:
            return RunControl(work);
    }
}

namespace {

// Descriptor and vendor requests keep their transfer fields at the same place.
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) ==
              offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) ==
              offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBuffer));

USBD_STATUS HandshakeError(wire::Handshake handshake) {
    return handshake == wire::Handshake::Stall ? USBD_STATUS_STALL_PID
                                               : USBD_STATUS_DEV_NOT_RESPONDING;
}

}  // namespace

std::optional<UsbBus::Outcome> UsbBus::RunControl(Work& work) {
    State& s = *state_;
    auto& r = work.urb->UrbControlDescriptorRequest;
    wire::Device& device = *work.port->device;
    auto* buffer = static_cast<uint8_t*>(r.TransferBuffer);
    std::span<const uint8_t> out;
    if (!work.in) out = std::span<const uint8_t>(buffer, work.setup.wLength);
    wire::ControlReply reply = device.Control(work.setup, out);
    switch (reply.handshake) {
        case wire::Handshake::Nak:
            work.ready_at_ns = s.clock.NowNs() + kNakRetryNs;
            return std::nullopt;
        case wire::Handshake::Stall:
        case wire::Handshake::Silence:
            s.clock.Spend(reply.handshake == wire::Handshake::Silence
                              ? kSilenceNs
                              : TransactionNs(0, device.LinkSpeed()));
            r.TransferBufferLength = 0;
            return Outcome{STATUS_UNSUCCESSFUL, HandshakeError(reply.handshake)};
        case wire::Handshake::Ack:
            break;
    }
    if (!work.in) {
        s.clock.Spend(TransactionNs(out.size(), device.LinkSpeed()));
        return Outcome{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
    }
    size_t sent = reply.data.size();
    size_t kept = std::min<size_t>(sent, work.setup.wLength);
    if (kept != 0) std::memcpy(buffer, reply.data.data(), kept);
    r.TransferBufferLength = static_cast<ULONG>(kept);
    s.clock.Spend(TransactionNs(kept, device.LinkSpeed()));
    if (sent > work.setup.wLength) return Outcome{STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED};
    return Outcome{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
}

std::optional<UsbBus::Outcome> UsbBus::RunBulk(Work& work) {
    State& s = *state_;
    auto& r = work.urb->UrbBulkOrInterruptTransfer;
    wire::Device& device = *work.port->device;
    size_t packet_size =
        std::min<size_t>(work.max_packet, wire::BulkPacketSize(device.LinkSpeed()));
    if (packet_size == 0) packet_size = wire::BulkPacketSize(device.LinkSpeed());
    auto* buffer = static_cast<uint8_t*>(r.TransferBuffer);
    const uint32_t length = r.TransferBufferLength;
    auto finish = [&](NTSTATUS status, USBD_STATUS usbd_status) {
        r.TransferBufferLength = work.transferred;
        s.clock.Spend(TransactionNs(work.transferred, device.LinkSpeed()));
        return Outcome{status, usbd_status};
    };

    if (!work.in) {
        do {
            size_t n = std::min<size_t>(packet_size, length - work.transferred);
            wire::Handshake handshake =
                device.BulkOut(work.endpoint, std::span(buffer + work.transferred, n));
            if (handshake == wire::Handshake::Nak) {
                work.ready_at_ns = s.clock.NowNs() + kNakRetryNs;
                return std::nullopt;
            }
            if (handshake != wire::Handshake::Ack) {
                if (handshake == wire::Handshake::Silence) s.clock.Spend(kSilenceNs);
                return finish(STATUS_UNSUCCESSFUL, HandshakeError(handshake));
            }
            work.transferred += static_cast<uint32_t>(n);
            if (n < packet_size) break;  // a short packet (or the zero-length one) ends it
        } while (work.transferred < length);
        return finish(STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }

    uint8_t packet[512];
    for (;;) {
        wire::InResult result = device.BulkIn(work.endpoint, std::span(packet, packet_size));
        if (result.handshake == wire::Handshake::Nak) {
            work.ready_at_ns = result.ready_at_ns.value_or(0);
            return std::nullopt;
        }
        if (result.handshake != wire::Handshake::Ack) {
            if (result.handshake == wire::Handshake::Silence) s.clock.Spend(kSilenceNs);
            return finish(STATUS_UNSUCCESSFUL, HandshakeError(result.handshake));
        }
        size_t remaining = length - work.transferred;
        size_t written = std::min(result.length, packet_size);
        size_t kept = std::min(written, remaining);
        if (kept != 0) std::memcpy(buffer + work.transferred, packet, kept);
        work.transferred += static_cast<uint32_t>(kept);
        if (result.length > packet_size)
            return finish(STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED);
        if (result.length > remaining) return finish(STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN);
        if (result.length < packet_size || work.transferred == length) {
            return finish(STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        }
    }
}

UsbBus::Outcome UsbBus::RunSelectConfiguration(Work& work) {
    State& s = *state_;
    auto& r = work.urb->UrbSelectConfiguration;
    Port& port = *work.port;
    wire::Device& device = *port.device;
    const Outcome invalid{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};

    if (r.ConfigurationDescriptor == nullptr) {  // back to the unconfigured state
        wire::ControlReply reply = device.Control({0x00, kSetConfiguration, 0, 0, 0}, {});
        std::lock_guard lock(s.clock.Mutex());
        port.pipes.clear();
        return reply.handshake == wire::Handshake::Ack
                   ? Outcome{STATUS_SUCCESS, USBD_STATUS_SUCCESS}
                   : Outcome{STATUS_UNSUCCESSFUL, HandshakeError(reply.handshake)};
    }

    // The descriptor is the client's copy of what the device sent: walk it within wTotalLength.
    auto* bytes = reinterpret_cast<const uint8_t*>(r.ConfigurationDescriptor);
    size_t total = r.ConfigurationDescriptor->wTotalLength;
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return invalid;
    USBD_INTERFACE_INFORMATION& info = r.Interface;
    if (work.urb->UrbHeader.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface) + info.Length ||
        info.Length < GET_USBD_INTERFACE_SIZE(info.NumberOfPipes)) {
        return invalid;
    }
    const USB_INTERFACE_DESCRIPTOR* interface = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    for (size_t offset = 0; offset + 2 <= total;) {
        uint8_t length = bytes[offset];
        uint8_t type = bytes[offset + 1];
        if (length < 2 || offset + length > total) break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            if (interface != nullptr) break;  // the next interface: ours is complete
            auto* candidate = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes + offset);
            if (candidate->bInterfaceNumber == info.InterfaceNumber &&
                candidate->bAlternateSetting == info.AlternateSetting) {
                interface = candidate;
            }
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && interface != nullptr &&
                   length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(bytes + offset));
        }
        offset += length;
    }
    if (interface == nullptr || endpoints.size() != info.NumberOfPipes) return invalid;

    wire::ControlReply reply = device.Control(
        {0x00, kSetConfiguration, r.ConfigurationDescriptor->bConfigurationValue, 0, 0}, {});
    s.clock.Spend(TransactionNs(0, device.LinkSpeed()));
    if (reply.handshake != wire::Handshake::Ack)
        return Outcome{STATUS_UNSUCCESSFUL, HandshakeError(reply.handshake)};

    std::lock_guard lock(s.clock.Mutex());
    port.pipes.clear();
    for (size_t i = 0; i < endpoints.size(); ++i) {
        auto pipe = std::make_unique<Pipe>();
        pipe->port = &port;
        pipe->endpoint = endpoints[i]->bEndpointAddress;
        pipe->max_packet = endpoints[i]->wMaxPacketSize & 0x7FF;
        pipe->type =
            static_cast<USBD_PIPE_TYPE>(endpoints[i]->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        USBD_PIPE_INFORMATION& out = info.Pipes[i];
        out.MaximumPacketSize = pipe->max_packet;
        out.EndpointAddress = pipe->endpoint;
        out.Interval = endpoints[i]->bInterval;
        out.PipeType = pipe->type;
        out.PipeHandle = pipe.get();
        port.pipes.push_back(std::move(pipe));
    }
    info.Class = interface->bInterfaceClass;
    info.SubClass = interface->bInterfaceSubClass;
    info.Protocol = interface->bInterfaceProtocol;
    info.InterfaceHandle = &port.pipes;
    r.ConfigurationHandle = &port;
    return Outcome{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
}

// ---------------------------------------------------------------------------------------------
// Enumeration, on the host controller's thread

wire::ControlReply UsbBus::HubControl(Port& port, const wire::SetupPacket& setup) {
    State& s = *state_;
    UrbRecord record;
    record.by_bus = true;
    record.kind = UrbRecord::Kind::Control;
    record.device_address = port.address;
    record.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    record.setup = setup;
    record.in = setup.DeviceToHost();
    record.endpoint = record.in ? 0x80 : 0x00;
    record.requested = setup.wLength;
    record.submit_ns = s.clock.NowNs();
    record.sequence = s.clock.NextSequence();
    wire::ControlReply reply = port.device->Control(setup, {});
    s.clock.Spend(reply.handshake == wire::Handshake::Silence
                      ? kSilenceNs
                      : TransactionNs(reply.data.size(), port.device->LinkSpeed()));
    record.completed = true;
    bool ok = reply.handshake == wire::Handshake::Ack && reply.data.size() <= setup.wLength;
    record.status = ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    record.usbd_status = ok ? USBD_STATUS_SUCCESS
                         : reply.handshake == wire::Handshake::Ack
                             ? USBD_STATUS_BABBLE_DETECTED
                             : HandshakeError(reply.handshake);
    if (ok) record.data = reply.data;
    record.complete_ns = s.clock.NowNs();
    {
        std::lock_guard lock(s.traffic_mutex);
        record.id = s.next_record_id++;
        s.traffic.push_back(record);
        if (s.observer) {
            s.observer(s.traffic.back(), false);
            s.observer(s.traffic.back(), true);
        }
    }
    if (!ok) reply.data.clear();
    if (reply.handshake == wire::Handshake::Ack && !ok) reply.handshake = wire::Handshake::Stall;
    return reply;
}

void UsbBus::Enumerate(Port& port) {
    State& s = *state_;
    {
        std::lock_guard lock(s.clock.Mutex());
        if (port.device == nullptr) return;
        port.connected = true;
        port.address = 0;
        port.pipes.clear();
        port.pdo = nullptr;  // an earlier instance's PDO goes when PnP releases it
        ++port.busy;
    }
    struct Leave {
        State& s;
        Port& port;
        ~Leave() {
            std::lock_guard lock(s.clock.Mutex());
            --port.busy;
            s.clock.NotifyAll();
        }
    } leave{s, port};
    port.device->BusReset();
    uint32_t address = s.next_address++;
    if (s.next_address > 127) s.next_address = 1;
    HubControl(port, {0x00, kSetAddress, static_cast<uint16_t>(address), 0, 0});
    port.address = address;

    wire::ControlReply reply =
        HubControl(port, {0x80, kGetDescriptor, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, 18});
    if (reply.handshake != wire::Handshake::Ack ||
        reply.data.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
        std::fprintf(stderr,
                     "usb: device on port %d did not give a device descriptor; not enumerated\n",
                     port.number);
        return;
    }
    USB_DEVICE_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, reply.data.data(), sizeof(descriptor));

    // The device instance is named after its serial number when it has a usable one, as Windows
    // does; otherwise after the port it sits on.
    std::u16string serial;
    if (descriptor.iSerialNumber != 0) {
        wire::ControlReply languages =
            HubControl(port, {0x80, kGetDescriptor, USB_STRING_DESCRIPTOR_TYPE << 8, 0, 255});
        if (languages.handshake == wire::Handshake::Ack && languages.data.size() >= 4) {
            uint16_t language = static_cast<uint16_t>(languages.data[2] | languages.data[3] << 8);
            wire::ControlReply text = HubControl(
                port,
                {0x80, kGetDescriptor,
                 static_cast<uint16_t>(USB_STRING_DESCRIPTOR_TYPE << 8 | descriptor.iSerialNumber),
                 language, 255});
            size_t length =
                text.data.empty() ? 0 : std::min<size_t>(text.data[0], text.data.size());
            for (size_t i = 2; i + 1 < length; i += 2) {
                serial.push_back(static_cast<char16_t>(text.data[i] | text.data[i + 1] << 8));
            }
        }
        bool usable = !serial.empty();
        for (char16_t c : serial) usable &= c > 0x20 && c < 0x7F && c != u',' && c != u'\\';
        if (!usable) serial.clear();
    }
    char ids[64];
    std::snprintf(ids, sizeof(ids), "USB\\VID_%04X&PID_%04X\\", descriptor.idVendor,
                  descriptor.idProduct);
    std::u16string instance = Widen(ids);
    if (!serial.empty()) {
        instance += serial;
    } else {
        instance += Widen("5&0&0&" + std::to_string(port.number));
    }

    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(&s.driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_USB, 0,
                                   FALSE, &pdo))) {
        std::fprintf(stderr, "usb: no memory for the device object of port %d\n", port.number);
        return;
    }
    auto* extension = new (pdo->DeviceExtension) PdoExtension{&port, DeviceNode{instance}};
    pdo->PlatformContext = &extension->node;
    {
        std::unique_lock lock(s.clock.Mutex());
        if (!port.connected || port.device == nullptr) {
            // Gone again while it was being enumerated: nobody is told of it.
            lock.unlock();
            DeletePdo(pdo);
            return;
        }
        port.pdo = pdo;
    }
    if (s.events.arrived) s.events.arrived(port.number, pdo);
}

}  // namespace platform

platform::DeviceNode* platform::NodeOfPdo(PDEVICE_OBJECT pdo) {
    return pdo != nullptr ? static_cast<DeviceNode*>(pdo->PlatformContext) : nullptr;
}
