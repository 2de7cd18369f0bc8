// Interrupted runs on the handheld road: the address-book pair of MemLink A and HandLink runs in a child
// cvengine-sync-run inside a HotSync, ended by SIGABRT after either side's EndImport or before the commit, on a
// first sync and on a run with changes on both sides. The rerun (a HotSync of its own) must leave both sides as
// the uninterrupted run does (nothing lost, duplicated or brought back), and a run after it writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connectors/handheld/handheld_test_records.h"
#include "connectors/handheld/notify_double.h"
#include "cvutil/hotsync_registry.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/sync20/api.h"
#include "outside/sync20/fixture.h"
#include "platform/com/com.h"
#include "testing/recovery.h"

namespace handheld {
namespace {

using test_records::kHandheldSystem;
using Lines = std::vector<std::string>;

// One home with the road set up in it, made the current home.
struct Road {
  std::string home;
  int64_t contacts = 0;

  explicit Road(const std::string& folder) : home(folder) {
    std::filesystem::create_directories(home);
    ::setenv("NIMBO_HOME", home.c_str(), 1);
    for (const char* module : {"MemLink.dll", "HandLink.dll"}) {
      auto reg = testing::runTool(std::string("comreg ") + module);
      EXPECT_EQ(reg.status, 0) << reg.out;
    }
    EXPECT_EQ(cvutil::RegisterNotifier(NIMBO_NOTIFY_DOUBLE_DIR "/CondNotify.dll"), 0);
    auto store = cvengine::Store::open(platform::Home::current());
    EXPECT_TRUE(store.ok());
    if (!store.ok()) return;
    auto hub = std::make_shared<cvengine::ServiceHub>(&store->storage(), cvengine::storageScope(0, 'A', "default"));
    for (const std::string& clsid : {platform::com::toString(memlink::kClsidA), std::string(cvengine::kHotSyncClsid)}) {
      auto r = cvengine::registerConnector(*store, clsid, hub);
      EXPECT_TRUE(r.ok()) << r.error().text();
    }
    auto pair = cvengine::sync::addPair(*store, memlink::kSystemA, kHandheldSystem, true);
    EXPECT_TRUE(pair.ok());
    if (!pair.ok()) return;
    EXPECT_TRUE(cvengine::sync::setDataFile(*store, *pair, 0, home + "/a.mls").ok());
    auto pairs = store->sectionPairs();
    if (pairs.ok()) {
      for (const auto& p : *pairs) {
        if (p.type == 3) contacts = p.id;
      }
    }
    auto fx = outside::sync20::Fixture::open();
    EXPECT_TRUE(fx.ok());
    EXPECT_TRUE(fx->addDatabase({"AddressDB", 0, notify_double::fourCc("addr"), notify_double::fourCc("DATA")}).ok());
    EXPECT_TRUE(fx->setCategories("AddressDB", {"Unfiled", "Business"}).ok());
    notify_double::write({"AddressDB", "addr", "DATA", 1, 0, 0});
    memlink::Store m = mem();
    for (const char* last : {"Lee", "Kim", "Roe"}) {
      EXPECT_TRUE(m.add({{"Last", last}, {"First", "Pat"}, {"Company", std::string(last) + " Inc"}}).ok());
    }
  }
  void use() const { ::setenv("NIMBO_HOME", home.c_str(), 1); }
  memlink::Store mem() const {
    auto s = memlink::Store::open(home + "/a.mls");
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  // A run in this process, in a HotSync: its result and writes of both sides.
  int32_t run(size_t* writes = nullptr) const {
    use();
    auto store = cvengine::Store::open(platform::Home::current());
    EXPECT_TRUE(store.ok());
    cvengine::sync::RunReport report;
    EXPECT_EQ(StandInBeginHotSync(outside::sync20::kDefaultUser), 0);
    int32_t r = cvengine::sync::runPairStandalone(*store, contacts, "default", {}, &report);
    EXPECT_EQ(StandInEndHotSync(), 0);
    if (writes) *writes = report.writes[0] + report.writes[1];
    return r;
  }
  // The changes of the incremental case: a change, a delete and an add on the desktop side, a delete on the
  // handheld of another record.
  void change() const {
    use();
    memlink::Store m = mem();
    std::string lee, kim;
    for (const auto& r : m.all()) {
      if (r.deleted) continue;
      auto last = r.fields.find("Last");
      if (last != r.fields.end() && last->second == "Lee") lee = r.uid;
      if (last != r.fields.end() && last->second == "Kim") kim = r.uid;
    }
    EXPECT_TRUE(m.put(lee, {{"Last", "Lee"}, {"First", "Pat"}, {"Company", "Lee Ltd"}}).ok());
    EXPECT_TRUE(m.remove(kim).ok());
    EXPECT_TRUE(m.add({{"Last", "Ito"}, {"First", "Aki"}}).ok());
    auto fx = outside::sync20::Fixture::open();
    auto records = fx->records("AddressDB");
    EXPECT_TRUE(records.ok());
    // The handheld deletes the record whose bytes hold "Roe".
    for (const auto& rec : *records) {
      if (rec.data.find("Roe") != std::string::npos) {
        EXPECT_TRUE(fx->handheldDelete("AddressDB", rec.uid).ok());
      }
    }
  }
  Lines desktop() const {
    use();
    Lines out;
    memlink::Store m = mem();
    for (const auto& r : m.all()) {
      if (r.deleted) continue;
      std::string line;
      for (const auto& [label, value] : r.fields) line += label + "=" + value + ";";
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Lines handheld() const {
    use();
    Lines out;
    auto fx = outside::sync20::Fixture::open();
    auto records = fx->records("AddressDB");
    EXPECT_TRUE(records.ok());
    for (const auto& r : *records) out.push_back(std::to_string(r.attributes) + " " + std::to_string(r.category) + " " + r.data);
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string describe(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class HandheldRecovery : public testing::PlatformHomeTest {};

TEST_F(HandheldRecovery, AnInterruptedRunConvergesOnTheRerun) {
  struct Point {
    const char* name;
    const char* args;
  };
  const Point points[] = {{"after-import-A", "--abort-after-import A"},
                          {"after-import-B", "--abort-after-import B"},
                          {"before-commit", "--abort-before-commit"}};
  for (bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "a run with changes on both sides" : "a first sync");
    const std::string kind = incremental ? "changes" : "first";
    Road reference(root() + "/" + kind + "-reference");
    if (incremental) {
      ASSERT_EQ(reference.run(), 0);
      reference.change();
    }
    ASSERT_EQ(reference.run(), 0);
    const Lines desktop = reference.desktop(), handheld = reference.handheld();
    for (const Point& point : points) {
      SCOPED_TRACE(point.name);
      Road road(root() + "/" + kind + "-" + point.name);
      if (incremental) {
        ASSERT_EQ(road.run(), 0);
        road.change();
      }
      road.use();
      testing::recovery::KilledRun child(road.contacts, road.home + "/run.out",
                                         std::string("--hotsync 'HotSync User' ") + point.args);
      EXPECT_EQ(child.run(), 128 + SIGABRT);
      ASSERT_EQ(road.run(), 0);
      EXPECT_EQ(road.desktop(), desktop) << describe(road.desktop()) << "reference:\n" << describe(desktop);
      EXPECT_EQ(road.handheld(), handheld) << describe(road.handheld()) << "reference:\n" << describe(handheld);
      size_t writes = 99;
      ASSERT_EQ(road.run(&writes), 0);
      EXPECT_EQ(writes, 0u);
    }
  }
}

}  // namespace
}  // namespace handheld
