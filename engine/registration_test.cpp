// Registration and discovery against EngineTestConnector.dll, registered by comreg in another process, and
// what cvengine-tool shows from yet another process: the systems, and the stored values of committed runs
// only.
#include "engine/registration.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "testing/engine/test_connector.h"
#include "testing/home.h"

namespace cvengine {
namespace {

namespace com = platform::com;
using ::testing::PlatformHomeTest;
using ::testing::runTool;
using ::testing::ToolRun;


class EngineRegistration : public PlatformHomeTest {
 protected:
  void SetUp() override {
    ToolRun reg = runTool("comreg EngineTestConnector.dll");
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto s = Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<Store>(std::move(*s));
    hub_ = std::make_shared<ServiceHub>(&store_->storage(), storageScope(0, 'A', "default"));
  }

  std::unique_ptr<Store> store_;
  std::shared_ptr<ServiceHub> hub_;
};

TEST_F(EngineRegistration, TableProviderAndResourceTables) {
  auto r = registerConnector(*store_, com::toString(kEngineTestClsid), hub_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->systemId, kEngineTestSystem);
  EXPECT_EQ(r->name, "Engine Test");
  EXPECT_EQ(r->sections, 2u);
  EXPECT_TRUE(r->changed);
  auto table = store_->systemTable(kEngineTestSystem);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->lists[0].partsOf(2), (std::vector<size_t>{2, 3, 4}));

  auto again = registerConnector(*store_, "{6e1c2a50-8b3d-4f0a-9c51-2d7e30a41201}", hub_);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE(again->changed) << "an unchanged table is not written again";
  EXPECT_EQ(again->systemId, kEngineTestSystem);
  EXPECT_EQ(again->name, "Engine Test");
  EXPECT_EQ(again->sections, 2u);
  // A system marked unavailable by a discovery that could not load it is available again once it registers.
  ASSERT_TRUE(store_->setAvailable(kEngineTestSystem, false).ok());
  ASSERT_TRUE(registerConnector(*store_, com::toString(kEngineTestClsid), hub_).ok());
  auto row = store_->systemByClsid(com::toString(kEngineTestClsid));
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_TRUE((*row)->available);

  // A manager without IConnectorManager2: the table is the module's RCDATA.
  auto legacy = registerConnector(*store_, com::toString(kLegacyTestClsid), hub_);
  ASSERT_TRUE(legacy.ok()) << legacy.error().text();
  EXPECT_EQ(legacy->systemId, kLegacyTestSystem);
  EXPECT_TRUE(hub_->log().empty()) << "a clean registration reports nothing";
}

TEST_F(EngineRegistration, FailuresCarryTheEngineCode) {
  struct Row {
    const char* name;
    std::string clsid;
    uint32_t code;
    const char* message;
  };
  const Row rows[] = {
      {"not a CLSID", "62C4A91B", kCodeConnectorUnusable, "is not a CLSID"},
      {"class not registered", "{00000000-1111-2222-3333-444444444444}", kCodeConnectorUnusable, "cannot create its manager"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = registerConnector(*store_, row.clsid, hub_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), row.code);
    EXPECT_NE(r.error().context.find(row.message), std::string::npos) << r.error().context;
  }
  auto systems = store_->systems();
  ASSERT_TRUE(systems.ok());
  EXPECT_TRUE(systems->empty());
}

// Refusing ITableServices reaches the table provider's "service missing" path: it reports message 4031 with
// the refusal's code, and the engine's LogErrorCode hands that code back as the result of Init.
TEST_F(EngineRegistration, RefusedTableServicesIsReportedWith4031) {
  hub_->refuse(ServiceObject::kTableServices, ITableServices::kIid);
  auto r = registerConnector(*store_, com::toString(kEngineTestClsid), hub_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), static_cast<uint32_t>(kCodeConnectorUnusable));
  EXPECT_NE(r.error().context.find("Init failed: 0x80004002"), std::string::npos) << r.error().context;
  ASSERT_EQ(hub_->log().size(), 1u);
  const LogEntry& e = hub_->log()[0];
  EXPECT_EQ(e.kind, LogEntry::Kind::kCode);
  EXPECT_EQ(e.file, kEngineTestSource);
  EXPECT_EQ(e.messageId, 4031);
  EXPECT_EQ(e.hr, E_NOINTERFACE);
  EXPECT_EQ(e.result, E_NOINTERFACE);
}

TEST_F(EngineRegistration, DiscoveryByCategoryListedByAnotherProcess) {
  ProductSet onlySeven(8);
  ASSERT_TRUE(onlySeven.add(kEngineTestCategory).ok());
  auto found = discover(*store_, onlySeven, hub_);
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_EQ(found->registered.size(), 1u);
  EXPECT_EQ(found->registered[0].systemId, kEngineTestSystem);
  EXPECT_TRUE(found->unavailable.empty());

  ToolRun systems = runTool("cvengine-tool systems");
  ASSERT_EQ(systems.status, 0) << systems.out;
  EXPECT_EQ(systems.out, "901\t\"Engine Test\"\t{6E1C2A50-8B3D-4F0A-9C51-2D7E30A41201}\t2 sections\tavailable\n");

  // The desktop's set {0, 7, 201} finds the legacy class (category 0) too.
  ToolRun discover = runTool("cvengine-tool discover");
  ASSERT_EQ(discover.status, 0) << discover.out;
  EXPECT_NE(discover.out.find("unchanged system 901"), std::string::npos) << discover.out;
  EXPECT_NE(discover.out.find("registered system 902"), std::string::npos) << discover.out;

  // A registered connector whose module is gone is kept and listed as not available.
  ASSERT_TRUE(platform::fs::deleteFile(PlatformHomeTest::bin() + "/EngineTestConnector.dll").ok());
  ToolRun gone = runTool("cvengine-tool discover");
  ASSERT_EQ(gone.status, 0) << gone.out;
  EXPECT_NE(gone.out.find("not available: connector {6E1C2A50"), std::string::npos) << gone.out;
  ToolRun listed = runTool("cvengine-tool systems");
  EXPECT_NE(listed.out.find("901\t\"Engine Test\"\t{6E1C2A50-8B3D-4F0A-9C51-2D7E30A41201}\t2 sections\tnot available"),
            std::string::npos)
      << listed.out;
}

// Discovery writes only what engine.db does not already hold, and writes again whatever another program changed
// or removed since; each case starts from a discovery that registered the class, then another connection to
// engine.db (another program) changes it.
TEST_F(EngineRegistration, DiscoveryWritesWhatTheStoreLacks) {
  ProductSet onlySeven(8);
  ASSERT_TRUE(onlySeven.add(kEngineTestCategory).ok());
  auto other = platform::Db::open(store_->db().path());
  ASSERT_TRUE(other.ok()) << other.error().text();
  // The data version another connection sees moves with every commit of the store's own.
  auto written = [&] {
    auto s = other->prepare("PRAGMA data_version");
    return s.ok() && s->step().valueOr(false) ? s->int64(0) : int64_t{-1};
  };
  auto storedText = [&]() -> std::string {
    auto text = store_->tableText(kEngineTestSystem);
    return text ? *text : "(none)";
  };
  ASSERT_TRUE(discover(*store_, onlySeven, hub_).ok());
  const std::string text = storedText();
  struct Case {
    const char* name;
    const char* change;  // run by the other program
    bool changed;        // the discovery registers the table anew
    bool writes;
  };
  const Case cases[] = {
      {"nothing changed", "", false, false},
      {"table text altered", "UPDATE table_texts SET text = x'00' WHERE system = 901", true, true},
      {"table text removed", "DELETE FROM table_texts WHERE system = 901", true, true},
      {"system removed", "DELETE FROM systems WHERE id = 901", true, true},
      {"marked not available", "UPDATE systems SET available = 0 WHERE id = 901", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.change) ASSERT_TRUE(other->exec(c.change).ok());
    const int64_t before = written();
    auto found = discover(*store_, onlySeven, hub_);
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_EQ(found->registered.size(), 1u);
    EXPECT_EQ(found->registered[0].systemId, kEngineTestSystem);
    EXPECT_EQ(found->registered[0].changed, c.changed);
    EXPECT_EQ(written() != before, c.writes);
    EXPECT_EQ(storedText(), text);
    auto row = store_->systemByClsid(com::toString(kEngineTestClsid));
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_TRUE((*row)->available);
    EXPECT_EQ((*row)->sectionCount, 2);
  }

  // A class new to the set is registered beside the known one, which is taken as it is.
  ASSERT_TRUE(onlySeven.add(kLegacyTestCategory).ok());
  auto both = discover(*store_, onlySeven, hub_);
  ASSERT_TRUE(both.ok()) << both.error().text();
  ASSERT_EQ(both->registered.size(), 2u);
  for (const Registration& r : both->registered) {
    EXPECT_EQ(r.changed, r.systemId == kLegacyTestSystem) << r.systemId;
  }

  // A class whose table cannot be had is reported and marked not available once: the next discovery that fails
  // the same way reports it again and writes nothing.
  hub_->refuse(ServiceObject::kTableServices, ITableServices::kIid);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int64_t before = written();
    auto failed = discover(*store_, onlySeven, hub_);
    ASSERT_TRUE(failed.ok()) << failed.error().text();
    ASSERT_EQ(failed->unavailable.size(), 1u);
    EXPECT_NE(failed->unavailable[0].find("Init failed"), std::string::npos) << failed->unavailable[0];
    EXPECT_EQ(written() != before, round == 0);
    auto row = store_->systemByClsid(com::toString(kEngineTestClsid));
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_FALSE((*row)->available);
  }
}

TEST_F(EngineRegistration, ToolCommandLine) {
  ToolRun help = runTool("cvengine-tool --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("dump storage"), std::string::npos);
  struct Row {
    const char* args;
    int status;
    const char* message;
  };
  const Row rows[] = {
      {"", 2, "no command"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"dump", 2, "dump takes what to dump"},
      {"dump tables", 2, "cannot dump 'tables'"},
      {"pairs add 1", 2, "pairs add takes two system ids"},
      {"register {00000000-1111-2222-3333-444444444444}", 1, "cannot create its manager"},
      {"pairs add 901 902", 1, "no table of system 901"},
      {"discover 7,x", 2, "bad category list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    ToolRun r = runTool(std::string("cvengine-tool ") + row.args);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
  }
}

// Runs through the engine with a pair runner that writes a connector value: a run that succeeds commits it, a
// run that fails rolls it back; cvengine-tool, in another process, sees only the first.
TEST_F(EngineRegistration, DumpStorageShowsCommittedRunsOnly) {
  ASSERT_TRUE(runTool("cvengine-tool register " + com::toString(kEngineTestClsid)).status == 0);
  ASSERT_TRUE(runTool("cvengine-tool register " + com::toString(kLegacyTestClsid)).status == 0);
  ToolRun add = runTool("cvengine-tool pairs add 902 901 --enabled");
  ASSERT_EQ(add.status, 0) << add.out;
  ToolRun pairs = runTool("cvengine-tool pairs");
  EXPECT_EQ(pairs.out, "1\tsystems 902-901\tsection type 3\t\"Engine Test\"\tenabled\ttwo-way\n");
  EXPECT_EQ(runTool("cvengine-tool pairs add 902 901").status, 1) << "a pair exists once";

  Engine engine;
  ASSERT_EQ(engine.beginSession(0, "kim"), 0);
  int runs = 0;
  engine.setPairRunner([&](PairRun& run) -> int32_t {
    ++runs;
    auto utility = makeUtility(run.hub);
    IUnknown* out = nullptr;
    if (FAILED(utility->GetInterface(&IEngineStorage::kIid, &out))) return 4031;
    auto storage = com::ComPtr<IEngineStorage>::adopt(reinterpret_cast<IEngineStorage*>(out));
    auto profile = storage.as<IProfileValues>();
    const char* value = runs == 1 ? "kept" : "rolled back";
    if (FAILED(profile->SetText("NimboAppt", "LAST_SACN", value, static_cast<int32_t>(std::strlen(value))))) return 4019;
    int32_t count = 0;
    profile->GetInt("", "Runs", &count);
    profile->SetInt("", "Runs", count + 1);
    if (runs == 1) return 0;
    IUnknown* log = nullptr;
    if (SUCCEEDED(utility->GetInterface(&ILegacyErrorLog::kIid, &log))) {
      auto legacy = com::ComPtr<ILegacyErrorLog>::adopt(reinterpret_cast<ILegacyErrorLog*>(log));
      legacy->LogErrorCode("Translator\\Connector", 42, 4018, E_FAIL);
    }
    return 4018;
  });
  EXPECT_EQ(engine.syncPair("run", 0), 0);
  EXPECT_EQ(engine.endRun(), 0);
  EXPECT_EQ(engine.syncPair("run", 0), 4018);
  EXPECT_EQ(engine.endRun(), 0);
  EXPECT_EQ(runs, 2);

  ToolRun dump = runTool("cvengine-tool dump storage");
  ASSERT_EQ(dump.status, 0) << dump.out;
  EXPECT_EQ(dump.out,
            "1/A/kim\t[]\tRuns = 1\n"
            "1/A/kim\t[NimboAppt]\tLAST_SACN = \"kept\"\n");
  EXPECT_EQ(engine.endSession(), 0);

  auto log = platform::fs::readFile(platform::Home::current().file("cvengine/users/kim/run.log"), 1 << 16);
  ASSERT_TRUE(log.ok()) << log.error().text();
  EXPECT_EQ(*log,
            "run begins\n"
            "pair 1 \"Legacy Test ↔ Engine Test\": done\n"
            "run ends\n"
            "run begins\n"
            "  connector code at Translator\\Connector:42 (message 4018, 0x80004005)\n"
            "pair 1 \"Legacy Test ↔ Engine Test\": 4018 Reading records from one side of the pair failed; nothing was written.\n"
            "run ends\n");
}

}  // namespace
}  // namespace cvengine
