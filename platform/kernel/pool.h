// Non-paged and paged pool with tags, per-tag accounting and simulated low-resource failures.
//
// Usage (tests):
//
//     pool.FailAllocation(3);            // the third allocation from now fails
//     ... run the scenario ...
//     EXPECT_EQ(pool.OutstandingBytes(MakePoolTag("MODB")), 0u);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ntddk.h"
#include "platform/kernel/platform_mutex.h"

namespace platform {

class Verifier;

class Pool {
  public:
    explicit Pool(Verifier& verifier) : verifier_(verifier) {}
    ~Pool();

    void* Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag);
    // `tag` 0 means "any" (ExFreePool).
    void Free(void* block, ULONG tag);

    // Low-resource simulation. FailAllocation(n): the n-th allocation from now fails (n >= 1).
    // FailRandomly(p, seed): every allocation fails with probability p. Both off with Reset().
    void FailAllocation(uint64_t nth);
    void FailRandomly(double probability, uint32_t seed);
    void ResetFailures();

    // What each allocation attempted while recording asked for, in order (from the last
    // RecordAttempts(true) on): what tells the allocations of a scenario apart, for a sweep that
    // fails them in turn.
    struct Attempt {
        ULONG tag;
        SIZE_T bytes;
    };
    void RecordAttempts(bool on);
    std::vector<Attempt> RecordedAttempts() const;

    uint64_t AllocationCount() const;  // allocations attempted so far
    uint64_t AllocationCount(ULONG tag) const;  // those with `tag`
    uint64_t FailedCount() const;
    uint64_t OutstandingBlocks() const;
    uint64_t OutstandingBlocks(ULONG tag) const;
    uint64_t OutstandingBytes(ULONG tag) const;
    // One line per outstanding block: tag, size, sequence number.
    std::string DescribeOutstanding() const;

    static std::string TagText(ULONG tag);

  private:
    struct Block {
        SIZE_T bytes;
        ULONG tag;
        uint64_t sequence;
        bool paged;
    };
    bool ShouldFail();  // under mutex_

    Verifier& verifier_;
    mutable PlatformMutex mutex_{"pool"};
    std::unordered_map<void*, Block> blocks_;
    uint64_t attempts_ = 0;
    std::unordered_map<ULONG, uint64_t> attempts_by_tag_;
    uint64_t failed_ = 0;
    uint64_t fail_at_ = 0;  // attempt number that fails, 0 = none
    double fail_probability_ = 0;
    bool recording_ = false;
    std::vector<Attempt> recorded_;
    std::mt19937 random_;
};

}  // namespace platform
