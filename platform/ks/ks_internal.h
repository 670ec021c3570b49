// The streaming class's own records behind the published KS structures.
#pragma once

#include "ks.h"

namespace platform {

// Lives in the functional device object's extension.
struct KsDeviceExtension {
    KSDEVICE device;
};

// Called before the functional device object goes: releases what the class kept for it.
void KsReleaseDevice(KsDeviceExtension* extension);

}  // namespace platform
