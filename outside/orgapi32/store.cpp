// File: outside/orgapi32/store.cpp
// The Organizer data file of the stand-in (fixture.h): schemas of the standard sections, value encodings and
// the OrgFile model over SQLite.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "outside/common/text.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/db_cache.h"
#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/registry/registry.h"

namespace outside::orgapi32 {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// Identifies a file made by create(); open() refuses any file whose meta row "format" holds a
// different text, or that has no such row.
constexpr const char* kFormat = "orgapi32 stand-in 1";

// The fields every dated section shares.
std::vector<FieldDef> dated(std::vector<FieldDef> own) {
  // Ids 4, 5, 9, 10 and 13 upward are left out here so each section can supply its own fields at
  // those ids through the own argument.
  std::vector<FieldDef> f = {{0, "UniqID", kTypeKey},
                             {1, "Categories", kTypeList},
                             {2, "Confidential", kTypeU32},
                             {3, "Alarm", kTypeU32},
                             {6, "StartDateTime", kTypeDateTime},
                             {7, "EndDateTime", kTypeDateTime},
                             {8, "Subject", kTypeText},
                             {11, "OrgCostCode", kTypeText},
                             {12, "OrgCostRate", kTypeText}};
  // The shared fields come first and the section's own fields are appended; nothing here checks
  // for an id given twice, so a duplicate would become two entries.
  f.insert(f.end(), own.begin(), own.end());
  // Sorting by id gives each section's list in ascending id order, whatever order the own list was
  // written in. For example, Calendar's own 13, 14 and 16 land after the shared 12.
  std::sort(f.begin(), f.end(), [](const FieldDef& a, const FieldDef& b) { return a.id < b.id; });
  return f;
}

// Maps a section kind name to its section code and its field list. The std::less<> comparator lets
// find() take a string_view without building a std::string first.
const std::map<std::string, std::pair<int32_t, std::vector<FieldDef>>, std::less<>>& schemas() {
  // Allocated once and never freed, so the returned reference stays valid even when called during
  // the destruction of other statics.
  static const auto* all = new std::map<std::string, std::pair<int32_t, std::vector<FieldDef>>, std::less<>>{
      {"Calendar",
       {kCalendar,
        dated({{13, "OrgPenciledIn", kTypeByte}, {14, "OrgDontDoubleBo", kTypeByte}, {16, "Timed", kTypeU32}})}},
      // To Do ids are dense from 0, so a field's position in the list is its id. The completion date is not
      // labelled "ToDo_Completion": that label is VerdelApi's own rule over fields 16 and 17 (08:00 on completion).
      {"To Do",
       {kToDo, dated({{4, "Owner", kTypeText},
                      {5, "Depends", kTypeU32},
                      {9, "Lead Time", kTypeU16},
                      {10, "Parts", kTypeParts},
                      {13, "Repeat", kTypeU32},
                      {14, "Notes", kTypeText},
                      {15, "Priority", kTypeU32},
                      {16, "Completed On", kTypeDateTime},
                      {17, "State", kTypeU32}})}},
      {"Anniversary", {kAnniversary, dated({{16, "OrgRepeat", kTypeU32}, {17, "Zodiac", kTypeU16}})}},
      {"Calls",
       {kCalls, dated({{15, "Name1", kTypeText},
                       {16, "Name2", kTypeText},
                       {17, "Company", kTypeText},
                       {18, "TelephoneNumber", kTypeText},
                       {19, "Status", kTypeText},
                       {20, "Area Code", kTypeText},
                       {21, "Country Code", kTypeText},
                       {22, "Use Area and co", kTypeI32},
                       {23, "Extension", kTypeText},
                       {24, "Completed", kTypeU32}})}},
      {"Planner",
       {kPlanner, dated({{15, "Row", kTypeU32}, {16, "KeyID", kTypeU16}, {17, "$Busy", kTypeU32}})}},
      {"Notepad",
       {kNotepad,
        {{0, "UniqID", kTypeKey},
         {1, "Categories", kTypeList},
         {2, "Confidential", kTypeU32},
         {6, "Page Title", kTypeText},
         {7, "Page Note", kTypeNote}}}},
      {"Address",
       {kAddress,
        [] {
          // Address does not use dated(): it has no date or subject fields, and its ids 3 to 40
          // are all text apart from the first three shared ones.
          std::vector<FieldDef> f = {
              {0, "UniqID", kTypeKey},       {1, "Categories", kTypeList},   {2, "Confidential", kTypeU32},
              {3, "Title", kTypeText},       {5, "Position", kTypeText},     {6, "Department", kTypeText},
              {7, "FirstName", kTypeText},   {8, "MiddleName", kTypeText},   {9, "LastName", kTypeText},
              {10, "Company", kTypeText},    {11, "Address", kTypeText},     {12, "City", kTypeText},
              {13, "State", kTypeText},      {14, "Zip", kTypeText},         {15, "Country", kTypeText},
              {16, "Work Fax 1", kTypeText}, {17, "Work Tel 1", kTypeText},  {18, "Phone Ext", kTypeText},
              {19, "Work Email", kTypeText}, {20, "Work Tel 2", kTypeText},  {21, "Assistant", kTypeText},
              {22, "Business Url", kTypeText}, {23, "Notes", kTypeText},     {24, "Home Address", kTypeText},
              {25, "Home City", kTypeText},  {26, "Home State", kTypeText},  {27, "Home Zip", kTypeText},
              {28, "Home Country", kTypeText}, {29, "Home Phone 1", kTypeText}, {30, "Home Fax", kTypeText},
              {31, "Home Phone 2", kTypeText}, {32, "Home Email", kTypeText}, {33, "Home Unused1", kTypeText},
              {34, "Home Unused2", kTypeText}, {35, "Home Url", kTypeText},  {36, "Spouse", kTypeText},
              {37, "Children", kTypeText},   {38, "Home Notes", kTypeText},  {39, "Pager", kTypeText},
              {40, "Other Email", kTypeText}};
          // Adds twenty text fields with ids 41 to 60, labelled "Custom 1" to "Custom 20". For
          // example, i = 1 gives id 41 "Custom 1", and i = 20 gives id 60 "Custom 20".
          for (uint32_t i = 1; i <= 20; ++i) f.push_back({40 + i, "Custom " + std::to_string(i), kTypeText});
          // The remaining four fields keep their fixed ids after the custom block. These ids are
          // not contiguous with it, so a field's position in the list is not its id here.
          f.push_back({97, "Car Tel", kTypeText});
          f.push_back({99, "Cellular", kTypeText});
          f.push_back({111, "Other Phone", kTypeText});
          f.push_back({112, "Other Ext", kTypeText});
          return f;
        }()}},
      {kReminderSection,
       {0,
        {{0, "UniqID", kTypeKey},
         {kAlarmTime, "Time", kTypeDateTime},
         {kAlarmNoDisplay, "NoDisplay", kTypeU32},
         {kAlarmOffset, "Offset", kTypeU16},
         {kAlarmBefore, "Before", kTypeU16},
         {kAlarmTune, "Tune", kTypeText},
         {kAlarmMessage, "Message", kTypeText},
         {kAlarmLaunch, "Launch", kTypeText},
         {9, "Owner", kTypeKey},
         {kAlarmUnit, "Unit", kTypeU16}}}},
  };
  // Callers get the same map on every call; it is built once, on the first call.
  return *all;
}

// create() adds the sections in this order, so their ord columns run from 1 to 8. sections() and
// dump() list them in this order.
constexpr const char* kStandardOrder[] = {"Calendar", "To Do", "Address", "Notepad",
                                          "Planner",  "Anniversary", "Calls", kReminderSection};

// Appends v as four bytes, least significant first. For example, 0x01020304 becomes the bytes 04
// 03 02 01.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Reads back what putU32 wrote, starting at offset at. The caller must make sure b holds at least
// at + 4 bytes, because no bounds check is made here.
uint32_t getU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

// Returns a reference to an empty static vector for an unknown kind, so the caller can iterate the
// result without checking.
const std::vector<FieldDef>& schemaOf(std::string_view kind) {
  static const std::vector<FieldDef> none;
  auto it = schemas().find(kind);
  return it == schemas().end() ? none : it->second.second;
}

// Yields 0 for an unknown kind. The reminder section's code is also 0, so a 0 result alone does
// not tell the two cases apart.
int32_t codeOf(std::string_view kind) {
  auto it = schemas().find(kind);
  return it == schemas().end() ? 0 : it->second.first;
}

// Writes a key as "first|second" in decimal; keyOf() parses this form back. For example, {7, 9}
// becomes "7|9".
std::string Key::text() const { return std::to_string(first) + "|" + std::to_string(second); }

// Stored text carries one NUL terminator; describe() and valueOf() read and write up to that byte.
std::string textValue(std::string_view text) { return std::string(text) + '\0'; }
// A u32 value is four bytes, least significant first, the same layout getU32 reads.
std::string u32Value(uint32_t v) {
  std::string s;
  putU32(s, v);
  return s;
}
// Two bytes, low byte first: 0x1234 is stored as 34 12.
std::string u16Value(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string byteValue(uint8_t v) { return std::string(1, static_cast<char>(v)); }
// Eight bytes: the year low byte then high byte, then month, day, hour, minute, second, and the
// GMT offset. readDateTime() reverses this layout.
std::string dateTimeValue(const OrgDateTime& dt) {
  return std::string{static_cast<char>(dt.wYear & 0xFF), static_cast<char>(dt.wYear >> 8),
                     static_cast<char>(dt.bMonth),       static_cast<char>(dt.bDay),
                     static_cast<char>(dt.bHour),        static_cast<char>(dt.bMinute),
                     static_cast<char>(dt.bSecond),      static_cast<char>(dt.gmtOffset)};
}
// Narrows each int without range checks and sets the GMT offset to 0. valueOf() range-checks the
// month and time fields before calling this.
std::string dateTimeValue(int year, int month, int day, int hour, int minute, int second) {
  return dateTimeValue(OrgDateTime{static_cast<uint16_t>(year), static_cast<uint8_t>(month),
                                   static_cast<uint8_t>(day), static_cast<uint8_t>(hour),
                                   static_cast<uint8_t>(minute), static_cast<uint8_t>(second), 0});
}
// Each item gets its own NUL, and one extra NUL closes the list. For example, {"a","b"} becomes
// "a\0b\0\0", and an empty list becomes a single "\0". An empty item would therefore end the list
// early when it is read back.
std::string listValue(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += i + '\0';
  return s + '\0';
}
// Eight bytes: first, then second, each in putU32 order. describe() and keyOf() rely on this split
// at offset 4.
std::string keyValue(const Key& key) {
  std::string s;
  putU32(s, key.first);
  putU32(s, key.second);
  return s;
}

// Accepts exactly eight bytes. The year is rebuilt from bytes 0 and 1, and the remaining bytes map
// one to one onto the fields.
std::optional<OrgDateTime> readDateTime(std::string_view b) {
  if (b.size() != 8) return std::nullopt;
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  return OrgDateTime{static_cast<uint16_t>(u(0) | (u(1) << 8)), u(2), u(3), u(4), u(5), u(6), u(7)};
}

// Renders stored bytes as a single text token. Each typed case applies only when the byte count
// matches the type; any mismatch, or an unknown type, falls through to "hex:" plus the bytes.
// valueOf() accepts both forms back, so dump() output can be reloaded.
std::string describe(uint32_t type, std::string_view b) {
  char buf[64];
  switch (type) {
    case kTypeByte:
      if (b.size() == 1) return std::to_string(static_cast<uint8_t>(b[0]));
      break;
    case kTypeU16:
      if (b.size() == 2) return std::to_string(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
      break;
    case kTypeU32:
      if (b.size() == 4) return std::to_string(getU32(b, 0));
      break;
    case kTypeI32:
      if (b.size() == 4) return std::to_string(static_cast<int32_t>(getU32(b, 0)));
      break;
    // Parts are four bytes, but only the first three are shown. valueOf() writes the fourth as 0.
    case kTypeParts:
      if (b.size() == 4) {
        std::snprintf(buf, sizeof buf, "%u:%u:%u", static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                      static_cast<uint8_t>(b[2]));
        return buf;
      }
      break;
    case kTypeKey:
      if (b.size() == 8) return Key{getU32(b, 0), getU32(b, 4)}.text();
      break;
    case kTypeDateTime:
      if (auto dt = readDateTime(b)) {
        // The kNoDate encoding is compared byte for byte and shown as "no-date", which valueOf()
        // maps back to kNoDate.
        if (std::memcmp(b.data(), dateTimeValue(kNoDate).data(), 8) == 0) return "no-date";
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", dt->wYear, dt->bMonth, dt->bDay, dt->bHour,
                      dt->bMinute, dt->bSecond);
        return buf;
      }
      break;
    // Builds "[a|b]" from "a\0b\0\0". Items are split at each NUL, and the scan stops at the first
    // empty item, which is the closing NUL. Bytes after that are not shown.
    case kTypeList: {
      std::string out = "[";
      size_t at = 0;
      bool first = true;
      while (at < b.size()) {
        size_t end = b.find('\0', at);
        // A final item with no terminating NUL still counts, running to the end of the buffer.
        if (end == std::string_view::npos) end = b.size();
        if (end == at) break;
        if (!first) out += "|";
        out += std::string(b.substr(at, end - at));
        first = false;
        at = end + 1;
      }
      return text::word(out + "]");
    }
    case kTypeText:
    case kTypeNote: {
      // Shows the text up to its first NUL, or the whole buffer if there is none, so bytes after a
      // NUL are not shown.
      size_t end = b.find('\0');
      return text::word(b.substr(0, end == std::string_view::npos ? b.size() : end));
    }
    default:
      break;
  }
  // The catch-all form for unknown types and for values whose size does not match their type.
  return "hex:" + text::hex(b);
}

// One data file, as the Organizer keeps it (no side files once closed). Written without waiting for the disk: a
// process killed mid-write still leaves the file whole (its write-ahead log is in the system's cache, and the
// next open takes every commit in it and drops the unfinished one); only a crash of the machine could cost
// writes. Waiting would cost every record written its flushes, which made a first synchronisation of a few
// hundred records with the file take half a minute. Each field written is a transaction of its own, appended to
// the write-ahead log: a rollback journal cost each write the journal's open and close, its header and the old
// pages written, the file's locks and looks for a log left behind, about forty system calls, three times these.
// Every open copies the log other connections left back into the file, so that a copy made after an open and
// before this connection's own writes (the import backup) is the whole file; the close leaves write-ahead mode
// when no other connection holds the file, which folds the log in and removes it with its index.
constexpr const char* kFilePragmas = "PRAGMA synchronous=OFF";
// A record is found by its key at every read, change and delete by key: without the index each lookup read every
// record of the file, so a synchronisation's lookups grew with the square of the file's records.
constexpr const char* kKeyIndex = "CREATE INDEX IF NOT EXISTS records_by_key ON records(key1, key2)";

OrgFile::OrgFile(OrgFile&& o) noexcept : db_(std::move(o.db_)), open_(std::exchange(o.open_, false)) {}

OrgFile& OrgFile::operator=(OrgFile&& o) noexcept {
  if (this != &o) {
    // Closes this object's current file before taking over the other one, so the file it held gets
    // its close step.
    close();
    db_ = std::move(o.db_);
    open_ = std::exchange(o.open_, false);
  }
  return *this;
}

OrgFile::~OrgFile() { close(); }

void OrgFile::close() noexcept {
  // Leaving write-ahead mode folds the log into the file and removes it with its index. With another connection
  // on the file it stays as it is, and the last connection's close folds and removes them.
  if (std::exchange(open_, false)) (void)db_.exec("PRAGMA journal_mode=DELETE");
}

// Builds a new file: all tables, the key index, the meta rows, and one section for each standard
// kind. Each step returns its error as soon as it fails.
Result<OrgFile> OrgFile::create(const std::string& path, Kind kind) {
  // Refuses an existing path, so create() never opens or changes an existing file.
  if (platform::fs::attributes(path).exists)
    return Error(errc::kFileExists, "Organizer file '" + path + "': already exists");
  platform::keepStatementsFor(path);  // each field written and read is a statement of the same few
  ASSIGN_OR_RETURN(auto db, platform::Db::open(path));
  OrgFile f(std::move(db));
  // Runs before any table is made, so all the setup writes below already skip waiting for the
  // disk.
  RETURN_IF_ERROR(f.db_.exec(kFilePragmas));
  // meta holds key/value text. sections keeps the insertion order in ord. schema holds each
  // section's field labels and types. records gives every record a row id and a two-part key. vals
  // holds one blob per record and field. reminders maps an owner row to a single reminder row,
  // since owner is the primary key.
  RETURN_IF_ERROR(f.db_.exec(
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE sections(name TEXT PRIMARY KEY, code INTEGER NOT NULL, kind TEXT NOT NULL, ord INTEGER);"
      "CREATE TABLE schema(section TEXT NOT NULL, field INTEGER NOT NULL, label TEXT NOT NULL,"
      " type INTEGER NOT NULL, PRIMARY KEY(section, field));"
      "CREATE TABLE records(id INTEGER PRIMARY KEY AUTOINCREMENT, section TEXT NOT NULL, key1 INTEGER NOT NULL,"
      " key2 INTEGER NOT NULL);"
      "CREATE TABLE vals(rec INTEGER NOT NULL, field INTEGER NOT NULL, value BLOB NOT NULL,"
      " PRIMARY KEY(rec, field));"
      "CREATE TABLE reminders(owner INTEGER PRIMARY KEY, reminder INTEGER NOT NULL);"));
  RETURN_IF_ERROR(f.db_.exec(kKeyIndex));
  // The "format" row is what open() checks before accepting a file.
  RETURN_IF_ERROR(f.setMeta("format", kFormat));
  RETURN_IF_ERROR(f.setMeta("kind", kind == Kind::k97GS ? "97GS" : "plain"));
  // Each standard section is named after its own kind.
  for (const char* s : kStandardOrder) RETURN_IF_ERROR(f.addSection(s, s));
  return f;
}

Result<OrgFile> OrgFile::open(const std::string& path) {
  if (!platform::fs::attributes(path).exists)
    return Error(errc::kNotFound, "Organizer file '" + path + "': no such file");
  platform::keepStatementsFor(path);  // each field written and read is a statement of the same few
  ASSIGN_OR_RETURN(auto db, platform::Db::open(path));
  OrgFile f(std::move(db));
  // If the database has no meta table, the query fails, and the file is reported as not an
  // Organizer data file instead of with a database error.
  auto format = f.meta("format", "");
  if (!format || *format != kFormat)
    return Error(errc::kBadFormat, "Organizer file '" + path + "': not an Organizer data file");
  RETURN_IF_ERROR(f.db_.exec(kFilePragmas));
  // What other connections committed and left in the log goes into the file (as far as no reader holds an older
  // view of it).
  (void)f.db_.exec("PRAGMA wal_checkpoint(PASSIVE)");
  // A file made before the index had it gets it at its first open that may write (a read-only file does without).
  (void)f.db_.exec(kKeyIndex);
  // The results of the checkpoint and of the index creation are ignored, so a file that cannot be
  // written still opens.
  return f;
}

// Returns fallback when the key has no row. A database error is returned as an error, not as the
// fallback.
Result<std::string> OrgFile::meta(std::string_view key, std::string_view fallback) {
  ASSIGN_OR_RETURN(auto q, db_.prepare("SELECT value FROM meta WHERE key = ?"));
  q.bind(1, key);
  ASSIGN_OR_RETURN(bool row, q.step());
  return row ? q.text(0) : std::string(fallback);
}

Result<void> OrgFile::setMeta(std::string_view key, std::string_view value) {
  // INSERT OR REPLACE on the primary key makes this an upsert: a second call with the same key
  // overwrites the value.
  ASSIGN_OR_RETURN(auto q, db_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
  return q.bind(1, key).bind(2, value).run();
}

// Registers a section named name with the code and field list of kind. The section row and all its
// schema rows are written in one transaction, and the transaction is committed only after the last
// field is added.
Result<void> OrgFile::addSection(std::string_view name, std::string_view kind) {
  auto it = schemas().find(kind);
  if (it == schemas().end())
    return Error(errc::kBadParameter, "Organizer file '" + path() + "': no section kind '" + std::string(kind) + "'");
  // The name must have between 1 and kSectionEntryNameMax bytes; the error text gives this limit
  // as 127.
  if (name.empty() || name.size() > kSectionEntryNameMax)
    return Error(errc::kBadParameter, "Organizer file '" + path() + "': a section name has 1 to 127 bytes");
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db_));
  // The new section gets ord = current maximum + 1, so the first section gets 1 and later ones
  // follow. A name already in use violates the primary key, and the insert returns an error.
  ASSIGN_OR_RETURN(auto ins, db_.prepare("INSERT INTO sections(name, code, kind, ord)"
                                         " VALUES(?, ?, ?, (SELECT COALESCE(MAX(ord), 0) + 1 FROM sections))"));
  RETURN_IF_ERROR(ins.bind(1, name).bind(2, int64_t{it->second.first}).bind(3, kind).run());
  ASSIGN_OR_RETURN(auto f, db_.prepare("INSERT INTO schema(section, field, label, type) VALUES(?, ?, ?, ?)"));
  for (const FieldDef& d : it->second.second) {
    // Resetting the statement lets one prepared insert serve every field.
    f.reset();
    RETURN_IF_ERROR(f.bind(1, name).bind(2, int64_t{d.id}).bind(3, d.label).bind(4, int64_t{d.type}).run());
  }
  return tx.commit();
}

// Returns name and code pairs in ord order, which is creation or load order.
Result<std::vector<std::pair<std::string, int32_t>>> OrgFile::sections() {
  ASSIGN_OR_RETURN(auto q, db_.prepare("SELECT name, code FROM sections ORDER BY ord"));
  std::vector<std::pair<std::string, int32_t>> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    out.emplace_back(q.text(0), static_cast<int32_t>(q.int64(1)));
  }
  return out;
}

// Fields come back in ascending id order. An unknown section is an error, which add() and load()
// rely on to reject section names.
Result<std::vector<FieldDef>> OrgFile::schema(std::string_view section) {
  ASSIGN_OR_RETURN(auto q, db_.prepare("SELECT field, label, type FROM schema WHERE section = ? ORDER BY field"));
  q.bind(1, section);
  std::vector<FieldDef> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    out.push_back({static_cast<uint32_t>(q.int64(0)), q.text(1), static_cast<uint32_t>(q.int64(2))});
  }
  if (out.empty())
    return Error(errc::kNotFound, "Organizer file '" + path() + "': no section '" + std::string(section) + "'");
  return out;
}

// Creates a record in section with a fresh key, its UniqID field, and the given values, all in one
// transaction. Any unknown field id returns an error before the commit.
Result<Key> OrgFile::add(std::string_view section, const std::vector<std::pair<uint32_t, std::string>>& values) {
  ASSIGN_OR_RETURN(auto fields, schema(section));
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db_));
  // next_key starts at "1" when absent and is raised by one for each record added. load() raises
  // it above every key it loads.
  ASSIGN_OR_RETURN(std::string next, meta("next_key", "1"));
  const uint32_t n = static_cast<uint32_t>(std::stoul(next));
  RETURN_IF_ERROR(setMeta("next_key", std::to_string(n + 1)));
  // The second half is derived from the first by XOR with a fixed mask, so each n gives one key.
  const Key key{n, n ^ 0x5A5A0000u};
  ASSIGN_OR_RETURN(auto ins, db_.prepare("INSERT INTO records(section, key1, key2) VALUES(?, ?, ?)"));
  RETURN_IF_ERROR(ins.bind(1, section).bind(2, int64_t{key.first}).bind(3, int64_t{key.second}).run());
  // The row id links the values to this record; the key is only used to find the record.
  const int64_t rec = db_.lastInsertRowId();
  ASSIGN_OR_RETURN(auto put, db_.prepare("INSERT OR REPLACE INTO vals(rec, field, value) VALUES(?, ?, ?)"));
  auto store = [&](uint32_t field, const std::string& bytes) -> Result<void> {
    put.reset();
    return put.bind(1, rec)
        .bind(2, int64_t{field})
        .bindBlob(3, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})
        .run();
  };
  // UniqID is always written from the generated key. The check below refuses a caller value for
  // it, so a caller cannot overwrite it.
  RETURN_IF_ERROR(store(kUniqIdField, keyValue(key)));
  for (const auto& [field, bytes] : values) {
    bool known = false;
    // A field counts only if the section's schema has it and it is not UniqID. The field list is
    // scanned once for each value.
    for (const FieldDef& d : fields) known = known || (d.id == field && field != kUniqIdField);
    if (!known)
      return Error(errc::kBadParameter, "Organizer file '" + path() + "': section '" + std::string(section) +
                                            "' has no field " + std::to_string(field));
    // INSERT OR REPLACE means a field given twice keeps the value given last.
    RETURN_IF_ERROR(store(field, bytes));
  }
  RETURN_IF_ERROR(tx.commit());
  return key;
}

// Adds a reminder record for owner and links it through the reminders table. It then sets the
// owner's kAlarmFlagField to a u32 1. The owner must already be a record.
Result<Key> OrgFile::addAlarm(const Key& owner, const AlarmSpec& a) {
  ASSIGN_OR_RETURN(auto q, db_.prepare("SELECT id FROM records WHERE key1 = ? AND key2 = ?"));
  q.bind(1, int64_t{owner.first}).bind(2, int64_t{owner.second});
  ASSIGN_OR_RETURN(bool row, q.step());
  if (!row) return Error(errc::kNotFound, "Organizer file '" + path() + "': no record " + owner.text());
  const int64_t ownerId = q.int64(0);
  // field 9 is the reminder section's "Owner" key field. NoDisplay stores the inverse of
  // displayed: 1 when the alarm is not shown.
  ASSIGN_OR_RETURN(Key rem, add(kReminderSection, {{kAlarmTime, dateTimeValue(a.time)},
                                                   {kAlarmNoDisplay, u32Value(a.displayed ? 0 : 1)},
                                                   {kAlarmOffset, u16Value(a.offset)},
                                                   {kAlarmBefore, u16Value(a.before ? 1 : 0)},
                                                   {kAlarmTune, textValue(a.tune)},
                                                   {kAlarmMessage, textValue(a.message)},
                                                   {kAlarmLaunch, textValue(a.launch)},
                                                   {9, keyValue(owner)},
                                                   {kAlarmUnit, u16Value(a.unit)}}));
  // The reminder's row id is looked up by the key add() returned. Because owner is the primary
  // key, a later alarm for the same owner replaces the link.
  ASSIGN_OR_RETURN(auto link, db_.prepare("INSERT OR REPLACE INTO reminders(owner, reminder)"
                                          " SELECT ?, id FROM records WHERE key1 = ? AND key2 = ?"));
  RETURN_IF_ERROR(link.bind(1, ownerId).bind(2, int64_t{rem.first}).bind(3, int64_t{rem.second}).run());
  ASSIGN_OR_RETURN(auto flag, db_.prepare("INSERT OR REPLACE INTO vals(rec, field, value) VALUES(?, ?, ?)"));
  const std::string one = u32Value(1);
  RETURN_IF_ERROR(flag.bind(1, ownerId)
                      .bind(2, int64_t{kAlarmFlagField})
                      .bindBlob(3, {reinterpret_cast<const uint8_t*>(one.data()), one.size()})
                      .run());
  return rem;
}

// Returns the keys in insertion order, since ids grow with each insert. An unknown section yields
// an empty list, not an error.
Result<std::vector<Key>> OrgFile::records(std::string_view section) {
  ASSIGN_OR_RETURN(auto q, db_.prepare("SELECT key1, key2 FROM records WHERE section = ? ORDER BY id"));
  q.bind(1, section);
  std::vector<Key> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    out.push_back({static_cast<uint32_t>(q.int64(0)), static_cast<uint32_t>(q.int64(1))});
  }
  return out;
}

// Returns the raw stored bytes. An unknown key and an unset field both give an empty optional.
Result<std::optional<std::string>> OrgFile::value(const Key& key, uint32_t field) {
  ASSIGN_OR_RETURN(auto q, db_.prepare("SELECT v.value FROM records r JOIN vals v ON v.rec = r.id"
                                       " WHERE r.key1 = ? AND r.key2 = ? AND v.field = ?"));
  q.bind(1, int64_t{key.first}).bind(2, int64_t{key.second}).bind(3, int64_t{field});
  ASSIGN_OR_RETURN(bool row, q.step());
  if (!row) return std::optional<std::string>();
  auto b = q.blob(0);
  return std::optional<std::string>(std::string(b.begin(), b.end()));
}

// Looks up the field's type in the schema of the record's section and renders the bytes with
// describe(). If the schema has no row for the field, type 0 is passed.
Result<std::optional<std::string>> OrgFile::valueText(const Key& key, uint32_t field) {
  ASSIGN_OR_RETURN(auto v, value(key, field));
  if (!v) return std::optional<std::string>();
  ASSIGN_OR_RETURN(auto q, db_.prepare("SELECT s.type FROM records r JOIN schema s ON s.section = r.section"
                                       " WHERE r.key1 = ? AND r.key2 = ? AND s.field = ?"));
  q.bind(1, int64_t{key.first}).bind(2, int64_t{key.second}).bind(3, int64_t{field});
  ASSIGN_OR_RETURN(bool row, q.step());
  return std::optional<std::string>(describe(row ? static_cast<uint32_t>(q.int64(0)) : 0, *v));
}

// Follows owner row to reminders row to reminder row, and returns the reminder's key, or nothing
// if the record has no link.
Result<std::optional<Key>> OrgFile::reminderOf(const Key& key) {
  ASSIGN_OR_RETURN(auto q, db_.prepare("SELECT a.key1, a.key2 FROM records o JOIN reminders m ON m.owner = o.id"
                                       " JOIN records a ON a.id = m.reminder WHERE o.key1 = ? AND o.key2 = ?"));
  q.bind(1, int64_t{key.first}).bind(2, int64_t{key.second});
  ASSIGN_OR_RETURN(bool row, q.step());
  if (!row) return std::optional<Key>();
  return std::optional<Key>(Key{static_cast<uint32_t>(q.int64(0)), static_cast<uint32_t>(q.int64(1))});
}

Result<void> OrgFile::setPassword(std::string_view password) { return setMeta("password", password); }
Result<std::string> OrgFile::password() { return meta("password", ""); }
// Stored as decimal text under the meta key "state5".
Result<void> OrgFile::setNeedsConversion(int32_t value) { return setMeta("state5", std::to_string(value)); }

// Writes the text form that load() reads. First come "section <name> <code>" lines. Then, for each
// record in section order and then id order, a "record <section> <key>" line, followed by one
// two-space indented "<field> <label> <value>" line per stored field.
Result<std::string> OrgFile::dump() {
  std::string out;
  ASSIGN_OR_RETURN(auto secs, sections());
  for (const auto& [name, code] : secs) out += "section " + text::word(name) + " " + std::to_string(code) + "\n";
  ASSIGN_OR_RETURN(auto q, db_.prepare("SELECT r.id, r.section, r.key1, r.key2 FROM records r"
                                       " JOIN sections s ON s.name = r.section ORDER BY s.ord, r.id"));
  // The join with schema drops any stored field that has no schema row in the record's section.
  ASSIGN_OR_RETURN(auto v, db_.prepare("SELECT v.field, s.label, s.type, v.value FROM vals v JOIN records r ON"
                                       " r.id = v.rec JOIN schema s ON s.section = r.section AND s.field = v.field"
                                       " WHERE v.rec = ? ORDER BY v.field"));
  while (true) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    out += "record " + text::word(q.text(1)) + " " +
           Key{static_cast<uint32_t>(q.int64(2)), static_cast<uint32_t>(q.int64(3))}.text() + "\n";
    // One prepared statement serves every record; it is reset and rebound with each record's row
    // id.
    v.reset();
    v.bind(1, q.int64(0));
    while (true) {
      ASSIGN_OR_RETURN(bool vrow, v.step());
      if (!vrow) break;
      // UniqID is skipped because the record line already carries the key. load() stores it again
      // from that key.
      if (v.int64(0) == kUniqIdField) continue;
      auto b = v.blob(3);
      out += "  " + std::to_string(v.int64(0)) + " " + text::word(v.text(1)) + " " +
             describe(static_cast<uint32_t>(v.int64(2)), std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) +
             "\n";
    }
  }
  return out;
}

namespace {

// A whole unsigned decimal number no larger than max.
std::optional<uint64_t> unsignedOf(std::string_view w, uint64_t max) {
  // At most 19 digits keeps v * 10 + digit within uint64_t, since 19 nines is below 2^64. An empty
  // string, a sign, or a space gives nullopt.
  if (w.empty() || w.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= max ? std::optional<uint64_t>(v) : std::nullopt;
}

// Parses "first|second" as Key::text() writes it. Each half must be an unsigned decimal no greater
// than 0xFFFFFFFF, so "7|9" is accepted and "7|" and "7" are refused.
std::optional<Key> keyOf(std::string_view w) {
  const size_t bar = w.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto a = unsignedOf(w.substr(0, bar), 0xFFFFFFFFu);
  auto b = unsignedOf(w.substr(bar + 1), 0xFFFFFFFFu);
  if (!a || !b) return std::nullopt;
  return Key{static_cast<uint32_t>(*a), static_cast<uint32_t>(*b)};
}

// The stored bytes of a value as describe() writes it; nullopt when the text does not fit the type.
std::optional<std::string> valueOf(uint32_t type, const std::string& w) {
  // A "hex:" prefix is accepted for every type and stored as raw bytes, mirroring describe()'s
  // fallback.
  if (w.rfind("hex:", 0) == 0) {
    auto bytes = text::unhex(std::string_view(w).substr(4));
    return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
  }
  switch (type) {
    case kTypeByte:
      if (auto n = unsignedOf(w, 0xFF)) return byteValue(static_cast<uint8_t>(*n));
      break;
    case kTypeU16:
      if (auto n = unsignedOf(w, 0xFFFF)) return u16Value(static_cast<uint16_t>(*n));
      break;
    case kTypeU32:
      if (auto n = unsignedOf(w, 0xFFFFFFFFu)) return u32Value(static_cast<uint32_t>(*n));
      break;
    // A leading minus allows magnitudes up to 0x80000000; otherwise the limit is 0x7FFFFFFF. For
    // example, "-1" gives n = 1, and 0u - 1 is stored as FF FF FF FF, which describe() shows again
    // as -1.
    case kTypeI32: {
      const bool negative = !w.empty() && w[0] == '-';
      auto n = unsignedOf(std::string_view(w).substr(negative ? 1 : 0), negative ? 0x80000000u : 0x7FFFFFFFu);
      if (n) return u32Value(static_cast<uint32_t>(negative ? 0u - *n : *n));
      break;
    }
    case kTypeParts: {
      unsigned a = 0, b = 0, c = 0;
      char end = 0;
      // A count of exactly 3 means no character followed the third number. %3u caps each number at
      // three digits, and the < 256 checks keep each one to a byte.
      if (std::sscanf(w.c_str(), "%3u:%3u:%3u%c", &a, &b, &c, &end) == 3 && a < 256 && b < 256 && c < 256)
        return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), '\0'};
      break;
    }
    case kTypeKey:
      if (auto k = keyOf(w)) return keyValue(*k);
      break;
    case kTypeDateTime: {
      if (w == "no-date") return dateTimeValue(kNoDate);
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
      char end = 0;
      // Requires the exact 19-character "YYYY-MM-DD hh:mm:ss" shape with nothing after it. It
      // checks only the upper bounds of month, day, hour, minute and second.
      if (w.size() == 19 &&
          std::sscanf(w.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &end) == 6 &&
          mo <= 12 && d <= 31 && h < 24 && mi < 60 && sec < 60)
        return dateTimeValue(y, mo, d, h, mi, sec);
      break;
    }
    // Reverses describe(): "[a|b]" becomes "a\0b\0\0", and "[]" becomes the single closing NUL.
    case kTypeList: {
      if (w.size() < 2 || w.front() != '[' || w.back() != ']') break;
      std::vector<std::string> items;
      const std::string_view inner = std::string_view(w).substr(1, w.size() - 2);
      size_t at = 0;
      while (!inner.empty() && at <= inner.size()) {
        size_t bar = inner.find('|', at);
        if (bar == std::string_view::npos) bar = inner.size();
        // Rejects "[|a]", "[a||b]" and "[a|]". In "[a|]", after "a" the index reaches the end of
        // the inner text and finds an empty final item.
        if (bar == at) return std::nullopt;  // an empty item would end the list early
        items.emplace_back(inner.substr(at, bar - at));
        at = bar + 1;
      }
      return listValue(items);
    }
    case kTypeText:
    case kTypeNote:
      // Text that contains a NUL is refused, because the stored terminator would cut it short.
      if (w.find('\0') == std::string::npos) return textValue(w);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Reads the text form that dump() writes and adds its sections and records to this file. It all
// happens in one transaction, so any refused line returns before the commit. Alarm records are
// linked to their owners only after every line is read, so an owner may appear later in the input.
Result<void> OrgFile::load(std::string_view input, std::string_view source) {
  int lineNo = 0;
  // Every error names the source and the current lineNo. The linking pass sets lineNo back to the
  // line of the alarm record concerned.
  auto refuse = [&](const std::string& why) {
    return Error(errc::kBadFormat, "Organizer load '" + std::string(source) + "' line " + std::to_string(lineNo) +
                                       ": " + why);
  };
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db_));
  // Sections added while loading are appended to this list, so a later line can repeat a section
  // that an earlier line added.
  ASSIGN_OR_RETURN(auto known, sections());
  std::string section;
  std::vector<FieldDef> fields;
  // rec 0 means no record line has been read yet, so a field line before the first record is
  // refused. SQLite row ids start at 1.
  int64_t rec = 0;
  // highest is the largest first key half that was loaded; next_key is raised above it at the end.
  uint32_t highest = 0;
  std::vector<std::pair<int64_t, int>> reminders;  // loaded alarm records and their lines
  ASSIGN_OR_RETURN(auto insRecord, db_.prepare("INSERT INTO records(section, key1, key2) VALUES(?, ?, ?)"));
  ASSIGN_OR_RETURN(auto insValue, db_.prepare("INSERT OR REPLACE INTO vals(rec, field, value) VALUES(?, ?, ?)"));
  ASSIGN_OR_RETURN(auto keyUsed, db_.prepare("SELECT 1 FROM records WHERE key1 = ? AND key2 = ?"));
  auto store = [&](uint32_t field, const std::string& bytes) -> Result<void> {
    insValue.reset();
    return insValue.bind(1, rec)
        .bind(2, int64_t{field})
        .bindBlob(3, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})
        .run();
  };
  for (std::string_view line : text::lines(input)) {
    ++lineNo;
    auto words = text::splitWords(line);
    if (!words) return refuse(words.error().context);
    if (words->empty()) continue;
    const auto& w = *words;
    // Section and record lines are recognised by their first word and word count, before any check
    // on indentation.
    if (w[0] == "section" && w.size() == 3) {
      auto code = text::number(w[2], "section code");
      if (!code) return refuse(code.error().context);
      auto present = std::find_if(known.begin(), known.end(), [&](const auto& s) { return s.first == w[1]; });
      if (present != known.end()) {
        // A section that already exists must be given with the same code; the line then adds
        // nothing.
        if (present->second != *code)
          return refuse("section '" + w[1] + "' has code " + std::to_string(present->second) + ", not " + w[2]);
        continue;
      }
      std::string kind;
      // Finds the kind whose code matches; the old Notepad code is also accepted as Notepad. If
      // several kinds match, the last name in map order wins.
      for (const auto& [name, entry] : schemas()) {
        if (entry.first == *code || (*code == kNotepadOld && entry.first == kNotepad)) kind = name;
      }
      if (kind.empty()) return refuse("no section kind has code " + w[2]);
      // The new section is stored with the kind's own code. The code as written in the input goes
      // into known for later comparisons.
      if (auto added = addSection(w[1], kind); !added) return refuse(added.error().context);
      known.emplace_back(w[1], static_cast<int32_t>(*code));
    } else if (w[0] == "record" && w.size() == 3) {
      auto schemaOfSection = schema(w[1]);
      if (!schemaOfSection) return refuse("no section '" + w[1] + "'");
      auto key = keyOf(w[2]);
      // The key 0|0 is refused for a record, as is any key already held by another record in the
      // file.
      if (!key || (key->first == 0 && key->second == 0)) return refuse("bad record key '" + w[2] + "'");
      keyUsed.reset();
      ASSIGN_OR_RETURN(bool used, keyUsed.bind(1, int64_t{key->first}).bind(2, int64_t{key->second}).step());
      if (used) return refuse("record key " + key->text() + " is used already");
      insRecord.reset();
      RETURN_IF_ERROR(insRecord.bind(1, w[1]).bind(2, int64_t{key->first}).bind(3, int64_t{key->second}).run());
      rec = db_.lastInsertRowId();
      section = w[1];
      fields = std::move(*schemaOfSection);
      // Only the first half is tracked, since add() builds keys from next_key as their first half.
      highest = std::max(highest, key->first);
      RETURN_IF_ERROR(store(kUniqIdField, keyValue(*key)));
      // Remembers this reminder row and its line number so the linking pass can report errors at
      // this line.
      if (section == kReminderSection) reminders.emplace_back(rec, lineNo);
    } else if (w.size() >= 3 && rec != 0 && (line.starts_with(" ") || line.starts_with("\t"))) {
      auto id = unsignedOf(w[0], 0xFFFF);
      auto def = std::find_if(fields.begin(), fields.end(), [&](const FieldDef& d) { return id && d.id == *id; });
      if (!id || def == fields.end() || *id == kUniqIdField)
        return refuse("section '" + section + "' has no field " + w[0]);
      // The label must match the schema exactly, which catches a field number that points to a
      // different field.
      if (def->label != w[1])
        return refuse("field " + w[0] + " of section '" + section + "' is '" + def->label + "', not '" + w[1] + "'");
      std::string value = w[2];
      // The words from the third onward are joined with single spaces, so the two-word date-time
      // reaches valueOf() as one text.
      for (size_t i = 3; i < w.size(); ++i) value += " " + w[i];  // a date-time is two words
      auto bytes = valueOf(def->type, value);
      if (!bytes) return refuse("'" + value + "' is not a value of field " + w[0] + " (" + def->label + ")");
      RETURN_IF_ERROR(store(def->id, *bytes));
    } else {
      return refuse("expected 'section <name> <code>', 'record <section> <key>' or '  <field> <label> <value>'");
    }
  }
  // Each loaded alarm record belongs to the record its Owner field names.
  ASSIGN_OR_RETURN(auto owner, db_.prepare("SELECT o.id FROM vals v JOIN records o ON o.key1 = ? AND o.key2 = ?"
                                           " WHERE v.rec = ? AND v.field = 9"));
  ASSIGN_OR_RETURN(auto link, db_.prepare("INSERT OR REPLACE INTO reminders(owner, reminder) VALUES(?, ?)"));
  ASSIGN_OR_RETURN(auto flag, db_.prepare("INSERT OR REPLACE INTO vals(rec, field, value) VALUES(?, ?, ?)"));
  for (const auto& [reminder, at] : reminders) {
    lineNo = at;
    rec = reminder;
    // Reads the reminder's Owner field (id 9). Its value must be the 8-byte key encoding, or the
    // load is refused.
    ASSIGN_OR_RETURN(auto ownerBytes, db_.prepare("SELECT value FROM vals WHERE rec = ? AND field = 9"));
    ASSIGN_OR_RETURN(bool has, ownerBytes.bind(1, reminder).step());
    const std::vector<uint8_t> blob = has ? ownerBytes.blob(0) : std::vector<uint8_t>{};
    const std::string ownerKey(blob.begin(), blob.end());
    if (ownerKey.size() != 8) return refuse("the alarm record names no Owner");
    owner.reset();
    // Binds the owner key halves and the reminder row; the query returns the row id of the record
    // holding that key.
    owner.bind(1, int64_t{getU32(ownerKey, 0)}).bind(2, int64_t{getU32(ownerKey, 4)}).bind(3, reminder);
    ASSIGN_OR_RETURN(bool found, owner.step());
    const Key named{getU32(ownerKey, 0), getU32(ownerKey, 4)};
    if (!found) return refuse("the alarm's Owner " + named.text() + " is no record");
    const int64_t ownerId = owner.int64(0);
    link.reset();
    // As in addAlarm(), the owner gets one reminder link and its alarm flag set to a u32 1; a
    // later reminder for the same owner replaces the link.
    RETURN_IF_ERROR(link.bind(1, ownerId).bind(2, reminder).run());
    const std::string one = u32Value(1);
    flag.reset();
    RETURN_IF_ERROR(flag.bind(1, ownerId).bind(2, int64_t{kAlarmFlagField})
                        .bindBlob(3, {reinterpret_cast<const uint8_t*>(one.data()), one.size()}).run());
  }
  ASSIGN_OR_RETURN(std::string next, meta("next_key", "1"));
  // Raises next_key only when a loaded key reaches it. For example, highest 41 with next_key "10"
  // sets it to "42", while highest 5 leaves "10" as it is.
  if (highest >= std::stoul(next)) RETURN_IF_ERROR(setMeta("next_key", std::to_string(uint64_t{highest} + 1)));
  return tx.commit();
}

// Makes the Organizer and Components folders under the home. It then links orgapi32.dll from
// libraryFolder into the Organizer folder, records both folders and the install type in the
// machine registry, and returns the Organizer folder path.
Result<std::string> install(const platform::Home& home, const std::string& libraryFolder, uint32_t installType) {
  namespace reg = platform::reg;
  const std::string base = home.path() + "/outside/orgapi32";
  const std::string folder = base + "/Organizer";
  const std::string components = base + "/Components";
  RETURN_IF_ERROR(platform::makeFolders(folder));
  RETURN_IF_ERROR(platform::makeFolders(components));
  const std::string source = platform::path::join(libraryFolder, "orgapi32.dll");
  const std::string target = folder + "/orgapi32.dll";
  if (!platform::fs::attributes(source).exists)
    return Error(errc::kNotFound, "orgapi32 install: no library '" + source + "'");
  ::unlink(target.c_str());
  // Any earlier link or file at target was removed just above, so a repeated install replaces it
  // instead of failing because the path already exists.
  if (::symlink(source.c_str(), target.c_str()) != 0)
    return Error(Error::codeFromErrno(errno), "orgapi32 install: cannot link '" + target + "': " + std::strerror(errno));
  // The product key gets the Organizer folder as "Path" and the install type as "InstallType".
  ASSIGN_OR_RETURN(auto org, reg::Key::create(reg::Root::LocalMachine, "SOFTWARE\\Lotus\\Organizer\\99.0"));
  RETURN_IF_ERROR(org.setString("Path", folder));
  RETURN_IF_ERROR(org.setDword("InstallType", installType));
  ASSIGN_OR_RETURN(auto comp, reg::Key::create(reg::Root::LocalMachine, "SOFTWARE\\Lotus\\Components"));
  // The component key points both its local and its network path at the same Components folder.
  RETURN_IF_ERROR(comp.setString("LocalPath", components));
  RETURN_IF_ERROR(comp.setString("NetworkPath", components));
  return folder;
}

}  // namespace outside::orgapi32
