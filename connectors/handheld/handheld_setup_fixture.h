// File: connectors/handheld/handheld_setup_fixture.h
// What the tests of the handheld set-up share: HandLink registered, the engine's store with a services hub,
// the UserData and HotSync Manager stand-ins (version 4 installed, every UseRedirector "0"), HotSync Manager
// started as a user would, a system pair of MemLink A with the handheld connector, and the registry read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "outside/hotsync/fixture.h"
#include "outside/memlink/memlink.h"
#include "outside/userdata/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/process.h"
#include "platform/com/com.h"
#include "platform/registry/profile.h"
#include "platform/registry/registry.h"
#include "platform/ui/window.h"
#include "testing/helper/helper_child.h"
#include "testing/home.h"

namespace handheld::setup_test {

inline constexpr const char* kPilotDesktop = "Software\\U.S. Robotics\\Pilot Desktop";
inline constexpr const char* kSettingsKey = "CLSID\\{7EBB4A80-E772-11d2-9068-00104B94F2FF}\\Settings";
inline constexpr const char* kPalmDesktop = "CLSID\\{7EBB4A80-E772-11d2-9068-00104B94F2FF}\\Enable PalmDesktop";
// The class the test link server (testing/modules) hands out.
inline constexpr const char* kLinkClass = "{97D4B6B0-5A1C-4E2B-9F30-00104B94F2AA}";
inline constexpr const char* kModules = NIMBO_HANDHELD_MODULES;
inline constexpr int32_t kHandheldSystem = 170;

inline std::optional<std::string> text(platform::reg::Root root, const std::string& key, const std::string& name) {
  auto k = platform::reg::Key::open(root, key, platform::reg::Access::Read);
  if (!k) return std::nullopt;
  auto v = k->getString(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}
inline std::optional<uint32_t> dword(platform::reg::Root root, const std::string& key, const std::string& name) {
  auto k = platform::reg::Key::open(root, key, platform::reg::Access::Read);
  if (!k) return std::nullopt;
  auto v = k->getDword(name);
  return v ? std::optional<uint32_t>(*v) : std::nullopt;
}
inline std::string pilot(const std::string& key) { return std::string(kPilotDesktop) + "\\" + key; }

class HandheldSetUpFixture : public testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    auto registered = testing::registerModules({"HandLink.dll"});
    ASSERT_EQ(registered.status, 0) << registered.out;
    auto store = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), kScope);
    auto users = outside::userdata::Store::open();
    ASSERT_TRUE(users) << users.error().text();
    users_.emplace(std::move(*users));
    auto hotSync = outside::hotsync::Fixture::open();
    ASSERT_TRUE(hotSync) << hotSync.error().text();
    hotSync_.emplace(std::move(*hotSync));
    install(4);
    for (const char* db : {"AddressBook", "DateBook", "Expense", "Mail", "MemoPad", "TodoList"}) redirector(db, "0");
  }
  void TearDown() override { stopHotSync(); }

  // The storage scope of the handheld side of system pair 1 (the pair addPair makes first).
  static constexpr const char* kScope = "1/B/default";

  void install(int version) {
    auto installed = hotSync_->install({bin(), true, version});
    ASSERT_TRUE(installed) << installed.error().text();
    hotSyncFolder_ = home() + "/outside/hotsync/HS/";
  }
  static void redirector(const std::string& db, const std::string& value) {
    auto key = platform::reg::Key::create(platform::reg::Root::ClassesRoot,
                                          std::string(kPalmDesktop) + "\\" + db + "\\UseRedirector");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->setString("", value));
  }
  uint32_t addUser(const std::string& name, const std::string& folder, const std::string& mailSystem = "") {
    auto id = users_->addUser(name, folder);
    EXPECT_TRUE(id) << id.error().text();
    EXPECT_TRUE(platform::makeFolders(hotSyncFolder_ + folder));
    if (!mailSystem.empty()) {
      EXPECT_TRUE(platform::profile::writeString(hotSyncFolder_ + folder + "/sync.ini", "Mail", "System", mailSystem));
    }
    return id ? *id : 0;
  }
  void storeUserName(const std::string& name, const std::string& scope = kScope) {
    ASSERT_TRUE(store_->storage().set(scope, "", "PilotUserName", cvengine::StoredValue::ofText(name)));
  }

  // MemLink A paired with the handheld connector (system pair 1), the listed section types enabled.
  int64_t addHandheldPair(std::initializer_list<int32_t> enabled) {
    auto registered = testing::registerModules({"MemLink.dll"});
    EXPECT_EQ(registered.status, 0) << registered.out;
    for (const std::string& clsid : {platform::com::toString(memlink::kClsidA), std::string(cvengine::kHotSyncClsid)}) {
      auto r = cvengine::registerConnector(*store_, clsid, hub_);
      EXPECT_TRUE(r) << r.error().text();
    }
    auto pair = cvengine::sync::addPair(*store_, memlink::kSystemA, kHandheldSystem, false);
    EXPECT_TRUE(pair) << pair.error().text();
    auto rows = store_->sectionPairs();
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      if (std::find(enabled.begin(), enabled.end(), r.type) != enabled.end()) {
        EXPECT_TRUE(store_->setPairEnabled(r.id, true));
      }
    }
    return pair ? *pair : 0;
  }
  // `cvengine-tool settings` with one "handheld apply" line for the pair and the link server module.
  static testing::ToolRun applyWith(int64_t pair, const std::string& module) {
    const std::string script = root() + "/apply.txt";
    EXPECT_TRUE(platform::fs::writeFile(script, "handheld apply " + std::to_string(pair) + " \"" + module + "\"\n"));
    return testing::runTool("cvengine-tool settings " + script);
  }

  // Starts HotSync Manager as a user would and waits (bounded, real time) for its window.
  platform::ui::HWND startHotSync() {
    auto p = platform::process::start(hotSync_->programPath(), "HotSync.exe", platform::process::kShowDefault, false);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) return 0;
    guard_ = std::make_unique<::testing::helper::ChildGuard>(*p);
    const uint32_t pid = static_cast<uint32_t>(p->pid());
    EXPECT_TRUE(platform::clock::waitUntil(20000, [pid] {
      const platform::ui::HWND hwnd = outside::hotsync::Fixture::window();
      return hwnd != 0 && platform::ui::windowProcessId(hwnd) == pid;
    }));
    return outside::hotsync::Fixture::window();
  }
  // Ends every HotSync Manager of the home and waits for their windows to go. A HotSync Manager an apply
  // started again may open its window only after a first look, so every look ends the ones it finds.
  static void stopHotSync() {
    EXPECT_TRUE(platform::clock::waitUntil(20000, [] {
      const std::vector<platform::ui::HWND> windows = hotSyncWindows();
      for (platform::ui::HWND hwnd : windows) {
        if (auto p = platform::process::open(static_cast<int>(platform::ui::windowProcessId(hwnd)))) {
          (void)p->terminate(1);
        }
      }
      return windows.empty();
    }));
  }
  static std::vector<platform::ui::HWND> hotSyncWindows() {
    std::vector<platform::ui::HWND> out;
    for (platform::ui::HWND hwnd : platform::ui::topLevelWindows()) {
      if (platform::ui::className(hwnd) == outside::hotsync::kWindowClass) out.push_back(hwnd);
    }
    return out;
  }
  std::vector<outside::JournalEntry> starts() { return hotSync_->starts().valueOr({}); }
  std::vector<outside::JournalEntry> closes() { return hotSync_->closes().valueOr({}); }

  // Every key and value under "U.S. Robotics" and the connector's settings key, as registry text with its
  // lines sorted (a value written again moves in the enumeration order): what an apply changed.
  static std::string registryState() {
    std::string out;
    for (const std::string& key :
         {std::string("HKCU\\Software\\U.S. Robotics"), "HKCR\\" + std::string(kSettingsKey)}) {
      auto exported = testing::runTool("regtool export \"" + key + "\"");
      EXPECT_EQ(exported.status, 0) << exported.out;
      EXPECT_NE(exported.out.find(key.substr(key.rfind('\\') + 1)), std::string::npos) << exported.out;
      out += exported.out;
    }
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
      const size_t end = std::min(out.find('\n', at), out.size());
      lines.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& l : lines) sorted += l + "\n";
    return sorted;
  }

  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  std::optional<outside::userdata::Store> users_;
  std::optional<outside::hotsync::Fixture> hotSync_;
  std::string hotSyncFolder_;
  std::unique_ptr<::testing::helper::ChildGuard> guard_;
};

}  // namespace handheld::setup_test
