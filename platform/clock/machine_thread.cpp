/*
 * Runs a body on its own thread, or enlists the calling thread for a scope, as one the clock
 * counts. The new thread adopts itself, runs the body, sets finished_ under the clock's mutex and
 * retires, in that order.
 */
#include "platform/clock/machine_thread.h"

#include <mutex>

#include "platform/clock/clock.h"
#include "platform/kernel/kernel_mutex.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"

namespace platform {

namespace {

// Nobody could ever acquire what a thread leaving the machine still holds.
void ReportMutexesStillHeld() {
    if (KernelMutexAcquisitions() > 0) {
        Machine::Current().GetVerifier().Report(
            "a thread of the machine ended holding a kernel mutex");
    }
}

}  // namespace

MachineThread::MachineThread(Clock& clock, std::function<void()> body) : clock_(clock) {
    clock_.AddThread();
    thread_ = std::thread([this, body = std::move(body)] {
        clock_.AdoptThread();
        body();
        ReportMutexesStillHeld();
        {
            // The block releases the mutex before RetireThread, which must not be called under it.
            std::lock_guard lock(clock_.Mutex());
            finished_ = true;
        }
        clock_.RetireThread();
    });
}

MachineThread::~MachineThread() {
    if (thread_.joinable()) Join();
}

void MachineThread::Join() {
    {
        std::unique_lock lock(clock_.Mutex());
        // Blocking straight in thread_.join() would leave a caller of the machine counted as
        // running, so virtual time could never reach a deadline the body waits for.
        clock_.Wait(
            lock, [&] { return finished_; }, std::nullopt);
    }
    thread_.join();
}

MachineThreadScope::MachineThreadScope(Clock& clock) : clock_(clock) {
    clock_.JoinThread();
}

MachineThreadScope::~MachineThreadScope() {
    ReportMutexesStillHeld();
    clock_.RetireThread();
}

}  // namespace platform
