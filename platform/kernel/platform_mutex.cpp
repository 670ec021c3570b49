#include "platform/kernel/platform_mutex.h"

#include <string>

#include "platform/kernel/verifier.h"

namespace platform {

namespace {
// The platform locks this thread holds, innermost last (names for the report).
constexpr int kMaxNested = 8;
thread_local const char* held[kMaxNested];
thread_local int held_count = 0;

// The platform's locks guard a few lines each, and the clock's is taken by every thread of the
// machine at every wait and wake. A thread that finds one taken tries again this many times (a few
// microseconds) before it sleeps in the kernel: the holder is nearly always about to let go, and a
// sleep and a wake cost far more than the wait. A tune's wall time fell by a third, and a paced
// stream's processor time by about as much.
constexpr int kSpinTries = 200;
}  // namespace

void PlatformMutex::lock() {
    if (HeldByCaller()) {
        Verifier::BugCheck(std::string("platform lock '") + name_ +
                           "' acquired again by the thread that holds it");
    }
    bool taken = false;
    for (int tries = 0; tries < kSpinTries && !(taken = mutex_.try_lock()); ++tries) CpuRelax();
    if (!taken) mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (held_count < kMaxNested) held[held_count] = name_;
    ++held_count;
}

bool PlatformMutex::try_lock() {
    if (HeldByCaller() || !mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (held_count < kMaxNested) held[held_count] = name_;
    ++held_count;
    return true;
}

void PlatformMutex::unlock() {
    if (!HeldByCaller()) {
        Verifier::BugCheck(std::string("platform lock '") + name_ +
                           "' released by a thread that does not hold it");
    }
    if (hook_ != nullptr) hook_->Releasing();
    --held_count;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
    if (hook_ != nullptr) hook_->Released();
}

bool PlatformMutex::HeldByCaller() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void CheckCallOut(const char* call_out) {
    if (held_count == 0) return;
    std::string locks;
    for (int i = 0; i < held_count && i < kMaxNested; ++i) {
        locks += (i == 0 ? "'" : ", '") + std::string(held[i]) + "'";
    }
    Verifier::BugCheck(std::string("the platform calls out to ") + call_out +
                       " while it holds its lock " + locks);
}

}  // namespace platform
