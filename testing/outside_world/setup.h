// File: testing/outside_world/setup.h
// The world's stores installed and paired as their installers and a user would, shared by the end-to-end
// harness (roads.h) and the demo (testing/demo): each connector's module registered by comreg from its absolute
// path and by `cvengine-tool register`, each stand-in installed and seeded from its fixture, the engine's pairs
// made by its settings script. Every step runs a program through the caller's runner (which bounds it and keeps
// its output where the caller keeps logs), so a failure names the command and what it printed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace testing::world::setup {

// The engine's system ids of the connectors.
inline constexpr int kOnlineSystem = 235;
inline constexpr int kAddressBookSystem = 166;
inline constexpr int kOrganizerSystem = 222;
inline constexpr int kContactManagerSystem = 940;
inline constexpr int kHandheldSystem = 170;

// Runs a program of the program folder (or `outsidectl`, which a caller may run in its own process) with its
// arguments; what it printed, or an error naming the command, its exit status and its output.
using Runner =
    std::function<platform::Result<std::string>(const std::string& program, const std::vector<std::string>& args)>;
// Seeds a stand-in from the fixture `fixture` (a path under testing/fixtures/outside, "wab32/world.txt"): runs
// `outsidectl <ctl…> <the fixture's file>`.
using Seeder = std::function<platform::Result<void>(const std::vector<std::string>& ctl, const std::string& fixture)>;

// Registrations that wait for registerPending(): the modules' absolute paths (for comreg) and the connectors'
// manager classes (for `cvengine-tool register`), in the order they were installed.
struct PendingRegistrations {
  std::vector<std::string> modules;
  std::vector<std::string> managers;
  std::vector<std::pair<std::string, std::string>> translators;  // module, table file
};

// Where the world is installed from and how its steps run.
struct Place {
  std::string bin;      // the program folder (absolute): modules are registered from there
  std::string outside;  // the build's outside/ folder: the stand-ins' libraries their installers put in place
  Runner run;
  Seeder seed;
  // When set, each install step queues its connector's registration here instead of running comreg and
  // `cvengine-tool register` for it, and registerPending() or the next pairs() registers them all with one comreg
  // and one cvengine-tool (a process start under the sanitizers costs more than the registration).
  std::shared_ptr<PendingRegistrations> pending;
};

// `outsidectl <stand-in> <verb> [args…]` run in this process: the stand-in's own control code, the same texts
// (stdout and stderr together, in out) and exit status as the program, without a process start (the stand-ins
// nimbo, userdata, hotsync, sync20, act, org and wab; a verb that waits on another process, `hotsync sync`,
// belongs in a process of its own). 2 with a text for a stand-in it does not know.
int runCtl(const std::vector<std::string>& args, std::string& out);

// Registers the queued connectors of place.pending, if any: one comreg of every module, then one cvengine-tool
// registering every manager and translator; the queue is empty afterwards.
platform::Result<void> registerPending(const Place& place);

// NimboXlator registered (the online connector).
platform::Result<void> installService(const Place& place);
// The address-book library installed (its registry value written).
platform::Result<void> installAddressBookLibrary(const Place& place);
// The address-book library installed, its store seeded from wab32/world.txt, OexLink5 registered.
platform::Result<void> installAddressBook(const Place& place);
// The Organizer library installed, an Organizer file made at `file` and seeded from orgapi32/world.txt,
// cvxverdel5 registered.
platform::Result<void> installOrganizer(const Place& place, const std::string& file);
// The contact manager's automation server installed, its database at `db` seeded from actole/world.txt, CVXACT3
// registered with its table.
platform::Result<void> installContactManager(const Place& place, const std::string& db);
// The UserData users and the handheld seeded (userdata/world.txt, sync20/world.txt), HotSync Manager installed
// from the program folder with the vendor's entries, HandLink and the link server registered. The installed
// HotSync Manager program's path.
platform::Result<std::string> installHandheld(const Place& place);

// How a system pair is set up, as the settings dialog and HandLink's options do.
struct PairOptions {
  std::string scriptFolder;  // where the settings scripts are written
  std::string dataFileA;     // side A's data file (an Organizer file, a contact-manager database), if any
  std::string dataFileB;     // side B's
  std::string handheldUser;  // side B a handheld: HandLink's user name, and the product's HotSync set-up applied
  std::string accountUser;   // side A the service: the account stored for it
  std::string accountPassword;
};
// A pair to make: system a (side A) with system b, set up as options say.
struct PairRequest {
  int systemA = 0, systemB = 0;
  PairOptions options;
};
// The engine's pairs of system a with system b, each with every section pair enabled and a delete guard of 10
// records or 50%, made with two settings scripts in all (the pairs added, then their settings); the system
// pairs' ids in the order given. The connectors place.pending queued are registered first, the engine's part in
// the process of the first script.
platform::Result<std::vector<int64_t>> pairs(const Place& place, const std::vector<PairRequest>& requests);

// Stores the online side's account (user, password) of the system pair in the engine's storage of the current
// home, enciphered, as the product's account dialog does.
platform::Result<void> storeAccount(int64_t systemPair, const std::string& user, const std::string& password);

}  // namespace testing::world::setup
