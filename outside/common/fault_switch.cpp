/*
 * Parses and stores the fault switch, and applies it inside one process. FaultSetting::text and
 * parse convert between a setting and its "counted=n:action" form. setFault replaces the switch
 * rules of the control store with one rule of call "call" or "write" inside a single transaction.
 * FaultSwitch::counts raises a per-process counter for calls or writes and picks an action: the
 * NIMBO_FAULT setting when its n equals the count, else the store's rule. apply then turns that
 * action into a failure, an immediate SIGKILL, or a kill deferred to afterWrite.
 */
#include "outside/common/fault_switch.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "outside/common/text.h"

namespace outside {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// Indexed by the value of Act, so the order must stay kFail, kKillBefore, kKillAfter; text, parse
// and fromStore all convert by position.
constexpr std::string_view kActs[] = {"fail", "kill-before", "kill-after"};

// SIGKILL cannot be caught or ignored, so the process ends without running exit handlers or
// destructors.
void killSelf() { ::kill(::getpid(), SIGKILL); }

}  // namespace

std::string FaultSetting::text() const {
  return std::string(counted == Counted::kCall ? "call" : "write") + "=" + std::to_string(n) + ":" +
         std::string(kActs[static_cast<int>(act)]);
}

Result<FaultSetting> FaultSetting::parse(std::string_view line) {
  auto bad = [&](const std::string& why) {
    return Error(errc::kBadParameter, "fault setting '" + std::string(line) + "': " + why);
  };
  // Both separators are required and ':' must follow '='. For "call=3:fail", eq is 4 and colon is
  // 6, so n is read from line.substr(5, 1), which is "3".
  const size_t eq = line.find('='), colon = line.find(':');
  if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq) {
    return bad("needs call=<n>:fail or write=<n>:fail|kill-before|kill-after");
  }
  FaultSetting s;
  const std::string_view counted = line.substr(0, eq);
  if (counted == "call") s.counted = Counted::kCall;
  else if (counted == "write") s.counted = Counted::kWrite;
  else return bad("counts '" + std::string(counted) + "', neither call nor write");
  auto n = text::number(line.substr(eq + 1, colon - eq - 1), "n");
  // Zero and negative values are refused, because an n of 0 elsewhere means "no setting".
  if (!n || *n < 1) return bad("n is not a positive number");
  s.n = *n;
  const std::string_view act = line.substr(colon + 1);
  size_t i = 0;
  while (i < std::size(kActs) && kActs[i] != act) ++i;
  if (i == std::size(kActs)) return bad("unknown action '" + std::string(act) + "'");
  s.act = static_cast<Act>(i);
  // A kill may only count writes, so "call=2:kill-before" is refused.
  if (s.act != Act::kFail && s.counted == Counted::kCall) return bad("a kill counts writes (write=<n>)");
  return s;
}

// Only the rules and counters of the two switch calls are removed; every other fault rule of the
// store stays.
Result<void> clearFault(Control& control) {
  return control.db().exec("DELETE FROM faults WHERE call IN ('call', 'write');"
                           "DELETE FROM counters WHERE call IN ('call', 'write');");
}

Result<void> setFault(Control& control, const FaultSetting& setting) {
  // Clearing and adding share one transaction, so other connections see either the old switch or
  // the new one.
  auto tx = platform::Transaction::begin(control.db());
  if (!tx) return tx.error();
  RETURN_IF_ERROR(clearFault(control));
  Rule rule;
  rule.call = setting.counted == FaultSetting::Counted::kCall ? kFaultCallRule : kFaultWriteRule;
  // The rule's match stays empty, so every subject counts toward nth.
  rule.nth = setting.n;
  rule.action.name = kActs[static_cast<int>(setting.act)];
  RETURN_IF_ERROR(control.faults().add(rule));
  return tx->commit();
}

Result<void> setFault(Control& control, std::string_view setting) {
  ASSIGN_OR_RETURN(FaultSetting s, FaultSetting::parse(setting));
  return setFault(control, s);
}

const FaultSetting& FaultSwitch::fromEnvironment() {
  const char* v = std::getenv("NIMBO_FAULT");
  const std::string_view now = v ? v : "";
  // The variable is read at every count but parsed again only when its value changed; a reparse
  // restarts both counts and drops a pending kill-after.
  if (environmentRead_ && now == environment_) return setting_;
  environmentRead_ = true;
  environment_ = now;
  setting_ = FaultSetting{};
  calls_ = writes_ = 0;
  killAfter_ = false;
  std::string_view rest = now;
  // Entries are separated by commas, and each must start with standIn_ followed by ':'; entries
  // for other names are skipped. When several valid entries name this one, the last wins: for
  // standIn_ "x", "x:call=2:fail,x:write=1:kill-after" leaves the write setting.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!one.starts_with(standIn_) || one.size() <= standIn_.size() || one[standIn_.size()] != ':') continue;
    auto parsed = FaultSetting::parse(one.substr(standIn_.size() + 1));
    // A bad entry is reported and skipped, and the last valid one before it is kept.
    if (!parsed) {
      std::fprintf(stderr, "%s: NIMBO_FAULT: %s; ignored\n", standIn_.c_str(), parsed.error().text().c_str());
      continue;
    }
    setting_ = *parsed;
  }
  return setting_;
}

std::optional<FaultSetting::Act> FaultSwitch::fromStore(Control* control, FaultSetting::Counted counted,
                                                        std::string_view what) {
  if (!control) return std::nullopt;
  const std::string_view rule = counted == FaultSetting::Counted::kCall ? kFaultCallRule : kFaultWriteRule;
  // Without a setting there is nothing to count: the stand-in's reads stay reads.
  auto any = control->db().prepare("SELECT 1 FROM faults WHERE call = ? LIMIT 1");
  if (any) {
    any->bind(1, rule);
    auto row = any->step();
    if (row && !*row) return std::nullopt;
  }
  // take counts the call and matches the rule against the subject what.
  auto action = control->faults().take(rule, what);
  if (!action) {
    std::fprintf(stderr, "%s: fault switch: %s\n", standIn_.c_str(), action.error().text().c_str());
    return std::nullopt;
  }
  if (!*action) return std::nullopt;
  // An action word outside kActs, such as one added through the general fault verb, is reported
  // and ignored.
  for (size_t i = 0; i < std::size(kActs); ++i) {
    if ((*action)->name == kActs[i]) return static_cast<FaultSetting::Act>(i);
  }
  std::fprintf(stderr, "%s: fault switch: unknown action '%s'; ignored\n", standIn_.c_str(),
               (*action)->text().c_str());
  return std::nullopt;
}

bool FaultSwitch::apply(std::optional<FaultSetting::Act> act) {
  if (!act) return false;
  switch (*act) {
    case FaultSetting::Act::kFail: return true;
    case FaultSetting::Act::kKillBefore: killSelf(); return true;
    // kill-after lets the write go ahead; afterWrite ends the process once the write has reached
    // the store.
    case FaultSetting::Act::kKillAfter: killAfter_ = true; return false;
  }
  return false;
}

bool FaultSwitch::counts(Control* control, FaultSetting::Counted counted, std::string_view what) {
  const FaultSetting& env = fromEnvironment();
  // Both counters rise on every call, even with no setting at all.
  const int64_t n = ++(counted == FaultSetting::Counted::kCall ? calls_ : writes_);
  std::optional<FaultSetting::Act> act;
  // The environment's setting fires only on exactly its nth count, so "call=3:fail" fails the
  // third call and no other.
  if (env.n != 0 && env.counted == counted && env.n == n) act = env.act;
  // The store is still asked when the environment already gave an action, so the store's counters
  // advance as well; the environment's action wins.
  if (auto stored = fromStore(control, counted, what); stored && !act) act = stored;
  return apply(act);
}

bool FaultSwitch::failsCall(Control* control, std::string_view what) {
  return counts(control, FaultSetting::Counted::kCall, what);
}

bool FaultSwitch::beforeWrite(Control* control, std::string_view what) {
  return counts(control, FaultSetting::Counted::kWrite, what);
}

void FaultSwitch::afterWrite() {
  if (killAfter_) killSelf();
}

}  // namespace outside
