// OexLink5's self-registration into a fresh registry (by comreg, in another process): the class, ProgIDs and
// type library, exactly the product categories 1 and 7 of its table, creation by ProgID, the manager's parts,
// and unregistration.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/addressbook/codes.h"
#include "connectors/common/field_table.h"
#include "connectors/common/interfaces.h"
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

const std::string kClassKey = "CLSID\\" + com::toString(addressbook::kManagerClsid);

bool keyExists(const std::string& path) { return reg::Key::open(reg::Root::ClassesRoot, path).ok(); }

}  // namespace

TEST(AddressBookRegistration, WritesTheClassProgIdsAndOnlyTheCategoriesOfProductsOneAndSeven) {
  // Registration runs in a separate comreg process, so this test sees only what that process wrote
  // to the registry. A nonzero status stops the test and prints the tool's output.
  ToolRun run = runTool("comreg OexLink5.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string module = PlatformHomeTest::bin() + "/OexLink5.dll";
  struct Row {
    std::string path, value, expected;
  };
  // Each row gives a key path, a value name (empty means the key's default value) and the text
  // expected there. The comparison ignores case, so GUID letters may be written in either case.
  const std::vector<Row> rows = {
      {"OE5ConnectorManager.OE5ConnectorManager.1", "", "Outlook Express 5 ConnectorManager Class"},
      {"OE5ConnectorManager.OE5ConnectorManager.1\\CLSID", "", "{857E52F1-24C4-11D3-ADAD-006008DF9B81}"},
      {"OE5ConnectorManager.OE5ConnectorManager\\CurVer", "", "OE5ConnectorManager.OE5ConnectorManager.1"},
      {kClassKey, "", "Outlook Express 5 ConnectorManager Class"},
      {kClassKey, "OkToUnInstall", "0"},
      {kClassKey + "\\ProgID", "", "OE5ConnectorManager.OE5ConnectorManager.1"},
      {kClassKey + "\\VersionIndependentProgID", "", "OE5ConnectorManager.OE5ConnectorManager"},
      {kClassKey + "\\InprocServer32", "", module},
      {kClassKey + "\\InprocServer32", "ThreadingModel", "Both"},
      {kClassKey + "\\TypeLib", "", "{9BE6B982-EFFA-11D1-86D3-00104B265ED5}"},
  };
  for (const Row& row : rows) {
    // Tags each failure with the row's path and value name, so a mismatch names the row it came
    // from.
    SCOPED_TRACE(row.path + " " + row.value);
    std::string got = testing::classesValue(row.path, row.value);
    EXPECT_TRUE(platform::text::equalNoCase(got, row.expected)) << got << " != " << row.expected;
  }
  // Subkey names are upper-cased and sorted before the comparison, so the check does not depend on
  // the order or case registration used. Any extra category still makes the equality fail.
  auto categories = testing::classesSubkeys(kClassKey + "\\Implemented Categories");
  for (auto& c : categories) c = platform::text::toUpperAscii(c);
  std::sort(categories.begin(), categories.end());
  EXPECT_EQ(categories, (std::vector<std::string>{"{994F5111-3F91-11D2-AE6F-00104B220B5A}",
                                                  "{994F5117-3F91-11D2-AE6F-00104B220B5A}"}));

  // Unregistration must remove the class key itself, not only its values.
  run = runTool("comreg -u OexLink5.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_FALSE(keyExists(kClassKey));
}

TEST(AddressBookRegistration, TheManagerHandsOutItsConnectorForTheAddressBookAndItsTable) {
  ToolRun run = runTool("comreg OexLink5.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  CLSID clsid{};
  // The version-independent ProgID must lead to the manager's CLSID, so creation by ProgID reaches
  // this class.
  ASSERT_EQ(com::clsidFromProgId("OE5ConnectorManager.OE5ConnectorManager", &clsid), S_OK);
  EXPECT_EQ(clsid, addressbook::kManagerClsid);
  auto manager = com::create<IConnectorManager2>(addressbook::kManagerClsid);
  ASSERT_TRUE(manager.ok()) << manager.error().text();

  com::ComPtr<IConnector> none;
  // Before any type-3 request, asking for type 0 fails with E_FAIL and must leave the out-pointer
  // null.
  EXPECT_EQ((*manager)->GetConnector(&IConnector::kIid, 0, 0, none.put()), E_FAIL);  // nothing asked for yet
  EXPECT_FALSE(none);
  com::ComPtr<IConnector> first, second, other;
  // Two type-3 requests and a later type-0 request must all return the same object. The manager
  // keeps one connector and hands it out again, and once it exists a type-0 request reaches it
  // too.
  ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 3, 0, first.put()), S_OK);
  ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 3, 0, second.put()), S_OK);
  ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 0, 0, other.put()), S_OK);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first.get(), other.get());
  // That one connector must also answer QueryInterface for IConnector2 and IErrorText.
  EXPECT_TRUE(first.as<IConnector2>());
  EXPECT_TRUE(first.as<IErrorText>());

  com::ComPtr<IQueryFields> fields;
  // The manager reports success for query fields but hands out no object.
  EXPECT_EQ((*manager)->GetQueryFields(&IQueryFields::kIid, 3, 0, fields.put()), S_OK);
  EXPECT_FALSE(fields);

  com::ComPtr<ITableProvider> provider;
  ASSERT_EQ((*manager)->GetTableProvider(&ITableProvider::kIid, 3, 0, provider.put()), S_OK);
  // The table size is read first, and a buffer of exactly that many bytes is handed to GetTable,
  // with room carrying the buffer's size in.
  int32_t size = 0;
  ASSERT_EQ(provider->GetTableSize(&size), S_OK);
  EXPECT_EQ(size, 2952);
  std::string text(static_cast<size_t>(size), '\0');
  uint32_t room = static_cast<uint32_t>(size);
  ASSERT_EQ(provider->GetTable(&room, text.data()), S_OK);
  // The parsed text must hold one section (type 3, subtype 0) whose type-3 list has 33 fields. The
  // first and last are checked by label, and the last also by its map code.
  auto table = connectors::table::parse(text);
  ASSERT_TRUE(table.ok()) << table.error().text();
  ASSERT_EQ(table->sections.size(), 1u);
  EXPECT_EQ(table->sections[0].type, 3);
  EXPECT_EQ(table->sections[0].subType, 0);
  const auto* list = table->listOfType(3);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->fields.size(), 33u);
  EXPECT_EQ(list->fields.front().label, "1 PR_DISPLAY_NAME");
  EXPECT_EQ(list->fields.back().label, "_UniqueID");
  EXPECT_EQ(list->fields.back().mapCode, 21100);
}
