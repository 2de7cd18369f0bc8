// The database file: schema, records and their fields, users, recurrences, the text dump.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "outside/actole/act_db.h"
#include "platform/base/clock.h"
#include "platform/base/text.h"

namespace outside::actole {

using platform::Error;
using platform::Result;

namespace {

// Keeps contacts, activities, notes and e-mail addresses in an SQLite file as records: each has an
// id, a kind and an order number, and stores its values as one row per field. The file also holds
// users, recurrences and exception dates, and its whole content can be written as text and read
// back. Every writing member runs inside a WriteScope and a transaction, so only the outermost of
// nested writes consults the hooks. Single-record reads go through statements that are prepared on
// first use, cached and reset after each use. dump and load share one line format, and load checks
// at the end that every note and address points to a contact.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS users(idx INTEGER PRIMARY KEY, name TEXT NOT NULL, password TEXT NOT NULL,"
    " record_id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS records(uid TEXT PRIMARY KEY, kind INTEGER NOT NULL, seq INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS fields(uid TEXT NOT NULL, field INTEGER NOT NULL, text TEXT NOT NULL, date TEXT,"
    " PRIMARY KEY(uid, field)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS recurrences(uid TEXT PRIMARY KEY, kind INTEGER NOT NULL, frequency INTEGER NOT NULL,"
    " days INTEGER NOT NULL, weeks INTEGER NOT NULL, end_date TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS exceptions(uid TEXT NOT NULL, seq INTEGER NOT NULL, date TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS fields_by_text ON fields(field, text);"
    "CREATE INDEX IF NOT EXISTS records_by_kind ON records(kind, seq, uid);"
    "CREATE INDEX IF NOT EXISTS records_by_seq ON records(seq);"
    "CREATE INDEX IF NOT EXISTS fields_by_folded_text ON fields(field, text COLLATE NOCASE);";

// The records holding a text (a contact's notes and addresses by its id) are found through an index, those
// whose text starts with a prefix (ASCII case folded) through a second, a kind's records in the order added
// through a third, and the last number given to a record through a fourth: without them each such look-up, and
// each record added, read (and sorted) the whole file. Files made before them get them when opened. A record's
// fields are kept together, by id (a table without row ids), so that reading them is one descent and
// neighbouring rows.
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS fields_by_text ON fields(field, text);"
    "CREATE INDEX IF NOT EXISTS records_by_kind ON records(kind, seq, uid);"
    "CREATE INDEX IF NOT EXISTS records_by_seq ON records(seq);"
    "CREATE INDEX IF NOT EXISTS fields_by_folded_text ON fields(field, text COLLATE NOCASE);";

// The letter that starts a new record's id, picked by the Kind's integer value. The dump's names
// are indexed the same way.
constexpr char kKindLetter[] = {'C', 'A', 'N', 'E'};

// Formats a date as YYYY-MM-DD HH:MM:SS for the text dump, the form parseDateText reads back. A
// date that cannot be split into parts is written as the word invalid, which parseDateText then
// rejects when loading.
std::string dateText(DATE d) {
  auto parts = platform::automation::partsFromDate(d);
  if (!parts) return "invalid";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", parts->year, parts->month, parts->day, parts->hour,
                parts->minute, parts->second);
  return buf;
}

}  // namespace

// The current local time as a DATE. The date is built to the minute and the seconds are added as a
// fraction of a day, so 30 seconds add 30/86400 ≈ 0.000347. If the date does not build, the result
// is 0 plus those seconds.
DATE localNow() {
  const platform::clock::DateTime t = platform::clock::toLocal(platform::clock::now());
  return makeDate(t.year, t.month, t.day, t.hour, t.minute).valueOr(0) +
         static_cast<double>(t.second) / 86400.0;
}

// Seconds are always zero here; localNow adds them itself.
Result<DATE> makeDate(int year, int month, int day, int hour, int minute) {
  return platform::automation::dateFromParts({year, month, day, hour, minute, 0});
}

// Brackets each writing member. The depth counter tells the outermost change apart from the
// changes it makes through other members (insert calls update, remove calls itself). writes_ grows
// once per scope, so readers notice any write.
class ActDb::WriteScope {
 public:
  explicit WriteScope(ActDb& db) : db_(db) { ++db_.writeDepth_; }
  ~WriteScope() {
    --db_.writeDepth_;
    ++db_.writes_;  // counted also when the change failed: a reader reads again rather than keep too long
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  // Asks the hook before the outermost change.
  Result<void> begin(std::string_view what) {
    // Only the outermost scope asks. A hook answering true refuses the change before any
    // transaction is opened, and the scope's destructor still counts a write.
    if (db_.writeDepth_ == 1 && db_.hooks_.before && db_.hooks_.before(what)) {
      return platform::Error(platform::errc::kWriteFault, db_.path() + ": " + std::string(what) + " refused");
    }
    return platform::success();
  }
  // The outermost change is in the file.
  void done() {
    // Reached only after the commit succeeded; an early error return skips it. The after hook
    // therefore runs only for outermost changes that were committed.
    if (db_.writeDepth_ == 1 && db_.hooks_.after) db_.hooks_.after();
  }

 private:
  ActDb& db_;
};

// The file's write-ahead log is copied back into it (a checkpoint, with a flush of the log and one of the file)
// once it holds this many pages rather than SQLite's thousand: each contact or activity written changes a dozen
// pages (its fields and their indexes), so a first synchronisation of a few thousand records waited for the
// disk hundreds of times. Commits still reach the log before a call returns; the log stays bounded (32 MiB).
constexpr const char* kCheckpointPages = "PRAGMA wal_autocheckpoint=8192";

// Refuses a path that exists, so an existing file is never overwritten. The checkpoint setting is
// tried first and its failure ignored; then the schema and the two meta rows are written.
Result<ActDb> ActDb::create(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    return Error(platform::errc::kFileExists, "cannot create the contact database '" + path + "': it exists");
  }
  ASSIGN_OR_RETURN(platform::Db db, platform::Db::open(path));
  (void)db.exec(kCheckpointPages);
  RETURN_IF_ERROR(db.exec(kSchema));
  // next_id starts at 1, so the first record of any kind gets number 1 after its kind letter.
  RETURN_IF_ERROR(db.exec("INSERT INTO meta(key, value) VALUES ('version', '30.7'), ('next_id', '1')"));
  return ActDb(std::move(db));
}

// Opens an existing file, using version() as the format check: a file without this schema's meta
// row fails there. Only after that are missing indexes added, and failures in that step are
// ignored.
Result<ActDb> ActDb::open(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Error(platform::errc::kNotFound, "contact database '" + path + "' does not exist");
  }
  auto db = platform::Db::open(path);
  if (!db) return Error(platform::errc::kBadFormat, "contact database '" + path + "': " + db.error().text());
  ActDb out(std::move(*db));
  auto v = out.version();
  if (!v) return Error(platform::errc::kBadFormat, "contact database '" + path + "' is damaged: " + v.error().text());
  (void)out.db_.exec(kIndexes);  // a file that cannot take them is still read, only slower
  (void)out.db_.exec(kCheckpointPages);
  return out;
}

Result<void> ActDb::setVersion(int16_t major, int16_t minor) {
  ASSIGN_OR_RETURN(auto st, db_.prepare("UPDATE meta SET value = ? WHERE key = 'version'"));
  return st.bind(1, std::to_string(major) + "." + std::to_string(minor)).run();
}

// Parses the meta text major.minor, so '30.7' gives (30, 7). Text without a dot (including a
// missing row, which gives empty text) or with a part outside the int16 range is reported as a bad
// version.
Result<std::pair<int16_t, int16_t>> ActDb::version() {
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT value FROM meta WHERE key = 'version'"));
  ASSIGN_OR_RETURN(bool row, st.step());
  const std::string text = row ? st.text(0) : "";
  const size_t dot = text.find('.');
  auto major = platform::text::parseInteger(text.substr(0, dot), -32768, 32767);
  auto minor = dot == std::string::npos ? std::nullopt : platform::text::parseInteger(text.substr(dot + 1), -32768, 32767);
  if (!major || !minor) return Error(platform::errc::kBadFormat, "bad version '" + text + "'");
  return std::pair<int16_t, int16_t>(static_cast<int16_t>(*major), static_cast<int16_t>(*minor));
}

Result<void> ActDb::addUser(const User& user) {
  ASSIGN_OR_RETURN(auto st, db_.prepare("INSERT INTO users(name, password, record_id) VALUES (?, ?, ?)"));
  return st.bind(1, user.name).bind(2, user.password).bind(3, user.recordId).run();
}

// Users in the order of idx, the integer key each insert gets.
Result<std::vector<User>> ActDb::users() {
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT name, password, record_id FROM users ORDER BY idx"));
  std::vector<User> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back({st.text(0), st.text(1), st.text(2)});
  }
  return out;
}

// A login is needed once any user has a non-empty password; an empty users table needs none.
Result<bool> ActDb::needsLogin() {
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT COUNT(*) FROM users WHERE password <> ''"));
  ASSIGN_OR_RETURN(bool row, st.step());
  return row && st.int64(0) > 0;
}

// Hands out the next free id for a kind and moves the stored counter past it. The number is
// zero-padded to eleven digits after the kind letter: letter C and n = 42 give C00000000042,
// twelve characters in the 16-byte buffer. A missing or unparsable counter starts at 1. It writes
// meta without a transaction of its own; insert calls it inside its transaction.
Result<std::string> ActDb::nextId(Kind kind) {
  ASSIGN_OR_RETURN(auto get, db_.prepare("SELECT value FROM meta WHERE key = 'next_id'"));
  ASSIGN_OR_RETURN(bool row, get.step());
  int64_t n = row ? platform::text::parseInteger(get.text(0), 1, 99999999999).value_or(1) : 1;
  char buf[16];
  for (;; ++n) {
    // Loaded records keep their ids: the counter passes over them.
    std::snprintf(buf, sizeof buf, "%c%011" PRId64, kKindLetter[static_cast<int>(kind)], n);
    // Ids already used by loaded records are passed over, so the counter can jump several numbers
    // in one call.
    ASSIGN_OR_RETURN(auto taken, kindOf(buf));
    if (!taken) break;
  }
  // The stored value is one past the id returned; INSERT OR REPLACE also recreates a missing
  // counter row.
  ASSIGN_OR_RETURN(auto put, db_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('next_id', ?)"));
  RETURN_IF_ERROR(put.bind(1, std::to_string(n + 1)).run());
  return std::string(buf);
}

// Adds a record: its id, its records row and its fields are written in one transaction. seq is one
// more than the largest in the file, found through records_by_seq. That order is the one all(),
// withField and the dump list records in.
Result<std::string> ActDb::insert(Kind kind, const Fields& fields) {
  WriteScope scope(*this);
  RETURN_IF_ERROR(scope.begin("insert"));
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db_));
  ASSIGN_OR_RETURN(std::string uid, nextId(kind));
  ASSIGN_OR_RETURN(auto st, db_.prepare("INSERT INTO records(uid, kind, seq) VALUES (?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM records))"));
  RETURN_IF_ERROR(st.bind(1, uid).bind(2, static_cast<int64_t>(kind)).run());
  // update's own scope is nested here at depth 2, so it neither asks nor calls the hooks.
  RETURN_IF_ERROR(update(uid, fields));
  RETURN_IF_ERROR(tx.commit());
  scope.done();
  return uid;
}

// Writes only the fields given; the record's other fields stay. A value with empty text and no
// date deletes its row, so an empty field is the same as a missing one. kUniqueId is never stored,
// because it is the record's key; field() answers it from the id.
Result<void> ActDb::update(const std::string& uid, const Fields& fields) {
  WriteScope scope(*this);
  RETURN_IF_ERROR(scope.begin("update"));
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db_));
  ASSIGN_OR_RETURN(auto put, db_.prepare("INSERT OR REPLACE INTO fields(uid, field, text, date) VALUES (?, ?, ?, ?)"));
  ASSIGN_OR_RETURN(auto del, db_.prepare("DELETE FROM fields WHERE uid = ? AND field = ?"));
  for (const auto& [id, value] : fields) {
    if (id == field::kUniqueId) continue;
    if (value.text.empty() && !value.date) {
      RETURN_IF_ERROR(del.bind(1, uid).bind(2, int64_t{id}).run());
      // Each statement is reset after its run so it can be bound again for the next field.
      del.reset();
      continue;
    }
    put.bind(1, uid).bind(2, int64_t{id}).bind(3, value.text);
    if (value.date) {
      // Dates are stored as text of their exact value next to the number, so nothing is rounded.
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", *value.date);
      put.bind(4, std::string_view(buf));
    } else {
      put.bindNull(4);
    }
    RETURN_IF_ERROR(put.run());
    put.reset();
  }
  RETURN_IF_ERROR(tx.commit());
  scope.done();
  return platform::success();
}

// Deletes a record and everything keyed by its id in one transaction. Removing a contact first
// removes its notes and e-mail records, found by their contact field. Those nested calls run
// inside this transaction and skip the hooks. An id with no record simply deletes nothing.
Result<void> ActDb::remove(const std::string& uid) {
  WriteScope scope(*this);
  RETURN_IF_ERROR(scope.begin("remove"));
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db_));
  ASSIGN_OR_RETURN(auto kind, kindOf(uid));
  if (kind == Kind::kContact) {
    ASSIGN_OR_RETURN(auto notes, withField(Kind::kNote, field::kNoteContact, uid));
    ASSIGN_OR_RETURN(auto emails, withField(Kind::kEmail, field::kEmailContact, uid));
    for (const auto& id : notes) RETURN_IF_ERROR(remove(id));
    for (const auto& id : emails) RETURN_IF_ERROR(remove(id));
  }
  for (const char* sql : {"DELETE FROM records WHERE uid = ?", "DELETE FROM fields WHERE uid = ?",
                          "DELETE FROM recurrences WHERE uid = ?", "DELETE FROM exceptions WHERE uid = ?"}) {
    ASSIGN_OR_RETURN(auto st, db_.prepare(sql));
    RETURN_IF_ERROR(st.bind(1, uid).run());
  }
  RETURN_IF_ERROR(tx.commit());
  scope.done();
  return platform::success();
}

namespace {
// Resets a cached statement when its use ends, also on an error: its read ends at once.
struct ResetAtEnd {
  platform::Statement& st;
  ~ResetAtEnd() { st.reset(); }
};
}  // namespace

// Prepares a statement once into its slot and returns the cached one on later calls. The statement
// is reset first, so a read left open by an earlier use starts again from its first row.
Result<platform::Statement*> ActDb::prepared(std::unique_ptr<platform::Statement>& slot, const char* sql) {
  if (!slot) {
    ASSIGN_OR_RETURN(auto st, db_.prepare(sql));
    slot = std::make_unique<platform::Statement>(std::move(st));
  }
  slot->reset();
  return slot.get();
}

// Looks up a record's kind through the cached statement. An unknown id gives an empty optional,
// not an error.
Result<std::optional<Kind>> ActDb::kindOf(const std::string& uid) {
  ASSIGN_OR_RETURN(platform::Statement * st, prepared(kindQuery_, "SELECT kind FROM records WHERE uid = ?"));
  ResetAtEnd done{*st};
  st->bind(1, uid);
  ASSIGN_OR_RETURN(bool row, st->step());
  if (!row) return std::optional<Kind>();
  return std::optional<Kind>(static_cast<Kind>(st->int64(0)));
}

// A kind's ids in the order added, served by records_by_kind.
Result<std::vector<std::string>> ActDb::all(Kind kind) {
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT uid FROM records WHERE kind = ? ORDER BY seq"));
  st.bind(1, static_cast<int64_t>(kind));
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(st.text(0));
  }
  return out;
}

// Ids of a kind's records whose given field equals text exactly, in the order added. In SQLite,
// CROSS JOIN fixes the join order, which makes the search start at fields_by_text.
Result<std::vector<std::string>> ActDb::withField(Kind kind, int16_t fieldId, std::string_view text) {
  // From the text index to the records, never the other way: a kind's records are all of that kind.
  ASSIGN_OR_RETURN(platform::Statement * st,
                   prepared(withFieldQuery_,
                            "SELECT r.uid FROM fields f CROSS JOIN records r ON r.uid = f.uid "
                            "WHERE r.kind = ? AND f.field = ? AND f.text = ? ORDER BY r.seq"));
  ResetAtEnd done{*st};
  st->bind(1, static_cast<int64_t>(kind)).bind(2, int64_t{fieldId}).bind(3, text);
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st->step());
    if (!row) break;
    out.push_back(st->text(0));
  }
  return out;
}

Result<Fields> ActDb::fields(const std::string& uid) {
  // A server reads a record's fields for nearly every call it answers.
  ASSIGN_OR_RETURN(platform::Statement * query,
                   prepared(fieldsQuery_, "SELECT field, text, date FROM fields WHERE uid = ? ORDER BY field"));
  platform::Statement& st = *query;
  ResetAtEnd done{st};
  st.bind(1, uid);
  Fields out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    Value v{st.text(1), std::nullopt};
    // A date comes back from its %.17g text via strtod, which restores the stored double exactly.
    if (!st.isNull(2)) v.date = std::strtod(st.text(2).c_str(), nullptr);
    out[static_cast<int16_t>(st.int64(0))] = std::move(v);
  }
  return out;
}

namespace {
// Adds the rows of a fields query (uid, field, text, date) to out; a record's rows come together, so its map is
// looked up once. wanted, when given, passes the rows of other records over; more than maxOthers such records
// end the read, false.
Result<bool> readFieldRows(platform::Statement& st, std::map<std::string, Fields>& out, bool wanted, size_t maxOthers) {
  // State of the current run of rows. uid and record name the record being filled, other marks a
  // record that was not asked for (only when wanted is set), and others counts such records met so
  // far.
  std::string uid;
  Fields* record = nullptr;
  bool other = false;
  size_t others = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return true;
    std::string rowUid = st.text(0);
    // A new record begins at the first row or when the uid changes. Further rows of the same
    // record skip the map look-up.
    if ((record == nullptr && !other) || rowUid != uid) {
      uid = std::move(rowUid);
      auto it = out.find(uid);
      // With wanted set, a uid not already in out is another record, and its rows are passed over.
      // Without it every uid is kept, adding a map entry if needed.
      other = wanted && it == out.end();
      // For example, with three ids asked, a fourth unasked record met makes others 4 > 3 and ends
      // the read with false.
      if (other && ++others > maxOthers) return false;
      record = other ? nullptr : (it != out.end() ? &it->second : &out[uid]);
    }
    if (other) continue;
    Value v{st.text(2), std::nullopt};
    if (!st.isNull(3)) v.date = std::strtod(st.text(3).c_str(), nullptr);
    // The end hint makes each insert cheap when fields arrive in ascending order, as the range
    // query returns them.
    record->insert_or_assign(record->end(), static_cast<int16_t>(st.int64(1)), std::move(v));
  }
}
}  // namespace

// Reads the fields of up to kFieldsBatch records at once into a map keyed by id. Every asked id
// gets an entry, so an id without fields maps to an empty set, and duplicate ids collapse into one
// entry. More ids than kFieldsBatch are refused, not split.
Result<std::map<std::string, Fields>> ActDb::fieldsOf(const std::vector<std::string>& uids) {
  std::map<std::string, Fields> out;
  if (uids.empty()) return out;
  if (uids.size() > kFieldsBatch) return Error(platform::errc::kBadParameter, "too many records asked at once");
  for (const auto& uid : uids) out[uid];
  // Records added one after another have neighbouring ids: their fields are one stretch of the table, read in
  // one pass from the first id to the last. When other records lie between them (more of them than were asked),
  // each record is looked up by its id instead.
  {
    ASSIGN_OR_RETURN(platform::Statement * range,
                     prepared(rangeQuery_,
                              "SELECT uid, field, text, date FROM fields WHERE uid BETWEEN ? AND ? "
                              "ORDER BY uid, field"));
    ResetAtEnd done{*range};
    // The map's keys are sorted, so its first and last keys are the smallest and largest asked
    // ids, the bounds of the range read.
    range->bind(1, out.begin()->first).bind(2, out.rbegin()->first);
    // The range read stops once it has met more unasked records than there are asked ones.
    ASSIGN_OR_RETURN(bool whole, readFieldRows(*range, out, true, uids.size()));
    if (whole) return out;
  }
  // The abandoned range read may have filled some records partly, so they are emptied before being
  // read again.
  for (auto& [uid, fields] : out) fields.clear();
  // The IN statement, with exactly kFieldsBatch places, is built and prepared once and then cached
  // like the others.
  if (!batchQuery_) {
    std::string sql = "SELECT uid, field, text, date FROM fields WHERE uid IN (?";
    for (size_t i = 1; i < kFieldsBatch; ++i) sql += ",?";
    sql += ")";
    ASSIGN_OR_RETURN(auto st, db_.prepare(sql));
    batchQuery_ = std::make_unique<platform::Statement>(std::move(st));
  }
  platform::Statement& st = *batchQuery_;
  st.reset();
  ResetAtEnd done{st};
  // The places beyond the ids asked repeat the first: the same rows.
  for (size_t i = 0; i < kFieldsBatch; ++i) st.bind(static_cast<int>(i + 1), uids[i < uids.size() ? i : 0]);
  // Every uid returned was asked, so no row is passed over and the read always runs to the end;
  // its result is not needed.
  ASSIGN_OR_RETURN(bool read, readFieldRows(st, out, false, 0));
  (void)read;
  return out;
}

// Lists every activity with its type text and start date, in the order added. The left joins keep
// an activity that lacks either field, giving it empty text or no start.
Result<std::vector<ActDb::ActivityHead>> ActDb::activityHeads() {
  // The kind index gives the order; each record's two fields are one descent each into its stretch of fields.
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT r.uid, t.text, s.date FROM records r "
                                        "LEFT JOIN fields t ON t.uid = r.uid AND t.field = ? "
                                        "LEFT JOIN fields s ON s.uid = r.uid AND s.field = ? "
                                        "WHERE r.kind = ? ORDER BY r.seq"));
  st.bind(1, int64_t{field::kActivityType}).bind(2, int64_t{field::kStart});
  st.bind(3, static_cast<int64_t>(Kind::kActivity));
  std::vector<ActivityHead> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ActivityHead h{st.text(0), st.text(1), std::nullopt};
    if (!st.isNull(2)) h.start = std::strtod(st.text(2).c_str(), nullptr);
    out.push_back(std::move(h));
  }
  return out;
}

// Every record's kind by id, read from the whole records table in one pass.
Result<std::map<std::string, Kind>> ActDb::kinds() {
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT uid, kind FROM records"));
  std::map<std::string, Kind> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.emplace(st.text(0), static_cast<Kind>(st.int64(1)));
  }
  return out;
}

// Maps each contact id (the note's contact field) to its notes' ids in the order added. A contact
// without notes has no entry.
Result<std::map<std::string, std::vector<std::string>>> ActDb::notesByContact() {
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT f.text, r.uid FROM records r JOIN fields f ON f.uid = r.uid "
                                        "WHERE r.kind = ? AND f.field = ? ORDER BY r.seq"));
  st.bind(1, static_cast<int64_t>(Kind::kNote)).bind(2, int64_t{field::kNoteContact});
  std::map<std::string, std::vector<std::string>> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out[st.text(0)].push_back(st.text(1));
  }
  return out;
}

Result<std::map<std::string, std::string>> ActDb::primaryEmails() {
  // The addresses marked primary in the order added: the first of each contact is its primary one.
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT c.text, coalesce(a.text, ''), coalesce(k.text, '') FROM records r "
                                        "JOIN fields c ON c.uid = r.uid AND c.field = ? "
                                        "JOIN fields p ON p.uid = r.uid AND p.field = ? AND p.text = '1' "
                                        "LEFT JOIN fields a ON a.uid = r.uid AND a.field = ? "
                                        "LEFT JOIN fields k ON k.uid = r.uid AND k.field = ? "
                                        "WHERE r.kind = ? ORDER BY r.seq"));
  st.bind(1, int64_t{field::kEmailContact}).bind(2, int64_t{field::kEmailPrimary});
  st.bind(3, int64_t{field::kEmailAddress}).bind(4, int64_t{field::kEmailCarrier});
  st.bind(5, static_cast<int64_t>(Kind::kEmail));
  std::map<std::string, std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // emplace leaves an existing key alone, so when a contact has two addresses marked primary,
    // the first one added wins, as in primaryEmail. The text is address and carrier joined by ' -
    // ', and either part may be empty.
    out.emplace(st.text(0), st.text(1) + " - " + st.text(2));
  }
  return out;
}

// Ids of a kind's records whose field starts with prefix, in the order added. ASCII letters match
// regardless of case.
Result<std::vector<std::string>> ActDb::withPrefix(Kind kind, int16_t fieldId, std::string_view prefix) {
  // An ASCII prefix is matched by LIKE in the query (ASCII case folded, as equalNoCase does), over the folded
  // text index alone: only the records that match are read. Any other prefix is compared here, text by text.
  const bool ascii = std::all_of(prefix.begin(), prefix.end(), [](char c) { return c > 0 && c < 0x7F; });
  std::string pattern;
  if (ascii) {
    for (char c : prefix) {
      // LIKE's wildcards and the escape character itself are escaped. For example, prefix a_b
      // becomes the pattern a\_b%, which matches only a literal underscore.
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += '%';
  }
  ASSIGN_OR_RETURN(auto st,
                   db_.prepare(ascii ? "SELECT r.uid, f.text FROM fields f CROSS JOIN records r ON r.uid = f.uid "
                                       "WHERE f.field = ? AND r.kind = ? AND f.text LIKE ? ESCAPE '\\' "
                                       "ORDER BY r.seq"
                                     : "SELECT r.uid, f.text FROM fields f CROSS JOIN records r ON r.uid = f.uid "
                                       "WHERE f.field = ? AND r.kind = ? ORDER BY r.seq"));
  st.bind(1, int64_t{fieldId}).bind(2, static_cast<int64_t>(kind));
  if (ascii) st.bind(3, pattern);
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    const std::string text = st.text(1);
    // Both paths end in this test, so LIKE only narrows the rows read and equalNoCase decides. On
    // the non-ASCII path, every row of that field and kind is read and tested here.
    if (text.size() >= prefix.size() &&
        platform::text::equalNoCase(std::string_view(text).substr(0, prefix.size()), prefix)) {
      out.push_back(st.text(0));
    }
  }
  return out;
}

// One field of a record. kUniqueId is answered from the id itself, and a contact's kContactEmail
// is computed from its e-mail records as primaryEmail gives it. Any other field is picked from all
// the record's fields, and a missing one gives an empty Value.
Result<Value> ActDb::field(const std::string& uid, int16_t fieldId) {
  if (fieldId == field::kUniqueId) return Value{uid, std::nullopt};
  if (fieldId == field::kContactEmail) {
    ASSIGN_OR_RETURN(auto kind, kindOf(uid));
    if (kind == Kind::kContact) {
      ASSIGN_OR_RETURN(std::string text, primaryEmail(uid));
      return Value{text, std::nullopt};
    }
  }
  ASSIGN_OR_RETURN(Fields all, fields(uid));
  auto it = all.find(fieldId);
  return it == all.end() ? Value{} : it->second;
}

// A record's recurrence, or an empty optional when it has none. The end date is read back from its
// %.17g text.
Result<std::optional<Recurrence>> ActDb::recurrence(const std::string& uid) {
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT kind, frequency, days, weeks, end_date FROM recurrences WHERE uid = ?"));
  st.bind(1, uid);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<Recurrence>();
  Recurrence r;
  r.kind = static_cast<int16_t>(st.int64(0));
  r.frequency = static_cast<int32_t>(st.int64(1));
  r.days = static_cast<int32_t>(st.int64(2));
  r.weeks = static_cast<int32_t>(st.int64(3));
  r.end = std::strtod(st.text(4).c_str(), nullptr);
  return std::optional<Recurrence>(r);
}

// Replaces the recurrence: the old row is deleted first, and an empty optional leaves none. The
// values are written as given, with no check here.
Result<void> ActDb::setRecurrence(const std::string& uid, const std::optional<Recurrence>& r) {
  WriteScope scope(*this);
  RETURN_IF_ERROR(scope.begin("recurrence"));
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db_));
  ASSIGN_OR_RETURN(auto del, db_.prepare("DELETE FROM recurrences WHERE uid = ?"));
  RETURN_IF_ERROR(del.bind(1, uid).run());
  if (r) {
    ASSIGN_OR_RETURN(auto st, db_.prepare("INSERT INTO recurrences(uid, kind, frequency, days, weeks, end_date) VALUES (?, ?, ?, ?, ?, ?)"));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", r->end);
    RETURN_IF_ERROR(st.bind(1, uid).bind(2, int64_t{r->kind}).bind(3, int64_t{r->frequency}).bind(4, int64_t{r->days})
                        .bind(5, int64_t{r->weeks}).bind(6, std::string_view(buf)).run());
  }
  RETURN_IF_ERROR(tx.commit());
  scope.done();
  return platform::success();
}

Result<std::vector<DATE>> ActDb::exceptions(const std::string& uid) {
  ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT date FROM exceptions WHERE uid = ? ORDER BY seq"));
  st.bind(1, uid);
  std::vector<DATE> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(std::strtod(st.text(0).c_str(), nullptr));
  }
  return out;
}

// Replaces the whole list of exception dates; an empty list deletes them all.
Result<void> ActDb::setExceptions(const std::string& uid, const std::vector<DATE>& dates) {
  WriteScope scope(*this);
  RETURN_IF_ERROR(scope.begin("exceptions"));
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db_));
  ASSIGN_OR_RETURN(auto del, db_.prepare("DELETE FROM exceptions WHERE uid = ?"));
  RETURN_IF_ERROR(del.bind(1, uid).run());
  ASSIGN_OR_RETURN(auto st, db_.prepare("INSERT INTO exceptions(uid, seq, date) VALUES (?, ?, ?)"));
  // seq numbers the dates 1, 2, 3… in the order given, and exceptions() returns them in that
  // order.
  int64_t seq = 0;
  for (DATE d : dates) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    RETURN_IF_ERROR(st.bind(1, uid).bind(2, ++seq).bind(3, std::string_view(buf)).run());
    st.reset();
  }
  RETURN_IF_ERROR(tx.commit());
  scope.done();
  return platform::success();
}

// Builds a contact's fields from texts and sets kEditStamp to the given time, or else to the local
// time now. A text given under kEditStamp is replaced by that stamp.
Result<std::string> ActDb::addContact(const std::map<int16_t, std::string>& texts, std::optional<DATE> stamp) {
  Fields f;
  for (const auto& [id, text] : texts) f[id] = Value{text, std::nullopt};
  f[field::kEditStamp] = Value{"", stamp.value_or(localNow())};
  return insert(Kind::kContact, f);
}

// An e-mail record tied to a contact by its id. primary is stored as the text 1 or 0, the form
// primaryEmail and primaryEmails test for.
Result<std::string> ActDb::addEmail(const std::string& contact, std::string_view address, std::string_view carrier,
                                    bool primary, std::optional<DATE> stamp) {
  Fields f;
  f[field::kEmailContact] = Value{contact, std::nullopt};
  f[field::kEmailAddress] = Value{std::string(address), std::nullopt};
  f[field::kEmailCarrier] = Value{std::string(carrier), std::nullopt};
  f[field::kEmailPrimary] = Value{primary ? "1" : "0", std::nullopt};
  f[field::kEditStamp] = Value{"", stamp.value_or(localNow())};
  return insert(Kind::kEmail, f);
}

// A note tied to a contact, with the user's time as a date field. Its edit stamp is always the
// local time now.
Result<std::string> ActDb::addNote(const std::string& contact, std::string_view text, DATE userTime) {
  Fields f;
  f[field::kNoteContact] = Value{contact, std::nullopt};
  f[field::kNoteText] = Value{std::string(text), std::nullopt};
  f[field::kNoteUserTime] = Value{"", userTime};
  f[field::kEditStamp] = Value{"", localNow()};
  return insert(Kind::kNote, f);
}

// An activity with its type, start and end. These and the stamp override any entries in texts
// under the same field ids.
Result<std::string> ActDb::addActivity(std::string_view type, DATE start, DATE end,
                                       const std::map<int16_t, std::string>& texts, std::optional<DATE> stamp) {
  Fields f;
  for (const auto& [id, text] : texts) f[id] = Value{text, std::nullopt};
  f[field::kActivityType] = Value{std::string(type), std::nullopt};
  f[field::kStart] = Value{"", start};
  f[field::kEnd] = Value{"", end};
  f[field::kEditStamp] = Value{"", stamp.value_or(localNow())};
  return insert(Kind::kActivity, f);
}

// The first address marked primary among the contact's e-mail records, in the order added, as
// address ' - ' carrier. It is empty when there is none. Each candidate's fields are read in turn
// until one matches.
Result<std::string> ActDb::primaryEmail(const std::string& contact) {
  ASSIGN_OR_RETURN(auto emails, withField(Kind::kEmail, field::kEmailContact, contact));
  for (const auto& id : emails) {
    ASSIGN_OR_RETURN(Fields f, fields(id));
    if (f[field::kEmailPrimary].text == "1") {
      return f[field::kEmailAddress].text + " - " + f[field::kEmailCarrier].text;
    }
  }
  return std::string();
}

// The text of each of the contact's notes, in the order the notes were added.
Result<std::vector<std::string>> ActDb::notesOf(const std::string& contact) {
  ASSIGN_OR_RETURN(auto notes, withField(Kind::kNote, field::kNoteContact, contact));
  std::vector<std::string> out;
  for (const auto& id : notes) {
    ASSIGN_OR_RETURN(Fields f, fields(id));
    out.push_back(f[field::kNoteText].text);
  }
  return out;
}

// Writes the whole file as text that load reads back. First come the version and the users with
// quoted name and password. Then each kind's records follow in the order added, each with indented
// lines for its fields, its recurrence and its exception dates. Dates are written to the second,
// so fractions of a second are lost; texts are C-quoted.
Result<std::string> ActDb::dump() {
  std::string out;
  ASSIGN_OR_RETURN(auto v, version());
  out += "version " + std::to_string(v.first) + "." + std::to_string(v.second) + "\n";
  ASSIGN_OR_RETURN(auto us, users());
  for (const User& u : us) {
    out += "user " + platform::text::quoteC(u.name) + " " + platform::text::quoteC(u.password) + " " + u.recordId + "\n";
  }
  // Indexed by the Kind's integer value, as kKindLetter is.
  static const char* const kNames[] = {"contact", "activity", "note", "email"};
  for (Kind kind : {Kind::kContact, Kind::kActivity, Kind::kNote, Kind::kEmail}) {
    ASSIGN_OR_RETURN(auto ids, all(kind));
    for (const auto& id : ids) {
      out += std::string(kNames[static_cast<int>(kind)]) + " " + id + "\n";
      ASSIGN_OR_RETURN(Fields f, fields(id));
      for (const auto& [fid, value] : f) {
        out += "  " + std::to_string(fid) + " " +
               (value.date ? "@" + dateText(*value.date) : platform::text::quoteC(value.text)) + "\n";
      }
      ASSIGN_OR_RETURN(auto r, recurrence(id));
      if (r) {
        out += "  recurrence kind=" + std::to_string(r->kind) + " frequency=" + std::to_string(r->frequency) +
               " days=" + std::to_string(r->days) + " weeks=" + std::to_string(r->weeks) + " end=" + dateText(r->end) + "\n";
      }
      ASSIGN_OR_RETURN(auto ex, exceptions(id));
      for (DATE d : ex) out += "  exception " + dateText(d) + "\n";
    }
  }
  return out;
}

namespace {

// "YYYY-MM-DD HH:MM:SS" as dump writes it.
std::optional<DATE> parseDateText(std::string_view text) {
  // %4d and %2d cap each number's digits, and all six numbers must be read. Any date that
  // dateFromParts refuses gives nullopt.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  const std::string t(text);
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se) != 6) return std::nullopt;
  auto date = platform::automation::dateFromParts({y, mo, d, h, mi, se});
  if (!date) return std::nullopt;
  return *date;
}

}  // namespace

// Accepts kinds 1, 2 and 4 only, with a frequency of at least 1. days must fit in the seven low
// bits and weeks in the five low bits, days must be nonzero for every kind but 1, and the end must
// split into date parts. For example, kind 2 with days 0 fails.
bool IsValidRecurrence(const Recurrence& r) {
  return (r.kind == 1 || r.kind == 2 || r.kind == 4) && r.frequency >= 1 && r.days >= 0 && r.days <= 0x7F &&
         r.weeks >= 0 && r.weeks <= 0x1F && (r.kind == 1 || r.days != 0) &&
         static_cast<bool>(platform::automation::partsFromDate(r.end));
}

// Adds the records of dump text to this file inside one transaction, which is committed only at
// the end. A record line names its id, and the indented lines after it fill that record; version
// and user lines are applied where met. No WriteScope is open here, so each update, setRecurrence
// and setExceptions it calls is outermost and consults the hooks on its own.
Result<void> ActDb::load(std::string_view text) {
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db_));
  std::string current;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline is taken whole; the text is then emptied and the loop ends.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (platform::text::trim(line).empty()) continue;
    auto bad = [&](const char* why) {
      return Error(platform::errc::kBadFormat, "contact database text line " + std::to_string(lineNo) + ": " + why);
    };
    // A line is a field line only when it starts with two spaces. Anything else, even a line
    // starting with one space, is read as a record, user or version line.
    const bool indented = line.rfind("  ", 0) == 0;
    std::string_view body = platform::text::trim(line);
    const size_t sp = body.find(' ');
    const std::string_view word = body.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : body.substr(sp + 1);
    if (!indented) {
      if (word == "version") {
        const size_t dot = rest.find('.');
        auto major = platform::text::parseInteger(rest.substr(0, dot), -32768, 32767);
        auto minor = dot == std::string_view::npos ? std::nullopt : platform::text::parseInteger(rest.substr(dot + 1), -32768, 32767);
        if (!major || !minor) return bad("expected version <major>.<minor>");
        RETURN_IF_ERROR(setVersion(static_cast<int16_t>(*major), static_cast<int16_t>(*minor)));
      } else if (word == "user") {
        // The quoted name starts right after the word user. unquoteC moves pos past what it read,
        // and the trimmed rest after the password is the record id.
        size_t pos = sp + 1;
        auto name = platform::text::unquoteC(body, pos);
        if (!name) return bad("expected user \"name\" \"password\" <record id>");
        while (pos < body.size() && body[pos] == ' ') ++pos;
        auto password = platform::text::unquoteC(body, pos);
        if (!password) return bad("expected user \"name\" \"password\" <record id>");
        RETURN_IF_ERROR(addUser({*name, *password, std::string(platform::text::trim(body.substr(pos)))}));
      } else if (word == "contact" || word == "activity" || word == "note" || word == "email") {
        const Kind kind = word == "contact" ? Kind::kContact : word == "activity" ? Kind::kActivity : word == "note" ? Kind::kNote : Kind::kEmail;
        current = std::string(platform::text::trim(rest));
        // Ids are taken as written, not from nextId; nextId later passes over them.
        if (current.empty() || current.size() > 63) return bad("expected a unique id of 1 to 63 characters");
        ASSIGN_OR_RETURN(auto st, db_.prepare("INSERT INTO records(uid, kind, seq) VALUES (?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM records))"));
        auto added = st.bind(1, current).bind(2, static_cast<int64_t>(kind)).run();
        // Any failure of this insert, chiefly a clash on the uid primary key, is reported as an id
        // that exists.
        if (!added) return bad("a record of that unique id exists");
      } else {
        return bad("unknown line");
      }
      continue;
    }
    // current stays set until the next record line, so indented lines always belong to the last
    // record named.
    if (current.empty()) return bad("a field line before its record");
    if (word == "recurrence") {
      Recurrence r;
      int kind = 0, frequency = 0, days = 0, weeks = 0;
      char end[32] = {};
      const std::string t(rest);
      if (std::sscanf(t.c_str(), "kind=%d frequency=%d days=%d weeks=%d end=%31[^\n]", &kind, &frequency, &days, &weeks, end) != 5) {
        return bad("expected recurrence kind= frequency= days= weeks= end=");
      }
      auto endDate = parseDateText(end);
      if (!endDate) return bad("bad recurrence end");
      r = Recurrence{static_cast<int16_t>(kind), frequency, days, weeks, *endDate};
      // Only activities may carry a recurrence. A second recurrence line for one record replaces
      // the first, since setRecurrence deletes before inserting.
      ASSIGN_OR_RETURN(auto owner, kindOf(current));
      if (owner != Kind::kActivity) return bad("a recurrence belongs to an activity");
      if (!IsValidRecurrence(r)) return bad("a recurrence the server does not hold (kind 1, 2 or 4, frequency 1 or more)");
      RETURN_IF_ERROR(setRecurrence(current, r));
    } else if (word == "exception") {
      auto d = parseDateText(rest);
      if (!d) return bad("bad exception date");
      // Each exception line appends to the dates already stored, so their order in the text is
      // kept. Each such line rewrites the whole list.
      ASSIGN_OR_RETURN(auto all, exceptions(current));
      all.push_back(*d);
      RETURN_IF_ERROR(setExceptions(current, all));
    } else {
      // Field ids run from 1 to 32767. A repeated field line replaces the earlier value, and a
      // quoted empty text deletes the field, as update does.
      auto id = platform::text::parseInteger(word, 1, 32767);
      if (!id) return bad("expected a field id");
      Value v;
      // A value starting with @ is a date to the second. Anything else must be one C-quoted text,
      // and whatever follows its closing quote is ignored.
      if (!rest.empty() && rest[0] == '@') {
        auto d = parseDateText(rest.substr(1));
        if (!d) return bad("bad date value");
        v.date = *d;
      } else {
        size_t pos = 0;
        auto t = platform::text::unquoteC(rest, pos);
        if (!t) return bad("expected a quoted text");
        v.text = *t;
      }
      RETURN_IF_ERROR(update(current, {{static_cast<int16_t>(*id), v}}));
    }
  }
  // Notes and e-mail addresses belong to a contact that exists, as the automation members require.
  for (const auto& [kind, owner, what] : {std::tuple{Kind::kNote, field::kNoteContact, "note"},
                                          std::tuple{Kind::kEmail, field::kEmailContact, "e-mail address"}}) {
    ASSIGN_OR_RETURN(auto ids, all(kind));
    for (const auto& id : ids) {
      ASSIGN_OR_RETURN(auto f, fields(id));
      const std::string contact = f[owner].text;
      ASSIGN_OR_RETURN(auto ownerKind, kindOf(contact));
      if (ownerKind != Kind::kContact) {
        return Error(platform::errc::kBadFormat, std::string("contact database text: the ") + what + " " + id +
                                                     " belongs to \"" + contact + "\", which is no contact");
      }
    }
  }
  // Commits the whole load only now, after the owner check; every error return above skips this
  // commit.
  return tx.commit();
}

}  // namespace outside::actole
