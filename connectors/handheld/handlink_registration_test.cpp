// HandLink's self-registration into a fresh registry (by comreg, in another process): the script's keys, the
// product "STANDALONE", exactly the categories of products 0 and 7 that HandLinkres enables, the engine's
// discovery of the connector by those products, and removal.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/common/codes.h"
#include "connectors/handheld/handlink_manager.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "testing/home.h"
#include "testing/registry_view.h"

namespace com = platform::com;
namespace reg = platform::reg;
using testing::PlatformHomeTest;
using testing::runTool;

namespace {

const std::string kClassKey = "CLSID\\" + com::toString(handheld::kHandLinkClsid);

// Sub-key names upper-cased and sorted: the registration writes them in either letter case and any order.
std::vector<std::string> subkeysOf(const std::string& path) {
  // Reads the sub-key names under the given path of the classes root, so callers can compare them
  // against a fixed sorted list.
  std::vector<std::string> out = testing::classesSubkeys(path);
  for (std::string& name : out) name = platform::text::toUpperAscii(name);
  std::sort(out.begin(), out.end());
  return out;
}

class HandLinkRegistration : public PlatformHomeTest {};

TEST_F(HandLinkRegistration, WritesTheScriptStandaloneAndOnlyTheCategoriesOfProductsZeroAndSeven) {
  // Registration runs in a separate comreg process, so this test checks only what reaches the
  // registry, and a nonzero exit stops the test before any keys are read.
  auto run = runTool("comreg HandLink.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  // The InprocServer32 default value and InstallPath are expected to point at the test's own
  // binary folder, not at a fixed install location.
  const std::string module = PlatformHomeTest::bin() + "/HandLink.dll";
  struct Row {
    std::string path, value, expected;
  };
  // Each row names a key path under the classes root, a value name (empty for the key's default
  // value) and the text that value must hold.
  const std::vector<Row> rows = {
      {"HandLinkManager.HandLinkManager.1", "", "HandLinkManager Class"},
      {"HandLinkManager.HandLinkManager.1\\CLSID", "", "{7EBB4A80-E772-11D2-9068-00104B94F2FF}"},
      {"HandLinkManager.HandLinkManager\\CurVer", "", "HandLinkManager.HandLinkManager.1"},
      {kClassKey, "", "HandLinkManager Class"},
      {kClassKey + "\\ProgID", "", "HandLinkManager.HandLinkManager.1"},
      {kClassKey + "\\VersionIndependentProgID", "", "HandLinkManager.HandLinkManager"},
      {kClassKey + "\\InprocServer32", "", module},
      {kClassKey + "\\InprocServer32", "ThreadingModel", "both"},
      {kClassKey + "\\Settings", "FilName", "HandLink.dll"},
      {kClassKey + "\\Settings", "ConnectorName", "Nimbo Handheld Connector"},
      {kClassKey + "\\Settings", "Version", "3.0.0.1"},
      {kClassKey + "\\Settings", "InstallPath", PlatformHomeTest::bin()},
      {kClassKey + "\\Enable PalmDesktop\\Mail\\UseRedirector", "", "0"},
      {kClassKey + "\\Enable PalmDesktop\\Expense\\UseRedirector", "", "0"},
      {kClassKey + "\\Implemented Help Systems\\{994F5111-3F91-11D2-AE6F-00104B220B5A}\\HelpString", "",
       "Nimbo Handheld Connector for PalmPilot"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + row.value);
    const std::string got = testing::classesValue(row.path, row.value);
    // The comparison ignores letter case, so a CLSID or threading model written in lower case
    // still matches.
    EXPECT_TRUE(platform::text::equalNoCase(got, row.expected)) << got << " != " << row.expected;
  }
  // Exactly one product key is allowed, so a leftover or extra product makes the vectors differ.
  EXPECT_EQ(subkeysOf(kClassKey + "\\Implemented Products"), (std::vector<std::string>{"STANDALONE"}));
  // The list must match exactly: a category from any product other than 0 and 7 would add an entry
  // and fail.
  EXPECT_EQ(subkeysOf(kClassKey + "\\Implemented Categories"),
            (std::vector<std::string>{"{994F5110-3F91-11D2-AE6F-00104B220B5A}",
                                      "{994F5117-3F91-11D2-AE6F-00104B220B5A}"}));

  // The engine finds the connector by product 7 and registers its six sections under its system name.
  auto store = cvengine::Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto hub = std::make_shared<cvengine::ServiceHub>(&store->storage(), cvengine::storageScope(0, 'B', "default"));
  connectors::ProductSet products;
  // The product set holds only 7, so discovery here must find the connector through that product
  // alone.
  ASSERT_TRUE(products.add(7).ok());
  auto found = cvengine::discover(*store, products, hub);
  ASSERT_TRUE(found.ok()) << found.error().text();
  // The connector is picked out by its registered name, since discovery may register other
  // connectors too.
  auto it = std::find_if(found->registered.begin(), found->registered.end(),
                         [](const cvengine::Registration& r) { return r.name == "PalmPilot Organizer"; });
  ASSERT_NE(it, found->registered.end());
  EXPECT_EQ(it->sections, 6u);
  auto table = store->systemTable(it->systemId);
  ASSERT_TRUE(table.ok());
  // Each of the six section types must have a list in the connector's system table, matching the
  // count of six checked above.
  for (int32_t type : {0, 3, 4, 6, 7, 9}) EXPECT_NE(table->listOfType(type), nullptr) << type;

  run = runTool("comreg -u HandLink.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  // After unregistering, the class key itself can no longer be opened, not merely its values.
  EXPECT_FALSE(reg::Key::open(reg::Root::ClassesRoot, kClassKey).ok());
}

}  // namespace
