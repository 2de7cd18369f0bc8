// File: outside/fesslog/contract_test.cpp
// The stand-in against the session-log table's call contract, called by hand through the module loader.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/fesslog/fixture.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"

namespace outside::fesslog {
namespace {

// Returns null for a missing export, so a single assertion can check that every needed entry was
// found.
template <typename F>
F entry(platform::module::Handle h, const char* name) {
  auto s = platform::module::symbol(h, name);
  return s ? reinterpret_cast<F>(*s) : nullptr;
}

TEST(FeSSLogStandIn, FullBuildAnswersAndJournalsEveryCall) {
  // Loads the full build from the build tree given to the test.
  auto h = platform::module::load(Fixture::builtFile(NIMBO_FESSLOG_DIR, Build::Full));
  ASSERT_TRUE(h) << h.error().text();
  auto error = entry<int32_t (*)(const char*, int32_t, int32_t, int32_t)>(*h, "FeSSLog_Error");
  auto errorSL = entry<int32_t (*)(const char*, int32_t, const char*, int32_t, int32_t)>(*h, "FeSSLog_Error_SL");
  auto path = entry<const char* (*)()>(*h, "FeSSLog_GetLogFilePath");
  auto setId = entry<void (*)(uint32_t)>(*h, "FeSSLog_SetProfileID");
  auto getId = entry<const char* (*)()>(*h, "FeSSLog_GetProfileID");
  ASSERT_TRUE(error && errorSL && path && setId && getId);
  // Each error entry hands back its code unchanged.
  EXPECT_EQ(error("a.cpp", 1, 2, 4031), 4031);
  EXPECT_EQ(errorSL("b.cpp", 3, "text", -4, 4017), 4017);
  setId(7);
  // The profile id is answered as the decimal text of the number set.
  EXPECT_STREQ(getId(), "7");
  auto fixture = Fixture::open();
  ASSERT_TRUE(fixture);
  // The fixture opens the same current home the module journals into, so both give the same
  // session.log path.
  EXPECT_EQ(std::string(path()), fixture->sessionLogPath());
  // Only FeSSLog_Error wrote a line here; Error_SL journals without one. For value 2 and code
  // 4031, the line is "Error 2.4031 at a.cpp". The file is read up to 64 KiB.
  auto session = platform::fs::readFile(fixture->sessionLogPath(), 1 << 16);
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, "Error 2.4031 at a.cpp\n");
  // The module is freed before the journal is read, so the "unload" row is already there.
  platform::module::free(*h);
  auto rows = fixture->calls();
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  // Each row is flattened to call|subject|args|result, which lets the whole journal be compared in
  // call order.
  for (const auto& r : *rows) seen.push_back(r.call + "|" + r.subject + "|" + r.args + "|" + r.result);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "load|||",
                      "FeSSLog_Error|a.cpp|line=1 value=2 code=4031|4031",
                      "FeSSLog_Error_SL|b.cpp|line=3 detail=text value=-4 code=4017|4017",
                      "FeSSLog_SetProfileID||id=7|",
                      "FeSSLog_GetProfileID|||7",
                      "FeSSLog_GetLogFilePath|||" + fixture->sessionLogPath(),
                      "unload|||",
                  }));
}

TEST(FeSSLogStandIn, PartialBuildExportsFourEntries) {
  auto h = platform::module::load(Fixture::builtFile(NIMBO_FESSLOG_DIR, Build::Partial));
  ASSERT_TRUE(h) << h.error().text();
  std::vector<std::string> present;
  // All fifteen entry names are probed in a fixed order. The ones found must equal
  // kPartialEntries, in that order.
  for (const char* name : {"FeSSLog_Error", "FeSSLog_Error_L", "FeSSLog_Error_S", "FeSSLog_Error_SL",
                           "FeSSLog_ErrorLogDelete", "FeSSLog_MusicalBackups", "FeSSLog_Trace0", "FeSSLog_Trace00",
                           "FeSSLog_Trace1", "FeSSLog_SetLogFileName", "FeSSLog_SetLogFilePath",
                           "FeSSLog_GetLogFilePath", "FeSSLog_BackupLogFile", "FeSSLog_SetProfileID",
                           "FeSSLog_GetProfileID"}) {
    if (platform::module::symbol(*h, name)) present.push_back(name);
  }
  EXPECT_EQ(present, std::vector<std::string>(std::begin(kPartialEntries), std::end(kPartialEntries)));
  platform::module::free(*h);
}

TEST(FeSSLogStandIn, InstallPutsABuildWhereALoadByNameFindsIt) {
  // Copies the partial build into the working folder. The missing Trace1 export shows that the
  // partial build is the one loaded by path.
  ASSERT_TRUE(Fixture::install(NIMBO_FESSLOG_DIR, Build::Partial, "."));
  auto h = platform::module::load("./FeSSLog.dll");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_FALSE(platform::module::symbol(*h, "FeSSLog_Trace1"));
  platform::module::free(*h);
}

}  // namespace
}  // namespace outside::fesslog
