// The URB front end: the dispatch of the bus's PDOs. A URB is checked and recorded in the caller's
// thread, refused at once or queued to the host controller with a cancel routine; completion, from
// whichever thread ends it, writes the record and completes the IRP at DISPATCH_LEVEL.
#include <algorithm>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/kernel/verifier.h"
#include "platform/usb/bus_internals.h"
#include "usbioctl.h"

namespace platform {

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

NTSTATUS UsbBus::Submit(Port& port, PDEVICE_OBJECT pdo, PIRP irp, PURB urb) {
    State& s = *state_;
    auto fail_now = [&](NTSTATUS status, USBD_STATUS usbd_status, uint64_t record) {
        if (urb != nullptr && s.force_pending) {
            // Forced pending: the refusal is the host controller's to complete, a tick later.
            auto work = std::make_unique<Work>();
            work->port = &port;
            work->irp = irp;
            work->urb = urb;
            work->record = record;
            work->refused = true;
            urb->UrbHeader.Status = USBD_STATUS_PENDING;
            IoMarkIrpPending(irp);
            Finish(std::move(work), status, usbd_status);
            return STATUS_PENDING;
        }
        if (urb != nullptr) urb->UrbHeader.Status = usbd_status;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        if (record != 0) {
            s.traffic.Close(record, [&](UrbRecord& r) {
                r.failed_at_submission = true;
                r.status = status;
                r.usbd_status = usbd_status;
                r.complete_ns = s.clock.NowNs();
            });
        }
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    if (urb == nullptr) return fail_now(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0);
    // A PDO whose device left the bus stays until PnP removes it; the port may meanwhile hold
    // another device, which must never see its requests. The refusal completes the IRP, which
    // calls out: never under the lock.
    bool stale;
    uint32_t address;
    {
        std::lock_guard lock(s.clock.Mutex());
        stale = port.pdo != pdo;
        address = port.address;
    }
    if (stale) return fail_now(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0);

    // Describe the request as it will cross the wire, and check what the client gave us.
    UrbRecord record;
    record.function = urb->UrbHeader.Function;
    record.device_address = address;
    USHORT length = urb->UrbHeader.Length;
    uint8_t endpoint = 0;       // the queue it joins
    uint8_t pipe_endpoint = 0;  // a pipe request's pipe
    uint16_t max_packet = 0;
    // A pipe handle is compared, never followed: what the transfer needs of the pipe is copied
    // while the pipe is sure to live.
    auto find_pipe = [&](USBD_PIPE_HANDLE handle) {
        std::lock_guard lock(s.clock.Mutex());
        for (auto& pipe : port.pipes) {
            if (pipe.get() != handle) continue;
            endpoint = pipe->endpoint;
            max_packet = pipe->max_packet;
            return true;
        }
        return false;
    };
    auto fail_pipe_handle = [&] {
        return fail_now(port.connected ? STATUS_INVALID_PARAMETER : STATUS_DEVICE_NOT_CONNECTED,
                        port.connected ? USBD_STATUS_INVALID_PIPE_HANDLE : USBD_STATUS_DEVICE_GONE,
                        0);
    };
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
            if (valid && !find_pipe(r.PipeHandle)) return fail_pipe_handle();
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
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
            auto& r = urb->UrbPipeRequest;
            valid = length >= sizeof(r);
            if (valid && !find_pipe(r.PipeHandle)) return fail_pipe_handle();
            if (!valid) break;
            pipe_endpoint = endpoint;
            endpoint = kPipeRequestQueue;
            if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
                record.kind = UrbRecord::Kind::Other;
                record.endpoint = pipe_endpoint;
                break;
            }
            // The reset waits for the device's answer to its CLEAR_FEATURE.
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                s.verifier.Report(
                    "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL above PASSIVE_LEVEL");
            }
            record.kind = UrbRecord::Kind::Control;
            record.endpoint = 0x00;
            record.setup = {0x02, kClearFeature, kEndpointHalt, pipe_endpoint, 0};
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
            return fail_now(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, 0);
    }
    if (!valid) return fail_now(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0);

    record.submit_ns = s.clock.NowNs();
    record.sequence = s.clock.NextSequence();
    const uint64_t index = s.traffic.Open(record);

    std::unique_lock lock(s.clock.Mutex());
    ++s.submissions;
    const bool unplugs = s.unplug_at != 0 && s.submissions == s.unplug_at;
    if (unplugs) s.unplug_at = 0;
    // Checked again: the device may have left, or a new one enumerated on the port, meanwhile.
    if (!port.connected || port.pdo != pdo) {
        lock.unlock();
        return fail_now(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, index);
    }
    const bool injected = s.fail_submission_at != 0 && s.submissions == s.fail_submission_at;
    if (injected) s.fail_submission_at = 0;
    // The host controller took a halted endpoint out of its schedule at the error: nothing goes
    // to the device until the client resets the pipe.
    const bool halted = record.kind == UrbRecord::Kind::Bulk && port.halted.count(endpoint) != 0;
    if (unplugs && (injected || halted)) {
        // A URB refused inside the call never reaches the wire: the cable comes out at its
        // submission, and it is the first to find the device gone.
        lock.unlock();
        Unplug(port.number);
        return fail_now(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, index);
    }
    if (injected) {
        s.failed_submission = s.fail_submission_nth;
        NTSTATUS status = s.fail_submission_status;
        lock.unlock();
        return fail_now(status, USBD_STATUS_INVALID_PARAMETER, index);
    }
    if (halted) {
        lock.unlock();
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        return fail_now(STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED, index);
    }
    auto work = std::make_unique<Work>();
    work->port = &port;
    work->irp = irp;
    work->urb = urb;
    work->endpoint = endpoint;
    work->pipe_endpoint = pipe_endpoint;
    work->max_packet = max_packet;
    work->record = index;
    work->setup = record.setup;
    work->in = record.in;
    work->unplugs = unplugs;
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
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) &&
        IoSetCancelRoutine(irp, nullptr) != nullptr) {
        std::unique_ptr<Work> cancelled = std::move(queue.back());
        queue.pop_back();
        s.by_irp.erase(irp);
        lock.unlock();
        Finish(std::move(cancelled), STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    return STATUS_PENDING;
}

void UsbBus::CancelUrb(PDEVICE_OBJECT, PIRP irp) {
    // What is needed of the IRP is read while the cancel lock keeps the completion path away.
    auto* bus = static_cast<UsbBus*>(irp->Tail.Overlay.DriverContext[0]);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    State& s = *bus->state_;
    std::unique_ptr<Work> work;
    Outcome outcome{STATUS_CANCELLED, USBD_STATUS_CANCELED};
    {
        std::lock_guard lock(s.clock.Mutex());
        auto found = s.by_irp.find(irp);
        if (found == s.by_irp.end()) return;  // the host controller is completing it
        Work* target = found->second;
        if (target->in_progress) {
            target->cancel_requested = true;  // finished or failed by the host controller
            return;
        }
        s.by_irp.erase(found);
        if (target->held) {
            // Its transfer is over and only the news of it waited: it completes now, as it ended.
            auto held = std::find_if(s.held.begin(), s.held.end(),
                                     [&](const State::Held& h) { return h.work.get() == target; });
            work = std::move(held->work);
            outcome = held->outcome;
            s.held.erase(held);
            s.clock.RemoveRunnable();
        } else {
            Port* port = target->port;
            uint8_t endpoint = target->endpoint;
            auto& queue = port->endpoint_queues[endpoint];
            auto position = std::find_if(
                queue.begin(), queue.end(),
                [&](const std::unique_ptr<Work>& queued) { return queued.get() == target; });
            bool was_head = position == queue.begin();
            work = std::move(*position);
            queue.erase(position);
            if (was_head) {
                port->parked.erase(endpoint);
                if (!queue.empty()) {
                    s.ready.emplace_back(port, endpoint);
                    s.clock.AddRunnable();
                    s.clock.NotifyAll();
                }
            }
        }
    }
    bus->Complete(*work, outcome.status, outcome.usbd_status);
}

void UsbBus::Finish(std::unique_ptr<Work> work, NTSTATUS status, USBD_STATUS usbd_status) {
    State& s = *state_;
    {
        std::lock_guard lock(s.clock.Mutex());
        if (s.force_pending && !s.stop) {
            PIRP irp = work->irp;
            work->held = true;
            s.by_irp[irp] = work.get();
            s.held.push_back({std::move(work), Outcome{status, usbd_status},
                              s.clock.NowNs() + kHoldNs});
            s.clock.AddRunnable();
            s.timers_changed = true;
            s.clock.NotifyAll();
            // Cancellable while it is held. A cancel that came while no routine was set (before
            // the submission, or while the host controller held the URB outside its queue)
            // will not come again: the tick ends the URB, as it ended.
            irp->Tail.Overlay.DriverContext[0] = this;
            IoSetCancelRoutine(irp, &UsbBus::CancelUrb);
            if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) IoSetCancelRoutine(irp, nullptr);
            return;
        }
    }
    Complete(*work, status, usbd_status);
}

void UsbBus::ReleaseHeld(std::unique_lock<PlatformMutex>& lock, std::optional<uint64_t> now_ns) {
    State& s = *state_;
    std::vector<State::Held> due;
    while (!s.held.empty() && (!now_ns || s.held.front().due_ns <= *now_ns)) {
        s.by_irp.erase(s.held.front().work->irp);
        due.push_back(std::move(s.held.front()));
        s.held.pop_front();
    }
    if (due.empty()) return;
    lock.unlock();
    for (State::Held& held : due) Complete(*held.work, held.outcome.status, held.outcome.usbd_status);
    lock.lock();
    // Counted until completed: a Settle() waits for them.
    for (size_t i = 0; i < due.size(); ++i) s.clock.RemoveRunnable();
}

void UsbBus::Complete(Work& work, NTSTATUS status, USBD_STATUS usbd_status) {
    PIRP irp = work.irp;
    KIRQL cancel_irql;
    // Taking the cancel lock makes sure a cancel routine that already started has read the IRP.
    IoAcquireCancelSpinLock(&cancel_irql);
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancel_irql);
    if (status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED ||
        usbd_status == USBD_STATUS_ENDPOINT_HALTED) {
        // Only what really moved: a bulk transfer may be part-way, a control transfer is lost.
        switch (work.urb->UrbHeader.Function) {
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
                work.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = work.transferred;
                break;
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            case URB_FUNCTION_VENDOR_DEVICE:
                work.urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
                break;
            default:
                break;  // no transfer buffer
        }
    }
    work.urb->UrbHeader.Status = usbd_status;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    RecordCompletion(work);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(irql);
}

// ---------------------------------------------------------------------------------------------
// Traffic records

void UsbBus::RecordCompletion(const Work& work) {
    State& s = *state_;
    const NTSTATUS status = work.irp->IoStatus.Status;
    // What an IN transfer brought (ignored for an OUT one); the log keeps what it needs of it. A
    // bulk transfer ended part-way (cancelled, the device gone, the endpoint halted) brought what
    // its URB says moved, as usbmon shows it; a control transfer that failed brought nothing.
    // (A URB refused at its submission never moved anything, and may be too short to read.)
    std::span<const uint8_t> arrived;
    if (work.refused) {
        // nothing arrived
    } else if (work.urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        const auto& r = work.urb->UrbBulkOrInterruptTransfer;
        arrived = {static_cast<const uint8_t*>(r.TransferBuffer), r.TransferBufferLength};
    } else if (NT_SUCCESS(status)) {
        switch (work.urb->UrbHeader.Function) {
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            case URB_FUNCTION_VENDOR_DEVICE: {
                // Descriptor and vendor requests share the transfer fields' layout.
                const auto& r = work.urb->UrbControlDescriptorRequest;
                arrived = {static_cast<const uint8_t*>(r.TransferBuffer), r.TransferBufferLength};
                break;
            }
            default:
                break;
        }
    }
    s.traffic.Close(
        work.record,
        [&](UrbRecord& record) {
            record.status = status;
            record.usbd_status = work.urb->UrbHeader.Status;
            record.complete_ns = s.clock.NowNs();
            record.reached_wire = work.reached_wire;
            if (work.refused) record.failed_at_submission = true;
        },
        arrived);
}

}  // namespace platform
