/*
 * Stores device interfaces as nested registry keys and translates between symbolic links and the
 * paths of those keys. The functions in namespace platform work on a Registry and UTF-16 text:
 * ParseLink takes a link apart into a Link, and ClassKey, InterfaceKey and ReferenceKey build the
 * paths from it, each one extending the one before. The Io* calls at the end wrap them for
 * drivers: they check the IRQL and the pointers, turn a physical device object into its instance
 * id and copy results into pool. An interface has to be registered before its state can be set,
 * because the state hangs below the reference key that registration creates.
 */
#include "platform/registry/device_interfaces.h"

#include <cstdio>
#include <cstring>

#include "platform/machine.h"
#include "platform/pnp/device_node.h"
#include "platform/registry/passive_level.h"
#include "platform/registry/unicode_text.h"

namespace platform {

namespace {

// Symbolic-link lists and names handed to drivers, freed with ExFreePool/RtlFreeUnicodeString.
constexpr ULONG kInterfaceTag = MakePoolTag("IoDi");

// All three prefixes are four characters long, and the code below relies on it where it cuts with
// a plain 4. A link or key name with a prefix of another length would be cut in the wrong place.
constexpr std::u16string_view kKernelPrefix = u"\\??\\";
constexpr std::u16string_view kUserPrefix = u"\\\\?\\";
constexpr std::u16string_view kInterfaceKeyPrefix = u"##?#";

// A symbolic link taken apart: "USB#VID_1234&PID_5678#0123#{guid}" and the reference string.
struct Link {
    // The text between the prefix and the next backslash, with the final '#' and the braced GUID
    // still in it, so it can follow kInterfaceKeyPrefix as a key name unchanged.
    std::u16string body;
    std::u16string reference;
    GUID class_guid{};
};

bool ParseLink(std::u16string_view text, Link* link) {
    if (text.size() <= kKernelPrefix.size() ||
        (text.substr(0, 4) != kKernelPrefix && text.substr(0, 4) != kUserPrefix)) {
        return false;
    }
    text.remove_prefix(4);
    const size_t slash = text.find(u'\\');
    // Without a backslash `slash` is npos, and substr then takes the whole rest as the body.
    link->body = std::u16string(text.substr(0, slash));
    link->reference = slash == std::u16string_view::npos ? std::u16string()
                                                         : std::u16string(text.substr(slash + 1));
    // The last '#' is the one before the GUID; earlier ones stand for the backslashes of the
    // instance id. A '#' at position 0 would mean an empty instance id and is refused.
    const size_t hash = link->body.rfind(u'#');
    return hash != std::u16string::npos && hash != 0 &&
           ParseGuid(std::u16string_view(link->body).substr(hash + 1), &link->class_guid);
}

std::u16string ClassKey(const GUID& class_guid) {
    return std::u16string(kDeviceClassesKey) + u'\\' + GuidText(class_guid);
}

std::u16string InterfaceKey(const Link& link) {
    return ClassKey(link.class_guid) + u'\\' + std::u16string(kInterfaceKeyPrefix) + link.body;
}

// With no reference string the key is named just `#`, so an interface without one still has a
// reference key to hold its link, parameters and state.
std::u16string ReferenceKey(const Link& link) {
    return InterfaceKey(link) + u"\\#" + link.reference;
}

std::u16string KernelLink(std::u16string_view body, std::u16string_view reference) {
    std::u16string text = std::u16string(kKernelPrefix) + std::u16string(body);
    if (!reference.empty()) text += u'\\' + std::u16string(reference);
    return text;
}

// A copy of `text` in pool as a UNICODE_STRING the caller frees with RtlFreeUnicodeString.
NTSTATUS PoolString(std::u16string_view text, PUNICODE_STRING string) {
    // Counts the closing zero. UNICODE_STRING holds its sizes in 16 bits, so the limit is 0xFFFE
    // bytes: 32766 characters and the zero make (32766 + 1) * 2 = 65534, which just fits.
    const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFE) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kInterfaceTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    string->Buffer = buffer;
    // Length leaves out the closing zero and MaximumLength includes it, so a driver can use Buffer
    // as a zero-terminated string as well.
    string->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Gives a view into the caller's buffer, not a copy, so the buffer must stay in place while the
// text is used. An odd byte length cannot be UTF-16 and is refused.
bool LinkText(PUNICODE_STRING string, std::u16string_view* text) {
    if (string == nullptr || string->Buffer == nullptr || string->Length % 2 != 0) return false;
    *text = std::u16string_view(string->Buffer, string->Length / sizeof(WCHAR));
    return true;
}

}  // namespace

std::u16string GuidText(const GUID& guid) {
    // 38 characters and the closing zero: 32 digits, four dashes and two braces.
    char text[39];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return Utf16(text);
}

bool ParseGuid(std::u16string_view text, GUID* guid) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}: the positions of the dashes, then 32 digits.
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
    // The 32 digits are first gathered as 16 bytes in the order of the text. `guid` is written
    // only once the whole text has passed, so a failed parse leaves it as it was.
    uint8_t bytes[16];
    size_t digits = 0;
    for (size_t i = 1; i < 37; ++i) {
        const char16_t c = text[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != u'-') return false;
            continue;
        }
        int value;
        if (c >= u'0' && c <= u'9') {
            value = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            value = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            value = c - u'A' + 10;
        } else {
            return false;
        }
        // Two digits make a byte, the high half first: for "a5" the byte is cleared, becomes 0x0a,
        // then 0x0a << 4 | 5 = 0xa5. The clearing matters because `bytes` starts out
        // uninitialized.
        if (digits % 2 == 0) bytes[digits / 2] = 0;
        bytes[digits / 2] = static_cast<uint8_t>(bytes[digits / 2] << 4 | value);
        ++digits;
    }
    // The first three fields are numbers written with their highest digits first, so they are put
    // together by shifting, whatever the byte order of the host. Data4 is an array of bytes and is
    // copied in text order.
    guid->Data1 = static_cast<ULONG>(bytes[0]) << 24 | static_cast<ULONG>(bytes[1]) << 16 |
                  static_cast<ULONG>(bytes[2]) << 8 | bytes[3];
    guid->Data2 = static_cast<USHORT>(bytes[4] << 8 | bytes[5]);
    guid->Data3 = static_cast<USHORT>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return true;
}

NTSTATUS RegisterDeviceInterface(Registry& registry, std::u16string_view instance_id,
                                 const GUID& class_guid, std::u16string_view reference,
                                 std::u16string* symbolic_link) {
    if (instance_id.empty()) return STATUS_INVALID_DEVICE_REQUEST;
    // ParseLink ends the body at the first backslash, and in a registry path a backslash would
    // start another key level, so the reference must hold none.
    if (reference.find_first_of(u"\\/") != std::u16string_view::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    Link link;
    link.body = std::u16string(instance_id);
    for (char16_t& c : link.body) {
        // A backslash separates key names, so the instance id is flattened into one name:
        // `USB\VID_1234&PID_5678\0123` becomes `USB#VID_1234&PID_5678#0123`.
        if (c == u'\\') c = u'#';
    }
    link.body += u'#' + GuidText(class_guid);
    link.reference = std::u16string(reference);
    link.class_guid = class_guid;

    // WriteValue creates the missing keys on the way. The instance id is stored in its original
    // form, since the flattened name cannot tell a replaced backslash from a '#' that was there
    // before.
    NTSTATUS status = registry.WriteValue(InterfaceKey(link), u"DeviceInstance",
                                          RegistryValue::String(instance_id));
    if (NT_SUCCESS(status)) {
        std::u16string user_link = std::u16string(kUserPrefix) + link.body;
        if (!link.reference.empty()) user_link += u'\\' + link.reference;
        status = registry.WriteValue(ReferenceKey(link), u"SymbolicLink",
                                     RegistryValue::String(user_link));
    }
    if (NT_SUCCESS(status))
        status = registry.EnsureKey(ReferenceKey(link) + u"\\Device Parameters");
    if (!NT_SUCCESS(status)) return status;
    *symbolic_link = KernelLink(link.body, link.reference);
    return STATUS_SUCCESS;
}

bool IsDeviceInterfaceEnabled(const Registry& registry, std::u16string_view symbolic_link) {
    Link link;
    if (!ParseLink(symbolic_link, &link)) return false;
    // Control is absent until the interface is first enabled. A missing key, a missing value and a
    // value that is no REG_DWORD all count as disabled.
    const std::optional<RegistryValue> linked =
        registry.ReadValue(ReferenceKey(link) + u"\\Control", u"Linked");
    return linked && linked->AsDword() == 1u;
}

NTSTATUS SetDeviceInterfaceState(Registry& registry, std::u16string_view symbolic_link,
                                 bool enable) {
    Link link;
    if (!ParseLink(symbolic_link, &link)) return STATUS_INVALID_PARAMETER;
    if (!registry.KeyExists(ReferenceKey(link))) return STATUS_OBJECT_NAME_NOT_FOUND;
    const bool enabled = IsDeviceInterfaceEnabled(registry, symbolic_link);
    if (enable && enabled) return STATUS_OBJECT_NAME_EXISTS;
    if (!enable && !enabled) return STATUS_OBJECT_NAME_NOT_FOUND;

    // The state lives in a volatile key: an interface is enabled again at every start.
    HANDLE reference_key = nullptr;
    // Control is made through handles because WriteValue would give a new key the volatility of
    // its parent, and the reference key is normally not volatile. CreateKey can ask for a volatile
    // key below it.
    NTSTATUS status = registry.OpenKey(nullptr, ReferenceKey(link), KEY_ALL_ACCESS, &reference_key);
    if (!NT_SUCCESS(status)) return status;
    HANDLE control = nullptr;
    // Opens Control when it is already there. Disabling writes Linked = 0 and leaves the key in
    // place.
    status = registry.CreateKey(reference_key, u"Control", KEY_ALL_ACCESS, REG_OPTION_VOLATILE,
                                &control, nullptr);
    if (NT_SUCCESS(status)) {
        const RegistryValue linked = RegistryValue::Dword(enable ? 1 : 0);
        status = registry.SetKeyValue(control, u"Linked", linked.type, linked.data);
        registry.CloseKey(control);
    }
    registry.CloseKey(reference_key);
    return status;
}

// Walks two levels below the class key: the interfaces, then the reference keys of each. One
// interface can therefore give several links, one for each reference string.
std::vector<std::u16string> DeviceInterfaceLinks(const Registry& registry, const GUID& class_guid,
                                                 const std::u16string_view* instance_id,
                                                 bool include_inactive) {
    std::vector<std::u16string> links;
    const std::u16string class_key = ClassKey(class_guid);
    for (const std::u16string& interface_name : registry.SubkeyNames(class_key)) {
        if (interface_name.size() <= kInterfaceKeyPrefix.size() ||
            !EqualsIgnoringCase(interface_name.substr(0, 4), kInterfaceKeyPrefix)) {
            continue;
        }
        const std::u16string interface_key = class_key + u'\\' + interface_name;
        if (instance_id != nullptr) {
            const std::optional<RegistryValue> instance =
                registry.ReadValue(interface_key, u"DeviceInstance");
            const std::optional<std::u16string> text =
                instance ? instance->AsString() : std::nullopt;
            // Compares with the stored DeviceInstance, not with the key name; an interface without
            // a readable one matches no instance.
            if (!text || !EqualsIgnoringCase(*text, *instance_id)) continue;
        }
        for (const std::u16string& reference_name : registry.SubkeyNames(interface_key)) {
            if (reference_name.empty() || reference_name.front() != u'#') continue;
            // Swaps the key prefixes for those of a link: `##?#USB#...#{guid}` loses its first
            // four characters and `#ref` its first one. A reference key named just `#` leaves an
            // empty reference, and KernelLink then adds no backslash.
            std::u16string link = KernelLink(std::u16string_view(interface_name).substr(4),
                                             std::u16string_view(reference_name).substr(1));
            if (include_inactive || IsDeviceInterfaceEnabled(registry, link)) {
                links.push_back(std::move(link));
            }
        }
    }
    return links;
}

NTSTATUS DeviceInterfaceParametersPath(const Registry& registry, std::u16string_view symbolic_link,
                                       std::u16string* path) {
    Link link;
    if (!ParseLink(symbolic_link, &link)) return STATUS_INVALID_PARAMETER;
    // Only the reference key is checked. The returned path may name a key that does not exist yet,
    // which IoOpenDeviceInterfaceRegistryKey creates.
    if (!registry.KeyExists(ReferenceKey(link))) return STATUS_OBJECT_NAME_NOT_FOUND;
    *path = ReferenceKey(link) + u"\\Device Parameters";
    return STATUS_SUCCESS;
}

NTSTATUS DeviceInterfaceTarget(const Registry& registry, std::u16string_view symbolic_link,
                               std::u16string* instance_id, std::u16string* reference) {
    Link link;
    if (!ParseLink(symbolic_link, &link)) return STATUS_INVALID_PARAMETER;
    if (!registry.KeyExists(ReferenceKey(link))) return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::optional<RegistryValue> instance =
        registry.ReadValue(InterfaceKey(link), u"DeviceInstance");
    const std::optional<std::u16string> text = instance ? instance->AsString() : std::nullopt;
    // Reached when the reference key exists but DeviceInstance is missing or no string. The
    // outputs are written only on success.
    if (!text) return STATUS_OBJECT_NAME_NOT_FOUND;
    *instance_id = *text;
    *reference = link.reference;
    return STATUS_SUCCESS;
}

}  // namespace platform

// ---------------------------------------------------------------------------------------------
// The I/O manager's calls

namespace {

platform::Registry& TheRegistry() {
    return platform::Machine::Current().GetRegistry();
}

}  // namespace

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physical_device_object,
                                   const GUID* interface_class_guid,
                                   PUNICODE_STRING reference_string,
                                   PUNICODE_STRING symbolic_link_name) {
    platform::RequirePassiveLevel("IoRegisterDeviceInterface");
    if (interface_class_guid == nullptr || symbolic_link_name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const platform::DeviceNode* node =
        physical_device_object == nullptr ? nullptr : platform::NodeOfPdo(physical_device_object);
    if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string_view reference;
    // A zero length means no reference string, even with a null Buffer; LinkText would refuse
    // that, so it is called only when there is text.
    if (reference_string != nullptr && reference_string->Length != 0 &&
        !platform::LinkText(reference_string, &reference)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string link;
    NTSTATUS status = platform::RegisterDeviceInterface(TheRegistry(), node->instance_id,
                                                        *interface_class_guid, reference, &link);
    if (!NT_SUCCESS(status)) return status;
    return platform::PoolString(link, symbolic_link_name);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolic_link_name, BOOLEAN enable) {
    platform::RequirePassiveLevel("IoSetDeviceInterfaceState");
    std::u16string_view link;
    if (!platform::LinkText(symbolic_link_name, &link)) return STATUS_INVALID_PARAMETER;
    return platform::SetDeviceInterfaceState(TheRegistry(), link, enable != FALSE);
}

NTSTATUS IoGetDeviceInterfaces(const GUID* interface_class_guid,
                               PDEVICE_OBJECT physical_device_object, ULONG flags,
                               PZZWSTR* symbolic_link_list) {
    platform::RequirePassiveLevel("IoGetDeviceInterfaces");
    // Checked first, so that each later failure can leave the caller a null list.
    if (symbolic_link_list == nullptr) return STATUS_INVALID_PARAMETER;
    *symbolic_link_list = nullptr;
    if (interface_class_guid == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string_view instance;
    if (physical_device_object != nullptr) {
        const platform::DeviceNode* node = platform::NodeOfPdo(physical_device_object);
        if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        instance = node->instance_id;
    }
    // A null instance pointer asks for the links of each device in the class.
    const std::vector<std::u16string> links =
        platform::DeviceInterfaceLinks(TheRegistry(), *interface_class_guid,
                                       physical_device_object != nullptr ? &instance : nullptr,
                                       (flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) != 0);

    // Each link with its zero, then the empty string that ends the list; no match is an empty
    // list, not an error.
    size_t units = 1;
    // Two links of 40 and 50 characters need 1 + 41 + 51 = 93 units.
    for (const std::u16string& link : links) units += link.size() + 1;
    auto* list = static_cast<PZZWSTR>(
        ExAllocatePoolWithTag(PagedPool, units * sizeof(WCHAR), platform::kInterfaceTag));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    WCHAR* out = list;
    for (const std::u16string& link : links) {
        std::memcpy(out, link.data(), link.size() * sizeof(WCHAR));
        out += link.size();
        *out++ = 0;
    }
    *out = 0;
    *symbolic_link_list = list;
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING symbolic_link_name,
                                          ACCESS_MASK desired_access,
                                          PHANDLE device_interface_key) {
    platform::RequirePassiveLevel("IoOpenDeviceInterfaceRegistryKey");
    if (device_interface_key == nullptr) return STATUS_INVALID_PARAMETER;
    *device_interface_key = nullptr;
    std::u16string_view link;
    if (!platform::LinkText(symbolic_link_name, &link)) return STATUS_INVALID_PARAMETER;
    platform::Registry& registry = TheRegistry();
    std::u16string path;
    NTSTATUS status = platform::DeviceInterfaceParametersPath(registry, link, &path);
    if (NT_SUCCESS(status)) {
        // The key is made with the interface; an interface that came from a file without it gets
        // it now, as Windows creates it on first use.
        status = registry.CreateKey(nullptr, path, desired_access, REG_OPTION_NON_VOLATILE,
                                    device_interface_key, nullptr);
    }
    // Failures are reported as well as successes. If the link could not be resolved, `path` is
    // still empty and the event carries the link text as the driver gave it.
    registry.Notify(platform::RegistryEvent{platform::RegistryEvent::Operation::OpenKey,
                                            path.empty() ? std::u16string(link) : path,
                                            {},
                                            REG_NONE,
                                            {},
                                            false,
                                            status});
    return status;
}
