// cvengine.dll through its ordinal table, as the desktop program and the link server call it: sessions, the
// pair list and its 616-byte entries, error texts, option masks, progress events, re-entry and cancel through
// the engine window, and real runs between MemLink A and MemLink B.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connectors/common/engine_binding.h"
#include "connectors/common/interfaces.h"
#include "engine/engine.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "outside/common/control.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/home_path.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "testing/engine/test_connector.h"
#include "testing/home.h"

// A namespace of its own: the folder's tests are compiled together, several of them with helpers of the same names.
namespace cvengine::api_test {
namespace {

namespace ui = platform::ui;
using ::testing::PlatformHomeTest;

int runTool(const std::string& commandLine, std::string* out = nullptr) {
  auto run = ::testing::runTool(commandLine);
  if (out) *out = run.out;
  return run.status;
}

// What the progress callback saw, and what it does: the desktop's reactions are scripted per test.
struct Event {
  int32_t event, value, value2;
  bool operator==(const Event&) const = default;
};
std::vector<Event> gEvents;
connectors::EngineApi gApi;
bool gCancelAtPoll = false;
int gCancelAtWrite = 0;  // cancel at this write (event 20 of the writing phase), 0 = never
bool gPostCancelAtPair = false;  // post the Cancel to the engine window's queue when a pair begins
std::vector<int32_t> gReentry;  // results of entries called from inside the callback

int32_t recordProgress(int32_t event, int32_t value, int32_t value2) {
  gEvents.push_back({event, value, value2});
  if (event == kEventPairWindow && gReentry.empty()) {
    gReentry.push_back(gApi.syncAll("nested"));
    gReentry.push_back(gApi.beginSession(0, nullptr, nullptr, 0));
    gReentry.push_back(gApi.endSession());
  }
  // As a Cancel from another thread or process comes: through the queue, not a direct call.
  if (event == kEventPairWindow && gPostCancelAtPair)
    (void)ui::postMessage(static_cast<ui::HWND>(value), ui::WM_COMMAND, ui::IDCANCEL, 0);
  static int writes = 0;
  static int32_t phase = 0;
  if (event == kEventRunWindow) writes = 0;
  if (event == kEventPhase) phase = value2;
  const bool cancelNow = (event == kEventPoll && gCancelAtPoll) ||
                         (event == kEventCompareStep && phase == 40 && gCancelAtWrite > 0 &&
                          ++writes == gCancelAtWrite);
  if (cancelNow) {
    // The desktop's Cancel button: WM_COMMAND IDCANCEL to the window of event 3.
    for (const Event& e : gEvents) {
      if (e.event == kEventRunWindow) ui::sendMessage(static_cast<ui::HWND>(e.value), ui::WM_COMMAND, ui::IDCANCEL, 0);
    }
  }
  return 0;
}

class EngineApiTest : public PlatformHomeTest {
 protected:
  void SetUp() override {
    const ::testing::ToolRun reg = ::testing::registerModules({"EngineTestConnector.dll"});
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto module = platform::module::load("cvengine.dll");
    ASSERT_TRUE(module.ok()) << module.error().text();
    module_ = *module;
    auto api = connectors::bindEngine(module_);
    ASSERT_TRUE(api.ok()) << api.error().text();
    gApi = api_ = *api;
    gEvents.clear();
    gReentry.clear();
    gCancelAtPoll = false;
    gCancelAtWrite = 0;
    gPostCancelAtPair = false;
  }
  void TearDown() override {
    if (api_.endSession) api_.endSession();
    if (module_) platform::module::free(module_);
  }

  // Opens the engine with categories {0, 7}, so both test classes register at the session's start, and
  // pairs them (two section pairs are not possible: they share one section type, so one pair each way).
  void openWithPairs() {
    ProductSet set(8);
    ASSERT_TRUE(set.add(0).ok());
    ASSERT_TRUE(set.add(7).ok());
    std::vector<uint32_t> words = set.words();
    ASSERT_EQ(api_.open(nullptr, "Tables.itb", "cvengine.cnt", "cvengine.bak", "Nimbo Sync", words.data()), 0);
    ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
    ASSERT_EQ(api_.endSession(), 0);
    ASSERT_EQ(runTool("cvengine-tool pairs add 902 901 --enabled"), 0);
    ASSERT_EQ(runTool("cvengine-tool pairs add 901 902"), 0);
  }

  platform::module::Handle module_ = nullptr;
  connectors::EngineApi api_;
};

TEST_F(EngineApiTest, SessionListsPairsWithExactEntries) {
  openWithPairs();
  EXPECT_EQ(api_.getPairCount(), 0) << "no session, no pairs";
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  EXPECT_EQ(api_.beginSession(0, nullptr, "kim", 0), kCodeBusy) << "a nested session is refused";
  // Pairs are there before EngineLoadConfiguration.
  ASSERT_EQ(api_.getPairCount(), 2);
  ASSERT_EQ(api_.loadConfiguration(3), 0);
  ASSERT_EQ(api_.getPairCount(), 2);

  std::array<uint8_t, kSyncPairEntrySize + 8> buffer;
  buffer.fill(0xAA);
  ASSERT_EQ(api_.getPair(0, buffer.data(), 0), 0);
  std::array<uint8_t, kSyncPairEntrySize> expected{};
  auto u16 = [&](size_t at, uint16_t v) {
    expected[at] = static_cast<uint8_t>(v);
    expected[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  u16(0, 1);      // pair id
  u16(2, 3);      // section type: address book
  u16(4, 902);    // system A
  u16(6, 901);    // system B
  u16(8, 2);      // A's section "Contacts"
  u16(10, 1);     // B's section "Address Book"
  std::memcpy(&expected[39], "Engine Test", 11);  // system B's display name
  u16(590, 1);    // enabled
  EXPECT_EQ(0, std::memcmp(buffer.data(), expected.data(), kSyncPairEntrySize));
  for (size_t i = kSyncPairEntrySize; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAA) << "byte " << i;

  ASSERT_EQ(api_.getPair(1, buffer.data(), 0), 0);
  auto second = SyncPairEntry::decode(std::span<const uint8_t>(buffer.data(), kSyncPairEntrySize));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->name, "Legacy Test");
  EXPECT_EQ(second->enabled, 0);

  buffer.fill(0x55);
  EXPECT_EQ(api_.getPair(2, buffer.data(), 0), kCodeNoSuchPair);
  EXPECT_EQ(api_.getPair(-1, buffer.data(), 0), kCodeNoSuchPair);
  EXPECT_EQ(api_.getPair(0, nullptr, 0), kCodeNoSuchPair);
  EXPECT_EQ(buffer[0], 0x55) << "a refused entry is left untouched";

  ASSERT_EQ(api_.endSession(), 0);
  EXPECT_EQ(api_.getPairCount(), 0);
  EXPECT_EQ(api_.getPair(0, buffer.data(), 0), kCodeNoSession);
  EXPECT_EQ(api_.beginSession(0, nullptr, nullptr, 0), 0) << "a new session after the end";
}

// The store an ended session leaves open serves the next session only while engine.db is the file it left: one
// removed between the sessions (a reset) gives the next session the empty store made anew, not the old pairs.
TEST_F(EngineApiTest, ASessionAfterEngineDbWasRemovedOpensTheNewOne) {
  openWithPairs();
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  ASSERT_EQ(api_.getPairCount(), 2);
  ASSERT_EQ(api_.endSession(), 0);
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  EXPECT_EQ(api_.getPairCount(), 2) << "the same file: the store is taken up again";
  ASSERT_EQ(api_.endSession(), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((home() + "/cvengine/engine.db" + suffix).c_str());
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  EXPECT_EQ(api_.getPairCount(), 0);
  ASSERT_EQ(api_.endSession(), 0);
}

// The store an ended session leaves open is taken up again by its path, made from the home's path alone: a
// session after the engine's folder was removed makes the folder again (private) and a new store, and one in
// another home opens that home's store, the first home's again once the process is back in it.
TEST_F(EngineApiTest, AnIdleStoreServesOnlyItsOwnHomeAndFolder) {
  openWithPairs();
  const std::string folder = home() + "/cvengine";
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  ASSERT_EQ(api_.getPairCount(), 2);
  ASSERT_EQ(api_.endSession(), 0);

  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  EXPECT_EQ(api_.getPairCount(), 0);
  ASSERT_EQ(api_.endSession(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/engine.db").c_str(), &st), 0) << "the store is made in the folder made again";
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Pairs in this home's new store, then a session in another home and one back in this home.
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  ASSERT_EQ(api_.endSession(), 0);
  ASSERT_EQ(runTool("cvengine-tool pairs add 902 901 --enabled"), 0);
  const std::string other = root() + "/other-home";
  ASSERT_EQ(::setenv("NIMBO_HOME", other.c_str(), 1), 0);
  const int32_t inOther = api_.beginSession(0, nullptr, "kim", 0);
  const int32_t pairsInOther = api_.getPairCount();
  (void)api_.endSession();
  ASSERT_EQ(::setenv("NIMBO_HOME", home().c_str(), 1), 0);
  ASSERT_EQ(inOther, 0);
  EXPECT_EQ(pairsInOther, 0) << "the other home's store, not the idle one of this home";
  EXPECT_EQ(::stat((other + "/cvengine/engine.db").c_str(), &st), 0);
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  EXPECT_EQ(api_.getPairCount(), 1) << "this home's store again";
  ASSERT_EQ(api_.endSession(), 0);
}

TEST_F(EngineApiTest, ErrorTextsAreWrittenAndMeasured) {
  struct Row {
    const char* name;
    int32_t code;
    int32_t size;
    std::string expected;
  };
  const std::string busy = "A synchronisation session or run is already active.";
  const Row rows[] = {
      {"engine code", kCodeBusy, 200, busy},
      {"as an HRESULT", static_cast<int32_t>(0x80040FBFu), 200, "A connector asked the engine for a service the engine does not offer."},
      {"the desktop's connect failure", kCodeConnectFailed, 200, engineCodeText(kCodeConnectFailed)},
      {"cut to the buffer", kCodeBusy, 10, busy.substr(0, 9)},
      {"unknown", 12345, 200, ""},
      {"success has no text", 0, 200, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    int32_t length = api_.getErrorText(r.code, buffer, r.size);
    EXPECT_EQ(length, static_cast<int32_t>(r.expected.size()));
    EXPECT_EQ(std::string(buffer), r.expected);
    EXPECT_EQ(buffer[r.size], 'x') << "nothing written past the buffer";
  }
  EXPECT_EQ(api_.getErrorText(kCodeBusy, nullptr, 100), 0);
  char one[1] = {'x'};
  EXPECT_EQ(api_.getErrorText(kCodeBusy, one, 1), 0);
  EXPECT_EQ(one[0], '\0');
}

TEST_F(EngineApiTest, OptionMasksAccumulateAndResetPerSession) {
  ASSERT_EQ(api_.beginSession(0, nullptr, nullptr, 0), 0);
  ASSERT_EQ(api_.setOptionFlags(0x400, 0x100), 0);
  ASSERT_EQ(api_.setOptionFlags(0, 0x8), 0);
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok());
  auto visible = [&] { return std::stoull(store->setting("visible_options")->value_or("0")); };
  EXPECT_EQ(visible(), (kDefaultVisibleOptions | 0x400) & ~uint64_t{0x100} & ~uint64_t{0x8});
  ASSERT_EQ(api_.endSession(), 0);
  ASSERT_EQ(api_.beginSession(0, nullptr, nullptr, 0), 0);
  ASSERT_EQ(api_.setOptionFlags(0, 0), 0);
  EXPECT_EQ(visible(), kDefaultVisibleOptions);
}

// Ordinal 6 through the module: its templates come from cvengineres.dll beside it; without that library the
// dialog cannot be shown (4107) and nothing changes; Cancel answers 4017; OK saves and the pair list follows.
TEST_F(EngineApiTest, ShowSettingsUsesItsResourceLibraryAndReloadsThePairs) {
  openWithPairs();
  ASSERT_TRUE(platform::fs::deleteFile(bin() + "/cvengineres.dll").ok());
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  EXPECT_EQ(api_.showSettings("Nimbo Sync", 0, "NimboLinkServer.dll"), 4107);
  EXPECT_EQ(api_.getPairCount(), 2);
  ASSERT_EQ(api_.endSession(), 0);
  ASSERT_TRUE(platform::fs::copyFile(::testing::home::buildBin() + "/cvengineres.dll", bin() + "/cvengineres.dll", false).ok());

  auto rules = ui::parseAnswers("dialog 300 module=cvengineres.dll click 1002 press Cancel\n"
                                "dialog 300 module=cvengineres.dll click 1002 press OK\n",
                                "test");
  ASSERT_TRUE(rules.ok()) << rules.error().text();
  for (ui::Rule& r : *rules) ui::script().add(std::move(r));
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  EXPECT_EQ(api_.showSettings("Nimbo Sync", 0, "NimboLinkServer.dll"), kCodeCancelled);
  EXPECT_EQ(api_.getPairCount(), 2);
  EXPECT_EQ(api_.showSettings("Nimbo Sync", 0, "NimboLinkServer.dll"), 0);
  EXPECT_EQ(api_.getPairCount(), 1) << "the removed pair left the list at once";
  ASSERT_EQ(api_.endSession(), 0);
}

// A run reports 3 (engine window, 10), per pair 5 (window, 10), 9 (0, 10), 14 and polls with 22, and ends with
// 25. A pair whose connector cannot be opened fails with 4107 once its reading phase begins. Entries called back from the callback are refused with 4251. Cancel through the window gives 4017.
TEST_F(EngineApiTest, ProgressReentryAndCancel) {
  openWithPairs();
  ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
  ASSERT_EQ(api_.setProgressCallback(&recordProgress), 0);

  gCancelAtPoll = true;
  EXPECT_EQ(api_.syncAll("Synchronize"), kCodeCancelled);
  ASSERT_FALSE(gEvents.empty());
  ui::HWND window = static_cast<ui::HWND>(gEvents[0].value);
  EXPECT_NE(window, 0u);
  EXPECT_TRUE(ui::isWindow(window));
  const std::vector<Event> cancelled = {{kEventRunWindow, static_cast<int32_t>(window), 10},
                                        {kEventPairWindow, static_cast<int32_t>(window), 10},
                                        {kEventPhase, 0, 10},
                                        {kEventPhaseStart, 0, 0},
                                        {kEventPoll, 0, 0},
                                        {kEventRunEnd, 0, 0}};
  EXPECT_EQ(gEvents, cancelled);
  EXPECT_EQ(gReentry, (std::vector<int32_t>{kCodeBusy, kCodeBusy, kCodeBusy}));

  // The next run is not cancelled: only the enabled pair runs. Its side A, the legacy class, hands out no
  // connector, so the pair fails opening side A with "connector unusable" and the reason in the run log.
  gEvents.clear();
  gCancelAtPoll = false;
  EXPECT_EQ(api_.syncAll("Synchronize"), kCodeConnectorUnusable);
  const std::vector<Event> plain = {{kEventRunWindow, static_cast<int32_t>(window), 10},
                                    {kEventPairWindow, static_cast<int32_t>(window), 10},
                                    {kEventPhase, 0, 10},
                                    {kEventPhaseStart, 0, 0},
                                    {kEventPoll, 0, 0},
                                    {kEventPhase, 0, 20},
                                    {kEventPhaseStart, 0, 0},
                                    {kEventRunEnd, 0, 0}};
  EXPECT_EQ(gEvents, plain);
  // The text of the pair's code goes on with the pair's reason, so the user sees which side failed and how.
  char text[1024];
  ASSERT_GT(api_.getErrorText(kCodeConnectorUnusable, text, sizeof text), 0);
  EXPECT_EQ(std::string(text).rfind("A connector could not be created or initialised.\n\n", 0), 0u) << text;
  EXPECT_NE(std::string(text).find("Legacy Test: GetConnector for section type 3 failed (0x80004001)"),
            std::string::npos) << text;
  auto log = platform::fs::readFile(platform::Home::current().file("cvengine/users/kim/run.log"), 1 << 20);
  ASSERT_TRUE(log.ok()) << log.error().text();
  EXPECT_NE(log->find("Legacy Test: GetConnector for section type 3 failed (0x80004001)"), std::string::npos) << *log;
  EXPECT_NE(log->find("pair 1 \"Legacy Test ↔ Engine Test\": 4107 A connector could not be created"), std::string::npos) << *log;

  // A Cancel queued for the engine window is looked for at the pair's first poll, whenever the last look was.
  gEvents.clear();
  gPostCancelAtPair = true;
  EXPECT_EQ(api_.syncAll("Synchronize"), kCodeCancelled);
  gPostCancelAtPair = false;
  EXPECT_EQ(gEvents, cancelled);

  // SyncPair keeps the run open until EndRun, which ends it with event 25.
  gEvents.clear();
  EXPECT_EQ(api_.syncPair("Synchronize", 5), kCodeNoSuchPair);
  EXPECT_EQ(api_.syncPair("Synchronize", 1), kCodeConnectorUnusable);
  EXPECT_EQ(api_.syncPair("Synchronize", 1), kCodeConnectorUnusable);
  EXPECT_EQ(std::count_if(gEvents.begin(), gEvents.end(), [](const Event& e) { return e.event == kEventRunWindow; }), 1);
  EXPECT_EQ(std::count_if(gEvents.begin(), gEvents.end(), [](const Event& e) { return e.event == kEventRunEnd; }), 0);
  EXPECT_EQ(api_.endRun(), 0);
  EXPECT_EQ(gEvents.back().event, kEventRunEnd);

  ASSERT_EQ(api_.endSession(), 0);
  EXPECT_FALSE(ui::isWindow(window)) << "the engine window goes with the session";
  EXPECT_EQ(api_.syncAll("Synchronize"), kCodeNoSession);
}

// MemLink A and MemLink B registered through ordinal 66 and paired (contacts, notes and calendar), their contact stores
// seeded with Lee and Kim on A and Park on B; a session of user "kim" with the progress callback set.
class EngineMemLinkTest : public EngineApiTest {
 protected:
  void SetUp() override {
    EngineApiTest::SetUp();
    const ::testing::ToolRun reg = ::testing::registerModules({"MemLink.dll"});
    ASSERT_EQ(reg.status, 0) << reg.out;
    ASSERT_TRUE(platform::makeFolders(platform::Home::current().file("memlink")).ok());
    stores_[0] = platform::Home::current().file("memlink/951-3.mls");
    stores_[1] = platform::Home::current().file("memlink/952-3.mls");
    seed(0, {"Lee", "Kim"});
    seed(1, {"Park"});
    ASSERT_EQ(api_.open(nullptr, "Tables.itb", "cvengine.cnt", "cvengine.bak", "Nimbo Sync", nullptr), 0);
    for (const CLSID& c : {memlink::kClsidA, memlink::kClsidB}) {
      ASSERT_EQ(api_.registerConnector(platform::com::toString(c).c_str(), "Tables.itb"), 0);
    }
    ASSERT_EQ(runTool("cvengine-tool pairs add 951 952 --enabled"), 0);
    ASSERT_EQ(api_.beginSession(0, nullptr, "kim", 0), 0);
    ASSERT_EQ(api_.loadConfiguration(3), 0);
    for (int32_t i = 0; i < api_.getPairCount(); ++i) {
      std::array<uint8_t, kSyncPairEntrySize> entry{};
      ASSERT_EQ(api_.getPair(i, entry.data(), 0), 0);
      auto e = SyncPairEntry::decode(entry);
      ASSERT_TRUE(e.ok());
      if (e->enabled) ++pairs_;
    }
    ASSERT_EQ(pairs_, 4) << "contacts, notes, calendar and to-do";
    ASSERT_EQ(api_.setProgressCallback(&recordProgress), 0);
    gReentry.push_back(0);  // no re-entry from the callback in these tests
  }

  void seed(int side, const std::vector<std::string>& names) {
    auto added = memlink::addContacts(stores_[side], names);
    ASSERT_TRUE(added.ok()) << added.error().text();
  }
  std::vector<std::string> lastNames(int side) {
    auto names = memlink::liveLastNames(stores_[side]);
    EXPECT_TRUE(names.ok()) << names.error().text();
    return names.ok() ? *names : std::vector<std::string>{};
  }
  int64_t seqOf(int side) {
    auto s = memlink::Store::open(stores_[side]);
    return s.ok() ? s->seq() : -1;
  }
  static long count(int32_t event) {
    return std::count_if(gEvents.begin(), gEvents.end(), [&](const Event& e) { return e.event == event; });
  }
  // Events of one phase (9 with that value2 up to the next 9) over every pair.
  static long countIn(int32_t phase, int32_t event) {
    long n = 0;
    int32_t current = 0;
    for (const Event& e : gEvents) {
      if (e.event == kEventPhase) current = e.value2;
      if (current == phase && e.event == event) ++n;
    }
    return n;
  }
  // The ranges announced (event 15), as (phase, steps), in order.
  static std::vector<std::pair<int32_t, int32_t>> ranges() {
    std::vector<std::pair<int32_t, int32_t>> out;
    int32_t current = 0;
    for (const Event& e : gEvents) {
      if (e.event == kEventPhase) current = e.value2;
      if (e.event == kEventRange) out.emplace_back(current, e.value2);
    }
    return out;
  }
  // (phase, steps) for the contacts pair (first) followed by the empty notes and calendar pairs.
  std::vector<std::pair<int32_t, int32_t>> expectedRanges(int32_t read, int32_t written) const {
    std::vector<std::pair<int32_t, int32_t>> out = {{20, read}, {40, written}};
    for (int p = 1; p < pairs_; ++p) out.insert(out.end(), {{20, 0}, {40, 0}});
    return out;
  }
  std::string runLog() {
    auto log = platform::fs::readFile(platform::Home::current().file("cvengine/users/kim/run.log"), 1 << 20);
    EXPECT_TRUE(log.ok()) << log.error().text();
    return log.ok() ? *log : std::string();
  }

  std::string stores_[2];
  int pairs_ = 0;
  const std::vector<std::string> all_ = {"Kim", "Lee", "Park"};
};

// A side's store that cannot be read: the text shown names the store, its line and what is wrong, and does not
// send the user to reinstall a connector that is there.
TEST_F(EngineMemLinkTest, ADamagedStoreIsToldByItsFileNotAsAMissingConnector) {
  {
    std::ofstream out(stores_[0], std::ios::app);
    out << "this is no record line\n";
  }
  const int32_t rc = api_.syncAll("Synchronize");
  ASSERT_EQ(rc, kCodeConnectorUnusable);
  const std::string text = connectors::engineErrorText(api_, rc);
  EXPECT_NE(text.find(stores_[0]), std::string::npos) << text;
  EXPECT_NE(text.find("line"), std::string::npos) << text;
  EXPECT_EQ(text.find("installed"), std::string::npos) << text;
  // The run log names the pair by both its systems.
  EXPECT_NE(runLog().find("pair 1 \"MemLink A ↔ MemLink B\": 4107"), std::string::npos) << runLog();
}

// A real run through the ordinals: every record crosses, each pair reports its phases in order, and a second run
// writes nothing.
TEST_F(EngineMemLinkTest, SyncAllCarriesRecordsAcross) {
  ASSERT_EQ(api_.syncAll("Synchronize"), 0);
  EXPECT_EQ(lastNames(0), all_);
  EXPECT_EQ(lastNames(1), all_);
  // Run and pair windows and the four phases of each pair, in order; records read (event 2) and written
  // (event 20) are counted.
  std::vector<Event> frame;
  for (const Event& e : gEvents) {
    if (e.event == kEventRunWindow || e.event == kEventPairWindow || e.event == kEventPhase ||
        e.event == kEventRunEnd) {
      frame.push_back({e.event, e.event == kEventPhase ? e.value2 : 0, 0});
    }
  }
  std::vector<Event> expected = {{kEventRunWindow, 0, 0}};
  for (int p = 0; p < pairs_; ++p) {
    for (Event e : {Event{kEventPairWindow, 0, 0}, Event{kEventPhase, 10, 0}, Event{kEventPhase, 20, 0},
                    Event{kEventPhase, 30, 0}, Event{kEventPhase, 40, 0}}) {
      expected.push_back(e);
    }
  }
  expected.push_back({kEventRunEnd, 0, 0});
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(countIn(20, kEventStep), 3) << "two records read on A, one on B";
  EXPECT_EQ(countIn(30, kEventCompareStep), 3) << "each record read is compared";
  EXPECT_EQ(countIn(40, kEventCompareStep), 3) << "two adds on B, one on A";
  EXPECT_GT(count(kEventPoll), 3) << "a cancel poll per record at least";
  EXPECT_EQ(ranges(), expectedRanges(3, 3)) << "reading announces both sides' records, writing its writes";

  // Nothing changed since: the second run writes nothing.
  const int64_t seqs[2] = {seqOf(0), seqOf(1)};
  gEvents.clear();
  ASSERT_EQ(api_.syncAll("Synchronize"), 0);
  EXPECT_EQ(countIn(40, kEventCompareStep), 0);
  EXPECT_EQ(countIn(30, kEventCompareStep), 6) << "three records on each side compared";
  EXPECT_EQ(ranges(), expectedRanges(6, 0));
  EXPECT_EQ(seqOf(0), seqs[0]);
  EXPECT_EQ(seqOf(1), seqs[1]);
  EXPECT_EQ(lastNames(1), all_);
  const std::string log = runLog();
  EXPECT_EQ(log.find("4107"), std::string::npos) << log;
  EXPECT_NE(log.find("\": done"), std::string::npos) << log;
}

// Another run holds pair 1 (its lock file taken, as another process's run takes it): the pair ends with 4257
// before reading either side, and the text a caller shows (ordinal 21, what NimboDesk puts in its box) names the
// pair, the holder and that another run holds it; the other pairs run. Once the lock is let go the pair runs.
TEST_F(EngineMemLinkTest, APairAnotherRunHoldsIsRefusedWithItsTextAndTheOthersRun) {
  {
    ASSERT_TRUE(platform::makeFolders(platform::Home::current().file("cvengine/locks")).ok());
    auto held = platform::fs::File::open(platform::Home::current().file("cvengine/locks/pair-1.lock"),
                                         platform::fs::Access::ReadWrite, platform::fs::Disposition::OpenAlways,
                                         platform::fs::Share::None);
    ASSERT_TRUE(held.ok()) << held.error().text();
    ASSERT_TRUE(held->write("424242424\n").ok());  // longer than any process id here
    ASSERT_EQ(api_.syncAll("Synchronize"), kCodePairInUse);
    const std::string text = connectors::engineErrorText(api_, kCodePairInUse);
    EXPECT_NE(text.find("Another synchronisation of this pair is running"), std::string::npos) << text;
    EXPECT_NE(text.find("pair 1 (\"MemLink A ↔ MemLink B\"): another run (process 424242424)"), std::string::npos)
        << text;
    EXPECT_EQ(lastNames(1), (std::vector<std::string>{"Park"})) << "nothing was written";
    const std::string log = runLog();
    EXPECT_NE(log.find("pair 1 \"MemLink A ↔ MemLink B\": 4257"), std::string::npos) << log;
    EXPECT_NE(log.find("pair 2 "), std::string::npos) << log;
  }
  ASSERT_EQ(api_.syncAll("Synchronize"), 0);
  EXPECT_EQ(lastNames(0), all_);
  EXPECT_EQ(lastNames(1), all_);
  // The run wrote its own id over the longer one and cut what was left of it.
  auto lock = platform::fs::readFile(platform::Home::current().file("cvengine/locks/pair-1.lock"), 64);
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  EXPECT_EQ(*lock, std::to_string(::getpid()) + "\n");
}

// The desktop's Cancel pressed during the last write of the first pair, after which the runner no longer polls:
// that pair's records and history are committed, so it is reported done, and the run stops before the next pair
// with 4017.
TEST_F(EngineMemLinkTest, CancelAfterAPairCommittedStopsTheRunOnly) {
  gCancelAtWrite = 3;
  EXPECT_EQ(api_.syncAll("Synchronize"), kCodeCancelled);
  EXPECT_EQ(lastNames(0), all_);
  EXPECT_EQ(lastNames(1), all_);
  EXPECT_EQ(count(kEventPairWindow), 1) << "the other pairs did not start";
  const std::string log = runLog();
  EXPECT_NE(log.find("\": done"), std::string::npos) << log;
  EXPECT_EQ(log.find("4017"), std::string::npos) << "the contacts pair is not reported cancelled: " << log;

  // The history was committed: the next run writes nothing.
  gCancelAtWrite = 0;
  gEvents.clear();
  ASSERT_EQ(api_.syncAll("Synchronize"), 0);
  EXPECT_EQ(countIn(40, kEventCompareStep), 0);
  EXPECT_EQ(count(kEventPairWindow), pairs_);
}

TEST_F(EngineApiTest, SyncSectionWritesItsReportInTheUsersFolder) {
  openWithPairs();
  ASSERT_EQ(api_.setUserDir("Kim Lee"), 0);
  ASSERT_EQ(api_.beginSession(0, nullptr, "Kim Lee", 0), 0);
  EXPECT_EQ(api_.syncSection("../HotSync.log", 3), kCodeNoSuchPair) << "a section bit has one bit set";
  EXPECT_EQ(api_.syncSection("../HotSync.log", 1 << 3), 0) << "no HotSync pair of the address book is enabled";
  const std::string path = platform::Home::current().file("cvengine/users/Kim Lee/.._HotSync.log");
  auto report = platform::fs::readFile(path, 4096);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(*report, "no enabled pair of section type 3\n");

  // The same report again leaves the file as it is; another one (here a longer, then a shorter text) replaces it.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t written = inode();
  EXPECT_EQ(api_.syncSection("../HotSync.log", 1 << 3), 0);
  EXPECT_EQ(inode(), written) << "an unchanged report is not written again";
  for (const char* before : {"no enabled pair of section type 3\nand more\n", "no"}) {
    ASSERT_TRUE(platform::fs::writeFile(path, before).ok());
    EXPECT_EQ(api_.syncSection("../HotSync.log", 1 << 3), 0);
    report = platform::fs::readFile(path, 4096);
    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_EQ(*report, "no enabled pair of section type 3\n") << before;
  }
}

// The control store's refusal switch reaches the engine inside the module: with ITableServices refused, the
// class whose table comes through the table provider cannot register, the one read from its resources can.
TEST_F(EngineApiTest, ControlStoreRefusalReachesTheModule) {
  auto control = outside::Control::open(platform::Home::current(), "cvengine");
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(control->settings().set("refuse.table", platform::com::toString(ITableServices::kIid)).ok());
  ProductSet set(8);
  ASSERT_TRUE(set.add(0).ok());
  ASSERT_TRUE(set.add(7).ok());
  std::vector<uint32_t> words = set.words();
  ASSERT_EQ(api_.open(nullptr, "", "", "", "", words.data()), 0);
  ASSERT_EQ(api_.beginSession(0, nullptr, nullptr, 0), 0);
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok());
  auto systems = store->systems();
  ASSERT_TRUE(systems.ok());
  ASSERT_EQ(systems->size(), 1u);
  EXPECT_EQ((*systems)[0].id, kLegacyTestSystem);
}

// A program that ends by quick_exit (no destructors, as NimboDesk ends) leaves engine.db as a clean close does:
// the module's handler ends the session and closes the store with its note, so the next open trusts the file
// without checking it whole.
TEST_F(EngineApiTest, AProgramEndingByQuickExitClosesEngineDbCleanly) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool begun = api_.open(nullptr, "Tables.itb", "cvengine.cnt", "cvengine.bak", "Nimbo Sync", nullptr) == 0 &&
                       api_.beginSession(0, nullptr, "kim", 0) == 0;
    std::fflush(nullptr);
    std::quick_exit(begun ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_TRUE(store->db().leftClean());
}

// A kept log of kFoldAheadBytes or more, read back by an open, is folded into the file on a thread of its own once a
// session begins and the log emptied: the next write starts the log afresh, and the next open reads back only
// what was written since, with every value and the clean close as before.
class EngineLogFold : public PlatformHomeTest {};
TEST_F(EngineLogFold, ALargeKeptLogIsFoldedOnceASessionBegins) {
  const platform::Home home = platform::Home::current();
  const std::string log = home.file("cvengine/engine.db-wal");
  auto logSize = [&] {
    struct stat st {};
    return ::stat(log.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : uint64_t{0};
  };
  // The log's header: its salts change whenever a write starts the log afresh.
  auto logHeader = [&] {
    std::ifstream in(log, std::ios::binary);
    std::string bytes(32, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return in ? bytes : std::string();
  };
  const std::string big(kFoldAheadBytes + (512 << 10), 'b');
  {
    auto store = Store::open(home);
    ASSERT_TRUE(store.ok()) << store.error().text();
    ASSERT_TRUE(store->setSetting("big", big).ok());
  }
  ASSERT_GE(logSize(), kFoldAheadBytes) << "the close kept the log";
  {
    Engine engine;
    ASSERT_EQ(engine.open(nullptr, nullptr, nullptr, "first", nullptr), 0);
    ASSERT_EQ(engine.beginSession(0, "kim"), 0);
    engine.waitForLogFold();
    // Nothing read or wrote the log meanwhile: the fold emptied it and started it afresh with one frame, so the
    // next write neither cuts the old log nor starts a new one (whose header would be written with new salts).
    EXPECT_GT(logSize(), 0u);
    EXPECT_LT(logSize(), uint64_t{16} << 10);
    const std::string header = logHeader();
    ASSERT_EQ(engine.endSession(), 0);
    ASSERT_EQ(engine.open(nullptr, nullptr, nullptr, "second", nullptr), 0);
    EXPECT_EQ(logHeader(), header) << "the write after the fold appended to the log the fold started";
  }
  EXPECT_LT(logSize(), uint64_t{256} << 10) << "the log holds only what was written after the fold";
  auto store = Store::open(home);
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_TRUE(store->db().leftClean());
  auto title = store->setting("title");
  ASSERT_TRUE(title.ok() && *title);
  EXPECT_EQ(**title, "second");
  auto kept = store->setting("big");
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ(**kept, big);
}

// The store a program warms ahead at its start (the binding's kStoreFile under the home) is the file the engine
// opens: the engine's open takes the warm connection over, so once the engine has closed the store no file of it
// is left open in the process, and the next open finds the clean close. The start's statements the warm
// connection prepares for the engine are statements of this store's layout.
TEST_F(EngineLogFold, TheStoreWarmedAheadIsTheOneTheEngineOpens) {
  {
    auto store = Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok()) << store.error().text();
    ASSERT_TRUE(store->setSetting("warm", "kept in the log").ok());
  }
  const std::string path = platform::currentHomePath() + "/" + std::string(connectors::kStoreFile);
  auto openUnder = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string().rfind(path, 0) == 0 && !ec) ++n;
    }
    return n;
  };
  platform::Db::warmAhead(path, connectors::kStoreStartStatements);
  {
    Engine engine;
    ASSERT_EQ(engine.open(nullptr, nullptr, nullptr, "warmed", nullptr), 0);
  }
  EXPECT_EQ(openUnder(), 0);
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ(store->db().path(), path);
  EXPECT_TRUE(store->db().leftClean());
  EXPECT_EQ(store->setting("warm")->value_or(""), "kept in the log");
  for (std::string_view sql : connectors::kStoreStartStatements) {
    auto prepared = store->db().prepare(sql);
    EXPECT_TRUE(prepared.ok()) << prepared.error().text();
  }
}

// EngineOpen's tables file seeds an empty engine.db once and is never written.
TEST_F(EngineApiTest, OpenSeedsTheStoreOnce) {
  const std::string online = NIMBO_ENGINE_FIXTURES "/online.itb";
  ASSERT_EQ(api_.open(nullptr, online.c_str(), "cvengine.cnt", "cvengine.bak", "Nimbo Sync", nullptr), 0);
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok());
  auto systems = store->systems();
  ASSERT_TRUE(systems.ok());
  ASSERT_EQ(systems->size(), 1u);
  EXPECT_EQ((*systems)[0].id, 235);
  EXPECT_EQ((*systems)[0].name, "Nimbo!");
  EXPECT_EQ((*systems)[0].sectionCount, 4);
  EXPECT_EQ(store->setting("tables_path")->value_or(""), online);
  // An open with the values already stored writes nothing (another connection's commit moves the data version);
  // a value that differs is written.
  auto dataVersion = [&] {
    auto s = store->db().prepare("PRAGMA data_version");
    return s.ok() && s->step().valueOr(false) ? s->int64(0) : int64_t{-1};
  };
  const int64_t before = dataVersion();
  ASSERT_EQ(api_.open(nullptr, online.c_str(), "cvengine.cnt", "cvengine.bak", "Nimbo Sync", nullptr), 0);
  EXPECT_EQ(dataVersion(), before) << "an unchanged open wrote to engine.db";
  ASSERT_EQ(api_.open(nullptr, online.c_str(), "cvengine.cnt", "cvengine.bak", "Nimbo Sync 2", nullptr), 0);
  EXPECT_NE(dataVersion(), before);
  EXPECT_EQ(store->setting("title")->value_or(""), "Nimbo Sync 2");
  // A second open with another table changes nothing: the store is no longer empty.
  ASSERT_EQ(api_.open(nullptr, NIMBO_ENGINE_FIXTURES "/legacy.itb", "", "", "", nullptr), 0);
  EXPECT_EQ(store->systems()->size(), 1u);
}

TEST_F(EngineApiTest, RegisterConnectorCodes) {
  struct Row {
    const char* name;
    std::string clsid;
    int32_t expected;
  };
  const Row rows[] = {
      {"resource table", platform::com::toString(kLegacyTestClsid), 0},
      {"table provider, lower case", "{6e1c2a50-8b3d-4f0a-9c51-2d7e30a41201}", 0},
      {"not registered", "{00000000-1111-2222-3333-444444444444}", 4107},
      {"not a CLSID", "Nimbo", 4107},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(api_.registerConnector(r.clsid.c_str(), "Tables.itb"), r.expected);
  }
  EXPECT_EQ(api_.registerConnector(nullptr, nullptr), 4107);
  std::string out;
  ASSERT_EQ(runTool("cvengine-tool systems", &out), 0);
  EXPECT_NE(out.find("901\t\"Engine Test\""), std::string::npos) << out;
  EXPECT_NE(out.find("902\t\"Legacy Test\""), std::string::npos) << out;
}

class FakeErrorText final : public platform::com::Object<FakeErrorText, connectors::NotImplemented<IErrorText>> {
 public:
  HRESULT GetErrorText(HRESULT hr, int32_t* size, char* text) override {
    if (!size || !text || *size <= 0) return E_POINTER;
    if (hr != static_cast<HRESULT>(0x83E80007u)) {
      text[0] = '\0';
      *size = 0;
      return E_FAIL;
    }
    std::snprintf(text, static_cast<size_t>(*size), "The server refused the password.");
    *size = static_cast<int32_t>(std::strlen(text));
    return S_OK;
  }
};

TEST(EngineFailureCodes, ConnectorFailuresGetSessionCodesWithTheirText) {
  Engine engine;
  auto connector = FakeErrorText::make();
  IUnknown* unknown = static_cast<IErrorText*>(connector.get());
  int32_t own = engine.codeOfFailure(static_cast<HRESULT>(0x83E80007u), unknown, 4107);
  EXPECT_GE(own, kFirstSessionCode);
  EXPECT_LE(own, kLastSessionCode);
  connector.reset();  // the text stays after the connector is gone
  char buffer[128];
  EXPECT_EQ(engine.getErrorText(own, buffer, sizeof buffer), 32);
  EXPECT_STREQ(buffer, "The server refused the password.");

  int32_t untold = engine.codeOfFailure(static_cast<HRESULT>(0x83E80008u), nullptr, 4107);
  engine.getErrorText(untold, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "The connector reported its failure 0x83E80008 without a text for it.");
  EXPECT_EQ(engine.codeOfFailure(static_cast<HRESULT>(0x80040FB3u), nullptr, 4107), 4019);
  EXPECT_EQ(engine.codeOfFailure(E_FAIL, nullptr, 4018), 4018);

  // Codes are reused after a thousand, so a long session never runs out of them or of memory.
  for (int i = 0; i < 1000; ++i) engine.addSessionText("filler");
  EXPECT_EQ(engine.addSessionText("again"), untold + 1 > kLastSessionCode ? kFirstSessionCode : untold + 1);
}

}  // namespace
}  // namespace cvengine::api_test
