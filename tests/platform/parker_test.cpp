// A thread's sleep in the clock's waits: no wake-up is lost between the release of the lock and
// the sleep, a deadline ends the sleep, and a late wake-up system call from a waker of an earlier
// wait (the clock sends them once its lock is released) does not end a later one.
#include "platform/clock/parker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Parker, AWakeUpBeforeTheSleepEndsItAtOnce) {
    platform::Parker parker;
    parker.Arm();
    // The waker comes between the sleeper's release of the lock and its sleep.
    ASSERT_TRUE(parker.Unpark());
    parker.Wake();
    const auto start = steady_clock::now();
    EXPECT_TRUE(parker.Park(start + std::chrono::seconds(10)));
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
    // Nobody sleeps any more: the next waker has no system call to make.
    EXPECT_FALSE(parker.Unpark());
}

TEST(Parker, ASleeperIsWokenFromAnotherThread) {
    platform::Parker parker;
    std::mutex mutex;
    bool done = false;
    std::unique_lock lock(mutex);
    parker.Arm();
    std::thread waker([&] {
        std::this_thread::sleep_for(milliseconds(20));  // the sleeper is in the kernel by then
        std::unique_lock waker_lock(mutex);
        done = true;
        const bool sleeps = parker.Unpark();
        waker_lock.unlock();
        if (sleeps) parker.Wake();
    });
    lock.unlock();
    EXPECT_TRUE(parker.Park(std::nullopt));
    lock.lock();
    EXPECT_TRUE(done);
    lock.unlock();
    waker.join();
}

TEST(Parker, TheDeadlineEndsTheSleep) {
    platform::Parker parker;
    parker.Arm();
    const auto until = steady_clock::now() + milliseconds(20);
    EXPECT_FALSE(parker.Park(until));
    EXPECT_GE(steady_clock::now(), until);
}

TEST(Parker, ALateWakeUpCallOfAnEarlierWaitDoesNotEndTheNextOne) {
    platform::Parker parker;
    parker.Arm();
    ASSERT_TRUE(parker.Unpark());  // the earlier wait's waker, its system call still to come
    EXPECT_TRUE(parker.Park(std::nullopt));
    parker.Arm();  // the next wait
    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(5));
        parker.Wake();
    });
    const auto until = steady_clock::now() + milliseconds(40);
    EXPECT_FALSE(parker.Park(until));
    EXPECT_GE(steady_clock::now(), until);
    late.join();
}

}  // namespace
