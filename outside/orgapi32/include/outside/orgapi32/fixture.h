// File: outside/orgapi32/include/outside/orgapi32/fixture.h
// The Organizer data file of the orgapi32.dll stand-in, for the library itself, its tests and `outsidectl
// org`: one SQLite file at the data file's path with
//   meta(key, value)                           "format", "kind", "password", "state5", "next_key"
//   sections(name, code, kind, ord)            the sections in list order; kind names the schema
//   schema(section, field, label, type)        the fields of each section
//   records(id, section, key1, key2)           id = the record id (409), key = the 8-byte "UniqID"
//   vals(rec, field, value)                    stored bytes, encoded by the field's type
//   reminders(owner, reminder)                 a record's alarm record in "__REMINDER"
// A blank file holds the seven standard sections and "__REMINDER".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outside/orgapi32/api.h"
#include "platform/base/db.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::orgapi32 {

// One field of a section's schema.
struct FieldDef {
  uint32_t id = 0;
  std::string label;
  uint32_t type = 0;
};

// The schema of a standard section kind ("Calendar", "To Do", "__REMINDER" …); empty for an unknown kind.
const std::vector<FieldDef>& schemaOf(std::string_view kind);
// The section code of a standard kind (0 for "__REMINDER" or an unknown kind).
int32_t codeOf(std::string_view kind);

// A record's key (the two words of its "UniqID").
struct Key {
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const Key&) const = default;
  std::string text() const;  // "first|second"
};

// Encoded values (bytes as the library stores and hands them out).
std::string textValue(std::string_view text);  // the text and its NUL
std::string u32Value(uint32_t v);
std::string u16Value(uint16_t v);
std::string byteValue(uint8_t v);
std::string dateTimeValue(const OrgDateTime& dt);
std::string dateTimeValue(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
std::string listValue(const std::vector<std::string>& items);
std::string keyValue(const Key& key);
// A stored value as a text: numbers in decimal, a date-time "YYYY-MM-DD hh:mm:ss" ("no-date" for the no-date
// value), a list "[a|b]", a key "first|second", texts quoted as outside::text::word writes them.
std::string describe(uint32_t type, std::string_view bytes);
// An OrgDateTime from 8 stored bytes; nullopt for another length.
std::optional<OrgDateTime> readDateTime(std::string_view bytes);

// An alarm to attach to a record (the fields of its "__REMINDER" record).
struct AlarmSpec {
  OrgDateTime time{};
  uint16_t offset = 0;
  uint16_t unit = 0;
  bool before = true;
  bool displayed = true;
  std::string tune = "Alarm Clock";
  std::string message;
  std::string launch;
};

class OrgFile {
 public:
  enum class Kind { kPlain, k97GS };
  // Makes a blank data file at path (refuses an existing file: errc::kFileExists naming it).
  static platform::Result<OrgFile> create(const std::string& path, Kind kind = Kind::kPlain);
  // Opens an existing data file; a file that is not one gives errc::kBadFormat naming it.
  static platform::Result<OrgFile> open(const std::string& path);
  OrgFile(OrgFile&& other) noexcept;
  OrgFile& operator=(OrgFile&& other) noexcept;
  // Closes the file, leaving no side file behind.
  ~OrgFile();

  const std::string& path() const { return db_.path(); }
  platform::Db& db() { return db_; }

  // Adds a section of a standard kind under its own name (at the end of the list).
  platform::Result<void> addSection(std::string_view name, std::string_view kind);
  // The sections in list order: name and code ("__REMINDER" included, code 0).
  platform::Result<std::vector<std::pair<std::string, int32_t>>> sections();
  // The schema of a section; errc::kNotFound naming the section when there is none.
  platform::Result<std::vector<FieldDef>> schema(std::string_view section);

  // Adds a record with the given values (field id, encoded bytes); every other field keeps its default. A
  // field id the section lacks gives errc::kBadParameter. Returns the new record's key.
  platform::Result<Key> add(std::string_view section, const std::vector<std::pair<uint32_t, std::string>>& values);
  // Gives the record an alarm (a "__REMINDER" record) and sets its alarm flag.
  platform::Result<Key> addAlarm(const Key& owner, const AlarmSpec& alarm);

  // The keys of a section's records, in record order.
  platform::Result<std::vector<Key>> records(std::string_view section);
  // A record's stored value (nullopt when the field holds none), its decoded text by describe().
  platform::Result<std::optional<std::string>> value(const Key& key, uint32_t field);
  platform::Result<std::optional<std::string>> valueText(const Key& key, uint32_t field);
  // The key of the record's alarm record, nullopt when it has none.
  platform::Result<std::optional<Key>> reminderOf(const Key& key);

  // "plain" or "97GS": the template the file was made as.
  platform::Result<std::string> kind() { return meta("kind", "plain"); }
  platform::Result<void> setPassword(std::string_view password);
  platform::Result<std::string> password();
  // Marks the file as needing the conversion step: ordinal 203 answers 5 and 205 gives value until 206 runs.
  platform::Result<void> setNeedsConversion(int32_t value);

  // The canonical text of the whole file: one line per section ("section <name> <code>"), per record
  // ("record <section> <key>") and per stored value ("  <field> <label> <value>"), sorted by list and record
  // order.
  platform::Result<std::string> dump();
  // Adds what a text in dump()'s form holds, in one transaction: a "section" line adds a section missing under
  // that name (its kind from its code) and checks the code of one present; a "record" line adds a record under
  // its key; each value line below it stores a value written as describe() writes it ("hex:…" for any type).
  // A "__REMINDER" record becomes the alarm of the record its Owner field names. A line refused (unknown
  // section, field or label, a key already used, a value that does not fit its type) fails the whole load with
  // errc::kBadFormat naming source and line, and nothing is added.
  platform::Result<void> load(std::string_view text, std::string_view source);

 private:
  explicit OrgFile(platform::Db db) : db_(std::move(db)), open_(true) {}
  void close() noexcept;
  platform::Result<std::string> meta(std::string_view key, std::string_view fallback);
  platform::Result<void> setMeta(std::string_view key, std::string_view value);
  platform::Db db_;
  bool open_ = false;
};

// The stand-in's control store (faults, journal) and its install.
// install(): links the built orgapi32.dll (from libraryFolder) into <home>/outside/orgapi32/Organizer/ and
// writes HKLM "SOFTWARE\Lotus\Organizer\99.0" "Path" (that folder) and "InstallType" (installType), and
// HKLM "SOFTWARE\Lotus\Components" "LocalPath" and "NetworkPath" (<home>/outside/orgapi32/Components).
// Returns the Organizer folder.
platform::Result<std::string> install(const platform::Home& home, const std::string& libraryFolder,
                                      uint32_t installType = 0);

}  // namespace outside::orgapi32
