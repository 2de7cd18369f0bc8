// CAct3Api, writing half: deletes, adds and updates field by field, the notes and the primary e-mail address
// of a contact, the scheduled-with contact and the default record of an activity, repeat patterns.
#include <string_view>

#include "cvutil/day_numbers.h"
#include "cvutil/session_log.h"
#include "cvutil/text_helpers.h"
#include "platform/base/text.h"
#include "translator/act/act3api.h"
#include "translator/act/act_fields.h"
#include "translator/act/act3api_call.h"

namespace translator::act {

namespace {

// Returned by PutRepeat when the repeat pattern cannot be kept on the server. Nothing is then
// marked pending, so the activity is written without a recurrence.
constexpr int32_t kCannotHold = 4081;
// Returned by PutRepeat when the frequency was lowered to the kind's limit. The recurrence is
// still stored and marked pending, so this is a warning, not a failure.
constexpr int32_t kFrequencyCapped = 4139;

// Turns a date text and a time text into one DATE with seconds at 0. A negative hour or minute is
// raised to 0 and reported through negative, which WriteActivityTimes treats as a timeless start.
// For example, hour -1 and minute 30 give 00:30 and set *negative.
Result<DATE> DateOfTexts(const std::string& date, const std::string& time, bool* negative = nullptr) {
  int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0;
  cvutil::ParseDateText(date.c_str(), month, day, year);
  cvutil::ParseTimeText(time.c_str(), hour, minute);
  if (hour < 0 || minute < 0) {
    if (negative) *negative = true;
    hour = hour < 0 ? 0 : hour;
    minute = minute < 0 ? 0 : minute;
  }
  return platform::automation::dateFromParts({year, month, day, hour, minute, 0});
}

// The day number is formatted into the stack buffer and copied into the returned std::string while
// buf is still alive.
std::string TodayText() {
  char buf[cvutil::kDateTextSize];
  return cvutil::DayNumberToText(cvutil::TodayDayNumber(), buf);
}

// Exact, case-sensitive match against the comma-separated pieces of kTitleWords. For a list "A,B"
// and the word "B", piece "A" fails, the prefix up to the comma is removed, and the last piece "B"
// (no comma left) matches.
bool IsTitleWord(std::string_view word) {
  std::string_view titles = kTitleWords;
  while (!titles.empty()) {
    const size_t comma = titles.find(',');
    if (titles.substr(0, comma) == word) return true;
    if (comma == std::string_view::npos) break;
    titles.remove_prefix(comma + 1);
  }
  return false;
}

// The day bits of a run of days from a weekday (1 Sunday .. 7 Saturday), wrapping past Saturday.
int32_t RunDayBits(int32_t weekday, int32_t days) {
  // A weekday outside 1..7, or a run of seven days or more, covers the whole week: all seven bits,
  // 0x7F.
  if (weekday < 1 || weekday > 7 || days >= 7) return 0x7F;
  int32_t bits = 0;
  // A run of under one day still sets its starting day. Example: weekday 6 (Friday), 3 days sets
  // bits 5, 6 and 0 (wrapped to Sunday), giving 0x61.
  for (int32_t k = 0; k < (days < 1 ? 1 : days); ++k) bits |= 1 << ((weekday - 1 + k) % 7);
  return bits;
}

}  // namespace


// Looks up, once per object, the record id of the logged-in user's own contact so DeleteRecord can
// refuse to delete it. The result is cached through ownRecordLoaded_ and ownRecordId_. The user
// list is searched by name and the record id is taken from the matching entry.
int32_t CAct3Api::LoadOwnRecordId() {
  if (ownRecordLoaded_) return 0;
  auto user = db_.CurrentUser();
  if (!user) return Broken(__LINE__, user.error(), kReadFailed);
  // A database that needs no login has no logged-in user, and so no own contact to keep: every contact may go.
  if (const int32_t f = ServerFailure(db_); f == 3) {
    ownRecordLoaded_ = true;
    return 0;
  } else if (f != 0) {
    return cvutil::ReportError(kSource, __LINE__, f, kReadFailed);
  }
  auto count = users_.Count();
  if (!count) return Broken(__LINE__, count.error(), kReadFailed);
  // Marked loaded before the search, so a user with no matching entry is not searched for again on
  // the next delete.
  ownRecordLoaded_ = true;
  // User entries are numbered from 1 through the count, inclusive.
  for (int16_t i = 1; i <= *count; ++i) {
    auto name = users_.UserAt(i);
    if (!name) return Broken(__LINE__, name.error(), kReadFailed);
    if (*name == *user) {
      auto id = users_.UserRecordId(i);
      if (!id) return Broken(__LINE__, id.error(), kReadFailed);
      ownRecordId_ = *id;
      return 0;
    }
  }
  return 0;  // the user has no contact of their own
}

// Deletes the record with the given uid for contacts (kind 3) and activity kinds; any other kind
// is reported as a write failure. GotoRecord runs first, so an unknown uid fails with its error
// before the own-record check.
int32_t CAct3Api::DeleteRecord(const char* uid) {
  const std::string id = uid ? uid : "";
  if (kind_ == 3) {
    if (const int32_t r = LoadOwnRecordId(); r != 0) return r;
    if (const int32_t r = GotoRecord(id.c_str()); r != 0) return r;
    // The user's own contact cannot be deleted; 4156 is returned without touching the server.
    if (id == ownRecordId_) return 4156;
    ACT_CALL(contacts_, contacts_.DeleteContact(), kWriteFailed, false);
    return 0;
  }
  if (IsActivityKind()) {
    if (const int32_t r = GotoRecord(id.c_str()); r != 0) return r;
    ACT_CALL(activities_, activities_.DeleteActivity(), kWriteFailed, true);
    return 0;
  }
  return cvutil::ReportError(kSource, __LINE__, kind_, kWriteFailed);
}

// Starts a server add and resets the per-record state. recordLoaded_ is cleared so the first
// WriteField runs FirstWrite, which for a new record neither starts an edit nor reads old values.
// For an activity, the type field 25 is written at once from the kind, through PutActivity so it
// is also recorded for the journal.
int32_t CAct3Api::BeginAdd() {
  recordLoaded_ = false;
  if (IsActivityKind()) {
    newActivity_ = true;
    contactGiven_ = false;
    relatedLoaded_ = false;
    relatedName_.clear();
    relatedCompany_.clear();
    scheduledWith_.clear();
    recurrencePending_ = false;
    exclusions_.clear();
    newActivityFields_.clear();
    ACT_CALL(activities_, activities_.AddActivity(), kWriteFailed, false);
    return PutActivity(25, Variant(ActivityTypeOfKind(kind_)));
  }
  if (kind_ == 3) {
    newContact_ = true;
    // newFields_ collects every field of the new contact; CommitNewContact reads the name and
    // company from it and replays it onto a held record.
    newFields_.clear();
    ACT_CALL(contacts_, contacts_.AddContact(), kWriteFailed, false);
    return 0;
  }
  return cvutil::ReportError(kSource, __LINE__, kind_, kWriteFailed);
}

// While an activity is being added, each field is also recorded in newActivityFields_.
// CommitNewActivity uses them for its journal key and to replay them onto a record an interrupted
// run left. The field is recorded before the server call, so it is recorded even if the call
// fails.
int32_t CAct3Api::PutActivity(int16_t id, Variant value) {
  if (newActivity_) newActivityFields_.emplace_back(id, value);
  ACT_CALL(activities_, activities_.PutField(id, value), kWriteFailed, false);
  return 0;
}

// Same recording rule as PutActivity, for contacts. A server failure of -98 is reported as 4187
// with the field id, so the caller learns which field was refused; any other failure is reported
// as a write failure.
int32_t CAct3Api::PutContact(int16_t id, const std::string& value) {
  if (newContact_) newFields_.emplace_back(id, value);
  Variant v(value);
  auto r = contacts_.PutField(id, v);
  if (!r) return Broken(__LINE__, r.error(), kWriteFailed);
  const int32_t f = ServerFailure(contacts_);
  if (f == -98) return cvutil::ReportError(kSource, __LINE__, id, 4187);
  if (f != 0) return cvutil::ReportError(kSource, __LINE__, f, kWriteFailed);
  return 0;
}

// Runs on the first WriteField of each record and clears every value cached from the previous
// record. For an existing activity, it switches off the timeless flag and starts an edit.
// PutRepeat must therefore come after the first WriteField: done earlier, its recurrence and the
// end date it sets would be wiped here.
int32_t CAct3Api::FirstWrite() {
  recordLoaded_ = true;
  if (IsActivityKind()) {
    startDate_.clear();
    startTime_.clear();
    endDate_.clear();
    endTime_.clear();
    alarmDate_.clear();
    alarmTime_.clear();
    alarmStatus_ = 0;
    completed_ = false;
    priorityWritten_ = false;
    if (!newActivity_) {
      ACT_CALL(activities_, activities_.SetTimeless(false), kWriteFailed, false);
      ACT_CALL(activities_, activities_.EditActivity(), kWriteFailed, false);
      // Only for an update: on an add, BeginAdd has already reset these.
      recurrencePending_ = false;
      exclusions_.clear();
    }
    return 0;
  }
  notesText_.clear();
  emailText_.clear();
  notesPending_ = emailPending_ = false;
  newFirst_.clear();
  newLast_.clear();
  fullName_.clear();
  oldFullName_.clear();
  oldFirst_.clear();
  oldLast_.clear();
  firstWritten_ = lastWritten_ = nameWritten_ = false;
  if (!newContact_) {
    // The old name parts are read before the edit starts so RebuildContactName can tell which
    // parts changed. A 4186 from ContactText is passed on as a plain read failure.
    if (const int32_t r = ContactText(78, oldFirst_); r != 0) return r == 4186 ? kReadFailed : r;
    if (const int32_t r = ContactText(79, oldLast_); r != 0) return r == 4186 ? kReadFailed : r;
    if (const int32_t r = ContactText(26, fullName_); r != 0) return r == 4186 ? kReadFailed : r;
    oldFullName_ = fullName_;
    ACT_CALL(contacts_, contacts_.EditContact(), kWriteFailed, false);
  }
  return 0;
}

// Writes one named field of the current record. Some fields go straight to the server through
// PutActivity or PutContact; others are only cached and are written at commit, because they depend
// on other fields or need the committed record's uid.
int32_t CAct3Api::WriteField(const char* name, const char* value) {
  const std::string field = name ? name : "";
  const std::string text = value ? value : "";
  if (!IsActivityKind() && kind_ != 3) return cvutil::ReportError(kSource, __LINE__, kind_, kWriteFailed);
  if (!recordLoaded_) {
    if (const int32_t r = FirstWrite(); r != 0) return r;
  }
  const int32_t id = FieldIdOf(field);
  // An unknown field name is reported as 3104 with the name as text.
  if (id == kUnknownFieldName) return cvutil::ReportErrorS(kSource, __LINE__, field.c_str(), 3104);
  if (IsActivityKind()) {
    // Dates, times, the related contact and company, the alarm and the completed flag are only
    // kept here. WriteActivityTimes, FindScheduledContact and FinishActivityWrite use them at
    // commit.
    if (field == "StartDate") startDate_ = text;
    else if (field == "StartTime") startTime_ = text;
    else if (field == "EndDate") endDate_ = text;
    else if (field == "EndTime") endTime_ = text;
    else if (field == "RelatedContact") relatedName_ = text;
    else if (field == "RelatedCompany") relatedCompany_ = text;
    else if (field == "AlarmTime") alarmTime_ = text;
    else if (field == "AlarmDate") alarmDate_ = text;
    else if (field == "Completed") completed_ = !(text.empty() || text[0] == '0');
    else if (id == 40) {
      // A non-empty scheduled-with id makes CommitNew use it as given and skip the related-contact
      // lookup.
      scheduledWith_ = text;
      if (!text.empty()) contactGiven_ = true;
    } else if (id == 5) {
      return PutActivity(5, Variant(EncodePublicPrivate(text)));
    } else if (id == 26) {
      // priorityWritten_ stops CommitNew from writing the default priority "2". Each priority also
      // sets colour field 34 from colors_, chosen by PriorityColorIndex.
      priorityWritten_ = true;
      if (const int32_t r = PutActivity(26, Variant(text)); r != 0) return r;
      return PutActivity(34, Variant(std::to_string(colors_[PriorityColorIndex(text)])));
    } else if (id == 27 && ((kind_ == 0 && settings_.calendarWriteContact) ||
                            ((kind_ == 4 || kind_ == 7) && settings_.todoWriteContact))) {
      // With the matching setting on, the first " <<...>>" part is cut out, or everything from "
      // <<" if no ">>" follows it. Example: "Call <<Ann>> today" becomes "Call today".
      std::string stripped = text;
      const size_t open = stripped.find(" <<");
      if (open != std::string::npos) {
        const size_t close = stripped.find(">>", open);
        stripped.erase(open, close == std::string::npos ? std::string::npos : close + 2 - open);
      }
      return PutActivity(27, Variant(stripped));
    } else {
      // An emptied field is emptied on the server too when an activity is updated; an add leaves it out.
      if (text.empty() && newActivity_) return 0;
      // alarmStatus_ 0 makes WriteActivityTimes skip the alarm lead time.
      if (id == 33) alarmStatus_ = cvutil::ParseDecimal(text.c_str());
      return PutActivity(static_cast<int16_t>(id), Variant(text));
    }
    return 0;
  }
  // Notes are only cached; WriteNotes writes them after the commit, once the contact's uid is
  // known.
  if (field == "Notes") {
    notesText_ = text;
    notesPending_ = true;
    return 0;
  }
  switch (id) {
    case 5: return PutContact(5, EncodePublicPrivate(text));
    case 26:
      fullName_ = text;
      nameWritten_ = true;
      return PutContact(26, text);
    case 78:
      newFirst_ = text;
      firstWritten_ = true;
      return PutContact(78, text);
    case 79:
      newLast_ = text;
      lastWritten_ = true;
      return PutContact(79, text);
    case 200:
      // Like the notes, the e-mail address is written by WriteEmail after the commit.
      emailText_ = text;
      emailPending_ = true;
      return 0;
    // Field 3 is always written empty, whatever text is given.
    case 3: return PutContact(3, "");
    default: break;
  }
  // A phone field that has an extension field is split and written as two fields: the number, then
  // the extension.
  if (const int16_t ext = ExtensionFieldOf(static_cast<int16_t>(id)); ext != 0) {
    const PhoneParts parts = SplitPhone(text);
    if (const int32_t r = PutContact(static_cast<int16_t>(id), parts.phone); r != 0) return r;
    return PutContact(ext, parts.extension);
  }
  return PutContact(static_cast<int16_t>(id), text);
}

// Writes start, end, duration and alarm lead from the cached texts, filling in what is missing. A
// missing start time becomes 00:00 and marks the activity timeless. A missing end takes the
// start's values. A missing start date is today for kind 0; for other kinds it is the end date, or
// kUndatedToDoDate when neither date was given.
int32_t CAct3Api::WriteActivityTimes(bool& timeless) {
  timeless = false;
  if (startTime_.empty()) {
    timeless = true;
    startTime_ = "0000";
  }
  if (endTime_.empty()) endTime_ = startTime_;
  if (startDate_.empty()) {
    if (kind_ == 0) {
      startDate_ = TodayText();
    } else {
      startDate_ = endDate_.empty() ? kUndatedToDoDate : endDate_;
    }
  }
  if (endDate_.empty()) endDate_ = startDate_;
  bool negative = false;
  auto start = DateOfTexts(startDate_, startTime_, &negative);
  auto end = DateOfTexts(endDate_, endTime_);
  // Only the start time's sign decides timeless; a negative end time is just clamped.
  if (negative) timeless = true;
  if (!start) return cvutil::ReportErrorS(kSource, __LINE__, startDate_.c_str(), kWriteFailed);
  if (!end) return cvutil::ReportErrorS(kSource, __LINE__, endDate_.c_str(), kWriteFailed);
  if (const int32_t r = PutActivity(28, Variant::fromDate(*start)); r != 0) return r;
  if (const int32_t r = PutActivity(29, Variant::fromDate(*end)); r != 0) return r;
  int32_t minutes = 0;
  // Duration field 30 is written as the minute count between start and end.
  cvutil::MinutesBetween(startDate_.c_str(), startTime_.c_str(), endDate_.c_str(), endTime_.c_str(), minutes);
  if (const int32_t r = PutActivity(30, Variant(std::to_string(minutes))); r != 0) return r;
  // No lead time is written when no alarm date or time was given, or when the alarm status is 0.
  if ((alarmTime_.empty() && alarmDate_.empty()) || alarmStatus_ == 0) return 0;
  const std::string alarmDate = alarmDate_.empty() ? startDate_ : alarmDate_;
  const std::string alarmTime = alarmTime_.empty() ? startTime_ : alarmTime_;
  // Lead time is start minus alarm, with the alarm's missing date or time taken from the start.
  // Example: start 09:00 one day after an alarm at 17:00 gives days 1 and seconds -28800.
  // Borrowing a day gives 0 days and 57600 seconds, so the lead is 960 minutes.
  int32_t days = cvutil::DateTextToDayNumber(startDate_.c_str()) - cvutil::DateTextToDayNumber(alarmDate.c_str());
  int32_t seconds = cvutil::TimeTextToSeconds(startTime_.c_str()) - cvutil::TimeTextToSeconds(alarmTime.c_str());
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  int32_t lead = days * 1440 + seconds / 60;
  // An alarm after the start gives a negative lead, which is written as 0.
  if (lead < 0) lead = 0;
  return PutActivity(32, Variant(std::to_string(lead)));
}

// Keeps full-name field 26 in step with changed first or last names on an update. It edits the old
// full name in place where it can, and writes only if something changed.
int32_t CAct3Api::RebuildContactName() {
  std::string name = fullName_;
  bool changed = false;
  // A full name written with other text than the server had is the name as given; one written as the server
  // had it (the engine hands every field on) is rebuilt from the name parts like an unwritten one.
  if (nameWritten_ && fullName_ != oldFullName_) return 0;
  // Example: full name "Ann Lee" with first name "Ann" changed to "Jo" gives "Jo Lee". Changed to
  // empty, the blanks left at that point are removed, giving "Lee".
  if (firstWritten_ && newFirst_ != oldFirst_) {
    if (!oldFirst_.empty()) {
      const size_t at = name.find(oldFirst_);
      if (at != std::string::npos) {
        name.replace(at, oldFirst_.size(), newFirst_);
        if (newFirst_.empty()) {
          while (at < name.size() && name[at] == ' ') name.erase(at, 1);
        }
        changed = true;
      }
    } else {
      // With no old first name, the new one goes after a leading title word ("Dr Lee" becomes "Dr
      // Jo Lee") or in front of the name.
      const size_t blank = name.find(' ');
      const std::string word = name.substr(0, blank);
      if (!word.empty() && IsTitleWord(word)) {
        name = word + " " + newFirst_ + name.substr(word.size());
      } else {
        name = name.empty() ? newFirst_ : newFirst_ + " " + name;
      }
      changed = true;
    }
  }
  if (lastWritten_ && newLast_ != oldLast_) {
    if (!oldLast_.empty()) {
      // Only the first occurrence of the old last name is replaced. With no old last name, the new
      // one is appended after a blank.
      const size_t at = name.find(oldLast_);
      if (at != std::string::npos) {
        name.replace(at, oldLast_.size(), newLast_);
        changed = true;
      }
    } else {
      name = name.empty() ? newLast_ : name + " " + newLast_;
      changed = true;
    }
  }
  if (!changed) return 0;
  return PutContact(26, name);
}

// Replaces every note of the contact currentId_ with the cached notes text. It counts the notes,
// deletes that many, then adds one note per piece, each stamped today at midnight plus one minute
// per piece so the pieces keep their order.
int32_t CAct3Api::WriteNotes() {
  ACT_CALL(notes_, notes_.SelectContact(currentId_), kReadFailed, true);
  // Count the notes first: the deletes are bounded by it, and stop when one does not remove the current note.
  ACT_CALL(notes_, notes_.MoveFirst(), kReadFailed, false);
  int32_t seen = 0;
  // The count is capped at 100000 so a list that never reports its end cannot loop forever.
  for (; seen < 100000; ++seen) {
    auto end = notes_.AtEnd();
    if (!end) return Broken(__LINE__, end.error(), kReadFailed);
    if (*end) break;
    ACT_CALL(notes_, notes_.MoveNext(), kReadFailed, false);
  }
  ACT_CALL(notes_, notes_.MoveFirst(), kReadFailed, false);
  for (int32_t i = 0; i < seen; ++i) {
    auto end = notes_.AtEnd();
    if (!end) return Broken(__LINE__, end.error(), kReadFailed);
    if (*end) break;
    Variant before;
    ACT_CALL(notes_, notes_.GetField(1, before), kReadFailed, false);
    ACT_CALL(notes_, notes_.DeleteNote(), kWriteFailed, true);
    auto atEnd = notes_.AtEnd();
    if (!atEnd) return Broken(__LINE__, atEnd.error(), kReadFailed);
    if (*atEnd) break;
    Variant after;
    ACT_CALL(notes_, notes_.GetField(1, after), kReadFailed, false);
    // After a delete the next note should be current. If field 1 still matches the deleted note's
    // value, the delete did not take effect, and the loop stops with an error instead of retrying
    // the same note.
    if (after.toString().valueOr("") == before.toString().valueOr("")) {
      return cvutil::ReportErrorS(kSource, __LINE__, "a note was not deleted", kWriteFailed);
    }
  }
  // With the plain line-break delimiter the text is one note, so blank lines inside it survive; with a
  // delimiter of its own it is cut there, keeping empty pieces between delimiters.
  std::vector<std::string> pieces;
  if (!notesText_.empty()) {
    if (delimiter_ == "\r\n") {
      pieces.push_back(notesText_);
    } else {
      size_t from = 0;
      // Example: with delimiter "|", text "a||b" gives the pieces "a", "" and "b".
      for (size_t at; (at = notesText_.find(delimiter_, from)) != std::string::npos; from = at + delimiter_.size()) {
        pieces.push_back(notesText_.substr(from, at - from));
      }
      pieces.push_back(notesText_.substr(from));
    }
  }
  const int32_t today = cvutil::TodayDayNumber();
  auto midnight = DateOfTexts(TodayText(), "0000");
  for (size_t n = 0; n < pieces.size(); ++n) {
    // NoteTime: today at 00:00 plus n minutes.
    const DATE when = (midnight ? *midnight : 2.0 + today) + static_cast<double>(n) / 1440.0;
    Variant text(pieces[n]);
    Variant contact(currentId_);
    Variant time = Variant::fromDate(when);
    // Each note gets text field 26, contact field 29 and time field 27 before it is committed.
    ACT_CALL(notes_, notes_.AddNote(), kWriteFailed, false);
    ACT_CALL(notes_, notes_.PutField(26, text), kWriteFailed, false);
    ACT_CALL(notes_, notes_.PutField(29, contact), kWriteFailed, false);
    ACT_CALL(notes_, notes_.PutField(27, time), kWriteFailed, false);
    auto committed = notes_.CommitNote();
    if (!committed) return Broken(__LINE__, committed.error(), kWriteFailed);
  }
  ACT_CALL(notes_, notes_.EndSelection(), kReadFailed, true);
  return 0;
}

// Writes the cached address as the contact's primary e-mail. Text of the form "x - y" is split at
// the first " - " into address x and carrier y; otherwise the whole text is the address with the
// default carrier from the settings.
int32_t CAct3Api::WriteEmail() {
  std::string address = emailText_;
  std::string carrier = settings_.defaultEmailCarrier;
  const size_t dash = emailText_.find(" - ");
  if (dash != std::string::npos) {
    address = emailText_.substr(0, dash);
    carrier = emailText_.substr(dash + 3);
  }
  Variant a(address);
  Variant c(carrier);
  bool found = false;
  if (const int32_t r = FindPrimaryEmail(found); r != 0) return r;
  // An existing primary address is overwritten in place (address field 25, carrier field 26)
  // rather than a second one being added.
  if (found) {
    ACT_CALL(email_, email_.EditEmail(), kWriteFailed, false);
    ACT_CALL(email_, email_.PutField(25, a), kWriteFailed, false);
    ACT_CALL(email_, email_.PutField(26, c), kWriteFailed, false);
    ACT_CALL(email_, email_.CommitEmail(), kWriteFailed, false);
    return 0;
  }
  // No primary address (none at all, or none marked): the written one becomes it.
  Variant contact(currentId_);
  // Field 28 ties the new address to the contact, and field 27 set to "1" marks it primary.
  Variant one("1");
  ACT_CALL(email_, email_.AddEmail(), kWriteFailed, false);
  ACT_CALL(email_, email_.PutField(28, contact), kWriteFailed, false);
  ACT_CALL(email_, email_.PutField(25, a), kWriteFailed, false);
  ACT_CALL(email_, email_.PutField(26, c), kWriteFailed, false);
  ACT_CALL(email_, email_.PutField(27, one), kWriteFailed, false);
  ACT_CALL(email_, email_.CommitEmail(), kWriteFailed, false);
  return 0;
}

// Finds the contact whose full name equals relatedName_, ignoring ASCII case, and returns its uid.
// An empty related name finds nothing and does no lookup.
int32_t CAct3Api::FindScheduledContact(bool& found, std::string& uid) {
  found = false;
  uid.clear();
  if (relatedName_.empty()) return 0;
  ACT_CALL(contacts_, contacts_.Lookup(26, relatedName_, 1), kReadFailed, true);
  auto count = contacts_.Count();
  if (!count) return Broken(__LINE__, count.error(), kReadFailed);
  if (*count == 0) return 0;
  // When the name matches several contacts and a company is known, the lookup is narrowed by
  // company field 25. The loop still runs at most the first lookup's count and stops at the list's
  // end.
  if (*count > 1 && !relatedCompany_.empty()) {
    ACT_CALL(contacts_, contacts_.Lookup(25, relatedCompany_, 3), kReadFailed, true);
  }
  ACT_CALL(contacts_, contacts_.MoveFirst(), kReadFailed, false);
  const std::string wanted = platform::text::toUpperAscii(relatedName_);
  for (int32_t i = 0; i < *count; ++i) {
    auto end = contacts_.AtEnd();
    if (!end) return Broken(__LINE__, end.error(), kReadFailed);
    if (*end) break;
    std::string name;
    if (const int32_t r = ContactText(26, name); r != 0) return r == 4186 ? kReadFailed : r;
    if (platform::text::toUpperAscii(name) == wanted) {
      // The first match wins. When no company was given, the match's company fills
      // relatedCompany_.
      if (const int32_t r = ContactText(1, uid); r != 0) return r == 4186 ? kReadFailed : r;
      if (relatedCompany_.empty()) {
        if (const int32_t r = ContactText(25, relatedCompany_); r != 0) return r == 4186 ? kReadFailed : r;
      }
      found = true;
      return 0;
    }
    ACT_CALL(contacts_, contacts_.MoveNext(), kReadFailed, false);
  }
  return 0;
}

// Adds a contact named by settings_.defaultRecord and keeps its uid in defaultId_. CommitNew
// schedules an activity with it when no related contact was given or found.
int32_t CAct3Api::CreateDefaultRecord() {
  defaultId_.clear();
  ACT_CALL(contacts_, contacts_.AddContact(), kWriteFailed, false);
  if (const int32_t r = PutContact(26, settings_.defaultRecord); r != 0) return r;
  auto uid = contacts_.CommitContact();
  if (!uid) return Broken(__LINE__, uid.error(), kWriteFailed);
  if (const int32_t f = ServerFailure(contacts_); f != 0) return cvutil::ReportError(kSource, __LINE__, f, kWriteFailed);
  defaultId_ = *uid;
  return 0;
}

// What an activity's write ends with once it is committed and current: its recurrence, its timeless flag and
// its cleared (completed) state.
int32_t CAct3Api::FinishActivityWrite(bool timeless) {
  if (recurrencePending_) {
    if (const int32_t r = WriteRecurrence(); r != 0) return r;
  }
  ACT_CALL(activities_, activities_.SetTimeless(timeless), kWriteFailed, false);
  auto cleared = activities_.IsCleared();
  if (!cleared) return Broken(__LINE__, cleared.error(), kReadFailed);
  // Clear or Unclear is called only when the server's state differs from the written one, so an
  // unchanged flag costs no extra call.
  if (completed_ && !*cleared) ACT_CALL(activities_, activities_.Clear(), kWriteFailed, false);
  if (!completed_ && *cleared) ACT_CALL(activities_, activities_.Unclear(), kWriteFailed, false);
  return 0;
}

// Writes the pattern stored by PutRepeat onto the current activity, with the end as a DATE at
// midnight. Kinds 1, 2 and 4 map to daily, weekly and monthly; any other kind is reported as 3104.
int32_t CAct3Api::WriteRecurrence() {
  auto end = DateOfTexts(recurrenceEnd_, "0000");
  if (!end) return cvutil::ReportErrorS(kSource, __LINE__, recurrenceEnd_.c_str(), kWriteFailed);
  Variant endValue = Variant::fromDate(*end);
  switch (recurrenceKind_) {
    case 1: ACT_CALL(activities_, activities_.SetDailyRecurrence(recurrenceFrequency_, endValue), kWriteFailed, false); break;
    case 2: ACT_CALL(activities_, activities_.SetWeeklyRecurrence(recurrenceFrequency_, recurrenceDays_, endValue), kWriteFailed, false); break;
    case 4:
      ACT_CALL(activities_, activities_.SetMonthlyRecurrence(recurrenceFrequency_, recurrenceDays_, recurrenceWeeks_, endValue),
               kWriteFailed, false);
      break;
    default: return cvutil::ReportError(kSource, __LINE__, recurrenceKind_, 3104);
  }
  // With exclusions, the activity's exception list is emptied and rebuilt from the exclusion day
  // numbers; days that do not convert to a DATE are skipped.
  if (exclusions_.empty()) return 0;
  auto list = activities_.Exceptions();
  if (!list) return Broken(__LINE__, list.error(), kReadFailed);
  exceptions_.Attach(*list);
  ACT_CALL(exceptions_, exceptions_.RemoveAll(), kReadFailed, false);
  char text[cvutil::kDateTextSize];
  for (int32_t day : exclusions_) {
    auto date = DateOfTexts(cvutil::DayNumberToText(day, text), "0000");
    if (!date) continue;
    Variant v = Variant::fromDate(*date);
    ACT_CALL(exceptions_, exceptions_.Add(v), kReadFailed, false);
  }
  // The attached list is released only on success; early returns leave it attached.
  exceptions_.Release();
  return 0;
}

// Commits the record started by BeginAdd and returns its uid in out. out points into value_ and
// stays valid until value_ is next assigned.
int32_t CAct3Api::CommitNew(const char*& out) {
  std::string uid;
  if (IsActivityKind()) {
    // Captured first because it decides both whether to search for a contact and which id is
    // scheduled with the activity.
    const bool contactWasGiven = contactGiven_;
    bool found = false;
    std::string foundId;
    if (!contactWasGiven) {
      if (const int32_t r = FindScheduledContact(found, foundId); r != 0) return r;
      // defaultPresent_ makes one default record serve every later activity that needs it, reusing
      // the earlier defaultId_.
      if (!found && !defaultPresent_) {
        if (const int32_t r = CreateDefaultRecord(); r != 0) return r;
        defaultPresent_ = true;
      }
    }
    bool timeless = false;
    if (const int32_t r = WriteActivityTimes(timeless); r != 0) return r;
    if (!priorityWritten_) {
      // An activity added without a priority gets priority "2". This goes through PutActivity, so
      // it is also replayed onto a held record.
      if (const int32_t r = PutActivity(26, Variant("2")); r != 0) return r;
    }
    if (const int32_t r = CommitNewActivity(uid); r != 0) return r;
    ACT_CALL(activities_, activities_.GoToUniqueId(uid), kReadFailed, false);
    // Order of choice: the id written with the activity, then the related contact found by name,
    // then the default record.
    const std::string with = contactWasGiven ? scheduledWith_ : found ? foundId : defaultId_;
    ACT_CALL(activities_, activities_.SetScheduledWith(with), kWriteFailed, false);
    if (const int32_t r = FinishActivityWrite(timeless); r != 0) return r;
    newActivity_ = false;
  } else if (kind_ == 3) {
    if (fullName_.empty()) {
      // Without a written full name, it is built from the parts: "Ann" and "Lee" give "Ann Lee";
      // only "Lee" gives "Lee".
      const std::string name = newFirst_ + (newFirst_.empty() ? "" : " ") + newLast_;
      if (const int32_t r = PutContact(26, name); r != 0) return r;
    }
    if (const int32_t r = CommitNewContact(uid); r != 0) return r;
    // Set before WriteNotes and WriteEmail, which tie their records to currentId_.
    currentId_ = uid;
    if (!notesText_.empty()) {
      if (const int32_t r = WriteNotes(); r != 0) return r;
    }
    if (!emailText_.empty()) {
      if (const int32_t r = WriteEmail(); r != 0) return r;
    }
  } else {
    return cvutil::ReportError(kSource, __LINE__, kind_, kWriteFailed);
  }
  currentId_ = uid;
  value_ = uid;
  out = value_.c_str();
  recordLoaded_ = false;
  return 0;
}

// An add about to be committed: it takes over the record an interrupted run left of it (the held entry of the
// same name and key), and is journalled before the commit, so a run ended at any point after it leaves an entry
// the next export finds.
int32_t CAct3Api::JournalAdd(AddEntry& entry) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->name == entry.name && it->company == entry.company) {
      entry.uid = it->uid;
      held_.erase(it);
      break;
    }
  }
  if (addJournal_ != nullptr) {
    // The intent is journalled before the commit, so the journal has an entry even if the run
    // stops before the record is made.
    if (auto r = addJournal_->Intent(entry); !r) return Broken(__LINE__, r.error(), kWriteFailed);
  }
  return 0;
}

int32_t CAct3Api::CommitNewContact(std::string& uid) {
  // Cleared first so the PutContact replay below does not append to newFields_ while the loop runs
  // over it.
  newContact_ = false;
  AddEntry entry;
  entry.stamp = addStamp_;
  // The last written value of field 26 is the journal name and of field 25 the company.
  for (const auto& [id, value] : newFields_) {
    if (id == 26) entry.name = value;
    if (id == 25) entry.company = value;
  }
  if (const int32_t r = JournalAdd(entry); r != 0) return r;
  if (!entry.uid.empty()) {
    // The contact an interrupted run made of this one: completed with what is written now, not made twice.
    ACT_CALL(contacts_, contacts_.GoToUniqueId(entry.uid), kWriteFailed, false);
    ACT_CALL(contacts_, contacts_.EditContact(), kWriteFailed, false);
    for (const auto& [id, value] : newFields_) {
      if (const int32_t r = PutContact(id, value); r != 0) return r;
    }
    cvutil::LogTrace1(kSource, __LINE__, ("the contact " + entry.uid + " left by an interrupted run is completed").c_str());
  }
  newFields_.clear();
  auto committed = contacts_.CommitContact();
  if (!committed) return Broken(__LINE__, committed.error(), kWriteFailed);
  if (const int32_t f = ServerFailure(contacts_); f != 0) return cvutil::ReportError(kSource, __LINE__, f, kWriteFailed);
  uid = *committed;
  // Made is journalled only for a newly created record; a held record's entry already exists.
  if (addJournal_ != nullptr && entry.uid.empty()) {
    if (auto r = addJournal_->Made(uid); !r) return Broken(__LINE__, r.error(), kWriteFailed);
  }
  return 0;
}

int32_t CAct3Api::CommitNewActivity(std::string& uid) {
  AddEntry entry;
  entry.stamp = addStamp_;
  // The fields are moved out and the member cleared to a known empty state. The replay calls
  // activities_.PutField directly so nothing is recorded again while newActivity_ is still set.
  std::vector<std::pair<int16_t, Variant>> fields = std::move(newActivityFields_);
  newActivityFields_.clear();
  for (const auto& [id, value] : fields) {
    if (id == 27) entry.name = value.toString().valueOr("");
    // The start date (field 28) serves as the second journal key, but only when it was written as
    // a DATE.
    if (id == 28 && value.type() == VT_DATE) entry.company = ActivityStartKey(value.raw().date);
  }
  if (const int32_t r = JournalAdd(entry); r != 0) return r;
  if (!entry.uid.empty()) {
    // The activity an interrupted run made of this one: completed with what is written now, not made twice.
    ACT_CALL(activities_, activities_.GoToUniqueId(entry.uid), kWriteFailed, false);
    ACT_CALL(activities_, activities_.EditActivity(), kWriteFailed, false);
    for (auto& [id, value] : fields) ACT_CALL(activities_, activities_.PutField(id, value), kWriteFailed, false);
    cvutil::LogTrace1(kSource, __LINE__,
                      ("the activity " + entry.uid + " left by an interrupted run is completed").c_str());
  }
  auto committed = activities_.CommitActivity();
  if (!committed) return Broken(__LINE__, committed.error(), kWriteFailed);
  if (const int32_t f = ServerFailure(activities_); f != 0)
    return cvutil::ReportError(kSource, __LINE__, f, kWriteFailed);
  uid = *committed;
  if (addJournal_ != nullptr && entry.uid.empty()) {
    if (auto r = addJournal_->Made(uid); !r) return Broken(__LINE__, r.error(), kWriteFailed);
  }
  return 0;
}

// Commits the edit begun in FirstWrite. Activity times are written before the commit; the
// recurrence and flags are set after it, once the record is current again. For a contact, the name
// is rebuilt first, and notes and e-mail are written after the commit against its uid.
int32_t CAct3Api::CommitUpdate() {
  if (IsActivityKind()) {
    bool timeless = false;
    if (const int32_t r = WriteActivityTimes(timeless); r != 0) return r;
    auto committed = activities_.CommitActivity();
    if (!committed) return Broken(__LINE__, committed.error(), kWriteFailed);
    if (const int32_t f = ServerFailure(activities_); f != 0) return cvutil::ReportError(kSource, __LINE__, f, kWriteFailed);
    const std::string uid = *committed;
    ACT_CALL(activities_, activities_.GoToUniqueId(uid), kReadFailed, false);
    if (const int32_t r = FinishActivityWrite(timeless); r != 0) return r;
    currentId_ = uid;
  } else if (kind_ == 3) {
    if (const int32_t r = RebuildContactName(); r != 0) return r;
    auto committed = contacts_.CommitContact();
    if (!committed) return Broken(__LINE__, committed.error(), kWriteFailed);
    if (const int32_t f = ServerFailure(contacts_); f != 0) return cvutil::ReportError(kSource, __LINE__, f, kWriteFailed);
    currentId_ = *committed;
    if (notesPending_) {
      if (const int32_t r = WriteNotes(); r != 0) return r;
    }
    if (emailPending_) {
      if (const int32_t r = WriteEmail(); r != 0) return r;
    }
    // After the notes and e-mail writes, the contacts cursor is put back on the committed contact.
    ACT_CALL(contacts_, contacts_.MoveFirst(), kReadFailed, false);
    ACT_CALL(contacts_, contacts_.GoToUniqueId(currentId_), kReadFailed, false);
  } else {
    return cvutil::ReportError(kSource, __LINE__, kind_, kWriteFailed);
  }
  // Cleared so the next record's first WriteField runs FirstWrite again.
  recordLoaded_ = false;
  return 0;
}

// Stores a repeat pattern for the activity being written; WriteRecurrence sends it to the server
// at commit. Contacts have no repeats, so for kind 3 nothing happens.
int32_t CAct3Api::PutRepeat(const RepeatRecord& record) {
  if (kind_ == 3) return 0;
  if (!IsActivityKind()) return cvutil::ReportError(kSource, __LINE__, kind_, kWriteFailed);
  char text[cvutil::kDateTextSize];
  if (record.type == 0) {
    // Type 0 is not repeating, but a multi-day calendar entry with no written end date gets one.
    // When untimed, the end is start plus days, so a start day N with 2 days ends on day N+2; when
    // timed, the end is record.end.
    if (kind_ == 0 && record.days > 0 && endDate_.empty()) {
      const bool timed = !startTime_.empty() || !endTime_.empty();
      endDate_ = cvutil::DayNumberToText(timed ? record.end : record.start + record.days, text);
    }
    return 0;
  }
  exclusions_ = record.exclusions;
  int32_t result = 0;
  int32_t frequency = record.frequency;
  auto cap = [&](int32_t limit) {
    if (frequency > limit) {
      frequency = limit;
      result = kFrequencyCapped;
    }
  };
  int32_t weekdayBits = 0;
  // weekdays[i] sets bit i and weeks[j] sets bit j, the same bit order RunDayBits uses.
  for (int i = 0; i < 7; ++i) weekdayBits |= record.weekdays[static_cast<size_t>(i)] ? 1 << i : 0;
  int32_t weekBits = 0;
  for (int j = 0; j < 5; ++j) weekBits |= record.weeks[static_cast<size_t>(j)] ? 1 << j : 0;
  const int32_t runBits = RunDayBits(record.weekday, record.numDays());
  // Week 1..5 selects one bit (week 3 gives 0x04); any other week selects all five, 0x1F.
  const int32_t weekOfMonth = record.week >= 1 && record.week <= 5 ? 1 << (record.week - 1) : 0x1F;
  switch (record.type) {
    case 1:
      recurrenceKind_ = 1;
      // Caps: daily 31, weekly 52, monthly 60. A higher frequency is lowered and the result
      // becomes kFrequencyCapped, but the pattern is still kept.
      cap(31);
      recurrenceDays_ = recurrenceWeeks_ = 0;
      break;
    case 2:
    case 12:
      recurrenceKind_ = 2;
      cap(52);
      // Type 12 repeats on the chosen weekdays; type 2 repeats on the run of days starting at
      // record.weekday.
      recurrenceDays_ = record.type == 12 ? weekdayBits : runBits;
      recurrenceWeeks_ = 0;
      break;
    case 4:
      recurrenceKind_ = 4;
      cap(60);
      recurrenceDays_ = runBits;
      recurrenceWeeks_ = weekOfMonth;
      break;
    case 8: {
      // Held only as "every month": a pattern limited to some months cannot be kept.
      bool everyMonth = true;
      // A month entry of 0 means that month is left out, which a monthly pattern cannot express.
      for (int16_t m : record.months) everyMonth = everyMonth && m != 0;
      if (record.frequency != 1 || !everyMonth) return kCannotHold;
      recurrenceKind_ = 4;
      frequency = 1;
      recurrenceDays_ = weekdayBits;
      recurrenceWeeks_ = weekBits;
      break;
    }
    case 15:
      recurrenceKind_ = 4;
      cap(60);
      recurrenceDays_ = weekdayBits;
      recurrenceWeeks_ = weekBits;
      break;
    default:
      return kCannotHold;
  }
  // The latest end the server holds stands for "no end": a later end cannot be kept as it is.
  const int32_t lastEnd = cvutil::DateTextToDayNumber(kNoEndDate);
  if (record.end > lastEnd) return kCannotHold;
  // An end of -1 means no end and is written as kNoEndDate.
  recurrenceEnd_ = record.end == -1 ? std::string(kNoEndDate) : std::string(cvutil::DayNumberToText(record.end, text));
  recurrenceFrequency_ = frequency;
  recurrencePending_ = true;
  return result;
}

}  // namespace translator::act
