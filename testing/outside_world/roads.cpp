// File: testing/outside_world/roads.cpp
#include "testing/outside_world/roads.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "account/password_cipher.h"
#include "outside/actole/act_db.h"
#include "outside/hotsync/fixture.h"
#include "outside/nimbo/fixture.h"
#include "outside/orgapi32/fixture.h"
#include "outside/sync20/fixture.h"
#include "outside/wab32/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/outside_world/setup.h"
#include "testing/recovery.h"

namespace testing::world {

namespace {

void expectDone(const platform::Result<void>& r) { EXPECT_TRUE(r.ok()) << r.error().text(); }

// A dump read in this process through the stand-in's own text form (as `outsidectl <x> dump` prints it).
std::string canonicalOf(const platform::Result<std::string>& dump, const Canon& canon) {
  return dump ? canonical(*dump, canon) : "unreadable: " + dump.error().text() + "\n";
}

// The installers' and the user's steps (setup.h) run by the harness: programs of the test's bin/ folder, each
// bounded, outsidectl's verbs in this process, fixtures from testing/fixtures/outside.
setup::Place place(std::shared_ptr<setup::PendingRegistrations> pending = nullptr) {
  setup::Place p;
  p.pending = std::move(pending);
  p.bin = PlatformHomeTest::bin();
  p.outside = NIMBO_OUTSIDE_DIR;
  p.run = [](const std::string& program, const std::vector<std::string>& args) -> platform::Result<std::string> {
    const Ran r = program == "outsidectl" ? ctl(args) : run(program, args);
    if (r.status == 0) return r.out;
    std::string what = program;
    for (const std::string& a : args) what += " " + a;
    return platform::Error(platform::errc::kInitFailed,
                           what + ": exit status " + std::to_string(r.status) + "\n" + r.out);
  };
  p.seed = [](const std::vector<std::string>& ctlArgs, const std::string& fixture) { return seed(ctlArgs, fixture); };
  return p;
}

}  // namespace

namespace {

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

World::World()
    : started_(std::chrono::steady_clock::now()),
      programsFrom_(programsStarted()),
      cpuFrom_(cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN)) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string now = asan ? asan : "";
  if (now.find("intercept_tls_get_addr=0") == std::string::npos)
    ::setenv("ASAN_OPTIONS", ((now.empty() ? "" : now + ":") + "intercept_tls_get_addr=0").c_str(), 1);
}

World::~World() {
  stopHotSyncManagers();
  resident_.stop();  // reaped here, so that its processor time counts below
  stopServer();
  // The road's time in one line: wall, the programs it started, and the processor time of this process and of the
  // children it waited for.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::printf("road time, %s.%s: %.1f s, %d programs started, %.1f CPU-s\n", test ? test->test_suite_name() : "?",
              test ? test->name() : "?", static_cast<double>(ms) / 1000.0, programsStarted() - programsFrom_,
              cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN) - cpuFrom_);
}

void World::stopHotSyncManagers() {
  if (!handheld_) return;
  auto hotsync = outside::hotsync::Fixture::open();
  if (!hotsync) return;
  for (const auto& start : hotsync->starts().valueOr({})) {
    // Only a live process that still runs HotSync Manager's program (a pid of the journal may be reused).
    const int pid = std::atoi(start.subject.c_str());
    const std::string cmdline = platform::fs::readFile("/proc/" + std::to_string(pid) + "/cmdline", 4096).valueOr("");
    if (pid <= 0 || cmdline.find("HotSync") == std::string::npos) continue;
    ::kill(pid, SIGTERM);
    // Gone, or ended and waiting to be reaped by its parent (this process).
    const auto gone = [pid] {
      const std::string stat = platform::fs::readFile("/proc/" + std::to_string(pid) + "/stat", 4096).valueOr("");
      return ::kill(pid, 0) != 0 || stat.find(") Z") != std::string::npos;
    };
    if (!platform::clock::waitUntil(5000, gone, 20)) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "HotSync Manager (pid " << pid << ") did not end within 5 s of being asked to and was killed";
    }
  }
}

void World::startServer() {
  const std::string portFile = PlatformHomeTest::root() + "/nimbo-server.port";
  std::error_code ec;
  std::filesystem::remove(portFile, ec);
  // Started again, the server listens where it did: the programs that read the settings once (HotSync
  // Manager's conduits) find it there, as they find a real service.
  std::vector<std::string> args = {"--port-file", portFile};
  if (port_ != 0) args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port_)});
  auto started = startBackground("nimbo-server", args);
  ASSERT_TRUE(started.ok()) << started.error().text();
  server_ = std::move(*started);
  std::string port;
  const bool up = platform::clock::waitUntil(kStartBoundMs, [&] {
    if (!server_.running()) return true;
    port = platform::fs::readFile(portFile, 64).valueOr("");
    return !port.empty() && port.back() == '\n';
  });
  ASSERT_TRUE(up && server_.running()) << "nimbo-server (pid " << server_.pid() << ") did not tell its port within "
                                       << kStartBoundMs / 1000 << " s";
  port_ = static_cast<uint16_t>(std::atoi(port.c_str()));
  ASSERT_NE(port_, 0) << "nimbo-server wrote the port '" << port << "'";
  recovery::writeServerSettings(PlatformHomeTest::bin(), port_);
}

void World::restartServer() {
  stopServer();
  if (!serveHere_) {
    startServer();
    return;
  }
  here_ = std::make_unique<outside::nimbo::Server>(platform::Home::current());
  auto port = here_->start("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(port.ok()) << "the service served here on port " << port_ << ": " << port.error().text();
}

void World::serveHere() {
  stopServer();
  serveHere_ = true;
}

void World::stopServer() {
  server_.stop();
  here_.reset();
}

void World::service() {
  expectDone(seed({"nimbo", "load"}, "nimbo/world.txt"));
  // The account as the product's account dialog keeps it, for the programs that read it there (HotSync's).
  auto connection = platform::reg::Key::create(platform::reg::Root::CurrentUser,
                                               "Software\\Wrenfield\\Nimbo Desktop\\Connection");
  EXPECT_TRUE(connection && connection->setString("Login ID", kUser) &&
              connection->setString("Password", account::encipherText(kPassword)));
  // A refused or dropped exchange fails at once; the time-outs are generous for a machine under load.
  auto timeouts = platform::reg::Key::create(platform::reg::Root::CurrentUser, platform::kSettingsKey);
  EXPECT_TRUE(timeouts && timeouts->setDword("ConnectTimeoutMs", 30000) &&
              timeouts->setDword("ReceiveTimeoutMs", 30000));
  startServer();
  expectDone(setup::installService(place(pending_)));
  service_ = true;
}

void World::installAddressBookLibrary() { expectDone(setup::installAddressBookLibrary(place())); }

void World::addressBook() {
  expectDone(setup::installAddressBook(place(pending_)));
  addressBook_ = true;
}

void World::organizer() {
  orgFile_ = PlatformHomeTest::home() + "/diary.or5";
  expectDone(setup::installOrganizer(place(pending_), orgFile_));
}

void World::contactManager() {
  actDb_ = PlatformHomeTest::home() + "/contacts.dbf";
  expectDone(setup::installContactManager(place(pending_), actDb_));
}

void World::handheld() {
  auto program = setup::installHandheld(place(pending_));
  EXPECT_TRUE(program.ok()) << program.error().text();
  hotSyncProgram_ = program.valueOr("");
  handheld_ = true;
}

void World::startHotSyncManager() {
  auto started = startBackground(hotSyncProgram_, {});
  ASSERT_TRUE(started.ok()) << started.error().text();
  // It journals its start before it opens its window: that is awaited in this process, so that the question
  // below, a process start under the sanitizers each time, is mostly asked once.
  const std::string pid = std::to_string(started->pid());
  const auto journalled = [&] {
    if (!started->running()) return true;
    auto hotsync = outside::hotsync::Fixture::open();
    const auto starts = hotsync ? hotsync->starts().valueOr({}) : std::vector<outside::JournalEntry>{};
    return std::any_of(starts.begin(), starts.end(), [&](const outside::JournalEntry& e) { return e.subject == pid; });
  };
  (void)platform::clock::waitUntil(kStartBoundMs, journalled, 20);
  // Asked of a process of its own: this process may hold the windows of a home the crash matrix has since
  // restored from a copy.
  const auto up = [] { return run("outsidectl", {"hotsync", "running"}).status == 0; };
  ASSERT_TRUE(started->running() && platform::clock::waitUntil(kStartBoundMs, up, 100))
      << "HotSync Manager (pid " << pid << ") did not come up within " << kStartBoundMs / 1000 << " s";
  resident_ = std::move(*started);
}

void World::serviceWithAddressBookAndHandheld() {
  service();
  addressBook();
  handheld();
  pairs({{kOnlineSystem, kAddressBookSystem}, {kOnlineSystem, kHandheldSystem}});
  if (!::testing::Test::HasFailure()) startHotSyncManager();
}

Ran World::hotSync(int timeoutMs) {
  const auto started = std::chrono::steady_clock::now();
  // A HotSync Manager killed during the HotSync never answers: the request is given up at once, not at its
  // time-out.
  const bool resident = resident_.running();
  const int pid = resident_.pid();
  Ran r = run("outsidectl", {"hotsync", "sync", "--user", kUser, "--timeout-ms", std::to_string(timeoutMs)},
              timeoutMs + 30000, [&]() -> std::string {
                if (!resident || resident_.running()) return "";
                return "HotSync Manager (pid " + std::to_string(pid) + ") ended";
              });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("HotSync road, a HotSync: %lld ms\n", static_cast<long long>(ms.count()));
  return r;
}

int64_t World::pair(int systemA, int systemB) {
  const std::vector<int64_t> ids = pairs({{systemA, systemB}});
  return ids.empty() ? 0 : ids.front();
}

std::vector<int64_t> World::pairs(const std::vector<std::pair<int, int>>& systems) {
  auto dataFile = [&](int system) {
    return system == kOrganizerSystem ? orgFile_ : system == kContactManagerSystem ? actDb_ : std::string();
  };
  std::vector<setup::PairRequest> requests;
  for (const auto& [systemA, systemB] : systems) {
    setup::PairRequest r{systemA, systemB, {}};
    r.options.scriptFolder = PlatformHomeTest::root();
    r.options.dataFileA = dataFile(systemA);
    r.options.dataFileB = dataFile(systemB);
    if (systemB == kHandheldSystem) r.options.handheldUser = kUser;
    if (systemA == kOnlineSystem) {
      r.options.accountUser = kUser;
      r.options.accountPassword = kPassword;
    }
    requests.push_back(std::move(r));
  }
  // The connectors installed so far are registered first, all at once.
  auto ids = setup::pairs(place(pending_), requests);
  EXPECT_TRUE(ids.ok()) << ids.error().text();
  return ids.valueOr({});
}

std::vector<Store> World::stores() const {
  std::vector<Store> out;
  if (service_) out.push_back({"service", serviceText});
  if (addressBook_) out.push_back({"address book", addressBookText});
  if (!orgFile_.empty()) out.push_back({"Organizer", [f = orgFile_] { return organizerText(f); }});
  if (!actDb_.empty()) out.push_back({"contact manager", [d = actDb_] { return contactManagerText(d); }});
  if (handheld_) out.push_back({"handheld", handheldText});
  return out;
}

std::string serviceText() {
  Canon c;
  c.headers = {"item"};
  c.idWord = 3;
  c.dropWords = {"created=", "cn="};
  c.dropTop = {"counter ", "account "};
  outside::nimbo::Fixture fx;
  const std::string text = fx.dump();
  return text.rfind("error: ", 0) == 0 ? "unreadable: " + text : canonical(text, c);
}

std::string addressBookText() {
  Canon c;
  c.headers = {"entry"};
  c.idWord = 1;
  auto book = outside::wab32::Fixture::open();
  return book ? canonicalOf(book->dump(), c) : "unreadable: " + book.error().text() + "\n";
}

std::string organizerText(const std::string& file) {
  Canon c;
  c.headers = {"record"};
  c.idWord = 2;
  auto org = outside::orgapi32::OrgFile::open(file);
  return org ? canonicalOf(org->dump(), c) : "unreadable: " + org.error().text() + "\n";
}

std::string contactManagerText(const std::string& db) {
  Canon c;
  c.headers = {"contact", "activity", "note", "email"};
  c.idWord = 1;
  c.volatileLines = {"3 @"};  // the edit stamp: the time of the write
  auto act = outside::actole::ActDb::open(db);
  return act ? canonicalOf(act->dump(), c) : "unreadable: " + act.error().text() + "\n";
}

std::string handheldText() {
  auto handheld = outside::sync20::Fixture::open(platform::Home::current());
  return handheld ? canonicalOf(handheld->dump(), Canon{}) : "unreadable: " + handheld.error().text() + "\n";
}

namespace {

// The contact manager's stamp of an edit made now (it stamps to the minute, in local time).
DATE editStamp() {
  const platform::clock::DateTime now = platform::clock::localNow();
  auto stamp = outside::actole::makeDate(now.year, now.month, now.day, now.hour, now.minute);
  return stamp.ok() ? *stamp : DATE{};
}

}  // namespace

void changeOrganizerAsItsUser(const std::string& path) {
  namespace org = outside::orgapi32;
  {
    auto file = org::OrgFile::open(path);
    ASSERT_TRUE(file.ok()) << file.error().text();
    auto recordId = [&](uint32_t key1, uint32_t key2) {
      auto q = file->db().prepare("SELECT id FROM records WHERE key1 = ? AND key2 = ?");
      EXPECT_TRUE(q.ok());
      q->bind(1, int64_t{key1}).bind(2, int64_t{key2});
      EXPECT_TRUE(q->step().valueOr(false)) << key1 << "|" << key2;
      return q->int64(0);
    };
    const int64_t wu = recordId(100, 1), standup = recordId(100, 3);
    const std::string company = org::textValue("Wayne");
    auto put = file->db().prepare("UPDATE vals SET value = ? WHERE rec = ? AND field = 10");
    ASSERT_TRUE(put.ok());
    ASSERT_TRUE(
        put->bindBlob(1, {reinterpret_cast<const uint8_t*>(company.data()), company.size()}).bind(2, wu).run().ok());
    for (const char* sql : {"DELETE FROM vals WHERE rec = ?", "DELETE FROM records WHERE id = ?"}) {
      auto d = file->db().prepare(sql);
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(d->bind(1, standup).run().ok());
    }
  }
  ASSERT_TRUE(seed({"org", "load", path}, "orgapi32/changes.txt").ok());
}

void changeContactManagerAsItsUser(const std::string& path) {
  namespace act = outside::actole;
  {
    auto db = act::ActDb::open(path);
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE(
        db->update("C-0001", {{25, {"Soylent Corp", std::nullopt}}, {act::field::kEditStamp, {"", editStamp()}}}).ok());
    ASSERT_TRUE(db->remove("C-0002").ok());
  }
  ASSERT_TRUE(seed({"act", "load", path}, "actole/changes.txt").ok());
  // The translator reads what changed since its last pass by the stamps; the fixture's record carries a date of
  // its own.
  auto db = act::ActDb::open(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_TRUE(db->update("C-0003", {{act::field::kEditStamp, {"", editStamp()}}}).ok());
}

void changeAddressBookAsItsUser() {
  namespace wab = outside::wab32;
  {
    auto book = wab::Fixture::open();
    ASSERT_TRUE(book.ok()) << book.error().text();
    auto contactNamed = [&](const std::string& surname) {
      for (const auto& [id, type] : book->entries().valueOr({})) {
        wab::Props p = book->props(id).valueOr({});
        auto it = p.find(wab::PR_SURNAME);
        if (it != p.end() && std::get<std::string>(it->second) == surname) return id;
      }
      return wab::Id{};
    };
    const wab::Id dee = contactNamed("Dee"), lee = contactNamed("Lee");
    ASSERT_FALSE(dee.empty());
    ASSERT_FALSE(lee.empty());
    wab::Props p = book->props(dee).valueOr({});
    p[wab::PR_COMPANY_NAME] = std::string("Hooli");
    ASSERT_TRUE(book->save(dee, wab::MAPI_MAILUSER, p).ok());
    ASSERT_TRUE(book->remove(lee).ok());
  }
  ASSERT_TRUE(seed({"wab", "load"}, "wab32/changes.txt").ok());
}

std::string hexOf(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace testing::world
