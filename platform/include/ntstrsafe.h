// Bounded string formatting for drivers.
#pragma once

#include "ntdef.h"

// Formats into `destination` of `destination_size` bytes and always terminates it. Returns
// STATUS_BUFFER_OVERFLOW when the text was cut, STATUS_INVALID_PARAMETER for a zero size.
NTSTATUS RtlStringCbPrintfA(PSTR destination, SIZE_T destination_size, PCSTR format, ...)
    __attribute__((format(printf, 3, 4)));
