// The bridge micro-controller's program, loaded at its address 0x0000 when it enumerates without
// one. The build embeds the image file (8,192 bytes, see docs/firmware.md) as this array.
#pragma once

#include "ntdef.h"

constexpr ULONG FIRMWARE_IMAGE_SIZE = 8192;

extern const UCHAR FirmwareImage[FIRMWARE_IMAGE_SIZE];
