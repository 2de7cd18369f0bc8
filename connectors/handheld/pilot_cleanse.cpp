// PilotTranslator: cleansing of the values the engine is about to write (so that what is written fits what
// the handheld can hold) and the date book's repeat rules.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connectors/common/codes.h"
#include "connectors/handheld/pilot_translator.h"
#include "cvutil/day_numbers.h"
#include "cvutil/text_helpers.h"
#include "platform/base/text.h"

namespace handheld {

using connectors::Answer;

namespace {

// The special fields: labels whose values are cleansed by label, whatever their section.
enum Special {
  kNone = 0, kAcceptAll, kEmailTime, kPhone, kExpenseType, kDuration, kAlarm, kCategory, kDate, kEndTime,
  kAddressList, kFlag
};
struct SpecialField {
  const char* label;
  Special kind;
};
// The order is part of the binding: specialFieldEntry returns an entry's 1-based position as the
// call-map value, and specialOf indexes back with it, so reordering or inserting entries changes
// which kind an already bound field gets.
constexpr SpecialField kSpecialFields[] = {
    {"EmailDate", kAcceptAll},  {"EmailTime", kEmailTime}, {"Work", kPhone},      {"Home", kPhone},
    {"Fax", kPhone},            {"E-mail", kPhone},        {"Mobile", kPhone},    {"Main", kPhone},
    {"Other", kPhone},          {"Pager", kPhone},         {"Type", kExpenseType}, {"Duration", kDuration},
    {"Alarm Date", kAlarm},     {"Alarm Time", kAlarm},    {"Category", kCategory}, {"Date", kDate},
    {"End Date", kDate},        {"Due Date", kDate},       {"End Time", kEndTime}, {"From", kAddressList},
    {"To", kAddressList},       {"BCC", kAddressList},     {"CC", kAddressList},  {"Reply To", kAddressList},
    {"Sent To", kAddressList},  {"Signature", kFlag},      {"Confirm Read", kFlag}, {"Confirm Delivery", kFlag},
    {"Read Flag", kFlag}};

constexpr int32_t kFirstDay1904 = 1460;   // 1 January 1904
constexpr int32_t kLeapDay1904 = 1518;    // 28 February 1904: a start after it moves one more day
constexpr int32_t kLastRepeatDay = 48208;  // 28 December 2031
constexpr size_t kAddressListLimit = 4000;

// Empty when the field is null, GetLabel fails or hands out null; the label is read to at most 256
// characters.
std::string fieldLabel(IField* field) {
  char* label = nullptr;
  if (!field || FAILED(field->GetLabel(&label)) || !label) return {};
  return std::string(label, strnlen(label, 256));
}

// The call-map value is tried first as a 1-based index into kSpecialFields, so entry 3 gives the
// third entry, "Work", and kPhone; zero, negative or past-the-table values fall through to a
// lookup by label.
Special specialOf(IField* field) {
  intptr_t entry = 0;
  if (field && SUCCEEDED(field->GetCallMapPtr(&entry)) && entry > 0 &&
      static_cast<size_t>(entry) <= std::size(kSpecialFields)) {
    return kSpecialFields[entry - 1].kind;
  }
  // Fields the engine made without the binding (another list): by label.
  const std::string label = fieldLabel(field);
  for (const SpecialField& s : kSpecialFields) {
    if (label == s.label) return s.kind;
  }
  return kNone;
}

}  // namespace

// The special-field table's entry of a label (1-based), 0 for none: the value Initialize binds as the
// field's call-map value.
intptr_t specialFieldEntry(const std::string& label) {
  // Linear search; the first matching label wins, and its position plus one is returned.
  for (size_t i = 0; i < std::size(kSpecialFields); ++i) {
    if (label == kSpecialFields[i].label) return static_cast<intptr_t>(i + 1);
  }
  return 0;
}

// Resets the per-record state before any field of the record is cleansed: the phone count, the
// mail body limit, the alarm and end times that one field's cleansing hands to a later one, and a
// working copy of the shared categories that the category check consults.
Answer PilotTranslator::doBeginCleanseRecord() {
  phoneCount_ = 0;
  mailLimit_ = 8000;
  alarmTime_.clear();
  endTime_.clear();
  working_ = shared_.categories;
  return S_OK;
}

Answer PilotTranslator::doEndCleanseRecord() {
  alarmTime_.clear();
  endTime_.clear();
  return S_OK;
}

// Only the record's own fields are cleansed: without a codec, or for an engine row or a field with
// no number, the value passes unchanged.
Answer PilotTranslator::doCleanseField(IField* field, const char* value, char** newValue) {
  if (!codec_) return S_OK;
  bool engineRow = false;
  const int32_t number = fieldNumber(field, &engineRow);
  if (engineRow || number < 0) return S_OK;
  std::string out;
  bool changed = false;
  int32_t r = cleanse(specialOf(field), number, field, value ? value : "", out, changed);
  int32_t type = 0;
  // The kana conversion works on the cleansed value when cleanse changed it, so both changes reach
  // the engine together.
  if (doubleByte_ && field && SUCCEEDED(field->GetDataType(&type)) && type == 'A') {
    // A Japanese handheld shows half-width katakana poorly: text values are written with full-width ones.
    const std::string current = changed ? out : std::string(value ? value : "");
    char* wide = cvutil::HalfWidthKanaToFullWidth(current.c_str());
    if (!wide) return report(__LINE__, connectors::kMsgBufferTooSmall, connectors::kHrBufferTooSmall);
    if (current != wide) {
      out = wide;
      changed = true;
    }
    std::free(wide);
  }
  // The changed value is handed out before a nonzero code is reported, so the engine still gets
  // the shortened value when cleanse returned kCodeCut.
  if (changed && newValue) *newValue = handOut(std::move(out));
  if (r != 0) return report(__LINE__, r, r);
  return S_OK;
}

// Special kinds, chosen by label, are handled first and return; only kNone falls through to the
// second switch, which goes by section and field number.
int32_t PilotTranslator::cleanse(int32_t special, int32_t number, IField* field, const std::string& value,
                                 std::string& out, bool& changed) {
  auto set = [&](std::string v) {
    out = std::move(v);
    changed = true;
    return 0;
  };
  auto textReport = [&](int32_t code) {
    if (ILegacyErrorLog* log = report_.legacyLog())
      log->LogErrorText(kTranslatorSource, __LINE__, fieldLabel(field).c_str(), code, code);
  };
  switch (special) {
    case kAcceptAll: return 0;
    case kEmailTime: return value.empty() ? set("0000") : 0;
    case kFlag: return value.empty() ? set("0") : 0;
    case kPhone:
      if (value.empty()) return 0;
      // Non-empty phones are counted across the whole record: the first five are kept, and the
      // sixth and later are reported and emptied.
      if (++phoneCount_ <= 5) return 0;
      textReport(kCodeTooManyPhones);
      return set("");
    case kExpenseType:
      // Only section 9 checks expense types; a value not in the list, an empty one included,
      // becomes the default type unless it already equals it.
      if (section_ != 9) return 0;
      if (!value.empty() && std::find(expenseTypes_.begin(), expenseTypes_.end(), value) != expenseTypes_.end()) return 0;
      return value == defaultExpenseType_ ? 0 : set(defaultExpenseType_);
    case kDuration: {
      const std::string date = engineValue("Date"), start = engineValue("Start Time");
      if (value.empty()) {
        if (date.empty() || start.empty()) return 0;
        int32_t minutes = 0;
        cvutil::MinutesBetween(date.c_str(), start.c_str(), engineValue("End Date").c_str(),
                               engineValue("End Time").c_str(), minutes);
        return set(std::to_string(minutes));
      }
      // An empty duration is computed from the start and end date and time; a full 1440-minute
      // span starting at 0000 becomes 1435.
      return value == "1440" && start == "0000" ? set("1435") : 0;
    }
    case kAlarm: return cleanseAlarm(number, value, out, changed);
    case kCategory: {
      // The name ends at the first comma and at 15 characters: "Work,Home" becomes "Work"; a
      // 20-character name keeps its first 15.
      std::string name = value.substr(0, std::min(value.find(','), size_t{15}));
      if (name != value) changed = true;
      // A name the working categories cannot give an index for is reported and cleared.
      if (!name.empty() && working_.indexFromName(name, nullptr) == kNoCategory) {
        textReport(kCodeCategoriesFull);
        name.clear();
        changed = true;
      }
      // The unfiled category reads back without a name: cleansed so, the value the engine keeps is the one
      // the next read gives, and a record filed there is not seen changed at the next run.
      if (section_ != 7 && !name.empty() && platform::text::equalNoCase(name, shared_.unfiledName)) {
        name.clear();
        changed = true;
      }
      out = name;
      return 0;
    }
    case kDate: return cleanseDate(number, value, out, changed);
    case kEndTime: return !endTime_.empty() && endTime_ != value ? set(endTime_) : 0;
    case kAddressList: {
      // A list over 4000 characters is formatted from its first 5000 in mode 2 to end at a whole
      // recipient; if that fails or is still too long, it is cut hard at 4000.
      if (value.size() <= kAddressListLimit) return 0;
      std::string list = value.substr(0, 5000);
      if (FAILED(FormatRecipients(list, kAddressListLimit, 2)) || list.size() > kAddressListLimit) {
        list = list.substr(0, kAddressListLimit);
      }
      return set(std::move(list));
    }
    default: break;
  }
  // By section and field number.
  switch (section_) {
    case 4:
      // Field 2 of section 4: empty becomes "4", others are clamped to 0..4 and rewritten as
      // digits, so "7" becomes "4" and "02" becomes "2".
      if (number == 2) {
        if (value.empty()) return set("4");
        const int32_t p = std::clamp(std::atoi(value.c_str()), 0, 4);
        return std::to_string(p) == value ? 0 : set(std::to_string(p));
      }
      if (number == 7) break;
      return 0;
    case 0:
      // An empty field 1 of section 0 takes the text loaded by number 540.
      if (number == 1 && value.empty()) return set(text(540, 256));
      if (number == 12) break;
      return 0;
    case 7:
      // Only the body (field 6) over mailLimit_ is cut; the kCodeCut returned is reported by
      // doCleanseField after the shortened body is handed out.
      if (number == 6 && value.size() > mailLimit_) {
        std::string body = value.substr(0, mailLimit_);
        // An address or quote in "<<…>>" cut open at the end is left out whole.
        const size_t floor = mailLimit_ > 40 ? mailLimit_ - 40 : 0;
        // The scan runs back over at most the last 40 characters: a "<<" with no ">>" after it
        // ends the body there, so with the limit at 8000 and "<<" at 7990, the body keeps 7990
        // characters.
        for (size_t i = body.size() >= 2 ? body.size() - 2 : 0; i > floor; --i) {
          if (body.compare(i, 2, ">>") == 0) break;
          if (body.compare(i, 2, "<<") == 0) body.resize(i);
        }
        set(std::move(body));
        return kCodeCut;
      }
      return 0;
    case 3:
      if (number == 4 && value.size() > 255) return set(value.substr(0, 255));
      // Field 2 is flattened to one line, and a leading word found in the prefix list is dropped
      // only when more text follows: "Dr Ann Lee" becomes "Ann Lee" if "Dr" is listed.
      if (number == 2) {
        std::string name = value.substr(0, 255);
        std::replace(name.begin(), name.end(), '\r', ' ');
        std::replace(name.begin(), name.end(), '\n', ' ');
        if (!prefixesLoaded_) {
          prefixesLoaded_ = true;
          const std::string list = text(542, 256);
          // The list, text 542, is split once per translator on commas; empty entries are skipped,
          // and the last entry ends at the list's end.
          for (size_t at = 0; at <= list.size();) {
            size_t comma = std::min(list.find(',', at), list.size());
            if (comma > at) prefixes_.push_back(list.substr(at, comma - at));
            at = comma + 1;
          }
        }
        const std::string first = name.substr(0, name.find(' '));
        if (first.size() < name.size() && std::find(prefixes_.begin(), prefixes_.end(), first) != prefixes_.end()) {
          name.erase(0, first.size() + 1);
        }
        return name == value ? 0 : set(std::move(name));
      }
      return 0;
    case 6:
      // A body that only repeats the title is dropped; one that merely begins like it is kept.
      if (number == 2 && !value.empty() && value == engineValue("Memo Title")) return set("");
      return 0;
    default: return 0;
  }
  // Notes of the date book (12) and the to-do list (7): the note and the extra fields folded into it fit the
  // handheld's note.
  std::string folded;
  // The note and the named extra fields are folded into one text; a cut is not passed on as an
  // error, only other codes are.
  int32_t r = TruncateNote(value, {"Contact Name", "Contact Company", "Free Field 1", "Free Field 2"}, extraNames_,
                           [this](const char* label) { return engineValue(label); }, "\n", folded);
  if (folded != value) set(std::move(folded));
  return r == kCodeCut ? 0 : r;
}

// Field 9 (alarm date) computes alarmTime_ and field 10 (alarm time) applies it, so the time is
// changed only when field 9 of the same record was cleansed first.
int32_t PilotTranslator::cleanseAlarm(int32_t number, const std::string& value, std::string& out, bool& changed) {
  const std::string alarm = engineValue("Alarm");
  if (section_ != 0 || alarm.empty() || alarm == "0") return 0;
  if (number == 10) {
    if (alarmTime_.empty() || alarmTime_ == value) return 0;
    out = alarmTime_;
    changed = true;
    return 0;
  }
  if (number != 9) return 0;
  const std::string a = engineValue("Alarm Time"), s = engineValue("Date"), st = engineValue("Start Time");
  if (value.empty() || s.empty()) return 0;
  const int32_t alarmDay = cvutil::DateTextToDayNumber(value.c_str()), startDay = cvutil::DateTextToDayNumber(s.c_str());
  // An alarm set after the start moves to the start date and time.
  if (startDay < alarmDay || (startDay == alarmDay && cvutil::TimeTextToSeconds(st.c_str()) < cvutil::TimeTextToSeconds(a.c_str()))) {
    alarmTime_ = st;
    out = s;
    changed = out != value;
    return 0;
  }
  int32_t m = 0;
  cvutil::MinutesBetween(value.c_str(), a.c_str(), s.c_str(), st.c_str(), m);
  // The advance in minutes is kept when under 100, or a whole number of days under 100, or of
  // hours under 100; anything else is rounded up to the next larger unit.
  if (m < 100 || (m % 1440 == 0 && m / 1440 < 100) || (m % 60 == 0 && m / 60 < 100)) return 0;
  int32_t advance = 0;
  // With m = 150, the hours are not whole, so the advance is 3 hours (180 minutes); with m = 6000,
  // a whole 100 hours, it becomes whole days: 4 days with 960 minutes left makes 5 days, 7200
  // minutes, capped at 99 days.
  if (m % 60 != 0 && m / 60 < 99) {
    advance = (m / 60 + 1) * 60;
  } else {
    advance = std::min(m / 1440 + (m % 1440 != 0 ? 1 : 0), 99) * 1440;
  }
  char date[cvutil::kDateTextSize] = {}, time[cvutil::kTimeTextSize] = {};
  cvutil::SubtractMinutes(s.c_str(), st.c_str(), advance, date, time);
  alarmTime_ = time;
  out = date;
  changed = out != value;
  return 0;
}

// Invalid dates and days before kFirstDay1904 become 19040101.
int32_t PilotTranslator::cleanseDate(int32_t number, const std::string& value, std::string& out, bool& changed) {
  const bool endDate = section_ == 0 && number == 5;
  std::string v = value;
  if (v.empty()) {
    // No date stays no date; only an end date of a timed event takes its start date.
    if (!endDate) return 0;
    const std::string date = engineValue("Date");
    if (engineValue("End Time").empty() || !cvutil::IsValidDateText(date.c_str())) return 0;
    v = date;
  }
  if (!cvutil::IsValidDateText(v.c_str()) || cvutil::DateTextToDayNumber(v.c_str()) < kFirstDay1904) v = "19040101";
  // An event from 0000 to 0000 on the next day is kept on one day and ends at 2355: Date 20240101
  // and End Date 20240102 give End Date 20240101, and kEndTime then writes 2355, which relies on
  // End Date being cleansed before End Time.
  if (endDate) {
    const std::string date = engineValue("Date");
    const int32_t start = cvutil::DateTextToDayNumber(date.c_str());
    if (start > 0 && cvutil::DateTextToDayNumber(v.c_str()) == start + 1 && engineValue("Start Time") == "0000" &&
        engineValue("End Time") == "0000") {
      v = date;
      endTime_ = "2355";
    }
  }
  if (v == value) return 0;
  out = v;
  changed = true;
  return 0;
}

// ---- Repeats ---------------------------------------------------------------------------------------------

Answer PilotTranslator::doCanPutRepeat(IRepeat* repeat, uint8_t* can) {
  if (!can) return E_POINTER;
  // Sections other than 0 never take repeats.
  if (section_ != 0) {
    *can = 0;
    return S_OK;
  }
  if (!repeat) return E_POINTER;
  int32_t type = -1, days = 1;
  repeat->GetRepeatType(&type);
  repeat->GetNumDaysToRepeat(&days);
  // Type 0 is accepted only over several days; types 1 to 5 and 12 over one day, except type 2,
  // which is accepted for any number of days.
  if (type == 0 && days > 1) *can = 1;
  if (((type >= 1 && type <= 5) || type == 12) && (type == 2 || days == 1)) *can = 1;
  return S_OK;
}

Answer PilotTranslator::doPutRepeat(IRepeat* repeat) {
  if (!dateBook_ || !repeat) return S_OK;
  int32_t type = -1, start = 0, days = 1, frequency = 1, end = 0;
  repeat->GetRepeatType(&type);
  repeat->GetStartDate(&start);
  repeat->GetNumDaysToRepeat(&days);
  repeat->GetFrequency(&frequency);
  repeat->GetEndDate(&end);
  RepeatFields& f = dateBook_->repeat();
  // A negative end day is stored as 0.
  const int32_t endDay = end < 0 ? 0 : end;
  switch (type) {
    // A multi-day span ends on its last day: start 100 over 3 days ends on 102.
    case 0: f.type = 1; f.endDate = start + days - 1; break;
    case 1: f.type = 1; f.endDate = endDay; break;
    case 2: {
      int32_t weekday = 1;
      repeat->GetDayOfWeek(&weekday);
      f.type = 2;
      f.endDate = endDay;
      f.on = 0;
      // Weekly bits are set for days consecutive days from the given weekday, wrapping past 7:
      // weekday 6 over 3 days sets bits 5, 6 and 0.
      for (int32_t i = 0; i < std::clamp(days, 1, 7); ++i) f.on |= static_cast<uint8_t>(1u << ((weekday - 1 + i) % 7));
      break;
    }
    case 3: f.type = 4; f.endDate = endDay; break;
    case 4:
      f.type = 3;
      f.endDate = endDay;
      // Weekday index plus seven per week: weekday 3 in week 2 gives 2 + 7 = 9.
      f.on = static_cast<uint8_t>((cvutil::DayOfWeek(start) - 1) + (cvutil::WeekOfMonth(start) - 1) * 7);
      break;
    case 5: f.type = 5; f.endDate = endDay; break;
    case 12: {
      int16_t pattern[7] = {};
      repeat->GetDayPattern(pattern);
      f.type = 2;
      f.endDate = endDay;
      f.on = 0;
      for (int i = 0; i < 7; ++i) {
        if (pattern[i]) f.on |= static_cast<uint8_t>(1u << i);
      }
      break;
    }
    default: return S_OK;
  }
  f.frequency = static_cast<uint8_t>(std::clamp(frequency, 1, 255));
  int32_t n = 0;
  int32_t* dates = nullptr;
  if (SUCCEEDED(repeat->GetExclusionDates(&n, &dates)) && n > 0 && dates) {
    // At most 10000 exclusion dates are taken.
    f.exceptions.assign(dates, dates + std::min(n, 10000));  // the list is built before it replaces the old one
  } else {
    f.exceptions.clear();
  }
  return S_OK;
}

Answer PilotTranslator::doGetRepeat(IRepeat* repeat) {
  if (!dateBook_ || !repeat || recordGone()) return S_OK;
  const RepeatFields& f = dateBook_->repeat();
  if (f.type == 0) return S_OK;
  const char* dateText = nullptr;
  codec_->get(3, nullptr, &dateText);
  const int32_t start = cvutil::DateTextToDayNumber(dateText ? dateText : "");
  repeat->SetFrequency(f.frequency);
  repeat->SetStartDate(start);
  // An end of 0 reads as -1; any other end is kept no earlier than the start date.
  repeat->SetEndDate(f.endDate == 0 ? -1 : std::max(f.endDate, start));
  repeat->SetNumDaysToRepeat(1);
  switch (f.type) {
    case 1: repeat->SetRepeatType(1); break;
    case 2: {
      int16_t pattern[7] = {};
      for (int i = 0; i < 7; ++i) pattern[i] = (f.on >> i) & 1;
      repeat->SetDayPattern(pattern);
      repeat->SetRepeatType(12);
      break;
    }
    case 3:
      repeat->SetRepeatType(4);
      repeat->SetDayOfWeek(cvutil::DayOfWeek(start));
      // Values 28 to 34 lie in the fifth row of seven and read back as week 5.
      repeat->SetWeekOfMonth(f.on >= 28 && f.on <= 34 ? 5 : cvutil::WeekOfMonth(start));
      break;
    case 4: {
      int32_t m = 0, d = 0, y = 0;
      cvutil::DayNumberToDate(start, m, d, y);
      repeat->SetRepeatType(3);
      repeat->SetDayOfMonth(d);
      break;
    }
    case 5: {
      int32_t m = 0, d = 0, y = 0;
      cvutil::DayNumberToDate(start, m, d, y);
      repeat->SetRepeatType(5);
      repeat->SetDayOfMonth(d);
      repeat->SetMonth(m);
      break;
    }
    default: return S_OK;
  }
  if (!f.exceptions.empty()) repeat->SetExclusionDates(static_cast<int32_t>(f.exceptions.size()), f.exceptions.data());
  return S_OK;
}

Answer PilotTranslator::doCleanseRepeat(IRepeat* repeat) {
  if (!repeat) return S_OK;
  int32_t start = 0, end = 0;
  repeat->GetStartDate(&start);
  repeat->GetEndDate(&end);
  // A start before kFirstDay1904 moves forward in steps of 365 days, and by one day more if it
  // lands after kLeapDay1904.
  if (start > 0 && start < kFirstDay1904) {
    while (start < kFirstDay1904) start += 365;
    if (start > kLeapDay1904) ++start;
    repeat->SetStartDate(start);
  }
  // End days past kLastRepeatDay are capped there.
  if (end > kLastRepeatDay) repeat->SetEndDate(kLastRepeatDay);
  return S_OK;
}

}  // namespace handheld
