// File: testing/outside_world/setup.cpp
#include "testing/outside_world/setup.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "account/password_cipher.h"
#include "engine/store.h"
#include "outside/actole/ctl.h"
#include "outside/hotsync/ctl.h"
#include "outside/nimbo/ctl.h"
#include "outside/orgapi32/ctl.h"
#include "outside/sync20/ctl.h"
#include "outside/userdata/ctl.h"
#include "outside/wab32/ctl.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"

namespace testing::world::setup {

namespace {

using platform::Error;
using platform::Result;

// The connectors' manager classes, passed to `cvengine-tool register` as they stand or queued as
// text in PendingRegistrations::managers.
constexpr const char* kOnlineManager = "{62C4A91B-E6FF-4F83-8C22-16E220B1ACFF}";
constexpr const char* kAddressBookManager = "{857E52F1-24C4-11D3-ADAD-006008DF9B81}";
constexpr const char* kOrganizerManager = "{61073911-D725-11D2-BBAB-00105A0D3A46}";
constexpr const char* kHandLinkManager = "{7EBB4A80-E772-11D2-9068-00104B94F2FF}";

// comreg of the module's absolute path, as an installer registers it, then the engine told of its manager (both
// queued when the place gathers registrations).
Result<void> registerModule(const Place& place, const std::string& module) {
  // With a queue, only the module's absolute path is recorded; takePending later hands every
  // queued path to a single comreg, in install order.
  if (place.pending) {
    place.pending->modules.push_back(place.bin + "/" + module);
    return {};
  }
  // Without a queue, the module is registered at once, one comreg process per module.
  RETURN_IF_ERROR(place.run("comreg", {place.bin + "/" + module}));
  return {};
}

Result<void> registerConnector(const Place& place, const std::string& module, const char* manager) {
  // The module goes before its manager in both modes: takePending runs comreg on all queued
  // modules before any cvengine-tool command is built.
  RETURN_IF_ERROR(registerModule(place, module));
  // This tests the same place.pending as registerModule did, so a connector's module and manager
  // are either both queued or both run now.
  if (place.pending) {
    place.pending->managers.push_back(manager);
    return {};
  }
  RETURN_IF_ERROR(place.run("cvengine-tool", {"register", manager}));
  return {};
}

}  // namespace

int runCtl(const std::vector<std::string>& args, std::string& out) {
  using RunCtl = int (*)(const platform::Home&, const std::vector<std::string>&, std::ostream&, std::ostream&);
  // A function-local static, built once on the first call; the key is the first word of
  // `outsidectl`'s arguments.
  static const std::map<std::string, RunCtl> standIns = {
      {"nimbo", outside::nimbo::runCtl},     {"userdata", outside::userdata::runCtl},
      {"hotsync", outside::hotsync::runCtl}, {"sync20", outside::sync20::runCtl},
      {"act", outside::actole::runCtl},      {"org", outside::orgapi32::runCtl},
      {"wab", outside::wab32::runCtl}};
  const auto it = args.empty() ? standIns.end() : standIns.find(args[0]);
  if (it == standIns.end()) {
    out = "outsidectl: no stand-in '" + (args.empty() ? std::string() : args[0]) + "' runs in this process\n";
    return 2;
  }
  std::ostringstream text;
  const int status =
      it->second(platform::Home::current(), std::vector<std::string>(args.begin() + 1, args.end()), text, text);
  out = text.str();
  return status;
}

namespace {

// Takes the queued registrations of place.pending: the modules registered by one comreg, the engine's commands
// for the managers and translators returned, each followed by cvengine-tool's joining word "+" (empty when none).
Result<std::vector<std::string>> takePending(const Place& place) {
  std::vector<std::string> engine;
  if (!place.pending) return engine;
  PendingRegistrations queued;
  // The swap empties the shared queue before any command runs, so the queue is empty afterwards
  // even when comreg fails.
  std::swap(queued, *place.pending);
  if (!queued.modules.empty()) RETURN_IF_ERROR(place.run("comreg", queued.modules));
  if (!queued.managers.empty()) {
    engine.push_back("register");
    engine.insert(engine.end(), queued.managers.begin(), queued.managers.end());
    // Each group ends with "+". For example, managers M1 and M2 and one translator give: register
    // M1 M2 + register-translator mod tab +.
    engine.push_back("+");
  }
  for (const auto& [module, table] : queued.translators)
    engine.insert(engine.end(), {"register-translator", module, table, "+"});
  return engine;
}

}  // namespace

Result<void> registerPending(const Place& place) {
  ASSIGN_OR_RETURN(std::vector<std::string> engine, takePending(place));
  // No queue, or only modules queued (as the link server is), means no cvengine-tool run; comreg
  // may still have run in takePending.
  if (engine.empty()) return {};
  // For example, [register, M, +] becomes `cvengine-tool register M`.
  engine.pop_back();  // the last joining word
  RETURN_IF_ERROR(place.run("cvengine-tool", engine));
  return {};
}

Result<void> installService(const Place& place) { return registerConnector(place, "NimboXlator.dll", kOnlineManager); }

Result<void> installAddressBookLibrary(const Place& place) {
  RETURN_IF_ERROR(place.run("outsidectl", {"wab", "install", place.outside + "/wab32"}));
  return {};
}

Result<void> installAddressBook(const Place& place) {
  RETURN_IF_ERROR(installAddressBookLibrary(place));
  RETURN_IF_ERROR(place.seed({"wab", "load"}, "wab32/world.txt"));
  return registerConnector(place, "OexLink5.dll", kAddressBookManager);
}

Result<void> installOrganizer(const Place& place, const std::string& file) {
  RETURN_IF_ERROR(place.run("outsidectl", {"org", "install", place.outside + "/orgapi32"}));
  RETURN_IF_ERROR(place.run("outsidectl", {"org", "init", file}));
  RETURN_IF_ERROR(place.seed({"org", "load", file}, "orgapi32/world.txt"));
  return registerConnector(place, "cvxverdel5.dll", kOrganizerManager);
}

Result<void> installContactManager(const Place& place, const std::string& db) {
  RETURN_IF_ERROR(place.run("outsidectl", {"act", "install", place.outside + "/actole/actole.dll"}));
  RETURN_IF_ERROR(place.seed({"act", "load", db}, "actole/world.txt"));
  // The translator is not a manager and is queued as a (module, table) pair; its module is not
  // passed to comreg here.
  const std::string module = place.bin + "/CVXACT3.dll", table = place.bin + "/cvxact3.itb";
  if (place.pending) {
    place.pending->translators.emplace_back(module, table);
    return {};
  }
  RETURN_IF_ERROR(place.run("cvengine-tool", {"register-translator", module, table}));
  return {};
}

Result<std::string> installHandheld(const Place& place) {
  RETURN_IF_ERROR(place.seed({"userdata", "load"}, "userdata/world.txt"));
  RETURN_IF_ERROR(place.seed({"sync20", "load"}, "sync20/world.txt"));
  ASSIGN_OR_RETURN(std::string installed,
                   place.run("outsidectl", {"hotsync", "install", "--source", place.bin, "--vendor"}));
  // Only the installer's first line is kept as the program path, and it must be absolute.
  const std::string program = installed.substr(0, installed.find('\n'));
  if (program.empty() || program[0] != '/')
    return Error(platform::errc::kBadFormat, "outsidectl hotsync install named no program: '" + installed + "'");
  // The link server is only comreg'd; it has no manager to tell the engine of.
  RETURN_IF_ERROR(registerModule(place, "NimboLinkServer.dll"));
  RETURN_IF_ERROR(registerConnector(place, "HandLink.dll", kHandLinkManager));
  return program;
}

Result<std::vector<int64_t>> pairs(const Place& place, const std::vector<PairRequest>& requests) {
  // An empty request list writes no script and leaves the queued registrations in place.
  if (requests.empty()) return std::vector<int64_t>{};
  const PairRequest& first = requests.front();
  // The script is named after the first request only; the second settings run overwrites this same
  // file.
  const std::string script = first.options.scriptFolder + "/pair-" + std::to_string(first.systemA) + "-" +
                             std::to_string(first.systemB) + ".txt";
  std::string adds;
  for (const PairRequest& r : requests)
    adds += "pair add " + std::to_string(r.systemA) + " " + std::to_string(r.systemB) + " on\n";
  RETURN_IF_ERROR(platform::fs::writeFile(script, adds));
  // The queued registrations come first, so the first settings run looks like: register M +
  // settings <script>, in one process.
  ASSIGN_OR_RETURN(std::vector<std::string> command, takePending(place));
  command.insert(command.end(), {"settings", script});
  ASSIGN_OR_RETURN(std::string added, place.run("cvengine-tool", command));
  // "system pair N" for each pair added, in the script's order (the engine may add lines of its own).
  std::vector<int64_t> ids;
  // 12 is the length of "system pair "; atoll reads the number that follows each occurrence, in
  // the order the engine printed them.
  for (size_t at = added.find("system pair "); at != std::string::npos; at = added.find("system pair ", at + 12))
    ids.push_back(std::atoll(added.c_str() + at + 12));
  // The count must match the requests, and every id must be positive; atoll yields 0 when no
  // digits follow.
  if (ids.size() != requests.size() || std::any_of(ids.begin(), ids.end(), [](int64_t id) { return id <= 0; }))
    return Error(platform::errc::kBadFormat, "cvengine-tool settings " + script + ": expected " +
                                                 std::to_string(requests.size()) + " system pairs in '" + added + "'");
  std::string more;
  for (size_t i = 0; i < requests.size(); ++i) {
    const PairOptions& options = requests[i].options;
    const std::string id = std::to_string(ids[i]);
    // Each pair gets the delete guard of 10 records or 50%, whatever its options.
    more += "guard " + id + " 10 50\n";
    if (!options.dataFileA.empty()) more += "datafile " + id + " A " + options.dataFileA + "\n";
    if (!options.dataFileB.empty()) more += "datafile " + id + " B " + options.dataFileB + "\n";
    // A handheld user sets HandLink's PilotUserName on side B, then applies the HotSync set-up
    // naming the link server from the program folder.
    if (!options.handheldUser.empty()) {
      more += "option " + id + " B PilotUserName " + options.handheldUser + "\n";
      more += "handheld apply " + id + " " + place.bin + "/NimboLinkServer.dll\n";
    }
  }
  RETURN_IF_ERROR(platform::fs::writeFile(script, more));
  // The second settings run reuses the ids parsed from the first, so the ids and the requests stay
  // in the same order.
  RETURN_IF_ERROR(place.run("cvengine-tool", {"settings", script}));
  for (size_t i = 0; i < requests.size(); ++i) {
    const PairOptions& options = requests[i].options;
    // Accounts are written after both settings runs, straight into the engine's storage rather
    // than through the tool.
    if (!options.accountUser.empty())
      RETURN_IF_ERROR(storeAccount(ids[i], options.accountUser, options.accountPassword));
  }
  return ids;
}

Result<void> storeAccount(int64_t systemPair, const std::string& user, const std::string& password) {
  // This opens the store of the current home in this process, not through place.run.
  ASSIGN_OR_RETURN(auto store, cvengine::Store::open(platform::Home::current()));
  for (const auto& [key, plain] :
       {std::pair<const char*, const std::string&>{"UserName", user}, {"Password", password}})
    RETURN_IF_ERROR(store.storage().set(cvengine::storageScope(systemPair, 'A', "default"), "UserInfo", key,
                                        cvengine::StoredValue::ofText(account::encipherText(plain))));
  return {};
}

}  // namespace testing::world::setup
