// File: hotsync/cond_notify_test.cpp
// The notify module (the real CondNotify.dll) over registry fixtures, with a scripted link server.
#include <functional>

#include "hotsync/bridge_fixture.h"

namespace hotsync::testing {
namespace {

constexpr uint32_t kDate = creatorCode("date");
constexpr uint32_t kAddr = creatorCode("addr");
constexpr int32_t kNotActive = static_cast<int32_t>(0x80004005u);

class NotifyTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    notify_ = load("CondNotify.dll");
    ASSERT_NE(notify_, nullptr);
    hsNotify = entry<HsNotifyFn>(notify_, "HS_Notify");
    start = entry<StartSyncEngineFn>(notify_, "StartSyncEngine");
    getError = entry<GetNotifyErrorFn>(notify_, "GetNotifyError");
    setError = entry<SetNotifyErrorFn>(notify_, "SetNotifyError");
    active = entry<GetActiveStatusFn>(notify_, "GetActiveStatus");
    linkPtr = entry<GetLinkServerPtrFn>(notify_, "GetLinkServerPtr");
  }
  // Whether CondNotify holds a link server (the reference GetLinkServerPtr adds is dropped again).
  bool holdsLink() {
    void* p = nullptr;
    EXPECT_EQ(linkPtr(&p), 0);
    if (p != nullptr) static_cast<ILinkServer*>(p)->Release();
    return p != nullptr;
  }
  std::string clsid() const { return platform::com::toString(kScriptedLinkClsid); }

  platform::module::Handle notify_ = nullptr;
  HsNotifyFn hsNotify = nullptr;
  StartSyncEngineFn start = nullptr;
  GetNotifyErrorFn getError = nullptr;
  SetNotifyErrorFn setError = nullptr;
  GetActiveStatusFn active = nullptr;
  GetLinkServerPtrFn linkPtr = nullptr;
};

void productDate(const char* enabled = "1") { conduitKey("ApplicationCorvaneDateBook", kDate, {{"File0", enabled}}); }

// Each row seeds the registry, then runs steps: "<type>=<answer>" calls HS_Notify, "error=<n>" checks the notify
// error, "set=<n>" sets it, "active=<0|1>" checks GetActiveStatus. boxes: the message boxes expected, in order.
TEST_F(NotifyTest, NotificationTable) {
  struct Row {
    const char* name;
    std::function<void()> seed;
    std::vector<std::string> steps;
    std::vector<std::string> boxes;
  };
  const Row rows[] = {
      {"no product key: nothing is looked at", [] { conduitKey("Application0", kDate, {{"File0", "1"}}); },
       {"1=1", "active=0", "2=1", "3=1", "4=1"}, {}},
      {"a date-book conflict refuses until the HotSync ends",
       [] {
         productDate();
         conduitKey("Application0", kDate);
         conduitKey("Component1", kAddr);  // the address book is not the product's: no conflict there
       },
       {"1=0", "error=3043", "1=0", "4=1", "2=1", "error=0", "1=0", "3=1"},
       {"Another program's conduit is registered for these handheld applications as well:\n\nDate Book\n\nTurn one "
        "of them off, then start the HotSync again.",
        "Another program's conduit is registered for these handheld applications as well:\n\nDate Book\n\nTurn one "
        "of them off, then start the HotSync again."}},
      {"\"1 \" is not enabled", [] { productDate("1 "); conduitKey("Application0", kDate); }, {"1=1", "active=0"}, {}},
      {"a vendor key of creator 0 claims nothing", [] { productDate(); conduitKey("Application0", 0); },
       {"1=1", "active=1", "2=1"}, {}},
      {"type 4 answers even with an error pending", [] { productDate(); }, {"set=77", "4=1", "1=0", "5=0", "2=1", "1=1"}, {}},
      {"a cancel or stop is cleared silently", [] { productDate(); },
       {"1=1", "set=3015", "2=1", "error=0", "set=3108", "3=1", "error=0"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(reg::Key::open(reg::Root::CurrentUser, "Software")->deleteTree("U.S. Robotics"));
    ASSERT_TRUE(reg::Key::create(reg::Root::CurrentUser, kPilot));
    row.seed();
    (void)setError(0);
    (void)boxes();
    for (const std::string& step : row.steps) {
      SCOPED_TRACE(step);
      const std::string what = step.substr(0, step.find('='));
      const int32_t value = std::stoi(step.substr(step.find('=') + 1));
      if (what == "error") {
        EXPECT_EQ(getError(), value);
      } else if (what == "set") {
        setError(value);
      } else if (what == "active") {
        EXPECT_EQ(active(), value == 1 ? 0 : kNotActive);
      } else {
        EXPECT_EQ(hsNotify(std::stoi(what), 0), value);
      }
    }
    EXPECT_EQ(boxes(), row.boxes);
  }
}

// A link server whose Startup failed is released at once: the next start works, and a start while one is held
// shuts the held one down first.
TEST_F(NotifyTest, FailedStartupLeavesNothingBehind) {
  productDate();
  ASSERT_EQ(hsNotify(1, 0), 1);
  link_.startup = static_cast<HRESULT>(0x80041131u);
  EXPECT_EQ(start(clsid().c_str(), "7575", 0), 3019);
  EXPECT_FALSE(holdsLink());
  EXPECT_EQ(link_.alive, 0);
  EXPECT_EQ(hsNotify(2, 0), 1);

  link_.startup = S_OK;
  link_.calls.clear();
  ASSERT_EQ(hsNotify(1, 0), 1);
  EXPECT_EQ(start(clsid().c_str(), "7575", 0), 0);
  EXPECT_EQ(start(clsid().c_str(), "7575", 0), 0);
  EXPECT_EQ(link_.calls, (std::vector<std::string>{"Startup 7575 window instance", "Shutdown", "Startup 7575 window instance"}));
  EXPECT_EQ(link_.alive, 1);
  EXPECT_EQ(start("", "", 1), 0);
  EXPECT_EQ(link_.alive, 1) << "kept for the HotSync's next conduit";
  EXPECT_EQ(hsNotify(2, 0), 1);
  EXPECT_EQ(link_.alive, 0);
  EXPECT_EQ(start("", "", 1), 0) << "nothing held: nothing to stop";
  EXPECT_EQ(start("{bad}", "x", 0), 3019) << "no such class";
}

// One engine session serves the conduits of a HotSync: a conduit's stop keeps it while the HotSync is open and
// nothing failed, the next start with the same class and user takes it up, and the HotSync's end shuts it down,
// however it ends. Steps: "<type>" HS_Notify (answer 1), "start <user>" and "stop" StartSyncEngine (answer 0),
// "set=<n>" the notify error, "disable" takes the product's key away.
TEST_F(NotifyTest, OneSessionServesTheConduitsOfAHotSync) {
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> calls;
  };
  const std::string up = "Startup 42 window instance";
  const Row rows[] = {
      {"kept between conduits, ended with the HotSync",
       {"1", "start 42", "stop", "start 42", "stop", "start 42", "stop", "2"},
       {up, "Shutdown"}},
      {"a cancel ends it too", {"1", "start 42", "stop", "3"}, {up, "Shutdown"}},
      {"another user's conduit gets a session of its own",
       {"1", "start 42", "stop", "start 7", "stop", "2"},
       {up, "Shutdown", "Startup 7 window instance", "Shutdown"}},
      {"a failed conduit ends it at its stop", {"1", "start 42", "set=4017", "stop", "2"}, {up, "Shutdown"}},
      {"a cancel or stop pending at the end ends it quietly",
       {"1", "start 42", "stop", "set=3015", "3"},
       {up, "Shutdown"}},
      {"the product taken out of the HotSync before its end",
       {"1", "start 42", "stop", "disable", "2"},
       {up, "Shutdown"}},
      {"no HotSync heard begin: each conduit's own",
       {"start 42", "stop", "start 42", "stop"},
       {up, "Shutdown", up, "Shutdown"}},
      {"the HotSync ended: the next one starts afresh",
       {"1", "start 42", "stop", "2", "1", "start 42", "stop", "2"},
       {up, "Shutdown", up, "Shutdown"}},
      {"a HotSync whose end was never heard: the next one starts afresh",
       {"1", "start 42", "stop", "1", "start 42", "stop", "2"},
       {up, "Shutdown", up, "Shutdown"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    productDate();
    (void)setError(0);
    link_.calls.clear();
    for (const std::string& step : row.steps) {
      SCOPED_TRACE(step);
      if (step.starts_with("start ")) {
        EXPECT_EQ(start(clsid().c_str(), step.substr(6).c_str(), 0), 0);
      } else if (step == "stop") {
        EXPECT_EQ(start("", "", 1), 0);
      } else if (step.starts_with("set=")) {
        setError(std::stoi(step.substr(4)));
      } else if (step == "disable") {
        ASSERT_TRUE(reg::Key::open(reg::Root::CurrentUser, "Software")->deleteTree("U.S. Robotics"));
      } else {
        EXPECT_EQ(hsNotify(std::stoi(step), 0), 1);
      }
    }
    EXPECT_EQ(link_.calls, row.calls);
    EXPECT_EQ(link_.alive, 0);
    EXPECT_FALSE(holdsLink());
    EXPECT_EQ(boxes(), std::vector<std::string>{});
  }
}

// A failed shutdown at the end of a HotSync is shown with the engine's text and kept; the next HotSync is
// refused once, and its end, finding nothing left to shut down, clears it.
TEST_F(NotifyTest, FailedShutdownIsKeptUntilTheNextEnd) {
  productDate();
  ASSERT_EQ(hsNotify(1, 0), 1);
  ASSERT_EQ(start(clsid().c_str(), "42", 0), 0);
  link_.shutdown = static_cast<HRESULT>(0x80041234u);
  link_.errorText = "The engine could not end its run.";
  (void)boxes();
  EXPECT_EQ(hsNotify(2, 0), 0);
  EXPECT_EQ(getError(), 0x1234);
  EXPECT_TRUE(holdsLink());
  EXPECT_EQ(boxes(), std::vector<std::string>{"The engine could not end its run."});

  EXPECT_EQ(hsNotify(1, 0), 0);
  EXPECT_EQ(hsNotify(3, 0), 1);
  EXPECT_EQ(getError(), 0);
  EXPECT_FALSE(holdsLink());
  EXPECT_EQ(link_.alive, 0);
  EXPECT_EQ(hsNotify(1, 0), 1);
}

}  // namespace
}  // namespace hotsync::testing
