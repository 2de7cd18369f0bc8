// File: outside/userdata/store.cpp
// The UserData stand-in's model over its control store.
#include <cinttypes>
#include <cstdio>

#include "outside/common/text.h"
#include "outside/userdata/fixture.h"

namespace outside::userdata {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// The id given to the first user, and the floor for every later one: addUser never hands out an id
// below it.
constexpr uint32_t kFirstId = 1001;

// idx is an INTEGER PRIMARY KEY, so it numbers rows in the order they are inserted, and users()
// lists them in that order. id is unique, so a duplicate id is refused. conduit's key (user,
// creator) holds one row per pair, which lets putSetting overwrite a row in place.
Result<void> createTables(platform::Db& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS users(idx INTEGER PRIMARY KEY, id INTEGER UNIQUE NOT NULL, name TEXT NOT NULL,"
      " folder TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS conduit(user INTEGER NOT NULL, creator INTEGER NOT NULL, a INTEGER NOT NULL,"
      " b INTEGER NOT NULL, saved INTEGER NOT NULL, PRIMARY KEY(user, creator));");
}

std::string creatorHex(uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08" PRIx32, c);
  return buf;
}

}  // namespace

// The tables are created only when missing, so opening an existing store keeps its rows.
Result<Store> Store::open(const platform::Home& home) {
  ASSIGN_OR_RETURN(Control control, Control::open(home, "userdata"));
  RETURN_IF_ERROR(createTables(control.db()));
  return Store(std::move(control));
}

// The read of the highest id and the insert run in one transaction, so the id cannot be taken
// between the two. Examples: an empty table gives COALESCE 0, below 1001, so the id is 1001. After
// loading 2001 and 2002 the next id is 2003.
Result<uint32_t> Store::addUser(std::string_view name, std::string_view folder) {
  if (name.empty()) return Error(errc::kBadParameter, "UserData: cannot add a user without a name");
  platform::Db& db = control_.db();
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db));
  ASSIGN_OR_RETURN(auto next, db.prepare("SELECT COALESCE(MAX(id), 0) FROM users"));
  ASSIGN_OR_RETURN(bool row, next.step());
  uint32_t id = kFirstId;
  if (row && next.int64(0) >= kFirstId) id = static_cast<uint32_t>(next.int64(0) + 1);
  ASSIGN_OR_RETURN(auto insert, db.prepare("INSERT INTO users(id, name, folder) VALUES(?, ?, ?)"));
  RETURN_IF_ERROR(insert.bind(1, int64_t{id}).bind(2, name).bind(3, folder).run());
  RETURN_IF_ERROR(tx.commit());
  return id;
}

// Rows come back in idx order, which is the order they were added or loaded. UserIdByIndex relies
// on this for its index.
Result<std::vector<User>> Store::users() const {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT id, name, folder FROM users ORDER BY idx"));
  std::vector<User> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    out.push_back({static_cast<uint32_t>(q.int64(0)), q.text(1), q.text(2)});
  }
  return out;
}

// The returned User keeps the id it was asked for; only name and folder are read from the row.
Result<std::optional<User>> Store::user(uint32_t id) const {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT id, name, folder FROM users WHERE id = ?"));
  q.bind(1, int64_t{id});
  ASSIGN_OR_RETURN(bool row, q.step());
  if (!row) return std::optional<User>();
  return std::optional<User>(User{id, q.text(1), q.text(2)});
}

// The stored integers are narrowed back to int32, and any nonzero saved value reads as true.
Result<std::optional<Setting>> Store::setting(uint32_t id, uint32_t creator) const {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT a, b, saved FROM conduit WHERE user = ? AND creator = ?"));
  q.bind(1, int64_t{id}).bind(2, int64_t{creator});
  ASSIGN_OR_RETURN(bool row, q.step());
  if (!row) return std::optional<Setting>();
  return std::optional<Setting>(
      Setting{static_cast<int32_t>(q.int64(0)), static_cast<int32_t>(q.int64(1)), q.int64(2) != 0});
}

// INSERT OR REPLACE either adds the (user, creator) row or overwrites all three values. The user's
// own row is not checked here.
Result<void> Store::putSetting(uint32_t id, uint32_t creator, const Setting& s) {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare(
                               "INSERT OR REPLACE INTO conduit(user, creator, a, b, saved) VALUES(?, ?, ?, ?, ?)"));
  return q.bind(1, int64_t{id}).bind(2, int64_t{creator}).bind(3, int64_t{s.a}).bind(4, int64_t{s.b})
      .bind(5, int64_t{s.saved ? 1 : 0})
      .run();
}

// Users are listed in idx order, then settings sorted by user and creator, so the same store
// always dumps to the same text. text::word quotes names that hold spaces, as the ctl test's "Bob
// Smith" shows.
Result<std::string> Store::dump() const {
  std::string out;
  ASSIGN_OR_RETURN(auto all, users());
  for (const User& u : all)
    out += "user " + std::to_string(u.id) + " " + text::word(u.name) + " " + text::word(u.folder) + "\n";
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT user, creator, a, b, saved FROM conduit ORDER BY user, creator"));
  while (true) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    out += "setting " + std::to_string(q.int64(0)) + " " + creatorHex(static_cast<uint32_t>(q.int64(1))) + " " +
           std::to_string(q.int64(2)) + " " + std::to_string(q.int64(3)) + " " + std::to_string(q.int64(4)) + "\n";
  }
  return out;
}

// Everything runs in one transaction. The delete comes first, and each error path returns before
// commit, so on a rejected line the old rows are kept.
Result<void> Store::load(std::string_view body) {
  platform::Db& db = control_.db();
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db));
  RETURN_IF_ERROR(db.exec("DELETE FROM users; DELETE FROM conduit;"));
  int number = 0;
  for (std::string_view line : text::lines(body)) {
    // Counted before the skip, so blank and '#' lines still count and errors point at the file's
    // own line numbers.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&](std::string_view why) {
      return Error(errc::kBadFormat, "UserData: line " + std::to_string(number) + ": " + std::string(why));
    };
    ASSIGN_OR_RETURN(auto words, text::splitWords(line));
    if (words.empty()) continue;
    if (words[0] == "user" && words.size() == 4) {
      auto id = text::number(words[1], "user id");
      // The id must be from 1 to 0xFFFFFFFF to fit the uint32 column. A duplicate id fails the
      // UNIQUE column, and the database's message is reported under this line's number.
      if (!id || *id <= 0 || *id > 0xFFFFFFFFll) return bad("bad user id");
      ASSIGN_OR_RETURN(auto insert, db.prepare("INSERT INTO users(id, name, folder) VALUES(?, ?, ?)"));
      auto ran = insert.bind(1, *id).bind(2, words[2]).bind(3, words[3]).run();
      if (!ran) return bad(ran.error().text());
    } else if (words[0] == "setting" && words.size() == 6) {
      auto id = text::number(words[1], "user id");
      auto a = text::number(words[3], "a");
      auto b = text::number(words[4], "b");
      auto saved = text::number(words[5], "saved");
      auto code = text::unhex(words[2]);
      // The creator must decode to exactly four bytes, so only the eight-hex-digit form is
      // accepted here, not four letters.
      if (!id || !a || !b || !saved || !code || code->size() != 4) return bad("bad setting");
      uint32_t c = 0;
      for (unsigned char ch : *code) c = (c << 8) | ch;
      // A setting line is not checked against the users, so it may name an id that no user line
      // has.
      RETURN_IF_ERROR(putSetting(static_cast<uint32_t>(*id), c,
                                 Setting{static_cast<int32_t>(*a), static_cast<int32_t>(*b), *saved != 0}));
    } else {
      return bad("expected 'user <id> <name> <folder>' or 'setting <id> <creator> <a> <b> <saved>'");
    }
  }
  return tx.commit();
}

}  // namespace outside::userdata
