// The registry: one in-memory tree of keys and typed values below \Registry, with the two roots
// \Registry\Machine and \Registry\User, and the open keys (handles) of the kernel's Zw calls.
//
// Key and value names are compared without regard to case and keep the case they were created
// with. Every method is safe to call from any thread.
//
// Usage (the host and tests seed and read the tree by path; a driver reaches it only through the
// kernel calls RtlQueryRegistryValues, ZwOpenKey, ... which use the handle methods):
//
//     platform::Registry& registry = machine.GetRegistry();
//     registry.WriteValue(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quorvanta"
//                         u"\\Vesk\\Parameters", u"Region", platform::RegistryValue::Dword(1));
//     registry.SetObserver([&](const platform::RegistryEvent& event) { story.push_back(event); });
//     ... load and start the driver ...
//     EXPECT_EQ(registry.OpenHandleCount(), 0u);    // every key the driver opened was closed
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kernel/platform_mutex.h"
#include "ntddk.h"

namespace platform {

// Registry status codes the driver-facing headers do not carry.
constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = (NTSTATUS)0xC000003B;
constexpr NTSTATUS STATUS_KEY_DELETED = (NTSTATUS)0xC000017C;
constexpr NTSTATUS STATUS_CHILD_MUST_BE_VOLATILE = (NTSTATUS)0xC0000181;
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = (NTSTATUS)0x40000000;  // a success code

// Generic access rights, mapped to key rights when a key is opened.
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;

constexpr size_t kMaxKeyNameLength = 255;      // characters in one key name
constexpr size_t kMaxValueNameLength = 16383;  // characters in a value name

constexpr std::u16string_view kMachineRoot = u"\\Registry\\Machine";
constexpr std::u16string_view kUserRoot = u"\\Registry\\User";
// The one user of this machine: the kernel's "current user" and the files' HKEY_CURRENT_USER.
constexpr std::u16string_view kCurrentUserRoot = u"\\Registry\\User\\.Default";

// A typed value: the type code and the bytes exactly as stored (strings as UTF-16LE with their
// terminating zero, numbers little-endian).
struct RegistryValue {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;

    static RegistryValue Dword(uint32_t number);
    static RegistryValue Qword(uint64_t number);
    // REG_SZ or REG_EXPAND_SZ with its terminating zero.
    static RegistryValue String(std::u16string_view text, ULONG type = REG_SZ);
    // REG_MULTI_SZ: each string with its zero, then the empty string that ends the list.
    static RegistryValue MultiString(const std::vector<std::u16string>& strings);
    static RegistryValue Bytes(ULONG type, std::span<const uint8_t> bytes);

    // The number of a REG_DWORD / REG_QWORD value of exactly the right size.
    std::optional<uint32_t> AsDword() const;
    std::optional<uint64_t> AsQword() const;
    // The text of a REG_SZ or REG_EXPAND_SZ value, up to its first zero.
    std::optional<std::u16string> AsString() const;

    bool operator==(const RegistryValue&) const = default;
};

// "REG_DWORD", ..., or "type 0x1234" for a type without a name.
std::string RegistryTypeName(ULONG type);

struct NamedValue {
    std::u16string name;  // empty for the default value
    RegistryValue value;
    bool operator==(const NamedValue&) const = default;
};

// What the kernel's registry calls did, for the host to tell the story of a driver's start.
struct RegistryEvent {
    enum class Operation : uint8_t { OpenKey, CreateKey, QueryValue, SetValue, DeleteValue };
    Operation operation = Operation::QueryValue;
    std::u16string key_path;    // \Registry\..., as far as the caller named it
    std::u16string value_name;  // empty for key operations and for the default value
    ULONG type = REG_NONE;      // the type delivered or written; REG_NONE when there was none
    std::vector<uint8_t> data;  // the bytes delivered or written
    bool from_default = false;  // the value was missing and the caller's default was delivered
    NTSTATUS status = STATUS_SUCCESS;
};
// Called from the thread that made the call, never under the registry's lock; it may use the
// registry. When several threads use the registry it must be safe to call concurrently.
using RegistryObserver = std::function<void(const RegistryEvent&)>;

// One edit of a batch that applies all at once (a registry file).
struct RegistryEdit {
    enum class Kind : uint8_t { CreateKey, SetValue, DeleteValue, DeleteKey };
    Kind kind = Kind::CreateKey;
    std::u16string key_path;    // absolute, \Registry\...
    std::u16string value_name;  // SetValue, DeleteValue
    RegistryValue value;        // SetValue
};

// One key of a snapshot. A snapshot lists keys depth first, each key before its subkeys, subkeys
// in name order; values in the order they were created.
struct KeySnapshot {
    std::u16string path;
    bool is_volatile = false;
    std::vector<NamedValue> values;
};

class Registry {
  public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // ---- By path: the host's and the tests' view. Paths are absolute (\Registry\...).

    // Why `path` cannot name a key (STATUS_SUCCESS when it can): not below \Registry, an empty
    // or over-long key name.
    static NTSTATUS CheckKeyPath(std::u16string_view path);
    // Why `name` cannot name a value (STATUS_SUCCESS when it can): over-long, or holding a zero
    // or a line break, which a registry file could not carry.
    static NTSTATUS CheckValueName(std::u16string_view name);
    // Creates the key and any missing keys on the way (as a registry file does).
    NTSTATUS EnsureKey(std::u16string_view path);
    // Sets a value, creating the key path first.
    NTSTATUS WriteValue(std::u16string_view path, std::u16string_view name, RegistryValue value);
    std::optional<RegistryValue> ReadValue(std::u16string_view path,
                                           std::u16string_view name) const;
    bool KeyExists(std::u16string_view path) const;
    std::vector<std::u16string> SubkeyNames(std::u16string_view path) const;
    std::vector<NamedValue> Values(std::u16string_view path) const;
    // Deletes a key with everything below it; handles still open on it see STATUS_KEY_DELETED.
    NTSTATUS RemoveKey(std::u16string_view path);
    NTSTATUS RemoveValue(std::u16string_view path, std::u16string_view name);

    // Applies a batch under one lock, so that nobody sees half of it. Every edit is checked
    // first; when one is invalid nothing is applied and *failed_edit (if given) gets its index.
    // Deleting what does not exist is not an error.
    NTSTATUS Apply(std::span<const RegistryEdit> edits, size_t* failed_edit = nullptr);

    std::vector<KeySnapshot> Snapshot() const;

    // ---- By handle: the kernel's Zw calls.
    //
    // `root` is null for an absolute name, else an open key that `name` is relative to (an empty
    // name opens the root key again). Access rights are checked on the value calls: querying
    // needs KEY_QUERY_VALUE, setting and deleting KEY_SET_VALUE.

    NTSTATUS OpenKey(HANDLE root, std::u16string_view name, ACCESS_MASK access, HANDLE* handle);
    // Only the last key of `name` may be new, as on Windows; *disposition (if given) says
    // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. `options`: REG_OPTION_VOLATILE or not.
    NTSTATUS CreateKey(HANDLE root, std::u16string_view name, ACCESS_MASK access, ULONG options,
                       HANDLE* handle, ULONG* disposition);
    NTSTATUS CloseKey(HANDLE handle);
    NTSTATUS SetKeyValue(HANDLE handle, std::u16string_view name, ULONG type,
                         std::span<const uint8_t> data);
    NTSTATUS QueryKeyValue(HANDLE handle, std::u16string_view name, RegistryValue* value) const;
    NTSTATUS DeleteKeyValue(HANDLE handle, std::u16string_view name);
    NTSTATUS KeyValues(HANDLE handle, std::vector<NamedValue>* values) const;
    bool IsKeyHandle(HANDLE handle) const;
    // The full path of the key a handle is open on (as it was when opened); empty when unknown.
    std::u16string HandlePath(HANDLE handle) const;

    // Handles not closed yet, for the leak checks, and the keys they are open on.
    size_t OpenHandleCount() const;
    std::vector<std::u16string> OpenHandlePaths() const;

    // ---- The story of the kernel calls.
    void SetObserver(RegistryObserver observer);
    void Notify(const RegistryEvent& event) const;

  private:
    struct Key;
    struct OpenKeyEntry {
        std::shared_ptr<Key> key;
        ACCESS_MASK access = 0;
        std::u16string path;
    };

    // All under mutex_.
    NTSTATUS Resolve(HANDLE root, std::u16string_view name, std::shared_ptr<Key>* base,
                     std::vector<std::u16string_view>* parts) const;
    std::shared_ptr<Key> Find(std::u16string_view path) const;
    NTSTATUS EnsureKeyLocked(std::u16string_view path, std::shared_ptr<Key>* key);
    void RemoveKeyLocked(const std::shared_ptr<Key>& key);
    const OpenKeyEntry* Entry(HANDLE handle) const;
    HANDLE AddHandle(std::shared_ptr<Key> key, ACCESS_MASK access);
    static std::u16string PathOf(const Key& key);
    void SnapshotLocked(const Key& key, std::vector<KeySnapshot>* out) const;

    mutable PlatformMutex mutex_{"registry"};
    std::shared_ptr<Key> root_;  // \Registry
    std::unordered_map<uintptr_t, OpenKeyEntry> handles_;
    uintptr_t next_handle_;

    mutable PlatformMutex observer_mutex_{"registry observer"};
    std::shared_ptr<const RegistryObserver> observer_;
};

}  // namespace platform
