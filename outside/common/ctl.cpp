/*
 * Implements the outsidectl verbs shared by every standIn over its Control store. runCommon
 * dispatches on args[0] to the settings, the fault rules or the journal, and returns nullopt for
 * any other word so the caller can try its own verbs. help and the print helpers write to the
 * given streams and return the exit codes kOk, kFailed or kUsage. Store errors print the verb and
 * give kFailed; wrong argument counts give kUsage.
 */
#include "outside/common/ctl.h"

#include "outside/common/text.h"

namespace outside::ctl {

namespace {

// Unlike failed below, the message names no standIn, because runCommon has none to pass.
int fail(std::ostream& err, const std::string& verb, const platform::Error& e) {
  err << "outsidectl " << verb << ": " << e.text() << "\n";
  return kFailed;
}

}  // namespace

const char* commonUsage() {
  return "  set KEY VALUE | get KEY | settings\n"
         "  fault add <call> <nth|*> [match=<subject>] <action> | fault clear | fault list\n"
         "  journal [--call CALL] [--clear]\n";
}

std::optional<int> help(const std::vector<std::string>& args, const char* usage, std::ostream& out,
                        std::ostream& err) {
  // Only an empty list, "help" or "--help" is handled here; any other first word is left to the
  // caller.
  if (!args.empty() && args[0] != "help" && args[0] != "--help") return std::nullopt;
  (args.empty() ? err : out) << usage << commonUsage();
  return args.empty() ? kUsage : kOk;
}

int failed(std::ostream& err, std::string_view standIn, const std::string& verb, const platform::Error& e) {
  err << "outsidectl " << standIn << " " << verb << ": " << e.text() << "\n";
  return kFailed;
}

int badUsage(std::ostream& err, std::string_view standIn, const std::string& why, const char* usage) {
  err << "outsidectl " << standIn << ": " << why << "\n" << usage;
  return kUsage;
}

std::optional<int> runCommon(Control& control, const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  if (args.empty()) return std::nullopt;
  const std::string& verb = args[0];
  if (verb == "set") {
    // The parenthesised comma expression writes the message and then yields kUsage.
    if (args.size() != 3) return (err << "usage: set KEY VALUE\n", kUsage);
    auto r = control.settings().set(args[1], args[2]);
    return r ? kOk : fail(err, verb, r.error());
  }
  if (verb == "get") {
    if (args.size() != 2) return (err << "usage: get KEY\n", kUsage);
    auto r = control.settings().get(args[1]);
    if (!r) return fail(err, verb, r.error());
    // The outer result carries store errors; an empty inner optional means the key was never set,
    // which is reported as a failure rather than printed as an empty line.
    if (!*r) return (err << "outsidectl get: setting '" << args[1] << "' is not set\n", kFailed);
    out << **r << "\n";
    return kOk;
  }
  if (verb == "settings") {
    auto r = control.settings().all();
    if (!r) return fail(err, verb, r.error());
    // Each pair is printed in the form the set verb takes, with both key and value passed through
    // text::word.
    for (const auto& [k, v] : *r) out << "set " << text::word(k) << " " << text::word(v) << "\n";
    return kOk;
  }
  if (verb == "fault") {
    // clear and list take no further words, so "fault clear x" falls through to the usage text.
    if (args.size() >= 2 && args[1] == "clear" && args.size() == 2) {
      auto r = control.faults().clear();
      return r ? kOk : fail(err, "fault clear", r.error());
    }
    if (args.size() >= 2 && args[1] == "list" && args.size() == 2) {
      auto r = control.faults().rules();
      if (!r) return fail(err, "fault list", r.error());
      for (const auto& rule : *r) out << rule.text() << "\n";
      return kOk;
    }
    if (args.size() >= 2 && args[1] == "add") {
      // Each argument is one word of the rule; the value after '=' is quoted when it needs to be.
      std::string line;
      // Example: the words cap.x, 3, "match=a b" and status=500 join into "cap.x 3 match=<word of
      // a b> status=<word of 500>". Only the part after the first '=' goes through text::word.
      for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        size_t eq = a.find('=');
        std::string w = eq == std::string::npos ? text::word(a) : a.substr(0, eq) + "=" + text::word(a.substr(eq + 1));
        line += (i > 2 ? " " : "") + w;
      }
      auto r = control.faults().add(std::string_view(line));
      // A line that does not parse (kBadParameter) counts as bad arguments, so its text goes to
      // err as is with kUsage; any other error is a store failure with kFailed.
      if (!r) return r.error().code == platform::errc::kBadParameter ? (err << r.error().text() << "\n", kUsage)
                                                                     : fail(err, "fault add", r.error());
      return kOk;
    }
    err << "usage:\n" << commonUsage();
    return kUsage;
  }
  if (verb == "journal") {
    std::string call;
    bool clear = false;
    // Options may come in any order, and a later --call replaces an earlier one. A --call with no
    // word after it, or any other word, is a usage error.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--clear") {
        clear = true;
      } else if (args[i] == "--call" && i + 1 < args.size()) {
        call = args[++i];
      } else {
        err << "usage: journal [--call CALL] [--clear]\n";
        return kUsage;
      }
    }
    // --clear wins over --call: the whole journal is cleared and nothing is listed.
    if (clear) {
      auto r = control.journal().clear();
      return r ? kOk : fail(err, verb, r.error());
    }
    // An empty call lists every entry.
    auto r = control.journal().entries(call);
    if (!r) return fail(err, verb, r.error());
    for (const auto& e : *r) {
      out << e.seq << " " << text::word(e.call) << " " << text::word(e.subject) << " " << text::word(e.args)
          << " " << text::word(e.result) << "\n";
    }
    return kOk;
  }
  return std::nullopt;
}

}  // namespace outside::ctl
