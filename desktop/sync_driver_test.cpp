// File: desktop/sync_driver_test.cpp
// The Synchronize command, the driver and the progress callback over a scripted engine double and doubles of
// the account utility entries, with the real headless window system and the NimboUtil1 texts.
#include <gtest/gtest.h>

#include "desktop/sync_driver.h"
#include "platform/base/clock.h"
#include "platform/base/home.h"
#include "platform/ui/box.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "testing/engine_double/engine_double.h"
#include "testing/boxes.h"
#include "testing/home.h"

namespace nimbodesk {
namespace {

namespace ui = platform::ui;
using ::testing::PlatformHomeTest;
using connectors::SyncPairEntry;

SyncPairEntry pair(const char* name, bool enabled, uint16_t type = 0) {
  SyncPairEntry e;
  e.name = name;
  e.enabled = enabled ? 1 : 0;
  e.sectionType = type;
  return e;
}

// What the doubles do and saw.
struct World {
  std::vector<SyncPairEntry> pairs;
  int32_t beginRc = 0, loadRc = 0, runRc = 0;
  bool connects = true, authenticates = true;
  int32_t authResult = static_cast<int32_t>(0x80040FE9u);  // the CAP result of a failed sign-in
  std::function<void()> duringAuthenticate;
  std::function<int32_t()> duringRun;  // replaces the run's result when set
  std::vector<std::string> calls;
  ui::HWND window = 0;
};
World* w = nullptr;

AccountServices accountDouble() {
  AccountServices a;
  a.setInvokedBy = [](int32_t f) -> uint8_t {
    w->calls.push_back("SetInvokedBy " + std::to_string(f));
    return 0;
  };
  a.setPrompt = [](int32_t) -> uint8_t { return 1; };
  a.connect = [](IEngineStorage*) -> uint8_t {
    w->calls.push_back("Connect");
    return w->connects ? 1 : 0;
  };
  a.authenticate = [](IEngineStorage*) -> uint8_t {
    w->calls.push_back("Authenticate");
    if (w->duringAuthenticate) w->duringAuthenticate();
    return w->authenticates ? 1 : 0;
  };
  a.lastAuthResult = []() -> int32_t { return w->authenticates ? 0 : w->authResult; };
  a.errorText = [](char* buffer, int32_t size) -> int32_t {
    const std::string why = "http://127.0.0.1:1/cap: connection refused";
    std::snprintf(buffer, static_cast<size_t>(size), "%s", why.c_str());
    return static_cast<int32_t>(why.size());
  };
  a.sendEndSession = [](int32_t r) -> uint8_t {
    w->calls.push_back("SendEndSession " + std::to_string(r));
    return 1;
  };
  a.setSyncComplete = [](int32_t v, int32_t t, IEngineStorage*) {
    w->calls.push_back("SetSyncComplete " + std::to_string(v) + " " + std::to_string(t));
  };
  return a;
}

class SyncTest : public PlatformHomeTest {
 protected:
  void SetUp() override {
    w = &world_;
    // The engine's calls go into the world's log, among the account utilities' calls.
    engine_.texts = {{77, "The engine is busy."},
                     {15215, "The Nimbo service cannot be reached."},
                     {4017, "The synchronization was cancelled."}};
    engine_.onCall = [this](const std::string& call) -> std::optional<int32_t> {
      const std::string entry = call.substr(0, call.find(' '));
      if (entry == "GetPairCount") engine_.pairs = w->pairs;
      if (entry == "GetPairCount" || entry == "GetErrorText") return std::nullopt;
      w->calls.push_back(call);
      if (entry == "BeginSession") return w->beginRc;
      if (entry == "LoadConfiguration") return w->loadRc;
      if (entry == "SyncAll" || entry == "SyncPair") return w->duringRun ? w->duringRun() : w->runRc;
      return std::nullopt;
    };
    api_ = engine_.api();
    auto resources = platform::res::Bundle::fromFile(bin() + "/NimboUtil1.dll");
    ASSERT_TRUE(resources) << resources.error().text();
    resources_ = *resources;
    ASSERT_TRUE(ui::registerClass("SyncTestFrame", [this](ui::HWND h, uint32_t m, ui::WPARAM wp, ui::LPARAM lp) -> ui::LRESULT {
      if (controller_) {
        if (m == ui::WM_TIMER && controller_->onTimer(static_cast<uint32_t>(wp))) return 0;
        if (m == SyncController::performSyncMessage()) return controller_->onPerformSync() ? 1 : 0;
        if (m == SyncController::translatorMessage()) {
          controller_->onTranslatorMessage(wp);
          return 0;
        }
      }
      return ui::defWindowProc(h, m, wp, lp);
    }));
    auto window = ui::createWindow(ui::CreateParams{"SyncTestFrame", "NimboDesk"});
    ASSERT_TRUE(window);
    world_.window = *window;
    ui::script().addStanding(ui::Rule::message("*", ui::IDOK, true));
    platform::clock::testing::useManualClock(1'800'000'000);
  }
  void TearDown() override {
    controller_.reset();
    w = nullptr;
  }
  // account: the account utilities the run asks for (the doubles unless given).
  void makeController(
      std::string login = "ann",
      std::function<platform::Result<AccountServices>()> account = [] { return accountDouble(); }) {
    SyncContext c;
    c.engine = &api_;
    c.account = std::move(account);
    c.resources = resources_;
    c.window = world_.window;
    c.caption = "NimboDesk";
    c.loginId = [login] { return login; };
    controller_ = std::make_unique<SyncController>(std::move(c));
  }
  // Runs the main window's loop until the driver is neither armed nor running.
  void runDriver() {
    ui::runLoopUntil([this] { return !controller_->armed() && !controller_->running(); });
  }
  std::string text(uint32_t id) const { return resources_.string(id).valueOr("?"); }
  // The texts of the message boxes shown since the last call.
  std::vector<std::string> boxes() { return ::testing::newBoxTexts(seen_); }

  World world_;
  ::testing::EngineDouble engine_;
  connectors::EngineApi api_;
  platform::res::Bundle resources_;
  std::unique_ptr<SyncController> controller_;
  size_t seen_ = 0;
};

TEST_F(SyncTest, CommandThatDoesNotStartTheDriverTable) {
  struct Row {
    const char* name;
    std::string login;
    int32_t beginRc, loadRc;
    std::vector<SyncPairEntry> pairs;
    std::string box;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"no login", "", 0, 0, {pair("Nimbo Online", true)}, text(kStrNoLogin), {}},
      {"BeginSession fails", "ann", 77, 0, {pair("Nimbo Online", true)}, "The engine is busy.",
       {"BeginSession", "EndSession"}},
      {"LoadConfiguration fails without a text", "ann", 0, 12, {pair("Nimbo Online", true)}, text(kStrSyncFailed),
       {"BeginSession", "LoadConfiguration 3", "EndSession"}},
      {"no enabled pair", "ann", 0, 0, {pair("Nimbo Online", false)}, text(kStrNoPair),
       {"BeginSession", "LoadConfiguration 3", "EndSession"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.calls.clear();
    world_.beginRc = row.beginRc;
    world_.loadRc = row.loadRc;
    world_.pairs = row.pairs;
    makeController(row.login);
    EXPECT_FALSE(controller_->synchronize());
    EXPECT_FALSE(controller_->armed());
    EXPECT_EQ(controller_->progressDialog(), nullptr);
    EXPECT_EQ(boxes(), std::vector<std::string>{row.box});
    EXPECT_EQ(world_.calls, row.calls);
    EXPECT_TRUE(ui::isWindowEnabled(world_.window));
  }
}

// Without its engine the command says why the engine is missing, not only that the synchronization failed.
TEST_F(SyncTest, CommandWithoutTheEngineNamesTheModuleAndTheReason) {
  SyncContext c;
  c.account = [] { return accountDouble(); };
  c.resources = resources_;
  c.window = world_.window;
  c.caption = "NimboDesk";
  c.loginId = [] { return std::string("ann"); };
  c.engineProblem = "cannot load module 'cvengine.dll': no such file in /opt/nimbo/";
  controller_ = std::make_unique<SyncController>(std::move(c));
  EXPECT_FALSE(controller_->synchronize());
  EXPECT_EQ(boxes(), std::vector<std::string>{text(kStrSyncFailed) + "\n\n" +
                                              "cannot load module 'cvengine.dll': no such file in /opt/nimbo/"});
}

TEST_F(SyncTest, DriverTable) {
  const std::string title = text(kStrRunTitle);
  struct Row {
    const char* name;
    std::vector<SyncPairEntry> pairs;
    bool connects, authenticates;
    int32_t runRc;
    ui::WPARAM broadcast;  // 0: none; 1 while authenticating; 2 during the run
    const char* newClientAnswer;
    std::vector<std::string> boxes;
    std::vector<std::string> tail;  // the calls after Connect
    int32_t authResult = static_cast<int32_t>(0x80040FE9u);  // the CAP result of a failed sign-in
  };
  const std::vector<std::string> forced = {"SetSyncComplete 0 0", "SetSyncComplete 0 3", "SetSyncComplete 0 4",
                                           "SetSyncComplete 0 6"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Row rows[] = {
      {"all pairs run", {pair("Nimbo Online", true)}, true, true, 0, 0, nullptr, {},
       {"Authenticate", "SyncAll " + title, "SendEndSession 0", "EndSession"}},
      {"handheld pair enabled: the others run one by one",
       {pair("Nimbo Online", true), pair("PALMPILOT ORGANIZER", true, 4), pair("Local", false), pair("Mem", true)},
       true, true, 0, 0, nullptr, {text(kStrHandheldNext)},
       {"Authenticate", "SyncPair 0", "EndRun", "SyncPair 3", "EndRun", "SendEndSession 0", "EndSession"}},
      {"handheld pair enabled, a pair fails: its run is ended too, the next pair does not run",
       {pair("Nimbo Online", true), pair("PALMPILOT ORGANIZER", true, 4), pair("Mem", true)}, true, true, 77, 0,
       nullptr, {"The engine is busy.", text(kStrHandheldNext)},
       join({"Authenticate", "SyncPair 0", "EndRun"}, join(forced, {"SendEndSession 77", "EndSession"}))},
      {"only the handheld pair: nothing runs", {pair("PalmPilot Organizer", true, 4), pair("Nimbo Online", false)},
       true, true, 0, 0, nullptr, {text(kStrHandheldNext)}, {"Authenticate", "SendEndSession 0", "EndSession"}},
      // The connection could not be set up (a server setting missing): the CAP layer's reason is told.
      {"connect fails: the connection text and the reason", {pair("Nimbo Online", true)}, false, true, 0, 0, nullptr,
       {"The Nimbo service cannot be reached.\n\nhttp://127.0.0.1:1/cap: connection refused"},
       join(forced, {"SendEndSession 15215", "EndSession"})},
      {"not authenticated: no run, no error", {pair("Nimbo Online", true)}, true, false, 0, 0, nullptr,
       {text(kStrNotAuthenticated)}, {"Authenticate", "SendEndSession 0", "EndSession"}},
      // The service gave no answer (unreachable, HTTP 500, refused certificate, no CAP reply): no password text.
      {"no answer at sign-in: the connection text and the reason", {pair("Nimbo Online", true)}, true, false, 0, 0,
       nullptr, {"The Nimbo service cannot be reached.\n\nhttp://127.0.0.1:1/cap: connection refused"},
       join({"Authenticate"}, join(forced, {"SendEndSession 15215", "EndSession"})), static_cast<int32_t>(0x80040FEAu)},
      {"run fails", {pair("Nimbo Online", true)}, true, true, 77, 0, nullptr, {"The engine is busy."},
       join({"Authenticate", "SyncAll " + title}, join(forced, {"SendEndSession 77", "EndSession"}))},
      {"new client declined", {pair("Nimbo Online", true)}, true, true, 0, 1, "No", {},
       {"Authenticate", "SendEndSession 0", "EndSession"}},
      {"new client accepted", {pair("Nimbo Online", true)}, true, true, 0, 1, "Yes", {},
       {"Authenticate", "SyncAll " + title, "SendEndSession 0", "EndSession"}},
      {"a record refused: told at the end", {pair("Nimbo Online", true)}, true, true, 0, 2, nullptr,
       {text(kStrRejected)}, {"Authenticate", "SyncAll " + title, "SendEndSession 0", "EndSession"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.calls.clear();
    world_.pairs = row.pairs;
    world_.connects = row.connects;
    world_.authenticates = row.authenticates;
    world_.authResult = row.authResult;
    world_.runRc = row.runRc;
    world_.duringAuthenticate = nullptr;
    world_.duringRun = nullptr;
    if (row.broadcast == 1)
      world_.duringAuthenticate = [] { (void)ui::postMessage(ui::HWND_BROADCAST, SyncController::translatorMessage(), 1, 0); };
    if (row.broadcast == 2)
      world_.duringRun = [] {
        (void)ui::postMessage(ui::HWND_BROADCAST, SyncController::translatorMessage(), 2, 0);
        SyncController::progressCallback(connectors::kEventRunEnd, 0, 0);  // pumps while the dialog shows
        return 0;
      };
    if (row.newClientAnswer)
      ui::script().add(ui::Rule::message(text(kStrNewClient), *ui::answerFromName(row.newClientAnswer)));
    makeController();
    ASSERT_TRUE(controller_->synchronize());
    EXPECT_TRUE(controller_->armed());
    ASSERT_NE(controller_->progressDialog(), nullptr);
    EXPECT_FALSE(ui::isWindowEnabled(world_.window));
    runDriver();
    std::vector<std::string> expected = {"BeginSession", "LoadConfiguration 3", "SetProgressCallback", "SetInvokedBy 1",
                                         "Connect"};
    expected = join(expected, row.tail);
    EXPECT_EQ(world_.calls, expected);
    auto shown = boxes();
    if (row.newClientAnswer) {
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.front(), text(kStrNewClient));
      shown.erase(shown.begin());
    }
    EXPECT_EQ(shown, row.boxes);
    EXPECT_EQ(controller_->progressDialog(), nullptr);
    EXPECT_TRUE(ui::isWindowEnabled(world_.window));
  }
}

// Without the account utilities (their module missing or broken) the run connects nowhere and says which module
// and why; the engine's session is ended and the window given back.
TEST_F(SyncTest, DriverWithoutTheAccountUtilitiesNamesTheModuleAndTheReason) {
  const std::string why = "cannot load module '/opt/nimbo/NimboXlatorUtil.dll': file too short";
  world_.pairs = {pair("Nimbo Online", true)};
  makeController("ann", [why]() -> platform::Result<AccountServices> {
    return platform::Error(platform::errc::kModuleNotFound, why);
  });
  ASSERT_TRUE(controller_->synchronize());
  runDriver();
  EXPECT_EQ(world_.calls,
            (std::vector<std::string>{"BeginSession", "LoadConfiguration 3", "SetProgressCallback", "EndSession"}));
  EXPECT_EQ(boxes(), std::vector<std::string>{text(kStrSyncFailed) + "\n\n" + why});
  EXPECT_EQ(controller_->lastResult(), kConnectFailed);
  EXPECT_EQ(controller_->progressDialog(), nullptr);
  EXPECT_TRUE(ui::isWindowEnabled(world_.window));
}

TEST_F(SyncTest, StrayOrSecondPerformSyncMessagesAreIgnored) {
  world_.pairs = {pair("Nimbo Online", true)};
  makeController();
  // While idle: nothing armed, nothing runs.
  EXPECT_EQ(ui::sendMessage(world_.window, SyncController::performSyncMessage(), 0, 0), 0);
  EXPECT_TRUE(world_.calls.empty());

  int nested = -1;
  world_.duringRun = [&] {
    nested = static_cast<int>(ui::sendMessage(world_.window, SyncController::performSyncMessage(), 0, 0));
    (void)ui::postMessage(world_.window, SyncController::performSyncMessage(), 0, 0);
    SyncController::progressCallback(connectors::kEventPoll, 0, 0);  // pumps the posted one
    return 0;
  };
  timespec before{}, after{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  ASSERT_TRUE(controller_->synchronize());
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  const int64_t set = ns(controller_->startSetMoment());
  EXPECT_GE(set, ns(before));  // taken as the start timer was set
  EXPECT_LE(set, ns(after));
  EXPECT_FALSE(controller_->synchronize());  // a second command while armed starts nothing
  EXPECT_EQ(ns(controller_->startSetMoment()), set);
  runDriver();
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(std::count(world_.calls.begin(), world_.calls.end(), "BeginSession"), 1);
  EXPECT_EQ(std::count(world_.calls.begin(), world_.calls.end(), "SyncAll " + text(kStrRunTitle)), 1);
  // After the run a stray message still runs nothing.
  world_.calls.clear();
  EXPECT_EQ(ui::sendMessage(world_.window, SyncController::performSyncMessage(), 0, 0), 0);
  EXPECT_TRUE(world_.calls.empty());
}

// The engine's own dialog window, which ends the run when it gets WM_COMMAND IDCANCEL: the commands it got.
std::vector<ui::WPARAM> engineCommands;
std::optional<ui::HWND> makeEngineDialog() {
  engineCommands.clear();
  if (!ui::registerClass("EngineDialog", [](ui::HWND h, uint32_t m, ui::WPARAM wp, ui::LPARAM lp) -> ui::LRESULT {
        if (m == ui::WM_COMMAND) engineCommands.push_back(wp);
        return ui::defWindowProc(h, m, wp, lp);
      }))
    return std::nullopt;
  auto window = ui::createWindow(ui::CreateParams{"EngineDialog", "Engine"});
  return window ? std::optional<ui::HWND>(*window) : std::nullopt;
}

TEST_F(SyncTest, ProgressEventsDriveTheDialogAndCancelReachesTheEngine) {
  world_.pairs = {pair("Nimbo Online", true)};
  auto engineWindow = makeEngineDialog();
  ASSERT_TRUE(engineWindow);
  struct Seen {
    std::string status;
    int progress;
    bool visible;
    std::string place;  // the dialog's place in the window order: "top", "bottom" or "between"
  };
  std::vector<Seen> seen;
  auto look = [&] {
    const ui::HWND dialog = controller_->progressDialog()->hwnd();
    ui::DialogDriver d(dialog);
    const auto order = ui::topLevelWindows();
    const std::string place = order.front() == dialog ? "top" : order.back() == dialog ? "bottom" : "between";
    seen.push_back({d.text(kProgressStatus), d.progress(kProgressBar), ui::isWindowVisible(dialog), place});
  };
  const int32_t hwnd = static_cast<int32_t>(*engineWindow);
  world_.duringRun = [&]() -> int32_t {
    auto cb = &SyncController::progressCallback;
    // The engine's window comes up over the progress dialog; the run's start brings the dialog back on top.
    ui::bringWindowToTop(*engineWindow);
    cb(connectors::kEventRunWindow, hwnd, 0);
    cb(connectors::kEventPhase, 0, 20);
    cb(connectors::kEventPhaseStart, 0, 0);
    cb(connectors::kEventRange, 0, 2);
    cb(connectors::kEventStep, 0, 0);
    cb(connectors::kEventStep, 0, 0);
    cb(connectors::kEventStep, 0, 0);  // limited to the range
    platform::clock::testing::advance(kProgressPumpMs);
    cb(connectors::kEventPoll, 0, 0);  // the pump interval passed: the bar shows the count
    look();                            // 0: reading, 2
    cb(connectors::kEventPhase, 0, 30);
    cb(connectors::kEventCompareRange, 0, 5);
    cb(connectors::kEventCompareRange, 0, 5);
    platform::clock::testing::advance(kProgressPumpMs);
    cb(connectors::kEventCompareStep, 0, 0);
    look();  // 1: comparing, 1
    cb(connectors::kEventDialogBefore, 0, 0);
    look();  // 2: hidden, at the bottom
    ui::bringWindowToTop(*engineWindow);  // the engine's dialog shows
    cb(connectors::kEventDialogAfter, 0, 0);
    cb(connectors::kEventRunEnd, 0, 0);
    look();  // 3: shown on top, synchronizing
    // The user presses Cancel; the next pair window event passes it to the engine's dialog.
    ui::sendMessage(controller_->progressDialog()->hwnd(), ui::WM_COMMAND, ui::IDCANCEL, 0);
    EXPECT_NE(controller_->progressDialog(), nullptr);  // Cancel does not close it
    cb(connectors::kEventPairWindow, hwnd, 0);
    cb(connectors::kEventPoll, 0, 0);  // already passed on: nothing more
    return engineCommands.empty() ? 0 : 4017;
  };
  makeController();
  ASSERT_TRUE(controller_->synchronize());
  runDriver();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].status, text(61011));
  EXPECT_EQ(seen[0].progress, 2);
  EXPECT_EQ(seen[0].place, "top");
  EXPECT_EQ(seen[1].status, text(kStrComparing));
  EXPECT_EQ(seen[1].progress, 1);
  EXPECT_FALSE(seen[2].visible);
  EXPECT_EQ(seen[2].place, "bottom");
  EXPECT_TRUE(seen[3].visible);
  EXPECT_EQ(seen[3].place, "top");
  EXPECT_EQ(seen[3].status, text(kStrSynchronizing));
  EXPECT_EQ(engineCommands, std::vector<ui::WPARAM>{ui::IDCANCEL});
  EXPECT_EQ(controller_->lastResult(), 4017);
  EXPECT_EQ(boxes(), std::vector<std::string>{"The synchronization was cancelled."});
}

// The engine calls back several times per record. From those events the bar is drawn and the queue pumped at
// most once per kProgressPumpMs of the clock; the run's and a pair's start, a phase, its text and its range and
// the run's end reach the dialog at once and in order, the count so far drawn before each; a Cancel pressed
// meanwhile reaches the engine within the interval.
TEST_F(SyncTest, RecordEventsPumpByTheClockAndSectionEventsAlwaysShow) {
  using namespace connectors;
  world_.pairs = {pair("Nimbo Online", true)};
  auto engineWindow = makeEngineDialog();
  ASSERT_TRUE(engineWindow);
  const int32_t hwnd = static_cast<int32_t>(*engineWindow);
  std::vector<std::string> texts;                        // the status after each phase's first events
  uint64_t pumpsWithoutTime = 99, pumpsAfterTime = 99;  // during 10,000 records; after the clock moved
  int barWithoutTime = -1, barAfterTime = -1, barScaled = -1;
  bool cancelledWithoutTime = true;
  world_.duringRun = [&]() -> int32_t {
    auto cb = &SyncController::progressCallback;
    ui::DialogDriver d(controller_->progressDialog()->hwnd());
    auto records = [&](int n, int32_t event) {
      for (int i = 0; i < n; ++i) {
        cb(event, 0, 0);
        cb(kEventPoll, 0, 0);
        cb(kEventPoll, 0, 0);
      }
    };
    cb(kEventRunWindow, hwnd, 10);
    cb(kEventPairWindow, hwnd, 10);
    cb(kEventPhase, 0, 10);
    cb(kEventPhaseStart, 0, 0);
    texts.push_back(d.text(kProgressStatus));
    cb(kEventPhase, 0, 20);
    cb(kEventPhaseStart, 0, 0);
    cb(kEventRange, 0, 10000);
    texts.push_back(d.text(kProgressStatus));
    const uint64_t before = controller_->pumpCount();
    records(5000, kEventStep);
    pumpsWithoutTime = controller_->pumpCount() - before;
    barWithoutTime = d.progress(kProgressBar);
    platform::clock::testing::advance(kProgressPumpMs);
    cb(kEventPoll, 0, 0);
    pumpsAfterTime = controller_->pumpCount() - before - pumpsWithoutTime;
    barAfterTime = d.progress(kProgressBar);
    records(5000, kEventStep);
    // Comparing: the whole reading count is drawn before the new range starts the bar again.
    cb(kEventPhase, 0, 30);
    cb(kEventPhaseStart, 0, 0);
    cb(kEventCompareRange, 0, 40);
    texts.push_back(d.text(kProgressStatus));
    records(40, kEventCompareStep);
    // Writing more than the bar's 16 bits hold: drawn in proportion, full at the end.
    cb(kEventPhase, 0, 40);
    cb(kEventPhaseStart, 0, 0);
    cb(kEventRange, 0, 70000);
    texts.push_back(d.text(kProgressStatus));
    records(70000, kEventCompareStep);
    cb(kEventRunEnd, 0, 0);
    texts.push_back(d.text(kProgressStatus));
    barScaled = d.progress(kProgressBar);
    // The user presses Cancel (a message the next pump delivers): the engine has it within the interval.
    (void)ui::postMessage(controller_->progressDialog()->hwnd(), ui::WM_COMMAND, ui::IDCANCEL, 0);
    records(100, kEventCompareStep);
    cancelledWithoutTime = !engineCommands.empty();
    platform::clock::testing::advance(kProgressPumpMs);
    cb(kEventPoll, 0, 0);
    return engineCommands.empty() ? 0 : 4017;
  };
  makeController();
  ASSERT_TRUE(controller_->synchronize());
  const size_t recordStart = [] {
    auto r = ui::readRecord(platform::Home::current().file("ui/record"));
    return r ? r->size() : size_t{0};
  }();
  runDriver();

  EXPECT_EQ(pumpsWithoutTime, 0u);
  EXPECT_EQ(barWithoutTime, 0);
  EXPECT_EQ(pumpsAfterTime, 1u);
  EXPECT_EQ(barAfterTime, 5000);
  EXPECT_EQ(barScaled, 0xFFFF);
  EXPECT_EQ(texts, (std::vector<std::string>{text(61010), text(61011), text(kStrComparing), text(61013),
                                             text(kStrSynchronizing)}));
  // The bar as the record saw it, phase by phase: every phase ends full before the next starts at 0.
  std::vector<std::string> percents;
  auto record = ui::readRecord(platform::Home::current().file("ui/record"));
  ASSERT_TRUE(record);
  for (size_t i = recordStart; i < record->size(); ++i)
    if ((*record)[i].event == "progress") percents.push_back((*record)[i].field("percent").value_or("?"));
  EXPECT_EQ(percents, (std::vector<std::string>{"0", "50", "100", "0", "100", "0", "100"}));
  EXPECT_FALSE(cancelledWithoutTime);
  EXPECT_EQ(engineCommands, std::vector<ui::WPARAM>{ui::IDCANCEL});
  EXPECT_EQ(controller_->lastResult(), 4017);
}

}  // namespace
}  // namespace nimbodesk
