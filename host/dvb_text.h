// The text of DVB service information (service, provider and network names) as UTF-8. The first
// byte may choose the character table: none (a first byte of 0x20 or more) is the default table,
// ISO/IEC 6937 (ASCII with accents given as a prefix byte); 0x01..0x0B are ISO 8859-5..15;
// 0x10 0x00 N is ISO 8859-N; 0x11 is two-byte Unicode (UCS-2, big-endian); 0x15 is UTF-8. Control
// codes (emphasis on and off, line breaks) are left out: a name is one line.
//
// What cannot be decoded (a table not handled here, a byte no table has, broken UTF-8) becomes
// U+FFFD, so that the result is always valid UTF-8 of printable characters, whatever the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vesk::host {

std::string DvbTextToUtf8(std::span<const uint8_t> bytes);

}  // namespace vesk::host
