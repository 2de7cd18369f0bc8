// File: testing/engine_double/engine_double.h
// A scripted engine for tests of the engine's callers (the desktop program, the link server): every entry of
// connectors::EngineApi records its call and answers what the script says. One double is current at a time
// (the entries are plain functions); it becomes current when made and stops being so when destroyed.
//
// Calls are recorded as texts:
//   "BeginSession [<user>]" (no user: null)   "SetUserDir <user>"      "SetOptionFlags <show> <hide>" (hex)
//   "LoadConfiguration <what>"  "SetProgressCallback"  "SyncSection <log> <bit>"  "SyncAll <title>"
//   "SyncPair <index>"  "EndRun"  "EndSession"  "GetPairCount"  "SetProductName <name>"
//   "ShowSettings <product> <link server>"  "GetErrorText <code>"
// GetPair and Open/RegisterConnector are not recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/common/engine_binding.h"

namespace testing {

class EngineDouble {
 public:
  EngineDouble();
  ~EngineDouble();
  EngineDouble(const EngineDouble&) = delete;
  EngineDouble& operator=(const EngineDouble&) = delete;

  // The entries, all set.
  const connectors::EngineApi& api() const { return api_; }

  // The result the entry named by the first word of its call text gives from now on (0 unless set).
  void setResult(std::string_view entry, int32_t result) { results_[std::string(entry)] = result; }
  // Called with each call's text after it is recorded (before GetPairCount counts the pairs); a value replaces
  // the scripted result. A test may keep its own log of the calls here, or change the pairs.
  std::function<std::optional<int32_t>(const std::string& call)> onCall;

  // What GetErrorText knows (code → text); other codes have none.
  std::map<int32_t, std::string> texts;
  // The pairs GetPairCount and GetPair list; with pairsAfterLoad, none until a LoadConfiguration succeeded.
  std::vector<connectors::SyncPairEntry> pairs;
  bool pairsAfterLoad = false;

  // The calls so far, and the texts of those whose entry is one of names (all when names is empty).
  const std::vector<std::string>& calls() const { return calls_; }
  std::vector<std::string> callsOf(std::initializer_list<std::string_view> names) const;
  void clearCalls() { calls_.clear(); }

  // The last progress callback set (null: none), so a test can send events as the engine would.
  connectors::ProgressCallback progress() const { return progress_; }

  // Used by the entries.
  static EngineDouble& current();
  int32_t record(std::string call);
  bool loaded = false;
  connectors::ProgressCallback progress_ = nullptr;

 private:
  connectors::EngineApi api_;
  std::map<std::string, int32_t> results_;
  std::vector<std::string> calls_;
  EngineDouble* previous_ = nullptr;
};

}  // namespace testing
