// File: outside/wab32/include/outside/wab32/fixture.h
// The address book of the WAB32.DLL stand-in, for the library itself, its tests and `outsidectl wab`: the
// tables live in the stand-in's control store (<home>/outside/wab32/control.db) beside its settings, fault
// rules and journal:
//   entries(id, type, seq, created, modified)   id = the entry id's bytes; seq = listing order
//   props(entry, tag, value)                    stored values, encoded by the tag's type
// PR_ENTRYID, PR_OBJECT_TYPE, PR_CREATION_TIME and PR_LAST_MODIFICATION_TIME are not stored: the library
// computes them from the entry.
//
// Entry ids are 8 bytes whose first 4 are the same for every entry the store makes (kIdPrefix), so a caller
// that keeps only the first 4 bytes of an id cannot find the entry again. Seeded entries may carry any id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "outside/common/control.h"
#include "outside/wab32/api.h"
#include "platform/base/db.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::wab32 {

// An entry id's bytes.
using Id = std::string;
// A stored value: a number (PT_I2, PT_LONG, PT_SYSTIME), bytes (PT_STRING8, PT_BINARY) or texts
// (PT_MV_STRING8); which one is the tag's type.
using Value = std::variant<int64_t, std::string, std::vector<std::string>>;
using Props = std::map<uint32_t, Value>;

// The personal address book's (the container's) id.
inline const Id kPabId = std::string("PAB\0\0\0\0\x01", 8);
// The first four bytes of every id the store makes.
inline const std::string kIdPrefix = std::string("\xAB\x5E\x00\x01", 4);

// Upper-case hexadecimal text of an id ("01AB00").
std::string idText(std::string_view id);
// Whether the value's alternative fits the tag's type (a number for PT_I2 …).
bool fitsType(uint32_t tag, const Value& value);

class Fixture {
 public:
  // Opens the store of home (creating its tables when missing).
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current());

  // Adds a mail user (a distribution list) with the given properties; an empty id makes a new one. A value
  // that does not fit its tag's type, or an id already in use, gives errc::kBadParameter naming it.
  platform::Result<Id> addContact(const Props& props, std::string_view id = {});
  platform::Result<Id> addList(std::string_view name, std::string_view id = {});
  // Stores an entry of the given type with exactly these properties (made when missing).
  platform::Result<void> save(const Id& id, uint32_t type, const Props& props);
  // Deletes an entry and its properties; false when there was none.
  platform::Result<bool> remove(const Id& id);
  // A new id (kIdPrefix and a counter), never one an entry holds.
  platform::Result<Id> newId();

  // Every entry with its type, in listing order.
  platform::Result<std::vector<std::pair<Id, uint32_t>>> entries();
  // The entry's type, nullopt when there is none.
  platform::Result<std::optional<uint32_t>> typeOf(const Id& id);
  // The stored properties of an entry (errc::kNotFound naming the id when there is none).
  platform::Result<Props> props(const Id& id);
  // The entry's PR_CONTACT_EMAIL_ADDRESSES (empty when it has none).
  platform::Result<std::vector<std::string>> emails(const Id& id);
  // Creation and modification times of an entry, seconds since 1970 (the platform clock's).
  platform::Result<std::pair<int64_t, int64_t>> times(const Id& id);
  // An entry whole, in one query: its type, times and stored properties; nullopt when there is none.
  struct Entry {
    uint32_t type = 0;
    int64_t created = 0, modified = 0;
    Props props;
  };
  platform::Result<std::optional<Entry>> read(const Id& id);
  // Every entry whole, in listing order, in one query.
  platform::Result<std::vector<std::pair<Id, Entry>>> readAll();

  // Canonical text: per entry in listing order "entry <hex id> <type>", then per property in tag order
  // "  prop <tag as 8 hex digits> <value>…" (a number in decimal, a text as one word, bytes of PT_BINARY as
  // hex, a list as one word per element).
  platform::Result<std::string> dump();
  // Adds the entries of a text as dump() writes it. Errors name the line.
  platform::Result<void> load(std::string_view text);

  Control& control() { return control_; }
  Faults& faults() { return control_.faults(); }
  Journal& journal() { return control_.journal(); }
  Settings& settings() { return control_.settings(); }

 private:
  explicit Fixture(Control control) : control_(std::move(control)) {}
  Control control_;
  // The statements of the library's hot reads, prepared once (destroyed before the store closes).
  std::unique_ptr<platform::Statement> readStatement_;
};

// Links the built WAB32.DLL (from libraryFolder) into <home>/outside/wab32/ and writes HKLM
// "Software\Microsoft\WAB\DLLPath" (default value) = that file. Returns the library's path.
platform::Result<std::string> install(const platform::Home& home, const std::string& libraryFolder);

}  // namespace outside::wab32
