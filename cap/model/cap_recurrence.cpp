// File: cap/model/cap_recurrence.cpp
// RRULE, EXDATE and RDATE texts to and from the recurrence fields.
#include "cap/model/cap_recurrence.h"

#include <cstring>
#include <limits>
#include <new>

namespace cap::model {

namespace {

// Indexed like Weekdays, Sunday first, so a flag's position is its code's position in both
// dayIndex and BuildRRule.
constexpr const char* kDayCodes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
// Indexed like WeekNumbers: positions 0 to 3 are weeks 1 to 4, and position 4, the last week, is
// written as -1.
constexpr const char* kWeekTexts[5] = {"1", "2", "3", "4", "-1"};

// The weekday index of a two-letter code (exact case), or -1.
int dayIndex(std::string_view code) {
  for (int i = 0; i < 7; ++i) {
    if (code == kDayCodes[i]) return i;
  }
  return -1;
}

// C atoi on a view: optional blanks, an optional sign, the leading digits; no digit gives 0. The number is
// clamped to the 32-bit range.
int32_t leadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  // A sign counts only right after the blanks; "- 5" has no digit after its sign and gives 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Digits stop adding once n passes 2147483648, so a long digit run cannot overflow int64 and
    // still clamps: "99999999999" gives 2147483647, and "-2147483648" gives the 32-bit minimum
    // exactly.
    if (n <= int64_t{std::numeric_limits<int32_t>::max()} + 1) n = n * 10 + (s[i] - '0');
    ++i;
  }
  if (negative) n = -n;
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

template <typename T, size_t N>
void setFlags(std::array<uint8_t, N>& flags, std::span<const T, N> values) {
  // Any nonzero value becomes 1, so a 16-bit value such as 256 sets its flag instead of being
  // narrowed to 0.
  for (size_t i = 0; i < N; ++i) flags[i] = values[i] != 0 ? 1 : 0;
}

}  // namespace

void CCAPRecurrence::SetWeekdays(std::span<const uint8_t, 7> values) { setFlags(weekdays_, values); }
void CCAPRecurrence::SetWeekdays(std::span<const uint16_t, 7> values) { setFlags(weekdays_, values); }
void CCAPRecurrence::SetWeekNumbers(std::span<const uint8_t, 5> values) { setFlags(weekNumbers_, values); }
void CCAPRecurrence::SetWeekNumbers(std::span<const uint16_t, 5> values) { setFlags(weekNumbers_, values); }

bool CCAPRecurrence::AddExDate(std::string_view text) {
  try {
    // emplace_back copies the viewed characters into a new string; when allocation throws, the
    // vector stays as it was and false is returned.
    exDates_.emplace_back(text);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CCAPRecurrence::AddRDate(std::string_view text) {
  try {
    rDates_.emplace_back(text);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

const char* CCAPRecurrence::Finish(std::string text, size_t limit) {
  // The length is checked before text_ is replaced; since each builder clears text_ first, a
  // refused text leaves the buffer empty and returns nullptr.
  if (text.size() > limit) return nullptr;
  text_ = std::move(text);
  return text_.c_str();
}

const char* CCAPRecurrence::BuildRRule(size_t limit) {
  text_.clear();
  std::string out;
  switch (frequency_) {
    case kDaily: out = "FREQ=DAILY"; break;
    case kWeekly: out = "FREQ=WEEKLY"; break;
    case kMonthlyByDate:
    case kMonthlyByWeekday: out = "FREQ=MONTHLY"; break;
    case kYearly: out = "FREQ=YEARLY"; break;
    default: return nullptr;
  }
  // Interval 1 is left out: interval 2 with weekly gives FREQ=WEEKLY;INTERVAL=2.
  if (interval_ != 1) out += ";INTERVAL=" + std::to_string(interval_);
  if (frequency_ == kWeekly) {
    bool first = true;
    // Weekdays go out in Sunday-first order, so Friday and Monday set give ;BYDAY=MO,FR; with none
    // set there is no BYDAY part.
    for (int d = 0; d < 7; ++d) {
      if (!weekdays_[d]) continue;
      out += first ? ";BYDAY=" : ",";
      out += kDayCodes[d];
      first = false;
    }
  } else if (frequency_ == kMonthlyByDate || frequency_ == kMonthlyByWeekday) {
    int day = -1;
    int week = -1;
    // Both monthly frequencies take only the first set weekday and the first set week: MO and WE
    // with weeks 2 and last give ;BYDAY=2MO.
    for (int d = 0; d < 7 && day < 0; ++d) {
      if (weekdays_[d]) day = d;
    }
    for (int w = 0; w < 5 && week < 0; ++w) {
      if (weekNumbers_[w]) week = w;
    }
    if (day >= 0 && week >= 0) out += std::string(";BYDAY=") + kWeekTexts[week] + kDayCodes[day];
  }
  if (!until_.empty()) out += ";UNTIL=" + until_;
  return Finish(std::move(out), limit);
}

const char* CCAPRecurrence::BuildDateText(const std::vector<std::string>& dates, size_t limit) {
  text_.clear();
  // A date list is built only when there is at least one date and the frequency is 1 to 5.
  if (dates.empty() || frequency_ < kDaily || frequency_ > kYearly) return nullptr;
  std::string out;
  for (size_t i = 0; i < dates.size(); ++i) {
    if (i) out += ',';
    out += dates[i];
    // Stops as soon as the joined text passes the limit, so no longer text is built; with kNoLimit
    // this never happens.
    if (out.size() > limit) return nullptr;
  }
  return Finish(std::move(out), limit);
}

const char* CCAPRecurrence::BuildExDateText(size_t limit) { return BuildDateText(exDates_, limit); }
const char* CCAPRecurrence::BuildRDateText(size_t limit) { return BuildDateText(rDates_, limit); }

bool CCAPRecurrence::ParseByDay(std::string_view value) {
  // A comma list replaces only the weekdays; frequency and week flags stay, and a piece that is
  // not an exact code sets nothing: "MO,XX,FR" sets MO and FR.
  if (value.find(',') != std::string_view::npos) {
    Weekdays collected{};
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                   : comma - start);
      int d = dayIndex(piece);
      if (d >= 0) collected[d] = 1;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    weekdays_ = collected;
    return true;
  }
  // Without a comma the value is one code, after an optional week number: "2TU" gives n 2, "-1FR"
  // gives -1, "TU" gives 0.
  int32_t n = leadingNumber(value);
  std::string_view rest = value;
  if (n != 0) {
    // The week is one digit, after a '-' when negative.
    if (n > 4) return false;  // a fifth week or later has no flag: refuse rather than change the rule
    // skip covers the week's characters, the digit or '-' and the digit, so "-1FR" skips two and
    // leaves FR; every negative n counts as the last week.
    size_t skip = n < 0 ? 2 : 1;
    // Blanks or a '+' before the digit count as part of the number's text too.
    size_t lead = 0;
    while (lead < value.size() && (value[lead] == ' ' || value[lead] == '\t' || value[lead] == '+')) ++lead;
    // lead steps over the blanks and '+' that leadingNumber also accepted: " +3WE" has lead 2 and
    // skip 1, which leaves WE.
    rest = value.substr(std::min(value.size(), lead + skip));
    frequency_ = kMonthlyByWeekday;
    weekNumbers_ = {};
    weekNumbers_[n < 0 ? 4 : n - 1] = 1;
  }
  // The weekdays are replaced by the one code; when rest is not an exact code, every weekday flag
  // ends cleared.
  Weekdays one{};
  int d = dayIndex(rest);
  if (d >= 0) one[d] = 1;
  weekdays_ = one;
  return true;
}

bool CCAPRecurrence::ParseRRule(CCAPRecurrence* r, const char* text) {
  if (!r || !text) return false;
  return ParseRRule(r, std::string_view(text));
}

bool CCAPRecurrence::ParseRRule(CCAPRecurrence* r, std::string_view text) {
  if (!r) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t semi = text.find(';', start);
    std::string_view part =
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return false;  // also the empty part between two ';'
    std::string_view key = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    if (!value.empty()) {
      if (key == "FREQ") {
        // MONTHLY always means by date; a BYDAY with a week number switches it to by weekday, so
        // "BYDAY=2TU;FREQ=MONTHLY" ends by date again.
        if (value == "DAILY") r->frequency_ = kDaily;
        else if (value == "WEEKLY") r->frequency_ = kWeekly;
        else if (value == "MONTHLY") r->frequency_ = kMonthlyByDate;
        else if (value == "YEARLY") r->frequency_ = kYearly;
        else return false;
      } else if (key == "INTERVAL") {
        // "3x" gives 3, and a value without digits gives 0; the number is stored as read.
        r->interval_ = leadingNumber(value);
      } else if (key == "BYDAY") {
        if (!r->ParseByDay(value)) return false;
      } else if (key == "UNTIL") {
        r->until_ = value;
      } else {
        return false;
      }
    }
    // After a trailing ';' start equals the size and the loop ends, so "FREQ=DAILY;" parses; an
    // empty text returns true with nothing changed.
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return true;
}

void CCAPRecurrence::ParseDateList(CCAPRecurrence* r, std::string_view text, bool exclusion) {
  if (!r) return;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                : comma - start);
    // Every piece is appended, empty ones too: "a,,b" adds a, an empty date and b, and an empty
    // text adds one empty date.
    if (exclusion) r->AddExDate(piece);
    else r->AddRDate(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

}  // namespace cap::model
