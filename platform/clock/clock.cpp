#include "platform/clock/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/kernel/verifier.h"

namespace platform {

namespace {

// An untimed wait that sees no change at all for this long is a hang of the machine, not slowness:
// report it instead of letting a test run until its time limit.
constexpr auto kHangReport = std::chrono::seconds(60);

// How long a wait watches for changes, in all, before it sleeps (see Clock::Spin).
constexpr auto kSpinFor = std::chrono::microseconds(40);

// The clock whose machine the calling thread belongs to.
thread_local const Clock* joined_clock = nullptr;

// The parkers this thread wakes once it has given up the clock's lock (between Releasing and
// Released); kept from one release to the next so that a wake-up costs no allocation.
thread_local std::vector<Parker*> waking;

}  // namespace

Clock::Clock(bool real_time) : real_time_(real_time), start_(std::chrono::steady_clock::now()) {
    mutex_.SetReleaseHook(this);
}

Parker& Clock::TakeParker() {
    if (idle_parkers_.empty()) return parkers_.emplace_back();
    Parker* parker = idle_parkers_.back();
    idle_parkers_.pop_back();
    return *parker;
}

void Clock::Rouse(Parker& parker) {
    if (parker.Unpark()) to_wake_.push_back(&parker);
}

void Clock::Releasing() {
    if (!to_wake_.empty()) waking.swap(to_wake_);
}

void Clock::Released() {
    for (Parker* parker : waking) parker->Wake();
    waking.clear();
}

uint64_t Clock::NowNs() const {
    if (real_time_) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start_)
                                         .count());
    }
    return virtual_now_ns_.load(std::memory_order_acquire);
}

void Clock::NotifyAll() {
    ++generation_;
    // A waiter whose condition does not hold and whose time has not come would only go back to
    // sleep: leave it be (a streaming machine notifies for every transfer, and waking every waiter
    // each time costs more than the transfer). Every change that could end a wait comes through
    // here; a real-time deadline ends its wait by itself.
    const uint64_t now = real_time_ ? 0 : virtual_now_ns_.load(std::memory_order_relaxed);
    for (const Waiter* waiter : waiters_) {
        if ((waiter->deadline_ns && *waiter->deadline_ns <= now) || (*waiter->ready)() ||
            HelpDueSooner(*waiter)) {
            Rouse(*waiter->parker);
        }
    }
}

bool Clock::HelpDueSooner(const Waiter& waiter) const {
    if (!waiter.helps_in_time || helper_ == nullptr) return false;
    const std::optional<uint64_t> at = helper_->NextWorkAt();
    if (!at || (waiter.sleeps_until_ns && *at >= *waiter.sleeps_until_ns)) return false;
    // Work due already waits for the helper to be free (it is at work on another thread).
    return *at > NowNs() || helper_->HasWork();
}

void Clock::RemoveRunnable() {
    if (--runnable_ == 0) NotifyAll();
}

void Clock::AddThread() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void Clock::AdoptThread() {
    if (joined_clock != nullptr) {
        Verifier::BugCheck("a thread joined a machine while it still belongs to one");
    }
    joined_clock = this;
}

void Clock::RetireThread() {
    if (joined_clock != this) Verifier::BugCheck("a thread left a machine it never joined");
    joined_clock = nullptr;
    std::lock_guard lock(mutex_);
    --running_;
    NotifyAll();
    // The waiters sleep until their turn: the last thread to stop running moves time for them.
    MaybeJump();
    AbortIfDeadlocked();
}

bool Clock::CallerJoined() const {
    return joined_clock == this;
}

void Clock::MaybeJump() {
    if (real_time_ || running_ != 0) return;
    const uint64_t now = virtual_now_ns_.load(std::memory_order_relaxed);
    std::optional<uint64_t> next;
    for (const Waiter* waiter : waiters_) {
        // Its thread is about to run: time stays. A condition may hold only because nothing runs
        // any more (the host controller's, when waiting threads run its transfers), with nobody
        // left to notify it: wake it here.
        if ((*waiter->ready)()) {
            Rouse(*waiter->parker);
            return;
        }
        if (!waiter->deadline_ns) continue;
        if (*waiter->deadline_ns <= now) return;
        if (!next || *waiter->deadline_ns < *next) next = waiter->deadline_ns;
    }
    if (next) {
        virtual_now_ns_.store(*next, std::memory_order_release);
        NotifyAll();
    }
}

bool Clock::Deadlocked() const {
    // Every thread of the machine is blocked, no wait has a deadline and none can end: nothing but
    // a thread outside the machine could change that, and such a thread has been reported.
    if (real_time_ || running_ != 0 || waiters_.empty()) return false;
    for (const Waiter* waiter : waiters_) {
        if (waiter->deadline_ns || (*waiter->ready)()) return false;
    }
    return true;
}

void Clock::AbortIfDeadlocked() const {
    if (!Deadlocked()) return;
    std::fprintf(stderr,
                 "machine deadlock: every thread of the machine waits, none for a time, and no "
                 "wait can end (virtual time %llu ns)\n",
                 static_cast<unsigned long long>(NowNs()));
    std::abort();
}

bool Clock::Wait(std::unique_lock<PlatformMutex>& lock, const std::function<bool()>& ready,
                 std::optional<uint64_t> deadline_ns, bool may_help) {
    Parker& parker = TakeParker();
    Waiter self{&ready, deadline_ns, &parker};
    waiters_.push_back(&self);
    // Only a thread of the machine holds time still while it runs; one that never joined has been
    // reported and is not counted either way.
    const bool counted = CallerJoined();
    self.helps_in_time = real_time_ && may_help && counted;
    if (counted) --running_;
    bool satisfied = false;
    std::optional<std::chrono::steady_clock::time_point> spin_until;
    for (;;) {
        if (ready()) {
            satisfied = true;
            break;
        }
        if (deadline_ns && NowNs() >= *deadline_ns) break;
        if (may_help && counted && helper_ != nullptr && helper_->HasWork()) {
            // Out of the waiters and running while it works: time stays until the work blocks
            // (the bus busy with a transaction is a wait of its own), and nobody counts on this
            // thread's condition meanwhile.
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
            ++running_;
            helper_->DoWork(lock);
            --running_;
            waiters_.push_back(&self);
            continue;
        }
        uint64_t seen = generation_;
        if (real_time_) {
            // Whoever may help sleeps no later than the helper's next timed work, and does it
            // then, as a DPC runs on the processor a waiting thread gives up: its thread's
            // wake-up is then the only one that work costs.
            self.sleeps_until_ns = deadline_ns;
            if (self.helps_in_time && helper_ != nullptr) {
                // Work due already waits for the helper to be free: a NotifyAll says when.
                const std::optional<uint64_t> at = helper_->NextWorkAt();
                if (at && *at > NowNs() && (!deadline_ns || *at < *deadline_ns)) {
                    self.sleeps_until_ns = at;
                }
            }
            std::optional<std::chrono::steady_clock::time_point> until;
            if (self.sleeps_until_ns)
                until = start_ + std::chrono::nanoseconds(*self.sleeps_until_ns);
            Sleep(lock, parker, seen, until);
            continue;
        }
        MaybeJump();
        if (generation_ != seen) continue;  // time moved: look again before sleeping
        AbortIfDeadlocked();
        if (!spin_until) spin_until = std::chrono::steady_clock::now() + kSpinFor;
        if (Spin(lock, seen, *spin_until)) continue;
        if (!Sleep(lock, parker, seen, std::chrono::steady_clock::now() + kHangReport) &&
            generation_ == seen && running_ == 0) {
            // A thread of the machine may compute for as long as it likes (a sanitizer run, a
            // debugger stop); only a machine with none running and nothing changing is hung.
            std::fprintf(stderr,
                         "machine hang: a thread has waited %lld s of wall time with nothing able "
                         "to wake it (virtual time %llu ns, runnable %d)\n",
                         static_cast<long long>(kHangReport.count()),
                         static_cast<unsigned long long>(NowNs()), runnable_);
            std::abort();
        }
    }
    if (counted) ++running_;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    ReturnParker(parker);
    // Whoever waited on the same deadline set may now be allowed to move time. Real time moves by
    // itself, and no condition there reads who waits.
    if (!real_time_) NotifyAll();
    return satisfied;
}

bool Clock::Sleep(std::unique_lock<PlatformMutex>& lock, Parker& parker, uint64_t seen,
                  std::optional<std::chrono::steady_clock::time_point> until) {
    if (generation_ != seen) return true;
    parker.Arm();
    lock.unlock();
    const bool woken = parker.Park(until);
    lock.lock();
    return woken;
}

// Virtual time only moves once every thread of the machine waits, so a thread that waits here is
// waiting for another one that runs: nearly always a hand-over of a few microseconds (a URB to the
// host controller, its completion back to the thread that sent it). Sleeping in the kernel and
// being woken costs a system call on each side and a trip through the scheduler, several times the
// work itself; so the waiter first watches the generation for a little while, yielding its
// processor to whoever else wants it, and sleeps only when nothing came. The while
// is one budget for the whole wait, not for each change: a thread that waits for long (a worker
// with nothing to do, a watchdog) would otherwise watch the whole time the machine is busy, since
// every hand-over of the others changes the generation, and take a turn at every hand-over. The
// waiter counts as blocked all the while: time can move, and nothing it watches is read under a
// lock it does not hold. Real-time waits never spin: pacing like hardware means sleeping like it.
bool Clock::Spin(std::unique_lock<PlatformMutex>& lock, uint64_t seen,
                 std::chrono::steady_clock::time_point until) const {
    if (std::chrono::steady_clock::now() >= until) return false;
    lock.unlock();
    bool changed = false;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (generation_.load(std::memory_order_acquire) != seen) {
                changed = true;
                break;
            }
            CpuRelax();
        }
        if (changed || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::yield();
    }
    lock.lock();
    return changed || generation_.load(std::memory_order_relaxed) != seen;
}

void Clock::WaitContended(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    contended_.fetch_add(1);
    Wait(lock, ready, std::nullopt);
    contended_.fetch_sub(1);
}

void Clock::NotifyContended() {
    if (contended_.load() == 0) return;
    std::lock_guard lock(mutex_);
    NotifyAll();
}

void Clock::Spend(uint64_t ns) {
    if (ns == 0) return;
    if (real_time_) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        return;
    }
    std::unique_lock lock(mutex_);
    Wait(
        lock, [] { return false; }, NowNs() + ns);
}

}  // namespace platform
