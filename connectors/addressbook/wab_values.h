// File: connectors/addressbook/wab_values.h
// The address book's values as the access layer reads and writes them, apart from the library: the 37
// property tags it asks every contact for (the index of a tag in the table is its index in the property
// array), field numbers from labels, entry ids as text, the readers of a property array and the e-mail rules.
// Everything here takes what the library handed out as untrusted: a wrong type, an error value or a list of
// any size reads as an empty text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/wab32/api.h"

namespace addressbook {

namespace wab = outside::wab32;

// The tags LoadProperties asks for, in this order (index 1 is PR_ENTRYID, 6 PR_GENDER, 30 PR_EMAIL_ADDRESS,
// 31 PR_CONTACT_EMAIL_ADDRESSES).
extern const std::array<uint32_t, 37> kPropertyTags;
inline constexpr size_t kEntryIdIndex = 1;
inline constexpr size_t kGenderIndex = 6;
inline constexpr size_t kEmailIndex = 30;
inline constexpr size_t kEmailListIndex = 31;

// Field numbers with a rule of their own.
inline constexpr int kFieldDisplayName = 1;
inline constexpr int kFieldSurname = 3;
inline constexpr int kFieldGivenName = 4;
inline constexpr int kFieldGender = 6;
inline constexpr int kFieldCompany = 7;
inline constexpr int kFieldEmail = 29;
inline constexpr int kFieldEmail2 = 30;
inline constexpr int kFieldEmail3 = 31;

// A value handed out is cut to this many bytes (a double-byte character is not split), and so is a value
// written: a contact holds at most this many.
inline constexpr size_t kMaxValue = 65534;

// The label's leading decimal number ("29 PR_EMAIL_ADDRESS" is 29); nullopt for a label that does not start
// with a digit ("_UniqueID") or whose number does not fit.
std::optional<int> fieldNumber(std::string_view label);
// The property a field number names; 0 for number 2, numbers outside 1-33 and the e-mail fields 30 and 31
// (elements of the list, not properties of their own).
uint32_t tagOfField(int field);

// Upper-case hexadecimal text of an entry id ("01AB00").
std::string idText(std::string_view bytes);
// The bytes of an id text; nullopt for an empty text, an odd number of digits or a character that is not a
// hexadecimal digit.
std::optional<std::string> idBytes(std::string_view text);

// A property array as GetProps handed it out: count values, each at the index of its tag.
struct PropertyArray {
  const wab::SPropValue* values = nullptr;
  uint32_t count = 0;

  // The text of element index when it holds tag (a PT_STRING8 value), else nullopt.
  std::optional<std::string> text(size_t index, uint32_t tag) const;
  // True when element index holds tag with a text longer than kMaxValue whose handed-out form (text()) is
  // value: writing value back would shorten what the contact holds.
  bool holdsLonger(size_t index, uint32_t tag, std::string_view value) const;
  // The texts of element index when it holds tag (a PT_MV_STRING8 list), else nullopt.
  std::optional<std::vector<std::string>> list(size_t index, uint32_t tag) const;
  // The bytes of the entry id (element 1 holding PR_ENTRYID), else nullopt.
  std::optional<std::string> entryId() const;
  // The current contact's primary e-mail address (empty when it has none).
  std::string primaryEmail() const { return text(kEmailIndex, wab::PR_EMAIL_ADDRESS).value_or(""); }
};

// The places of a contact's address list that are not its primary address (the first element equal to it is
// the primary's place; a list without it has none), in list order: the second and third e-mail fields are the
// first two of them.
std::vector<size_t> otherAddresses(const std::vector<std::string>& list, std::string_view primary);

// The text of a field of the contact: a text property as stored (cut to kMaxValue), the gender as signed
// decimal, the second and third e-mail by the list rules measured against this contact's own primary address;
// empty for a property the contact lacks, a value of the wrong type and a field number naming no property.
std::string readField(const PropertyArray& props, int field);

// What one e-mail write sets: the primary address (field 29 only) and the address list, with the address
// types ("SMTP" for each) when the list is new or changes its length.
struct EmailWrite {
  std::optional<std::string> primary;
  std::optional<std::vector<std::string>> list;
  std::optional<std::vector<std::string>> types;
};
// The e-mail rules for field 29, 30 or 31: oldPrimary is the contact's PR_EMAIL_ADDRESS (empty when absent),
// oldList its PR_CONTACT_EMAIL_ADDRESSES (nullopt when absent); newEntry is set for a contact made by this
// record. A contact without a list gets one (primary, second[, third]). The second and third replace the
// address their field reads (otherAddresses), or are added; no other address of the list is ever dropped.
EmailWrite emailWrite(int field, std::string_view value, const std::string& oldPrimary,
                      const std::optional<std::vector<std::string>>& oldList, bool newEntry);

}  // namespace addressbook
