// The address book of the WAB32.DLL stand-in over its control store (fixture.h).
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "outside/common/text.h"
#include "outside/wab32/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/registry/registry.h"

namespace outside::wab32 {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// The primary key on props(entry, tag) allows at most one stored value per tag per entry. Entries
// are keyed by the id's raw bytes.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries(id BLOB PRIMARY KEY, type INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " created INTEGER NOT NULL, modified INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS props(entry BLOB NOT NULL, tag INTEGER NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(entry, tag));"
    // The next entry's number and the entries in the order added come from this index; without it each entry
    // added read every entry before it.
    "CREATE INDEX IF NOT EXISTS entries_by_seq ON entries(seq);";

// This is a view of the string's own bytes, not a copy, so the string must outlive the statement
// run that binds it. In save, `stored` stays alive until put.run().
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string stringOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Stored form: a number as decimal text, bytes as they are, a list as (u32 LE length, bytes)…
std::string encode(const Value& v) {
  // A number is stored as decimal text, which decode parses back with text::number. A list {"ab",
  // ""} becomes 02 00 00 00 'a' 'b' 00 00 00 00, which is 10 bytes. An empty list encodes to no
  // bytes, and decode reads that back as an empty list.
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  std::string out;
  for (const std::string& e : std::get<std::vector<std::string>>(v)) {
    uint32_t n = static_cast<uint32_t>(e.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += e;
  }
  return out;
}

// The stored form is chosen by the tag's type, not by the bytes. PT_STRING8, PT_BINARY and every
// other type not listed come back as the raw bytes.
Result<Value> decode(uint32_t tag, const std::string& stored) {
  switch (propType(tag)) {
    case PT_I2:
    case PT_LONG:
    case PT_SYSTIME: {
      auto n = text::number(stored, "stored number");
      if (!n) return n.error();
      return Value{*n};
    }
    case PT_MV_STRING8: {
      std::vector<std::string> list;
      size_t pos = 0;
      while (pos < stored.size()) {
        // Fewer than 4 bytes left cannot hold a length prefix.
        if (stored.size() - pos < 4) return Error(errc::kBadFormat, "stored list is truncated");
        uint32_t n = 0;
        // The length is read little-endian, so the bytes 05 00 00 00 give 5.
        for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(stored[pos + i])) << (8 * i);
        pos += 4;
        // pos never passes stored.size() here, so the subtraction cannot wrap.
        if (stored.size() - pos < n) return Error(errc::kBadFormat, "stored list element is truncated");
        list.push_back(stored.substr(pos, n));
        pos += n;
      }
      return Value{std::move(list)};
    }
    default:
      return Value{stored};
  }
}

// The result is always 8 upper-case hex digits, for example PR_DISPLAY_NAME gives "3001001E". The
// buffer of 16 holds them plus the terminating NUL.
std::string tagText(uint32_t tag) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", tag);
  return buf;
}

}  // namespace

// Each byte becomes two digits, high nibble first, so 0xAB gives "AB". An empty id gives empty
// text.
std::string idText(std::string_view id) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Any type not listed, such as PT_ERROR or PT_UNSPECIFIED, fits no value, so save rejects
// properties of those types.
bool fitsType(uint32_t tag, const Value& value) {
  switch (propType(tag)) {
    case PT_I2:
    case PT_LONG:
    case PT_SYSTIME: return std::holds_alternative<int64_t>(value);
    case PT_STRING8:
    case PT_BINARY: return std::holds_alternative<std::string>(value);
    case PT_MV_STRING8: return std::holds_alternative<std::vector<std::string>>(value);
    default: return false;
  }
}

// The schema runs on every open. Its IF NOT EXISTS clauses make a second run change nothing.
Result<Fixture> Fixture::open(const platform::Home& home) {
  ASSIGN_OR_RETURN(Control control, Control::open(home, "wab32"));
  RETURN_IF_ERROR(control.db().exec(kSchema));
  return Fixture(std::move(control));
}

// The counter lives in the "next_id" setting and starts at 1. An id is kIdPrefix followed by the
// counter's low 32 bits, big-endian, so 1 gives AB5E0001 00000001. The setting is advanced past
// the id handed out, but the entry itself is stored later by the caller.
Result<Id> Fixture::newId() {
  ASSIGN_OR_RETURN(int64_t next, settings().getInt("next_id", 1));
  // Entries loaded or added with ids of the store's own form may hold the next ones: every id in use is
  // skipped, so a new entry never takes an existing one's place.
  for (;; ++next) {
    Id id = kIdPrefix;
    for (int i = 3; i >= 0; --i) id.push_back(static_cast<char>((next >> (8 * i)) & 0xFF));
    ASSIGN_OR_RETURN(auto inUse, typeOf(id));
    if (inUse) continue;
    RETURN_IF_ERROR(settings().set("next_id", std::to_string(next + 1)));
    return id;
  }
}

// Replaces the entry's whole property set. The empty id, the PAB's id and any value whose type
// does not fit are all rejected before the transaction starts. Every write happens inside one
// transaction, and an error returns before the commit.
Result<void> Fixture::save(const Id& id, uint32_t type, const Props& props) {
  if (id.empty() || id == kPabId) return Error(errc::kBadParameter, "wab32: cannot store an entry under id '" + idText(id) + "'");
  for (const auto& [tag, v] : props) {
    if (!fitsType(tag, v)) return Error(errc::kBadParameter, "wab32: entry " + idText(id) + ": the value of property " + tagText(tag) + " does not fit its type");
  }
  platform::Db& db = control_.db();
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db));
  // On insert, the same `now` becomes both created and modified. On update, only type and modified
  // change, and created is kept.
  const int64_t now = platform::clock::now();
  ASSIGN_OR_RETURN(auto exists, db.prepare("SELECT 1 FROM entries WHERE id = ?"));
  exists.bindBlob(1, bytesOf(id));
  ASSIGN_OR_RETURN(bool found, exists.step());
  if (found) {
    ASSIGN_OR_RETURN(auto up, db.prepare("UPDATE entries SET type = ?, modified = ? WHERE id = ?"));
    up.bind(1, static_cast<int64_t>(type)).bind(2, now).bindBlob(3, bytesOf(id));
    RETURN_IF_ERROR(up.run());
  } else {
    // seq is one above the largest so far, which lists the new entry after all others. Seqs 1, 2
    // and 5 give 6, and an empty table gives COALESCE(NULL, 0) + 1 = 1. The entries_by_seq index
    // keeps MAX cheap.
    ASSIGN_OR_RETURN(auto ins, db.prepare("INSERT INTO entries(id, type, seq, created, modified) "
                                          "VALUES(?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM entries), ?, ?)"));
    ins.bindBlob(1, bytesOf(id)).bind(2, static_cast<int64_t>(type)).bind(3, now).bind(4, now);
    RETURN_IF_ERROR(ins.run());
  }
  // Clearing the old rows first means a property missing from `props` is gone after the save, not
  // left behind.
  ASSIGN_OR_RETURN(auto del, db.prepare("DELETE FROM props WHERE entry = ?"));
  del.bindBlob(1, bytesOf(id));
  RETURN_IF_ERROR(del.run());
  ASSIGN_OR_RETURN(auto put, db.prepare("INSERT INTO props(entry, tag, value) VALUES(?, ?, ?)"));
  for (const auto& [tag, v] : props) {
    std::string stored = encode(v);
    // The one prepared insert is reused for every property, so it is reset before each rebind.
    put.reset();
    put.bindBlob(1, bytesOf(id)).bind(2, static_cast<int64_t>(tag)).bindBlob(3, bytesOf(stored));
    RETURN_IF_ERROR(put.run());
  }
  return tx.commit();
}

// A given id is refused when any entry, of any type, already holds it. An empty id takes a fresh
// one from newId, which skips ids in use.
Result<Id> Fixture::addContact(const Props& props, std::string_view id) {
  Id made(id);
  if (made.empty()) {
    ASSIGN_OR_RETURN(made, newId());
  } else {
    ASSIGN_OR_RETURN(auto type, typeOf(made));
    if (type) return Error(errc::kBadParameter, "wab32: entry id " + idText(made) + " is already in use");
  }
  RETURN_IF_ERROR(save(made, MAPI_MAILUSER, props));
  return made;
}

// The list's only stored property is its name, under PR_DISPLAY_NAME.
Result<Id> Fixture::addList(std::string_view name, std::string_view id) {
  Id made(id);
  if (made.empty()) {
    ASSIGN_OR_RETURN(made, newId());
  }
  RETURN_IF_ERROR(save(made, MAPI_DISTLIST, Props{{PR_DISPLAY_NAME, std::string(name)}}));
  return made;
}

// changes() is read right after the entries delete and before the props delete, so it tells
// whether an entry row existed. Property rows under the id are deleted either way, and both
// deletes commit together.
Result<bool> Fixture::remove(const Id& id) {
  platform::Db& db = control_.db();
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db));
  ASSIGN_OR_RETURN(auto del, db.prepare("DELETE FROM entries WHERE id = ?"));
  del.bindBlob(1, bytesOf(id));
  RETURN_IF_ERROR(del.run());
  bool removed = db.changes() > 0;
  ASSIGN_OR_RETURN(auto dp, db.prepare("DELETE FROM props WHERE entry = ?"));
  dp.bindBlob(1, bytesOf(id));
  RETURN_IF_ERROR(dp.run());
  RETURN_IF_ERROR(tx.commit());
  return removed;
}

// Listing order is seq, which is the order in which the entries were first stored.
Result<std::vector<std::pair<Id, uint32_t>>> Fixture::entries() {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT id, type FROM entries ORDER BY seq"));
  std::vector<std::pair<Id, uint32_t>> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    out.emplace_back(stringOf(q.blob(0)), static_cast<uint32_t>(q.int64(1)));
  }
  return out;
}

// nullopt means no entry holds the id. newId and addContact use this call as their existence test.
Result<std::optional<uint32_t>> Fixture::typeOf(const Id& id) {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT type FROM entries WHERE id = ?"));
  q.bindBlob(1, bytesOf(id));
  ASSIGN_OR_RETURN(bool row, q.step());
  if (!row) return std::optional<uint32_t>();
  return std::optional<uint32_t>(static_cast<uint32_t>(q.int64(0)));
}

Result<std::pair<int64_t, int64_t>> Fixture::times(const Id& id) {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT created, modified FROM entries WHERE id = ?"));
  q.bindBlob(1, bytesOf(id));
  ASSIGN_OR_RETURN(bool row, q.step());
  if (!row) return Error(errc::kNotFound, "wab32: no entry " + idText(id));
  return std::make_pair(q.int64(0), q.int64(1));
}

// The statement is prepared once and kept in readStatement_. It is reset before binding, and the
// Done guard resets it again on every return, including the early ones from ASSIGN_OR_RETURN and
// the decode error. The LEFT JOIN gives an entry with no properties one row with a null tag, so
// that entry is still returned with empty props. Zero rows means there is no entry, which gives
// nullopt.
Result<std::optional<Fixture::Entry>> Fixture::read(const Id& id) {
  if (!readStatement_) {
    ASSIGN_OR_RETURN(auto made, control_.db().prepare(
                                    "SELECT e.type, e.created, e.modified, p.tag, p.value FROM entries e "
                                    "LEFT JOIN props p ON p.entry = e.id WHERE e.id = ? ORDER BY p.tag"));
    readStatement_ = std::make_unique<platform::Statement>(std::move(made));
  }
  platform::Statement& q = *readStatement_;
  q.reset();
  struct Done {
    platform::Statement& q;
    ~Done() { q.reset(); }  // no read stays open, whatever the way out
  } done{q};
  q.bindBlob(1, bytesOf(id));
  std::optional<Entry> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    // Every row repeats the entry's type and times, so only the first row sets them.
    if (!out) out = Entry{static_cast<uint32_t>(q.int64(0)), q.int64(1), q.int64(2), {}};
    if (q.isNull(3)) continue;
    uint32_t tag = static_cast<uint32_t>(q.int64(3));
    auto v = decode(tag, stringOf(q.blob(4)));
    if (!v) return Error(errc::kBadFormat, "wab32: entry " + idText(id) + " property " + tagText(tag) + ": " + v.error().context);
    out->props.emplace(tag, std::move(*v));
  }
  return out;
}

// Ordering by seq and then tag keeps each entry's rows together. A new Entry starts whenever the
// id differs from the last one appended, so rows (A, tag1), (A, tag2), (B, null) give A with two
// properties and B with none.
Result<std::vector<std::pair<Id, Fixture::Entry>>> Fixture::readAll() {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare(
                               "SELECT e.id, e.type, e.created, e.modified, p.tag, p.value FROM entries e "
                               "LEFT JOIN props p ON p.entry = e.id ORDER BY e.seq, p.tag"));
  std::vector<std::pair<Id, Entry>> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    Id id = stringOf(q.blob(0));
    if (out.empty() || out.back().first != id) {
      out.emplace_back(id, Entry{static_cast<uint32_t>(q.int64(1)), q.int64(2), q.int64(3), {}});
    }
    if (q.isNull(4)) continue;
    uint32_t tag = static_cast<uint32_t>(q.int64(4));
    auto v = decode(tag, stringOf(q.blob(5)));
    if (!v) return Error(errc::kBadFormat, "wab32: entry " + idText(id) + " property " + tagText(tag) + ": " + v.error().context);
    out.back().second.props.emplace(tag, std::move(*v));
  }
  return out;
}

// typeOf is checked first so that a missing entry gives kNotFound. An existing entry with no
// properties gives an empty map.
Result<Props> Fixture::props(const Id& id) {
  ASSIGN_OR_RETURN(auto type, typeOf(id));
  if (!type) return Error(errc::kNotFound, "wab32: no entry " + idText(id));
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT tag, value FROM props WHERE entry = ? ORDER BY tag"));
  q.bindBlob(1, bytesOf(id));
  Props out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    uint32_t tag = static_cast<uint32_t>(q.int64(0));
    auto v = decode(tag, stringOf(q.blob(1)));
    if (!v) return Error(errc::kBadFormat, "wab32: entry " + idText(id) + " property " + tagText(tag) + ": " + v.error().context);
    out.emplace(tag, std::move(*v));
  }
  return out;
}

// PR_CONTACT_EMAIL_ADDRESSES has type PT_MV_STRING8, so decode always yields the list alternative
// that std::get takes here.
Result<std::vector<std::string>> Fixture::emails(const Id& id) {
  ASSIGN_OR_RETURN(Props p, props(id));
  auto it = p.find(PR_CONTACT_EMAIL_ADDRESSES);
  if (it == p.end()) return std::vector<std::string>{};
  return std::get<std::vector<std::string>>(it->second);
}

// One entries() query is made, then one props() query per entry. A property is written as, for
// example, "  prop 3001001E Ann": a number in decimal, PT_BINARY bytes as hex, other bytes through
// text::word, and a list as one word per element.
Result<std::string> Fixture::dump() {
  ASSIGN_OR_RETURN(auto all, entries());
  std::string out;
  for (const auto& [id, type] : all) {
    out += "entry " + idText(id) + " " + std::to_string(type) + "\n";
    ASSIGN_OR_RETURN(Props p, props(id));
    for (const auto& [tag, v] : p) {
      out += "  prop " + tagText(tag);
      if (auto* n = std::get_if<int64_t>(&v)) {
        out += " " + std::to_string(*n);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        out += " " + (propType(tag) == PT_BINARY ? text::hex(*s) : text::word(*s));
      } else {
        for (const std::string& e : std::get<std::vector<std::string>>(v)) out += " " + text::word(e);
      }
      out += "\n";
    }
  }
  return out;
}

// Properties gather under the current entry until the next entry line or the end of the text.
// flush then stores the entry through save, which replaces any entry with the same id. Entries
// flushed before a failing line stay stored.
Result<void> Fixture::load(std::string_view input) {
  std::optional<Id> current;
  uint32_t type = 0;
  Props props;
  auto flush = [&]() -> Result<void> {
    if (current) RETURN_IF_ERROR(save(*current, type, props));
    return platform::success();
  };
  int lineNo = 0;
  for (std::string_view line : text::lines(input)) {
    ++lineNo;
    // Blank lines are counted too, so the line number in an error matches the text.
    const std::string where = "wab32 load: line " + std::to_string(lineNo);
    auto words = text::splitWords(line);
    if (!words) return Error(errc::kBadFormat, where + ": " + words.error().context);
    if (words->empty()) continue;
    const auto& w = *words;
    // The previous entry is stored before the new one starts, so each entry's properties come only
    // from its own lines.
    if (w[0] == "entry" && w.size() == 3) {
      RETURN_IF_ERROR(flush());
      auto id = text::unhex(w[1]);
      auto t = text::number(w[2], "entry type");
      if (!id || id->empty() || !t) return Error(errc::kBadFormat, where + ": bad entry line");
      current = *id;
      type = static_cast<uint32_t>(*t);
      props.clear();
    } else if (w[0] == "prop" && w.size() >= 3 && current) {
      // The tag is read as hexadecimal, the form tagText writes.
      uint32_t tag = static_cast<uint32_t>(std::strtoul(w[1].c_str(), nullptr, 16));
      switch (propType(tag)) {
        case PT_I2:
        case PT_LONG:
        case PT_SYSTIME: {
          auto n = text::number(w[2], "property value");
          if (!n) return Error(errc::kBadFormat, where + ": " + n.error().context);
          props[tag] = *n;
          break;
        }
        case PT_BINARY: {
          auto b = text::unhex(w[2]);
          if (!b) return Error(errc::kBadFormat, where + ": " + b.error().context);
          props[tag] = *b;
          break;
        }
        // Every word after the tag becomes one element of the list.
        case PT_MV_STRING8: props[tag] = std::vector<std::string>(w.begin() + 2, w.end()); break;
        case PT_STRING8: props[tag] = w[2]; break;
        default: return Error(errc::kBadFormat, where + ": property " + w[1] + " has a type the store does not keep");
      }
    } else {
      return Error(errc::kBadFormat, where + ": expected 'entry <id> <type>' or '  prop <tag> <value>'");
    }
  }
  // The last entry has no following entry line, so it is stored here.
  return flush();
}

// The control store is opened only for its folder, which is where the link is placed. The registry
// key's default value (the empty name) is set to the link's path, and that path is returned.
Result<std::string> install(const platform::Home& home, const std::string& libraryFolder) {
  ASSIGN_OR_RETURN(Control control, Control::open(home, "wab32"));
  std::string source = libraryFolder + "/WAB32.DLL";
  std::string target = control.folder() + "/WAB32.DLL";
  if (!platform::fs::attributes(source).exists) {
    return Error(errc::kNotFound, "wab32 install: no library '" + source + "'");
  }
  ::unlink(target.c_str());
  if (::symlink(source.c_str(), target.c_str()) != 0) {
    return Error(Error::codeFromErrno(errno), "wab32 install: cannot link '" + target + "': " + std::strerror(errno));
  }
  namespace reg = platform::reg;
  ASSIGN_OR_RETURN(auto key, reg::Key::create(reg::Root::LocalMachine, kDllPathKey));
  RETURN_IF_ERROR(key.setString("", target));
  return target;
}

}  // namespace outside::wab32
