/*
 * Holds a registry in memory as a tree of Key nodes below \Registry. It is reached in two ways: by
 * absolute path, where writes create missing keys, and by numbered handles, which carry an access
 * mask and answer with NT status codes. `mutex_` guards both the tree and the handle table; the
 * public calls take it, while helpers such as Find, Entry, Resolve, AddHandle and the ...Locked
 * methods expect it to be held already. A handle shares ownership of its key, so a removed key
 * lives on, marked deleted, until its last handle is closed. The observer has a mutex of its own
 * and is called with that one released.
 */
#include "platform/registry/registry.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/registry/unicode_text.h"

namespace platform {

namespace {

// Kernel handles are multiples of four; ours start high so that a zero or a small integer passed
// by mistake never names a key. Numbers are never reused, so a stale handle stays invalid.
constexpr uintptr_t kFirstHandle = 0x7F0000;
constexpr uintptr_t kHandleStep = 4;

constexpr std::u16string_view kRootName = u"Registry";

// Replaces the generic bits by registry rights, so that later checks need to test only bits such
// as KEY_SET_VALUE. GENERIC_READ becomes KEY_READ, which lets QueryKeyValue through but not
// SetKeyValue. MAXIMUM_ALLOWED gives full access, as no key here restricts it.
ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped =
        access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (access & GENERIC_READ) mapped |= KEY_READ;
    if (access & GENERIC_WRITE) mapped |= KEY_WRITE;
    if (access & GENERIC_EXECUTE) mapped |= KEY_READ;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= KEY_ALL_ACCESS;
    return mapped;
}

// A zero or a line break in a name would not survive the registry file (a section or a value is
// one line there), so no name holds one.
bool HoldsLineBreakOrZero(std::u16string_view name) {
    // The length 3 has to be given: the text begins with a zero, so a view made from the bare
    // pointer would be empty and match nothing.
    return name.find_first_of(std::u16string_view(u"\0\r\n", 3)) != std::u16string_view::npos;
}

// Splits a relative name into its key names. Empty or over-long names are invalid.
NTSTATUS SplitName(std::u16string_view name, std::vector<std::u16string_view>* parts) {
    // The parts are views into `name`, so its text must outlive them.
    parts->clear();
    // An empty name is valid and has no parts. Relative to a handle it means the handle's own key.
    if (name.empty()) return STATUS_SUCCESS;
    size_t start = 0;
    while (true) {
        const size_t end = name.find(u'\\', start);
        const std::u16string_view part =
            name.substr(start, end == std::u16string_view::npos ? name.npos : end - start);
        // A leading, doubled or trailing backslash shows up as an empty part: `A\` splits into `A`
        // and an empty name and is refused.
        if (part.empty() || part.size() > kMaxKeyNameLength || HoldsLineBreakOrZero(part)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        parts->push_back(part);
        if (end == std::u16string_view::npos) return STATUS_SUCCESS;
        start = end + 1;
    }
}

// An absolute path's key names below \Registry.
NTSTATUS SplitAbsolute(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    // `\Registry\Machine\System` leaves Machine and System in `parts`; `\Registry` alone succeeds
    // with an empty list, which stands for the root.
    if (path.empty() || path.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    NTSTATUS status = SplitName(path.substr(1), parts);
    if (!NT_SUCCESS(status)) return status;
    // A lone backslash gets here with no parts, so the empty check must come before front().
    if (parts->empty() || !EqualsIgnoringCase(parts->front(), kRootName)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    parts->erase(parts->begin());
    return STATUS_SUCCESS;
}

// Writes the lowest byte first by shifting, independent of the host's byte order: 0x1234 in two
// bytes becomes 34 12.
void AppendLittleEndian(std::vector<uint8_t>* data, uint64_t number, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) data->push_back(static_cast<uint8_t>(number >> (8 * i)));
}

void AppendUtf16(std::vector<uint8_t>* data, std::u16string_view text) {
    for (char16_t c : text) AppendLittleEndian(data, c, 2);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

std::string RegistryTypeName(ULONG type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default: {
            // The longest text is "type 0x" with eight digits, 15 characters and the zero, so it
            // fits.
            char text[24];
            std::snprintf(text, sizeof(text), "type 0x%x", static_cast<unsigned>(type));
            return text;
        }
    }
}

RegistryValue RegistryValue::Dword(uint32_t number) {
    RegistryValue value{REG_DWORD, {}};
    AppendLittleEndian(&value.data, number, 4);
    return value;
}

RegistryValue RegistryValue::Qword(uint64_t number) {
    RegistryValue value{REG_QWORD, {}};
    AppendLittleEndian(&value.data, number, 8);
    return value;
}

RegistryValue RegistryValue::String(std::u16string_view text, ULONG type) {
    RegistryValue value{type, {}};
    AppendUtf16(&value.data, text);
    // The closing zero is part of the stored data, as in a Windows registry: "ab" takes 6 bytes.
    AppendLittleEndian(&value.data, 0, 2);
    return value;
}

RegistryValue RegistryValue::MultiString(const std::vector<std::u16string>& strings) {
    RegistryValue value{REG_MULTI_SZ, {}};
    for (const std::u16string& text : strings) {
        AppendUtf16(&value.data, text);
        AppendLittleEndian(&value.data, 0, 2);
    }
    // A second zero ends the list: "a" and "b" are stored as a 0 b 0 0, which is 10 bytes. An
    // empty list is this one zero alone.
    AppendLittleEndian(&value.data, 0, 2);
    return value;
}

RegistryValue RegistryValue::Bytes(ULONG type, std::span<const uint8_t> bytes) {
    return RegistryValue{type, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

std::optional<uint32_t> RegistryValue::AsDword() const {
    // Type and size must both match. Values can be set with any bytes under any type, so a
    // REG_DWORD is not sure to hold four of them.
    if (type != REG_DWORD || data.size() != 4) return std::nullopt;
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::optional<uint64_t> RegistryValue::AsQword() const {
    if (type != REG_QWORD || data.size() != 8) return std::nullopt;
    uint64_t number = 0;
    for (size_t i = 0; i < 8; ++i) number |= static_cast<uint64_t>(data[i]) << (8 * i);
    return number;
}

std::optional<std::u16string> RegistryValue::AsString() const {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::u16string text;
    // Stops at the first zero or at the end of the data, so a string stored without its zero can
    // still be read. An odd last byte is ignored: 41 00 42 gives "A".
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// The tree

struct Registry::Key {
    // Spelled as when the key was created, for paths and listings. Lookups use the upper-cased map
    // key instead.
    std::u16string name;
    // Does not own the parent; ownership runs downwards through `subkeys`. RemoveKeyLocked clears
    // it, so a removed key kept alive by a handle does not point at a parent that may be gone.
    Key* parent = nullptr;  // null for \Registry and for a deleted key
    bool is_volatile = false;
    // Set once by RemoveKeyLocked and never cleared. A key created later under the same name is a
    // new node, so old handles keep getting STATUS_KEY_DELETED.
    bool deleted = false;
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by upper-cased name
    std::vector<NamedValue> values;                          // in creation order

    std::shared_ptr<Key> Subkey(std::u16string_view subkey_name) const {
        auto it = subkeys.find(Upcase(subkey_name));
        return it == subkeys.end() ? nullptr : it->second;
    }
    // The name must not be taken yet: emplace would keep the old entry, and the key returned here
    // would not be part of the tree. Callers look with Subkey first, under the same lock.
    std::shared_ptr<Key> AddSubkey(std::u16string_view subkey_name, bool volatile_key) {
        auto key = std::make_shared<Key>();
        key->name = std::u16string(subkey_name);
        key->parent = this;
        key->is_volatile = volatile_key;
        subkeys.emplace(Upcase(subkey_name), key);
        return key;
    }
    // The pointer goes into the `values` vector and holds only until a value is added or erased.
    NamedValue* Value(std::u16string_view value_name) {
        for (NamedValue& value : values) {
            if (EqualsIgnoringCase(value.name, value_name)) return &value;
        }
        return nullptr;
    }
    void Set(std::u16string_view value_name, RegistryValue value) {
        // An existing value keeps its place in the list and its original spelling; only the type
        // and data change.
        if (NamedValue* existing = Value(value_name)) {
            existing->value = std::move(value);
        } else {
            values.push_back(NamedValue{std::u16string(value_name), std::move(value)});
        }
    }
    bool Erase(std::u16string_view value_name) {
        auto it = std::find_if(values.begin(), values.end(), [&](const NamedValue& value) {
            return EqualsIgnoringCase(value.name, value_name);
        });
        if (it == values.end()) return false;
        values.erase(it);
        return true;
    }
};

Registry::Registry() : root_(std::make_shared<Key>()), next_handle_(kFirstHandle) {
    root_->name = std::u16string(kRootName);
    // The two roots are made here and nowhere else, since CheckKeyPath and CreateKey refuse to add
    // another.
    root_->AddSubkey(u"Machine", false);
    root_->AddSubkey(u"User", false)->AddSubkey(u".Default", false);
}

Registry::~Registry() = default;

std::u16string Registry::PathOf(const Key& key) {
    std::vector<const Key*> chain;
    // Collects the names from the key up to the root, then writes them in reverse. For a deleted
    // key the chain is only the key itself, which is why a handle stores its path when it is
    // opened.
    for (const Key* k = &key; k != nullptr; k = k->parent) chain.push_back(k);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += u'\\';
        path += (*it)->name;
    }
    return path;
}

std::shared_ptr<Registry::Key> Registry::Find(std::u16string_view path) const {
    std::vector<std::u16string_view> parts;
    // A malformed path gives null just like a missing key, so callers of Find cannot tell the two
    // apart.
    if (!NT_SUCCESS(SplitAbsolute(path, &parts))) return nullptr;
    std::shared_ptr<Key> key = root_;
    for (std::u16string_view part : parts) {
        key = key->Subkey(part);
        if (!key) return nullptr;
    }
    return key;
}

NTSTATUS Registry::CheckValueName(std::u16string_view name) {
    return name.size() > kMaxValueNameLength || HoldsLineBreakOrZero(name)
               ? STATUS_INVALID_PARAMETER
               : STATUS_SUCCESS;
}

// Tells whether a path may be changed, without looking at the tree: it must be well formed and lie
// at or below Machine or User. \Registry itself is refused.
NTSTATUS Registry::CheckKeyPath(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    NTSTATUS status = SplitAbsolute(path, &parts);
    if (!NT_SUCCESS(status)) return status;
    // \Registry holds the two roots and nothing else.
    if (parts.empty() ||
        (!EqualsIgnoringCase(parts[0], u"Machine") && !EqualsIgnoringCase(parts[0], u"User"))) {
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// Creates the missing keys along the whole path, unlike CreateKey, which creates only the last
// one.
NTSTATUS Registry::EnsureKeyLocked(std::u16string_view path, std::shared_ptr<Key>* result) {
    NTSTATUS status = CheckKeyPath(path);
    if (!NT_SUCCESS(status)) return status;
    std::vector<std::u16string_view> parts;
    // The status can be ignored, because CheckKeyPath has just split the same path with success.
    SplitAbsolute(path, &parts);
    std::shared_ptr<Key> key = root_;
    for (std::u16string_view part : parts) {
        std::shared_ptr<Key> next = key->Subkey(part);
        // A key created below a volatile key must be volatile too.
        key = next ? next : key->AddSubkey(part, key->is_volatile);
    }
    if (result != nullptr) *result = key;
    return STATUS_SUCCESS;
}

// Empties a whole subtree and marks its keys deleted, deepest first. It does not take `key` out of
// its parent's map: the caller must do that first, while `parent` is still set, and must hold its
// own reference to the key.
void Registry::RemoveKeyLocked(const std::shared_ptr<Key>& key) {
    for (auto& [name, subkey] : key->subkeys) RemoveKeyLocked(subkey);
    key->subkeys.clear();
    key->values.clear();
    key->deleted = true;
    key->parent = nullptr;
}

NTSTATUS Registry::EnsureKey(std::u16string_view path) {
    std::lock_guard lock(mutex_);
    return EnsureKeyLocked(path, nullptr);
}

NTSTATUS Registry::WriteValue(std::u16string_view path, std::u16string_view name,
                              RegistryValue value) {
    // Checked before EnsureKeyLocked, so that a bad value name does not leave newly created keys
    // behind.
    NTSTATUS status = CheckValueName(name);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard lock(mutex_);
    std::shared_ptr<Key> key;
    status = EnsureKeyLocked(path, &key);
    if (!NT_SUCCESS(status)) return status;
    key->Set(name, std::move(value));
    return STATUS_SUCCESS;
}

std::optional<RegistryValue> Registry::ReadValue(std::u16string_view path,
                                                 std::u16string_view name) const {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Key> key = Find(path);
    if (!key) return std::nullopt;
    const NamedValue* value = key->Value(name);
    if (value == nullptr) return std::nullopt;
    // A copy, so the caller can use it after the lock is released.
    return value->value;
}

bool Registry::KeyExists(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    return Find(path) != nullptr;
}

std::vector<std::u16string> Registry::SubkeyNames(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    if (std::shared_ptr<Key> key = Find(path)) {
        // The map sorts by upper-cased name, which fixes the order of the result, but the names
        // themselves come back as created. A missing key gives an empty list.
        for (const auto& [folded, subkey] : key->subkeys) names.push_back(subkey->name);
    }
    return names;
}

std::vector<NamedValue> Registry::Values(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Key> key = Find(path);
    return key ? key->values : std::vector<NamedValue>{};
}

NTSTATUS Registry::RemoveKey(std::u16string_view path) {
    NTSTATUS status = CheckKeyPath(path);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard lock(mutex_);
    std::shared_ptr<Key> key = Find(path);
    if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (key->parent == root_.get()) return STATUS_ACCESS_DENIED;  // a root stays
    // Has to come before RemoveKeyLocked, which sets `parent` to null. The local `key` keeps the
    // node alive once the map has let go of it.
    key->parent->subkeys.erase(Upcase(key->name));
    RemoveKeyLocked(key);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::RemoveValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Key> key = Find(path);
    if (!key || !key->Erase(name)) return STATUS_OBJECT_NAME_NOT_FOUND;
    return STATUS_SUCCESS;
}

// Works in two passes. The first checks each edit without touching the tree, so a failure changes
// nothing and `failed_edit` names the first bad one. The second applies them in order under one
// lock, so other threads see either none of the edits or the whole set.
NTSTATUS Registry::Apply(std::span<const RegistryEdit> edits, size_t* failed_edit) {
    for (size_t i = 0; i < edits.size(); ++i) {
        NTSTATUS status = CheckKeyPath(edits[i].key_path);
        if (NT_SUCCESS(status)) status = CheckValueName(edits[i].value_name);
        if (NT_SUCCESS(status) && edits[i].kind == RegistryEdit::Kind::DeleteKey) {
            std::vector<std::u16string_view> parts;
            SplitAbsolute(edits[i].key_path, &parts);
            // `\Registry\Machine` leaves one part after \Registry is taken off, so fewer than two
            // parts means a root.
            if (parts.size() < 2) status = STATUS_ACCESS_DENIED;  // a root stays
        }
        if (!NT_SUCCESS(status)) {
            if (failed_edit != nullptr) *failed_edit = i;
            return status;
        }
    }
    std::lock_guard lock(mutex_);
    for (const RegistryEdit& edit : edits) {
        std::shared_ptr<Key> key;
        switch (edit.kind) {
            case RegistryEdit::Kind::CreateKey:
                EnsureKeyLocked(edit.key_path, nullptr);
                break;
            case RegistryEdit::Kind::SetValue:
                // Cannot fail here, as the first pass ran the same CheckKeyPath; `key` is
                // therefore set.
                EnsureKeyLocked(edit.key_path, &key);
                key->Set(edit.value_name, edit.value);
                break;
            case RegistryEdit::Kind::DeleteValue:
                // Deleting a value or key that is not there is no error in a batch, unlike in
                // RemoveValue and RemoveKey.
                if ((key = Find(edit.key_path))) key->Erase(edit.value_name);
                break;
            case RegistryEdit::Kind::DeleteKey:
                if ((key = Find(edit.key_path))) {
                    key->parent->subkeys.erase(Upcase(key->name));
                    RemoveKeyLocked(key);
                }
                break;
        }
    }
    return STATUS_SUCCESS;
}

void Registry::SnapshotLocked(const Key& key, std::vector<KeySnapshot>* out) const {
    // A key comes before its subkeys, so a reader of the list meets each parent first.
    out->push_back(KeySnapshot{PathOf(key), key.is_volatile, key.values});
    for (const auto& [folded, subkey] : key.subkeys) SnapshotLocked(*subkey, out);
}

std::vector<KeySnapshot> Registry::Snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<KeySnapshot> result;
    SnapshotLocked(*root_, &result);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Handles

const Registry::OpenKeyEntry* Registry::Entry(HANDLE handle) const {
    // The pointer returned is good only while `mutex_` is held, since CloseKey may erase the entry
    // afterwards.
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    return it == handles_.end() ? nullptr : &it->second;
}

HANDLE Registry::AddHandle(std::shared_ptr<Key> key, ACCESS_MASK access) {
    const uintptr_t value = next_handle_;
    // Only ever grows, which keeps handle numbers unique: 0x7F0000, 0x7F0004, 0x7F0008 and so on.
    // OpenHandlePaths sorts by it to get the order of opening.
    next_handle_ += kHandleStep;
    // Taken before `key` is moved into the entry, and kept there so that HandlePath still answers
    // after the key is deleted.
    std::u16string path = PathOf(*key);
    handles_.emplace(value,
                     OpenKeyEntry{std::move(key), MapGenericAccess(access), std::move(path)});
    return reinterpret_cast<HANDLE>(value);
}

// Finds the starting key and the names to walk from it, without walking them. With a null root the
// name must be absolute; with a handle it must be relative, so a leading backslash is an error
// there.
NTSTATUS Registry::Resolve(HANDLE root, std::u16string_view name, std::shared_ptr<Key>* base,
                           std::vector<std::u16string_view>* parts) const {
    if (root == nullptr) {
        *base = root_;
        return SplitAbsolute(name, parts);
    }
    const OpenKeyEntry* entry = Entry(root);
    if (entry == nullptr) return STATUS_INVALID_HANDLE;
    if (entry->key->deleted) return STATUS_KEY_DELETED;
    if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    *base = entry->key;
    return SplitName(name, parts);
}

NTSTATUS Registry::OpenKey(HANDLE root, std::u16string_view name, ACCESS_MASK access,
                           HANDLE* handle) {
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    std::lock_guard lock(mutex_);
    std::shared_ptr<Key> key;
    std::vector<std::u16string_view> parts;
    NTSTATUS status = Resolve(root, name, &key, &parts);
    if (!NT_SUCCESS(status)) return status;
    // With no parts the loop is skipped and the starting key itself is opened, so an empty name
    // relative to a handle gives a second, independent handle to the same key.
    for (std::u16string_view part : parts) {
        key = key->Subkey(part);
        if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *handle = AddHandle(std::move(key), access);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::CreateKey(HANDLE root, std::u16string_view name, ACCESS_MASK access,
                             ULONG options, HANDLE* handle, ULONG* disposition) {
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    // REG_OPTION_VOLATILE is the only option bit accepted; REG_OPTION_NON_VOLATILE is zero and
    // passes too.
    if ((options & ~REG_OPTION_VOLATILE) != 0) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    std::shared_ptr<Key> key;
    std::vector<std::u16string_view> parts;
    NTSTATUS status = Resolve(root, name, &key, &parts);
    if (!NT_SUCCESS(status)) return status;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::shared_ptr<Key> next = key->Subkey(parts[i]);
        if (!next) {
            // Only the last name may be missing. For `A\B` with no `A`, the call fails and creates
            // nothing.
            if (i + 1 != parts.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
            if (key == root_) return STATUS_ACCESS_DENIED;  // no third root
            const bool volatile_key = (options & REG_OPTION_VOLATILE) != 0;
            // A lasting key below one that vanishes would have no parent at the next start.
            // EnsureKeyLocked avoids this case by making the new key volatile itself.
            if (key->is_volatile && !volatile_key) return STATUS_CHILD_MUST_BE_VOLATILE;
            *handle = AddHandle(key->AddSubkey(parts[i], volatile_key), access);
            if (disposition != nullptr) *disposition = REG_CREATED_NEW_KEY;
            return STATUS_SUCCESS;
        }
        key = std::move(next);
    }
    *handle = AddHandle(std::move(key), access);
    // An existing key is opened as it is: `options` does not change whether it is volatile.
    if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::CloseKey(HANDLE handle) {
    std::lock_guard lock(mutex_);
    // Erasing the entry also drops its share of the key; for a deleted key the last such handle
    // frees it.
    return handles_.erase(reinterpret_cast<uintptr_t>(handle)) == 1 ? STATUS_SUCCESS
                                                                    : STATUS_INVALID_HANDLE;
}

NTSTATUS Registry::SetKeyValue(HANDLE handle, std::u16string_view name, ULONG type,
                               std::span<const uint8_t> data) {
    NTSTATUS status = CheckValueName(name);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard lock(mutex_);
    const OpenKeyEntry* entry = Entry(handle);
    if (entry == nullptr) return STATUS_INVALID_HANDLE;
    // Checks the rights granted when the handle was opened. They come before the deleted check, so
    // a handle without them gets STATUS_ACCESS_DENIED even for a deleted key.
    if ((entry->access & KEY_SET_VALUE) == 0) return STATUS_ACCESS_DENIED;
    if (entry->key->deleted) return STATUS_KEY_DELETED;
    // The bytes are stored as given, with no check against `type`; the As... readers do that check
    // later.
    entry->key->Set(name, RegistryValue::Bytes(type, data));
    return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryKeyValue(HANDLE handle, std::u16string_view name,
                                 RegistryValue* value) const {
    std::lock_guard lock(mutex_);
    const OpenKeyEntry* entry = Entry(handle);
    if (entry == nullptr) return STATUS_INVALID_HANDLE;
    if ((entry->access & KEY_QUERY_VALUE) == 0) return STATUS_ACCESS_DENIED;
    if (entry->key->deleted) return STATUS_KEY_DELETED;
    // `found` points into the key's own list, so the value is copied out before the lock is
    // released.
    const NamedValue* found = entry->key->Value(name);
    if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = found->value;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteKeyValue(HANDLE handle, std::u16string_view name) {
    std::lock_guard lock(mutex_);
    const OpenKeyEntry* entry = Entry(handle);
    if (entry == nullptr) return STATUS_INVALID_HANDLE;
    if ((entry->access & KEY_SET_VALUE) == 0) return STATUS_ACCESS_DENIED;
    if (entry->key->deleted) return STATUS_KEY_DELETED;
    // Needs KEY_SET_VALUE, the same right as writing, and takes the value out at once; the values
    // after it move up one place.
    return entry->key->Erase(name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS Registry::KeyValues(HANDLE handle, std::vector<NamedValue>* values) const {
    std::lock_guard lock(mutex_);
    const OpenKeyEntry* entry = Entry(handle);
    if (entry == nullptr) return STATUS_INVALID_HANDLE;
    if ((entry->access & KEY_QUERY_VALUE) == 0) return STATUS_ACCESS_DENIED;
    if (entry->key->deleted) return STATUS_KEY_DELETED;
    *values = entry->key->values;
    return STATUS_SUCCESS;
}

bool Registry::IsKeyHandle(HANDLE handle) const {
    std::lock_guard lock(mutex_);
    // True for a handle to a deleted key as well, since the handle itself stays open until
    // CloseKey.
    return Entry(handle) != nullptr;
}

std::u16string Registry::HandlePath(HANDLE handle) const {
    std::lock_guard lock(mutex_);
    const OpenKeyEntry* entry = Entry(handle);
    // The path as it was when the handle was opened; an unknown handle gives an empty text.
    return entry == nullptr ? std::u16string() : entry->path;
}

size_t Registry::OpenHandleCount() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

std::vector<std::u16string> Registry::OpenHandlePaths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uintptr_t, std::u16string>> open;
    for (const auto& [value, entry] : handles_) open.emplace_back(value, entry.path);
    std::sort(open.begin(), open.end());  // in the order they were opened
    std::vector<std::u16string> paths;
    for (auto& [value, path] : open) paths.push_back(std::move(path));
    return paths;
}

// ---------------------------------------------------------------------------------------------
// Observer

void Registry::SetObserver(RegistryObserver observer) {
    auto shared =
        observer ? std::make_shared<const RegistryObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(observer_mutex_);
    observer_ = std::move(shared);
}

void Registry::Notify(const RegistryEvent& event) const {
    // The pointer is copied under the lock and called after its release. The observer may
    // therefore call SetObserver without a deadlock, and the copy keeps it alive if another thread
    // replaces it during the call.
    std::shared_ptr<const RegistryObserver> observer;
    {
        std::lock_guard lock(observer_mutex_);
        observer = observer_;
    }
    if (!observer) return;
    CheckCallOut("the registry observer");
    (*observer)(event);
}

}  // namespace platform
