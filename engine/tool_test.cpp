// cvengine-tool from another process, as fixtures and people use it: a settings script pairs MemLink A with
// MemLink B, `sync` carries the records across, `reset` makes the next run a slow sync that links instead of
// duplicating, and every failure exits non-zero with a message naming what failed and why.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/com/com.h"
#include "testing/home.h"

namespace {

using ::testing::PlatformHomeTest;

class EngineToolTest : public PlatformHomeTest {
 protected:
  void SetUp() override {
    auto reg = ::testing::registerModules({"MemLink.dll"});
    ASSERT_EQ(reg.status, 0) << reg.out;
    for (const CLSID& c : {memlink::kClsidA, memlink::kClsidB}) {
      auto r = ::testing::runTool("cvengine-tool register " + platform::com::toString(c));
      ASSERT_EQ(r.status, 0) << r.out;
    }
    stores_[0] = root() + "/a.mls";
    stores_[1] = root() + "/b.mls";
  }

  std::string writeScript(const std::string& name, const std::string& text) {
    std::string path = root() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Pairs MemLink A with MemLink B (system pair 1, contacts section pair 1) over the stores of this test.
  void pairThem() {
    auto r = ::testing::runTool("cvengine-tool settings " +
                                writeScript("pair.txt", "# MemLink with itself\n"
                                                        "pair add 951 952 on\n"
                                                        "datafile 1 A \"" + stores_[0] + "\"\n"
                                                        "datafile 1 B \"" + stores_[1] + "\"\n"
                                                        "show 1\n") +
                                " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    // Nothing on stderr either: a first pair on a store without history tables refreshes tables.itb quietly.
    EXPECT_EQ(r.out, "system pair 1\npolicy default; guard 10 50%; data A \"" + stores_[0] + "\"; data B \"" +
                         stores_[1] + "\"; filters \"\"\n");
  }
  void seed(int side, const std::vector<std::string>& names) {
    auto added = memlink::addContacts(stores_[side], names);
    ASSERT_TRUE(added.ok()) << added.error().text();
  }
  std::vector<std::string> lastNames(int side) {
    auto names = memlink::liveLastNames(stores_[side]);
    EXPECT_TRUE(names.ok()) << names.error().text();
    return names.ok() ? *names : std::vector<std::string>{};
  }

  std::string stores_[2];
};

TEST_F(EngineToolTest, SyncResetAndSettingsOverMemLink) {
  pairThem();
  seed(0, {"Lee", "Kim"});
  seed(1, {"Park"});
  const std::vector<std::string> all = {"Kim", "Lee", "Park"};

  auto first = ::testing::runTool("cvengine-tool sync 1");
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("pair 1: read 2/1, wrote 1/2, 0 conflicts, 0 deletions held, slow sync\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(lastNames(0), all);
  EXPECT_EQ(lastNames(1), all);

  auto second = ::testing::runTool("cvengine-tool sync 1");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("pair 1: read 3/3, wrote 0/0,"), std::string::npos) << second.out;

  // Several pairs in one process run in turn: one that fails is told and the next still runs.
  auto several = ::testing::runTool("cvengine-tool sync 99 1");
  EXPECT_EQ(several.status, 1) << several.out;
  EXPECT_NE(several.out.find("sync of section pair 99 failed: 4252"), std::string::npos) << several.out;
  EXPECT_NE(several.out.find("pair 1: read 3/3, wrote 0/0,"), std::string::npos) << several.out;

  // After a reset the history is gone: the slow sync links the records by content and writes nothing.
  auto reset = ::testing::runTool("cvengine-tool reset 1");
  ASSERT_EQ(reset.status, 0) << reset.out;
  EXPECT_EQ(reset.out, "section pair 1 reset: its next run is a slow sync\n");
  auto third = ::testing::runTool("cvengine-tool sync 1");
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_NE(third.out.find("pair 1: read 3/3, wrote 0/0, 0 conflicts, 0 deletions held, slow sync\n"),
            std::string::npos)
      << third.out;
  EXPECT_EQ(lastNames(0), all);
  EXPECT_EQ(lastNames(1), all);

  // A script from standard input.
  auto piped =
      ::testing::runTool("cvengine-tool settings - < " + writeScript("policy.txt", "policy 1 prefer-b\nshow 1\n"));
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(piped.out.rfind("policy prefer-b;", 0), 0u) << piped.out;
}

TEST_F(EngineToolTest, FailuresNameObjectOperationAndReason) {
  pairThem();
  {
    // MemLink A fails its first call on the connector object (Initialize).
    auto s = memlink::Store::open(stores_[0]);
    ASSERT_TRUE(s.ok());
    memlink::Options o = s->options();
    o.failAtCall = 1;
    ASSERT_TRUE(s->setOptions(o).ok());
  }
  struct Row {
    const char* name;
    std::string command;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"unknown pair", "sync 99", 1,
       "cvengine-tool: sync of section pair 99 failed: 4252 There is no such synchronisation pair."},
      {"connector fails", "sync 1", 1, "cvengine-tool: sync of section pair 1 failed: 4107 A connector could not be"},
      {"its reason in the log", "sync 1", 1, "MemLink A: Initialize failed (0x80004005)"},
      {"reset of an unknown pair", "reset 99", 1, "cvengine-tool: reset of section pair 99 failed: no section pair 99"},
      {"pair not a number", "sync one", 2, "cvengine-tool: sync takes one section pair id"},
      {"a later pair not a number: nothing runs", "sync 1 x", 2, "or more: 'x' is none"},
      {"no pair", "sync", 2, "cvengine-tool: sync takes one section pair id or more\n"},
      {"pair zero", "reset 0", 2, "cvengine-tool: reset takes one section pair id"},
      {"missing script", "settings " + root() + "/none.txt", 1, "none.txt"},
      {"faulty line", "settings " + writeScript("bad.txt", "policy 1 skip\npolicy 1 sometimes\n"), 1,
       "cvengine-tool: settings script line 2: "},
      {"no script", "settings", 2, "cvengine-tool: settings takes a script file, or - for standard input"},
      {"a reverse pair", "settings " + writeScript("reverse.txt", "pair add 952 951\n"), 1,
       "line 1: systems 952 and 951 are paired already, the other way round (system pair 1)"},
      {"a threshold past 32 bits", "settings " + writeScript("guard.txt", "guard 1 4294967297 50\n"), 1,
       "line 1: minimum 4294967297 is out of range"},
      {"a system past 32 bits", "settings " + writeScript("wrap.txt", "pair add 4294968247 166\n"), 1,
       "line 1: system 4294968247 is out of range"},
      {"an empty command after the joining word", "pairs +", 2, "an empty command before or after '+'"},
      {"a failing script has printed its earlier lines", "settings " + writeScript("later.txt", "show 1\nbogus\n"), 1,
       "policy skip; guard 10 50%"},
      {"an empty calendar window is removed, a bad one named",
       "settings " + writeScript("window.txt",
                                 "filter 1 calendar-back 30\nfilter 1 calendar-back \"\"\nshow 1\n"
                                 "filter 1 calendar-ahead soon\n"),
       1,
       "filters \"\"\ncvengine-tool: settings script line 4: filter calendar-ahead needs days from 0 to 36500, "
       "or nothing to remove it; \"soon\" is neither"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto run = ::testing::runTool("cvengine-tool " + r.command);
    EXPECT_EQ(run.status, r.status) << run.out;
    EXPECT_NE(run.out.find(r.message), std::string::npos) << run.out;
  }
  // The lines before the faulty one took effect.
  auto show = ::testing::runTool("cvengine-tool settings - < " + writeScript("show.txt", "show 1\n"));
  EXPECT_EQ(show.out.rfind("policy skip;", 0), 0u) << show.out;

  auto help = ::testing::runTool("cvengine-tool --help");
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"sync PAIR", "reset PAIR", "settings FILE|-", "map PAIR", "map-default PAIR", "fields PAIR",
                              "fan-out"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }
}

// Commands joined by "+" run in turn in one process, each as it runs alone; the first that fails stops the rest.
TEST_F(EngineToolTest, CommandsJoinedByPlusRunInTurnAndTheFirstFailureStopsTheRest) {
  pairThem();
  auto both = ::testing::runTool("cvengine-tool reset 1 + settings " + writeScript("show.txt", "show 1\n"));
  EXPECT_EQ(both.status, 0) << both.out;
  EXPECT_EQ(both.out, "section pair 1 reset: its next run is a slow sync\npolicy default; guard 10 50%; data A \"" +
                          stores_[0] + "\"; data B \"" + stores_[1] + "\"; filters \"\"\n");
  auto stopped = ::testing::runTool("cvengine-tool sync 99 + reset 1");
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_NE(stopped.out.find("sync of section pair 99 failed"), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.out.find("reset"), std::string::npos) << stopped.out;
}

}  // namespace
