// The bridge command set and the I2C gateway with its single retry.
#include "bridge/bridge.h"

#include "device/device_context.h"
#include "usb/usb_request.h"

namespace {

// A command packet of variable length, in non-paged pool for the duration of its transfers.
PUCHAR AllocatePacket(ULONG length) {
    return static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, POOL_TAG_DRIVER));
}

void FreePacket(PUCHAR packet) {
    ExFreePoolWithTag(packet, POOL_TAG_DRIVER);
}

NTSTATUS SendCommand(PKSDEVICE device, const UCHAR* packet, ULONG length) {
    return BulkWrite(device, PIPE_COMMAND_OUT, packet, length);
}

// One reply of exactly `length` bytes; a short one is as good as none.
NTSTATUS ReadReply(PKSDEVICE device, UCHAR* reply, ULONG length) {
    ULONG transferred = 0;
    NTSTATUS status = BulkRead(device, PIPE_REPLY_IN, reply, length, &transferred);
    if (status == STATUS_SUCCESS && transferred != length) status = STATUS_DEVICE_DATA_ERROR;
    return status;
}

NTSTATUS SendControl(PKSDEVICE device, UCHAR sub_command, UCHAR argument) {
    const UCHAR packet[] = {BRIDGE_OP_CONTROL, sub_command, argument};
    return SendCommand(device, packet, sizeof(packet));
}

// The status of an I2C command, counted when it failed (DeviceContext.I2cFailures).
NTSTATUS CountFailure(PKSDEVICE device, NTSTATUS status) {
    if (status != STATUS_SUCCESS) InterlockedIncrement(&GetDeviceContext(device)->I2cFailures);
    return status;
}

bool ValidI2cRequest(const void* bytes, ULONG count, USHORT address) {
    return address <= 0xFF && count <= I2C_MAXIMUM_PAYLOAD && (count == 0 || bytes != nullptr);
}

// Around every exchange that takes a reply. An untimed wait cannot fail.
void LockExchanges(PKSDEVICE device) {
    KeWaitForSingleObject(&GetDeviceContext(device)->BridgeLock, Executive, KernelMode, FALSE,
                          nullptr);
}

void UnlockExchanges(PKSDEVICE device) {
    KeReleaseMutex(&GetDeviceContext(device)->BridgeLock, FALSE);
}

// The command, its reply, and on a missing reply the resynchronisation and one more try.
NTSTATUS ReadExchange(PKSDEVICE device, const UCHAR* packet, ULONG length, UCHAR* reply,
                      ULONG reply_length) {
    NTSTATUS status = SendCommand(device, packet, length);
    if (status != STATUS_SUCCESS) return status;
    status = ReadReply(device, reply, reply_length);
    if (status == STATUS_SUCCESS) return status;
    // The reply did not come: tell the bridge to drop what it holds and ask once more. The
    // resynchronisation has no answer to check.
    const UCHAR resync = BRIDGE_OP_RESYNC;
    SendCommand(device, &resync, sizeof(resync));
    status = SendCommand(device, packet, length);
    if (status == STATUS_SUCCESS) status = ReadReply(device, reply, reply_length);
    return status;
}

}  // namespace

NTSTATUS I2cWrite(PKSDEVICE Device, const UCHAR* Data, ULONG Count, USHORT Address) {
    if (!ValidI2cRequest(Data, Count, Address)) return STATUS_INVALID_PARAMETER;
    const ULONG length = Count + 2;
    PUCHAR packet = AllocatePacket(length);
    if (packet == nullptr) return CountFailure(Device, STATUS_INSUFFICIENT_RESOURCES);
    packet[0] = BRIDGE_OP_I2C_WRITE;
    packet[1] = static_cast<UCHAR>(Address & 0xFE);
    if (Count != 0) RtlCopyMemory(packet + 2, Data, Count);

    NTSTATUS status = SendCommand(Device, packet, length);
    FreePacket(packet);
    return CountFailure(Device, status);
}

NTSTATUS I2cRead(PKSDEVICE Device, const UCHAR* SubAddress, ULONG Count, UCHAR* Reply,
                 ULONG ReplyLength, USHORT Address) {
    if (!ValidI2cRequest(SubAddress, Count, Address) || ReplyLength > 0xFFFF ||
        (ReplyLength != 0 && Reply == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG length = Count + 4;
    PUCHAR packet = AllocatePacket(length);
    if (packet == nullptr) return CountFailure(Device, STATUS_INSUFFICIENT_RESOURCES);
    packet[0] = BRIDGE_OP_I2C_READ;
    packet[1] = static_cast<UCHAR>(Address | 0x01);
    if (Count != 0) RtlCopyMemory(packet + 2, SubAddress, Count);
    packet[Count + 2] = static_cast<UCHAR>(ReplyLength >> 8);
    packet[Count + 3] = static_cast<UCHAR>(ReplyLength);

    LockExchanges(Device);
    NTSTATUS status = ReadExchange(Device, packet, length, Reply, ReplyLength);
    UnlockExchanges(Device);
    FreePacket(packet);
    return CountFailure(Device, status);
}

BOOLEAN ReadDemodRegisterAnswered(PKSDEVICE Device, USHORT Register, USHORT* Value,
                                  USHORT Address) {
    const UCHAR sub_address[] = {static_cast<UCHAR>(DEMOD_REGISTER_READ_FLAG | (Register >> 8)),
                                 static_cast<UCHAR>(Register)};
    UCHAR reply[2] = {};
    NTSTATUS status =
        I2cRead(Device, sub_address, sizeof(sub_address), reply, sizeof(reply), Address);
    const BOOLEAN answered = status == STATUS_SUCCESS;
    *Value = answered ? static_cast<USHORT>(reply[0] << 8 | reply[1]) : 0;
    return answered;
}

NTSTATUS ReadDemodRegister(PKSDEVICE Device, USHORT Register, USHORT* Value, USHORT Address) {
    // Callers take an unanswered register as 0; whether it was answered tells them nothing more.
    ReadDemodRegisterAnswered(Device, Register, Value, Address);
    return STATUS_SUCCESS;
}

NTSTATUS WriteDemodRegister(PKSDEVICE Device, USHORT Address, USHORT Register, USHORT Value) {
    const UCHAR data[] = {static_cast<UCHAR>(Register >> 8), static_cast<UCHAR>(Register),
                          static_cast<UCHAR>(Value >> 8), static_cast<UCHAR>(Value)};
    return I2cWrite(Device, data, sizeof(data), Address);
}

BOOLEAN BridgePowerUp(PKSDEVICE Device) {
    return SendControl(Device, BRIDGE_CONTROL_POWER, 1) == STATUS_SUCCESS;
}

NTSTATUS BridgePowerDown(PKSDEVICE Device) {
    return SendControl(Device, BRIDGE_CONTROL_POWER, 0);
}

NTSTATUS BridgeAnnouncePause(PKSDEVICE Device, BOOLEAN Flag) {
    return SendControl(Device, BRIDGE_CONTROL_PAUSE, Flag ? 1 : 0);
}

UCHAR QueryHighSpeed(PKSDEVICE Device) {
    const UCHAR query[] = {BRIDGE_OP_CONTROL, BRIDGE_CONTROL_LINK_SPEED};
    UCHAR speed = 0;
    LockExchanges(Device);
    if (SendCommand(Device, query, sizeof(query)) != STATUS_SUCCESS ||
        ReadReply(Device, &speed, sizeof(speed)) != STATUS_SUCCESS) {
        speed = 0;
    }
    UnlockExchanges(Device);
    return speed;
}

BOOLEAN ReadBridgeStatus(PKSDEVICE Device, UCHAR Status[5]) {
    // Bytes the bridge does not send read as 0 rather than as whatever the caller left there.
    RtlZeroMemory(Status, BRIDGE_STATUS_LENGTH);
    NTSTATUS status = VendorRequest(Device, BRIDGE_STATUS_REQUEST, 0, 0, Status,
                                    BRIDGE_STATUS_LENGTH, USB_DIRECTION_READ);
    if (Status[0] == 1 || Status[0] == 2) Status[0] = 1;
    return status != STATUS_SUCCESS;
}
