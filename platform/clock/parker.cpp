/*
 * Puts a thread to sleep on one atomic word through the Linux futex and wakes it. Park sleeps
 * while the word says kParked, Unpark swaps in kWoken, and Wake makes the system call.
 */
#include "platform/clock/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the futex is the atomic word itself");
// The futex's absolute timeouts are on CLOCK_MONOTONIC, the steady clock's own.
static_assert(std::chrono::steady_clock::is_steady);

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value,
                   timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

bool Parker::Park(std::optional<std::chrono::steady_clock::time_point> until) {
    timespec deadline{};
    if (until) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
        // 2'500'000'000 ns becomes 2 s and 500'000'000 ns.
        deadline.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    bool woken = true;
    // A signal or a stray wake-up leaves the word at kParked and sleeps again; the deadline is
    // absolute, so retries don't extend it.
    while (state_.load(std::memory_order_acquire) == kParked) {
        if (Futex(&state_, FUTEX_WAIT_BITSET, kParked, until ? &deadline : nullptr) == -1 &&
            errno == ETIMEDOUT) {
            // An Unpark that races with the timeout still counts as a wake-up.
            woken = state_.load(std::memory_order_acquire) != kParked;
            break;
        }
    }
    // A waker that comes after this sees no sleeper and makes no system call.
    state_.store(kIdle, std::memory_order_relaxed);
    return woken;
}

bool Parker::Unpark() {
    // A second Unpark finds kWoken and returns false, so one wait asks for one Wake at most.
    return state_.exchange(kWoken, std::memory_order_release) == kParked;
}

void Parker::Wake() {
    Futex(&state_, FUTEX_WAKE, 1, nullptr);
}

}  // namespace platform
