// Boxes, help and debugger output: answered by the script (or, shown visible, by the person), always recorded.
#include "platform/ui/box.h"

#include <cstdio>
#include <mutex>

#include "platform/base/reset.h"
#include "platform/ui/backend.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

// State shared by every unanswered question, guarded by mu. The handler outlives resets, while
// allowed and count are cleared by resetUnanswered.
struct Unanswered {
  std::mutex mu;
  std::function<void(const std::string&)> handler;
  bool allowed = false;
  int count = 0;
};

Unanswered& unanswered() {
  // Allocated once and never deleted, so it stays usable while other statics are being destroyed.
  static Unanswered* u = new Unanswered;
  return *u;
}

// Clears only allowed and count. The installed handler stays, as the header's "survives resets"
// requires.
void resetUnanswered() {
  Unanswered& u = unanswered();
  std::lock_guard lock(u.mu);
  u.allowed = false;
  u.count = 0;
}
const platform::testing::ResetHook kResetRegistered(&resetUnanswered);

std::string hex(uint64_t v) {
  char buf[24];
  // Uppercase hex with a 0x prefix: MB_YESNO | MB_ICONQUESTION is recorded as "0x24" and
  // HELP_CONTEXT as "0x1", as the tests expect.
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// The buttons a box with these flags shows.
bool offers(uint32_t flags, int answer) {
  // An answer counts only if the box type shows that button. A rule answering IDCANCEL to an
  // MB_YESNO box gives false, and a type not listed here gives false for any answer.
  switch (flags & MB_TYPEMASK) {
    case MB_OK: return answer == IDOK;
    case MB_OKCANCEL: return answer == IDOK || answer == IDCANCEL;
    case MB_ABORTRETRYIGNORE: return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
    case MB_YESNOCANCEL: return answer == IDYES || answer == IDNO || answer == IDCANCEL;
    case MB_YESNO: return answer == IDYES || answer == IDNO;
    case MB_RETRYCANCEL: return answer == IDRETRY || answer == IDCANCEL;
  }
  return false;
}

}  // namespace

void reportUnanswered(const std::string& what, const std::string& reason) {
  // The handler is copied under the lock and called after the lock is released. A handler can
  // therefore call setUnansweredHandler or allowUnanswered without deadlocking on the
  // non-recursive mutex.
  std::function<void(const std::string&)> handler;
  {
    Unanswered& u = unanswered();
    std::lock_guard lock(u.mu);
    // Counted even when allowed, so unansweredCount sees every question; only the handler call
    // depends on allowed.
    ++u.count;
    if (!u.allowed) handler = u.handler;
  }
  std::fprintf(stderr, "%s: unanswered: %s (%s)\n", programName().c_str(), what.c_str(), reason.c_str());
  if (handler) handler(what + " (" + reason + ")");
}

int messageBox(HWND owner, std::string_view text, std::string_view caption, uint32_t flags) {
  std::vector<Field> fields{{"owner", std::to_string(owner)},
                            {"text", std::string(text)},
                            {"caption", std::string(caption)},
                            {"flags", hex(flags)}};
  // What the program queued before the box came up runs first, as the box's own loop would have run it.
  dispatchQueuedOnce();
  // The matching rule is taken: as the tests show, a rule without repeat answers once and the next
  // identical box finds no rule.
  std::optional<Rule> rule = script().takeMessage(text, caption);
  std::string reason;
  if (!rule) {
    // A person at the screen answers what the script does not.
    if (Backend* b = drawingBackend()) {
      const int answer = b->messageBox(owner, text, caption, flags);
      // A backend answer of 0 means the person gave none, so the box falls through to "no rule
      // matches".
      if (answer != 0) {
        fields.emplace_back("answer", answerName(answer));
        fields.emplace_back("rule", "person");
        recorder().event("box", fields);
        return answer;
      }
    }
    reason = "no rule matches";
  } else if (!offers(flags, rule->answer)) {
    reason = "rule " + rule->origin + " answers " + answerName(rule->answer) + ", which is not a button of this box";
  } else {
    fields.emplace_back("answer", answerName(rule->answer));
    fields.emplace_back("rule", rule->origin);
    recorder().event("box", fields);
    return rule->answer;
  }
  // Both unanswered cases end here. The record line carries the reason, and reportUnanswered
  // counts it and may fail the running test.
  fields.emplace_back("answer", "unanswered");
  fields.emplace_back("reason", reason);
  recorder().event("box", fields);
  reportUnanswered("box text=" + recordValue(text) + " caption=" + recordValue(caption), reason);
  // 0 is not a button id, so a caller can tell an unanswered box from any real answer.
  return 0;
}

bool winHelp(HWND owner, std::string_view file, uint32_t command, uint64_t data) {
  // A help rule is taken on every call. A rule without helpFails still gives true but is named in
  // the record.
  std::optional<Rule> rule = script().takeHelp();
  bool result = !(rule && rule->helpFails);
  std::vector<Field> fields{{"owner", std::to_string(owner)},
                            {"file", std::string(file)},
                            {"command", hex(command)},
                            {"data", std::to_string(data)},
                            {"result", result ? "true" : "false"}};
  if (rule) fields.emplace_back("rule", rule->origin);
  recorder().event("help", fields);
  return result;
}

void debugOutput(std::string_view text) { recorder().event("debug", {{"text", std::string(text)}}); }

namespace testing {

std::function<void(const std::string& what)> setUnansweredHandler(
    std::function<void(const std::string& what)> handler) {
  Unanswered& u = unanswered();
  std::lock_guard lock(u.mu);
  // After the swap the parameter holds the previous handler, which is returned so the caller can
  // put it back.
  std::swap(u.handler, handler);
  return handler;
}

void allowUnanswered(bool allow) {
  Unanswered& u = unanswered();
  std::lock_guard lock(u.mu);
  u.allowed = allow;
}

bool unansweredAllowed() {
  Unanswered& u = unanswered();
  std::lock_guard lock(u.mu);
  return u.allowed;
}

int unansweredCount() {
  Unanswered& u = unanswered();
  std::lock_guard lock(u.mu);
  return u.count;
}

}  // namespace testing
}  // namespace platform::ui
