// File: testing/engine_double/engine_double.cpp
#include "testing/engine_double/engine_double.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testing {

namespace {

// The double the entry lambdas reach through current(). Each constructor puts itself here and its
// destructor puts back the one it replaced, so with nested doubles only the newest answers.
EngineDouble* active = nullptr;

// A null argument is recorded as "-". SyncAll with a null title is recorded as "SyncAll -".
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string("-"); }

std::string hex(uint64_t v) {
  char buffer[24];
  // Upper-case hex with a 0x prefix: 255 gives "0xFF". The 24-byte buffer holds the 18 characters
  // of the largest 64-bit value plus the terminator.
  std::snprintf(buffer, sizeof buffer, "0x%" PRIX64, v);
  return buffer;
}

// What GetPairCount and GetPair both see, so counts and indexes agree. With pairsAfterLoad set and
// no successful LoadConfiguration, this is an empty static list; otherwise it is the double's
// pairs.
const std::vector<connectors::SyncPairEntry>& visiblePairs() {
  static const std::vector<connectors::SyncPairEntry> none;
  EngineDouble& d = EngineDouble::current();
  return d.pairsAfterLoad && !d.loaded ? none : d.pairs;
}

}  // namespace

EngineDouble::EngineDouble() : previous_(active) {
  active = this;
  // Open and RegisterConnector answer 0 and record nothing, so setResult cannot change them.
  api_.open = [](platform::module::Handle, const char*, const char*, const char*, const char*, const uint32_t*) {
    return 0;
  };
  api_.registerConnector = [](const char*, const char*) { return 0; };
  api_.beginSession = [](platform::ui::HWND, platform::module::Handle, const char* user, int32_t) {
    return current().record(user != nullptr ? "BeginSession " + std::string(user) : std::string("BeginSession"));
  };
  api_.loadConfiguration = [](int32_t what) {
    const int32_t r = current().record("LoadConfiguration " + std::to_string(what));
    // loaded follows the latest LoadConfiguration. A scripted nonzero result after an earlier
    // success hides the pairs again when pairsAfterLoad is set.
    current().loaded = r == 0;
    return r;
  };
  api_.getPairCount = []() {
    (void)current().record("GetPairCount");
    return static_cast<int32_t>(visiblePairs().size());
  };
  api_.getPair = [](int32_t index, uint8_t* entry, int32_t) {
    const auto& pairs = visiblePairs();
    // GetPair is not recorded. An index outside the visible list answers 4252, and an entry that
    // fails to encode answers 1.
    if (index < 0 || static_cast<size_t>(index) >= pairs.size()) return 4252;
    return pairs[static_cast<size_t>(index)].encode(std::span<uint8_t>(entry, connectors::kSyncPairEntrySize)) ? 0 : 1;
  };
  api_.setProgressCallback = [](connectors::ProgressCallback callback) {
    // The callback is stored before the call is recorded, so an onCall hook for
    // SetProgressCallback can already reach it through progress().
    current().progress_ = callback;
    return current().record("SetProgressCallback");
  };
  api_.setOptionFlags = [](uint64_t show, uint64_t hide) {
    return current().record("SetOptionFlags " + hex(show) + " " + hex(hide));
  };
  api_.setProductName = [](const char* name) { return current().record("SetProductName " + text(name)); };
  api_.showSettings = [](const char* product, int32_t, const char* link) {
    return current().record("ShowSettings " + text(product) + " " + text(link));
  };
  api_.syncAll = [](const char* title) { return current().record("SyncAll " + text(title)); };
  api_.syncPair = [](const char*, int32_t index) { return current().record("SyncPair " + std::to_string(index)); };
  api_.endRun = []() { return current().record("EndRun"); };
  api_.endSession = []() { return current().record("EndSession"); };
  api_.getErrorText = [](int32_t code, char* buffer, int32_t size) {
    (void)current().record("GetErrorText " + std::to_string(code));
    auto found = current().texts.find(code);
    if (found == current().texts.end() || buffer == nullptr || size <= 0) {
      if (buffer != nullptr && size > 0) buffer[0] = '\0';
      return 0;
    }
    // Leaves room for the terminator: a 10-character text with size 4 copies 3 bytes and returns
    // 3.
    const size_t n = std::min(found->second.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, found->second.data(), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
  };
  api_.setUserDir = [](const char* user) { return current().record("SetUserDir " + text(user)); };
  api_.syncSection = [](const char* log, uint16_t bit) {
    return current().record("SyncSection " + text(log) + " " + std::to_string(bit));
  };
}

// Hands current() back to the double made before this one, or to none.
EngineDouble::~EngineDouble() { active = previous_; }

EngineDouble& EngineDouble::current() {
  // An entry reached with no double alive, for example a stored callback used after the test's
  // double is gone, throws instead of answering.
  if (active == nullptr) throw std::logic_error("an engine entry was called with no EngineDouble alive");
  return *active;
}

int32_t EngineDouble::record(std::string call) {
  calls_.push_back(call);
  // The entry is the text up to the first space: "SyncPair 3" gives "SyncPair". Its scripted
  // result defaults to 0, and any value onCall returns overrides it.
  const std::string entry = call.substr(0, call.find(' '));
  auto found = results_.find(entry);
  int32_t result = found != results_.end() ? found->second : 0;
  if (onCall) {
    if (auto replaced = onCall(call)) result = *replaced;
  }
  return result;
}

std::vector<std::string> EngineDouble::callsOf(std::initializer_list<std::string_view> names) const {
  std::vector<std::string> out;
  for (const std::string& c : calls_) {
    const std::string_view entry = std::string_view(c).substr(0, c.find(' '));
    // Same first-word match as record, and an empty list keeps every call. For example,
    // {"SyncAll","EndRun"} over "SyncAll x", "SyncPair 1", "EndRun" keeps the first and the last.
    bool wanted = names.size() == 0;
    for (std::string_view n : names) wanted = wanted || n == entry;
    if (wanted) out.push_back(c);
  }
  return out;
}

}  // namespace testing
