// File: outside/actole/include/outside/actole/act_db.h
// The contact manager's database file as the automation server keeps it: one SQLite file at the path that
// OpenDatabaseFile names. Tests build and inspect databases with it; the server reads and writes through it.
//
// Tables: meta(key, value) (version "30.7", the id counter), users(idx, name, password, record_id),
// records(uid, kind, seq) with fields(uid, field, text, date) for contacts, activities, notes and e-mail
// addresses alike, recurrences(uid, kind, frequency, days, weeks, end_date) and exceptions(uid, seq, date).
// A field holds a text, or a date value (DATE) for the date fields: 3 of every record, 28 and 29 of an activity
// and 27 of a note. Unique ids are a kind letter and eleven digits ("C00000000001"): none is the prefix of
// another. Field 200 of a contact is not stored: it is derived from its primary e-mail address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/db.h"
#include "platform/base/result.h"
#include "platform/com/automation.h"

namespace outside::actole {

enum class Kind : uint8_t { kContact, kActivity, kNote, kEmail };

// Field ids the server itself gives meaning to.
namespace field {
inline constexpr int16_t kUniqueId = 1;
inline constexpr int16_t kEditStamp = 3;
inline constexpr int16_t kActivityType = 25;
inline constexpr int16_t kStart = 28;
inline constexpr int16_t kEnd = 29;
inline constexpr int16_t kAlarmStatus = 33;
inline constexpr int16_t kScheduledWith = 40;
inline constexpr int16_t kTimeless = 31;
inline constexpr int16_t kCleared = 41;
inline constexpr int16_t kNoteText = 26;
inline constexpr int16_t kNoteUserTime = 27;
inline constexpr int16_t kNoteContact = 29;
inline constexpr int16_t kEmailAddress = 25;
inline constexpr int16_t kEmailCarrier = 26;
inline constexpr int16_t kEmailPrimary = 27;
inline constexpr int16_t kEmailContact = 28;
inline constexpr int16_t kContactEmail = 200;
}  // namespace field

struct Value {
  std::string text;
  std::optional<DATE> date;
  bool operator==(const Value&) const = default;
};
using Fields = std::map<int16_t, Value>;

struct User {
  std::string name;
  std::string password;
  std::string recordId;
  bool operator==(const User&) const = default;
};

// Recurrence of an activity: kind 1 daily, 2 weekly, 4 monthly; end kept as given (20091230 too).
struct Recurrence {
  int16_t kind = 0;
  int32_t frequency = 1;
  int32_t days = 0;
  int32_t weeks = 0;
  DATE end = 0;
  bool operator==(const Recurrence&) const = default;
};

// Whether the server holds such a recurrence: kind 1, 2 or 4, a frequency of 1 or more, weekday bits 0..0x7F
// (some of them for kinds 2 and 4), week bits 0..0x1F and an end that is a date. The automation members and
// the text load refuse any other.
bool IsValidRecurrence(const Recurrence& r);

// The local time now (the platform clock) as a date value.
DATE localNow();
// A date value from its parts; fails for parts out of range.
platform::Result<DATE> makeDate(int year, int month, int day, int hour = 0, int minute = 0);

class ActDb {
 public:
  // Creates a database file (fails when the file exists) with version 30.7 and no records.
  static platform::Result<ActDb> create(const std::string& path);
  // Opens an existing database file; a missing file gives errc::kNotFound, a file that is not a database of
  // this server errc::kBadFormat, both naming the path.
  static platform::Result<ActDb> open(const std::string& path);

  const std::string& path() const { return db_.path(); }

  platform::Result<void> setVersion(int16_t major, int16_t minor);
  platform::Result<std::pair<int16_t, int16_t>> version();

  // Users in index order (1-based in the automation interface). A user with a password makes logins needed.
  platform::Result<void> addUser(const User& user);
  platform::Result<std::vector<User>> users();
  platform::Result<bool> needsLogin();

  // Records. insert gives the new unique id; update sets the given fields (an empty Value removes the field);
  // remove deletes a record with its fields, and a contact's notes and e-mail addresses, and an activity's
  // recurrence and exceptions.
  platform::Result<std::string> insert(Kind kind, const Fields& fields);
  platform::Result<void> update(const std::string& uid, const Fields& fields);
  platform::Result<void> remove(const std::string& uid);
  platform::Result<std::optional<Kind>> kindOf(const std::string& uid);
  // The unique ids of a kind in the order they were added.
  platform::Result<std::vector<std::string>> all(Kind kind);
  // The records of kind whose field holds text: their ids in the order added.
  platform::Result<std::vector<std::string>> withField(Kind kind, int16_t fieldId, std::string_view text);
  platform::Result<Fields> fields(const std::string& uid);
  // Every record's kind, by id.
  platform::Result<std::map<std::string, Kind>> kinds();
  // Every contact's notes, in the order added (what withField(kNote, kNoteContact, contact) gives for each).
  platform::Result<std::map<std::string, std::vector<std::string>>> notesByContact();
  // Every contact's primary address as primaryEmail gives it (contacts without one are left out).
  platform::Result<std::map<std::string, std::string>> primaryEmails();
  // Every activity's id, type text (field 25) and start (field 28, when it holds a date), in the order added:
  // what the activities view orders and filters by, in one query.
  struct ActivityHead {
    std::string uid;
    std::string type;
    std::optional<DATE> start;
  };
  platform::Result<std::vector<ActivityHead>> activityHeads();
  // The fields of each of uids (at most kFieldsBatch, an empty map for one without fields), in one query.
  static constexpr size_t kFieldsBatch = 128;
  platform::Result<std::map<std::string, Fields>> fieldsOf(const std::vector<std::string>& uids);
  // The records of kind whose text of fieldId starts with prefix (ASCII case ignored; prefix not empty), in the
  // order added.
  platform::Result<std::vector<std::string>> withPrefix(Kind kind, int16_t fieldId, std::string_view prefix);
  // One field (an empty Value when absent); field 1 is the unique id, a contact's 200 its primary address.
  platform::Result<Value> field(const std::string& uid, int16_t fieldId);

  platform::Result<std::optional<Recurrence>> recurrence(const std::string& uid);
  platform::Result<void> setRecurrence(const std::string& uid, const std::optional<Recurrence>& recurrence);
  platform::Result<std::vector<DATE>> exceptions(const std::string& uid);
  platform::Result<void> setExceptions(const std::string& uid, const std::vector<DATE>& dates);

  // Builders and readers for tests and the tool.
  platform::Result<std::string> addContact(const std::map<int16_t, std::string>& texts, std::optional<DATE> stamp = {});
  platform::Result<std::string> addEmail(const std::string& contact, std::string_view address, std::string_view carrier,
                                         bool primary, std::optional<DATE> stamp = {});
  platform::Result<std::string> addNote(const std::string& contact, std::string_view text, DATE userTime);
  // An activity of type "0", "1" or "2" from start to end, with further text fields.
  platform::Result<std::string> addActivity(std::string_view type, DATE start, DATE end,
                                            const std::map<int16_t, std::string>& texts = {},
                                            std::optional<DATE> stamp = {});
  // "<address> - <carrier>" of the contact's primary address, or "".
  platform::Result<std::string> primaryEmail(const std::string& contact);
  // The texts of the contact's notes, in the order added.
  platform::Result<std::vector<std::string>> notesOf(const std::string& contact);

  // The whole database as sorted, stable text (one line per user, record field, recurrence and exception).
  platform::Result<std::string> dump();
  // Adds what a dump text holds (records keep their unique ids), in one transaction: a line it cannot read
  // fails the whole load with errc::kBadFormat naming the line.
  platform::Result<void> load(std::string_view text);

  // What the automation server does around each change of the file (insert, update, remove, a recurrence or
  // exception list set), once per outermost change: before may refuse it (true: the change fails with
  // errc::kWriteFault and the file stays as it was); after runs once the change is in the file.
  struct WriteHooks {
    std::function<bool(std::string_view what)> before;
    std::function<void()> after;
  };
  void setWriteHooks(WriteHooks hooks) { hooks_ = std::move(hooks); }
  // How many changes this connection made to the file (for readers that keep what they read).
  int64_t writes() const { return writes_; }

 private:
  explicit ActDb(platform::Db db) : db_(std::move(db)) {}
  platform::Result<std::string> nextId(Kind kind);
  // The hooks around one change; nested changes (an insert's update) are part of the outer one.
  class WriteScope;
  // A statement prepared once for the connection and reset before each use (the server asks the same few
  // queries for every record it walks).
  platform::Result<platform::Statement*> prepared(std::unique_ptr<platform::Statement>& slot, const char* sql);
  platform::Db db_;
  // Declared after db_: finalized before it closes.
  std::unique_ptr<platform::Statement> fieldsQuery_;
  std::unique_ptr<platform::Statement> kindQuery_;
  std::unique_ptr<platform::Statement> withFieldQuery_;
  std::unique_ptr<platform::Statement> batchQuery_;
  std::unique_ptr<platform::Statement> rangeQuery_;
  WriteHooks hooks_;
  int writeDepth_ = 0;
  int64_t writes_ = 0;
};

}  // namespace outside::actole
