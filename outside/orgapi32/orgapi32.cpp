// File: outside/orgapi32/orgapi32.cpp
// orgapi32.dll: the Organizer programming library over the stand-in's data file (fixture.h), reached only
// through its ordinal table. Sessions, open files, sections and records are handles of this process; the data
// lives in the file, so a test sees every change at once through OrgFile.
//
// Each entry asks the fault rules of the control store (call "org.<ordinal>", subject the path or section
// name) and then the stand-ins' fault switch (outside/common/fault_switch.h, stand-in "orgapi32") before its
// work; every write to the data file passes the switch too, which may fail it or end the process before or
// after it. The calls that change state are journalled with their result.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "outside/common/control.h"
#include "outside/common/fault_switch.h"
#include "outside/common/file_watch.h"
#include "outside/orgapi32/api.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/home_path.h"
#include "platform/module/module.h"

NIMBO_MODULE_INFO("orgapi32.dll")

namespace {

using namespace outside::orgapi32;

constexpr size_t kMaxText = 1u << 20;     // longest text or list read from a caller's pointer
constexpr int32_t kMaxValueBytes = 1 << 24;
constexpr int64_t kReadAhead = 64;  // records 400 reads ahead in one query

// A record's stored values (field id, bytes), in field order.
using Values = std::vector<std::pair<uint32_t, std::string>>;

struct File {
  int32_t session = 0;
  std::unique_ptr<OrgFile> org;
  // The statements of the record walk, prepared at their first use and kept with the open file (declared after
  // it, so they end first); each is reset after every use, so none holds a read of the file between calls.
  std::optional<platform::Statement> ahead;   // the records after a cursor with their stored values (400)
  std::optional<platform::Statement> values;  // a record's stored values (404 of a record 410 found)
  // What tells a commit of any connection to the file, this library's own writes included (ends before the
  // file's connection, as it must).
  std::unique_ptr<outside::FileWatch> watch;
};
struct AheadRecord {
  int64_t id = 0;
  Values values;
};
struct Section {
  int32_t file = 0;
  std::string name;
  int32_t code = 0;
  std::vector<FieldDef> fields;
  int64_t cursor = 0;  // id of the record 400 handed out last
  // The records after the cursor, read ahead with their values in one query, and the file's stamp from before
  // that read: 400 hands them out only while the stamp has not moved (no commit of any connection, this
  // library's own writes included, since).
  std::deque<AheadRecord> ahead;
  outside::FileStamp aheadStamp;
};
struct Record {
  int32_t section = 0;
  int64_t id = 0;
  // The record's stored values, read with it by 400, else at its first field read; 404 hands out pointers into
  // them. A write to the record retires them (kept, so the pointers handed out stay valid until 403) for a
  // fresh read.
  std::optional<Values> stored;
  std::vector<Values> retired;
};

struct State {
  std::mutex lock;
  int32_t nextHandle = 0x100;
  int32_t lastError = 0;
  std::map<int32_t, bool> sessions;
  std::map<int32_t, File> files;
  std::map<int32_t, Section> sections;
  std::map<int32_t, Record> records;
  std::unique_ptr<outside::Control> control;
  std::string controlHome;
  outside::RuleWatch rules;  // the calls the control store's fault rules name
};

State& state() {
  static State* s = new State;
  return *s;
}

outside::Control* control() {
  State& s = state();
  // The home is made and narrowed only when the store is opened, not at every call.
  if (s.control && s.controlHome == platform::currentHomePath()) return s.control.get();
  platform::Home h = platform::Home::current();
  if (!s.control || s.controlHome != h.path()) {
    s.rules.reset();
    s.control.reset();
    auto opened = outside::Control::open(h, "orgapi32");
    if (!opened) {
      std::fprintf(stderr, "orgapi32.dll: cannot open its control store: %s\n", opened.error().text().c_str());
      return nullptr;
    }
    s.control = std::make_unique<outside::Control>(std::move(*opened));
    s.controlHome = h.path();
  }
  return s.control.get();
}

outside::FaultSwitch& faultSwitch() {
  static outside::FaultSwitch* sw = new outside::FaultSwitch("orgapi32");
  return *sw;
}

// The action of a fault rule for call, if one applies: its number (fallback for a bare action); else the
// fallback when the fault switch fails this call.
// The store asks only of a call some rule names (the rules are read again when another connection changed
// the store): a rule's count and answer then cost a transaction, which every call of a synchronisation paid
// before, tens of thousands of them.
std::optional<int64_t> fault(const char* call, std::string_view subject, int64_t fallback) {
  outside::Control* c = control();
  if (c == nullptr) return std::nullopt;
  state().rules.refresh(*c);
  if (state().rules.names(call)) {
    auto action = c->faults().take(call, subject);
    if (action && *action) {
      if ((*action)->value.empty()) return fallback;
      auto n = (*action)->number();
      return n ? *n : fallback;
    }
  }
  if (faultSwitch().failsCall(state().rules.names(outside::kFaultCallRule) ? c : nullptr, call)) return fallback;
  return std::nullopt;
}

// Around each write to the data file: the fault switch may fail it or end the process before it, or after it
// reached the file.
bool writeRefused(const char* what) {
  outside::Control* c = control();
  if (c != nullptr) state().rules.refresh(*c);
  return faultSwitch().beforeWrite(c != nullptr && state().rules.names(outside::kFaultWriteRule) ? c : nullptr, what);
}
void written() { faultSwitch().afterWrite(); }

// The calls that change the data file: creates, field writes, deletions, alarms.
bool isWrite(std::string_view call) {
  static constexpr std::string_view kWrites[] = {"org.500", "org.501", "org.502", "org.503", "org.504",
                                                 "org.505", "org.506", "org.408", "org.402", "org.700"};
  return std::find(std::begin(kWrites), std::end(kWrites), call) != std::end(kWrites);
}

// Whether a call's outcome goes to the journal: every call but a write that succeeded, which only with the
// control store's setting "journal-calls" (a row each, committed before the call returns, was half the cost of
// writing a record: a first synchronisation writes tens of thousands of fields).
bool journalled(std::string_view call, int64_t result) {
  outside::Control* c = control();
  if (c == nullptr) return false;
  if (result == 0 || !isWrite(call)) return true;
  state().rules.refresh(*c);
  return state().rules.journalCalls();
}

template <typename T>
T journal(const char* call, std::string_view subject, const std::string& args, T result) {
  if (!journalled(call, static_cast<int64_t>(result))) return result;
  if (outside::Control* c = control()) {
    auto added = c->journal().add(call, subject, args, std::to_string(result));
    if (!added) std::fprintf(stderr, "orgapi32.dll: cannot journal %s: %s\n", call, added.error().text().c_str());
  }
  return result;
}

int32_t fail(int32_t error) {
  state().lastError = error;
  return 0;
}

int32_t newHandle() { return state().nextHandle++; }

File* fileOf(int32_t h) {
  auto it = state().files.find(h);
  return it == state().files.end() ? nullptr : &it->second;
}
Section* sectionOf(int32_t h) {
  auto it = state().sections.find(h);
  if (it == state().sections.end() || fileOf(it->second.file) == nullptr) return nullptr;
  return &it->second;
}
Record* recordOf(int32_t h) {
  auto it = state().records.find(h);
  if (it == state().records.end() || sectionOf(it->second.section) == nullptr) return nullptr;
  return &it->second;
}
OrgFile& orgOf(const Section& s) { return *state().files[s.file].org; }
const FieldDef* fieldOf(const Section& s, uint32_t id) {
  for (const FieldDef& f : s.fields)
    if (f.id == id) return &f;
  return nullptr;
}

// The stored bytes of a record's field; nullopt when none.
std::optional<std::string> readValue(const Section& s, int64_t rec, uint32_t field) {
  auto q = orgOf(s).db().prepare("SELECT value FROM vals WHERE rec = ? AND field = ?");
  if (!q) return std::nullopt;
  q->bind(1, rec).bind(2, int64_t{field});
  auto row = q->step();
  if (!row || !*row) return std::nullopt;
  auto b = q->blob(0);
  return std::string(b.begin(), b.end());
}

// Every open handle of the record reads its values afresh after a write.
void forgetStored(int64_t rec) {
  for (auto& [handle, r] : state().records) {
    if (r.id != rec || !r.stored) continue;
    r.retired.push_back(std::move(*r.stored));
    r.stored.reset();
  }
}

// One of the open file's walk statements, prepared at its first use; nullptr when it cannot be.
platform::Statement* walkStatement(File& f, std::optional<platform::Statement>& slot, const char* sql) {
  if (!slot) {
    auto q = f.org->db().prepare(sql);
    if (!q) return nullptr;
    slot.emplace(std::move(*q));
  }
  return &*slot;
}

// Resets a kept statement when its use ends, whatever way: its read of the file ends with it.
struct ResetAfter {
  platform::Statement* q;
  ~ResetAfter() {
    if (q) q->reset();
  }
};

// Adds a row's stored value (columns field, value at `at`, at + 1) to out, rows coming in field order; a row of
// a record without values (a null field) adds nothing.
void addValue(const platform::Statement& q, int at, Values& out) {
  if (q.isNull(at)) return;
  auto b = q.blob(at + 1);
  out.emplace_back(static_cast<uint32_t>(q.int64(at)), std::string(b.begin(), b.end()));
}

// All stored values of a record (one query); nullopt when the store cannot be read.
std::optional<Values> readAll(const Section& s, int64_t rec) {
  File& f = state().files[s.file];
  platform::Statement* q = walkStatement(f, f.values, "SELECT field, value FROM vals WHERE rec = ? ORDER BY field");
  if (!q) return std::nullopt;
  ResetAfter done{q};
  q->bind(1, rec);
  Values out;
  while (true) {
    auto row = q->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    addValue(*q, 0, out);
  }
  return out;
}

// Reads up to `count` records of the section after its cursor, with their values, into its read-ahead (one
// query, so one read of the file); false when the file cannot be read.
bool readAhead(File& f, Section& s, int64_t count) {
  platform::Statement* q =
      walkStatement(f, f.ahead,
                    "SELECT r.id, v.field, v.value FROM records r LEFT JOIN vals v ON v.rec = r.id"
                    " WHERE r.id IN (SELECT id FROM records WHERE section = ? AND id > ? ORDER BY id LIMIT ?)"
                    " ORDER BY r.id, v.field");
  if (!q) return false;
  ResetAfter done{q};
  q->bind(1, s.name).bind(2, s.cursor).bind(3, count);
  while (true) {
    auto row = q->step();
    if (!row) {
      s.ahead.clear();
      return false;
    }
    if (!*row) return true;
    const int64_t id = q->int64(0);
    if (s.ahead.empty() || s.ahead.back().id != id) s.ahead.push_back(AheadRecord{id, {}});
    addValue(*q, 1, s.ahead.back().values);
  }
}

bool writeValue(const Section& s, int64_t rec, uint32_t field, const std::string& bytes) {
  if (writeRefused("org.408")) return false;
  forgetStored(rec);
  auto q = orgOf(s).db().prepare("INSERT OR REPLACE INTO vals(rec, field, value) VALUES(?, ?, ?)");
  if (!q) return false;
  const bool ok = static_cast<bool>(
      q->bind(1, rec).bind(2, int64_t{field}).bindBlob(3, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}).run());
  written();
  return ok;
}

// A NUL-separated list ended by an empty text, from a caller's pointer (bounded); its bytes with the end.
std::string readList(const char* p) {
  size_t n = 0;
  while (n + 1 < kMaxText && !(p[n] == '\0' && (n == 0 || p[n - 1] == '\0'))) ++n;
  return std::string(p, n) + '\0';
}

// A value of type from a caller's pointer, as the library stores it.
std::string readTyped(uint32_t type, const void* v) {
  const char* p = static_cast<const char*>(v);
  switch (type) {
    case kTypeByte: return std::string(p, 1);
    case kTypeU16: return std::string(p, 2);
    case kTypeU32: case kTypeI32: case kTypeParts: return std::string(p, 4);
    case kTypeDateTime: case kTypeKey: return std::string(p, 8);
    case kTypeList: return readList(p);
    default: return std::string(p, ::strnlen(p, kMaxText)) + '\0';
  }
}

std::string defaultOf(uint32_t type) {
  switch (type) {
    case kTypeByte: return byteValue(0);
    case kTypeU16: return u16Value(0);
    case kTypeU32: case kTypeI32: case kTypeParts: return u32Value(0);
    case kTypeDateTime: return dateTimeValue(kNoDate);
    case kTypeList: return std::string(1, '\0');
    default: return std::string(1, '\0');
  }
}

std::optional<int64_t> recordIdByKey(const Section& s, const Key& key) {
  auto q = orgOf(s).db().prepare("SELECT id FROM records WHERE section = ? AND key1 = ? AND key2 = ?");
  if (!q) return std::nullopt;
  q->bind(1, s.name).bind(2, int64_t{key.first}).bind(3, int64_t{key.second});
  auto row = q->step();
  if (!row || !*row) return std::nullopt;
  return q->int64(0);
}

// Drops the record handles still held in the given sections and tells how many there were: a caller that
// never releases its records (403) shows in the journal line of the close that ends them.
std::string dropUnreleased(const std::vector<int32_t>& sections) {
  size_t left = 0;
  for (auto it = state().records.begin(); it != state().records.end();) {
    if (std::find(sections.begin(), sections.end(), it->second.section) != sections.end()) {
      it = state().records.erase(it);
      ++left;
    } else {
      ++it;
    }
  }
  return left == 0 ? std::string() : "unreleased=" + std::to_string(left);
}

// Closes the sections of the files the predicate picks; returns the journal note of their records left held.
template <typename Pred>
std::string closeSectionsOf(Pred pickFile) {
  std::vector<int32_t> closing;
  for (auto it = state().sections.begin(); it != state().sections.end();) {
    if (pickFile(it->second.file)) {
      closing.push_back(it->first);
      it = state().sections.erase(it);
    } else {
      ++it;
    }
  }
  return dropUnreleased(closing);
}

int32_t openRecord(int32_t section, int64_t id) {
  const int32_t h = newHandle();
  Record& r = state().records[h];
  r.section = section;
  r.id = id;
  return h;
}

Key keyOfRecord(const Section& s, int64_t rec) {
  auto v = readValue(s, rec, kUniqIdField);
  if (!v || v->size() != 8) return {};
  auto u = [&](size_t at) {
    uint32_t x = 0;
    for (int i = 0; i < 4; ++i) x |= static_cast<uint32_t>(static_cast<uint8_t>((*v)[at + i])) << (8 * i);
    return x;
  };
  return {u(0), u(4)};
}

bool deleteRecordRows(OrgFile& org, int64_t rec) {
  if (writeRefused("org.402")) return false;
  forgetStored(rec);
  auto tx = platform::Transaction::begin(org.db());
  if (!tx) return false;
  auto q = org.db().prepare(
      "DELETE FROM vals WHERE rec = ?1 OR rec = (SELECT reminder FROM reminders WHERE owner = ?1);"
      "");
  if (!q || !q->bind(1, rec).run()) return false;
  for (const char* sql : {"DELETE FROM records WHERE id = (SELECT reminder FROM reminders WHERE owner = ?1)",
                          "DELETE FROM reminders WHERE owner = ?1 OR reminder = ?1", "DELETE FROM records WHERE id = ?1"}) {
    auto d = org.db().prepare(sql);
    if (!d || !d->bind(1, rec).run()) return false;
  }
  if (!tx->commit()) return false;
  written();
  return true;
}

int32_t create(const char* call, int32_t wantCode, const uint32_t* members, size_t count, int32_t file,
               int32_t section, const void* const* block) {
  std::lock_guard<std::mutex> g(state().lock);
  Section* s = sectionOf(section);
  if (fileOf(file) == nullptr || s == nullptr) return fail(kErrBadHandle);
  if (auto f = fault(call, s->name, 0)) return journal(call, s->name, "fault", fail(static_cast<int32_t>(*f)));
  if (block == nullptr || (s->code != wantCode && !(wantCode == kNotepad && s->code == kNotepadOld)))
    return journal(call, s->name, "", fail(kErrBadArgument));
  std::map<uint32_t, std::string> values;
  for (const FieldDef& d : s->fields)
    if (d.id != kUniqIdField) values[d.id] = defaultOf(d.type);
  std::string args;
  for (size_t i = 0; i < count; ++i) {
    if (members[i] == kCreateIgnored || block[i] == nullptr) continue;
    const FieldDef* d = fieldOf(*s, members[i]);
    if (d == nullptr) continue;
    values[d->id] = readTyped(d->type, block[i]);
    args += (args.empty() ? "" : " ") + std::to_string(d->id) + "=" + describe(d->type, values[d->id]);
  }
  std::vector<std::pair<uint32_t, std::string>> list(values.begin(), values.end());
  if (writeRefused(call)) return journal(call, s->name, args + " refused", fail(kErrWriteFailed));
  auto key = orgOf(*s).add(s->name, list);
  if (!key) return journal(call, s->name, args, fail(kErrWriteFailed));
  written();
  auto id = recordIdByKey(*s, *key);
  if (!id) return journal(call, s->name, args, fail(kErrWriteFailed));
  return journal(call, s->name, args, openRecord(section, *id));
}

}  // namespace

extern "C" {

int32_t OrgAPIInit(intptr_t, void*, int32_t, int32_t, const char* path, const char*, const char*,
                                int32_t, int32_t* error) {
  std::lock_guard<std::mutex> g(state().lock);
  const std::string subject = path ? path : "";
  if (auto f = fault("org.101", subject, 1)) {
    if (error) *error = static_cast<int32_t>(*f);
    return journal("org.101", subject, "fault", int32_t{0});
  }
  if (error) *error = 0;
  const int32_t h = newHandle();
  state().sessions[h] = true;
  return journal("org.101", subject, "", h);
}

int32_t OrgAPITerm(int32_t session) {
  std::lock_guard<std::mutex> g(state().lock);
  const bool known = state().sessions.erase(session) > 0;
  std::string args = std::to_string(session);
  if (known) {
    // Files the caller left open end with their session.
    const std::string left = closeSectionsOf([&](int32_t file) {
      auto f = state().files.find(file);
      return f != state().files.end() && f->second.session == session;
    });
    std::erase_if(state().files, [&](const auto& f) { return f.second.session == session; });
    if (!left.empty()) args += " " + left;
  }
  return journal("org.102", "", args, known ? int32_t{1} : fail(kErrBadHandle));
}

int32_t OrgAPIFileOpen(int32_t session, intptr_t, const char* path, const char* password,
                                    int32_t mode, int32_t) {
  std::lock_guard<std::mutex> g(state().lock);
  const std::string subject = path ? path : "";
  const std::string args = "mode=" + std::to_string(mode);
  if (!state().sessions.count(session)) return journal("org.200", subject, args, fail(kErrBadHandle));
  if (auto f = fault("org.200", subject, kErrFileInUse))
    return journal("org.200", subject, args + " fault", fail(static_cast<int32_t>(*f)));
  if (path == nullptr || (mode != 2 && mode != 3 && mode != 5))
    return journal("org.200", subject, args, fail(kErrBadArgument));
  auto org = OrgFile::open(subject);
  if (!org)
    return journal("org.200", subject, args,
                   fail(org.error().code == platform::errc::kNotFound ? kErrNoFile : kErrNotOrganizerFile));
  auto stored = org->password();
  if (!stored || *stored != (password ? password : ""))
    return journal("org.200", subject, args, fail(kErrWrongPassword));
  const int32_t h = newHandle();
  state().files[h] = File{session, std::make_unique<OrgFile>(std::move(*org)), std::nullopt, std::nullopt, nullptr};
  return journal("org.200", subject, args, h);
}

int32_t OrgFileState(int32_t file) {
  std::lock_guard<std::mutex> g(state().lock);
  File* f = fileOf(file);
  if (f == nullptr) return fail(kErrBadHandle);
  if (auto n = fault("org.203", f->org->path(), 5)) return journal("org.203", f->org->path(), "fault", static_cast<int32_t>(*n));
  auto q = f->org->db().prepare("SELECT 1 FROM meta WHERE key = 'state5'");
  const bool needs = q && q->step().valueOr(false);
  return journal("org.203", f->org->path(), "", needs ? int32_t{5} : int32_t{1});
}

int32_t OrgFileClose(int32_t file) {
  std::lock_guard<std::mutex> g(state().lock);
  File* f = fileOf(file);
  if (f == nullptr) return fail(kErrBadHandle);
  const std::string path = f->org->path();
  const std::string left = closeSectionsOf([&](int32_t owner) { return owner == file; });
  state().files.erase(file);
  return journal("org.204", path, left, int32_t{1});
}

int32_t OrgFileValue(int32_t file, int32_t* value) {
  std::lock_guard<std::mutex> g(state().lock);
  File* f = fileOf(file);
  if (f == nullptr || value == nullptr) return fail(kErrBadHandle);
  auto q = f->org->db().prepare("SELECT value FROM meta WHERE key = 'state5'");
  if (!q || !q->step().valueOr(false)) return journal("org.205", f->org->path(), "", int32_t{0});
  *value = static_cast<int32_t>(std::strtol(q->text(0).c_str(), nullptr, 10));
  return journal("org.205", f->org->path(), std::to_string(*value), int32_t{1});
}

int32_t OrgFileConvert(int32_t file, int32_t) {
  std::lock_guard<std::mutex> g(state().lock);
  File* f = fileOf(file);
  if (f == nullptr) return fail(kErrBadHandle);
  if (auto n = fault("org.206", f->org->path(), 0)) return journal("org.206", f->org->path(), "fault", static_cast<int32_t>(*n));
  auto q = f->org->db().prepare("DELETE FROM meta WHERE key = 'state5'");
  const bool done = q && q->run() && f->org->db().changes() > 0;
  return journal("org.206", f->org->path(), "", done ? int32_t{1} : int32_t{0});
}

int32_t OrgSectionOpen(int32_t file, const char* name) {
  std::lock_guard<std::mutex> g(state().lock);
  File* f = fileOf(file);
  const std::string subject = name ? name : "";
  if (f == nullptr) return fail(kErrBadHandle);
  if (auto n = fault("org.300", subject, 0)) return journal("org.300", subject, "fault", fail(kErrNotFound));
  auto q = f->org->db().prepare("SELECT code FROM sections WHERE name = ?");
  if (!q) return fail(kErrNotFound);
  q->bind(1, subject);
  if (!q->step().valueOr(false)) return journal("org.300", subject, "", fail(kErrNotFound));
  const int32_t code = static_cast<int32_t>(q->int64(0));
  auto fields = f->org->schema(subject);
  if (!fields) return journal("org.300", subject, "", fail(kErrNotFound));
  const int32_t h = newHandle();
  Section& opened = state().sections[h];
  opened.file = file;
  opened.name = subject;
  opened.code = code;
  opened.fields = std::move(*fields);
  return journal("org.300", subject, "", h);
}

int32_t OrgSectionCount(int32_t section) {
  std::lock_guard<std::mutex> g(state().lock);
  Section* s = sectionOf(section);
  if (s == nullptr) return fail(kErrBadHandle);
  auto q = orgOf(*s).db().prepare("SELECT COUNT(*) FROM records WHERE section = ?");
  if (!q) return 0;
  q->bind(1, s->name);
  return q->step().valueOr(false) ? static_cast<int32_t>(q->int64(0)) : 0;
}

int32_t OrgSectionClose(int32_t section) {
  std::lock_guard<std::mutex> g(state().lock);
  auto it = state().sections.find(section);
  if (it == state().sections.end()) return fail(kErrBadHandle);
  const std::string name = it->second.name;
  state().sections.erase(it);
  return journal("org.303", name, dropUnreleased({section}), int32_t{1});
}

int32_t OrgRecordNext(int32_t section, int32_t which) {
  std::lock_guard<std::mutex> g(state().lock);
  Section* s = sectionOf(section);
  if (s == nullptr || (which != -1 && which != -2)) return fail(s ? kErrBadArgument : kErrBadHandle);
  if (which == -1) s->cursor = 0;
  File& f = state().files[s->file];
  // The records read ahead are handed out while the file is as it was when they were read (its stamp, taken
  // before them, has not moved); else the next ones are read afresh. Without the shared index to stamp the file
  // by, one at a time.
  if (!f.watch) f.watch = std::make_unique<outside::FileWatch>(f.org->path());
  const outside::FileStamp stamp = f.watch->stamp();
  if (which == -1 || !f.watch->indexed() || stamp != s->aheadStamp) s->ahead.clear();
  if (s->ahead.empty()) {
    if (!readAhead(f, *s, f.watch->indexed() ? kReadAhead : 1)) return fail(kErrNotFound);
    s->aheadStamp = stamp;
  }
  if (s->ahead.empty()) return fail(kErrNotFound);
  AheadRecord next = std::move(s->ahead.front());
  s->ahead.pop_front();
  s->cursor = next.id;
  const int32_t h = openRecord(section, next.id);
  state().records[h].stored = std::move(next.values);
  return h;
}

int32_t OrgRecordDelete(int32_t record) {
  std::lock_guard<std::mutex> g(state().lock);
  Record* r = recordOf(record);
  if (r == nullptr) return fail(kErrBadHandle);
  Section& s = state().sections[r->section];
  const std::string key = keyOfRecord(s, r->id).text();
  if (auto n = fault("org.402", s.name, 0)) return journal("org.402", s.name, key + " fault", fail(kErrWriteFailed));
  return journal("org.402", s.name, key, deleteRecordRows(orgOf(s), r->id) ? int32_t{1} : fail(kErrWriteFailed));
}

int32_t OrgRecordRelease(int32_t record) {
  std::lock_guard<std::mutex> g(state().lock);
  return state().records.erase(record) > 0 ? 1 : fail(kErrBadHandle);
}

const void* OrgFieldRead(int32_t record, uint32_t field) {
  std::lock_guard<std::mutex> g(state().lock);
  Record* r = recordOf(record);
  if (r == nullptr) {
    fail(kErrBadHandle);
    return nullptr;
  }
  // A pointer handed out stays valid until 403, so a second read before a write returns it again.
  if (!r->stored) r->stored = readAll(state().sections[r->section], r->id);
  if (!r->stored) {
    fail(kErrBadHandle);  // the record cannot be read (gone, or the file damaged): not an unset field
    return nullptr;
  }
  auto v = std::lower_bound(r->stored->begin(), r->stored->end(), field,
                            [](const auto& entry, uint32_t id) { return entry.first < id; });
  if (v == r->stored->end() || v->first != field) {
    fail(kErrNotFound);
    return nullptr;
  }
  return v->second.data();
}

int32_t OrgFieldEnum(int32_t section, OrgFieldCallback callback, void* context) {
  std::vector<FieldDef> fields;
  {
    std::lock_guard<std::mutex> g(state().lock);
    Section* s = sectionOf(section);
    if (s == nullptr || callback == nullptr) return fail(s ? kErrBadArgument : kErrBadHandle);
    if (fault("org.405", s->name, 0)) return fail(kErrBadArgument);
    fields = s->fields;
  }
  // The callback runs without the lock: it may call the library.
  for (const FieldDef& f : fields)
    if (callback(f.label.c_str(), f.id, context) != 1) break;
  return 1;
}

int32_t OrgFieldCount(int32_t section) {
  std::lock_guard<std::mutex> g(state().lock);
  Section* s = sectionOf(section);
  if (s == nullptr) return fail(kErrBadHandle);
  if (auto n = fault("org.406", s->name, 0)) return static_cast<int32_t>(*n);
  return static_cast<int32_t>(s->fields.size());
}

uint32_t OrgFieldType(int32_t section, uint32_t field) {
  std::lock_guard<std::mutex> g(state().lock);
  Section* s = sectionOf(section);
  const FieldDef* d = s ? fieldOf(*s, field) : nullptr;
  return d ? d->type : 0;
}

int32_t OrgFieldWrite(int32_t record, uint32_t field, int32_t size, const void* value) {
  std::lock_guard<std::mutex> g(state().lock);
  Record* r = recordOf(record);
  if (r == nullptr) return fail(kErrBadHandle);
  Section& s = state().sections[r->section];
  const FieldDef* d = fieldOf(s, field);
  const std::string args = std::to_string(field);
  if (auto n = fault("org.408", s.name, 0)) return journal("org.408", s.name, args + " fault", fail(kErrWriteFailed));
  if (d == nullptr || field == kUniqIdField || value == nullptr || size < -1 || size > kMaxValueBytes)
    return journal("org.408", s.name, args, fail(kErrBadArgument));
  std::string bytes;
  const char* p = static_cast<const char*>(value);
  if (size == -1)
    bytes = d->type == kTypeList ? readList(p) : std::string(p, ::strnlen(p, kMaxText)) + '\0';
  else
    bytes.assign(p, static_cast<size_t>(size));
  if (!writeValue(s, r->id, field, bytes)) return journal("org.408", s.name, args, fail(kErrWriteFailed));
  if (!journalled("org.408", 1)) return 1;
  return journal("org.408", s.name, args + "=" + describe(d->type, bytes), int32_t{1});
}

uint32_t OrgRecordId(int32_t record) {
  std::lock_guard<std::mutex> g(state().lock);
  Record* r = recordOf(record);
  return r ? static_cast<uint32_t>(r->id) : 0;
}

int32_t OrgRecordFind(int32_t section, const void* key8) {
  std::lock_guard<std::mutex> g(state().lock);
  Section* s = sectionOf(section);
  if (s == nullptr || key8 == nullptr) return fail(s ? kErrBadArgument : kErrBadHandle);
  if (fault("org.410", s->name, 0)) return fail(kErrNotFound);
  const std::string k(static_cast<const char*>(key8), 8);
  auto id = recordIdByKey(*s, Key{static_cast<uint32_t>(static_cast<uint8_t>(k[0]) | static_cast<uint8_t>(k[1]) << 8 |
                                                        static_cast<uint8_t>(k[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(k[3])) << 24),
                                  static_cast<uint32_t>(static_cast<uint8_t>(k[4]) | static_cast<uint8_t>(k[5]) << 8 |
                                                        static_cast<uint8_t>(k[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(k[7])) << 24)});
  if (!id) return fail(kErrNotFound);
  return openRecord(section, *id);
}

#define ORG_CREATE(ordinal, name, code, members)                                                       \
  NIMBO_EXPORT int32_t name(int32_t file, int32_t section, const void* const* block) {                 \
    return create("org." #ordinal, code, members, std::size(members), file, section, block);           \
  }
ORG_CREATE(500, OrgCreateCalendar, kCalendar, kCalendarCreate)
ORG_CREATE(501, OrgCreateToDo, kToDo, kToDoCreate)
ORG_CREATE(502, OrgCreateAnniversary, kAnniversary, kAnniversaryCreate)
ORG_CREATE(503, OrgCreateCall, kCalls, kCallsCreate)
ORG_CREATE(504, OrgCreateAddress, kAddress, kAddressCreate)
ORG_CREATE(505, OrgCreateNote, kNotepad, kNotepadCreate)
ORG_CREATE(506, OrgCreatePlanner, kPlanner, kPlannerCreate)
#undef ORG_CREATE

int32_t OrgNoteLength(int32_t record, uint32_t field) {
  std::lock_guard<std::mutex> g(state().lock);
  Record* r = recordOf(record);
  if (r == nullptr) return fail(kErrBadHandle);
  auto v = readValue(state().sections[r->section], r->id, field);
  return v ? static_cast<int32_t>(::strnlen(v->data(), v->size())) : 0;
}

int32_t OrgAPIAlarmInsert(int32_t file, int32_t record, const OrgAlarmBlock* block) {
  std::lock_guard<std::mutex> g(state().lock);
  Record* r = recordOf(record);
  if (fileOf(file) == nullptr || r == nullptr) return fail(kErrBadHandle);
  Section& s = state().sections[r->section];
  if (fault("org.700", s.name, 0)) return journal("org.700", s.name, "fault", fail(kErrWriteFailed));
  if (block == nullptr || block->lpTime == nullptr || fieldOf(s, kAlarmFlagField) == nullptr)
    return journal("org.700", s.name, "", fail(kErrBadArgument));
  AlarmSpec a;
  a.time = *block->lpTime;
  a.offset = static_cast<uint16_t>(block->uiOffset);
  a.unit = 0;
  a.before = block->uiBeforeAfter != 0;
  a.displayed = block->fDisplay != 0;
  a.tune = block->tune ? std::string(block->tune, ::strnlen(block->tune, kMaxText)) : "";
  a.message = block->message ? std::string(block->message, ::strnlen(block->message, kMaxText)) : "";
  a.launch = "";
  const Key owner = keyOfRecord(s, r->id);
  OrgFile& org = orgOf(s);
  // A record has one alarm: a new one replaces the old.
  if (auto old = org.reminderOf(owner); old && *old) {
    auto q = org.db().prepare("SELECT reminder FROM reminders m JOIN records o ON o.id = m.owner WHERE o.id = ?");
    if (q && q->bind(1, r->id).step().valueOr(false)) deleteRecordRows(org, q->int64(0));
  }
  const std::string args = "time=" + describe(kTypeDateTime, dateTimeValue(a.time)) + " offset=" +
                           std::to_string(a.offset) + " before=" + std::to_string(a.before) +
                           " display=" + std::to_string(a.displayed) + " tune=" + a.tune;
  if (writeRefused("org.700")) return journal("org.700", s.name, args + " refused", fail(kErrWriteFailed));
  forgetStored(r->id);  // the owner's alarm flag changes with it
  auto added = org.addAlarm(owner, a);
  if (added) written();
  return journal("org.700", s.name, args, added ? int32_t{1} : fail(kErrWriteFailed));
}

int32_t OrgAlarmKey(int32_t record, void* key8) {
  std::lock_guard<std::mutex> g(state().lock);
  Record* r = recordOf(record);
  if (r == nullptr || key8 == nullptr) return fail(r ? kErrBadArgument : kErrBadHandle);
  Section& s = state().sections[r->section];
  auto flag = readValue(s, r->id, kAlarmFlagField);
  if (!flag || *flag == u32Value(0)) return 0;
  auto rem = orgOf(s).reminderOf(keyOfRecord(s, r->id));
  if (!rem || !*rem) return 0;
  const std::string bytes = keyValue(**rem);
  std::memcpy(key8, bytes.data(), 8);
  return 1;
}

int32_t OrgSectionList(int32_t file, void* entries, int32_t* count) {
  std::lock_guard<std::mutex> g(state().lock);
  File* f = fileOf(file);
  if (f == nullptr || count == nullptr || *count < 0) return -1;
  if (auto n = fault("org.706", f->org->path(), -1)) return journal("org.706", f->org->path(), "fault", static_cast<int32_t>(*n));
  auto all = f->org->sections();
  if (!all) return -1;
  std::vector<std::pair<std::string, int32_t>> listed;
  for (auto& sct : *all)
    if (sct.first != kReminderSection) listed.push_back(sct);
  const std::string args = "capacity=" + std::to_string(*count);
  if (static_cast<size_t>(*count) < listed.size() || entries == nullptr) {
    *count = static_cast<int32_t>(listed.size());
    return journal("org.706", f->org->path(), args, int32_t{1});
  }
  auto* out = static_cast<unsigned char*>(entries);
  for (size_t i = 0; i < listed.size(); ++i) {
    unsigned char* e = out + i * kSectionEntrySize;
    std::memset(e, 0, kSectionEntrySize);
    const std::string& name = listed[i].first;
    std::memcpy(e + kSectionEntryNameOffset, name.data(), std::min(name.size(), kSectionEntryNameMax));
    const uint32_t code = static_cast<uint32_t>(listed[i].second);
    for (int b = 0; b < 4; ++b) e[kSectionEntryCodeOffset + b] = static_cast<unsigned char>(code >> (8 * b));
  }
  *count = static_cast<int32_t>(listed.size());
  return journal("org.706", f->org->path(), args, int32_t{0});
}

int32_t OrgListLength(const void* list) {
  if (list == nullptr) return 0;
  return static_cast<int32_t>(readList(static_cast<const char*>(list)).size());
}

int32_t OrgLastError() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().lastError;
}

}  // extern "C"

#define ORD(n, f) {n, reinterpret_cast<void*>(&f)}
NIMBO_MODULE_ORDINALS(ORD(101, OrgAPIInit), ORD(102, OrgAPITerm), ORD(200, OrgAPIFileOpen), ORD(203, OrgFileState),
                      ORD(204, OrgFileClose), ORD(205, OrgFileValue), ORD(206, OrgFileConvert),
                      ORD(300, OrgSectionOpen), ORD(301, OrgSectionCount), ORD(303, OrgSectionClose),
                      ORD(400, OrgRecordNext), ORD(402, OrgRecordDelete), ORD(403, OrgRecordRelease),
                      ORD(404, OrgFieldRead), ORD(405, OrgFieldEnum), ORD(406, OrgFieldCount),
                      ORD(407, OrgFieldType), ORD(408, OrgFieldWrite), ORD(409, OrgRecordId),
                      ORD(410, OrgRecordFind), ORD(500, OrgCreateCalendar), ORD(501, OrgCreateToDo),
                      ORD(502, OrgCreateAnniversary), ORD(503, OrgCreateCall), ORD(504, OrgCreateAddress),
                      ORD(505, OrgCreateNote), ORD(506, OrgCreatePlanner), ORD(520, OrgNoteLength),
                      ORD(700, OrgAPIAlarmInsert), ORD(702, OrgAlarmKey), ORD(706, OrgSectionList),
                      ORD(813, OrgListLength), ORD(821, OrgLastError))
#undef ORD
