// File: organizer/api/verdel_write.cpp
// VerdelApi's writing: each PutField kept as a typed pending value (corrected first, a note turned into RTF),
// the repeats the Anniversary and the Planner can hold, and EndWriteRecord: a To Do's dates and state settled,
// the section's create block filled from the pending values for a new or replacing record, the rest written in
// place (verdel_record_update.cpp), the replaced record deleted only once its successor is whole, and the new
// key handed back. DeleteRecord of a key no longer found succeeds.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "organizer/api/internal/field_bytes.h"
#include "organizer/api/internal/rtf.h"
#include "organizer/api/internal/verdel_api_object.h"

namespace organizer::internal {

using connectors::Answer;

namespace {

struct RepeatValues {
  int32_t frequency = 1, type = 0, days = 1, start = 0, end = 0, exclusions = 0;
};

RepeatValues repeatValues(IRepeat* repeat) {
  RepeatValues r;
  repeat->GetFrequency(&r.frequency);
  repeat->GetRepeatType(&r.type);
  repeat->GetNumDaysToRepeat(&r.days);
  repeat->GetStartDate(&r.start);
  repeat->GetEndDate(&r.end);
  int32_t* dates = nullptr;
  if (repeat->GetExclusionDates(&r.exclusions, &dates) != S_OK) r.exclusions = 0;
  return r;
}

}  // namespace

Answer VerdelApi::doBeginWriteRecord(int32_t status, char*, char*) {
  if (status == 8 || status == 9) return report(__LINE__, 7, 7);
  resetRecordValues();
  pending_.clear();
  importStatus_ = status;
  if (recordType_ == 4) todoState_ = 1;
  return S_OK;
}

Answer VerdelApi::doPutField(char* label, int32_t dataType, char* data) {
  if (label == nullptr) return E_POINTER;
  const std::string name = fieldText(label, 4096);
  std::string value = data ? fieldText(data, 1u << 20) : std::string();
  const int32_t at = lookup(name);
  if (at < 0) return reportText(__LINE__, name, kMsgUnknownLabel, static_cast<HRESULT>(kMsgUnknownLabel));
  checkValue(name, value);
  if (at >= 1000) return putSynthetic(at, value);
  return putSectionField(fields_[static_cast<size_t>(at)], dataType, value);
}

Answer VerdelApi::doEndWriteRecord(int32_t status, int32_t size, char* keyText, char* recordIdText) {
  importStatus_ = status;
  // oldKey_ is zeroed first, so a new record (status 3) or an empty key text leaves no old key to
  // modify or delete. Only other statuses with a non-empty key read one.
  oldKey_[0] = oldKey_[1] = 0;
  if (status != 3 && keyText != nullptr && keyText[0] != '\0') readKey(keyText, oldKey_);
  // recordIdText is parsed as decimal, and a null text gives 0.
  recordId_ = recordIdText ? static_cast<uint32_t>(std::strtoul(recordIdText, nullptr, 10)) : 0;
  HRESULT hr = S_OK;
  // Only these sections write. Any other section ends the record with S_OK and nothing written.
  switch (sectionCode_) {
    case kCalendar: case kPlanner: case kToDo: case kAddress: case kNotepadOld: case kNotepad:
    case kAnniversary: case kCalls:
      hr = writeRecord(status, size, keyText);
      break;
    default: break;
  }
  // The pending list is cleared on success and failure alike, so a failed record leaves no values
  // behind for the next one.
  pending_.clear();
  return hr;
}

Answer VerdelApi::doDeleteRecord(char* keyText) {
  uint32_t key[2] = {0, 0};
  if (keyText) readKey(keyText, key);
  // Whatever deleteByKey answers is passed on, including S_OK for a key that no record has.
  return deleteByKey(key);
}

Answer VerdelApi::doPutRepeatInfo(IRepeat* repeat) {
  if (repeat == nullptr) return E_POINTER;
  const RepeatValues r = repeatValues(repeat);
  // A frequency above 1 or any exclusion is refused for every section, the same first test
  // doCanPutRepeat makes.
  if (r.frequency > 1 || r.exclusions > 0) return report(__LINE__, 1, 1);
  if (sectionCode_ == kAnniversary) {
    // In the Anniversary only type 5 is taken. Any other type is ignored with S_OK and nothing
    // queued, and a repeat of more than one day is refused.
    if (r.type != 5) return S_OK;
    if (r.days >= 2) return report(__LINE__, 1, 1);
    CV_Date start(r.start);
    if (!start.IsValid()) return report(__LINE__, 1, 1);
    // The start date becomes both start and end, the yearly flag (field 16) is set to 1, and the
    // month and day are queued under 1011 and 1012, the ids that createRecord's Anniversary block
    // reads.
    addDate("StartDateTime", 6, start);
    addDate("EndDateTime", 7, start);
    addPending("Repeated Yearly", 16, 3, u32Bytes(1));
    addPending("ANNIV_MONTH", 1011, 1, std::string(1, static_cast<char>(start.GetMonth())));
    addPending("ANNIV_DAY", 1012, 1, std::string(1, static_cast<char>(start.GetDay())));
    return S_OK;
  }
  // Only the Planner holds a span of days; no other section changes kind for a repeat.
  if (sectionCode_ != kPlanner) return report(__LINE__, 1, 1);
  if (r.type == 0) {
    // Type 0 is a span of days from the start. With start 10 March and 3 days the end is 10 + 3 -
    // 1 = 12 March; a day count below 1 is taken as 1, giving a one-day span.
    CV_Date start(r.start), end(r.start + std::max(r.days, 1) - 1);
    if (!start.IsValid() || !end.IsValid()) return report(__LINE__, 1, 1);
    addDate("StartDateTime", 6, start);
    addDate("EndDateTime", 7, end);
  } else if (r.type == 1) {
    CV_Date start(r.start), end(r.end);
    // Type 1 needs a one-day repeat and a positive end date, and uses the repeat's own end date as
    // the end.
    if (r.days != 1 || r.end <= 0 || !start.IsValid() || !end.IsValid()) return report(__LINE__, 1, 1);
    addDate("StartDateTime", 6, start);
    addDate("EndDateTime", 7, end);
  }
  // Any other Planner repeat type reaches here with nothing queued.
  return S_OK;
}

// Answers whether the repeat would be taken, without queuing anything; *can is written on every
// call with non-null pointers. The Anniversary takes type 5 of exactly one day; the Planner takes
// type 0 with any day count, or type 1 with one day and an end above 0; every other section
// answers 0.
Answer VerdelApi::doCanPutRepeat(IRepeat* repeat, char* can) {
  if (repeat == nullptr || can == nullptr) return E_POINTER;
  const RepeatValues r = repeatValues(repeat);
  bool ok = false;
  if (r.frequency <= 1 && r.exclusions == 0) {
    if (sectionCode_ == kAnniversary) ok = r.type == 5 && r.days == 1;
    else if (sectionCode_ == kPlanner) ok = r.type == 0 || (r.type == 1 && r.days == 1 && r.end > 0);
  }
  *can = ok ? 1 : 0;
  return S_OK;
}

// Marks the To Do start (index 6) or due date (index 7) as a single date. putSectionField reads
// these marks when one of the two dates arrives emptied (-2) and then empties the other as well.
// An unknown label fails as in PutField, and any other known label changes nothing.
Answer VerdelApi::doValidateSingleTodoDate(unsigned char* label) {
  const std::string text = label ? fieldText(reinterpret_cast<const char*>(label), 4096) : std::string();
  const int32_t at = lookup(text);
  if (at < 0) return reportText(__LINE__, text, kMsgUnknownLabel, static_cast<HRESULT>(kMsgUnknownLabel));
  if (at == 6) singleStart_ = true;
  if (at == 7) singleDue_ = true;
  return S_OK;
}

// Values are appended in arrival order. newest and createRecord's member search from the back, so
// this order decides which of several values for one id wins.
void VerdelApi::addPending(std::string label, uint32_t id, uint32_t type, std::string bytes) {
  pending_.push_back(Pending{std::move(label), id, type, std::move(bytes), false});
}

// Dates go in as kPendingDate, a type apart from kTypeDateTime, so createRecord can tell them from
// the To Do dates that normaliseToDo queues.
void VerdelApi::addDate(std::string label, uint32_t id, CV_Date& d) { addPending(std::move(label), id, kPendingDate, dtBytes(dateValue(d))); }

// Corrects out-of-range values before they are stored. A Planner Row outside 1 to 8, or one that
// is not a number, becomes "1". A KeyID outside 0 to 14 becomes "2". A To Do priority outside 0 to
// 3 becomes "2", while an empty one stays empty. Any other label passes unchanged.
void VerdelApi::checkValue(const std::string& label, std::string& value) {
  long n = 0;
  if (sectionCode_ == kPlanner && label == "Row") {
    if (!isNumber(value, n) || n < 1 || n > 8) value = "1";
  } else if (sectionCode_ == kPlanner && label == "KeyID") {
    if (!isNumber(value, n) || n < 0 || n > 14) value = "2";
  } else if (sectionCode_ == kToDo && label == "OrgPriority") {
    if (!value.empty() && (!isNumber(value, n) || n < 0 || n > 3)) value = "2";
  } else if (sectionCode_ == kCalendar && label == "ItemDuration" && isNumber(value, n)) {
    char buffer[32];
    // A Calendar duration is rounded down to a multiple of five and padded to width four: 57 gives
    // 57 / 5 * 5 = 55, written as "  55". A value that is not a number is left as it is.
    std::snprintf(buffer, sizeof buffer, "%4ld", n / 5 * 5);
    value = buffer;
  }
}

// Turns the value into the bytes of the field's type and queues them. The numeric cases keep only
// the low bytes, so a byte field given 300 stores 44. Texts and lists get a closing NUL, and a
// list starting with a comma is stored empty. A date-time field goes on to the date and time
// handling below; any type not listed is accepted and dropped.
HRESULT VerdelApi::putSectionField(const FieldEntry& f, int32_t dataType, const std::string& value) {
  long n = 0;
  switch (f.type) {
    case org::kTypeByte:
      isNumber(value, n);
      addPending(f.label, f.id, f.type, std::string(1, static_cast<char>(n)));
      return S_OK;
    case org::kTypeU16:
      isNumber(value, n);
      addPending(f.label, f.id, f.type, u16Bytes(static_cast<uint16_t>(n)));
      return S_OK;
    case org::kTypeU32:
      addPending(f.label, f.id, f.type, u32Bytes(static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10))));
      return S_OK;
    case org::kTypeI32:
      isNumber(value, n);
      addPending(f.label, f.id, f.type, u32Bytes(static_cast<uint32_t>(static_cast<int32_t>(n))));
      return S_OK;
    case org::kTypeText:
      addPending(f.label, f.id, f.type, value + '\0');
      return S_OK;
    case org::kTypeList:
      addPending(f.label, f.id, f.type, (!value.empty() && value[0] == ',' ? std::string() : value) + '\0');
      return S_OK;
    // A note is converted to RTF with pieces loaded from resources, so a failed resource load
    // fails the field.
    case org::kTypeNote: {
      internal::RtfPieces pieces;
      const HRESULT hr = rtfPieces(pieces);
      if (hr != S_OK) return hr;
      const std::string rtf = internal::textToRtf(value, pieces);
      // Above verbosity 50 the produced RTF is also logged.
      if (verbosity_ > 50) logNote("RTF from Fero to Lotus", rtf);
      addPending(f.label, f.id, f.type, rtf + '\0');
      return S_OK;
    }
    case org::kTypeParts:
      addPending(f.label, f.id, f.type, u32Bytes(internal::partsValue(value)));
      return S_OK;
    case org::kTypeDateTime:
      break;
    default:
      return S_OK;
  }
  // A time is kept with hour and minute only, as kPendingTime, which createRecord's default lookup
  // skips. Seconds 52200 give hour 52200 / 3600 = 14 and minute 52200 / 60 % 60 = 30. A negative
  // result from secondsOfText drops the value.
  if (dataType == 'T') {
    const int32_t seconds = secondsOfText(value);
    if (seconds < 0) return S_OK;
    org::OrgDateTime t{};
    t.bHour = static_cast<uint8_t>(seconds / 3600);
    t.bMinute = static_cast<uint8_t>(seconds / 60 % 60);
    addPending(f.label, f.id, kPendingTime, dtBytes(t));
    return S_OK;
  }
  // Any data type other than 'T' or 'D' leaves a date-time field unset.
  if (dataType != 'D') return S_OK;
  const int32_t day = dayOfText(value);
  // To Do start and due dates are not queued here; they are kept as day numbers for normaliseToDo.
  // A day of -3 leaves them untouched. A day of -2, an emptied date, also empties the other date
  // when that one was marked through ValidateSingleTodoDate.
  if (sectionCode_ == kToDo && (f.id == 6 || f.id == 7)) {
    if (day == -3) return S_OK;
    if (f.id == 6) {
      todoStartDay_ = day;
      if (day == -2 && singleDue_) todoDueDay_ = -2;
    } else {
      todoDueDay_ = day;
      if (day == -2 && singleStart_) todoStartDay_ = -2;
    }
    return S_OK;
  }
  // In other sections a negative day queues nothing. An Anniversary start also sets the end and
  // the month and day ids, the same values a yearly repeat queues.
  if (day < 0) return S_OK;
  CV_Date d(day);
  addDate(f.label, f.id, d);
  if (sectionCode_ == kAnniversary && f.id == 6) {
    addDate(f.label, 7, d);
    addPending("ANNIV_MONTH", 1011, 1, std::string(1, static_cast<char>(d.GetMonth())));
    addPending("ANNIV_DAY", 1012, 1, std::string(1, static_cast<char>(d.GetDay())));
  }
  return S_OK;
}

// Loads the RTF header (RCDATA 112) and the paragraph, close and tab strings (113 to 115) from the
// module's own resources on every call. If any one of them is missing, it is reported as
// kMsgMemory.
HRESULT VerdelApi::rtfPieces(internal::RtfPieces& pieces) {
  auto resources = ownResources();
  auto head = resources.data(platform::res::Kind::kRcdata, 112);
  auto par = resources.string(113);
  auto close = resources.string(114);
  auto tab = resources.string(115);
  if (!head || !par || !close || !tab) return report(__LINE__, kMsgMemory, kMsgMemory);
  pieces.head.assign(reinterpret_cast<const char*>(head->data()), head->size());
  pieces.paragraph = *par;
  pieces.close = *close;
  pieces.tab = *tab;
  return S_OK;
}

// Finds text among the Planner category names, ignoring letter case. Lengths must match, empty
// names never match, and the first match wins, so "tRAINING" matches a name with the same letters
// in any case. If nothing matches, fallback is returned.
int32_t VerdelApi::categoryIndex(const std::string& text, int32_t fallback) const {
  for (size_t i = 0; i < planner_.size(); ++i) {
    const std::string& name = planner_[i];
    if (!name.empty() && name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); }))
      return static_cast<int32_t>(i);
  }
  return fallback;
}

// Searches from the back for the latest value of id not yet consumed; a type of 0 accepts any
// type.
Pending* VerdelApi::newest(uint32_t id, uint32_t type) {
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
    if (it->id == id && !it->consumed && (type == 0 || it->type == type)) return &*it;
  return nullptr;
}

// Fails before anything is written if no library or section is open. To Do dates and state are
// settled first, so both the create block and the update see them.
HRESULT VerdelApi::writeRecord(int32_t status, int32_t size, char* keyText) {
  if (api_ == nullptr || section_ == 0) return report(__LINE__, kMsgCreateFailed, kMsgCreateFailed);
  if (sectionCode_ == kToDo) {
    const HRESULT hr = normaliseToDo(status);
    if (hr != S_OK) return hr;
  }
  // On a Planner modify, the start doubles as the end when no end was given. A subject matching a
  // category sets KeyID when none was given. On a create, createRecord does both itself.
  if (sectionCode_ == kPlanner && status == 4) {
    if (Pending* start = newest(6, kPendingDate); start && !newest(7)) addPending("EndDateTime", 7, kPendingDate, start->bytes);
    if (Pending* text = newest(8); text && !newest(16)) {
      const int32_t index = categoryIndex(text->bytes.c_str(), -1);
      if (index >= 0) addPending("KeyID", 16, org::kTypeU16, u16Bytes(static_cast<uint16_t>(index)));
    }
  }
  const bool notepad = sectionCode_ == kNotepad || sectionCode_ == kNotepadOld;
  // Statuses 0 and 3 create a record, and a Notepad page is also created on status 4. Status 0 and
  // the Notepad's status 4 then delete the old record.
  const bool creates = status == 0 || status == 3 || (notepad && status == 4);
  uint32_t key[2] = {oldKey_[0], oldKey_[1]};
  bool created = false;
  if (creates) {
    uint32_t fresh[2] = {0, 0};
    const HRESULT hr = createRecord(status, fresh);
    if (hr != S_OK) return hr;
    key[0] = fresh[0];
    key[1] = fresh[1];
    created = true;
  }
  // The remaining fields are written into the record in place, into the new key after a create. A
  // Notepad page is complete from its create block and is never updated. An Address is updated
  // only on status 4 or after a create.
  bool update = true;
  if (notepad) update = false;
  else if (sectionCode_ == kAddress) update = status == 4 || created;
  if (update) {
    const HRESULT hr = updateRecord(status, key);
    if (hr != S_OK) return hr;
  }
  if (created) {
    // The old record goes only once its replacement is fully written.
    if ((status == 0 || (notepad && status == 4)) && (oldKey_[0] != 0 || oldKey_[1] != 0)) {
      const HRESULT hr = deleteByKey(oldKey_);
      if (hr != S_OK) return hr;
    }
    keyPair_[0] = key[0];
    keyPair_[1] = key[1];
    char text[32];
    // The key text is first|second, with second written as 0 when notesInstall() holds: keys 12
    // and 34 give "12|34".
    std::snprintf(text, sizeof text, "%lu|%lu", static_cast<unsigned long>(key[0]),
                  static_cast<unsigned long>(notesInstall() ? 0 : key[1]));
    // need counts the closing NUL, so "12|34" needs 6 bytes. A size of 4 then fails and leaves
    // keyText as it was, while the created record stays in the file.
    const size_t need = std::strlen(text) + 1;
    if (keyText == nullptr || size < 0 || static_cast<size_t>(size) < need)
      return reportText(__LINE__, "EndWriteRecord: the new key " + std::string(text) + " needs " + std::to_string(need) +
                                      " bytes, the buffer holds " + std::to_string(size),
                        kMsgMemory, static_cast<HRESULT>(0x80040FA3));
    std::memcpy(keyText, text, need);
  }
  return S_OK;
}

// Settles a To Do's dates and state from the day numbers that putSectionField kept: -1 means not
// given, -2 means no date, and 0 or more is a day. Both dates are queued as kTypeDateTime and the
// state as kTypeU32, after any earlier values for those ids.
HRESULT VerdelApi::normaliseToDo(int32_t status) {
  int32_t s = todoStartDay_, u = todoDueDay_;
  const bool given = s != -1 || u != -1;
  if (given) {
    // When only the due date is given and a key is known, the start comes from the stored record,
    // and a year before 1801 counts as no date. Without a stored start, the due date serves.
    if (s == -1) {
      s = u;
      if (oldKey_[0] != 0 || oldKey_[1] != 0) {
        const std::string k = keyBytes(oldKey_);
        const int32_t rec = api_->recordFind(section_, k.data());
        if (rec != 0) {
          if (const org::OrgDateTime* start = dateTimeField(6, rec))
            s = start->wYear < 1801 ? -2 : dayNumber(*start);
          api_->recordRelease(rec);
        }
      }
    }
    // A missing due date takes the start. A due day pulls a missing or later start back to it:
    // start 5 March with due 3 March gives both 3 March. An emptied due date takes a start day
    // instead, so a day never pairs with no date.
    if (u == -1) u = s;
    if (u != -2) {
      if (s == -2 || u < s) s = u;
    } else if (s != -2) {
      u = s;
    }
  } else if (status == 0 || status == 3) {
    // With neither date given, a new or replacing record gets no dates at all. A modify queues no
    // dates and keeps those stored.
    s = u = -2;
  }
  if (s != -1 && u != -1) {
    auto value = [](int32_t day) {
      if (day < 0) return dtBytes(org::kNoDate);
      CV_Date d(day);
      return dtBytes(dateValue(d));
    };
    // Negative days are written as kNoDate.
    addPending("EndDateTime", 7, org::kTypeDateTime, value(u));
    addPending("StartDateTime", 6, org::kTypeDateTime, value(s));
  }
  // A state of 4 is kept. Otherwise, with today 4 March, a start of 10 March gives 2, a due date
  // of 1 March gives 0, and anything else, including no dates, gives 1.
  if (todoState_ != 4) {
    CV_Date today;
    const int32_t t = today.GetCurrentDate();
    if (s >= 0 && t < s) todoState_ = 2;
    else if (u >= 0 && u < t) todoState_ = 0;
    else todoState_ = 1;
  }
  addPending("State", 17, org::kTypeU32, u32Bytes(static_cast<uint32_t>(todoState_)));
  return S_OK;
}

// Fills the section's create block, one pointer per member in the order given for that section. It
// then calls create[which] and reads the new key through created. The pointers lead either into
// pending_ or into store; a deque keeps earlier strings in place as new ones are added, so no
// pointer moves before the call.
HRESULT VerdelApi::createRecord(int32_t status, uint32_t key[2]) {
  std::deque<std::string> store;  // the values the block points at
  const uint32_t zero = 0;
  auto hold = [&](std::string bytes) -> const void* { return store.emplace_back(std::move(bytes)).data(); };
  // The value of member id: the oldest pending value of that id (each met value is consumed), or the
  // default; firstMet takes the newest instead.
  auto member = [&](uint32_t id, const void* fallback, bool firstMet = false, uint32_t onlyType = 0) -> const void* {
    const void* chosen = fallback;
    bool found = false;
    // Scanning from the back, each value met overwrites chosen, which is how the oldest ends up
    // chosen when firstMet is off.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (it->id != id || it->consumed) continue;
      if (onlyType != 0 && it->type != onlyType) continue;
      if (onlyType == 0 && (it->type == kPendingTime)) continue;  // a time joins the record's date later
      it->consumed = true;
      if (firstMet && found) continue;
      found = true;
      // A list is converted by listBytes into a held copy; other values are pointed at where they
      // lie.
      chosen = it->type == org::kTypeList ? hold(internal::listBytes(it->bytes.c_str())) : it->bytes.data();
    }
    return chosen;
  };
  // A date prefers kPendingDate values, falls back to kTypeDateTime ones, and then to a held copy
  // of fallback.
  auto date = [&](uint32_t id, const org::OrgDateTime& fallback, bool firstMet) {
    const void* v = member(id, nullptr, firstMet, kPendingDate);
    if (v == nullptr) v = member(id, nullptr, firstMet, org::kTypeDateTime);
    return v ? v : hold(dtBytes(fallback));
  };
  std::vector<const void*> block;
  int32_t which = 0;
  CV_Date today;
  today.SetToCurrentDate();
  switch (sectionCode_) {
    case kCalendar: {
      // A Calendar entry without a start date starts today at 08:00. The start fills both date
      // slots, and the pending end dates are consumed without going into the block.
      org::OrgDateTime start = dateValue(today);
      start.bHour = 8;
      const void* first = date(6, start, false);
      member(7, nullptr);
      block = {first, first, member(8, &zero), member(2, &zero), member(11, &zero), member(12, &zero), member(1, &zero)};
      which = 0;
      break;
    }
    case kToDo: {
      // To Do dates are taken only as kTypeDateTime, and a year before 1801 counts as missing. A
      // missing start stays null, while a missing due date becomes kNoDate.
      auto dated = [&](uint32_t id, bool noDate) -> const void* {
        const void* v = member(id, nullptr, false, org::kTypeDateTime);
        if (v != nullptr && static_cast<const org::OrgDateTime*>(v)->wYear < 1801) v = nullptr;
        return v ? v : noDate ? hold(dtBytes(org::kNoDate)) : nullptr;
      };
      const void* start = dated(6, false);
      const void* due = dated(7, true);
      block = {member(8, &zero), start, due, member(17, &zero), member(2, &zero), member(11, &zero),
               member(12, &zero), member(1, &zero), hold(dtBytes(org::kNoDate)), nullptr};
      which = 1;
      break;
    }
    // The Anniversary takes the newest start. Fields 1011, 1012, 16 and 1 have no default and may
    // be null.
    case kAnniversary:
      block = {member(8, &zero), date(6, org::kNoDate, true), member(1011, nullptr), member(1012, nullptr),
               member(16, nullptr), member(2, &zero), member(11, &zero), member(12, &zero), member(1, nullptr)};
      which = 2;
      break;
    case kCalls: {
      // A call's time is now. From hundredths of a second 5220000, the hour is 5220000 / 360000 =
      // 14, the minute 5220000 / 6000 % 60 = 30 and the second 0. A pending start date replaces
      // only the year, month and day, and all pending start dates are then consumed.
      org::OrgDateTime now = dateValue(today);
      CV_Time clock;
      const int32_t hs = clock.GetTheCurrentTime();
      if (hs >= 0) {
        now.bHour = static_cast<uint8_t>(hs / 360000);
        now.bMinute = static_cast<uint8_t>(hs / 6000 % 60);
        now.bSecond = static_cast<uint8_t>(hs / 100 % 60);
      }
      if (Pending* d = newest(6, kPendingDate)) {
        const org::OrgDateTime given = dtOf(d->bytes);
        now.wYear = given.wYear;
        now.bMonth = given.bMonth;
        now.bDay = given.bDay;
        for (Pending& p : pending_)
          if (p.id == 6 && p.type == kPendingDate) p.consumed = true;
      }
      block = {hold(dtBytes(now)), &zero, member(16, &zero), member(17, &zero), member(18, &zero), member(15, &zero),
               member(8, &zero), member(2, &zero), member(11, &zero), member(12, &zero), member(1, &zero)};
      which = 3;
      break;
    }
    case kAddress: {
      // The Address block holds fields 9, 7 and 8, then 10 to 22, a zero where id 23 would come,
      // then 24 to 37, then 2 and 1: 33 pointers in all.
      for (uint32_t id : {9u, 7u, 8u}) block.push_back(member(id, &zero));
      for (uint32_t id = 10; id <= 22; ++id) block.push_back(member(id, &zero));
      block.push_back(&zero);
      for (uint32_t id = 24; id <= 37; ++id) block.push_back(member(id, &zero));
      block.push_back(member(2, &zero));
      block.push_back(member(1, &zero));
      which = 4;
      break;
    }
    case kNotepad:
    case kNotepadOld: {
      // A modified page is made again from the old page's values and the given ones.
      const void* old[4] = {&zero, &zero, &zero, &zero};
      int32_t oldRec = 0;
      // Status 3 starts from zeros. Otherwise, each of fields 6, 7, 2 and 1 that the old page has
      // is copied into store before the old record is released, so the block never points into a
      // released record. Field 2 is copied as 4 bytes, field 1 by its list length, and the texts
      // up to 1 MiB with a NUL.
      if (status != 3 && (oldKey_[0] != 0 || oldKey_[1] != 0)) {
        const std::string k = keyBytes(oldKey_);
        oldRec = api_->recordFind(section_, k.data());
        const uint32_t ids[4] = {6, 7, 2, 1};
        for (int i = 0; i < 4 && oldRec != 0; ++i)
          if (const void* v = api_->fieldRead(oldRec, ids[i])) {
            if (ids[i] == 1) old[i] = hold(std::string(static_cast<const char*>(v), static_cast<size_t>(api_->listLength(v))));
            else if (ids[i] == 2) old[i] = hold(std::string(static_cast<const char*>(v), 4));
            else old[i] = hold(fieldText(static_cast<const char*>(v), 1u << 20) + '\0');
          }
      }
      // Given values override the old ones member by member.
      block = {member(6, old[0]), member(7, old[1]), member(2, old[2]), member(1, old[3])};
      if (oldRec != 0) api_->recordRelease(oldRec);
      which = 5;
      break;
    }
    case kPlanner: {
      const uint32_t one = 1;
      // Without a KeyID, the category comes from the oldest text value of field 8, falling back to
      // category 2 when nothing matches.
      const void* index = member(16, nullptr);
      if (index == nullptr) {
        const Pending* text = nullptr;
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
          if (it->id == 8 && it->type == org::kTypeText) text = &*it;
        index = hold(u16Bytes(static_cast<uint16_t>(categoryIndex(text ? text->bytes.c_str() : "", 2))));
      }
      const void* start = date(6, org::kNoDate, true);
      // A missing end, or one whose year is kNoDate's, takes the start.
      const void* end = member(7, nullptr, true, kPendingDate);
      if (end == nullptr || static_cast<const org::OrgDateTime*>(end)->wYear == org::kNoDate.wYear) end = start;
      block = {member(8, &zero), member(2, &zero), &one, index, start, end, member(11, &zero), member(12, &zero),
               member(1, &zero)};
      which = 6;
      // The create is called inside this case because one, which the block points at, lives only
      // here.
      const int32_t rec = api_->create[which](session_->hDataFile, section_, block.data());
      return created(rec, key);
    }
    default:
      return S_OK;
  }
  const int32_t rec = api_->create[which](session_->hDataFile, section_, block.data());
  return created(rec, key);
}

// A zero record fails, and for the Anniversary the library's last error becomes the code. A
// Calendar record gets field 16 set to 1. The new key is the two 32-bit words at offsets 0 and 4
// of the unique-id field. The record is released on every path after a non-zero create.
HRESULT VerdelApi::created(int32_t rec, uint32_t key[2]) {
  if (rec == 0) {
    const HRESULT code = sectionCode_ == kAnniversary ? static_cast<HRESULT>(api_->lastError()) : kMsgCreateFailed;
    return report(__LINE__, kMsgCreateFailed, code);
  }
  HRESULT hr = S_OK;
  if (sectionCode_ == kCalendar) {
    const uint32_t one = 1;
    if (api_->fieldWrite(rec, 16, 4, &one) != 1) hr = report(__LINE__, kMsgWriteFailed, api_->lastError());
  }
  const void* v = hr == S_OK ? api_->fieldRead(rec, idOf(org::kUniqIdLabel, org::kUniqIdField)) : nullptr;
  if (hr == S_OK && v == nullptr) hr = missing(__LINE__, org::kUniqIdField);
  if (hr == S_OK) {
    key[0] = readU32(v);
    key[1] = readU32(static_cast<const uint8_t*>(v) + 4);
  }
  api_->recordRelease(rec);
  return hr;
}

// Finds the record by key and deletes it. A key that no record has is reported and still answers
// S_OK, so deleting twice succeeds. A delete that the library does not answer with 1 fails, and
// the record is released either way.
HRESULT VerdelApi::deleteByKey(const uint32_t key[2]) {
  if (api_ == nullptr || section_ == 0) return report(__LINE__, kMsgNotFound, 0);
  const std::string k = keyBytes(key);
  const int32_t rec = api_->recordFind(section_, k.data());
  if (rec == 0) {
    report(__LINE__, kMsgNotFound, 0);
    return S_OK;  // already gone
  }
  HRESULT hr = S_OK;
  if (api_->recordDelete(rec) != 1) hr = report(__LINE__, kMsgDeleteFailed, 1);
  api_->recordRelease(rec);
  return hr;
}

}  // namespace organizer::internal
