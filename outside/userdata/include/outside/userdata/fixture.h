// File: outside/userdata/include/outside/userdata/fixture.h
// Test API of the UserData stand-in: its users and settings in <home>/outside/userdata/control.db (tables
// users(idx, id, name, folder) and conduit(user, creator, a, b, saved)), the fault rules and the journal.
//
// Journal rows: call = "userdata.<ordinal>", subject = the user id or index in decimal, args = "creator=<hex>
// value=<n>" where they apply, result = the returned value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::userdata {

struct User {
  uint32_t id = 0;
  std::string name;
  std::string folder;
};

struct Setting {
  int32_t a = 0;
  int32_t b = 0;
  bool saved = false;
  bool operator==(const Setting&) const = default;
};

// The creator code of four letters as a 32-bit value, first letter in the high byte ('todo' = 0x746F646F).
constexpr uint32_t creator(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}

class Store {
 public:
  // Opens the stand-in's store in home (created when missing); errors name the file.
  static platform::Result<Store> open(const platform::Home& home = platform::Home::current());

  // Adds a user after the others and returns its id (ids start at 1001 and never repeat). An empty name gives
  // errc::kBadParameter.
  platform::Result<uint32_t> addUser(std::string_view name, std::string_view folder);
  platform::Result<std::vector<User>> users() const;
  // The user of id; nullopt when unknown.
  platform::Result<std::optional<User>> user(uint32_t id) const;
  // The setting of (user, creator); nullopt when never written.
  platform::Result<std::optional<Setting>> setting(uint32_t id, uint32_t creator) const;
  platform::Result<void> putSetting(uint32_t id, uint32_t creator, const Setting& setting);

  // The text form: "user <id> <name> <folder>" and "setting <id> <creator hex> <a> <b> <saved>" lines.
  platform::Result<std::string> dump() const;
  // Replaces the users and settings with those of text (lines as dump writes; '#' lines and blank lines are
  // skipped). A bad line gives errc::kBadFormat naming its number; nothing is changed then.
  platform::Result<void> load(std::string_view text);

  Control& control() { return control_; }
  Faults& faults() { return control_.faults(); }
  Journal& journal() { return control_.journal(); }

 private:
  explicit Store(Control control) : control_(std::move(control)) {}
  mutable Control control_;  // reads prepare statements on its connection
};

}  // namespace outside::userdata
