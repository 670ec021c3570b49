// Device interfaces as the I/O manager keeps them in the registry, laid out as Windows lays them:
//
//   \Registry\Machine\System\CurrentControlSet\Control\DeviceClasses\{class guid}
//     ##?#USB#VID_1234&PID_5678#0123#{class guid}      DeviceInstance = USB\VID_1234&PID_5678\0123
//       #<reference string>                              SymbolicLink = \\?\USB#...#{class guid}
//         Device Parameters                              (IoOpenDeviceInterfaceRegistryKey)
//         Control        (volatile)                      Linked = 1 while the interface is enabled
//
// The symbolic link a driver gets is \??\USB#VID_1234&PID_5678#0123#{class guid}, followed by
// \<reference string> when there is one.
//
// The Io* calls (IoRegisterDeviceInterface, ...) find the device instance of a physical device
// object through the PnP manager and use these functions; the host and tests may use them
// directly, e.g. to register an interface before the device is first plugged in:
//
//     std::u16string link;
//     platform::RegisterDeviceInterface(registry, u"USB\\VID_1234&PID_5678\\0123",
//                                       KSCATEGORY_BDA_RECEIVER_COMPONENT, u"", &link);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ntddk.h"
#include "platform/registry/registry.h"

namespace platform {

constexpr std::u16string_view kDeviceClassesKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses";

// {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, lower case, as Windows names interface keys.
std::u16string GuidText(const GUID& guid);
// The braced form, either case.
bool ParseGuid(std::u16string_view text, GUID* guid);

// Registers an interface of `class_guid` for the device instance (again: registering twice gives
// the same link). The reference string may be empty; it may not hold a backslash or a slash.
NTSTATUS RegisterDeviceInterface(Registry& registry, std::u16string_view instance_id,
                                 const GUID& class_guid, std::u16string_view reference,
                                 std::u16string* symbolic_link);

// Enables or disables an interface. Enabling an enabled one returns STATUS_OBJECT_NAME_EXISTS,
// disabling a disabled one STATUS_OBJECT_NAME_NOT_FOUND, as on Windows.
NTSTATUS SetDeviceInterfaceState(Registry& registry, std::u16string_view symbolic_link,
                                 bool enable);

bool IsDeviceInterfaceEnabled(const Registry& registry, std::u16string_view symbolic_link);

// The symbolic links of a class: of one device instance when `instance_id` is given, enabled
// ones only unless `include_inactive`.
std::vector<std::u16string> DeviceInterfaceLinks(const Registry& registry, const GUID& class_guid,
                                                 const std::u16string_view* instance_id,
                                                 bool include_inactive);

// The full path of an interface's "Device Parameters" key. STATUS_INVALID_PARAMETER for text that
// is no symbolic link, STATUS_OBJECT_NAME_NOT_FOUND for an interface that was never registered.
NTSTATUS DeviceInterfaceParametersPath(const Registry& registry, std::u16string_view symbolic_link,
                                       std::u16string* path);

// The device instance an interface belongs to, and its reference string (empty when it has none).
// STATUS_INVALID_PARAMETER for text that is no symbolic link, STATUS_OBJECT_NAME_NOT_FOUND for an
// interface that was never registered.
NTSTATUS DeviceInterfaceTarget(const Registry& registry, std::u16string_view symbolic_link,
                               std::u16string* instance_id, std::u16string* reference);

}  // namespace platform
