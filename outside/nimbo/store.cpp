/*
 * Keeps a test double's server-side data in a database: accounts, a change counter per user and
 * class, items whose name/value pairs are stored as quoted record text, a client log and a request
 * log. The constructor creates or upgrades the schema and installs triggers that renew a stamp on
 * every item change; if any step fails it keeps the error, and every other method returns it
 * through NIMBO_DB. Writes draw a fresh change number from stamp() inside a transaction and then
 * write rows, so each change number marks one change. A repeating series and its exceptions share
 * a server id and differ by the instance date. Fetches read rows whose number is above a client's
 * number. load() and dump() read and write the same line-based text.
 */
#include "outside/nimbo/fixture.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <tuple>

#include "outside/common/text.h"
#include "platform/base/text.h"

namespace outside::nimbo {

using platform::Error;
using platform::Result;
using platform::Transaction;
namespace errc = platform::errc;

namespace {

// Counter start and step used when the settings name none; a step of 10 passes the rule that a
// step must exceed 5.
constexpr int64_t kDefaultStart = 100;
constexpr int64_t kDefaultStep = 10;

std::string lower(std::string_view s) { return platform::text::toLowerAscii(s); }
std::string trim(std::string_view s) { return std::string(platform::text::trim(s, " \t\r\n")); }

// Removes one pair of enclosing quotes and undoubles the quotes inside.
std::string unquote(std::string_view s) {
  // With enclosing quotes, only doubled quotes inside are collapsed: `"a""b"` becomes `a""b` after
  // the strip, and at i = 1 the second quote is skipped, giving `a"b`. A lone inner quote is kept.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    s = s.substr(1, s.size() - 2);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      out += s[i];
      if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
    }
    return out;
  }
  // Unquoted text, or a stray quote: quotes are dropped as the record reader always did.
  std::string out;
  // For example `ab"c` becomes `abc`, and a single `"` becomes empty because it is shorter than
  // two characters.
  for (char c : s) {
    if (c != '"') out += c;
  }
  return out;
}

// The position of the first separator outside double quotes, or npos.
size_t findOutsideQuotes(std::string_view s, char separator, size_t from = 0) {
  // Each quote flips the state, so a doubled quote inside a quoted value flips it twice and
  // changes nothing. For `"a;b";c` with ';' the quoted ';' at 2 is passed over and 5 is returned.
  bool quoted = false;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == separator && !quoted) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Merges an edit into pairs by name, matching the first pair of that name only. An empty value
// removes that pair, a known name gets its value replaced, and a new name is appended at the end.
// For example {A:1, B:2} edited by {B:"", C:3} gives {A:1, C:3}. The pairs are taken by value, so
// the caller's vector stays unchanged.
std::vector<Pair> applyEdit(std::vector<Pair> pairs, const std::vector<Pair>& edit) {
  for (const Pair& e : edit) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.name == e.name; });
    if (e.value.empty()) {
      if (it != pairs.end()) pairs.erase(it);
    } else if (it != pairs.end()) {
      it->value = e.value;
    } else {
      pairs.push_back(e);
    }
  }
  return pairs;
}

// Reads a row by column position, so the indexes here must follow kItemColumns. The pairs blob is
// turned back into pairs by parseRecord.
Item itemFromRow(platform::Statement& st) {
  Item it;
  it.user = st.text(0);
  it.cls = static_cast<int>(st.int64(1));
  it.serverId = st.text(2);
  it.createdCn = st.int64(3);
  it.cn = st.int64(4);
  it.deleted = st.int64(5) != 0;
  const std::vector<uint8_t> record = st.blob(6);
  it.pairs = parseRecord(std::string(record.begin(), record.end()));
  it.instance = st.text(7);
  return it;
}

// The column order that itemFromRow reads and every INSERT of these columns binds by position; all
// of them change together.
constexpr const char* kItemColumns = "user, class, server_id, created_cn, cn, deleted, pairs, instance";
// The changes a fetch since a change number lists (parameters: user, class, since, since > 0, since).
constexpr const char* kChangesSince =
    " WHERE user = ? AND class = ? AND cn > ?"
    " AND (? OR deleted = 0) AND NOT (deleted <> 0 AND created_cn > ?)"
    " AND NOT (deleted <> 0 AND instance <> '')";

// Every row a query of kItemColumns gives, as items.
Result<std::vector<Item>> itemsFromRows(platform::Statement& st) {
  // Steps until the statement has no more rows; a failing step returns its error, and the items
  // gathered so far are lost.
  std::vector<Item> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(itemFromRow(st));
  }
  return out;
}

// Pair names that exceptionPairs and putException treat specially.
constexpr const char* kExceptFlag = "N-EXCEPTFLAG";
constexpr const char* kBaseId = "N-BASEID";

bool isDigits(std::string_view s) {
  // Gives true for an empty string, so callers check the length first.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The "YYYYMMDD" dates of a date list ("20250319T180000,20250320"): each piece up to its 'T', its first 8
// characters; pieces that are not dates are skipped.
std::vector<std::string> datesOf(std::string_view list) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Using <= reads the piece after the last comma too. An empty list gives one empty piece, which
  // is skipped, so the result is empty. "x,2025" also gives nothing, because neither piece has 8
  // digits.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = list.substr(pos, comma - pos);
    piece = piece.substr(0, piece.find('T'));
    if (piece.size() >= 8 && isDigits(piece.substr(0, 8))) out.emplace_back(piece.substr(0, 8));
    pos = comma + 1;
  }
  return out;
}

// An exception's pairs as kept: the series' id is the row's key, so N-BASEID is dropped, and N-EXCEPTFLAG
// carries the instance date, so that a fetch marks the record as an exception of its series.
std::vector<Pair> exceptionPairs(std::vector<Pair> pairs, std::string_view instance) {
  std::erase_if(pairs, [](const Pair& p) { return p.name == kBaseId; });
  // An existing flag gets its value overwritten; without one, a new flag pair is appended at the
  // end.
  auto flag = std::find_if(pairs.begin(), pairs.end(), [](const Pair& p) { return p.name == kExceptFlag; });
  if (flag != pairs.end()) {
    flag->value = std::string(instance);
  } else {
    pairs.push_back(Pair{kExceptFlag, std::string(instance)});
  }
  return pairs;
}

std::span<const uint8_t> recordBytes(const std::string& s) {
  // A view of the string's bytes; it lives only as long as the string, so it is bound before the
  // string goes out of scope.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Splits the text on ';' outside quotes and each field on its first ':' outside quotes, then trims
// and unquotes both sides. For example `"A":"x;y";B;` gives the field `"A":"x;y"` (end at 9, since
// the inner ';' is quoted), which yields A = "x;y". The field B has no colon and yields B = "".
// The trailing ';' ends the text.
std::vector<Pair> parseRecord(std::string_view text) {
  std::vector<Pair> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = findOutsideQuotes(text, ';', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(pos, end - pos);
    pos = end + 1;
    // A blank field, such as the one between ";;", is skipped. A blank last field ends the loop.
    if (trim(field).empty()) {
      if (end == text.size()) break;
      continue;
    }
    size_t colon = findOutsideQuotes(field, ':');
    std::string name = unquote(trim(field.substr(0, colon)));
    if (trim(name).empty()) break;  // an empty name ends the record
    std::string value = colon == std::string_view::npos ? std::string() : unquote(trim(field.substr(colon + 1)));
    // The name is trimmed again after unquoting, so `" A ":" v "` gives the name "A" but keeps the
    // value " v ".
    out.push_back(Pair{trim(name), value});
  }
  return out;
}

// Quotes every name and value and doubles the quotes inside them, so parseRecord reads any ';' or
// ':' in them as text. For example {A, say "hi"} becomes `"A":"say ""hi""";`. No pairs give an
// empty string.
std::string writeRecordText(const std::vector<Pair>& pairs) {
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      out += c;
      if (c == '"') out += '"';
    }
    return out + "\"";
  };
  std::string out;
  for (const Pair& p : pairs) out += quoted(p.name) + ":" + quoted(p.value) + ";";
  return out;
}

// Names are compared after ASCII lowering and the first match wins; a missing header gives an
// empty string, just like a header with an empty value.
std::string RequestRecord::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) return v;
  }
  return {};
}

// Every failure stores its error in openError_ and returns with control_ empty. control_ is set
// only after the schema, the rebuild and the stamp triggers have all succeeded.
Fixture::Fixture(const platform::Home& home) {
  auto c = Control::open(home, "nimbo");
  if (!c) {
    openError_ = c.error();
    return;
  }
  auto made = c->db().exec(
      "CREATE TABLE IF NOT EXISTS accounts(user TEXT PRIMARY KEY, password TEXT NOT NULL, seen INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS class_counters(user TEXT NOT NULL, class INTEGER NOT NULL,"
      " next INTEGER NOT NULL, step INTEGER NOT NULL, PRIMARY KEY(user, class));"
      // An exception of a repeating appointment is a row under its series' id with the date of its occurrence
      // in `instance`; every other row has an empty instance.
      "CREATE TABLE IF NOT EXISTS items(user TEXT NOT NULL, class INTEGER NOT NULL, server_id TEXT NOT NULL,"
      " created_cn INTEGER NOT NULL, cn INTEGER NOT NULL, deleted INTEGER NOT NULL, pairs BLOB NOT NULL,"
      " instance TEXT NOT NULL DEFAULT '', PRIMARY KEY(user, class, server_id, instance));"
      // A fetch reads only what changed after the client's number.
      "CREATE INDEX IF NOT EXISTS items_by_cn ON items(user, class, cn);"
      "CREATE TABLE IF NOT EXISTS client_log(seq INTEGER PRIMARY KEY AUTOINCREMENT, user TEXT NOT NULL,"
      " class INTEGER NOT NULL, kind TEXT NOT NULL, id TEXT NOT NULL, cn INTEGER NOT NULL, detail TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS requests(seq INTEGER PRIMARY KEY AUTOINCREMENT, envelope TEXT NOT NULL,"
      " method TEXT NOT NULL, target TEXT NOT NULL, absolute INTEGER NOT NULL, headers BLOB NOT NULL,"
      " body BLOB NOT NULL, messages BLOB NOT NULL, status INTEGER NOT NULL, reply BLOB NOT NULL,"
      " note TEXT NOT NULL);");
  if (!made) {
    openError_ = made.error();
    return;
  }
  // A store written before exceptions had rows of their own: the key gains the instance column, so the table
  // is rebuilt once with every row kept.
  bool rebuild = false;
  {
    // The statement ends before the rebuild: a table cannot be dropped while a statement reads it.
    auto columns = c->db().prepare("SELECT count(*) FROM pragma_table_info('items') WHERE name = 'instance'");
    // A failed prepare is carried into row, so one check covers both the prepare and the step.
    auto row = columns ? columns->step() : Result<bool>(columns.error());
    if (!row) {
      openError_ = row.error();
      return;
    }
    // A new store gets the instance column from the CREATE above, so a rebuild happens only for an
    // older items table whose count for that column is 0.
    rebuild = *row && columns->int64(0) == 0;
  }
  if (rebuild) {
    // All steps run in one transaction. The copied rows take the column's default, so every old
    // row becomes a series or a plain item with an empty instance.
    auto moved = c->db().exec(
        "BEGIN;"
        "ALTER TABLE items RENAME TO items_before_instances;"
        "CREATE TABLE items(user TEXT NOT NULL, class INTEGER NOT NULL, server_id TEXT NOT NULL,"
        " created_cn INTEGER NOT NULL, cn INTEGER NOT NULL, deleted INTEGER NOT NULL, pairs BLOB NOT NULL,"
        " instance TEXT NOT NULL DEFAULT '', PRIMARY KEY(user, class, server_id, instance));"
        "INSERT INTO items(user, class, server_id, created_cn, cn, deleted, pairs)"
        " SELECT user, class, server_id, created_cn, cn, deleted, pairs FROM items_before_instances;"
        "DROP TABLE items_before_instances;"
        "CREATE INDEX IF NOT EXISTS items_by_cn ON items(user, class, cn);"
        "COMMIT;");
    if (!moved) {
      (void)c->db().exec("ROLLBACK;");
      openError_ = moved.error();
      return;
    }
  }
  // The items' stamp: any connection's change to an item sets it anew, so a section the server keeps in memory
  // is known to be current by reading one row. A random number rather than a count, so that a store put in
  // place of another is never taken for the one a copy was made of.
  auto stamped = c->db().exec(
      "CREATE TABLE IF NOT EXISTS items_stamp(n INTEGER NOT NULL);"
      "INSERT INTO items_stamp(n) SELECT random() WHERE NOT EXISTS (SELECT 1 FROM items_stamp);"
      "CREATE TRIGGER IF NOT EXISTS items_stamp_insert AFTER INSERT ON items BEGIN"
      " UPDATE items_stamp SET n = random(); END;"
      "CREATE TRIGGER IF NOT EXISTS items_stamp_update AFTER UPDATE ON items BEGIN"
      " UPDATE items_stamp SET n = random(); END;"
      "CREATE TRIGGER IF NOT EXISTS items_stamp_delete AFTER DELETE ON items BEGIN"
      " UPDATE items_stamp SET n = random(); END;");
  if (!stamped) {
    openError_ = stamped.error();
    return;
  }
  // control_ now holds the opened control, so status() succeeds from here on.
  control_.emplace(std::move(c).value());
}

Result<void> Fixture::status() const {
  // Without a control, the error kept by the constructor is returned.
  if (!control_) return openError_;
  return {};
}

// Returns early on a failed open and names the connection `db` for the rest of the method, which
// therefore must return a Result.
#define NIMBO_DB()                         \
  RETURN_IF_ERROR(status());               \
  platform::Db& db = control_->db()

Result<void> Fixture::addAccount(std::string_view user, std::string_view password) {
  NIMBO_DB();
  // A new account starts with seen 0; for an existing user only the password changes, and its seen
  // count is kept.
  ASSIGN_OR_RETURN(auto st, db.prepare("INSERT INTO accounts(user, password, seen) VALUES (?, ?, 0) "
                                       "ON CONFLICT(user) DO UPDATE SET password = excluded.password"));
  return st.bind(1, user).bind(2, password).run();
}

Result<std::optional<std::string>> Fixture::password(std::string_view user) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT password FROM accounts WHERE user = ?"));
  st.bind(1, user);
  ASSIGN_OR_RETURN(bool row, st.step());
  // An unknown user gives an empty optional, not an error.
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

// Returns the count of contacts before this one and adds one: seen 2 returns 2 and stores 3. For
// an unknown user it returns 0, the update changes no row, and the version line is still logged.
// The read, the increment and the log line commit together.
Result<int64_t> Fixture::noteContact(const Version& v) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto sel, db.prepare("SELECT seen FROM accounts WHERE user = ?"));
  sel.bind(1, v.user);
  ASSIGN_OR_RETURN(bool row, sel.step());
  const int64_t seen = row ? sel.int64(0) : 0;
  ASSIGN_OR_RETURN(auto up, db.prepare("UPDATE accounts SET seen = seen + 1 WHERE user = ?"));
  RETURN_IF_ERROR(up.bind(1, v.user).run());
  ASSIGN_OR_RETURN(auto log, db.prepare("INSERT INTO client_log(user, class, kind, id, cn, detail) "
                                        "VALUES (?, 0, 'version', '', 0, ?)"));
  // Written as "major.minor.revision", the form that versionsSeen parses back.
  const std::string detail =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.revision);
  RETURN_IF_ERROR(log.bind(1, v.user).bind(2, detail).run());
  RETURN_IF_ERROR(tx.commit());
  return seen;
}

// Gives the counter's next value, which after a stamp is the number last issued. Without a counter
// row it gives the configured start (default 100), while the first stamp issues start + step, 110.
Result<int64_t> Fixture::currentCn(std::string_view user, int cls) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT next FROM class_counters WHERE user = ? AND class = ?"));
  st.bind(1, user).bind(2, cls);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (row) return st.int64(0);
  return control_->settings().getInt(kSettingCounterStart, kDefaultStart);
}

// Moves the class's counter by its step and returns the new number (inside the caller's transaction).
Result<int64_t> Fixture::stamp(std::string_view user, int cls) {
  NIMBO_DB();
  int64_t start = 0, step = 0;
  // While putScopes_ is above zero, the first stamp reads start and step and caches them in
  // putCounterSettings_, and later stamps reuse them; outside that, the settings are read on every
  // stamp.
  if (putScopes_ > 0 && putCounterSettings_) {
    std::tie(start, step) = *putCounterSettings_;
  } else {
    ASSIGN_OR_RETURN(start, control_->settings().getInt(kSettingCounterStart, kDefaultStart));
    ASSIGN_OR_RETURN(step, control_->settings().getInt(kSettingCounterStep, kDefaultStep));
    if (putScopes_ > 0) putCounterSettings_.emplace(start, step);
  }
  if (step <= 5) {
    return Error(errc::kBadParameter, "setting counter.step " + std::to_string(step) +
                                          " must exceed 5: clients skip change numbers up to since + 5");
  }
  // An existing counter is moved straight away; a class's first stamp makes its counter first.
  ASSIGN_OR_RETURN(auto up, db.prepare("UPDATE class_counters SET next = next + step WHERE user = ? AND class = ?"));
  RETURN_IF_ERROR(up.bind(1, user).bind(2, cls).run());
  // No row changed, so the class has no counter yet. It is created at start and the same update
  // runs again, so the first number is start + step, e.g. 100 + 10 = 110. INSERT OR IGNORE leaves
  // a counter row already present untouched.
  if (db.changes() == 0) {
    ASSIGN_OR_RETURN(auto ins, db.prepare("INSERT OR IGNORE INTO class_counters(user, class, next, step) "
                                          "VALUES (?, ?, ?, ?)"));
    RETURN_IF_ERROR(ins.bind(1, user).bind(2, cls).bind(3, start).bind(4, step).run());
    up.reset();
    RETURN_IF_ERROR(up.run());
  }
  // The counter is read back after the move, so the result is the number just issued.
  ASSIGN_OR_RETURN(int64_t next, currentCn(user, cls));
  // Keeps issued numbers within the range that seedNumbered accepts for an explicit change number.
  if (next > INT32_MAX) {
    return Error(errc::kBadParameter, "change counter of " + std::string(user) + " class " + std::to_string(cls) +
                                          " passed the largest change number");
  }
  return next;
}

Result<std::string> Fixture::seed(std::string_view user, int cls, const std::vector<Pair>& pairs, int64_t cn) {
  // Gives only the new server id; the change number used is dropped.
  ASSIGN_OR_RETURN(Seeded made, seedNumbered(user, cls, pairs, cn));
  return std::move(made.serverId);
}

// Adds a new live item, drawing the next id "S<class>-<nnnn>". A change number of 0 takes a stamp;
// an explicit number raises the counter to at least that value, so later stamps go past it. For
// example, with next 110 and cn 500 the counter becomes 500 and the next stamp gives 510.
Result<Fixture::Seeded> Fixture::seedNumbered(std::string_view user, int cls, const std::vector<Pair>& pairs,
                                              int64_t cn) {
  NIMBO_DB();
  if (cls < 1 || cls > 5) return Error(errc::kBadParameter, "seed: class " + std::to_string(cls) + " is not 1-5");
  if (cn < 0 || cn > INT32_MAX) return Error(errc::kBadParameter, "seed: change number " + std::to_string(cn));
  // A put of many items seeds each inside the put's transaction, which rolls back as a whole on a failure; a
  // savepoint per item would only copy the pages it touches once more.
  std::optional<Transaction> own;
  // Opens a transaction of its own only when none is open; in that case it commits at the end, and
  // otherwise the caller's transaction decides.
  if (!db.inTransaction()) {
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
    own.emplace(std::move(tx));
  }
  if (cn == 0) {
    ASSIGN_OR_RETURN(cn, stamp(user, cls));
  } else {
    // A missing counter is created with the configured start and step. max() never lowers a
    // counter that is already past cn.
    ASSIGN_OR_RETURN(int64_t start, control_->settings().getInt(kSettingCounterStart, kDefaultStart));
    ASSIGN_OR_RETURN(int64_t step, control_->settings().getInt(kSettingCounterStep, kDefaultStep));
    ASSIGN_OR_RETURN(auto ins, db.prepare("INSERT OR IGNORE INTO class_counters(user, class, next, step) "
                                          "VALUES (?, ?, ?, ?)"));
    RETURN_IF_ERROR(ins.bind(1, user).bind(2, cls).bind(3, start).bind(4, step).run());
    ASSIGN_OR_RETURN(auto up, db.prepare("UPDATE class_counters SET next = max(next, ?) WHERE user = ? AND class = ?"));
    RETURN_IF_ERROR(up.bind(1, cn).bind(2, user).bind(3, cls).run());
  }
  if (putScopes_ == 0 || !putVersionChecked_) {
    putVersionChecked_ = putScopes_ > 0;
    ASSIGN_OR_RETURN(auto version, db.prepare("PRAGMA data_version"));
    ASSIGN_OR_RETURN(bool row, version.step());
    const int64_t v = row ? version.int64(0) : -1;
    if (v != idHintVersion_ || v == -1) nextIdNumber_.clear();
    idHintVersion_ = v;
  }
  const auto key = std::make_pair(std::string(user), cls);
  auto hint = nextIdNumber_.find(key);
  // Without a hint, numbering starts after the count of series rows: with 3 rows in class 2, the
  // first id tried is S2-0004.
  int64_t n = 1;
  if (hint != nextIdNumber_.end()) {
    n = hint->second;
  } else {
    ASSIGN_OR_RETURN(auto count, db.prepare("SELECT count(*) FROM items WHERE user = ? AND class = ? AND instance = ''"));
    count.bind(1, user).bind(2, cls);
    ASSIGN_OR_RETURN(bool row, count.step());
    n = row ? count.int64(0) + 1 : 1;
  }
  std::string id;
  // Ids stay unique even after a load that used the same numbers (a look-up of the key only, not the item).
  ASSIGN_OR_RETURN(auto taken, db.prepare("SELECT 1 FROM items WHERE user = ? AND class = ? AND server_id = ?"
                                          " AND instance = ''"));
  // Probes numbers upward until an id is free. %04lld pads to four digits, so n = 7 in class 3
  // gives "S3-0007", and numbers past 9999 take five digits.
  for (;; ++n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "S%d-%04lld", cls, static_cast<long long>(n));
    id = buf;
    taken.reset();
    ASSIGN_OR_RETURN(bool found, taken.bind(1, user).bind(2, cls).bind(3, id).step());
    if (!found) break;
  }
  taken.reset();
  ASSIGN_OR_RETURN(auto ins, db.prepare(std::string("INSERT INTO items(") + kItemColumns +
                                        ") VALUES (?, ?, ?, ?, ?, 0, ?, '')"));
  const std::string record = writeRecordText(pairs);
  RETURN_IF_ERROR(ins.bind(1, user).bind(2, cls).bind(3, id).bind(4, cn).bind(5, cn)
                      .bindBlob(6, {reinterpret_cast<const uint8_t*>(record.data()), record.size()}).run());
  if (own) RETURN_IF_ERROR(own->commit());
  // The next seed for this user and class starts at n + 1 without counting rows.
  nextIdNumber_[key] = n + 1;
  return Seeded{std::move(id), cn};
}

// Returns deleted rows too, so callers check `deleted`. The series or plain item is the row with
// an empty instance.
Result<std::optional<Item>> Fixture::item(std::string_view user, int cls, std::string_view serverId,
                                          std::string_view instance) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare(std::string("SELECT ") + kItemColumns +
                                       " FROM items WHERE user = ? AND class = ? AND server_id = ? AND instance = ?"));
  st.bind(1, user).bind(2, cls).bind(3, serverId).bind(4, instance);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<Item>();
  return std::optional<Item>(itemFromRow(st));
}

namespace {
Error noLiveItem(std::string_view user, int cls, std::string_view serverId) {
  return Error(errc::kNotFound, "no live item '" + std::string(serverId) + "' of " + std::string(user) +
                                    " in class " + std::to_string(cls));
}
Error noLiveException(std::string_view user, int cls, std::string_view serverId, std::string_view instance) {
  return Error(errc::kNotFound, "no live exception of " + std::string(instance) + " under '" +
                                    std::string(serverId) + "' of " + std::string(user) + " in class " +
                                    std::to_string(cls));
}
}  // namespace

// Only live exceptions, ordered by their YYYYMMDD instance, which sorts as text in date order.
Result<std::vector<Item>> Fixture::exceptionsOf(std::string_view user, int cls, std::string_view serverId) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare(std::string("SELECT ") + kItemColumns +
                                       " FROM items WHERE user = ? AND class = ? AND server_id = ?"
                                       " AND instance <> '' AND deleted = 0 ORDER BY instance"));
  st.bind(1, user).bind(2, cls).bind(3, serverId);
  return itemsFromRows(st);
}

// INSERT OR REPLACE on the key (user, class, server_id, instance) both creates and overwrites a
// row. Every column comes from the Item, and the record text is written anew from its pairs.
Result<void> Fixture::writeRow(const Item& row) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare(std::string("INSERT OR REPLACE INTO items(") + kItemColumns +
                                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
  const std::string record = writeRecordText(row.pairs);
  return st.bind(1, row.user).bind(2, row.cls).bind(3, row.serverId).bind(4, row.createdCn).bind(5, row.cn)
      .bind(6, row.deleted ? 1 : 0).bindBlob(7, recordBytes(record)).bind(8, row.instance).run();
}

// After a change to a series (inside the caller's transaction): its live exceptions take the series' change
// number, so that a fetch that reports the series reports them with it. A client that sees a series change
// drops every exception of it that the same fetch did not report.
Result<void> Fixture::restampExceptions(std::string_view user, int cls, std::string_view serverId, int64_t cn) {
  NIMBO_DB();
  // Deleted exceptions keep their own numbers; only live ones are moved.
  ASSIGN_OR_RETURN(auto up, db.prepare("UPDATE items SET cn = ? WHERE user = ? AND class = ? AND server_id = ?"
                                       " AND instance <> '' AND deleted = 0"));
  return up.bind(1, cn).bind(2, user).bind(3, cls).bind(4, serverId).run();
}

// In one transaction: checks that the series is live, stamps, merges the pairs into the series and
// writes it. It then deletes the exceptions missing from an RDATE and moves the remaining ones to
// the same number. Returns the new change number.
Result<int64_t> Fixture::editAsOtherClient(std::string_view user, int cls, std::string_view serverId,
                                           const std::vector<Pair>& pairs) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto found, item(user, cls, serverId));
  if (!found || found->deleted) return noLiveItem(user, cls, serverId);
  ASSIGN_OR_RETURN(int64_t cn, stamp(user, cls));
  found->pairs = applyEdit(found->pairs, pairs);
  found->cn = cn;
  RETURN_IF_ERROR(writeRow(*found));
  // A series edit that names its extra dates (RDATE) lists every exception it keeps (a client sends the dates
  // of the exceptions it holds); the others stay. Exclusion dates (EXDATE) remove occurrences of the rule only:
  // an exception often stands in for an occurrence excluded on its own day.
  std::optional<std::vector<std::string>> kept;
  for (const Pair& p : pairs) {
    // A later RDATE pair wins over an earlier one. An empty RDATE value both removes the pair in
    // applyEdit and gives an empty date list, so every exception is deleted.
    if (p.name == "RDATE") kept = datesOf(p.value);
  }
  ASSIGN_OR_RETURN(auto exceptions, exceptionsOf(user, cls, serverId));
  for (Item& e : exceptions) {
    // For example, with RDATE "20250320,20250401" and exceptions on 20250320 and 20250325, only
    // 20250325 is marked deleted with the new number. Without an RDATE no exception is touched
    // here.
    if (!kept || std::find(kept->begin(), kept->end(), e.instance) != kept->end()) continue;
    e.deleted = true;
    e.cn = cn;
    RETURN_IF_ERROR(writeRow(e));
  }
  RETURN_IF_ERROR(restampExceptions(user, cls, serverId, cn));
  RETURN_IF_ERROR(tx.commit());
  return cn;
}

Result<int64_t> Fixture::deleteAsOtherClient(std::string_view user, int cls, std::string_view serverId) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto found, item(user, cls, serverId));
  // Only the series row decides whether the item exists; an id with only exceptions left counts as
  // missing.
  if (!found || found->deleted) return noLiveItem(user, cls, serverId);
  ASSIGN_OR_RETURN(int64_t cn, stamp(user, cls));
  // A series goes with its exceptions.
  ASSIGN_OR_RETURN(auto up, db.prepare("UPDATE items SET cn = ?, deleted = 1 WHERE user = ? AND class = ?"
                                       " AND server_id = ? AND deleted = 0"));
  RETURN_IF_ERROR(up.bind(1, cn).bind(2, user).bind(3, cls).bind(4, serverId).run());
  RETURN_IF_ERROR(tx.commit());
  return cn;
}

// Writes one exception of a live series under a fresh change number. replace chooses between
// taking the given pairs whole and merging them into a live exception's pairs. A missing or
// deleted exception becomes a new row whose created number is the new number, so kChangesSince
// treats it as new to the client.
Result<int64_t> Fixture::putException(std::string_view user, int cls, std::string_view serverId,
                                      std::string_view instance, const std::vector<Pair>& pairs, bool replace) {
  NIMBO_DB();
  if (instance.size() != 8 || !isDigits(instance)) {
    return Error(errc::kBadParameter, "exception under '" + std::string(serverId) + "': instance date '" +
                                          std::string(instance) + "' is not YYYYMMDD");
  }
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto series, item(user, cls, serverId));
  if (!series || series->deleted) return noLiveItem(user, cls, serverId);
  ASSIGN_OR_RETURN(auto found, item(user, cls, serverId, instance));
  ASSIGN_OR_RETURN(int64_t cn, stamp(user, cls));
  Item row;
  if (found && !found->deleted) {
    row = std::move(*found);
    row.pairs = exceptionPairs(replace ? pairs : applyEdit(row.pairs, pairs), instance);
  } else {
    // A new exception, or one in the place of a deleted one: a new record for the clients.
    row = Item{std::string(user), cls, std::string(serverId), cn, cn, false, exceptionPairs(pairs, instance),
               std::string(instance)};
  }
  // Drops pairs left with empty values, which the replace path keeps. The flag is spared, and
  // exceptionPairs has just set it to the 8-digit instance.
  std::erase_if(row.pairs, [](const Pair& p) { return p.value.empty() && p.name != kExceptFlag; });
  row.cn = cn;
  RETURN_IF_ERROR(writeRow(row));
  RETURN_IF_ERROR(tx.commit());
  return cn;
}

Result<int64_t> Fixture::seedException(std::string_view user, int cls, std::string_view serverId,
                                       std::string_view instance, const std::vector<Pair>& pairs) {
  // Seeding an exception takes the given pairs as its whole record.
  return putException(user, cls, serverId, instance, pairs, true);
}

Result<int64_t> Fixture::editException(std::string_view user, int cls, std::string_view serverId,
                                       std::string_view instance, const std::vector<Pair>& pairs) {
  // Editing an exception merges the given pairs into a live exception's record.
  return putException(user, cls, serverId, instance, pairs, false);
}

// Marks one live exception deleted and rewrites its live series under the same new number, with
// the series' pairs unchanged, and moves the other live exceptions to that number as well. An
// empty instance is rejected, so this cannot delete the series itself.
Result<int64_t> Fixture::deleteException(std::string_view user, int cls, std::string_view serverId,
                                         std::string_view instance) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto found, item(user, cls, serverId, instance));
  if (instance.empty() || !found || found->deleted) return noLiveException(user, cls, serverId, instance);
  ASSIGN_OR_RETURN(auto series, item(user, cls, serverId));
  if (!series || series->deleted) return noLiveItem(user, cls, serverId);
  ASSIGN_OR_RETURN(int64_t cn, stamp(user, cls));
  found->deleted = true;
  found->cn = cn;
  RETURN_IF_ERROR(writeRow(*found));
  // A deleted exception is never reported itself (a Delete names only the series' id): the series is reported
  // changed with the exceptions it keeps, and the client drops the ones missing.
  series->cn = cn;
  RETURN_IF_ERROR(writeRow(*series));
  RETURN_IF_ERROR(restampExceptions(user, cls, serverId, cn));
  RETURN_IF_ERROR(tx.commit());
  return cn;
}

// The order is change number, then id, then instance; an empty instance sorts first, so a series
// comes before its exceptions that share its number.
Result<std::vector<Item>> Fixture::items(std::string_view user, int cls, bool withDeleted) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare(std::string("SELECT ") + kItemColumns +
                                       " FROM items WHERE user = ? AND class = ? AND (? OR deleted = 0)"
                                       " ORDER BY cn, server_id, instance"));
  st.bind(1, user).bind(2, cls).bind(3, withDeleted ? 1 : 0);
  return itemsFromRows(st);
}

// The visitor always returns true, so every change is gathered, with each record parsed into
// pairs.
Result<std::vector<Item>> Fixture::changesSince(std::string_view user, int cls, int64_t since) {
  std::vector<Item> out;
  RETURN_IF_ERROR(forEachChangeSince(user, cls, since, [&](const Change& c) {
    out.push_back(Item{std::string(user), cls, std::string(c.serverId), c.createdCn, c.cn, c.deleted,
                       parseRecord(c.record), std::string(c.instance)});
    return true;
  }));
  return out;
}

Result<size_t> Fixture::forEachChangeSince(std::string_view user, int cls, int64_t since,
                                           const std::function<bool(const Change&)>& visit) {
  NIMBO_DB();
  // since 0: the live items. Otherwise every change after since, except items created and deleted since then
  // (the client never knew them). The index on (user, class, cn) keeps a small fetch from reading the class.
  // Deleted exceptions are left out: a Delete names only an id, which for them is their series'; the series
  // is reported changed instead. A series and its exceptions share a change number when the series changed;
  // the setting fetch.series places the series first (default) or last among them.
  ASSIGN_OR_RETURN(std::string position, control_->settings().get(kSettingFetchSeries, "first"));
  if (position != "first" && position != "last") {
    return Error(errc::kBadParameter, "setting " + std::string(kSettingFetchSeries) + " '" + position +
                                          "' is neither first nor last");
  }
  ASSIGN_OR_RETURN(
      auto st,
      db.prepare(std::string("SELECT server_id, created_cn, cn, deleted, pairs, instance FROM items") + kChangesSince +
                 " ORDER BY cn, server_id, instance = '' " + (position == "first" ? "DESC" : "ASC") + ", instance"));
  // Bindings 4 and 5 carry since > 0 and since. Since 0 gives live rows only. Since 120 leaves out
  // an item created at 130 and deleted at 140, but reports an item created at 100 and deleted at
  // 140.
  st.bind(1, user).bind(2, cls).bind(3, since).bind(4, since > 0 ? 1 : 0).bind(5, since);
  size_t n = 0;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // The Change passed to visit views these locals, so its record and strings hold only for that
    // call.
    const std::string id = st.text(0);
    const std::vector<uint8_t> record = st.blob(4);
    const std::string instance = st.text(5);
    // Counted before the visit, so the row whose visit returns false is counted too.
    ++n;
    if (!visit(Change{id, st.int64(1), st.int64(2), st.int64(3) != 0,
                      std::string_view(reinterpret_cast<const char*>(record.data()), record.size()), instance})) {
      break;
    }
  }
  return n;
}

Result<int64_t> Fixture::itemsStamp() {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT n FROM items_stamp"));
  ASSIGN_OR_RETURN(bool row, st.step());
  // Without a stamp row the result is 0.
  return row ? st.int64(0) : int64_t{0};
}

Result<int64_t> Fixture::lastChangeNumber(std::string_view user, int cls) {
  NIMBO_DB();
  // Deleted rows and exceptions count toward the largest number.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT MAX(cn) FROM items WHERE user = ? AND class = ?"));
  st.bind(1, user).bind(2, cls);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.int64(0) : int64_t{0};
}

Result<size_t> Fixture::liveRecords(std::string_view user, int cls) {
  NIMBO_DB();
  // DISTINCT server_id counts a series and its live exceptions as one record.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COUNT(DISTINCT server_id) FROM items WHERE user = ? AND class = ? AND "
                                       "deleted = 0"));
  st.bind(1, user).bind(2, cls);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row ? static_cast<size_t>(st.int64(0)) : size_t{0};
}

// For each id with any row changed after cn, it gathers over all that id's rows the earliest
// creation, the latest number, and whether any row is live. For example, with a live series at
// 150, an exception deleted at 160 and cn 140, it gives {created, 160, true}. The query fixes no
// order for the results.
Result<std::vector<Fixture::RecordStamps>> Fixture::changedSince(std::string_view user, int cls, int64_t cn) {
  NIMBO_DB();
  // The records are found through the change-number index; each is then read whole by its key.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT MIN(created_cn), MAX(cn), MAX(deleted = 0) FROM items WHERE user = ?1 "
                                       "AND class = ?2 AND server_id IN (SELECT server_id FROM items WHERE user = ?1 "
                                       "AND class = ?2 AND cn > ?3) GROUP BY server_id"));
  st.bind(1, user).bind(2, cls).bind(3, cn);
  std::vector<RecordStamps> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(RecordStamps{st.int64(0), st.int64(1), st.int64(2) != 0});
  }
  return out;
}

Result<std::vector<Version>> Fixture::versionsSeen() {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT user, detail FROM client_log WHERE kind = 'version' ORDER BY seq"));
  std::vector<Version> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    Version v;
    v.user = st.text(0);
    // sscanf stops at the first field that does not match, so only the leading numbers of a
    // malformed detail are read.
    std::sscanf(st.text(1).c_str(), "%d.%d.%d", &v.major, &v.minor, &v.revision);
    out.push_back(v);
  }
  return out;
}

Result<void> Fixture::logClientChange(const ClientChange& c) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare("INSERT INTO client_log(user, class, kind, id, cn, detail) "
                                       "VALUES (?, ?, ?, ?, ?, '')"));
  // The detail is always empty; clientChanges reads rows of every kind except 'version', which
  // noteContact writes.
  return st.bind(1, c.user).bind(2, c.cls).bind(3, c.kind).bind(4, c.id).bind(5, c.clientCn).run();
}

Result<void> Fixture::logClientChanges(const std::vector<ClientChange>& changes) {
  NIMBO_DB();
  // Rows go in fixed groups, so that the few statement texts stay in the statement cache; the log's order is
  // the order of the rows of a statement.
  constexpr size_t kRowsPerStatement = 25;
  for (size_t i = 0; i < changes.size();) {
    // A full group of 25 rows goes in one statement, and any remainder goes one row at a time, so
    // only two statement texts occur. For example, 53 changes become 25, 25, 1, 1 and 1 rows.
    const size_t rows = changes.size() - i >= kRowsPerStatement ? kRowsPerStatement : 1;
    std::string sql = "INSERT INTO client_log(user, class, kind, id, cn, detail) VALUES (?, ?, ?, ?, ?, '')";
    for (size_t r = 1; r < rows; ++r) sql += ", (?, ?, ?, ?, ?, '')";
    ASSIGN_OR_RETURN(auto st, db.prepare(sql));
    for (size_t r = 0; r < rows; ++r) {
      const ClientChange& c = changes[i + r];
      // Each row binds five parameters, so row r starts at parameter r*5 + 1.
      const int at = static_cast<int>(r * 5);
      st.bind(at + 1, c.user).bind(at + 2, c.cls).bind(at + 3, c.kind).bind(at + 4, c.id).bind(at + 5, c.clientCn);
    }
    RETURN_IF_ERROR(st.run());
    i += rows;
  }
  return {};
}

Result<std::vector<ClientChange>> Fixture::clientChanges() {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT user, class, kind, id, cn FROM client_log "
                                       "WHERE kind <> 'version' ORDER BY seq"));
  std::vector<ClientChange> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(ClientChange{st.text(0), static_cast<int>(st.int64(1)), st.text(2), st.text(3), st.int64(4)});
  }
  return out;
}

namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string stringOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

// Stores one request with its headers and messages, adds a journal line, and trims both logs to
// the journal limit, all in one transaction. Returns the request's sequence number.
Result<int64_t> Fixture::addRequest(const RequestRecord& r) {
  NIMBO_DB();
  constexpr size_t kMaxMessageLines = 1000;
  std::string headers, messages;
  // One line per header, "name value", which requests() splits back into exactly two words.
  for (const auto& [n, v] : r.headers) headers += text::word(n) + " " + text::word(v) + "\n";
  for (size_t i = 0; i < r.messages.size() && i < kMaxMessageLines; ++i) messages += r.messages[i] + "\n";
  // Past 1000 messages, one summary line stands for the rest: 1003 messages keep 1000 lines plus
  // "... 3 more messages".
  if (r.messages.size() > kMaxMessageLines) {
    messages += "... " + std::to_string(r.messages.size() - kMaxMessageLines) + " more messages\n";
  }
  // One commit for the record, its journal line and the trimming.
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto st, db.prepare("INSERT INTO requests(envelope, method, target, absolute, headers, body,"
                                       " messages, status, reply, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  RETURN_IF_ERROR(st.bind(1, r.envelope).bind(2, r.method).bind(3, r.target).bind(4, r.absoluteForm ? 1 : 0)
                      .bindBlob(5, bytesOf(headers)).bindBlob(6, bytesOf(r.body)).bindBlob(7, bytesOf(messages))
                      .bind(8, r.status).bindBlob(9, bytesOf(r.reply)).bind(10, r.note).run());
  const int64_t seq = db.lastInsertRowId();
  const std::string subject = r.method + " " + r.target;
  // A request with no envelope is logged under "http"; the full message count is logged, not the
  // capped one.
  RETURN_IF_ERROR(control_->journal().add(r.envelope.empty() ? "http" : r.envelope, subject,
                                          std::to_string(r.messages.size()) + " messages, " +
                                              std::to_string(r.body.size()) + " bytes",
                                          std::to_string(r.status) + (r.note.empty() ? "" : " " + r.note)));
  ASSIGN_OR_RETURN(int64_t limit, control_->settings().getInt(kSettingJournalLimit, 1000));
  if (limit > 0) {
    ASSIGN_OR_RETURN(auto drop, db.prepare("DELETE FROM requests WHERE seq <= ?"));
    // This keeps the last `limit` requests by sequence: with seq 1500 and limit 1000, rows up to
    // 500 are deleted. A limit of 0 or less turns the trimming off.
    RETURN_IF_ERROR(drop.bind(1, seq - limit).run());
    ASSIGN_OR_RETURN(auto dropJournal,
                     db.prepare("DELETE FROM journal WHERE seq <= (SELECT max(seq) FROM journal) - ?"));
    RETURN_IF_ERROR(dropJournal.bind(1, limit).run());
  }
  RETURN_IF_ERROR(tx.commit());
  return seq;
}

Result<std::vector<RequestRecord>> Fixture::requests() {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT seq, envelope, method, target, absolute, headers, body, messages,"
                                       " status, reply, note FROM requests ORDER BY seq"));
  std::vector<RequestRecord> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    RequestRecord r;
    r.seq = st.int64(0);
    r.envelope = st.text(1);
    r.method = st.text(2);
    r.target = st.text(3);
    r.absoluteForm = st.int64(4) != 0;
    const std::string headers = stringOf(st.blob(5));
    // A header line that does not split into exactly two words is dropped.
    for (std::string_view line : text::lines(headers)) {
      auto words = text::splitWords(line);
      if (words && words->size() == 2) r.headers.emplace_back((*words)[0], (*words)[1]);
    }
    r.body = stringOf(st.blob(6));
    const std::string messages = stringOf(st.blob(7));
    // Each stored line becomes one message again, the summary line included.
    for (std::string_view line : text::lines(messages)) r.messages.emplace_back(line);
    r.status = static_cast<int>(st.int64(8));
    r.reply = stringOf(st.blob(9));
    r.note = st.text(10);
    out.push_back(std::move(r));
  }
  return out;
}

Result<int64_t> Fixture::requestCount() {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT count(*) FROM requests"));
  ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.int64(0) : 0;
}

Result<void> Fixture::clearRequests() {
  NIMBO_DB();
  // Besides the requests, this also removes the whole client log, version lines included, before
  // the journal is cleared.
  RETURN_IF_ERROR(db.exec("DELETE FROM requests; DELETE FROM client_log;"));
  return control_->journal().clear();
}

// Replaces all accounts, counters and items with those in the text, in one transaction; requests
// and the client log stay. Lines start with "account", "counter" or "item", and each item is
// followed by its "pair" lines; "#" starts a comment. These are the lines that dump() writes.
Result<void> Fixture::load(std::string_view input) {
  NIMBO_DB();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  // Cleared because the hinted id numbers no longer match the items that are about to be loaded.
  nextIdNumber_.clear();
  RETURN_IF_ERROR(db.exec("DELETE FROM accounts; DELETE FROM class_counters; DELETE FROM items;"));
  size_t lineNo = 0;
  std::optional<Item> pending;
  auto bad = [&](std::string why) {
    return Error(errc::kBadFormat, "nimbo text line " + std::to_string(lineNo) + ": " + why);
  };
  // Writes the item that is waiting for its pairs. It runs before every line that is not a pair
  // and once after the last line, so an item's pairs end at the next item, account or counter.
  auto flush = [&]() -> Result<void> {
    if (!pending) return {};
    ASSIGN_OR_RETURN(auto ins, db.prepare(std::string("INSERT INTO items(") + kItemColumns +
                                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    const std::string record = writeRecordText(pending->pairs);
    auto r = ins.bind(1, pending->user).bind(2, pending->cls).bind(3, pending->serverId)
                 .bind(4, pending->createdCn).bind(5, pending->cn).bind(6, pending->deleted ? 1 : 0)
                 .bindBlob(7, bytesOf(record)).bind(8, pending->instance).run();
    if (!r) return bad("item '" + pending->serverId + "': " + r.error().text());
    pending.reset();
    return {};
  };
  // "key=value" words of a line, as a map.
  auto keyed = [](const std::vector<std::string>& words, size_t from) {
    std::map<std::string, std::string> out;
    for (size_t i = from; i < words.size(); ++i) {
      size_t eq = words[i].find('=');
      out[words[i].substr(0, eq)] = eq == std::string::npos ? "" : words[i].substr(eq + 1);
    }
    return out;
  };
  for (std::string_view line : text::lines(input)) {
    ++lineNo;
    auto wordsOr = text::splitWords(line);
    if (!wordsOr) return bad(wordsOr.error().text());
    const auto& words = *wordsOr;
    if (words.empty() || words[0][0] == '#') continue;
    const std::string& kind = words[0];
    if (kind == "pair") {
      if (!pending) return bad("pair outside an item");
      if (words.size() != 3) return bad("pair needs a name and a value");
      pending->pairs.push_back(Pair{words[1], words[2]});
      continue;
    }
    RETURN_IF_ERROR(flush());
    if (kind == "account") {
      if (words.size() < 2) return bad("account needs a user");
      auto kv = keyed(words, 2);
      // A missing seen= loads as 0.
      auto seen = text::number(kv.count("seen") ? kv["seen"] : "0", "seen");
      if (!seen) return bad(seen.error().text());
      ASSIGN_OR_RETURN(auto st, db.prepare("INSERT OR REPLACE INTO accounts(user, password, seen) VALUES (?, ?, ?)"));
      RETURN_IF_ERROR(st.bind(1, words[1]).bind(2, kv["password"]).bind(3, *seen).run());
    } else if (kind == "counter") {
      if (words.size() < 3) return bad("counter needs a user and a class");
      auto kv = keyed(words, 3);
      auto cls = text::number(words[2], "class");
      auto next = text::number(kv["next"], "next");
      // A missing step= takes the built-in default, not the counter.step setting, and it must
      // still exceed 5.
      auto step = text::number(kv.count("step") ? kv["step"] : std::to_string(kDefaultStep), "step");
      if (!cls || !next || !step) return bad("counter needs a class, next=<n> and step=<n>");
      if (*step <= 5) return bad("step " + std::to_string(*step) + " must exceed 5");
      ASSIGN_OR_RETURN(auto st, db.prepare("INSERT OR REPLACE INTO class_counters(user, class, next, step) VALUES (?, ?, ?, ?)"));
      RETURN_IF_ERROR(st.bind(1, words[1]).bind(2, *cls).bind(3, *next).bind(4, *step).run());
    } else if (kind == "item") {
      if (words.size() < 4) return bad("item needs a user, a class and a server id");
      auto kv = keyed(words, 4);
      auto cls = text::number(words[2], "class");
      auto created = text::number(kv["created"], "created");
      auto cn = text::number(kv["cn"], "cn");
      if (!cls || *cls < 1 || *cls > 5) return bad("class '" + words[2] + "' is not 1-5");
      if (!created || !cn) return bad("item needs created=<n> and cn=<n>");
      // Server ids in loaded text are limited to 63 characters.
      if (words[3].size() > 63) return bad("server id '" + words[3] + "' is longer than 63 characters");
      const std::string instance = kv.count("instance") ? kv["instance"] : "";
      if (!instance.empty() && (instance.size() != 8 || !isDigits(instance))) {
        return bad("instance '" + instance + "' is not YYYYMMDD");
      }
      // Change numbers are taken as given, and no counter is moved; counters come only from
      // "counter" lines.
      pending = Item{words[1], static_cast<int>(*cls), words[3], *created, *cn, kv.count("deleted") > 0, {},
                     instance};
    } else {
      return bad("unknown line kind '" + kind + "'");
    }
  }
  RETURN_IF_ERROR(flush());
  return tx.commit();
}

// Writes every account, counter and item, with its pairs, as load() text, sorted so that the
// output is stable. A failed open or a failed read gives the text so far followed by an "error:"
// line instead of a failure.
std::string Fixture::dump() {
  if (!control_) return "error: " + openError_.text() + "\n";
  platform::Db& db = control_->db();
  std::string out;
  auto fail = [&](const Error& e) { return out + "error: " + e.text() + "\n"; };
  {
    auto st = db.prepare("SELECT user, password, seen FROM accounts ORDER BY user");
    if (!st) return fail(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out += "account " + text::word(st->text(0)) + " password=" + text::word(st->text(1)) +
             " seen=" + std::to_string(st->int64(2)) + "\n";
    }
  }
  {
    auto st = db.prepare("SELECT user, class, next, step FROM class_counters ORDER BY user, class");
    if (!st) return fail(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out += "counter " + text::word(st->text(0)) + " " + std::to_string(st->int64(1)) + " next=" +
             std::to_string(st->int64(2)) + " step=" + std::to_string(st->int64(3)) + "\n";
    }
  }
  {
    auto st = db.prepare(std::string("SELECT ") + kItemColumns +
                         " FROM items ORDER BY user, class, server_id, instance");
    if (!st) return fail(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      Item it = itemFromRow(*st);
      // The instance is written only for exceptions, and "deleted" only for deleted rows, matching
      // what load() reads.
      out += "item " + text::word(it.user) + " " + std::to_string(it.cls) + " " + text::word(it.serverId) +
             (it.instance.empty() ? "" : " instance=" + it.instance) + " created=" + std::to_string(it.createdCn) +
             " cn=" + std::to_string(it.cn) + (it.deleted ? " deleted" : "") + "\n";
      for (const Pair& p : it.pairs) out += "  pair " + text::word(p.name) + " " + text::word(p.value) + "\n";
    }
  }
  return out;
}

}  // namespace outside::nimbo
