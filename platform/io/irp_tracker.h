// What the I/O manager remembers of each IoCallDriver, so that the verifier can judge a dispatch
// routine once it returns: STATUS_PENDING without IoMarkIrpPending, a status other than the one the
// IRP was completed with, a status returned for an IRP nobody completed.
//
// The IRP itself may be completed and freed on another thread before its dispatch routine returns,
// so each call keeps a frame here: the completion path writes what it saw into the frame under the
// tracker's lock, and the caller reads the IRP only while no completion has reached its level.
//
// Usage (the I/O manager does this):
//
//     uint64_t frame = tracker.Called(irp, irp->CurrentLocation);
//     NTSTATUS status = dispatch(device, irp);
//     IrpTracker::Seen seen = tracker.Returned(frame, irp);
#pragma once

#include <cstdint>
#include <map>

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
    };

    // A dispatch routine is about to run at stack location `level`. Returns the frame.
    uint64_t Called(PIRP irp, CHAR level);
    // The completion walk has reached stack location `level` of `irp`.
    void Completing(PIRP irp, CHAR level, bool marked_pending, NTSTATUS status);
    // The dispatch routine of `frame` returned: what was seen of its level. Forgets the frame.
    Seen Returned(uint64_t frame, PIRP irp);
    // IoFreeIrp: every frame of the IRP is marked freed, so that a dispatch routine still on its
    // way out no longer reads it.
    void Freeing(PIRP irp);

  private:
    struct Frame {
        PIRP irp;
        CHAR level;
        Seen seen;
    };
    PlatformMutex mutex_{"IRP tracker"};
    uint64_t next_ = 1;
    std::map<uint64_t, Frame> frames_;
};

}  // namespace platform
