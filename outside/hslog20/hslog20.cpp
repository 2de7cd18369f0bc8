// File: outside/hslog20/hslog20.cpp
// HSLOG20.dll: the HotSync log. Each line is journalled in the stand-in's control store of the current home
// and appended to "HotSync.log" in the folder the setting "folder" names.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "outside/hslog20/api.h"
#include "outside/hslog20/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"

namespace {

// This single mutex is shared by both exports, so opening the store and appending lines never
// overlap.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

// The open Fixture is kept and reopened when the current home's path differs from the one it was
// opened for. On failure the old one is already dropped and null is returned, so the next call
// tries again. Callers hold lock().
outside::hslog20::Fixture* store() {
  static std::unique_ptr<outside::hslog20::Fixture> current;
  static std::string home;
  platform::Home h = platform::Home::current();
  if (!current || home != h.path()) {
    current.reset();
    auto opened = outside::hslog20::Fixture::open(h);
    if (!opened) {
      std::fprintf(stderr, "HSLOG20.dll: cannot open its store: %s\n", opened.error().text().c_str());
      return nullptr;
    }
    current = std::make_unique<outside::hslog20::Fixture>(std::move(*opened));
    home = h.path();
  }
  return current.get();
}

}  // namespace

NIMBO_MODULE_INFO("HSLOG20.dll")
NIMBO_MODULE_ORDINALS({52, reinterpret_cast<void*>(&LogAddEntry)})

extern "C" NIMBO_EXPORT int32_t StandInOpenLog() {
  std::lock_guard<std::mutex> guard(lock());
  return store() != nullptr ? 0 : -1;
}

extern "C" NIMBO_EXPORT int32_t LogAddEntry(const char* text, int32_t activity, uint8_t timeStamp) {
  std::lock_guard<std::mutex> guard(lock());
  outside::hslog20::Fixture* s = store();
  // Without a store the line is lost, yet 0 is returned, as on every other path.
  if (s == nullptr) return 0;
  std::string line = text != nullptr ? text : "";
  // The line is journalled before any time prefix, so the journal keeps the bare text. A journal
  // failure is only reported, and the file still gets the line.
  auto added = s->journal().add("hslog.52", std::to_string(activity), line, timeStamp ? "0 stamped" : "0");
  if (!added) std::fprintf(stderr, "HSLOG20.dll: cannot journal a line: %s\n", added.error().text().c_str());
  auto folder = s->settings().get("folder", "");
  // With no "folder" setting, or an empty one, only the journal keeps the line. Stamped at
  // 09:05:03, the file line reads "09:05:03 read failed".
  if (folder && !folder->empty()) {
    if (timeStamp) {
      platform::clock::DateTime t = platform::clock::localNow();
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", t.hour, t.minute, t.second);
      line = stamp + line;
    }
    // OpenAlways creates a missing log, and the seek to its end makes each write an append.
    auto file = platform::fs::File::open(*folder + "/" + outside::hslog20::kLogFile, platform::fs::Access::Write,
                                         platform::fs::Disposition::OpenAlways, platform::fs::Share::ReadWrite);
    if (file) {
      (void)file->seek(0, platform::fs::Origin::End);
      (void)file->write(line + "\n");
    } else {
      std::fprintf(stderr, "HSLOG20.dll: cannot append to %s/%s: %s\n", folder->c_str(), outside::hslog20::kLogFile,
                   file.error().text().c_str());
    }
  }
  return 0;
}
