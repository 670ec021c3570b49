// How a thread of the machine sleeps in one of the clock's waits, and how a waker gets it going.
//
// One word per waiting thread, and the operating system's futex on it. A condition variable would
// do, but the clock's waits pair it with the clock's own platform mutex, which takes
// std::condition_variable_any: a second mutex inside it that the sleeper and the waker both take
// at every hand-over, and with it two or three more system calls, and often one more trip through
// the scheduler. Here a wake-up is one atomic exchange, and a system call only when the thread
// really sleeps.
//
// The word changes only under the lock that guards what the sleeper waits for (Arm by the
// sleeper, Unpark by a waker), and in Park after the sleeper has released that lock. A wake-up
// between the release and the sleep is not lost: the word no longer says "parked", and the
// kernel's futex wait returns at once. The waker's system call (Wake) may come after it has
// released the lock too, even after the sleeper has returned and parked again: Park takes a
// wake-up that finds its word still "parked" for none, so the parker's memory must outlive every
// waker that may still call Wake (the clock owns its parkers for that).
//
// Usage:
//
//     // under the lock, the condition just found false
//     parker.Arm();
//     lock.unlock();
//     bool woken = parker.Park(deadline);   // false: the deadline came first
//     lock.lock();                           // then look at the condition again
//
//     // a waker, under the lock, having made the condition true
//     bool sleeps = parker.Unpark();
//     lock.unlock();
//     if (sleeps) parker.Wake();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace platform {

class Parker {
  public:
    Parker() = default;
    Parker(const Parker&) = delete;
    Parker& operator=(const Parker&) = delete;

    // The sleeper, under the lock: a wake-up from now on ends the next Park.
    void Arm() { state_.store(kParked, std::memory_order_relaxed); }

    // The sleeper, without the lock: sleeps until Unpark (since Arm) or `until` on the steady
    // clock. Returns false when `until` came first. It may also return early for no reason: the
    // caller looks at its condition again either way.
    bool Park(std::optional<std::chrono::steady_clock::time_point> until);

    // A waker, under the lock: ends the wait. Returns whether the thread sleeps in the kernel,
    // when Wake() must follow, best once the lock is released.
    bool Unpark();
    // The system call that gets a sleeping thread going.
    void Wake();

  private:
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kParked = 1;
    static constexpr uint32_t kWoken = 2;

    std::atomic<uint32_t> state_{kIdle};
};

}  // namespace platform
