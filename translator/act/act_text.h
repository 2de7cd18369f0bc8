// File: translator/act/act_text.h
// The contact manager's value forms that the data class converts between it and the engine: phone numbers
// (read, write and the cleansed form the engine keeps), priorities, and the contact lookup query built from
// the session's address filter. Pure functions over texts; every input is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace translator::act {

// The longest phone text the conversions look at; longer input is cut there first.
inline constexpr size_t kPhoneInputLimit = 100;
// The phone text written to the contact manager is cut at this many characters before its extension.
inline constexpr size_t kPhoneWriteLimit = 24;

// Contact-manager form -> engine form. "+44 20 1234" reads as "[44] (20) 1234"-style parts: the country code in
// square brackets unless it is the default one, a 3-character area before a 4-character number of country 1
// joined to the number, the extension after " x".
std::string ReadPhone(std::string_view value, std::string_view defaultCountry);
// Engine form -> contact-manager form: "+<country> <number>" with the number as "(ddd) rest" from 10 digits on,
// keypad letters as digits, cut at 24 characters, then " x<extension>" when an extension marker ("EXT.", "EXT"
// or "X", not inside a word, digits after it, blanks allowed between) is found.
std::string WritePhone(std::string_view value, std::string_view defaultCountry);
// The form the engine keeps after writing: WritePhone's text with the default country code dropped and any
// other code in square brackets ("[44] (207) 9460018").
std::string CleansePhone(std::string_view value, std::string_view defaultCountry);

// The one priority rule of writing and cleansing: a value starting with a digit is its decimal value capped at
// 2; anything else (empty, a word, a negative number) is 2.
std::string NormalisePriority(std::string_view value);

// The contact lookup query of a filter text ("[CF_City] EQ 'Boston' AND [CF_Zip] STARTS_WITH '021'").
// The query never selects fewer contacts than the filter: a condition that cannot be expressed (an unknown
// field, an operator or value the server language cannot hold) is left out only where that widens the set (its
// group and every group around it joined by AND alone); anywhere else, or when nothing is left, or when the
// result passes kMaxLookupQuery characters, there is no query (the filter still judges every record).
inline constexpr size_t kMaxLookupQuery = 256;
struct LookupQuery {
  std::string text;     // empty: no query
  int32_t result = 0;   // 0 no query, 1 some conditions left out, 2 every condition converted
};
LookupQuery BuildLookupQuery(std::string_view filterText);
// The server's display name of a contact field for queries; nullptr when the field cannot be queried.
const char* QueryDisplayName(std::string_view field);

}  // namespace translator::act
