/*
 * Keeps fault rules, settings, per-call counters and a call journal in one SQLite file per name,
 * so several connections, and processes, share them. Rule and Action turn a rule's one-line text
 * into fields and back. At each call, Faults counts the call and returns the action of the first
 * rule whose turn has come; FaultBatch makes the same choices in memory and writes the counts in
 * one flush. Control opens the file, creates the tables and builds Settings, Faults and Journal
 * over its one connection, and RuleWatch rereads rule names only when another connection has
 * committed.
 */
#include "outside/common/control.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "outside/common/text.h"
#include "platform/base/db_cache.h"
#include "platform/base/home_path.h"

namespace outside {

using platform::Db;
using platform::Error;
using platform::Result;
using platform::Transaction;
namespace errc = platform::errc;

// A value starting with 0x or 0X is read as hex, most significant byte first, up to 8 bytes;
// anything else, a bare 0x included, goes to text::number as decimal. An odd digit count gets a
// leading 0, so 0xABC becomes the bytes 0A BC, that is 2748.
Result<int64_t> Action::number() const {
  std::string_view v = value;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    ASSIGN_OR_RETURN(std::string bytes, text::unhex(v.size() % 2 ? "0" + std::string(v.substr(2))
                                                                  : std::string(v.substr(2))));
    if (bytes.size() > 8) return Error(errc::kBadParameter, "fault action '" + text() + "': number too large");
    uint64_t n = 0;
    for (unsigned char c : bytes) n = n << 8 | c;
    return static_cast<int64_t>(n);
  }
  return text::number(v, "value of fault action '" + name + "'");
}

// Writes the line that parse reads back: nth 0 becomes *, match appears only when set, and each
// word goes through text::word so spaces, quotes and any byte survive splitWords, e.g. fault http
// 2 status=500.
std::string Rule::text() const {
  std::string out = "fault " + text::word(call) + " " + (nth == 0 ? "*" : std::to_string(nth));
  // An action named "match" after no match would read as the match: an empty one is written out then.
  if (!match.empty() || action.name == "match") out += " match=" + text::word(match);
  out += " " + text::word(action.name);
  if (!action.value.empty()) out += "=" + text::word(action.value);
  return out;
}

// The fault keyword is optional. Then come the call, the nth (* is stored as 0, otherwise a number
// of at least 1), an optional match=<subject> and exactly one action, split at its first '=' into
// name and value. Any other shape is a kBadParameter error that quotes the whole line.
Result<Rule> Rule::parse(std::string_view line) {
  ASSIGN_OR_RETURN(std::vector<std::string> words, text::splitWords(line));
  size_t i = 0;
  if (!words.empty() && words[0] == "fault") i = 1;
  auto bad = [&](std::string why) {
    return Error(errc::kBadParameter, "fault rule '" + std::string(line) + "': " + why);
  };
  // With three words past the keyword, words[i] below still exists after the call and the nth are
  // taken.
  if (words.size() < i + 3) return bad("needs <call> <nth|*> [match=<v>] <action>");
  Rule rule;
  rule.call = words[i++];
  if (rule.call.empty()) return bad("empty call");
  const std::string& nth = words[i++];
  if (nth != "*") {
    auto n = text::number(nth, "nth");
    // 0 is refused because 0 is how * is stored.
    if (!n || *n < 1) return bad("nth '" + nth + "' is neither * nor a positive number");
    rule.nth = *n;
  }
  if (words[i].rfind("match=", 0) == 0) {
    rule.match = words[i].substr(6);
    ++i;
  }
  if (i >= words.size()) return bad("no action");
  if (i + 1 != words.size()) return bad("unexpected '" + words[i + 1] + "' after the action");
  const std::string& act = words[i];
  size_t eq = act.find('=');
  // An '=' at position 0 leaves no name; no '=' at all leaves the value empty, as in close.
  if (eq == 0) return bad("action without a name");
  rule.action.name = act.substr(0, eq);
  if (eq != std::string::npos) rule.action.value = act.substr(eq + 1);
  return rule;
}

// ---- Settings

Result<std::optional<std::string>> Settings::get(std::string_view key) const {
  // A missing key gives an empty optional, so callers can tell an unset key from a stored empty
  // string.
  ASSIGN_OR_RETURN(auto st, db_->prepare("SELECT value FROM settings WHERE key = ?"));
  st.bind(1, key);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

Result<std::string> Settings::get(std::string_view key, std::string_view fallback) const {
  ASSIGN_OR_RETURN(auto v, get(key));
  return v ? *v : std::string(fallback);
}

// A present value that is not a number is an error naming the key, not the fallback.
Result<int64_t> Settings::getInt(std::string_view key, int64_t fallback) const {
  ASSIGN_OR_RETURN(auto v, get(key));
  if (!v) return fallback;
  return text::number(*v, "setting '" + std::string(key) + "'");
}

// Only 1, on, true and yes read as true; any other stored value is false, and the fallback applies
// only to an absent key.
Result<bool> Settings::getFlag(std::string_view key, bool fallback) const {
  ASSIGN_OR_RETURN(auto v, get(key));
  if (!v) return fallback;
  return *v == "1" || *v == "on" || *v == "true" || *v == "yes";
}

Result<void> Settings::set(std::string_view key, std::string_view value) {
  ASSIGN_OR_RETURN(auto st, db_->prepare("INSERT OR REPLACE INTO settings(key, value) VALUES (?, ?)"));
  return st.bind(1, key).bind(2, value).run();
}

Result<std::vector<std::pair<std::string, std::string>>> Settings::all() const {
  ASSIGN_OR_RETURN(auto st, db_->prepare("SELECT key, value FROM settings ORDER BY key"));
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.emplace_back(st.text(0), st.text(1));
  }
  return out;
}

// ---- Faults

Result<void> Faults::add(const Rule& rule) {
  // seen starts at 0; the action is stored as its text, and actionOf splits it back at the first
  // '='.
  ASSIGN_OR_RETURN(auto st,
                   db_->prepare("INSERT INTO faults(call, nth, match, action, seen) VALUES (?, ?, ?, ?, 0)"));
  return st.bind(1, rule.call).bind(2, rule.nth).bind(3, rule.match).bind(4, rule.action.text()).run();
}

Result<void> Faults::add(std::string_view line) {
  ASSIGN_OR_RETURN(Rule rule, Rule::parse(line));
  return add(rule);
}

// Counters go with the rules, so after a clear every call's count starts again from 1.
Result<void> Faults::clear() { return db_->exec("DELETE FROM faults; DELETE FROM counters;"); }

namespace {

Action actionOf(const std::string& textForm) {
  Action a;
  size_t eq = textForm.find('=');
  a.name = textForm.substr(0, eq);
  if (eq != std::string::npos) a.value = textForm.substr(eq + 1);
  return a;
}

}  // namespace

// Ordered by id, which is the order rules were added and the order take tries them.
Result<std::vector<Rule>> Faults::rules() const {
  ASSIGN_OR_RETURN(auto st, db_->prepare("SELECT call, nth, match, action FROM faults ORDER BY id"));
  std::vector<Rule> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(Rule{st.text(0), st.int64(1), st.text(2), actionOf(st.text(3))});
  }
  return out;
}

// In one transaction, adds 1 to the call's counter whether or not any rule matches, then reads the
// rules for this call whose match is empty or equals the subject. Each of these gets seen + 1, and
// the first by id whose nth is 0 or equals its new seen gives the action, while later ones are
// still counted. Example: nth 2 match=Ann sees Ann (1, nothing), Cid (not counted), Ann (2,
// fires), Ann (3, nothing).
Result<std::optional<Action>> Faults::take(std::string_view call, std::string_view subject) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(*db_));
  ASSIGN_OR_RETURN(auto count, db_->prepare("INSERT INTO counters(call, n) VALUES (?, 1) "
                                            "ON CONFLICT(call) DO UPDATE SET n = n + 1"));
  RETURN_IF_ERROR(count.bind(1, call).run());
  ASSIGN_OR_RETURN(auto sel, db_->prepare("SELECT id, nth, seen, action FROM faults "
                                          "WHERE call = ? AND (match = '' OR match = ?) ORDER BY id"));
  sel.bind(1, call).bind(2, subject);
  std::optional<Action> chosen;
  std::vector<int64_t> seenIds;
  while (true) {
    ASSIGN_OR_RETURN(bool row, sel.step());
    if (!row) break;
    // seen includes this call, which is what nth is compared against.
    const int64_t id = sel.int64(0), nth = sel.int64(1), seen = sel.int64(2) + 1;
    seenIds.push_back(id);
    if (!chosen && (nth == 0 || nth == seen)) chosen = actionOf(sel.text(3));
  }
  // The updates run only after the select has been stepped to its end, with one statement reset
  // and rebound per id.
  ASSIGN_OR_RETURN(auto bump, db_->prepare("UPDATE faults SET seen = seen + 1 WHERE id = ?"));
  for (int64_t id : seenIds) {
    bump.reset();
    RETURN_IF_ERROR(bump.bind(1, id).run());
  }
  RETURN_IF_ERROR(tx.commit());
  return chosen;
}

// Makes the same choice as Faults::take without writing. The first take of a call in this batch
// loads that call's rules with their stored seen; after that, counting happens in memory, with
// taken and asked holding what flush must add. Rules changed elsewhere after the load are not seen
// until a flush clears the cache.
Result<std::optional<Action>> FaultBatch::take(std::string_view call, std::string_view subject) {
  auto state = std::find_if(calls_.begin(), calls_.end(), [&](const CallState& c) { return c.call == call; });
  if (state == calls_.end()) {
    // Rules are loaded whatever their match, because the subject differs from take to take; match
    // is checked below.
    CallState loaded{std::string(call), 0, {}};
    ASSIGN_OR_RETURN(auto sel, faults_->db_->prepare("SELECT id, nth, seen, match, action FROM faults "
                                                     "WHERE call = ? ORDER BY id"));
    sel.bind(1, call);
    while (true) {
      ASSIGN_OR_RETURN(bool row, sel.step());
      if (!row) break;
      loaded.rules.push_back(RuleState{sel.int64(0), sel.int64(1), sel.int64(2), 0, sel.text(3), sel.text(4)});
    }
    calls_.push_back(std::move(loaded));
    state = calls_.end() - 1;
  }
  ++state->asked;
  std::optional<Action> chosen;
  for (RuleState& r : state->rules) {
    if (!r.match.empty() && r.match != subject) continue;
    ++r.seen;
    ++r.taken;
    if (!chosen && (r.nth == 0 || r.nth == r.seen)) chosen = actionOf(r.action);
  }
  return chosen;
}

// Adds asked to each call's counter (excluded.n is the value the insert would have written) and
// taken to each rule's seen, in one transaction, so the store ends as if each take had been made
// alone. The cache is cleared only after the commit succeeds.
Result<void> FaultBatch::flush() {
  platform::Db& db = *faults_->db_;
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto count, db.prepare("INSERT INTO counters(call, n) VALUES (?, ?) "
                                          "ON CONFLICT(call) DO UPDATE SET n = n + excluded.n"));
  ASSIGN_OR_RETURN(auto bump, db.prepare("UPDATE faults SET seen = seen + ? WHERE id = ?"));
  for (CallState& c : calls_) {
    if (c.asked > 0) {
      count.reset();
      RETURN_IF_ERROR(count.bind(1, c.call).bind(2, c.asked).run());
    }
    for (RuleState& r : c.rules) {
      if (r.taken == 0) continue;
      bump.reset();
      RETURN_IF_ERROR(bump.bind(1, r.taken).bind(2, r.id).run());
    }
  }
  RETURN_IF_ERROR(tx.commit());
  calls_.clear();
  return {};
}

// Returns 0 when the call was never taken or the counters were cleared.
Result<int64_t> Faults::count(std::string_view call) const {
  ASSIGN_OR_RETURN(auto st, db_->prepare("SELECT n FROM counters WHERE call = ?"));
  st.bind(1, call);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.int64(0) : 0;
}

// ---- Journal

Result<int64_t> Journal::add(std::string_view call, std::string_view subject, std::string_view args,
                             std::string_view result) {
  // Returns the new row id, which is the entry's seq.
  ASSIGN_OR_RETURN(auto st,
                   db_->prepare("INSERT INTO journal(call, subject, args, result) VALUES (?, ?, ?, ?)"));
  RETURN_IF_ERROR(st.bind(1, call).bind(2, subject).bind(3, args).bind(4, result).run());
  return db_->lastInsertRowId();
}

Result<std::vector<JournalEntry>> Journal::entries(std::string_view call) const {
  // call is bound twice: an empty call lists every entry, any other only that call's, in insertion
  // order.
  ASSIGN_OR_RETURN(auto st, db_->prepare("SELECT seq, call, subject, args, result FROM journal "
                                         "WHERE ? = '' OR call = ? ORDER BY seq"));
  st.bind(1, call).bind(2, call);
  std::vector<JournalEntry> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(JournalEntry{st.int64(0), st.text(1), st.text(2), st.text(3), st.text(4)});
  }
  return out;
}

Result<void> Journal::clear() { return db_->exec("DELETE FROM journal"); }

// ---- Control

Result<Control> Control::open(const platform::Home& home, std::string_view name) {
  // CREATE TABLE IF NOT EXISTS leaves an existing store's data alone. The Db is kept on the heap
  // and the parts are built over *db_, so its address stays the same when the returned Control is
  // moved.
  Control c;
  ASSIGN_OR_RETURN(c.folder_, home.sub("outside/" + std::string(name)));
  // A stand-in runs the same few statements at every call (its fault rules, their counters, the journal row).
  platform::keepStatementsFor(c.folder_ + "/control.db");
  ASSIGN_OR_RETURN(Db db, Db::open(c.folder_ + "/control.db"));
  c.db_ = std::make_unique<Db>(std::move(db));
  RETURN_IF_ERROR(c.db_->exec(
      "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS faults(id INTEGER PRIMARY KEY AUTOINCREMENT, call TEXT NOT NULL,"
      " nth INTEGER NOT NULL, match TEXT NOT NULL, action TEXT NOT NULL, seen INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS counters(call TEXT PRIMARY KEY, n INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY AUTOINCREMENT, call TEXT NOT NULL,"
      " subject TEXT NOT NULL, args TEXT NOT NULL, result TEXT NOT NULL);"));
  c.settings_ = std::make_unique<Settings>(*c.db_);
  c.faults_ = std::make_unique<Faults>(*c.db_);
  c.journal_ = std::make_unique<Journal>(*c.db_);
  return c;
}

// Keeps one Control per name for the whole process and reopens it when the home path changes:
// going from home A to B drops A's store before opening B's. On failure it prints the module and
// the error to stderr and returns nullptr, leaving the entry empty so the next call tries again.
Control* Control::ofCurrentHome(std::string_view name, std::string_view module) {
  struct Opened {
    std::unique_ptr<Control> control;
    std::string home;
  };
  static std::map<std::string, Opened, std::less<>> byName;
  Opened& o = byName[std::string(name)];
  // The home is made and narrowed only when the store is opened, not at every call.
  if (o.control && o.home == platform::currentHomePath()) return o.control.get();
  platform::Home h = platform::Home::current();
  if (!o.control || o.home != h.path()) {
    o.control.reset();
    auto opened = open(h, name);
    if (!opened) {
      std::fprintf(stderr, "%.*s: cannot open its control store: %s\n", static_cast<int>(module.size()), module.data(),
                   opened.error().text().c_str());
      return nullptr;
    }
    o.control = std::unique_ptr<Control>(new Control(std::move(*opened)));
    o.home = h.path();
  }
  return o.control.get();
}

// ---- RuleWatch

void RuleWatch::refresh(Control& control) {
  // A new db path replaces the watch. version_ -1 means nothing valid has been read yet and forces
  // the reload below.
  if (!watch_ || watch_->path() != control.db().path()) {
    watch_ = std::make_unique<FileWatch>(control.db().path());
    version_ = -1;
  }
  const FileStamp files = watch_->stamp();
  // An unchanged stamp ends the call before any query. A changed stamp with the same data_version
  // ends it too, because SQLite raises that value only for other connections' commits.
  if (version_ >= 0 && files == files_) return;
  files_ = files;
  // This connection's own commits (the journal's rows) move the files too, but not the data version.
  auto version = control.db().prepare("PRAGMA data_version");
  // If the version cannot be read, -1 makes this pass reload and keeps the next pass from trusting
  // the stamp.
  if (!version || !version->step().valueOr(false)) {
    version_ = -1;
  } else {
    const int64_t v = version->int64(0);
    if (v == version_) return;
    version_ = v;
  }
  calls_.clear();
  journalCalls_ = control.settings().getFlag("journal-calls", false).valueOr(false);
  auto rules = control.faults().rules();
  // A failed read leaves calls_ empty and version_ -1, so the next refresh reads again.
  if (!rules) {
    version_ = -1;
    return;
  }
  for (const Rule& r : *rules) calls_.insert(r.call);
}

// Returns to the state before any refresh: the next refresh builds a new watch and reloads.
void RuleWatch::reset() {
  watch_.reset();
  version_ = -1;
  calls_.clear();
  journalCalls_ = false;
}

}  // namespace outside
