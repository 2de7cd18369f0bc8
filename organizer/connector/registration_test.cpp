// File: organizer/connector/registration_test.cpp
// cvxverdel5's self-registration into a fresh registry (by comreg, in another process): the script's keys, the
// product "STANDALONE", exactly the categories of products 0, 1 and 2, VerdelApi registered with it once the
// Organizer library is installed, the engine's discovery of the connector by its products (reading the table
// from the module, since the manager has no table provider), and removal of both.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/registration.h"
#include "engine/store.h"
#include "organizer/connector/ids.h"
#include "outside/orgapi32/fixture.h"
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

const std::string kClassKey = "CLSID\\" + com::toString(organizer::connector::kManagerClsid);
const std::string kApiKey = "CLSID\\{20A127C8-D73F-11D2-BBAB-00105A0D3A46}";

std::vector<std::string> subkeysOf(const std::string& path) {
  std::vector<std::string> out = testing::classesSubkeys(path);
  for (std::string& name : out) name = platform::text::toUpperAscii(name);
  std::sort(out.begin(), out.end());
  return out;
}

class OrganizerRegistration : public PlatformHomeTest {};

TEST_F(OrganizerRegistration, WritesTheScriptTheProductsAndVerdelApiAndIsDiscovered) {
  ASSERT_TRUE(outside::orgapi32::install(platform::Home::current(), NIMBO_STANDIN_DIR).ok());
  auto run = runTool("comreg cvxverdel5.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  struct Row {
    std::string path, value, expected;
  };
  const std::vector<Row> rows = {
      {"VerdelIConnectorManager.VerdelIConnectorManager.1\\CLSID", "", "{61073911-D725-11D2-BBAB-00105A0D3A46}"},
      {"VerdelIConnectorManager.VerdelIConnectorManager\\CurVer", "",
       "VerdelIConnectorManager.VerdelIConnectorManager.1"},
      {kClassKey, "", "VerdelIConnectorManager Class"},
      {kClassKey + "\\InprocServer32", "", bin() + "/cvxverdel5.dll"},
      {kClassKey + "\\InprocServer32", "ThreadingModel", "both"},
      {kClassKey + "\\Settings", "FilName", "cvxverdel5.dll"},
      {kClassKey + "\\Settings", "ConnectorName", "Lotus Organizer 5.0 Connector"},
      {kClassKey + "\\Settings", "InstallPath", bin()},
      {kClassKey + "\\Implemented Help Systems\\{994F5112-3F91-11D2-AE6F-00104B220B5A}\\HelpFile", "",
       bin() + "/lorg50_wce.cnt"},
      {kApiKey + "\\InprocServer32", "", bin() + "/VerdelApi.DLL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + row.value);
    const std::string got = testing::classesValue(row.path, row.value);
    EXPECT_TRUE(platform::text::equalNoCase(got, row.expected)) << got << " != " << row.expected;
  }
  EXPECT_EQ(subkeysOf(kClassKey + "\\Implemented Products"), (std::vector<std::string>{"STANDALONE"}));
  EXPECT_EQ(subkeysOf(kClassKey + "\\Implemented Categories"),
            (std::vector<std::string>{"{994F5110-3F91-11D2-AE6F-00104B220B5A}",
                                      "{994F5111-3F91-11D2-AE6F-00104B220B5A}",
                                      "{994F5112-3F91-11D2-AE6F-00104B220B5A}"}));

  // The engine finds the connector by product 0 and reads its seven sections from the module's resources.
  auto store = cvengine::Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto hub = std::make_shared<cvengine::ServiceHub>(&store->storage(), cvengine::storageScope(0, 'A', "default"));
  connectors::ProductSet products;
  ASSERT_TRUE(products.add(0).ok());
  auto found = cvengine::discover(*store, products, hub);
  ASSERT_TRUE(found.ok()) << found.error().text();
  auto it = std::find_if(found->registered.begin(), found->registered.end(),
                         [](const cvengine::Registration& r) { return r.name == "Lotus Organizer 5.0"; });
  ASSERT_NE(it, found->registered.end());
  EXPECT_EQ(it->sections, 7u);

  run = runTool("comreg -u cvxverdel5.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_FALSE(reg::Key::open(reg::Root::ClassesRoot, kClassKey).ok());
  EXPECT_FALSE(reg::Key::open(reg::Root::ClassesRoot, kApiKey + "\\InprocServer32").ok())
      << "VerdelApi goes with the connector";
}

// Without the Organizer library VerdelApi cannot be registered, which does not fail the connector's own
// registration: its Initialize registers VerdelApi once the library is there.
TEST_F(OrganizerRegistration, RegistersWithoutTheOrganizerLibrary) {
  auto run = runTool("comreg cvxverdel5.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(reg::Key::open(reg::Root::ClassesRoot, kClassKey).ok());
  EXPECT_FALSE(reg::Key::open(reg::Root::ClassesRoot, kApiKey + "\\InprocServer32").ok());
}

}  // namespace
