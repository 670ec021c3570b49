// The streaming pipeline: bulk reads of STREAM_READ_LENGTH bytes on PIPE_STREAM_IN, kept in flight
// while the antenna pin runs, each copied into the frames at the output pin's leading edge and sent
// again from its own completion. No thread, timer or work item of the driver: the host
// controller's completions drive the stream.
//
// A read is one IRP from IoAllocateIrp with one stack location of the driver's own above the bus
// driver's: that location carries the URB (from UrbLookaside), the buffer (from BufferLookaside)
// and the read's place in the cancel hand-over. DriverContext is not used: the bus driver owns it
// while it holds the IRP.
//
// Who frees a read: normally its completion, after unlinking it from PendingIrps. CancelPendingIrps
// unlinks a read and cancels it with PendingLock released; the completion may run meanwhile, so the
// two agree under PendingLock that whichever finishes last gives the IRP and the URB back.
// ReadsOutstanding counts reads not yet given back, so that Remove can wait for the last one
// before DeviceContext goes.
//
// Depth: a RUN opens the stream and counts, in one step under PendingLock, the reads a pause left
// parked with the bus and those a completion is replacing (ReadsReplacing: it unlinked its read
// and has yet to link the next); it sends only the missing ones. A completion decides under the
// same lock whether it sends a read after its own. So a read completing while a RUN tops the
// queue up is counted once, whichever comes first, and the queue ends at its depth.
//
// Resubmission: only while ReadsOpen (from RUN until the stream leaves it; checked again under
// PendingLock as the read joins the list, so that a read resubmitted while STOP cancels is either
// refused or found by the cancel). A read that fails (STATUS_UNSUCCESSFUL) is sent again, but after
// more than 2 x QueuedReadCount failures in a row without a success the stream gives up until the
// next RUN. A read that fails with a halt marks the pipe, whether or not the stream is open (a
// halt while paused fails the parked reads, and none of them is sent again); the next RUN resets
// a marked or given-up pipe before its reads. Data lost on the way (no frame, a
// failed read) marks the next frame delivered with KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY.
#pragma once

#include "ks.h"
#include "ntddk.h"

// Sends one streaming read on `pipe_index` (always PIPE_STREAM_IN). STATUS_DEVICE_NOT_CONNECTED
// when the device is gone, STATUS_INSUFFICIENT_RESOURCES when it is not configured or a URB,
// buffer or IRP is short, STATUS_CANCELLED when the stream no longer takes reads; otherwise what
// the bus driver returned. Callers ignore the result. Any IRQL up to DISPATCH_LEVEL.
// A completion's read sent after its own (`replacing`) ends its place in ReadsReplacing as it
// joins the list, or as it fails to.
NTSTATUS SubmitStreamRead(PKSDEVICE device, ULONG pipe_index, BOOLEAN replacing = FALSE);

// The completion routine of a streaming read; `context` is the KSDEVICE. Always
// STATUS_MORE_PROCESSING_REQUIRED: the IRP is the driver's and is freed here (or by the cancel
// that holds it).
NTSTATUS StreamReadComplete(PDEVICE_OBJECT device_object, PIRP irp, PVOID context);

// Links `irp` at the tail of PendingIrps, unless the stream no longer takes reads (FALSE: not
// linked); a `replacing` read ends its completion's place in ReadsReplacing either way.
BOOLEAN AddPendingIrp(PKSDEVICE device, PIRP irp, BOOLEAN replacing = FALSE);

// The completion's unlink: TRUE when the completion gives the read back itself (it was linked, or
// its cancel has finished), FALSE when a cancel holds it and will give it back. With `again`,
// while the stream is open and for a read no cancel took, *replace says the completion is to send
// a read after it (counted in ReadsReplacing from here).
BOOLEAN RemovePendingIrp(PKSDEVICE device, PIRP irp, bool again, bool* replace);

// Empties PendingIrps, cancelling each read; reads resubmitted meanwhile are cancelled too. PASSIVE_LEVEL.
void CancelPendingIrps(PKSDEVICE device);

// The stream's gate. Open: at RUN, before the first read (also clears the failure count); returns
// how many reads the caller is to send: those missing to QueuedReadCount beside the ones still in
// flight. Close: before any other transition acts, and at removal.
ULONG OpenStreamReads(PKSDEVICE device);
void CloseStreamReads(PKSDEVICE device);

// Whether the stream pipe is to be reset before the next reads: a read failed with a halt (while
// the stream was open or not), or the reads gave up on a failing pipe. Clears the mark.
BOOLEAN TakeStreamResetDue(PKSDEVICE device);

// Removal: closes the stream, cancels what is in flight and waits until every read's completion
// has given its resources back. PASSIVE_LEVEL.
void DrainStreamReads(PKSDEVICE device);
