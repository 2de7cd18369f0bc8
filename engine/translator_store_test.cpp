// The translator side over the record store as the test translator TestXlat.dll sees it: the context each pass
// is started with, member by member (TestXlat writes what it read to testxlat.pass<kind> in the session folder);
// and tables.itb, the table translators read, rewritten by cvengine-tool processes cut at each of its writes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>

#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/history.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "engine/sync/tables_itb.h"
#include "engine/translator_registration.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "testing/engine/translator_pair.h"
#include "testing/home.h"

namespace cvengine::sync {
namespace {

constexpr int32_t kTestXlat = 950;

class TranslatorStore : public testing_engine::TranslatorPairTest {
 protected:
  // The members a pass of session kind `kind` was started with, as TestXlat wrote them.
  std::map<std::string, std::string> passContext(int kind) {
    std::map<std::string, std::string> out;
    const std::string file = platform::Home::current().file("cvengine/testxlat.pass" + std::to_string(kind));
    auto text = platform::fs::readFile(file, 65536);
    EXPECT_TRUE(text.ok()) << "no pass of kind " << kind;
    std::stringstream in(text.valueOr(""));
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
};

// An unattended first sync with a record on each side: the export pass (kind 10) reads the translator's store,
// the import pass (kind 30) writes the other side's record into it, each with a fresh context.
TEST_F(TranslatorStore, EachPassStartsWithTheContextTheEngineFills) {
  const std::string rows = "Last\tFirst\tCompany\tEmail\tPhone\tNotes\tOwn\nLee\tPat\t\t\t\t\t\n";
  ASSERT_TRUE(platform::fs::writeFile(text_, rows).ok());
  {
    auto m = memlink::Store::open(root() + "/b.mls");
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->add({{"Last", "Kim"}, {"First", "Sam"}}).ok());
  }
  RunReport report;
  ASSERT_EQ(runPairStandalone(*store_, contacts_, "default", {}, &report), 0) << ::testing::PrintToString(report.log);
  ASSERT_EQ(report.writes[0], 1u);

  const std::string folder = platform::Home::current().file("cvengine");
  // Member, its value in the export pass, in the import pass.
  const struct {
    const char* member;
    std::string exporting, importing;
  } kMembers[] = {
      {"sessionKind", "10", "30"},
      {"direction", "1", "0"},                       // the export side reads, the import side writes
      {"contextVersion", "30", "30"},
      {"recordKind", "3", "3"},                      // contacts
      {"fieldListFromSideA", "1", "0"},
      {"secondPass", "1", "1"},                      // a store is kept: an empty import is no error
      {"importTargetNotEmpty", "1", "1"},
      {"userFilterId", "-1", "-1"},
      {"engineFlags", "0x10000000", "0x10000000"},   // the engine tells changes by its history
      {"settingsFlags", "0x2000", "0x2000"},         // unattended: no user interface
      {"lastSyncStamp", "0", "set"},                 // the first export has no stamp; the import gets the new one
      {"phase", "600", "600"},
      {"cancelRequest", "0", "0"},
      {"sessionFolder", folder, folder},
      {"targetDataPath", text_, text_},
      {"exportSideName", "TestXlat", ""},
      {"importSideName", "", "TestXlat"},
      {"recordStoreModule", "set", "set"},
      {"summaryFile", "set", "set"},
      {"messageModule", "set", "set"},               // cvengineres.dll, beside the engine
      {"progress", "set", "set"},
      {"characterTables", "identity", "identity"},
      {"descriptions", "TestXlat A 8 B 8", "TestXlat A 8 B 8"},  // the translator's own fields on both sides
  };
  const auto exported = passContext(10), imported = passContext(30);
  for (const auto& m : kMembers) {
    SCOPED_TRACE(m.member);
    EXPECT_EQ(exported.count(m.member) ? exported.at(m.member) : "(absent)", m.exporting);
    EXPECT_EQ(imported.count(m.member) ? imported.at(m.member) : "(absent)", m.importing);
  }
}

// The engine's history backend as a translator that calls the record store by hand (HandXlat) meets it: what the
// export put becomes the side's records; the import walks the planned writes in order from above the top, each
// with its outcome (0x2 add), no id yet, its planned values in the translator's own names and every mapped field
// changed (an add); a cleansing put overwrites the planned value, reads back as the cleansed one and is what the
// history keeps; AcceptOutcome links the record under the id given, RejectOutcome fails that record only.
TEST_F(TranslatorStore, TheHistoryBackendAnswersTheCallsOfATranslatorMadeByHand) {
  const std::string bin = ::testing::home::buildBin();
  ASSERT_TRUE(registerTranslator(*store_, bin + "/HandXlat.dll", bin + "/testxlat.itb").ok());
  {
    auto m = memlink::Store::open(root() + "/b.mls");
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->add({{"Last", "Pat"}, {"Email", "pat@example.com"}}).ok());
    ASSERT_TRUE(m->add({{"Last", "Bad"}}).ok());
  }
  RunReport report;
  (void)runPairStandalone(*store_, contacts_, "default", {}, &report);
  const std::string logFile = platform::Home::current().file("cvengine/handxlat.log");
  const std::string log = platform::fs::readFile(logFile, 1 << 20).valueOr("");
  EXPECT_EQ(log,
            "export pass, kind 10\n"
            "put Lee 7: 0 0 0 0\n"
            "put Kim 8: 0 0 0 0\n"
            "import pass, kind 30\n"
            "above top: 0\n"
            "record 0: outcome 0 0x2 id '' last 'Pat' email 'pat@example.com' changed last 1 email 1 own 0\n"
            "cleansed: 0 0 last 'PAT'\n"
            "accept new-1: 0\n"
            "record 1: outcome 0 0x2 id '' last 'Bad' email '' changed last 1 email 1 own 0\n"
            "cleansed: 0 0 last 'BAD'\n"
            "reject: 0\n"
            "read next: -707\n");
  EXPECT_EQ(report.writes[0], 1u) << ::testing::PrintToString(report.log);  // Pat; Bad failed
  EXPECT_EQ(report.writes[1], 2u);                                         // Lee and Kim into MemLink
  EXPECT_EQ(report.failures, 1u);
  bool named = false;
  for (const std::string& line : report.log) named = named || line.find("failed with code 4094") != std::string::npos;
  EXPECT_TRUE(named) << ::testing::PrintToString(report.log);

  auto map = pairFieldMap(*store_, contacts_);
  ASSERT_TRUE(map.ok());
  const int last = map->map.slotOfCode(21020);
  ASSERT_GE(last, 0);
  auto links = loadLinks(store_->db(), contacts_, "default", map->map.slots.size());
  ASSERT_TRUE(links.ok()) << links.error().text();
  std::map<std::string, std::string> keptA;  // side A's uid -> the last name the history keeps for it
  for (const Link& l : *links) keptA[std::string(l.uid[0])] = l.imageOf(0, map->map.slots.size())[size_t(last)];
  EXPECT_EQ(keptA, (std::map<std::string, std::string>{{"7", "Lee"}, {"8", "Kim"}, {"new-1", "PAT"}}));
}

// A rewrite of tables.itb (a map changed by a settings script) cut before or after each of its writes (the new
// file, the copy to cvengine.bak, the new file renamed into place) leaves a table that reads, either the previous
// one or the new; the next refresh completes it with the previous table as cvengine.bak, and leaves no new file
// of the cut process behind.
TEST_F(TranslatorStore, ARewriteOfTheTableCutAtAnyWriteLeavesAReadableTable) {
  const std::string quiet = root() + "/quiet.txt", unmap = root() + "/unmap.txt", remap = root() + "/remap.txt";
  ASSERT_TRUE(platform::fs::writeFile(quiet, "# nothing\n").ok());
  ASSERT_TRUE(platform::fs::writeFile(unmap, "map " + std::to_string(contacts_) + " Notes -\n").ok());
  ASSERT_TRUE(platform::fs::writeFile(remap, "map-default " + std::to_string(contacts_) + "\n").ok());
  store_.reset();  // the tools below have engine.db to themselves
  auto settings = [](const std::string& script) { return ::testing::runTool("cvengine-tool settings " + script); };
  ASSERT_EQ(settings(quiet).status, 0);
  auto table = [] { return platform::fs::readFile(tablesItbPath(), 1 << 24).valueOr(""); };
  auto readable = [](const std::string& file) { return ::testing::runTool("itbtool dump " + file).status == 0; };
  ASSERT_TRUE(readable(tablesItbPath()));
  int change = 0;
  for (int write = 1; write <= 3; ++write) {
    for (const char* when : {"kill-before", "kill-after"}) {
      SCOPED_TRACE("write " + std::to_string(write) + " " + when);
      const std::string before = table();
      ::setenv("NIMBO_FAULT", ("tables.itb:write=" + std::to_string(write) + ":" + when).c_str(), 1);
      const ::testing::ToolRun cut = settings(change++ % 2 == 0 ? unmap : remap);
      ::unsetenv("NIMBO_FAULT");
      EXPECT_TRUE(cut.status == 128 + 9 || cut.status == -1) << "not cut: " << cut.status << "\n" << cut.out;
      EXPECT_TRUE(readable(tablesItbPath()));

      const ::testing::ToolRun next = settings(quiet);
      EXPECT_EQ(next.status, 0) << next.out;
      EXPECT_TRUE(readable(tablesItbPath()));
      EXPECT_NE(table(), before) << "the changed map never reached the table";
      EXPECT_EQ(platform::fs::readFile(tablesBakPath(), 1 << 24).valueOr(""), before);
      auto names = platform::fs::listFolder(platform::Home::current().file("cvengine"));
      ASSERT_TRUE(names.ok());
      for (const std::string& name : *names) EXPECT_EQ(name.find(".new"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace cvengine::sync
