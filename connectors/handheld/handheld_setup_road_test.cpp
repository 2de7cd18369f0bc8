// The handheld set-up as a new user makes it: NimboDesk's Account → Settings adds the pair of MemLink A with the
// handheld, Options B shows HandUi's HotSync-user dialog, and OK applies the set-up through the engine with the
// link server's class. A HotSync request to HotSync Manager then picks exactly the product's conduits.
#include <gtest/gtest.h>

#include <string>

#include "connectors/handheld/handheld_setup_fixture.h"
#include "cvutil/hotsync_registry.h"
#include "platform/ui/record.h"

namespace handheld {
namespace {

namespace reg = platform::reg;
namespace ui = platform::ui;
namespace fs = platform::fs;
using setup_test::pilot;
using setup_test::text;

class HandheldSetUpRoad : public setup_test::HandheldSetUpFixture {};

std::string recordText() {
  std::string out;
  if (auto record = ui::readRecord(platform::Home::current().file("ui/record"))) {
    for (const auto& line : *record) {
      out += line.program + " " + line.event;
      for (const auto& f : line.fields) out += " " + f.first + "=" + f.second;
      out += "\n";
    }
  }
  return out;
}

TEST_F(HandheldSetUpRoad, AccountSettingsPairOptionsAndOkHookTheProductIntoHotSyncManager) {
  ASSERT_TRUE(fs::writeFile(bin() + "/NimboSettings.cfg",
                            "[Common]\r\nCompany Name=Nimbo\r\nProduct Name=NimboDesk\r\nWindow Class=NimboDeskWnd\r\n"));
  ASSERT_EQ(testing::runTool("comreg MemLink.dll").status, 0);
  // The program's link server, until the HotSync bridge's own is built.
  (void)fs::deleteFile(bin() + "/NimboLinkServer.dll");
  ASSERT_TRUE(fs::copyFile(std::string(setup_test::kModules) + "/NimboLinkServer.dll", bin() + "/NimboLinkServer.dll",
                           true));
  addUser("Ann", "AnnF");
  addUser("Bob", "BobF");
  ASSERT_NE(startHotSync(), 0u);
  const uint32_t first = static_cast<uint32_t>((**guard_).pid());
  auto folder = platform::Home::current().sub("ui");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(fs::writeFile(
      *folder + "/answers",
      "program=NimboDesk dialog 201 click 1001\n"
      "program=NimboDesk dialog 203 click 1011 press Cancel\n"
      "program=NimboDesk dialog 300 module=cvengineres.dll click 1001 click 1003 click 1005 press OK\n"
      "program=NimboDesk dialog 301 select 1101 \"MemLink A\" select 1102 \"PalmPilot Organizer\" press OK\n"
      "program=NimboDesk dialog 302 select 1201 \"Address Book\" click 1202 select 1201 Calendar click 1202 press OK\n"
      "program=NimboDesk dialog 130 select 1001 \"Ann\" click 202 press OK\n"));

  auto desk = platform::process::start(bin() + "/NimboDesk", "NimboDesk", platform::process::kShowDefault, false);
  ASSERT_TRUE(desk) << desk.error().text();
  ::testing::helper::ChildGuard deskGuard(*desk);
  ASSERT_TRUE(platform::clock::waitUntil(60000, [] {
    if (auto record = ui::readRecord(platform::Home::current().file("ui/record"))) {
      for (const auto& line : *record) {
        if (line.event == "dialog-close" && line.field("template") == "203") return true;
      }
    }
    return false;
  })) << recordText();

  // The enabled sections' product keys (the pair shares the calendar and the address book) carry the link
  // server's class.
  for (const char* key : {"ApplicationCorvaneAddressBook", "ApplicationCorvaneDateBook"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text(reg::Root::CurrentUser, pilot(key), "File0"), "1") << recordText();
    EXPECT_EQ(text(reg::Root::CurrentUser, pilot(key), "GUID"), setup_test::kLinkClass);
  }
  std::string notifier;
  EXPECT_EQ(cvutil::FindSyncNotifier(notifier), 1);
  EXPECT_EQ(recordText().find("could not be applied"), std::string::npos) << recordText();
  // HotSync Manager, running before, runs again, once, started after its last close: HandUi and the apply
  // each restart it minimised, and NimboDesk, whose conduits changed, restarts it once more itself after the
  // settings (shown as its program starts).
  EXPECT_TRUE(platform::clock::waitUntil(20000, [first] {
    auto windows = hotSyncWindows();
    return windows.size() == 1 && platform::ui::windowProcessId(windows[0]) != first;
  }));
  auto journal = hotSync_->journal().entries().valueOr({});
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().call, "start");

  // A HotSync of Ann's handheld picks the product's conduits and nothing else.
  auto sync = hotSync_->requestSync({"Ann", 0});
  ASSERT_TRUE(sync) << sync.error().text();
  std::vector<std::string> keys;
  for (const auto& c : sync->conduits) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ApplicationCorvaneAddressBook", "ApplicationCorvaneDateBook"}))
      << sync->text();
}

}  // namespace
}  // namespace handheld
