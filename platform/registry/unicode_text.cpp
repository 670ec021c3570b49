/*
 * Folds case one UTF-16 code unit at a time and converts between UTF-16 and UTF-8 with ICU. Upcase
 * and EqualsIgnoringCase both go through UpcaseChar, so they agree on which units match. FromUtf8
 * stops at the first malformed sequence; Utf16 tries it first and decodes again with replacements
 * only when it fails.
 */
#include "platform/registry/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace platform {

char16_t UpcaseChar(char16_t c) {
    if (U16_IS_SURROGATE(c)) return c;
    const UChar32 upper = u_toupper(c);
    // A code unit whose simple upper case lies outside the BMP keeps its own value, as a
    // per-code-unit comparison must.
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

std::u16string Upcase(std::u16string_view text) {
    std::u16string result(text);
    for (char16_t& c : result) c = UpcaseChar(c);
    return result;
}

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    // Folding maps one unit to one unit, so texts of unequal length cannot match: "ß" never equals
    // "SS".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && UpcaseChar(a[i]) != UpcaseChar(b[i])) return false;
    }
    return true;
}

std::string ToUtf8(std::u16string_view text) {
    std::string result;
    result.reserve(text.size());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U16_NEXT(text.data(), i, length, c);
        // Must come before U8_APPEND_UNSAFE, which would encode a lone surrogate unchecked into
        // invalid UTF-8.
        if (U_IS_SURROGATE(c)) c = 0xFFFD;
        char buffer[U8_MAX_LENGTH];
        int32_t written = 0;
        U8_APPEND_UNSAFE(buffer, written, c);
        result.append(buffer, static_cast<size_t>(written));
    }
    return result;
}

bool FromUtf8(std::string_view text, std::u16string* out, size_t* bad_offset) {
    out->clear();
    // UTF-16 never needs more units than UTF-8 has bytes, so the appends below do not reallocate.
    out->reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        // U8_NEXT moves i past the bad bytes, so the offset to report is kept here.
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            if (bad_offset != nullptr) *bad_offset = static_cast<size_t>(start);
            return false;
        }
        if (U_IS_BMP(c)) {
            out->push_back(static_cast<char16_t>(c));
        } else {
            // U+1F600 becomes the pair D83D DE00.
            out->push_back(U16_LEAD(c));
            out->push_back(U16_TRAIL(c));
        }
    }
    return true;
}

std::u16string Utf16(std::string_view utf8) {
    std::u16string result;
    size_t bad = 0;
    if (FromUtf8(utf8, &result, &bad)) return result;
    // Drops the units decoded before the bad sequence, which the second pass would otherwise
    // duplicate.
    result.clear();
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        if (U_IS_BMP(c)) {
            result.push_back(static_cast<char16_t>(c));
        } else {
            result.push_back(U16_LEAD(c));
            result.push_back(U16_TRAIL(c));
        }
    }
    return result;
}

}  // namespace platform
