#include "platform/pnp/pnp_manager.h"

#include <algorithm>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/kernel/verifier.h"
#include "platform/pnp/device_ids.h"
#include "platform/pnp/device_node.h"
#include "platform/usb/usb_bus.h"

namespace platform {

const char* PnpEventName(PnpEvent::Kind kind) {
    switch (kind) {
        case PnpEvent::Kind::Arrived:
            return "arrived";
        case PnpEvent::Kind::AddFailed:
            return "add failed";
        case PnpEvent::Kind::Started:
            return "started";
        case PnpEvent::Kind::StartFailed:
            return "start failed";
        case PnpEvent::Kind::SurpriseRemoved:
            return "surprise removed";
        case PnpEvent::Kind::Removed:
            return "removed";
        case PnpEvent::Kind::Departed:
            return "departed";
        case PnpEvent::Kind::GaveUp:
            return "gave up";
    }
    return "?";
}

PnpManager::PnpManager(Clock& clock, UsbBus& bus, Verifier& verifier)
    : clock_(clock), bus_(bus), verifier_(verifier) {
    // The bus reports from its host controller's thread: queue the work, and keep virtual time from
    // moving on until the work has been picked up.
    UsbBusEvents events;
    events.arrived = [this](int port, PDEVICE_OBJECT pdo) {
        std::lock_guard lock(clock_.Mutex());
        pending_.push_back({true, port, pdo});
        clock_.AddRunnable();
        clock_.NotifyAll();
    };
    events.departed = [this](int port, PDEVICE_OBJECT pdo) {
        std::lock_guard lock(clock_.Mutex());
        pending_.push_back({false, port, pdo});
        clock_.AddRunnable();
        clock_.NotifyAll();
    };
    bus_.SetEvents(std::move(events));
}

PnpManager::~PnpManager() {
    bus_.SetEvents({});
}

int PnpManager::Plug(wire::Device& device) {
    return bus_.Plug(device);
}

void PnpManager::Unplug(int port) {
    if (port >= 1 && port <= 16) failed_starts_[port - 1] = 0;
    bus_.Unplug(port);
}

void PnpManager::Settle() {
    for (;;) {
        Pending next;
        {
            std::unique_lock lock(clock_.Mutex());
            // Quiet means: nothing queued, nobody announced to come back, and the bus idle (a
            // transfer in progress may still take a device off the bus or bring one back).
            clock_.Wait(
                lock,
                [&] {
                    return !pending_.empty() ||
                           (!bus_.HasScheduledAttachLocked() && clock_.RunnableLocked() == 0);
                },
                std::nullopt);
            if (pending_.empty()) return;
            next = pending_.front();
            pending_.pop_front();
            // Picked up: from here this thread runs the driver like any other, and its timed
            // waits must be able to expire.
            clock_.RemoveRunnable();
        }
        if (next.arrived) {
            HandleArrival(next.port, next.pdo);
        } else {
            HandleDeparture(next.pdo);
        }
    }
}

void PnpManager::RemoveAll() {
    for (Node& node : nodes_) {
        if (node.added && !node.removed) Remove(node, false);
    }
}

PDEVICE_OBJECT PnpManager::PhysicalDevice(int port) const {
    for (const Node& node : nodes_) {
        if (node.port == port && !node.departed) return node.pdo;
    }
    return nullptr;
}

PDEVICE_OBJECT PnpManager::StartedDevice(int port) const {
    for (const Node& node : nodes_) {
        if (node.port == port && node.started && !node.removed) return node.pdo->AttachedDevice;
    }
    return nullptr;
}

std::vector<PnpEvent> PnpManager::Events() const {
    std::lock_guard lock(log_mutex_);
    return events_;
}

void PnpManager::Log(const Node& node, PnpEvent::Kind kind, NTSTATUS status) {
    std::lock_guard lock(log_mutex_);
    events_.push_back(
        {clock_.NowNs(), clock_.NextSequence(), node.port, node.instance_id, kind, status});
}

PnpManager::Node* PnpManager::Find(PDEVICE_OBJECT pdo) {
    for (Node& node : nodes_) {
        if (node.pdo == pdo) return &node;
    }
    return nullptr;
}

void PnpManager::HandleArrival(int port, PDEVICE_OBJECT pdo) {
    Node fresh;
    fresh.port = port;
    fresh.pdo = pdo;
    // The instance is named from what the bus answers, and the name goes into the record the
    // registry's device-interface calls find through the PDO.
    fresh.instance_id = QueryInstancePath(pdo);
    if (DeviceNode* device_node = NodeOfPdo(pdo)) device_node->instance_id = fresh.instance_id;
    nodes_.push_back(fresh);
    Node& node = nodes_.back();
    Log(node, PnpEvent::Kind::Arrived);

    int& failures = failed_starts_[(port - 1) & 15];
    if (failures >= kMaxFailedStarts) {
        Log(node, PnpEvent::Kind::GaveUp);
        return;
    }
    if (arrival_hook_) arrival_hook_(pdo);
    if (driver_ == nullptr || driver_->DriverExtension->AddDevice == nullptr) return;
    NTSTATUS status = driver_->DriverExtension->AddDevice(driver_, pdo);
    if (!NT_SUCCESS(status) || pdo->AttachedDevice == nullptr) {
        Log(node, PnpEvent::Kind::AddFailed, status);
        return;
    }
    node.added = true;
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &capabilities);
    status = SendPnp(pdo, IRP_MN_START_DEVICE);
    if (NT_SUCCESS(status)) {
        node.started = true;
        failures = 0;
        Log(node, PnpEvent::Kind::Started);
        return;
    }
    ++failures;
    Log(node, PnpEvent::Kind::StartFailed, status);
    // The PDO stays until the device leaves the bus (a cold bridge does so when its program runs).
    Remove(node, false);
}

void PnpManager::HandleDeparture(PDEVICE_OBJECT pdo) {
    Node* node = Find(pdo);
    if (node == nullptr) return;
    node->departed = true;
    Log(*node, PnpEvent::Kind::Departed);
    if (node->added && !node->removed) Remove(*node, node->started);
    bus_.ReleasePdo(pdo);
    nodes_.erase(nodes_.begin() + (node - nodes_.data()));
}

void PnpManager::Remove(Node& node, bool surprise) {
    if (surprise) {
        SendPnp(node.pdo, IRP_MN_SURPRISE_REMOVAL);
        Log(node, PnpEvent::Kind::SurpriseRemoved);
    }
    SendPnp(node.pdo, IRP_MN_REMOVE_DEVICE);
    node.removed = true;
    node.started = false;
    Log(node, PnpEvent::Kind::Removed);
}

namespace {
NTSTATUS SignalPnpDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

NTSTATUS PnpManager::SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities) {
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    // The PnP manager's own IRPs come from must-succeed memory on Windows: a removal cannot be
    // skipped for want of a few bytes. A low-resource simulation fails single allocations, so
    // asking again is enough.
    PIRP irp = nullptr;
    for (int attempt = 0; irp == nullptr && attempt < 16; ++attempt)
        irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    stack->Parameters.DeviceCapabilities.Capabilities = capabilities;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalPnpDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

}  // namespace platform
