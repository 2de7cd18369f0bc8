// The visible back end on a display (Xvfb under scripts/test): every dialog template the system ships opens as a
// real window with a widget for each control and closes with a real Escape key; keys typed after a click land in
// the clicked field; a control of a kind nobody knows is a placeholder frame; a visible choice that cannot be
// had falls back to headless with one line naming why; a display that goes away ends the program, its record
// saying so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/module/module.h"
#include "platform/module/nres.h"
#include "platform/module/resources.h"
#include "platform/ui/backend.h"
#include "platform/ui/dialog.h"
#include "platform/ui/record.h"
#include "testing/home.h"

namespace platform::ui {
namespace {

using ::testing::PlatformHomeTest;
using ::testing::runShell;

// Drawn tests need a display and the visible choice (CTest gives it; by hand: NIMBO_UI=visible).
bool haveDisplay() {
  const char* d = std::getenv("DISPLAY");
  const char* ui = std::getenv("NIMBO_UI");
  return d && *d && ui && std::string(ui) == "visible";
}

// The person at the screen: waits for the next window of this process to be drawn (the record's "shown" line
// after the ones seen so far), takes pictures of the screen until it is on it (not blank, not the empty
// screen), then presses Escape in it with the real keyboard. A step that fails closes the window, so the dialog
// never waits for ever.
struct Person {
  size_t seen = 0;      // "shown" lines already handled
  std::string failure;  // empty when every step went
  void closeWithEscape(const std::string& emptyScreen, const std::string& shotFile) {
    failure.clear();
    std::optional<RecordLine> shown;
    for (int look = 0; look < 600 && !shown; ++look) {
      auto lines = readRecord(PlatformHomeTest::home() + "/ui/record");
      size_t n = 0;
      if (lines)
        for (const RecordLine& l : *lines)
          if (l.event == "shown" && ++n > seen) {
            shown = l;
            break;
          }
      // The record is written by the dialog's thread: look again shortly.
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!shown) {
      failure = "no window was drawn within 30 s";
      return;
    }
    ++seen;
    const std::string window = shown->field("window").value_or("");
    bool drawn = false;
    for (int attempt = 0; attempt < 50 && !drawn; ++attempt) {
      const auto s = runShell(PlatformHomeTest::bin() + "/nimbo-screenshot " + shotFile + " --previous " + emptyScreen);
      drawn = s.status == 0 && s.out.find("colours=1 ") == std::string::npos && s.out.find("same=no") != std::string::npos;
    }
    const auto key = runShell("timeout 30 xdotool windowfocus --sync " + window + " key Escape");
    if (!drawn) failure = "the window was never drawn on the screen";
    else if (key.status != 0) failure = "the Escape key could not be given: " + key.out;
    if (!failure.empty())
      (void)postMessage(static_cast<HWND>(std::stoul(shown->field("hwnd").value_or("0"))), WM_CLOSE, 0, 0);
  }
};

// Every dialog template of every resource bundle in the program folder.
struct Shipped {
  std::string file;
  res::Bundle bundle;
  res::Key key;
  res::DialogTemplate dialog;
};

std::vector<Shipped> shippedTemplates() {
  std::vector<Shipped> out;
  const std::string folder = PlatformHomeTest::bin();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    if (name.size() < 4 || (name.substr(name.size() - 4) != ".dll" && name.substr(name.size() - 4) != ".DLL"))
      continue;
    auto bundle = res::Bundle::fromFile(path.string());
    if (!bundle) continue;
    for (const res::Entry& e : bundle->entries()) {
      if (e.kind != res::Kind::kDialog) continue;
      const res::Key key = e.name.empty() ? res::Key(e.id) : res::Key(e.name);
      auto d = bundle->dialog(key);
      EXPECT_TRUE(d.ok()) << name << " " << key.text() << ": " << (d ? "" : d.error().text());
      if (d) out.push_back(Shipped{name, *bundle, key, *d});
    }
  }
  return out;
}

TEST(VisibleBackend, EveryShippedTemplateOpensWholeAndClosesWithEscape) {
  if (!haveDisplay()) GTEST_SKIP() << "no display or not NIMBO_UI=visible (scripts/test runs this under xvfb-run)";
  ASSERT_EQ(backendName(), "visible");
  const std::string emptyScreen = PlatformHomeTest::home() + "/empty.png";
  ASSERT_EQ(runShell(PlatformHomeTest::bin() + "/nimbo-screenshot " + emptyScreen).status, 0);

  const std::vector<Shipped> shipped = shippedTemplates();
  // The program's own dialogs are among them (NimboUtil1.dll: the account, about, main form and progress).
  ASSERT_GE(shipped.size(), 10u);
  int n = 0;
  Person person;
  for (const Shipped& s : shipped) {
    SCOPED_TRACE(s.file + " DIALOG " + s.key.text());
    const Rect client = dialogUnitsToPixels(0, 0, s.dialog.cx, s.dialog.cy);
    for (const res::Control& c : s.dialog.controls) {
      const Rect r = dialogUnitsToPixels(c.x, c.y, c.cx, c.cy);
      EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= client.right && r.bottom <= client.bottom)
          << "control " << c.id << " lies outside its dialog";
    }
    Dialog dialog(s.bundle, s.key, 0, s.file);
    std::thread hand([&] { person.closeWithEscape(emptyScreen, PlatformHomeTest::home() + "/shot-" +
                                                                    std::to_string(n++) + ".png"); });
    // No script rule: the dialog waits for the person, as it would for anyone at the screen.
    const int result = dialog.doModal();
    hand.join();
    EXPECT_EQ(person.failure, "");
    EXPECT_EQ(result, IDCANCEL);
  }
  // Each dialog was drawn with one widget for every control of its template.
  auto lines = readRecord(PlatformHomeTest::home() + "/ui/record");
  ASSERT_TRUE(lines.ok());
  size_t i = 0;
  for (const RecordLine& l : *lines) {
    if (l.event != "shown" || !l.field("hwnd")) continue;
    ASSERT_LT(i, shipped.size());
    EXPECT_EQ(l.field("children"), std::to_string(shipped[i].dialog.controls.size()))
        << shipped[i].file << " DIALOG " << shipped[i].key.text();
    ++i;
  }
  EXPECT_EQ(i, shipped.size());
}

// A person types into one field, clicks another and types on, faster than the program reads its input: X
// delivers the keys, the click and the keys after it in that order, and each key lands in the field that had
// the focus when it was pressed. Here the program is held still while the first keys and the click queue up,
// reads them, only then handles what the first keys did (the window system's focus is still the first field
// then), and the last keys come after: they belong in the clicked field.
TEST(VisibleBackend, KeysAfterAClickLandInTheClickedField) {
  if (!haveDisplay()) GTEST_SKIP() << "no display or not NIMBO_UI=visible (scripts/test runs this under xvfb-run)";
  res::DialogTemplate t;
  t.cx = 160;
  t.cy = 64;
  t.caption = "Two fields";
  auto control = [](res::ControlKind kind, int32_t id, int y) {
    res::Control c;
    c.kind = kind;
    c.id = id;
    c.x = 8;
    c.y = y;
    c.cx = 100;
    c.cy = 12;
    return c;
  };
  t.controls = {control(res::ControlKind::kEdit, 100, 8), control(res::ControlKind::kEdit, 101, 26),
                control(res::ControlKind::kButton, IDCANCEL, 44)};
  t.controls.back().text = "Cancel";
  const res::Bundle bundle =
      res::Bundle::fromEntries({res::Entry{res::Kind::kDialog, 0x0409, 510, "", res::encodeDialog(t)}}, "fields.res");
  // However the test ends, the back end drops the dialog's widgets before the next test (whose fresh home
  // hands out the same window handles again).
  struct Drain {
    ~Drain() {
      if (Backend* b = drawingBackend()) b->pump();
    }
  } drain;
  Dialog dialog(bundle, 510);
  ASSERT_TRUE(dialog.createModeless().ok());
  Backend* backend = drawingBackend();
  ASSERT_NE(backend, nullptr);

  // The program reads the display (and nothing of its own queue) until cond holds.
  const int never = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(never, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeNever{never};
  auto readDisplayUntil = [&](const std::function<bool()>& cond) {
    const uint64_t end = clock::tickMs() + 60000;
    while (!cond()) {
      if (clock::tickMs() > end) return false;
      backend->wait(never, 50);
    }
    return true;
  };
  auto mapped = [] { return runShell("xdotool search --onlyvisible --name '^Two fields$'").status == 0; };
  ASSERT_TRUE(readDisplayUntil(mapped)) << "the dialog was never mapped";
  auto lines = readRecord(PlatformHomeTest::home() + "/ui/record");
  ASSERT_TRUE(lines.ok());
  std::optional<RecordLine> shown;
  for (const RecordLine& l : *lines)
    if (l.event == "shown" && l.field("hwnd") == std::to_string(dialog.hwnd())) shown = l;
  ASSERT_TRUE(shown);
  int cx = 0, cy = 0;
  ASSERT_EQ(std::sscanf(shown->field("client").value_or("").c_str(), "%d,%d", &cx, &cy), 2);
  auto centre = [&](const res::Control& c) {
    const Rect r = dialogUnitsToPixels(c.x, c.y, c.cx, c.cy);
    return QPoint(cx + r.left + r.width() / 2, cy + r.top + r.height() / 2);
  };
  const QPoint first = centre(t.controls[0]), second = centre(t.controls[1]);
  QWidget* firstField = QApplication::widgetAt(first);
  QWidget* secondField = QApplication::widgetAt(second);
  ASSERT_TRUE(firstField && secondField && firstField != secondField);

  // The dialog has the keyboard, the first field (the dialog's first control) the focus.
  ASSERT_EQ(runShell("timeout 30 xdotool windowfocus --sync " + shown->field("window").value_or("0")).status, 0);
  ASSERT_TRUE(readDisplayUntil([&] { return QApplication::focusWidget() == firstField; }));
  ASSERT_EQ(dialog.item(100), getFocus());

  // "ab" and the click on the second field, all queued before the program reads any of it.
  const auto typed = runShell("xdotool type --delay 0 ab && xdotool mousemove --sync " + std::to_string(second.x()) +
                              " " + std::to_string(second.y()) + " click 1");
  ASSERT_EQ(typed.status, 0) << typed.out;
  ASSERT_TRUE(readDisplayUntil([&] { return QApplication::focusWidget() == secondField; }));
  ASSERT_FALSE(queueIdle()) << "the keys' input should still wait in the queue";
  // Now the program handles the first field's keys, and draws what they changed.
  (void)runLoopUntil([] { return queueIdle(); });
  backend->pump();

  const auto more = runShell("xdotool type --delay 0 cd");
  ASSERT_EQ(more.status, 0) << more.out;
  const bool all = readDisplayUntil([&] {
    if (!queueIdle()) (void)runLoopUntil([] { return queueIdle(); });
    return dialog.itemText(100).size() + dialog.itemText(101).size() >= 4;
  });
  EXPECT_TRUE(all) << "first field '" << dialog.itemText(100) << "', second '" << dialog.itemText(101) << "'";
  EXPECT_EQ(dialog.itemText(100), "ab");
  EXPECT_EQ(dialog.itemText(101), "cd");
  EXPECT_EQ(getFocus(), dialog.item(101));
}

TEST(VisibleBackend, UnknownControlKindIsAPlaceholderLoggedOnce) {
  if (!haveDisplay()) GTEST_SKIP() << "no display or not NIMBO_UI=visible (scripts/test runs this under xvfb-run)";
  res::DialogTemplate t;
  t.cx = 160;
  t.cy = 60;
  t.caption = "Newer";
  res::Control strange;
  strange.kind = static_cast<res::ControlKind>(42);
  strange.id = 100;
  strange.x = strange.y = 4;
  strange.cx = 80;
  strange.cy = 20;
  res::Control cancel;
  cancel.kind = res::ControlKind::kButton;
  cancel.id = IDCANCEL;
  cancel.x = 100;
  cancel.y = 40;
  cancel.cx = 50;
  cancel.cy = 14;
  cancel.text = "Cancel";
  t.controls = {strange, cancel};
  const res::Bundle bundle = res::Bundle::fromEntries(
      {res::Entry{res::Kind::kDialog, 0x0409, 500, "", res::encodeDialog(t)}}, "newer.res");
  for (int round = 0; round < 2; ++round) {
    script().add(driveDialog("500", [](DialogDriver& d) { EXPECT_TRUE(d.press(IDCANCEL).ok()); }));
    Dialog dialog(bundle, 500);
    EXPECT_EQ(dialog.doModal(), IDCANCEL);
  }
  auto lines = readRecord(PlatformHomeTest::home() + "/ui/record");
  ASSERT_TRUE(lines.ok());
  int placeholders = 0, shown = 0;
  for (const RecordLine& l : *lines) {
    placeholders += l.event == "placeholder";
    if (l.event == "shown") {
      ++shown;
      EXPECT_EQ(l.field("children"), "2");
    }
  }
  EXPECT_EQ(placeholders, 1);
  EXPECT_EQ(shown, 2);
}

// A process asked to be visible that cannot be runs headless, says why on one stderr line and still ends.
TEST(VisibleBackend, UnavailableVisibleFallsBackToHeadless) {
  struct Case {
    const char* name;
    const char* display;
    bool removeLibrary;
    const char* reason;
  };
  const Case cases[] = {
      {"display that does not open", ":4711", false, "cannot open display ':4711'"},
      {"library not there", ":4711", true, "the visible back end is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removeLibrary) std::filesystem::remove(PlatformHomeTest::bin() + "/libplatform_ui_visible.so");
    std::filesystem::create_directories(PlatformHomeTest::home() + "/ui");
    std::filesystem::remove(PlatformHomeTest::home() + "/ui/record");
    std::filesystem::copy_file(NIMBO_UI_SAMPLE_ANSWERS, PlatformHomeTest::home() + "/ui/answers",
                               std::filesystem::copy_options::overwrite_existing);
    const auto run = runShell("NIMBO_UI=visible DISPLAY=" + std::string(c.display) + " " + PlatformHomeTest::bin() +
                              "/ui-sample");
    EXPECT_EQ(run.status, 0) << run.out;
    size_t lines = 0;
    for (size_t at = run.out.find(c.reason); at != std::string::npos; at = run.out.find(c.reason, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << run.out;
    EXPECT_NE(run.out.find("windows stay headless"), std::string::npos) << run.out;
    auto record = readRecord(PlatformHomeTest::home() + "/ui/record");
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->back().event, "exit");
    for (const RecordLine& l : *record) EXPECT_NE(l.event, "backend");
  }
}

// A display that goes away while a program waits in a dialog on it: the program ends by itself with exit code 1,
// its record's last line saying which display was lost, and no sanitizer report (nothing ran on destroyed state).
// The display is an Xvfb of the test's own, so killing it leaves the other visible tests' display alone.
TEST(VisibleBackend, ADisplayThatGoesAwayEndsTheProgramWithItsRecord) {
  if (!haveDisplay()) GTEST_SKIP() << "no display or not NIMBO_UI=visible (scripts/test runs this under xvfb-run)";
  std::optional<process::Process> server;
  std::string display;
  for (int n = 150; n < 250 && !server; ++n) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    auto started = process::start("/usr/bin/Xvfb", "Xvfb :" + std::to_string(n) + " -screen 0 800x600x24 -nolisten tcp",
                                  process::kShowDefault, false);
    ASSERT_TRUE(started.ok()) << started.error().text();
    server = *started;
    display = ":" + std::to_string(n);
  }
  ASSERT_TRUE(server) << "no free display number";
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  ASSERT_TRUE(clock::waitUntil(30000, [&] { return std::filesystem::exists(socket); })) << "Xvfb never came up";

  const std::string record = PlatformHomeTest::home() + "/ui/record";
  std::filesystem::create_directories(PlatformHomeTest::home() + "/ui");
  std::filesystem::remove(PlatformHomeTest::home() + "/ui/answers");  // the program waits for a person
  const std::string out = PlatformHomeTest::home() + "/sample.out";
  auto sample = process::start("/bin/sh",
                               "sh -c \"NIMBO_UI=visible DISPLAY=" + display + " exec '" + PlatformHomeTest::bin() +
                                   "/ui-sample' > '" + out + "' 2>&1\"",
                               process::kShowDefault, false);
  ASSERT_TRUE(sample.ok()) << sample.error().text();
  auto shown = [&] {
    auto lines = readRecord(record);
    if (lines)
      for (const RecordLine& l : *lines)
        if (l.event == "shown") return true;
    return false;
  };
  const bool drawn = clock::waitUntil(60000, shown);
  ::kill(server->pid(), SIGKILL);
  (void)server->wait(30000);
  if (!drawn) (void)sample->terminate(1);
  ASSERT_TRUE(drawn) << "the sample's dialog was never drawn";

  ASSERT_EQ(sample->wait(60000), sync::WaitResult::Object) << "the program outlived its display";
  EXPECT_EQ(sample->exitCode().valueOr(-1), 1u);
  auto lines = readRecord(record);
  ASSERT_TRUE(lines.ok());
  ASSERT_FALSE(lines->empty());
  EXPECT_EQ(lines->back().event, "display-lost");
  EXPECT_EQ(lines->back().field("display"), display);
  const std::string said = std::filesystem::exists(out) ? runShell("cat '" + out + "'").out : "";
  EXPECT_NE(said.find("the display '" + display + "' went away"), std::string::npos) << said;
  EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
}

}  // namespace
}  // namespace platform::ui
