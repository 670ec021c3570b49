// Internal control codes that a USB client driver sends to the bus driver's physical device object.
#pragma once

#include "wdm.h"

// Argument1 of the next stack location points at the URB.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB =
    CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);
