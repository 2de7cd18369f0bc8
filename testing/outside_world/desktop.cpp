// File: testing/outside_world/desktop.cpp
#include "testing/outside_world/desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/module/resources.h"
#include "platform/ui/record.h"
#include "platform/ui/window.h"
#include "testing/home.h"
#include "testing/outside_world/world.h"

namespace testing::world {

namespace {

namespace ui = platform::ui;

constexpr int32_t kCmdExit = 57665;           // NimboDesk's Exit command
constexpr uint32_t kStrNewClient = 61006;     // NimboUtil1: the service saw a new client instance
constexpr uint32_t kStrHandheldNext = 61019;  // NimboUtil1: the handheld is synchronised at its next HotSync
constexpr int kProgressTemplate = 202;        // the Synchronize command's progress dialog
constexpr size_t kMaxLog = 16u << 20;

std::string recordFile() { return platform::Home::current().path() + "/ui/record"; }
std::string runLogFile() { return platform::Home::current().path() + "/cvengine/users/default/run.log"; }

uint64_t sizeOf(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// The record's lines of NimboDesk from line `from` on. Other programs (a HotSync beside the run) may be writing
// the record as it is read: a last line not yet whole is left out, where reading it as a line failed the whole
// read and lost NimboDesk's lines with it.
std::vector<ui::RecordLine> deskLines(size_t from) {
  std::vector<ui::RecordLine> out;
  std::ifstream in(recordFile(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream lines(text);
  size_t number = 0;
  for (std::string line; std::getline(lines, line); ++number) {
    if (number < from) continue;
    auto parsed = ui::parseRecordLine(line);
    if (!parsed) {
      ADD_FAILURE() << recordFile() << ":" << number + 1 << ": " << parsed.error().text();
      continue;
    }
    if (parsed->program == "NimboDesk") out.push_back(std::move(*parsed));
  }
  return out;
}

// The record's lines of NimboDesk written since the reader last looked, read from where it stopped: the wait
// below looks every 20 ms while the record grows by a run's progress, so it never reads the whole file again.
class NewDeskLines {
 public:
  NewDeskLines() : offset_(sizeOf(recordFile())) {}
  std::vector<ui::RecordLine> next() {
    std::vector<ui::RecordLine> out;
    std::ifstream in(recordFile(), std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset_))) return out;
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only whole lines: a line the program is still writing is read at the next look.
    const size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return out;
    offset_ += end + 1;
    std::istringstream lines(chunk.substr(0, end + 1));
    for (std::string line; std::getline(lines, line);) {
      auto parsed = ui::parseRecordLine(line);
      if (parsed && parsed->program == "NimboDesk") out.push_back(std::move(*parsed));
    }
    return out;
  }

 private:
  uint64_t offset_;
};

size_t recordLines() {
  auto record = ui::readRecord(recordFile());
  return record ? record->size() : 0;
}

std::string lineText(const ui::RecordLine& line) {
  std::string out = line.event;
  for (const auto& [k, v] : line.fields) out += " " + k + "=" + ui::recordValue(v);
  return out;
}

}  // namespace

DesktopRun synchronize(const std::string& what, bool expectFailure, int boundMs) {
  DesktopRun r;
  // Synchronize pressed on the main form; the new-client question answered Yes; any other box OK (and told).
  auto resources = platform::res::Bundle::fromFile(PlatformHomeTest::bin() + "/NimboUtil1.dll");
  const std::string newClient = resources ? resources->string(kStrNewClient).valueOr("") : "";
  const std::string handheldNext = resources ? resources->string(kStrHandheldNext).valueOr("") : "";
  EXPECT_FALSE(newClient.empty()) << "NimboUtil1.dll beside NimboDesk has no string " << kStrNewClient;
  auto folder = platform::Home::current().sub("ui");
  EXPECT_TRUE(folder.ok());
  EXPECT_TRUE(platform::fs::writeFile(platform::Home::current().path() + "/ui/answers",
                                      "program=NimboDesk dialog 201 click 1000\n"
                                      "program=NimboDesk message " +
                                          ui::recordValue(newClient) +
                                          " answer Yes repeat\n"
                                          "program=NimboDesk message \"*\" answer OK repeat\n")
                  .ok());
  const size_t recordFrom = recordLines();
  const uint64_t runLogFrom = sizeOf(runLogFile());
  NewDeskLines seen;  // from the record's end before NimboDesk starts

  const auto t0 = std::chrono::steady_clock::now();
  // Shown, as a user starts it: its form's buttons take clicks only once the main window is on the screen.
  auto started = startBackground("NimboDesk", {}, platform::process::kShowDefault);
  if (!started) {
    ADD_FAILURE() << "desktop road, " << what << ": NimboDesk did not start: " << started.error().text();
    return r;
  }
  Background desk = std::move(*started);
  const int pid = desk.pid();
  // Over when the main window takes input again after the progress dialog, when a box came before any run (a
  // Synchronize refused), or when the program ended.
  bool refused = false;
  const bool over = platform::clock::waitUntil(
      static_cast<uint32_t>(boundMs),
      [&] {
        for (const ui::RecordLine& line : seen.next()) {
          if (line.event == "dialog-open" && line.field("template") == std::to_string(kProgressTemplate))
            r.started = true;
          if (line.event == "enable" && r.started && line.field("class") == kDeskWindowClass &&
              line.field("enabled") == "true")
            r.finished = true;
          if (line.event == "box" && !r.started) refused = true;
        }
        return r.finished || refused || !desk.running();
      },
      20);
  const auto t1 = std::chrono::steady_clock::now();
  if (over && desk.running()) {
    // Exit, as the user would; posted after the run, it is handled once the run's handler has returned.
    ui::HWND window = ui::findWindow(std::string_view(kDeskWindowClass), std::nullopt);
    if (window != 0) (void)ui::postMessage(window, ui::WM_COMMAND, kCmdExit, 0);
  }
  r.status = desk.waitExit(over ? 30000 : 0);
  const bool killed = desk.running();
  desk.stop(1000);

  if (auto text = platform::fs::readFile(runLogFile(), kMaxLog)) {
    const std::string mine = text->substr(std::min<size_t>(runLogFrom, text->size()));
    r.log += mine;
    std::istringstream in(mine);
    for (std::string line; std::getline(in, line);) {
      long long id = 0;
      int a = 0, b = 0;
      const size_t quote = line.find(" \"");
      if (line.rfind("pair ", 0) != 0 || quote == std::string::npos) continue;
      id = std::atoll(line.c_str() + 5);
      const size_t end = line.find("\"", quote + 2);
      if (end == std::string::npos) continue;
      const std::string rest = line.substr(end + 1);
      if (std::sscanf(rest.c_str(), " wrote %d to side A, %d to side B", &a, &b) == 2) {
        r.writes[id] = {a, b};
        r.writesA += a;
        r.writesB += b;
      } else if (rest.rfind(": ", 0) == 0) {
        r.pairs[id] = rest.substr(2);
        if (rest != ": done") r.writes[id] = {-1, -1};
      }
    }
  }
  for (const ui::RecordLine& line : deskLines(recordFrom)) {
    r.log += lineText(line) + "\n";
    if (line.event != "box") continue;
    const std::string text = line.field("text").value_or("");
    if (text == handheldNext)
      r.handheldNote = true;
    else if (text != newClient)
      r.boxes.push_back(text);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0);
  std::printf("desktop road, %s: %lld ms\n", what.c_str(), static_cast<long long>(ms.count()));
  if (killed) {
    r.status = -1;
    ADD_FAILURE() << "desktop road, " << what << ": NimboDesk (pid " << pid << ") did not end within " << boundMs / 1000
                  << " s of its start and 30 s of its Exit and was killed\n"
                  << r.log;
  }
  if (!expectFailure) {
    EXPECT_EQ(r.status, 0) << what << "\n" << r.log;
    EXPECT_TRUE(r.finished) << what << ": no run finished\n" << r.log;
    EXPECT_TRUE(r.boxes.empty()) << what << ": NimboDesk said: " << (r.boxes.empty() ? "" : r.boxes[0]) << "\n"
                                 << r.log;
    for (const auto& [id, result] : r.pairs) EXPECT_EQ(result, "done") << what << ", pair " << id << "\n" << r.log;
  }
  return r;
}

}  // namespace testing::world
