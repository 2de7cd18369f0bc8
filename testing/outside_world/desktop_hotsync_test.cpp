// File: testing/outside_world/desktop_hotsync_test.cpp
// A desktop run and a HotSync at once, meeting on the service's contacts: the desktop's pair (service and
// address book) and the HotSync's (service and handheld) run side by side, each pair under its own lock, while a
// contact new on every store is on its way. Both complete (each pair's run journals into engine.db beside the
// other's), nothing is doubled on any store, the service takes every store's new contact, and a HotSync and a
// Synchronize after the stores settled move nothing.
// Known fault, the disabled case: the online connector starts its next fetch past the change numbers the service
// gave what it sent, so a change another client made between its fetch and its send is never fetched; a contact
// the HotSync added while the desktop's pair was between its reading and its writing never reaches the address
// book.
#include <gtest/gtest.h>

#include <sstream>

#include "outside/nimbo/fixture.h"
#include "outside/sync20/fixture.h"
#include "platform/base/clock.h"
#include "testing/home.h"
#include "testing/outside_world/desktop.h"
#include "testing/outside_world/roads.h"

namespace testing::world {
namespace {

class DesktopBesideHotSync : public PlatformHomeTest {
 protected:
  void SetUp() override {
    world_.serviceWithAddressBookAndHandheld();
    ASSERT_FALSE(HasFailure());
    desktopContacts_ = sectionPairs(kOnlineSystem, kAddressBookSystem).at(kContacts);
    // Every store holding every record.
    ASSERT_NO_FATAL_FAILURE(hotSync("first HotSync"));
    synchronize("first Synchronize");
    ASSERT_NO_FATAL_FAILURE(hotSync("HotSync bringing the address book's contacts to the handheld"));
  }

  void hotSync(const std::string& what) {
    const Ran r = world_.hotSync();
    ASSERT_EQ(r.status, 0) << what << ":\n" << r.out;
  }

  // A contact new on each store: Kim on the handheld, Kay in the address book, Ito on the service.
  void addAContactOnEveryStore();
  // The stores settle (a contact carried to the service by one road reaches the other road's store at that
  // road's next run), then a HotSync and a Synchronize move nothing; every contact is once on the service and
  // at most once on each other store, or, when everyThere, once on every store.
  void expectSettled(bool everyThere);

  // `outsidectl hotsync sync` as a command line cvengine-sync-run starts at a point of its run.
  static std::string hotSyncCommand() {
    return PlatformHomeTest::bin() + "/outsidectl hotsync sync --user " + kUser + " --timeout-ms 120000";
  }

  World world_;
  int64_t desktopContacts_ = 0;
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The service's text without its tombstones.
std::string serviceLiveText() {
  std::istringstream in(serviceText());
  std::string out;
  bool live = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("item ", 0) == 0) live = line.find(" deleted") == std::string::npos;
    if (live) out += line + "\n";
  }
  return out;
}

void DesktopBesideHotSync::addAContactOnEveryStore() {
  {
    auto handheld = outside::sync20::Fixture::open(platform::Home::current(), kUser);
    ASSERT_TRUE(handheld.ok()) << handheld.error().text();
    const std::string record = std::string("\x00\x04\x32\x10\x00\x00\x00\x03\x00", 9) + std::string("Kim\0Jo\0", 7);
    ASSERT_TRUE(handheld->handheldAdd("AddressDB", record).ok());
  }
  ASSERT_TRUE(seed({"wab", "load"}, "wab32/changes.txt").ok());
  ASSERT_EQ(ctl({"nimbo", "seed", kUser, "3", "Family-Name=Ito", "Given-Name=Mi"}).status, 0);
}

void DesktopBesideHotSync::expectSettled(bool everyThere) {
  ASSERT_NO_FATAL_FAILURE(hotSync("HotSync after the meeting"));
  synchronize("Synchronize after the meeting");
  ASSERT_NO_FATAL_FAILURE(hotSync("second HotSync after the meeting"));
  const std::string settled = worldText(world_.stores());
  ASSERT_NO_FATAL_FAILURE(hotSync("quiet HotSync"));
  const DesktopRun quiet = synchronize("quiet Synchronize");
  EXPECT_EQ(std::make_pair(quiet.writesA, quiet.writesB), std::make_pair(0, 0)) << quiet.log;
  EXPECT_EQ(worldText(world_.stores()), settled);

  const std::string live = serviceLiveText(), book = addressBookText(), handheld = handheldText();
  for (const char* name : {"Roe", "Ng", "Cho", "Dee", "Lee", "Kim", "Kay", "Ito"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(occurrences(live, std::string("pair Family-Name ") + name + "\n"), 1u) << live;
    const size_t inBook = occurrences(book, std::string("prop 3A11001E ") + name + "\n");
    const size_t inHandheld = occurrences(handheld, hexOf(std::string(name) + '\0'));
    EXPECT_LE(inBook, 1u) << book;
    EXPECT_LE(inHandheld, 1u) << handheld;
    if (everyThere) {
      EXPECT_EQ(inBook, 1u) << book;
      EXPECT_EQ(inHandheld, 1u) << handheld;
    }
  }
  EXPECT_EQ(lifecycleFaults(), "");
}

// A whole HotSync between the desktop pair's reading of both sides and its writing: the HotSync's contact
// reaches the service with a change number below the one the desktop's own add then gets, and must still
// reach the address book.
TEST_F(DesktopBesideHotSync, AHotSyncInTheMiddleOfTheDesktopsRunLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(addAContactOnEveryStore());
  const Ran desktop =
      run("cvengine-sync-run", {std::to_string(desktopContacts_), "--run-at", "read", hotSyncCommand()});
  EXPECT_EQ(desktop.status, 0) << desktop.out;
  ASSERT_NO_FATAL_FAILURE(expectSettled(true));
}

// NimboDesk's Synchronize started while the service holds the HotSync's first request: both runs under way at
// once, their requests interleaving as the service takes them. This case checks that nothing is doubled; the one
// above, that a record made meanwhile is not lost.
TEST_F(DesktopBesideHotSync, ASynchronizeDuringAHotSyncDoublesNothing) {
  ASSERT_NO_FATAL_FAILURE(addAContactOnEveryStore());
  ASSERT_EQ(ctl({"nimbo", "fault", "clear"}).status, 0);
  ASSERT_EQ(ctl({"nimbo", "fault", "add", "fault", "http", "1", "delay=3000"}).status, 0);
  auto started = startBackground("outsidectl", {"hotsync", "sync", "--user", kUser, "--timeout-ms", "120000"});
  ASSERT_TRUE(started.ok()) << started.error().text();
  Background hotSyncing = std::move(*started);
  outside::nimbo::Fixture service;
  ASSERT_TRUE(platform::clock::waitUntil(
      kStartBoundMs, [&] { return service.faults().count("http").valueOr(0) >= 1 || !hotSyncing.running(); }))
      << "the HotSync sent no request within " << kStartBoundMs / 1000 << " s";
  ASSERT_TRUE(hotSyncing.running()) << "the HotSync ended before the service answered its first request";
  const DesktopRun beside = synchronize("Synchronize during a HotSync");
  EXPECT_TRUE(beside.handheldNote) << beside.log;
  EXPECT_EQ(beside.writes.size(), 1u) << beside.log;
  EXPECT_EQ(hotSyncing.waitExit(kToolBoundMs), 0) << "the HotSync beside the Synchronize failed";
  ASSERT_EQ(ctl({"nimbo", "fault", "clear"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(expectSettled(false));
}

}  // namespace
}  // namespace testing::world
