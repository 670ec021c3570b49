// The kernel's registry calls: RtlQueryRegistryValues, RtlWriteRegistryValue and the Zw key
// calls, acting on the registry of the current machine.
//
// Every call reports what it read or wrote to the registry's observer.
#include <cstring>
#include <string>
#include <utility>

#include "ntddk.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"
#include "platform/registry/passive_level.h"
#include "platform/registry/registry.h"

namespace {

using platform::NamedValue;
using platform::Registry;
using platform::RegistryEvent;
using platform::RegistryValue;

// Strings a query hands out in pool (RTL_QUERY_REGISTRY_DIRECT with no buffer of the caller's);
// the caller releases them with RtlFreeUnicodeString.
constexpr ULONG kQueryStringTag = MakePoolTag("RtlQ");

// The keys the relative roots of the Rtl calls stand for, indexed by RTL_REGISTRY_*.
constexpr std::u16string_view kRelativeRoots[] = {
    u"",                                                                      // ABSOLUTE
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",              // SERVICES
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",               // CONTROL
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",  // WINDOWS_NT
    u"\\Registry\\Machine\\Hardware\\DeviceMap",                              // DEVICEMAP
    platform::kCurrentUserRoot,                                               // USER
};

Registry& TheRegistry() {
    return platform::Machine::Current().GetRegistry();
}

std::u16string_view View(PCWSTR text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// A counted name as the kernel accepts it: whole characters, a buffer when it has a length.
bool View(PCUNICODE_STRING text, std::u16string_view* view) {
    if (text == nullptr || text->Length == 0) {
        *view = {};
        return true;
    }
    if (text->Buffer == nullptr || text->Length % 2 != 0 || text->Length > text->MaximumLength) {
        return false;
    }
    *view = std::u16string_view(text->Buffer, text->Length / sizeof(WCHAR));
    return true;
}

bool IsStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::vector<uint8_t> Bytes(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return length == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + length);
}

std::u16string JoinPath(std::u16string_view base, std::u16string_view name) {
    std::u16string path(base);
    if (!name.empty()) {
        if (!path.empty() && name.front() != u'\\') path += u'\\';
        path += name;
    }
    return path;
}

// A key the call opened itself and closes again, or the caller's own handle (left open).
class KeyRef {
  public:
    KeyRef() = default;
    ~KeyRef() { Reset(); }
    KeyRef(const KeyRef&) = delete;
    KeyRef& operator=(const KeyRef&) = delete;

    void Own(HANDLE handle) {
        Reset();
        handle_ = handle;
        owned_ = true;
    }
    void Borrow(HANDLE handle) {
        Reset();
        handle_ = handle;
        owned_ = false;
    }
    void Reset() {
        if (owned_) TheRegistry().CloseKey(handle_);
        handle_ = nullptr;
        owned_ = false;
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_ = nullptr;
    bool owned_ = false;
};

// Opens the key an Rtl call names by root and path; *path_text gets its full path for the story.
NTSTATUS OpenRtlKey(ULONG relative_to, PCWSTR path, ACCESS_MASK access, KeyRef* key,
                    std::u16string* path_text) {
    Registry& registry = TheRegistry();
    if (relative_to & RTL_REGISTRY_HANDLE) {
        HANDLE handle = const_cast<WCHAR*>(path);
        *path_text = registry.HandlePath(handle);
        if (!registry.IsKeyHandle(handle)) return STATUS_INVALID_HANDLE;
        key->Borrow(handle);
        return STATUS_SUCCESS;
    }
    // RTL_REGISTRY_OPTIONAL changes nothing here: a missing key is reported either way.
    const ULONG root = relative_to & ~RTL_REGISTRY_OPTIONAL;
    if (root >= std::size(kRelativeRoots)) return STATUS_INVALID_PARAMETER;
    if (root == RTL_REGISTRY_ABSOLUTE && View(path).empty()) return STATUS_OBJECT_NAME_INVALID;
    *path_text = JoinPath(kRelativeRoots[root], View(path));
    HANDLE handle = nullptr;
    NTSTATUS status = registry.OpenKey(nullptr, *path_text, access, &handle);
    if (NT_SUCCESS(status)) key->Own(handle);
    return status;
}

// ---------------------------------------------------------------------------------------------
// RtlQueryRegistryValues

class TableQuery {
  public:
    explicit TableQuery(PVOID context) : context_(context) {}

    NTSTATUS Run(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table) {
        NTSTATUS status =
            OpenRtlKey(relative_to, path, KEY_READ | KEY_SET_VALUE, &top_, &top_path_);
        if (!NT_SUCCESS(status)) {
            // Nothing is read from a key that is not there; each name the table asked for shows
            // in the story with the reason.
            for (auto entry = table; !IsEnd(*entry); ++entry) {
                if (entry->Name != nullptr && !(entry->Flags & RTL_QUERY_REGISTRY_SUBKEY)) {
                    Report(top_path_, View(entry->Name), REG_NONE, nullptr, 0, false, status);
                }
            }
            return status;
        }
        current_ = top_.get();
        current_path_ = top_path_;
        for (auto entry = table; !IsEnd(*entry); ++entry) {
            status = Entry(*entry);
            if (!NT_SUCCESS(status)) return status;
        }
        return STATUS_SUCCESS;
    }

  private:
    static bool IsEnd(const RTL_QUERY_REGISTRY_TABLE& entry) {
        return entry.QueryRoutine == nullptr && entry.Name == nullptr;
    }

    NTSTATUS Entry(RTL_QUERY_REGISTRY_TABLE& entry) {
        const ULONG flags = entry.Flags;
        if (flags & RTL_QUERY_REGISTRY_TOPKEY) {
            subkey_.Reset();
            current_ = top_.get();
            current_path_ = top_path_;
        }
        if (flags & RTL_QUERY_REGISTRY_SUBKEY) {
            // The entry moves the focus to a subkey of the top key for the entries that follow.
            if (entry.Name == nullptr) return STATUS_INVALID_PARAMETER;
            subkey_.Reset();
            current_path_ = JoinPath(top_path_, View(entry.Name));
            HANDLE handle = nullptr;
            NTSTATUS status = TheRegistry().OpenKey(top_.get(), View(entry.Name),
                                                    KEY_READ | KEY_SET_VALUE, &handle);
            if (!NT_SUCCESS(status)) {
                TheRegistry().Notify(RegistryEvent{RegistryEvent::Operation::OpenKey,
                                                   current_path_,
                                                   {},
                                                   REG_NONE,
                                                   {},
                                                   false,
                                                   status});
                if (flags & RTL_QUERY_REGISTRY_REQUIRED) return status;
                current_ = nullptr;  // what follows reads from a missing key
            } else {
                subkey_.Own(handle);
                current_ = handle;
            }
            return entry.QueryRoutine == nullptr ? STATUS_SUCCESS : AllValues(entry);
        }
        if (entry.QueryRoutine == nullptr && !(flags & RTL_QUERY_REGISTRY_DIRECT)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (entry.Name == nullptr) {
            if (flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
            return AllValues(entry);
        }
        return OneValue(entry);
    }

    // Every value of the current key, in order, to the entry's routine.
    NTSTATUS AllValues(RTL_QUERY_REGISTRY_TABLE& entry) {
        std::vector<NamedValue> values;
        if (current_ != nullptr) {
            NTSTATUS status = TheRegistry().KeyValues(current_, &values);
            if (!NT_SUCCESS(status)) return status;
        }
        if (values.empty()) {
            if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
            if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE) {
                return entry.QueryRoutine(nullptr, REG_NONE, nullptr, 0, context_,
                                          entry.EntryContext);
            }
            return STATUS_SUCCESS;
        }
        for (NamedValue& value : values) {
            NTSTATUS status = Deliver(entry, value.name, value.value.type, value.value.data.data(),
                                      static_cast<ULONG>(value.value.data.size()));
            Report(current_path_, value.name, value.value.type, value.value.data.data(),
                   value.value.data.size(), false, status);
            if (!NT_SUCCESS(status)) return status;
            if (entry.Flags & RTL_QUERY_REGISTRY_DELETE) {
                TheRegistry().DeleteKeyValue(current_, value.name);
            }
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS OneValue(RTL_QUERY_REGISTRY_TABLE& entry) {
        const std::u16string_view name = View(entry.Name);
        const bool type_check = (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0;
        // With a type check the top byte of DefaultType is the type required of a stored value.
        const ULONG default_type =
            type_check ? entry.DefaultType & ((1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1)
                       : entry.DefaultType;
        RegistryValue value;
        NTSTATUS status = current_ == nullptr ? STATUS_OBJECT_NAME_NOT_FOUND
                                              : TheRegistry().QueryKeyValue(current_, name, &value);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            if ((entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) || default_type == REG_NONE) {
                Report(current_path_, name, REG_NONE, nullptr, 0, false,
                       STATUS_OBJECT_NAME_NOT_FOUND);
                return (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) ? STATUS_OBJECT_NAME_NOT_FOUND
                                                                   : STATUS_SUCCESS;
            }
            const ULONG length =
                DefaultLength(default_type, entry.DefaultData, entry.DefaultLength);
            status = Deliver(entry, name, default_type, entry.DefaultData, length);
            Report(current_path_, name, default_type, entry.DefaultData, length, true, status);
            return status;
        }
        if (!NT_SUCCESS(status)) {
            Report(current_path_, name, REG_NONE, nullptr, 0, false, status);
            return status;
        }
        if (type_check && value.type != entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) {
            status = STATUS_OBJECT_TYPE_MISMATCH;
        } else {
            status = Deliver(entry, name, value.type, value.data.data(),
                             static_cast<ULONG>(value.data.size()));
        }
        Report(current_path_, name, value.type, value.data.data(), value.data.size(), false,
               status);
        if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE)) {
            TheRegistry().DeleteKeyValue(current_, name);
        }
        return status;
    }

    // A string default of length 0 is measured: up to its zero, or its two zeros for a list.
    static ULONG DefaultLength(ULONG type, const void* data, ULONG length) {
        if (length != 0 || data == nullptr || !IsStringType(type)) return length;
        const auto* text = static_cast<const WCHAR*>(data);
        size_t units = std::char_traits<char16_t>::length(text) + 1;
        if (type == REG_MULTI_SZ) {
            while (text[units] != 0) units += std::char_traits<char16_t>::length(text + units) + 1;
            ++units;
        }
        return static_cast<ULONG>(units * sizeof(WCHAR));
    }

    NTSTATUS Deliver(RTL_QUERY_REGISTRY_TABLE& entry, std::u16string_view name, ULONG type,
                     const void* data, ULONG length) {
        if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return Direct(entry, type, data, length);

        std::u16string name_text(name);
        PWSTR value_name = name_text.data();
        void* value_data = const_cast<void*>(data);
        const bool expand = !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND);
        if (expand && type == REG_MULTI_SZ) {
            // One call per string of the list, each as a REG_SZ with its zero.
            const auto* text = static_cast<WCHAR*>(value_data);
            const size_t units = length / sizeof(WCHAR);
            size_t start = 0;
            while (start < units && text[start] != 0) {
                size_t end = start;
                while (end < units && text[end] != 0) ++end;
                std::u16string one(text + start, end - start);
                NTSTATUS status =
                    entry.QueryRoutine(value_name, REG_SZ, one.data(),
                                       static_cast<ULONG>((one.size() + 1) * sizeof(WCHAR)),
                                       context_, entry.EntryContext);
                if (!NT_SUCCESS(status)) return status;
                start = end + 1;
            }
            return STATUS_SUCCESS;
        }
        if (expand && type == REG_EXPAND_SZ) {
            // The kernel has no environment of its own to expand %names% from; the text reaches
            // the routine unchanged, as the REG_SZ it would have become.
            type = REG_SZ;
        }
        return entry.QueryRoutine(value_name, type, value_data, length, context_,
                                  entry.EntryContext);
    }

    // RTL_QUERY_REGISTRY_DIRECT: the value goes to EntryContext.
    NTSTATUS Direct(RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const void* data, ULONG length) {
        if (entry.EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
        // EntryContext holds what the table's default type says it holds. A stored value of
        // another kind would land in the caller's variable as something it is not (a
        // UNICODE_STRING over a ULONG), so it is refused.
        const ULONG expected = entry.DefaultType & ((1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1);
        if (expected != REG_NONE && expected != type &&
            !(IsStringType(expected) && IsStringType(type))) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        // A number of the wrong size is no number; its bytes are never read past.
        if ((type == REG_DWORD && length != 4) || (type == REG_QWORD && length != 8)) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        // The source may be the caller's own variable (a default that points at EntryContext).
        const std::vector<uint8_t> bytes = Bytes(data, length);
        if (IsStringType(type)) return DirectString(entry, bytes);
        if (length <= sizeof(ULONG)) {
            if (length != 0) std::memcpy(entry.EntryContext, bytes.data(), length);
            return STATUS_SUCCESS;
        }
        // Longer data: the buffer starts with its size as a LONG. Negative: the data alone
        // goes into the buffer; positive: length, type, then the data.
        LONG size;
        std::memcpy(&size, entry.EntryContext, sizeof(size));
        auto* buffer = static_cast<uint8_t*>(entry.EntryContext);
        if (size < 0) {
            if (static_cast<ULONGLONG>(length) > static_cast<ULONGLONG>(-(LONGLONG)size)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            std::memcpy(buffer, bytes.data(), length);
            return STATUS_SUCCESS;
        }
        if (static_cast<ULONGLONG>(length) + 2 * sizeof(ULONG) > static_cast<ULONG>(size)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, &length, sizeof(ULONG));
        std::memcpy(buffer + sizeof(ULONG), &type, sizeof(ULONG));
        std::memcpy(buffer + 2 * sizeof(ULONG), bytes.data(), length);
        return STATUS_SUCCESS;
    }

    // A string into the UNICODE_STRING at EntryContext: into its buffer when it has one, else
    // into pool the caller frees. The text always ends in a zero that Length does not count; a
    // REG_MULTI_SZ arrives whole, its inner zeros counted.
    NTSTATUS DirectString(RTL_QUERY_REGISTRY_TABLE& entry, const std::vector<uint8_t>& bytes) {
        auto* string = static_cast<PUNICODE_STRING>(entry.EntryContext);
        std::u16string text(bytes.size() / sizeof(WCHAR), u'\0');
        if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * sizeof(WCHAR));
        const size_t units = text.size();
        const bool terminated = units > 0 && text[units - 1] == 0;
        const size_t total = (units + (terminated ? 0 : 1)) * sizeof(WCHAR);
        if (total > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
        if (string->Buffer == nullptr) {
            string->Buffer =
                static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, total, kQueryStringTag));
            if (string->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
            string->MaximumLength = static_cast<USHORT>(total);
        } else if (total > string->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (units != 0) std::memcpy(string->Buffer, text.data(), units * sizeof(WCHAR));
        if (!terminated) string->Buffer[units] = 0;
        string->Length = static_cast<USHORT>(total - sizeof(WCHAR));
        return STATUS_SUCCESS;
    }

    void Report(const std::u16string& key_path, std::u16string_view name, ULONG type,
                const void* data, size_t length, bool from_default, NTSTATUS status) {
        TheRegistry().Notify(RegistryEvent{
            RegistryEvent::Operation::QueryValue, key_path, std::u16string(name), type,
            data == nullptr ? std::vector<uint8_t>() : Bytes(data, length), from_default, status});
    }

    PVOID context_;
    KeyRef top_;
    KeyRef subkey_;
    std::u16string top_path_;
    HANDLE current_ = nullptr;  // null while the focus is on a missing subkey
    std::u16string current_path_;
};

// The path a Zw call names, for the story.
std::u16string ZwPath(HANDLE root, std::u16string_view name) {
    if (root == nullptr) return std::u16string(name);
    return JoinPath(TheRegistry().HandlePath(root), name);
}

}  // namespace

void platform::RequirePassiveLevel(const char* routine) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) {
        Machine::Current().GetVerifier().Report(std::string(routine) + " called at IRQL " +
                                                std::to_string(irql) +
                                                "; it runs at PASSIVE_LEVEL only");
    }
}

NTSTATUS RtlQueryRegistryValues(ULONG relative_to, PCWSTR path,
                                PRTL_QUERY_REGISTRY_TABLE query_table, PVOID context,
                                PVOID /*environment: nothing is expanded, see Deliver*/) {
    platform::RequirePassiveLevel("RtlQueryRegistryValues");
    if (query_table == nullptr) return STATUS_INVALID_PARAMETER;
    TableQuery query(context);
    return query.Run(relative_to, path, query_table);
}

NTSTATUS RtlWriteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name, ULONG value_type,
                               PVOID value_data, ULONG value_length) {
    platform::RequirePassiveLevel("RtlWriteRegistryValue");
    KeyRef key;
    std::u16string key_path;
    NTSTATUS status = OpenRtlKey(relative_to, path, KEY_SET_VALUE, &key, &key_path);
    if (NT_SUCCESS(status)) {
        status = value_data == nullptr && value_length != 0
                     ? STATUS_INVALID_PARAMETER
                     : TheRegistry().SetKeyValue(
                           key.get(), View(value_name), value_type,
                           std::span(static_cast<const uint8_t*>(value_data), value_length));
    }
    TheRegistry().Notify(RegistryEvent{
        RegistryEvent::Operation::SetValue, key_path, std::u16string(View(value_name)), value_type,
        value_data == nullptr ? std::vector<uint8_t>() : Bytes(value_data, value_length), false,
        status});
    return status;
}

namespace {

// ZwCreateKey and ZwOpenKey: the same checks of the caller's record, the same story for the
// observer; only the registry call in the middle differs.
template <typename Call>
NTSTATUS OpenOrCreateKey(const char* routine, RegistryEvent::Operation operation,
                         PHANDLE key_handle, POBJECT_ATTRIBUTES object_attributes, Call call) {
    platform::RequirePassiveLevel(routine);
    if (key_handle == nullptr || object_attributes == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string_view name;
    if (object_attributes->ObjectName == nullptr || !View(object_attributes->ObjectName, &name)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    Registry& registry = TheRegistry();
    const std::u16string path = ZwPath(object_attributes->RootDirectory, name);
    const NTSTATUS status = call(registry, object_attributes->RootDirectory, name);
    registry.Notify(RegistryEvent{operation, path, {}, REG_NONE, {}, false, status});
    return status;
}

}  // namespace

NTSTATUS ZwCreateKey(PHANDLE key_handle, ACCESS_MASK desired_access,
                     POBJECT_ATTRIBUTES object_attributes, ULONG, PUNICODE_STRING,
                     ULONG create_options, PULONG disposition) {
    return OpenOrCreateKey(
        "ZwCreateKey", RegistryEvent::Operation::CreateKey, key_handle, object_attributes,
        [&](Registry& registry, HANDLE root, std::u16string_view name) {
            return registry.CreateKey(root, name, desired_access, create_options, key_handle,
                                      disposition);
        });
}

NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access,
                   POBJECT_ATTRIBUTES object_attributes) {
    return OpenOrCreateKey("ZwOpenKey", RegistryEvent::Operation::OpenKey, key_handle,
                           object_attributes,
                           [&](Registry& registry, HANDLE root, std::u16string_view name) {
                               return registry.OpenKey(root, name, desired_access, key_handle);
                           });
}

NTSTATUS ZwClose(HANDLE handle) {
    platform::RequirePassiveLevel("ZwClose");
    const NTSTATUS status = TheRegistry().CloseKey(handle);
    if (status == STATUS_INVALID_HANDLE) {
        // Windows stops a machine whose driver closes a kernel handle it does not hold.
        platform::Machine::Current().GetVerifier().Report(
            "ZwClose of a handle that is not open (closed twice, or never opened)");
    }
    return status;
}

NTSTATUS ZwSetValueKey(HANDLE key_handle, PUNICODE_STRING value_name, ULONG, ULONG type, PVOID data,
                       ULONG data_size) {
    platform::RequirePassiveLevel("ZwSetValueKey");
    Registry& registry = TheRegistry();
    std::u16string_view name;
    NTSTATUS status = STATUS_SUCCESS;
    if (!View(value_name, &name)) {
        status = STATUS_OBJECT_NAME_INVALID;
    } else if (data == nullptr && data_size != 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = registry.SetKeyValue(key_handle, name, type,
                                      std::span(static_cast<const uint8_t*>(data), data_size));
    }
    registry.Notify(RegistryEvent{
        RegistryEvent::Operation::SetValue, registry.HandlePath(key_handle), std::u16string(name),
        type, data == nullptr ? std::vector<uint8_t>() : Bytes(data, data_size), false, status});
    return status;
}

NTSTATUS ZwQueryValueKey(HANDLE key_handle, PUNICODE_STRING value_name,
                         KEY_VALUE_INFORMATION_CLASS information_class, PVOID key_value_information,
                         ULONG length, PULONG result_length) {
    platform::RequirePassiveLevel("ZwQueryValueKey");
    Registry& registry = TheRegistry();
    std::u16string_view name;
    if (!View(value_name, &name)) return STATUS_OBJECT_NAME_INVALID;
    if (information_class != KeyValuePartialInformation || result_length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RegistryValue value;
    NTSTATUS status = registry.QueryKeyValue(key_handle, name, &value);
    if (NT_SUCCESS(status)) {
        constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        const ULONG needed = kHeader + static_cast<ULONG>(value.data.size());
        *result_length = needed;
        if (length < kHeader || key_value_information == nullptr) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            // The fixed part always; as much of the data as fits, with an overflow warning.
            auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(key_value_information);
            info->TitleIndex = 0;
            info->Type = value.type;
            info->DataLength = static_cast<ULONG>(value.data.size());
            const ULONG room = length - kHeader;
            const ULONG copied = std::min<ULONG>(room, info->DataLength);
            if (copied != 0) std::memcpy(info->Data, value.data.data(), copied);
            status = copied < info->DataLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
        }
    }
    registry.Notify(RegistryEvent{RegistryEvent::Operation::QueryValue,
                                  registry.HandlePath(key_handle), std::u16string(name), value.type,
                                  value.data, false, status});
    return status;
}
