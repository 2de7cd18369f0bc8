// File: testing/outside_world/addressbook_road_test.cpp
// The address-book road of the world alone: the service and the address book paired by the engine's tool, each
// run a `cvengine-tool sync` of the contacts pair. A first run, scripted changes on both stores (an add, a
// change and a deletion each side), a second, a third that writes nothing; the stores' texts after each run
// against addressbook.<run>.expected. Then the address-book library missing: the connector's text, no store
// loses a record, and the next run with the library back completes and writes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/registry/registry.h"
#include "testing/home.h"
#include "testing/outside_world/roads.h"

namespace testing::world {
namespace {

class AddressBookRoad : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.service();
    world_.addressBook();
    world_.pair(kOnlineSystem, kAddressBookSystem);
    ASSERT_FALSE(HasFailure());
    contacts_ = sectionPairs().at(kContacts);
  }

  SyncRun expectSynced(const std::string& what) {
    const auto started = std::chrono::steady_clock::now();
    SyncRun s = sync(contacts_);
    EXPECT_EQ(s.ran.status, 0) << what << ":\n" << s.ran.out;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("address-book road, %s: %lld ms\n", what.c_str(), static_cast<long long>(ms.count()));
    return s;
  }

  World world_;
  int64_t contacts_ = 0;
};

TEST_F(AddressBookRoad, FirstRunChangesOnEveryStoreThenAQuietRun) {
  expectSynced("first run");
  expectWorld("addressbook", "1", world_.stores());

  // The service, as another client: Roe's company changed, Cho deleted, Ito added.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nimbo", "edit", kUser, "3", "S3-0001", "Org-Name=Globex"},
        std::vector<std::string>{"nimbo", "delete", kUser, "3", "S3-0003"},
        std::vector<std::string>{"nimbo", "seed", kUser, "3", "Family-Name=Ito", "Given-Name=Mi"}}) {
    const Ran r = ctl(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The address book, as its user: Dee's company changed, Lee deleted, Kay added.
  ASSERT_NO_FATAL_FAILURE(changeAddressBookAsItsUser());

  expectSynced("second run");
  const std::string second = expectWorld("addressbook", "2", world_.stores());

  const SyncRun third = expectSynced("third run");
  EXPECT_EQ(std::make_pair(third.writesA, third.writesB), std::make_pair(0, 0)) << third.ran.out;
  EXPECT_EQ(worldText(world_.stores()), second);
  EXPECT_EQ(lifecycleFaults(), "");
}

TEST_F(AddressBookRoad, AMissingLibraryFailsWithTheConnectorsTextAndLosesNothing) {
  expectSynced("first run");
  const std::string first = worldText(world_.stores());
  {
    auto key = platform::reg::Key::open(platform::reg::Root::LocalMachine, "Software\\Microsoft\\WAB",
                                        platform::reg::Access::Full);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->deleteTree("DLLPath").ok());
  }
  const SyncRun broken = sync(contacts_);
  EXPECT_EQ(broken.ran.status, 1) << broken.ran.out;
  EXPECT_NE(broken.ran.out.find("The address book could not be opened"), std::string::npos) << broken.ran.out;
  EXPECT_EQ(worldText(world_.stores()), first);

  world_.installAddressBookLibrary();
  const SyncRun next = expectSynced("run with the library back");
  EXPECT_EQ(std::make_pair(next.writesA, next.writesB), std::make_pair(0, 0)) << next.ran.out;
  EXPECT_EQ(worldText(world_.stores()), first);
}

}  // namespace
}  // namespace testing::world
