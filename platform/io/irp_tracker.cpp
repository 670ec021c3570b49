#include "platform/io/irp_tracker.h"

#include <mutex>

namespace platform {

uint64_t IrpTracker::Called(PIRP irp, CHAR level) {
    std::lock_guard lock(mutex_);
    uint64_t id = next_++;
    frames_.emplace(id, Frame{irp, level, {}});
    return id;
}

void IrpTracker::Completing(PIRP irp, CHAR level, bool marked_pending, NTSTATUS status) {
    std::lock_guard lock(mutex_);
    // Every open frame of that level: a driver that skipped its own location shares it with the
    // driver below, and both are done once the one below completes. Frames of an earlier IRP at the
    // same address were closed when it was freed.
    for (auto& [id, frame] : frames_) {
        if (frame.irp != irp || frame.level != level || frame.seen.completed || frame.seen.freed)
            continue;
        frame.seen.completed = true;
        frame.seen.marked_pending = marked_pending;
        frame.seen.status = status;
    }
}

IrpTracker::Seen IrpTracker::Returned(uint64_t id, PIRP irp) {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(id);
    if (it == frames_.end()) return {};
    Seen seen = it->second.seen;
    if (!seen.completed && !seen.freed) {
        // Not completed at this level yet, so not freed either: the IRP is still there to read.
        seen.marked_pending =
            (irp->Stack[it->second.level - 1].Control & SL_PENDING_RETURNED) != 0;
    }
    frames_.erase(it);
    return seen;
}

void IrpTracker::Freeing(PIRP irp) {
    std::lock_guard lock(mutex_);
    for (auto& [id, frame] : frames_) {
        if (frame.irp == irp) frame.seen.freed = true;
    }
}

}  // namespace platform
