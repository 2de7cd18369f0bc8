// NimboXlator's self-registration into a fresh registry (by comreg, in another process), creation by CLSID
// and ProgID, the version rule, DllInstall's products, unregistration, and the data steps (product
// categories, help contents fix).
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/common/interfaces.h"
#include "connectors/online/online_ids.h"
#include "connectors/online/registration.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "testing/home.h"
#include "testing/registry_view.h"

namespace com = platform::com;
namespace reg = platform::reg;
using testing::PlatformHomeTest;
using testing::runTool;
using testing::ToolRun;

namespace {

// The class key under the classes root, built from the manager's CLSID as text; every class-level
// check below hangs off it.
const std::string kClassKey = "CLSID\\" + com::toString(online::kManagerClsid);

// Opening alone decides existence, so a check never creates a key.
bool keyExists(const std::string& path) { return reg::Key::open(reg::Root::ClassesRoot, path).ok(); }

// The InprocServer32 value expected when this module's own registration wins.
std::string modulePath() { return PlatformHomeTest::bin() + "/NimboXlator.dll"; }

// A file carrying only a version block, as a registered module of another version would.
std::string versionedFile(const std::string& name, const std::string& version) {
  // Compiles a resource holding only a version block into a file named name under the test root.
  // The version rule reads this file's version when it decides whether to keep an existing
  // registration.
  std::string bundle = "VERSION FILE " + version + " PRODUCT " + version + "\n  VALUE \"040904B0\" \"x\" \"y\"\nEND\n";
  EXPECT_TRUE(platform::fs::writeFile(PlatformHomeTest::root() + "/" + name + ".res", bundle).ok());
  std::string path = PlatformHomeTest::root() + "/" + name;
  ToolRun run = runTool("rescomp -o " + path + " " + PlatformHomeTest::root() + "/" + name + ".res");
  EXPECT_EQ(run.status, 0) << run.out;
  return path;
}

// Points the class's InprocServer32 default value at path, as if another file had registered the
// class.
void registerFrom(const std::string& path) {
  auto key = reg::Key::create(reg::Root::ClassesRoot, kClassKey + "\\InprocServer32");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->setString("", path).ok());
}

}  // namespace

// Registers through comreg in another process, then reads each value back from the registry.
TEST(OnlineRegistration, WritesTheClassProgIdsCategoryAndHelpSystem) {
  // A help contents file whose base names another folder.
  std::string contents = PlatformHomeTest::bin() + "/NimboConnector_gen.cnt";
  // Written before registration so that the help contents fix rewrites it. Both ":Base" lines,
  // whatever folder they name, must end up naming the bin folder's help file, and the other lines
  // must survive with their CRLF endings.
  ASSERT_TRUE(platform::fs::writeFile(contents, ":Base C:\\Old\\NimboConnector_gen.hlp\r\n1 Contents\r\n"
                                                ":Base other.hlp\r\n2 Topic=t@x\r\n").ok());

  ToolRun run = runTool("comreg NimboXlator.dll");
  ASSERT_EQ(run.status, 0) << run.out;

  struct Row {
    std::string name;
    std::string path;
    std::string value;
    std::string expected;
  };
  const std::string help = kClassKey + "\\Implemented Help Systems\\{994F5110-3F91-11D2-AE6F-00104B220B5A}";
  const std::vector<Row> rows = {
      {"versioned ProgID", "NimboConnectorManager.NimboConnectorManager.1", "", "NimboConnectorManager Class"},
      {"its CLSID", "NimboConnectorManager.NimboConnectorManager.1\\CLSID", "",
       "{62C4A91B-E6FF-4F83-8C22-16E220B1ACFF}"},
      {"independent ProgID", "NimboConnectorManager.NimboConnectorManager", "", "NimboConnectorManager Class"},
      {"CurVer", "NimboConnectorManager.NimboConnectorManager\\CurVer", "",
       "NimboConnectorManager.NimboConnectorManager.1"},
      {"class", kClassKey, "", "NimboConnectorManager Class"},
      {"OkToUnInstall", kClassKey, "OkToUnInstall", "0"},
      {"ProgID", kClassKey + "\\ProgID", "", "NimboConnectorManager.NimboConnectorManager.1"},
      {"VersionIndependentProgID", kClassKey + "\\VersionIndependentProgID", "",
       "NimboConnectorManager.NimboConnectorManager"},
      {"InprocServer32", kClassKey + "\\InprocServer32", "", modulePath()},
      {"ThreadingModel", kClassKey + "\\InprocServer32", "ThreadingModel", "Both"},
      {"TypeLib", kClassKey + "\\TypeLib", "", "{2FF7B481-914D-4cbc-B681-38237940F203}"},
      {"type library", "TypeLib\\{2FF7B481-914D-4CBC-B681-38237940F203}\\1.0\\0\\linux64", "", modulePath()},
      {"HelpFile", help + "\\HelpFile", "", PlatformHomeTest::bin() + "/NimboConnector_gen.cnt"},
      {"HelpString", help + "\\HelpString", "", "Nimbo Corvane 1.0 Connector Help"},
  };
  // Each row reads one named value (empty: the default) and compares it ignoring case, so GUID
  // text matches whether it is written in upper or lower case.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = testing::classesValue(row.path, row.value);
    EXPECT_TRUE(platform::text::equalNoCase(got, row.expected)) << got << " != " << row.expected;
  }
  // Only category 201 is enabled: first field 0x994F5110 + 201.
  EXPECT_TRUE(keyExists(kClassKey + "\\Implemented Categories\\{994F51D9-3F91-11D2-AE6F-00104B220B5A}"));
  // Category 0 is not enabled, so the base GUID with no offset must be absent.
  EXPECT_FALSE(keyExists(kClassKey + "\\Implemented Categories\\{994F5110-3F91-11D2-AE6F-00104B220B5A}"));

  // The rewritten contents file is read back, capped at 1 MiB.
  auto fixed = platform::fs::readFile(contents, 1 << 20);
  ASSERT_TRUE(fixed.ok());
  const std::string base = ":Base " + PlatformHomeTest::bin() + "/NimboConnector_gen.hlp\r\n";
  EXPECT_EQ(*fixed, base + "1 Contents\r\n" + base + "2 Topic=t@x\r\n");
}

TEST(OnlineRegistration, TheEngineCreatesTheManagerByClsidAndProgId) {
  ToolRun run = runTool("comreg NimboXlator.dll");
  ASSERT_EQ(run.status, 0) << run.out;

  // Both the versioned and the version-independent ProgID must resolve to the manager's CLSID.
  for (std::string_view progId : {online::kProgId, online::kIndependentProgId}) {
    SCOPED_TRACE(std::string(progId));
    CLSID clsid{};
    ASSERT_EQ(com::clsidFromProgId(progId, &clsid), S_OK);
    EXPECT_EQ(clsid, online::kManagerClsid);
  }
  auto manager = com::create<IConnectorManager2>(online::kManagerClsid);
  ASSERT_TRUE(manager.ok()) << manager.error().text();

  // The table provider hands out the online table from NimboXlatorRes.dll.
  ITableProvider* provider = nullptr;
  // The provider's reported table size of 5793 is checked. A second request must return the same
  // pointer, so both references are released.
  ASSERT_EQ((*manager)->GetTableProvider(&ITableProvider::kIid, 0, 0, &provider), S_OK);
  ASSERT_NE(provider, nullptr);
  int32_t size = 0;
  EXPECT_EQ(provider->GetTableSize(&size), S_OK);
  EXPECT_EQ(size, 5793);
  ITableProvider* again = nullptr;
  ASSERT_EQ((*manager)->GetTableProvider(&ITableProvider::kIid, 0, 0, &again), S_OK);
  EXPECT_EQ(again, provider);
  again->Release();
  provider->Release();

  IConnectorOptions* options = nullptr;
  ASSERT_EQ((*manager)->GetConnectorOptions(&IConnectorOptions::kIid, 0, 0, &options), S_OK);
  ASSERT_NE(options, nullptr);
  // Its handheld methods are not offered.
  void* options2 = reinterpret_cast<void*>(1);
  EXPECT_EQ(options->QueryInterface(IConnectorOptions2::kIid, &options2), E_NOINTERFACE);
  EXPECT_EQ(options2, nullptr);
  options->Release();

  // Same preset: S_OK with a null result is how the manager says it offers no query folders.
  IQueryFolders* folders = reinterpret_cast<IQueryFolders*>(1);
  EXPECT_EQ((*manager)->GetQueryFolders(&IQueryFolders::kIid, 0, 0, &folders), S_OK);
  EXPECT_EQ(folders, nullptr);
}

TEST(OnlineRegistration, ANewerRegisteredFileKeepsItsRegistration) {
  struct Case {
    const char* name;
    const char* version;
    bool kept;
  };
  // The version rule: only a registered file with a newer version keeps its registration. The case
  // labelled same and the older one are replaced by this module's path.
  for (const Case& c : {Case{"newer", "2,0,0,0", true}, Case{"same", "1,0,0,1", false},
                        Case{"older", "1,0,0,0", false}}) {
    SCOPED_TRACE(c.name);
    std::string other = versionedFile(std::string(c.name) + ".dll", c.version);
    registerFrom(other);
    ToolRun run = runTool("comreg NimboXlator.dll");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(testing::classesValue(kClassKey + "\\InprocServer32"), c.kept ? other : modulePath());
  }
  // A registration naming a file that is gone is replaced.
  registerFrom(PlatformHomeTest::root() + "/Gone.dll");
  ASSERT_EQ(runTool("comreg NimboXlator.dll").status, 0);
  EXPECT_EQ(testing::classesValue(kClassKey + "\\InprocServer32"), modulePath());
}

TEST(OnlineRegistration, ProductsComeAndGoAndUnregistrationRemovesTheClass) {
  ASSERT_EQ(runTool("comreg NimboXlator.dll").status, 0);
  // -n -i: installs a product by name without self-registration; it shows up under Implemented
  // Products.
  ToolRun install = runTool("comreg -n -i:NimboDesk NimboXlator.dll");
  ASSERT_EQ(install.status, 0) << install.out;
  EXPECT_TRUE(keyExists(kClassKey + "\\Implemented Products\\NimboDesk"));

  // Registering again keeps the installed products.
  ASSERT_EQ(runTool("comreg NimboXlator.dll").status, 0);
  EXPECT_TRUE(keyExists(kClassKey + "\\Implemented Products\\NimboDesk"));

  // An empty product changes nothing.
  ToolRun empty = runTool("comreg -n -i: NimboXlator.dll");
  ASSERT_EQ(empty.status, 0) << empty.out;
  EXPECT_TRUE(keyExists(kClassKey + "\\Implemented Products\\NimboDesk"));

  // Removing a product that was never installed is no failure.
  EXPECT_EQ(runTool("comreg -u -n -i:Other NimboXlator.dll").status, 0);
  ToolRun remove = runTool("comreg -u -n -i:NimboDesk NimboXlator.dll");
  ASSERT_EQ(remove.status, 0) << remove.out;
  EXPECT_FALSE(keyExists(kClassKey + "\\Implemented Products\\NimboDesk"));

  // Full unregistration removes the class key and both ProgIDs but must leave the shared CLSID
  // root.
  ToolRun unreg = runTool("comreg -u NimboXlator.dll");
  ASSERT_EQ(unreg.status, 0) << unreg.out;
  EXPECT_FALSE(keyExists(kClassKey));
  EXPECT_FALSE(keyExists("NimboConnectorManager.NimboConnectorManager.1"));
  EXPECT_FALSE(keyExists("NimboConnectorManager.NimboConnectorManager"));
  EXPECT_TRUE(keyExists("CLSID"));
}

// When InprocServer32 names another file, unregistering this module leaves that registration,
// including its ProgIDs, untouched.
TEST(OnlineRegistration, UnregistrationLeavesAClassRegisteredFromAnotherFile) {
  ASSERT_EQ(runTool("comreg NimboXlator.dll").status, 0);
  std::string other = versionedFile("Elsewhere.dll", "3,0,0,0");
  registerFrom(other);
  ASSERT_EQ(runTool("comreg -u NimboXlator.dll").status, 0);
  EXPECT_EQ(testing::classesValue(kClassKey + "\\InprocServer32"), other);
  EXPECT_TRUE(keyExists("NimboConnectorManager.NimboConnectorManager.1"));
}

// Without the resource library the registration still succeeds and the class is registered, but no
// category key is written.
TEST(OnlineRegistration, WithoutTheResourceLibraryNoCategoryIsRegistered) {
  ASSERT_EQ(std::remove((PlatformHomeTest::bin() + "/NimboXlatorRes.dll").c_str()), 0);
  ToolRun run = runTool("comreg NimboXlator.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(testing::classesValue(kClassKey + "\\InprocServer32"), modulePath());
  EXPECT_FALSE(keyExists(kClassKey + "\\Implemented Categories\\{994F51D9-3F91-11D2-AE6F-00104B220B5A}"));
}

TEST(OnlineRegistrationSteps, CategoriesAreReadByTheCountAndNeverPastTheTable) {
  // Builds words little-endian, the byte order categoriesOf reads.
  auto table = [](std::vector<uint32_t> words) {
    std::string bytes;
    for (uint32_t w : words) {
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((w >> (8 * b)) & 0xFF));
    }
    return bytes;
  };
  struct Case {
    const char* name;
    std::string table;
    std::vector<uint32_t> firstFields;  // empty with bad = true: refused
    bool bad = false;
  };
  // Traces: mask 0x200 at index 6 is bit 9, so 32*6+9 = 201, giving 0x994F5110 + 201 = 0x994F51D9.
  // Mask 0x80000001 gives bits 0 and 31, and the second mask's bit 0 is category 32, giving
  // 0x994F5130. Mask 4 is bit 2.
  const std::vector<Case> cases = {
      {"the connector's own: count 8, category 201", table({8, 0, 0, 0, 0, 0, 0, 0x200, 0}), {0x994F51D9}},
      {"bits of two masks", table({2, 0x80000001, 0x1}), {0x994F5110, 0x994F512F, 0x994F5130}},
      {"no mask", table({0}), {}},
      {"count beyond the masks", table({3, 1, 1}), {}, true},
      {"no count", std::string("\x01\x00", 2), {}, true},
      {"extra bytes after the masks are ignored", table({1, 4}) + "xyz", {0x994F5112}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = online::categoriesOf(c.table);
    if (c.bad) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code, platform::errc::kBadFormat);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<uint32_t> firsts;
    // Only Data1 carries the category offset; Data2 must stay that of kHelpSystemId.
    for (const CATID& id : *got) {
      firsts.push_back(id.Data1);
      EXPECT_EQ(id.Data2, 0x3F91);
    }
    EXPECT_EQ(firsts, c.firstFields);
  }
}

// A final line without '\n' gets no ending added. A line with a space before ":Base" is not
// matched. Empty contents give an empty result.
TEST(OnlineRegistrationSteps, HelpContentsFixKeepsOtherLinesAndLineEnds) {
  EXPECT_EQ(online::fixHelpContents(":Base a\n:Title T\n:Base b", "/x/h.hlp"),
            ":Base /x/h.hlp\n:Title T\n:Base /x/h.hlp");
  EXPECT_EQ(online::fixHelpContents(" :Base kept\r\n", "/x/h.hlp"), " :Base kept\r\n");
  EXPECT_EQ(online::fixHelpContents("", "/x/h.hlp"), "");
}
