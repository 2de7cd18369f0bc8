#include "platform/base/env.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/base/reset.h"

extern char** environ;

namespace platform::env {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

struct Entry {
  std::string name;                  // spelling of the first set()
  std::optional<std::string> value;  // nullopt: removed
  uint64_t order = 0;                // when first set, for a stable merged list
};

struct Overlay {
  std::mutex mutex;
  std::map<std::string, Entry> entries;  // by upper-cased name
  uint64_t next = 0;
};

Overlay& overlay() {
  static Overlay* o = new Overlay;  // never destroyed: may be used from other objects' destructors
  return *o;
}

void resetOverlay() {
  Overlay& o = overlay();
  std::lock_guard lock(o.mutex);
  o.entries.clear();
  o.next = 0;
}

const testing::ResetHook kRegistered(&resetOverlay);

// The real value of name: the exact name first, else the first entry whose name matches ignoring case.
std::optional<std::string> realValue(std::string_view name) {
  const char* fallback = nullptr;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = entry.substr(0, eq);
    if (key == name) return std::string(entry.substr(eq + 1));
    if (!fallback && sameName(key, name)) fallback = *e + eq + 1;
  }
  if (fallback) return std::string(fallback);
  return std::nullopt;
}

bool validName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  if (!validName(name)) return std::nullopt;
  Overlay& o = overlay();
  std::lock_guard lock(o.mutex);
  if (auto it = o.entries.find(upper(name)); it != o.entries.end()) return it->second.value;
  return realValue(name);
}

void set(std::string_view name, std::optional<std::string> value) {
  if (!validName(name)) return;
  // A value with a NUL could not be passed on to a started process; keep the part before it.
  if (value) {
    if (size_t nul = value->find('\0'); nul != std::string::npos) value->resize(nul);
  }
  Overlay& o = overlay();
  std::lock_guard lock(o.mutex);
  auto [it, inserted] = o.entries.try_emplace(upper(name));
  if (inserted) {
    it->second.name = std::string(name);
    it->second.order = o.next++;
  }
  it->second.value = std::move(value);
}

std::vector<std::string> environment() {
  Overlay& o = overlay();
  std::lock_guard lock(o.mutex);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (o.entries.count(upper(entry.substr(0, eq)))) continue;
    out.emplace_back(entry);
  }
  std::vector<const Entry*> set;
  for (const auto& [key, entry] : o.entries) {
    if (entry.value) set.push_back(&entry);
  }
  std::sort(set.begin(), set.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
  for (const Entry* entry : set) out.push_back(entry->name + "=" + *entry->value);
  return out;
}

}  // namespace platform::env
