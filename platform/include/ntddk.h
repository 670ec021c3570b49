// Everything a kernel-mode driver of this system includes for the kernel and the I/O manager.
#pragma once

#include "ntdef.h"
#include "wdm.h"
