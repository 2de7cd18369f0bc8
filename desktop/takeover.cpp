// File: desktop/takeover.cpp
#include "desktop/takeover.h"

#include "desktop/conduits.h"
#include "desktop/hotsync_manager.h"

namespace nimbodesk {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;
namespace reg = platform::reg;

// Each entry's key is filled in first, so "Component0" to "Component3" are set even when a key
// below is missing and the function returns early. A paths pass over TrueSync runs before a flag
// pass over HotSync. An entry can be flagged with an empty conduit when TrueSync has no usable
// path for it.
Takeover checkTakeover() {
  Takeover t;
  for (size_t i = 0; i < t.entries.size(); ++i) t.entries[i].key = "Component" + std::to_string(i);
  auto trueSync = reg::Key::open(reg::Root::CurrentUser, kTrueSyncKey, reg::Access::Read);
  if (!trueSync) return t;
  for (TakeoverEntry& e : t.entries) {
    auto sub = trueSync->openSubkey(e.key, reg::Access::Read);
    if (!sub) continue;
    auto conduit = sub->getString("Conduit");
    // A path longer than 259 bytes is dropped, and the entry's conduit stays empty.
    if (conduit && conduit->size() <= 259) e.conduit = *conduit;
  }
  auto desktop = reg::Key::open(reg::Root::CurrentUser, kPilotDesktopKey, reg::Access::Read);
  if (!desktop) return t;
  for (TakeoverEntry& e : t.entries) {
    auto sub = desktop->openSubkey(e.key, reg::Access::Read);
    if (!sub) continue;
    auto conduit = sub->getString("Conduit");
    // Only "" or exactly one blank flags an entry: "  " with two blanks does not.
    if (conduit && (conduit->empty() || *conduit == " ")) e.flagged = true;
    if (e.flagged) t.found = true;
  }
  return t;
}

// An empty name is refused before deleteTree is called. Any other failure keeps deleteTree's own
// error code, so callers can still tell errc::kNotFound apart, and the text gets the full key path
// added.
Result<void> deleteKeyTree(reg::Key& parent, std::string_view name) {
  if (name.empty()) return Error(kBadKeyName, "delete a key tree under " + parent.fullPath() + ": no key name");
  auto removed = parent.deleteTree(name);
  if (!removed) return Error(removed.error().code, "delete " + parent.fullPath() + "\\" + std::string(name) + ": " +
                                                       removed.error().text());
  return {};
}

Result<void> restoreTakeover(const Takeover& takeover) {
  // create rather than open, so the restore also works when the HotSync key is missing.
  ASSIGN_OR_RETURN(auto desktop, reg::Key::create(reg::Root::CurrentUser, kPilotDesktopKey));
  for (const TakeoverEntry& e : takeover.entries) {
    if (!e.flagged) continue;
    ASSIGN_OR_RETURN(auto sub, desktop.createSubkey(e.key));
    RETURN_IF_ERROR(sub.setString("Conduit", e.conduit));
  }
  // A tree that is already gone is accepted. Any other failure returns at once, before HotSync
  // Manager is touched.
  if (auto gone = deleteKeyTree(desktop, "ApplicationTrueSync"); !gone && gone.error().code != errc::kNotFound)
    return gone.error();
  ASSIGN_OR_RETURN(auto robotics, reg::Key::create(reg::Root::CurrentUser, "Software\\U.S. Robotics"));
  if (auto gone = deleteKeyTree(robotics, "TrueSync"); !gone && gone.error().code != errc::kNotFound)
    return gone.error();
  // The restart comes last, so a running manager reloads the registry only after it has its final
  // values.
  RETURN_IF_ERROR(restartHotSyncManagerIfRunning());
  return {};
}

}  // namespace nimbodesk
