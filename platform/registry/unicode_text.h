// UTF-16 text as the kernel handles it: names compared without regard to case, one code unit at a
// time against its upper-case form (as the registry and RtlEqualUnicodeString compare), and the
// conversions to and from UTF-8 that files, messages and the host need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The simple upper-case mapping of one UTF-16 code unit; surrogate halves map to themselves.
char16_t UpcaseChar(char16_t c);
std::u16string Upcase(std::u16string_view text);
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD so that a message can always be printed.
std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. On malformed input returns false and sets *bad_offset to the byte offset of the
// first sequence that does not decode; `out` is then unspecified.
bool FromUtf8(std::string_view text, std::u16string* out, size_t* bad_offset);

// Convenience for literals and messages known to be well-formed (a bad sequence becomes U+FFFD).
std::u16string Utf16(std::string_view utf8);

}  // namespace platform
