// The address book's values: tags, labels, id texts, the property-array readers and the e-mail rules.
#include "connectors/addressbook/wab_values.h"

#include <cstring>

#include "platform/base/text.h"

namespace addressbook {

using namespace outside::wab32;

// props_ comes from GetProps over this array, so a value's index is its tag's position here. The
// fixed indexes the readers use, such as kEntryIdIndex, kGenderIndex and kEmailListIndex, are
// positions in this order.
const std::array<uint32_t, 37> kPropertyTags = {
    PR_DISPLAY_NAME, PR_ENTRYID, PR_SURNAME, PR_GIVEN_NAME, PR_MIDDLE_NAME, PR_NICKNAME, PR_GENDER,
    PR_COMPANY_NAME, PR_BUSINESS_TELEPHONE_NUMBER, PR_HOME_TELEPHONE_NUMBER, PR_TITLE, PR_DEPARTMENT_NAME,
    PR_OFFICE_LOCATION, PR_CELLULAR_TELEPHONE_NUMBER, PR_PAGER_TELEPHONE_NUMBER, PR_BUSINESS_FAX_NUMBER,
    PR_HOME_FAX_NUMBER, PR_COUNTRY, PR_LOCALITY, PR_STATE_OR_PROVINCE, PR_STREET_ADDRESS, PR_POSTAL_CODE,
    PR_BUSINESS_HOME_PAGE, PR_HOME_ADDRESS_CITY, PR_HOME_ADDRESS_COUNTRY, PR_HOME_ADDRESS_POSTAL_CODE,
    PR_HOME_ADDRESS_STATE_OR_PROVINCE, PR_HOME_ADDRESS_STREET, PR_PERSONAL_HOME_PAGE, PR_ADDRTYPE,
    PR_EMAIL_ADDRESS, PR_CONTACT_EMAIL_ADDRESSES, PR_COMMENT, PR_LAST_MODIFICATION_TIME, PR_CREATION_TIME,
    PR_SEARCH_KEY, PR_OBJECT_TYPE};

namespace {

// Longest text read from the library's pointers (a value is cut to kMaxValue anyway).
constexpr size_t kMaxRead = kMaxValue;
// Most list elements looked at.
constexpr uint32_t kMaxList = 1u << 16;

// A text as handed out: its first kMaxValue bytes (a double-byte character is not split).
std::string boundedText(const char* p) {
  // strnlen stops at kMaxRead + 1 bytes, so a longer string is never scanned further. The one
  // extra byte is enough to show that the text is longer than the limit.
  if (!p) return {};
  const std::string_view text(p, strnlen(p, kMaxRead + 1));
  return std::string(text.substr(0, platform::text::cutLength(text, kMaxRead)));
}

}  // namespace

// Only the first exact match of the primary address is skipped; later copies count as other
// addresses. For example, the list {"a","b","a","c"} with primary "a" gives {1,2,3}. An empty
// primary skips the first empty entry.
std::vector<size_t> otherAddresses(const std::vector<std::string>& list, std::string_view primary) {
  std::vector<size_t> out;
  bool primarySeen = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!primarySeen && list[i] == primary) {
      primarySeen = true;
      continue;
    }
    out.push_back(i);
  }
  return out;
}

// Leading spaces are skipped, then the digits are read, and anything after them is ignored. For
// example, "  12 Title" gives 12, while "_UniqueID" or a value above 100000 gives none.
std::optional<int> fieldNumber(std::string_view label) {
  size_t i = 0;
  while (i < label.size() && label[i] == ' ') ++i;
  if (i == label.size() || label[i] < '0' || label[i] > '9') return std::nullopt;
  int n = 0;
  for (; i < label.size() && label[i] >= '0' && label[i] <= '9'; ++i) {
    n = n * 10 + (label[i] - '0');
    if (n > 100000) return std::nullopt;
  }
  return n;
}

uint32_t tagOfField(int field) {
  static const uint32_t kTags[34] = {
      0, PR_DISPLAY_NAME, 0, PR_SURNAME, PR_GIVEN_NAME, PR_MIDDLE_NAME, PR_GENDER, PR_COMPANY_NAME,
      PR_BUSINESS_TELEPHONE_NUMBER, PR_HOME_TELEPHONE_NUMBER, PR_TITLE, PR_DEPARTMENT_NAME, PR_OFFICE_LOCATION,
      PR_CELLULAR_TELEPHONE_NUMBER, PR_PAGER_TELEPHONE_NUMBER, PR_BUSINESS_FAX_NUMBER, PR_HOME_FAX_NUMBER,
      PR_COUNTRY, PR_LOCALITY, PR_STATE_OR_PROVINCE, PR_STREET_ADDRESS, PR_POSTAL_CODE, PR_BUSINESS_HOME_PAGE,
      PR_HOME_ADDRESS_CITY, PR_HOME_ADDRESS_COUNTRY, PR_HOME_ADDRESS_POSTAL_CODE,
      PR_HOME_ADDRESS_STATE_OR_PROVINCE, PR_HOME_ADDRESS_STREET, PR_PERSONAL_HOME_PAGE, PR_EMAIL_ADDRESS, 0, 0,
      PR_COMMENT, PR_NICKNAME};
  // The field number is the array index. Numbers outside 1..33, and the zero entries (fields 2, 30
  // and 31), give 0; for example, field 29 gives PR_EMAIL_ADDRESS.
  return field >= 1 && field <= 33 ? kTags[field] : 0;
}

// Each byte becomes two upper-case hex digits, high half first; for example, bytes 0x0A 0xFF give
// "0AFF", and no bytes give an empty text.
std::string idText(std::string_view bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The inverse of idText, accepting either case: "0aFF" gives the bytes 0x0A 0xFF. An empty or
// odd-length text, or any non-hex character, gives none.
std::optional<std::string> idBytes(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::string> PropertyArray::text(size_t index, uint32_t tag) const {
  // A value is read only when the index is in range, the stored tag matches, and the tag is a
  // single 8-bit string. A value GetProps could not supply carries a different tag and so fails
  // the match.
  if (!values || index >= count || values[index].ulPropTag != tag || propType(tag) != PT_STRING8) return std::nullopt;
  return boundedText(values[index].Value.lpszA);
}

bool PropertyArray::holdsLonger(size_t index, uint32_t tag, std::string_view value) const {
  if (!values || index >= count || values[index].ulPropTag != tag || propType(tag) != PT_STRING8) return false;
  const char* p = values[index].Value.lpszA;
  // True only when the stored string is over kMaxRead bytes and the value equals its cut form.
  return p && strnlen(p, kMaxRead + 1) > kMaxRead && boundedText(p) == value;
}

std::optional<std::vector<std::string>> PropertyArray::list(size_t index, uint32_t tag) const {
  if (!values || index >= count || values[index].ulPropTag != tag || propType(tag) != PT_MV_STRING8) {
    return std::nullopt;
  }
  const SLPSTRArray& a = values[index].Value.MVszA;
  // A non-zero count with no pointer array gives none. At most kMaxList elements are read, and a
  // null element becomes an empty string.
  if (a.cValues > 0 && !a.lppszA) return std::nullopt;
  std::vector<std::string> out;
  for (uint32_t i = 0; i < a.cValues && i < kMaxList; ++i) out.push_back(boundedText(a.lppszA[i]));
  return out;
}

std::optional<std::string> PropertyArray::entryId() const {
  if (!values || kEntryIdIndex >= count || values[kEntryIdIndex].ulPropTag != PR_ENTRYID) return std::nullopt;
  const SBinary& b = values[kEntryIdIndex].Value.bin;
  // An id over kMaxRead / 2 bytes is refused, so its hex text (two characters a byte) stays within
  // kMaxRead.
  if (b.cb == 0 || !b.lpb || b.cb > kMaxRead / 2) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(b.lpb), b.cb);
}

std::string readField(const PropertyArray& props, int field) {
  if (field == kFieldGender) {
    if (!props.values || kGenderIndex >= props.count || props.values[kGenderIndex].ulPropTag != PR_GENDER) return {};
    // The 16-bit value is given in decimal; a missing gender gives empty text.
    return std::to_string(props.values[kGenderIndex].Value.i);
  }
  // Fields Email2 and Email3 are the first and second list entries that are not the primary
  // address. For example, the list {"p","x","y"} with primary "p" reads "x" and "y".
  if (field == kFieldEmail2 || field == kFieldEmail3) {
    auto list = props.list(kEmailListIndex, PR_CONTACT_EMAIL_ADDRESSES);
    if (!list) return {};
    const std::vector<size_t> others = otherAddresses(*list, props.primaryEmail());
    const size_t k = field == kFieldEmail2 ? 0 : 1;
    return k < others.size() ? (*list)[others[k]] : std::string();
  }
  const uint32_t tag = tagOfField(field);
  if (tag == 0 || propType(tag) != PT_STRING8) return {};
  for (size_t i = 0; i < kPropertyTags.size(); ++i) {
    if (kPropertyTags[i] == tag) return props.text(i, tag).value_or("");
  }
  return {};
}

EmailWrite emailWrite(int field, std::string_view value, const std::string& oldPrimary,
                      const std::optional<std::vector<std::string>>& oldList, bool newEntry) {
  EmailWrite w;
  const std::string v(value);
  auto smtp = [](size_t n) { return std::vector<std::string>(n, "SMTP"); };
  auto setList = [&](std::vector<std::string> list) {
    // The type list is rewritten as all "SMTP" only when there was no old list or the list's
    // length changed.
    if (!oldList || oldList->size() != list.size()) w.types = smtp(list.size());
    w.list = std::move(list);
  };
  if (field == kFieldEmail) {
    w.primary = v;
    // A new contact gets a three-place list: the address first, then two empty places, each typed
    // "SMTP".
    if (newEntry) {
      w.list = std::vector<std::string>{v, "", ""};
      w.types = smtp(3);
    } else if (oldList) {
      std::vector<std::string> list = *oldList;
      if (!oldPrimary.empty()) {
        for (std::string& e : list) {
          if (e == oldPrimary) e = v;
        }
      } else if (!list.empty() && list[0].empty()) {
        list[0] = v;  // no primary before: only an empty first place takes it, never every empty place
      }
      w.list = std::move(list);
    }
    return w;
  }
  if (field == kFieldEmail2 || field == kFieldEmail3) {
    // The address the field reads is replaced in place; a list without it grows by it. Every other address
    // stays: the list may hold more than the three fields show.
    std::vector<std::string> list = oldList.value_or(std::vector<std::string>{});
    if (list.empty()) list.push_back(oldPrimary);  // a list made now starts with the primary address
    const std::vector<size_t> others = otherAddresses(list, oldPrimary);
    const size_t k = field == kFieldEmail2 ? 0 : 1;
    // With list {"p","x"} and primary "p", writing Email2 "q" replaces "x". With no list, writing
    // Email3 "z" starts from {"p"}, adds an empty place and then "z", giving {"p","","z"} with
    // three "SMTP" types.
    if (k < others.size()) {
      list[others[k]] = v;
    } else {
      if (k == 1 && others.empty()) list.emplace_back();  // the second address's place, empty
      list.push_back(v);
    }
    setList(std::move(list));
  }
  return w;
}

}  // namespace addressbook
