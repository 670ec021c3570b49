// The platform's own locks, and the rule that goes with them: the platform never calls out of
// itself (a completion or dispatch routine, an observer, a device model) while it holds one.
//
// A call-out may come straight back into the platform (a completion routine sets an event, an
// observer reads the traffic, a device model detaches itself); under a platform lock that is a
// self-deadlock, or a lock order nobody planned. So every platform lock knows its owner, each thread
// counts the platform locks it holds, and every call-out site asks CheckCallOut() first.
//
// Usage:
//
//     platform::PlatformMutex mutex_{"bus traffic"};
//     { std::lock_guard lock(mutex_); ...state... }
//     platform::CheckCallOut("the traffic observer");   // fatal if this thread holds a lock
//     observer(record);
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace platform {

class PlatformMutex {
  public:
    explicit PlatformMutex(const char* name) : name_(name) {}
    PlatformMutex(const PlatformMutex&) = delete;
    PlatformMutex& operator=(const PlatformMutex&) = delete;

    // Fatal when the caller already holds it: that would wait for ever on itself.
    void lock();
    void unlock();
    bool try_lock();

    bool HeldByCaller() const;
    const char* Name() const { return name_; }

    // What the owner does each time it gives the lock up. The clock wakes the threads it readied
    // only then: woken while the lock is still taken, each would go straight back to sleep on it.
    class ReleaseHook {
      public:
        // Under the lock, just before it is given up: takes over what Released() will do.
        virtual void Releasing() = 0;
        // Right after, on the same thread, without the lock.
        virtual void Released() = 0;

      protected:
        ~ReleaseHook() = default;
    };
    // Before anybody takes the lock; the hook outlives it.
    void SetReleaseHook(ReleaseHook* hook) { hook_ = hook; }

  private:
    std::mutex mutex_;
    ReleaseHook* hook_ = nullptr;
    std::atomic<std::thread::id> owner_{};
    const char* const name_;
};

// Fatal when the calling thread holds a platform lock: it is about to call `call_out`.
void CheckCallOut(const char* call_out);

// One step of a short spin-wait: tells the processor the thread only waits (a pause on x86).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace platform
