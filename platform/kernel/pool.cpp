/*
 * Serves pool allocations from the C heap and keeps a table of live blocks, so that misuse, leaks
 * and a driver's handling of failed allocations can be tested. Allocate numbers each attempt, asks
 * ShouldFail whether to refuse it, and records the block it hands out; Free looks the block up
 * there and drops it. The failure settings, counters and table share one mutex. Verifier reports
 * are made with that mutex released.
 */
#include "platform/kernel/pool.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/kernel/verifier.h"

namespace platform {

namespace {
// Fresh pool is not zeroed on the real system: fill it, so that a driver reading memory it never
// wrote sees nonsense rather than a lucky zero.
constexpr unsigned char kFreshFill = 0xA5;
}  // namespace

Pool::~Pool() {
    for (auto& [block, info] : blocks_) std::free(block);
}

// The lowest byte comes first: 0x64636261 gives "abcd". Bytes outside printable ASCII become '?'.
std::string Pool::TagText(ULONG tag) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// Call with mutex_ held. The planned failure fires once and then disarms itself; the random one
// draws a number only while its probability is above zero.
bool Pool::ShouldFail() {
    ++attempts_;
    if (fail_at_ != 0 && attempts_ == fail_at_) {
        fail_at_ = 0;
        return true;
    }
    if (fail_probability_ > 0) {
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        return coin(random_) < fail_probability_;
    }
    return false;
}

void* Pool::Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL || (type == PagedPool && irql > APC_LEVEL)) {
        verifier_.Report("pool allocation of " + std::to_string(bytes) + " bytes (tag '" +
                         TagText(tag) + "') at IRQL " + std::to_string(irql));
    }
    if (bytes == 0) {
        // Windows hands out a block for it, and the driver that asked has a length computed wrong.
        verifier_.Report("pool allocation of 0 bytes (tag '" + TagText(tag) + "')");
    }
    // Taken only after the reports above, so the verifier is never called under the lock.
    std::lock_guard lock(mutex_);
    ++attempts_by_tag_[tag];
    if (recording_) recorded_.push_back({tag, bytes});
    // ShouldFail runs first, so a zero-byte request also counts as an attempt and can use up a
    // planned failure, though it is left out of failed_.
    if (ShouldFail() || bytes == 0) {
        if (bytes != 0) ++failed_;
        return nullptr;
    }
    void* block = std::malloc(bytes);
    if (block == nullptr) return nullptr;
    std::memset(block, kFreshFill, bytes);
    // The attempt number is unique per block and later gives DescribeOutstanding its order.
    blocks_.emplace(block, Block{bytes, tag, attempts_, type == PagedPool});
    return block;
}

void Pool::Free(void* block, ULONG tag) {
    if (block == nullptr) Verifier::BugCheck("ExFreePool of a NULL block");
    std::unique_lock lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end())
        Verifier::BugCheck("free of a block that is not pool (or freed twice)");
    if (it->second.paged && KeGetCurrentIrql() > APC_LEVEL) {
        std::string what = "paged pool block (tag '" + TagText(it->second.tag) +
                           "') freed at IRQL " + std::to_string(KeGetCurrentIrql());
        lock.unlock();
        verifier_.Report(what);
        lock.lock();
        // The table may have changed while the lock was dropped, so the block is looked up again.
        it = blocks_.find(block);
    }
    // Tag 0, which ExFreePool passes, skips this check. A mismatch is reported and the block is
    // still freed.
    if (tag != 0 && it->second.tag != tag) {
        std::string what =
            "block of tag '" + TagText(it->second.tag) + "' freed with tag '" + TagText(tag) + "'";
        lock.unlock();
        verifier_.Report(what);
        lock.lock();
        it = blocks_.find(block);
    }
    blocks_.erase(it);
    std::free(block);
}

void Pool::FailAllocation(uint64_t nth) {
    std::lock_guard lock(mutex_);
    // Counted from now: after 5 attempts, nth 1 stores 6, and the next attempt fails. Zero cancels
    // a planned failure.
    fail_at_ = nth == 0 ? 0 : attempts_ + nth;
}

void Pool::FailRandomly(double probability, uint32_t seed) {
    std::lock_guard lock(mutex_);
    fail_probability_ = probability;
    random_.seed(seed);
}

void Pool::ResetFailures() {
    std::lock_guard lock(mutex_);
    fail_at_ = 0;
    fail_probability_ = 0;
}

void Pool::RecordAttempts(bool on) {
    std::lock_guard lock(mutex_);
    // Only a switch from off to on clears the list, so it stays readable after recording stops.
    if (on && !recording_) recorded_.clear();
    recording_ = on;
}

std::vector<Pool::Attempt> Pool::RecordedAttempts() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

uint64_t Pool::AllocationCount() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

uint64_t Pool::AllocationCount(ULONG tag) const {
    std::lock_guard lock(mutex_);
    auto it = attempts_by_tag_.find(tag);
    return it != attempts_by_tag_.end() ? it->second : 0;
}

// Counts injected failures only, not a malloc that returned null.
uint64_t Pool::FailedCount() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

uint64_t Pool::OutstandingBlocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

uint64_t Pool::OutstandingBlocks(ULONG tag) const {
    std::lock_guard lock(mutex_);
    uint64_t count = 0;
    for (auto& [block, info] : blocks_) count += info.tag == tag;
    return count;
}

uint64_t Pool::OutstandingBytes(ULONG tag) const {
    std::lock_guard lock(mutex_);
    uint64_t bytes = 0;
    for (auto& [block, info] : blocks_) bytes += info.tag == tag ? info.bytes : 0;
    return bytes;
}

std::string Pool::DescribeOutstanding() const {
    std::lock_guard lock(mutex_);
    // Sorted by attempt number, oldest first. Refused attempts use up numbers too, so gaps are
    // normal.
    std::map<uint64_t, const Block*> ordered;
    for (auto& [block, info] : blocks_) ordered.emplace(info.sequence, &info);
    std::ostringstream out;
    for (auto& [sequence, info] : ordered) {
        out << "  '" << TagText(info->tag) << "' " << info->bytes << " bytes (allocation #"
            << sequence << ")\n";
    }
    return out.str();
}

}  // namespace platform
