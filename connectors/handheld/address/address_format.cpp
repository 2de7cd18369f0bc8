#include "connectors/handheld/address/address_format.h"

#include <array>
#include <string_view>

#include "platform/base/text.h"

namespace handheld::address {
namespace {

constexpr size_t npos = AddressText::npos;

constexpr std::array<const char*, 20> kTypeNames = {
    nullptr, "SMTP",  "CCMAIL", "EX",    "MS",  "X400",  "LNOTES", "3COM",  "ATT",   "MCI",
    "MHS",   "MSA",   "MSN",    "SNADS", "X500", "PROFS", "TELEX", "FAX", "MSFAX", "NGW"};

bool isBlank(char16_t u) { return u == ' ' || u == '\t' || u == '\r' || u == '\n'; }

// One of the quoting character sets: the controls 0x01-0x1F, DEL and the printable non-alphanumeric ASCII
// characters, less the printable characters listed in `kept`. Letters, digits and every unit from 0x80 up
// (double-byte characters included) are never members.
class CharSet {
 public:
  constexpr explicit CharSet(std::string_view kept) {
    for (int c = 0x01; c <= 0x1F; ++c) member_[c] = true;
    member_[0x7F] = true;
    for (int c = 0x20; c <= 0x7E; ++c) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      member_[c] = !alnum;
    }
    for (char c : kept) member_[static_cast<unsigned char>(c)] = false;
  }
  constexpr bool has(char16_t u) const { return u < 0x80 && member_[u]; }

 private:
  std::array<bool, 0x80> member_{};
};

constexpr CharSet kLocal("-@_");                 // L
constexpr CharSet kLocalNoQuote("\"-@_");        // L'
constexpr CharSet kPath("-/_");                  // E
constexpr CharSet kX400("-;_");                  // X
constexpr CharSet kGroupwise1(" \"-/:@[]_");     // G1
constexpr CharSet kGroupwise2(" -/:@[]_");       // G2
constexpr CharSet kGroupwise3(" -.:@[]_");       // G3
constexpr CharSet kGroupwise4(" -.@_");          // G4
// The phrase set of display names also leaves out the blank, TAB, the parentheses, the hyphen and the
// underscore.
constexpr CharSet kPhrase(" \t()-_");

size_t firstNonBlank(const AddressText& t, size_t from = 0) {
  for (size_t i = from; i < t.size(); ++i) {
    if (!isBlank(t[i])) return i;
  }
  return npos;
}

size_t lastNonBlank(const AddressText& t) {
  for (size_t i = t.size(); i-- > 0;) {
    if (!isBlank(t[i])) return i;
  }
  return npos;
}

size_t findIn(const AddressText& t, const CharSet& set, size_t from, size_t to = npos) {
  for (size_t i = from; i < t.size() && i < to; ++i) {
    if (set.has(t[i])) return i;
  }
  return npos;
}

size_t findUnit(const AddressText& t, char16_t u, size_t from, size_t to = npos) {
  for (size_t i = from; i < t.size() && i < to; ++i) {
    if (t[i] == u) return i;
  }
  return npos;
}

// Escapes every double quote in [from, to) (to moves right with each insertion); returns how many.
size_t escapeQuotes(AddressText& t, size_t from, size_t& to) {
  size_t count = 0;
  for (size_t q = findUnit(t, '"', from, to); q != npos; q = findUnit(t, '"', q + 2, to)) {
    t.insert(q, 1, u'\\');
    ++count;
    if (to != npos) ++to;
  }
  return count;
}

// Inserts a double quote after last and then one at first.
void wrap(AddressText& t, size_t first, size_t last) {
  t.insert(last + 1, 1, u'"');
  t.insert(first, 1, u'"');
}

// Wraps the whole text: a quote at the very end (after any trailing blanks) and one at `at`.
void wrapToEnd(AddressText& t, size_t at) {
  t.push_back(u'"');
  t.insert(at, 1, u'"');
}

void defaultRule(AddressText& t) {
  const size_t start = firstNonBlank(t);
  if (start == npos) return;
  size_t to = npos;
  const size_t escaped = escapeQuotes(t, start, to);
  const size_t end = lastNonBlank(t);
  const size_t special = escaped ? npos : findIn(t, kLocal, start);
  if (escaped || (special != npos && special <= end)) wrap(t, start, end);
}

void smtpRule(AddressText& t, const CharSet& firstQuoteSet, const CharSet& laterQuoteSet);

AddressText smtpOf(std::u16string_view piece) {
  AddressText t(piece);
  smtpRule(t, kLocalNoQuote, kLocalNoQuote);
  return t;
}

// The quoted-string path shared by the SMTP and NGW rules: every double quote is escaped; the 1st, 3rd …
// become the opening quote of a new quoted string (quote, backslash, quote) and the 2nd, 4th … its closing one
// (backslash, quote, quote). Then, by the count of quotes and where the special characters and the at sign lie,
// the local part or the whole text is wrapped.
void quotedStrings(AddressText& t, size_t start, const CharSet& firstSet, const CharSet& laterSet) {
  enum class Wrap { None, LocalPart, Whole } wrapAs = Wrap::None;
  size_t at = findUnit(t, '@', start);
  size_t count = 0;
  size_t lastClose = npos;  // where the backslash of the last closing quote went
  for (size_t q = findUnit(t, '"', start); q != npos; q = findUnit(t, '"', q + 3)) {
    t.insert(q, 1, u'\\');
    if (at != npos && at >= q) ++at;
    ++count;
    if (count % 2 == 1) {
      const size_t from = lastClose == npos ? start : lastClose + 2;
      const size_t special = findIn(t, lastClose == npos ? firstSet : laterSet, from);
      if (special != npos && special < q) {
        if (at == npos) {
          wrapAs = Wrap::Whole;
        } else if (at < q && at > (lastClose == npos ? special : lastClose)) {
          wrapAs = Wrap::LocalPart;
        }
      }
      t.insert(q, 1, u'"');
      if (at != npos && at >= q) ++at;
    } else {
      t.insert(q + 2, 1, u'"');
      if (at != npos && at >= q + 2) ++at;
      lastClose = q;
    }
  }
  if (count % 2 == 1 || wrapAs == Wrap::Whole) {
    wrap(t, start, lastNonBlank(t));
  } else if (wrapAs == Wrap::LocalPart) {
    t.insert(at, 1, u'"');
    t.insert(start, 1, u'"');
  }
}

void smtpRule(AddressText& t, const CharSet& firstQuoteSet, const CharSet& laterQuoteSet) {
  const size_t start = firstNonBlank(t);
  if (start == npos) return;
  const size_t end = lastNonBlank(t);
  if (t[end] == ';') {
    // A group: "name:member,member;" - the name and each member are quoted one by one.
    const size_t colon = findUnit(t, ':', start);
    if (colon == npos) {
      wrapToEnd(t, 0);
      return;
    }
    AddressText result = smtpOf(std::u16string_view(t).substr(0, colon));
    result.push_back(u':');
    size_t pos = colon + 1;
    for (;;) {
      size_t sep = pos;
      while (sep < t.size() && t[sep] != ',' && t[sep] != ';') ++sep;
      if (sep >= t.size()) break;
      result += smtpOf(std::u16string_view(t).substr(pos, sep - pos));
      result.push_back(t[sep]);
      pos = sep + 1;
    }
    t = std::move(result);
    return;
  }
  if (findUnit(t, '"', start) == npos) {
    const size_t special = findIn(t, kLocal, start);
    if (special == npos) return;
    const size_t at = findUnit(t, '@', start);
    if (at == npos) {
      wrapToEnd(t, start);
    } else if (special < at) {
      t.insert(at, 1, u'"');
      t.insert(start, 1, u'"');
    }
    return;
  }
  quotedStrings(t, start, firstQuoteSet, laterQuoteSet);
}

void ccMailRule(AddressText& t) {
  const size_t start = firstNonBlank(t);
  if (start == npos) return;
  if (t[lastNonBlank(t)] == '#') return;
  size_t p = t.find(u" at ", start);
  size_t escaped = escapeQuotes(t, start, p);
  const bool quoteName = escaped || findIn(t, kLocal, start, p) != npos;
  if (p == npos) {
    if (quoteName) wrapToEnd(t, start);
    return;
  }
  if (quoteName) {
    t.insert(p, 1, u'"');
    t.insert(start, 1, u'"');
    p += 2;
  }
  // The post office after " at".
  const size_t s2 = firstNonBlank(t, p + 3);
  if (s2 == npos) return;
  size_t to = npos;
  escaped = escapeQuotes(t, s2, to);
  const size_t e2 = lastNonBlank(t);
  const size_t special = escaped ? npos : findIn(t, kLocal, s2);
  if (escaped || (special != npos && special <= e2)) wrap(t, s2, e2);
}

// EX, MS and X.400: components separated by `separator`; with `keyed` each is key=value and only the value is
// quoted, by `set`.
void componentRule(AddressText& t, char16_t separator, const CharSet& set, bool keyed) {
  const size_t start = firstNonBlank(t);
  if (start == npos) return;
  size_t pos = start;
  for (;;) {
    if (keyed) {
      const size_t eq = findUnit(t, '=', pos);
      if (eq != npos) pos = eq + 1;
    }
    size_t s = findUnit(t, separator, pos);
    const bool last = s == npos;
    if (last) s = lastNonBlank(t) + 1;
    if (s < pos) s = pos;  // nothing but blanks after a final "="
    const size_t escaped = escapeQuotes(t, pos, s);
    if (escaped || findIn(t, set, pos, s) != npos) {
      t.insert(s, 1, u'"');
      t.insert(pos, 1, u'"');
      s += 2;
    }
    if (last) return;
    pos = s + 1;
  }
}

void lnotesRule(AddressText& t) {
  const size_t start = firstNonBlank(t);
  if (start == npos) return;
  const size_t end = lastNonBlank(t);
  const std::u16string_view v(t);
  const size_t a = t.find(u'@') == npos ? end + 1 : t.find(u'@');
  AddressText result;
  size_t tail;
  if (v.substr(start).starts_with(u"CN=")) {
    // Canonical form "CN=name/OU=unit/O=org": each value is quoted by the SMTP rule; nothing past the first
    // at sign is looked at here, and whatever follows the last "key=" part is kept as it stands.
    const size_t eq = t.find(u'=', start);
    result.append(v.substr(0, eq + 1));
    size_t pos = eq + 1;
    while (pos < a) {
      size_t s = findUnit(t, '/', pos, a);
      if (s == npos) s = a;
      result += smtpOf(v.substr(pos, s - pos));
      const size_t next = findUnit(t, '=', s, a);
      if (next == npos) {
        result.append(v.substr(s, a - s));
        break;
      }
      result.append(v.substr(s, next + 1 - s));
      pos = next + 1;
    }
    tail = a;
  } else if (findUnit(t, '|', 0, a) != npos) {
    size_t pos = 0;
    for (;;) {
      size_t bar = findUnit(t, '|', pos, a);
      const size_t stop = bar == npos ? a : bar;
      result += smtpOf(v.substr(pos, stop - pos));
      if (bar == npos) break;
      result.push_back(u'|');
      pos = bar + 1;
    }
    tail = a;
  } else {
    const size_t second = a < t.size() ? findUnit(t, '@', a + 1) : npos;
    if (second == npos) {
      smtpRule(t, kLocalNoQuote, kLocalNoQuote);
      return;
    }
    result = smtpOf(v.substr(0, second));
    tail = second;
  }
  for (size_t c = tail; c < t.size();) {
    result.push_back(t[c]);
    const size_t next = findUnit(t, '@', c + 1);
    result += smtpOf(v.substr(c + 1, next == npos ? npos : next - c - 1));
    c = next;
  }
  t = std::move(result);
}

void ngwRule(AddressText& t) {
  const size_t start = firstNonBlank(t);
  if (start == npos) return;
  if (findUnit(t, '"', start) != npos) {
    quotedStrings(t, start, kGroupwise1, kGroupwise2);
    return;
  }
  const size_t at = findUnit(t, '@', start);
  if (findUnit(t, ':', start) != npos || findUnit(t, '[', start) != npos) {
    const size_t special = findIn(t, kGroupwise3, start);
    if (special == npos || (at != npos && special >= at)) return;
    if (at != npos) {
      t.insert(at, 1, u'"');
      t.insert(start, 1, u'"');
    } else {
      wrapToEnd(t, start);
    }
    return;
  }
  const size_t special = findIn(t, kLocal, start);
  if (special == npos) return;
  if (at != npos) {
    if (special < at) {
      t.insert(at, 1, u'"');
      t.insert(start, 1, u'"');
    }
  } else if (findIn(t, kGroupwise4, start) != npos) {
    wrapToEnd(t, start);
  }
}

}  // namespace

uint32_t AddressTypeFromName(const char* name) {
  if (name == nullptr || *name == '\0') return kAddrNone;
  for (uint32_t code = 1; code < kTypeNames.size(); ++code) {
    if (platform::text::equalNoCase(name, kTypeNames[code])) return code;
  }
  return kAddrNone;
}

const char* AddressTypeName(uint32_t code) { return code < kTypeNames.size() ? kTypeNames[code] : nullptr; }

void FormatAddress(uint32_t code, AddressText& text) {
  switch (code) {
    case kAddrSmtp: smtpRule(text, kLocalNoQuote, kLocalNoQuote); break;
    case kAddrCcMail: ccMailRule(text); break;
    case kAddrEx: componentRule(text, '/', kPath, true); break;
    case kAddrMs: componentRule(text, '/', kPath, false); break;
    case kAddrX400: componentRule(text, ';', kX400, true); break;
    case kAddrLNotes: lnotesRule(text); break;
    case kAddrNgw: ngwRule(text); break;
    default: defaultRule(text); break;
  }
}

void QuotePhrase(AddressText& text) {
  const size_t start = firstNonBlank(text);
  if (start == npos) return;
  size_t to = npos;
  const size_t escaped = escapeQuotes(text, start, to);
  const size_t special = escaped ? npos : findIn(text, kPhrase, start);
  const size_t end = lastNonBlank(text);
  if (escaped || (special != npos && special <= end)) wrap(text, start, end);
}

}  // namespace handheld::address
