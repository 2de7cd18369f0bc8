// File: connectors/handheld/address/address_format.h
// Address types and the quoting that makes an address or a display name safe inside a recipient-list text.
//
// FormatAddress escapes double quotes and wraps in double quotes the parts of an address that hold characters
// with a meaning in recipient lists, by a rule chosen by the address type. QuotePhrase does the same for a
// display name. Both work in place on the 16-bit address text, never reject a text (a text that fits no rule
// stays as it is) and leave an empty or blank text unchanged. A unit holding a double-byte character never
// counts as a special character. Growing the text may throw std::bad_alloc.
#pragma once

#include <cstdint>

#include "connectors/handheld/address/address_text.h"

namespace handheld::address {

// Address-type codes; names as stored in a recipient's type property.
enum AddressType : uint32_t {
  kAddrNone = 0,
  kAddrSmtp = 1,
  kAddrCcMail = 2,
  kAddrEx = 3,
  kAddrMs = 4,
  kAddrX400 = 5,
  kAddrLNotes = 6,
  // 7-18: 3COM, ATT, MCI, MHS, MSA, MSN, SNADS, X500, PROFS, TELEX, FAX, MSFAX (default quoting)
  kAddrNgw = 19,
};

// The code of an address-type name compared ignoring ASCII case (double-byte characters must match exactly):
// "SMTP" 1 … "NGW" 19. Null, empty or unknown names give 0.
uint32_t AddressTypeFromName(const char* name);

// The name of a code 1-19 ("SMTP"…), or nullptr.
const char* AddressTypeName(uint32_t code);

// Quotes the address in text by the rule of its type code (any code above 19 takes the default rule).
void FormatAddress(uint32_t code, AddressText& text);

// Quotes a display name: escapes every double quote with a backslash and, when one was escaped or the name
// holds a character of the phrase set (controls, DEL and printable non-alphanumeric ASCII except blank, TAB,
// parentheses, hyphen and underscore), wraps it from its first to its last non-blank unit in double quotes.
void QuotePhrase(AddressText& text);

}  // namespace handheld::address
