// File: outside/hotsync/runner.cpp
// One HotSync as far as the stand-ins allow today: the request checked, the conduits picked from the registry.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "outside/common/text.h"
#include "outside/hotsync/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/registry/registry.h"

namespace outside::hotsync {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;
namespace reg = platform::reg;

namespace {

constexpr size_t kMaxKeyName = 256;

std::string creatorHex(uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08" PRIx32, c);
  return buf;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

bool isAbsolute(std::string_view path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

}  // namespace

const char* programFileFor(int version) {
  switch (version) {
    case 1: return "HotSync-1.0.exe";
    case 3: return "HotSync-3.0.exe";
    case 4: return kProgramFile;
    default: return nullptr;
  }
}

std::string RunResult::text() const {
  std::string out = "status " + std::to_string(status) + " " + text::word(note) + "\n";
  for (const ConduitRun& c : conduits)
    out += "conduit " + text::word(c.key) + " " + creatorHex(c.creator) + " " + text::word(c.module) + " " +
           text::word(c.result) + "\n";
  return out;
}

Result<RunResult> RunResult::parse(std::string_view body) {
  RunResult r;
  bool sawStatus = false;
  int number = 0;
  for (std::string_view line : text::lines(body)) {
    ++number;
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) {
      return Error(errc::kBadFormat, "HotSync result: line " + std::to_string(number) + ": " + std::string(why));
    };
    auto words = text::splitWords(line);
    if (!words) return bad(words.error().text());
    const auto& w = *words;
    if (w.size() == 3 && w[0] == "status" && !sawStatus) {
      auto status = text::number(w[1], "status");
      if (!status || *status < INT32_MIN || *status > INT32_MAX) return bad("bad status");
      r.status = static_cast<int32_t>(*status);
      r.note = w[2];
      sawStatus = true;
    } else if (w.size() == 5 && w[0] == "conduit" && sawStatus) {
      auto code = text::unhex(w[2]);
      if (!code || code->size() != 4) return bad("bad creator");
      uint32_t c = 0;
      for (unsigned char ch : *code) c = (c << 8) | ch;
      r.conduits.push_back(ConduitRun{w[1], c, w[3], w[4]});
    } else {
      return bad("expected 'status <n> <note>' first, then 'conduit <key> <creator> <module> <result>' lines");
    }
  }
  if (!sawStatus) return Error(errc::kBadFormat, "HotSync result: no status line");
  return r;
}

Result<std::vector<ConduitRun>> pickConduits(const std::string& hotSyncFolder) {
  auto root = reg::Key::open(reg::Root::CurrentUser, kPilotDesktopKey, reg::Access::Read);
  if (!root) return Error(errc::kNotFound, "HotSync: no key HKCU\\" + std::string(kPilotDesktopKey));
  std::vector<ConduitRun> out;
  std::set<uint32_t> creators;
  char name[kMaxKeyName];
  uint32_t length = 0;
  // Sub-keys come in case-insensitive name order.
  for (uint32_t i = 0;; ++i) {
    const uint32_t status = root->enumSubkey(i, std::span<char>(name, sizeof name), length);
    if (status == errc::kMoreData) continue;  // a name too long for any conduit key
    if (status != 0) break;                   // past the end, or the key went away
    const std::string key(name, length);
    if (!startsWithNoCase(key, "Application") && !startsWithNoCase(key, "Component")) continue;
    auto entry = root->openSubkey(key, reg::Access::Read);
    if (!entry) continue;
    const uint32_t creator = entry->getDword("Creator").valueOr(0);
    auto conduit = entry->getString("Conduit");
    if (creator == 0 || !conduit || conduit->empty()) continue;
    if (!creators.insert(creator).second) continue;  // the first key of a creator wins
    std::string module = *conduit;
    if (!isAbsolute(module)) module = hotSyncFolder + module;
    out.push_back(ConduitRun{key, creator, module, "not run"});
  }
  return out;
}

Result<RunResult> runHotSync(const SyncRequest& request, const platform::Home& home) {
  if (request.type != 0 && request.type != 1 && request.type != 3)
    return Error(errc::kBadParameter, "HotSync: sync type " + std::to_string(request.type) + " is not 0, 1 or 3");
  ASSIGN_OR_RETURN(auto users, userdata::Store::open(home));
  ASSIGN_OR_RETURN(auto all, users.users());
  const bool known = std::any_of(all.begin(), all.end(), [&](const userdata::User& u) { return u.name == request.user; });
  if (!known) return Error(errc::kNotFound, "HotSync: UserData knows no user '" + request.user + "'");

  std::string folder;
  if (auto core = reg::Key::open(reg::Root::CurrentUser, kCoreKey, reg::Access::Read)) {
    const std::string path = core->getString("HotSyncPath").valueOr("");
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos) folder = path.substr(0, slash + 1);
  }
  ASSIGN_OR_RETURN(auto conduits, pickConduits(folder));
  RunResult r;
  r.conduits = std::move(conduits);
  r.status = static_cast<int32_t>(errc::kProcNotFound);
  r.note = "conduits picked but not run: the conduit runtime (SYNC20, HSLOG20) has no stand-in yet";
  return r;
}

}  // namespace outside::hotsync
