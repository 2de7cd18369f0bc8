// File: cvutil/hotsync_registry_test.cpp
#include "cvutil/hotsync_registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/module/module.h"
#include "platform/module/nres.h"
#include "platform/module/resources.h"
#include "platform/registry/registry.h"
#include "platform/registry/regtext.h"
#include "testing/home.h"

namespace cvutil {
namespace {

using platform::reg::Root;

// The same key with its hive named, as registry text and regtool expect; the library calls below
// take it relative to Root::CurrentUser instead.
constexpr const char* kPilotDesktopFull = "HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop";

class HotSyncRegistry : public ::testing::PlatformHomeTest {
 protected:
  // The program folder is pointed at bin(), the folder regtoolExport also starts regtool from.
  void SetUp() override { platform::testing::redirectProgramFolder(bin()); }

  // A HotSync Manager folder with a program file carrying the given version (major 0: no version block), and
  // Core\HotSyncPath naming it.
  void installHotSync(uint16_t major, uint16_t minor) {
    // The trailing separator is what GetHotSyncPath hands back (checked against root() +
    // "/HotSync/" in HotSyncVersionAndPath).
    const std::string folder = root() + "/HotSync/";
    ASSERT_TRUE(platform::makeFolders(folder));
    std::vector<platform::res::Entry> entries;
    // With major 0 the container gets no entries at all, which GetHotSyncVersion must read as 0.0
    // with result 0.
    if (major != 0) {
      platform::res::VersionInfo version;
      // Only the first two parts come back from GetHotSyncVersion: installHotSync(3, 2) yields
      // major 3, minor 2; the trailing 0, 1 are never read.
      version.fileVersion = {major, minor, 0, 1};
      entries.push_back({platform::res::Kind::kVersion, 0, 1, "", platform::res::encodeVersion(version)});
    }
    auto container = platform::res::encodeContainer(entries);
    ASSERT_TRUE(container);
    // Written over any earlier file, so calling installHotSync again replaces the version in
    // place.
    ASSERT_TRUE(platform::fs::writeFile(folder + "HotSync.exe", *container));
    import("[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\Core]\n\"HotSyncPath\"=\"" + folder +
           "HotSync.exe\"\n");
  }
  // Rows that must start empty open their body with a "[-HKEY_CURRENT_USER\\Software\\U.S.
  // Robotics]" line, which drops the whole tree before the seed's keys are written.
  static void import(const std::string& body) {
    auto done = platform::reg::importText(std::string(platform::reg::kTextHeader) + "\n" + body, "test seed");
    // A fatal assertion here only leaves this helper; the calling test keeps running, so a failed
    // seed shows up as later mismatches too.
    ASSERT_TRUE(done) << done.error().text();
  }
  static std::string exported(const std::string& key) {
    auto text = platform::reg::exportText(key);
    // A failed export becomes text starting "missing: ", so EXPECT_EQ prints the reason instead of
    // dereferencing an empty result.
    return text ? *text : "missing: " + text.error().text();
  }
  // The key's export through the registry tool, as a user would take it.
  std::string regtoolExport(const std::string& key, const std::string& file) {
    // Runs the registry tool's export into file, waits up to 60000 ms for it, then reads at most 1
    // << 20 bytes; any failure returns an empty string, which cannot equal a real export.
    auto p = platform::process::start(bin() + "/regtool", "regtool export \"" + key + "\" -o " + file, 0, false);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) return {};
    EXPECT_EQ(p->wait(60000), platform::sync::WaitResult::Object);
    auto code = p->exitCode();
    EXPECT_TRUE(code && *code == 0);
    auto text = platform::fs::readFile(file, 1 << 20);
    return text ? *text : std::string();
  }
  // Every value whose name merely starts with "Notifier" is listed as "name=data" in enumeration
  // order, so odd names like "Notifier_old" appear too.
  static std::vector<std::string> notifiers() {
    std::vector<std::string> out;
    auto key = platform::reg::Key::open(Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\HotSync Manager");
    if (!key) return out;
    char name[64];
    uint8_t data[512];
    for (uint32_t i = 0;; ++i) {
      platform::reg::ValueRead read;
      // A non-zero result means there is no value at index i, which ends the walk.
      if (key->enumValue(i, name, data, read) != 0) break;
      std::string n(name, read.nameLength);
      // rfind with position 0 is a prefix test; data is taken as a C string from the 512-byte
      // buffer.
      if (n.rfind("Notifier", 0) == 0) out.push_back(n + "=" + std::string(reinterpret_cast<char*>(data)));
    }
    return out;
  }
};

TEST_F(HotSyncRegistry, RegisteringTheNotifyModule) {
  struct Row {
    const char* name;
    std::string seed;  // values of "HotSync Manager"
    std::vector<std::string> after;
    // The lowest number UnregisterSyncNotifier reports, which is the number RegisterSyncNotifier
    // gave "/new": 1 with no notifiers, 2 after Notifier1, the reused 2 or 3 of an older
    // CondNotify path, and 5 after "Notifier4a", where Notifier5 shows "Notifier4a" counted as 4
    // and "Notifier_old" as no number.
    int32_t removed;   // UnregisterSyncNotifier afterwards
  } rows[] = {
      {"no notifier yet", "", {"Notifier1=/new/CONDNOTIFY.DLL"}, 1},
      {"another module only", "\"Notifier1\"=\"/x/Other.dll\"\n",
       {"Notifier1=/x/Other.dll", "Notifier2=/new/CONDNOTIFY.DLL"}, 2},
      {"older path of the notify module replaced", "\"Notifier1\"=\"/x/Other.dll\"\n\"Notifier2\"=\"/old/CondNotify.dll\"\n",
       {"Notifier1=/x/Other.dll", "Notifier2=/new/CONDNOTIFY.DLL"}, 2},
      {"another product's similar name is kept",
       "\"Notifier1\"=\"/x/XCONDNOTIFY.DLL\"\n\"Notifier3\"=\"/old/condnotify.dll\"\n",
       {"Notifier1=/x/XCONDNOTIFY.DLL", "Notifier3=/new/CONDNOTIFY.DLL"}, 3},
      {"odd value names do not give garbage numbers", "\"Notifier_old\"=\"/x/A.dll\"\n\"Notifier4a\"=\"/x/B.dll\"\n",
       {"Notifier_old=/x/A.dll", "Notifier4a=/x/B.dll", "Notifier5=/new/CONDNOTIFY.DLL"}, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    import("[-HKEY_CURRENT_USER\\Software\\U.S. Robotics]\n[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot "
           "Desktop\\HotSync Manager]\n" + r.seed);
    // The separator is added to "/new", giving the "/new/CONDNOTIFY.DLL" every row expects.
    EXPECT_EQ(RegisterSyncNotifier("/new"), 0);
    // Compared as whole vectors, so a value left behind or a wrong number fails the row.
    EXPECT_EQ(notifiers(), r.after);
    std::string found;
    EXPECT_EQ(FindSyncNotifier(found), 1);
    EXPECT_EQ(found, "/new/CONDNOTIFY.DLL");
    EXPECT_EQ(UnregisterSyncNotifier(), r.removed);
    EXPECT_EQ(FindSyncNotifier(found), 0);
    EXPECT_EQ(found, "");
  }
  // A bare file name has no folder, so nothing is registered and the result is -1.
  EXPECT_EQ(RegisterNotifier("CondNotify.dll"), -1) << "a path without a folder";
  // An empty file name matches no entry, so nothing is removed.
  EXPECT_EQ(RemoveNotifier(""), -1);
}

TEST_F(HotSyncRegistry, AskOnExitRoundTrip) {
  EXPECT_EQ(SetAskOnExit(0), 1) << "absent counts as not 1";
  EXPECT_EQ(SetAskOnExit(0), 0);
  EXPECT_EQ(SetAskOnExit(1), 0);
  auto key = platform::reg::Key::open(Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\HotSync Manager");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key->getDword("DontAskExit"), 0u);
  EXPECT_EQ(SetAskOnExit(1), 1);
}

TEST_F(HotSyncRegistry, HotSyncVersionAndPath) {
  // Seeded with 9 so the checks that major + minor is 0 show the failures clear both.
  int32_t major = 9, minor = 9;
  std::string folder;
  // No Pilot Desktop key yet: the path lookup gives -1 and GetHotSyncVersion passes that same -1
  // on.
  EXPECT_FALSE(IsPilotDesktopInstalled());
  EXPECT_EQ(GetHotSyncPath(folder), -1);
  EXPECT_EQ(GetHotSyncVersion(major, minor), -1);
  EXPECT_EQ(major + minor, 0);
  installHotSync(3, 2);
  // installHotSync's import of Pilot Desktop\Core created the key that now opens.
  EXPECT_TRUE(IsPilotDesktopInstalled());
  EXPECT_EQ(GetHotSyncPath(folder), 0);
  EXPECT_EQ(folder, root() + "/HotSync/");
  EXPECT_EQ(GetHotSyncVersion(major, minor), 0);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 2);
  installHotSync(0, 0);
  EXPECT_EQ(GetHotSyncVersion(major, minor), 0) << "no version block";
  EXPECT_EQ(major + minor, 0);
  // A file that is not a resource container makes the resources unreadable: result 11, not -1,
  // since the path is still known.
  ASSERT_TRUE(platform::fs::writeFile(root() + "/HotSync/HotSync.exe", "not a program"));
  EXPECT_EQ(GetHotSyncVersion(major, minor), kHotSyncVersionUnreadable);
  // A missing program file gives the same 11.
  ASSERT_TRUE(platform::fs::deleteFile(root() + "/HotSync/HotSync.exe"));
  EXPECT_EQ(GetHotSyncVersion(major, minor), kHotSyncVersionUnreadable);
  EXPECT_EQ(major + minor, 0);
}

TEST_F(HotSyncRegistry, KeyNamesAndCreators) {
  struct Row {
    int32_t code;
    uint32_t creator;
    const char* product;
    const char* v3;
    const char* other;
  } rows[] = {
      {0, 0x64617465, "ApplicationCorvaneDateBook", "Component0", "Component0"},
      {3, 0x61646472, "ApplicationCorvaneAddressBook", "Component1", "Component1"},
      {4, 0x746F646F, "ApplicationCorvaneTodoList", "Component2", "Component2"},
      {6, 0x6D656D6F, "ApplicationCorvaneMemoPad", "Component3", "Component3"},
      {7, 0x6D61696C, "ApplicationCorvaneEmail", "Application1", "ApplicationMail"},
      {9, 0x65787073, "ApplicationCorvaneExpense", "Application0", "ApplicationExpense"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(CreatorForApplication(r.code), r.creator);
    std::string name;
    EXPECT_EQ(ConduitKeyName(r.code, false, 3, name), 0);
    EXPECT_EQ(name, r.product);
    EXPECT_EQ(ConduitKeyName(r.code, true, 3, name), 0);
    EXPECT_EQ(name, r.v3);
    EXPECT_EQ(ConduitKeyName(r.code, true, 4, name), 0);
    EXPECT_EQ(name, r.other);
  }
  std::string name;
  // Code 5 is none of the six application codes: key name result 3 and creator 0.
  EXPECT_EQ(ConduitKeyName(5, false, 3, name), 3);
  EXPECT_EQ(CreatorForApplication(5), 0u);
}

TEST_F(HotSyncRegistry, InstallWritesTheProductKeyInOrder) {
  // An empty conduit folder or an empty GUID gives 3; a valid folder and GUID with unknown code 5
  // gives 1.
  EXPECT_EQ(InstallProductConduit(7, "", "{G}", "u", true), 3);
  EXPECT_EQ(InstallProductConduit(7, "/c", "", "u", true), 3);
  EXPECT_EQ(InstallProductConduit(5, "/c", "{G}", "u", true), 1);
  // file0 false writes File0 as "0"; the export lists values in write order, so the comparison
  // checks the order too, and shows a separator added between "/opt/conduits" and "CondMail.dll".
  ASSERT_EQ(InstallProductConduit(7, "/opt/conduits", "{0D7F}", "Pat", false), 0);
  EXPECT_EQ(exported(std::string(kPilotDesktopFull) + "\\ApplicationCorvaneEmail"),
            "NIMBO REGISTRY 1\n"
            "[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\ApplicationCorvaneEmail]\n"
            "\"Conduit\"=\"/opt/conduits/CondMail.dll\"\n"
            "\"Creator\"=dword:6d61696c\n"
            "\"Directory\"=\"Mail\"\n"
            "\"File0\"=\"0\"\n"
            "\"Integrate\"=dword:00000000\n"
            "\"Module\"=\"CondMail.dll\"\n"
            "\"Remote0\"=\"MailDB\"\n"
            "\"UserName\"=\"Pat\"\n"
            "\"GUID\"=\"{0D7F}\"\n");
}

TEST_F(HotSyncRegistry, RestoreFollowsTheHotSyncVersion) {
  struct Row {
    uint16_t major;
    const char* addressConduit;
    const char* memoConduit;
  } rows[] = {{3, "addcn30.dll", "memcn30.dll"}, {4, "addcn20.dll", "memcn20.dll"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.major);
    import("[-HKEY_CURRENT_USER\\Software\\U.S. Robotics]\n");
    installHotSync(r.major, 0);
    ASSERT_EQ(RestoreStandardConduit(3), 0);
    ASSERT_EQ(RestoreStandardConduit(6), 0);
    auto address = platform::reg::Key::open(Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\Component1");
    ASSERT_TRUE(address);
    EXPECT_EQ(*address->getString("Conduit"), r.addressConduit);
    auto memo = platform::reg::Key::open(Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\Component3");
    ASSERT_TRUE(memo);
    EXPECT_EQ(*memo->getString("Conduit"), r.memoConduit);
  }
  // Mail: the key whose Conduit is the vendor's, else the first free Application<n>.
  import("[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\Application0]\n\"Conduit\"=\"other.dll\"\n"
         "[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\Application2]\n\"Conduit\"=\"MAIL20.DLL\"\n");
  // Application2's "MAIL20.DLL" is taken as the vendor's conduit despite the case, so mail reuses
  // it instead of free Application1, and the value is rewritten as "Mail20.dll".
  ASSERT_EQ(RestoreStandardConduit(7), 0);
  auto mail = platform::reg::Key::open(Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\Application2");
  ASSERT_TRUE(mail);
  EXPECT_EQ(*mail->getString("Conduit"), "Mail20.dll");
  EXPECT_EQ(*mail->getString("Name"), "Mail");
  // Application0 holds other.dll and Application2 is mail's now, so expense gets Application1, the
  // first free number.
  ASSERT_EQ(RestoreStandardConduit(9), 0);
  auto expense = platform::reg::Key::open(Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\Application1");
  ASSERT_TRUE(expense) << "the first free number";
  EXPECT_EQ(*expense->getString("Arguments"), "/u \"%USERNAME%\"");
  EXPECT_EQ(*expense->getDword("Priority"), 2u);
}

TEST_F(HotSyncRegistry, DisableOtherConduitsSkipsProductKeysAndDisabledEntries) {
  import("[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\Application0]\n\"Creator\"=dword:6d61696c\n"
         "[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\ApplicationCorvaneEmail]\n\"Creator\"=dword:6d61696c\n"
         "[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\Application7]\n\"Creator\"=dword:00000000\n"
         "[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\Application8]\n\"Creator\"=dword:65787073\n"
         "[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\Component0]\n\"Creator\"=dword:6d61696c\n");
  const uint32_t mailOnly[] = {0x6D61696C};
  EXPECT_EQ(DisableOtherConduits(mailOnly, 1), 1);
  EXPECT_EQ(DisableOtherConduits(mailOnly, 1), 0) << "nothing left to disable";
  auto creator = [](const char* key) {
    auto k = platform::reg::Key::open(Root::CurrentUser, std::string("Software\\U.S. Robotics\\Pilot Desktop\\") + key);
    // 99 stands for a missing key or Creator value, so it cannot be mistaken for a real 0.
    return k ? k->getDword("Creator").valueOr(99) : 99;
  };
  EXPECT_EQ(creator("Application0"), 0u);
  EXPECT_EQ(creator("ApplicationCorvaneEmail"), 0x6D61696Cu);
  EXPECT_EQ(creator("Application8"), 0x65787073u);
  EXPECT_EQ(creator("Component0"), 0x6D61696Cu) << "only Application keys";
  // DisableConduitEntry needs a Module value and never creates the key.
  EXPECT_EQ(DisableConduitEntry(0, true), 0);
  EXPECT_FALSE(platform::reg::Key::open(Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\Component0")
                   ->getDword("Creator")
                   .code() != 0);
  // Component2 does not exist; the result is 0 and the key must still be absent afterwards.
  EXPECT_EQ(DisableConduitEntry(4, true), 0);
  EXPECT_FALSE(platform::reg::Key::open(Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\Component2"));
}

// A fresh registry with HotSync Manager 3.x and its vendor conduits: installing the product, disabling the
// vendor's conduits and restoring them leaves the vendor's keys exactly as they were.
TEST_F(HotSyncRegistry, InstallDisableRestoreRoundTripKeepsTheVendorKeys) {
  // Major 3 makes the vendor keys Component0-3, Application1 for mail and Application0 for
  // expense, which the seed below fills.
  installHotSync(3, 0);
  const std::string pd = "[HKEY_CURRENT_USER\\Software\\U.S. Robotics\\Pilot Desktop\\";
  import(pd + "HotSync Manager]\n\"Notifier1\"=\"/x/Other.dll\"\n" +
         pd + "Component0]\n\"Conduit\"=\"datcn20.dll\"\n\"Creator\"=dword:64617465\n\"Directory\"=\"datebook\"\n"
              "\"File0\"=\"datebook.dat\"\n\"Module\"=\"date20.dll\"\n\"Remote0\"=\"DatebookDB\"\n"
              "\"Info\"=\"kept as it is\"\n" +
         pd + "Component1]\n\"Creator\"=dword:61646472\n\"Conduit\"=\"addcn30.dll\"\n\"Directory\"=\"address\"\n"
              "\"File0\"=\"address.dat\"\n\"Module\"=\"addr20.dll\"\n\"Remote0\"=\"AddressDB\"\n" +
         pd + "Component2]\n\"Conduit\"=\"todcn20.dll\"\n\"Creator\"=dword:746f646f\n\"Directory\"=\"todo\"\n"
              "\"File0\"=\"todo.dat\"\n\"Module\"=\"todo20.dll\"\n\"Remote0\"=\"ToDoDB\"\n" +
         pd + "Component3]\n\"Conduit\"=\"memcn30.dll\"\n\"Creator\"=dword:6d656d6f\n\"Directory\"=\"memopad\"\n"
              "\"File0\"=\"memopad.dat\"\n\"Module\"=\"memo20.dll\"\n\"Remote0\"=\"MemoDB\"\n" +
         pd + "Application0]\n\"Conduit\"=\"expcn20.dll\"\n\"Creator\"=dword:65787073\n\"Directory\"=\"expense\"\n"
              "\"File0\"=\"expense.db\"\n\"Module\"=\"Expreprt.exe\"\n\"Remote0\"=\"ExpenseDB\"\n"
              "\"Integrate\"=dword:00000001\n\"Priority\"=dword:00000002\n\"Name\"=\"Expense\"\n"
              "\"Arguments\"=\"/u \\\"%USERNAME%\\\"\"\n" +
         pd + "Application1]\n\"Conduit\"=\"Mail20.dll\"\n\"Creator\"=dword:6d61696c\n\"Directory\"=\"Mail\"\n"
              "\"File0\"=\"Mail.dat\"\n\"Module\"=\"foo\"\n\"Remote0\"=\"MailDB\"\n\"Integrate\"=dword:00000000\n"
              "\"Priority\"=dword:00000001\n\"Name\"=\"Mail\"\n");
  // Taken through regtool before any change; the export after the round trip must match it byte
  // for byte.
  const std::string before = regtoolExport(kPilotDesktopFull, root() + "/before.reg");
  ASSERT_NE(before.find("Component3"), std::string::npos) << before;

  const int32_t codes[] = {0, 3, 4, 6, 7, 9};
  ASSERT_EQ(RegisterSyncNotifier("/opt/nimbo/bin"), 0);
  for (int32_t code : codes) ASSERT_EQ(InstallProductConduit(code, "/opt/nimbo/bin", "{GUID}", "Pat", true), 0);
  // Each vendor Component key was seeded with a Module value, so each is disabled and answers 1.
  for (int32_t code : {0, 3, 4, 6}) EXPECT_EQ(DisableConduitEntry(code, true), 1) << code;
  const uint32_t creators[] = {0x6D61696C, 0x65787073};
  // Mail and expense are disabled through their creators in Application1 and Application0; the
  // product's ApplicationCorvane keys with the same creators are skipped.
  EXPECT_EQ(DisableOtherConduits(creators, 2), 1);
  for (const char* vendor : {"Component0", "Component1", "Component2", "Component3", "Application0", "Application1"}) {
    auto k = platform::reg::Key::open(Root::CurrentUser, std::string("Software\\U.S. Robotics\\Pilot Desktop\\") + vendor);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k->getDword("Creator"), 0u) << vendor;
  }

  for (int32_t code : codes) ASSERT_EQ(RestoreStandardConduit(code), 0) << code;
  EXPECT_EQ(UnregisterSyncNotifier(), 2);
  auto desktop = platform::reg::Key::open(Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop");
  ASSERT_TRUE(desktop);
  // The product's key names do not depend on the version, so deleting these six leaves only what
  // the seed wrote for the comparison.
  for (int32_t code : codes) {
    std::string product;
    ASSERT_EQ(ConduitKeyName(code, false, 3, product), 0);
    ASSERT_TRUE(desktop->deleteTree(product));
  }
  EXPECT_EQ(regtoolExport(kPilotDesktopFull, root() + "/after.reg"), before);
}

}  // namespace
}  // namespace cvutil
