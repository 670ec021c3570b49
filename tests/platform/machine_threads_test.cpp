// Time with many threads: virtual time moves only when every thread of the machine is blocked, a
// stall blocks only its own thread, a thread outside the machine is a finding, and a machine whose
// threads all wait for ever is reported at once instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ntddk.h"
#include "platform/clock/clock.h"
#include "platform/kernel/platform_mutex.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"

namespace {

LARGE_INTEGER Relative(uint64_t ms) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    return timeout;
}

// The event is set by a thread that first spends wall time outside the platform (computing, or
// between two calls): its work takes no virtual time, so a one-second wait sees it in time.
TEST(MachineThreads, ARunningThreadHoldsTimeStill) {
    platform::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    platform::MachineThread setter(machine.GetClock(), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER second = Relative(1000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &second), STATUS_SUCCESS);
    EXPECT_EQ(machine.GetClock().NowNs(), 0u);
    setter.Join();
}

TEST(MachineThreads, StallsOnTwoThreadsOverlap) {
    platform::Machine machine;
    {
        platform::MachineThread first(machine.GetClock(),
                                      [] { KeStallExecutionProcessor(10'000); });
        platform::MachineThread second(machine.GetClock(),
                                       [] { KeStallExecutionProcessor(10'000); });
    }
    EXPECT_EQ(machine.GetClock().NowNs(), 10'000'000u);
    KeStallExecutionProcessor(5'000);  // one thread alone spends its own time
    EXPECT_EQ(machine.GetClock().NowNs(), 15'000'000u);
}

// A stall under a spin lock, with another thread spinning for it: the spinner waits as a thread
// of the machine, so the stall ends and both get through.
TEST(MachineThreads, AStallUnderASpinLockEndsWhileAnotherThreadWaitsForTheLock) {
    platform::Machine machine;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    bool got_it = false;
    platform::MachineThread waiter(machine.GetClock(), [&] {
        KIRQL inner;
        KeAcquireSpinLock(&lock, &inner);
        got_it = true;
        KeReleaseSpinLock(&lock, inner);
    });
    KeStallExecutionProcessor(10);
    KeReleaseSpinLock(&lock, irql);
    waiter.Join();
    EXPECT_TRUE(got_it);
    EXPECT_EQ(machine.GetClock().NowNs(), 10'000u);
}

// Timed waits on several threads end in the order of their deadlines, each at its own time.
TEST(MachineThreads, TimedWaitsOnSeveralThreadsEndAtTheirOwnDeadlines) {
    platform::Machine machine;
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    uint64_t ended[3] = {};
    {
        platform::MachineThread a(machine.GetClock(), [&] {
            LARGE_INTEGER t = Relative(30);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
            ended[0] = machine.GetClock().NowNs();
        });
        platform::MachineThread b(machine.GetClock(), [&] {
            LARGE_INTEGER t = Relative(10);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
            KeStallExecutionProcessor(5'000);
            ended[1] = machine.GetClock().NowNs();
        });
        platform::MachineThread c(machine.GetClock(), [&] {
            LARGE_INTEGER t = Relative(20);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
            ended[2] = machine.GetClock().NowNs();
        });
    }
    EXPECT_EQ(ended[0], 30'000'000u);
    EXPECT_EQ(ended[1], 15'000'000u);
    EXPECT_EQ(ended[2], 20'000'000u);
}

TEST(MachineThreads, AThreadThatNeverJoinedIsAFinding) {
    platform::Machine machine;
    std::thread stranger(
        [] { ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, MakePoolTag("Test"))); });
    stranger.join();
    std::vector<std::string> findings = machine.GetVerifier().Violations();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].find("has not joined the machine"), std::string::npos);
    machine.GetVerifier().Clear();

    // The same work from a joined thread is in order.
    std::thread member([&] {
        platform::MachineThreadScope scope(machine.GetClock());
        ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, MakePoolTag("Test")));
    });
    member.join();
    EXPECT_TRUE(machine.ShutDown().empty());
}

// A waiter sleeps until its turn: when the last running thread leaves the machine without waiting,
// it is that thread that moves time on for the others.
TEST(MachineThreads, TheLastThreadToLeaveMovesTimeForTheWaiters) {
    platform::Machine machine;
    std::atomic<bool> waiting = false;
    std::thread member([&] {
        platform::MachineThreadScope scope(machine.GetClock());
        while (!waiting.load()) std::this_thread::yield();  // time stands still while it runs
    });
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::thread signal([&] {
        // Not a thread of the machine: it only says that the main thread is about to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        waiting = true;
    });
    LARGE_INTEGER timeout = Relative(10);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    EXPECT_EQ(machine.GetClock().NowNs(), 10'000'000u);
    member.join();
    signal.join();
}

TEST(MachineThreadsDeathTest, EveryThreadWaitingForEverIsReportedAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            platform::Machine machine;
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "machine deadlock");
}

TEST(PlatformLocksDeathTest, ACallOutUnderAPlatformLockIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform::PlatformMutex mutex("test state");
    EXPECT_DEATH(
        {
            std::lock_guard lock(mutex);
            platform::CheckCallOut("a completion routine");
        },
        "calls out to a completion routine while it holds its lock 'test state'");
    EXPECT_DEATH(
        {
            std::lock_guard lock(mutex);
            mutex.lock();
        },
        "acquired again by the thread that holds it");
}

}  // namespace
