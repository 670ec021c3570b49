// The machine's clock and the one place where threads of the machine block.
//
// Virtual by default: time stands still while anything can still run, and jumps to the next
// deadline (a timed wait, a transfer the bus has scheduled) only when every thread that could make
// progress is blocked. A one-second transfer timeout then costs no wall time, yet every wait, stall
// and bus transaction keeps its order and length. In real-time mode the same calls pace like
// hardware.
//
// Every dispatcher wait of the kernel (KeWaitForSingleObject), the host controller's idle wait and
// the PnP manager's settling run through Wait(), under the clock's one mutex; anything that can
// satisfy a waiter changes its state under that mutex and calls NotifyAll().
//
// Usage:
//
//     std::unique_lock lock(clock.Mutex());
//     bool ok = clock.Wait(lock, [&] { return event_signalled; }, clock.NowNs() + 1'000'000'000);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace platform {

class Clock {
  public:
    explicit Clock(bool real_time);
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    bool RealTime() const { return real_time_; }

    // Nanoseconds since the machine started.
    uint64_t NowNs() const;

    std::mutex& Mutex() { return mutex_; }

    // A number that grows with every call, across threads: puts what different parts of the machine
    // recorded (URBs, PnP events, registry calls) into the one order in which they happened, where
    // their times are equal.
    uint64_t NextSequence() { return sequence_.fetch_add(1) + 1; }

    // Blocks until `ready()` holds (checked under the lock) or the deadline passes. Returns whether
    // `ready()` held. Without a deadline the wait can only end through `ready()`.
    bool Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
              std::optional<uint64_t> deadline_ns);

    // Wakes every waiter to look at its condition again. Call after changing state under Mutex().
    void NotifyAll();

    // The calling thread spends `ns` without blocking (a processor stall, or the bus busy with a
    // transaction): virtual time moves on at once, real time is slept.
    void Spend(uint64_t ns);

    // Work that can run without time passing (a URB queued to the host controller, an event about
    // to be handled): while any is outstanding, virtual time does not jump. Call under Mutex().
    void AddRunnable() { ++runnable_; }
    void RemoveRunnable();
    int RunnableLocked() const { return runnable_; }

    // A moment at which something other than a waiter needs time to have come (the bus's scheduled
    // poll of a NAKing endpoint, a device coming back on the bus). Call under Mutex(); the owner
    // removes its token when the moment has passed or is no longer needed.
    using Token = std::multiset<uint64_t>::iterator;
    Token AddDeadline(uint64_t at_ns) { return deadlines_.insert(at_ns); }
    void RemoveDeadline(Token token) { deadlines_.erase(token); }

  private:
    // Moves virtual time to the earliest deadline when nothing can run; call under the lock.
    void MaybeJump();

    const bool real_time_;
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t virtual_now_ns_ = 0;  // written under the mutex, read without it
    uint64_t generation_ = 0;      // bumped by every NotifyAll
    std::atomic<uint64_t> sequence_{0};
    int runnable_ = 0;
    std::multiset<uint64_t> deadlines_;
    // The conditions of the threads inside Wait(): time must not jump while one of them already
    // holds (its thread is about to run, it just has not been scheduled yet).
    std::vector<const std::function<bool()>*> waiters_;
};

}  // namespace platform
