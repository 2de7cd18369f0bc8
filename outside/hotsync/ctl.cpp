// File: outside/hotsync/ctl.cpp
// `outsidectl hotsync …`.
#include "outside/hotsync/ctl.h"

#include "outside/common/ctl.h"
#include "outside/common/text.h"
#include "outside/hotsync/fixture.h"
#include "platform/module/module.h"

namespace outside::hotsync {

namespace {

// This one text is printed by help and appended to every usage error.
const char* usage() {
  return "usage: outsidectl hotsync <verb>\n"
         "  install [--version 1|3|4] [--no-program] [--source DIR] [--vendor] [--mail-system NAME]\n"
         "  running | starts | closes\n"
         "  sync --user NAME [--type 0|1|3] [--first-read] [--in-process] [--timeout-ms N]\n";
}

// Reports a failed verb under the "hotsync" name.
int failed(std::ostream& err, const std::string& verb, const platform::Error& e) {
  return ctl::failed(err, "hotsync", verb, e);
}
int badUsage(std::ostream& err, const std::string& why) { return ctl::badUsage(err, "hotsync", why, usage()); }

// The value after option i (advancing i); nullopt when there is none.
std::optional<std::string> valueOf(const std::vector<std::string>& args, size_t& i) {
  // Advances i only when a value follows, so an option given last yields nullopt and the loop
  // still ends.
  if (i + 1 >= args.size()) return std::nullopt;
  return args[++i];
}

// Prints seq and then subject, args and result, each as one text word, so blanks inside a field do
// not split it. The call name is left out because starts and closes already pick the rows.
void printJournal(std::ostream& out, const std::vector<JournalEntry>& entries) {
  for (const auto& e : entries)
    out << e.seq << " " << text::word(e.subject) << " " << text::word(e.args) << " " << text::word(e.result) << "\n";
}

// Options apply in order, so a repeated option takes its last value. The program source defaults
// to this program's own folder unless --source names another.
int install(Fixture& fx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  InstallOptions options;
  options.programSource = platform::module::programFolder();
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--no-program") {
      options.withProgram = false;
    } else if (args[i] == "--vendor") {
      options.vendorEntries = true;
    } else if (args[i] == "--mail-system") {
      auto v = valueOf(args, i);
      if (!v) return badUsage(err, "--mail-system needs a name");
      options.mailSystem = *v;
    } else if (args[i] == "--version") {
      auto v = valueOf(args, i);
      // A missing value becomes an error here so that it gives the same usage message as a bad
      // number. A version without a program file is refused.
      auto n = v ? text::number(*v, "version") : platform::Result<int64_t>(platform::Error(platform::errc::kBadParameter, "--version needs a value"));
      if (!n || programFileFor(static_cast<int>(*n)) == nullptr) return badUsage(err, "--version takes 1, 3 or 4");
      options.version = static_cast<int>(*n);
    } else if (args[i] == "--source") {
      auto v = valueOf(args, i);
      if (!v) return badUsage(err, "--source needs a folder");
      options.programSource = *v;
    } else {
      return badUsage(err, "unknown option '" + args[i] + "'");
    }
  }
  // On success, prints the path install returns.
  auto path = fx.install(options);
  if (!path) return failed(err, "install", path.error());
  out << *path << "\n";
  return ctl::kOk;
}

int sync(const platform::Home& home, Fixture& fx, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err) {
  SyncRequest request;
  bool inProcess = false;
  // The default wait applies unless --timeout-ms is given; the wait is used only for a sync that
  // is not in-process.
  int64_t timeoutMs = kSyncWaitMs;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--in-process") {
      inProcess = true;
    } else if (args[i] == "--first-read") {
      request.firstRead = true;
    } else if (args[i] == "--user") {
      auto v = valueOf(args, i);
      if (!v || v->empty()) return badUsage(err, "--user needs a name");
      request.user = *v;
    } else if (args[i] == "--type" || args[i] == "--timeout-ms") {
      // Copied because valueOf moves i onto the value, after which args[i] is no longer the option
      // name.
      const std::string option = args[i];
      auto v = valueOf(args, i);
      auto n = v ? text::number(*v, option) : platform::Result<int64_t>(platform::Error(platform::errc::kBadParameter, option + " needs a value"));
      if (!n) return badUsage(err, n.error().text());
      if (option == "--type") {
        if (*n != 0 && *n != 1 && *n != 3) return badUsage(err, "--type takes 0, 1 or 3");
        request.type = static_cast<int>(*n);
      } else {
        // Bounded at 1 to 3,600,000 ms, so the cast to uint32_t below cannot wrap.
        if (*n <= 0 || *n > 3'600'000) return badUsage(err, "--timeout-ms takes 1 to 3600000");
        timeoutMs = *n;
      }
    } else {
      return badUsage(err, "unknown option '" + args[i] + "'");
    }
  }
  // Checked after the loop, so --user may come anywhere among the options.
  if (request.user.empty()) return badUsage(err, "sync needs --user NAME");
  // --in-process runs the HotSync directly against home. Otherwise the request goes through the
  // fixture and waits up to timeoutMs.
  auto result = inProcess ? runHotSync(request, home) : fx.requestSync(request, static_cast<uint32_t>(timeoutMs));
  if (!result) return failed(err, "sync", result.error());
  // The result text is printed even when the sync did not complete. A non-zero status adds the
  // note on err and exits with kFailed.
  out << result->text();
  if (result->status != 0) {
    err << "outsidectl hotsync sync: the HotSync for " << request.user << " did not complete: " << result->note
        << "\n";
    return ctl::kFailed;
  }
  return ctl::kOk;
}

}  // namespace

// Help is handled before anything else. The fixture is opened before the verb is looked at, so a
// store that cannot be opened fails every verb.
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  const std::string& verb = args[0];
  auto fx = Fixture::open(home);
  if (!fx) return failed(err, verb, fx.error());
  if (verb == "install") return install(*fx, args, out, err);
  if (verb == "sync") return sync(home, *fx, args, out, err);
  if (verb == "running") {
    if (args.size() != 1) return badUsage(err, "running takes no arguments");
    // A window handle of 0 means no running instance; kFailed lets a script test for that.
    const platform::ui::HWND hwnd = Fixture::window();
    if (hwnd == 0) {
      out << "not running\n";
      return ctl::kFailed;
    }
    out << "running window=" << hwnd << "\n";
    return ctl::kOk;
  }
  if (verb == "starts" || verb == "closes") {
    if (args.size() != 1) return badUsage(err, verb + " takes no arguments");
    // Both verbs print their journal rows in the same format.
    auto entries = verb == "starts" ? fx->starts() : fx->closes();
    if (!entries) return failed(err, verb, entries.error());
    printJournal(out, *entries);
    return ctl::kOk;
  }
  // Any verb not handled above is offered to the common fault and journal verbs. runCommon returns
  // a code only for verbs it knows, so anything else is reported as unknown.
  if (auto common = ctl::runCommon(fx->control(), args, out, err)) return *common;
  return badUsage(err, "unknown verb '" + verb + "'");
}

}  // namespace outside::hotsync
