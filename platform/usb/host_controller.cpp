// The host controller's scheduler: one thread that takes the head URB of each endpoint's queue in
// turn and runs it on the wire, parks an endpoint the device NAKed until its data is due or the
// device pokes its port, and brings devices that said they would come back onto the bus.
#include <optional>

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

}  // namespace platform
