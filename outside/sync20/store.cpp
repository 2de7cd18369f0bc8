// File: outside/sync20/store.cpp
// The emulated handheld's store: devices, databases and records in the stand-in's control.db, and the text
// form of all of them.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "outside/common/text.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "outside/sync20/api.h"
#include "outside/sync20/fixture.h"

namespace outside::sync20 {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// The application info block that setCategories writes has 2 leading zero bytes, then 16 name
// slots of 16 bytes each (2 + 256 = 258), then 16 one-byte ids at bytes 258 to 273, which makes
// 274 bytes.
constexpr size_t kCategoryBlockSize = 274;

// The result always has a 0x prefix and eight hex digits, so 0x2A becomes "0x0000002a". The
// 16-byte buffer holds those 10 characters and the terminator.
std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

// A creator or type as four printable letters when it is one, else as hex.
std::string code(uint32_t v) {
  // Bytes are taken from the top down, so the first letter of the text is the high byte, as
  // parseCode expects. A zero byte is below 0x21 and sends the whole value to hex, so 0 prints as
  // 0x00000000. The quote, the backslash and '=' are refused so that the text stays one key=value
  // word that load can read back.
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((v >> shift) & 0xFF);
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\' || c == '=') return hex32(v);
    s += c;
  }
  return s;
}

Result<uint32_t> parseCode(std::string_view s, std::string_view what) {
  // Exactly four characters that do not start with 0x are packed as letters, the first one in the
  // high byte. Anything else, including a four-character text such as "0x12", must parse as an
  // integer between 0 and 0xFFFFFFFF, or the result is kBadParameter naming what.
  if (s.size() == 4 && s.substr(0, 2) != "0x") {
    uint32_t v = 0;
    for (char c : s) v = (v << 8) | static_cast<uint8_t>(c);
    return v;
  }
  auto n = platform::text::parseInteger(s, 0, 0xFFFFFFFFll);
  if (!n) return Error(errc::kBadParameter, "bad " + std::string(what) + " '" + std::string(s) + "'");
  return static_cast<uint32_t>(*n);
}

// Reads six columns starting at first, in the order name, card, creator, type, flags, version.
// findDatabase passes 1 because its column 0 is the id, and databases() passes 0. The casts
// truncate wider values.
Result<Database> readDatabase(platform::Statement& q, int first) {
  Database d;
  d.name = q.text(first);
  d.card = static_cast<uint16_t>(q.int64(first + 1));
  d.creator = static_cast<uint32_t>(q.int64(first + 2));
  d.type = static_cast<uint32_t>(q.int64(first + 3));
  d.flags = static_cast<uint32_t>(q.int64(first + 4));
  d.version = static_cast<uint16_t>(q.int64(first + 5));
  return d;
}

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Gives a view over the string's bytes for bindBlob. It is valid only while s lives, so callers
// pass it straight into a bind.
std::span<const uint8_t> span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace internal {

// Every statement is IF NOT EXISTS, so running this on each open leaves existing data alone.
// records is keyed on (db, uid), so a record id is unique within one database only. idx is the
// storage order that records(), dump and the Sync Manager's reads sort by, and records_order
// serves that sort.
Result<void> createTables(platform::Db& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS devices(user TEXT PRIMARY KEY, rom INTEGER NOT NULL, locale INTEGER NOT NULL,"
      " product TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS databases(id INTEGER PRIMARY KEY, user TEXT NOT NULL, name TEXT NOT NULL,"
      " card INTEGER NOT NULL, creator INTEGER NOT NULL, type INTEGER NOT NULL, flags INTEGER NOT NULL,"
      " version INTEGER NOT NULL, appinfo BLOB, next_uid INTEGER NOT NULL, UNIQUE(user, name));"
      "CREATE TABLE IF NOT EXISTS records(db INTEGER NOT NULL, uid INTEGER NOT NULL, idx INTEGER NOT NULL,"
      " attr INTEGER NOT NULL, cat INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(db, uid));"
      "CREATE INDEX IF NOT EXISTS records_order ON records(db, idx);"
      "CREATE TABLE IF NOT EXISTS last_desktop(user TEXT PRIMARY KEY, desktop INTEGER NOT NULL);");
}

// No matching row gives an empty optional rather than an error; only a failed prepare or step
// fails. The DbRow carries the row id and the database's next_uid (column 7) beside the Database
// fields.
Result<std::optional<DbRow>> findDatabase(platform::Db& db, std::string_view user, std::string_view name) {
  ASSIGN_OR_RETURN(auto q, db.prepare("SELECT id, name, card, creator, type, flags, version, next_uid FROM databases"
                                      " WHERE user = ? AND name = ?"));
  q.bind(1, user).bind(2, name);
  ASSIGN_OR_RETURN(bool row, q.step());
  if (!row) return std::optional<DbRow>();
  ASSIGN_OR_RETURN(Database d, readDatabase(q, 1));
  return std::optional<DbRow>(DbRow{q.int64(0), d, static_cast<uint32_t>(q.int64(7))});
}

// The name length is checked before any lookup, so an empty or 32-character name fails with
// kBadParameter even when the user has no databases. A new database starts with a NULL appinfo,
// which appInfo reports as absent, and with next_uid 1.
Result<int64_t> insertDatabase(platform::Db& db, std::string_view user, const Database& d) {
  if (d.name.empty() || d.name.size() > 31)
    return Error(errc::kBadParameter, "SYNC20: a database name has 1 to 31 characters: '" + d.name + "'");
  ASSIGN_OR_RETURN(auto found, findDatabase(db, user, d.name));
  // Names are unique per user, which UNIQUE(user, name) also enforces. The Sync Manager's create
  // turns this kAlreadyExists into kSyncErrExists.
  if (found) return Error(errc::kAlreadyExists, "SYNC20: the handheld of " + std::string(user) + " already has '" + d.name + "'");
  ASSIGN_OR_RETURN(auto q, db.prepare("INSERT INTO databases(user, name, card, creator, type, flags, version, appinfo,"
                                      " next_uid) VALUES(?, ?, ?, ?, ?, ?, ?, NULL, 1)"));
  RETURN_IF_ERROR(q.bind(1, user).bind(2, d.name).bind(3, int64_t{d.card}).bind(4, int64_t{d.creator})
                      .bind(5, int64_t{d.type}).bind(6, int64_t{d.flags}).bind(7, int64_t{d.version}).run());
  return db.lastInsertRowId();
}

// A user with no devices row is not an error: the default-constructed Device comes back. For that
// reason setRom on a fresh user writes those defaults with only rom changed.
Result<Device> readDevice(platform::Db& db, std::string_view user) {
  ASSIGN_OR_RETURN(auto q, db.prepare("SELECT rom, locale, product FROM devices WHERE user = ?"));
  q.bind(1, user);
  ASSIGN_OR_RETURN(bool row, q.step());
  Device d;
  if (row) {
    d.rom = static_cast<uint32_t>(q.int64(0));
    d.locale = static_cast<uint32_t>(q.int64(1));
    d.product = q.text(2);
  }
  return d;
}

// A missing row reads as 0, and writeLastDesktop deletes the row when given 0. So 0 is the one
// value that means none, and both forms read back alike.
Result<uint32_t> readLastDesktop(platform::Db& db, std::string_view user) {
  ASSIGN_OR_RETURN(auto q, db.prepare("SELECT desktop FROM last_desktop WHERE user = ?"));
  q.bind(1, user);
  ASSIGN_OR_RETURN(bool row, q.step());
  return row ? static_cast<uint32_t>(q.int64(0)) : 0u;
}

Result<void> writeLastDesktop(platform::Db& db, std::string_view user, uint32_t desktop) {
  ASSIGN_OR_RETURN(auto q,
                   db.prepare(desktop == 0 ? "DELETE FROM last_desktop WHERE user = ?"
                                           : "INSERT OR REPLACE INTO last_desktop(user, desktop) VALUES(?, ?)"));
  q.bind(1, user);
  if (desktop != 0) q.bind(2, int64_t{desktop});
  return q.run();
}

// uid 0 asks for a fresh id; any other uid must not already be taken in this database. The read of
// next_uid, the id check, the insert and the bump all run in one transaction.
Result<uint32_t> appendRecord(platform::Db& db, int64_t dbId, uint32_t uid, uint8_t attr, uint8_t cat,
                              std::string_view data) {
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db));
  ASSIGN_OR_RETURN(auto next, db.prepare("SELECT next_uid FROM databases WHERE id = ?"));
  next.bind(1, dbId);
  ASSIGN_OR_RETURN(bool row, next.step());
  if (!row) return Error(errc::kNotFound, "SYNC20: no database " + std::to_string(dbId));
  uint32_t nextUid = static_cast<uint32_t>(next.int64(0));
  ASSIGN_OR_RETURN(auto exists, db.prepare("SELECT 1 FROM records WHERE db = ? AND uid = ?"));
  if (uid == 0) {
    // A fresh id: the allocator's next value, skipping 0 and ids in use (the allocator wraps at 2^32).
    for (uint64_t tries = 0;; ++tries) {
      // The bound stops the search once all 2^32 candidates have been tried. A candidate of 0 is
      // moved to 1 first, so 0 is never handed out. For example, with next_uid 7 and ids 7 and 8
      // in use, the loop tries 7 and 8, takes 9, and the bump then stores 10.
      if (tries > 0xFFFFFFFFull) return Error(errc::kDiskFull, "SYNC20: no free record id left");
      if (nextUid == 0) nextUid = 1;
      exists.reset();
      exists.bind(1, dbId).bind(2, int64_t{nextUid});
      ASSIGN_OR_RETURN(bool used, exists.step());
      if (!used) break;
      ++nextUid;
    }
    uid = nextUid;
  } else {
    exists.bind(1, dbId).bind(2, int64_t{uid});
    ASSIGN_OR_RETURN(bool used, exists.step());
    if (used) return Error(errc::kAlreadyExists, "SYNC20: record id " + std::to_string(uid) + " is in use");
  }
  // idx is one more than the largest idx in this database, or 1 for an empty one, so a new record
  // always sorts after every existing record.
  ASSIGN_OR_RETURN(auto insert, db.prepare("INSERT INTO records(db, uid, idx, attr, cat, data) VALUES(?, ?,"
                                           " (SELECT COALESCE(MAX(idx), 0) + 1 FROM records WHERE db = ?), ?, ?, ?)"));
  RETURN_IF_ERROR(insert.bind(1, dbId).bind(2, int64_t{uid}).bind(3, dbId).bind(4, int64_t{attr})
                      .bind(5, int64_t{cat}).bindBlob(6, span(data)).run());
  // next_uid moves only when the stored id equals it, and that includes an explicit uid that
  // happens to match. An explicit id above next_uid leaves it unchanged, and a later allocation
  // skips that id when it reaches it. The uint32 cast wraps 0xFFFFFFFF to 0, which the next
  // allocation turns into 1.
  if (uid == nextUid) {
    ASSIGN_OR_RETURN(auto bump, db.prepare("UPDATE databases SET next_uid = ? WHERE id = ?"));
    RETURN_IF_ERROR(bump.bind(1, int64_t{static_cast<uint32_t>(uid + 1)}).bind(2, dbId).run());
  }
  RETURN_IF_ERROR(tx.commit());
  return uid;
}

}  // namespace internal

// Opens the shared store named "sync20" and makes sure its tables exist. The Fixture then acts for
// this one user on every call.
Result<Fixture> Fixture::open(const platform::Home& home, std::string_view user) {
  ASSIGN_OR_RETURN(Control control, Control::open(home, "sync20"));
  RETURN_IF_ERROR(internal::createTables(control.db()));
  return Fixture(std::move(control), std::string(user));
}

// INSERT OR REPLACE on the user key replaces all four fields, so callers must pass a whole Device.
// setRom reads the current one first for that reason.
Result<void> Fixture::setDevice(const Device& d) {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("INSERT OR REPLACE INTO devices(user, rom, locale, product)"
                                                 " VALUES(?, ?, ?, ?)"));
  return q.bind(1, user_).bind(2, int64_t{d.rom}).bind(3, int64_t{d.locale}).bind(4, d.product).run();
}

Result<Device> Fixture::device() const { return internal::readDevice(control_.db(), user_); }

Result<void> Fixture::setRom(uint32_t rom) {
  ASSIGN_OR_RETURN(Device d, device());
  d.rom = rom;
  return setDevice(d);
}

// Callers here do not need the row id. Errors from the name check or from a duplicate name pass
// through.
Result<void> Fixture::addDatabase(const Database& db) {
  ASSIGN_OR_RETURN(int64_t id, internal::insertDatabase(control_.db(), user_, db));
  (void)id;
  return {};
}

Result<std::optional<Database>> Fixture::database(std::string_view name) const {
  ASSIGN_OR_RETURN(auto row, internal::findDatabase(control_.db(), user_, name));
  if (!row) return std::optional<Database>();
  return std::optional<Database>(row->db);
}

// Rows are sorted by name, and each row's fields start at column 0, unlike findDatabase.
Result<std::vector<Database>> Fixture::databases() const {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT name, card, creator, type, flags, version FROM databases"
                                                 " WHERE user = ? ORDER BY name"));
  q.bind(1, user_);
  std::vector<Database> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    ASSIGN_OR_RETURN(Database d, readDatabase(q, 0));
    out.push_back(d);
  }
  return out;
}

namespace {
// Turns an absent database into kNotFound, so each per-database call below needs only one check.
Result<internal::DbRow> need(platform::Db& db, std::string_view user, std::string_view name) {
  ASSIGN_OR_RETURN(auto row, internal::findDatabase(db, user, name));
  if (!row) return Error(errc::kNotFound, "SYNC20: the handheld of " + std::string(user) + " has no database '" +
                                              std::string(name) + "'");
  return *row;
}
}  // namespace

// Sets the allocator directly, with no check against existing ids. appendRecord skips any id
// already in use, so a low value costs extra tries but never produces a duplicate.
Result<void> Fixture::setNextUid(std::string_view db, uint32_t uid) {
  ASSIGN_OR_RETURN(auto row, need(control_.db(), user_, db));
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("UPDATE databases SET next_uid = ? WHERE id = ?"));
  return q.bind(1, int64_t{uid}).bind(2, row.id).run();
}

Result<void> Fixture::setAppInfo(std::string_view db, std::string_view bytes) {
  ASSIGN_OR_RETURN(auto row, need(control_.db(), user_, db));
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("UPDATE databases SET appinfo = ? WHERE id = ?"));
  return q.bindBlob(1, span(bytes)).bind(2, row.id).run();
}

// A database with no block yet (NULL appinfo) gives an empty optional, which differs from a stored
// empty block. An unknown database gives kNotFound.
Result<std::optional<std::string>> Fixture::appInfo(std::string_view db) const {
  ASSIGN_OR_RETURN(auto row, need(control_.db(), user_, db));
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT appinfo FROM databases WHERE id = ?"));
  q.bind(1, row.id);
  ASSIGN_OR_RETURN(bool found, q.step());
  if (!found || q.isNull(0)) return std::optional<std::string>();
  return std::optional<std::string>(bytesOf(q.blob(0)));
}

// More than 16 names is refused, and fewer names leave the remaining slots zeroed. Every name is
// cut to 15 bytes, so its 16-byte slot always ends with a zero byte.
Result<void> Fixture::setCategories(std::string_view db, const std::vector<std::string>& names) {
  if (names.size() > 16) return Error(errc::kBadParameter, "SYNC20: a category block holds 16 names");
  std::string block(kCategoryBlockSize, '\0');
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = names[i].substr(0, 15);
    // Slot i starts at byte 2 + 16*i, so the name at position 3 fills bytes 50 to 64 at most.
    std::copy(n.begin(), n.end(), block.begin() + 2 + static_cast<ptrdiff_t>(16 * i));
    // A used slot's id byte, at 258 + i, holds its position. An empty name leaves that id byte at
    // 0.
    if (!n.empty()) block[258 + i] = static_cast<char>(i);
  }
  return setAppInfo(db, block);
}

// No block gives an empty list. Any stored block gives exactly 16 entries, with an empty string
// for each unused slot.
Result<std::vector<std::string>> Fixture::categories(std::string_view db) const {
  ASSIGN_OR_RETURN(auto block, appInfo(db));
  std::vector<std::string> out;
  if (!block) return out;
  std::string b = *block;
  // A block shorter than 274 bytes is padded with zeros so that every slot can be read. Bytes past
  // 274 are ignored.
  b.resize(std::max(b.size(), kCategoryBlockSize), '\0');
  for (size_t i = 0; i < 16; ++i) {
    std::string_view slot(b.data() + 2 + 16 * i, 16);
    // Each name ends at its first zero byte, or fills all 16 bytes when the slot has none.
    out.emplace_back(slot.substr(0, std::min(slot.find('\0'), slot.size())));
  }
  return out;
}

// Always asks appendRecord for a fresh id (uid 0) and returns the id it got. The new record goes
// after all others.
Result<uint32_t> Fixture::addRecord(std::string_view db, std::string_view bytes, uint8_t attributes,
                                    uint8_t category) {
  ASSIGN_OR_RETURN(auto row, need(control_.db(), user_, db));
  return internal::appendRecord(control_.db(), row.id, 0, attributes, category, bytes);
}

Result<uint32_t> Fixture::lastDesktop() const { return internal::readLastDesktop(control_.db(), user_); }

Result<void> Fixture::setLastDesktop(uint32_t desktop) {
  return internal::writeLastDesktop(control_.db(), user_, desktop);
}

// A record added on the handheld is marked dirty, so the next HotSync's modified reads pick it up.
Result<uint32_t> Fixture::handheldAdd(std::string_view db, std::string_view bytes, uint8_t category) {
  return addRecord(db, bytes, kSyncAttrDirty, category);
}

namespace {
// Changes one record of db: sets attributes bits, and the data when given.
Result<void> edit(platform::Db& db, std::string_view user, std::string_view name, uint32_t uid, uint8_t setBits,
                  const std::string* data) {
  ASSIGN_OR_RETURN(auto row, need(db, user, name));
  // Both statements bind setBits first. With data, the blob is parameter 2 and db and uid follow
  // at 3 and 4; without data they are 2 and 3. The counter i tracks this shift. Bits are ORed in
  // here and never cleared.
  ASSIGN_OR_RETURN(auto q, db.prepare(data ? "UPDATE records SET attr = attr | ?, data = ? WHERE db = ? AND uid = ?"
                                           : "UPDATE records SET attr = attr | ?, data = data WHERE db = ? AND uid = ?"));
  int i = 1;
  q.bind(i++, int64_t{setBits});
  if (data) q.bindBlob(i++, span(*data));
  q.bind(i, row.id);
  RETURN_IF_ERROR(q.bind(i + 1, int64_t{uid}).run());
  // changes() counts the rows of the update just run, so zero means this database has no record
  // with that uid, which gives kNotFound.
  if (db.changes() == 0)
    return Error(errc::kNotFound, "SYNC20: '" + std::string(name) + "' has no record " + std::to_string(uid));
  return {};
}
}  // namespace

Result<void> Fixture::handheldModify(std::string_view db, uint32_t uid, std::string_view bytes) {
  std::string data(bytes);
  return edit(control_.db(), user_, db, uid, kSyncAttrDirty, &data);
}

// A deleted record keeps its uid and its position, but its data becomes empty; the deleted and
// dirty bits mark it for the desktop.
Result<void> Fixture::handheldDelete(std::string_view db, uint32_t uid) {
  std::string empty;
  return edit(control_.db(), user_, db, uid, kSyncAttrDirty | kSyncAttrDeleted, &empty);
}

// Passing nullptr keeps the data, so an archived record keeps its bytes.
Result<void> Fixture::handheldArchive(std::string_view db, uint32_t uid) {
  return edit(control_.db(), user_, db, uid, kSyncAttrDirty | kSyncAttrArchived, nullptr);
}

// Records come back in idx order, which is the order they were appended.
Result<std::vector<Record>> Fixture::records(std::string_view db) const {
  ASSIGN_OR_RETURN(auto row, need(control_.db(), user_, db));
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT uid, attr, cat, data FROM records WHERE db = ? ORDER BY idx"));
  q.bind(1, row.id);
  std::vector<Record> out;
  while (true) {
    ASSIGN_OR_RETURN(bool more, q.step());
    if (!more) break;
    out.push_back({static_cast<uint32_t>(q.int64(0)), static_cast<uint8_t>(q.int64(1)),
                   static_cast<uint8_t>(q.int64(2)), bytesOf(q.blob(3))});
  }
  return out;
}

// Writes one line for each device, database, stored application info block and record, in the word
// forms that load reads back. Words pass through text::word and bytes through text::hex.
Result<std::string> Fixture::dump() const {
  platform::Db& db = control_.db();
  std::string out;
  ASSIGN_OR_RETURN(auto devices, db.prepare("SELECT user, rom, locale, product FROM devices ORDER BY user"));
  while (true) {
    ASSIGN_OR_RETURN(bool row, devices.step());
    if (!row) break;
    out += "device " + text::word(devices.text(0)) + " rom=" + hex32(static_cast<uint32_t>(devices.int64(1))) +
           " locale=" + hex32(static_cast<uint32_t>(devices.int64(2))) + " product=" + text::word(devices.text(3)) + "\n";
  }
  ASSIGN_OR_RETURN(auto dbs, db.prepare("SELECT id, user, name, card, creator, type, flags, version, appinfo, next_uid"
                                        " FROM databases ORDER BY user, name"));
  // This statement is prepared once, then reset and rebound for each database. As a result, every
  // database's records follow right after its db and appinfo lines, in idx order.
  ASSIGN_OR_RETURN(auto recs, db.prepare("SELECT uid, attr, cat, data FROM records WHERE db = ? ORDER BY idx"));
  while (true) {
    ASSIGN_OR_RETURN(bool row, dbs.step());
    if (!row) break;
    std::string owner = text::word(dbs.text(1)) + " " + text::word(dbs.text(2));
    char flags[16];
    // Unlike hex32, flags have no fixed width, so 1 prints as 0x1 rather than 0x00000001.
    std::snprintf(flags, sizeof flags, "0x%" PRIx64, dbs.int64(6));
    out += "db " + owner + " card=" + std::to_string(dbs.int64(3)) + " creator=" +
           code(static_cast<uint32_t>(dbs.int64(4))) + " type=" + code(static_cast<uint32_t>(dbs.int64(5))) +
           " flags=" + flags + " version=" + std::to_string(dbs.int64(7)) + " next-uid=" +
           std::to_string(dbs.int64(9)) + "\n";
    // Only a stored block gets an appinfo line, so a NULL block is still NULL after load.
    if (!dbs.isNull(8)) out += "appinfo " + owner + " " + text::hex(bytesOf(dbs.blob(8))) + "\n";
    recs.reset();
    recs.bind(1, dbs.int64(0));
    while (true) {
      ASSIGN_OR_RETURN(bool r, recs.step());
      if (!r) break;
      char attr[8];
      // The attribute byte always prints with two hex digits, for example 0x05.
      std::snprintf(attr, sizeof attr, "0x%02x", static_cast<unsigned>(recs.int64(1)));
      out += "rec " + owner + " uid=" + std::to_string(recs.int64(0)) + " attr=" + attr + " cat=" +
             std::to_string(recs.int64(2)) + " data=" + text::hex(bytesOf(recs.blob(3))) + "\n";
    }
  }
  return out;
}

// Replaces the whole store in one transaction. All four tables, last_desktop included, are emptied
// before the first line is read, so the text is the entire new state.
Result<void> Fixture::load(std::string_view body) {
  platform::Db& db = control_.db();
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db));
  RETURN_IF_ERROR(
      db.exec("DELETE FROM devices; DELETE FROM databases; DELETE FROM records; DELETE FROM last_desktop;"));
  // Every text line is counted, blank and # lines too, so an error message points at the line as
  // it appears in the body.
  int number = 0;
  for (std::string_view line : text::lines(body)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&](std::string_view why) {
      return Error(errc::kBadFormat, "SYNC20: line " + std::to_string(number) + ": " + std::string(why));
    };
    ASSIGN_OR_RETURN(auto words, text::splitWords(line));
    if (words.empty()) continue;
    // key=value words after the fixed ones.
    auto values = [&](size_t from) {
      std::map<std::string, std::string> kv;
      for (size_t i = from; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos) kv[words[i]] = "";
        else kv[words[i].substr(0, eq)] = words[i].substr(eq + 1);
      }
      return kv;
    };
    // An absent key takes the fallback. A present value must parse within 0..max, or the line
    // fails with kBadFormat naming the key.
    auto num = [&](const std::map<std::string, std::string>& kv, const char* key, int64_t fallback,
                   int64_t max) -> Result<int64_t> {
      auto it = kv.find(key);
      if (it == kv.end()) return fallback;
      auto n = platform::text::parseInteger(it->second, 0, max);
      if (!n) return bad(std::string("bad ") + key + " '" + it->second + "'");
      return *n;
    };
    const std::string& kind = words[0];
    // A device line is "device", the user, then key words. rom defaults to kDefaultRom and product
    // to "palm". A later line for the same user replaces the earlier one.
    if (kind == "device" && words.size() >= 2) {
      auto kv = values(2);
      ASSIGN_OR_RETURN(int64_t rom, num(kv, "rom", kDefaultRom, 0xFFFFFFFFll));
      ASSIGN_OR_RETURN(int64_t locale, num(kv, "locale", 0, 0xFFFFFFFFll));
      ASSIGN_OR_RETURN(auto q, db.prepare("INSERT OR REPLACE INTO devices(user, rom, locale, product) VALUES(?, ?, ?, ?)"));
      RETURN_IF_ERROR(q.bind(1, words[1]).bind(2, rom).bind(3, locale).bind(4, kv.count("product") ? kv["product"] : "palm").run());
    } else if (kind == "db" && words.size() >= 3) {
      auto kv = values(3);
      Database d;
      d.name = words[2];
      ASSIGN_OR_RETURN(int64_t card, num(kv, "card", 0, 0xFFFF));
      ASSIGN_OR_RETURN(int64_t flags, num(kv, "flags", 0, 0xFFFFFFFFll));
      ASSIGN_OR_RETURN(int64_t version, num(kv, "version", 0, 0xFFFF));
      // next-uid defaults to 1, the value insertDatabase stores anyway, and it overrides that
      // value just after the insert.
      ASSIGN_OR_RETURN(int64_t nextUid, num(kv, "next-uid", 1, 0xFFFFFFFFll));
      // A missing creator is 0 and a missing type is the four letters DATA. parseCode's own
      // messages are replaced by a single line error.
      auto creator = parseCode(kv.count("creator") ? kv["creator"] : "0x0", "creator");
      auto type = parseCode(kv.count("type") ? kv["type"] : "DATA", "type");
      if (!creator || !type) return bad("bad creator or type");
      d.card = static_cast<uint16_t>(card);
      d.flags = static_cast<uint32_t>(flags);
      d.version = static_cast<uint16_t>(version);
      d.creator = *creator;
      d.type = *type;
      auto id = internal::insertDatabase(db, words[1], d);
      // Name-length and duplicate errors from insertDatabase become kBadFormat, tied to this text
      // line.
      if (!id) return bad(id.error().text());
      ASSIGN_OR_RETURN(auto q, db.prepare("UPDATE databases SET next_uid = ? WHERE id = ?"));
      RETURN_IF_ERROR(q.bind(1, nextUid).bind(2, *id).run());
    } else if (kind == "appinfo" && words.size() == 4) {
      auto row = internal::findDatabase(db, words[1], words[2]);
      if (!row || !*row) return bad("appinfo of an unknown database");
      auto bytes = text::unhex(words[3]);
      if (!bytes) return bad(bytes.error().text());
      ASSIGN_OR_RETURN(auto q, db.prepare("UPDATE databases SET appinfo = ? WHERE id = ?"));
      RETURN_IF_ERROR(q.bindBlob(1, span(*bytes)).bind(2, (*row)->id).run());
    } else if (kind == "rec" && words.size() >= 3) {
      auto row = internal::findDatabase(db, words[1], words[2]);
      if (!row || !*row) return bad("rec of an unknown database");
      auto kv = values(3);
      ASSIGN_OR_RETURN(int64_t uid, num(kv, "uid", 0, 0xFFFFFFFFll));
      ASSIGN_OR_RETURN(int64_t attr, num(kv, "attr", 0, 0xFF));
      // The category is capped at 15, which matches the Sync Manager's check on record writes.
      ASSIGN_OR_RETURN(int64_t cat, num(kv, "cat", 0, 15));
      // A missing data key counts as empty hex, so the record has no bytes.
      auto bytes = text::unhex(kv.count("data") ? kv["data"] : "");
      if (!bytes) return bad(bytes.error().text());
      auto added = internal::appendRecord(db, (*row)->id, static_cast<uint32_t>(uid), static_cast<uint8_t>(attr),
                                          static_cast<uint8_t>(cat), *bytes);
      if (!added) return bad(added.error().text());
    } else {
      // Unknown kinds, lines with too few words, and appinfo lines with other than four words all
      // end up here.
      return bad("expected a 'device', 'db', 'appinfo' or 'rec' line");
    }
  }
  // The commit happens only after every line has passed.
  return tx.commit();
}

// Checks that the library file exists in the given folder, then opens the shared store and creates
// its tables so the first HotSync finds them. Returns the library's path.
Result<std::string> install(const platform::Home& home, const std::string& libraryFolder) {
  std::string library = libraryFolder + "/SYNC20.dll";
  if (!platform::fs::attributes(library).exists) {
    return Error(errc::kNotFound, "sync20 install: no library '" + library + "'");
  }
  ASSIGN_OR_RETURN(Control control, Control::open(home, "sync20"));
  RETURN_IF_ERROR(internal::createTables(control.db()));
  return library;
}

}  // namespace outside::sync20
