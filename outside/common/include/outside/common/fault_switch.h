// File: outside/common/include/outside/common/fault_switch.h
// The fault switch every stand-in shares: make the Nth counted call fail (with the error the library itself
// gives for a failed call), or end the calling process with SIGKILL before or after the Nth write reaches the
// stand-in's store (before the store changes, or after it changed and before the caller hears of it).
//
// A setting reads "<counted>=<n>:<action>": counted is "call" (every call of the library that may fail) or
// "write" (the calls that change the store), action "fail", "kill-before" or "kill-after"; a kill counts
// writes. It is set in one of two ways:
//   - in the stand-in's control store (setFault): counted across every process that uses the store, from the
//     moment it is set; kept as a fault rule of call "call" or "write" (subject the call's name), so
//     `outsidectl <stand-in> fault call 3 fail` sets it too;
//   - in the environment of the process: NIMBO_FAULT="<stand-in>:<counted>=<n>:<action>", several separated by
//     ',', counted within that process (a child a test starts and may see killed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outside/common/control.h"
#include "platform/base/result.h"

namespace outside {

struct FaultSetting {
  enum class Counted { kCall, kWrite };
  enum class Act { kFail, kKillBefore, kKillAfter };
  Counted counted = Counted::kCall;
  int64_t n = 0;
  Act act = Act::kFail;

  // "call=3:fail".
  std::string text() const;
  // Parses text() form. A counter other than call or write, an n that is not a positive number, an unknown
  // action or a kill counted in calls gives errc::kBadParameter naming the setting.
  static platform::Result<FaultSetting> parse(std::string_view text);
};

// Sets the switch of a stand-in's control store (replacing any earlier setting and its count).
platform::Result<void> setFault(Control& control, const FaultSetting& setting);
platform::Result<void> setFault(Control& control, std::string_view setting);
// Clears it.
platform::Result<void> clearFault(Control& control);
// The rule calls the switch uses in the control store, for a stand-in that first checks cheaply whether any
// rule could apply: "call" and "write".
// (Not inline variables: those are unique symbols, and a library holding one is never unloaded, so a stand-in
// would keep its sessions and counts across a free and a load.)
constexpr std::string_view kFaultCallRule = "call";
constexpr std::string_view kFaultWriteRule = "write";

// The switch inside a stand-in, one per stand-in and process. Not thread-safe: the stand-in serialises its
// calls. Problems reading a setting are told on stderr, and the call then goes on unharmed.
class FaultSwitch {
 public:
  explicit FaultSwitch(std::string standIn) : standIn_(std::move(standIn)) {}

  // A call that may fail, named what: counted; true when the switch makes it fail. control may be null (no
  // store: only the environment's setting applies).
  bool failsCall(Control* control, std::string_view what);
  // A write about to reach the store: counted (as a write; the call it belongs to was counted by failsCall);
  // true when it must fail; a kill-before ends the process here.
  bool beforeWrite(Control* control, std::string_view what);
  // The write reached the store: a kill-after due ends the process here.
  void afterWrite();

 private:
  // The environment's setting for this stand-in (n 0: none), read again when the variable changes, which
  // also restarts the process's counts.
  const FaultSetting& fromEnvironment();
  // The action a setting of the control store gives this call (nullopt: none).
  std::optional<FaultSetting::Act> fromStore(Control* control, FaultSetting::Counted counted, std::string_view what);
  bool apply(std::optional<FaultSetting::Act> act);
  // Counts a call or a write and applies what the environment or the store says of it.
  bool counts(Control* control, FaultSetting::Counted counted, std::string_view what);

  std::string standIn_;
  std::string environment_;  // the value of NIMBO_FAULT the setting was read from
  bool environmentRead_ = false;
  FaultSetting setting_;
  int64_t calls_ = 0;
  int64_t writes_ = 0;
  bool killAfter_ = false;
};

}  // namespace outside
