// File: translator/act/act3api.h
// CAct3Api: the translator's door to the contact manager's database through its automation server. Opens and
// logs in, selects a record kind (3 contacts; 0, 4, 7 activities of type "1", "2", "0"), counts and walks the
// records with change detection, reads fields by their contact-manager names (pseudo-fields included) and
// reads repeat patterns. Texts handed out stay valid until the next call.
//
// Every operation answers 0 or a code and logs a failure once, where it is detected (source
// "dev\\cvxact3\\act3api\\act3api"). A failed automation call (the server raising an error) inside an
// operation is answered like a server failure: 3106 for reads, moves and look-ups, 3107 for writes and commits,
// logged with the call and its reason.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "translator/act/act3data_adds.h"
#include "translator/act/act_dispatch.h"
#include "translator/runtime/repeat.h"

namespace translator::act {

// The settings the database object works with (read from the translator's settings file by its data class).
struct Act3Settings {
  std::string defaultRecord;               // the name of the contact activities without a contact go to
  std::string defaultEmailCarrier = "Other";
  std::string notesDelimiter;              // DefaultNotesDelimiter: empty gives "\r\n"
  int32_t calendarWriteContact = 0;
  int32_t todoWriteContact = 0;
  int32_t exportEmailCarrier = 1;
  int16_t phoneFormat = 3;
};

inline constexpr const char* kActProgId = "ACTOLE.DATABASE";
// The registry key of the priority colours (under HKEY_CURRENT_USER).
inline constexpr const char* kPriorityColorKey = "Software\\Symantec\\ACT!";
// The longest joined notes text handed out; longer texts are cut (and the cut is logged with 4010).
inline constexpr size_t kMaxNotesText = 65535;

class CAct3Api {
 public:
  explicit CAct3Api(Act3Settings settings);
  ~CAct3Api();
  CAct3Api(const CAct3Api&) = delete;
  CAct3Api& operator=(const CAct3Api&) = delete;

  // Records an interrupted run added (act3data_adds.h). Export: the entries whose records the walk leaves out,
  // set before SelectKind, which keeps those it finds, each with its record's id (HeldAdds). Import: the
  // journal each new record of the kind is written to before its commit, the engine's stamp of this import, and
  // the records the export left out, taken up by an add of the same name and company (a contact) or the same
  // subject and start (an activity).
  void HoldAdds(std::vector<AddEntry> entries) { held_ = std::move(entries); }
  const std::vector<AddEntry>& HeldAdds() const { return held_; }
  void JournalAdds(AddJournal* journal, uint32_t stamp, std::vector<AddEntry> held) {
    addJournal_ = journal;
    addStamp_ = stamp;
    held_ = std::move(held);
  }

  // The server query applied to contacts (empty: none); set before ActOleDatabaseOpen.
  void SetQueryText(std::string query) { query_ = std::move(query); }
  // user and password may be null (not given) or empty (given empty). 0, 4005, 4063, 4161, 4204, 4103, 4197.
  int32_t ActOleDatabaseOpen(const char* user, const char* password, const char* path);
  // Releases what is attached, closes an open database, ends OLE when it was started; always 0.
  int32_t ActOleDatabaseClose();

  int32_t SetChangeStamp(uint32_t stamp, int32_t& mode);
  uint32_t HighestStamp() const { return highest_; }
  // 0, or 3106 (also for a kind other than 0, 3, 4, 7).
  int32_t SelectKind(int32_t kind);
  int32_t CountRecords(int32_t& count);
  // 0 changed in or after the minute of the since stamp, 4 unchanged before it, 3109 no more records, 3106.
  int32_t ReadNextRecord(int32_t& out);
  int32_t GetUniqueId(const char*& out);
  int32_t GotoRecord(const char* uid);
  // Whether the record of uid is still in the database (the server finds nothing: present false, not
  // logged): 0, or 3106 when the look-up itself fails.
  int32_t HasRecord(const char* uid, bool& present);
  // 0, 3104, 3106, 4186.
  int32_t ReadField(const char* name, const char*& out);
  int32_t GetRepeat(RepeatRecord& record);

  // Writing (act3api_write.cpp). DeleteRecord: 0, 4156 (the logged-in user's own contact, not deleted, not
  // logged), 3106, 3107. WriteField: 0, 3104, 3106, 3107, 4187. PutRepeat: 0, 4081 (cannot be held), 4139
  // (frequency capped), 4140 (never: an end the server cannot hold is 4081).
  int32_t DeleteRecord(const char* uid);
  int32_t BeginAdd();
  int32_t WriteField(const char* name, const char* value);
  int32_t CommitNew(const char*& uid);
  int32_t CommitUpdate();
  int32_t PutRepeat(const RepeatRecord& record);

  bool DefaultRecordPresent() const { return defaultPresent_; }
  const std::string& DefaultRecordId() const { return defaultId_; }
  bool QueryApplied() const { return queryApplied_; }
  uint32_t PriorityColor(int index) const { return colors_[index]; }

  // The change stamp of a date value: its local date and time to the minute, as seconds since 1970 UTC
  // (the zone's standard offset, no daylight saving), in 32-bit unsigned arithmetic.
  static uint32_t ChangeStampOf(DATE date);
  // The change stamp of the moment utc (seconds since 1970), as ChangeStampOf gives it for that local time.
  static uint32_t ChangeStampAt(int64_t utc);

 private:
  // Releases every object the database handed out (not the database itself).
  void ReleaseViews();
  // Makes the current contact's primary e-mail address current; found is false when it has none.
  int32_t FindPrimaryEmail(bool& found);
  int32_t Release(int32_t code);
  int32_t Broken(int line, const platform::Error& error, int32_t code);
  // 0, or the view's ErrorCode when CallFailed is set (-1 when even that cannot be read).
  template <typename V>
  static int32_t ServerFailure(const V& view) {
    auto failed = view.CallFailed();
    if (!failed) return -1;
    if (!*failed) return 0;
    auto code = view.ErrorCode();
    return code ? *code : -1;
  }
  int32_t FindDefaultRecord(bool& present);
  // Finds the contacts of the held adds (dropping those no longer there) and marks them to be left out.
  int32_t ResolveHeldAdds();
  // The latest contact of exactly this name and company without an e-mail address that is not left out yet:
  // what a run ended right after a contact's commit left behind.
  int32_t FindHalfMadeContact(const AddEntry& entry, std::string& uid);
  // Takes over the held entry an interrupted run left of this add, if any, and journals the add.
  int32_t JournalAdd(AddEntry& entry);
  // Commits the new contact, journalled first; one the export held for this name and company is completed in
  // its place.
  int32_t CommitNewContact(std::string& uid);
  // What names a new activity's start in the journal: its date and time as the contact manager shows them.
  static std::string ActivityStartKey(DATE start);
  // The same for an activity: one the export held for this subject and start is completed in its place.
  int32_t CommitNewActivity(std::string& uid);
  // The latest activity of the view with exactly this subject and start and no contact yet that is not left
  // out already: what a run ended right after an activity's commit left behind.
  int32_t FindHalfMadeActivity(const AddEntry& entry, std::string& uid);
  int32_t RunQuery(bool& applied);
  int32_t ContactText(int16_t id, std::string& out);
  int32_t ActivityValue(int16_t id, Variant& out);
  // The current contact's unique id (one call: an id is never empty).
  int32_t ContactId(std::string& uid);
  // Fills emailStamps_.
  int32_t ReadEmailStamps();
  int32_t ReadNotes(std::string& out);
  int32_t LoadRelatedContact(const std::string& uid);
  int32_t ActivityEnd(std::string& date, std::string& time);
  int32_t ActivityAlarm(std::string& date, std::string& time);
  int32_t EnsureStart();
  void ReadPriorityColors();
  int32_t LoadOwnRecordId();
  int32_t FirstWrite();
  int32_t PutActivity(int16_t id, Variant value);
  int32_t PutContact(int16_t id, const std::string& value);
  int32_t WriteActivityTimes(bool& timeless);
  int32_t RebuildContactName();
  int32_t WriteNotes();
  int32_t WriteEmail();
  int32_t WriteRecurrence();
  int32_t FinishActivityWrite(bool timeless);
  int32_t FindScheduledContact(bool& found, std::string& uid);
  int32_t CreateDefaultRecord();
  bool IsActivityKind() const { return kind_ == 0 || kind_ == 4 || kind_ == 7; }

  Act3Settings settings_;
  std::string delimiter_;
  std::string query_;
  std::string path_;
  bool oleStarted_ = false;

  ActDatabase db_;
  ActContactView contacts_;
  ActActivityView activities_;
  ActNoteView notes_;
  ActEmailView email_;
  ActExceptionList exceptions_;
  ActUserList users_;
  ActFieldInfo fieldInfo_;

  int32_t kind_ = -1;
  int32_t contactPos_ = 0;
  int32_t activityReads_ = 0;
  uint32_t since_ = 0;
  uint32_t highest_ = 0;
  uint32_t colors_[3] = {0, 0, 0};
  bool defaultPresent_ = false;
  bool queryApplied_ = false;
  bool relatedLoaded_ = false;
  bool contactGiven_ = false;
  bool startKnown_ = false;  // start date and time of the current activity read
  std::string defaultId_;
  std::string currentId_;
  std::string relatedName_;
  std::string relatedCompany_;
  std::string startDate_;
  std::string startTime_;
  std::string value_;

  // The record being written.
  bool recordLoaded_ = false;
  bool newActivity_ = false;
  bool newContact_ = false;
  bool priorityWritten_ = false;
  bool completed_ = false;
  bool notesPending_ = false;
  bool emailPending_ = false;
  int32_t alarmStatus_ = 0;
  std::string ownRecordId_;
  bool ownRecordLoaded_ = false;  // ownRecordId_ is known (empty: no own contact to keep)
  std::string scheduledWith_;
  std::string endDate_;
  std::string endTime_;
  std::string alarmDate_;
  std::string alarmTime_;
  std::string notesText_;
  std::string emailText_;
  std::string oldFirst_;
  std::string oldLast_;
  std::string oldFullName_;  // the server's full name when the update began
  std::string fullName_;
  std::string newFirst_;
  std::string newLast_;
  bool firstWritten_ = false;
  bool lastWritten_ = false;
  bool nameWritten_ = false;
  // The pending recurrence: kind 1 daily, 2 weekly, 4 monthly; 0 none.
  bool recurrencePending_ = false;
  int16_t recurrenceKind_ = 0;
  int32_t recurrenceFrequency_ = 0;
  int32_t recurrenceDays_ = 0;
  int32_t recurrenceWeeks_ = 0;
  std::string recurrenceEnd_;
  std::vector<int32_t> exclusions_;

  // Contacts added by an interrupted run, and the fields of the new contact being written, in order.
  std::vector<AddEntry> held_;
  std::unordered_set<std::string> heldIds_;
  AddJournal* addJournal_ = nullptr;
  uint32_t addStamp_ = 0;
  std::vector<std::pair<int16_t, std::string>> newFields_;
  std::vector<std::pair<int16_t, Variant>> newActivityFields_;
  // The change stamp of each contact's primary e-mail address, read once per walk.
  std::unordered_map<std::string, uint32_t> emailStamps_;
  bool emailStampsRead_ = false;
};

}  // namespace translator::act
