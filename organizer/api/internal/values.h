// File: organizer/api/internal/values.h
// The texts VerdelApi takes from the engine, turned into the values Organizer stores: record keys "n|n", parts
// "n:n:n", lists "a, b,c", dates "YYYYMMDD", times "HHMM" and decimal numbers. Every reader stops at the end of
// its text and never fails on bad input: it answers the value the writer stores for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace organizer::internal {

// The two words of a key text "first|second"; {0, 0} for a text without "|". Words are read as unsigned
// decimal numbers (digits up to the first other character; too large a number is cut to 32 bits).
struct KeyWords {
  uint32_t first = 0;
  uint32_t second = 0;
};
KeyWords parseKey(std::string_view text);

// A decimal number at the start of text (an optional sign, then digits); false when there is none. The value
// is clamped to the 64-bit range.
bool parseNumber(std::string_view text, int64_t& value);

// The four bytes of a parts text "a:b:c" (each 0 … 255; byte 3 zero), or 0x00FFFFFF unless exactly three such
// numbers are given.
uint32_t partsValue(std::string_view text);

// A list as the library stores it, from the engine's text: items separated by "," (", " counting as one
// separator), empty items dropped, each followed by NUL, the whole ended by an empty item.
std::string listBytes(std::string_view text);
// The items of a stored list of length bytes (up to its first empty item).
std::vector<std::string> listItems(const char* bytes, size_t length);

// The day number of a date text; -2 for an empty text, -3 for one that is no date.
int32_t dayOfText(std::string_view text);
// The seconds of the day of a time text; -1 for an empty or invalid text.
int32_t secondsOfText(std::string_view text);

}  // namespace organizer::internal
