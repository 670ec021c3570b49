// Loading the program into a bridge that enumerated without one.
//
// The bridge's built-in loader takes vendor request FIRMWARE_LOAD_REQUEST, host to device, with
// the memory address in wValue. The image goes in FIRMWARE_CHUNK_SIZE pieces from address 0; then
// 0x01 and 0x00 written to BRIDGE_RESTART_ADDRESS hold and release the processor, which starts the
// program, drops off the bus and enumerates again with its pipes.
#pragma once

#include "firmware/firmware_image.h"
#include "ks.h"
#include "ntddk.h"

constexpr UCHAR FIRMWARE_LOAD_REQUEST = 0xA0;
constexpr USHORT BRIDGE_RESTART_ADDRESS = 0xE600;
constexpr ULONG FIRMWARE_CHUNK_SIZE = 512;
static_assert(FIRMWARE_IMAGE_SIZE % FIRMWARE_CHUNK_SIZE == 0);

// Called by Remove of a bridge found without its program. Sends nothing when the device is gone,
// ignores failed requests (the bridge stays without a program, enumerates the same way again and
// gets the image at its next removal), and returns STATUS_SUCCESS.
NTSTATUS DownloadFirmware(PKSDEVICE device);
