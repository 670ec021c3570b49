#include "host/dvb_text.h"

#include <iconv.h>

#include <array>
#include <cstring>

namespace vesk::host {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void AppendUtf8(std::string& out, char32_t code) {
    // Control characters (C0, DEL, C1) are left out, and the code points UTF-8 may not carry
    // become the replacement character.
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return;
    if ((code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) code = REPLACEMENT;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-8 as given, each broken sequence (a bad lead byte, a missing continuation, an overlong
// form) replaced.
void FromUtf8(std::string& out, std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = bytes[i];
        size_t length = 0;
        char32_t code = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1, code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, least = 0x10000;
        }
        size_t taken = 1;
        while (length != 0 && taken < length && i + taken < bytes.size() &&
               (bytes[i + taken] & 0xC0) == 0x80) {
            code = code << 6 | (bytes[i + taken] & 0x3F);
            ++taken;
        }
        if (length == 0 || taken < length || code < least) {
            AppendUtf8(out, REPLACEMENT);
        } else {
            AppendUtf8(out, code);
        }
        i += taken;
    }
}

// Big-endian UCS-2; an odd last byte is replaced.
void FromUcs2(std::string& out, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        AppendUtf8(out, static_cast<char32_t>(bytes[i] << 8 | bytes[i + 1]));
    }
    if (bytes.size() % 2 != 0) AppendUtf8(out, REPLACEMENT);
}

// ISO 6937's non-spacing diacritical marks (0xC1..0xCF), which come before the letter they mark:
// as Unicode's combining marks, which come after it. 0 where the table has none.
constexpr std::array<char16_t, 16> DIACRITICS = {
    0,      0x0300, 0x0301, 0x0302, 0x0303, 0x0304, 0x0306, 0x0307,
    0x0308, 0,      0x030A, 0x0327, 0,      0x030B, 0x0328, 0x030C,
};

// ISO 6937's spacing characters above 0xA0 that Latin-1 has at the same place.
bool SameAsLatin1(uint8_t byte) {
    constexpr uint8_t SAME[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA5, 0xA7, 0xAB, 0xB0, 0xB1,
                                0xB2, 0xB3, 0xB5, 0xB6, 0xB7, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
    return std::memchr(SAME, byte, sizeof SAME) != nullptr;
}

void FromIso6937(std::string& out, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t byte = bytes[i];
        if (byte < 0x80) {
            AppendUtf8(out, byte);
        } else if (byte >= 0xC0 && byte <= 0xCF && DIACRITICS[byte - 0xC0] != 0 &&
                   i + 1 < bytes.size() && bytes[i + 1] >= 0x20 && bytes[i + 1] < 0x7F) {
            AppendUtf8(out, bytes[i + 1]);
            AppendUtf8(out, DIACRITICS[byte - 0xC0]);
            ++i;
        } else if (SameAsLatin1(byte)) {
            AppendUtf8(out, byte);
        } else if (byte >= 0xA0) {
            AppendUtf8(out, REPLACEMENT);
        }
        // 0x80..0x9F: control codes (emphasis, line break), left out.
    }
}

// Through the C library's converter; what it cannot convert is replaced.
void FromTable(std::string& out, const char* table, std::span<const uint8_t> bytes) {
    const iconv_t converter = iconv_open("UTF-32LE", table);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        AppendUtf8(out, REPLACEMENT);
        return;
    }
    for (uint8_t byte : bytes) {
        // Every table here has one byte a character: convert byte by byte.
        char in = static_cast<char>(byte);
        char* in_at = &in;
        size_t in_left = 1;
        std::array<uint8_t, 4> code{};
        char* out_at = reinterpret_cast<char*>(code.data());
        size_t out_left = code.size();
        if (iconv(converter, &in_at, &in_left, &out_at, &out_left) == static_cast<size_t>(-1)) {
            AppendUtf8(out, REPLACEMENT);
            continue;
        }
        AppendUtf8(out, static_cast<char32_t>(code[0] | code[1] << 8 | code[2] << 16 |
                                              static_cast<char32_t>(code[3]) << 24));
    }
    iconv_close(converter);
}

void FromIso8859(std::string& out, unsigned part, std::span<const uint8_t> bytes) {
    // ISO 8859-12 was never published.
    if (part == 0 || part == 12 || part > 16) {
        AppendUtf8(out, REPLACEMENT);
        return;
    }
    const std::string table = "ISO-8859-" + std::to_string(part);
    FromTable(out, table.c_str(), bytes);
}

}  // namespace

std::string DvbTextToUtf8(std::span<const uint8_t> bytes) {
    std::string out;
    if (bytes.empty()) return out;
    const uint8_t first = bytes[0];
    if (first >= 0x20) {
        FromIso6937(out, bytes);
    } else if (first >= 0x01 && first <= 0x0B) {
        FromIso8859(out, first + 4u, bytes.subspan(1));
    } else if (first == 0x10) {
        if (bytes.size() < 3) return out;
        FromIso8859(out, static_cast<unsigned>(bytes[1] << 8 | bytes[2]), bytes.subspan(3));
    } else if (first == 0x11) {
        FromUcs2(out, bytes.subspan(1));
    } else if (first == 0x15) {
        FromUtf8(out, bytes.subspan(1));
    } else {
        // Korean, Chinese and Big5 tables, the encoding_type_id escape, reserved values.
        AppendUtf8(out, REPLACEMENT);
    }
    return out;
}

}  // namespace vesk::host
