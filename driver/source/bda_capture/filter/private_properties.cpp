// The private property set of the filter, for the maker's own application: the bridge's status
// bytes, a status block of the first demodulator, any demodulator register, the receiver's
// EEPROM byte by byte, the last tuning result, direct control of the PID list, and the region
// mapping switch.
//
// The data layouts are an external interface: little-endian, sizes fixed. What the bus answers
// does not change the status: a read that gets no reply reads 0, a write that fails is not
// reported. A get of a register or an EEPROM byte, and the region-mapping set, take their input
// from the request after its 24-byte header; the class only guarantees the item's size for the
// whole request, so a request that ends before its input is refused, with nothing sent.
#include "bridge/bridge.h"
#include "demod/demod.h"
#include "device/device_context.h"
#include "filter/filter.h"
#include "filter/request.h"

namespace {

constexpr ULONG BRIDGE_STATUS_DATA_SIZE = 32;
constexpr ULONG BRIDGE_STATUS_OFFSET = 24;  // the five status bytes
constexpr ULONG DEVICE_STATUS_DATA_SIZE = 64;
constexpr ULONG DEMOD_STATUS_OFFSET = 24;  // the DemodStatus block
constexpr ULONG HIGH_SPEED_OFFSET = 62;
constexpr ULONG PID_FILTER_ENABLED_OFFSET = 63;
static_assert(DEMOD_STATUS_OFFSET + sizeof(DemodStatus) <= HIGH_SPEED_OFFSET);

// Id 2: a demodulator register.
struct DemodRegisterData {
    ULONG Register;  // the 16-bit register address in the low half
    USHORT Value;
    USHORT Spare;
};
static_assert(sizeof(DemodRegisterData) == 8);
static_assert(offsetof(DemodRegisterData, Value) == 4);

// Id 3: the PID list. Count -1 switches the hardware filter on, -2 off; any other count is the
// number of entries loaded at the next run, the first Count of them replaced by Pids.
struct PidListData {
    LONG Count;
    ULONG Pids[PID_TABLE_SIZE];
};
static_assert(sizeof(PidListData) == 132);
constexpr LONG PID_LIST_FILTER_ON = -1;
constexpr LONG PID_LIST_FILTER_OFF = -2;

// Id 6: an EEPROM byte.
struct EepromByteData {
    ULONG ByteAddress;  // the 16-bit byte address in the low half
    UCHAR Value;
    UCHAR Spare[3];
};
static_assert(sizeof(EepromByteData) == 8);
static_assert(offsetof(EepromByteData, Value) == 4);

// The input that follows the request's header, when the caller sent all of it.
bool TakeInput(PIRP irp, PKSIDENTIFIER property, void* input, ULONG size) {
    if (RequestLength(irp) < sizeof(KSPROPERTY) + size) return false;
    RtlCopyMemory(input, reinterpret_cast<const UCHAR*>(property) + sizeof(KSPROPERTY), size);
    return true;
}

// The two EEPROM sub-address bytes, high first.
void EepromSubAddress(ULONG byte_address, UCHAR sub_address[2]) {
    sub_address[0] = static_cast<UCHAR>(byte_address >> 8);
    sub_address[1] = static_cast<UCHAR>(byte_address);
}

}  // namespace

NTSTATUS GetBridgeStatus(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    auto* out = static_cast<UCHAR*>(data);
    RtlZeroMemory(out, BRIDGE_STATUS_DATA_SIZE);
    UCHAR status[BRIDGE_STATUS_LENGTH];
    // A request that failed leaves all 32 bytes zero.
    if (!ReadBridgeStatus(device, status))
        RtlCopyMemory(out + BRIDGE_STATUS_OFFSET, status, BRIDGE_STATUS_LENGTH);
    irp->IoStatus.Information = BRIDGE_STATUS_DATA_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS GetDeviceStatus(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    const DeviceContext* context = GetDeviceContext(device);
    auto* out = static_cast<UCHAR*>(data);
    RtlZeroMemory(out, DEVICE_STATUS_DATA_SIZE);
    // The fields the status read does not fill stay zero.
    DemodStatus status;
    RtlZeroMemory(&status, sizeof(status));
    ReadDemodStatus(device, &status);
    RtlCopyMemory(out + DEMOD_STATUS_OFFSET, &status, sizeof(status));
    out[HIGH_SPEED_OFFSET] = context->HighSpeed;
    out[PID_FILTER_ENABLED_OFFSET] = context->PidFilterEnabled;
    irp->IoStatus.Information = DEVICE_STATUS_DATA_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS GetDemodRegister(PIRP irp, PKSIDENTIFIER property, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    DemodRegisterData request;
    if (!TakeInput(irp, property, &request, sizeof(request))) return STATUS_INVALID_BUFFER_SIZE;
    request.Value = PeekDemodRegister(device, static_cast<USHORT>(request.Register));
    RtlCopyMemory(data, &request, sizeof(request));
    irp->IoStatus.Information = sizeof(request);
    return STATUS_SUCCESS;
}

NTSTATUS SetDemodRegister(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    DemodRegisterData request;
    RtlCopyMemory(&request, data, sizeof(request));
    PokeDemodRegister(device, static_cast<USHORT>(request.Register), request.Value);
    return STATUS_SUCCESS;
}

NTSTATUS SetPidList(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    DeviceContext* context = GetDeviceContext(device);
    PidListData list;
    RtlCopyMemory(&list, data, sizeof(list));
    switch (list.Count) {
        case PID_LIST_FILTER_ON:
            context->PidFilterEnabled = 1;
            return STATUS_SUCCESS;
        case PID_LIST_FILTER_OFF:
            context->PidFilterEnabled = 0;
            return STATUS_SUCCESS;
        default:
            break;
    }
    // The table and the list hold 32 PIDs: a longer list is not taken in part.
    if (list.Count > static_cast<LONG>(PID_TABLE_SIZE)) return STATUS_INVALID_PARAMETER;
    context->PidCount = list.Count;
    for (LONG entry = 0; entry < list.Count; ++entry) context->PidTable[entry] = list.Pids[entry];
    return STATUS_SUCCESS;
}

NTSTATUS GetLastChannel(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    RtlCopyMemory(data, &GetDeviceContext(device)->LastChannel, sizeof(ChannelSettings));
    irp->IoStatus.Information = sizeof(ChannelSettings);
    return STATUS_SUCCESS;
}

NTSTATUS SetRegionMapping(PIRP irp, PKSIDENTIFIER property, PVOID) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    // The value travels after the header; the data buffer is not consulted. Any value is kept:
    // the frequency write maps only with 1, the tune settles long with any non-zero value.
    ULONG enabled = 0;
    if (!TakeInput(irp, property, &enabled, sizeof(enabled))) return STATUS_INVALID_BUFFER_SIZE;
    GetDeviceContext(device)->RegionMappingEnabled = enabled;
    return STATUS_SUCCESS;
}

NTSTATUS GetEepromByte(PIRP irp, PKSIDENTIFIER property, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    EepromByteData request;
    if (!TakeInput(irp, property, &request, sizeof(request))) return STATUS_INVALID_BUFFER_SIZE;
    UCHAR sub_address[2];
    EepromSubAddress(request.ByteAddress, sub_address);
    UCHAR value = 0;
    if (I2cRead(device, sub_address, sizeof(sub_address), &value, sizeof(value), EEPROM_ADDRESS) !=
        STATUS_SUCCESS) {
        value = 0;  // no reply reads as 0
    }
    request.Value = value;
    RtlCopyMemory(data, &request, sizeof(request));
    irp->IoStatus.Information = sizeof(request);
    return STATUS_SUCCESS;
}

NTSTATUS SetEepromByte(PIRP irp, PKSIDENTIFIER, PVOID data) {
    PKSDEVICE device = ReceiverOfRequest(irp);
    if (device == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
    EepromByteData request;
    RtlCopyMemory(&request, data, sizeof(request));
    UCHAR bytes[3];
    EepromSubAddress(request.ByteAddress, bytes);
    bytes[2] = request.Value;
    // The EEPROM's write cycle is not waited for.
    I2cWrite(device, bytes, sizeof(bytes), EEPROM_ADDRESS);
    return STATUS_SUCCESS;
}
