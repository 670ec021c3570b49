#include "platform/clock/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform {

namespace {

// An untimed wait that sees no change at all for this long is a hang of the machine, not slowness:
// report it instead of letting a test run until its time limit.
constexpr auto kHangReport = std::chrono::seconds(60);

}  // namespace

Clock::Clock(bool real_time) : real_time_(real_time), start_(std::chrono::steady_clock::now()) {}

uint64_t Clock::NowNs() const {
    if (real_time_) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start_)
                                         .count());
    }
    return __atomic_load_n(&virtual_now_ns_, __ATOMIC_ACQUIRE);
}

void Clock::NotifyAll() {
    ++generation_;
    changed_.notify_all();
}

void Clock::RemoveRunnable() {
    if (--runnable_ == 0) NotifyAll();
}

void Clock::MaybeJump() {
    if (real_time_ || runnable_ != 0 || deadlines_.empty()) return;
    for (const std::function<bool()>* ready : waiters_) {
        if ((*ready)()) return;
    }
    uint64_t next = *deadlines_.begin();
    if (next > virtual_now_ns_) {
        __atomic_store_n(&virtual_now_ns_, next, __ATOMIC_RELEASE);
        NotifyAll();
    }
}

bool Clock::Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                 std::optional<uint64_t> deadline_ns) {
    std::optional<Token> token;
    if (deadline_ns) token = deadlines_.insert(*deadline_ns);
    waiters_.push_back(&ready);
    bool satisfied = false;
    for (;;) {
        if (ready()) {
            satisfied = true;
            break;
        }
        if (deadline_ns && NowNs() >= *deadline_ns) break;
        if (real_time_) {
            if (deadline_ns) {
                changed_.wait_until(lock, start_ + std::chrono::nanoseconds(*deadline_ns));
            } else {
                changed_.wait(lock);
            }
            continue;
        }
        uint64_t seen = generation_;
        MaybeJump();
        if (generation_ != seen) continue;  // time moved: look again before sleeping
        if (!changed_.wait_for(lock, kHangReport, [&] { return generation_ != seen; })) {
            std::fprintf(
                stderr,
                "machine hang: a thread has waited %lld s of wall time with nothing able to "
                "wake it (virtual time %llu ns, runnable %d)\n",
                static_cast<long long>(kHangReport.count()),
                static_cast<unsigned long long>(virtual_now_ns_), runnable_);
            std::abort();
        }
    }
    if (token) deadlines_.erase(*token);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &ready));
    // Whoever waited on the same deadline set may now be allowed to move time.
    NotifyAll();
    return satisfied;
}

void Clock::Spend(uint64_t ns) {
    if (ns == 0) return;
    if (real_time_) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        return;
    }
    std::lock_guard lock(mutex_);
    __atomic_store_n(&virtual_now_ns_, virtual_now_ns_ + ns, __ATOMIC_RELEASE);
    NotifyAll();
}

}  // namespace platform
