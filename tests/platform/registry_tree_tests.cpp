// The registry tree on its own: names, keys created the Windows way, handles and their rights,
// deletion under open handles, batches, the observer and concurrent use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "platform/registry/registry.h"
#include "tests/support/registry_names.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exercises the registry through its two ways in. Calls that take a full path set up keys and
// values and read the result back, while calls that take a handle go through OpenKey or CreateKey,
// act within the rights granted there and end with CloseKey. Each registry test builds its own
// Registry, so no keys, handles or observer carry over from one to the next. Snapshot and
// OpenHandleCount serve as before-and-after checks that a refused call created nothing and that no
// handle stayed open.
constexpr std::u16string_view kParameters = vesk::test::PARAMETERS_KEY;

// Narrows each UTF-16 unit to one char, which is enough for the ASCII key paths shown in failure
// messages but would garble other text.
std::string Text(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

// Numbers are stored with the low byte first, and strings as UTF-16 with their closing zero
// counted in the data.
TEST(RegistryValueTest, EncodesAsStoredOnWindows) {
    EXPECT_EQ(RegistryValue::Dword(0x12345678).data,
              (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(RegistryValue::Qword(0x0102030405060708).data,
              (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(RegistryValue::String(u"A\u00e9").data,
              (std::vector<uint8_t>{0x41, 0, 0xe9, 0, 0, 0}));
    // Each string has its own zero and one more closes the list: a, 0, b, c, 0, 0 makes six units,
    // or 12 bytes. An empty list is the closing zero alone.
    EXPECT_EQ(RegistryValue::MultiString({u"a", u"bc"}).data,
              (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
    EXPECT_EQ(RegistryValue::MultiString({}).data, (std::vector<uint8_t>{0, 0}));
}

TEST(RegistryValueTest, ReadsNumbersOnlyOfTheirTypeAndSize) {
    EXPECT_EQ(RegistryValue::Dword(7).AsDword(), 7u);
    // The type is right but two bytes are too few; the next case has the right size under the
    // wrong type. Both must give no number rather than a guess.
    EXPECT_EQ(RegistryValue::Bytes(REG_DWORD, std::vector<uint8_t>{1, 0}).AsDword(), std::nullopt);
    EXPECT_EQ(RegistryValue::Bytes(REG_BINARY, std::vector<uint8_t>{1, 0, 0, 0}).AsDword(),
              std::nullopt);
    EXPECT_EQ(RegistryValue::Qword(9).AsQword(), 9u);
    EXPECT_EQ(RegistryValue::Dword(9).AsQword(), std::nullopt);
    // A string ends at its first zero; a missing terminator or an odd byte loses nothing before.
    EXPECT_EQ(RegistryValue::Bytes(REG_SZ, std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0}).AsString(),
              u"a");
    // Three bytes make one whole unit and a stray byte, which is dropped.
    EXPECT_EQ(RegistryValue::Bytes(REG_EXPAND_SZ, std::vector<uint8_t>{'a', 0, 'b'}).AsString(),
              u"a");
    EXPECT_EQ(RegistryValue::Dword(1).AsString(), std::nullopt);
}

TEST(RegistryTest, NamesMatchWithoutCaseAndKeepTheirCase) {
    Registry registry;
    // None of the keys on this path were made beforehand; WriteValue creates what is missing,
    // which other tests rely on for their set-up.
    ASSERT_EQ(registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(1)), STATUS_SUCCESS);
    EXPECT_EQ(registry.ReadValue(u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services"
                                 u"\\QUORVANTA\\vesk\\parameters",
                                 u"REGION"),
              RegistryValue::Dword(1));
    // Writing under another case replaces the value and keeps the name it was created with.
    ASSERT_EQ(registry.WriteValue(kParameters, u"rEGION", RegistryValue::Dword(2)), STATUS_SUCCESS);
    // A single element proves that the second write found the first value instead of adding a twin
    // that differs only in case.
    EXPECT_THAT(registry.Values(kParameters),
                ElementsAre(NamedValue{u"Region", RegistryValue::Dword(2)}));
    EXPECT_THAT(registry.SubkeyNames(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"),
                ElementsAre(u"Quorvanta"));
    // Case folding reaches beyond ASCII, as the kernel's upper-case table does.
    ASSERT_EQ(registry.EnsureKey(u"\\Registry\\Machine\\Software\\\u00e9t\u00e9"), STATUS_SUCCESS);
    EXPECT_TRUE(registry.KeyExists(u"\\Registry\\Machine\\SOFTWARE\\\u00c9T\u00c9"));
}

// Both ways of writing a value must refuse these names, so neither can bring in a name that the
// other rejects.
TEST(RegistryTest, ValueNamesHoldNoLineBreakOrZero) {
    Registry registry;
    registry.EnsureKey(kParameters);
    HANDLE key = nullptr;
    ASSERT_EQ(registry.OpenKey(nullptr, kParameters, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    const uint8_t one[4] = {1, 0, 0, 0};
    // The last name needs its explicit length of 3, because a view made from the bare literal
    // would stop at the embedded zero and pass as plain "a".
    for (std::u16string_view name : {std::u16string_view(u"a\nb"), std::u16string_view(u"a\rb"),
                                     std::u16string_view(u"a\0b", 3)}) {
        EXPECT_EQ(registry.SetKeyValue(key, name, REG_DWORD, one), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(registry.WriteValue(kParameters, name, RegistryValue::Dword(1)),
                  STATUS_INVALID_PARAMETER);
    }
    // Punctuation, spaces, quotes and backslashes are all allowed in a value name, although a
    // backslash separates keys in a path.
    EXPECT_EQ(registry.SetKeyValue(key, u"a b;[c]\"\\", REG_DWORD, one), STATUS_SUCCESS);
    // Only the accepted name is listed, so the refused writes left nothing behind.
    EXPECT_THAT(registry.Values(kParameters),
                ElementsAre(NamedValue{u"a b;[c]\"\\", RegistryValue::Dword(1)}));
    registry.CloseKey(key);
}

// Values are listed in the order they were first written, here b before a. Subkeys are listed by
// name whatever the order of creation: zeta is made first and comes last.
TEST(RegistryTest, ValuesKeepTheirOrderAndSubkeysSortByName) {
    Registry registry;
    registry.WriteValue(kParameters, u"b", RegistryValue::Dword(1));
    registry.WriteValue(kParameters, u"a", RegistryValue::Dword(2));
    registry.EnsureKey(std::u16string(kParameters) + u"\\zeta");
    registry.EnsureKey(std::u16string(kParameters) + u"\\Alpha");
    registry.EnsureKey(std::u16string(kParameters) + u"\\beta");
    EXPECT_THAT(registry.Values(kParameters),
                ElementsAre(NamedValue{u"b", RegistryValue::Dword(1)},
                            NamedValue{u"a", RegistryValue::Dword(2)}));
    EXPECT_THAT(registry.SubkeyNames(kParameters), ElementsAre(u"Alpha", u"beta", u"zeta"));
}

// One call of CreateKey and its expected outcome. The text in what also becomes the test's name,
// so it must stay unique after its punctuation is replaced.
struct CreateCase {
    const char* what;
    bool relative;  // relative to an open \Registry\Machine\Software
    std::u16string_view name;
    ULONG options;
    NTSTATUS status;
    ULONG disposition;  // when it succeeds
};

class CreateKeyTest : public ::testing::TestWithParam<CreateCase> {};

// CreateKey may add the last key of a path but not the ones leading to it, unlike EnsureKey, which
// builds the whole path. Each case compares the number of keys before and after to catch a partly
// built path.
TEST_P(CreateKeyTest, OnlyTheLastKeyMayBeNew) {
    const CreateCase& c = GetParam();
    Registry registry;
    registry.EnsureKey(u"\\Registry\\Machine\\Software\\Existing");
    registry.EnsureKey(u"\\Registry\\Machine\\Software\\Fleeting");
    HANDLE software = nullptr;
    if (c.relative) {
        ASSERT_EQ(registry.OpenKey(nullptr, u"\\Registry\\Machine\\Software", KEY_READ, &software),
                  STATUS_SUCCESS);
    }
    const auto before = registry.Snapshot().size();
    // Starts as a non-null value, so the null check in the failing cases proves that CreateKey
    // cleared it.
    HANDLE key = reinterpret_cast<HANDLE>(1);
    ULONG disposition = 0;
    EXPECT_EQ(registry.CreateKey(software, c.name, KEY_ALL_ACCESS, c.options, &key, &disposition),
              c.status)
        << c.what;
    if (NT_SUCCESS(c.status)) {
        EXPECT_EQ(disposition, c.disposition) << c.what;
        EXPECT_EQ(registry.CloseKey(key), STATUS_SUCCESS);
        // The comparison adds 1 for a newly created key and 0 for one that was only opened.
        EXPECT_EQ(registry.Snapshot().size(), before + (c.disposition == REG_CREATED_NEW_KEY));
    } else {
        EXPECT_EQ(key, nullptr) << c.what;
        EXPECT_EQ(registry.Snapshot().size(), before) << c.what << ": nothing may be created";
    }
    if (software != nullptr) registry.CloseKey(software);
    // Holds for the failing cases too: a refused CreateKey must not leave a handle open.
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
}

// The status tells the kinds of failure apart. A malformed component gives NAME_INVALID, a path
// whose form does not suit the presence of a root handle gives PATH_SYNTAX_BAD, and a missing
// parent gives NAME_NOT_FOUND. Callers can tell from this whether the name itself is wrong or a
// key is just absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateKeyTest,
    ::testing::Values(
        CreateCase{"new last key", false, u"\\Registry\\Machine\\Software\\Existing\\New", 0,
                   STATUS_SUCCESS, REG_CREATED_NEW_KEY},
        CreateCase{"existing key", false, u"\\registry\\machine\\software\\EXISTING", 0,
                   STATUS_SUCCESS, REG_OPENED_EXISTING_KEY},
        CreateCase{"new key relative to a handle", true, u"Existing\\New", 0, STATUS_SUCCESS,
                   REG_CREATED_NEW_KEY},
        CreateCase{"empty name opens the root key again", true, u"", 0, STATUS_SUCCESS,
                   REG_OPENED_EXISTING_KEY},
        CreateCase{"missing key on the way", false, u"\\Registry\\Machine\\Software\\Gone\\New", 0,
                   STATUS_OBJECT_NAME_NOT_FOUND, 0},
        CreateCase{"missing key on the way, relative", true, u"Gone\\New", 0,
                   STATUS_OBJECT_NAME_NOT_FOUND, 0},
        CreateCase{"two backslashes", false, u"\\Registry\\Machine\\Software\\\\New", 0,
                   STATUS_OBJECT_NAME_INVALID, 0},
        CreateCase{"trailing backslash", false, u"\\Registry\\Machine\\Software\\New\\", 0,
                   STATUS_OBJECT_NAME_INVALID, 0},
        CreateCase{
            "key name of 256 characters", false,
            u"\\Registry\\Machine\\Software\\"
            u"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
            u"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
            u"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
            u"xxxxxxxxxxxxxxxx",
            0, STATUS_OBJECT_NAME_INVALID, 0},
        CreateCase{"line break in a name", false, u"\\Registry\\Machine\\Software\\a\nb", 0,
                   STATUS_OBJECT_NAME_INVALID, 0},
        CreateCase{"relative name without a root", false, u"Software\\New", 0,
                   STATUS_OBJECT_PATH_SYNTAX_BAD, 0},
        CreateCase{"absolute name with a root", true, u"\\Registry\\Machine\\New", 0,
                   STATUS_OBJECT_PATH_SYNTAX_BAD, 0},
        CreateCase{"outside the registry", false, u"\\Device\\New", 0, STATUS_OBJECT_PATH_NOT_FOUND,
                   0},
        CreateCase{"a third root", false, u"\\Registry\\Elsewhere", 0, STATUS_ACCESS_DENIED, 0},
        CreateCase{"unknown option", false, u"\\Registry\\Machine\\Software\\New", 0x10,
                   STATUS_INVALID_PARAMETER, 0}),
    [](const auto& info) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores here, so "way, relative" becomes
        // "way__relative".
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
        return name;
    });

// A volatile key may not hold a lasting child, which would otherwise outlive its parent. CreateKey
// refuses such a child, while EnsureKey takes no option and passes the parent's volatility on.
TEST(RegistryTest, VolatileKeysHaveOnlyVolatileChildren) {
    Registry registry;
    HANDLE fleeting = nullptr;
    HANDLE child = nullptr;
    ASSERT_EQ(registry.CreateKey(nullptr, u"\\Registry\\Machine\\Fleeting", KEY_ALL_ACCESS,
                                 REG_OPTION_VOLATILE, &fleeting, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(registry.CreateKey(fleeting, u"Lasting", KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE,
                                 &child, nullptr),
              STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(registry.CreateKey(fleeting, u"AlsoFleeting", KEY_ALL_ACCESS, REG_OPTION_VOLATILE,
                                 &child, nullptr),
              STATUS_SUCCESS);
    // Keys made by path below a volatile key are volatile too.
    registry.EnsureKey(u"\\Registry\\Machine\\Fleeting\\ByPath");
    // Checks every key in the tree, so it also catches volatility spreading to keys outside the
    // branch.
    for (const KeySnapshot& key : registry.Snapshot()) {
        const bool below = key.path.starts_with(u"\\Registry\\Machine\\Fleeting");
        EXPECT_EQ(key.is_volatile, below) << Text(key.path);
    }
    registry.CloseKey(child);
    registry.CloseKey(fleeting);
}

// Opening succeeds for every mask, even 0; the rights are tested later, on each call made through
// the handle.
TEST(RegistryTest, HandlesAreCheckedForTheirRights) {
    Registry registry;
    registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(3));
    const uint8_t one[4] = {1, 0, 0, 0};
    struct Case {
        ACCESS_MASK access;
        NTSTATUS query;
        NTSTATUS set;
    };
    // The generic rights must act like their KEY_ counterparts, and MAXIMUM_ALLOWED must grant
    // both reading and writing. A mask of 0 gives a valid handle that can do neither.
    for (const Case& c : {Case{KEY_READ, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
                          Case{KEY_WRITE, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
                          Case{KEY_ALL_ACCESS, STATUS_SUCCESS, STATUS_SUCCESS},
                          Case{GENERIC_READ, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
                          Case{GENERIC_WRITE, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
                          Case{MAXIMUM_ALLOWED, STATUS_SUCCESS, STATUS_SUCCESS},
                          Case{0, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED}}) {
        HANDLE key = nullptr;
        ASSERT_EQ(registry.OpenKey(nullptr, kParameters, c.access, &key), STATUS_SUCCESS);
        RegistryValue value;
        std::vector<NamedValue> values;
        EXPECT_EQ(registry.QueryKeyValue(key, u"Region", &value), c.query) << c.access;
        EXPECT_EQ(registry.KeyValues(key, &values), c.query) << c.access;
        // Setting comes before deleting so that a handle with write access has a value to delete.
        // Without that access the value does not exist, and the delete must still answer with
        // access denied rather than not found.
        EXPECT_EQ(registry.SetKeyValue(key, u"Other", REG_DWORD, one), c.set) << c.access;
        EXPECT_EQ(registry.DeleteKeyValue(key, u"Other"),
                  c.set == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_ACCESS_DENIED)
            << c.access;
        registry.CloseKey(key);
    }
}

TEST(RegistryTest, OpenHandlesAreCountedAndNeverReused) {
    Registry registry;
    registry.EnsureKey(kParameters);
    HANDLE first = nullptr;
    HANDLE second = nullptr;
    ASSERT_EQ(registry.OpenKey(nullptr, kParameters, KEY_READ, &first), STATUS_SUCCESS);
    // An empty name relative to an open key opens that same key again under a handle of its own.
    ASSERT_EQ(registry.OpenKey(first, u"", KEY_READ, &second), STATUS_SUCCESS);
    EXPECT_NE(first, second);
    EXPECT_EQ(registry.OpenHandleCount(), 2u);
    // The list has one entry per handle, not per key, so the same path appears twice.
    EXPECT_THAT(registry.OpenHandlePaths(), ElementsAre(kParameters, kParameters));
    EXPECT_EQ(registry.HandlePath(second), kParameters);

    EXPECT_EQ(registry.CloseKey(first), STATUS_SUCCESS);
    EXPECT_EQ(registry.CloseKey(first), STATUS_INVALID_HANDLE);
    EXPECT_EQ(registry.CloseKey(nullptr), STATUS_INVALID_HANDLE);
    HANDLE third = nullptr;
    ASSERT_EQ(registry.OpenKey(nullptr, kParameters, KEY_READ, &third), STATUS_SUCCESS);
    EXPECT_NE(third, first) << "a closed handle's number must stay invalid";
    RegistryValue value;
    // The value does not exist either, but the stale handle must be reported first. The second
    // handle to the same key is still open at this point and does not bring the first back to
    // life.
    EXPECT_EQ(registry.QueryKeyValue(first, u"x", &value), STATUS_INVALID_HANDLE);
    registry.CloseKey(second);
    registry.CloseKey(third);
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
    EXPECT_THAT(registry.OpenHandlePaths(), IsEmpty());
}

// Deleting a key does not close its handles. They stay valid as handles, answer with
// STATUS_KEY_DELETED and still have to be closed.
TEST(RegistryTest, DeletedKeyFailsItsOpenHandlesUntilClosed) {
    Registry registry;
    registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(1));
    registry.EnsureKey(std::u16string(kParameters) + u"\\Map");
    HANDLE parameters = nullptr;
    HANDLE map = nullptr;
    ASSERT_EQ(registry.OpenKey(nullptr, kParameters, KEY_ALL_ACCESS, &parameters), STATUS_SUCCESS);
    ASSERT_EQ(registry.OpenKey(parameters, u"Map", KEY_ALL_ACCESS, &map), STATUS_SUCCESS);

    // Removes a key above both open ones, so the whole branch must go, and the handles to
    // Parameters and to Map below it must both notice.
    ASSERT_EQ(registry.RemoveKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"
                                 u"\\Quorvanta"),
              STATUS_SUCCESS);
    RegistryValue value;
    const uint8_t one[4] = {1, 0, 0, 0};
    HANDLE again = nullptr;
    EXPECT_EQ(registry.QueryKeyValue(parameters, u"Region", &value), STATUS_KEY_DELETED);
    EXPECT_EQ(registry.SetKeyValue(map, u"0", REG_DWORD, one), STATUS_KEY_DELETED);
    EXPECT_EQ(registry.OpenKey(parameters, u"Map", KEY_READ, &again), STATUS_KEY_DELETED);
    EXPECT_FALSE(registry.KeyExists(kParameters));

    // A key made again at the same place is a new key; the old handles stay on the deleted one.
    registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(2));
    // The path now leads to a key whose Region is 2, but the old handle must not reach it.
    EXPECT_EQ(registry.QueryKeyValue(parameters, u"Region", &value), STATUS_KEY_DELETED);
    EXPECT_EQ(registry.CloseKey(map), STATUS_SUCCESS);
    EXPECT_EQ(registry.CloseKey(parameters), STATUS_SUCCESS);

    // The top-level Machine key cannot be removed, whereas a missing key below it is reported as
    // not found.
    EXPECT_EQ(registry.RemoveKey(u"\\Registry\\Machine"), STATUS_ACCESS_DENIED);
    EXPECT_EQ(registry.RemoveKey(u"\\Registry\\Machine\\Nothing"), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A batch applies as a whole or not at all. The first two edits are valid and would change the
// tree, and only the third is malformed, so any trace of them would show that Apply had begun
// before the batch was known to be good.
TEST(RegistryTest, BatchWithABadEditChangesNothing) {
    Registry registry;
    registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(1));
    const std::u16string key(kParameters);
    const std::vector<RegistryEdit> edits = {
        {RegistryEdit::Kind::SetValue, key, u"Region", RegistryValue::Dword(9)},
        {RegistryEdit::Kind::DeleteKey, u"\\Registry\\Machine\\System", {}, {}},
        {RegistryEdit::Kind::CreateKey, u"\\Registry\\Machine\\Bad\\\\Name", {}, {}},
    };
    const auto before = registry.Snapshot();
    // Starts at a value that is no index into the batch, so the 2 below must come from Apply. It
    // counts from zero and names the edit with the doubled backslash.
    size_t failed = 99;
    EXPECT_EQ(registry.Apply(edits, &failed), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(failed, 2u);
    const auto after = registry.Snapshot();
    // The DeleteKey edit would have made the tree smaller, and the SetValue edit would have turned
    // Region into 9.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(registry.ReadValue(kParameters, u"Region"), RegistryValue::Dword(1));

    // The good part alone applies in order: the key is set, then its branch goes.
    EXPECT_EQ(registry.Apply(std::span(edits).first(2)), STATUS_SUCCESS);
    EXPECT_FALSE(registry.KeyExists(kParameters));
    EXPECT_TRUE(registry.KeyExists(u"\\Registry\\Machine"));
}

TEST(RegistryTest, ObserverSeesEventsAndMayUseTheRegistry) {
    Registry registry;
    std::vector<RegistryEvent> seen;
    registry.SetObserver([&](const RegistryEvent& event) {
        seen.push_back(event);
        // Reading back from inside the observer must not deadlock.
        registry.ReadValue(event.key_path, event.value_name);
    });
    // The event is filled in by hand and names a value that was never written; Notify hands it on
    // as it is.
    RegistryEvent event;
    event.key_path = std::u16string(kParameters);
    event.value_name = u"Region";
    event.type = REG_DWORD;
    event.status = STATUS_OBJECT_NAME_NOT_FOUND;
    registry.Notify(event);
    // The count is already 1 when Notify returns, so the observer ran within the call. It also
    // shows that the ReadValue made by the observer raised no event of its own, which would have
    // called it again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value_name, u"Region");
    EXPECT_EQ(seen[0].status, STATUS_OBJECT_NAME_NOT_FOUND);
    // A null observer switches reporting off, and a later Notify is then harmless.
    registry.SetObserver(nullptr);
    registry.Notify(event);
    EXPECT_EQ(seen.size(), 1u);
}

// Four threads write, open, read, notify and take snapshots at the same time. Each has a key of
// its own, T0 to T3, so the final values are predictable although the tree, the handle table and
// the observer are shared.
TEST(RegistryTest, ThreadsShareOneRegistry) {
    Registry registry;
    // Atomic because the observer can run on several threads at once.
    std::atomic<int> seen{0};
    registry.SetObserver([&](const RegistryEvent&) { ++seen; });
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop counter is captured by value, since it changes while the threads are running;
        // the registry is shared by reference and outlives them because of the joins below.
        threads.emplace_back([&registry, t] {
            const std::u16string key = std::u16string(kParameters) + u"\\T" + char16_t(u'0' + t);
            for (int i = 0; i < kRounds; ++i) {
                registry.WriteValue(key, u"n", RegistryValue::Dword(i));
                HANDLE handle = nullptr;
                if (registry.OpenKey(nullptr, key, KEY_READ, &handle) == STATUS_SUCCESS) {
                    RegistryValue value;
                    registry.QueryKeyValue(handle, u"n", &value);
                    registry.CloseKey(handle);
                }
                registry.Notify(RegistryEvent{});
                // Rounds 0, 50, 100 and 150 copy the whole tree while other threads are changing
                // it.
                if (i % 50 == 0) registry.Snapshot();
            }
        });
    }
    // All threads must have ended before the counts are read and before the registry goes out of
    // scope.
    for (std::thread& thread : threads) thread.join();
    // Exactly 4 * 200 = 800 events: no call to Notify is lost, and the reads and writes in the
    // loop add none themselves.
    EXPECT_EQ(seen.load(), kThreads * kRounds);
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
    for (int t = 0; t < kThreads; ++t) {
        const std::u16string key = std::u16string(kParameters) + u"\\T" + char16_t(u'0' + t);
        // Each key has one writer, so its last round, 199, must be the value that stays.
        EXPECT_EQ(registry.ReadValue(key, u"n"), RegistryValue::Dword(kRounds - 1));
    }
}

}  // namespace
}  // namespace platform
