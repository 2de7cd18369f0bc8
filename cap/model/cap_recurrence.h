// File: cap/model/cap_recurrence.h
// The repeat rule of a repeating appointment: the fields behind the CAP properties "RRULE" (iCalendar style
// "KEY=value;…", of which FREQ, INTERVAL, BYDAY and UNTIL are understood), "EXDATE" and "RDATE" (comma-separated
// CAP date-time texts), with the parser for a server record and the builders for a client record.
//
// The message builder sends RRULE and EXDATE from here; RDATE goes out from the item's base-id slot (see
// CCAPItem::GetBaseId), so the extra-date list built here is for readers of server records.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cap::model {

class CCAPRecurrence {
 public:
  enum Frequency : int32_t {
    kNone = 0,
    kDaily = 1,
    kWeekly = 2,
    kMonthlyByDate = 3,
    kMonthlyByWeekday = 4,  // a weekday in a week of the month ("2TU", "-1FR")
    kYearly = 5,
  };
  // Built texts are at most this long; a longer one is refused (the builder returns nullptr).
  static constexpr size_t kMaxTextLength = 511;

  using Weekdays = std::array<uint8_t, 7>;     // SU, MO, TU, WE, TH, FR, SA; each 0 or 1
  using WeekNumbers = std::array<uint8_t, 5>;  // weeks 1, 2, 3, 4 and last; each 0 or 1

  CCAPRecurrence() = default;
  virtual ~CCAPRecurrence() = default;

  int32_t GetFrequency() const { return frequency_; }
  void SetFrequency(int32_t f) { frequency_ = f; }
  int32_t GetInterval() const { return interval_; }
  void SetInterval(int32_t n) { interval_ = n; }

  const Weekdays& GetWeekdays() const { return weekdays_; }
  // Each flag := 1 when its value is nonzero, else 0.
  void SetWeekdays(std::span<const uint8_t, 7> values);
  void SetWeekdays(std::span<const uint16_t, 7> values);
  const WeekNumbers& GetWeekNumbers() const { return weekNumbers_; }
  void SetWeekNumbers(std::span<const uint8_t, 5> values);
  void SetWeekNumbers(std::span<const uint16_t, 5> values);

  // The last date of the repeat, or nullptr when there is no end.
  const char* GetUntil() const { return until_.empty() ? nullptr : until_.c_str(); }
  // Replaces the text; nullptr empties it.
  void SetUntil(const char* text) { until_ = text ? text : ""; }
  void SetUntil(std::string_view text) { until_ = text; }
  // The first occurrence (kept for the connector; not used by the texts built here), or nullptr when empty.
  const char* GetStartDate() const { return startDate_.empty() ? nullptr : startDate_.c_str(); }
  void SetStartDate(const char* text) { startDate_ = text ? text : ""; }
  void SetStartDate(std::string_view text) { startDate_ = text; }

  // Append a copy; false only when memory ran out.
  bool AddExDate(std::string_view text);
  bool AddRDate(std::string_view text);
  size_t GetExDateCount() const { return exDates_.size(); }
  const std::vector<std::string>& ExDates() const { return exDates_; }
  const std::vector<std::string>& RDates() const { return rDates_; }

  // The builders share one text buffer: each clears it before it writes, so copy a text before the next
  // builder runs. Each returns the buffer's text, or nullptr (and an empty buffer) when there is nothing to
  // build or the text would be longer than kMaxTextLength.
  //
  // "FREQ=DAILY|WEEKLY|MONTHLY|YEARLY", ";INTERVAL=n" unless the interval is 1, for weekly ";BYDAY=" and the
  // set weekdays joined by ",", for monthly the first set week and first set weekday (";BYDAY=2TU",
  // ";BYDAY=-1FR") when both exist, then ";UNTIL=" and the until text when there is one. nullptr for a
  // frequency outside 1…5.
  //
  // limit: the longest text built (kMaxTextLength by default). A message to the service passes kNoLimit: the
  // wire counts its texts, and a series sent without its exclusions would bring deleted occurrences back.
  static constexpr size_t kNoLimit = static_cast<size_t>(-1);
  const char* BuildRRule(size_t limit = kMaxTextLength);
  // The exclusion (extra) dates joined by ","; nullptr when there are none or the frequency is outside 1…5.
  const char* BuildExDateText(size_t limit = kMaxTextLength);
  const char* BuildRDateText(size_t limit = kMaxTextLength);
  // The text the last builder left.
  std::string_view LastText() const { return text_; }

  // Parses an RRULE text into recurrence: parts separated by ";" are parsed in order and the first part that
  // fails ends the parse with false, leaving what earlier parts set. A trailing ";" is allowed; an empty part
  // between two ";" fails; a part without "=" fails; a part with an empty value changes nothing. Keys compare
  // exactly: FREQ (DAILY 1, WEEKLY 2, MONTHLY 3, YEARLY 5, anything else fails), INTERVAL (decimal; no number
  // gives 0), BYDAY, UNTIL; any other key fails. BYDAY with a ",": the listed weekday codes replace the
  // weekdays (other pieces ignored). BYDAY without one: a leading number n selects monthly by weekday (frequency
  // 4) with week n (1…4, a negative n the last week) and the weekday after it; a number above 4 has no week of
  // its own and fails the part, changing nothing; without a number only the weekday is replaced. Null
  // recurrence or text: false.
  static bool ParseRRule(CCAPRecurrence* recurrence, const char* text);
  static bool ParseRRule(CCAPRecurrence* recurrence, std::string_view text);

  // Splits text at each "," and appends every piece, the one after the last "," included (also when empty), to
  // the exclusion dates (exclusion true) or the extra dates. Null recurrence or text: nothing.
  static void ParseDateList(CCAPRecurrence* recurrence, std::string_view text, bool exclusion);

 private:
  const char* Finish(std::string text, size_t limit);
  const char* BuildDateText(const std::vector<std::string>& dates, size_t limit);
  bool ParseByDay(std::string_view value);

  int32_t frequency_ = kNone;
  int32_t interval_ = 1;
  std::string startDate_;
  std::string until_;
  Weekdays weekdays_{};
  WeekNumbers weekNumbers_{};
  std::vector<std::string> exDates_;
  std::vector<std::string> rDates_;
  std::string text_;
};

}  // namespace cap::model
