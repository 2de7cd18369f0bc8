// The contact-manager translator's data source.
#include "translator/act/act3data.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cvutil/session_log.h"
#include "platform/module/resources.h"
#include "translator/act/act3data_adds.h"
#include "translator/act/act_fields.h"
#include "translator/act/act_text.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/prompt.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/session_services.h"
#include "translator/runtime/utilities.h"

namespace translator::act {

namespace {

// Source name handed to every error report and trace written by this class, so a logged code can
// be traced back here.
constexpr const char* kDataSource = "dev\\cvxact3\\act3data";
constexpr int32_t kSkipRecord = 7;
// Codes from the database object that this class turns into engine results: kServerSkip becomes
// kSkipRecord, and kNoMoreContacts becomes kNoMoreRecordsCode. kLoginNeeded and kLoginFailed start
// the one re-prompt in Login.
constexpr int32_t kServerSkip = 3001;
constexpr int32_t kLoginNeeded = 4103;
constexpr int32_t kLoginFailed = 4197;
constexpr int32_t kNotReadable = 4186;
constexpr int32_t kNotWritable = 4187;
constexpr int32_t kDeleteRefused = 4156;
constexpr int32_t kStampRefused = 4128;
constexpr int32_t kUnknownAction = 4094;
constexpr int32_t kNoMoreContacts = 3109;
constexpr int32_t kValueCut = 4010;
constexpr int32_t kJournalFailed = 4005;  // the files kept beside the engine's state cannot be read or written
constexpr int32_t kUnchanged = 4;  // the database object's answer for a record not changed since the last run

// Reads a fixed-size char array that may lack a terminator: strnlen stops at n, so a full char[4]
// holding "abcd" still yields "abcd".
std::string fixedText(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// True only when no entry of months is zero; CanStoreRepeat needs this before it keeps a
// monthly-by-date repeat.
bool AllMonths(const RepeatRecord& r) {
  for (int16_t m : r.months) {
    if (m == 0) return false;
  }
  return true;
}

// Copies text into the caller's buffer with a terminator and returns a pointer into it, so the
// result lives only as long as that vector is left unchanged.
const char* Keep(std::vector<char>& third, const std::string& text) {
  third.assign(text.begin(), text.end());
  third.push_back('\0');
  return third.data();
}

}  // namespace

CAct3Data::CAct3Data(TranslatorEnv& env, platform::module::Handle resources) : resources_(resources) {
  // Buffer sizes the engine reads before the first record; valueBufferSize is only the start, and
  // PutValue grows it as values need.
  reserved = 100;
  recordBufferSize = 0;
  valueBufferSize = 1024;
  // One limit for every value: the buffer grows to kValueLimit at most, and a longer value is cut and noted.
  maxValueBufferSize = kValueLimit;
  valueBufferGrowth = 1024;
  thirdBufferSize = 256;
  leaveUnmappedOut = false;
  // Three bytes are copied, terminator included, so lineTerminator must hold at least three chars.
  std::memcpy(env.lineTerminator, "\r\n", 3);
  settingsPath_ = SystemSettingsPath(env);
  settings_ = ActSettings::Load(settingsPath_, ResourceText(1003));
  // Built after settings_ is loaded, because the database object takes its database from the
  // settings.
  api_ = std::make_unique<CAct3Api>(settings_.database);
}

CAct3Data::~CAct3Data() {
  // Saves the name and password that Login may have replaced, before the database object is
  // released.
  settings_.SaveLogin(settingsPath_);
  api_.reset();
}

std::string CAct3Data::ResourceText(uint32_t id) const {
  char text[512] = {};
  // An empty string stands for both a missing resource library and a failed load (any nonzero
  // result).
  if (resources_ == nullptr || LoadMessageText(resources_, id, text, sizeof text) != 0) return std::string();
  return text;
}

int32_t CAct3Data::Log(int line, int32_t value, int32_t code) const {
  // Returns whatever ReportError returns, so callers can write `return Log(...)` to log and fail
  // in one step.
  return cvutil::ReportError(kDataSource, line, value, code);
}

int32_t CAct3Data::CloseDatabase(TranslatorEnv& env, TranslationState&) {
  // The highest change stamp is read while the database is still open; the close's own result is
  // what this method returns.
  env.highestStamp = static_cast<int32_t>(api_->HighestStamp());
  return api_->ActOleDatabaseClose();
}

int32_t CAct3Data::OpenPass(TranslatorEnv&, TranslationState&, int32_t) {
  changeCode_ = 0;
  recordCount_ = 0;
  // With nextRecord_ at 1, ReadNextRecord stops after recordCount_ records; a count of 0 ends the
  // pass on the first read.
  nextRecord_ = 1;
  return 0;
}

int32_t CAct3Data::Login(TranslatorEnv& env) {
  const std::string path = fixedText(env.targetDataPath, sizeof env.targetDataPath);
  int32_t r = api_->ActOleDatabaseOpen(settings_.userName.c_str(), settings_.password.c_str(), path.c_str());
  if (r == 0) return 0;
  // Only the two login codes lead to a prompt; any other failure goes back unchanged.
  if (r != kLoginNeeded && r != kLoginFailed) return r;  // told by the database object

  // One prompt for name and password, one more try.
  PromptRecord record;
  if (auto bundle = platform::res::Bundle::of(resources_)) record.resources = *bundle;
  record.module = platform::module::fileName(resources_);
  record.owner = static_cast<platform::ui::HWND>(reinterpret_cast<uintptr_t>(env.progressDialog));
  record.dataFile = path;
  record.settingsName = fixedText(env.sessionFolder, sizeof env.sessionFolder);
  std::snprintf(record.text, sizeof record.text, "%s", settings_.userName.c_str());
  int32_t asked = PromptForUserName(env, record);
  std::string user = record.text;
  // The password is asked for only after the name prompt succeeded, and mode 2 is set first so the
  // same record serves the second dialog.
  if (asked == 0) {
    record.mode = 2;
    std::snprintf(record.text, sizeof record.text, "%s", settings_.password.c_str());
    asked = PromptForPassword(env, record);
  }
  // A cancel is returned without being logged.
  if (asked == kPromptCancelled) return asked;
  if (asked != 0) return Log(__LINE__, asked, kLoginFailed);  // no prompt could be shown
  const std::string password = record.text;
  // The first open's handle is closed before the second try with the entered name and password.
  api_->ActOleDatabaseClose();
  r = api_->ActOleDatabaseOpen(user.c_str(), password.c_str(), path.c_str());
  // A second refusal is returned as is: there is no third prompt.
  if (r != 0) return r;
  // The settings change only after a successful open, so the destructor saves only a login that
  // worked.
  settings_.userName = user;
  settings_.password = password;
  return 0;
}

int32_t CAct3Data::Open(TranslatorEnv& env, TranslationState&) {
  recordKind_ = env.recordKind;
  // The session's filter becomes the lookup query only for record kind 3 in session kind 20 with a
  // user filter set; the filter text is at most 256 chars.
  if (env.recordKind == 3 && env.sessionKind == 20 && env.userFilterId != -1) {
    if (FilterInitialize(env) == 0) {
      char filter[257] = {};
      if (FilterAsString(env, filter, sizeof filter) > 0) api_->SetQueryText(BuildLookupQuery(filter).text);
    }
  }
  env.filterState2 = 0;
  // The engine leaves the filter state at 0; anything else asks the data class to stay out of this pass.
  if (env.filterState1 != 0) return kFilterStateRefused;
  if (const int32_t r = Login(env); r != 0) return r;
  // Engine text "10" switches the pass to kind 7, so a pass with recordKind 4 and engineText "10"
  // uses kind 7 from here on.
  const int32_t kind = fixedText(env.engineText, sizeof env.engineText) == "10" ? 7 : env.recordKind;
  recordKind_ = kind;
  uint32_t since = static_cast<uint32_t>(env.lastSyncStamp);
  const std::string folder = fixedText(env.sessionFolder, sizeof env.sessionFolder);
  const std::string database = fixedText(env.targetDataPath, sizeof env.targetDataPath);
  const std::string pair = fixedText(env.pairKey, sizeof env.pairKey);
  if (env.direction == 1) {
    // The engine's stamp is the time of its last kept run's writes: records count as changed since that
    // run's export began (every record when it is not known).
    ExportLog exports(folder, database, kind, pair);
    // SinceOf gives 0 when the engine stamp is 0 or less, and nothing when no start is logged; in
    // the second case the engine's stamp is kept.
    since = exports.SinceOf(env.lastSyncStamp).value_or(since);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // This run's start is logged before any record is read; if the log cannot be written, the pass
    // fails with kJournalFailed.
    if (auto r = exports.Began(now, CAct3Api::ChangeStampAt(now)); !r) {
      return cvutil::ReportErrorS(kDataSource, __LINE__, r.error().text().c_str(), kJournalFailed);
    }
  }
  int32_t mode = env.secondPass;
  if (const int32_t r = api_->SetChangeStamp(since, mode); r != 0) {
    // A refused stamp goes back unlogged; any other failure is logged with its own value as the
    // code.
    return r == kStampRefused ? r : Log(__LINE__, r, r);
  }
  bool rewriteAdds = false;
  {
    adds_ = std::make_unique<AddJournal>(folder, database, kind, pair);
    auto entries = adds_->Read();
    if (!entries) return cvutil::ReportErrorS(kDataSource, __LINE__, entries.error().text().c_str(), kJournalFailed);
    const auto stamp = static_cast<uint32_t>(env.lastSyncStamp);
    if (env.direction == 1) {
      // The engine hands the export the stamp of the last import whose history it kept (0 when it reads
      // everything again): an entry of a later import belongs to a run that ended before its commit.
      std::vector<AddEntry> interrupted;
      for (const AddEntry& e : *entries) {
        // With engine stamp 500 and entries stamped 400 and 600, only the 600 entry is held; with
        // stamp 0 none are.
        if (stamp != 0 && stamp < e.stamp) interrupted.push_back(e);
      }
      api_->HoldAdds(std::move(interrupted));
      rewriteAdds = !entries->empty();
    } else {
      std::vector<AddEntry> held;
      for (const AddEntry& e : *entries) {
        // An import hands on only the entries marked held that carry a unique id, together with
        // the engine's stamp.
        if (e.held && !e.uid.empty()) held.push_back(e);
      }
      api_->JournalAdds(adds_.get(), stamp, std::move(held));
    }
  }
  // The kind is selected only after the held or journalled adds are handed to the database object.
  if (const int32_t r = api_->SelectKind(kind); r != 0) return r;
  if (rewriteAdds) {
    // What the engine kept is dropped; the contacts left out are marked for the import.
    if (auto w = adds_->Rewrite(api_->HeldAdds()); !w) {
      return cvutil::ReportErrorS(kDataSource, __LINE__, w.error().text().c_str(), kJournalFailed);
    }
    if (!api_->HeldAdds().empty()) {
      const std::string note = std::to_string(api_->HeldAdds().size()) + (kind == 3 ? " contacts" : " activities") +
                               " added by an interrupted run are left out until the engine adds them again";
      cvutil::LogTrace1(kDataSource, __LINE__, note.c_str());
    }
  }
  return 0;
}

int32_t CAct3Data::CountRecords(TranslatorEnv&, TranslationState& st) {
  int32_t count = 0;
  // The count is stored both here, for ReadNextRecord's end check, and in the state for the
  // engine.
  if (const int32_t r = api_->CountRecords(count); r != 0) return r;
  recordCount_ = count;
  st.recordCount = count;
  return 0;
}

int32_t CAct3Data::ReadNextRecord(TranslatorEnv& env, TranslationState& st) {
  if (nextRecord_ > recordCount_) return kNoMoreRecordsCode;
  fieldRead_ = false;
  // Reset for each record, so only an unchanged record is reported by unique id alone.
  env.uniqueIdsOnly = 0;
  int32_t code = 0;
  const int32_t r = api_->ReadNextRecord(code);
  // The set ended before the count: fewer records than counted (one left since), the end of the data.
  if (r == kNoMoreContacts) return kNoMoreRecordsCode;
  if (r == kServerSkip) return kSkipRecord;
  // kUnchanged may come as the return value or through code; both lead to the unique-id-only path
  // below.
  if (r != 0 && r != kUnchanged) return r;
  if (r == kUnchanged || code == kUnchanged) {
    const char* uid = nullptr;
    if (const int32_t u = api_->GetUniqueId(uid); u != 0) return u;
    st.uniqueId = uid != nullptr ? uid : "";
    env.uniqueIdsOnly = 1;
    // For an unchanged record, nextRecord_ is advanced here.
    ++nextRecord_;
  }
  return 0;
}

int32_t CAct3Data::NextRecord(TranslatorEnv&, TranslationState&) {
  ++nextRecord_;
  // A record from which ReadField filled no value is reported as skipped.
  return fieldRead_ ? 0 : kSkipRecord;
}

int32_t CAct3Data::BeginWrite(TranslatorEnv& env, TranslationState& st, int16_t action, int32_t) {
  // Cleared for each write, so WriteField's changed-fields-only rule applies only to updates.
  updating_ = false;
  switch (action) {
    case kWriteAdd:
    case kWriteAddNew: return api_->BeginAdd();
    case kWriteUpdate:
      updating_ = true;
      return api_->GotoRecord(st.uniqueId.c_str());
    // No write for this record: 1 tells the engine it was not written.
    case kWriteNone: return 1;
    // A delete is done here at the start; EndWrite has nothing left to do for it.
    case kWriteDelete: return DeleteRecord(env, st);
    default: return Log(__LINE__, -1, kUnknownAction);
  }
}

int32_t CAct3Data::EndWrite(TranslatorEnv& env, TranslationState& st, int16_t action, int32_t) {
  switch (action) {
    case kWriteAdd:
    case kWriteAddNew: {
      const char* uid = nullptr;
      if (const int32_t r = api_->CommitNew(uid); r != 0) return r;
      const std::string created = uid != nullptr ? uid : "";
      // The old version is deleted only after the new one is committed, so a failed delete leaves
      // both records rather than neither.
      if (action == kWriteAdd && !st.uniqueId.empty()) {
        // The version being replaced goes; one already deleted in the contact manager counts as deleted.
        bool present = true;
        if (const int32_t r = api_->HasRecord(st.uniqueId.c_str(), present); r != 0) return r;
        if (present) {
          if (const int32_t r = DeleteRecord(env, st); r != 0) return r;
        } else {
          const std::string note = "the replaced record " + st.uniqueId + " was already deleted";
          cvutil::LogTrace1(kDataSource, __LINE__, note.c_str());
        }
      }
      // The created id replaces the old one only after DeleteRecord has used st.uniqueId.
      if (!created.empty()) st.uniqueId = created;
      return 0;
    }
    case kWriteUpdate: return api_->CommitUpdate();
    case kWriteNone:
    case kWriteDelete: return 0;
    default: return Log(__LINE__, action, kUnknownAction);
  }
}

int32_t CAct3Data::DeleteRecord(TranslatorEnv& env, TranslationState& st) {
  const int32_t r = api_->DeleteRecord(st.uniqueId.c_str());
  if (r == kDeleteRefused) {
    // A refused delete is noted with resource text 1006 and counts as success, so the record goes
    // on.
    NoteFieldError(env, ResourceText(1006).c_str(), kDeleteRefused);
    return 0;
  }
  return r;
}

int32_t CAct3Data::PutValue(TranslationState& st, const std::string& value) {
  size_t length = value.size();
  if (length >= st.value.size()) {
    // For a 2000-char value in a 1024-byte buffer, 977 more bytes are asked for: 2001 bytes, room
    // for the terminator.
    const int32_t g = GrowValueBuffer(st.value, static_cast<uint32_t>(length - st.value.size() + 1));
    if (g == 4003) return Log(__LINE__, g, 4003);
  }
  if (st.value.empty()) return Log(__LINE__, 0, 4003);
  const bool cut = length >= st.value.size();
  // When growth stops at the limit, the value is cut to the buffer size less one and kValueCut is
  // returned.
  if (cut) length = st.value.size() - 1;
  std::memcpy(st.value.data(), value.data(), length);
  st.value[length] = '\0';
  st.valueLength = static_cast<int32_t>(length);
  return cut ? kValueCut : 0;
}

int32_t CAct3Data::ReadField(TranslatorEnv& env, TranslationState& st, CCVField& field) {
  st.valueLength = 0;
  if (!st.value.empty()) st.value[0] = '\0';
  // An unmapped field is read only for an add, or when flag bit 0x8 is set.
  if (!field.mapped && st.writeAction != kWriteAdd && (field.flags & 0x8) == 0) return 0;
  const char* out = nullptr;
  std::string value;
  const int32_t r = api_->ReadField(field.name.c_str(), out);
  if (r == kServerSkip) return kSkipRecord;
  if (r == kNotReadable) {
    // An unreadable field is noted and read as empty, so the record still goes on.
    NoteFieldError(env, field.name.c_str(), kNotReadable);
  } else if (r != 0) {
    return r;
  } else if (out != nullptr) {
    value = out;
  }
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  const int32_t p = PutValue(st, value);
  if (p == kValueCut) NoteFieldError(env, field.name.c_str(), kValueCut);
  else if (p != 0) return p;
  // Set even for an empty or unreadable value, so NextRecord does not skip the record.
  fieldRead_ = true;
  return 0;
}

int32_t CAct3Data::WriteField(TranslatorEnv& env, TranslationState& st, CCVField& field) {
  if (!field.mapped && st.writeAction != kWriteAdd) return 0;
  // An update of a kind 3 record writes only the fields the engine reports as changed, and the
  // three name fields always.
  if (updating_ && recordKind_ == 3) {
    const int32_t changed = CVTIFFieldChanged(&env, field.name.c_str());
    if (changed < 0) return Log(__LINE__, changed, 4005);
    if (changed == 0 && field.name != "CF_FirstName" && field.name != "CF_LastName" && field.name != "CF_Name") {
      return 0;
    }
  }
  // The value is taken by valueLength (a negative length counting as 0), not by its terminator.
  const std::string value(st.value.data(), size_t(std::max(st.valueLength, 0)));
  const int32_t r = api_->WriteField(field.name.c_str(), value.c_str());
  // A field that cannot be written is noted, and the record is still written.
  if (r == kNotWritable) {
    NoteFieldError(env, field.name.c_str(), kNotWritable);
    return 0;
  }
  return r;
}

int32_t CAct3Data::CanStoreRepeat(TranslatorEnv&, TranslationState& st) {
  if (st.repeat == nullptr) return 0;
  const RepeatRecord& rep = *st.repeat;
  switch (rep.type) {
    // These types are kept as they are; any other is split into single records.
    case 0: case 1: case 2: case 4: case 12: case 15: return 0;
    // Monthly by date is held only as every month of the year.
    case 8: return rep.frequency == 1 && AllMonths(rep) ? 0 : kSplitIntoSingles;
    default: return kSplitIntoSingles;
  }
}

int32_t CAct3Data::PutRepeat(TranslatorEnv& env, TranslationState& st) {
  if (st.repeat == nullptr) return 0;
  const int32_t r = api_->PutRepeat(*st.repeat);
  // These two results are noted under "_repBasic" and the record is kept.
  if (r == 4139 || r == 4140) {
    NoteFieldError(env, "_repBasic", r);
    return 0;
  }
  return r;
}

int32_t CAct3Data::GetRepeat(TranslatorEnv& env, TranslationState& st) {
  if (st.repeat == nullptr) return 0;
  const int32_t r = api_->GetRepeat(*st.repeat);
  if (r == 4008) {
    // 4008 leaves the record without a repeat, notes it, and does not fail the record.
    st.hasRepeat = false;
    NoteFieldError(env, "_repBasic", 4008);
    return 0;
  }
  if (r != 0) return r;
  // A record has a repeat when its type is nonzero or, for kind 0, when it spans more than one
  // day.
  st.hasRepeat = st.repeat->type != 0 || (recordKind_ == 0 && st.repeat->days > 1);
  return 0;
}

int32_t CAct3Data::ReadRecordId(TranslatorEnv&, TranslationState& st, CCVField&) {
  const char* uid = nullptr;
  if (const int32_t r = api_->GetUniqueId(uid); r != 0) return r;
  return PutValue(st, uid != nullptr ? uid : "");
}

int32_t CAct3Data::ReadUniqueId(TranslatorEnv& env, TranslationState& st, CCVField& field) {
  // The unique id and the record id are the same value here.
  return ReadRecordId(env, st, field);
}

int32_t CAct3Data::ReadDelta(TranslatorEnv&, TranslationState& st, CCVField&) {
  static constexpr const char* kDelta[] = {"", "A", "D", "C", "U"};
  // changeCode_ indexes the letters: 0 gives an empty value and 3 gives "C"; OpenPass resets it to
  // 0.
  if (changeCode_ < 0 || changeCode_ > 4) return Log(__LINE__, changeCode_, 4031);
  return PutValue(st, kDelta[changeCode_]);
}

const char* CAct3Data::ReadPhone(const char* text, std::vector<char>& third) {
  // A null text counts as empty; the result lives in the caller's buffer (see Keep).
  return Keep(third, act::ReadPhone(text != nullptr ? text : "", settings_.defaultCountryCode));
}

const char* CAct3Data::WritePhone(const char* text, std::vector<char>& third) {
  return Keep(third, act::WritePhone(text != nullptr ? text : "", settings_.defaultCountryCode));
}

const char* CAct3Data::WriteKind10(const char* text, std::vector<char>& third) {
  return Keep(third, NormalisePriority(text != nullptr ? text : ""));
}

int32_t CAct3Data::CleanseField(TranslatorEnv& env, TranslationState&, CCVField& field, char* value, int32_t& length,
                                int32_t size) {
  if (value == nullptr || size <= 0) return 0;
  const std::string& name = field.name;
  // The length is clamped to 0..size-1, so a wrong length never reads past the buffer.
  std::string v(value, size_t(std::clamp(length, 0, size - 1)));
  // Reads another field of the same record as text, at most 16 chars; a failed read gives an empty
  // string.
  auto other = [&](const char* otherName) {
    char buffer[17] = {};
    int32_t n = 16;
    if (FldGet(env, otherName, 'A', buffer, n) != 0 || n <= 0) return std::string();
    return std::string(buffer, size_t(std::min(n, 16)));
  };
  bool changed = true;
  // For kinds 4 and 7, an empty date takes the other date, or kUndatedToDoDate when both are
  // empty.
  if ((name == "StartDate" || name == "EndDate") && v.empty() && (recordKind_ == 4 || recordKind_ == 7)) {
    v = other(name == "StartDate" ? "EndDate" : "StartDate");
    if (v.empty()) v = kUndatedToDoDate;
  } else if (name == "AF_Priority") {
    v = NormalisePriority(v);
  } else if ((name == "CF_Name" || name == "CF_LastName" || name == "CF_FirstName") && !v.empty()) {
    while (!v.empty() && v.back() == '\t') v.pop_back();
  } else if ((name == "CF_Phone" || name == "CF_Fax" || name == "CF_HomePhone" || name == "CF_MobilePhone" ||
              name == "CF_Pager" || name == "CF_AltPhone") && !v.empty()) {
    v = CleansePhone(v, settings_.defaultCountryCode);
  } else if (name == "EndTime" && !v.empty() && recordKind_ != 0) {
    // For kinds other than 0, an end time without a start time is cleared.
    if (other("StartTime").empty()) v.clear();
  } else {
    changed = false;
  }
  if (changed) {
    // A changed value is cut to fit the caller's buffer with its terminator, and length is set to
    // match.
    if (v.size() > size_t(size - 1)) v.resize(size_t(size - 1));
    std::memcpy(value, v.data(), v.size());
    value[v.size()] = '\0';
    length = static_cast<int32_t>(v.size());
  }
  return 0;
}

}  // namespace translator::act
