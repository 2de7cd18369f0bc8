// File: platform/ui/script.h
// The script that answers the headless user interface: what the user would do in each message box, dialog
// and help request. Rules come from three places, consulted in this order:
//   1. rules a test adds in C++ (script().add),
//   2. <home>/ui/answers, read at the first question in a home (programs run unattended from it),
//   3. standing rules a stand-in program installs for itself (script().addStanding).
// The first matching rule not yet used answers; it is then used up unless marked repeat (standing rules
// always repeat). With no matching rule nothing is shown: the caller gets its "not shown" result, the record
// says "unanswered", and a test fails unless it allowed that (platform::ui::testing).
//
// Answers file: one rule per line; '#' or ';' starts a comment line. Words are separated by spaces; texts with
// spaces are quoted with C escapes.
//
//   message "Cannot get product registry key*"  answer OK
//   program=NimboDesk message text="*61006*" caption="Nimbo*"  answer No  repeat
//   dialog 130  select 1001 "Alice"  click 202  press OK
//   dialog PASSWORD module=cvxact3res.dll  type 4101 "secret"  press OK  repeat
//   help  fail
//
// Patterns use '*' (any run) and '?' (one byte) and are compared exactly otherwise; program= compares the
// program's file name with or without its extension, ignoring ASCII case; module= the dialog's module file name.
// Dialog actions: type ID "text", check ID, uncheck ID, click ID, select ID "item", dblclick ID "item",
// unselect ID (the list keeps its items, none selected), press OK|Cancel|Yes|No|Abort|Retry|Ignore|ID, close,
// cannot-show.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::ui {

enum class RuleKind { kMessage, kDialog, kHelp };

class DialogDriver;  // platform/ui/dialog.h

struct Action {
  enum class Type { kType, kCheck, kUncheck, kClick, kSelect, kDblClick, kPress, kClose, kCannotShow, kUnselect };
  Type type = Type::kPress;
  int32_t control = 0;  // the control id (press: the button's command id, IDOK…)
  std::string text;     // type: the text typed; select, dblclick: the item
};

struct NIMBO_EXPORT Rule {
  RuleKind kind = RuleKind::kMessage;
  std::string program;      // the program it applies to; empty = any
  // Message boxes.
  std::string text = "*";   // pattern of the box text
  std::string caption = "*";
  int answer = 0;           // IDOK…
  // Dialogs.
  std::string dialog;       // template id ("130") or name ("PASSWORD"), compared ignoring ASCII case
  std::string module;       // the template's module file name; empty = any
  std::vector<Action> actions;
  // A C++ rule may play the dialog with a function instead of actions (driveDialog in dialog.h).
  std::function<void(DialogDriver&)> drive;
  // Help.
  bool helpFails = false;
  bool repeat = false;
  std::string origin;       // where the rule came from, for the record ("ui/answers:3", "test")

  // A rule answering the message box whose text matches textPattern.
  static Rule message(std::string textPattern, int answer, bool repeat = false);
  // A rule answering every help request, with success or failure.
  static Rule help(bool fails, bool repeat = false);
};

// Parses an answers file; origin names it in errors and in the rules ("ui/answers"). errc::kBadFormat names
// the line: "ui/answers:4: unknown action 'clik'".
NIMBO_EXPORT Result<std::vector<Rule>> parseAnswers(std::string_view text, std::string_view origin);

// A message box's answer name ("OK", "Yes"…) or number; nullopt when it is neither.
NIMBO_EXPORT std::optional<int> answerFromName(std::string_view name);
// The name of an answer ("OK"; a number without a name as digits).
NIMBO_EXPORT std::string answerName(int answer);

// True if text matches pattern ('*' any run, '?' one byte).
NIMBO_EXPORT bool matchesPattern(std::string_view pattern, std::string_view text);

class NIMBO_EXPORT Script {
 public:
  // Adds a rule of the running test; consulted before the answers file.
  void add(Rule rule);
  // Adds a standing rule of this program; consulted last, never used up.
  void addStanding(Rule rule);
  // Forgets every rule and reads the answers file again at the next question.
  void clear();

  // The rule answering a message box, used up unless it repeats. Reads <home>/ui/answers first when the
  // home changed. A damaged answers file answers nothing: its error is recorded ("answers-error") once.
  std::optional<Rule> takeMessage(std::string_view text, std::string_view caption);
  // The rule for a dialog template (id or name) of module (file name), used up unless it repeats.
  std::optional<Rule> takeDialog(std::string_view dialog, std::string_view module);
  // The rule for a help request, used up unless it repeats.
  std::optional<Rule> takeHelp();
};

// The process's script.
NIMBO_EXPORT Script& script();

// The program's name as rules and the record see it (file name of the program).
NIMBO_EXPORT std::string programName();

}  // namespace platform::ui
