// The streaming class's automation: property and method requests answered from an object's
// automation table, and, for a request with the TOPOLOGY flag, from the table of the node it names.
//
// Every length is checked before a byte of the caller's buffers is read, and every check runs
// before a handler does: a handler sees a private copy of the request (its whole length, at least
// MinProperty or MinMethod bytes) and of the data (its whole length, at least MinData bytes), so a
// handler that reads or writes past what the caller gave touches only pool the platform owns.
// What the handler leaves in the data is copied back, as much as IoStatus.Information says and the
// caller's buffer holds.
#pragma once

#include "ks.h"

namespace platform {

// The nodes of the object a request went to; node-scoped requests are looked up here.
struct KsNodes {
    const KSNODE_DESCRIPTOR* descriptors = nullptr;
    ULONG count = 0;
    ULONG descriptor_size = sizeof(KSNODE_DESCRIPTOR);  // the stride between descriptors

    const KSNODE_DESCRIPTOR* At(ULONG node_id) const;
};

// Answers IOCTL_KS_PROPERTY and IOCTL_KS_METHOD device-control IRPs to an object with `table`
// and `nodes`; any other request is STATUS_INVALID_DEVICE_REQUEST. Sets IoStatus.Information,
// leaves IoStatus.Status and the completion to the caller.
NTSTATUS KsDispatchAutomation(PIRP irp, const KSAUTOMATION_TABLE* table, const KsNodes& nodes);

NTSTATUS KsDispatchProperty(PIRP irp, const KSAUTOMATION_TABLE* table, const KsNodes& nodes);
NTSTATUS KsDispatchMethod(PIRP irp, const KSAUTOMATION_TABLE* table, const KsNodes& nodes);

}  // namespace platform
