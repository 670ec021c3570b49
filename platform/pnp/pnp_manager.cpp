#include "platform/pnp/pnp_manager.h"

#include <algorithm>
#include <mutex>
#include <optional>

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
        case PnpEvent::Kind::Waiting:
            return "waiting for its predecessor";
        case PnpEvent::Kind::GaveUp:
            return "gave up";
        case PnpEvent::Kind::PowerVetoed:
            return "power vetoed";
        case PnpEvent::Kind::PowerDown:
            return "power down";
        case PnpEvent::Kind::PowerUp:
            return "power up";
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
                // A node already waiting for its handles is on its way (and one that left the bus
                // is only still listed because it waits).
                for (Node& node : nodes_) {
                    if (node.added && !node.removed && !node.waiting_for_handles)
                        Remove(node, false);
                }
                break;
            case Job::Kind::HandlesClosed: {
                Node* node = Find(job.pdo);
                if (node == nullptr || !node->waiting_for_handles) break;
                {
                    std::lock_guard lock(clock_.Mutex());
                    if (handles_.count(job.pdo) != 0) break;  // opened again before it closed
                    --removals_waiting_;
                }
                SetNode(*node, [](Node& n) { n.waiting_for_handles = false; });
                FinishRemoval(*node);
                break;
            }
            case Job::Kind::SystemPower: {
                const NTSTATUS status = HandleSystemPower(job.power->state);
                std::lock_guard lock(clock_.Mutex());
                job.power->status = status;
                job.power->done = true;
                clock_.NotifyAll();
                break;
            }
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
            return jobs_.empty() && !busy_ && removals_waiting_ == 0 &&
                   !bus_.HasScheduledAttachLocked() && clock_.RunnableLocked() == 0;
        },
        std::nullopt);
}

void PnpManager::RemoveAll() {
    Post({Job::Kind::RemoveAll, 0, nullptr});
    Settle();
}

NTSTATUS PnpManager::SetSystemPower(SYSTEM_POWER_STATE state) {
    if (state < PowerSystemWorking || state > PowerSystemHibernate) return STATUS_INVALID_PARAMETER;
    PowerRequest request;
    request.state = state;
    Post({Job::Kind::SystemPower, 0, nullptr, &request});
    std::unique_lock lock(clock_.Mutex());
    clock_.Wait(lock, [&] { return request.done; }, std::nullopt);
    return request.status;
}

SYSTEM_POWER_STATE PnpManager::SystemPower() const {
    std::lock_guard lock(nodes_mutex_);
    return system_power_;
}

DEVICE_POWER_STATE PnpManager::NoteDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
    PDEVICE_OBJECT pdo = device;
    while (pdo != nullptr && pdo->LowerDevice != nullptr) pdo = pdo->LowerDevice;
    std::optional<Node> changed;
    DEVICE_POWER_STATE before = PowerDeviceUnspecified;
    {
        std::lock_guard lock(nodes_mutex_);
        Node* node = Find(pdo);
        if (node == nullptr) return before;
        before = node->power;
        if (before == state) return before;
        node->power = state;
        changed = *node;
    }
    Log(*changed, state == PowerDeviceD0 ? PnpEvent::Kind::PowerUp : PnpEvent::Kind::PowerDown,
        STATUS_SUCCESS, state);
    return before;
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
        if (node.closing || node.departed || node.removed || node.waiting_for_predecessor ||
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
    if (--it->second == 0) {
        handles_.erase(it);
        // A removal may be waiting for it: the worker looks.
        jobs_.push_back({Job::Kind::HandlesClosed, 0, pdo});
    }
    clock_.NotifyAll();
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

void PnpManager::Log(const Node& node, PnpEvent::Kind kind, NTSTATUS status,
                     DEVICE_POWER_STATE device_power) {
    std::lock_guard lock(log_mutex_);
    events_.push_back({clock_.NowNs(), clock_.NextSequence(), node.port, node.instance_id, kind,
                       status, device_power});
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
    {
        std::lock_guard lock(nodes_mutex_);
        // One node per instance: its registry keys and device interfaces are the instance's, and
        // the removal of a node that left the bus but still waits for an application's handles
        // would disable the interfaces its successor registered. A receiver plugged again before
        // the application let go of the old one starts once the old one is removed.
        fresh.waiting_for_predecessor =
            std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& n) {
                return n.departed && EqualsIgnoringCase(n.instance_id, fresh.instance_id);
            });
        nodes_.push_back(fresh);
        added = &nodes_.back();
    }
    Node& node = *added;
    Log(node, PnpEvent::Kind::Arrived);
    if (node.waiting_for_predecessor) {
        Log(node, PnpEvent::Kind::Waiting);
        return;
    }
    AddAndStart(node);
}

void PnpManager::StartSuccessor(const std::u16string& instance_id) {
    Node* successor = nullptr;
    for (Node& n : nodes_) {
        if (!EqualsIgnoringCase(n.instance_id, instance_id)) continue;
        if (n.departed) return;  // an earlier node still waits
        if (n.waiting_for_predecessor && successor == nullptr) successor = &n;
    }
    if (successor == nullptr) return;
    SetNode(*successor, [](Node& n) { n.waiting_for_predecessor = false; });
    AddAndStart(*successor);
}

void PnpManager::AddAndStart(Node& node) {
    const int port = node.port;
    PDEVICE_OBJECT pdo = node.pdo;
    int failures;
    {
        std::lock_guard lock(nodes_mutex_);
        failures = failed_starts_[(port - 1) & 15];
    }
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
    // A removal already waiting for handles gives the PDO back when it finishes.
    if (node->waiting_for_handles) return;
    if (node->added && !node->removed) {
        Remove(*node, node->started);
    } else {
        ScheduleRemoval(*node);
    }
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
    ScheduleRemoval(node);
}

void PnpManager::ScheduleRemoval(Node& node) {
    bool open = false;
    {
        std::lock_guard lock(clock_.Mutex());
        open = handles_.count(node.pdo) != 0;
        if (open) ++removals_waiting_;
    }
    // The close that ends the wait posts a job, which this worker takes after this one.
    if (open) {
        SetNode(node, [](Node& n) { n.waiting_for_handles = true; });
        return;
    }
    FinishRemoval(node);
}

void PnpManager::FinishRemoval(Node& node) {
    if (node.added && !node.removed) {
        SendPnp(node.pdo, IRP_MN_REMOVE_DEVICE);
        SetNode(node, [](Node& n) {
            n.removed = true;
            n.started = false;
        });
        Log(node, PnpEvent::Kind::Removed);
    }
    if (!node.departed) return;
    bus_.ReleasePdo(node.pdo);
    const std::u16string instance_id = node.instance_id;
    {
        std::lock_guard lock(nodes_mutex_);
        nodes_.remove_if([&](const Node& n) { return &n == &node; });
    }
    StartSuccessor(instance_id);
}

NTSTATUS PnpManager::SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities) {
    return SendPnpIrp(pdo, minor, [&](IO_STACK_LOCATION& stack) {
               stack.Parameters.DeviceCapabilities.Capabilities = capabilities;
           }).status;
}

NTSTATUS PnpManager::HandleSystemPower(SYSTEM_POWER_STATE state) {
    const bool sleep = state != PowerSystemWorking;
    if (sleep == (system_power_ != PowerSystemWorking)) return STATUS_SUCCESS;  // already there
    // The devices as they are now; the worker alone changes the list, so the pointers hold.
    std::vector<Node*> devices;
    for (Node& node : nodes_) {
        if (node.started && !node.removed && !node.departed) devices.push_back(&node);
    }
    if (sleep) {
        for (size_t i = 0; i < devices.size(); ++i) {
            const NTSTATUS status = SendSystemPower(devices[i]->pdo, IRP_MN_QUERY_POWER, state);
            if (NT_SUCCESS(status)) continue;
            Log(*devices[i], PnpEvent::Kind::PowerVetoed, status);
            // Those that agreed learn that the system stays working, as Windows tells them.
            for (size_t j = 0; j < i; ++j)
                SendSystemPower(devices[j]->pdo, IRP_MN_SET_POWER, PowerSystemWorking);
            return status;
        }
    }
    // A set cannot be refused: a device that fails it is left as it is.
    for (Node* node : devices) SendSystemPower(node->pdo, IRP_MN_SET_POWER, state);
    std::lock_guard lock(nodes_mutex_);
    system_power_ = state;
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::SendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state) {
    const POWER_ACTION action = state == PowerSystemWorking     ? PowerActionNone
                                : state == PowerSystemHibernate ? PowerActionHibernate
                                                                : PowerActionSleep;
    return SendStackIrp(pdo, IRP_MJ_POWER, minor, [&](IO_STACK_LOCATION& stack) {
               stack.Parameters.Power.Type = SystemPowerState;
               stack.Parameters.Power.State.SystemState = state;
               stack.Parameters.Power.ShutdownType = action;
           }).status;
}

}  // namespace platform
