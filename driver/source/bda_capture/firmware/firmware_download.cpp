// The program load, from Remove of a bridge without its program.
#include "firmware/firmware_download.h"

#include "usb/usb_request.h"

namespace {

// One loader write through the synchronous path, which sends nothing once the device is gone.
// The result is not looked at: a failed piece does not stop the load.
void WriteBridgeMemory(PKSDEVICE device, USHORT address, const UCHAR* data, ULONG length) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb.UrbControlVendorClassRequest;
    request.Hdr.Length = URB_CONTROL_SIZE;
    request.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    request.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    request.TransferBufferLength = length;
    // The bus only reads an OUT buffer.
    request.TransferBuffer = const_cast<UCHAR*>(data);
    request.Request = FIRMWARE_LOAD_REQUEST;
    request.Value = address;
    request.Index = 0;
    SubmitUrbSync(device, &urb);
}

}  // namespace

NTSTATUS DownloadFirmware(PKSDEVICE device) {
    // The bus transfers straight from the image, which lives in a pageable data section.
    PVOID section = MmLockPagableDataSection(const_cast<UCHAR*>(FirmwareImage));
    for (ULONG offset = 0; offset < FIRMWARE_IMAGE_SIZE; offset += FIRMWARE_CHUNK_SIZE) {
        WriteBridgeMemory(device, static_cast<USHORT>(offset), FirmwareImage + offset,
                          FIRMWARE_CHUNK_SIZE);
    }
    MmUnlockPagableImageSection(section);

    const UCHAR hold = 0x01;
    const UCHAR run = 0x00;
    WriteBridgeMemory(device, BRIDGE_RESTART_ADDRESS, &hold, sizeof(hold));
    WriteBridgeMemory(device, BRIDGE_RESTART_ADDRESS, &run, sizeof(run));
    return STATUS_SUCCESS;
}
