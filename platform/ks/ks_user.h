// Kernel-streaming requests as an application sends them: the request record (KSPROPERTY,
// KSMETHOD, or their node form KSP_NODE / KSM_NODE, with anything the item takes after the
// header) built as bytes, and sent with DeviceIoControl on an open filter or pin.
//
// Usage:
//
//     auto request = platform::KsRequest(KSPROPSETID_BdaSignalStats,
//                                        KSPROPERTY_BDA_SIGNAL_LOCKED, KSPROPERTY_TYPE_GET,
//                                        /*node=*/0);
//     ULONG locked = 0, returned = 0;
//     NTSTATUS status = platform::KsProperty(filter, request, &locked, sizeof locked, &returned);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ks.h"
#include "platform/io/user_file.h"

namespace platform {

// The request bytes: the identifier with `flags` (KSPROPERTY_TYPE_TOPOLOGY or KSMETHOD_TYPE_
// TOPOLOGY added when a node is given, with NodeId and a zero Reserved), then `tail`.
std::vector<uint8_t> KsRequest(const GUID& set, ULONG id, ULONG flags,
                               std::optional<ULONG> node = std::nullopt,
                               std::span<const uint8_t> tail = {});
std::vector<uint8_t> KsMethodRequest(const GUID& set, ULONG id, ULONG flags,
                                     std::optional<ULONG> node = std::nullopt,
                                     std::span<const uint8_t> tail = {});

// IOCTL_KS_PROPERTY / IOCTL_KS_METHOD with the request and the data buffer.
NTSTATUS KsProperty(const UserFile& object, std::span<const uint8_t> request, void* data,
                    ULONG data_length, ULONG* returned);
NTSTATUS KsMethod(const UserFile& object, std::span<const uint8_t> request, void* data,
                  ULONG data_length, ULONG* returned);

// Creates a pin below an open filter as a graph does: the pin-create name (KSNAME_Pin as text), a
// separator, then the connection request and the data format (`format_size` bytes, what its
// FormatSize says).
NTSTATUS KsCreatePin(const UserFile& filter, const KSPIN_CONNECT& connect, const void* format,
                     ULONG format_size, UserFile* pin);
// The connection request a graph sends for pin factory `pin_id`: the standard streaming interface,
// on any instance of the standard medium.
KSPIN_CONNECT KsStreamingConnect(ULONG pin_id);

// The run state of a pin (KSPROPERTY_CONNECTION_STATE), as a graph sets it: the class walks the pin
// through every state in between.
NTSTATUS KsSetPinState(const UserFile& pin, KSSTATE state);
NTSTATUS KsGetPinState(const UserFile& pin, KSSTATE* state);

// Gives an output pin one empty frame: IOCTL_KS_READ_STREAM with `header` (Size, FrameExtent and
// Data filled in by the caller), overlapped through `queue`. `header` and the frame must stay
// valid until the completion with `key` is taken; DataUsed then tells what the frame holds.
NTSTATUS KsReadStream(const UserFile& pin, KSSTREAM_HEADER* header, IoCompletionQueue& queue,
                      uint64_t key);

}  // namespace platform
