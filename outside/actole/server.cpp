// The automation server's objects: the database and its views over one open database file.
#include "outside/actole/server.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "outside/actole/act_db.h"
#include "outside/actole/query.h"
#include "outside/common/control.h"
#include "outside/common/fault_switch.h"
#include "outside/common/file_watch.h"
#include "platform/base/home.h"
#include "platform/base/text.h"

namespace outside::actole {

namespace com = platform::com;
using platform::Error;
using platform::Result;
using platform::automation::DispatchArgs;
using platform::automation::DispatchObject;
using platform::automation::MemberKind;
using platform::automation::Variant;

namespace {

namespace code {
// The values ErrorCode reports; a member reports one through Call::fail, and a "callfailed" fault
// rule may report any number it carries.
constexpr int16_t kNotOpen = 1;
constexpr int16_t kBadArgument = 2;
constexpr int16_t kNothing = 3;
constexpr int16_t kLoginRefused = 4;
constexpr int16_t kNotEditing = 5;
constexpr int16_t kDamaged = 13;
constexpr int16_t kFailed = 9;  // the call failed (the fault switch)
constexpr int16_t kRefused = -98;
}  // namespace code

// The stand-ins' one fault switch, for this server: "act" in NIMBO_FAULT and in `outsidectl act fault`.
outside::FaultSwitch& faultSwitch() {
  // Created on the first call and kept for the rest of the process, shared by every object of this
  // server.
  static outside::FaultSwitch* sw = new outside::FaultSwitch("act");
  return *sw;
}

// What the database object and every view it handed out share: the open file and the login, and what the
// control store says. The store is read once and again only when another connection changed it (a test adding
// a fault rule, say), so that a call costs no look at it unless a rule names it: the answer of a server that
// is driven tens of thousands of times a run.
struct Session {
  // Empty while no file is open; the objects dereference it only in members registered with
  // needsOpen, which member refuses while isOpen is false.
  std::optional<ActDb> db;
  // Read from the file at open and set true again by close; while it is false, isOpen needs no
  // Login.
  bool needsLogin = true;  // of the open file, read when it was opened
  bool loggedIn = false;
  std::string user;
  int16_t phoneFormat = 0;
  // Either handed in by the class factory or opened by ctl() on first use.
  std::optional<Control> control;
  // Makes ctl() try the open only once; a store that failed to open is not tried again by this
  // session.
  bool controlTried = false;

  RuleWatch rules;                               // the calls the store's fault rules name, "journal-calls"
  std::unique_ptr<FileWatch> dbWatch;            // the open database file's files
  // Keyed by call key; flushed at close, before the next OpenDatabaseFile and when the session is
  // destroyed.
  std::map<std::string, int64_t, std::less<>> counts;  // calls answered, added to act_calls at the close

  // The session lives as long as the last object sharing it, so counts gathered since the last
  // close still reach the store then.
  ~Session() { flushCounts(); }

  // The control store, opened on first use; a stand-in whose store cannot be opened runs without faults and
  // journal.
  Control* ctl() {
    if (!controlTried) {
      controlTried = true;
      auto c = Control::open(platform::Home::current(), kControlName);
      if (c) control.emplace(std::move(*c));
    }
    return control ? &*control : nullptr;
  }
  // Reads the rules and settings again when the store changed since.
  void refresh() {
    // Without a store there are no rules, so hasRule stays false and no call looks for a fault.
    if (Control* c = ctl()) rules.refresh(*c);
  }
  // Whether the open file is as it was at the last look (stamp and writes kept in `seen`): false the first time,
  // after a write of this server and after another connection's commit.
  struct Seen {
    int64_t writes = -1;
    FileStamp files;
  };
  // Needs an open file, since db is dereferenced. A Seen starts at writes -1, so the first look
  // through it always reports a change.
  bool unchangedSince(Seen& seen) {
    // The watch is made again when another file is open, so a stamp of the old file is never
    // compared with the new one.
    if (!dbWatch || dbWatch->path() != db->path()) dbWatch = std::make_unique<FileWatch>(db->path());
    const Seen now{db->writes(), dbWatch->stamp()};
    // Both must match: the write count catches this server's own changes, the file stamp another
    // connection's commits.
    const bool same = seen.writes == now.writes && seen.files == now.files;
    // Every look updates seen, so two looks with no change between them give false, then true.
    seen = now;
    return same;
  }
  // What the whole open file says, read at the first ask and kept while it is unchanged: a walk over every
  // contact asks them for each.
  struct Snapshot {
    Seen seen;
    std::optional<std::map<std::string, Kind>> kinds;
    std::optional<std::map<std::string, std::vector<std::string>>> notes;
    std::optional<std::map<std::string, std::string>> emails;
    int quiet = 0;  // lookups since the file last changed
  } snapshot;
  // Each call counts as one lookup: a change drops every cached map and restarts the count, while
  // an unchanged file raises quiet until it reaches kWalkLookups.
  Snapshot& current() {
    if (!unchangedSince(snapshot.seen)) {
      snapshot.kinds.reset();
      snapshot.notes.reset();
      snapshot.emails.reset();
      snapshot.quiet = 0;
    } else if (snapshot.quiet < kWalkLookups) {
      ++snapshot.quiet;
    }
    return snapshot;
  }
  // A record's kind right after a change is asked of the file for that record alone, and the map of every kind
  // is built once lookups come without changes between them (a walk): an import that looks up each record it
  // adds would otherwise read the whole file after every write.
  static constexpr int kWalkLookups = 8;
  Result<std::optional<Kind>> kindOf(const std::string& uid) {
    Snapshot& s = current();
    // Trace: the first lookup after a change sees quiet 0, the second 1, and so on, so lookups one
    // to eight ask the file for one record each and the ninth, finding quiet at 8, reads every
    // kind into the map. Calls of notesOf and primaryEmail raise quiet too.
    if (!s.kinds && s.quiet < kWalkLookups) return db->kindOf(uid);
    if (!s.kinds) {
      // A failed read leaves kinds empty and returns the error, so the next call tries again.
      ASSIGN_OR_RETURN(s.kinds, db->kinds());
    }
    auto it = s.kinds->find(uid);
    // An id the file does not hold gives an empty optional, not an error.
    return it == s.kinds->end() ? std::optional<Kind>() : std::optional<Kind>(it->second);
  }
  Result<std::vector<std::string>> notesOf(const std::string& contact) {
    Snapshot& s = current();
    if (!s.notes) {
      // The first ask after a change reads every contact's notes at once; a contact without notes
      // gets an empty list.
      ASSIGN_OR_RETURN(s.notes, db->notesByContact());
    }
    auto it = s.notes->find(contact);
    return it == s.notes->end() ? std::vector<std::string>() : it->second;
  }
  Result<std::string> primaryEmail(const std::string& contact) {
    Snapshot& s = current();
    if (!s.emails) {
      ASSIGN_OR_RETURN(s.emails, db->primaryEmails());
    }
    auto it = s.emails->find(contact);
    // A contact without a primary address reads as empty text.
    return it == s.emails->end() ? std::string() : it->second;
  }

  // The rules name only the calls some fault rule or setting mentions, so a call that none names
  // never consults the store.
  bool hasRule(std::string_view call) const { return rules.names(call); }
  // The store the fault switch counts in: none while it holds no setting of that kind.
  Control* switchStore(std::string_view kind) { return hasRule(kind) ? ctl() : nullptr; }

  // Adds the calls answered to act_calls(call, n) in one transaction.
  void flushCounts() {
    // With no store the counts stay in memory; with nothing counted there is no transaction to
    // open.
    if (counts.empty() || !control) return;
    platform::Db& d = control->db();
    auto tx = platform::Transaction::begin(d);
    if (!tx) return;
    // Every failure below returns with counts kept, so they are tried again at the next flush.
    if (!d.exec("CREATE TABLE IF NOT EXISTS act_calls(call TEXT PRIMARY KEY, n INTEGER NOT NULL)")) return;
    // The upsert adds to an existing row: a stored 3 and 2 new calls give 5.
    auto st = d.prepare("INSERT INTO act_calls(call, n) VALUES (?, ?) ON CONFLICT(call) DO UPDATE SET n = n + excluded.n");
    if (!st) return;
    for (const auto& [call, n] : counts) {
      st->reset();
      st->bind(1, call).bind(2, n);
      if (!st->run()) return;
    }
    // counts are cleared only once the commit succeeded.
    if (tx->commit()) counts.clear();
  }

  // Empty while closed, so calls made then are journalled and fault-matched with an empty subject.
  std::string path() const { return db ? db->path() : std::string(); }
  // Open means a file is there and either a login succeeded or the file asks for none.
  bool isOpen() const { return db && (loggedIn || !needsLogin); }
};

// The calls journalled whatever the setting says: the session's own.
bool isSessionCall(std::string_view key) {
  // These three are journalled even when "journal-calls" is off, and member fixes their subject
  // before they run.
  return key == "act.Database.Login" || key == "act.Database.OpenDatabaseFile" || key == "act.Database.CloseDatabaseFile";
}

// The outcome of one member call as the server reports it through CallFailed and ErrorCode.
struct Call {
  bool failed = false;
  int16_t code = 0;
  // Returns an empty Variant so a handler can end with return call.fail(c); member then puts the
  // result type's default in its place.
  Variant fail(int16_t c) {
    failed = true;
    code = c;
    return Variant();
  }
};

using Handler = std::function<Result<Variant>(const DispatchArgs&, Call&)>;

Error typeMismatch(const std::string& what) { return com::errorOf(DISP_E_TYPEMISMATCH, what); }

// Maps a signature letter to the one VARIANT type accepted; VT_EMPTY here means no type check.
VARTYPE typeOfSignature(char c) {
  switch (c) {
    case 's': return VT_I2;
    case 'l': return VT_I4;
    case 'b': return VT_BOOL;
    case 't': return VT_BSTR;
    case 'd': return VT_DATE;
    default: return VT_EMPTY;  // 'v': any
  }
}

// What a failed call returns for its result letter; 'v', 'd', 'o' and '-' all give an empty
// VARIANT.
Variant defaultOf(char result) {
  switch (result) {
    case 's': return Variant(int16_t{0});
    case 'l': return Variant(int32_t{0});
    case 'b': return Variant(false);
    case 't': return Variant("");
    default: return Variant();
  }
}

// Used by the journal and as the Field subject: a short 37 shows as "37", a text as a C-quoted
// string whose length comes from SysStringLen, so a text with a NUL inside is shown whole.
std::string argText(const VARIANT* v) {
  if (!v) return "?";
  switch (v->vt) {
    case VT_I2: return std::to_string(v->iVal);
    case VT_I4: return std::to_string(v->lVal);
    case VT_BOOL: return v->boolVal ? "true" : "false";
    case VT_BSTR: return platform::text::quoteC(std::string_view(v->bstrVal ? v->bstrVal : "", SysStringLen(v->bstrVal)));
    case VT_DATE: return "@" + std::to_string(v->date);
    case VT_EMPTY: return "empty";
    default: return "vt" + std::to_string(v->vt);
  }
}


// Used by Lookup: "Bos" matches "boston"; an empty prefix matches any text.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::text::equalNoCase(text.substr(0, prefix.size()), prefix);
}

// A value holding a date is returned as VT_DATE and its text is ignored.
Variant valueVariant(const Value& v) { return v.date ? Variant::fromDate(*v.date) : Variant(v.text); }

// The common part of the eight objects: the member table with its type checks, faults and journal, and the
// object's own CallFailed and ErrorCode.
template <typename Derived>
class ActObject : public DispatchObject<Derived> {
 protected:
  // The dispatch name is "ACTOLE." plus the object name, the same name member puts into every call
  // key.
  ActObject(std::string name, std::shared_ptr<Session> session)
      : DispatchObject<Derived>("ACTOLE." + name), name_(std::move(name)), s_(std::move(session)) {}

  // signature: one character per positional argument, then for a put the value's ('s' short, 'l' long,
  // 'b' BOOL, 't' text, 'd' date inside a VARIANT, 'v' any VARIANT). result: the same letters, 'o' object,
  // '-' none. needsOpen: the call fails with code 1 while no database is open.
  void member(DISPID id, MemberKind kind, std::string memberName, std::string signature, char result, bool needsOpen,
              Handler handler) {
    // For a put the last signature letter is the assigned value, not a positional argument:
    // Field.put's "sv" registers one positional argument.
    const uint32_t positional = static_cast<uint32_t>(signature.size()) - (kind == MemberKind::kPut ? 1u : 0u);
    // These members name their field id as the subject, every other one the open file's path.
    const bool fieldSubject = memberName == "Field.get" || memberName == "Field.put" || memberName == "FieldFlag";
    std::string key = "act." + name_ + "." + memberName;
    // The lambda holds this, so each call runs against the object that registered it and updates
    // that object's status.
    this->dispatch_.on(id, kind, positional, [this, key, signature, result, needsOpen, fieldSubject, kind,
                                              handler = std::move(handler)](const DispatchArgs& args) -> Result<Variant> {
      // For a put, the index just past the positional arguments maps to the assigned value.
      auto argument = [&](size_t i) { return kind == MemberKind::kPut && i + 1 == signature.size() ? args.value() : args.at(i); };
      // Types are checked before anything else: a mismatch returns DISP_E_TYPEMISMATCH without
      // taking a fault, changing CallFailed or ErrorCode, counting or journalling. An absent
      // argument fails the same way, even for 'v'.
      for (size_t i = 0; i < signature.size(); ++i) {
        const VARIANT* v = argument(i);
        const VARTYPE want = typeOfSignature(signature[i]);
        if (!v || (want != VT_EMPTY && v->vt != want)) {
          return typeMismatch(key + ": argument " + std::to_string(i + 1) + " is of type " +
                              std::to_string(v ? v->vt : 0) + ", not " + std::to_string(want));
        }
      }
      // The arguments as the journal shows them, made only for a call journalled.
      auto shownArgs = [&] {
        std::string shown;
        for (size_t i = 0; i < signature.size(); ++i) shown += (i ? " " : "") + argText(argument(i));
        return shown;
      };
      // What the fault rules and the journal name the call by, also made only when used; a session call changes
      // the open file, so its subject is the file as the call found it.
      std::optional<std::string> subjectMade;
      // Computed at most once per call; for Field and FieldFlag it is the first argument as
      // argText shows it, such as "37".
      auto subject = [&]() -> const std::string& {
        if (!subjectMade) subjectMade = fieldSubject ? argText(args.at(0)) : s_->path();
        return *subjectMade;
      };
      // Open and close change the path, so their subject is fixed here: CloseDatabaseFile is
      // journalled with the file it closed, OpenDatabaseFile with the file open before it.
      if (isSessionCall(key)) (void)subject();
      Call call;
      Result<Variant> out = Variant();
      Control* ctl = s_->ctl();
      // The rules are read again when another connection changed the store, so a rule a test has
      // just added takes effect at this call.
      s_->refresh();
      std::optional<Action> fault;
      // A fault is taken only for a call the rules name; take returns nothing when no rule matches
      // this key and subject.
      if (ctl && s_->hasRule(key)) {
        auto taken = ctl->faults().take(key, subject());
        if (taken) fault = *taken;
      }
      // invoke-error returns before CallFailed, ErrorCode and the count change, so those keep the
      // previous call's values.
      if (fault && fault->name == "invoke-error") {
        if (ctl) (void)ctl->journal().add(key, subject(), shownArgs(), "invoke-error");
        return Error(static_cast<uint32_t>(E_FAIL), key + ": the server raised an error");
      }
      if (fault && fault->name == "callfailed") {
        out = defaultOf(result);
        // A callfailed rule without a number reports code 1.
        call.fail(static_cast<int16_t>(fault->number().valueOr(1)));
      } else if (fault && fault->name == "refuse") {
        out = defaultOf(result);
        call.fail(code::kRefused);
      } else if (faultSwitch().failsCall(s_->switchStore(kFaultCallRule), key)) {
        out = defaultOf(result);
        call.fail(code::kFailed);
      } else if (needsOpen && !s_->isOpen()) {
        out = defaultOf(result);
        call.fail(code::kNotOpen);
      } else {
        out = handler(args, call);
        // A handler's own error returns as is, like invoke-error, leaving status and count
        // untouched.
        if (!out) return out;
        // A handler that failed without a result gets the result type's default: a failed Count
        // reads as a long 0, not as empty.
        if (call.failed && out->type() == VT_EMPTY) out = defaultOf(result);
      }
      // Every call that gets this far sets both, so a success resets an earlier failure.
      failed_ = call.failed;
      error_ = call.code;
      ++s_->counts[key];
      // Journalled: what went wrong and the session's calls (what tests look for); every call only when the
      // setting asks for it (a row each made a run of thousands of contacts crawl).
      if (ctl && (call.failed || s_->rules.journalCalls() || isSessionCall(key))) {
        // The journal's result is "failed <code>" or the returned value as argText shows it.
        std::string r = call.failed ? "failed " + std::to_string(call.code) : argText(&out->raw());
        (void)ctl->journal().add(key, subject(), shownArgs(), r);
      }
      return out;
    });
  }

  // CallFailed and ErrorCode of this object (reading them resets nothing).
  void status(DISPID failedId, DISPID codeId) {
    // A zero id registers no CallFailed. These getters go around member, so they check no types,
    // take no faults and are neither counted nor journalled.
    if (failedId) {
      this->dispatch_.on(failedId, MemberKind::kGet, 0, [this](const DispatchArgs&) -> Result<Variant> { return Variant(failed_); });
    }
    this->dispatch_.on(codeId, MemberKind::kGet, 0, [this](const DispatchArgs&) -> Result<Variant> { return Variant(error_); });
  }

  std::string name_;
  std::shared_ptr<Session> s_;
  bool failed_ = false;
  int16_t error_ = 0;
};

// A cursor over an ordered set of unique ids, with the record being added or edited.
struct Cursor {
  // The ids in the order the view produced them; pos may equal set.size(), which is the end.
  std::vector<std::string> set;
  size_t pos = 0;
  std::string current;  // may lie outside the set after GoToUniqueId

  void first() {
    pos = 0;
    sync();
  }
  void next() {
    // Stops at the end: MoveNext there keeps AtEnd true and current empty.
    if (pos < set.size()) ++pos;
    sync();
  }
  bool atEnd() const { return pos >= set.size(); }
  // Keeps current in step with pos; at the end current is empty, which the handlers read as
  // nothing current.
  void sync() { current = pos < set.size() ? set[pos] : std::string(); }
  void replace(std::vector<std::string> ids) {
    set = std::move(ids);
    first();
  }
  // An id in the set moves pos to it; one outside the set leaves pos where it was, so MoveNext
  // continues from the old position.
  void go(const std::string& uid) {
    auto it = std::find(set.begin(), set.end(), uid);
    if (it != set.end()) pos = static_cast<size_t>(it - set.begin());
    current = uid;
  }
  // Removing an id before pos shifts pos back so the same record stays current; removing the one
  // at pos makes the next current: [a, b, c] at b, erase b, gives [a, c] at c.
  void erase(const std::string& uid) {
    auto it = std::find(set.begin(), set.end(), uid);
    if (it != set.end()) {
      if (static_cast<size_t>(it - set.begin()) < pos) --pos;
      set.erase(it);
    }
    sync();
  }
};

// The record between Add or Edit and Commit: isNew with an empty uid for an add; fields holds only
// the fields put since.
struct Pending {
  bool isNew = true;
  std::string uid;
  Fields fields;
};

// Accepts a text, a short or a long, so putting the long 5 stores "5"; an empty VARIANT stores an
// empty text; any other type is a mismatch.
Result<std::string> putText(const DispatchArgs& args, const std::string& key) {
  const VARIANT* v = args.value();
  if (v->vt == VT_EMPTY) return std::string();
  if (v->vt != VT_BSTR && v->vt != VT_I2 && v->vt != VT_I4) return typeMismatch(key + ": a text, not type " + std::to_string(v->vt));
  ASSIGN_OR_RETURN(Variant t, args.putValue());
  return t.toString();
}

// ---- the record views ---------------------------------------------------------------------------------

class RecordView {
 protected:
  // The set is read once here; a view obtained before a file was opened, or whose read failed,
  // starts empty until a call such as Lookup fills it.
  RecordView(Kind kind, std::shared_ptr<Session> s) : kind_(kind), rs_(std::move(s)) {
    if (rs_->db) cursor_.set = rs_->db->all(kind_).valueOr({});
    cursor_.sync();
  }

  ActDb& db() { return *rs_->db; }

  // Lookup(field, value, mode): mode 1 searches every record, mode 3 the current set; a case-insensitive
  // prefix of the field's text, an empty value matching everything.
  Result<Variant> lookup(int16_t fieldId, const std::string& value, int16_t mode, Call& call) {
    // Any mode but 1 or 3 is a bad argument and leaves the cursor as it was.
    if (mode != 1 && mode != 3) return call.fail(code::kBadArgument);
    std::vector<std::string> hits;
    // The unique id and the contact's derived e-mail are not stored fields, so the database's
    // prefix search cannot serve them.
    const bool stored = fieldId != field::kUniqueId && fieldId != field::kContactEmail;
    // Only a search of every record with a value on a stored field goes to withPrefix; the other
    // cases filter a list here.
    if (mode == 1 && !value.empty() && stored) {
      ASSIGN_OR_RETURN(hits, db().withPrefix(kind_, fieldId, value));
    } else {
      std::vector<std::string> base;
      if (mode == 1) {
        ASSIGN_OR_RETURN(base, db().all(kind_));
      } else {
        // Mode 3 narrows the current set: after a mode 1 lookup of "Bos" on City, a mode 3 lookup
        // of "021" on Zip keeps only those Boston records.
        base = cursor_.set;
      }
      if (value.empty()) {
        hits = std::move(base);  // an empty value matches every record
      } else {
        for (const auto& uid : base) {
          // One field read per record, so a filter over a large set costs a read each.
          ASSIGN_OR_RETURN(Value v, db().field(uid, fieldId));
          if (startsWithNoCase(v.text, value)) hits.push_back(uid);
        }
      }
    }
    // The set is replaced even when empty, so a lookup that finds nothing leaves the view at its
    // end with code 3.
    cursor_.replace(std::move(hits));
    if (cursor_.set.empty()) call.fail(code::kNothing);
    return Variant();
  }

  Result<Variant> getField(int16_t id, Call& call) {
    // While a record is being added or edited its put fields come first; a new record reads every
    // other field as empty, an edited one falls back to its stored fields.
    if (pending_) {
      auto it = pending_->fields.find(id);
      if (it != pending_->fields.end()) return valueVariant(it->second);
      if (pending_->isNew) return Variant(id == field::kUniqueId ? std::string() : std::string());
    }
    if (cursor_.current.empty()) return call.fail(code::kNothing);
    // The unique id comes from the cursor without a read.
    if (id == field::kUniqueId) return valueVariant(Value{cursor_.current, std::nullopt});
    if (id == field::kContactEmail) {
      ASSIGN_OR_RETURN(auto kind, rs_->kindOf(cursor_.current));
      // Only a contact's e-mail field is derived, from the session's map of primary addresses; any
      // other kind reads the field as stored.
      if (kind == Kind::kContact) {
        ASSIGN_OR_RETURN(std::string text, rs_->primaryEmail(cursor_.current));
        return valueVariant(Value{text, std::nullopt});
      }
    }
    // Fields read are kept while neither this server nor another connection changes the file: a record's
    // fields are read one call each, and a walk over the set reads them for the records ahead in one query.
    if (!rs_->unchangedSince(cachedSeen_)) cached_.clear();
    auto record = cached_.find(cursor_.current);
    if (record == cached_.end()) {
      RETURN_IF_ERROR(readAhead());
      record = cached_.find(cursor_.current);
      // A record the read did not return, such as one deleted meanwhile, reads every field as
      // empty.
      if (record == cached_.end()) return valueVariant(Value{});
    }
    auto it = record->second.find(id);
    return valueVariant(it == record->second.end() ? Value{} : it->second);
  }

  // Reads the fields of the current record and, when it is the set's record at the cursor, of those after it.
  Result<void> readAhead() {
    // The cache is emptied whole once it holds four batches, which bounds it at four batches plus
    // one read.
    if (cached_.size() >= 4 * ActDb::kFieldsBatch) cached_.clear();
    std::vector<std::string> ids;
    // When the current record is the one at the cursor, up to kFieldsBatch uncached records from
    // there on are read in one query, so a MoveNext walk reads once per batch; a record reached by
    // GoToUniqueId off the set is read alone.
    if (cursor_.pos < cursor_.set.size() && cursor_.set[cursor_.pos] == cursor_.current) {
      for (size_t i = cursor_.pos; i < cursor_.set.size() && ids.size() < ActDb::kFieldsBatch; ++i) {
        if (!cached_.count(cursor_.set[i])) ids.push_back(cursor_.set[i]);
      }
    } else {
      ids.push_back(cursor_.current);
    }
    ASSIGN_OR_RETURN(auto read, db().fieldsOf(ids));
    // merge keeps entries already cached and takes only the ids new to the cache.
    cached_.merge(read);
    return platform::success();
  }

  Result<Variant> goTo(const std::string& uid, Call& call) {
    // Asks the file directly; an unknown id or a record of another kind reports code 3 and leaves
    // the cursor as it was.
    ASSIGN_OR_RETURN(auto kind, db().kindOf(uid));
    if (kind != kind_) return call.fail(code::kNothing);
    cursor_.go(uid);
    return Variant();
  }

  Result<Variant> beginEdit(Call& call) {
    // An edit starts from the current record with no fields put; only the fields put, plus the
    // edit stamp, are later passed to update.
    if (cursor_.current.empty()) return call.fail(code::kNothing);
    pending_ = Pending{false, cursor_.current, {}};
    return Variant();
  }

  // Stores the pending record with a fresh edit stamp; the stored record becomes current.
  Result<std::string> store() {
    // Every store sets a fresh edit stamp, a field the Field puts ignore.
    pending_->fields[field::kEditStamp] = Value{"", localNow()};
    std::string uid = pending_->uid;
    if (pending_->isNew) {
      ASSIGN_OR_RETURN(uid, db().insert(kind_, pending_->fields));
    } else {
      // On an error pending_ is kept, so the client can put more fields and commit again.
      RETURN_IF_ERROR(db().update(uid, pending_->fields));
    }
    pending_.reset();
    // The stored record becomes current without moving pos: a new contact is not added to the set,
    // and MoveNext goes on from the old position.
    cursor_.current = uid;
    return uid;
  }

  Kind kind_;
  std::shared_ptr<Session> rs_;
  Cursor cursor_;
  std::optional<Pending> pending_;
  Session::Seen cachedSeen_;
  std::map<std::string, Fields> cached_;  // by record id
};

template <typename Derived>
class View : public ActObject<Derived>, protected RecordView {
 protected:
  // Both bases get the same session: ActObject for the dispatch table and status, RecordView for
  // the cursor and fields.
  View(std::string name, Kind kind, std::shared_ptr<Session> s) : ActObject<Derived>(name, s), RecordView(kind, s) {}

  void cursorMembers(bool withCount) {
    // Every view's CallFailed is 202 and its ErrorCode 203.
    this->status(202, 203);
    // Count is the size of the current set, not of the file.
    if (withCount) this->member(207, MemberKind::kGet, "Count", "", 'l', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      return Variant(static_cast<int32_t>(cursor_.set.size()));
    });
    this->member(209, MemberKind::kGet, "AtEnd", "", 'b', true, [this](const DispatchArgs&, Call&) -> Result<Variant> { return Variant(cursor_.atEnd()); });
    this->member(212, MemberKind::kMethod, "MoveFirst", "", '-', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      cursor_.first();
      return Variant();
    });
    this->member(215, MemberKind::kMethod, "MoveNext", "", '-', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      cursor_.next();
      return Variant();
    });
  }
  void lookupMember() {
    // "sts": the field id as a short, the value as a text, the mode as a short; member has matched
    // those types before these dereferences.
    this->member(218, MemberKind::kMethod, "Lookup", "sts", '-', true, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      return lookup(*a.i2(0), *a.str(1), *a.i2(2), call);
    });
  }
  void fieldMembers(DISPID id, std::function<Result<Variant>(int16_t, const DispatchArgs&, Call&)> put) {
    // Get and put share one DISPID and differ by kind; their call keys "Field.get" and "Field.put"
    // let a fault name either, with the field id as subject.
    this->member(id, MemberKind::kGet, "Field.get", "s", 'v', true, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      return getField(*a.i2(0), call);
    });
    this->member(id, MemberKind::kPut, "Field.put", "sv", '-', true, [put = std::move(put)](const DispatchArgs& a, Call& call) -> Result<Variant> {
      return put(*a.i2(0), a, call);
    });
  }
};

// ---- contacts ---------------------------------------------------------------------------------------------

class ContactView final : public View<ContactView> {
 public:
  explicit ContactView(std::shared_ptr<Session> s) : View("Contacts", Kind::kContact, std::move(s)) {
    cursorMembers(true);
    lookupMember();
    // QueryText only keeps the text; it is parsed at RunQuery, so a bad query is reported there.
    member(211, MemberKind::kPut, "QueryText", "t", '-', true, [this](const DispatchArgs& a, Call&) -> Result<Variant> {
      ASSIGN_OR_RETURN(query_, putText(a, "act.Contacts.QueryText"));
      return Variant();
    });
    member(220, MemberKind::kMethod, "RunQuery", "", '-', true, [this](const DispatchArgs&, Call& call) { return runQuery(call); });
    member(217, MemberKind::kMethod, "GoToUniqueId", "t", '-', true, [this](const DispatchArgs& a, Call& call) { return goTo(*a.str(0), call); });
    member(303, MemberKind::kMethod, "AddContact", "", '-', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      // A new pending record replaces, and so drops, any record still being added or edited.
      pending_ = Pending{};
      return Variant();
    });
    member(304, MemberKind::kMethod, "DeleteContact", "", '-', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      if (cursor_.current.empty()) return call.fail(code::kNothing);
      const std::string uid = cursor_.current;
      // The next record in the set becomes current, or the end when the removed one was last.
      RETURN_IF_ERROR(db().remove(uid));
      cursor_.erase(uid);
      return Variant();
    });
    member(305, MemberKind::kMethod, "EditContact", "", '-', true, [this](const DispatchArgs&, Call& call) { return beginEdit(call); });
    member(307, MemberKind::kMethod, "CommitContact", "", 't', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      if (!pending_) return call.fail(code::kNotEditing);
      ASSIGN_OR_RETURN(std::string uid, store());
      return Variant(uid);
    });
    fieldMembers(308, [this](int16_t id, const DispatchArgs& a, Call& call) -> Result<Variant> {
      ASSIGN_OR_RETURN(std::string text, putText(a, "act.Contacts.Field.put"));
      // The value's type is checked before the edit, so a mistyped put fails with a mismatch even
      // when nothing is being edited.
      if (!pending_) return call.fail(code::kNotEditing);
      if (id <= 0) return call.fail(code::kBadArgument);
      // The unique id, the edit stamp and the derived e-mail field are the server's own.
      if (id == field::kUniqueId || id == field::kEditStamp || id == field::kContactEmail) return Variant();
      pending_->fields[id] = Value{text, std::nullopt};
      return Variant();
    });
  }

 private:
  // Reads every contact's fields, one read per contact, and tests them against the parsed query; a
  // bad query reports code 2 and leaves the cursor alone.
  Result<Variant> runQuery(Call& call) {
    auto q = parseQuery(query_);
    if (!q) return call.fail(code::kBadArgument);
    ASSIGN_OR_RETURN(auto ids, db().all(Kind::kContact));
    std::vector<std::string> hits;
    for (const auto& uid : ids) {
      ASSIGN_OR_RETURN(Fields f, db().fields(uid));
      std::string email;
      // The primary address is read only when some condition names the derived e-mail field.
      if (q->nodes.size() && std::any_of(q->nodes.begin(), q->nodes.end(), [](const QueryNode& n) {
            return n.kind == QueryNode::Kind::kCond && n.cond.fieldId == field::kContactEmail;
          })) {
        ASSIGN_OR_RETURN(email, db().primaryEmail(uid));
      }
      const bool hit = q->matches([&](int16_t id) -> std::string {
        if (id == field::kContactEmail) return email;
        auto it = f.find(id);
        std::string text = it == f.end() ? std::string() : it->second.text;
        // The server shows the public/private flag by its word.
        if (id == 5) return text.rfind('2', 0) == 0 ? "Private" : "Public";
        return text;
      });
      if (hit) hits.push_back(uid);
    }
    // Unlike Lookup, an empty result is no failure; the view simply stands at its end.
    cursor_.replace(std::move(hits));
    return Variant();
  }

  std::string query_;
};

// ---- activities -----------------------------------------------------------------------------------------

class ExceptionList final : public ActObject<ExceptionList> {
 public:
  // The list is bound to the activity current when Exceptions was read; later moves of the view's
  // cursor do not change it.
  ExceptionList(std::shared_ptr<Session> s, std::string uid) : ActObject("Exceptions", std::move(s)), uid_(std::move(uid)) {
    status(901, 902);
    member(903, MemberKind::kMethod, "RemoveAll", "", '-', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      RETURN_IF_ERROR(s_->db->setExceptions(uid_, {}));
      return Variant();
    });
    member(905, MemberKind::kMethod, "Add", "d", '-', true, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      const DATE d = *a.date(0);
      // A date partsFromDate cannot split is a bad argument, and nothing is stored.
      if (!platform::automation::partsFromDate(d)) return call.fail(code::kBadArgument);
      // The whole list is read, extended by the new date and written back in one call.
      ASSIGN_OR_RETURN(auto all, s_->db->exceptions(uid_));
      all.push_back(d);
      RETURN_IF_ERROR(s_->db->setExceptions(uid_, all));
      return Variant();
    });
    member(907, MemberKind::kGet, "Count", "", 's', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      ASSIGN_OR_RETURN(auto all, s_->db->exceptions(uid_));
      // Clamped to the largest short: a list of 40000 dates reads as 32767.
      return Variant(static_cast<int16_t>(std::min<size_t>(all.size(), 32767)));
    });
    member(908, MemberKind::kMethod, "Item", "s", 'v', true, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      const int16_t i = *a.i2(0);
      ASSIGN_OR_RETURN(auto all, s_->db->exceptions(uid_));
      // Item counts from 1: Item(1) is the first date, Item(0) a bad argument.
      if (i < 1 || static_cast<size_t>(i) > all.size()) return call.fail(code::kBadArgument);
      return Variant::fromDate(all[static_cast<size_t>(i - 1)]);
    });
  }

 private:
  std::string uid_;
};

class ActivityView final : public View<ActivityView> {
 public:
  explicit ActivityView(std::shared_ptr<Session> s) : View("Activities", Kind::kActivity, std::move(s)) {
    // The set is rebuilt by refresh with the type filter and order instead of the base's plain
    // read of every activity.
    refresh();
    cursorMembers(true);
    member(217, MemberKind::kMethod, "GoToUniqueId", "t", '-', true, [this](const DispatchArgs& a, Call& call) { return goTo(*a.str(0), call); });
    member(403, MemberKind::kPut, "ScheduledWith", "t", '-', true, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      ASSIGN_OR_RETURN(std::string uid, putText(a, "act.Activities.ScheduledWith"));
      // ScheduledWith writes straight to the current record, not into a pending edit.
      return setOnCurrent(call, {{field::kScheduledWith, Value{uid, std::nullopt}}});
    });
    member(404, MemberKind::kMethod, "AddActivity", "", '-', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      pending_ = Pending{};
      return Variant();
    });
    member(405, MemberKind::kMethod, "DeleteActivity", "", '-', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      if (cursor_.current.empty()) return call.fail(code::kNothing);
      const std::string uid = cursor_.current;
      RETURN_IF_ERROR(db().remove(uid));
      cursor_.erase(uid);
      return Variant();
    });
    member(406, MemberKind::kMethod, "EditActivity", "", '-', true, [this](const DispatchArgs&, Call& call) { return beginEdit(call); });
    member(408, MemberKind::kMethod, "CommitActivity", "", 't', true, [this](const DispatchArgs&, Call& call) { return commit(call); });
    fieldMembers(409, [this](int16_t id, const DispatchArgs& a, Call& call) { return putField(id, a, call); });
    member(410, MemberKind::kMethod, "Clear", "", 'b', true, [this](const DispatchArgs&, Call& call) { return setFlag(call, field::kCleared, true); });
    member(411, MemberKind::kMethod, "Unclear", "", 'b', true, [this](const DispatchArgs&, Call& call) { return setFlag(call, field::kCleared, false); });
    member(412, MemberKind::kMethod, "IsCleared", "", 'b', true, [this](const DispatchArgs&, Call& call) { return flag(call, field::kCleared); });
    member(413, MemberKind::kMethod, "IsRecurring", "", 'b', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      if (cursor_.current.empty()) return call.fail(code::kNothing);
      ASSIGN_OR_RETURN(auto r, db().recurrence(cursor_.current));
      return Variant(r.has_value());
    });
    member(415, MemberKind::kMethod, "IsTimeless", "", 'b', true, [this](const DispatchArgs&, Call& call) { return flag(call, field::kTimeless); });
    member(416, MemberKind::kMethod, "HasAlarm", "", 'b', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      if (cursor_.current.empty()) return call.fail(code::kNothing);
      ASSIGN_OR_RETURN(Value v, db().field(cursor_.current, field::kAlarmStatus));
      // An alarm status that is not a number reads as 0, no alarm.
      return Variant(platform::text::parseInteger(v.text, INT32_MIN, INT32_MAX).value_or(0) != 0);
    });
    member(417, MemberKind::kMethod, "SetTimeless", "b", '-', true, [this](const DispatchArgs& a, Call& call) {
      // Stored as "1" or "0", the texts flag compares against.
      return setOnCurrent(call, {{field::kTimeless, Value{*a.boolean(0) ? "1" : "0", std::nullopt}}});
    });
    member(420, MemberKind::kGet, "RecurrenceKind", "", 's', true, [this](const DispatchArgs&, Call& call) {
      return recurrencePart(call, [](const Recurrence& r) { return Variant(r.kind); }, Variant(int16_t{0}));
    });
    member(423, MemberKind::kMethod, "HideType", "s", '-', true, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      const int16_t t = *a.i2(0);
      if (t < 0 || t > 2) return call.fail(code::kBadArgument);
      // Hiding a type already hidden reports code 3, yet the view is rebuilt all the same.
      if (!hidden_.insert(t).second) call.fail(code::kNothing);
      refresh();
      return Variant();
    });
    member(424, MemberKind::kMethod, "ShowAllTypes", "", '-', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      hidden_.clear();
      refresh();
      return Variant();
    });
    member(431, MemberKind::kMethod, "CalendarView", "", '-', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      // Nothing here turns byStart_ off again, so the order by start lasts for this object.
      byStart_ = true;
      refresh();
      return Variant();
    });
    member(439, MemberKind::kMethod, "SetDailyRecurrence", "ld", '-', true, [this](const DispatchArgs& a, Call& call) {
      // The kinds are 1 for daily, 2 for weekly and 4 for monthly; parts a kind does not use are
      // 0.
      return setRecurrence(call, Recurrence{1, *a.i4(0), 0, 0, *a.date(1)});
    });
    member(440, MemberKind::kMethod, "SetWeeklyRecurrence", "lld", '-', true, [this](const DispatchArgs& a, Call& call) {
      return setRecurrence(call, Recurrence{2, *a.i4(0), *a.i4(1), 0, *a.date(2)});
    });
    member(441, MemberKind::kMethod, "SetMonthlyRecurrence", "llld", '-', true, [this](const DispatchArgs& a, Call& call) {
      return setRecurrence(call, Recurrence{4, *a.i4(0), *a.i4(1), *a.i4(2), *a.date(3)});
    });
    member(443, MemberKind::kMethod, "RecurrenceWeeks", "", 'l', true, [this](const DispatchArgs&, Call& call) {
      return recurrencePart(call, [](const Recurrence& r) { return Variant(r.weeks); }, Variant(int32_t{0}));
    });
    member(444, MemberKind::kMethod, "RecurrenceDays", "", 'l', true, [this](const DispatchArgs&, Call& call) {
      return recurrencePart(call, [](const Recurrence& r) { return Variant(r.days); }, Variant(int32_t{0}));
    });
    member(445, MemberKind::kMethod, "RecurrenceFrequency", "", 's', true, [this](const DispatchArgs&, Call& call) {
      return recurrencePart(call, [](const Recurrence& r) { return Variant(static_cast<int16_t>(r.frequency)); }, Variant(int16_t{0}));
    });
    member(446, MemberKind::kMethod, "RecurrenceEnd", "", 'v', true, [this](const DispatchArgs&, Call& call) {
      return recurrencePart(call, [](const Recurrence& r) { return Variant::fromDate(r.end); }, Variant());
    });
    member(449, MemberKind::kGet, "Exceptions", "", 'o', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      if (cursor_.current.empty()) return call.fail(code::kNothing);
      auto list = ExceptionList::make(s_, cursor_.current);
      // Each read makes a new list object.
      return Variant(static_cast<IDispatch*>(list.get()));
    });
  }

 private:
  // The visible activities: those of a type not hidden, in the order added or, after CalendarView, by start.
  // Every activity's type and start are read in one query and kept while neither this server nor another
  // connection changes the file: a client choosing what it shows (ShowAllTypes, HideType twice, CalendarView)
  // sets the view four times over an unchanged file.
  void refresh() {
    std::vector<std::pair<double, std::string>> rows;
    if (rs_->db) {
      // The heads are read again when the file changed since the last refresh or another file is
      // open; otherwise the filter and order are applied to the kept list.
      if (!rs_->unchangedSince(headsSeen_) || headsPath_ != db().path()) {
        heads_.clear();
        headsPath_ = db().path();
        auto read = db().activityHeads();
        if (read) {
          heads_ = std::move(*read);
        } else {
          // A failed read leaves no heads, so an empty view, and marks the file unseen so the next
          // refresh reads it again.
          headsSeen_ = {};  // read again at the next refresh
        }
      }
      for (const auto& h : heads_) {
        // A type outside 0 to 2, or not a number, cannot be hidden and always stays visible.
        auto type = platform::text::parseInteger(h.type, 0, 2);
        if (type && hidden_.count(static_cast<int>(*type))) continue;
        // Without CalendarView every key is 0, so the stable sort keeps the file's order; with it
        // an activity without a start sorts as 0, before any dated one.
        rows.emplace_back(byStart_ ? h.start.value_or(0) : 0.0, h.uid);
      }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ids;
    for (auto& r : rows) ids.push_back(std::move(r.second));
    cursor_.replace(std::move(ids));
  }

  Result<Variant> putField(int16_t id, const DispatchArgs& a, Call& call) {
    if (!pending_) return call.fail(code::kNotEditing);
    if (id <= 0) return call.fail(code::kBadArgument);
    if (id == field::kUniqueId || id == field::kEditStamp) return Variant();
    // Start and end take only a VT_DATE, never a text, and only a date partsFromDate accepts.
    if (id == field::kStart || id == field::kEnd) {
      const VARIANT* v = a.value();
      if (v->vt != VT_DATE) return typeMismatch("act.Activities.Field.put: field " + std::to_string(id) + " takes a date");
      if (!platform::automation::partsFromDate(v->date)) return call.fail(code::kBadArgument);
      pending_->fields[id] = Value{"", v->date};
      return Variant();
    }
    ASSIGN_OR_RETURN(std::string text, putText(a, "act.Activities.Field.put"));
    // The activity type must be the text "0", "1" or "2"; a short 1 converts to "1" and is
    // accepted.
    if (id == field::kActivityType && text != "0" && text != "1" && text != "2") return call.fail(code::kBadArgument);
    pending_->fields[id] = Value{text, std::nullopt};
    return Variant();
  }

  Result<Variant> commit(Call& call) {
    if (!pending_) return call.fail(code::kNotEditing);
    if (pending_->isNew) {
      auto& f = pending_->fields;
      // A new activity needs a type and a start; an end not put defaults to the start.
      if (!f.count(field::kActivityType) || !f.count(field::kStart)) return call.fail(code::kBadArgument);
      if (!f.count(field::kEnd)) f[field::kEnd] = f[field::kStart];
    }
    const bool isNew = pending_->isNew;
    ASSIGN_OR_RETURN(std::string uid, store());
    if (isNew) {
      // The stored type decides whether the new activity is visible; a record that cannot be read
      // gives no type and is shown.
      Fields f = db().fields(uid).valueOr({});
      auto type = platform::text::parseInteger(f[field::kActivityType].text, 0, 2);
      // The new activity goes at the end of the set whatever the order, and an edited one is not
      // moved.
      if (!type || !hidden_.count(static_cast<int>(*type))) cursor_.set.push_back(uid);
    }
    // go makes the committed activity current; a hidden one is current while outside the set.
    cursor_.go(uid);
    return Variant(uid);
  }

  Result<Variant> setOnCurrent(Call& call, const Fields& fields) {
    if (cursor_.current.empty()) return call.fail(code::kNothing);
    RETURN_IF_ERROR(db().update(cursor_.current, fields));
    return Variant();
  }
  Result<Variant> setFlag(Call& call, int16_t id, bool on) {
    // Only the outcome matters here, not the Variant setOnCurrent returns.
    ASSIGN_OR_RETURN(Variant r, setOnCurrent(call, {{id, Value{on ? "1" : "0", std::nullopt}}}));
    (void)r;
    // true on success; false, with code 3, when no activity is current.
    return Variant(!call.failed);
  }
  Result<Variant> flag(Call& call, int16_t id) {
    if (cursor_.current.empty()) return call.fail(code::kNothing);
    ASSIGN_OR_RETURN(Value v, db().field(cursor_.current, id));
    // Only the text "1" counts as set; an empty or any other text reads as false.
    return Variant(v.text == "1");
  }
  Result<Variant> setRecurrence(Call& call, const Recurrence& r) {
    if (cursor_.current.empty()) return call.fail(code::kNothing);
    // A recurrence IsValidRecurrence refuses is code 2 and nothing is written.
    if (!IsValidRecurrence(r)) return call.fail(code::kBadArgument);
    RETURN_IF_ERROR(db().setRecurrence(cursor_.current, r));
    return Variant();
  }
  Result<Variant> recurrencePart(Call& call, const std::function<Variant(const Recurrence&)>& part, Variant none) {
    if (cursor_.current.empty()) return call.fail(code::kNothing);
    ASSIGN_OR_RETURN(auto r, db().recurrence(cursor_.current));
    if (!r) {
      // An activity without recurrence reports code 3 along with the part's default.
      call.fail(code::kNothing);
      return none;
    }
    return part(*r);
  }

  std::set<int> hidden_;
  bool byStart_ = false;
  std::vector<ActDb::ActivityHead> heads_;  // of the file at headsPath_ as headsSeen_ saw it
  std::string headsPath_;
  Session::Seen headsSeen_;
};

// ---- e-mail addresses ---------------------------------------------------------------------------------

class EmailView final : public View<EmailView> {
 public:
  explicit EmailView(std::shared_ptr<Session> s) : View("EmailAddresses", Kind::kEmail, std::move(s)) {
    cursorMembers(true);
    lookupMember();
    member(803, MemberKind::kMethod, "AddEmail", "", '-', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      pending_ = Pending{};
      return Variant();
    });
    member(805, MemberKind::kMethod, "EditEmail", "", '-', true, [this](const DispatchArgs&, Call& call) { return beginEdit(call); });
    member(807, MemberKind::kMethod, "CommitEmail", "", 't', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      if (!pending_) return call.fail(code::kNotEditing);
      // The address belongs to its contact, which must exist; one primary address per contact.
      Fields merged = pending_->isNew ? Fields{} : db().fields(pending_->uid).valueOr({});
      for (const auto& [id, v] : pending_->fields) merged[id] = v;
      const std::string contact = merged[field::kEmailContact].text;
      ASSIGN_OR_RETURN(auto kind, db().kindOf(contact));
      // The address's contact must be a stored contact; a missing or empty contact id is code 2
      // and nothing is stored.
      if (kind != Kind::kContact) return call.fail(code::kBadArgument);
      ASSIGN_OR_RETURN(std::string uid, store());
      // Making one address primary sets every other address of the same contact to "0", each in
      // its own update after the store.
      if (merged[field::kEmailPrimary].text == "1") {
        ASSIGN_OR_RETURN(auto others, db().withField(Kind::kEmail, field::kEmailContact, contact));
        for (const auto& other : others) {
          if (other != uid) RETURN_IF_ERROR(db().update(other, {{field::kEmailPrimary, Value{"0", std::nullopt}}}));
        }
      }
      return Variant(uid);
    });
    fieldMembers(808, [this](int16_t id, const DispatchArgs& a, Call& call) -> Result<Variant> {
      // Unlike contacts, the contact link and the primary flag are ordinary fields here; only the
      // unique id and edit stamp are ignored.
      ASSIGN_OR_RETURN(std::string text, putText(a, "act.EmailAddresses.Field.put"));
      if (!pending_) return call.fail(code::kNotEditing);
      if (id <= 0) return call.fail(code::kBadArgument);
      if (id == field::kUniqueId || id == field::kEditStamp) return Variant();
      pending_->fields[id] = Value{text, std::nullopt};
      return Variant();
    });
  }
};

// ---- notes ------------------------------------------------------------------------------------------------

class FieldInfo final : public ActObject<FieldInfo> {
 public:
  explicit FieldInfo(std::shared_ptr<Session> s) : ActObject("FieldInfo", std::move(s)) {
    // The one note field the notes can be ordered by is the user time.
    member(1019, MemberKind::kGet, "FieldFlag", "s", 'b', false, [](const DispatchArgs& a, Call&) -> Result<Variant> {
      // FieldFlag answers without an open database and is true only for the note user time.
      return Variant(*a.i2(0) == field::kNoteUserTime);
    });
  }
};

class NoteView final : public View<NoteView> {
 public:
  explicit NoteView(std::shared_ptr<Session> s) : View("NotesHistory", Kind::kNote, std::move(s)) {
    // The notes show nothing until SelectContact picks a contact, whatever the file holds.
    cursor_.replace({});
    cursorMembers(false);
    member(205, MemberKind::kGet, "FieldInfo", "", 'o', false, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      auto info = FieldInfo::make(s_);
      return Variant(static_cast<IDispatch*>(info.get()));
    });
    member(219, MemberKind::kMethod, "OrderBy", "ssssss", '-', true, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      const int16_t by = *a.i2(0);
      // Only the first of the six shorts is read; it may be 0, the order kept, or the user time
      // field.
      if (by != 0 && by != field::kNoteUserTime) return call.fail(code::kBadArgument);
      byTime_ = by == field::kNoteUserTime;
      // With a contact selected the set is rebuilt at once in the new order.
      if (!contact_.empty()) RETURN_IF_ERROR(select());
      return Variant();
    });
    member(703, MemberKind::kMethod, "AddNote", "", '-', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      pending_ = Pending{};
      return Variant();
    });
    member(704, MemberKind::kMethod, "DeleteNote", "", '-', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      // The note after the deleted one becomes current.
      if (cursor_.atEnd()) return call.fail(code::kNothing);
      const std::string uid = cursor_.current;
      RETURN_IF_ERROR(db().remove(uid));
      cursor_.erase(uid);
      return Variant();
    });
    member(707, MemberKind::kMethod, "CommitNote", "", 't', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      if (!pending_) return call.fail(code::kNotEditing);
      auto& f = pending_->fields;
      // The note's contact must exist as a contact; otherwise code 2 and nothing is stored.
      ASSIGN_OR_RETURN(auto kind, db().kindOf(f[field::kNoteContact].text));
      if (kind != Kind::kContact) return call.fail(code::kBadArgument);
      // A note put without a user time gets the current local time.
      if (!f[field::kNoteUserTime].date) f[field::kNoteUserTime] = Value{"", localNow()};
      const std::string owner = f[field::kNoteContact].text;
      ASSIGN_OR_RETURN(std::string uid, store());
      // The session's note map sees this write through its Seen and is read again, so the new note
      // appears in the selection.
      if (owner == contact_) RETURN_IF_ERROR(select());
      return Variant(uid);
    });
    fieldMembers(708, [this](int16_t id, const DispatchArgs& a, Call& call) -> Result<Variant> {
      if (!pending_) return call.fail(code::kNotEditing);
      if (id <= 0) return call.fail(code::kBadArgument);
      if (id == field::kUniqueId || id == field::kEditStamp) return Variant();
      if (id == field::kNoteUserTime) {
        const VARIANT* v = a.value();
        // The user time takes only a VT_DATE that partsFromDate accepts.
        if (v->vt != VT_DATE) return typeMismatch("act.NotesHistory.Field.put: field 27 takes a date");
        if (!platform::automation::partsFromDate(v->date)) return call.fail(code::kBadArgument);
        pending_->fields[id] = Value{"", v->date};
        return Variant();
      }
      ASSIGN_OR_RETURN(std::string text, putText(a, "act.NotesHistory.Field.put"));
      pending_->fields[id] = Value{text, std::nullopt};
      return Variant();
    });
    // Both accept the call and change nothing; they still pass the faults, counts and journal like
    // any member.
    member(711, MemberKind::kMethod, "ResetNotes", "", '-', true, [](const DispatchArgs&, Call&) -> Result<Variant> { return Variant(); });
    member(713, MemberKind::kMethod, "LoadNotes", "", '-', true, [](const DispatchArgs&, Call&) -> Result<Variant> { return Variant(); });
    member(715, MemberKind::kMethod, "SelectContact", "t", '-', true, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      const std::string uid = *a.str(0);
      // Asked through the session's kind cache, so a walk selecting many contacts reads every kind
      // once instead of one query per contact.
      ASSIGN_OR_RETURN(auto kind, s_->kindOf(uid));
      // Selecting anything but a contact clears the selection and reports code 3.
      if (kind != Kind::kContact) {
        contact_.clear();
        cursor_.replace({});
        return call.fail(code::kNothing);
      }
      contact_ = uid;
      RETURN_IF_ERROR(select());
      return Variant();
    });
    member(716, MemberKind::kMethod, "EndSelection", "", '-', true, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      // Ending with nothing selected reports code 3.
      if (contact_.empty()) return call.fail(code::kNothing);
      contact_.clear();
      cursor_.replace({});
      return Variant();
    });
  }

 private:
  Result<void> select() {
    // The note ids come from the session's map in its order; by time they are stable-sorted on the
    // user time, one field read per note, an undated note counting as 0 before all others.
    ASSIGN_OR_RETURN(auto ids, s_->notesOf(contact_));
    if (byTime_) {
      std::vector<std::pair<double, std::string>> rows;
      for (auto& id : ids) {
        ASSIGN_OR_RETURN(Value t, db().field(id, field::kNoteUserTime));
        rows.emplace_back(t.date.value_or(0), std::move(id));
      }
      std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      ids.clear();
      for (auto& r : rows) ids.push_back(std::move(r.second));
    }
    cursor_.replace(std::move(ids));
    return platform::success();
  }

  std::string contact_;
  bool byTime_ = false;
};

// ---- users ------------------------------------------------------------------------------------------------

class UserList final : public ActObject<UserList> {
 public:
  explicit UserList(std::shared_ptr<Session> s) : ActObject("Users", std::move(s)) {
    // Users has no CallFailed, only ErrorCode at 1303.
    status(0, 1303);
    member(1301, MemberKind::kGet, "Count", "", 's', true, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      ASSIGN_OR_RETURN(auto users, s_->db->users());
      // Clamped to the largest short, like the other counts.
      return Variant(static_cast<int16_t>(std::min<size_t>(users.size(), 32767)));
    });
    member(1306, MemberKind::kGet, "UserAt", "s", 't', true, [this](const DispatchArgs& a, Call& call) {
      return user(*a.i2(0), call, [](const User& u) { return u.name; });
    });
    member(1309, MemberKind::kGet, "UserRecordId", "s", 't', true, [this](const DispatchArgs& a, Call& call) {
      return user(*a.i2(0), call, [](const User& u) { return u.recordId; });
    });
  }

 private:
  Result<Variant> user(int16_t index, Call& call, const std::function<std::string(const User&)>& part) {
    ASSIGN_OR_RETURN(auto users, s_->db->users());
    // The index counts from 1; 0 or anything past the last user is code 2.
    if (index < 1 || static_cast<size_t>(index) > users.size()) return call.fail(code::kBadArgument);
    return Variant(part(users[static_cast<size_t>(index - 1)]));
  }
};

// ---- the database ---------------------------------------------------------------------------------------

class Database final : public ActObject<Database> {
 public:
  // control: the control store when the caller opened it already (the class factory does), else opened at
  // the first call that needs it.
  explicit Database(std::optional<Control> control = std::nullopt)
      : ActObject("Database", sessionWith(std::move(control))) {
    status(1101, 1103);
    // IsOpen and the other members registered with needsOpen false answer even while no file is
    // open.
    member(1102, MemberKind::kGet, "IsOpen", "", 'b', false, [this](const DispatchArgs&, Call&) -> Result<Variant> { return Variant(s_->isOpen()); });
    // Each read of a view makes a new object over the same session, so each has its own cursor,
    // pending record and status.
    view<UserList>(1105, "Users");
    view<ContactView>(1106, "Contacts");
    view<ActivityView>(1108, "Activities");
    view<EmailView>(1109, "EmailAddresses");
    view<NoteView>(1111, "NotesHistory");
    member(1113, MemberKind::kGet, "CurrentUser", "", 't', false, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      if (!s_->isOpen()) return call.fail(code::kNotOpen);
      // After a login the logged-in name; a file that needs no login reports its first user, or
      // code 3 when it has none.
      if (s_->loggedIn) return Variant(s_->user);
      ASSIGN_OR_RETURN(auto users, s_->db->users());
      if (users.empty()) return call.fail(code::kNothing);
      return Variant(users.front().name);
    });
    member(1116, MemberKind::kPut, "PhoneFormatting", "s", '-', false, [this](const DispatchArgs& a, Call&) -> Result<Variant> {
      s_->phoneFormat = a.value()->iVal;
      return Variant();
    });
    member(1117, MemberKind::kMethod, "OpenDatabaseFile", "t", '-', false, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      // The previous file is closed first and its counts flushed; a failed open then leaves no
      // file open at all.
      close();
      auto db = ActDb::open(*a.str(0));
      // A missing file reports code 3, any other failure to open code 13.
      if (!db) return call.fail(db.error().code == platform::errc::kNotFound ? code::kNothing : code::kDamaged);
      s_->db.emplace(std::move(*db));
      // A file whose login need cannot be read is treated as needing one.
      s_->needsLogin = s_->db->needsLogin().valueOr(true);
      // Every change of the file passes the fault switch: it may be refused, or the process ended before the
      // change or after it.
      Session* session = s_.get();
      s_->db->setWriteHooks({[session](std::string_view what) {
                               // Before each write the rules are read again, so a write rule a
                               // test has just added applies to the next change.
                               session->refresh();
                               return faultSwitch().beforeWrite(session->switchStore(kFaultWriteRule), what);
                             },
                             [] { faultSwitch().afterWrite(); }});
      return Variant();
    });
    member(1118, MemberKind::kMethod, "CloseDatabaseFile", "", '-', false, [this](const DispatchArgs&, Call& call) -> Result<Variant> {
      // Closing with no file open reports code 3.
      if (!s_->db) return call.fail(code::kNothing);
      close();
      return Variant();
    });
    member(1120, MemberKind::kMethod, "Login", "tt", '-', false, [this](const DispatchArgs& a, Call& call) -> Result<Variant> {
      // Login needs only a file, not an open session; names compare ignoring case, passwords
      // exactly, and the first user matching both wins.
      if (!s_->db) return call.fail(code::kNotOpen);
      const std::string name = *a.str(0);
      const std::string password = *a.str(1);
      ASSIGN_OR_RETURN(auto users, s_->db->users());
      for (const User& u : users) {
        if (platform::text::equalNoCase(u.name, name) && u.password == password) {
          s_->loggedIn = true;
          s_->user = u.name;
          return Variant();
        }
      }
      // A refused login leaves an earlier successful login in place.
      return call.fail(code::kLoginRefused);
    });
    member(1123, MemberKind::kGet, "VersionMajor", "", 's', false, [this](const DispatchArgs&, Call&) -> Result<Variant> { return Variant(version().first); });
    member(1124, MemberKind::kGet, "VersionMinor", "", 's', false, [this](const DispatchArgs&, Call&) -> Result<Variant> { return Variant(version().second); });
  }

 private:
  template <typename V>
  void view(DISPID id, const char* name) {
    member(id, MemberKind::kGet, name, "", 'o', false, [this](const DispatchArgs&, Call&) -> Result<Variant> {
      // The new object shares this database's session.
      auto v = V::make(s_);
      return Variant(static_cast<IDispatch*>(v.get()));
    });
  }

  // A store handed in is used as it is, and ctl() never opens another.
  static std::shared_ptr<Session> sessionWith(std::optional<Control> control) {
    auto s = std::make_shared<Session>();
    if (control) {
      s->control = std::move(control);
      s->controlTried = true;
    }
    return s;
  }

  // The setting "version", else the open file's version, else 30.7.
  std::pair<int16_t, int16_t> version() {
    if (Control* ctl = s_->ctl()) {
      // "40.3" gives 40 and 3, the dot at 2 splitting "40" from "3"; "41" without a dot gives
      // 41.0; a text that does not parse, or a part outside a short, falls back to the file's
      // version.
      auto set = ctl->settings().get("version", "");
      if (set && !set->empty()) {
        const size_t dot = set->find('.');
        auto major = platform::text::parseInteger(set->substr(0, dot), -32768, 32767);
        auto minor = dot == std::string::npos ? std::optional<int64_t>(0) : platform::text::parseInteger(set->substr(dot + 1), -32768, 32767);
        if (major && minor) return {static_cast<int16_t>(*major), static_cast<int16_t>(*minor)};
      }
    }
    if (s_->db) {
      auto v = s_->db->version();
      if (v) return *v;
    }
    // Without a usable setting or a readable version of an open file, 30.7.
    return {30, 7};
  }

  void close() {
    // Counts are flushed while the store still matches this file, then the watch is dropped so the
    // next file gets its own, then the login state.
    s_->flushCounts();
    s_->dbWatch.reset();
    s_->db.reset();
    s_->needsLogin = true;
    s_->loggedIn = false;
    s_->user.clear();
  }
};

class Factory final : public com::Object<Factory, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Aggregation is not supported.
    if (outer) return CLASS_E_NOAGGREGATION;
    return com::comBoundary("CreateInstance", [&]() -> HRESULT {
      auto ctl = Control::open(platform::Home::current(), kControlName);
      if (ctl) {
        // "act.create" is taken with no subject; any action refuses the creation, and the refusal
        // is journalled.
        auto fault = ctl->faults().take("act.create");
        if (fault && *fault) {
          (void)ctl->journal().add("act.create", "", "", "refused");
          return CLASS_E_CLASSNOTAVAILABLE;
        }
      }
      // The object goes on with the store opened here: one open of it per object.
      com::ComPtr<Database> db = Database::make(ctl ? std::optional<Control>(std::move(*ctl)) : std::nullopt);
      // The object is handed out through QueryInterface, so an interface it does not implement
      // fails there.
      return static_cast<IDispatch*>(db.get())->QueryInterface(iid, out);
    });
  }
  HRESULT LockServer(bool lock) override {
    // Each lock is matched by a later unlock from the client.
    lock ? com::lockModule() : com::unlockModule();
    return S_OK;
  }
};

}  // namespace

com::ComPtr<IDispatch> createDatabaseObject() {
  // Unlike the factory, no store is opened up front and "act.create" is not consulted; the session
  // opens the store at its first call needing it.
  com::ComPtr<Database> db = Database::make();
  return com::ComPtr<IDispatch>(static_cast<IDispatch*>(db.get()));
}

com::ComPtr<IClassFactory> createClassFactory() {
  com::ComPtr<Factory> f = Factory::make();
  return com::ComPtr<IClassFactory>(static_cast<IClassFactory*>(f.get()));
}

}  // namespace outside::actole
