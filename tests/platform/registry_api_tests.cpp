// The kernel's registry calls as a driver makes them: RtlQueryRegistryValues with its flags, roots
// and defaults, RtlWriteRegistryValue, and the Zw key calls, on a running machine. Every case ends
// with the machine's own checks: no pool block, registry handle or verifier finding left over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ntddk.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "platform/registry/unicode_text.h"
#include "tests/support/registry_names.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The key that RTL_REGISTRY_SERVICES stands for. RelativeRootsNameTheirKeys writes below this full
// path and reads back through the root number, so a wrong mapping shows as a missing key.
constexpr std::u16string_view kServices =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
// Several tests pass kParameters.data() as a PCWSTR path, which carries no length. The view must
// therefore cover a whole zero-terminated string and never a slice of a longer one.
constexpr std::u16string_view kParameters = vesk::test::PARAMETERS_KEY;
// The same key as kParameters, written relative to the services root. Tests store values through
// one spelling and query through the other, and compare event paths with kParameters, so the two
// must change together.
constexpr WCHAR kParametersRelative[] = u"Quorvanta\\Vesk\\Parameters";
// Put into a variable before a call that may leave it alone. No test stores it or names it as a
// default, so finding it afterwards proves that nothing was written.
constexpr ULONG kPreset = 0xAAAAAAAA;

// Copies the bytes out, so a recorded value outlives the buffer that the query routine was lent.
// It does no null check; Recorder::Routine tests for null data before calling it.
std::vector<uint8_t> BytesOf(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + length);
}

// What a query routine was given.
struct Call {
    // Empty both for a value with an empty name and for a null name pointer; null_name tells the
    // two apart.
    std::u16string name;
    bool null_name = false;
    ULONG type = 0;
    std::vector<uint8_t> data;
    PVOID context = nullptr;
    PVOID entry_context = nullptr;
    // Compares the two context pointers by address as well, so an expected Call must name the very
    // recorder and entry context that the query was given.
    bool operator==(const Call&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when an ElementsAre match fails, so it has to
// stay in the namespace of Call. Without it a mismatch would print as raw bytes.
void PrintTo(const Call& call, std::ostream* out) {
    *out << (call.null_name ? "(null)" : ToUtf8(call.name)) << " " << RegistryTypeName(call.type)
         << " " << ::testing::PrintToString(call.data) << " context " << call.context << " entry "
         << call.entry_context;
}

// Collects the calls of a query routine. The routine is a plain function pointer and so has to be
// static; the recorder itself travels as the Context argument of RtlQueryRegistryValues.
struct Recorder {
    std::vector<Call> calls;
    // Counted from zero. SIZE_MAX is an index that is never reached, so by default each call
    // succeeds.
    size_t fail_at = SIZE_MAX;  // the call that returns an error

    static NTSTATUS Routine(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                            PVOID entry_context) {
        // The cast holds only if the query passed a Recorder as its context. A null context is
        // acceptable just where the table is refused before its routine runs, as in
        // MalformedTablesAreRefused.
        auto* self = static_cast<Recorder*>(context);
        self->calls.push_back(Call{name == nullptr ? u"" : name, name == nullptr, type,
                                   data == nullptr ? std::vector<uint8_t>() : BytesOf(data, length),
                                   context, entry_context});
        // The call has already been pushed, so its index is size minus one, and a failing call is
        // recorded too. With fail_at 1 the second call returns the error and calls holds two
        // entries.
        return self->calls.size() - 1 == self->fail_at ? STATUS_INSUFFICIENT_RESOURCES
                                                       : STATUS_SUCCESS;
    }
};

// Goes through RegistryValue::String so that the expected bytes include the terminating zero: "a"
// gives 4 bytes, not 2.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
    return RegistryValue::String(text).data;
}

class RegistryApiTest : public ::testing::Test {
  protected:
    // Records the registry events of the calls under test. Preparing keys and values directly on
    // registry_ adds none, so tests can count events from the first driver call.
    RegistryApiTest() {
        registry_.SetObserver([this](const RegistryEvent& event) { events_.push_back(event); });
    }
    void TearDown() override {
        // The observer captures this and appends to events_, which is destroyed before machine_.
        // Detaching it first keeps shutdown and destruction of the machine from calling into a
        // dead vector.
        registry_.SetObserver(nullptr);
        // ShutDown returns what it found left over as a list, and a single entry fails the test. A
        // test must therefore free its strings, close its keys and clear the verifier findings it
        // provoked.
        EXPECT_THAT(machine_.ShutDown(), IsEmpty());
    }

    // The driver's configuration read: one DIRECT REG_DWORD entry and the table's end.
    NTSTATUS QueryDword(ULONG relative_to, PCWSTR path, PCWSTR name, ULONG* variable,
                        ULONG default_value = 0) {
        // Zero-initialised, so the second entry has neither routine nor name and ends the table. A
        // table without such an entry would be read past its end.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[0].Name = const_cast<PWSTR>(name);
        table[0].EntryContext = variable;
        table[0].DefaultType = REG_DWORD;
        // Points at the by-value parameter, which lives until the call returns. Because a default
        // is supplied each time, a missing value succeeds here and gives 0 unless the caller names
        // another default; a missing key still fails.
        table[0].DefaultData = &default_value;
        table[0].DefaultLength = sizeof(ULONG);
        return RtlQueryRegistryValues(relative_to, path, table, nullptr, nullptr);
    }

    // Must stay the first of the three members: registry_ is initialised from it, and members are
    // constructed in order of declaration.
    Machine machine_;
    Registry& registry_ = machine_.GetRegistry();
    std::vector<RegistryEvent> events_;
};

// ---------------------------------------------------------------------------------------------
// RTL_QUERY_REGISTRY_DIRECT into a REG_DWORD variable, the driver's way

struct DwordCase {
    // Also the source of the test's name, so two cases must still differ once punctuation and
    // spaces have become underscores.
    const char* what;
    std::optional<RegistryValue> stored;  // "Region" under Parameters; nullopt: none
    // False makes sense only together with an empty stored value, because WriteValue creates the
    // key it writes to.
    bool key_exists;
    NTSTATUS status;
    ULONG variable;  // after the call; preset kPreset
};

class DirectDwordTest : public RegistryApiTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(DirectDwordTest, DeliversOnlyAFourByteDword) {
    const DwordCase& c = GetParam();
    // A key without the value and no key at all are different cases: the first takes the default
    // 0x55, the second fails and leaves the variable at its preset.
    if (c.key_exists) registry_.EnsureKey(kParameters);
    if (c.stored) registry_.WriteValue(kParameters, u"Region", *c.stored);
    ULONG variable = kPreset;
    EXPECT_EQ(QueryDword(RTL_REGISTRY_SERVICES, kParametersRelative, u"Region", &variable, 0x55),
              c.status)
        << c.what;
    EXPECT_EQ(variable, c.variable) << c.what;
    // One query gives one event, whether it succeeded or not. The EnsureKey and WriteValue calls
    // above are not in the count.
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].operation, RegistryEvent::Operation::QueryValue);
    EXPECT_EQ(events_[0].key_path, kParameters);
    EXPECT_EQ(events_[0].value_name, u"Region");
    EXPECT_EQ(events_[0].status, c.status);
    // The default is used just when the key is there and the value is not. A stored value of the
    // wrong type does not fall back to it, and neither does a missing key.
    EXPECT_EQ(events_[0].from_default, !c.stored && c.key_exists);
}

// The wrong-sized and wrong-typed cases all hold a 7 at the front. An implementation that copied
// the first bytes regardless would leave 7 in the variable, or change part of it, instead of
// keeping kPreset.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectDwordTest,
    ::testing::Values(
        DwordCase{"dword", RegistryValue::Dword(7), true, STATUS_SUCCESS, 7},
        DwordCase{"missing value takes the default", std::nullopt, true, STATUS_SUCCESS, 0x55},
        DwordCase{"missing key", std::nullopt, false, STATUS_OBJECT_NAME_NOT_FOUND, kPreset},
        DwordCase{"string", RegistryValue::String(u"7"), true, STATUS_OBJECT_TYPE_MISMATCH,
                  kPreset},
        DwordCase{"four binary bytes",
                  RegistryValue::Bytes(REG_BINARY, std::vector<uint8_t>{7, 0, 0, 0}), true,
                  STATUS_OBJECT_TYPE_MISMATCH, kPreset},
        DwordCase{"two-byte dword", RegistryValue::Bytes(REG_DWORD, std::vector<uint8_t>{7, 0}),
                  true, STATUS_OBJECT_TYPE_MISMATCH, kPreset},
        DwordCase{"eight-byte dword",
                  RegistryValue::Bytes(REG_DWORD, std::vector<uint8_t>{7, 0, 0, 0, 1, 1, 1, 1}),
                  true, STATUS_OBJECT_TYPE_MISMATCH, kPreset},
        DwordCase{"qword", RegistryValue::Qword(7), true, STATUS_OBJECT_TYPE_MISMATCH, kPreset}),
    [](const auto& info) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores in these names, so "two-byte
        // dword" becomes two_byte_dword.
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
        return name;
    });

// Source and destination of the default copy are the same four bytes here, so the query must cope
// with DefaultData equal to EntryContext.
TEST_F(RegistryApiTest, DefaultMayBeTheVariableItself) {
    // The driver presets its variable to 0 and names it as the default too.
    registry_.EnsureKey(kParameters);
    ULONG variable = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"FrequencyMapping");
    table[0].EntryContext = &variable;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &variable;
    table[0].DefaultLength = sizeof(ULONG);
    EXPECT_EQ(
        RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kParametersRelative, table, nullptr, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(variable, 0u);
}

TEST_F(RegistryApiTest, TypeCheckRefusesAnotherTypeAndWritesNothing) {
    registry_.WriteValue(kParameters, u"Text", RegistryValue::String(u"x"));
    registry_.WriteValue(kParameters, u"Number", RegistryValue::Dword(3));
    struct Case {
        const char* what;
        PCWSTR name;
        ULONG flags;
        NTSTATUS status;
        ULONG variable;
    };
    // None of these entries has DefaultData. A missing value therefore succeeds and leaves the
    // variable alone, unless REQUIRED turns its absence into an error.
    for (const Case& c : {
             Case{"string under a dword check", u"Text", 0, STATUS_OBJECT_TYPE_MISMATCH, kPreset},
             Case{"dword under a dword check", u"Number", 0, STATUS_SUCCESS, 3},
             Case{"missing, no default", u"Nothing", 0, STATUS_SUCCESS, kPreset},
             Case{"missing and required", u"Nothing", RTL_QUERY_REGISTRY_REQUIRED,
                  STATUS_OBJECT_NAME_NOT_FOUND, kPreset},
         }) {
        ULONG variable = kPreset;
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK | c.flags;
        table[0].Name = const_cast<PWSTR>(c.name);
        table[0].EntryContext = &variable;
        // The shift binds tighter than the bitwise or: the type to check for sits in the high
        // bits, while the low bits hold REG_NONE as the type of the default.
        table[0].DefaultType = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT | REG_NONE;
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), table, nullptr,
                                         nullptr),
                  c.status);
        EXPECT_EQ(variable, c.variable);
    }
}

TEST_F(RegistryApiTest, DirectStringsGoIntoTheCallersBufferOrIntoPool) {
    registry_.WriteValue(kParameters, u"Name", RegistryValue::String(u"Hello"));
    // Four bytes holding "Hi" and no terminator, which RegistryValue::String would have added.
    registry_.WriteValue(kParameters, u"Bare",
                         RegistryValue::Bytes(REG_SZ, std::vector<uint8_t>{'H', 0, 'i', 0}));
    // DefaultLength stays 0, so the length of "fallback" has to be found from its terminating
    // zero.
    auto query = [&](PCWSTR name, UNICODE_STRING* string) {
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[0].Name = const_cast<PWSTR>(name);
        table[0].EntryContext = string;
        table[0].DefaultType = REG_SZ;
        table[0].DefaultData = const_cast<WCHAR*>(u"fallback");
        return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), table, nullptr,
                                      nullptr);
    };

    // A null Buffer asks the call to allocate the string from pool. The caller then owns the block
    // and has to release it with RtlFreeUnicodeString, or the shutdown check in TearDown fails.
    UNICODE_STRING pooled{};
    ASSERT_EQ(query(u"Name", &pooled), STATUS_SUCCESS);
    // Length leaves out the terminator and MaximumLength includes it: five characters of 2 bytes
    // give 10, and the zero makes 12.
    EXPECT_EQ(pooled.Length, 10);
    EXPECT_EQ(pooled.MaximumLength, 12);
    // The explicit length 6 makes the comparison cover the terminating zero; a view built from the
    // literal alone would stop before it.
    EXPECT_EQ(std::u16string_view(pooled.Buffer, 6), std::u16string_view(u"Hello\0", 6));
    EXPECT_EQ(machine_.GetPool().OutstandingBlocks(), 1u);
    RtlFreeUnicodeString(&pooled);

    // A value stored without its zero still arrives terminated.
    UNICODE_STRING bare{};
    ASSERT_EQ(query(u"Bare", &bare), STATUS_SUCCESS);
    EXPECT_EQ(bare.Length, 4);
    EXPECT_EQ(bare.Buffer[2], 0);
    RtlFreeUnicodeString(&bare);

    // A missing value takes the default, its length measured.
    UNICODE_STRING fallback{};
    ASSERT_EQ(query(u"Missing", &fallback), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string_view(fallback.Buffer, fallback.Length / 2), u"fallback");
    RtlFreeUnicodeString(&fallback);

    // Five WCHARs are 10 bytes, enough for the letters of "Hello" but not for its zero, which
    // needs 12. The fill character shows that no partial string is written.
    WCHAR small[5];
    std::fill(std::begin(small), std::end(small), u'#');
    UNICODE_STRING too_small{0, sizeof(small), small};
    EXPECT_EQ(query(u"Name", &too_small), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0], u'#');
    EXPECT_EQ(too_small.Length, 0);

    // Exactly the 12 bytes required, the smallest buffer that succeeds. As the buffer is the
    // caller's own, there is nothing to free afterwards.
    WCHAR exact[6];
    UNICODE_STRING fits{0, sizeof(exact), exact};
    ASSERT_EQ(query(u"Name", &fits), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string_view(exact, 6), std::u16string_view(u"Hello\0", 6));
    EXPECT_EQ(fits.Length, 10);

    // Makes the next pool allocation fail. The string must come back with a null Buffer, so that a
    // caller cannot use or free a block it never got.
    machine_.GetPool().FailAllocation(1);
    UNICODE_STRING failed{};
    EXPECT_EQ(query(u"Name", &failed), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed.Buffer, nullptr);
}

// For data that is neither a string nor at most a ULONG long, the buffer's first LONG gives its
// size and the sign selects the layout. Negative means the raw data alone; positive means length
// and type, a ULONG each, and then the data.
TEST_F(RegistryApiTest, DirectDataLongerThanAUlongFollowsTheSizeInTheBuffer) {
    const std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    registry_.WriteValue(kParameters, u"Blob", RegistryValue::Bytes(REG_BINARY, eight));
    auto query = [&](void* buffer) {
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[0].Name = const_cast<PWSTR>(u"Blob");
        table[0].EntryContext = buffer;
        return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), table, nullptr,
                                      nullptr);
    };
    struct Case {
        LONG size;  // the buffer's first LONG
        NTSTATUS status;
        std::vector<uint8_t> after;  // the first 16 bytes of the buffer afterwards
    };
    const std::vector<uint8_t> untouched_negative = {0xF8, 0xFF, 0xFF, 0xFF, 0xEE, 0xEE,
                                                     0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                                     0xEE, 0xEE, 0xEE, 0xEE};
    // The value has 8 bytes, so -8 is the tightest raw buffer and -7 is one short. With the header
    // the need is 4 + 4 + 8 = 16, so 16 fits and 15 does not. On success the header reads 8 for
    // the length and 3 for REG_BINARY.
    for (const Case& c : {
             Case{-8,
                  STATUS_SUCCESS,
                  {1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
             Case{-7,
                  STATUS_BUFFER_TOO_SMALL,
                  {0xF9, 0xFF, 0xFF, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                   0xEE, 0xEE, 0xEE}},
             Case{16, STATUS_SUCCESS, {8, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
             Case{15,
                  STATUS_BUFFER_TOO_SMALL,
                  {15, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                   0xEE}},
             Case{0,
                  STATUS_BUFFER_TOO_SMALL,
                  {0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                   0xEE}},
         }) {
        uint8_t buffer[16];
        // The filler has to be in place before the size is copied over the first four bytes.
        // Comparing all 16 bytes afterwards then catches a write past the data as well as a change
        // made by a refused query.
        std::memset(buffer, 0xEE, sizeof(buffer));
        std::memcpy(buffer, &c.size, sizeof(c.size));
        EXPECT_EQ(query(buffer), c.status) << c.size;
        EXPECT_EQ(BytesOf(buffer, sizeof(buffer)), c.after) << c.size;
    }
}

// ---------------------------------------------------------------------------------------------
// Query routines

TEST_F(RegistryApiTest, RoutineGetsEveryValueOrTheNamedOne) {
    // The order of these writes matters: the expected calls list the values in the order in which
    // they were created.
    registry_.WriteValue(kParameters, u"Region", RegistryValue::Dword(2));
    registry_.WriteValue(kParameters, u"Expand", RegistryValue::String(u"%x%", REG_EXPAND_SZ));
    registry_.WriteValue(kParameters, u"List", RegistryValue::MultiString({u"a", u"bc"}));
    Recorder recorder;
    // Only the address counts. It tells calls made for the first entry from those of the second,
    // whose EntryContext stays null.
    int entry_context = 0;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].QueryRoutine = Recorder::Routine;
    table[0].EntryContext = &entry_context;  // Name null: every value
    table[1].QueryRoutine = Recorder::Routine;
    // Spelled in lower case on purpose. The lookup ignores case, and the routine is given the name
    // as the table spells it, whereas enumeration delivers the stored spelling "Region".
    table[1].Name = const_cast<PWSTR>(u"region");
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kParametersRelative, table, &recorder,
                                     nullptr),
              STATUS_SUCCESS);
    // A list arrives one string at a time and an expandable string as the REG_SZ it becomes.
    EXPECT_THAT(
        recorder.calls,
        ElementsAre(
            Call{u"Region", false, REG_DWORD, RegistryValue::Dword(2).data, &recorder,
                 &entry_context},
            Call{u"Expand", false, REG_SZ, Utf16Bytes(u"%x%"), &recorder, &entry_context},
            Call{u"List", false, REG_SZ, Utf16Bytes(u"a"), &recorder, &entry_context},
            Call{u"List", false, REG_SZ, Utf16Bytes(u"bc"), &recorder, &entry_context},
            Call{u"region", false, REG_DWORD, RegistryValue::Dword(2).data, &recorder, nullptr}));

    // The recorder only appends, so the five earlier calls must go before the second query is
    // counted.
    recorder.calls.clear();
    // With NOEXPAND the list comes as one REG_MULTI_SZ block and the expandable string keeps its
    // type, so three values make three calls instead of four.
    table[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    // Clearing the second entry turns it into the end marker, leaving only the enumeration.
    table[1] = {};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kParametersRelative, table, &recorder,
                                     nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[1].type, REG_EXPAND_SZ);
    EXPECT_EQ(recorder.calls[2].type, REG_MULTI_SZ);
    EXPECT_EQ(recorder.calls[2].data, RegistryValue::MultiString({u"a", u"bc"}).data);
}

TEST_F(RegistryApiTest, RoutineErrorEndsTheTable) {
    registry_.WriteValue(kParameters, u"a", RegistryValue::Dword(1));
    registry_.WriteValue(kParameters, u"b", RegistryValue::Dword(2));
    registry_.WriteValue(kParameters, u"c", RegistryValue::Dword(3));
    Recorder recorder;
    // The second value, b, fails. An error that ended only the enumeration would still let the
    // second entry deliver c as a third call; the two recorded calls show that the whole table
    // stops.
    recorder.fail_at = 1;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].QueryRoutine = Recorder::Routine;
    table[1].QueryRoutine = Recorder::Routine;
    table[1].Name = const_cast<PWSTR>(u"c");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), table, &recorder,
                                     nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[1].name, u"b");
}

TEST_F(RegistryApiTest, SubkeyAndTopkeyMoveTheFocus) {
    registry_.WriteValue(kParameters, u"Region", RegistryValue::Dword(1));
    registry_.WriteValue(std::u16string(kParameters) + u"\\Map", u"0",
                         RegistryValue::Dword(474000));
    Recorder recorder;
    RTL_QUERY_REGISTRY_TABLE table[5] = {};
    // This entry has no routine and only moves the focus to Map, so the next entry finds its "0"
    // there and not in Parameters.
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(u"Map");
    table[1].QueryRoutine = Recorder::Routine;
    table[1].Name = const_cast<PWSTR>(u"0");
    table[2].QueryRoutine = Recorder::Routine;
    // TOPKEY moves back to the key named in the call before this same entry reads its value, so
    // one entry both returns and queries. If the focus stayed in Map, Region would not be found
    // and the last entry would deliver "0" again.
    table[2].Flags = RTL_QUERY_REGISTRY_TOPKEY;
    table[2].Name = const_cast<PWSTR>(u"Region");
    table[3].QueryRoutine = Recorder::Routine;
    table[3].Name = const_cast<PWSTR>(u"0");  // not in the top key: skipped
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), table, &recorder,
                                     nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].data, RegistryValue::Dword(474000).data);
    EXPECT_EQ(recorder.calls[1].name, u"Region");

    // A missing subkey reads as empty: defaults apply, and a required value fails.
    ULONG variable = kPreset;
    ULONG fallback = 9;
    RTL_QUERY_REGISTRY_TABLE missing[3] = {};
    missing[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    missing[0].Name = const_cast<PWSTR>(u"Absent");
    missing[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    missing[1].Name = const_cast<PWSTR>(u"0");
    missing[1].EntryContext = &variable;
    missing[1].DefaultType = REG_DWORD;
    missing[1].DefaultData = &fallback;
    missing[1].DefaultLength = sizeof(fallback);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), missing, nullptr,
                                     nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(variable, 9u);
    // The default is still in the entry, but REQUIRED takes precedence over it and the same query
    // now fails.
    missing[1].Flags |= RTL_QUERY_REGISTRY_REQUIRED;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), missing, nullptr,
                                     nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryApiTest, DeleteAndNovalueFlags) {
    registry_.WriteValue(kParameters, u"Once", RegistryValue::Dword(1));
    registry_.EnsureKey(std::u16string(kParameters) + u"\\Empty");
    Recorder recorder;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = Recorder::Routine;
    // The routine must see the value before it is deleted: one call is recorded, and only the
    // later ReadValue finds nothing.
    table[0].Flags = RTL_QUERY_REGISTRY_DELETE;
    table[0].Name = const_cast<PWSTR>(u"Once");
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), table, &recorder,
                                     nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(registry_.ReadValue(kParameters, u"Once"), std::nullopt);

    recorder.calls.clear();
    // Resets the name as well as the flags, since the next query needs an entry without a name.
    table[0] = {};
    table[0].QueryRoutine = Recorder::Routine;
    // Calls the routine exactly once with a null name, REG_NONE and no data, although the key
    // holds no values to enumerate.
    table[0].Flags = RTL_QUERY_REGISTRY_NOVALUE;
    const std::u16string empty = std::u16string(kParameters) + u"\\Empty";
    ASSERT_EQ(
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, empty.c_str(), table, &recorder, nullptr),
        STATUS_SUCCESS);
    EXPECT_THAT(recorder.calls, ElementsAre(Call{u"", true, REG_NONE, {}, &recorder, nullptr}));
}

TEST_F(RegistryApiTest, MalformedTablesAreRefused) {
    registry_.EnsureKey(kParameters);
    ULONG variable = 0;
    // Each query below must be refused before a routine runs: they pass a null context, which
    // Recorder::Routine would dereference.
    RTL_QUERY_REGISTRY_TABLE direct_without_name[2] = {};
    direct_without_name[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    direct_without_name[0].Name = nullptr;
    direct_without_name[0].QueryRoutine = Recorder::Routine;  // so that it is no end marker
    direct_without_name[0].EntryContext = &variable;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), direct_without_name,
                                     nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // A name without a routine is not the end of the table, so this entry counts as a malformed
    // request and is not silently skipped.
    RTL_QUERY_REGISTRY_TABLE nothing_to_do[2] = {};
    nothing_to_do[0].Name = const_cast<PWSTR>(u"Region");  // no routine, not DIRECT
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), nothing_to_do,
                                     nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.data(), nullptr, nullptr,
                                     nullptr),
              STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Roots

TEST_F(RegistryApiTest, RelativeRootsNameTheirKeys) {
    struct Case {
        ULONG root;
        std::u16string_view base;
    };
    // Each case stores its own root number as the value, so a root that resolved to another case's
    // key would read the wrong number. The last case combines SERVICES with OPTIONAL and must
    // reach the same key as plain SERVICES.
    for (const Case& c : {
             Case{RTL_REGISTRY_SERVICES, kServices},
             Case{RTL_REGISTRY_CONTROL, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control"},
             Case{RTL_REGISTRY_WINDOWS_NT,
                  u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"},
             Case{RTL_REGISTRY_DEVICEMAP, u"\\Registry\\Machine\\Hardware\\DeviceMap"},
             Case{RTL_REGISTRY_USER, u"\\Registry\\User\\.Default"},
             Case{RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, kServices},
         }) {
        registry_.WriteValue(std::u16string(c.base) + u"\\Sub", u"V", RegistryValue::Dword(c.root));
        ULONG variable = kPreset;
        EXPECT_EQ(QueryDword(c.root, u"Sub", u"V", &variable), STATUS_SUCCESS) << c.root;
        EXPECT_EQ(variable, c.root);
        // An empty path is the root key itself.
        const ULONG written = c.root + 100;
        // The value goes directly into the root key under another name, and the offset of 100
        // keeps it distinct from the one in Sub. Reading it back by full path checks where it
        // landed without using the root number again.
        EXPECT_EQ(RtlWriteRegistryValue(c.root, nullptr, u"W", REG_DWORD,
                                        const_cast<ULONG*>(&written), sizeof(written)),
                  STATUS_SUCCESS);
        EXPECT_EQ(registry_.ReadValue(c.base, u"W"), RegistryValue::Dword(written));
    }
    // Three ways to name no key: a root number that is refused, an absolute root with no path, and
    // an absolute path that does not begin with a backslash. Each has its own status.
    ULONG variable = 0;
    EXPECT_EQ(QueryDword(6, u"Sub", u"V", &variable), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QueryDword(RTL_REGISTRY_ABSOLUTE, nullptr, u"V", &variable),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(QueryDword(RTL_REGISTRY_ABSOLUTE, u"Relative\\Path", u"V", &variable),
              STATUS_OBJECT_PATH_SYNTAX_BAD);
}

TEST_F(RegistryApiTest, HandleRootUsesTheCallersKeyAndLeavesItOpen) {
    registry_.WriteValue(kParameters, u"Region", RegistryValue::Dword(5));
    HANDLE key = nullptr;
    ASSERT_EQ(registry_.OpenKey(nullptr, kParameters, KEY_READ, &key), STATUS_SUCCESS);
    ULONG variable = 0;
    // With RTL_REGISTRY_HANDLE the path argument carries the key handle itself, hence the cast; no
    // path string is involved.
    EXPECT_EQ(QueryDword(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), u"Region", &variable),
              STATUS_SUCCESS);
    EXPECT_EQ(variable, 5u);
    // The query neither closes the caller's handle nor leaves a second one open.
    EXPECT_EQ(registry_.OpenHandleCount(), 1u);
    const ULONG two = 2;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), u"Region",
                                    REG_DWORD, const_cast<ULONG*>(&two), sizeof(two)),
              STATUS_ACCESS_DENIED)
        << "a key opened for reading is not written";
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // The number of a closed handle must not reach the key any more, even though the key and its
    // value still exist.
    EXPECT_EQ(QueryDword(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), u"Region", &variable),
              STATUS_INVALID_HANDLE);
}

TEST_F(RegistryApiTest, WriteNeedsAnExistingKey) {
    const ULONG value = 7;
    // RtlWriteRegistryValue does not create the key, unlike Registry::WriteValue, which the other
    // tests use for preparation. The KeyExists check confirms that the failed write left nothing
    // behind.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, kParametersRelative, u"Region",
                                    REG_DWORD, const_cast<ULONG*>(&value), sizeof(value)),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(registry_.KeyExists(kParameters));
    registry_.EnsureKey(kParameters);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, kParametersRelative, u"Region",
                                    REG_DWORD, const_cast<ULONG*>(&value), sizeof(value)),
              STATUS_SUCCESS);
    EXPECT_EQ(registry_.ReadValue(kParameters, u"Region"), RegistryValue::Dword(7));
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, kParametersRelative, u"Region",
                                    REG_DWORD, nullptr, 4),
              STATUS_INVALID_PARAMETER);
    // Refused writes are reported too: events 0 and 2 are the failures, and event 1 is the write
    // that succeeded.
    ASSERT_EQ(events_.size(), 3u);
    EXPECT_EQ(events_[1].operation, RegistryEvent::Operation::SetValue);
    EXPECT_EQ(events_[1].key_path, kParameters);
    EXPECT_EQ(events_[1].data, RegistryValue::Dword(7).data);
}

// ---------------------------------------------------------------------------------------------
// The story of a start

TEST_F(RegistryApiTest, ObserverTellsWhatTheDriverReadAndWrote) {
    registry_.WriteValue(kParameters, u"Region", RegistryValue::Dword(1));
    // A string where the driver expects a dword. Its event below still tells the stored type and
    // size, REG_SZ with 4 bytes for "3" and its zero, next to the mismatch status.
    registry_.WriteValue(kParameters, u"FrequencyMapping", RegistryValue::String(u"3"));
    ULONG region = 0;
    ULONG mapping = 0;
    ULONG entry = 0;
    // The returned statuses are not looked at here; the events have to tell them on their own.
    QueryDword(RTL_REGISTRY_SERVICES, kParametersRelative, u"Region", &region);
    QueryDword(RTL_REGISTRY_SERVICES, kParametersRelative, u"FrequencyMapping", &mapping);
    QueryDword(RTL_REGISTRY_SERVICES, u"Quorvanta\\Vesk\\Parameters\\Map", u"0", &entry);

    // Flattens an event to one line of text. The status is cast to unsigned because NTSTATUS
    // errors are negative and would otherwise print with a minus sign.
    auto story = [](const RegistryEvent& e) {
        return ToUtf8(e.key_path) + " " + ToUtf8(e.value_name) + " " + RegistryTypeName(e.type) +
               (e.from_default ? " (default)" : "") + " " + std::to_string(e.data.size()) + " " +
               std::to_string(static_cast<uint32_t>(e.status));
    };
    std::vector<std::string> told;
    for (const RegistryEvent& e : events_) told.push_back(story(e));
    const std::string parameters = ToUtf8(kParameters);
    EXPECT_THAT(
        told, ElementsAre(parameters + " Region REG_DWORD 4 0",
                          parameters + " FrequencyMapping REG_SZ 4 " +
                              std::to_string(static_cast<uint32_t>(STATUS_OBJECT_TYPE_MISMATCH)),
                          parameters + "\\Map 0 REG_NONE 0 " +
                              std::to_string(static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND))));
}

// ---------------------------------------------------------------------------------------------
// Zw calls

class ZwTest : public RegistryApiTest {
  protected:
    // The attributes keep the pointer to name, not a copy, so the UNICODE_STRING must live as long
    // as the result is used. With a root handle the name is taken relative to that key.
    OBJECT_ATTRIBUTES Attributes(UNICODE_STRING* name, HANDLE root = nullptr) {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   root, nullptr);
        return attributes;
    }
};

TEST_F(ZwTest, CreateOpenAndCloseKeys) {
    registry_.EnsureKey(kParameters);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kParameters.data());
    OBJECT_ATTRIBUTES attributes = Attributes(&name);
    HANDLE parameters = nullptr;
    ASSERT_EQ(ZwOpenKey(&parameters, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);

    UNICODE_STRING capabilities;
    RtlInitUnicodeString(&capabilities, u"Capabilities");
    // Used for both creations: the first makes the key and the second opens it, which only the
    // disposition tells apart.
    OBJECT_ATTRIBUTES below = Attributes(&capabilities, parameters);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &below, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &below, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // The parent "Not" does not exist. ZwCreateKey makes only the last key of a path, so it fails
    // here just as ZwOpenKey does.
    UNICODE_STRING deep;
    RtlInitUnicodeString(&deep, u"Not\\There");
    OBJECT_ATTRIBUTES deeper = Attributes(&deep, parameters);
    // A non-null start value, so that the null found afterwards proves that the failing call
    // cleared the handle.
    key = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &deeper, 0, nullptr, 0, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &deeper), STATUS_OBJECT_NAME_NOT_FOUND);

    // A Length of 3 bytes is one and a half UTF-16 characters, which cannot be a name.
    UNICODE_STRING odd{3, 4, const_cast<WCHAR*>(u"ab")};
    OBJECT_ATTRIBUTES odd_attributes = Attributes(&odd, parameters);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &odd_attributes), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(ZwClose(parameters), STATUS_SUCCESS);

    std::vector<std::string> told;
    for (const RegistryEvent& e : events_) told.push_back(ToUtf8(e.key_path));
    const std::string path = ToUtf8(kParameters);
    // Failed attempts on a well-formed path are told as well, so Not\There appears once for the
    // create and once for the open. The odd-length name is refused without an event, and closing a
    // key adds none.
    EXPECT_THAT(told, ElementsAre(path, path + "\\Capabilities", path + "\\Capabilities",
                                  path + "\\Not\\There", path + "\\Not\\There"));
}

TEST_F(ZwTest, QueryValueReportsTheSizeItNeeds) {
    registry_.WriteValue(kParameters, u"Name", RegistryValue::String(u"abc"));  // 8 bytes
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, kParameters.data());
    OBJECT_ATTRIBUTES attributes = Attributes(&path);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
    UNICODE_STRING name;
    // In another case than the stored "Name", since value names are looked up without regard to
    // case.
    RtlInitUnicodeString(&name, u"NAME");
    constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // Three ULONGs come before the data. The sizes in the cases below are built on 12, so a
    // different layout should stop the build and not the test.
    static_assert(kHeader == 12);

    struct Case {
        ULONG length;
        NTSTATUS status;
        size_t data_copied;  // bytes of the value in the buffer
    };
    // The value needs 12 + 8 = 20 bytes. Below 12 not even the header fits; from 12 to 19 the
    // header and as much data as there is room for are delivered with a warning, so 17 gives 17 -
    // 12 = 5 bytes.
    for (const Case& c : {Case{0, STATUS_BUFFER_TOO_SMALL, 0}, Case{11, STATUS_BUFFER_TOO_SMALL, 0},
                          Case{12, STATUS_BUFFER_OVERFLOW, 0}, Case{17, STATUS_BUFFER_OVERFLOW, 5},
                          Case{20, STATUS_SUCCESS, 8}, Case{64, STATUS_SUCCESS, 8}}) {
        // Aligned because the bytes are read through a KEY_VALUE_PARTIAL_INFORMATION pointer. At
        // 64 bytes it holds the largest case, whatever smaller length the call is told.
        alignas(8) uint8_t buffer[64];
        std::memset(buffer, 0xEE, sizeof(buffer));
        ULONG result = 0;
        EXPECT_EQ(
            ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, c.length, &result),
            c.status)
            << c.length;
        // The required size is reported in full whether the call fits, truncates or fails, which
        // lets a caller ask with length 0 and then allocate.
        EXPECT_EQ(result, kHeader + 8) << c.length;
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        if (c.length >= kHeader) {
            EXPECT_EQ(info->Type, REG_SZ);
            EXPECT_EQ(info->DataLength, 8u);
        } else {
            EXPECT_EQ(buffer[0], 0xEE) << "nothing is written into a buffer below the header";
        }
        const std::vector<uint8_t> abc = RegistryValue::String(u"abc").data;
        // Bytes beyond the copied part must still hold the filler, so a truncated query that wrote
        // past its stated length is caught.
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(buffer[kHeader + i], i < c.data_copied ? abc[i] : 0xEE)
                << c.length << " " << i;
        }
    }
    ULONG result = 0;
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"Missing");
    uint8_t buffer[32];
    EXPECT_EQ(
        ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
        STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwQueryValueKey(key, &name, static_cast<KEY_VALUE_INFORMATION_CLASS>(0), buffer,
                              sizeof(buffer), &result),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(ZwTest, SetValueWritesTheDefaultValueAndChecksItsData) {
    registry_.EnsureKey(kParameters);
    HANDLE key = nullptr;
    ASSERT_EQ(registry_.OpenKey(nullptr, kParameters, KEY_WRITE, &key), STATUS_SUCCESS);
    const uint8_t bytes[] = {1, 2, 3};
    // A null name means the key's default value, which the registry holds under the empty name
    // read back below.
    EXPECT_EQ(ZwSetValueKey(key, nullptr, 0, REG_BINARY, const_cast<uint8_t*>(bytes), 3),
              STATUS_SUCCESS);
    EXPECT_EQ(registry_.ReadValue(kParameters, u""),
              RegistryValue::Bytes(REG_BINARY, std::vector<uint8_t>{1, 2, 3}));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Empty");
    // Null data is valid with length 0 and stores an empty value. The same null with length 4 is
    // refused, and the value written here must survive that refusal.
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_NONE, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registry_.ReadValue(kParameters, u"Empty"), RegistryValue::Bytes(REG_NONE, {}));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(ZwTest, VerifierCatchesDoubleCloseAndRaisedIrql) {
    registry_.EnsureKey(kParameters);
    HANDLE key = nullptr;
    ASSERT_EQ(registry_.OpenKey(nullptr, kParameters, KEY_READ, &key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // The second close returns an error and also leaves a verifier finding, as closing a handle
    // twice is a driver error and not an ordinary failure.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    ASSERT_EQ(machine_.GetVerifier().Violations().size(), 1u);
    EXPECT_THAT(machine_.GetVerifier().Violations()[0], ::testing::HasSubstr("ZwClose"));

    KIRQL old_irql;
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    ULONG variable = 0;
    // The result is ignored, as only the finding matters: the call belongs at PASSIVE_LEVEL, and
    // DISPATCH_LEVEL is the 2 in the expected text.
    QueryDword(RTL_REGISTRY_SERVICES, kParametersRelative, u"Region", &variable);
    // Lowered before the assertions, since a failing ASSERT returns from the test at once and
    // would leave the IRQL raised for TearDown.
    KeLowerIrql(old_irql);
    ASSERT_EQ(machine_.GetVerifier().Violations().size(), 2u);
    EXPECT_THAT(machine_.GetVerifier().Violations()[1],
                ::testing::HasSubstr("RtlQueryRegistryValues called at IRQL 2"));
    // Both findings were provoked on purpose. Left in place they would be reported by ShutDown,
    // and TearDown would fail the test.
    machine_.GetVerifier().Clear();
}

}  // namespace
}  // namespace platform
