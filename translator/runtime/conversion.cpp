// Field type conversion, regional date and time texts, character maps.
#include "translator/runtime/conversion.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cvutil/session_log.h"
#include "platform/base/clock.h"

namespace translator {

namespace {

// The work copy feeds only the date, time and number-to-other parses, where a longer source is cut
// to its first 79 characters without any code; text, number and copy results use the whole source.
constexpr size_t kWorkText = 79;  // the work copy of a source value

// The empty text is not all digits, so an empty minute or date part fails.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The integer part of a number text ("-12.7" -> -12), saturated to 32 bits.
int64_t integerValue(std::string_view s) {
  // Reads an optional sign, then digits, stopping at the first other character: "abc" gives 0, and
  // "99999999999" stops at 2147483647 because each step is clamped, so the negative side ends at
  // -2147483647.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (s[i] - '0'), INT32_MAX);
  return negative ? -v : v;
}

// Each byte goes through unsigned char before tolower, which keeps bytes above 127 defined.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only leading blanks go; trailing ones stay and must then match the input's end exactly.
std::string_view skipBlanks(const char* s) {
  std::string_view v(s);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

std::vector<std::string_view> splitAt(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running to size() inclusive pushes the last part, so n separators always give n + 1 parts:
  // "a--b" gives "a", "" and "b", and the empty text gives one empty part.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == separator) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string dateText(int32_t month, int32_t day, int32_t year) {
  char out[cvutil::kDateTextSize + 8];
  cvutil::DateToText(month, day, year, out);
  return out;
}

// Hours are not reduced modulo 24: 86340 gives "2359" but 90000 would give "2500", so callers pass
// values already inside one day.
std::string hhmm(int32_t seconds) {
  char out[16];
  std::snprintf(out, sizeof out, "%02d%02d", seconds / 3600, seconds / 60 % 60);
  return out;
}

// The second remainder lifts negatives into the day: -60 gives 86340, i.e. 23:59, and 86400 gives
// 0.
int32_t modDay(int64_t s) { return static_cast<int32_t>(((s % 86400) + 86400) % 86400); }

}  // namespace

bool IsNumberText(std::string_view s) {
  if (s.empty()) return false;
  // Accepts an optional sign, digits and at most one dot; exponents, blanks and thousands
  // separators fail.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  int dots = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (++dots > 1) return false;
    } else if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

bool IsFlagText(std::string_view s) { return s == "1" || s == "0"; }

int32_t DaysInMonth(int32_t month, int32_t year) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  // Gregorian rule: 1900 is not a leap year and 2000 is; a month outside 1..12 gives 0, which
  // every day then exceeds.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

int32_t ParseIntlTime(const IntlFormat& format, const char* text, int32_t& hour, int32_t& minute) {
  // The outputs are zeroed first, so any failure leaves hour and minute at 0.
  hour = minute = 0;
  // The length limit is checked before blanks are removed, so a valid time padded to 25 characters
  // fails.
  if (!text || !*text || std::strlen(text) >= 25) return kBadTimeText;
  std::string t;
  // Every blank is dropped, so " 1 : 30 PM" becomes "1:30PM" and designators are compared without
  // blanks.
  for (const char* p = text; *p; ++p) {
    if (*p != ' ') t += *p;
  }
  size_t sep = t.find(format.timeSeparator);
  // The separator must sit at index 0, 1 or 2, so the hour has at most two digits; an empty hour
  // counts as 0, as in ":30 AM".
  if (sep == std::string::npos || sep > 2) return kBadTimeText;
  std::string_view hourPart(t.data(), sep);
  if (!hourPart.empty() && !allDigits(hourPart)) return kBadTimeText;
  int32_t h = hourPart.empty() ? 0 : static_cast<int32_t>(integerValue(hourPart));
  bool twelve = format.hour24 == 0;
  if (twelve ? h > 12 : h > 23) return kBadTimeText;
  // On the 12-hour clock 12 becomes 0 here and PM adds 12 back: "12:15 AM" gives 0:15, "12:00 PM"
  // gives 12:00.
  if (twelve) h %= 12;
  // Exactly two minute digits must follow the separator; "1:5" fails.
  if (t.size() < sep + 3) return kBadTimeText;
  std::string_view minutePart(t.data() + sep + 1, 2);
  if (!allDigits(minutePart)) return kBadTimeText;
  int32_t m = static_cast<int32_t>(integerValue(minutePart));
  if (m >= 60) return kBadTimeText;
  if (twelve) {
    // On the 12-hour clock whatever follows the minutes must equal a designator; on the 24-hour
    // clock it is not looked at.
    std::string_view rest(t.data() + sep + 3, t.size() - sep - 3);
    std::string_view am = skipBlanks(format.am), pm = skipBlanks(format.pm);
    // An empty remainder matches an empty PM, so a bare "9:05" becomes 21:05, unless AM is empty
    // too; then the else branch matches the empty AM and it stays 9:05. With both designators set,
    // a bare time matches neither and fails.
    if (equalsNoCase(rest, pm) && !(rest.empty() && am.empty())) {
      h += 12;
    } else if (!equalsNoCase(rest, am)) {
      return kBadTimeText;
    }
  }
  hour = h;
  minute = m;
  return 0;
}

int32_t IntlTimeToSeconds(const IntlFormat& format, const char* text, int32_t& seconds) {
  int32_t h = 0, m = 0;
  // On failure the code is passed on and seconds keeps its value.
  if (int32_t rc = ParseIntlTime(format, text, h, m)) return rc;
  seconds = h * 3600 + m * 60;
  return 0;
}

int32_t ParseIntlDate(const IntlFormat& format, const char* text, int32_t& month, int32_t& day, int32_t& year) {
  month = day = year = 0;
  if (!text || !*text) return kBadDateText;
  // Text and pattern are split on the same separator, and the i-th text part is read as the field
  // named by the first letter of the i-th pattern run.
  auto parts = splitAt(text, format.dateSeparator);
  auto runs = splitAt(format.dateFormat, format.dateSeparator);
  if (parts.size() != 3 || runs.size() != 3) return kBadDateText;
  int32_t m = 0, d = 0, y = 0;
  for (size_t i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    // At most four digits per part, so "20011" fails as a year; an empty pattern run also fails.
    if (p.size() > 4 || !allDigits(p) || runs[i].empty()) return kBadDateText;
    int32_t v = static_cast<int32_t>(integerValue(p));
    switch (runs[i][0]) {
      case 'D':
        if (v < 1 || v > 31) return kBadDateText;
        d = v;
        break;
      case 'M':
        if (v < 1 || v > 12) return kBadDateText;
        m = v;
        break;
      case 'Y':
        // Years with fewer than four digits pivot at 80: "79" gives 2079, "80" gives 1980.
        if (p.size() < 4) v += v < 80 ? 2000 : 1900;
        if (v < 1900) return kBadDateText;
        y = v;
        break;
      default: return kBadDateText;
    }
  }
  // A pattern naming one field twice leaves another at 0 and fails here; the day is checked
  // against its month in that year, so 31 April fails.
  if (m == 0 || d == 0 || y == 0 || d > DaysInMonth(m, y)) return kBadDateText;
  month = m, day = d, year = y;
  return 0;
}

int32_t IntlDateToDayNumber(const IntlFormat& format, const char* text, int32_t& dayNumber) {
  int32_t m = 0, d = 0, y = 0;
  // Every failure, including one of the day-number conversion, becomes kBadDateText.
  if (ParseIntlDate(format, text, m, d, y) != 0) return kBadDateText;
  int32_t n = 0;
  if (cvutil::DateToDayNumber(m, d, y, n) != 0) return kBadDateText;
  dayNumber = n;
  return 0;
}

std::string FormatIntlTime(const IntlFormat& format, int32_t hour, int32_t minute) {
  const char* designator = nullptr;
  // On a 24-hour clock the hour is clamped, never wrapped; one outside 0..99 prints as 99.
  if (format.hour24 != 0) {
    if (hour < 0 || hour > 99) hour = 99;
  } else {
    // The designator is chosen before the hour is folded: 0 gives "12 AM", 12 gives "12 PM", 13
    // gives "1 PM".
    designator = hour > 11 ? format.pm : format.am;
    if (hour > 12) hour -= 12;
    if (hour == 0) hour = 12;
    if (hour < 0 || hour > 99) hour = 99;
  }
  if (minute < 0 || minute > 99) minute = 99;
  std::string out;
  // leadingZero 1 pads a one-digit hour with '0', 2 with a blank, any other value with nothing.
  if (hour < 10) {
    if (format.leadingZero == 1) out += '0';
    if (format.leadingZero == 2) out += ' ';
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d%c%02d", hour, format.timeSeparator, minute);
  out += buf;
  // The designator follows one blank and an empty one adds nothing, so 14:05 on a 12-hour clock
  // gives "2:05 PM".
  if (designator && *designator) out += std::string(" ") + designator;
  return out;
}

std::string SecondsToIntlTime(const IntlFormat& format, int32_t seconds) {
  // Negative seconds give the empty text; hours past 23 are not wrapped.
  if (seconds < 0) return "";
  return FormatIntlTime(format, seconds / 3600, seconds / 60 % 60);
}

std::string FormatIntlDate(const IntlFormat& format, int32_t month, int32_t day, int32_t year) {
  // Out-of-range parts print as all nines, so the year 10000 prints as 9999.
  if (year < 0 || year > 9999) year = 9999;
  if (month < 0 || month > 99) month = 99;
  if (day < 0 || day > 99) day = 99;
  std::string out;
  auto runs = splitAt(format.dateFormat, format.dateSeparator);
  for (size_t i = 0; i < runs.size(); ++i) {
    // The separator goes between runs even when a run is empty and prints nothing.
    if (i) out += format.dateSeparator;
    std::string_view run = runs[i];
    if (run.empty()) continue;
    char buf[16];
    // A D or M run of two or more letters zero-pads to two digits, a single letter does not; any
    // other first letter prints the year.
    if (run[0] == 'D' || run[0] == 'M') {
      int32_t v = run[0] == 'D' ? day : month;
      std::snprintf(buf, sizeof buf, run.size() > 1 ? "%02d" : "%d", v);
    } else {
      std::snprintf(buf, sizeof buf, "%04d", year);
      // A run of one or two letters keeps the last two year digits: moving three bytes shifts "24"
      // and the NUL of "2024" to the front.
      if (run.size() <= 2) std::memmove(buf, buf + 2, 3);
    }
    out += buf;
  }
  return out;
}

std::string DayNumberToIntlDate(const IntlFormat& format, int32_t dayNumber) {
  int32_t m = 0, d = 0, y = 0;
  if (cvutil::DayNumberToDate(dayNumber, m, d, y) != 0) return "";
  return FormatIntlDate(format, m, d, y);
}

int32_t ConvertFieldValue(const ConversionRequest& r) {
  // The checks run in this order, so an empty source is reported first, and a non-empty source
  // with length 0 gives 4010 before the target is touched.
  if (!r.source || !*r.source) return kSourceEmpty;
  if (r.sourceLength <= 0) return kValueCut;
  if (!r.target || r.targetSize <= 0) return kValueCut;
  static const IntlFormat kDefaultFormat{};
  const IntlFormat& format = r.format ? *r.format : kDefaultFormat;
  // The source ends at its first NUL or at sourceLength, whichever comes first.
  std::string_view full(r.source, strnlen(r.source, static_cast<size_t>(r.sourceLength)));
  std::string work(full.substr(0, kWorkText));
  size_t used = strnlen(r.target, static_cast<size_t>(r.targetSize));
  // New text goes after the target's existing text, leaving a place for the NUL: "ab" in 8 bytes
  // leaves room for 5.
  size_t room = used + 1 < static_cast<size_t>(r.targetSize) ? r.targetSize - used - 1 : 0;
  bool inverted = (r.targetAttributes & 0x00400000) != 0;
  // Copies what fits and always terminates; a cut result stays appended and reports 4010.
  auto append = [&](std::string_view result) {
    size_t n = std::min(result.size(), room);
    std::memcpy(r.target + used, result.data(), n);
    r.target[used + n] = '\0';
    return n < result.size() ? kValueCut : 0;
  };
  // A source cut to the room left first; the cut alone makes the result 4010.
  auto roomCut = [&](std::string_view s) { return s.substr(0, room); };
  char s = r.sourceType, t = r.targetType;
  auto copy = [&] { return append(full); };
  switch (s) {
    case 'A':
    case 'P':
      if (t == 'A' || t == 'P') return copy();
      // A phone source converts only to text or phone; the break gives 4095 without logging.
      if (s == 'P') break;
      if (t == 'B' || t == 'N') {
        // The number is checked and converted on the part that fits, so "12345" with room 3
        // appends "123".
        std::string_view v = roomCut(full);
        if (!IsNumberText(v)) return kInvalidValue;
        int32_t rc = 0;
        if (t == 'B') {
          int64_t n = integerValue(v);
          // Flags take the integer part: "2" gives "1", inverted "0", and "0.5" gives "0".
          if (inverted) n = !n;
          rc = append(n ? "1" : "0");
        } else {
          rc = append(v);
        }
        // A source longer than the room reports 4010 even when the shorter result fitted.
        return v.size() < full.size() ? kValueCut : rc;
      }
      if (t == 'D') {
        int32_t m = 0, d = 0, y = 0;
        // On a month-first pattern "2/29/00" parses to 2000, a leap year, and gives 20000229.
        if (ParseIntlDate(format, work.c_str(), m, d, y) != 0 || !m || !d || !y) return kInvalidValue;
        return append(dateText(m, d, y));
      }
      if (t == 'T') {
        int32_t h = 0, m = 0;
        if (ParseIntlTime(format, work.c_str(), h, m) != 0) return kInvalidValue;
        // "10:30pm" parses to 22:30 and is written "2230".
        return append(hhmm(h * 3600 + m * 60));
      }
      cvutil::ReportError("core\\sync_libs\\cvtr\\TYPECONV", __LINE__, t, kNoConversion);
      return kNoConversion;
    case 'B': {
      if (t != 'A' && t != 'B' && t != 'N') break;
      std::string_view v = roomCut(full);
      if (!IsFlagText(v)) return kInvalidValue;
      int32_t rc = 0;
      // Flag to flag, or any flag to a non-inverted target, copies the text; an inverted text or
      // number target turns "1" into "0" and appends nothing for "0".
      if (t == 'B' || !inverted) rc = append(v);
      else if (v == "1") rc = append("0");
      return v.size() < full.size() ? kValueCut : rc;
    }
    case 'D': {
      if (t != 'A' && t != 'D' && t != 'N') break;
      if (!cvutil::IsValidDateText(work.c_str())) return kInvalidValue;
      if (t == 'D') return append(work);
      int32_t m = 0, d = 0, y = 0;
      cvutil::ParseDateText(work.c_str(), m, d, y);
      if (t == 'A') return append(FormatIntlDate(format, m, d, y));
      int64_t day = cvutil::DateTextToDayNumber(work.c_str()), b = r.targetBase;
      // Counts days from the base: day - base for a non-negative base without negate, otherwise
      // -base - day; the tests' 19000103 with base 0 gives 2, and -2 with negate.
      int64_t diff = (b < 0 || r.targetNegate) ? -b - day : day - b;
      return append(std::to_string(diff));
    }
    case 'N': {
      if (t == 'A' || t == 'N') {
        // Text and number targets get the whole validated source, not the work copy.
        if (!IsNumberText(full)) return kInvalidValue;
        return append(full);
      }
      if (t != 'B' && t != 'D' && t != 'T') break;
      if (!IsNumberText(work)) return kInvalidValue;
      // Only the integer part counts, so "2.9" gives 2 days or minutes.
      int64_t v = integerValue(work);
      if (t == 'B') {
        if (inverted) v = !v;
        return append(v ? "1" : "0");
      }
      bool before = r.sourceBase < 0 || r.sourceNegate;
      if (t == 'D') {
        // Days count from sourceBase and are negated when counting back; results below 0 become 0
        // and those past kLastDayNumber become kLastDayNumber.
        int64_t d = v + r.sourceBase;
        if (before) d = -d;
        if (d < 0) d = 0;
        char out[cvutil::kDateTextSize + 8];
        if (cvutil::DayNumberToText(static_cast<int32_t>(std::min<int64_t>(d, cvutil::kLastDayNumber)), out) == nullptr) {
          return kInvalidValue;
        }
        return append(out);
      }
      // The number is minutes and sourceBase seconds: 30 with base -3600 gives -1800, negated to
      // 1800, "0030"; -1 with base 0 gives -60, wrapped to "2359".
      int64_t sec = r.sourceBase + v * 60;
      if (before) sec = -sec;
      // The zero test uses the integer part, so "0.5" also gives the empty text.
      if (v == 0 && r.emptyWhenZero) return append("");
      return append(hhmm(modDay(sec)));
    }
    case 'T': {
      if (t != 'A' && t != 'N' && t != 'T') break;
      if (!cvutil::IsValidTimeText(work.c_str())) return kInvalidValue;
      if (t == 'T') return append(work);
      int32_t h = 0, m = 0;
      cvutil::ParseTimeText(work.c_str(), h, m);
      if (t == 'A') return append(FormatIntlTime(format, h, m));
      int64_t sec = h * 3600 + m * 60, b = r.targetBase;
      // targetBase is seconds; the difference is wrapped into one day and given in minutes: "0130"
      // with base 3600 gives 30, with negate -9000 wraps to 77400, giving 1290.
      int64_t diff = (b < 0 || r.targetNegate) ? -b - sec : sec - b;
      return append(std::to_string(modDay(diff) / 60));
    }
    case 'Y':
      // A 'Y' source is copied byte for byte, control characters included, and converts to nothing
      // else.
      if (t == 'Y') return copy();
      break;
    default:
      // An unknown source type is logged with its letter; the breaks above reach the final 4095
      // without a log entry.
      cvutil::ReportError("core\\sync_libs\\cvtr\\TYPECONV", __LINE__, s, kNoConversion);
      return kNoConversion;
  }
  return kNoConversion;
}

int32_t ApplyCharacterMap(const char* source, int32_t length, std::string_view from, std::string_view to,
                          const std::array<uint8_t, 256>& table, int32_t limit, cvutil::GrowBuffer& out) {
  size_t fl = from.size(), tl = to.size();
  // Each side has one or two characters and at most three together, so only one-for-one,
  // one-for-two and two-for-one pass; the logged detail packs both lengths, e.g. 22 for two and
  // two.
  if (fl < 1 || fl > 2 || tl < 1 || tl > 2 || fl + tl > 3) {
    return cvutil::ReportError("core\\sync_libs\\cvtr\\CHARMAP", __LINE__, static_cast<int32_t>(fl + 10 * tl), 4094);
  }
  // A null source or negative length converts as empty and leaves just a NUL.
  if (!source || length < 0) length = 0;
  if (limit < 0) limit = 0;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(source);
  int64_t count = 0;
  // The first pass counts matches so the size is known before writing; a matched pair skips its
  // second byte, so "\r\n\r\n" counts two.
  for (int32_t i = 0; i < length; ++i) {
    if (fl == 1 && src[i] == uint8_t(from[0])) {
      ++count;
    } else if (fl == 2 && i + 1 < length && src[i] == uint8_t(from[0]) && src[i + 1] == uint8_t(from[1])) {
      ++count;
      ++i;
    }
  }
  // Example: "a\r\nb\r\nc\r\n" has length 9 and three pairs, so two-for-one needs 9 - 3 = 6.
  int64_t full = length + (int64_t(tl) - int64_t(fl)) * count;
  int64_t cap = std::min<int64_t>(limit, full);
  int32_t rc = cap < full ? kValueCut : 0;
  int32_t reserve = cvutil::GrowBufferReserve(out, static_cast<uint32_t>(cap + 1));
  if (reserve == 7004) return 4003;
  if (reserve != 0) {  // the buffer's own cap: the text is cut there, and the caller is told
    if (out.capacity == 0) return 4003;
    // Only capacity - 1 characters are then written, leaving the NUL's place.
    cap = std::min<int64_t>(cap, int64_t(out.capacity) - 1);
    rc = kValueCut;
  }
  char* dst = static_cast<char*>(out.pointer);
  int64_t n = 0;
  for (int32_t i = 0; i < length && n < cap; ++i) {
    uint8_t b = src[i];
    if (fl == 1 && tl == 1) {
      // In the one-for-one shape the from byte becomes to[0] as given; every other byte goes
      // through the table.
      dst[n++] = static_cast<char>(b == uint8_t(from[0]) ? uint8_t(to[0]) : table[b]);
    } else if (fl == 1 && b == uint8_t(from[0])) {
      dst[n++] = to[0];
      // With one place left, a one-for-two substitution writes only its first character.
      if (n < cap) dst[n++] = to[1];
    } else if (fl == 2 && i + 1 < length && b == uint8_t(from[0]) && src[i + 1] == uint8_t(from[1])) {
      // A matched pair becomes to[0] untranslated; a lone first byte of a pair falls through to
      // the table.
      dst[n++] = to[0];
      ++i;
    } else {
      dst[n++] = static_cast<char>(table[b]);
    }
  }
  // n never exceeds cap and cap + 1 bytes were reserved, so the NUL fits.
  dst[n] = '\0';
  return rc;
}

int32_t MapInterfaceFileError(int32_t code) {
  switch (code) {
    case 0: return 0;
    case 3106: return 4010;
    case 3107: return 4006;
    case 3109:
    case 3110: return 4007;
    case 3118: return 4003;
    // Unlisted codes are logged and the log call's result is returned.
    default: return cvutil::ReportError("core\\sync_libs\\cvtr\\MAPIFERR", __LINE__, code, 4097);
  }
}

int32_t CurrentTimeOfDay() {
  auto now = platform::clock::localNow();
  return now.hour * 3600 + now.minute * 60 + now.second;
}

}  // namespace translator
