// The root hub: its ports, what happens when a cable is plugged or pulled, and the enumeration of
// a device that attaches (reset, address, device descriptor, serial number, the PDO).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/clock/clock.h"
#include "platform/kernel/platform_mutex.h"
#include "platform/usb/bus_internals.h"

namespace platform {

namespace {

constexpr ULONG kIdTag = MakePoolTag("USBH");

std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The answer to IRP_MN_QUERY_ID for `type`, or nothing for an id this bus does not give.
std::optional<std::u16string> IdText(const PdoIds& ids, BUS_QUERY_ID_TYPE type) {
    switch (type) {
        case BusQueryDeviceID:
            return ids.device_id;
        case BusQueryInstanceID:
            return ids.instance_id;
        case BusQueryHardwareIDs: {
            std::u16string list;
            for (const std::u16string& id : ids.hardware_ids) list += id + u'\0';
            return list;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

void DeletePdo(PDEVICE_OBJECT pdo) {
    static_cast<PdoExtension*>(pdo->DeviceExtension)->~PdoExtension();
    IoDeleteDevice(pdo);
}

// ---------------------------------------------------------------------------------------------
// The PDO's Plug and Play requests: nothing to do for the state changes; capabilities and ids.

NTSTATUS UsbBus::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    const PdoIds& ids = static_cast<PdoExtension*>(device->DeviceExtension)->ids;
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
                caps->UniqueID = ids.unique_id ? 1 : 0;
                caps->SurpriseRemovalOK = 1;
                caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
                for (int i = PowerSystemSleeping1; i < PowerSystemMaximum; ++i) {
                    caps->DeviceState[i] = PowerDeviceD3;
                }
            }
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_ID: {
            std::optional<std::u16string> text = IdText(ids, stack->Parameters.QueryId.IdType);
            if (!text) break;  // an id this bus does not give: the request passes unanswered
            // With its zero (for a list, the empty string that ends it), in paged pool that the
            // asker frees.
            const size_t bytes = (text->size() + 1) * sizeof(WCHAR);
            auto* answer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kIdTag));
            if (answer == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            std::memcpy(answer, text->c_str(), bytes);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(answer);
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

// The PDO's power requests: every query is agreed to, a set of a device state suspends or resumes
// the port. The device model hears nothing of it: what the device powers down is what its own
// commands said.
NTSTATUS UsbBus::DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<PdoExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_POWER:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_SET_POWER:
            if (stack->Parameters.Power.Type == DevicePowerState) {
                std::lock_guard lock(extension->port->bus->state_->clock.Mutex());
                extension->power = stack->Parameters.Power.State.DeviceState;
            }
            status = STATUS_SUCCESS;
            break;
        default:
            break;  // no wake: the request passes unanswered
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

std::optional<DEVICE_POWER_STATE> UsbBus::DevicePower(int number) const {
    if (number < 1 || number > kPortCount) return std::nullopt;
    std::lock_guard lock(state_->clock.Mutex());
    const Port& port = state_->ports[number - 1];
    if (port.pdo == nullptr) return std::nullopt;
    return static_cast<const PdoExtension*>(port.pdo->DeviceExtension)->power;
}

// ---------------------------------------------------------------------------------------------
// Ports as the device sees them (called on the host controller's thread).

uint64_t UsbBus::Port::NowNs() const {
    return bus->state_->clock.NowNs();
}

void UsbBus::Port::Detach() {
    bus->Disconnect(*this);
}

// ---------------------------------------------------------------------------------------------
// Cables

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
    CheckCallOut("the device model");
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
    if (device != nullptr) {
        CheckCallOut("the device model");
        device->Connect(nullptr);
    }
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
        port.halted.clear();
        // A transfer in progress is left to the host controller, which sees the port gone.
        for (auto& [endpoint, queue] : port.endpoint_queues) {
            for (auto& work : TakeQueued(port, endpoint)) failed.push_back(std::move(work));
        }
        port.parked.clear();
        // Endpoints already marked ready find their queues empty or gone.
        s.clock.NotifyAll();
    }
    for (auto& work : failed) Finish(std::move(work), STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    if (pdo != nullptr && s.events.departed) {
        CheckCallOut("the PnP manager's departure event");
        s.events.departed(port.number, pdo);
    }
}

void UsbBus::ReleasePdo(PDEVICE_OBJECT pdo) {
    State& s = *state_;
    {
        std::lock_guard lock(s.clock.Mutex());
        for (Port& port : s.ports) {
            if (port.pdo == pdo) {
                if (port.connected) return;  // still on the bus: the PDO stays, as on Windows
                port.pdo = nullptr;
            }
        }
    }
    // No port knows it any more: it goes with no lock held, as everything the bus hands to the
    // rest of the machine.
    DeletePdo(pdo);
}

// ---------------------------------------------------------------------------------------------
// Enumeration, on the host controller's thread

wire::ControlReply UsbBus::HubControl(Port& port, const wire::SetupPacket& setup) {
    CheckCallOut("the device model");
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
    record.reached_wire = true;
    bool ok = reply.handshake == wire::Handshake::Ack && reply.data.size() <= setup.wLength;
    record.status = ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    record.usbd_status = ok ? USBD_STATUS_SUCCESS
                         : reply.handshake == wire::Handshake::Ack
                             ? USBD_STATUS_BABBLE_DETECTED
                             : HandshakeError(reply.handshake);
    if (ok) record.data = reply.data;
    record.complete_ns = s.clock.NowNs();
    s.traffic.Add(std::move(record));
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
        port.halted.clear();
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
    CheckCallOut("the device model");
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
    // What the PDO answers to IRP_MN_QUERY_ID, as a USB hub does: the vendor and product, with the
    // revision first among the hardware ids; the serial number as the instance id, or else the
    // port, which is unique only under this hub (the PnP manager then makes it unique).
    char text[64];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", descriptor.idVendor,
                  descriptor.idProduct);
    PdoIds ids;
    ids.device_id = Widen(text);
    std::snprintf(text, sizeof(text), "&REV_%04X", descriptor.bcdDevice);
    ids.hardware_ids = {ids.device_id + Widen(text), ids.device_id};
    ids.unique_id = !serial.empty();
    ids.instance_id = ids.unique_id ? serial : Widen(std::to_string(port.number));

    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(&s.driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_USB, 0,
                                   FALSE, &pdo))) {
        std::fprintf(stderr, "usb: no memory for the device object of port %d\n", port.number);
        return;
    }
    auto* extension = new (pdo->DeviceExtension) PdoExtension{&port, std::move(ids), DeviceNode{}};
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
    if (s.events.arrived) {
        CheckCallOut("the PnP manager's arrival event");
        s.events.arrived(port.number, pdo);
    }
}

}  // namespace platform

platform::DeviceNode* platform::NodeOfPdo(PDEVICE_OBJECT pdo) {
    return pdo != nullptr ? static_cast<DeviceNode*>(pdo->PlatformContext) : nullptr;
}
