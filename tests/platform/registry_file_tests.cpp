// The registry file: what regedit writes reads back the same, what we write is what regedit
// writes, and a bad file is refused whole with its line and reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/registry/registry_file.h"
#include "platform/registry/unicode_text.h"
#include "tests/support/registry_names.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The import texts below spell this path out under HKEY_LOCAL_MACHINE, so a change of the constant
// must be carried into those literals too.
constexpr std::u16string_view kParameters = vesk::test::PARAMETERS_KEY;

// Copies the bytes as they stand and adds neither a byte-order mark nor a final zero. Embedded
// zeros survive because the view carries its length, so malformed UTF-16 can be passed through
// here as well.
std::vector<uint8_t> Utf8Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Starts with the byte-order mark FF FE and then puts the low byte of each unit first, so U+20AC
// becomes AC 20.
std::vector<uint8_t> Utf16LeBytes(std::string_view utf8) {
    std::vector<uint8_t> bytes = {0xFF, 0xFE};
    for (char16_t c : Utf16(utf8)) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

// The export as UTF-8 text, after checking it is UTF-16LE with a byte-order mark.
std::string ExportedText(const Registry& registry) {
    const std::vector<uint8_t> bytes = ExportRegistryText(registry);
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::u16string text;
    // Index 2 skips the byte-order mark, and the bound i + 1 keeps the read of the high byte
    // inside the vector when the size is odd.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        // The shift binds tighter than the OR, so the bytes 2A 00 give 0x2A | 0x00 << 8, which is
        // 0x002A.
        text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    }
    return ToUtf8(text);
}

// Volatile keys are dropped here because an export does not hold them; comparing whole snapshots
// would report them as lost after a round trip.
std::vector<KeySnapshot> Lasting(const Registry& registry) {
    std::vector<KeySnapshot> keys;
    // The reference is not const so that the move below really moves; through a const reference it
    // would silently copy.
    for (KeySnapshot& key : registry.Snapshot()) {
        if (!key.is_volatile) keys.push_back(std::move(key));
    }
    return keys;
}

// Compares position by position, so the order of keys and of the values within a key must match as
// well as their contents.
void ExpectSameTree(const Registry& a, const Registry& b) {
    const std::vector<KeySnapshot> left = Lasting(a);
    const std::vector<KeySnapshot> right = Lasting(b);
    // A fatal assertion, because the loop indexes both vectors with the size of the left one. It
    // ends this helper but not the test that called it.
    ASSERT_EQ(left.size(), right.size());
    for (size_t i = 0; i < left.size(); ++i) {
        // Paths are converted to UTF-8 so that a failure prints readable text instead of char16_t
        // numbers.
        EXPECT_EQ(ToUtf8(left[i].path), ToUtf8(right[i].path));
        EXPECT_EQ(left[i].values, right[i].values) << ToUtf8(left[i].path);
    }
}

// Compares the complete text, so it also fixes the order: values come out as they were written,
// not sorted by name, and parent keys get sections of their own although no value was written to
// them.
TEST(RegistryFileTest, WritesWhatRegeditWrites) {
    Registry registry;
    registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(0x2a));
    // Quotes and backslashes are both escaped in quoted data, so C:\a "b" is written as C:\\a
    // \"b\".
    registry.WriteValue(kParameters, u"Path", RegistryValue::String(u"C:\\a \"b\""));
    // The value with the empty name is the key's default value, written as @ without quotes.
    registry.WriteValue(kParameters, u"", RegistryValue::String(u"default"));
    // Only plain strings have a quoted form. This type is written as hex(2) with its final zero:
    // three characters and the zero make eight bytes.
    registry.WriteValue(kParameters, u"Expand", RegistryValue::String(u"%x%", REG_EXPAND_SZ));
    // Each string keeps its zero and one more ends the list, so a and b take five UTF-16 units, or
    // ten bytes.
    registry.WriteValue(kParameters, u"List", RegistryValue::MultiString({u"a", u"b"}));
    // Data is written in memory order, lowest byte first, so 0x0102030405060708 begins with 08.
    registry.WriteValue(kParameters, u"Big", RegistryValue::Qword(0x0102030405060708));
    // Empty data still gets its type and colon, with nothing after them.
    registry.WriteValue(kParameters, u"None", RegistryValue::Bytes(REG_NONE, {}));
    // A type without a name is kept as its number in hexadecimal, without a 0x prefix.
    registry.WriteValue(kParameters, u"Odd", RegistryValue::Bytes(0x1234, std::vector<uint8_t>{1}));
    // The dword: form stands for exactly four bytes. These two would come back as a different
    // value, so they are written raw with type number 4.
    registry.WriteValue(kParameters, u"Short",
                        RegistryValue::Bytes(REG_DWORD, std::vector<uint8_t>{1, 2}));
    // A quoted string cannot span lines in the file, so text with a line break falls back to
    // hex(1), again with the final zero.
    registry.WriteValue(kParameters, u"Lines", RegistryValue::String(u"a\r\nb"));
    // A key without values must still get its section, or it would be missing after a reload.
    registry.EnsureKey(std::u16string(kParameters) + u"\\Map");
    registry.WriteValue(u"\\Registry\\User\\.Default\\Software\\Vesk", u"Seen",
                        RegistryValue::Dword(1));

    const std::string expected =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\System]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Quorvanta]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Quorvanta\\Vesk]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Quorvanta\\Vesk\\Parameters]\r\n"
        "\"Region\"=dword:0000002a\r\n"
        "\"Path\"=\"C:\\\\a \\\"b\\\"\"\r\n"
        "@=\"default\"\r\n"
        "\"Expand\"=hex(2):25,00,78,00,25,00,00,00\r\n"
        "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"Big\"=hex(b):08,07,06,05,04,03,02,01\r\n"
        "\"None\"=hex(0):\r\n"
        "\"Odd\"=hex(1234):01\r\n"
        "\"Short\"=hex(4):01,02\r\n"
        "\"Lines\"=hex(1):61,00,0d,00,0a,00,62,00,00,00\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Quorvanta\\Vesk\\Parameters"
        "\\Map]\r\n\r\n"
        "[HKEY_USERS\\.Default]\r\n\r\n"
        "[HKEY_USERS\\.Default\\Software]\r\n\r\n"
        "[HKEY_USERS\\.Default\\Software\\Vesk]\r\n"
        "\"Seen\"=dword:00000001\r\n"
        "\r\n";
    EXPECT_EQ(ExportedText(registry), expected);
}

// Checks the wrapping against a fixed text, then the length of all lines, and last that the
// wrapped data reads back as one value.
TEST(RegistryFileTest, LongHexDataWrapsAtEightyColumns) {
    Registry registry;
    // Sixty bytes fill three lines, 22 + 25 + 13. The first has room for fewer because "Data"=hex:
    // takes 11 columns: 11 + 22 * 3 = 77, and the backslash makes 78.
    std::vector<uint8_t> bytes(60);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    registry.WriteValue(u"\\Registry\\Machine\\K", u"Data",
                        RegistryValue::Bytes(REG_BINARY, bytes));
    const std::string text = ExportedText(registry);
    // As regedit breaks them: a line ends after the byte that reaches column 76, and continued
    // lines are indented by two spaces (25 bytes each).
    const std::string expected =
        "\"Data\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
        "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
        "  2f,30,31,32,33,34,35,36,37,38,39,3a,3b\r\n";
    // A substring is enough, since the header and sections are compared in full by the test above.
    EXPECT_THAT(text, HasSubstr(expected));
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        // The difference leaves out the line break itself, so 80 is the limit for visible
        // characters, the continuing backslash included.
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
        start = end + 2;
    }
    Registry back;
    // An empty result means success. The last argument is the name that error messages give as
    // their source.
    ASSERT_EQ(ImportRegistryText(back, ExportRegistryText(registry), "export"), std::nullopt);
    EXPECT_EQ(back.ReadValue(u"\\Registry\\Machine\\K", u"Data"),
              RegistryValue::Bytes(REG_BINARY, bytes));
}

// Each value here is one that a careless writer would change on the way: names that need escapes,
// string types whose bytes are no proper string, empty data and keys without values.
TEST(RegistryFileTest, ExportReadsBackTheSameTree) {
    Registry registry;
    registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(2));
    registry.WriteValue(kParameters, u"quote\"back\\slash", RegistryValue::String(u"\u00e9\u20ac"));
    // One byte is not even a whole UTF-16 unit, so it can only survive as raw bytes of type
    // REG_SZ.
    registry.WriteValue(kParameters, u"", RegistryValue::Bytes(REG_SZ, std::vector<uint8_t>{'x'}));
    registry.WriteValue(kParameters, u"Empty", RegistryValue::Bytes(REG_BINARY, {}));
    // Holds the letter a without a final zero. The quoted form would read back as four bytes
    // instead of these two.
    registry.WriteValue(kParameters, u"NoZero",
                        RegistryValue::Bytes(REG_SZ, std::vector<uint8_t>{'a', 0}));
    // The empty string in the middle puts two zero units side by side, which must not be taken for
    // the end of the list.
    registry.WriteValue(kParameters, u"List", RegistryValue::MultiString({u"one", u"", u"three"}));
    registry.WriteValue(kParameters, u"Q", RegistryValue::Qword(~0ull));
    registry.EnsureKey(u"\\Registry\\Machine\\Empty\\Keys\\Stay");
    HANDLE fleeting = nullptr;
    // The key has to be created as volatile before the write below, because WriteValue creates a
    // missing key as a lasting one, which would then be exported.
    ASSERT_EQ(registry.CreateKey(nullptr, u"\\Registry\\Machine\\Fleeting", KEY_ALL_ACCESS,
                                 REG_OPTION_VOLATILE, &fleeting, nullptr),
              STATUS_SUCCESS);
    // The key outlives its handle; volatile means that it is not saved, not that it goes with the
    // last handle.
    registry.CloseKey(fleeting);
    registry.WriteValue(u"\\Registry\\Machine\\Fleeting", u"gone", RegistryValue::Dword(1));

    Registry back;
    ASSERT_EQ(ImportRegistryText(back, ExportRegistryText(registry), "export"), std::nullopt);
    ExpectSameTree(registry, back);
    EXPECT_FALSE(back.KeyExists(u"\\Registry\\Machine\\Fleeting")) << "volatile keys are not saved";
}

// One text in four encodings must give the same values. It also varies what a reader has to
// tolerate: a comment line, another case in the key path and in DWORD, short numbers, a continued
// line and blanks around names and bytes.
TEST(RegistryFileTest, ReadsUtf16AndUtf8Alike) {
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; the receiver's configuration\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Quorvanta\\Vesk\\Parameters]\r\n"
        "\"Region\"=dword:00000001\r\n"
        "\"FrequencyMapping\"=DWORD:6\r\n"
        "\"Stra\u00dfe\"=\"\u20ac \\\\ \\\"\"\r\n"
        "@=hex(2):41,00,\\\r\n"
        "    00,00\r\n"
        "  \"Spaced\" = hex:01, 02 ,03\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\Vesk]\r\n"
        "\"Last\"=hex(b):01,00,00,00,00,00,00,00\r\n";
    // UTF-16 is recognised by its byte-order mark, while UTF-8 is accepted both with and without
    // one.
    std::vector<std::vector<uint8_t>> encodings = {Utf16LeBytes(text), Utf8Bytes(text),
                                                   Utf8Bytes("\xEF\xBB\xBF" + text)};
    std::string unix_text = text;
    // Each pass erases just the carriage return and leaves the line feed, so the same pair is not
    // found again and the loop ends.
    for (size_t at; (at = unix_text.find("\r\n")) != std::string::npos;) unix_text.erase(at, 1);
    encodings.push_back(Utf8Bytes(unix_text));

    for (const std::vector<uint8_t>& bytes : encodings) {
        // A fresh registry for each encoding, so that values from the previous round cannot hide a
        // failed import.
        Registry registry;
        ASSERT_EQ(ImportRegistryText(registry, bytes, "text"), std::nullopt);
        // The values are expected in file order. The continued hex(2) line joins to 41 00 00 00,
        // which is the letter A and its final zero.
        EXPECT_THAT(
            registry.Values(kParameters),
            ElementsAre(NamedValue{u"Region", RegistryValue::Dword(1)},
                        NamedValue{u"FrequencyMapping", RegistryValue::Dword(6)},
                        NamedValue{u"Stra\u00dfe", RegistryValue::String(u"\u20ac \\ \"")},
                        NamedValue{u"", RegistryValue::String(u"A", REG_EXPAND_SZ)},
                        NamedValue{u"Spaced", RegistryValue::Bytes(
                                                  REG_BINARY, std::vector<uint8_t>{1, 2, 3})}));
        // HKEY_CURRENT_USER is stored under the .Default user, and an export would name the same
        // key HKEY_USERS\.Default.
        EXPECT_EQ(registry.ReadValue(u"\\Registry\\User\\.Default\\Software\\Vesk", u"Last"),
                  RegistryValue::Qword(1));
    }
}

// A minus before a key deletes it with everything below, and a minus as data deletes one value.
// Deleting what does not exist is no error.
TEST(RegistryFileTest, DeletesKeysAndValues) {
    Registry registry;
    registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(1));
    registry.WriteValue(kParameters, u"Keep", RegistryValue::Dword(2));
    registry.WriteValue(std::u16string(kParameters) + u"\\Map", u"0", RegistryValue::Dword(3));
    // The write creates Old and Deep along the way, so deleting Old has a subkey to take with it.
    registry.WriteValue(u"\\Registry\\Machine\\Software\\Old\\Deep", u"x", RegistryValue::Dword(4));
    const std::string text =
        "Windows Registry Editor Version 5.00\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\Old]\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\NeverThere]\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Quorvanta\\Vesk\\Parameters]\n"
        "\"region\"=-\n"
        "\"NeverThere\"=-\n"
        "[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Quorvanta\\Vesk\\Parameters"
        "\\Map]\n";
    ASSERT_EQ(ImportRegistryText(registry, Utf8Bytes(text), "text"), std::nullopt);
    EXPECT_FALSE(registry.KeyExists(u"\\Registry\\Machine\\Software\\Old"));
    EXPECT_TRUE(registry.KeyExists(u"\\Registry\\Machine\\Software"));
    // The file asked for "region" in lower case and removed Region, so value names match without
    // regard to case.
    EXPECT_THAT(registry.Values(kParameters),
                ElementsAre(NamedValue{u"Keep", RegistryValue::Dword(2)}));
    EXPECT_FALSE(registry.KeyExists(std::u16string(kParameters) + u"\\Map"));
}

// One malformed file and the error that it must produce.
struct BadFile {
    // Also becomes the test's name in the suite below, so it must stay unique after its
    // punctuation is replaced.
    const char* what;
    std::string text;  // UTF-8 unless it starts with a byte-order mark
    // Counted from 1. Zero stands for an error in the file as a whole, such as its encoding, where
    // there is no line to name.
    size_t line;
    const char* message;  // a part of the message
};

class BadRegistryFileTest : public ::testing::TestWithParam<BadFile> {};

// The registry starts with Region set to 1, and after the refused import it must have the same
// number of keys and the same value.
TEST_P(BadRegistryFileTest, IsRefusedWholeWithLineAndReason) {
    const BadFile& bad = GetParam();
    Registry registry;
    registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(1));
    const std::vector<KeySnapshot> before = registry.Snapshot();

    // Every bad file first sets, creates and deletes, so that a half-applied load would show.
    std::optional<RegistryFileError> error =
        ImportRegistryText(registry, Utf8Bytes(bad.text), "vesk.reg");
    // Fatal, because the checks below dereference the error.
    ASSERT_TRUE(error.has_value()) << bad.what;
    EXPECT_EQ(error->line, bad.line) << bad.what << ": " << error->ToString();
    EXPECT_THAT(error->message, HasSubstr(bad.message)) << bad.what;
    EXPECT_EQ(error->source, "vesk.reg");
    // An error without a line leaves the number out altogether instead of printing a zero.
    const std::string prefix =
        bad.line == 0 ? "vesk.reg: " : "vesk.reg:" + std::to_string(bad.line) + ": ";
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(error->ToString().rfind(prefix, 0), 0u) << error->ToString();

    const std::vector<KeySnapshot> after = registry.Snapshot();
    // Applying the start of a bad file would add Software and New and delete five keys from
    // CurrentControlSet down, a net change of three.
    ASSERT_EQ(after.size(), before.size()) << bad.what;
    // The file sets 7 before its error, so a 1 here shows that the write was not applied either.
    EXPECT_EQ(registry.ReadValue(kParameters, u"Region"), RegistryValue::Dword(1)) << bad.what;
}

// A valid beginning that sets a value, creates a key and deletes a tree. It ends with a plain
// section so that an appended value has a key to belong to; directly after the deletion it would
// fail for that reason instead.
const std::string kGoodStart =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Quorvanta\\Vesk\\Parameters]\r\n"
    "\"Region\"=dword:00000007\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\New]\r\n"
    "[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet]\r\n"
    "[HKEY_LOCAL_MACHINE\\Software]\r\n";  // lines 1 to 7; errors below are on line 8

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRegistryFileTest,
    ::testing::Values(
        BadFile{"empty file", "", 1, "first line must be"},
        BadFile{"wrong header", "Windows Registry Editor Version 4.00\r\n", 1,
                "first line must be"},
        BadFile{"REGEDIT4", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n", 1, "REGEDIT4 files"},
        BadFile{"utf-16 without BOM", std::string("W\0i\0", 4), 1, "without a byte-order mark"},
        BadFile{"big-endian utf-16", std::string("\xFE\xFF\0W", 4), 0, "big-endian"},
        BadFile{"odd utf-16", std::string("\xFF\xFEW\0i", 5), 0, "odd number of bytes"},
        BadFile{"bad utf-8", kGoodStart + "\"a\"=\"\xC3\x28\"\r\n", 8, "invalid UTF-8"},
        BadFile{"value before a section",
                "Windows Registry Editor Version 5.00\r\n\"a\"=dword:1\r\n", 2, "before any [key]"},
        BadFile{"value under a deletion",
                kGoodStart + "[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n\"a\"=dword:1\r\n", 9,
                "deletes its key"},
        BadFile{"unclosed section", kGoodStart + "[HKEY_LOCAL_MACHINE\\Software\r\n", 8,
                "no closing ']'"},
        BadFile{"text after section", kGoodStart + "[HKEY_LOCAL_MACHINE\\Software] x\r\n", 8,
                "after ']'"},
        BadFile{"unknown root", kGoodStart + "[HKEY_LOCAL_MACHIN\\Software]\r\n", 8,
                "unknown root key 'HKEY_LOCAL_MACHIN'"},
        BadFile{"empty key name", kGoodStart + "[HKEY_LOCAL_MACHINE\\Software\\\\X]\r\n", 8,
                "empty key name"},
        BadFile{"trailing backslash in key", kGoodStart + "[HKEY_LOCAL_MACHINE\\Software\\]\r\n", 8,
                "empty key name"},
        BadFile{"long key name",
                kGoodStart + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\r\n", 8,
                "longer than 255"},
        BadFile{"deleting a root", kGoodStart + "[-HKEY_LOCAL_MACHINE]\r\n", 8,
                "root key cannot be deleted"},
        BadFile{"empty section", kGoodStart + "[]\r\n", 8, "names no key"},
        BadFile{"bare word", kGoodStart + "Region=dword:1\r\n", 8, "not a [key]"},
        BadFile{"zero in a value name", kGoodStart + std::string("\"a\0b\"=dword:1\r\n", 15), 8,
                "zero character"},
        // Lines end at LF: a CR alone stays inside the line, and no name may hold one.
        BadFile{"carriage return in a value name", kGoodStart + "\"a\rb\"=dword:1\r\n", 8,
                "line break"},
        BadFile{"carriage return in a key name", kGoodStart + "[HKEY_LOCAL_MACHINE\\a\rb]\r\n", 8,
                "not a key that can be written"},
        BadFile{"missing equals", kGoodStart + "\"Region\" dword:1\r\n", 8, "expected '='"},
        BadFile{"unclosed name", kGoodStart + "\"Region=dword:1\r\n", 8, "no closing quote"},
        BadFile{"unclosed string", kGoodStart + "\"a\"=\"text\r\n", 8, "no closing quote"},
        BadFile{"unknown escape", kGoodStart + "\"a\"=\"C:\\temp\"\r\n", 8, "unknown escape"},
        BadFile{"text after string", kGoodStart + "\"a\"=\"x\" y\r\n", 8, "after the string"},
        BadFile{"dword too long", kGoodStart + "\"a\"=dword:000000001\r\n", 8,
                "dword:000000001 needs 1 to 8"},
        BadFile{"dword not hex", kGoodStart + "\"a\"=dword:12g4\r\n", 8, "needs 1 to 8"},
        BadFile{"dword empty", kGoodStart + "\"a\"=dword:\r\n", 8, "needs 1 to 8"},
        BadFile{"byte too long", kGoodStart + "\"a\"=hex:01,234\r\n", 8, "'234' is not a byte"},
        BadFile{"byte not hex", kGoodStart + "\"a\"=hex:0x\r\n", 8, "'0x' is not a byte"},
        BadFile{"empty byte", kGoodStart + "\"a\"=hex:01,,02\r\n", 8, "'' is not a byte"},
        BadFile{"bad hex type", kGoodStart + "\"a\"=hex(q):01\r\n", 8, "hex(type)"},
        BadFile{"unclosed hex type", kGoodStart + "\"a\"=hex(7:01\r\n", 8, "hex(type)"},
        BadFile{"unknown data", kGoodStart + "\"a\"=qword:1\r\n", 8, "unknown value data"},
        BadFile{"bad byte on a continued line", kGoodStart + "\"a\"=hex:01,\\\r\n  02,zz\r\n", 8,
                "'zz' is not a byte"},
        BadFile{"continuation at the end", kGoodStart + "\"a\"=hex:01,\\", 8,
                "past the end of the file"}),
    [](const auto& info) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores in these names, so "utf-16
        // without BOM" becomes utf_16_without_BOM.
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
        return name;
    });

class RegistryFileOnDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep runs that happen at the same time out of each
        // other's directory.
        directory_ = std::filesystem::temp_directory_path() /
                     ("vesk-registry-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory_);
    }
    // Runs after a failed assertion in the test body too, so the directory does not stay behind.
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
};

// Saves over an existing file, compares the bytes on disk with the export in memory, and then
// loads them into an empty registry.
TEST_F(RegistryFileOnDiskTest, SavesAndLoadsThroughAFile) {
    Registry registry;
    registry.WriteValue(kParameters, u"Region", RegistryValue::Dword(1));
    registry.WriteValue(std::u16string(kParameters) + u"\\Map", u"0", RegistryValue::Dword(474000));
    const std::filesystem::path file = directory_ / "vesk.reg";
    {
        // The inner scope closes the stream, so the old text is on disk before the save replaces
        // it.
        std::ofstream old(file);
        old << "an old file that a save replaces";
    }
    ASSERT_EQ(SaveRegistryFile(registry, file), std::nullopt);
    // The default-constructed iterator marks the end of the directory, so this collects all its
    // entries, and just the saved file may be there.
    EXPECT_THAT(
        std::vector<std::filesystem::path>(std::filesystem::directory_iterator(directory_), {}),
        ElementsAre(file))
        << "no temporary file may stay behind";
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, ExportRegistryText(registry));

    Registry back;
    ASSERT_EQ(LoadRegistryFile(back, file), std::nullopt);
    ExpectSameTree(registry, back);
}

TEST_F(RegistryFileOnDiskTest, ReportsFilesThatCannotBeReadOrWritten) {
    Registry registry;
    std::optional<RegistryFileError> error = LoadRegistryFile(registry, directory_ / "missing.reg");
    ASSERT_TRUE(error.has_value());
    // The file was never opened as text, so no line can be named.
    EXPECT_EQ(error->line, 0u);
    EXPECT_THAT(error->ToString(), HasSubstr("missing.reg: cannot read"));

    // The parent directories do not exist, and the save reports that rather than creating them.
    error = SaveRegistryFile(registry, directory_ / "no" / "such" / "dir.reg");
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(error->ToString(), HasSubstr("cannot write"));

    const std::filesystem::path bad = directory_ / "bad.reg";
    {
        std::ofstream out(bad, std::ios::binary);
        out << "Windows Registry Editor Version "
               "5.00\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"x\"=dword:zz\r\n";
    }
    error = LoadRegistryFile(registry, bad);
    ASSERT_TRUE(error.has_value());
    // The bad value stands on the third line, after the header and the section, and the source in
    // the message is the file's full path.
    EXPECT_EQ(error->ToString(), bad.string() + ":3: dword:zz needs 1 to 8 hexadecimal digits");
    // The section for this key was well formed and came before the error, yet it must not have
    // been applied.
    EXPECT_FALSE(registry.KeyExists(u"\\Registry\\Machine\\A"));
}

}  // namespace
}  // namespace platform
