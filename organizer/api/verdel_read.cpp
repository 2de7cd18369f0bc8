// File: organizer/api/verdel_read.cpp
// VerdelApi's reading: the section walked record by record (the record id and the key "first|second" of its
// UniqID handed out, planner rows of 1900 or earlier skipped, a dated record's alarm record looked up), each
// field's value as the engine's text (numbers, lists, dates and times, parts, notes read from RTF), the repeat
// of an anniversary or a planner span, and the record and its alarm record released at EndReadRecord. The
// synthetic labels are read in verdel_synthetic.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "organizer/api/internal/field_bytes.h"
#include "organizer/api/internal/rtf.h"
#include "organizer/api/internal/verdel_api_object.h"

namespace organizer::internal {

using connectors::Answer;

// Serves the engine's read calls over the open section. GetNextRecord moves a library cursor
// through it, holding the current record in record_ and, for dated sections with an alarm set,
// that record's alarm record in alarmRecord_, and writes the record's id and key texts into the
// caller's buffers. GetField, GetUniqueID, GetRecordID and GetRepeatInfo then read from record_;
// field values become text through fieldValueText or, for labels indexed 1000 or more, through
// syntheticText. EndReadRecord releases both held records, and GetNextRecord also releases any
// still held, so the reads for one record belong between its GetNextRecord and the next call.
Answer VerdelApi::doGetRecordCount(int32_t* records) {
  if (records == nullptr) return E_POINTER;
  *records = section_ != 0 && api_ ? api_->sectionCount(section_) : 0;
  return S_OK;
}

Answer VerdelApi::doGetNextRecord(int32_t* status, char** recordIdText, char** keyText) {
  trace(__LINE__);
  // No open section is a failure, never an empty section (the engine would take every record as deleted).
  if (api_ == nullptr || section_ == 0) return report(__LINE__, kMsgSectionNotFound, kMsgSectionNotFound);
  // Loops only to skip planner rows dated 1900 or earlier; every other path returns.
  while (true) {
    // A record still held (no EndReadRecord after it) is let go before the next one.
    releaseRecords();
    // The cursor argument is -1 while no record has yet been read (recordId_ still 0) and -2 after
    // that.
    const int32_t rec = api_->recordNext(section_, recordId_ == 0 ? -1 : -2);
    if (rec == 0) return report(__LINE__, kMsgNoMoreRecords, kMsgNoMoreRecords);
    record_ = rec;
    recordId_ = api_->recordId(rec);
    // A record without an id stops the walk with a failure instead of being skipped.
    if (recordId_ == 0) return report(__LINE__, kMsgMissingValue, kMsgMissingValue);
    // alarmTime_ starts again at -1 for each record, so nothing worked out for the previous
    // record's alarm carries over.
    alarmTime_ = -1;
    // The id and key texts are written before the planner check, so a skipped row's texts are
    // overwritten by the next record's. A failed key write does not stop the walk; its result is
    // what this call returns.
    writeRecordId(recordIdText);
    const HRESULT keyResult = writeKey(keyText);
    if (sectionCode_ == kPlanner) {
      const org::OrgDateTime* start = dateTimeField(6);
      if (start == nullptr) return report(__LINE__, kMsgMissingValue, 6);
      if (start->wYear <= 1900) continue;  // planner rows of 1900 or earlier are not exported
    }
    // The alarm record is looked up only when the alarm flag field is nonzero, the library gives
    // the alarm key and an alarm section is open. Otherwise alarmRecord_ stays 0 from
    // releaseRecords.
    if (dated()) {
      const void* flag = api_->fieldRead(record_, org::kAlarmFlagField);
      uint8_t key[8] = {};
      if (flag != nullptr && readU32(flag) != 0 && api_->alarmKey(record_, key) == 1 && alarmSection_ != 0)
        alarmRecord_ = api_->recordFind(alarmSection_, key);
    }
    // status is written only on success, and only when the caller passed one.
    if (status) *status = 0;
    return keyResult;
  }
}

Answer VerdelApi::doGetRecordID(char** out) { return writeRecordId(out); }

Answer VerdelApi::doGetUniqueID(char** out) { return writeKey(out); }

// The returned pointer points into output_, which stays valid until the next GetField on this
// object. On failure output_ is left cleared and *out is not written.
Answer VerdelApi::doGetField(char* label, int32_t dataType, char** out) {
  if (label == nullptr || out == nullptr) return E_POINTER;
  output_.clear();
  const std::string name = fieldText(label, 4096);
  const int32_t at = lookup(name);
  // An unknown label is reported with the label as the log text, and *out stays as the caller had
  // it.
  if (at < 0) return reportText(__LINE__, name, kMsgMemory, kMsgMemory);
  std::string text;
  // Lookup indexes of 1000 and above name synthetic labels; lower ones index fields_.
  HRESULT hr = at >= 1000 ? syntheticText(at, text) : fieldValueText(static_cast<size_t>(at), dataType, text);
  if (hr != S_OK) return hr;
  output_ = std::move(text);
  // The buffer handed out always has room for at least kOutputBufferSize bytes, however short the
  // text.
  if (output_.capacity() < kOutputBufferSize) output_.reserve(kOutputBufferSize);
  *out = output_.data();
  return S_OK;
}

// These defaults (type 0, frequency 1, one day) stand for every section except Anniversary and
// Planner, and for records that neither branch below changes.
Answer VerdelApi::doGetRepeatInfo(IRepeat* repeat) {
  if (repeat == nullptr) return E_POINTER;
  repeat->SetRepeatType(0);
  repeat->SetFrequency(1);
  repeat->SetNumDaysToRepeat(1);
  if (sectionCode_ == kAnniversary) {
    const void* yearly = record_ ? api_->fieldRead(record_, 16) : nullptr;
    if (yearly == nullptr) return report(__LINE__, kMsgMissingValue, 16);
    // A nonzero field 16 gives repeat type 5 on the start date's month and day, starting at its
    // day number, with end date -1. A zero leaves the defaults.
    if (readU32(yearly) != 0) {
      const org::OrgDateTime* start = dateTimeField(6);
      if (start == nullptr) return report(__LINE__, kMsgMissingValue, 6);
      repeat->SetRepeatType(5);
      repeat->SetMonth(start->bMonth);
      repeat->SetDayOfMonth(start->bDay);
      repeat->SetStartDate(dayNumber(*start));
      repeat->SetEndDate(-1);
    }
  } else if (sectionCode_ == kPlanner) {
    const org::OrgDateTime* start = dateTimeField(6);
    if (start == nullptr) return report(__LINE__, kMsgMissingValue, 6);
    const int32_t a = dayNumber(*start);
    const org::OrgDateTime* end = dateTimeField(7);
    if (end == nullptr) return report(__LINE__, kMsgMissingValue, 7);
    const int32_t b = dayNumber(*end);
    // Only a span of more than one day repeats. For example, 2 to 6 August gives b - a + 1 = 5
    // days, while a single-day row keeps the defaults.
    if (b - a + 1 > 1) {
      repeat->SetRepeatType(0);
      repeat->SetStartDate(a);
      repeat->SetEndDate(b);
      repeat->SetNumDaysToRepeat(b - a + 1);
    }
  }
  return S_OK;
}

// The start-date checks run only for a dated section with a record held. Whatever they report,
// both records are released and that result is returned.
Answer VerdelApi::doEndReadRecord() {
  HRESULT hr = S_OK;
  if (dated() && record_ != 0) {
    const org::OrgDateTime* start = dateTimeField(6);
    if (start == nullptr) {
      hr = report(__LINE__, kMsgMissingValue, 6);
    } else if (start->wYear >= 1801 && start->wYear <= 1899) {
      hr = report(__LINE__, 1, kMsgOldDate);
    }
  }
  releaseRecords();
  return hr;
}

// The five sections that GetNextRecord searches for an alarm record and whose start date
// EndReadRecord checks.
bool VerdelApi::dated() const {
  return sectionCode_ == kCalendar || sectionCode_ == kPlanner || sectionCode_ == kToDo ||
         sectionCode_ == kAnniversary || sectionCode_ == kCalls;
}

// Both handles are zeroed after release, so a second call releases nothing; with no api_ they are
// only zeroed.
void VerdelApi::releaseRecords() {
  if (api_ != nullptr) {
    if (record_ != 0) api_->recordRelease(record_);
    if (alarmRecord_ != 0) api_->recordRelease(alarmRecord_);
  }
  record_ = alarmRecord_ = 0;
}

// The caller's buffer must hold kIdTextSize bytes, and snprintf cuts longer text. A null buffer
// pointer gives E_POINTER.
HRESULT VerdelApi::writeRecordId(char** out) {
  if (out == nullptr || *out == nullptr) return E_POINTER;
  std::snprintf(*out, kIdTextSize, "%lu", static_cast<unsigned long>(recordId_));
  return S_OK;
}

// *out is emptied first, so every failure below leaves an empty string. The key field is looked up
// by org::kUniqIdLabel on each call, and a label that is not found fails with the label as text.
HRESULT VerdelApi::writeKey(char** out) {
  if (out == nullptr || *out == nullptr) return E_POINTER;
  (*out)[0] = '\0';
  const int32_t at = lookup(org::kUniqIdLabel);
  if (at < 0 || at >= static_cast<int32_t>(fields_.size()))
    return reportText(__LINE__, org::kUniqIdLabel, kMsgUnknownLabel, E_FAIL);
  const uint32_t id = fields_[static_cast<size_t>(at)].id;
  const void* v = record_ != 0 ? api_->fieldRead(record_, id) : nullptr;
  if (v == nullptr) return report(__LINE__, kMsgMissingValue, static_cast<HRESULT>(id));
  const uint32_t first = readU32(v);
  // The key is two 32-bit words from the field's bytes, so 12 and 34 give "12|34". A Notes install
  // writes 0 for the second word, giving "12|0".
  const uint32_t second = notesInstall() ? 0 : readU32(static_cast<const uint8_t*>(v) + 4);
  std::snprintf(*out, kIdTextSize, "%lu|%lu", static_cast<unsigned long>(first), static_cast<unsigned long>(second));
  return S_OK;
}

// rec 0 means the current record_; a null result means the field could not be read.
const org::OrgDateTime* VerdelApi::dateTimeField(uint32_t id, int32_t rec) const {
  const void* v = api_->fieldRead(rec ? rec : record_, id);
  return static_cast<const org::OrgDateTime*>(v);
}

HRESULT VerdelApi::unsetOrMissing(int32_t line, uint32_t id) {
  // Organizer stores a field only once it has been given a value: a record made without one (by another
  // program, or an older version of the file) has no value there, which reads as empty, never as a failure.
  if (api_->lastError() == org::kErrNotFound) return S_OK;
  // Any read error other than kErrNotFound is reported as missing.
  return missing(line, id);
}

// nullopt tells an unreadable field apart from one holding empty text, as alarmStep needs.
std::optional<std::string> VerdelApi::textField(uint32_t id, int32_t rec) const {
  const void* v = api_->fieldRead(rec ? rec : record_, id);
  if (v == nullptr) return std::nullopt;
  return fieldText(static_cast<const char*>(v), 1u << 20);
}

// Turns the current record's stored bytes for fields_[at] into text by the field's type code. An
// unset field gives empty text with S_OK, and a type code not listed below also leaves the text
// empty.
HRESULT VerdelApi::fieldValueText(size_t at, int32_t dataType, std::string& text) {
  const FieldEntry& f = fields_[at];
  if (record_ == 0) return missing(__LINE__, f.id);
  const void* v = api_->fieldRead(record_, f.id);
  if (v == nullptr) return unsetOrMissing(__LINE__, f.id);
  const auto* b = static_cast<const uint8_t*>(v);
  char buffer[64];
  switch (f.type) {
    // The byte is unsigned, so values print as 0 to 255.
    case org::kTypeByte: std::snprintf(buffer, sizeof buffer, "%d", b[0]); text = buffer; break;
    case org::kTypeU16: std::snprintf(buffer, sizeof buffer, "%u", readU16(v)); text = buffer; break;
    case org::kTypeU32:
      std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(readU32(v)));
      text = buffer;
      break;
    case org::kTypeI32:
      // These are the same four bytes as kTypeU32, read as signed, so 4294967295 prints as -1.
      std::snprintf(buffer, sizeof buffer, "%i", static_cast<int>(static_cast<int32_t>(readU32(v))));
      text = buffer;
      break;
    case org::kTypeText:
      text = fieldText(static_cast<const char*>(v), 1u << 20);
      if (text.empty() && sectionCode_ == kPlanner && f.id == 8) {
        // An unnamed planner row reads as the name of its category.
        const void* index = api_->fieldRead(record_, 16);
        if (index != nullptr) {
          const uint16_t i = readU16(index);
          // The category index must be below 15 and inside planner_, or the text stays empty.
          if (i < 15 && i < planner_.size()) text = planner_[i];
        }
      }
      break;
    case org::kTypeList: {
      const int32_t length = api_->listLength(v);
      const char* p = static_cast<const char*>(v);
      // Items are NUL-terminated within listLength bytes, and an empty item ends the list, so
      // "a\0b\0\0" reads as "a, b".
      for (int32_t i = 0; i < length;) {
        const size_t n = ::strnlen(p + i, static_cast<size_t>(length - i));
        if (n == 0) break;
        if (!text.empty()) text += ", ";
        text.append(p + i, n);
        i += static_cast<int32_t>(n) + 1;
      }
      break;
    }
    case org::kTypeDateTime: {
      const auto* dt = static_cast<const org::OrgDateTime*>(v);
      // at is the field's index in fields_, not its library id.
      if (sectionCode_ == kToDo && at == 16) {
        const void* state = api_->fieldRead(record_, 17);
        if (state == nullptr || readU32(state) != 4) break;  // no completion date unless completed
      }
      // dataType picks the part: 'D' gives a date for years after 1801 and 'T' gives the hour and
      // minute. Any other type leaves the text empty.
      if (dataType == 'D') {
        if (dt->wYear > 1801) text = dateText(*dt);
      } else if (dataType == 'T') {
        text = timeText(dt->bHour, dt->bMinute);
      }
      break;
    }
    case org::kTypeNote: {
      const int32_t length = api_->noteLength(record_, f.id);
      // An empty note gives empty text and is not logged.
      if (length <= 0) break;
      std::string_view note(static_cast<const char*>(v), static_cast<size_t>(length));
      while (!note.empty() && note.front() == ' ') note.remove_prefix(1);
      // Leading spaces are skipped first, so an RTF note that starts with spaces is still
      // recognised by its '{'.
      if (!note.empty() && note.front() == '{') {
        // The output buffer is at least kOutputBufferSize and always three bytes longer than the
        // note. Only read.length bytes of it are kept.
        std::vector<char> out(std::max(kOutputBufferSize, note.size() + 3));
        // RTF reading errors go to the log under the RTF source's name; with no log the callback
        // returns E_FAIL.
        const internal::RtfRead read = internal::rtfToText(note, out.data(), out.size(),
            [this](int32_t line, int32_t id, HRESULT code) {
              return log_ ? log_->LogErrorCode(internal::kRtfSourceFile, line, id, code) : E_FAIL;
            });
        text.assign(out.data(), read.length);
      } else {
        text = note;
      }
      if (verbosity_ > 50) logNote("RTF from Lotus to Fero", text);
      break;
    }
    case org::kTypeParts:
      // The first three bytes are joined by colons, so 1, 2, 3 give "1:2:3".
      std::snprintf(buffer, sizeof buffer, "%u:%u:%u", b[0], b[1], b[2]);
      text = buffer;
      break;
    default: break;
  }
  return S_OK;
}

// Writes the text to the log in pieces of about 70 escaped characters. The caption and length go
// only before the first piece, and a closing quote goes after the last.
void VerdelApi::logNote(const char* caption, std::string_view text) {
  if (!log_) return;
  std::string line = std::string(caption) + ", strlen=" + std::to_string(text.size()) + " \"";
  std::string escaped;
  for (const unsigned char c : text) {
    char hex[4];
    // Printable ASCII stays as it is, and any other byte becomes a backslash and two hex digits,
    // so "one\r\ntwo" logs as one\0d\0atwo with strlen=8.
    if (c >= ' ' && c <= '~') {
      escaped += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\%02x", c);
      escaped += hex;
    }
    // Once 70 or more escaped characters have gathered they are written and both buffers restart,
    // so later pieces carry no caption.
    if (escaped.size() >= 70) {
      log_->LogErrorText(kSourceFile, __LINE__, (line + escaped).c_str(), 0, S_OK);
      line.clear();
      escaped.clear();
    }
  }
  // The last piece, which may be empty, always ends with the closing quote.
  log_->LogErrorText(kSourceFile, __LINE__, (line + escaped + "\"").c_str(), 0, S_OK);
}

}  // namespace organizer::internal
