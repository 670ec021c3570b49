// The machine's clock and the one place where threads of the machine block.
//
// Virtual by default. Time moves the way an instruction-counting emulator keeps it: only when every
// thread that belongs to the machine is blocked in one of the machine's waits, and then straight to
// the earliest deadline. A thread of the machine that runs (in the platform, in a driver, in a
// device model, or in test code between two calls) holds time still; so a one-second transfer
// timeout costs no wall time, yet no wait can expire while the thread that would end it is still
// busy. In real-time mode the same calls pace like hardware.
//
// The threads of the machine: the thread that created the machine, the host controller, the PnP
// worker, and every thread started as a MachineThread or joined with a MachineThreadScope
// (platform/machine.h). A stall (KeStallExecutionProcessor) or a bus transaction is a timed block of
// its own thread, so stalls on two threads overlap as they do on two processors.
//
// Every dispatcher wait of the kernel (KeWaitForSingleObject), the host controller's idle wait and
// the PnP manager's waits run through Wait(), under the clock's one mutex; anything that can satisfy
// a waiter changes its state under that mutex and calls NotifyAll().
//
// Usage:
//
//     std::unique_lock lock(clock.Mutex());
//     bool ok = clock.Wait(lock, [&] { return event_signalled; }, clock.NowNs() + 1'000'000'000);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock/parker.h"
#include "platform/kernel/platform_mutex.h"

namespace platform {

class Clock : private PlatformMutex::ReleaseHook {
  public:
    explicit Clock(bool real_time);
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    bool RealTime() const { return real_time_; }

    // Nanoseconds since the machine started.
    uint64_t NowNs() const;

    PlatformMutex& Mutex() { return mutex_; }

    // A number that grows with every call, across threads: puts what different parts of the machine
    // recorded (URBs, PnP events, registry calls) into the one order in which they happened, where
    // their times are equal.
    uint64_t NextSequence() { return sequence_.fetch_add(1) + 1; }

    // Blocks until `ready()` holds (checked under the lock) or the deadline passes. Returns whether
    // `ready()` held. Without a deadline the wait can only end through `ready()`. A wait that
    // `may_help` does the helper's work (SetHelper) in its own thread while there is any, instead
    // of sleeping while another thread is woken for it: only a wait that holds no lock of the
    // machine but this one, at a level where a DPC could run (a dispatcher wait of the kernel, an
    // application's wait for its I/O).
    bool Wait(std::unique_lock<PlatformMutex>& lock, const std::function<bool()>& ready,
              std::optional<uint64_t> deadline_ns, bool may_help = false);

    // Work that a waiting thread may do in its own time (the host controller's transfers, when
    // the machine runs them so): a hand-over from one thread to another and back costs a trip
    // through the scheduler on each side, several times the work of a transfer. HasWork is asked
    // under Mutex(); DoWork is called with the lock held, may release it meanwhile, and returns
    // with it held. The waiting thread counts as running while it works. In real time the helper
    // may also have work at a time (NextWorkAt, under Mutex()): a waiting thread that may help
    // sleeps no later than that, and is woken when it comes sooner.
    class Helper {
      public:
        virtual bool HasWork() = 0;
        virtual void DoWork(std::unique_lock<PlatformMutex>& lock) = 0;
        virtual std::optional<uint64_t> NextWorkAt() { return std::nullopt; }

      protected:
        ~Helper() = default;
    };
    // Under Mutex(); nullptr when nobody helps any more.
    void SetHelper(Helper* helper) { helper_ = helper; }
    // The threads of the machine outside any wait (helpers at work included). Under Mutex().
    int RunningLocked() const { return running_; }

    // Wakes the waiters whose condition now holds or whose time has come, to look again. Call
    // after changing state under Mutex().
    void NotifyAll();

    // The calling thread is busy for `ns` (a processor stall, the bus busy with a transaction): a
    // timed block of its own. Virtual time moves on once every other thread is blocked too.
    void Spend(uint64_t ns);

    // A thread held up by another outside the kernel's waits (a contended spin lock): it blocks as
    // a wait of the machine until `ready` holds, so that time can move while the holder stalls.
    // Whoever changes what `ready` reads calls NotifyContended(), which costs an atomic load when
    // nobody waits. Not under Mutex().
    void WaitContended(const std::function<bool()>& ready);
    void NotifyContended();

    // Work of the bus that is queued or under way (a URB for the host controller, an enumeration):
    // while any is outstanding the bus is not idle, which PnpManager::Settle() waits for. Time
    // needs no such count: the thread that runs the work holds it still. Call under Mutex().
    void AddRunnable() { ++runnable_; }
    void RemoveRunnable();
    int RunnableLocked() const { return runnable_; }

    // Threads of the machine. AddThread counts a thread as running before it exists (so that time
    // cannot move between its creation and its first step); the thread then calls AdoptThread as
    // its first act and RetireThread as its last. JoinThread does both halves for a thread that is
    // already running. Not under Mutex().
    void AddThread();
    void AdoptThread();
    void JoinThread() {
        AddThread();
        AdoptThread();
    }
    void RetireThread();
    // Whether the calling thread belongs to this clock's machine.
    bool CallerJoined() const;

  private:
    struct Waiter {
        const std::function<bool()>* ready;
        std::optional<uint64_t> deadline_ns;
        Parker* parker;  // the waiting thread sleeps on it
        // Real time: it may do the helper's timed work, and sleeps until `sleeps_until_ns` at the
        // latest (its deadline or the helper's next work, whichever comes first).
        bool helps_in_time = false;
        std::optional<uint64_t> sleeps_until_ns;
    };
    // Whether the helper's timed work comes before `waiter` would wake for it; under the lock.
    bool HelpDueSooner(const Waiter& waiter) const;

    // A parker for a wait that begins, and back when it ends; under the lock.
    Parker& TakeParker();
    void ReturnParker(Parker& parker) { idle_parkers_.push_back(&parker); }
    // Ends the wait of `parker`'s thread; a sleeping one is woken once the lock is given up.
    void Rouse(Parker& parker);
    // The threads NotifyAll readied are woken as the lock is given up (PlatformMutex::ReleaseHook).
    void Releasing() override;
    void Released() override;
    // Sleeps with the lock released until a NotifyAll wakes the caller or `until` comes, unless
    // the generation has moved past `seen`; returns false when `until` came first.
    bool Sleep(std::unique_lock<PlatformMutex>& lock, Parker& parker, uint64_t seen,
               std::optional<std::chrono::steady_clock::time_point> until);
    // Moves virtual time to the earliest deadline when nothing can run; call under the lock.
    void MaybeJump();
    // Whether no thread of the machine can ever run again; call under the lock.
    bool Deadlocked() const;
    // Stops the process when Deadlocked(); call under the lock.
    void AbortIfDeadlocked() const;
    // Watches for a change past `seen` with the lock released, until one comes or `until`;
    // returns whether one came. Virtual time only.
    bool Spin(std::unique_lock<PlatformMutex>& lock, uint64_t seen,
              std::chrono::steady_clock::time_point until) const;

    const bool real_time_;
    const std::chrono::steady_clock::time_point start_;
    PlatformMutex mutex_{"clock"};
    std::atomic<uint64_t> virtual_now_ns_{0};  // written under the mutex, read without it
    // Bumped by every NotifyAll, under the mutex; read without it by a waiter that spins.
    std::atomic<uint64_t> generation_{0};
    std::atomic<uint64_t> sequence_{0};
    int runnable_ = 0;
    int running_ = 0;                // threads of the machine outside Wait()
    std::atomic<int> contended_{0};  // threads in WaitContended()
    Helper* helper_ = nullptr;
    // The threads inside Wait(): time must not jump while the condition of one of them already
    // holds or its deadline has come (its thread is about to run, it has not been scheduled yet).
    std::vector<const Waiter*> waiters_;
    // What the threads of the machine sleep on. The clock owns them, as long as it lives: a wake-up
    // is sent once the lock is given up, and by then its wait may have ended (see parker.h).
    std::deque<Parker> parkers_;
    std::vector<Parker*> idle_parkers_;
    std::vector<Parker*> to_wake_;  // readied by NotifyAll, woken when the lock is given up
};

}  // namespace platform
