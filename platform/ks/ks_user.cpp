/*
 * Builds kernel-streaming requests as bytes and sends them on a UserFile, as an application would.
 * A caller builds a property or method request first and then sends it; both builders share one
 * layout routine and both senders one DeviceIoControl call. The pin state helpers do both steps at
 * once. Pin creation instead opens a named child of the filter, and a stream read is submitted to
 * a completion queue.
 */
#include "platform/ks/ks_user.h"

#include <cstring>

namespace platform {

namespace {

// KSP_NODE begins with a KSPROPERTY, so one zeroed header serves both forms and header_size
// decides how much of it is copied. A 4-byte tail gives 24 + 4 = 28 bytes without a node and 32 +
// 4 = 36 with one. Node 0 counts as a node: the optional's presence selects the form, not its
// value.
std::vector<uint8_t> Build(const GUID& set, ULONG id, ULONG flags, ULONG topology_flag,
                           std::optional<ULONG> node, std::span<const uint8_t> tail) {
    KSP_NODE header = {};
    header.Property.Set = set;
    header.Property.Id = id;
    header.Property.Flags = flags | (node ? topology_flag : 0);
    header.NodeId = node.value_or(0);
    const size_t header_size = node ? sizeof(KSP_NODE) : sizeof(KSPROPERTY);
    std::vector<uint8_t> bytes(header_size + tail.size());
    std::memcpy(bytes.data(), &header, header_size);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!tail.empty()) std::memcpy(bytes.data() + header_size, tail.data(), tail.size());
    return bytes;
}

NTSTATUS Send(const UserFile& object, ULONG code, std::span<const uint8_t> request, void* data,
              ULONG data_length, ULONG* returned) {
    return object.DeviceIoControl(code, request.data(), static_cast<ULONG>(request.size()), data,
                                  data_length, returned);
}

}  // namespace

std::vector<uint8_t> KsRequest(const GUID& set, ULONG id, ULONG flags, std::optional<ULONG> node,
                               std::span<const uint8_t> tail) {
    return Build(set, id, flags, KSPROPERTY_TYPE_TOPOLOGY, node, tail);
}

std::vector<uint8_t> KsMethodRequest(const GUID& set, ULONG id, ULONG flags,
                                     std::optional<ULONG> node, std::span<const uint8_t> tail) {
    return Build(set, id, flags, KSMETHOD_TYPE_TOPOLOGY, node, tail);
}

NTSTATUS KsProperty(const UserFile& object, std::span<const uint8_t> request, void* data,
                    ULONG data_length, ULONG* returned) {
    return Send(object, IOCTL_KS_PROPERTY, request, data, data_length, returned);
}

NTSTATUS KsCreatePin(const UserFile& filter, const KSPIN_CONNECT& connect, const void* format,
                     ULONG format_size, UserFile* pin) {
    std::vector<uint8_t> parameters(sizeof(connect) + format_size);
    std::memcpy(parameters.data(), &connect, sizeof(connect));
    if (format_size != 0) std::memcpy(parameters.data() + sizeof(connect), format, format_size);
    return filter.OpenChild(u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\", parameters.data(),
                            parameters.size(), pin);
}

NTSTATUS KsMethod(const UserFile& object, std::span<const uint8_t> request, void* data,
                  ULONG data_length, ULONG* returned) {
    return Send(object, IOCTL_KS_METHOD, request, data, data_length, returned);
}

// A failed set can still have moved the pin: on the way from STOP to RUN, a refusal of PAUSE
// leaves it in ACQUIRE.
NTSTATUS KsSetPinState(const UserFile& pin, KSSTATE state) {
    ULONG returned = 0;
    return KsProperty(pin,
                      KsRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                KSPROPERTY_TYPE_SET),
                      &state, sizeof(state), &returned);
}

NTSTATUS KsGetPinState(const UserFile& pin, KSSTATE* state) {
    ULONG returned = 0;
    return KsProperty(pin,
                      KsRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                KSPROPERTY_TYPE_GET),
                      state, sizeof(*state), &returned);
}

NTSTATUS KsReadStream(const UserFile& pin, KSSTREAM_HEADER* header, IoCompletionQueue& queue,
                      uint64_t key) {
    // The length covers one header, so the class counts one frame and completes the read once that
    // frame is filled or ejected.
    return pin.Submit(IOCTL_KS_READ_STREAM, nullptr, 0, header, sizeof(*header), queue, key);
}

KSPIN_CONNECT KsStreamingConnect(ULONG pin_id) {
    // Fields not set below stay zero, among them PinToHandle, so no peer pin is named.
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pin_id;
    return connect;
}

}  // namespace platform
