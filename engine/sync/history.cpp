// The synchronisation history in engine.db (see history.h).
#include "engine/sync/history.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <map>
#include <memory>
#include <span>

namespace cvengine::sync {

using platform::Db;
using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// The history's layout, in parts: a large batch of new links sets some of the links' indexes and the trigger
// that counts each added link aside, and makes them again (saveLinks).
constexpr std::string_view kLinksTable = R"(
CREATE TABLE IF NOT EXISTS sync_links(id INTEGER PRIMARY KEY AUTOINCREMENT, pair INTEGER NOT NULL,
  user TEXT NOT NULL, uid_a TEXT NOT NULL, rid_a TEXT NOT NULL, uid_b TEXT NOT NULL, rid_b TEXT NOT NULL,
  image_a BLOB NOT NULL, image_b BLOB NOT NULL, hash_a INTEGER NOT NULL, hash_b INTEGER NOT NULL,
  extra_a BLOB NOT NULL, extra_b BLOB NOT NULL, flags INTEGER NOT NULL);
)";
constexpr std::string_view kLinkIndexes = R"(
CREATE INDEX IF NOT EXISTS sync_links_pair ON sync_links(pair, user);
CREATE UNIQUE INDEX IF NOT EXISTS sync_links_uid_a ON sync_links(pair, user, uid_a) WHERE uid_a <> '';
CREATE UNIQUE INDEX IF NOT EXISTS sync_links_uid_b ON sync_links(pair, user, uid_b) WHERE uid_b <> '';
CREATE INDEX IF NOT EXISTS sync_links_owing ON sync_links(pair, user) WHERE flags <> 0 OR uid_a = '' OR uid_b = '';
)";
// The indexes by uid, which new links enter in no order (a link's place in the others follows its id).
constexpr const char* kLinkUidIndexes[] = {"sync_links_uid_a", "sync_links_uid_b"};
constexpr std::string_view kTables = R"(
CREATE TABLE IF NOT EXISTS sync_modes(pair INTEGER NOT NULL, user TEXT NOT NULL, side TEXT NOT NULL,
  mode INTEGER NOT NULL, PRIMARY KEY(pair, user, side));
CREATE TABLE IF NOT EXISTS sync_journal(seq INTEGER PRIMARY KEY AUTOINCREMENT, pair INTEGER NOT NULL,
  user TEXT NOT NULL, link INTEGER NOT NULL, side INTEGER NOT NULL, op INTEGER NOT NULL, source_uid TEXT NOT NULL,
  target_uid TEXT NOT NULL, image BLOB NOT NULL, source_image BLOB NOT NULL, outcome TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS sync_conflicts(id INTEGER PRIMARY KEY AUTOINCREMENT, pair INTEGER NOT NULL,
  user TEXT NOT NULL, time INTEGER NOT NULL, loser_side INTEGER NOT NULL, uid_a TEXT NOT NULL, uid_b TEXT NOT NULL,
  loser BLOB NOT NULL, winner BLOB NOT NULL, restored INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sync_runs(id INTEGER PRIMARY KEY AUTOINCREMENT, pair INTEGER NOT NULL,
  user TEXT NOT NULL, time INTEGER NOT NULL, result INTEGER NOT NULL, reads INTEGER NOT NULL,
  writes INTEGER NOT NULL, conflicts INTEGER NOT NULL, held INTEGER NOT NULL, log TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sync_pair_options(system_pair INTEGER PRIMARY KEY, policy TEXT NOT NULL,
  guard_min INTEGER NOT NULL, guard_percent INTEGER NOT NULL, data_a TEXT NOT NULL, data_b TEXT NOT NULL,
  filters TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sync_field_maps(pair INTEGER NOT NULL, label_a TEXT NOT NULL, label_b TEXT NOT NULL,
  PRIMARY KEY(pair, label_a));
CREATE TABLE IF NOT EXISTS sync_fanout(pair INTEGER NOT NULL, user TEXT NOT NULL, side INTEGER NOT NULL,
  parent TEXT NOT NULL, day TEXT NOT NULL, uid TEXT NOT NULL, image BLOB NOT NULL,
  PRIMARY KEY(pair, user, side, parent, uid));
CREATE TABLE IF NOT EXISTS sync_system_texts(system_pair INTEGER NOT NULL, side INTEGER NOT NULL,
  text TEXT NOT NULL, PRIMARY KEY(system_pair, side));
CREATE TABLE IF NOT EXISTS sync_link_counts(pair INTEGER NOT NULL, user TEXT NOT NULL, total INTEGER NOT NULL,
  linked_a INTEGER NOT NULL, linked_b INTEGER NOT NULL, PRIMARY KEY(pair, user));
)";
constexpr std::string_view kCountedIn = R"(
CREATE TRIGGER IF NOT EXISTS sync_links_counted_in AFTER INSERT ON sync_links BEGIN
  INSERT INTO sync_link_counts(pair, user, total, linked_a, linked_b) VALUES(new.pair, new.user, 0, 0, 0)
    ON CONFLICT(pair, user) DO NOTHING;
  UPDATE sync_link_counts SET total = total + 1, linked_a = linked_a + (new.uid_a <> ''),
    linked_b = linked_b + (new.uid_b <> '') WHERE pair = new.pair AND user = new.user;
END;
)";
constexpr std::string_view kTriggers = R"(
CREATE TRIGGER IF NOT EXISTS sync_links_counted_out AFTER DELETE ON sync_links BEGIN
  UPDATE sync_link_counts SET total = total - 1, linked_a = linked_a - (old.uid_a <> ''),
    linked_b = linked_b - (old.uid_b <> '') WHERE pair = old.pair AND user = old.user;
END;
CREATE TRIGGER IF NOT EXISTS sync_links_counted_change AFTER UPDATE OF pair, user, uid_a, uid_b ON sync_links BEGIN
  UPDATE sync_link_counts SET total = total - 1, linked_a = linked_a - (old.uid_a <> ''),
    linked_b = linked_b - (old.uid_b <> '') WHERE pair = old.pair AND user = old.user;
  INSERT INTO sync_link_counts(pair, user, total, linked_a, linked_b)
    VALUES(new.pair, new.user, 1, new.uid_a <> '', new.uid_b <> '')
    ON CONFLICT(pair, user) DO UPDATE SET total = total + 1, linked_a = linked_a + (new.uid_a <> ''),
      linked_b = linked_b + (new.uid_b <> '');
END;
)";

// Makes whatever part of the layout is missing (every statement is IF NOT EXISTS).
Result<void> makeSchema(Db& db) {
  for (std::string_view part : {kLinksTable, kLinkIndexes, kTables, kCountedIn, kTriggers}) {
    RETURN_IF_ERROR(db.exec(part));
  }
  return platform::success();
}

// The count of an added link was once kept by an upsert (ON CONFLICT … DO UPDATE), which may undo what its
// statement did so far, so SQLite journals every page each insert of links changes once more, per statement.
// The trigger above counts the same in two steps that cannot fail on the count row; a store with the upsert
// gets it in place of its own (its counts are kept: both count alike).
constexpr std::string_view kUpsertCountedIn =
    "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'sync_links_counted_in' AND "
    "sql LIKE '%DO UPDATE%'";

// The link counts of each (pair, user), made from the links themselves when a store gains the table or its
// triggers (they keep it in step from then on, in the transaction of each change).
constexpr std::string_view kCountLinks = R"(
DELETE FROM sync_link_counts;
INSERT INTO sync_link_counts(pair, user, total, linked_a, linked_b)
  SELECT pair, user, count(*), sum(uid_a <> ''), sum(uid_b <> '') FROM sync_links GROUP BY pair, user;
)";

const char* sideText(int side) { return side == 0 ? "A" : "B"; }

// A journal row's source image that is its image (an add written as its source holds it). No encoded list of
// values reads "=": each begins with a length.
constexpr std::string_view kSameAsImage = "=";

Result<Values> decode(const std::vector<uint8_t>& blob, size_t slots) {
  return decodeValues(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), slots);
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kLinkColumns = "id, uid_a, rid_a, uid_b, rid_b, image_a, image_b, extra_a, extra_b, flags";

// A link from a row of kLinkColumns.
Result<Link> linkOf(platform::Statement& s, int64_t pair, size_t slots) {
  Link l;
  l.id = s.int64(0);
  l.uid.set(0, s.text(1));
  l.setRid(0, s.text(2));
  l.uid.set(1, s.text(3));
  l.setRid(1, s.text(4));
  for (int side = 0; side < 2; ++side) {
    auto v = decode(s.blob(5 + side), slots);
    if (!v) return Error(errc::kBadFormat, "link " + std::to_string(l.id) + " of pair " + std::to_string(pair) + ": " + v.error().text());
    l.image(side) = std::move(*v);
    auto e = s.blob(7 + side);
    l.setExtra(side, std::string(e.begin(), e.end()));
  }
  int64_t flags = s.int64(9);
  l.rejected[0] = (flags & 1) != 0;
  l.rejected[1] = (flags & 2) != 0;
  l.heldDelete[0] = (flags & 4) != 0;
  l.heldDelete[1] = (flags & 8) != 0;
  l.gone[0] = (flags & 16) != 0;
  l.gone[1] = (flags & 32) != 0;
  return l;
}

}  // namespace

namespace {

// The sync tables and the version of their layout, kept in the engine's settings table. Version 1 is the first
// numbered layout; a store written before layouts were numbered has the tables and no version.
// Version 2 added sync_fanout; version 3 sync_link_counts (the links of each pair counted as they change, so a
// run need not count them).
constexpr int64_t kSyncSchemaVersion = 3;
constexpr const char* kSyncSchemaKey = "sync schema version";
// Each table with the layout version that brought it: a store of an older layout is migrated, never taken for
// damage for lacking a later table.
constexpr std::pair<const char*, int64_t> kSyncTables[] = {
    {"sync_links", 1}, {"sync_modes", 1},        {"sync_journal", 1}, {"sync_conflicts", 1},
    {"sync_runs", 1},  {"sync_pair_options", 1}, {"sync_fanout", 2},  {"sync_link_counts", 3}};

Result<std::optional<std::string>> settingOf(Db& db, const char* key) {
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT value FROM settings WHERE key = ?"));
  s.bind(1, std::string_view(key));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(s.text(0));
}

Result<size_t> presentTables(Db& db, int64_t version, std::vector<std::string>* missing) {
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
  size_t present = 0;
  for (const auto& [table, since] : kSyncTables) {
    if (since > version) continue;
    s.reset();
    s.bind(1, std::string_view(table));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (row) {
      ++present;
    } else if (missing) {
      missing->push_back(table);
    }
  }
  return present;
}

}  // namespace

namespace {

// What the layout's statements make, as a statement that answers in one row: how many of those objects the file
// holds (their names and kinds read from the statements themselves, so that none can be left out), whether the
// links' count is still kept by the old upsert, and the layout's version.
const std::string& layoutCheck() {
  static const std::string sql = [] {
    std::string objects;
    size_t count = 0;
    for (std::string_view part : {kLinksTable, kLinkIndexes, kTables, kCountedIn, kTriggers}) {
      constexpr std::string_view kCreate = "CREATE ", kIfNotExists = "IF NOT EXISTS ";
      for (size_t at = part.find(kCreate); at != std::string_view::npos; at = part.find(kCreate, at + 1)) {
        const size_t named = part.find(kIfNotExists, at);
        if (named == std::string_view::npos) continue;
        const std::string_view head = part.substr(at, named - at);
        if (head.find_first_of(";\n") != std::string_view::npos) continue;
        const char* type = head.find("TRIGGER") != std::string_view::npos ? "trigger"
                           : head.find("INDEX") != std::string_view::npos ? "index"
                                                                          : "table";
        const size_t begin = named + kIfNotExists.size();
        const size_t end = part.find_first_of(" (", begin);
        objects += std::string(objects.empty() ? "" : ", ") + "('" + type + "', '" +
                   std::string(part.substr(begin, end - begin)) + "')";
        ++count;
      }
    }
    return "SELECT (SELECT count(*) FROM sqlite_master WHERE (type, name) IN (VALUES " + objects +
           ")) = " + std::to_string(count) + ", EXISTS (" + std::string(kUpsertCountedIn) +
           "), (SELECT value FROM settings WHERE key = '" + kSyncSchemaKey + "')";
  }();
  return sql;
}

}  // namespace

Result<void> ensureSchema(Db& db) {
  {
    // A history of this layout with all of it there is taken as it stands, without the write transaction and
    // the score of statements parsed that making sure of it took (called at every run, and by the settings).
    ASSIGN_OR_RETURN(auto s, db.prepare(layoutCheck()));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (row && s.int64(0) == 1 && s.int64(1) == 0 && !s.isNull(2) &&
        std::strtoll(s.text(2).c_str(), nullptr, 10) == kSyncSchemaVersion) {
      return platform::success();
    }
  }
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(db));
  ASSIGN_OR_RETURN(auto version, settingOf(db, kSyncSchemaKey));
  if (version) {
    // A numbered layout: its tables must all be there. A missing one is damage, never an empty history.
    int64_t v = std::strtoll(version->c_str(), nullptr, 10);
    if (v > kSyncSchemaVersion) {
      return Error(errc::kBadFormat, "the synchronisation history in " + db.path() + " has layout version " +
                                         *version + ", newer than this engine's " +
                                         std::to_string(kSyncSchemaVersion));
    }
    std::vector<std::string> missing;
    ASSIGN_OR_RETURN(size_t present, presentTables(db, v, &missing));
    (void)present;
    if (!missing.empty()) {
      std::string list;
      for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
      return Error(errc::kBadFormat, "the synchronisation history in " + db.path() + " is damaged: table " + list +
                                         " is missing");
    }
  }
  // A new store, or one written before layouts were numbered (migrated here: its tables are kept as they are).
  // The link counts are made from the links whenever the table, the links' table or a trigger that keeps them
  // was not there (a store of an older layout, a table made anew): counts never left behind by their links.
  ASSIGN_OR_RETURN(auto kept, db.prepare("SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN "
                                         "('sync_links', 'sync_link_counts')) OR (type = 'trigger' AND name IN "
                                         "('sync_links_counted_in', 'sync_links_counted_out', "
                                         "'sync_links_counted_change'))"));
  ASSIGN_OR_RETURN(bool keptRow, kept.step());
  const bool counted = keptRow && kept.int64(0) == 5;
  kept.reset();
  {
    ASSIGN_OR_RETURN(auto upsert, db.prepare(kUpsertCountedIn));
    ASSIGN_OR_RETURN(bool old, upsert.step());
    upsert.reset();
    if (old) RETURN_IF_ERROR(db.exec("DROP TRIGGER sync_links_counted_in"));
  }
  RETURN_IF_ERROR(makeSchema(db));
  if (!counted) RETURN_IF_ERROR(db.exec(kCountLinks));
  if (!version || std::strtoll(version->c_str(), nullptr, 10) < kSyncSchemaVersion) {
    ASSIGN_OR_RETURN(auto s, db.prepare("INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)"));
    s.bind(1, std::string_view(kSyncSchemaKey)).bind(2, std::to_string(kSyncSchemaVersion));
    RETURN_IF_ERROR(s.run());
  }
  return t.commit();
}

namespace {

Result<int64_t> dataVersion(Db& db) {
  ASSIGN_OR_RETURN(auto s, db.prepare("PRAGMA data_version"));
  ASSIGN_OR_RETURN(bool row, s.step());
  return row ? s.int64(0) : int64_t{0};
}

}  // namespace

Result<void> checkHistory(Db& db, HistoryCheck* check) {
  // Pages whose checksums are checked as they are read, in a file as its last clean close left it: a damaged
  // page stops the statement reading it, before anything is written, so the whole file need not be scanned.
  if (db.pageChecksums() && db.leftClean()) return ensureSchema(db);
  std::optional<int64_t> version;
  if (check) {
    ASSIGN_OR_RETURN(version, dataVersion(db));
    if (check->done && check->dataVersion == *version) return ensureSchema(db);
    check->done = false;
  }
  {
    ASSIGN_OR_RETURN(auto s, db.prepare("PRAGMA quick_check"));
    std::string problems;
    size_t shown = 0;
    while (true) {
      auto row = s.step();
      if (!row) {
        return Error(errc::kBadFormat, "the synchronisation history in " + db.path() + " is damaged: " +
                                           row.error().text());
      }
      if (!*row) break;
      std::string line = s.text(0);
      if (line == "ok") continue;
      if (shown++ < 3) problems += (problems.empty() ? "" : "; ") + line;
    }
    if (!problems.empty()) {
      return Error(errc::kBadFormat, "the synchronisation history in " + db.path() + " is damaged: " + problems);
    }
  }
  RETURN_IF_ERROR(ensureSchema(db));
  if (check) *check = HistoryCheck{true, *version};
  return platform::success();
}

Result<std::vector<Link>> loadLinks(Db& db, int64_t pair, std::string_view user, size_t slots) {
  return loadLinks(db, pair, user, slots, {});
}

Result<std::vector<Link>> loadLinks(Db& db, int64_t pair, std::string_view user, size_t slots,
                                    const std::function<bool(const LinkHead&)>& leaveOut) {
  // The heads first in each row, the images after them: a row left out is never decoded.
  ASSIGN_OR_RETURN(auto s, db.prepare(std::string("SELECT ") + kLinkColumns +
                                      ", hash_a, hash_b FROM sync_links WHERE pair = ? AND user = ? ORDER BY id"));
  s.bind(1, pair).bind(2, user);
  std::vector<Link> out;
  LinkHead head;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    if (leaveOut) {
      head.id = s.int64(0);
      head.uid[0] = s.text(1);
      head.uid[1] = s.text(3);
      for (int side = 0; side < 2; ++side) {
        // The stored hash counts only when the stored image still gives it: an image damaged since, or a hash
        // that does not belong to it, sends the link down the decoding path, which compares (or reports) it.
        const uint64_t stored = static_cast<uint64_t>(s.int64(10 + side));
        auto image = s.blob(5 + side);
        auto own = hashEncoded(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
        head.hash[side] = own && *own == stored ? stored : 0;
        auto e = s.blob(7 + side);
        head.extra[side].assign(e.begin(), e.end());
      }
      head.flags = s.int64(9);
      if (leaveOut(head)) continue;
    }
    ASSIGN_OR_RETURN(Link l, linkOf(s, pair, slots));
    out.push_back(std::move(l));
  }
  return out;
}

Result<std::vector<Link>> loadLinksFor(Db& db, int64_t pair, std::string_view user, size_t slots,
                                       const std::vector<std::string> uids[2], const std::vector<int64_t>& ids) {
  std::map<int64_t, Link> found;  // by id: each once, in id order
  auto collect = [&](platform::Statement& s) -> Result<void> {
    while (true) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return platform::success();
      const int64_t id = s.int64(0);
      if (found.count(id)) continue;
      ASSIGN_OR_RETURN(Link l, linkOf(s, pair, slots));
      found.emplace(id, std::move(l));
    }
  };
  {
    // The same condition as the partial index sync_links_owing, so that the index answers it.
    ASSIGN_OR_RETURN(auto s, db.prepare(std::string("SELECT ") + kLinkColumns +
                                        " FROM sync_links WHERE pair = ? AND user = ? AND"
                                        " (flags <> 0 OR uid_a = '' OR uid_b = '')"));
    s.bind(1, pair).bind(2, user);
    RETURN_IF_ERROR(collect(s));
  }
  // The look-ups by uid and by id are prepared when there is one to make: a run that reported no change has
  // none, and parsing a statement costs more than the look-ups of a small run.
  for (int side = 0; side < 2; ++side) {
    std::optional<platform::Statement> s;
    for (const std::string& uid : uids[side]) {
      if (uid.empty()) continue;
      if (!s) {
        ASSIGN_OR_RETURN(
            auto made,
            db.prepare(std::string("SELECT ") + kLinkColumns + " FROM sync_links WHERE pair = ? AND user = ? AND " +
                       (side == 0 ? "uid_a" : "uid_b") + " = ? AND " + (side == 0 ? "uid_a" : "uid_b") + " <> ''"));
        s.emplace(std::move(made));
      }
      s->reset();
      s->bind(1, pair).bind(2, user).bind(3, uid);
      RETURN_IF_ERROR(collect(*s));
    }
  }
  {
    std::optional<platform::Statement> s;
    for (int64_t id : ids) {
      if (id == 0 || found.count(id)) continue;
      if (!s) {
        ASSIGN_OR_RETURN(auto made, db.prepare(std::string("SELECT ") + kLinkColumns +
                                               " FROM sync_links WHERE id = ? AND pair = ? AND user = ?"));
        s.emplace(std::move(made));
      }
      s->reset();
      s->bind(1, id).bind(2, pair).bind(3, user);
      RETURN_IF_ERROR(collect(*s));
    }
  }
  std::vector<Link> out;
  out.reserve(found.size());
  for (auto& [id, l] : found) out.push_back(std::move(l));
  return out;
}

Result<LinkCounts> countLinks(Db& db, int64_t pair, std::string_view user) {
  // Kept by the triggers of sync_links: one row read, whatever the number of links.
  ASSIGN_OR_RETURN(auto s,
                   db.prepare("SELECT total, linked_a, linked_b FROM sync_link_counts WHERE pair = ? AND user = ?"));
  s.bind(1, pair).bind(2, user);
  ASSIGN_OR_RETURN(bool row, s.step());
  LinkCounts c;
  if (!row) return c;
  const int64_t total = s.int64(0), a = s.int64(1), b = s.int64(2);
  // Counts that cannot be (fewer than none, more linked than links) are damage, never a number to judge by.
  if (total < 0 || a < 0 || b < 0 || a > total || b > total) {
    return Error(errc::kBadFormat, "the synchronisation history in " + db.path() +
                                       " is damaged: the link counts of pair " + std::to_string(pair) +
                                       " do not add up");
  }
  c.total = static_cast<size_t>(total);
  c.linked[0] = static_cast<size_t>(a);
  c.linked[1] = static_cast<size_t>(b);
  return c;
}

namespace {

// A link's image in its byte form: a view of the bytes it holds packed, or made into `buffer`.
std::string_view imageBytes(const Link& l, int side, std::string& buffer) {
  if (l.packed[side]) return l.packed[side].view(buffer);
  buffer = encodeValues(l.image(side));
  return buffer;
}

// From this many new links on, in a table that holds no more links than that besides, the links' indexes by uid
// and the trigger counting added links are set aside while the links are inserted and made again after them, in
// the same transaction: building an index from the whole table sorts once, where inserting into it walks the
// tree to a random place for every row, and the links are counted once for the batch instead of by a trigger
// per row. The layout the transaction commits is the same as ever; a run killed before it commits leaves the
// history as it was.
constexpr size_t kRebuildFrom = 1000;

// Whether a batch of `fresh` new links is large enough against the links the table holds already for the
// indexes to be made again.
Result<bool> worthRebuilding(Db& db, size_t fresh) {
  if (fresh < kRebuildFrom) return false;
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT coalesce(sum(total), 0) FROM sync_link_counts"));
  ASSIGN_OR_RETURN(bool row, s.step());
  return !row || s.int64(0) <= static_cast<int64_t>(fresh);
}

int64_t flagsOf(const Link& l);

// Inserts the new links plan.links[fresh[…]], in plan order (their ids follow it).
Result<void> insertLinks(Db& db, int64_t pair, std::string_view user, const Plan& plan,
                         const std::vector<size_t>& fresh) {
  if (fresh.empty()) return platform::success();
  ASSIGN_OR_RETURN(const bool rebuild, worthRebuilding(db, fresh.size()));
  int64_t counted[3] = {0, 0, 0};  // links, with a uid on A, on B: what the trigger would have added
  if (rebuild) {
    RETURN_IF_ERROR(db.exec("DROP TRIGGER IF EXISTS sync_links_counted_in"));
    for (const char* index : kLinkUidIndexes) RETURN_IF_ERROR(db.exec(std::string("DROP INDEX IF EXISTS ") + index));
  }
  // One multi-row INSERT per batch of new links. A full batch's statement is prepared once and run again for
  // every full batch; the last, shorter one gets its own.
  // OR FAIL: a batch that breaks a constraint stops with its rows so far in place, which the caller's
  // transaction then rolls back with everything else; SQLite need not be able to undo the one statement, so it
  // keeps no statement journal (a copy of every page each batch changes, written to a temporary file).
  constexpr size_t kInsertRows = 50;
  auto insertOf = [&db](size_t rows) {
    std::string sql =
        "INSERT OR FAIL INTO sync_links(pair, user, uid_a, rid_a, uid_b, rid_b, image_a, image_b, "
        "hash_a, hash_b, extra_a, extra_b, flags) VALUES";
    for (size_t r = 0; r < rows; ++r) sql += r == 0 ? "(?,?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?,?)";
    return db.prepare(sql);
  };
  // Each row's values are bound where they lie (the links' texts and packed images), not copied: an image the
  // link does not hold in memory is read or made into this batch's buffers, which outlive the statement's run.
  std::string buffers[kInsertRows][2];
  std::optional<platform::Statement> full;
  for (size_t first = 0; first < fresh.size(); first += kInsertRows) {
    const size_t rows = std::min(kInsertRows, fresh.size() - first);
    std::optional<platform::Statement> last;
    if (rows == kInsertRows && !full) {
      ASSIGN_OR_RETURN(auto st, insertOf(rows));
      full.emplace(std::move(st));
    } else if (rows != kInsertRows) {
      ASSIGN_OR_RETURN(auto st, insertOf(rows));
      last.emplace(std::move(st));
    }
    platform::Statement& ins = rows == kInsertRows ? *full : *last;
    ins.reset();
    for (size_t r = 0; r < rows; ++r) {
      const Link& l = plan.links[fresh[first + r]];
      // A record copied to the other side as it is holds one byte form for both: read and hashed once.
      const bool shared = l.packed[0].copyOf(l.packed[1]);
      const std::string_view ia = imageBytes(l, 0, buffers[r][0]);
      const std::string_view ib = shared ? ia : imageBytes(l, 1, buffers[r][1]);
      const int64_t ha = static_cast<int64_t>(hashEncoded(ia).value_or(0));
      const int64_t hb = shared ? ha : static_cast<int64_t>(hashEncoded(ib).value_or(0));
      const int at = static_cast<int>(r) * 13;
      ins.bind(at + 1, pair).bindView(at + 2, user).bindView(at + 3, l.uid[0]).bindView(at + 4, l.rid(0));
      ins.bindView(at + 5, l.uid[1]).bindView(at + 6, l.rid(1));
      ins.bindBlobView(at + 7, bytes(ia)).bindBlobView(at + 8, bytes(ib));
      ins.bind(at + 9, ha).bind(at + 10, hb);
      ins.bindBlobView(at + 11, bytes(l.extra(0))).bindBlobView(at + 12, bytes(l.extra(1))).bind(at + 13, flagsOf(l));
      ++counted[0];
      counted[1] += l.uid[0].empty() ? 0 : 1;
      counted[2] += l.uid[1].empty() ? 0 : 1;
    }
    RETURN_IF_ERROR(ins.run());
  }
  if (!rebuild) return platform::success();
  // The indexes made from the table as it now stands (a uid given twice fails here, as its insert would
  // have), the trigger again, and the batch counted as the trigger counts each link.
  RETURN_IF_ERROR(db.exec(kLinkIndexes));
  RETURN_IF_ERROR(db.exec(kCountedIn));
  ASSIGN_OR_RETURN(auto made, db.prepare("INSERT INTO sync_link_counts(pair, user, total, linked_a, linked_b) "
                                         "VALUES(?, ?, 0, 0, 0) ON CONFLICT(pair, user) DO NOTHING"));
  RETURN_IF_ERROR(made.bind(1, pair).bind(2, user).run());
  ASSIGN_OR_RETURN(auto count, db.prepare("UPDATE sync_link_counts SET total = total + ?, linked_a = linked_a + ?, "
                                          "linked_b = linked_b + ? WHERE pair = ? AND user = ?"));
  return count.bind(1, counted[0]).bind(2, counted[1]).bind(3, counted[2]).bind(4, pair).bind(5, user).run();
}

int64_t flagsOf(const Link& l) {
  return (l.rejected[0] ? 1 : 0) | (l.rejected[1] ? 2 : 0) | (l.heldDelete[0] ? 4 : 0) | (l.heldDelete[1] ? 8 : 0) |
         (l.gone[0] ? 16 : 0) | (l.gone[1] ? 32 : 0);
}

}  // namespace

Result<void> saveLinks(Db& db, int64_t pair, std::string_view user, const Plan& plan) {
  // Each statement is prepared at its first use: a run that changed no link parses none of them.
  std::optional<platform::Statement> del, upd, aside;
  auto use = [&db](std::optional<platform::Statement>& s, const char* sql) -> Result<platform::Statement*> {
    if (!s) {
      ASSIGN_OR_RETURN(auto made, db.prepare(sql));
      s.emplace(std::move(made));
    }
    s->reset();
    return &*s;
  };
  // Deletions first, and the uids of the links rewritten below set aside, so a uid that moved from one link to
  // another (a record re-linked, a uid a side gave anew) never collides on the way.
  for (size_t i = 0; i < plan.links.size(); ++i) {
    const Link& l = plan.links[i];
    if (l.id == 0 || !(plan.drop[i] || plan.touched[i])) continue;
    const bool gone = plan.drop[i] || (l.uid[0].empty() && l.uid[1].empty());
    ASSIGN_OR_RETURN(platform::Statement * s,
                     gone ? use(del, "DELETE FROM sync_links WHERE id = ?")
                          : use(aside, "UPDATE sync_links SET uid_a = '', uid_b = '' WHERE id = ?"));
    s->bind(1, l.id);
    RETURN_IF_ERROR(s->run());
  }
  std::vector<size_t> fresh;  // new links, inserted after the updates in batches
  for (size_t i = 0; i < plan.links.size(); ++i) {
    const Link& l = plan.links[i];
    if (plan.drop[i] || !(plan.touched[i] || l.id == 0)) continue;
    if (l.uid[0].empty() && l.uid[1].empty()) continue;
    if (l.id == 0) {
      fresh.push_back(i);
      continue;
    }
    const bool shared = l.packed[0].copyOf(l.packed[1]);
    std::string ia = l.encodedImage(0), ib = shared ? std::string() : l.encodedImage(1);
    const int64_t ha = static_cast<int64_t>(hashEncoded(ia).value_or(0));
    const int64_t hb = shared ? ha : static_cast<int64_t>(hashEncoded(ib).value_or(0));
    const int64_t flags = flagsOf(l);
    {
      ASSIGN_OR_RETURN(platform::Statement * s,
                       use(upd,
                           "UPDATE sync_links SET uid_a=?, rid_a=?, uid_b=?, rid_b=?, image_a=?, image_b=?, "
                           "hash_a=?, hash_b=?, extra_a=?, extra_b=?, flags=? WHERE id=?"));
      s->bind(1, l.uid[0]).bind(2, l.rid(0)).bind(3, l.uid[1]).bind(4, l.rid(1));
      s->bindBlob(5, bytes(ia)).bindBlob(6, bytes(shared ? ia : ib));
      s->bind(7, ha).bind(8, hb);
      s->bindBlob(9, bytes(l.extra(0))).bindBlob(10, bytes(l.extra(1))).bind(11, flags).bind(12, l.id);
      RETURN_IF_ERROR(s->run());
    }
  }
  return insertLinks(db, pair, user, plan, fresh);
}

Result<int32_t> loadStamp(Db& db, int64_t pair, std::string_view user, int side) {
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT stamp FROM stamps WHERE section_pair = ? AND user = ? AND side = ?"));
  s.bind(1, pair).bind(2, user).bind(3, sideText(side));
  ASSIGN_OR_RETURN(bool row, s.step());
  return row ? static_cast<int32_t>(s.int64(0)) : 0;
}

Result<void> saveStamp(Db& db, int64_t pair, std::string_view user, int side, int32_t stamp) {
  ASSIGN_OR_RETURN(auto s, db.prepare("INSERT OR REPLACE INTO stamps(section_pair, user, side, stamp) VALUES(?,?,?,?)"));
  s.bind(1, pair).bind(2, user).bind(3, sideText(side)).bind(4, static_cast<int64_t>(stamp));
  return s.run();
}

Result<int32_t> loadMode(Db& db, int64_t pair, std::string_view user, int side) {
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT mode FROM sync_modes WHERE pair = ? AND user = ? AND side = ?"));
  s.bind(1, pair).bind(2, user).bind(3, sideText(side));
  ASSIGN_OR_RETURN(bool row, s.step());
  return row ? static_cast<int32_t>(s.int64(0)) : -1;
}

Result<void> saveMode(Db& db, int64_t pair, std::string_view user, int side, int32_t mode) {
  ASSIGN_OR_RETURN(auto s, db.prepare("INSERT OR REPLACE INTO sync_modes(pair, user, side, mode) VALUES(?,?,?,?)"));
  s.bind(1, pair).bind(2, user).bind(3, sideText(side)).bind(4, static_cast<int64_t>(mode));
  return s.run();
}

Result<std::vector<JournalEntry>> loadJournal(Db& db, int64_t pair, std::string_view user, size_t slots) {
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT seq, link, side, op, source_uid, target_uid, image, source_image, "
                                      "outcome FROM sync_journal WHERE pair = ? AND user = ? ORDER BY seq"));
  s.bind(1, pair).bind(2, user);
  std::vector<JournalEntry> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    JournalEntry e;
    e.seq = s.int64(0);
    e.link = s.int64(1);
    e.side = s.int64(2) == 0 ? 0 : 1;
    int64_t op = s.int64(3);
    if (op < 0 || op > 2) return Error(errc::kBadFormat, "journal row " + std::to_string(e.seq) + ": unknown operation");
    e.op = static_cast<WriteOp>(op);
    e.sourceUid = s.text(4);
    e.targetUid = s.text(5);
    ASSIGN_OR_RETURN(e.image, decode(s.blob(6), slots));
    const std::vector<uint8_t> source = s.blob(7);
    if (std::string_view(reinterpret_cast<const char*>(source.data()), source.size()) == kSameAsImage) {
      e.sourceImage = e.image;
    } else {
      ASSIGN_OR_RETURN(e.sourceImage, decode(source, slots));
    }
    e.outcome = s.text(8);
    out.push_back(std::move(e));
  }
  return out;
}

CacheRoom::CacheRoom(Db& db, int64_t bytes) : db_(db) {
  const int64_t kib = std::min(bytes, kMostBytes) / 1024;
  auto s = db.prepare("PRAGMA cache_size");
  if (!s) return;
  auto row = s->step();
  if (!row || !*row) return;
  const int64_t size = s->int64(0);
  s->reset();
  // A positive size counts pages, a negative one KiB; the page size is taken as 4 KiB, SQLite's default here.
  const int64_t haveKib = size < 0 ? -size : size * 4;
  if (kib <= haveKib) return;
  // Only a hint: a cache left at its size costs time, never data.
  if (db.exec("PRAGMA cache_size = -" + std::to_string(kib))) before_ = size;
}

CacheRoom::~CacheRoom() {
  if (before_) (void)db_.exec("PRAGMA cache_size = " + std::to_string(*before_));
}

Result<void> clearJournal(Db& db, int64_t pair, std::string_view user) {
  // A journal that holds this pair's and user's rows alone (no other pair's run journalled beside this one) is
  // emptied whole: SQLite then lets go of the table's pages at once, where a DELETE with a condition takes the
  // rows out of their tree one by one (a first synchronisation leaves a row per record written).
  ASSIGN_OR_RETURN(auto other, db.prepare("SELECT 1 FROM sync_journal WHERE pair <> ? OR user <> ? LIMIT 1"));
  other.bind(1, pair).bind(2, user);
  ASSIGN_OR_RETURN(bool others, other.step());
  other.reset();
  if (!others) return db.exec("DELETE FROM sync_journal");
  ASSIGN_OR_RETURN(auto s, db.prepare("DELETE FROM sync_journal WHERE pair = ? AND user = ?"));
  s.bind(1, pair).bind(2, user);
  return s.run();
}

Journal::~Journal() { (void)flush(); }

Result<void> Journal::maybeFlush() {
  if (open_ && (pending_.size() + updates_ >= kBatchRows || nowMs() - firstAt_ >= kBatchMilliseconds)) return flush();
  return platform::success();
}

// One INSERT of rows [begin, end) of pending_, with explicit seqs (the outcomes already known go with them).
Result<void> Journal::writeRows(size_t begin, size_t end) {
  constexpr int kColumns = 11;
  auto statementOf = [this](size_t rows) {
    std::string sql = "INSERT INTO sync_journal(seq, pair, user, link, side, op, source_uid, target_uid, image, "
                      "source_image, outcome) VALUES";
    for (size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?)";
    return db_->prepare(sql);
  };
  // A full statement is prepared once for the journal's life; a shorter one gets its own.
  std::optional<platform::Statement> own;
  if (end - begin == kInsertRows && !fullBatch_) {
    ASSIGN_OR_RETURN(auto st, statementOf(kInsertRows));
    fullBatch_.emplace(std::move(st));
  } else if (end - begin != kInsertRows) {
    ASSIGN_OR_RETURN(auto st, statementOf(end - begin));
    own.emplace(std::move(st));
  }
  platform::Statement& s = end - begin == kInsertRows ? *fullBatch_ : *own;
  s.reset();
  int at = 0;
  // The rows' texts are bound where they lie: pending_ holds them until the statement has run.
  for (size_t i = begin; i < end; ++i, at += kColumns) {
    const Row& r = pending_[i];
    s.bind(at + 1, r.seq).bind(at + 2, pair_).bindView(at + 3, user_).bind(at + 4, r.link);
    s.bind(at + 5, static_cast<int64_t>(r.side)).bind(at + 6, static_cast<int64_t>(r.op));
    s.bindView(at + 7, r.sourceUid).bindView(at + 8, r.targetUid);
    s.bindBlobView(at + 9, bytes(r.image)).bindBlobView(at + 10, bytes(r.sourceImage)).bindView(at + 11, r.outcome);
  }
  return s.run();
}

Result<void> Journal::flush() {
  if (!open_) return platform::success();
  auto t = std::move(open_);
  for (size_t i = 0; i < pending_.size(); i += kInsertRows) {
    RETURN_IF_ERROR(writeRows(i, std::min(pending_.size(), i + kInsertRows)));
  }
  pending_.clear();
  updates_ = 0;
  ++batches_;
  return t->commit();
}

Result<void> Journal::discardSide(int side) {
  RETURN_IF_ERROR(flush());
  ASSIGN_OR_RETURN(auto st, db_->prepare("DELETE FROM sync_journal WHERE pair = ? AND user = ? AND side = ?"));
  return st.bind(1, pair_).bind(2, user_).bind(3, int64_t{side}).run();
}

Result<int64_t> Journal::intent(const JournalEntry& e) {
  if (!open_) {
    ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(*db_));
    open_ = std::make_unique<platform::Transaction>(std::move(t));
    firstAt_ = nowMs();
    // Read afresh in each batch's transaction: a run of another pair in another process (a HotSync beside the
    // desktop) journals into the same table between this run's batches.
    nextSeq_ = -1;
  }
  if (nextSeq_ < 0) {
    // Seqs are given here, so that a batch is one statement; they continue the table's own numbering.
    ASSIGN_OR_RETURN(auto s, db_->prepare("SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = "
                                          "'sync_journal'), 0), coalesce((SELECT max(seq) FROM sync_journal), 0))"));
    ASSIGN_OR_RETURN(bool row, s.step());
    nextSeq_ = (row ? s.int64(0) : 0) + 1;
  }
  Row r;
  r.seq = nextSeq_++;
  r.link = e.link;
  r.side = e.side;
  r.op = static_cast<int>(e.op);
  r.sourceUid = e.sourceUid;
  r.targetUid = e.targetUid;
  r.image = e.imageBytes.empty() ? encodeValues(e.image) : std::string(e.imageBytes);
  // An add writes its source's values: the source image is then stored as a mark standing for the image,
  // and the journal holds the record once.
  const bool same =
      e.sourceIsImage ? !e.image.empty() || !e.imageBytes.empty() : !e.sourceImage.empty() && e.sourceImage == e.image;
  r.sourceImage = same ? std::string(kSameAsImage) : encodeValues(e.sourceImage);
  pending_.push_back(std::move(r));
  return pending_.back().seq;
}

Result<void> Journal::outcome(int64_t seq, std::string_view uid, const Values* written) {
  if (!written) return outcomeEncoded(seq, uid, nullptr);
  const std::string image = encodeValues(*written);
  return outcomeEncoded(seq, uid, &image);
}

Result<void> Journal::outcomeEncoded(int64_t seq, std::string_view uid, const std::string* written) {
  // The rows gathered are in seq order, the latest last: an outcome follows its intent closely.
  auto it = std::lower_bound(pending_.begin(), pending_.end(), seq,
                             [](const Row& r, int64_t s) { return r.seq < s; });
  if (it != pending_.end() && it->seq == seq) {
    it->outcome.assign(uid);
    if (written && *written != it->image) {
      // The source image a mark stands for is the image as planned: it is kept when the written one differs.
      if (it->sourceImage == kSameAsImage) it->sourceImage = std::move(it->image);
      it->image = *written;
    }
  } else {
    // An intent written before its outcome came (a flush between the two, as before an EndImport that carries
    // out the side's writes and settles them there): the update joins a batch like any row, so a side that
    // settles thousands of writes does not commit once for each.
    if (!open_) {
      ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(*db_));
      open_ = std::make_unique<platform::Transaction>(std::move(t));
      firstAt_ = nowMs();
    }
    if (!setOutcome_) {
      // The right-hand sides read the row as it was: a source image marked as the image takes the planned
      // image before the written one replaces it.
      ASSIGN_OR_RETURN(auto st, db_->prepare("UPDATE sync_journal SET outcome = ?1, image = coalesce(?3, image), "
                                             "source_image = CASE WHEN ?3 IS NOT NULL AND ?3 <> image AND "
                                             "source_image = ?4 THEN image ELSE source_image END WHERE seq = ?2"));
      setOutcome_.emplace(std::move(st));
    }
    setOutcome_->reset();
    setOutcome_->bind(1, uid).bind(2, seq).bindBlob(4, bytes(kSameAsImage));
    if (written) {
      setOutcome_->bindBlob(3, bytes(*written));
    } else {
      setOutcome_->bindNull(3);
    }
    RETURN_IF_ERROR(setOutcome_->run());
    ++updates_;
  }
  return maybeFlush();
}

Result<PairOptions> loadPairOptions(Db& db, int64_t systemPair) {
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT policy, guard_min, guard_percent, data_a, data_b, filters "
                                      "FROM sync_pair_options WHERE system_pair = ?"));
  s.bind(1, systemPair);
  PairOptions o;
  ASSIGN_OR_RETURN(bool row, s.step());
  if (row) {
    o.policy = s.text(0);
    o.guardMinimum = static_cast<int32_t>(s.int64(1));
    o.guardPercent = static_cast<int32_t>(s.int64(2));
    o.dataFile[0] = s.text(3);
    o.dataFile[1] = s.text(4);
    o.filters = s.text(5);
  }
  ASSIGN_OR_RETURN(auto t, db.prepare("SELECT side, text FROM sync_system_texts WHERE system_pair = ?"));
  t.bind(1, systemPair);
  while (true) {
    ASSIGN_OR_RETURN(bool more, t.step());
    if (!more) break;
    const int64_t side = t.int64(0);
    if (side == 0 || side == 1) o.systemText[side] = t.text(1);
  }
  return o;
}

Result<void> savePairOptions(Db& db, int64_t systemPair, const PairOptions& o) {
  ASSIGN_OR_RETURN(auto s, db.prepare("INSERT OR REPLACE INTO sync_pair_options(system_pair, policy, guard_min, "
                                      "guard_percent, data_a, data_b, filters) VALUES(?,?,?,?,?,?,?)"));
  s.bind(1, systemPair).bind(2, o.policy).bind(3, static_cast<int64_t>(o.guardMinimum));
  s.bind(4, static_cast<int64_t>(o.guardPercent)).bind(5, o.dataFile[0]).bind(6, o.dataFile[1]).bind(7, o.filters);
  RETURN_IF_ERROR(s.run());
  ASSIGN_OR_RETURN(auto t, db.prepare("INSERT OR REPLACE INTO sync_system_texts(system_pair, side, text) VALUES(?,?,?)"));
  for (int side = 0; side < 2; ++side) {
    t.reset();
    RETURN_IF_ERROR(t.bind(1, systemPair).bind(2, int64_t{side}).bind(3, o.systemText[side]).run());
  }
  return platform::success();
}

Result<void> addConflict(Db& db, int64_t pair, std::string_view user, int64_t time, const ConflictRow& row) {
  ASSIGN_OR_RETURN(auto s, db.prepare("INSERT INTO sync_conflicts(pair, user, time, loser_side, uid_a, uid_b, loser, "
                                      "winner) VALUES(?,?,?,?,?,?,?,?)"));
  std::string loser = encodeValues(row.loser), winner = encodeValues(row.winner);
  s.bind(1, pair).bind(2, user).bind(3, time).bind(4, static_cast<int64_t>(row.loserSide));
  s.bind(5, row.uid[0]).bind(6, row.uid[1]).bindBlob(7, bytes(loser)).bindBlob(8, bytes(winner));
  return s.run();
}

Result<std::vector<ConflictRow>> loadConflicts(Db& db, int64_t pair, std::string_view user, size_t slots) {
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT id, loser_side, uid_a, uid_b, loser, winner, restored "
                                      "FROM sync_conflicts WHERE pair = ? AND user = ? ORDER BY id"));
  s.bind(1, pair).bind(2, user);
  std::vector<ConflictRow> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    ConflictRow c;
    c.id = s.int64(0);
    c.loserSide = static_cast<int>(s.int64(1));
    c.uid[0] = s.text(2);
    c.uid[1] = s.text(3);
    ASSIGN_OR_RETURN(c.loser, decode(s.blob(4), slots));
    ASSIGN_OR_RETURN(c.winner, decode(s.blob(5), slots));
    c.restored = s.int64(6) != 0;
    out.push_back(std::move(c));
  }
  return out;
}

Result<size_t> releaseUids(Db& db, int64_t pair, std::string_view user, int side,
                           const std::vector<std::string>& uids, const std::set<int64_t>& keep) {
  const std::string column = side == 0 ? "uid_a" : "uid_b";
  const std::string rid = side == 0 ? "rid_a" : "rid_b";
  const int64_t goneFlag = side == 0 ? 16 : 32;
  // "<> ''" lets the partial uid index answer (uids looked for are never empty): one look-up per uid, not a
  // walk of the pair's links. Both statements are prepared when first needed: most runs write no record.
  std::optional<platform::Statement> find, release;
  size_t released = 0;
  for (const std::string& uid : uids) {
    if (uid.empty()) continue;
    if (!find) {
      ASSIGN_OR_RETURN(auto made, db.prepare("SELECT id FROM sync_links WHERE pair = ? AND user = ? AND " + column +
                                             " = ? AND " + column + " <> ''"));
      find.emplace(std::move(made));
    }
    find->reset();
    find->bind(1, pair).bind(2, user).bind(3, uid);
    std::vector<int64_t> ids;
    while (true) {
      ASSIGN_OR_RETURN(bool row, find->step());
      if (!row) break;
      if (!keep.count(find->int64(0))) ids.push_back(find->int64(0));
    }
    for (int64_t id : ids) {
      if (!release) {
        ASSIGN_OR_RETURN(auto made, db.prepare("UPDATE sync_links SET " + column + " = '', " + rid +
                                               " = '', flags = flags | ? WHERE id = ?"));
        release.emplace(std::move(made));
      }
      release->reset();
      release->bind(1, goneFlag).bind(2, id);
      RETURN_IF_ERROR(release->run());
      ++released;
    }
  }
  return released;
}

namespace {
std::string restartedKey(int64_t pair) { return "sync restarted slots " + std::to_string(pair); }

// The labels of the restarted slots in one text (encodeValues): their number, then side A's and side B's label
// of each.
Result<void> saveRestartedSlots(Db& db, int64_t pair, const SlotLabels& slots) {
  Values flat{std::to_string(slots.size())};
  for (const auto& [a, b] : slots) {
    flat.push_back(a);
    flat.push_back(b);
  }
  ASSIGN_OR_RETURN(auto s, db.prepare("INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)"));
  return s.bind(1, restartedKey(pair)).bind(2, encodeValues(flat)).run();
}
}  // namespace

Result<SlotLabels> loadRestartedSlots(Db& db, int64_t pair) {
  const std::string key = restartedKey(pair);
  ASSIGN_OR_RETURN(auto text, settingOf(db, key.c_str()));
  SlotLabels out;
  if (!text) return out;
  // The text starts with the number of slots, then each slot's two labels.
  auto head = decodeValues(*text, 1);
  size_t count = 0;
  if (head) {
    const std::string& n = (*head)[0];
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
    if (ec != std::errc() || p != n.data() + n.size() || count > text->size()) head = Error(errc::kBadFormat, "bad count");
  }
  auto flat = head ? decodeValues(*text, 1 + 2 * count) : Result<Values>(head.error());
  if (!flat) return Error(errc::kBadFormat, "settings row \"" + key + "\": " + flat.error().text());
  flat->erase(flat->begin());
  for (size_t i = 0; i + 1 < flat->size(); i += 2) out.emplace((*flat)[i], (*flat)[i + 1]);
  return out;
}

Result<void> clearRestartedSlots(Db& db, int64_t pair) {
  ASSIGN_OR_RETURN(auto s, db.prepare("DELETE FROM settings WHERE key = ?"));
  return s.bind(1, restartedKey(pair)).run();
}

Result<void> remapHistory(Db& db, int64_t pair, const FieldMap& before, const FieldMap& after) {
  RETURN_IF_ERROR(ensureSchema(db));
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(db));
  std::map<std::pair<std::string, std::string>, size_t> old;
  for (size_t i = 0; i < before.slots.size(); ++i) old.emplace(std::make_pair(before.slots[i].label[0], before.slots[i].label[1]), i);
  std::vector<int> from(after.slots.size(), -1);  // per new slot: the old slot it keeps, -1 for a new one
  ASSIGN_OR_RETURN(SlotLabels restarted, loadRestartedSlots(db, pair));
  for (size_t i = 0; i < after.slots.size(); ++i) {
    auto labels = std::make_pair(after.slots[i].label[0], after.slots[i].label[1]);
    auto it = old.find(labels);
    if (it != old.end()) {
      from[i] = static_cast<int>(it->second);
    } else {
      restarted.insert(labels);
    }
  }
  RETURN_IF_ERROR(saveRestartedSlots(db, pair, restarted));
  // Every record image the pair keeps by slot moves with it: the links' (their hashes made anew), the journal's
  // of an interrupted run, and the conflict journal's versions, which a restore writes back field by field.
  struct Images {
    const char* table;
    const char* columns[2];
    bool hashes;
    const char* key;
  };
  const Images kImages[] = {{"sync_links", {"image_a", "image_b"}, true, "id"},
                            {"sync_journal", {"image", "source_image"}, false, "seq"},
                            {"sync_conflicts", {"loser", "winner"}, false, "id"}};
  for (const Images& im : kImages) {
    ASSIGN_OR_RETURN(auto read, db.prepare(std::string("SELECT ") + im.key + ", " + im.columns[0] + ", " +
                                           im.columns[1] + " FROM " + im.table + " WHERE pair = ?"));
    ASSIGN_OR_RETURN(auto write, db.prepare(std::string("UPDATE ") + im.table + " SET " + im.columns[0] + " = ?, " +
                                            im.columns[1] + " = ?" + (im.hashes ? ", hash_a = ?, hash_b = ?" : "") +
                                            " WHERE " + im.key + " = ?"));
    read.bind(1, pair);
    while (true) {
      ASSIGN_OR_RETURN(bool row, read.step());
      if (!row) break;
      std::string images[2];
      for (int side = 0; side < 2; ++side) {
        const std::vector<uint8_t> blob = read.blob(1 + side);
        // A journalled add's source image held as the mark for its image moves with the image: the mark stays.
        if (side == 1 && std::string_view(im.table) == "sync_journal" &&
            std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()) == kSameAsImage) {
          images[side] = kSameAsImage;
          continue;
        }
        auto v = decode(blob, before.slots.size());
        if (!v) {
          return Error(errc::kBadFormat, std::string(im.table) + " row " + std::to_string(read.int64(0)) +
                                             " of pair " + std::to_string(pair) + ": " + v.error().text());
        }
        Values moved(after.slots.size());
        for (size_t i = 0; i < moved.size(); ++i) {
          if (from[i] >= 0) moved[i] = std::move((*v)[from[i]]);
        }
        images[side] = encodeValues(moved);
      }
      write.reset();
      write.bindBlob(1, bytes(images[0])).bindBlob(2, bytes(images[1]));
      int at = 3;
      if (im.hashes) {
        write.bind(at++, static_cast<int64_t>(hashEncoded(images[0]).value_or(0)));
        write.bind(at++, static_cast<int64_t>(hashEncoded(images[1]).value_or(0)));
      }
      write.bind(at, read.int64(0));
      RETURN_IF_ERROR(write.run());
    }
  }
  // The images of the occurrences a side holds for a series move the same way.
  {
    ASSIGN_OR_RETURN(auto read, db.prepare("SELECT rowid, image FROM sync_fanout WHERE pair = ?"));
    ASSIGN_OR_RETURN(auto write, db.prepare("UPDATE sync_fanout SET image = ? WHERE rowid = ?"));
    read.bind(1, pair);
    while (true) {
      ASSIGN_OR_RETURN(bool row, read.step());
      if (!row) break;
      auto v = decode(read.blob(1), before.slots.size());
      if (!v) return Error(errc::kBadFormat, "sync_fanout of pair " + std::to_string(pair) + ": " + v.error().text());
      Values moved(after.slots.size());
      for (size_t i = 0; i < moved.size(); ++i) {
        if (from[i] >= 0) moved[i] = std::move((*v)[from[i]]);
      }
      const std::string image = encodeValues(moved);
      write.reset();
      write.bindBlob(1, bytes(image)).bind(2, read.int64(0));
      RETURN_IF_ERROR(write.run());
    }
  }
  ASSIGN_OR_RETURN(auto stamps, db.prepare("DELETE FROM stamps WHERE section_pair = ?"));
  RETURN_IF_ERROR(stamps.bind(1, pair).run());
  return t.commit();
}

namespace {
constexpr const char* kMatcherMapKey = "sync map by matcher ";
}  // namespace

Result<FieldMap> baseFieldMap(Db& db, int64_t pair, const connectors::table::FieldList& a,
                              const connectors::table::FieldList& b) {
  const std::string key = kMatcherMapKey + std::to_string(pair);
  ASSIGN_OR_RETURN(auto mark, settingOf(db, key.c_str()));
  return mark ? matchedFieldMap(a, b) : defaultFieldMap(a, b);
}

Result<void> useMatcherMaps(Db& db, int64_t systemPair) {
  ASSIGN_OR_RETURN(auto s, db.prepare("INSERT OR REPLACE INTO settings(key, value) SELECT ? || id, '1' FROM "
                                      "section_pairs WHERE system_pair = ?"));
  return s.bind(1, std::string_view(kMatcherMapKey)).bind(2, systemPair).run();
}

Result<void> forgetPair(Db& db, int64_t pair) {
  // Forgetting is how a user recovers from a damaged history: tables found missing are made anew first.
  if (auto r = ensureSchema(db); !r) {
    RETURN_IF_ERROR(makeSchema(db));
    RETURN_IF_ERROR(db.exec(kCountLinks));  // the links' table may be new: counts from what it holds
    RETURN_IF_ERROR(ensureSchema(db));
  }
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(db));
  // The occurrences a side holds for a series (sync_fanout) are kept: they are records of that side, which the
  // next run would otherwise take for new ones and copy back as single events.
  // The pair's link counts go with its links (counts that did not add up included).
  for (const char* sql : {"DELETE FROM sync_links WHERE pair = ?", "DELETE FROM sync_link_counts WHERE pair = ?",
                          "DELETE FROM sync_modes WHERE pair = ?", "DELETE FROM sync_journal WHERE pair = ?",
                          "DELETE FROM stamps WHERE section_pair = ?"}) {
    ASSIGN_OR_RETURN(auto s, db.prepare(sql));
    s.bind(1, pair);
    RETURN_IF_ERROR(s.run());
  }
  RETURN_IF_ERROR(clearRestartedSlots(db, pair));
  return t.commit();
}

Result<std::vector<MapChange>> loadMapChanges(Db& db, int64_t pair) {
  std::vector<MapChange> out;
  // A store whose history tables are not made yet (the first pair being added) holds no map changes.
  ASSIGN_OR_RETURN(auto has, db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_field_maps'"));
  ASSIGN_OR_RETURN(bool made, has.step());
  if (!made) return out;
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT label_a, label_b FROM sync_field_maps WHERE pair = ? ORDER BY rowid"));
  s.bind(1, pair);
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    out.push_back({s.text(0), s.text(1)});
  }
  return out;
}

}  // namespace cvengine::sync
