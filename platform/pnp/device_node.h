// The Plug and Play manager's record of one device: hung on the physical device object. The bus
// driver keeps the room for it with the PDO (PlatformContext points at it); the PnP manager fills
// it in from the bus's answers to IRP_MN_QUERY_ID when the device arrives.
#pragma once

#include <string>

#include "ntddk.h"

namespace platform {

struct DeviceNode {
    // Device instance path as the bus reports it, e.g. USB\VID_1234&PID_5678\0123456789AB.
    std::u16string instance_id;
};

// The node of a physical device object created by a bus driver, or nullptr for any other.
DeviceNode* NodeOfPdo(PDEVICE_OBJECT pdo);

}  // namespace platform
