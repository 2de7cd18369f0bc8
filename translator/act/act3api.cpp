// CAct3Api, reading half: open and login, kind selection, the walk with change detection, fields and repeats.
#include "translator/act/act3api.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "cvutil/day_numbers.h"
#include "cvutil/session_log.h"
#include "cvutil/text_helpers.h"
#include "platform/registry/registry.h"
#include "translator/act/act3api_call.h"
#include "translator/act/act_fields.h"
#include "translator/runtime/utilities.h"

namespace translator::act {

namespace {

// kNoMoreRecords is both reported and returned when a walk passes its last record; kUnknownField
// is the code used for a field name FieldIdOf does not know.
constexpr int32_t kNoMoreRecords = 3109;
constexpr int32_t kUnknownField = 3104;

bool VersionSupported(int16_t major, int16_t minor) {
  return (major == 30 && minor >= 7) || (major == 4 && minor == 0) || (major == 40 && minor >= 0 && minor <= 2) ||
         (major == 50 && minor == 0);
}

// Converts a date text to its day number; DayText below does the reverse into a fixed-size buffer.
int32_t DayOf(const std::string& dateText) { return cvutil::DateTextToDayNumber(dateText.c_str()); }

std::string DayText(int32_t day) {
  char buf[cvutil::kDateTextSize];
  return cvutil::DayNumberToText(day, buf);
}

std::string SecondsText(int32_t seconds) {
  char buf[cvutil::kTimeTextSize];
  return cvutil::SecondsToTimeText(seconds, buf);
}

// The zone's standard offset west of UTC in seconds (daylight saving left out, as the stamps always were).
// The zone is read again only when TZ changed: with TZ unset, tzset asks the zone file at each call, and the
// offset is asked for every record a walk reads.
long StandardOffsetWest() {
  // Cached per thread: each thread keeps the TZ text it last saw. The "=" prefix keeps a TZ set to
  // an empty string apart from an unset TZ, which gives an empty std::string.
  thread_local std::string zoneRead;
  thread_local bool read = false;
  const char* tz = std::getenv("TZ");
  const std::string zone = tz != nullptr ? std::string("=") + tz : std::string();
  if (!read || zone != zoneRead) {
    ::tzset();
    zoneRead = zone;
    read = true;
  }
  // After tzset, the POSIX global timezone holds the standard offset in seconds west of UTC, for
  // example -3600 for a zone one hour east.
  return ::timezone;
}

}  // namespace

// Surrounding spaces are trimmed and the rest is framed by CRLFs. For example " --- " gives
// "\r\n---\r\n", and an empty or all-space setting gives a bare "\r\n". ReadNotes puts this
// between note texts.
CAct3Api::CAct3Api(Act3Settings settings) : settings_(std::move(settings)) {
  std::string trimmed = settings_.notesDelimiter;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(trimmed.begin());
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  delimiter_ = trimmed.empty() ? "\r\n" : "\r\n" + trimmed + "\r\n";
}

CAct3Api::~CAct3Api() = default;

// Worked example: 13:05 gives 47100 seconds, which is added to day * 86400, the standard offset
// west, and the constant. A negative offset wraps in unsigned arithmetic, which still gives the
// signed sum modulo 2^32.
uint32_t CAct3Api::ChangeStampOf(DATE date) {
  // The stamp of the date's day and minute (what its date and time texts say), computed from its parts: a walk
  // asks it for every record. A day outside the day numbers counts as day 0.
  auto parts = platform::automation::partsFromDate(date);
  // A date that cannot be split into parts stamps as 0.
  if (!parts) return 0;
  int32_t day = 0;
  if (cvutil::DateToDayNumber(parts->month, parts->day, parts->year, day) != 0) day = 0;
  const uint32_t seconds = static_cast<uint32_t>(parts->hour * 3600 + parts->minute * 60);
  return static_cast<uint32_t>(day) * 86400u + seconds + static_cast<uint32_t>(StandardOffsetWest()) - 2208988800u;
}

// The UTC instant is broken into local time with seconds zeroed, read back by timegm as if it were
// UTC, and the standard offset west is added. tzset is called here so localtime_r sees the current
// zone.
uint32_t CAct3Api::ChangeStampAt(int64_t utc) {
  const time_t t = static_cast<time_t>(utc);
  struct tm local {};
  ::tzset();
  ::localtime_r(&t, &local);
  local.tm_sec = 0;
  return static_cast<uint32_t>(static_cast<int64_t>(::timegm(&local)) + StandardOffsetWest());
}

// Reports the error's text under the given line and returns what ReportErrorS returns for the
// code.
int32_t CAct3Api::Broken(int line, const platform::Error& error, int32_t code) {
  return cvutil::ReportErrorS(kSource, line, error.text().c_str(), code);
}

// fieldInfo_ is released first; it was obtained from notes_ in ActOleDatabaseOpen. The database
// object itself is left to Release and ActOleDatabaseClose.
void CAct3Api::ReleaseViews() {
  fieldInfo_.Release();
  users_.Release();
  exceptions_.Release();
  email_.Release();
  notes_.Release();
  activities_.Release();
  contacts_.Release();
}

// Returns its argument unchanged, so a failure path can release and report in one return
// statement.
int32_t CAct3Api::Release(int32_t code) {
  ReleaseViews();
  db_.Release();
  return code;
}

// Order: check the file, start COM, create the server, check the version, open the file, log in
// only when the file is not open yet, then attach the views. Every failure after COM starts
// releases the views and the database, except an unsupported version. Login is refused only when
// both user and password are null; a single null is sent as an empty string.
int32_t CAct3Api::ActOleDatabaseOpen(const char* user, const char* password, const char* path) {
  path_ = path ? path : "";
  if (path_.empty() || !FileExistsOem(path_.c_str())) return cvutil::ReportErrorS(kSource, __LINE__, path_.c_str(), 4005);
  if (FAILED(platform::com::initialize())) return cvutil::ReportError(kSource, __LINE__, 3102, 4063);
  oleStarted_ = true;
  if (!db_.CreateFromProgId(kActProgId)) return Release(cvutil::ReportError(kSource, __LINE__, 3102, 4161));
  auto major = db_.VersionMajor();
  auto minor = db_.VersionMinor();
  if (!major || !minor) return Release(Broken(__LINE__, major ? minor.error() : major.error(), 4063));
  // An unsupported version leaves the server object for ActOleDatabaseClose.
  if (!VersionSupported(*major, *minor)) return cvutil::ReportError(kSource, __LINE__, 4107, 4204);
  auto opened = db_.OpenDatabaseFile(path_);
  if (!opened) return Release(Broken(__LINE__, opened.error(), 4063));
  // A file the server cannot open is no reason to ask for a login.
  if (const int32_t f = ServerFailure(db_); f != 0) return Release(cvutil::ReportError(kSource, __LINE__, f, 4063));
  auto isOpen = db_.IsOpen();
  if (!isOpen) return Release(Broken(__LINE__, isOpen.error(), 4063));
  if (!*isOpen) {
    if (!user && !password) return Release(cvutil::ReportError(kSource, __LINE__, 3102, 4103));
    auto login = db_.Login(user ? user : "", password ? password : "");
    if (!login) return Release(Broken(__LINE__, login.error(), 4063));
    if (const int32_t f = ServerFailure(db_); f != 0) return Release(cvutil::ReportError(kSource, __LINE__, f, 4197));
  }
  // Attaches the view when the call gave an object and turns the result into a void result for the
  // loop below.
  auto attach = [&](ActObject& o, Result<DispatchPtr> object) {
    if (object) o.Attach(*object);
    return object.ok() ? platform::success() : Result<void>(object.error());
  };
  // The braced list runs every call left to right before the loop checks any of them. So every
  // view is attached even after an earlier failure, and the first failure in list order is the one
  // reported.
  for (auto r : {db_.SetPhoneFormatting(settings_.phoneFormat), attach(contacts_, db_.Contacts()),
                 attach(activities_, db_.Activities()), attach(notes_, db_.NotesHistory()),
                 attach(email_, db_.EmailAddresses()), attach(users_, db_.Users())}) {
    if (!r) return Release(Broken(__LINE__, r.error(), 4063));
  }
  // The field information comes from the notes view, so it can only be asked for once notes_ is
  // attached.
  auto info = attach(fieldInfo_, notes_.FieldInfo());
  if (!info) return Release(Broken(__LINE__, info.error(), 4063));
  return 0;
}

// Each step runs only for what was actually reached: the file is closed only when attached and
// open, and COM is uninitialised only when this object started it. So the call also works after a
// partial or failed open.
int32_t CAct3Api::ActOleDatabaseClose() {
  ReleaseViews();
  if (db_.IsAttached()) {
    auto open = db_.IsOpen();
    if (open && *open) (void)db_.CloseDatabaseFile();
    db_.Release();
  }
  if (oleStarted_) {
    platform::com::uninitialize();
    oleStarted_ = false;
  }
  return 0;
}

// An incoming mode of 2 resets to a full read: since_ becomes 0 and mode 0. Otherwise the stamp
// becomes both the lower bound and the running highest. Stamp 0 gives mode 0, and with since_ at 0
// every record reads as changed.
int32_t CAct3Api::SetChangeStamp(uint32_t stamp, int32_t& mode) {
  if (mode == 2) {
    since_ = 0;
    mode = 0;
  } else {
    since_ = highest_ = stamp;
    mode = stamp != 0 ? 2 : 0;
  }
  return 0;
}

// Reads three DWORDs into colors_ in the order high, medium, low. A missing key or value leaves
// that entry as it was.
void CAct3Api::ReadPriorityColors() {
  auto key = platform::reg::Key::open(platform::reg::Root::CurrentUser, kPriorityColorKey, platform::reg::Access::Read);
  if (!key) return;
  const char* names[3] = {"High Priority Default Color", "Medium Priority Default Color", "Low Priority Default Color"};
  for (int i = 0; i < 3; ++i) {
    auto v = key->getDword(names[i]);
    if (v) colors_[i] = *v;
  }
}

// Only a failed call returns an error. A query the server rejects after running is logged, leaves
// applied false and returns 0, so the selection goes on without the query.
int32_t CAct3Api::RunQuery(bool& applied) {
  applied = false;
  ACT_CALL(contacts_, contacts_.SetQueryText(query_), kReadFailed, false);
  auto run = contacts_.RunQuery();
  if (!run) return Broken(__LINE__, run.error(), kReadFailed);
  if (ServerFailure(contacts_) != 0) {
    cvutil::ReportErrorS(kSource, __LINE__, "Invalid query specified", kReadFailed);
    return 0;
  }
  applied = true;
  return 0;
}

// Hidden types traced from the code: kind 0 hides 2 and 0, kind 4 hides 1 and 0, kind 7 hides 2
// and 1, and any other activity kind hides 2 and 0. For both supported branches, held adds are
// resolved before any query or look-up, and FindDefaultRecord ends the selection.
int32_t CAct3Api::SelectKind(int32_t kind) {
  kind_ = kind;
  queryApplied_ = false;
  if (IsActivityKind()) {
    ReadPriorityColors();
    const int16_t hide[2] = {static_cast<int16_t>(kind == 0 ? 2 : kind == 4 ? 1 : 2),
                             static_cast<int16_t>(kind == 7 ? 1 : 0)};
    ACT_CALL(activities_, activities_.ShowAllTypes(), kReadFailed, true);
    ACT_CALL(activities_, activities_.HideType(hide[0]), kReadFailed, true);
    ACT_CALL(activities_, activities_.HideType(hide[1]), kReadFailed, true);
    if (kind == 0) ACT_CALL(activities_, activities_.CalendarView(), kReadFailed, true);
    if (const int32_t r = ResolveHeldAdds(); r != 0) return r;
  } else if (kind == 3) {
    if (const int32_t r = ResolveHeldAdds(); r != 0) return r;
    if (!query_.empty()) {
      if (const int32_t r = RunQuery(queryApplied_); r != 0) return r;
    }
    ACT_CALL(notes_, notes_.ResetNotes(), kReadFailed, true);
    ACT_CALL(notes_, notes_.LoadNotes(), kReadFailed, true);
    auto flag = fieldInfo_.FieldFlag(27);
    if (!flag) return Broken(__LINE__, flag.error(), kReadFailed);
    if (*flag) ACT_CALL(notes_, notes_.OrderBy(27, 0, 0, 0, 0, 0), kReadFailed, false);
  } else {
    // A kind the contact manager does not hold: refused, so no record is reported written or read.
    return cvutil::ReportError(kSource, __LINE__, kind, kReadFailed);
  }
  return FindDefaultRecord(defaultPresent_);
}

// The entries are rebuilt on each call. An entry without an id is searched for as a half-made
// record, and an entry with an id is checked for presence, which moves the view's cursor. Ids go
// into heldIds_ while the loop runs, so a later entry cannot claim a record an earlier one already
// took.
int32_t CAct3Api::ResolveHeldAdds() {
  heldIds_.clear();
  // An import takes up the contacts its export left out: they are known by id already.
  if (addJournal_ != nullptr) return 0;
  std::vector<AddEntry> found;
  for (AddEntry e : held_) {
    if (e.uid.empty()) {
      const int32_t r = IsActivityKind() ? FindHalfMadeActivity(e, e.uid) : FindHalfMadeContact(e, e.uid);
      if (r != 0) return r;
    } else {
      bool present = false;
      if (const int32_t r = HasRecord(e.uid.c_str(), present); r != 0) return r;
      if (!present) e.uid.clear();
    }
    // A record the interrupted run never made, or one deleted since, needs nothing.
    if (e.uid.empty() || !heldIds_.insert(e.uid).second) continue;
    e.held = true;
    found.push_back(std::move(e));
  }
  held_ = std::move(found);
  return 0;
}

// Searches by field 26 for the entry's name and matches both name and company. currentId_ is set
// for each match because FindPrimaryEmail looks up by it, and it is restored after the walk. A
// match that already has a primary e-mail address is not taken.
int32_t CAct3Api::FindHalfMadeContact(const AddEntry& entry, std::string& uid) {
  uid.clear();
  if (entry.name.empty()) return 0;
  ACT_CALL(contacts_, contacts_.Lookup(26, entry.name, 1), kReadFailed, true);
  auto count = contacts_.Count();
  if (!count) return Broken(__LINE__, count.error(), kReadFailed);
  ACT_CALL(contacts_, contacts_.MoveFirst(), kReadFailed, false);
  const std::string current = currentId_;
  for (int32_t i = 0; i < *count; ++i) {
    auto end = contacts_.AtEnd();
    if (!end) return Broken(__LINE__, end.error(), kReadFailed);
    if (*end) break;
    std::string name, company, id;
    if (const int32_t r = ContactText(26, name); r != 0) return r;
    if (const int32_t r = ContactText(25, company); r != 0) return r;
    if (const int32_t r = ContactText(1, id); r != 0) return r;
    if (name == entry.name && company == entry.company && !heldIds_.count(id)) {
      currentId_ = id;
      bool email = false;
      if (const int32_t r = FindPrimaryEmail(email); r != 0) return r;
      if (!email) uid = id;  // the latest one wins: contacts are walked in the order added
    }
    ACT_CALL(contacts_, contacts_.MoveNext(), kReadFailed, false);
  }
  currentId_ = current;
  return 0;
}

// Date text, a space, then time text. FindHalfMadeActivity compares this key with the entry's
// company.
std::string CAct3Api::ActivityStartKey(DATE start) { return DateTextOf(start) + " " + TimeTextOf(start); }

// A candidate needs the same subject as the entry's name, the same start key as the entry's
// company, an empty field 40 and an id that is not held yet.
int32_t CAct3Api::FindHalfMadeActivity(const AddEntry& entry, std::string& uid) {
  uid.clear();
  auto count = activities_.Count();
  if (!count) return Broken(__LINE__, count.error(), kReadFailed);
  ACT_CALL(activities_, activities_.MoveFirst(), kReadFailed, true);
  for (int32_t i = 0; i < *count; ++i) {
    auto end = activities_.AtEnd();
    if (!end) return Broken(__LINE__, end.error(), kReadFailed);
    if (*end) break;
    Variant subject, start, with, id;
    if (const int32_t r = ActivityValue(27, subject); r != 0) return r;
    if (const int32_t r = ActivityValue(28, start); r != 0) return r;
    if (const int32_t r = ActivityValue(40, with); r != 0) return r;
    if (const int32_t r = ActivityValue(1, id); r != 0) return r;
    const std::string key = start.type() == VT_DATE ? ActivityStartKey(start.raw().date) : std::string();
    const std::string uidHere = id.toString().valueOr("");
    if (subject.toString().valueOr("") == entry.name && key == entry.company && with.toString().valueOr("").empty() &&
        !heldIds_.count(uidHere)) {
      uid = uidHere;  // the latest one wins: activities are walked in the order added
    }
    ACT_CALL(activities_, activities_.MoveNext(), kReadFailed, false);
  }
  return 0;
}

// Walks at most 100000 contacts of the prefix look-up. Whatever is found, the contacts view is
// then put back to the whole selection: the query is run again when one was applied, otherwise
// there is a look-up with an empty name.
int32_t CAct3Api::FindDefaultRecord(bool& present) {
  present = false;
  defaultId_.clear();
  if (!settings_.defaultRecord.empty()) {
    ACT_CALL(contacts_, contacts_.Lookup(26, settings_.defaultRecord, queryApplied_ ? 3 : 1), kReadFailed, true);
    // The look-up matches a prefix: only a contact of exactly that name is the default record.
    ACT_CALL(contacts_, contacts_.MoveFirst(), kReadFailed, false);
    for (int guard = 0; guard < 100000; ++guard) {
      auto end = contacts_.AtEnd();
      if (!end) return Broken(__LINE__, end.error(), kReadFailed);
      if (*end) break;
      std::string name;
      if (const int32_t r = ContactText(26, name); r != 0) return r;
      if (name == settings_.defaultRecord) {
        if (const int32_t r = ContactText(1, defaultId_); r != 0) return r;
        present = true;
        break;
      }
      ACT_CALL(contacts_, contacts_.MoveNext(), kReadFailed, false);
    }
  }
  if (queryApplied_) {
    // The query is put and run again to leave the look-up. When the server refuses it now, the selection goes
    // on over all contacts without the query, and nothing counts as the default record (the count and the walk
    // stay in step): the failure is logged here, never returned, since the answer is a present flag.
    auto put = contacts_.SetQueryText(query_);
    bool applied = put.ok() && ServerFailure(contacts_) == 0;
    if (applied) {
      auto run = contacts_.RunQuery();
      applied = run.ok() && ServerFailure(contacts_) == 0;
    }
    if (!applied) {
      cvutil::ReportErrorS(kSource, __LINE__, "Invalid query specified", kReadFailed);
      queryApplied_ = false;
      present = false;
      defaultId_.clear();
      ACT_CALL(contacts_, contacts_.Lookup(26, "", 1), kReadFailed, true);
      ACT_CALL(contacts_, contacts_.MoveFirst(), kReadFailed, false);
    }
  } else {
    ACT_CALL(contacts_, contacts_.Lookup(26, "", 1), kReadFailed, true);
    ACT_CALL(contacts_, contacts_.MoveFirst(), kReadFailed, false);
  }
  return 0;
}

// Resets both walk positions, so the next ReadNextRecord starts with MoveFirst. Example: 10
// contacts, the default record present and 2 held give 7; the result is never below 0.
int32_t CAct3Api::CountRecords(int32_t& count) {
  contactPos_ = 0;
  activityReads_ = 0;
  if (IsActivityKind()) {
    auto n = activities_.Count();
    if (!n) return Broken(__LINE__, n.error(), kReadFailed);
    count = std::max(*n - static_cast<int32_t>(heldIds_.size()), 0);
  } else if (kind_ == 3) {
    auto n = contacts_.Count();
    if (!n) return Broken(__LINE__, n.error(), kReadFailed);
    count = *n - (defaultPresent_ ? 1 : 0) - static_cast<int32_t>(heldIds_.size());
    if (count < 0) count = 0;
  } else {
    return cvutil::ReportError(kSource, __LINE__, kind_, kReadFailed);
  }
  return 0;
}

// A server failure of -98 is reported with the field id and code 4186; ReadField tells that code
// apart. A date value becomes the date text, " - ", then the time text.
int32_t CAct3Api::ContactText(int16_t id, std::string& out) {
  Variant v;
  auto r = contacts_.GetField(id, v);
  if (!r) return Broken(__LINE__, r.error(), kReadFailed);
  const int32_t f = ServerFailure(contacts_);
  if (f == -98) return cvutil::ReportError(kSource, __LINE__, id, 4186);
  if (f != 0) return cvutil::ReportError(kSource, __LINE__, f, kReadFailed);
  if (v.type() == VT_DATE) {
    out = DateTextOf(v.raw().date) + " - " + TimeTextOf(v.raw().date);
    return 0;
  }
  out = v.toString().valueOr("");
  return 0;
}

// The value is returned as the server gives it; only a call failure or a server failure is an
// error.
int32_t CAct3Api::ActivityValue(int16_t id, Variant& out) {
  auto r = activities_.GetField(id, out);
  if (!r) return Broken(__LINE__, r.error(), kReadFailed);
  if (const int32_t f = ServerFailure(activities_); f != 0) return cvutil::ReportError(kSource, __LINE__, f, kReadFailed);
  return 0;
}

// Looks up the addresses of currentId_, so the caller must set currentId_ first. An address counts
// as primary when field 27 reads "1".
int32_t CAct3Api::FindPrimaryEmail(bool& found) {
  found = false;
  ACT_CALL(email_, email_.Lookup(28, currentId_, 1), kReadFailed, true);
  auto n = email_.Count();
  if (!n) return Broken(__LINE__, n.error(), kReadFailed);
  if (*n == 0) return 0;
  ACT_CALL(email_, email_.MoveFirst(), kReadFailed, false);
  for (int32_t i = 0; i < *n; ++i) {
    auto end = email_.AtEnd();
    if (!end) return Broken(__LINE__, end.error(), kReadFailed);
    if (*end) break;
    Variant primary;
    ACT_CALL(email_, email_.GetField(27, primary), kReadFailed, false);
    if (primary.toString().valueOr("") == "1") {
      found = true;
      return 0;
    }
    ACT_CALL(email_, email_.MoveNext(), kReadFailed, false);
  }
  return 0;
}

// A read that succeeds but gives an empty id is reported with the server's failure code, or -1
// when the server reports none.
int32_t CAct3Api::ContactId(std::string& uid) {
  Variant v;
  auto r = contacts_.GetField(1, v);
  if (!r) return Broken(__LINE__, r.error(), kReadFailed);
  uid = v.toString().valueOr("");
  // Every contact has an id: an empty one is a failed read.
  if (uid.empty()) {
    const int32_t f = ServerFailure(contacts_);
    return cvutil::ReportError(kSource, __LINE__, f != 0 ? f : -1, kReadFailed);
  }
  return 0;
}

// Done once per object, on the first contact read; emailStampsRead_ is set only after a full walk,
// so a failed walk is tried again on the next read.
int32_t CAct3Api::ReadEmailStamps() {
  // One walk over the e-mail addresses instead of a look-up for each contact: the change stamp of each
  // contact's primary address.
  emailStamps_.clear();
  ACT_CALL(email_, email_.Lookup(28, "", 1), kReadFailed, true);
  ACT_CALL(email_, email_.MoveFirst(), kReadFailed, false);
  for (int guard = 0; guard < 10000000; ++guard) {
    auto end = email_.AtEnd();
    if (!end) return Broken(__LINE__, end.error(), kReadFailed);
    if (*end) break;
    Variant primary;
    ACT_CALL(email_, email_.GetField(27, primary), kReadFailed, false);
    if (primary.toString().valueOr("") == "1") {
      Variant contact;
      Variant when;
      ACT_CALL(email_, email_.GetField(28, contact), kReadFailed, false);
      ACT_CALL(email_, email_.GetField(3, when), kReadFailed, false);
      const std::string owner = contact.toString().valueOr("");
      // The first primary address of a contact is the one its reads use.
      if (when.type() == VT_DATE && !owner.empty()) emailStamps_.emplace(owner, ChangeStampOf(when.raw().date));
    }
    ACT_CALL(email_, email_.MoveNext(), kReadFailed, false);
  }
  emailStampsRead_ = true;
  return 0;
}

// Returns 0 for a changed record and 4 for an unchanged one, and returns kNoMoreRecords at the
// end. A contact's stamp is the later of its own stamp and its primary address's stamp. Example:
// since_ 1000, contact 990 and address 1005 give 1005, so 0.
int32_t CAct3Api::ReadNextRecord(int32_t& out) {
  out = 0;
  uint32_t stamp = 0;
  if (kind_ == 3) {
    ++contactPos_;
    if (contactPos_ == 1) {
      ACT_CALL(contacts_, contacts_.MoveFirst(), kReadFailed, false);
    } else {
      ACT_CALL(contacts_, contacts_.MoveNext(), kReadFailed, false);
    }
    for (;;) {
      auto end = contacts_.AtEnd();
      if (!end) return Broken(__LINE__, end.error(), kReadFailed);
      if (*end) return cvutil::ReportError(kSource, __LINE__, kNoMoreRecords, kNoMoreRecords);
      std::string uid;
      if (const int32_t r = ContactId(uid); r != 0) return r;
      // Only the default record itself is passed over (a contact of the same name but another id is not), and
      // the contacts an interrupted run added, until the engine adds them again or keeps a run.
      if ((!defaultPresent_ || uid != defaultId_) && !heldIds_.count(uid)) {
        currentId_ = uid;
        break;
      }
      ACT_CALL(contacts_, contacts_.MoveNext(), kReadFailed, false);
    }
    Variant edited;
    auto r = contacts_.GetField(3, edited);
    if (!r) return Broken(__LINE__, r.error(), kReadFailed);
    // A date is an answer; only something else may be a failure (or a contact never stamped).
    if (edited.type() != VT_DATE) {
      if (const int32_t f = ServerFailure(contacts_); f != 0) return cvutil::ReportError(kSource, __LINE__, f, kReadFailed);
    }
    stamp = edited.type() == VT_DATE ? ChangeStampOf(edited.raw().date) : 0;
    if (!emailStampsRead_) {
      if (const int32_t e = ReadEmailStamps(); e != 0) return e;
    }
    auto email = emailStamps_.find(currentId_);
    if (email != emailStamps_.end() && email->second > stamp) stamp = email->second;
  } else if (IsActivityKind()) {
    // The post-increment makes the first read after CountRecords a MoveFirst and every later read
    // a MoveNext.
    if (activityReads_++ == 0) {
      ACT_CALL(activities_, activities_.MoveFirst(), kReadFailed, false);
    } else {
      ACT_CALL(activities_, activities_.MoveNext(), kReadFailed, false);
    }
    // The activities an interrupted run added are passed over until the engine adds them again or keeps a run.
    for (;;) {
      auto end = activities_.AtEnd();
      if (!end) return Broken(__LINE__, end.error(), kReadFailed);
      if (*end) return cvutil::ReportError(kSource, __LINE__, kNoMoreRecords, kNoMoreRecords);
      if (heldIds_.empty()) break;
      Variant id;
      if (const int32_t r = ActivityValue(1, id); r != 0) return r;
      if (!heldIds_.count(id.toString().valueOr(""))) break;
      ACT_CALL(activities_, activities_.MoveNext(), kReadFailed, false);
    }
    // Clears what ReadField and EnsureStart keep for one activity, so the new record's related
    // contact and start are read afresh.
    contactGiven_ = true;
    relatedLoaded_ = false;
    relatedName_.clear();
    relatedCompany_.clear();
    startDate_.clear();
    startTime_.clear();
    startKnown_ = false;
    Variant edited;
    if (const int32_t r = ActivityValue(3, edited); r != 0) return r;
    stamp = edited.type() == VT_DATE ? ChangeStampOf(edited.raw().date) : 0;
  } else {
    return cvutil::ReportError(kSource, __LINE__, kind_, kReadFailed);
  }
  // highest_ keeps the largest stamp seen, including those of records reported as unchanged.
  if (stamp > highest_) highest_ = stamp;
  // Stamps are to the minute: a record stamped in the minute of the last run's highest stamp may have been
  // edited after that run read it, so it is read again (an unchanged record read twice is seen as unchanged).
  return since_ <= stamp ? 0 : 4;
}

// The returned pointer points into value_, so it is valid only until the next call that assigns
// value_.
int32_t CAct3Api::GetUniqueId(const char*& out) {
  if (kind_ == 3) {
    // The current contact's id is known from the walk, a move to it or its commit.
    if (currentId_.empty()) {
      if (const int32_t r = ContactText(1, currentId_); r != 0) return r;
    }
    value_ = currentId_;
  } else if (IsActivityKind()) {
    Variant v;
    if (const int32_t r = ActivityValue(1, v); r != 0) return r;
    value_ = v.toString().valueOr("");
  } else {
    return cvutil::ReportError(kSource, __LINE__, kind_, kReadFailed);
  }
  out = value_.c_str();
  return 0;
}

// A server failure of 3 after the move means the id is absent; any other failure is an error. The
// move leaves the view's cursor on the record when it exists.
int32_t CAct3Api::HasRecord(const char* uid, bool& present) {
  present = true;
  const std::string id = uid ? uid : "";
  if (IsActivityKind() || kind_ == 3) {
    auto r = IsActivityKind() ? activities_.GoToUniqueId(id) : contacts_.GoToUniqueId(id);
    if (!r) return Broken(__LINE__, r.error(), kReadFailed);
    const int32_t f = IsActivityKind() ? ServerFailure(activities_) : ServerFailure(contacts_);
    if (f == 3) present = false;
    else if (f != 0) return cvutil::ReportError(kSource, __LINE__, f, kReadFailed);
    return 0;
  }
  return cvutil::ReportError(kSource, __LINE__, kind_, kReadFailed);
}

// Clears the loaded and new-record flags and, for activities, the per-activity values, so later
// field reads follow the record moved to.
int32_t CAct3Api::GotoRecord(const char* uid) {
  const std::string id = uid ? uid : "";
  recordLoaded_ = false;
  newActivity_ = newContact_ = false;
  if (IsActivityKind()) {
    ACT_CALL(activities_, activities_.GoToUniqueId(id), kReadFailed, false);
    contactGiven_ = true;
    relatedLoaded_ = false;
    relatedName_.clear();
    relatedCompany_.clear();
    startDate_.clear();
    startTime_.clear();
    startKnown_ = false;
  } else if (kind_ == 3) {
    ACT_CALL(contacts_, contacts_.GoToUniqueId(id), kReadFailed, false);
    currentId_ = id;
  } else {
    return cvutil::ReportError(kSource, __LINE__, kind_, kReadFailed);
  }
  return 0;
}

// The delimiter goes between notes, never after the last. With "\r\n", the notes "a" and "b" give
// "a\r\nb". The walk stops at 100000 notes or once the text passes kMaxNotesText, and the
// selection is ended either way.
int32_t CAct3Api::ReadNotes(std::string& out) {
  out.clear();
  const char* uid = nullptr;
  if (const int32_t r = GetUniqueId(uid); r != 0) return r;
  const std::string id = uid;
  ACT_CALL(notes_, notes_.SelectContact(id), kReadFailed, true);
  ACT_CALL(notes_, notes_.MoveFirst(), kReadFailed, false);
  bool cut = false;
  for (int guard = 0; guard < 100000; ++guard) {
    auto end = notes_.AtEnd();
    if (!end) return Broken(__LINE__, end.error(), kReadFailed);
    if (*end) break;
    Variant text;
    ACT_CALL(notes_, notes_.GetField(26, text), kReadFailed, false);
    out += text.toString().valueOr("");
    ACT_CALL(notes_, notes_.MoveNext(), kReadFailed, false);
    auto last = notes_.AtEnd();
    if (!last) return Broken(__LINE__, last.error(), kReadFailed);
    if (!*last) out += delimiter_;
    if (out.size() > kMaxNotesText) {
      cut = true;
      break;
    }
  }
  ACT_CALL(notes_, notes_.EndSelection(), kReadFailed, true);
  if (cut) {
    // Cut at the limit, never beyond it; the cut is noted.
    out.resize(kMaxNotesText);
    cvutil::ReportErrorS(kSource, __LINE__, "Notes", 4010);
  }
  return 0;
}

// Looks up by field 1, the id. When nothing matches, both names stay empty and 0 is returned.
int32_t CAct3Api::LoadRelatedContact(const std::string& uid) {
  ACT_CALL(contacts_, contacts_.Lookup(1, uid, 1), kReadFailed, true);
  auto n = contacts_.Count();
  if (!n) return Broken(__LINE__, n.error(), kReadFailed);
  relatedName_.clear();
  relatedCompany_.clear();
  if (*n == 0) return 0;
  if (const int32_t r = ContactText(26, relatedName_); r != 0) return r;
  return ContactText(25, relatedCompany_);
}

// A start that is not a date leaves startKnown_ false, so the next caller asks the server again. A
// timeless activity gets an empty start time.
int32_t CAct3Api::EnsureStart() {
  // The end and the alarm are worked out from the start: taken from the server when not read yet.
  if (startKnown_) return 0;
  Variant start;
  if (const int32_t r = ActivityValue(28, start); r != 0) return r;
  if (start.type() != VT_DATE) return 0;
  startDate_ = DateTextOf(start.raw().date);
  auto timeless = activities_.IsTimeless();
  if (!timeless) return Broken(__LINE__, timeless.error(), kReadFailed);
  startTime_ = *timeless ? std::string() : TimeTextOf(start.raw().date);
  startKnown_ = true;
  return 0;
}

// A timeless start counts as "0000", and the duration is taken as whole minutes through
// ParseDecimal, with a missing value read as "0".
int32_t CAct3Api::ActivityEnd(std::string& date, std::string& time) {
  if (const int32_t r = EnsureStart(); r != 0) return r;
  Variant duration;
  if (const int32_t r = ActivityValue(30, duration); r != 0) return r;
  const std::string minutes = duration.toString().valueOr("0");
  char outDate[cvutil::kDateTextSize] = {};
  char outTime[cvutil::kTimeTextSize] = {};
  const std::string startTime = startTime_.empty() ? "0000" : startTime_;
  AddMinutesToDateTime(startDate_.c_str(), startTime.c_str(), cvutil::ParseDecimal(minutes.c_str()), outDate, outTime);
  date = outDate;
  time = outTime;
  return 0;
}

// The lead is split into whole days and the remaining minutes. Example: start 00:30 (1800 s) with
// a lead of 90 minutes gives 1800 - 5400 = -3600, which becomes 82800 (23:00) on the day before. A
// lead of 1500 minutes takes one day plus 60 minutes.
int32_t CAct3Api::ActivityAlarm(std::string& date, std::string& time) {
  date.clear();
  time.clear();
  auto alarm = activities_.HasAlarm();
  if (!alarm) return Broken(__LINE__, alarm.error(), kReadFailed);
  if (!*alarm) return 0;
  Variant start;
  Variant lead;
  if (const int32_t r = ActivityValue(28, start); r != 0) return r;
  if (const int32_t r = ActivityValue(32, lead); r != 0) return r;
  if (start.type() != VT_DATE) return 0;
  const int32_t m = cvutil::ParseDecimal(lead.toString().valueOr("0").c_str());
  int32_t day = DayOf(DateTextOf(start.raw().date)) - m / 1440;
  int32_t seconds = cvutil::TimeTextToSeconds(TimeTextOf(start.raw().date).c_str()) - (m % 1440) * 60;
  if (seconds < 0) {
    seconds += 86400;
    --day;
  }
  date = DayText(day);
  time = SecondsText(seconds);
  return 0;
}

// "Notes" is handled before FieldIdOf, so it needs no field id. Every other name must map to an
// id, or the read is refused with kUnknownField.
int32_t CAct3Api::ReadField(const char* name, const char*& out) {
  const std::string field = name ? name : "";
  std::string result;
  if (field == "Notes") {
    if (const int32_t r = ReadNotes(result); r != 0) return r;
    value_ = std::move(result);
    out = value_.c_str();
    return 0;
  }
  const int32_t id = FieldIdOf(field);
  if (id == kUnknownFieldName) return cvutil::ReportErrorS(kSource, __LINE__, field.c_str(), kUnknownField);
  if (IsActivityKind()) {
    // Whether the subject carries the related contact's name depends on the calendar setting for
    // kind 0 and the to-do setting for kinds 4 and 7.
    const bool writesContact = (kind_ == 0 && settings_.calendarWriteContact) ||
                               ((kind_ == 4 || kind_ == 7) && settings_.todoWriteContact);
    auto related = [&]() -> int32_t {
      if (relatedLoaded_) return 0;
      Variant with;
      if (const int32_t r = ActivityValue(40, with); r != 0) return r;
      if (const int32_t r = LoadRelatedContact(with.toString().valueOr("")); r != 0) return r;
      relatedLoaded_ = true;
      return 0;
    };
    if (field == "RelatedContact" || field == "RelatedCompany") {
      if (const int32_t r = related(); r != 0) return r;
      // A related contact named like the default record is given as an empty name, but its company
      // is still given.
      result = field == "RelatedCompany" ? relatedCompany_ : relatedName_ == settings_.defaultRecord ? "" : relatedName_;
    } else if (field == "AlarmTime" || field == "AlarmDate") {
      std::string date;
      std::string time;
      if (const int32_t r = ActivityAlarm(date, time); r != 0) return r;
      result = field == "AlarmTime" ? time : date;
    } else if (field == "Completed") {
      auto cleared = activities_.IsCleared();
      if (!cleared) return Broken(__LINE__, cleared.error(), kReadFailed);
      result = *cleared ? "1" : "0";
    } else if (field == "EndDate" || field == "EndTime") {
      auto timeless = activities_.IsTimeless();
      if (!timeless) return Broken(__LINE__, timeless.error(), kReadFailed);
      if (field == "EndTime" && *timeless) {
        result.clear();
      } else {
        std::string date;
        std::string time;
        if (const int32_t r = ActivityEnd(date, time); r != 0) return r;
        result = field == "EndDate" ? date : time;
      }
    } else {
      Variant v;
      if (const int32_t r = ActivityValue(static_cast<int16_t>(id), v); r != 0) return r;
      const bool isDate = v.type() == VT_DATE;
      const std::string text = isDate ? std::string() : v.toString().valueOr("");
      // Reading StartDate or StartTime also fills the values EnsureStart keeps, so a later end or
      // repeat read need not ask again; only StartTime marks the start as known.
      if (field == "StartDate") {
        result = isDate ? DateTextOf(v.raw().date) : "";
        startDate_ = result;
      } else if (field == "StartTime") {
        auto timeless = activities_.IsTimeless();
        if (!timeless) return Broken(__LINE__, timeless.error(), kReadFailed);
        result = *timeless || !isDate ? "" : TimeTextOf(v.raw().date);
        startTime_ = result;
        if (isDate) {
          startDate_ = DateTextOf(v.raw().date);
          startKnown_ = true;
        }
      } else if (id == 5) {
        result = DecodePublicPrivate(text);
      } else if (id == 27 && writesContact) {
        result = text;
        if (const int32_t r = related(); r != 0) return r;
        const std::string marker = " <<" + relatedName_ + ">>";
        if (!relatedName_.empty() && result.find(marker) == std::string::npos) {
          // A text ending in "}" keeps its last three characters after the marker; one too short for that
          // gets the marker appended like any other.
          if (result.size() >= 4 && result.back() == '}') {
            result = result.substr(0, result.size() - 4) + marker + " " + result.substr(result.size() - 3);
          } else {
            result += marker;
          }
        }
      } else if (id == 32) {
        auto alarm = activities_.HasAlarm();
        if (!alarm) return Broken(__LINE__, alarm.error(), kReadFailed);
        result = *alarm ? text : "";
      } else {
        result = isDate ? DateTextOf(v.raw().date) : text;
      }
    }
  } else if (kind_ == 3) {
    if (const int32_t r = ContactText(static_cast<int16_t>(id), result); r != 0) return r;
    if (id == 5) {
      result = DecodePublicPrivate(result);
    } else if (const int16_t ext = ExtensionFieldOf(static_cast<int16_t>(id)); ext != 0) {
      std::string extension;
      if (const int32_t r = ContactText(ext, extension); r != 0) return r == 4186 ? kReadFailed : r;
      if (!extension.empty()) result += " x" + extension;
    } else if (id == 200) {
      // Example: "a@b - Net" with default carrier "Net" gives "a@b". Any other carrier is cut at
      // the first " - " only when exportEmailCarrier is 0.
      const size_t carrier = result.find(" - " + settings_.defaultEmailCarrier);
      if (carrier != std::string::npos) {
        result.resize(carrier);
      } else if (settings_.exportEmailCarrier == 0) {
        const size_t dash = result.find(" - ");
        if (dash != std::string::npos) result.resize(dash);
      }
    }
  } else {
    return cvutil::ReportError(kSource, __LINE__, kind_, kReadFailed);
  }
  // value_ owns the text that out points to, until the next read.
  value_ = std::move(result);
  out = value_.c_str();
  return 0;
}

// Starts from a default record with days set to 1, which is what contacts get. For a recurring
// activity, a recurrence kind other than 1, 2 or 4 returns with start, end and frequency filled
// but the type as RepeatRecord{} gives it, and its exceptions are not read.
int32_t CAct3Api::GetRepeat(RepeatRecord& record) {
  record = RepeatRecord{};
  record.days = 1;
  if (!IsActivityKind()) return 0;
  auto recurring = activities_.IsRecurring();
  if (!recurring) return Broken(__LINE__, recurring.error(), kReadFailed);
  if (*recurring) {
    if (const int32_t r = EnsureStart(); r != 0) return r;
    auto kind = activities_.RecurrenceKind();
    auto weeks = activities_.RecurrenceWeeks();
    auto days = activities_.RecurrenceDays();
    auto frequency = activities_.RecurrenceFrequency();
    Variant end;
    auto endRead = activities_.RecurrenceEnd(end);
    // All five reads are made first; the first failure in list order is the one reported.
    for (const platform::Error* e : {kind ? nullptr : &kind.error(), weeks ? nullptr : &weeks.error(),
                                     days ? nullptr : &days.error(), frequency ? nullptr : &frequency.error(),
                                     endRead ? nullptr : &endRead.error()}) {
      if (e) return Broken(__LINE__, *e, kReadFailed);
    }
    record.start = DayOf(startDate_);
    const std::string endText = end.type() == VT_DATE ? DateTextOf(end.raw().date) : std::string();
    // An end equal to kNoEndDate, or one that is not a date, means no end and is stored as -1.
    record.end = endText == kNoEndDate || endText.empty() ? -1 : DayOf(endText);
    record.frequency = *frequency;
    auto weekdayFlags = [&] {
      // Bit i of the day mask becomes weekdays[i]; bit 0 is the first entry.
      for (int i = 0; i < 7; ++i) record.weekdays[static_cast<size_t>(i)] = (*days >> i) & 1;
    };
    switch (*kind) {
      case 1:
        record.type = 1;
        break;
      case 2:
        record.type = 12;
        weekdayFlags();
        break;
      case 4: {
        weekdayFlags();
        int weekdayCount = 0;
        int weekCount = 0;
        int weekday = 0;
        int week = 0;
        for (int i = 0; i < 7; ++i) {
          if ((*days >> i) & 1) {
            ++weekdayCount;
            weekday = i + 1;
          }
        }
        for (int j = 0; j < 5; ++j) {
          record.weeks[static_cast<size_t>(j)] = (*weeks >> j) & 1;
          if ((*weeks >> j) & 1) {
            ++weekCount;
            week = j + 1;
          }
        }
        // Example: day mask 0b100 and week mask 0b10 give weekday 3 and week 2, so type 4. Several
        // days or weeks with frequency 1 give type 8 with every month set; otherwise the type is
        // 15.
        if (weekdayCount == 1 && weekCount == 1) {
          record.type = 4;
          record.weekday = static_cast<int16_t>(weekday);
          record.week = static_cast<int16_t>(week);
        } else if (*frequency == 1) {
          record.type = 8;
          record.months.fill(1);
        } else {
          record.type = 15;
        }
        break;
      }
      default:
        return 0;
    }
    // Exception items are numbered from 1; items that are not dates are skipped, and the
    // exceptions view is released again afterwards.
    auto list = activities_.Exceptions();
    if (!list) return Broken(__LINE__, list.error(), kReadFailed);
    exceptions_.Attach(*list);
    auto count = exceptions_.Count();
    if (!count) return Broken(__LINE__, count.error(), kReadFailed);
    if (const int32_t f = ServerFailure(exceptions_); f != 0) return cvutil::ReportError(kSource, __LINE__, f, kReadFailed);
    for (int16_t i = 1; i <= *count; ++i) {
      Variant item;
      ACT_CALL(exceptions_, exceptions_.Item(i, item), kReadFailed, false);
      if (item.type() == VT_DATE) record.exclusions.push_back(DayOf(DateTextOf(item.raw().date)));
    }
    exceptions_.Release();
    return 0;
  }
  // A non-recurring calendar entry gets a day span only when it is timeless. An end time other
  // than "0000" adds a day: start day 100 ending on day 101 at 0100 spans 2, and ending on day 101
  // at 0000 spans 1. A span below 1 is raised to 1.
  if (kind_ == 0) {
    if (const int32_t r = EnsureStart(); r != 0) return r;
    if (!startTime_.empty()) return 0;
    std::string endDate;
    std::string endTime;
    if (const int32_t r = ActivityEnd(endDate, endTime); r != 0) return r;
    record.start = DayOf(startDate_);
    record.end = DayOf(endDate);
    int32_t span = record.end - record.start + (endTime != "0000" ? 1 : 0);
    record.days = static_cast<int16_t>(span < 1 ? 1 : span);
  }
  return 0;
}

}  // namespace translator::act
