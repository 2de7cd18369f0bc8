// The script: rule lists, the answers-file parser and matching.
#include "platform/ui/script.h"

#include <mutex>

#include "platform/base/fs.h"
#include "platform/base/home_path.h"
#include "platform/base/path.h"
#include "platform/base/reset.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/ui/internal/tokens.h"
#include "platform/ui/record.h"
#include "platform/ui/types.h"

namespace platform::ui {
namespace {

// This is the size limit handed to fs::readFile for the answers file: 1 MiB.
constexpr size_t kMaxAnswersFile = 1u << 20;

// Both sides are uppercased in ASCII, so "ok" equals "OK".
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return text::toUpperAscii(a) == text::toUpperAscii(b);
}

struct NamedAnswer {
  const char* name;
  int id;
};
// answerFromName matches these names ignoring case, and answerName returns them spelled as here.
constexpr NamedAnswer kAnswers[] = {{"OK", IDOK},         {"Cancel", IDCANCEL}, {"Abort", IDABORT}, {"Retry", IDRETRY},
                                    {"Ignore", IDIGNORE}, {"Yes", IDYES},       {"No", IDNO}};

// At most 11 characters means "-2147483648" fits and stoll cannot overflow. A value like
// "99999999999" still fails the range check. A lone "-" or a leading '+' is rejected.
std::optional<int32_t> number(std::string_view s) {
  if (s.empty() || s.size() > 11) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string_view::npos) return std::nullopt;
  long long v = std::stoll(std::string(s));
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// control: the action takes a control-id token next. text: after that it takes a text token.
struct ActionName {
  const char* name;
  Action::Type type;
  bool control;
  bool text;
};
constexpr ActionName kActions[] = {
    {"type", Action::Type::kType, true, true},         {"check", Action::Type::kCheck, true, false},
    {"uncheck", Action::Type::kUncheck, true, false},  {"click", Action::Type::kClick, true, false},
    {"select", Action::Type::kSelect, true, true},     {"dblclick", Action::Type::kDblClick, true, true},
    {"press", Action::Type::kPress, true, false},      {"close", Action::Type::kClose, false, false},
    {"cannot-show", Action::Type::kCannotShow, false, false}, {"unselect", Action::Type::kUnselect, true, false}};

// Tokens are either key=value settings or bare words, which may be quoted. An optional program=
// setting must come first, then the rule kind as a bare unquoted word. Any error names where, for
// example "ui/answers:4: …".
Result<Rule> parseRule(const std::vector<internal::Token>& tokens, const std::string& where) {
  auto fail = [&](const std::string& what) { return Error(errc::kBadFormat, where + ": " + what); };
  Rule rule;
  rule.origin = where;
  size_t i = 0;
  if (i < tokens.size() && tokens[i].key == "program") rule.program = tokens[i++].value;
  if (i >= tokens.size() || !tokens[i].key.empty() || tokens[i].quoted) return fail("expected message, dialog or help");
  std::string kind = tokens[i++].value;
  auto word = [&](size_t at) { return at < tokens.size() && tokens[at].key.empty() && !tokens[at].quoted; };
  if (kind == "message") {
    rule.kind = RuleKind::kMessage;
    bool answered = false;
    for (; i < tokens.size(); ++i) {
      const auto& t = tokens[i];
      // Both text= and a quoted bare token set the box text; a later one replaces an earlier one.
      if (t.key == "text") rule.text = t.value;
      else if (t.key == "caption") rule.caption = t.value;
      else if (!t.key.empty()) return fail("unknown setting '" + t.key + "' of a message rule");
      else if (t.quoted) rule.text = t.value;
      else if (t.value == "repeat") rule.repeat = true;
      else if (t.value == "answer") {
        // answerFromName also takes a positive number, so "answer 7" is accepted.
        if (!word(i + 1)) return fail("answer needs a button name (OK, Cancel, Yes, No, Abort, Retry, Ignore)");
        auto a = answerFromName(tokens[++i].value);
        if (!a) return fail("unknown answer '" + tokens[i].value + "'");
        rule.answer = *a;
        answered = true;
      } else return fail("unexpected '" + t.value + "' in a message rule");
    }
    // A message rule must have an answer. A help rule without ok or fail answers with success,
    // because helpFails stays false.
    if (!answered) return fail("a message rule needs an answer");
    return rule;
  }
  if (kind == "help") {
    rule.kind = RuleKind::kHelp;
    for (; i < tokens.size(); ++i) {
      if (word(i) && tokens[i].value == "fail") rule.helpFails = true;
      else if (word(i) && tokens[i].value == "ok") rule.helpFails = false;
      else if (word(i) && tokens[i].value == "repeat") rule.repeat = true;
      else return fail("unexpected '" + tokens[i].value + "' in a help rule (ok, fail, repeat)");
    }
    return rule;
  }
  if (kind == "dialog") {
    rule.kind = RuleKind::kDialog;
    // Only the key is checked, so the template id or name may also be given quoted.
    if (i >= tokens.size() || !tokens[i].key.empty()) return fail("dialog needs a template id or name");
    rule.dialog = tokens[i++].value;
    for (; i < tokens.size(); ++i) {
      const auto& t = tokens[i];
      if (t.key == "module") {
        rule.module = t.value;
        continue;
      }
      if (!t.key.empty()) return fail("unknown setting '" + t.key + "' of a dialog rule");
      if (t.quoted) return fail("unexpected text \"" + t.value + "\" in a dialog rule");
      if (t.value == "repeat") {
        rule.repeat = true;
        continue;
      }
      // The action names are distinct, so at most one entry matches.
      const ActionName* known = nullptr;
      for (const auto& a : kActions) {
        if (t.value == a.name) known = &a;
      }
      if (!known) return fail("unknown action '" + t.value + "'");
      Action action;
      action.type = known->type;
      if (known->control) {
        if (i + 1 >= tokens.size() || !tokens[i + 1].key.empty() || tokens[i + 1].quoted) {
          return fail(std::string(known->name) + " needs a control id");
        }
        const std::string& c = tokens[++i].value;
        std::optional<int32_t> id = number(c);
        // Only press falls back to a button name: "press OK" gives IDOK. Other actions need a
        // number.
        if (!id && known->type == Action::Type::kPress) id = answerFromName(c);
        if (!id) return fail(std::string(known->name) + ": '" + c + "' is not a control id");
        action.control = *id;
      }
      if (known->text) {
        // The text may be quoted or a bare word, but not a key=value setting.
        if (i + 1 >= tokens.size() || !tokens[i + 1].key.empty()) return fail(std::string(known->name) + " needs a text");
        action.text = tokens[++i].value;
      }
      rule.actions.push_back(std::move(action));
    }
    return rule;
  }
  return fail("unknown rule '" + kind + "' (message, dialog, help)");
}

// An empty program matches any program. Otherwise the full file name or its stem matches, ignoring
// case, so "NimboDesk" matches "NimboDesk.exe".
bool programMatches(const std::string& wanted) {
  if (wanted.empty()) return true;
  std::string name = programName();
  return equalIgnoringCase(wanted, name) || equalIgnoringCase(wanted, path::split(name).stem);
}

struct Entry {
  Rule rule;
  bool used = false;
};

// The three lists are searched in the order test, answers, standing. All fields are guarded by mu.
struct ScriptState {
  std::mutex mu;
  std::vector<Entry> test;
  std::vector<Entry> answers;
  std::vector<Entry> standing;
  std::string answersHome;  // the home whose answers file is loaded; empty = none yet
};

ScriptState& scriptState() {
  // The state is allocated once and never deleted, so it stays reachable during process exit.
  static ScriptState* s = new ScriptState;
  return *s;
}

// Reads <home>/ui/answers when the home changed. Called with the lock held.
void loadAnswers(ScriptState& s) {
  std::string home = currentHomePath();
  // Answers are reloaded only when the home path changes. Reloading clears the list, so used-up
  // answer rules become available again in a new home.
  if (s.answersHome == home) return;
  s.answersHome = home;
  s.answers.clear();
  std::string file = home + "/ui/answers";
  if (!fs::attributes(file).exists) return;
  auto text = fs::readFile(file, kMaxAnswersFile);
  Result<std::vector<Rule>> rules = text ? parseAnswers(*text, "ui/answers") : Result<std::vector<Rule>>(text.error());
  if (!rules) {
    // answersHome is already set, so a damaged file is recorded once per home and leaves no answer
    // rules until the home changes or clear() runs.
    recorder().event("answers-error", {{"file", file}, {"error", rules.error().text()}});
    return;
  }
  for (auto& r : *rules) s.answers.push_back(Entry{std::move(r), false});
}

template <typename Match>
std::optional<Rule> take(Match&& matches) {
  ScriptState& s = scriptState();
  std::lock_guard lock(s.mu);
  loadAnswers(s);
  for (auto* list : {&s.test, &s.answers, &s.standing}) {
    for (auto& e : *list) {
      if (e.used || !programMatches(e.rule.program) || !matches(e.rule)) continue;
      // Standing rules are never marked used; addStanding also sets repeat on them.
      if (!e.rule.repeat && list != &s.standing) e.used = true;
      return e.rule;
    }
  }
  return std::nullopt;
}

void resetScript() { script().clear(); }
const platform::testing::ResetHook kScriptResetRegistered(&resetScript);

}  // namespace

// A message rule made here keeps caption "*", so it matches any caption.
Rule Rule::message(std::string textPattern, int answer, bool repeat) {
  Rule r;
  r.kind = RuleKind::kMessage;
  r.text = std::move(textPattern);
  r.answer = answer;
  r.repeat = repeat;
  r.origin = "test";
  return r;
}

Rule Rule::help(bool fails, bool repeat) {
  Rule r;
  r.kind = RuleKind::kHelp;
  r.helpFails = fails;
  r.repeat = repeat;
  r.origin = "test";
  return r;
}

// Names are checked first, then positive numbers. "yes" gives IDYES, "7" gives 7, and "0" or "-1"
// give nullopt.
std::optional<int> answerFromName(std::string_view name) {
  for (const auto& a : kAnswers) {
    if (equalIgnoringCase(name, a.name)) return a.id;
  }
  if (auto n = number(name); n && *n > 0) return *n;
  return std::nullopt;
}

// An id without a name, such as 12, comes back as "12".
std::string answerName(int answer) {
  for (const auto& a : kAnswers) {
    if (a.id == answer) return a.name;
  }
  return std::to_string(answer);
}

// Tracing "a*c" against "abbc": 'a' matches, then '*' records star=1 and resume=1. 'c' fails on
// 'b' twice, each time retrying one byte later, then matches the last 'c'. An empty pattern
// matches only empty text.
bool matchesPattern(std::string_view pattern, std::string_view text) {
  // Iterative glob with one backtrack point: linear in practice, never exponential.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Lines are counted from 1, including blank and comment lines, so errors point at the line in the
// file.
Result<std::vector<Rule>> parseAnswers(std::string_view text, std::string_view origin) {
  std::vector<Rule> rules;
  size_t start = 0;
  int line = 0;
  // A text ending in '\n' yields one last empty line, which ends the loop. An empty text gives no
  // rules.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    ++line;
    start = end + 1;
    std::string where = std::string(origin) + ":" + std::to_string(line);
    size_t first = l.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || l[first] == '#' || l[first] == ';') {
      if (end == text.size()) break;
      continue;
    }
    auto tokens = internal::scanLine(l);
    if (!tokens) return Error(errc::kBadFormat, where + ": " + tokens.error().text());
    // The first bad line ends the parse; no rules are returned with the error.
    ASSIGN_OR_RETURN(Rule rule, parseRule(*tokens, where));
    rules.push_back(std::move(rule));
    if (end == text.size()) break;
  }
  return rules;
}

void Script::add(Rule rule) {
  std::lock_guard lock(scriptState().mu);
  // Setting this under the same lock means every test rule names its origin for the record.
  if (rule.origin.empty()) rule.origin = "test";
  scriptState().test.push_back(Entry{std::move(rule), false});
}

void Script::addStanding(Rule rule) {
  std::lock_guard lock(scriptState().mu);
  if (rule.origin.empty()) rule.origin = "standing";
  rule.repeat = true;
  scriptState().standing.push_back(Entry{std::move(rule), false});
}

// Clearing answersHome makes the next take read the answers file again, even in the same home.
void Script::clear() {
  ScriptState& s = scriptState();
  std::lock_guard lock(s.mu);
  s.test.clear();
  s.answers.clear();
  s.standing.clear();
  s.answersHome.clear();
}

// Text and caption are both glob patterns; a rule's default "*" accepts anything.
std::optional<Rule> Script::takeMessage(std::string_view text, std::string_view caption) {
  return take([&](const Rule& r) {
    return r.kind == RuleKind::kMessage && matchesPattern(r.text, text) && matchesPattern(r.caption, caption);
  });
}

// The dialog is compared whole, ignoring case, with no pattern. An empty module accepts any
// module.
std::optional<Rule> Script::takeDialog(std::string_view dialog, std::string_view module) {
  return take([&](const Rule& r) {
    return r.kind == RuleKind::kDialog && equalIgnoringCase(r.dialog, dialog) &&
           (r.module.empty() || equalIgnoringCase(r.module, module));
  });
}

std::optional<Rule> Script::takeHelp() {
  return take([](const Rule& r) { return r.kind == RuleKind::kHelp; });
}

// Script keeps no data of its own; every rule lives in scriptState.
Script& script() {
  static Script* s = new Script;
  return *s;
}

// This is the file name of the running program's path, used for the record and for program=
// matching.
std::string programName() { return path::nameOf(module::programPath()); }

}  // namespace platform::ui
