// Feeds arbitrary bytes to the online connector's history reader as the engine's storage holds it: byte 0 picks
// the section (1-4) and whether the pair count is the number of texts or a number from the bytes; the rest,
// split at newlines, becomes the "HistoryInfo" texts (the first line the change numbers and "ID_PAIRS"; odd
// lines also the applied section's "Pair" texts). The history is loaded, looked up (each answer checked against
// a walk of its pairs in order), saved and loaded again: every pair the second load holds was in the first. The
// same lines are the stored list of changes this client sent: no more are taken than there are lines, and a
// save and a load keep them all (with one more noted when bit 5 of byte 0 is set).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/online/history_store.h"
#include "engine/services.h"
#include "engine/store.h"
#include "fuzz/common/scratch_home.h"

namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty() && out.size() < 200) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

int32_t numberOf(std::string_view text) {
  int64_t n = 0;
  bool negative = !text.empty() && text[0] == '-';
  for (char c : text.substr(negative ? 1 : 0)) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 0x7fffffff) break;
  }
  return static_cast<int32_t>(negative ? -n : n);
}

// The look-ups of the history as walks of its pairs in order.
using Pairs = std::vector<online::HistoryPair>;
std::string serverIdOf(const Pairs& pairs, const std::string& local, bool instances) {
  for (const auto& p : pairs) {
    if (p.local == local && !p.server.empty() && (instances || p.kind != online::kInstancePair)) return p.server;
  }
  return local;
}
std::string localIdOf(const Pairs& pairs, const std::string& server, bool instances) {
  for (const auto& p : pairs) {
    if (p.server == server && (instances || p.kind != online::kInstancePair)) return p.local;
  }
  return server;
}
std::string seriesLocalIdOf(const Pairs& pairs, const std::string& server) {
  for (const auto& p : pairs) {
    if (p.kind == online::kSeriesPair && p.server == server) return p.local;
  }
  return server;
}
std::vector<std::string> instanceLocals(const Pairs& pairs, const std::string& server) {
  std::vector<std::string> out;
  for (const auto& p : pairs) {
    if (p.kind == online::kInstancePair && p.server == server) out.push_back(p.local);
  }
  return out;
}
std::string instanceDates(const Pairs& pairs, const std::string& server) {
  std::string joined;
  for (const auto& p : pairs) {
    if (p.kind != online::kInstancePair || p.server != server || p.clientStatus == online::kDeleted) continue;
    joined += (joined.empty() ? "" : ",") + p.date;
  }
  return joined;
}
int32_t seriesStatusOf(const Pairs& pairs, const std::string& local) {
  for (const auto& i : pairs) {
    if (i.local != local) continue;
    for (const auto& s : pairs) {
      if (s.server == i.server && s.kind != online::kInstancePair) return s.serverStatus;
    }
    return online::kNoPair;
  }
  return online::kNoPair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto store = [] {
    auto s = cvengine::Store::open(fuzzing::scratchHome());
    if (!s) std::abort();
    return std::move(*s);
  }();
  if (size == 0) return 0;
  if (!store.db().exec("DELETE FROM storage")) std::abort();
  auto hub = std::make_shared<cvengine::ServiceHub>(&store.storage(), "online-fuzz");
  auto profile = cvengine::makeStorage(hub).as<IProfileValues>();
  if (!profile) std::abort();

  const int32_t section = 1 + (data[0] & 3);
  const std::string name(online::HistoryStore::sectionName(section));
  const std::string applied = online::HistoryStore::appliedSectionName(section);
  const std::vector<std::string_view> lines =
      linesOf(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  int32_t count = static_cast<int32_t>(lines.size());
  if (!lines.empty()) {
    const std::string first(lines[0]);
    profile->SetText(name.c_str(), "LAST_CACN", first.c_str(), static_cast<int32_t>(first.size()));
    profile->SetInt(name.c_str(), "LAST_SACN", numberOf(first));
    if (data[0] & 4) count = numberOf(first);
  }
  profile->SetInt(name.c_str(), "ID_PAIRS", count);
  profile->SetInt(applied.c_str(), "PAIRS", (data[0] & 8) ? count : static_cast<int32_t>(lines.size() / 2));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string text(lines[i]);
    const std::string key = "HistoryInfo" + std::to_string(i);
    profile->SetText(name.c_str(), key.c_str(), text.c_str(), static_cast<int32_t>(text.size()));
    if (i % 2 == 1) {
      const std::string pair = "Pair" + std::to_string(i / 2);
      profile->SetText(applied.c_str(), pair.c_str(), text.c_str(), static_cast<int32_t>(text.size()));
    }
  }

  const std::string sentText(reinterpret_cast<const char*>(data + 1), size - 1);
  profile->SetText(name.c_str(), "SENT_CHANGES", sentText.c_str(), static_cast<int32_t>(sentText.size()));

  std::vector<online::HistoryPair> first;
  size_t sent = 0;
  {
    online::HistoryStore history(section, profile.get());
    first = history.pairs();
    if (history.sentChanges() > static_cast<size_t>(std::count(sentText.begin(), sentText.end(), '\n')) + 1) {
      std::abort();
    }
    if (data[0] & 32) history.noteSentChange(false, 7, "S1");
    sent = history.sentChanges();
    // Every look-up gives what a walk of the pairs in order gives.
    for (const online::HistoryPair& p : first) {
      for (bool instances : {false, true}) {
        if (history.serverIdOf(p.local, instances) != serverIdOf(first, p.local, instances)) std::abort();
        if (history.localIdOf(p.server, instances) != localIdOf(first, p.server, instances)) std::abort();
      }
      if (history.seriesLocalIdOf(p.server) != seriesLocalIdOf(first, p.server)) std::abort();
      if (history.instanceDates(p.server) != instanceDates(first, p.server)) std::abort();
      if (history.seriesStatusOf(p.local, false) != seriesStatusOf(first, p.local)) std::abort();
      std::vector<std::string> instances;
      for (const online::StoredPair* i : history.instancesOf(p.server, false)) instances.emplace_back(i->local());
      if (instances != instanceLocals(first, p.server)) std::abort();
    }
    history.setTracking(data[0] & 16);
  }  // saves
  online::HistoryStore again(section, profile.get());
  if (again.sentChanges() != sent) std::abort();
  for (const online::HistoryPair& p : again.pairs()) {
    bool found = false;
    for (const online::HistoryPair& q : first) found = found || (q.local == p.local && q.server == p.server);
    if (!found) std::abort();
  }
  return 0;
}
