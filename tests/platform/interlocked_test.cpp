// The interlocked operations of wdm.h: what each returns, and that they hold across threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wdm.h"

namespace {

TEST(Interlocked, EachReturnsWhatItIsPublishedToReturn) {
    LONG value = 5;
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);  // the old value
    EXPECT_EQ(value, 9);
    EXPECT_EQ(InterlockedIncrement(&value), 10);  // the new value
    EXPECT_EQ(InterlockedDecrement(&value), 9);

    struct Case {
        LONG held, exchange, comparand;
        LONG after;
    };
    // Exchange arguments before comparand, and the old value back either way.
    for (const Case& c : {Case{7, 1, 7, 1}, Case{7, 1, 0, 7}, Case{0, 0, 0, 0}}) {
        LONG target = c.held;
        EXPECT_EQ(InterlockedCompareExchange(&target, c.exchange, c.comparand), c.held);
        EXPECT_EQ(target, c.after);
    }

    UCHAR flag = 0;
    WriteUCharRelease(&flag, 1);
    EXPECT_EQ(ReadUCharAcquire(&flag), 1);
    WriteRelease(&value, -3);
    EXPECT_EQ(ReadAcquire(&value), -3);
}

TEST(Interlocked, CountsAndALockFromManyThreadsLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    LONG count = 0;
    LONG lock = 0;     // 0 free, 1 held: taken with CompareExchange, given back with Exchange
    long guarded = 0;  // a plain counter, touched only under the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                InterlockedIncrement(&count);
                InterlockedDecrement(&count);
                InterlockedIncrement(&count);
                while (InterlockedCompareExchange(&lock, 1, 0) != 0) std::this_thread::yield();
                ++guarded;
                InterlockedExchange(&lock, 0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(ReadAcquire(&count), kThreads * kRounds);
    EXPECT_EQ(guarded, kThreads * kRounds);
}

// A release write publishes what was written before it to the thread whose acquire read sees it.
TEST(Interlocked, AReleasedFlagPublishesWhatCameBefore) {
    ULONG payload = 0;
    UCHAR ready = 0;
    std::thread writer([&] {
        payload = 0xC0FFEE;
        WriteUCharRelease(&ready, 1);
    });
    while (ReadUCharAcquire(&ready) == 0) std::this_thread::yield();
    EXPECT_EQ(payload, 0xC0FFEEu);
    writer.join();
}

}  // namespace
