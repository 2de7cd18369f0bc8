// File: cvutil/session_log_test.cpp
#include "cvutil/session_log.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cvutil/options.h"
#include "outside/fesslog/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/base/sync.h"
#include "platform/module/module.h"
#include "testing/home.h"

namespace cvutil {
namespace {

// True when text starts with the header line: a 24-character ctime text ("Sat Dec 12 09:15:02 2026"), then
// the title and two line ends.
bool startsWithHeader(const std::string& text) {
  // Shorter text cannot hold the time stamp, and the position checks below index up to character
  // 23.
  if (text.size() < 24) return false;
  const std::string time = text.substr(0, 24);
  auto digit = [&](size_t i) { return time[i] >= '0' && time[i] <= '9'; };
  // Only the separators, the hour digits and the first and last year digits are checked, so the
  // day, minutes and seconds may hold any characters.
  bool timeOk = time[3] == ' ' && time[7] == ' ' && time[10] == ' ' && time[13] == ':' && time[16] == ':' &&
                time[19] == ' ' && digit(11) && digit(12) && digit(20) && digit(23);
  const std::string title = " -- Fero Technology Corvane Log File --\r\n\r\n";
  // compare is nonzero when the text ends before the title and its blank line are complete, so a
  // cut-off header fails.
  return timeOk && text.compare(24, title.size(), title) == 0;
}

// A fresh test home whose program folder is the test's bin/, so the built-in log and the options file lie in
// bin/ as they would beside a program.
class SessionLogTest : public ::testing::PlatformHomeTest {
 protected:
  // Redirected before each test body, so every cvutil call that looks up the program folder lands
  // in this test's bin/.
  void SetUp() override { platform::testing::redirectProgramFolder(bin()); }

  std::string logPath() const { return bin() + "/FeTrace.log"; }
  static std::string read(const std::string& path) {
    // Reads at most 4 MiB; a missing or unreadable file gives empty text, so the find and count
    // checks fail rather than crash.
    auto text = platform::fs::readFile(path, 4 << 20);
    return text ? *text : std::string();
  }
  // A failed ASSERT here ends only this helper, and the calling test goes on.
  void writeOptions(const std::string& text) { ASSERT_TRUE(platform::fs::writeFile(bin() + "/cvoptcfg.cfg", text)); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Each search restarts one character past the previous hit, so overlapping matches count too:
    // "aa" in "aaa" counts 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(SessionLogTest, NewLogStartsWithOneHeaderAndOptionsAreWrittenBack) {
  // ReportError hands back its last argument, here 4031, after writing the line.
  EXPECT_EQ(ReportError("cvxpilot/src/Translator.cpp", 120, 5, 4031), 4031);
  EXPECT_EQ(LogTrace0("second"), 0);
  // With no file set, the log is FeTrace.log in the redirected program folder.
  EXPECT_STREQ(LogGetFilePath(), logPath().c_str());
  const std::string log = read(logPath());
  EXPECT_TRUE(startsWithHeader(log)) << log;
  EXPECT_EQ(count(log, "Log File --"), 1u);
  // The error line shows the third and fourth arguments as "value.code", here 5.4031.
  const size_t error = log.find(": Error 5.4031 at cvxpilot/src/Translator.cpp line 120\r\n");
  ASSERT_NE(error, std::string::npos) << log;
  // The error line's stamp is 24 characters, and the four characters before it are the header's
  // two line ends, so no other record comes before the error.
  EXPECT_EQ(log.compare(error - 24 - 4, 4, "\r\n\r\n"), 0) << "the error line follows the header";
  EXPECT_EQ(log.compare(log.size() - 10, 10, ": second\r\n"), 0) << log;
  // Counting back from the end, 10 characters are ": second\r\n" and three are millisecond digits,
  // which leaves the '.' at size - 14.
  EXPECT_EQ(log[log.size() - 14], '.') << "trace stamps carry milliseconds";
  const std::string options = read(bin() + "/cvoptcfg.cfg");
  EXPECT_NE(options.find("[General]"), std::string::npos) << options;
  // The first write creates the options file with the defaults: a 500000-byte limit and no
  // backups.
  EXPECT_NE(options.find("ErrLogMaxSize=500000"), std::string::npos) << options;
  EXPECT_NE(options.find("ErrLogBackups=0"), std::string::npos) << options;
  // A zero mask means no operation is bound to the outside library.
  EXPECT_EQ(SessionLogBoundMask(), 0u) << "without FeSSLog every operation is built in";

  // An existing log gets no second header, also from a module (here: a fresh binding) that starts later.
  testing::resetSessionLog();
  // The folder is redirected again after the reset, so the fresh state finds the log that already
  // exists in bin/.
  platform::testing::redirectProgramFolder(bin());
  LogTrace00("plain");
  EXPECT_EQ(count(read(logPath()), "Log File --"), 1u);
  // A LogTrace00 line ends with the given text and a line end.
  EXPECT_EQ(read(logPath()).substr(read(logPath()).size() - 7), "plain\r\n");
}

TEST_F(SessionLogTest, LineFormatsAndCuts) {
  const std::string longText(600, 't');
  const std::string longDetail(200, 'd');
  const std::string longSource(300, 's');
  // A negative value and a code with the top bit set are each written twice, in hex and then in
  // decimal: 0xffffffff.-1 and 0x80004005.-2147467259.
  ReportErrorL("a.cpp", 1, -1, 0x80004005);
  // The detail is cut to 150 characters and the source to 256, as the next check expects.
  ReportErrorS(longSource.c_str(), 2, longDetail.c_str(), 7);
  // The SL form writes detail.value.code: detail.-9.8.
  ReportErrorSL("b.cpp", 3, "detail", -9, 8);
  LogTrace0(longText.c_str());
  LogTrace1("c.cpp", 4, longText.c_str());
  const std::string log = read(logPath());
  EXPECT_NE(log.find(": Error 0xffffffff.-1.0x80004005.-2147467259 at a.cpp line 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": Error " + std::string(150, 'd') + ".7 at " + std::string(256, 's') + " line 2\r\n"),
            std::string::npos);
  EXPECT_NE(log.find(": Error detail.-9.8 at b.cpp line 3\r\n"), std::string::npos);
  // A LogTrace0 text of 600 characters is cut to 490.
  EXPECT_NE(log.find(": " + std::string(490, 't') + "\r\n"), std::string::npos);
  // A LogTrace1 text is cut to 190 characters before " at file line n" is added.
  EXPECT_NE(log.find(": " + std::string(190, 't') + " at c.cpp line 4\r\n"), std::string::npos);
}

TEST_F(SessionLogTest, FullLogBecomesBk0WithBackups0AndErrorLogDeleteRemovesIt) {
  // The 100-byte limit is passed after two short records, and no backups are kept.
  writeOptions("[General]\r\nErrLogMaxSize=100\r\nErrLogBackups=0\r\n");
  LogTrace0("first file");
  LogTrace0("now over 100 bytes");
  // The size is checked before each record is written, so this third record moves the full log to
  // bk0 and starts a new log with a header.
  LogTrace0("after rotation");
  EXPECT_NE(read(bin() + "/FeTrace.bk0").find("now over 100 bytes"), std::string::npos);
  const std::string log = read(logPath());
  EXPECT_TRUE(startsWithHeader(log)) << log;
  EXPECT_NE(log.find("after rotation"), std::string::npos);
  // With ErrLogBackups 0, deleting removes the log and keeps no copy.
  EXPECT_EQ(LogErrorLogDelete(), 0);
  EXPECT_FALSE(platform::fs::attributes(logPath()).exists) << "with ErrLogBackups 0 the log is deleted";
  // Only the file name changes; the folder stays bin/.
  LogSetFileName("Other.txt");
  EXPECT_STREQ(LogGetFilePath(), (bin() + "/Other.txt").c_str());
}

TEST_F(SessionLogTest, RotatesFromBk0ToBkfAndRoundAgain) {
  // Every record finds the log full, so each file holds its header and one generation's line.
  writeOptions("[General]\r\nErrLogMaxSize=1\r\nErrLogBackups=20\r\n");
  // With a 1-byte limit, every record after the first rotates the log. After 20 records the log
  // holds generation 20, bk0 to bkf hold 19 down to 4, and 1 to 3 have been dropped.
  for (int generation = 1; generation <= 20; ++generation) {
    LogTrace0(("generation " + std::to_string(generation) + ".").c_str());
  }
  EXPECT_NE(read(logPath()).find("generation 20."), std::string::npos);
  for (int i = 0; i < 16; ++i) {
    char name[32];
    // Backup suffixes are one lower-case hex digit, bk0 to bkf; bk10 would be a seventeenth file.
    std::snprintf(name, sizeof name, "/FeTrace.bk%x", i);
    SCOPED_TRACE(name);
    const std::string backup = read(bin() + name);
    EXPECT_TRUE(startsWithHeader(backup));
    // Backup i holds generation 19 - i; for example bkf (i = 15) holds generation 4.
    EXPECT_NE(backup.find("generation " + std::to_string(19 - i) + "."), std::string::npos) << backup;
  }
  EXPECT_FALSE(platform::fs::attributes(bin() + "/FeTrace.bk10").exists) << "at most sixteen backups";
  for (const char* gone : {"generation 1.", "generation 2.", "generation 3."}) {
    for (int i = 0; i < 16; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/FeTrace.bk%x", i);
      EXPECT_EQ(read(bin() + name).find(gone), std::string::npos);
    }
  }
}

TEST_F(SessionLogTest, MusicalBackupsTable) {
  struct Row {
    const char* name;
    int32_t count;
    std::vector<std::string> before;
    std::map<std::string, std::string> after;  // file -> contents; absent files are not listed
  } rows[] = {
      {"count 3 shifts and drops the oldest", 3, {"log", "bk0", "bk1", "bk2"},
       {{"bk0", "log"}, {"bk1", "bk0"}, {"bk2", "bk1"}}},
      {"count 0 deletes the log", 0, {"log", "bk0"}, {{"bk0", "bk0"}}},
      {"a missing log leaves the newest backup", 1, {"bk0"}, {{"bk0", "bk0"}}},
      {"a gap does not drop the older backup", 3, {"log", "bk1"}, {{"bk0", "log"}, {"bk2", "bk1"}}},
  };
  int rowNumber = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own folder, so files left by one row are not listed for the next.
    const std::string folder = root() + "/mb" + std::to_string(rowNumber++);
    ASSERT_TRUE(platform::makeFolders(folder));
    for (const std::string& f : r.before) {
      // Each file holds its own suffix as text, so an after entry such as {"bk1", "bk0"} means bk1
      // now holds what bk0 held.
      ASSERT_TRUE(platform::fs::writeFile(folder + (f == "log" ? "/X.log" : "/X." + f), f));
    }
    // The log moves to bk0 and each backup moves up one place, up to count. Count 0 removes the
    // log and leaves bk0 alone. A gap moves only the files that exist: the log goes to bk0 and bk1
    // goes to bk2.
    EXPECT_EQ(LogMusicalBackups((folder + "/X.log").c_str(), r.count), 0);
    auto names = platform::fs::listFolder(folder);
    ASSERT_TRUE(names);
    // The listing size must match, so any file not in after fails the row.
    EXPECT_EQ(names->size(), r.after.size());
    for (const auto& [file, contents] : r.after) EXPECT_EQ(read(folder + "/X." + file), contents) << file;
  }
}

TEST_F(SessionLogTest, RecordsLostWhileAnotherWriterHoldsTheLogAreCounted) {
  platform::clock::testing::useManualClock(1700000000);  // the 60 retries advance the clock instead of waiting
  LogTrace0("before");
  {
    // The log is held open for writing and only reading is shared, so the logger's own open fails
    // with a sharing violation.
    auto holder = platform::fs::File::open(logPath(), platform::fs::Access::Write,
                                           platform::fs::Disposition::OpenExisting, platform::fs::Share::Read);
    ASSERT_TRUE(holder);
    const uint64_t start = platform::clock::tickMs();
    EXPECT_EQ(ReportError("x.cpp", 1, 2, 4017), 4017) << "the code comes back although the line is lost";
    // A lost trace returns the failed open's error code, not 0.
    EXPECT_EQ(LogTrace0("lost"), static_cast<int32_t>(platform::errc::kSharingViolation));
    // Two records, each retried 60 times 50 ms apart, advance the manual clock by 2 * 60 * 50 =
    // 6000 ms.
    EXPECT_EQ(platform::clock::tickMs() - start, 2u * 60u * 50u) << "60 retries, 50 ms apart, per record";
    // Each lost record adds one to the count.
    EXPECT_EQ(testing::thwartedCount(), 2);
  }
  // The next successful write first adds a notice with the count of lost records and then sets the
  // count back to 0.
  LogTrace0("after");
  const std::string log = read(logPath());
  EXPECT_EQ(log.find("lost"), std::string::npos);
  EXPECT_NE(log.find("\r\n\r\n** The previous 2 logging attempts were thwarted by 'OpenErrorLog' failures **\r\n\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(testing::thwartedCount(), 0);
}

TEST_F(SessionLogTest, NoRotationWhileAnotherHolderHasTheMutex) {
  // With a 1-byte limit, every record would rotate unless the rotation mutex is taken.
  writeOptions("[General]\r\nErrLogMaxSize=1\r\nErrLogBackups=2\r\n");
  LogTrace0("one");
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  std::thread rotator([&] {
    auto mutex = platform::sync::NamedMutex::createOrOpen(kRotationMutexName);
    ASSERT_TRUE(mutex);
    // wait(0) tries the named rotation mutex without blocking; Object means this thread now holds
    // it.
    ASSERT_EQ(mutex->wait(0), platform::sync::WaitResult::Object);
    {
      // The thread reports that it holds the mutex and keeps it until the main thread sets done,
      // so the mutex is held for the whole of LogTrace0("two").
      std::unique_lock<std::mutex> l(m);
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return done; });
    }
    (void)mutex->release();
  });
  {
    std::unique_lock<std::mutex> l(m);
    // The main thread waits until the mutex is held, so "two" always finds the mutex taken.
    cv.wait(l, [&] { return held; });
  }
  LogTrace0("two");  // the log is full, but another thread is rotating: append
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  }
  rotator.join();
  // No bk0 means the full log was appended to and not rotated.
  EXPECT_FALSE(platform::fs::attributes(bin() + "/FeTrace.bk0").exists);
  const std::string log = read(logPath());
  EXPECT_NE(log.find("one"), std::string::npos);
  EXPECT_NE(log.find("two"), std::string::npos);
  LogTrace0("three");  // free again: rotates
  EXPECT_NE(read(bin() + "/FeTrace.bk0").find("two"), std::string::npos);
  EXPECT_NE(read(logPath()).find("three"), std::string::npos);
}

TEST_F(SessionLogTest, TwoProcessesWritingAtOnceLoseNoLineAndKeepEveryHeaderWhole) {
  // 300 lines under a 3000-byte limit rotate the log several times, and the 16 backups give room
  // for all of them.
  writeOptions("[General]\r\nErrLogMaxSize=3000\r\nErrLogBackups=16\r\n");
  constexpr int kLines = 150;
  std::vector<platform::process::Process> writers;
  for (const char* name : {"alpha", "beta"}) {
    const std::string program = bin() + "/cvutil-log-writer";
    auto started = platform::process::start(
        program, "cvutil-log-writer \"" + logPath() + "\" " + name + " " + std::to_string(kLines), 0, false);
    ASSERT_TRUE(started) << started.error().text();
    writers.push_back(*started);
  }
  for (auto& w : writers) {
    platform::Error why;
    // Each writer gets 120 s before the test fails.
    ASSERT_EQ(w.wait(120000, &why), platform::sync::WaitResult::Object) << why.text();
    auto code = w.exitCode();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0u);
  }
  std::string all;
  // The log and every bk0 to bkf that exists are gathered together.
  std::vector<std::string> files = {logPath()};
  for (int i = 0; i < 16; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/FeTrace.bk%x", i);
    if (platform::fs::attributes(bin() + name).exists) files.push_back(bin() + name);
  }
  // At least three files means the log and at least two backups.
  ASSERT_GE(files.size(), 3u) << "the log was rotated more than once";
  // Fewer than 17 files means bkf was never filled, so no rotation pushed a backup off the end.
  ASSERT_LT(files.size(), 17u) << "no backup was dropped";
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string text = read(f);
    // Rotations from both processes mix with their writes, yet each file must hold exactly one
    // whole header.
    EXPECT_TRUE(startsWithHeader(text)) << "each file starts with a whole header";
    EXPECT_EQ(count(text, "Log File --"), 1u);
    all += text;
  }
  for (const char* name : {"alpha", "beta"}) {
    for (int n = 1; n <= kLines; ++n) {
      const std::string line = std::string(": ") + name + " line " + std::to_string(n) + "\r\n";
      // Each line must appear exactly once across all files: none lost and none written twice.
      EXPECT_EQ(count(all, line), 1u) << line;
    }
  }
  // No "thwarted" notice means no write failed to open the log.
  EXPECT_EQ(all.find("thwarted"), std::string::npos);
}

// Two modules in one process, each carrying cvutil: each keeps its own log path, and the program its own.
TEST_F(SessionLogTest, EachModuleKeepsItsOwnLogState) {
  struct Probe {
    platform::module::Handle handle = nullptr;
    void (*setPath)(const char*) = nullptr;
    const char* (*getPath)() = nullptr;
    int32_t (*trace)(const char*) = nullptr;
  } probes[2];
  const char* names[2] = {"/CvutilProbeA.dll", "/CvutilProbeB.dll"};
  for (int i = 0; i < 2; ++i) {
    // Each probe module carries its own cvutil and exports the same three entries.
    auto h = platform::module::load(std::string(NIMBO_PROBE_DIR) + names[i]);
    ASSERT_TRUE(h) << h.error().text();
    probes[i].handle = *h;
    probes[i].setPath = reinterpret_cast<void (*)(const char*)>(*platform::module::symbol(*h, "probeSetLogPath"));
    probes[i].getPath = reinterpret_cast<const char* (*)()>(*platform::module::symbol(*h, "probeGetLogPath"));
    probes[i].trace = reinterpret_cast<int32_t (*)(const char*)>(*platform::module::symbol(*h, "probeTrace"));
  }
  probes[0].setPath((root() + "/a.log").c_str());
  probes[1].setPath((root() + "/b.log").c_str());
  EXPECT_EQ(probes[0].trace("from A"), 0);
  EXPECT_EQ(probes[1].trace("from B"), 0);
  // The program's own log stays FeTrace.log in bin/, apart from both probes' paths.
  EXPECT_EQ(LogTrace0("from the program"), 0);
  EXPECT_EQ(std::string(probes[0].getPath()), root() + "/a.log");
  EXPECT_EQ(std::string(probes[1].getPath()), root() + "/b.log");
  EXPECT_NE(read(root() + "/a.log").find("from A"), std::string::npos);
  EXPECT_EQ(read(root() + "/a.log").find("from B"), std::string::npos);
  EXPECT_NE(read(root() + "/b.log").find("from B"), std::string::npos);
  EXPECT_NE(read(logPath()).find("from the program"), std::string::npos);
  EXPECT_EQ(read(logPath()).find("from A"), std::string::npos);
  for (auto& p : probes) platform::module::free(p.handle);
}

TEST_F(SessionLogTest, TraceAtLevelFollowsTheVerbosityOption) {
  // The verbosity is read from the [cvwin] section of the options file.
  writeOptions("[cvwin]\r\nTranslatorLogVerbosity=2\r\n");
  // The format is printf-style. Level 2 equals the option's value and is written; level 3 is above
  // it and is dropped.
  TraceAtLevel(2, "kept %d %s", 7, "x");
  TraceAtLevel(3, "dropped %d", 8);
  EXPECT_EQ(GetTranslatorLogVerbosity(), 2);
  const std::string log = read(logPath());
  EXPECT_NE(log.find(": kept 7 x\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("dropped"), std::string::npos);
}

// FeSSLog is taken when it is already loaded; each entry it exports replaces the built-in one.
class FeSSLogBinding : public SessionLogTest {
 protected:
  void load(outside::fesslog::Build build) {
    // Entries are taken from the library only when it is already loaded, so it is loaded before
    // any logging call in the test.
    auto loaded = platform::module::load(outside::fesslog::Fixture::builtFile(NIMBO_FESSLOG_DIR, build));
    ASSERT_TRUE(loaded) << loaded.error().text();
    library_ = *loaded;
  }
  void TearDown() override {
    // The session log is reset before the library is freed, so no bound entry outlives the module.
    testing::resetSessionLog();
    if (library_ != nullptr) platform::module::free(library_);
  }
  // The fixture's journal of calls, with its load and unload rows left out.
  std::vector<outside::JournalEntry> calls() {
    auto fixture = outside::fesslog::Fixture::open();
    EXPECT_TRUE(fixture);
    auto rows = fixture->calls();
    EXPECT_TRUE(rows);
    std::vector<outside::JournalEntry> result;
    for (auto& r : *rows) {
      if (r.call != "load" && r.call != "unload") result.push_back(r);
    }
    return result;
  }
  platform::module::Handle library_ = nullptr;
};

TEST_F(FeSSLogBinding, FullLibraryServesAllFifteenOperations) {
  load(outside::fesslog::Build::Full);
  // Fifteen set bits (0x7FFF), one for each operation.
  EXPECT_EQ(SessionLogBoundMask(), 0x7FFFu);
  EXPECT_EQ(ReportError("a.cpp", 1, 2, 3), 3);
  EXPECT_EQ(ReportErrorL("a.cpp", 4, 5, 6), 6);
  EXPECT_EQ(ReportErrorS("a.cpp", 7, "detail", 8), 8);
  EXPECT_EQ(ReportErrorSL("a.cpp", 9, "detail", 10, 11), 11);
  EXPECT_EQ(LogErrorLogDelete(), 0);
  EXPECT_EQ(LogMusicalBackups("x.log", 3), 0);
  EXPECT_EQ(LogTrace0("t0"), 0);
  EXPECT_EQ(LogTrace00("t00"), 0);
  EXPECT_EQ(LogTrace1("b.cpp", 12, "t1"), 0);
  LogSetFileName("name.log");
  LogSetFilePath("/x/path.log");
  const std::string path = LogGetFilePath();
  // The table gives direct access to the entries that have no wrapper function.
  const SessionLogTable& t = SessionLog();
  EXPECT_EQ(t.BackupLogFile(), 0);
  t.SetProfileID(42);
  EXPECT_STREQ(t.GetProfileID(), "42");
  std::vector<std::string> expected = {
      "FeSSLog_Error a.cpp line=1 value=2 code=3 -> 3",
      "FeSSLog_Error_L a.cpp line=4 value=5 code=6 -> 6",
      "FeSSLog_Error_S a.cpp line=7 detail=detail code=8 -> 8",
      "FeSSLog_Error_SL a.cpp line=9 detail=detail value=10 code=11 -> 11",
      "FeSSLog_ErrorLogDelete  -> 0",
      "FeSSLog_MusicalBackups x.log count=3 -> 0",
      "FeSSLog_Trace0 t0 -> 0",
      "FeSSLog_Trace00 t00 -> 0",
      "FeSSLog_Trace1 b.cpp line=12 text=t1 -> 0",
      "FeSSLog_SetLogFileName name.log -> ",
      "FeSSLog_SetLogFilePath /x/path.log -> ",
      "FeSSLog_GetLogFilePath  -> " + path,
      "FeSSLog_BackupLogFile  -> 0",
      "FeSSLog_SetProfileID  id=42 -> ",
      "FeSSLog_GetProfileID  -> 42",
  };
  std::vector<std::string> seen;
  for (const auto& c : calls()) {
    // Each journal row is rebuilt as call, subject, the arguments if there are any, then " -> "
    // and the result.
    seen.push_back(c.call + " " + c.subject + (c.args.empty() ? "" : " " + c.args) + " -> " + c.result);
  }
  EXPECT_EQ(seen, expected);
  // The path reported by the library points into the library's own folder.
  EXPECT_NE(path.find("/outside/fesslog/session.log"), std::string::npos) << path;
  EXPECT_FALSE(platform::fs::attributes(logPath()).exists) << "the built-in log is not written";
  // The options file is created only by the built-in log, so it stays absent here.
  EXPECT_FALSE(platform::fs::attributes(bin() + "/cvoptcfg.cfg").exists) << "options belong to the built-in log";
}

TEST_F(FeSSLogBinding, PartialLibraryLeavesTheOtherOperationsBuiltIn) {
  load(outside::fesslog::Build::Partial);
  // Four bits are set, so only those four operations go to the library and the other eleven stay
  // built in.
  EXPECT_EQ(SessionLogBoundMask(), (1u << 0) | (1u << 2) | (1u << 6) | (1u << 11));
  EXPECT_EQ(ReportError("a.cpp", 1, 2, 3), 3);
  EXPECT_EQ(ReportErrorL("a.cpp", 4, 5, 6), 6);
  EXPECT_EQ(LogTrace0("to FeSSLog"), 0);
  EXPECT_EQ(LogTrace1("b.cpp", 7, "built in"), 0);
  EXPECT_EQ(LogTrace1("b.cpp", 8, "no rotation on every record"), 0);
  std::vector<std::string> seen;
  for (const auto& c : calls()) seen.push_back(c.call);
  EXPECT_EQ(seen, (std::vector<std::string>{"FeSSLog_Error", "FeSSLog_Trace0"}));
  const std::string log = read(logPath());
  // ErrorL was not bound, so the built-in log wrote it in hex and decimal: 0x5.5.0x6.6.
  EXPECT_NE(log.find(": Error 0x5.5.0x6.6 at a.cpp line 4\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": built in at b.cpp line 7\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": no rotation on every record at b.cpp line 8\r\n"), std::string::npos) << log;
  // Two built-in records under the default limit leave the log unrotated.
  EXPECT_FALSE(platform::fs::attributes(bin() + "/FeTrace.bk0").exists) << "the size limit is never 0";
}

TEST_F(FeSSLogBinding, NotLoadedMeansBuiltIn) {
  EXPECT_EQ(SessionLogBoundMask(), 0u);
  EXPECT_EQ(ReportError("a.cpp", 1, 2, 3), 3);
  // With no library loaded, the built-in log writes value.code, here 2.3.
  EXPECT_NE(read(logPath()).find(": Error 2.3 at a.cpp line 1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace cvutil
