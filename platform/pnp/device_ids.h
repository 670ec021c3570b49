// How the PnP manager names a device the bus enumerated: it asks the bus driver's PDO for the ids
// (IRP_MN_QUERY_ID) and composes the device instance path from the answers, as Windows does.
//
//   <device id>\<instance id>                    the bus says the instance id is unique
//                                                (IRP_MN_QUERY_CAPABILITIES: UniqueID, a serial)
//   <device id>\<parent prefix>&<instance id>    otherwise: the id tells devices apart only under
//                                                their hub, so the hub's prefix goes in front
//
// Usage (the PnP manager, when a device arrives):
//
//     std::u16string path = platform::QueryInstancePath(pdo);   // USB\VID_1209&PID_0001\VSK...
#pragma once

#include <functional>
#include <string>

#include "ntddk.h"

namespace platform {

struct PnpAnswer {
    NTSTATUS status;
    ULONG_PTR information;
};

// Sends `major`/`minor` to the top of `pdo`'s stack and waits for it; `fill` sets the request's
// parameters. Nothing was answered when the status stays STATUS_NOT_SUPPORTED.
PnpAnswer SendStackIrp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                       const std::function<void(IO_STACK_LOCATION&)>& fill);
// The same for IRP_MJ_PNP.
inline PnpAnswer SendPnpIrp(PDEVICE_OBJECT pdo, UCHAR minor,
                            const std::function<void(IO_STACK_LOCATION&)>& fill) {
    return SendStackIrp(pdo, IRP_MJ_PNP, minor, fill);
}

// The prefix of the root hub's children whose instance id is not unique (Windows derives it from
// the parent; this machine has one hub, so one prefix).
inline constexpr std::u16string_view kRootHubIdPrefix = u"5&0&0";

// The device instance path of the device whose stack `pdo` is the bottom of; empty when the bus
// did not give a device or an instance id.
std::u16string QueryInstancePath(PDEVICE_OBJECT pdo);

}  // namespace platform
