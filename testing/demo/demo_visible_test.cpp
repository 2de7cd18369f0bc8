// File: testing/demo/demo_visible_test.cpp
// NimboDesk shown to a person: the demo in its interactive mode on the display (Xvfb under scripts/test), and
// this test in the person's place with the real pointer and keyboard (xdotool). Account, typed user name and
// password, Settings..., Add Pair..., Sections..., OK until the account is stored; Synchronize with the progress
// dialog up and the main window disabled until the run ends; the about box from the window's menu; Exit. Each
// step is checked in the record (what the program did) and on the screen: a picture per step in the test's home,
// never blank and never the same as the one before.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "account/password_cipher.h"
#include "platform/base/clock.h"
#include "platform/module/resources.h"
#include "platform/ui/dialog.h"
#include "platform/ui/record.h"
#include "testing/home.h"

namespace {

namespace ui = platform::ui;
using ::testing::PlatformHomeTest;
using ::testing::runShell;

constexpr uint64_t kStepMs = 120000;  // the longest any one step may take on a loaded machine

struct Point {
  int x = 0, y = 0;
};

Point parsePoint(const std::string& text) {
  Point p;
  (void)std::sscanf(text.c_str(), "%d,%d", &p.x, &p.y);
  return p;
}

// A window of the program on the screen: its client area's place and its X window.
struct Place {
  Point client;
  std::string window;
};

// A point to click and the X window that must be under it to take the click.
struct Target {
  Point at;
  std::string window;
};

class VisibleDemo : public PlatformHomeTest {
 protected:
  std::string demoHome() const { return root() + "/demo"; }
  std::string recordFile() const { return demoHome() + "/platform/ui/record"; }

  // Waits until a line of the record satisfies match (each line is seen once, in order); the line found.
  // Boxes that come up meanwhile are answered with Return (their default button), as a person would.
  std::optional<ui::RecordLine> waitFor(const std::string& what, const std::function<bool(const ui::RecordLine&)>& match) {
    const uint64_t end = platform::clock::tickMs() + kStepMs;
    while (platform::clock::tickMs() < end) {
      auto lines = ui::readRecord(recordFile());
      if (lines) {
        for (size_t i = seen_; i < lines->size(); ++i) {
          const ui::RecordLine& l = (*lines)[i];
          seen_ = i + 1;
          if (l.event == "shown" && l.field("box")) {
            boxes_.push_back(l.field("box").value_or(""));
            const auto r = runShell("xdotool windowfocus --sync " + l.field("window").value_or("0") + " key Return");
            EXPECT_EQ(r.status, 0) << r.out;
          }
          if (match(l)) return l;
        }
      }
      // The record is written by another process: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "waited " << kStepMs / 1000 << " s for " << what;
    return std::nullopt;
  }

  // Waits for dialog templateId to open and be drawn; where it is on the screen. Its window is then on the
  // screen under the title the program gave it.
  std::optional<Place> waitDialog(const std::string& templateId) {
    auto open = waitFor("dialog " + templateId + " to open", [&](const ui::RecordLine& l) {
      return l.event == "dialog-open" && l.field("template") == templateId && l.field("hwnd");
    });
    if (!open) return std::nullopt;
    const std::string hwnd = *open->field("hwnd");
    auto shown = waitFor("dialog " + templateId + " on the screen", [&](const ui::RecordLine& l) {
      return l.event == "shown" && l.field("hwnd") == hwnd;
    });
    if (!shown) return std::nullopt;
    EXPECT_TRUE(titled(shown->field("title").value_or(""))) << "dialog " << templateId;
    if (templateId == "300") settingsWindow_ = shown->field("window").value_or("");
    return Place{parsePoint(shown->field("client").value_or("")), shown->field("window").value_or("")};
  }

  // The centre of control id of a template on the screen, in the window at place.
  Target at(const Place& place, const char* module, int templateId, int32_t id, int dy = -1) {
    const Point client = place.client;
    auto bundle = platform::res::Bundle::fromFile(bin() + "/" + module);
    EXPECT_TRUE(bundle.ok());
    if (!bundle) return Target{client, place.window};
    auto t = bundle->dialog(static_cast<uint32_t>(templateId));
    EXPECT_TRUE(t.ok());
    const platform::res::Control* c = t ? t->control(id) : nullptr;
    EXPECT_NE(c, nullptr) << "template " << templateId << " control " << id;
    if (!c) return Target{client, place.window};
    const ui::Rect r = ui::dialogUnitsToPixels(c->x, c->y, c->cx, c->cy);
    return Target{Point{client.x + r.left + r.width() / 2, client.y + r.top + (dy < 0 ? r.height() / 2 : dy)},
                  place.window};
  }

  // Points at the target and clicks once its window is the one under the pointer. X gives a click to the
  // window under the pointer when the click happens: a dialog just closed by the program whose window is still
  // on the screen above the target would take it and drop it with itself.
  void click(const Target& t) {
    const auto moved = runShell("xdotool mousemove --sync " + std::to_string(t.at.x) + " " + std::to_string(t.at.y));
    EXPECT_EQ(moved.status, 0) << moved.out;
    const uint64_t end = platform::clock::tickMs() + kStepMs;
    std::string under;
    while (platform::clock::tickMs() < end) {
      under = runShell("xdotool getmouselocation --shell").out;
      if (under.find("\nWINDOW=" + t.window + "\n") != std::string::npos) break;
      // The program unmaps the window above at its next drawing: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(under.find("\nWINDOW=" + t.window + "\n"), std::string::npos)
        << "window " << t.window << " never came to be under the pointer: " << under;
    const auto r = runShell("xdotool click 1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  void key(const std::string& keys) {
    const auto r = runShell("xdotool key " + keys);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  void type(const std::string& text) {
    const auto r = runShell("xdotool type --delay 30 '" + text + "'");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // A window of that title is mapped (the person sees it).
  bool titled(const std::string& title) {
    return runShell("timeout 30 xdotool search --sync --onlyvisible --name '^" + title + "$'").status == 0;
  }

  // A picture of the screen for this step, kept in the test's home: not blank, and (mustChange) not the picture
  // before it (taken again while the screen has not caught up with the program yet).
  std::string shot(const std::string& step, bool mustChange = true) {
    const std::string file = home() + "/step-" + std::to_string(++shots_) + "-" + step + ".png";
    bool good = false;
    std::string out;
    const uint64_t end = platform::clock::tickMs() + kStepMs;
    while (!good && platform::clock::tickMs() < end) {
      const auto r = runShell(bin() + "/nimbo-screenshot " + file + (last_.empty() ? "" : " --previous " + last_));
      out = r.out;
      good = r.status == 0 && r.out.find("colours=1 ") == std::string::npos &&
             (!mustChange || r.out.find("same=yes") == std::string::npos);
    }
    EXPECT_TRUE(good) << step << ": " << out;
    last_ = file;
    // NIMBO_SCREENSHOTS=DIR keeps a copy of every picture (the README's come from there).
    if (const char* keep = std::getenv("NIMBO_SCREENSHOTS"); keep && *keep) {
      std::error_code ec;
      std::filesystem::copy_file(file, std::string(keep) + "/" + std::filesystem::path(file).filename().string(),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    return file;
  }

  // With NIMBO_SCREENSHOTS=DIR: a picture of just one window (its X id from the record), DIR/<name>.png.
  void windowPicture(const std::string& name, const std::string& window) {
    const char* keep = std::getenv("NIMBO_SCREENSHOTS");
    if (!keep || !*keep) return;
    const auto g = runShell("xdotool getwindowgeometry --shell " + window);
    int x = 0, y = 0, w = 0, h = 0;
    for (const char* key : {"X=", "Y=", "WIDTH=", "HEIGHT="}) {
      const size_t at = g.out.find(std::string("\n") + key);
      const int v = at == std::string::npos ? 0 : std::atoi(g.out.c_str() + at + 1 + std::strlen(key));
      (key[0] == 'X' ? x : key[0] == 'Y' ? y : key[0] == 'W' ? w : h) = v;
    }
    const auto r = runShell(bin() + "/nimbo-screenshot " + std::string(keep) + "/" + name + ".png --rect " +
                            std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                            std::to_string(h));
    EXPECT_EQ(r.status, 0) << r.out;
  }

  size_t seen_ = 0;
  int shots_ = 0;
  std::string last_;
  std::vector<std::string> boxes_;
  std::string settingsWindow_;
};

TEST_F(VisibleDemo, APersonSetsUpTheAccountAndAPairSynchronizesAndReadsTheAboutBox) {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under xvfb-run)";
  testing::ToolRun demo;
  std::atomic<bool> ended{false};
  std::thread program([&] {
    demo = testing::runTool("nimbo-demo --home " + demoHome() + " --records 5 --interactive");
    ended = true;
  });
  // A step that fails leaves the program waiting for a person who is gone: NimboDesk is ended then (the demo
  // ends with it), so the test reports its failure instead of waiting for ever.
  struct Join {
    std::thread& t;
    const std::atomic<bool>& ended;
    std::string record;
    ~Join() {
      if (!ended) {
        auto lines = ui::readRecord(record);
        if (lines)
          for (const ui::RecordLine& l : *lines)
            if (l.program == "NimboDesk" && l.event == "start" && l.pid > 0) ::kill(static_cast<pid_t>(l.pid), SIGKILL);
      }
      t.join();
    }
  } join{program, ended, recordFile()};

  // The main window: the frame with its form.
  auto frame = waitFor("the main window on the screen", [](const ui::RecordLine& l) {
    return l.event == "shown" && l.field("title") == "Nimbo Desktop";
  });
  ASSERT_TRUE(frame) << demo.out;
  const Place main{parsePoint(frame->field("client").value_or("")), frame->field("window").value_or("")};
  EXPECT_TRUE(titled("Nimbo Desktop"));
  shot("main-window");
  windowPicture("nimbodesk-main-window", frame->field("window").value_or(""));

  // Account: the account dialog; the typed user name and password.
  click(at(main, "NimboUtil1.dll", 201, 1001));
  auto account = waitDialog("203");
  ASSERT_TRUE(account);
  shot("account-dialog");
  click(at(*account, "NimboUtil1.dll", 203, 1012));
  type("demo");
  click(at(*account, "NimboUtil1.dll", 203, 1013));
  type("demo-password");
  shot("account-typed");

  // Settings...: the engine's settings; Add Pair...: the service (first system) with the organizer (second).
  click(at(*account, "NimboUtil1.dll", 203, 1011));
  auto settings = waitDialog("300");
  ASSERT_TRUE(settings);
  shot("settings-dialog");
  windowPicture("nimbodesk-settings-dialog", settingsWindow_);
  click(at(*settings, "cvengineres.dll", 300, 1001));
  auto addPair = waitDialog("301");
  ASSERT_TRUE(addPair);
  click(at(*addPair, "cvengineres.dll", 301, 1101, 6));  // the first row
  click(at(*addPair, "cvengineres.dll", 301, 1102, 6));
  key("Down");                                            // the second row
  shot("add-pair");
  click(at(*addPair, "cvengineres.dll", 301, 1));
  auto added = waitFor("the pair added", [](const ui::RecordLine& l) {
    return l.event == "dialog-close" && l.field("template") == "301" && l.field("result") == "1";
  });
  ASSERT_TRUE(added);
  EXPECT_NE(added->field("c1101").value_or("").find(";sel="), std::string::npos);
  EXPECT_NE(added->field("c1102").value_or("").find(";sel="), std::string::npos);

  // Sections...: the first section of the new pair synchronised.
  click(at(*settings, "cvengineres.dll", 300, 1003));
  auto sections = waitDialog("302");
  ASSERT_TRUE(sections);
  click(at(*sections, "cvengineres.dll", 302, 1201, 6));
  click(at(*sections, "cvengineres.dll", 302, 1202));
  shot("sections");
  click(at(*sections, "cvengineres.dll", 302, 1));
  auto enabled = waitFor("the sections stored", [](const ui::RecordLine& l) {
    return l.event == "dialog-close" && l.field("template") == "302";
  });
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->field("result"), "1");
  EXPECT_NE(enabled->field("c1202").value_or("").find("checked"), std::string::npos);
  click(at(*settings, "cvengineres.dll", 300, 1));
  auto settingsClosed = waitFor("the settings closed", [](const ui::RecordLine& l) {
    return l.event == "dialog-close" && l.field("template") == "300";
  });
  ASSERT_TRUE(settingsClosed);
  EXPECT_EQ(settingsClosed->field("result"), "1");
  EXPECT_EQ(settingsClosed->field("c1000").value_or("").substr(0, 15), "LISTBOX;items=1");

  // OK: the account is stored, the password enciphered.
  click(at(*account, "NimboUtil1.dll", 203, 1));
  auto stored = waitFor("the account dialog closed", [](const ui::RecordLine& l) {
    return l.event == "dialog-close" && l.field("template") == "203";
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->field("result"), "1");
  const auto reg = runShell("NIMBO_HOME=" + demoHome() + "/platform " + bin() +
                            "/regtool export 'HKEY_CURRENT_USER\\Software\\Wrenfield\\Nimbo Desktop\\Connection'");
  EXPECT_NE(reg.out.find("\"Login ID\"=\"demo\""), std::string::npos) << reg.out;
  const size_t password = reg.out.find("\"Password\"=\"");
  ASSERT_NE(password, std::string::npos) << reg.out;
  const size_t from = password + std::string("\"Password\"=\"").size();
  EXPECT_EQ(account::decipherText(reg.out.substr(from, reg.out.find('"', from) - from)).value_or(""), "demo-password") << reg.out;
  shot("account-stored");

  // Synchronize: the progress dialog up, the main window disabled until the run ends.
  click(at(main, "NimboUtil1.dll", 201, 1000));
  auto progress = waitDialog("202");
  ASSERT_TRUE(progress);
  // A short run may be over before the picture is taken, and the main window looks the same before and after
  // it: these two pictures need not differ from the one before (the record shows the dialog was drawn).
  shot("synchronizing", false);
  auto enabledAgain = waitFor("the main window enabled again", [&](const ui::RecordLine& l) {
    return l.event == "enable" && l.field("hwnd") == frame->field("hwnd") && l.field("enabled") == "true";
  });
  ASSERT_TRUE(enabledAgain);
  // The whole run (its bar from the start to 100%) happened while the main window was disabled.
  auto run = ui::readRecord(recordFile());
  ASSERT_TRUE(run.ok());
  bool usable = true;
  int moves = 0, full = 0, late = 0;
  for (const auto& l : *run) {
    if (l.event == "enable" && l.field("hwnd") == frame->field("hwnd")) usable = l.field("enabled") == "true";
    if (l.event != "progress" || l.field("percent") == "0") continue;  // the bar set up before the run begins
    ++moves;
    full += l.field("percent") == "100";
    late += usable;
  }
  EXPECT_GT(moves, 1);
  EXPECT_GT(full, 0) << "the bar never reached the end";
  EXPECT_EQ(late, 0) << "the bar moved while the main window could be used";
  shot("synchronized", false);

  // The about box from the window's menu (Alt+N, then its item's letter), with its rich text; Return closes it.
  const auto focus = runShell("xdotool search --onlyvisible --name '^Nimbo Desktop$' windowfocus --sync");
  EXPECT_EQ(focus.status, 0) << focus.out;
  key("alt+n");
  key("a");
  auto about = waitDialog("200");
  ASSERT_TRUE(about);
  shot("about-box");
  auto aboutOpen = ui::readRecord(recordFile());
  ASSERT_TRUE(aboutOpen.ok());
  for (const auto& l : *aboutOpen) {
    if (l.event == "dialog-open" && l.field("template") == "200") {
      EXPECT_GT(l.field("c1012").value_or("").size(), std::string("RICHEDIT;text=").size() + 20) << "no about text";
    }
  }
  key("Return");
  ASSERT_TRUE(waitFor("the about box closed", [](const ui::RecordLine& l) {
    return l.event == "dialog-close" && l.field("template") == "200";
  }));

  // Exit: the program ends, and the demo reports the person's run as a sound one.
  click(at(main, "NimboUtil1.dll", 201, 1023));
  program.join();
  program = std::thread([] {});
  EXPECT_EQ(demo.status, 0) << demo.out;
  EXPECT_EQ(demo.out.find("FAILED"), std::string::npos) << demo.out;
  for (const std::string& b : boxes_) ADD_FAILURE() << "a box came up: " << b;
}

}  // namespace
