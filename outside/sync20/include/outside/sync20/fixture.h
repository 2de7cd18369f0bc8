// File: outside/sync20/include/outside/sync20/fixture.h
// Test API of the Sync Manager stand-in: one emulated handheld per HotSync user, kept between HotSyncs in
// <home>/outside/sync20/control.db:
//   devices(user, rom, locale, product)
//   databases(id, user, name, card, creator, type, flags, version, appinfo, next_uid)
//   records(db, uid, idx, attr, cat, data)          idx orders the records (the handheld's index order)
//   last_desktop(user, desktop)                     the desktop the handheld last completed a HotSync with
//
// Seeding writes what a desktop or the handheld itself would: addRecord stores the attributes as given,
// handheldAdd/Modify/Delete/Archive set the dirty flag as the handheld's applications do (a handheld delete
// keeps the id with empty data until the next purge; an archive keeps the data).
//
// The last desktop is the handheld's memory of its HotSyncs, not data: the text form leaves it out, and loading a
// text (a restored handheld) forgets it, so the next HotSync reads every record.
//
// Text form (sorted by user and database, records in index order):
//   device <user> rom=<hex> locale=<hex> product=<text>
//   db <user> <name> card=<n> creator=<4 chars|hex> type=<4 chars|hex> flags=<hex> version=<n> next-uid=<n>
//   appinfo <user> <name> <hex>
//   rec <user> <name> uid=<n> attr=<hex> cat=<n> data=<hex>
//
// Journal rows: call "sync.<ordinal>" or "sync.<Name>" (and "begin", "end"), subject the database name (or the
// user), args the call's arguments, result the value returned ("0" or "0x4003"). With the setting
// "journal-reads" off (read when SYNC20.dll opens the store of a home), record reads that succeed leave no row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::sync20 {

inline constexpr const char* kDefaultUser = "HotSync User";
// A handheld without a device row answers OS 3.5 (rom 0x03503000), locale 0 and product "palm".
inline constexpr uint32_t kDefaultRom = 0x03503000;

// Four letters as a 32-bit code, the first in the high byte ('DATA' = 0x44415441).
constexpr uint32_t fourCc(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}

struct Database {
  std::string name;
  uint16_t card = 0;
  uint32_t creator = 0;
  uint32_t type = fourCc("DATA");
  uint32_t flags = 0;
  uint16_t version = 0;
  bool operator==(const Database&) const = default;
};

struct Record {
  uint32_t uid = 0;
  uint8_t attributes = 0;
  uint8_t category = 0;
  std::string data;
  bool operator==(const Record&) const = default;
};

struct Device {
  uint32_t rom = kDefaultRom;
  uint32_t locale = 0;
  std::string product = "palm";
};

class Fixture {
 public:
  // Opens the stand-in's store in home (created when missing); the handheld of user is the one the seeding
  // and reading calls below act on.
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current(),
                                        std::string_view user = kDefaultUser);
  const std::string& user() const { return user_; }

  platform::Result<void> setDevice(const Device& device);
  platform::Result<Device> device() const;
  // Sets only the ROM version (the major OS version in the top byte).
  platform::Result<void> setRom(uint32_t rom);

  // A new database (errc::kAlreadyExists when the name is taken). next uid starts at 1.
  platform::Result<void> addDatabase(const Database& db);
  platform::Result<std::optional<Database>> database(std::string_view name) const;
  platform::Result<std::vector<Database>> databases() const;
  // The next uid the database hands out (to reach 4,294,967,295).
  platform::Result<void> setNextUid(std::string_view db, uint32_t uid);
  platform::Result<void> setAppInfo(std::string_view db, std::string_view bytes);
  // The application block; nullopt when the database has none.
  platform::Result<std::optional<std::string>> appInfo(std::string_view db) const;
  // Writes a 274-byte category block as the application block: a zero word, the names (at most 16, each cut
  // to 15 bytes and zero-filled to 16), then unique ids 0..15 for the named slots (0 for empty ones).
  platform::Result<void> setCategories(std::string_view db, const std::vector<std::string>& names);
  // The 16 names of the category block (empty strings for empty slots; none without a block).
  platform::Result<std::vector<std::string>> categories(std::string_view db) const;

  // Adds a record after the others with the attributes as given; returns its uid.
  platform::Result<uint32_t> addRecord(std::string_view db, std::string_view bytes, uint8_t attributes = 0,
                                       uint8_t category = 0);
  // Edits made on the handheld: each sets the dirty flag.
  platform::Result<uint32_t> handheldAdd(std::string_view db, std::string_view bytes, uint8_t category = 0);
  platform::Result<void> handheldModify(std::string_view db, uint32_t uid, std::string_view bytes);
  platform::Result<void> handheldDelete(std::string_view db, uint32_t uid);
  platform::Result<void> handheldArchive(std::string_view db, uint32_t uid);
  // The id of the desktop this handheld last completed a HotSync with (0: none); setting 0 is what a reset of
  // the handheld does, another id a HotSync with another desktop.
  platform::Result<uint32_t> lastDesktop() const;
  platform::Result<void> setLastDesktop(uint32_t desktop);
  // The records in index order. errc::kNotFound for an unknown database.
  platform::Result<std::vector<Record>> records(std::string_view db) const;

  // Every handheld of the store as text (see above), and its reverse (replacing every handheld). A bad line
  // gives errc::kBadFormat naming its number; nothing is changed then.
  platform::Result<std::string> dump() const;
  platform::Result<void> load(std::string_view text);

  Control& control() { return control_; }
  Faults& faults() { return control_.faults(); }
  Journal& journal() { return control_.journal(); }
  Settings& settings() { return control_.settings(); }

 private:
  Fixture(Control control, std::string user) : control_(std::move(control)), user_(std::move(user)) {}
  mutable Control control_;
  std::string user_;
};

// The conformance suite's install step (as the other stand-ins have one): SYNC20.dll needs none, since its
// callers link it by name from the program folder. Checks that libraryFolder holds it, opens (creates) the
// emulated handheld's store in home and returns the library's path; errc::kNotFound without the library.
platform::Result<std::string> install(const platform::Home& home, const std::string& libraryFolder);

namespace internal {
// The store operations SYNC20.dll is built on; one database's rows by its id.
struct DbRow {
  int64_t id = 0;
  Database db;
  uint32_t nextUid = 1;
};
platform::Result<void> createTables(platform::Db& db);
platform::Result<std::optional<DbRow>> findDatabase(platform::Db& db, std::string_view user, std::string_view name);
platform::Result<int64_t> insertDatabase(platform::Db& db, std::string_view user, const Database& d);
platform::Result<Device> readDevice(platform::Db& db, std::string_view user);
platform::Result<uint32_t> readLastDesktop(platform::Db& db, std::string_view user);
platform::Result<void> writeLastDesktop(platform::Db& db, std::string_view user, uint32_t desktop);
// Appends a record with a fresh uid (or uid when not 0); returns the uid.
platform::Result<uint32_t> appendRecord(platform::Db& db, int64_t dbId, uint32_t uid, uint8_t attr, uint8_t cat,
                                        std::string_view data);
}  // namespace internal

}  // namespace outside::sync20
