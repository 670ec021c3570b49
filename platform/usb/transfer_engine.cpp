// The transfer engine: one URB against the device on the wire, on the host controller's thread and
// without the clock's mutex. Control transfers run whole; bulk transfers packet by packet in the
// link's packet size; each transaction spends its time on the bus clock.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/clock/clock.h"
#include "platform/kernel/platform_mutex.h"
#include "platform/usb/bus_internals.h"

namespace platform {

uint64_t UsbBus::TransactionNs(size_t bytes, wire::Speed speed) const {
    // A microframe (high speed) or frame (full speed) of scheduling, then the bytes at the rate a
    // bulk pipe really reaches on that link.
    return speed == wire::Speed::High ? 125'000 + bytes * 25 : 1'000'000 + bytes * 900;
}

std::optional<UsbBus::Outcome> UsbBus::Run(Work& work) {
    CheckCallOut("the device model");
    switch (work.urb->UrbHeader.Function) {
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return RunBulk(work);
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return RunSelectConfiguration(work);
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            return RunResetPipe(work);
        case URB_FUNCTION_ABORT_PIPE:
            return AbortPipe(work);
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

}  // namespace

std::optional<UsbBus::Outcome> UsbBus::NotAccepted(Work& work, wire::Handshake handshake,
                                                   wire::Speed speed) {
    State& s = *state_;
    if (handshake == wire::Handshake::Nak) {
        work.ready_at_ns = s.clock.NowNs() + kNakRetryNs;
        return std::nullopt;
    }
    s.clock.Spend(handshake == wire::Handshake::Silence ? kSilenceNs : TransactionNs(0, speed));
    return Outcome{STATUS_UNSUCCESSFUL, HandshakeError(handshake)};
}

std::optional<UsbBus::Outcome> UsbBus::RunControl(Work& work) {
    State& s = *state_;
    auto& r = work.urb->UrbControlDescriptorRequest;
    wire::Device& device = *work.port->device;
    auto* buffer = static_cast<uint8_t*>(r.TransferBuffer);
    std::span<const uint8_t> out;
    if (!work.in) out = std::span<const uint8_t>(buffer, work.setup.wLength);
    wire::ControlReply reply = device.Control(work.setup, out);
    if (reply.handshake != wire::Handshake::Ack) {
        r.TransferBufferLength = 0;
        return NotAccepted(work, reply.handshake, device.LinkSpeed());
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
        const uint64_t bus_ns = TransactionNs(work.transferred, device.LinkSpeed());
        s.clock.Spend(bus_ns - std::min(bus_ns, work.prepaid_ns));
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

    uint8_t packet[512];  // a token with less room left in the buffer than a packet
    for (;;) {
        const size_t room = length - work.transferred;
        wire::InResult result;
        const uint8_t* data = packet;  // where the token's bytes are
        if (room >= packet_size) {
            // The full packets that fit go straight to their place in one run of tokens, as a
            // host controller's schedule moves a transfer without the processor.
            const wire::InRun run =
                device.BulkInRun(work.endpoint,
                                 std::span(buffer + work.transferred, room - room % packet_size),
                                 packet_size);
            work.transferred += static_cast<uint32_t>(run.packets * packet_size);
            if (!run.stop) {
                if (work.transferred == length) return finish(STATUS_SUCCESS, USBD_STATUS_SUCCESS);
                continue;
            }
            result = *run.stop;
            data = buffer + work.transferred;
        } else {
            result = device.BulkIn(work.endpoint, std::span(packet, packet_size));
        }
        if (result.handshake == wire::Handshake::Nak) {
            work.ready_at_ns = result.ready_at_ns.value_or(0);
            // In real time a look costs a wake-up of this thread (see RetryAt): look again once
            // the device says the transfer can end, rather than at each packet on the way, and
            // with the transfer's bus time (spent as it ends, for all its bytes) already waited
            // out: the look that ends it would otherwise spend that time in a wake-up of its own
            // before the completion. The completion comes when it would have (later by the bus
            // time of bytes that never come, if the transfer ends short); the bus is free
            // meanwhile for other endpoints, as a host controller's schedule interleaves them.
            if (work.ready_at_ns != 0 && s.clock.RealTime()) {
                if (auto end = device.InCompleteAt(work.endpoint, length - work.transferred)) {
                    work.prepaid_ns = TransactionNs(length, device.LinkSpeed());
                    work.ready_at_ns = std::max(work.ready_at_ns, *end + work.prepaid_ns);
                }
            }
            return std::nullopt;
        }
        if (result.handshake != wire::Handshake::Ack) {
            if (result.handshake == wire::Handshake::Silence) s.clock.Spend(kSilenceNs);
            return finish(STATUS_UNSUCCESSFUL, HandshakeError(result.handshake));
        }
        size_t remaining = length - work.transferred;
        size_t written = std::min(result.length, packet_size);
        size_t kept = std::min(written, remaining);
        if (kept != 0 && data == packet) std::memcpy(buffer + work.transferred, packet, kept);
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
        port.halted.clear();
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
    port.halted.clear();  // SET_CONFIGURATION resets every endpoint of the device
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

std::optional<UsbBus::Outcome> UsbBus::RunResetPipe(Work& work) {
    State& s = *state_;
    Port& port = *work.port;
    {
        std::lock_guard lock(s.clock.Mutex());
        auto queue = port.endpoint_queues.find(work.pipe_endpoint);
        if (queue != port.endpoint_queues.end() && !queue->second.empty()) {
            // A pipe is reset with nothing on it: the client aborts it first.
            return Outcome{STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_BUSY};
        }
    }
    wire::Device& device = *port.device;
    wire::ControlReply reply = device.Control(work.setup, {});
    if (reply.handshake != wire::Handshake::Ack) {
        return NotAccepted(work, reply.handshake, device.LinkSpeed());
    }
    s.clock.Spend(TransactionNs(0, device.LinkSpeed()));
    // The wire carries no data toggles (every packet arrives once), so clearing the halt is the
    // whole of the host's part.
    std::lock_guard lock(s.clock.Mutex());
    port.halted.erase(work.pipe_endpoint);
    return Outcome{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
}

}  // namespace platform
