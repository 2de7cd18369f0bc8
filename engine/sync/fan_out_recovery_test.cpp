// Interrupted fan-outs, MemLink against MemLink with B refusing repeats. Every engine step runs in a child
// process (cvengine-tool, cvengine-sync-run), so the test process holds no store open and can copy the prepared
// home for each case.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sync/fan_out.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/com/com.h"
#include "testing/home.h"

// A namespace of its own: the folder's tests are compiled together, several of them with helpers of the same names.
namespace cvengine::sync::fan_out_recovery {
namespace {

namespace fs = std::filesystem;
using ::testing::PlatformHomeTest;
using Child = ::testing::ToolRun;

Child run(const std::string& commandLine) { return ::testing::runTool(commandLine); }

// Interrupted fan-outs: a series of A reaches B, which refuses repeats, as six occurrences next to a single event.
// A run killed at each write on B (before it takes effect), after B's EndImport or before the commit, or
// cancelled while writing, converges on the rerun to what the uninterrupted run leaves: each occurrence once on
// B, the series whole on A and nothing copied back; the run after writes nothing. The same holds for a run that
// moves the series a week (each occurrence rewritten).
class EngineFanOutRecovery : public PlatformHomeTest {
 protected:
  void SetUp() override {
    template_ = home();
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
    ASSERT_EQ(run("comreg MemLink.dll").status, 0);
    for (const CLSID& clsid : {memlink::kClsidA, memlink::kClsidB}) {
      Child c = run("cvengine-tool register " + platform::com::toString(clsid));
      ASSERT_EQ(c.status, 0) << c.out;
    }
    const std::string script = root() + "/pair.txt";
    ASSERT_TRUE(platform::fs::writeFile(script, "pair add 951 952\nfilter 1 fan-out 400\n").ok());
    Child s = run("cvengine-sync-run --settings " + script);
    ASSERT_EQ(s.status, 0) << s.out;
    auto db = platform::Db::open(template_ + "/cvengine/engine.db");
    ASSERT_TRUE(db.ok());
    auto q = db->prepare("SELECT id FROM section_pairs WHERE type = 0");
    ASSERT_TRUE(q.ok() && q->step().valueOr(false));
    calendar_ = std::to_string(q->int64(0));
    monday_ = today() - (today() + 1) % 7 + 1 - 14;
    fs::create_directories(template_ + "/memlink");
    {
      memlink::Store a = calendarStore(template_, 0);
      ASSERT_TRUE(a.add({{"StartDate", dateOfDay(monday_)}, {"Subject", "Standup"},
                         {memlink::kRepeatField, weekly(monday_)}}).ok());
      ASSERT_TRUE(a.add({{"StartDate", dateOfDay(monday_ + 2)}, {"Subject", "Lunch"}}).ok());
      memlink::Store b = calendarStore(template_, 1);
      memlink::Options o;
      o.noRepeats = true;
      ASSERT_TRUE(b.setOptions(o).ok());
    }
  }
  void TearDown() override { ::setenv("NIMBO_HOME", template_.c_str(), 1); }

  static std::string weekly(int32_t start) {
    std::string t = "2," + std::to_string(start) + "," + std::to_string(start + 35) + ",1,1,0,0,2,0";
    for (int i = 0; i < 25; ++i) t += ",0";
    return t + ",0";
  }
  static memlink::Store calendarStore(const std::string& home, int side) {
    auto s = memlink::Store::open(home + "/memlink/" + std::to_string(side == 0 ? memlink::kSystemA : memlink::kSystemB) + "-0.mls");
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }
  // A store's live events as "date subject", sorted.
  static std::vector<std::string> events(const std::string& home, int side) {
    std::vector<std::string> out;
    memlink::Store s = calendarStore(home, side);
    for (const memlink::Record& r : s.all()) {
      if (r.deleted) continue;
      auto at = [&](const char* k) { return r.fields.count(k) ? r.fields.at(k) : std::string(); };
      out.push_back(at("StartDate") + " " + at("Subject") + (r.fields.count(memlink::kRepeatField) ? " (series)" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> expectedB(int32_t start, const std::string& subject) const {
    std::vector<std::string> out = {dateOfDay(monday_ + 2) + " Lunch"};
    for (int w = 0; w < 6; ++w) out.push_back(dateOfDay(start + 7 * w) + " " + subject);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string prepareCase(const std::string& name) {
    std::string home = root() + "/case-" + name;
    fs::remove_all(home);
    fs::copy(template_, home, fs::copy_options::recursive);
    ::setenv("NIMBO_HOME", home.c_str(), 1);
    return home;
  }
  void setAbort(const std::string& home, int64_t k) {
    memlink::Store b = calendarStore(home, 1);
    memlink::Options o = b.options();
    o.abortAtWrite = k;
    ASSERT_TRUE(b.setOptions(o).ok());
  }
  // Interruptions of the run from the current template (B's writes sampled: the first, one inside, the last of
  // `writes`), each rerun compared with what the uninterrupted run leaves.
  void interruptEverywhere(const std::string& stage, int writes, const std::vector<std::string>& wantB,
                           const std::vector<std::string>& wantA) {
    std::vector<std::string> ways = {"--abort-after-import B", "--abort-before-commit", "--cancel-at-poll 6"};
    for (int k : {1, 4, writes}) ways.push_back("abort " + std::to_string(k));
    for (const std::string& way : ways) {
      SCOPED_TRACE(stage + ": " + way);
      std::string home = prepareCase(stage + "-" + std::to_string(&way - ways.data()));
      const bool abortAt = way.rfind("abort ", 0) == 0;
      if (abortAt) setAbort(home, std::stoi(way.substr(6)));
      Child died = run("cvengine-sync-run " + calendar_ + (abortAt ? "" : " " + way));
      EXPECT_NE(died.status, 0) << died.out;
      if (abortAt) setAbort(home, 0);
      Child rerun = run("cvengine-sync-run " + calendar_);
      ASSERT_EQ(rerun.status, 0) << rerun.out;
      EXPECT_EQ(events(home, 1), wantB);
      EXPECT_EQ(events(home, 0), wantA);
      Child third = run("cvengine-sync-run " + calendar_);
      EXPECT_NE(third.out.find("writes 0/0"), std::string::npos) << third.out;
      fs::remove_all(home);
    }
  }

  std::string template_;
  std::string calendar_;
  int32_t monday_ = 0;
};

TEST_F(EngineFanOutRecovery, InterruptedFanOutsConverge) {
  const std::vector<std::string> seriesOnA = {dateOfDay(monday_) + " Standup (series)", dateOfDay(monday_ + 2) + " Lunch"};
  interruptEverywhere("first", 7, expectedB(monday_, "Standup"), seriesOnA);
  // From a synchronised pair, the series moved a week and renamed on A.
  ::setenv("NIMBO_HOME", template_.c_str(), 1);
  ASSERT_EQ(run("cvengine-sync-run " + calendar_).status, 0);
  {
    memlink::Store a = calendarStore(template_, 0);
    for (const memlink::Record& r : a.all()) {
      if (r.deleted || !r.fields.count(memlink::kRepeatField)) continue;
      memlink::Fields f = r.fields;
      f["StartDate"] = dateOfDay(monday_ + 7);
      f["Subject"] = "Weekly";
      f[std::string(memlink::kRepeatField)] = weekly(monday_ + 7);
      ASSERT_TRUE(a.put(r.uid, f).ok());
    }
  }
  interruptEverywhere("moved", 6, expectedB(monday_ + 7, "Weekly"),
                      {dateOfDay(monday_ + 2) + " Lunch", dateOfDay(monday_ + 7) + " Weekly (series)"});
}

}  // namespace
}  // namespace cvengine::sync::fan_out_recovery
