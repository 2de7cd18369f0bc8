// File: testing/outside_world/roads.h
// The world's stores set up as an installer and a user would, each from its fixture: the service (the CAP
// server stand-in, started as a process of its own, with the account "Ann"), the address book, an Organizer
// file and a contact-manager database, each with its connector registered; the engine's pairs made by its
// settings script. What the world set up is what stores() dumps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "outside/nimbo/server.h"
#include "testing/outside_world/setup.h"
#include "testing/outside_world/world.h"

namespace testing::world {

inline constexpr const char* kUser = "Ann";
inline constexpr const char* kPassword = "pw";

// The engine's system ids of the connectors, and its section types.
inline constexpr int kOnlineSystem = setup::kOnlineSystem;
inline constexpr int kAddressBookSystem = setup::kAddressBookSystem;
inline constexpr int kOrganizerSystem = setup::kOrganizerSystem;
inline constexpr int kContactManagerSystem = setup::kContactManagerSystem;
inline constexpr int kHandheldSystem = setup::kHandheldSystem;
inline constexpr int kCalendar = 0, kContacts = 3, kToDo = 4;

// The install steps below queue their connectors' registrations; pair() and pairs() run them first, all at once.
class World {
 public:
  // In the current test's home; the children it starts run without the sanitizer's TLS interception (their
  // loaded modules' thread-local storage is not the runtime's to track).
  World();
  // Stops what the world started and prints the road's time in one line ("road time, Suite.Test: …"): wall
  // seconds, programs started and the processor seconds of the test and its children since the world was made.
  ~World();

  // The CAP server stand-in seeded from nimbo/world.txt, started as nimbo-server (stopped by its pid when the
  // world goes), and the product's connection settings pointing at it; NimboXlator registered.
  void service();
  // The address-book library installed and its store seeded from wab32/world.txt; OexLink5 registered.
  void addressBook();
  // Installs the address-book library again (its registry value written anew).
  void installAddressBookLibrary();
  // An Organizer file (<home>/diary.or5) seeded from orgapi32/world.txt, the library installed; cvxverdel5
  // registered.
  void organizer();
  // A contact-manager database (<home>/contacts.dbf) seeded from actole/world.txt, the automation server
  // installed; CVXACT3 registered with its table.
  void contactManager();

  // The handheld of the UserData user "Ann" (userdata/world.txt, sync20/world.txt), HotSync Manager installed
  // from the program folder, HandLink and the link server registered. Pairing it with the service applies the
  // product's HotSync set-up (the conduits naming the link server) as HandLink's options do.
  void handheld();
  // The world of the roads that meet on the service: the service, the address book and the handheld, both
  // paired with the service, and the resident HotSync Manager started (not started after a failed set-up).
  void serviceWithAddressBookAndHandheld();
  // Starts the resident HotSync Manager (stopped by its process id, with every HotSync Manager the set-up
  // restarted, when the world goes).
  void startHotSyncManager();
  // Stops every HotSync Manager the world or the set-up started, by its process id.
  void stopHotSyncManagers();
  // `outsidectl hotsync sync --user Ann`: a HotSync requested of the resident HotSync Manager, its result
  // awaited at most timeoutMs.
  Ran hotSync(int timeoutMs = 120000);

  // Pairs system a with system b, every section pair enabled, with a delete guard of 10 records or 50%; a
  // side's data file when the store has one, the account when side A is the service. The system pair's id.
  // The connectors installed since the last pairing are registered first (comreg by absolute path and
  // `cvengine-tool register`), all at once: the install steps above only queue them.
  int64_t pair(int systemA, int systemB);
  // The same for several system pairs at once (two settings runs in all); their ids in the order given.
  std::vector<int64_t> pairs(const std::vector<std::pair<int, int>>& systems);

  // The stores set up so far, in a fixed order.
  std::vector<Store> stores() const;
  // The server's stand-in process (to stop it, as a user's network would fail).
  Background& server() { return server_; }
  uint16_t port() const { return port_; }
  const std::string& organizerFile() const { return orgFile_; }
  const std::string& contactManagerDb() const { return actDb_; }
  // Starts the server again after stopping it (same store, same port).
  void restartServer();
  // From now on the service is served from this process: nimbo-server stopped, and each restartServer() starts
  // the stand-in's own server code here, on the same port, with no process start (the crash matrices restore a
  // copied home for every case). Stopped by stopServer().
  void serveHere();
  // Stops the service, whether nimbo-server or served here.
  void stopServer();

 private:
  void startServer();
  std::shared_ptr<setup::PendingRegistrations> pending_ = std::make_shared<setup::PendingRegistrations>();
  std::chrono::steady_clock::time_point started_;
  int programsFrom_ = 0;
  double cpuFrom_ = 0;
  Background server_;
  std::unique_ptr<outside::nimbo::Server> here_;
  bool serveHere_ = false;
  std::string hotSyncProgram_;
  Background resident_;
  bool handheld_ = false;
  uint16_t port_ = 0;
  bool service_ = false, addressBook_ = false;
  std::string orgFile_, actDb_;
};

// The canonical texts of the stores, each read by its stand-in's tool.
std::string serviceText();
std::string addressBookText();
std::string organizerText(const std::string& file);
std::string contactManagerText(const std::string& db);
std::string handheldText();

// The scripted changes of each local store between two runs, as its own user makes them, shared by every road
// that touches the store (use with ASSERT_NO_FATAL_FAILURE):
// the Organizer file: Wu's company changed, the stand-up deleted, Kay and a to-do added (orgapi32/changes.txt);
void changeOrganizerAsItsUser(const std::string& file);
// the contact-manager database: Vo's company changed, Roe deleted, Kay added (actole/changes.txt), the changed
// and added contacts stamped with the time of the edit as the program stamps them;
void changeContactManagerAsItsUser(const std::string& db);
// the address book: Dee's company changed, Lee deleted, Kay added (wab32/changes.txt).
void changeAddressBookAsItsUser();

// The bytes of a text as the handheld's dump shows them (lower-case hex).
std::string hexOf(const std::string& text);

}  // namespace testing::world
