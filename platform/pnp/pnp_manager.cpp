#include "platform/pnp/pnp_manager.h"

#include <algorithm>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/kernel/verifier.h"
#include "platform/pnp/device_ids.h"
#include "platform/pnp/device_node.h"
#include "platform/registry/unicode_text.h"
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
    : clock_(clock), bus_(bus), verifier_(verifier), worker_(clock, [this] { Worker(); }) {
    // The bus reports from its host controller's thread: the worker takes it from there.
    UsbBusEvents events;
    events.arrived = [this](int port, PDEVICE_OBJECT pdo) {
        Post({Job::Kind::Arrival, port, pdo});
    };
    events.departed = [this](int port, PDEVICE_OBJECT pdo) {
        Post({Job::Kind::Departure, port, pdo});
    };
    bus_.SetEvents(std::move(events));
}

PnpManager::~PnpManager() {
    bus_.SetEvents({});
    {
        std::lock_guard lock(clock_.Mutex());
        stop_ = true;
        clock_.NotifyAll();
    }
    worker_.Join();
}

void PnpManager::Post(Job job) {
    std::lock_guard lock(clock_.Mutex());
    jobs_.push_back(job);
    clock_.NotifyAll();
}

void PnpManager::Worker() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(clock_.Mutex());
            busy_ = false;
            clock_.NotifyAll();  // Settle() may be waiting for the worker to be idle
            clock_.Wait(lock, [&] { return stop_ || !jobs_.empty(); }, std::nullopt);
            if (jobs_.empty()) return;  // stopping
            job = jobs_.front();
            jobs_.pop_front();
            busy_ = true;
        }
        switch (job.kind) {
            case Job::Kind::Arrival:
                HandleArrival(job.port, job.pdo);
                break;
            case Job::Kind::Departure:
                HandleDeparture(job.pdo);
                break;
            case Job::Kind::RemoveAll:
                for (Node& node : nodes_) {
                    if (node.added && !node.removed) Remove(node, false);
                }
                break;
        }
    }
}

int PnpManager::Plug(wire::Device& device) {
    return bus_.Plug(device);
}

void PnpManager::Unplug(int port) {
    {
        std::lock_guard lock(nodes_mutex_);
        if (port >= 1 && port <= 16) failed_starts_[port - 1] = 0;
    }
    bus_.Unplug(port);
}

void PnpManager::Settle() {
    // Quiet means: nothing queued, the worker idle, nobody announced to come back, and the bus
    // idle (a transfer in progress may still take a device off the bus or bring one back).
    std::unique_lock lock(clock_.Mutex());
    clock_.Wait(
        lock,
        [&] {
            return jobs_.empty() && !busy_ && !bus_.HasScheduledAttachLocked() &&
                   clock_.RunnableLocked() == 0;
        },
        std::nullopt);
}

void PnpManager::RemoveAll() {
    Post({Job::Kind::RemoveAll, 0, nullptr});
    Settle();
}

bool PnpManager::Open(PDEVICE_OBJECT pdo) {
    // Checked and counted in one go: the worker marks a node closing under the same lock before it
    // waits for the handles, so no handle can slip in behind that wait.
    std::lock_guard nodes(nodes_mutex_);
    auto node = std::find_if(nodes_.begin(), nodes_.end(),
                             [&](const Node& candidate) { return candidate.pdo == pdo; });
    if (pdo == nullptr || node == nodes_.end() || node->closing || node->departed || node->removed)
        return false;
    std::lock_guard lock(clock_.Mutex());
    ++handles_[pdo];
    return true;
}

PDEVICE_OBJECT PnpManager::OpenInstance(std::u16string_view instance_id) {
    std::lock_guard nodes(nodes_mutex_);
    for (const Node& node : nodes_) {
        if (node.closing || node.departed || node.removed ||
            !EqualsIgnoringCase(node.instance_id, instance_id)) {
            continue;
        }
        std::lock_guard lock(clock_.Mutex());
        ++handles_[node.pdo];
        return node.pdo;
    }
    return nullptr;
}

bool PnpManager::IsPresent(std::u16string_view instance_id) const {
    std::lock_guard nodes(nodes_mutex_);
    for (const Node& node : nodes_) {
        if (!node.departed && !node.removed && EqualsIgnoringCase(node.instance_id, instance_id))
            return true;
    }
    return false;
}

void PnpManager::Close(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(clock_.Mutex());
    auto it = handles_.find(pdo);
    if (it == handles_.end()) {
        verifier_.Report("a device handle closed that was never opened");
        return;
    }
    if (--it->second == 0) handles_.erase(it);
    clock_.NotifyAll();
}

void PnpManager::WaitForHandles(PDEVICE_OBJECT pdo) {
    std::unique_lock lock(clock_.Mutex());
    clock_.Wait(lock, [&] { return handles_.count(pdo) == 0; }, std::nullopt);
}

PDEVICE_OBJECT PnpManager::PhysicalDevice(int port) const {
    std::lock_guard lock(nodes_mutex_);
    for (const Node& node : nodes_) {
        if (node.port == port && !node.departed) return node.pdo;
    }
    return nullptr;
}

PDEVICE_OBJECT PnpManager::StartedDevice(int port) const {
    std::lock_guard lock(nodes_mutex_);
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
    auto gone = std::find(departed_unknown_.begin(), departed_unknown_.end(), pdo);
    if (gone != departed_unknown_.end()) {
        // It left the bus before its arrival was handled: nobody is told of it.
        departed_unknown_.erase(gone);
        bus_.ReleasePdo(pdo);
        return;
    }
    Node fresh;
    fresh.port = port;
    fresh.pdo = pdo;
    // The instance is named from what the bus answers, and the name goes into the record the
    // registry's device-interface calls find through the PDO.
    fresh.instance_id = QueryInstancePath(pdo);
    if (DeviceNode* device_node = NodeOfPdo(pdo)) device_node->instance_id = fresh.instance_id;
    Node* added;
    int failures;
    {
        std::lock_guard lock(nodes_mutex_);
        nodes_.push_back(fresh);
        added = &nodes_.back();
        failures = failed_starts_[(port - 1) & 15];
    }
    Node& node = *added;
    Log(node, PnpEvent::Kind::Arrived);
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
    SetNode(node, [](Node& n) { n.added = true; });
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &capabilities);
    status = SendPnp(pdo, IRP_MN_START_DEVICE);
    if (NT_SUCCESS(status)) {
        SetNode(node, [&](Node& n) {
            n.started = true;
            failed_starts_[(port - 1) & 15] = 0;
        });
        Log(node, PnpEvent::Kind::Started);
        return;
    }
    SetNode(node, [&](Node&) { ++failed_starts_[(port - 1) & 15]; });
    Log(node, PnpEvent::Kind::StartFailed, status);
    // The PDO stays until the device leaves the bus (a cold bridge does so when its program runs).
    Remove(node, false);
}

void PnpManager::HandleDeparture(PDEVICE_OBJECT pdo) {
    Node* node = Find(pdo);
    if (node == nullptr) {
        departed_unknown_.push_back(pdo);
        return;
    }
    SetNode(*node, [](Node& n) {
        n.departed = true;
        n.closing = true;
    });
    Log(*node, PnpEvent::Kind::Departed);
    if (node->added && !node->removed) {
        Remove(*node, node->started);
    } else {
        WaitForHandles(pdo);
    }
    bus_.ReleasePdo(pdo);
    std::lock_guard lock(nodes_mutex_);
    nodes_.remove_if([&](const Node& n) { return &n == node; });
}

void PnpManager::SetNode(Node& node, const std::function<void(Node&)>& change) {
    std::lock_guard lock(nodes_mutex_);
    change(node);
}

void PnpManager::Remove(Node& node, bool surprise) {
    if (surprise) {
        SendPnp(node.pdo, IRP_MN_SURPRISE_REMOVAL);
        Log(node, PnpEvent::Kind::SurpriseRemoved);
    }
    SetNode(node, [](Node& n) { n.closing = true; });
    WaitForHandles(node.pdo);
    SendPnp(node.pdo, IRP_MN_REMOVE_DEVICE);
    SetNode(node, [](Node& n) {
        n.removed = true;
        n.started = false;
    });
    Log(node, PnpEvent::Kind::Removed);
}

NTSTATUS PnpManager::SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities) {
    return SendPnpIrp(pdo, minor, [&](IO_STACK_LOCATION& stack) {
               stack.Parameters.DeviceCapabilities.Capabilities = capabilities;
           }).status;
}

}  // namespace platform
