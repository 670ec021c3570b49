// Kernel mutexes (KMUTEX): one owner at a time, recursive for the owner, waited for as a wait of
// the machine (so the holder's stalls end while others wait), and the misuses the verifier names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ntddk.h"
#include "platform/clock/clock.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"

namespace {

constexpr uint64_t MS_NS = 1'000'000;

LARGE_INTEGER Relative(uint64_t ms) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    return timeout;
}

NTSTATUS Acquire(KMUTEX& mutex, LARGE_INTEGER* timeout = nullptr) {
    return KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, timeout);
}

// The holder stalls with the mutex while a second thread waits for it: the stall ends in virtual
// time, the waiter gets the mutex at the release, and a timed wait for a held mutex times out.
TEST(KernelMutex, ContendedOnTwoThreadsOfTheMachine) {
    platform::Machine machine;
    platform::Clock& clock = machine.GetClock();
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KEVENT worker_has_it;
    KeInitializeEvent(&worker_has_it, NotificationEvent, FALSE);

    ASSERT_EQ(Acquire(mutex), STATUS_SUCCESS);
    uint64_t worker_acquired_at = 0;
    platform::MachineThread worker(clock, [&] {
        EXPECT_EQ(Acquire(mutex), STATUS_SUCCESS);
        worker_acquired_at = clock.NowNs();
        KeSetEvent(&worker_has_it, IO_NO_INCREMENT, FALSE);
        KeStallExecutionProcessor(5'000);
        KeReleaseMutex(&mutex, FALSE);
    });
    KeStallExecutionProcessor(10'000);
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    KeWaitForSingleObject(&worker_has_it, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(worker_acquired_at, 10 * MS_NS);

    LARGE_INTEGER short_wait = Relative(2);
    EXPECT_EQ(Acquire(mutex, &short_wait), STATUS_TIMEOUT);
    EXPECT_EQ(clock.NowNs(), 12 * MS_NS);
    EXPECT_EQ(Acquire(mutex), STATUS_SUCCESS);
    EXPECT_EQ(clock.NowNs(), 15 * MS_NS);
    KeReleaseMutex(&mutex, FALSE);
    worker.Join();
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_TRUE(machine.ShutDown().empty());
}

// The owner may take it again; it stays the owner's until every acquisition is released.
TEST(KernelMutex, TheOwnerMayAcquireAgain) {
    platform::Machine machine;
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(Acquire(mutex), STATUS_SUCCESS);
    LARGE_INTEGER poll = Relative(0);
    ASSERT_EQ(Acquire(mutex, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    auto other_thread_gets_it = [&] {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        platform::MachineThread other(machine.GetClock(), [&] {
            LARGE_INTEGER wait = Relative(1);
            status = Acquire(mutex, &wait);
            if (status == STATUS_SUCCESS) KeReleaseMutex(&mutex, FALSE);
        });
        other.Join();
        return status == STATUS_SUCCESS;
    };
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_FALSE(other_thread_gets_it());
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_TRUE(other_thread_gets_it());
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_TRUE(machine.ShutDown().empty());
}

// A release hands the mutex to the longest waiter: a thread that releases and asks again at once
// queues behind those already waiting instead of taking it back from them.
TEST(KernelMutex, AReleaseHandsItToTheLongestWaiter) {
    platform::Machine machine;
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    std::string order;
    auto take_turn = [&](char name) {
        return [&, name] {
            Acquire(mutex);
            order += name;
            KeStallExecutionProcessor(1'000);
            KeReleaseMutex(&mutex, FALSE);
        };
    };
    ASSERT_EQ(Acquire(mutex), STATUS_SUCCESS);
    platform::MachineThread first(machine.GetClock(), take_turn('a'));
    KeStallExecutionProcessor(1'000);  // the first waits before the second comes
    platform::MachineThread second(machine.GetClock(), take_turn('b'));
    KeStallExecutionProcessor(1'000);
    KeReleaseMutex(&mutex, FALSE);
    LARGE_INTEGER poll = Relative(0);
    EXPECT_EQ(Acquire(mutex, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(Acquire(mutex), STATUS_SUCCESS);
    order += 'm';
    EXPECT_EQ(machine.GetClock().NowNs(), 4 * MS_NS);
    KeReleaseMutex(&mutex, FALSE);
    first.Join();
    second.Join();
    EXPECT_EQ(order, "abm");
    EXPECT_TRUE(machine.ShutDown().empty());
}

struct Misuse {
    const char* name;
    std::function<void(platform::Machine&, KMUTEX&)> run;
    const char* finding;
};

TEST(KernelMutex, MisusesAreFindings) {
    const Misuse cases[] = {
        {"released by a thread that does not own it",
         [](platform::Machine& machine, KMUTEX& mutex) {
             Acquire(mutex);
             platform::MachineThread other(machine.GetClock(),
                                           [&] { KeReleaseMutex(&mutex, FALSE); });
             other.Join();
             // Still the owner's: its own release is in order.
             EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
         },
         "KeReleaseMutex by a thread that does not own the mutex"},
        {"released while nobody owns it",
         [](platform::Machine&, KMUTEX& mutex) { KeReleaseMutex(&mutex, FALSE); },
         "KeReleaseMutex of a mutex that nobody owns"},
        {"held by a thread of the machine that ends",
         [](platform::Machine& machine, KMUTEX& mutex) {
             platform::MachineThread other(machine.GetClock(), [&] { Acquire(mutex); });
             other.Join();
         },
         "a thread of the machine ended holding a kernel mutex"},
        {"held by a joined thread that leaves the machine",
         [](platform::Machine& machine, KMUTEX& mutex) {
             std::thread member([&] {
                 platform::MachineThreadScope scope(machine.GetClock());
                 Acquire(mutex);
             });
             member.join();
         },
         "a thread of the machine ended holding a kernel mutex"},
    };
    for (const Misuse& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Machine machine;
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        c.run(machine, mutex);
        const std::vector<std::string> findings = machine.GetVerifier().Violations();
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_NE(findings[0].find(c.finding), std::string::npos) << findings[0];
        machine.GetVerifier().Clear();
    }
}

}  // namespace
