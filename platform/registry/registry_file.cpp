#include "platform/registry/registry_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/registry/unicode_text.h"

namespace platform {

namespace {

// Compared exactly, case included, when reading, and written as the first line when exporting.
constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kCrLf = u"\r\n";
// Far above any registry a test or a user keeps; stops a wrong path (a device, a disk image)
// from being read into memory whole.
constexpr uintmax_t kMaxFileBytes = 64u << 20;
// regedit breaks hex data so that no line grows past 80 columns.
constexpr size_t kHexWrapColumn = 76;
// The reader undoes this break: Parser::Run drops the backslash and trims the indent of the next
// line before joining the two.
constexpr std::u16string_view kHexContinuation = u"\\\r\n  ";

// Maps a root name as spelled in a file to the path the registry uses for it. The order of the
// table matters, because FileKeyName takes its first two entries for writing.
struct Hive {
    std::u16string_view file_name;
    std::u16string_view path;
};
// The first two are how an export names the roots; the others are read as regedit maps them.
constexpr Hive kHives[] = {
    {u"HKEY_LOCAL_MACHINE", kMachineRoot},
    {u"HKEY_USERS", kUserRoot},
    {u"HKEY_CURRENT_USER", kCurrentUserRoot},
    {u"HKEY_CLASSES_ROOT", u"\\Registry\\Machine\\Software\\Classes"},
    {u"HKEY_CURRENT_CONFIG",
     u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current"},
};

// Only space and tab count. A carriage return is not blank, so a stray one inside a line stays
// part of the text.
bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string_view TrimLeft(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    return text;
}

std::u16string_view Trim(std::u16string_view text) {
    text = TrimLeft(text);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The size check comes first so that a text shorter than the prefix is a plain mismatch.
bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// A fragment of the file for a message, cut short when long.
std::string Quote(std::u16string_view text) {
    // Counted in UTF-16 units before the conversion to UTF-8, so the message may hold more bytes
    // than this.
    constexpr size_t kShown = 40;
    if (text.size() > kShown) return "'" + ToUtf8(text.substr(0, kShown)) + "...'";
    return "'" + ToUtf8(text) + "'";
}

// Returns 0 to 15, or -1 for a character that is not a hexadecimal digit, which callers test for
// with a sign check.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// 1 to 8 hexadecimal digits.
std::optional<uint32_t> ParseHex32(std::u16string_view digits) {
    // Eight digits of four bits fill the 32-bit result exactly, so the shift below cannot lose a
    // digit.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t number = 0;
    for (char16_t c : digits) {
        const int digit = HexDigit(c);
        if (digit < 0) return std::nullopt;
        // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
        number = number << 4 | static_cast<uint32_t>(digit);
    }
    return number;
}

// What is left after a value or a section must be nothing or a comment.
bool OnlyCommentLeft(std::u16string_view rest) {
    rest = TrimLeft(rest);
    return rest.empty() || rest.front() == u';';
}

// ---------------------------------------------------------------------------------------------
// Reading

class Parser {
  public:
    // The list belongs to the caller and must outlive the parser, which appends to it directly.
    // After an error it holds the edits read so far, and ParseRegistryText clears them.
    explicit Parser(std::vector<RegistryEdit>* edits) : edits_(edits) {}

    // Parses the text after its header line; returns the line and message of the first error.
    std::optional<std::pair<size_t, std::string>> Run(const std::vector<std::u16string>& lines) {
        for (size_t i = 1; i < lines.size(); ++i) {
            // Fixed before continuation lines are consumed, so an error in a value spread over
            // several lines is reported at the line where the value starts.
            const size_t line_number = i + 1;
            std::u16string_view line = Trim(lines[i]);
            if (line.empty() || line.front() == u';') continue;
            if (line.front() == u'[') {
                if (auto error = Section(line)) return std::make_pair(line_number, *error);
                continue;
            }
            // A value whose data ends in a backslash goes on on the next line.
            std::u16string joined(line);
            // Repeats because a joined line may itself end in a backslash. "hex:01,\" followed by
            // "  02,\" and "  03" becomes "hex:01,02,03". The index advances here as well, so the
            // outer loop does not see the consumed lines again.
            while (!joined.empty() && joined.back() == u'\\') {
                joined.pop_back();
                if (++i == lines.size()) {
                    return std::make_pair(line_number,
                                          std::string("the value goes on past the end of the file "
                                                      "(its last line ends in a backslash)"));
                }
                joined += Trim(lines[i]);
            }
            if (auto error = Value(joined)) return std::make_pair(line_number, *error);
        }
        return std::nullopt;
    }

  private:
    // Resolves a "[key]" or "[-key]" line to a registry path, records the edit and makes that key
    // current for the value lines that follow. The state changes only after all checks have
    // passed.
    std::optional<std::string> Section(std::u16string_view line) {
        // Searching from the right lets a key name contain a bracket: "[HKEY_USERS\a]b]" names the
        // key "a]b".
        const size_t close = line.rfind(u']');
        if (close == std::u16string_view::npos) return "the key section has no closing ']'";
        if (!OnlyCommentLeft(line.substr(close + 1))) {
            return "unexpected text after ']': " + Quote(Trim(line.substr(close + 1)));
        }
        std::u16string_view name = line.substr(1, close - 1);
        const bool deletion = !name.empty() && name.front() == u'-';
        if (deletion) name.remove_prefix(1);
        if (name.empty()) return std::string("the key section names no key");

        const size_t separator = name.find(u'\\');
        // Without a backslash the separator is npos, and substr then takes the whole name, so a
        // bare root is accepted here.
        const std::u16string_view hive_name = name.substr(0, separator);
        const Hive* hive = nullptr;
        for (const Hive& candidate : kHives) {
            if (EqualsIgnoringCase(candidate.file_name, hive_name)) hive = &candidate;
        }
        if (hive == nullptr) {
            return "unknown root key " + Quote(hive_name) +
                   " (expected HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER, "
                   "HKEY_CLASSES_ROOT or HKEY_CURRENT_CONFIG)";
        }
        std::u16string path(hive->path);
        if (separator != std::u16string_view::npos) {
            std::u16string_view rest = name.substr(separator + 1);
            // Checks and appends one key name per round. "HKEY_LOCAL_MACHINE\Software\Test" starts
            // from the machine root and gains "\Software", then "\Test". A trailing backslash
            // leaves an empty last part, which is refused.
            while (true) {
                const size_t next = rest.find(u'\\');
                const std::u16string_view part = rest.substr(0, next);
                if (part.empty()) {
                    return "empty key name in " + Quote(name) +
                           " (two backslashes in a row, or one at the end)";
                }
                if (part.size() > kMaxKeyNameLength) {
                    return "the key name " + Quote(part) + " is longer than " +
                           std::to_string(kMaxKeyNameLength) + " characters";
                }
                path += u'\\';
                path += part;
                if (next == std::u16string_view::npos) break;
                rest.remove_prefix(next + 1);
            }
        }
        // An exact comparison is enough: the path begins with the table's own spelling, whatever
        // case the file used, and equals a root only when no subkey was named.
        if (deletion && (path == kMachineRoot || path == kUserRoot)) {
            return "a root key cannot be deleted: " + Quote(name);
        }
        // Lets the registry's own rules judge the finished path, so a bad key is reported with its
        // line number rather than refused later by Apply.
        if (Registry::CheckKeyPath(path) != STATUS_SUCCESS) {
            return "not a key that can be written: " + Quote(name);
        }
        current_key_ = path;
        current_deleted_ = deletion;
        // A plain section yields an edit even if no values follow, which is how a key without
        // values survives an export and import.
        edits_->push_back(
            RegistryEdit{deletion ? RegistryEdit::Kind::DeleteKey : RegistryEdit::Kind::CreateKey,
                         path,
                         {},
                         {}});
        return std::nullopt;
    }

    // A "quoted string" at the start of `text`; on success `text` is left after the closing quote.
    static std::optional<std::string> QuotedString(std::u16string_view* text, std::u16string* out) {
        // The caller has already seen the opening quote. On failure `text` is left as it was, so
        // the message can quote it from the start.
        out->clear();
        size_t i = 1;  // past the opening quote
        while (i < text->size()) {
            const char16_t c = (*text)[i];
            if (c == u'"') {
                // Drops everything through the closing quote: from "ab"=1 with its quotes, what
                // remains is =1.
                text->remove_prefix(i + 1);
                return std::nullopt;
            }
            if (c == u'\\') {
                // A backslash with nothing after it cannot form an escape, so it ends up in the
                // missing-quote error below.
                if (i + 1 == text->size()) break;
                const char16_t escaped = (*text)[i + 1];
                if (escaped != u'\\' && escaped != u'"') {
                    return "unknown escape " + Quote(text->substr(i, 2)) +
                           " in a string (only \\\\ and \\\" are escapes)";
                }
                // The escaped character is stored without its backslash and both are skipped. This
                // also keeps an escaped quote from ending the string.
                out->push_back(escaped);
                i += 2;
                continue;
            }
            out->push_back(c);
            ++i;
        }
        return "the string " + Quote(*text) + " has no closing quote";
    }

    // Appends the bytes of a comma-separated list to `out`. An empty list is valid and adds
    // nothing, as in "hex:" for a value without data.
    static std::optional<std::string> HexBytes(std::u16string_view text,
                                               std::vector<uint8_t>* out) {
        // Cutting at the first semicolon is enough, since hexadecimal data has no quoting that
        // could hide one.
        const size_t comment = text.find(u';');
        if (comment != std::u16string_view::npos) text = text.substr(0, comment);
        text = Trim(text);
        if (text.empty()) return std::nullopt;
        // Only one trailing comma is forgiven. With "01,," a comma is still left, so the last
        // token is empty and is refused.
        if (text.back() == u',') text.remove_suffix(1);  // regedit leaves one before a break
        while (true) {
            const size_t comma = text.find(u',');
            const std::u16string_view token = Trim(text.substr(0, comma));
            // The empty test must come first, because the later ones read token[0]. A single digit
            // is accepted, so "a" means 0x0a.
            if (token.empty() || token.size() > 2 || HexDigit(token[0]) < 0 ||
                (token.size() == 2 && HexDigit(token[1]) < 0)) {
                return Quote(token) +
                       " is not a byte in hexadecimal (\"hex:\" data is bytes such "
                       "as 0a,ff, separated by commas)";
            }
            // The token was just checked to be one or two hexadecimal digits, so ParseHex32 yields
            // a number and it fits in a byte.
            out->push_back(static_cast<uint8_t>(*ParseHex32(token)));
            if (comma == std::u16string_view::npos) return std::nullopt;
            text.remove_prefix(comma + 1);
        }
    }

    // Parses one complete value line, continuations already joined, into a SetValue or DeleteValue
    // edit for the current key. The edit is appended only at the end, after its data has been read
    // in full.
    std::optional<std::string> Value(std::u16string_view line) {
        if (current_key_.empty()) return std::string("a value before any [key] section");
        // The deletion removes the key itself, so a value under it would contradict the section.
        if (current_deleted_) return std::string("a value in a section that deletes its key");

        std::u16string name;
        // "@" stands for the key's default value, which is represented by an empty name. A quoted
        // empty name therefore ends up as the same value.
        if (line.front() == u'@') {
            line.remove_prefix(1);
        } else if (line.front() == u'"') {
            if (auto error = QuotedString(&line, &name)) return error;
            // Measured after unescaping, so the backslashes that escape characters in the file do
            // not count towards the limit.
            if (name.size() > kMaxValueNameLength) {
                return "the value name is longer than " + std::to_string(kMaxValueNameLength) +
                       " characters";
            }
            // The registry's own rule: a line break alone (a CR that ends no line) is no more
            // a name's than a zero is.
            if (Registry::CheckValueName(name) != STATUS_SUCCESS) {
                return std::string("a value name may not hold a zero character or a line break");
            }
        } else {
            return "a line that is not a [key], a \"name\"=value, @=value or a ; comment: " +
                   Quote(line);
        }
        line = TrimLeft(line);
        if (line.empty() || line.front() != u'=') {
            return "expected '=' after the value name " + (name.empty() ? "@" : Quote(name));
        }
        line = TrimLeft(line.substr(1));

        // Starts as SetValue; the "-" form below changes the kind and leaves the value empty.
        RegistryEdit edit{RegistryEdit::Kind::SetValue, current_key_, name, {}};
        // The minus must stand alone apart from a comment. Something like "-5" falls through to
        // the unknown data error instead of deleting the value.
        if (!line.empty() && line.front() == u'-' && OnlyCommentLeft(line.substr(1))) {
            edit.kind = RegistryEdit::Kind::DeleteValue;
        } else if (!line.empty() && line.front() == u'"') {
            std::u16string text;
            if (auto error = QuotedString(&line, &text)) return error;
            // QuotedString has moved `line` past the closing quote, so this looks only at what
            // follows the string.
            if (!OnlyCommentLeft(line)) {
                return "unexpected text after the string: " + Quote(Trim(line));
            }
            edit.value = RegistryValue::String(text);
        } else if (StartsWithIgnoringCase(line, u"dword:")) {
            std::u16string_view digits = line.substr(6);
            // Without a comment this is npos, and the substr below keeps all the digits.
            const size_t comment = digits.find(u';');
            digits = Trim(digits.substr(0, comment));
            const std::optional<uint32_t> number = ParseHex32(digits);
            if (!number) {
                return "dword:" + ToUtf8(digits) + " needs 1 to 8 hexadecimal digits";
            }
            edit.value = RegistryValue::Dword(*number);
        } else if (StartsWithIgnoringCase(line, u"hex:")) {
            edit.value.type = REG_BINARY;
            if (auto error = HexBytes(line.substr(4), &edit.value.data)) return error;
        } else if (StartsWithIgnoringCase(line, u"hex(")) {
            // In "hex(7):01,00" the match is at index 5, so the type is the one character from
            // index 4 and the data starts at index 7. "hex():" gives an empty type, which
            // ParseHex32 refuses.
            const size_t close = line.find(u"):");
            const std::optional<uint32_t> type = close == std::u16string_view::npos
                                                     ? std::nullopt
                                                     : ParseHex32(line.substr(4, close - 4));
            if (!type) {
                return "hex(type): needs the type as 1 to 8 hexadecimal digits, as in hex(7):";
            }
            // The number is kept as the type without checking it against known types, so unusual
            // types can be imported too.
            edit.value.type = *type;
            if (auto error = HexBytes(line.substr(close + 2), &edit.value.data)) return error;
        } else {
            return "unknown value data " + Quote(line) +
                   " (expected \"string\", dword:, hex:, hex(type): or -)";
        }
        edits_->push_back(std::move(edit));
        return std::nullopt;
    }

    std::vector<RegistryEdit>* edits_;
    // Registry path of the latest section. Empty until the first one, which is how Value detects a
    // value that comes too early.
    std::u16string current_key_;
    // True while the latest section was a "[-key]" one.
    bool current_deleted_ = false;
};

size_t LineOfByte(std::span<const uint8_t> bytes, size_t offset) {
    size_t line = 1;
    for (size_t i = 0; i < offset && i < bytes.size(); ++i) line += bytes[i] == '\n';
    return line;
}

// The text of the file, from UTF-16LE with a byte-order mark or from UTF-8.
std::optional<std::pair<size_t, std::string>> Decode(std::span<const uint8_t> bytes,
                                                     std::u16string* text) {
    // The byte-order mark decides the encoding, so it is looked for before the bytes are tried as
    // UTF-8.
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        if (bytes.size() % 2 != 0) {
            return std::make_pair(0, std::string("the UTF-16 text ends in the middle of a "
                                                 "character (an odd number of bytes)"));
        }
        text->clear();
        for (size_t i = 2; i < bytes.size(); i += 2) {
            // The low byte comes first: 41 00 becomes 0x0041. Units are copied one by one, so
            // surrogates pass through unchecked.
            text->push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        }
        return std::nullopt;
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        return std::make_pair(
            0, std::string("big-endian UTF-16 is not read; save the file as UTF-16LE or UTF-8"));
    }
    size_t start = 0;
    // The UTF-8 mark is skipped, as otherwise it would become part of the first line and the
    // header would not match.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
    // A nonzero byte followed by a zero is what an ASCII letter looks like in UTF-16LE. The zero
    // is valid UTF-8, so without this test the user would get a puzzling complaint about the
    // header.
    if (bytes.size() >= start + 2 && bytes[start] != 0 && bytes[start + 1] == 0) {
        return std::make_pair(
            1, std::string("the text looks like UTF-16 without a byte-order mark; save it with "
                           "one (as regedit does) or as UTF-8"));
    }
    const std::string_view utf8(reinterpret_cast<const char*>(bytes.data()) + start,
                                bytes.size() - start);
    size_t bad = 0;
    if (!FromUtf8(utf8, text, &bad)) {
        // `bad` is relative to the text after the mark; adding `start` turns it into an offset in
        // the file, for both the line and the message.
        return std::make_pair(LineOfByte(bytes, start + bad),
                              "invalid UTF-8 at byte " + std::to_string(start + bad) +
                                  " (save the file as UTF-8 or UTF-16LE)");
    }
    return std::nullopt;
}

// Splits at line feeds and drops one carriage return before each, so both line ending styles work.
// The result has at least one entry, even for empty text, and callers may use front(). "a\r\n"
// gives "a" and an empty last line.
std::vector<std::u16string> SplitLines(std::u16string_view text) {
    std::vector<std::u16string> lines;
    size_t start = 0;
    // Equality is included so that the piece after a final line feed, or an empty text, still
    // produces a line.
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string_view::npos) end = text.size();
        std::u16string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Writing

std::u16string HexByte(uint8_t byte) {
    constexpr char16_t kDigits[] = u"0123456789abcdef";
    return {kDigits[byte >> 4], kDigits[byte & 0xF]};
}

// Escapes exactly the two characters that QuotedString unescapes: C:\a is written as "C:\\a".
std::u16string Quoted(std::u16string_view text) {
    std::u16string result = u"\"";
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') result += u'\\';
        result += c;
    }
    return result + u'"';
}

// A REG_SZ that reads back the same from "quoted" form: whole UTF-16 units, one terminating
// zero at the end and none before, and no line break inside.
bool IsPlainString(const RegistryValue& value) {
    const std::vector<uint8_t>& data = value.data;
    // Data of no bytes is not plain, because a quoted empty string stands for two zero bytes. It
    // is written as "hex(1):" instead.
    if (value.type != REG_SZ || data.size() < 2 || data.size() % 2 != 0) return false;
    for (size_t i = 0; i < data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        const bool last = i + 2 == data.size();
        // The first test fails both for a zero before the end and for a last unit that is not
        // zero. 41 00 00 00 passes as "A", while 41 00 alone does not. Line breaks are refused
        // because the reader works line by line.
        if ((c == 0) != last || c == u'\r' || c == u'\n') return false;
    }
    return true;
}

// Writes one "name=data" entry, using the readable string and dword forms where they apply and hex
// for the rest, so that no type or byte is lost.
void AppendValue(const NamedValue& named, std::u16string* out) {
    const size_t line_start = out->size();
    *out += named.name.empty() ? std::u16string(u"@") : Quoted(named.name);
    *out += u'=';
    const RegistryValue& value = named.value;
    // This must be tested before AsString is dereferenced, as there is no other check that it
    // holds a string.
    if (IsPlainString(value)) {
        *out += Quoted(*value.AsString());
    } else if (std::optional<uint32_t> number = value.AsDword()) {
        *out += u"dword:";
        // Most significant byte first, always eight digits: 31 is written as 0000001f.
        for (int shift = 24; shift >= 0; shift -= 8) *out += HexByte(*number >> shift & 0xFF);
    } else {
        if (value.type == REG_BINARY) {
            *out += u"hex:";
        } else {
            std::u16string type;
            // Takes the lowest four bits each round and puts the digit in front: 0x1f gives "f",
            // then "1f". The empty test makes type 0 come out as "0" rather than as nothing.
            for (ULONG t = value.type; type.empty() || t != 0; t >>= 4) {
                type.insert(type.begin(), u"0123456789abcdef"[t & 0xF]);
            }
            *out += u"hex(" + type + u"):";
        }
        // The name and the type prefix count towards the first line, so a long name leaves room
        // for fewer bytes there.
        size_t column = out->size() - line_start;
        for (size_t i = 0; i < value.data.size(); ++i) {
            *out += HexByte(value.data[i]);
            column += 2;
            // The last byte gets neither a comma nor a line break, so the output never ends in a
            // dangling continuation.
            if (i + 1 == value.data.size()) break;
            *out += u',';
            ++column;
            // Checked after a comma, so a break never splits a byte. At column 75 another byte and
            // comma reach 78, and the backslash makes 79. Later lines start at 2 and grow by 3 per
            // byte, which breaks them after 25 bytes, at 77.
            if (column >= kHexWrapColumn) {
                *out += kHexContinuation;
                // The two spaces of indent in kHexContinuation; the two have to change together.
                column = 2;
            }
        }
    }
    *out += kCrLf;
}

// HKEY_LOCAL_MACHINE\... for \Registry\Machine\..., HKEY_USERS\... for \Registry\User\...
std::u16string FileKeyName(std::u16string_view path) {
    // The other table entries are aliases for reading only, so a key imported under
    // HKEY_CLASSES_ROOT is exported under HKEY_LOCAL_MACHINE\Software\Classes. The character after
    // the root must be a backslash or the end, so a sibling such as \Registry\Machine2 is not
    // mistaken for it.
    for (const Hive& hive : {kHives[0], kHives[1]}) {
        if (StartsWithIgnoringCase(path, hive.path) &&
            (path.size() == hive.path.size() || path[hive.path.size()] == u'\\')) {
            return std::u16string(hive.file_name) + std::u16string(path.substr(hive.path.size()));
        }
    }
    return std::u16string(path);
}

// Reads the errno of the last failure, so it has to be called before another library call can
// overwrite it.
std::string ErrnoText() {
    return std::strerror(errno);
}

}  // namespace

// Gives "a.reg:3: message" for an error on a line, and "a.reg: message" when the line is 0.
std::string RegistryFileError::ToString() const {
    if (line == 0) return source + ": " + message;
    return source + ":" + std::to_string(line) + ": " + message;
}

// `edits` is emptied on entry and again on failure, so a caller gets either the complete list or
// an empty one.
std::optional<RegistryFileError> ParseRegistryText(std::span<const uint8_t> bytes,
                                                   std::string_view source,
                                                   std::vector<RegistryEdit>* edits) {
    edits->clear();
    auto fail = [&](size_t line, std::string message) {
        edits->clear();
        return RegistryFileError{std::string(source), line, std::move(message)};
    };
    std::u16string text;
    if (auto error = Decode(bytes, &text)) return fail(error->first, error->second);
    const std::vector<std::u16string> lines = SplitLines(text);
    const std::u16string_view first = Trim(lines.front());
    // The header must match after outer blanks are trimmed. The older format is singled out only
    // to give a more helpful message.
    if (first != kHeader) {
        if (first == u"REGEDIT4") {
            return fail(1,
                        "REGEDIT4 files are not read; export the keys in the version 5.00 "
                        "format (\"Windows Registry Editor Version 5.00\")");
        }
        return fail(1, "the first line must be \"Windows Registry Editor Version 5.00\", not " +
                           Quote(first));
    }
    Parser parser(edits);
    if (auto error = parser.Run(lines)) return fail(error->first, error->second);
    return std::nullopt;
}

std::optional<RegistryFileError> ImportRegistryText(Registry& registry,
                                                    std::span<const uint8_t> bytes,
                                                    std::string_view source) {
    std::vector<RegistryEdit> edits;
    if (auto error = ParseRegistryText(bytes, source, &edits)) return error;
    // Apply reports here the index of the edit it refused, which the message below uses to name
    // the key.
    size_t failed = 0;
    if (!NT_SUCCESS(registry.Apply(edits, &failed))) {
        // The parser checks everything Apply checks; this is a disagreement between the two.
        return RegistryFileError{
            std::string(source), 0,
            "the registry refused the edit of " + ToUtf8(edits[failed].key_path)};
    }
    return std::nullopt;
}

std::optional<RegistryFileError> LoadRegistryFile(Registry& registry,
                                                  const std::filesystem::path& path) {
    const std::string source = path.string();
    std::error_code error;
    // The overload with an error code does not throw, so a missing file becomes an ordinary error.
    // The size is checked before anything is read.
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return RegistryFileError{source, 0, "cannot read: " + error.message()};
    if (size > kMaxFileBytes) {
        return RegistryFileError{
            source, 0, "too large for a registry file (" + std::to_string(size) + " bytes)"};
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return RegistryFileError{source, 0, "cannot open: " + ErrnoText()};
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function. These iterators read raw bytes, without skipping whitespace.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    if (file.bad()) return RegistryFileError{source, 0, "cannot read: " + ErrnoText()};
    return ImportRegistryText(registry, bytes, source);
}

std::vector<uint8_t> ExportRegistryText(const Registry& registry) {
    std::u16string text(kHeader);
    text += kCrLf;
    text += kCrLf;
    for (const KeySnapshot& key : registry.Snapshot()) {
        // The roots exist without being created, so they get a section only when they hold values
        // of their own.
        const bool root = EqualsIgnoringCase(key.path, u"\\Registry") ||
                          EqualsIgnoringCase(key.path, kMachineRoot) ||
                          EqualsIgnoringCase(key.path, kUserRoot);
        // Volatile keys (and so all below them) live until the machine stops, as on Windows.
        if (key.is_volatile || (root && key.values.empty())) continue;
        // Written even for a key with no values, so that an import creates it again.
        text += u'[' + FileKeyName(key.path) + u']';
        text += kCrLf;
        for (const NamedValue& value : key.values) AppendValue(value, &text);
        text += kCrLf;
    }
    // The UTF-16LE byte-order mark, which Decode needs to recognise the text when it is read back.
    std::vector<uint8_t> bytes = {0xFF, 0xFE};
    bytes.reserve(2 + text.size() * 2);
    for (char16_t c : text) {
        // Low byte first on any host, matching how Decode puts the units together.
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

// Writes everything to a temporary file beside the target and then renames it over the target, so
// a failed write leaves the previous file as it was.
std::optional<RegistryFileError> SaveRegistryFile(const Registry& registry,
                                                  const std::filesystem::path& path) {
    const std::string source = path.string();
    const std::vector<uint8_t> bytes = ExportRegistryText(registry);
    std::filesystem::path temporary = path;
    // Appended to the full name, so the file stays in the same directory and the rename does not
    // have to cross file systems.
    temporary += ".saving";
    {
        // The enclosing block closes the stream before the rename below.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return RegistryFileError{source, 0, "cannot write: " + ErrnoText()};
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // Forces buffered bytes out now, so that a full disk shows in the stream state. Left to
        // the destructor, the failure would go unnoticed and an incomplete file would replace the
        // good one.
        file.flush();
        if (!file) {
            // Taken first, because close and remove may change errno. The file is then closed
            // before removal, as Windows does not normally delete an open one.
            const std::string reason = ErrnoText();
            file.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return RegistryFileError{source, 0, "cannot write: " + reason};
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        // A failure to clean up is ignored, so that the caller sees the rename error, which is the
        // one that matters.
        std::filesystem::remove(temporary, ignored);
        return RegistryFileError{source, 0, "cannot replace the file: " + error.message()};
    }
    return std::nullopt;
}

}  // namespace platform
