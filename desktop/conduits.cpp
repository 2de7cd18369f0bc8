// File: desktop/conduits.cpp
#include "desktop/conduits.h"

#include "desktop/late_module.h"
#include "outside/userdata/api.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace nimbodesk {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;
namespace reg = platform::reg;

namespace {

constexpr uint32_t fourCc(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}

// True when path lies in folder or below it (ASCII case ignored; '\' and '/' alike).
bool liesIn(std::string_view path, std::string_view folder) {
  // Both strings are normalised the same way so the prefix test ignores case and separator style;
  // only ASCII letters are folded.
  auto norm = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c == '\\') c = '/';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  std::string f = norm(folder);
  while (!f.empty() && f.back() == '/') f.pop_back();
  if (f.empty()) return false;
  f += '/';
  std::string p = norm(path);
  // The folder ends in exactly one '/', so "C:\Prog" cannot match "c:/program/x.dll", and the path
  // must be strictly longer, so the folder itself is not inside. Example: folder "C:\Prog\" and
  // path "C:/PROG/a.dll" become "c:/prog/" and "c:/prog/a.dll", which match.
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0;
}

// UserData.dll, loaded when a conduit's user settings are first reset (the program does not link it).
LateModule& userData() {
  // One module for the process, built on the first call and reused after.
  static LateModule m("UserData.dll");
  return m;
}

// UserData's entries as the reset calls them.
struct UserEntries {
  decltype(&UserCount) count = nullptr;
  decltype(&UserIdByIndex) idByIndex = nullptr;
  decltype(&UserNameById) nameById = nullptr;
  decltype(&UserGetConduitSetting) getSetting = nullptr;
  decltype(&UserSetConduitSetting) setSetting = nullptr;
  decltype(&UserSaveConduitSetting) saveSetting = nullptr;
};

// All six entries are looked up on every call; one missing fails the lookup with the module's own
// problem text, so the reset never runs with part of the interface.
Result<UserEntries> userEntries() {
  UserEntries e;
  LateModule& m = userData();
  e.count = m.entry<decltype(UserCount)>("UserCount");
  e.idByIndex = m.entry<decltype(UserIdByIndex)>("UserIdByIndex");
  e.nameById = m.entry<decltype(UserNameById)>("UserNameById");
  e.getSetting = m.entry<decltype(UserGetConduitSetting)>("UserGetConduitSetting");
  e.setSetting = m.entry<decltype(UserSetConduitSetting)>("UserSetConduitSetting");
  e.saveSetting = m.entry<decltype(UserSaveConduitSetting)>("UserSaveConduitSetting");
  if (!e.count || !e.idByIndex || !e.nameById || !e.getSetting || !e.setSetting || !e.saveSetting)
    return Error(errc::kModuleNotFound, "reset the HotSync users' conduit settings: " + m.problem());
  return e;
}

}  // namespace

HandheldApps handheldApps() {
  return {{{"ApplicationCorvaneTodoList", fourCc("todo"), 4},
           {"ApplicationCorvaneAddressBook", fourCc("addr"), 3},
           {"ApplicationCorvaneDateBook", fourCc("date"), 0},
           {"ApplicationCorvaneMemoPad", fourCc("memo"), 6}}};
}

// Only enabled pairs with the handheld name count. Flags are only set, never cleared, so marking
// "after" leaves the "before" flags alone, and two pairs of one section type set the same flag.
void markEnabledPairs(HandheldApps& apps, const std::vector<connectors::SyncPairEntry>& pairs, bool after) {
  for (const auto& pair : pairs) {
    if (pair.enabled == 0 || !platform::text::equalNoCase(pair.name, kHandheldPairName)) continue;
    for (HandheldApp& app : apps)
      if (app.sectionType == pair.sectionType) (after ? app.enabledAfter : app.enabledBefore) = true;
  }
}

// Pairs are read by index up to the engine's count; the first failing read or decode returns an
// error and drops the pairs read so far. A count of 0 or less gives an empty list.
Result<std::vector<connectors::SyncPairEntry>> readPairs(const connectors::EngineApi& api) {
  std::vector<connectors::SyncPairEntry> pairs;
  const int32_t count = api.getPairCount();
  for (int32_t i = 0; i < count; ++i) {
    connectors::SyncPairEntryBytes bytes{};
    if (int32_t rc = api.getPair(i, bytes.data(), 0); rc != 0) {
      std::string text = connectors::engineErrorText(api, rc);
      return Error(static_cast<uint32_t>(rc), "read engine pair " + std::to_string(i) + ": " +
                                                  (text.empty() ? "engine code " + std::to_string(rc) : text));
    }
    ASSIGN_OR_RETURN(auto entry, connectors::SyncPairEntry::decode(bytes));
    pairs.push_back(std::move(entry));
  }
  return pairs;
}

// Each switch puts its bit into exactly one mask, show when on differs from onHides. With no
// switches set, all are on: five bits go to show and 0x8000 joins the 0x500 already in hide;
// "ShowSettings" set to "0" sends 0x10 to hide instead.
OptionMasks optionMasks(const std::function<std::optional<std::string>(std::string_view key)>& option) {
  struct Switch {
    const char* key;
    uint64_t bit;
    bool onHides;
  };
  static constexpr Switch kSwitches[] = {
      {"ShowApplyToAll", 0x200, false}, {"ShowFieldMapping", 0x8, false}, {"ShowConfirmations", 0x40000, false},
      {"ShowConflicts", 0x20000, false}, {"ShowSettings", 0x10, false},   {"ShowFilters", 0x8000, true},
  };
  OptionMasks masks;
  for (const Switch& s : kSwitches) {
    auto value = option(s.key);
    const bool on = !value || *value != "0";
    const bool show = on != s.onHides;
    (show ? masks.show : masks.hide) |= s.bit;
  }
  return masks;
}

bool checkConduitRegistration(HandheldApps& apps, std::string_view programFolder) {
  auto desktop = reg::Key::open(reg::Root::CurrentUser, kPilotDesktopKey);
  if (!desktop) return false;
  bool changed = false;
  for (HandheldApp& app : apps) {
    // A pair switched on or off counts as a change even when its key is missing, but only a
    // present key is marked changed and deleted.
    if (app.enabledBefore != app.enabledAfter) changed = true;
    auto key = desktop->openSubkey(app.key, reg::Access::Read);
    if (!key) {
      app.keyPresent = false;
      continue;
    }
    app.keyPresent = true;
    if (!app.enabledAfter) {
      app.changed = true;
    } else {
      auto conduit = key->getString("Conduit");
      if (!conduit || conduit->size() > 259 || !liesIn(*conduit, programFolder)) {
        app.changed = true;
      } else {
        auto creator = key->getDword("Creator");
        if (!creator || *creator == 0) app.changed = true;
      }
    }
    // Releases the read handle on the sub-key before its tree is deleted.
    key = reg::Key();
    if (app.changed) {
      (void)desktop->deleteTree(app.key);
      changed = true;
    }
  }
  return changed;
}

Result<int> resetUserConduitSettings(const HandheldApps& apps) {
  int reset = 0;
  // UserData is loaded only when some entry is marked changed, so a check that changed nothing
  // returns 0 without loading it.
  std::optional<UserEntries> user;
  for (const HandheldApp& app : apps) {
    if (!app.changed) continue;
    if (!user) {
      ASSIGN_OR_RETURN(UserEntries e, userEntries());
      user = e;
    }
    const int16_t users = user->count();
    for (int16_t i = 0; i < users; ++i) {
      // Errors name the user as well as is known at that step: by index before the id is read, by
      // id before the name, then by name.
      auto failed = [&](uint32_t code, const char* call, const std::string& user, int32_t rc) {
        return Error(code, std::string("reset the HotSync users' conduit settings: ") + call + " for user " + user +
                               " failed with " + std::to_string(rc));
      };
      uint32_t id = 0;
      if (int32_t rc = user->idByIndex(i, &id); rc < 0)
        return failed(errc::kReadFault, "UserIdByIndex", "#" + std::to_string(i), rc);
      char name[256] = {};
      int16_t length = sizeof name;
      if (int32_t rc = user->nameById(id, name, &length); rc < 0)
        return failed(errc::kReadFault, "UserNameById", std::to_string(id), rc);
      int32_t setting = 0;
      if (int32_t rc = user->getSetting(id, app.creator, &setting); rc < 0)
        return failed(errc::kReadFault, "UserGetConduitSetting", name, rc);
      // A kept setting is skipped and not counted; any other value, 0 included, is written as 0,
      // saved and counted.
      if (setting == kUserSettingKept) continue;
      if (int32_t rc = user->setSetting(id, app.creator, 0); rc < 0)
        return failed(errc::kWriteFault, "UserSetConduitSetting", name, rc);
      if (int32_t rc = user->saveSetting(id, app.creator); rc < 0)
        return failed(errc::kWriteFault, "UserSaveConduitSetting", name, rc);
      ++reset;
    }
  }
  return reset;
}

}  // namespace nimbodesk
