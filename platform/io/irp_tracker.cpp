#include "platform/io/irp_tracker.h"

#include <mutex>

namespace platform {

uint64_t IrpTracker::Called(PIRP irp, CHAR level) {
    std::lock_guard lock(mutex_);
    uint64_t id = next_++;
    frames_.emplace(KeyOf(irp, id), Frame{level, {}});
    return id;
}

int IrpTracker::Completing(PIRP irp, CHAR level, bool marked_pending, NTSTATUS status) {
    std::lock_guard lock(mutex_);
    int unmarked = 0;
    // Every open frame of that level: a driver that skipped its own location shares it with the
    // driver below, and both are done once the one below completes. Frames of an earlier IRP at the
    // same address were closed when it was freed.
    for (auto it = FramesOf(irp); BelongsTo(it, irp);) {
        Frame& frame = it->second;
        if (frame.level != level || frame.seen.completed || frame.seen.freed) {
            ++it;
            continue;
        }
        if (frame.returned) {
            if (!marked_pending) ++unmarked;
            it = frames_.erase(it);
            continue;
        }
        frame.seen.completed = true;
        frame.seen.marked_pending = marked_pending;
        frame.seen.status = status;
        ++it;
    }
    return unmarked;
}

IrpTracker::Seen IrpTracker::Returned(uint64_t id, PIRP irp, NTSTATUS status) {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(KeyOf(irp, id));
    if (it == frames_.end()) return {};
    Seen seen = it->second.seen;
    if (!seen.completed && !seen.freed) {
        if (status == STATUS_PENDING) {
            // Not judged yet: a completion routine above may mark the IRP pending before it is done.
            it->second.returned = true;
            seen.deferred = true;
            return seen;
        }
        // A status returned for an IRP nobody completed: the routine still owns it, so it is
        // there to read.
        seen.marked_pending =
            (irp->Stack[it->second.level - 1].Control & SL_PENDING_RETURNED) != 0;
    }
    frames_.erase(it);
    return seen;
}

bool IrpTracker::Freeing(PIRP irp) {
    std::lock_guard lock(mutex_);
    bool held = false;
    for (auto it = FramesOf(irp); BelongsTo(it, irp);) {
        Frame& frame = it->second;
        if (frame.seen.freed) {
            ++it;
            continue;
        }
        if (frame.returned) {
            held = true;
            it = frames_.erase(it);
            continue;
        }
        frame.seen.freed = true;
        ++it;
    }
    return held;
}

}  // namespace platform
