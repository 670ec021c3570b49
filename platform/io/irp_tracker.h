// What the I/O manager remembers of each IoCallDriver, so that the verifier can judge a dispatch
// routine once it returns: STATUS_PENDING without IoMarkIrpPending, a status other than the one the
// IRP was completed with, a status returned for an IRP nobody completed.
//
// The IRP itself may be completed and freed on another thread before its dispatch routine returns,
// so each call keeps a frame here: the completion path writes what it saw into the frame under the
// tracker's lock. A routine that returns STATUS_PENDING before completion reached its level is
// judged when it does (a completion routine above may still mark the IRP pending, as a driver
// that passes the IRP down does); its frame stays open until then, which is also how IoFreeIrp
// knows that a driver below still holds the IRP.
//
// Usage (the I/O manager does this):
//
//     uint64_t frame = tracker.Called(irp, irp->CurrentLocation);
//     NTSTATUS status = dispatch(device, irp);
//     IrpTracker::Seen seen = tracker.Returned(frame, irp, status);
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "ntddk.h"
#include "platform/kernel/platform_mutex.h"

namespace platform {

class IrpTracker {
  public:
    struct Seen {
        bool completed = false;       // the IRP was completed at the called level
        bool freed = false;           // ... or freed before that (a driver fault of its own)
        bool marked_pending = false;  // IoMarkIrpPending at the called level
        NTSTATUS status = STATUS_SUCCESS;  // the status it was completed with
        bool deferred = false;  // returned STATUS_PENDING before completion: judged at completion
    };

    // A dispatch routine is about to run at stack location `level`. Returns the frame.
    uint64_t Called(PIRP irp, CHAR level);
    // The completion walk has reached stack location `level` of `irp`. Returns how many dispatch
    // routines of that level returned STATUS_PENDING earlier without the IRP being marked pending.
    int Completing(PIRP irp, CHAR level, bool marked_pending, NTSTATUS status);
    // The dispatch routine of `frame` returned `status`: what was seen of its level.
    Seen Returned(uint64_t frame, PIRP irp, NTSTATUS status);
    // IoFreeIrp: whether a driver below still holds the IRP (a level returned STATUS_PENDING and
    // was not completed). The IRP's frames are closed, so that nothing reads it any more.
    bool Freeing(PIRP irp);

  private:
    struct Frame {
        CHAR level;
        Seen seen;
        bool returned = false;  // its dispatch routine returned STATUS_PENDING; awaiting completion
    };
    // The IRP's address and the frame: the frames of one IRP sit together, so that a completion
    // looks at those alone however many IRPs are out (a stream keeps dozens in flight).
    using Key = std::pair<uintptr_t, uint64_t>;
    static Key KeyOf(PIRP irp, uint64_t frame) { return {reinterpret_cast<uintptr_t>(irp), frame}; }
    // The open frames of `irp`, in the order they were called.
    auto FramesOf(PIRP irp) { return frames_.lower_bound(KeyOf(irp, 0)); }
    bool BelongsTo(std::map<Key, Frame>::iterator it, PIRP irp) const {
        return it != frames_.end() && it->first.first == reinterpret_cast<uintptr_t>(irp);
    }

    PlatformMutex mutex_{"IRP tracker"};
    uint64_t next_ = 1;
    std::map<Key, Frame> frames_;
};

}  // namespace platform
