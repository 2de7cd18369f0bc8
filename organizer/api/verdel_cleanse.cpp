// File: organizer/api/verdel_cleanse.cpp
// VerdelApi's cleansing: the values of a record about to be written, adjusted to what the section will hold
// (characters outside " " … "~" of a "P" value made blanks, planner rows and categories in range, a To Do's
// priority and missing due date, a Calendar entry's end on its start day and its end time and duration in
// steps of five minutes, a Notepad page's default title, a call's missing date, no alarm for a "97GSNSF"
// install). A value that needs no change leaves the output as it was.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "organizer/api/internal/field_bytes.h"
#include "organizer/api/internal/verdel_api_object.h"

namespace organizer::internal {

using connectors::Answer;

Answer VerdelApi::doBeginCleanseRecord() {
  cleanseStartDay_ = -1;
  calendarEndDiffers_ = false;
  return S_OK;
}

Answer VerdelApi::doCleanseField(char* label, int32_t dataType, char* in, char** out) {
  if (label == nullptr || out == nullptr) return E_POINTER;
  const std::string name = fieldText(label, 4096);
  const std::string value = in ? fieldText(in, 1u << 20) : std::string();
  std::optional<std::string> adjusted = cleanse(name, dataType, value);
  if (adjusted) {
    output_ = std::move(*adjusted);
    if (output_.capacity() < kOutputBufferSize) output_.reserve(kOutputBufferSize);
    *out = output_.data();
  }
  return S_OK;
}

std::optional<std::string> VerdelApi::cleanse(const std::string& label, int32_t dataType, const std::string& value) {
  if (dataType == 'P') {
    std::string out = value;
    for (char& c : out)
      if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > '~') c = ' ';
    return out;
  }
  auto number = [](const std::string& v, long& n) {
    char* end = nullptr;
    n = std::strtol(v.c_str(), &end, 10);
    return !v.empty() && end != v.c_str();
  };
  long n = 0;
  auto dayOf = [](const std::string& v) -> int32_t {
    if (v.empty()) return 0;
    CV_Date d(v.c_str());
    return d.IsValid() ? d.GetNumberOfDays() : 0;
  };
  if (sectionCode_ == kPlanner) {
    if (label == "Row") {
      if (!number(value, n) || n < 1 || n > 8) return value == "1" ? std::nullopt : std::optional<std::string>("1");
    } else if (label == "KeyID") {
      if (!number(value, n) || n < 0 || n > 14)
        return value == "2" ? std::nullopt : std::optional<std::string>("2");
    }
  } else if (sectionCode_ == kToDo) {
    if (label == "OrgPriority") {
      if (!value.empty() && (!number(value, n) || n < 0 || n > 2)) return std::string("2");
    } else if (label == "StartDateTime") {
      cleanseStartDay_ = dayOf(value);
    } else if (label == "EndDateTime") {
      if (value.empty() && cleanseStartDay_ > 0) return dateTextOfDay(cleanseStartDay_);
    }
  } else if (sectionCode_ == kCalendar) {
    if (label == "StartDateTime") {
      cleanseStartDay_ = dayOf(value);
    } else if (label == "CalendarEDate") {
      if (dayOf(value) == cleanseStartDay_) {
        calendarEndDiffers_ = false;
      } else {
        calendarEndDiffers_ = true;
        return cleanseStartDay_ > 0 ? dateTextOfDay(cleanseStartDay_) : std::string();
      }
    } else if (label == "CalendarETime") {
      if (calendarEndDiffers_) {
        calendarEndDiffers_ = false;
        return std::string("2355");
      }
      CV_Time t(value.c_str());
      if (!t.IsValid() || t.GetNumberOfHSeconds() < 0) return std::nullopt;
      return timeText(t.GetHour(), t.GetMinute() / 5 * 5);
    } else if (label == "ItemDuration") {
      if (!number(value, n)) return std::nullopt;
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%ld", n / 5 * 5);
      return std::string(buffer);
    }
  } else if (sectionCode_ == kNotepad || sectionCode_ == kNotepadOld) {
    if (label == "Page Title" && value.empty()) return ownString(102, 255);
  } else if (sectionCode_ == kCalls) {
    if (label == "StartDateTime" && value.empty()) {
      CV_Date today;
      today.SetToCurrentDate();
      char buffer[9] = {};
      return std::string(today.ToString(buffer));
    }
  }
  if (notesInstall()) {
    if (label == "AlarmDate" || label == "AlarmTime" || label == "AlarmTune" || label == "AlarmMessage")
      return std::string();
    if (label == "DisplayAlarm") return std::string("0");
  }
  return std::nullopt;
}

}  // namespace organizer::internal
