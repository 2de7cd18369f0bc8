// Windows, queues, timers and messages between threads and processes.
#include "platform/ui/window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/process.h"
#include "platform/registry/settings.h"
#include "platform/ui/record.h"
#include "testing/helper/helper_child.h"
#include "testing/home.h"

namespace platform::ui::window_test {
namespace {

using ::testing::PlatformHomeTest;

// A class whose procedure logs what it gets and answers WM_USER + 1 with wParam * 2.
struct Logged {
  std::vector<std::string> log;
  Logged() {
    EXPECT_TRUE(registerClass("LoggedClass", [this](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_USER + 1) return static_cast<LRESULT>(w * 2);
      if (m == WM_TIMER) log.push_back("timer " + std::to_string(w));
      else if (m >= WM_USER) log.push_back("msg " + std::to_string(m - WM_USER) + " " + std::to_string(w));
      return defWindowProc(h, m, w, l);
    }).ok());
  }
  HWND make(const std::string& title, uint32_t style = WS_VISIBLE) {
    auto h = createWindow(CreateParams{"LoggedClass", title, style, 0, 0, Rect{10, 10, 110, 60}});
    EXPECT_TRUE(h.ok()) << (h ? "" : h.error().text());
    return h ? *h : 0;
  }
};

std::vector<RecordLine> recordEvents(const std::string& event) {
  std::vector<RecordLine> out;
  auto lines = readRecord(PlatformHomeTest::home() + "/ui/record");
  if (!lines) return out;
  for (auto& l : *lines)
    if (l.event == event) out.push_back(l);
  return out;
}

TEST(WindowTest, HandlesAreUniqueAndTopLevelWindowsAreFoundByClassOrTitleIgnoringCase) {
  Logged c;
  const HWND a = c.make("First");
  const HWND b = c.make("Second", 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(findWindow(std::string_view("loggedclass"), std::nullopt), b);  // topmost, hidden or not
  EXPECT_EQ(findWindow(std::nullopt, std::string_view("FIRST")), a);
  EXPECT_EQ(findWindow(std::string_view("LoggedClass"), std::string_view("none")), 0u);
  ASSERT_TRUE(bringWindowToTop(a));
  EXPECT_EQ(findWindow(std::string_view("LoggedClass"), std::nullopt), a);
  EXPECT_EQ(className(a), "LoggedClass");
  EXPECT_EQ(windowProcessId(a), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(threadWindows(), (std::vector<HWND>{a, b}));

  ASSERT_TRUE(destroyWindow(a).ok());
  EXPECT_FALSE(isWindow(a));
  EXPECT_EQ(findWindow(std::nullopt, std::string_view("First")), 0u);
  EXPECT_EQ(destroyWindow(a).code(), errc::kBadHandle);
  EXPECT_EQ(createWindow(CreateParams{"NoSuchClass", "x"}).code(), errc::kNotFound);
}

TEST(WindowTest, ShowEnableAndZOrderChangesAreRecorded) {
  Logged c;
  const HWND h = c.make("Main", 0);
  EXPECT_FALSE(showWindow(h, SW_SHOWMINIMIZED));
  EXPECT_TRUE(isIconic(h));
  EXPECT_TRUE(showWindow(h, SW_RESTORE));
  EXPECT_FALSE(isIconic(h));
  EXPECT_FALSE(enableWindow(h, false));
  EXPECT_TRUE(enableWindow(h, true));
  EXPECT_TRUE(bringWindowToTop(h));
  auto shows = recordEvents("show");
  ASSERT_EQ(shows.size(), 2u);
  EXPECT_EQ(shows[0].field("minimised"), "true");
  EXPECT_EQ(shows[1].field("minimised"), "false");
  auto enables = recordEvents("enable");
  ASSERT_EQ(enables.size(), 2u);
  EXPECT_EQ(enables[0].field("enabled"), "false");
  EXPECT_EQ(recordEvents("zorder").size(), 1u);
}

TEST(WindowTest, SetWindowPosPutsAWindowAtTheTopOrBottomOfTheOrder) {
  Logged c;
  const HWND a = c.make("A");
  const HWND b = c.make("B");
  const HWND d = c.make("D");
  const Rect before = getWindowRect(d);
  ASSERT_EQ(topLevelWindows(), (std::vector<HWND>{d, b, a}));

  EXPECT_TRUE(setWindowPos(d, HWND_BOTTOM, Rect{}, SWP_NOMOVE | SWP_NOSIZE | SWP_HIDEWINDOW));
  EXPECT_EQ(topLevelWindows(), (std::vector<HWND>{b, a, d}));
  EXPECT_FALSE(isWindowVisible(d));
  EXPECT_EQ(getWindowRect(d), before);  // neither moved nor sized
  EXPECT_EQ(getForegroundWindow(), b);

  EXPECT_TRUE(setWindowPos(a, HWND_TOP, Rect{}, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(topLevelWindows(), (std::vector<HWND>{a, b, d}));
  EXPECT_TRUE(setWindowPos(d, HWND_TOP, Rect{}, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW));
  EXPECT_EQ(topLevelWindows(), (std::vector<HWND>{d, a, b}));
  EXPECT_TRUE(isWindowVisible(d));

  // A move keeps the size; a size keeps the place; no z-order change is recorded for either.
  EXPECT_TRUE(setWindowPos(b, HWND_TOP, Rect{100, 50, 0, 0}, SWP_NOSIZE | SWP_NOZORDER));
  EXPECT_EQ(getWindowRect(b), (Rect{100, 50, 200, 100}));
  EXPECT_TRUE(setWindowPos(b, HWND_TOP, Rect{0, 0, 30, 20}, SWP_NOMOVE | SWP_NOZORDER));
  EXPECT_EQ(getWindowRect(b), (Rect{100, 50, 130, 70}));
  EXPECT_EQ(topLevelWindows(), (std::vector<HWND>{d, a, b}));

  EXPECT_FALSE(setWindowPos(b, 77, Rect{}, SWP_NOMOVE | SWP_NOSIZE));  // only the top or the bottom
  EXPECT_FALSE(setWindowPos(0x7FFFFF00, HWND_TOP, Rect{}, SWP_NOMOVE | SWP_NOSIZE));

  std::vector<std::string> places;
  for (const auto& line : recordEvents("zorder")) places.push_back(line.field("place").value_or("?"));
  EXPECT_EQ(places, (std::vector<std::string>{"bottom", "top", "top"}));
}

TEST(WindowTest, SystemMenuItemsAreAppendedAndChoosingOnePostsItsCommand) {
  std::vector<WPARAM> commands;
  ASSERT_TRUE(registerClass("MenuClass", [&](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_SYSCOMMAND) commands.push_back(w);
    return defWindowProc(h, m, w, l);
  }).ok());
  auto frame = createWindow(CreateParams{"MenuClass", "Frame", WS_VISIBLE});
  auto child = createWindow(CreateParams{"MenuClass", "", WS_CHILD, *frame, 5, {}});
  ASSERT_TRUE(frame && child);
  EXPECT_EQ(getSystemMenu(*child), 0u);
  EXPECT_EQ(getSystemMenu(0x7FFFFF00), 0u);
  EXPECT_FALSE(appendMenu(*child, MF_STRING, 0xE140, "About"));

  const HMENU menu = getSystemMenu(*frame);
  ASSERT_NE(menu, 0u);
  const std::vector<MenuItem> standard = menuItems(menu);
  ASSERT_EQ(standard.size(), 5u);
  EXPECT_EQ(standard.back().id, SC_CLOSE);
  EXPECT_TRUE(appendMenu(menu, MF_SEPARATOR, 99, "ignored"));
  EXPECT_TRUE(appendMenu(menu, MF_STRING, 0xE140, "&About Frame..."));
  std::vector<MenuItem> expected = standard;
  expected.push_back({MF_SEPARATOR, 0, ""});
  expected.push_back({MF_STRING, 0xE140, "&About Frame..."});
  EXPECT_EQ(menuItems(getSystemMenu(*frame)), expected);  // a second call gives the same menu

  auto appended = recordEvents("menu");
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[0].field("flags"), "0x800");
  EXPECT_EQ(appended[1].field("id"), std::to_string(0xE140));
  EXPECT_EQ(appended[1].field("text"), "&About Frame...");

  ASSERT_TRUE(chooseSystemMenuItem(*frame, 0xE140).ok());
  EXPECT_TRUE(commands.empty());  // posted, not sent
  MSG m;
  while (peekMessage(m)) translateAndDispatch(m);
  EXPECT_EQ(commands, std::vector<WPARAM>{0xE140});

  EXPECT_EQ(chooseSystemMenuItem(*frame, 0xE150).code(), errc::kNotFound);
  EXPECT_EQ(chooseSystemMenuItem(*frame, 0).code(), errc::kNotFound);           // the separator
  EXPECT_EQ(chooseSystemMenuItem(*frame, SC_RESTORE).code(), errc::kNotFound);  // greyed
  EXPECT_EQ(chooseSystemMenuItem(*child, SC_CLOSE).code(), errc::kBadHandle);

  EXPECT_EQ(menuItems(getSystemMenu(*frame, true)), standard);
  // The standard Close reaches the window as WM_CLOSE through the default handling.
  ASSERT_TRUE(chooseSystemMenuItem(*frame, SC_CLOSE).ok());
  while (peekMessage(m)) translateAndDispatch(m);
  EXPECT_FALSE(isWindow(*frame));
}

TEST(WindowTest, FocusSkipsHiddenAndDisabledWindows) {
  Logged c;
  const HWND parent = c.make("Parent");
  auto visible = createWindow(CreateParams{"LoggedClass", "", WS_CHILD | WS_VISIBLE, parent, 10, {}});
  auto hidden = createWindow(CreateParams{"LoggedClass", "", WS_CHILD, parent, 11, {}});
  auto disabled = createWindow(CreateParams{"LoggedClass", "", WS_CHILD | WS_VISIBLE | WS_DISABLED, parent, 12, {}});
  ASSERT_TRUE(visible && hidden && disabled);
  EXPECT_EQ(setFocus(*visible), 0u);
  EXPECT_EQ(setFocus(*hidden), *visible);
  EXPECT_EQ(setFocus(*disabled), *visible);
  EXPECT_EQ(getFocus(), *visible);
  EXPECT_EQ(getDlgItem(parent, 11), *hidden);
  ASSERT_TRUE(destroyWindow(parent).ok());
  EXPECT_FALSE(isWindow(*visible));
  EXPECT_EQ(getFocus(), 0u);
}

TEST(WindowTest, PropertiesAndTextBelongToTheWindow) {
  Logged c;
  const HWND h = c.make("Old");
  EXPECT_TRUE(setProp(h, "Nimbo.Progress", 42));
  EXPECT_EQ(getProp(h, "nimbo.progress"), 42);
  EXPECT_EQ(removeProp(h, "NIMBO.PROGRESS"), 42);
  EXPECT_EQ(getProp(h, "nimbo.progress"), std::nullopt);
  EXPECT_TRUE(setWindowText(h, "New"));
  EXPECT_EQ(getWindowText(h), "New");
  EXPECT_EQ(findWindow(std::nullopt, std::string_view("new")), h);
}

// Other processes read a window's title and state from its row: changes made and undone again leave the row
// as the window is, whichever of them the process found it needed to write.
TEST(WindowTest, RowsFollowChangesMadeAndUndone) {
  Logged c;
  const HWND h = c.make("First");
  EXPECT_TRUE(setWindowText(h, "Second"));
  EXPECT_TRUE(setWindowText(h, "First"));
  for (int command : {SW_HIDE, SW_SHOW, SW_HIDE}) (void)showWindow(h, command);
  for (bool enable : {false, true, false}) (void)enableWindow(h, enable);
  auto db = Db::open(PlatformHomeTest::home() + "/run/desktop.db");
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto row = db->prepare("SELECT title, visible, enabled FROM windows WHERE hwnd = ?");
  ASSERT_TRUE(row.ok()) << row.error().text();
  row->bind(1, int64_t{h});
  auto found = row->step();
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ(row->text(0), "First");
  EXPECT_EQ(row->int64(1), 0);
  EXPECT_EQ(row->int64(2), 0);
}

// The row of a window as another process reads it from desktop.db: title and visible, or nothing.
std::optional<std::pair<std::string, bool>> storedRow(HWND h) {
  auto db = Db::open(PlatformHomeTest::home() + "/run/desktop.db");
  EXPECT_TRUE(db.ok()) << db.error().text();
  if (!db) return std::nullopt;
  auto row = db->prepare("SELECT title, visible FROM windows WHERE hwnd = ?");
  EXPECT_TRUE(row.ok()) << row.error().text();
  if (!row) return std::nullopt;
  row->bind(1, int64_t{h});
  auto found = row->step();
  if (!found.ok() || !*found) return std::nullopt;
  return std::make_pair(row->text(0), row->int64(1) != 0);
}

// A batch holds the rows of the windows made or changed on its thread until its end, each at its latest state;
// a record line, a look-up or a look at the queue writes them first, so neither another process reading the
// record nor one of this process ever finds a window's row behind what it was told.
TEST(WindowTest, ABatchHoldsRowsUntilItEndsOrSomethingTellsOfThem) {
  Logged c;
  const HWND before = c.make("Before", 0);  // the process's first window: its block and row in one transaction
  ASSERT_EQ(storedRow(before), std::make_pair(std::string("Before"), false));
  HWND held = 0, shown = 0, last = 0;
  {
    RowBatch rows;
    held = c.make("Held", 0);
    ASSERT_NE(held, 0u);
    EXPECT_TRUE(setWindowText(held, "Renamed"));
    EXPECT_EQ(storedRow(held), std::nullopt);
    { RowBatch inner; }
    EXPECT_EQ(storedRow(held), std::nullopt) << "an inner batch's end leaves the rows to the outer one";

    shown = c.make("Shown", 0);
    EXPECT_FALSE(showWindow(shown, SW_SHOW));  // recorded: the rows are written first
    EXPECT_EQ(storedRow(shown), std::make_pair(std::string("Shown"), true));
    EXPECT_EQ(storedRow(held), std::make_pair(std::string("Renamed"), false));

    const HWND looked = c.make("Looked", 0);
    EXPECT_EQ(findWindow(std::nullopt, std::string_view("Looked")), looked);

    const HWND ended = c.make("Ended", 0);
    EXPECT_TRUE(setWindowText(ended, "Ended late"));
    ASSERT_TRUE(destroyWindow(ended).ok());
    EXPECT_EQ(storedRow(ended), std::nullopt);

    const HWND pumped = c.make("Pumped", 0);
    MSG m;
    (void)peekMessage(m, 0, PM_NOREMOVE);
    EXPECT_EQ(storedRow(pumped), std::make_pair(std::string("Pumped"), false));

    last = c.make("Last", 0);
    EXPECT_TRUE(setWindowText(last, "Last, renamed"));
    EXPECT_TRUE(setWindowText(held, "Renamed again"));
    EXPECT_EQ(storedRow(last), std::nullopt);
  }
  EXPECT_EQ(storedRow(held), std::make_pair(std::string("Renamed again"), false));
  EXPECT_EQ(storedRow(last), std::make_pair(std::string("Last, renamed"), false));
}

// Started ahead, the listener serves the windows made after it; starting it again does nothing.
TEST(WindowTest, TheFirstWindowAfterListeningAheadIsFoundAndListed) {
  ASSERT_TRUE(listenAhead().ok());
  ASSERT_TRUE(listenAhead().ok());
  Logged c;
  const HWND h = c.make("Ahead");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(findWindow(std::string_view("LoggedClass"), std::string_view("ahead")), h);
  EXPECT_EQ(topLevelWindows(), std::vector<HWND>{h});
}

// A home whose window store cannot be opened fails the first window, and the error names the place.
TEST(WindowTest, AStoreThatCannotBeOpenedIsReportedByTheFirstWindow) {
  const std::string run = PlatformHomeTest::home() + "/run";
  std::filesystem::remove_all(run);
  ASSERT_TRUE(fs::writeFile(run, "not a folder").ok());
  Logged c;
  auto refused = createWindow(CreateParams{"LoggedClass", "Refused", 0, 0, 0, {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find(run), std::string::npos) << refused.error().text();
  ASSERT_TRUE(fs::deleteFile(run).ok());
}

TEST(WindowTest, RegisteredMessagesShareOneNumberPerNameIgnoringCase) {
  const uint32_t a = registerWindowMessage("NimboTranslatorMessage");
  const uint32_t b = registerWindowMessage("nimbotranslatormessage");
  const uint32_t other = registerWindowMessage("Other");
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ(registerWindowMessage(""), 0u);
}

TEST(WindowTest, QueueServesPostsInOrderThenTimersThenQuit) {
  Logged c;
  const HWND h = c.make("Q");
  ASSERT_TRUE(postMessage(h, WM_USER + 5, 1, 0).ok());
  ASSERT_TRUE(postMessage(h, WM_USER + 5, 2, 0).ok());
  EXPECT_EQ(sendMessage(h, WM_USER + 1, 21, 0), 42);  // same thread: called at once
  postQuitMessage(7);
  MSG m;
  while (getMessage(m)) (void)dispatchMessage(m);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(c.log, (std::vector<std::string>{"msg 5 1", "msg 5 2"}));
  EXPECT_FALSE(peekMessage(m));
}

TEST(WindowTest, NestedLoopPassesQuitToTheEnclosingLoop) {
  Logged c;
  const HWND h = c.make("Q");
  ASSERT_TRUE(postMessage(h, WM_USER + 5, 1, 0).ok());
  postQuitMessage(3);
  bool innerDone = false;
  EXPECT_FALSE(runLoopUntil([&] { return innerDone; }));
  MSG m;
  EXPECT_FALSE(getMessage(m));  // the quit came back for this loop
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_EQ(c.log, (std::vector<std::string>{"msg 5 1"}));
}

TEST(WindowTest, TimersOnTheManualClockAdvanceItInsteadOfWaiting) {
  clock::testing::useManualClock(1700000000);
  Logged c;
  const HWND h = c.make("T");
  const uint64_t start = clock::tickMs();
  ASSERT_EQ(setTimer(h, 9, 150), 9u);
  int fired = 0;
  const uint32_t thread = setTimer(0, 0, 400, [&](HWND, uint32_t, uint64_t) { ++fired; });
  ASSERT_NE(thread, 0u);
  MSG m;
  std::vector<uint64_t> at;  // when each message came, from the start
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(getMessage(m));
    at.push_back(clock::tickMs() - start);
    (void)dispatchMessage(m);
  }
  EXPECT_EQ(at, (std::vector<uint64_t>{150, 300, 400, 450}));
  EXPECT_EQ(c.log, (std::vector<std::string>{"timer 9", "timer 9", "timer 9"}));
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(killTimer(h, 9));
  EXPECT_TRUE(killTimer(0, thread));
  EXPECT_THROW((void)getMessage(m), WouldBlockForever);
}

// On the real clock a timer comes when its interval has passed since it was set, never sooner, whether the loop
// blocks in getMessage or keeps looking with peekMessage (a look a fraction of a millisecond early would take
// it at the first tick of the due millisecond if due times were whole milliseconds).
TEST(WindowTest, TimersOnTheRealClockNeverComeBeforeTheirInterval) {
  Logged c;
  const HWND h = c.make("Due");
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block ? "getMessage" : "peekMessage");
    for (int round = 0; round < 5; ++round) {
      const uint64_t set = clock::tickUs();
      ASSERT_EQ(setTimer(h, 4, 3), 4u);
      MSG m;
      if (block) {
        ASSERT_TRUE(getMessage(m));
      } else {
        while (!peekMessage(m, 0, PM_REMOVE)) std::this_thread::yield();
      }
      const uint64_t came = clock::tickUs();
      EXPECT_EQ(m.message, WM_TIMER);
      EXPECT_GE(came - set, 3000u) << "round " << round;
      EXPECT_TRUE(killTimer(h, 4));
    }
  }
}

TEST(WindowTest, SendToAnotherThreadWaitsForItsLoop) {
  Logged c;
  HWND h = 0;
  std::atomic<bool> ready{false}, stop{false};
  std::thread owner([&] {
    auto w = createWindow(CreateParams{"LoggedClass", "Threaded", 0, 0, 0, {}});
    h = w.valueOr(0);
    ready = true;
    MSG m;
    while (!stop) {
      if (peekMessage(m)) (void)dispatchMessage(m);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)destroyWindow(h);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(windowThreadId(h) != currentThreadId(), true);
  auto r = sendMessageTimeout(h, WM_USER + 1, 50, 0, 10000);
  stop = true;
  owner.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, 100);
}

// A thread that does not answer in time fails the send only once the whole time-out has passed, also when the
// waiting thread is woken again and again meanwhile (here by messages the hung thread sends to it).
TEST(WindowTest, SendToAThreadThatDoesNotAnswerTimesOutNoSooner) {
  Logged c;
  const HWND mine = c.make("Sender");
  std::atomic<bool> ready{false}, stop{false}, answered{false}, over{false};
  HWND h = 0;
  // Its window's answer to WM_USER + 1 waits until told to stop, sending to the waiting thread meanwhile.
  auto nagging = [&](HWND hw, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != WM_USER + 1) return defWindowProc(hw, m, w, l);
    while (!stop) (void)sendMessageTimeout(mine, WM_USER + 2, 0, 0, 60000);
    answered = true;
    return 1;
  };
  std::thread owner([&] {
    EXPECT_TRUE(registerClass("NaggingClass", nagging).ok());
    h = createWindow(CreateParams{"NaggingClass", "Nagging", 0, 0, 0, {}}).valueOr(0);
    ready = true;
    MSG m;
    while (!over) {
      if (peekMessage(m, 0, PM_REMOVE))
        (void)dispatchMessage(m);
      else
        std::this_thread::yield();
    }
    (void)destroyWindow(h);
  });
  while (!ready) std::this_thread::yield();
  ASSERT_NE(h, 0u);
  const uint64_t start = clock::tickUs();
  auto r = sendMessageTimeout(h, WM_USER + 1, 0, 0, 20);
  const uint64_t end = clock::tickUs();
  stop = true;
  MSG m;
  while (!answered) {  // the owner may wait for this thread to take its last message
    if (!peekMessage(m, 0, PM_REMOVE)) std::this_thread::yield();
  }
  over = true;
  owner.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), errc::kTimeout);
  EXPECT_GE(end - start, 20'000u);
  EXPECT_FALSE(c.log.empty()) << "the sender was never woken while it waited";
}

// --- with a second process --------------------------------------------------------------------------------

std::string helperProgram() { return PlatformHomeTest::bin() + "/nimbo-ui-helper"; }

struct Helper {
  std::unique_ptr<::testing::helper::ChildGuard> guard;
  HWND hwnd = 0;
  uint32_t ping = 0;
  std::string out;
};

Helper startHelper(const std::string& verb, const std::string& cls, const std::string& title,
                   const std::string& tail = "") {
  Helper h;
  h.out = PlatformHomeTest::root() + "/" + title + ".out";
  auto p = process::start(helperProgram(),
                          "nimbo-ui-helper " + verb + " " + cls + " " + title + " " + h.out + tail,
                          process::kShowDefault, false);
  EXPECT_TRUE(p.ok()) << (p ? "" : p.error().text());
  if (!p) return h;
  h.guard = std::make_unique<::testing::helper::ChildGuard>(*p);
  auto text = ::testing::helper::waitForFile(h.out);
  EXPECT_TRUE(text.has_value()) << "the helper never wrote " << h.out;
  if (text) (void)std::sscanf(text->c_str(), "hwnd=%u\nping=0x%X", &h.hwnd, &h.ping);
  return h;
}

TEST(WindowProcessTest, AnotherProcessesWindowIsFoundSentToAndClosed) {
  Helper helper = startHelper("window", "NimboHelperClass", "HelperOne");
  ASSERT_NE(helper.hwnd, 0u);
  EXPECT_EQ(findWindow(std::string_view("nimbohelperclass"), std::nullopt), helper.hwnd);
  EXPECT_EQ(windowProcessId(helper.hwnd), static_cast<uint32_t>((*helper.guard)->pid()));
  EXPECT_TRUE(isWindowVisible(helper.hwnd));
  const uint32_t ping = registerWindowMessage("nimbotestping");
  EXPECT_EQ(ping, helper.ping);  // one number in both processes

  EXPECT_EQ(sendMessage(helper.hwnd, ping, 41, 0), 42);
  {
    // The helper sends back to this process while this thread waits for its answer: served, no deadlock.
    const uint32_t echo = registerWindowMessage("NimboTestEcho");
    ASSERT_TRUE(registerClass("EchoClass", [echo](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
      return m == echo ? static_cast<LRESULT>(w * 10) : defWindowProc(h, m, w, l);
    }).ok());
    auto mine = createWindow(CreateParams{"EchoClass", "Echo", 0, 0, 0, {}});
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(sendMessage(helper.hwnd, ping, 4, static_cast<LPARAM>(*mine)), 41);
  }
  EXPECT_EQ(sendMessage(helper.hwnd, 0xBEC5, 0, 0), 0x5EC5);
  EXPECT_EQ(sendMessageTimeout(helper.hwnd, WM_SETTEXT, 0, 0, 1000).code(), errc::kBadParameter);
  EXPECT_EQ(postMessage(helper.hwnd, WM_TIMER, 0, 0).code(), errc::kBadParameter);

  // Foreign show changes reach the owner and its row.
  EXPECT_TRUE(showWindow(helper.hwnd, SW_SHOWMINIMIZED));
  EXPECT_TRUE(isIconic(helper.hwnd));

  // The helper finds this process's window by class, too.
  Logged c;
  const HWND mine = c.make("Mine");
  const std::string found = PlatformHomeTest::root() + "/found.out";
  auto finder = process::start(helperProgram(), "nimbo-ui-helper find LoggedClass " + found,
                               process::kShowDefault, false);
  ASSERT_TRUE(finder.ok());
  auto text = ::testing::helper::waitForFile(found);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "hwnd=" + std::to_string(mine) + "\npid=" + std::to_string(::getpid()) + "\n");

  EXPECT_EQ(sendMessage(helper.hwnd, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ((*helper.guard)->wait(20000), sync::WaitResult::Object);
  EXPECT_EQ((*helper.guard)->exitCode().valueOr(99), 0u);
  EXPECT_EQ(findWindow(std::string_view("NimboHelperClass"), std::nullopt), 0u);
}

TEST(WindowProcessTest, BroadcastReachesEveryProcess) {
  Helper one = startHelper("window", "NimboHelperClass", "BroadOne");
  Helper two = startHelper("window", "NimboHelperClass", "BroadTwo");
  ASSERT_NE(one.hwnd, 0u);
  ASSERT_NE(two.hwnd, 0u);
  const uint32_t msg = registerWindowMessage("NimboTestBroadcast");
  ASSERT_TRUE(postMessage(HWND_BROADCAST, msg, 77, 0).ok());
  EXPECT_EQ(::testing::helper::waitForFile(one.out + ".broadcast"), "broadcast 77\n");
  EXPECT_EQ(::testing::helper::waitForFile(two.out + ".broadcast"), "broadcast 77\n");
  EXPECT_EQ(sendMessageTimeout(HWND_BROADCAST, msg, 0, 0, 100).code(), errc::kBadParameter);
}

// A post that ends the process it reaches (an Exit command) is still told as delivered: the poster is answered
// before the window's thread can take the message, although that thread is woken first.
TEST(WindowProcessTest, APostThatEndsItsProcessIsToldAsDelivered) {
  Helper helper = startHelper("window", "NimboHelperClass", "Quitter");
  ASSERT_NE(helper.hwnd, 0u);
  auto posted = postMessage(helper.hwnd, registerWindowMessage("NimboTestQuit"), 0, 0);
  EXPECT_TRUE(posted.ok()) << posted.error().text();
  EXPECT_EQ((*helper.guard)->wait(20000), sync::WaitResult::Object);
  EXPECT_EQ((*helper.guard)->exitCode().valueOr(99), 0u);
}

TEST(WindowProcessTest, DeadProcessesWindowIsGone) {
  Helper helper = startHelper("window", "NimboHelperClass", "Doomed");
  ASSERT_NE(helper.hwnd, 0u);
  ASSERT_EQ(findWindow(std::string_view("NimboHelperClass"), std::nullopt), helper.hwnd);
  ASSERT_TRUE((*helper.guard)->terminate(9).ok());
  ASSERT_EQ((*helper.guard)->wait(20000), sync::WaitResult::Object);
  // Its row is still in desktop.db (no look-up has taken it out yet), and this process knows its owner from the
  // look-up before: a post or a send to it fails as a bad handle at once, neither told as delivered nor left
  // waiting for an answer.
  EXPECT_EQ(postMessage(helper.hwnd, WM_COMMAND, 1, 0).code(), errc::kBadHandle);
  EXPECT_EQ(sendMessageTimeout(helper.hwnd, 0xBEC5, 0, 0, 20000).code(), errc::kBadHandle);
  EXPECT_EQ(findWindow(std::string_view("NimboHelperClass"), std::nullopt), 0u);
  EXPECT_FALSE(isWindow(helper.hwnd));
  EXPECT_EQ(sendMessage(helper.hwnd, 0xBEC5, 0, 0), 0);
  EXPECT_EQ(lastError(), errc::kBadHandle);
}

TEST(WindowProcessTest, SendToAHungPeerFailsAfterTheTimeOut) {
  Settings s = settings();
  s.sendMessageTimeoutMs = 300;
  platform::testing::setSettings(s);
  Helper helper = startHelper("hang", "NimboHungClass", "Hung", " 20000");
  ASSERT_NE(helper.hwnd, 0u);
  const uint64_t start = clock::tickUs();
  EXPECT_EQ(sendMessage(helper.hwnd, 0xBEC5, 0, 0), 0);
  EXPECT_EQ(lastError(), errc::kTimeout);
  EXPECT_GE(clock::tickUs() - start, 300'000u) << "not before the time-out";
}

}  // namespace
}  // namespace platform::ui::window_test
