// The host controller's scheduler: one thread that takes the head URB of each endpoint's queue in
// turn and runs it on the wire, parks an endpoint the device NAKed until its data is due or the
// device pokes its port, and brings devices that said they would come back onto the bus.
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/usb/bus_internals.h"

namespace platform {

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
// The host controller's thread

void UsbBus::HostControllerThread() {
    State& s = *state_;
    std::unique_lock lock(s.clock.Mutex());
    auto due = [&] {
        uint64_t now = s.clock.NowNs();
        if (!s.held.empty() && s.held.front().due_ns <= now) return true;
        for (const State::Attach& attach : s.attaches) {
            if (attach.at_ns <= now) return true;
        }
        return ParkedDue(now, true);
    };
    auto next_deadline = [&]() -> std::optional<uint64_t> {
        std::optional<uint64_t> next = NextParkedAt(true);
        auto consider = [&](uint64_t at) {
            if (at != 0 && (!next || at < *next)) next = at;
        };
        for (const State::Attach& attach : s.attaches) consider(attach.at_ns);
        if (!s.held.empty()) consider(s.held.front().due_ns);
        return next;
    };
    // A transfer that a waiting thread may run is left to it while any thread of the machine
    // still runs: one of them is about to wait for it, nearly always. Not in real time, where a
    // thread may run for as long as it likes meanwhile: there a waiting thread runs what is due
    // before it returns (TransferHelper::DoWork), and what is left is this thread's at once.
    auto transfer_ready = [&] {
        return !s.ready.empty() &&
               (!s.waiters_run_transfers || s.clock.RealTime() || s.clock.RunningLocked() == 0);
    };
    auto work_to_do = [&] {
        return !s.busy && (s.stop || s.timers_changed || transfer_ready() || due());
    };
    for (;;) {
        // Work already there is taken without a wait: a streaming host controller finds the next
        // transfer ready after nearly every completion.
        if (!work_to_do()) {
            s.host_controller_until = next_deadline();
            s.host_controller_sleeps = true;
            s.clock.Wait(lock, work_to_do, s.host_controller_until);
            s.host_controller_sleeps = false;
        }
        if (s.stop) {
            ReleaseHeld(lock, std::nullopt);  // none is lost: Finish holds nothing from now on
            return;
        }
        s.timers_changed = false;
        s.busy = true;

        // Timed events first: held completions, devices coming back, NAKed endpoints whose data
        // is due.
        uint64_t now = s.clock.NowNs();
        ReleaseHeld(lock, now);
        ReadyParked(now, true);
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
        if (!s.ready.empty()) RunNextTransfer(lock);
        s.busy = false;
        s.clock.NotifyAll();
    }
}

uint64_t UsbBus::LagNs(const Port& port, uint8_t endpoint) const {
    const State& s = *state_;
    if (!s.waiters_run_transfers || !s.clock.RealTime()) return 0;
    auto queue = port.endpoint_queues.find(endpoint);
    const bool paced = queue != port.endpoint_queues.end() && !queue->second.empty() &&
                       queue->second.front()->prepaid_ns != 0;
    return paced ? kHelpedLagNs : 0;
}

bool UsbBus::ParkedDue(uint64_t now_ns, bool lagged) const {
    for (const Port& port : state_->ports) {
        for (const auto& [endpoint, at] : port.parked) {
            if (at != 0 && at + (lagged ? LagNs(port, endpoint) : 0) <= now_ns) return true;
        }
    }
    return false;
}

std::optional<uint64_t> UsbBus::NextParkedAt(bool lagged) const {
    std::optional<uint64_t> next;
    for (const Port& port : state_->ports) {
        for (const auto& [endpoint, at] : port.parked) {
            if (at == 0) continue;
            const uint64_t when = at + (lagged ? LagNs(port, endpoint) : 0);
            if (!next || when < *next) next = when;
        }
    }
    return next;
}

void UsbBus::ReadyParked(uint64_t now_ns, bool lagged) {
    State& s = *state_;
    for (Port& port : s.ports) {
        for (auto it = port.parked.begin(); it != port.parked.end();) {
            if (it->second != 0 && it->second + (lagged ? LagNs(port, it->first) : 0) <= now_ns) {
                s.ready.emplace_back(&port, it->first);
                s.clock.AddRunnable();
                it = port.parked.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool UsbBus::TransferHelper::HasWork() {
    State& s = *bus.state_;
    if (s.busy || s.stop) return false;
    return !s.ready.empty() || (s.clock.RealTime() && bus.ParkedDue(s.clock.NowNs(), false));
}

std::optional<uint64_t> UsbBus::TransferHelper::NextWorkAt() {
    State& s = *bus.state_;
    if (s.stop || !s.clock.RealTime()) return std::nullopt;
    return bus.NextParkedAt(false);
}

void UsbBus::TransferHelper::DoWork(std::unique_lock<PlatformMutex>& lock) {
    State& s = *bus.state_;
    s.busy = true;
    if (!s.clock.RealTime()) {
        bus.RunNextTransfer(lock);
    } else {
        // What is due now, the transfer that a completion readies behind it included (a stream's
        // next read, which NAKs and parks): left in the ready list, it would wake the host
        // controller's thread. A few at most, so that the waiting thread gets back to its own.
        for (int i = 0; i < kHelpedTransfersAtOnce; ++i) {
            bus.ReadyParked(s.clock.NowNs(), false);
            if (s.ready.empty()) break;
            bus.RunNextTransfer(lock);
        }
    }
    s.busy = false;
    s.clock.NotifyAll();
}

void UsbBus::RunNextTransfer(std::unique_lock<PlatformMutex>& lock) {
    State& s = *state_;
    auto [port, endpoint] = s.ready.front();
    s.ready.pop_front();
    auto& queue = port->endpoint_queues[endpoint];
    if (queue.empty() || port->parked.count(endpoint) != 0) {
        s.clock.RemoveRunnable();  // cancelled or failed meanwhile
        return;
    }
    Work* work = queue.front().get();
    if (work->unplugs) {
        // UnplugAtSubmission's URB is next on the wire: the cable comes out first, and the
        // unplug fails it with everything else the port had queued.
        work->unplugs = false;
        lock.unlock();
        Unplug(port->number);
        lock.lock();
        s.clock.RemoveRunnable();
        return;
    }
    work->in_progress = true;
    work->reached_wire = work->urb->UrbHeader.Function != URB_FUNCTION_ABORT_PIPE;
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
        const uint64_t retry_at = RetryAt(work->ready_at_ns);
        port->parked[endpoint] = retry_at;
        // The host controller's thread times its wait from what is parked: a waiting thread that
        // ran the transfer makes it look again, if it would wake too late for this one.
        if (retry_at != 0) {
            const uint64_t take_at = retry_at + LagNs(*port, endpoint);
            if (!s.host_controller_sleeps || !s.host_controller_until ||
                take_at < *s.host_controller_until) {
                s.timers_changed = true;
            }
        }
        s.clock.RemoveRunnable();
        return;
    }
    s.by_irp.erase(work->irp);
    std::unique_ptr<Work> done = std::move(queue.front());
    queue.pop_front();
    std::vector<std::unique_ptr<Work>> halted_behind;
    if (done->urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
        HaltsEndpoint(outcome->usbd_status)) {
        // The error halts the endpoint, as a host controller's schedule does: what waits
        // behind the transfer fails with it, and nothing more is taken until the client
        // resets the pipe.
        port->halted.insert(endpoint);
        halted_behind = TakeQueued(*port, endpoint);
    }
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
    Finish(std::move(done), outcome->status, outcome->usbd_status);
    for (auto& behind : halted_behind) {
        Finish(std::move(behind), STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED);
    }
    lock.lock();
    s.clock.RemoveRunnable();
}

// In virtual time at the very time the device named: waiting costs nothing there, and the wire
// keeps its exact schedule. In real time no sooner than the next frame boundary. A host controller
// polls a NAKing endpoint in its own hardware and interrupts the processor at the end of its
// interrupt interval (a frame by default); here every look is a wake-up of the host controller's
// thread, and a paced stream names the time of each of its USB packets (one every 130 µs at
// 31.67 Mbit/s): woken for each, the thread would cost the processor several times what the
// driver does with the data. The transfer's data and its end are the same, up to a frame later.
uint64_t UsbBus::RetryAt(uint64_t ready_at_ns) const {
    if (ready_at_ns == 0 || !state_->clock.RealTime()) return ready_at_ns;
    return (ready_at_ns + kFrameNs - 1) / kFrameNs * kFrameNs;
}

std::vector<std::unique_ptr<UsbBus::Work>> UsbBus::TakeQueued(Port& port, uint8_t endpoint) {
    State& s = *state_;
    std::vector<std::unique_ptr<Work>> taken;
    auto& queue = port.endpoint_queues[endpoint];
    for (auto it = queue.begin(); it != queue.end();) {
        if ((*it)->in_progress) {
            ++it;
            continue;
        }
        s.by_irp.erase((*it)->irp);
        taken.push_back(std::move(*it));
        it = queue.erase(it);
    }
    // A parked head is gone; an entry already in the ready list finds the queue empty.
    if (queue.empty()) port.parked.erase(endpoint);
    return taken;
}

UsbBus::Outcome UsbBus::AbortPipe(Work& work) {
    State& s = *state_;
    std::vector<std::unique_ptr<Work>> aborted;
    {
        std::lock_guard lock(s.clock.Mutex());
        aborted = TakeQueued(*work.port, work.pipe_endpoint);
    }
    // The host controller runs one thing at a time: while it runs the abort, no transfer of the
    // pipe is in progress, and every one of them is cancelled before the abort completes.
    for (auto& transfer : aborted)
        Finish(std::move(transfer), STATUS_CANCELLED, USBD_STATUS_CANCELED);
    return Outcome{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
}

}  // namespace platform
