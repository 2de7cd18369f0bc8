// File: connectors/handheld/address/address_text.h
// The 16-bit address text in which every piece of mail-address processing works: one unit per character of
// the desktop code page, so a double-byte character is one unit (lead byte in the low half, trail byte in the
// high half) and can never be mistaken for an ASCII character such as '@' or '"'. This is not UTF-16: the
// units keep the code page's bytes, and narrowing gives back exactly the bytes that were widened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace handheld::address {

using AddressText = std::u16string;

// Widens 8-bit text of the current code page: a lead byte followed by a byte other than NUL forms one unit
// (lead | trail << 8); every other byte, a lead byte at the very end included, is one unit of its own value.
AddressText WidenText(std::string_view text);

// Bytes that narrowing the units up to the first zero unit, or up to limit units, gives: one for a unit below
// 0x100, two for any other.
size_t NarrowLength(std::u16string_view text, size_t limit = std::u16string_view::npos);

// Writes count units of text as bytes to dest (room for NarrowLength(text, count) bytes, no terminator): a
// unit below 0x100 as one byte, any other as two bytes, low byte first. Stops at a zero unit.
void NarrowText(char* dest, std::u16string_view text, size_t count);

// The narrowed bytes of text (up to its first zero unit) as a string.
std::string Narrow(std::u16string_view text);

}  // namespace handheld::address
