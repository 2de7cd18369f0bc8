// File: testing/outside_world/across_roads_test.cpp
// Across the roads: the service paired with the address book (the desktop's pass, `cvengine-tool sync`) and
// with the handheld (a HotSync of the resident HotSync Manager). A contact added on the handheld is in every
// store after the next HotSync and desktop pass; one changed in the address book reaches the handheld at the
// next HotSync after the desktop pass; a HotSync and a pass after that move nothing.
#include <gtest/gtest.h>

#include "outside/sync20/fixture.h"
#include "outside/wab32/fixture.h"
#include "testing/home.h"
#include "testing/outside_world/roads.h"

namespace testing::world {
namespace {

namespace wab = outside::wab32;

class AcrossRoads : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.serviceWithAddressBookAndHandheld();
    ASSERT_FALSE(HasFailure());
    desktop_ = {{kContacts, sectionPairs(kOnlineSystem, kAddressBookSystem).at(kContacts)}};
  }

  void hotSync(const std::string& what) {
    const Ran r = world_.hotSync();
    ASSERT_EQ(r.status, 0) << what << ":\n" << r.out;
  }
  Pass desktop(const std::string& what) { return syncPass("desktop", what, desktop_); }

  World world_;
  std::map<int, int64_t> desktop_;
};

TEST_F(AcrossRoads, AHandheldAddAndAnAddressBookChangeReachEveryStoreThenNothingMoves) {
  // Every store holding every record: the handheld's first HotSync, the desktop's pass, a HotSync carrying the
  // address book's contacts to the handheld.
  hotSync("first HotSync");
  desktop("first pass");
  hotSync("second HotSync");
  ASSERT_EQ(worldText(world_.stores()).find("unreadable"), std::string::npos);

  // A contact added on the handheld (last name Kim, first name Jo).
  {
    auto handheld = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    ASSERT_TRUE(handheld.ok()) << handheld.error().text();
    const std::string record = std::string("\x00\x04\x32\x10\x00\x00\x00\x03\x00", 9) + std::string("Kim\0Jo\0", 7);
    ASSERT_TRUE(handheld->handheldAdd("AddressDB", record).ok());
  }
  hotSync("HotSync after the handheld's add");
  desktop("pass after the handheld's add");
  EXPECT_NE(serviceText().find("pair Family-Name Kim"), std::string::npos) << serviceText();
  EXPECT_NE(addressBookText().find("prop 3A11001E Kim"), std::string::npos) << addressBookText();

  // Dee's company changed in the address book.
  {
    auto book = wab::Fixture::open();
    ASSERT_TRUE(book.ok()) << book.error().text();
    bool changed = false;
    for (const auto& [id, type] : book->entries().valueOr({})) {
      wab::Props p = book->props(id).valueOr({});
      auto it = p.find(wab::PR_SURNAME);
      if (it == p.end() || std::get<std::string>(it->second) != "Dee") continue;
      p[wab::PR_COMPANY_NAME] = std::string("Hooli");
      ASSERT_TRUE(book->save(id, wab::MAPI_MAILUSER, p).ok());
      changed = true;
    }
    ASSERT_TRUE(changed) << addressBookText();
  }
  desktop("pass after the address book's change");
  hotSync("HotSync after the address book's change");
  EXPECT_NE(handheldText().find(hexOf(std::string("Hooli\0", 6))), std::string::npos) << handheldText();

  // Nothing moves after that.
  const std::string settled = worldText(world_.stores());
  hotSync("quiet HotSync");
  const Pass quiet = desktop("quiet pass");
  EXPECT_EQ(std::make_pair(quiet.writesA, quiet.writesB), std::make_pair(0, 0)) << quiet.out;
  EXPECT_EQ(worldText(world_.stores()), settled);
  EXPECT_EQ(lifecycleFaults(), "");
}

}  // namespace
}  // namespace testing::world
