// The record chooser against the cvchoose.dll stand-in put into the session folder.
#include "translator/runtime/test_log.h"
#include "translator/runtime/record_chooser.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cvutil/session_log.h"
#include "outside/cvchoose/fixture.h"
#include "platform/base/fs.h"
#include "testing/home.h"

namespace translator {
namespace {

using outside::cvchoose::Build;
using outside::cvchoose::Fixture;

using test_log::LogCount;

class RecordChooserTest : public ::testing::PlatformHomeTest {
 protected:
  // Each test gets an empty session folder under its home, copied into the fixed sessionFolder
  // buffer with snprintf, which truncates a longer path.
  void SetUp() override {
    folder_ = home() + "/session";
    std::filesystem::create_directories(folder_);
    std::snprintf(env_.sessionFolder, sizeof env_.sessionFolder, "%s", folder_.c_str());
  }
  std::string folder_;
  TranslatorEnv env_;
};

TEST_F(RecordChooserTest, TheChoosersAnswerDecides) {
  ASSERT_TRUE(Fixture::install(Build::With, folder_));
  auto fixture = Fixture::open();
  ASSERT_TRUE(fixture);
  struct Row {
    int32_t answer, expected;
    bool logged;
  };
  // Each row sets the chooser's answer, runs RunRecordChooser and compares the log count before
  // and after; only the answer 9 adds a line.
  for (const Row row : {Row{0, 0, false}, Row{1, 0, false}, Row{2, 4017, false}, Row{9, 9, true}}) {
    SCOPED_TRACE(row.answer);
    ASSERT_TRUE(fixture->setResult(row.answer));
    const size_t before = LogCount(".9 at");
    EXPECT_EQ(RunRecordChooser(env_), row.expected);
    EXPECT_EQ(LogCount(".9 at"), before + (row.logged ? 1 : 0));
  }
  auto calls = fixture->calls();
  ASSERT_TRUE(calls);
  // The library is loaded and freed on every run, yet the fixture counts one call per row, four in
  // all.
  EXPECT_EQ(calls->size(), 4u);
}

TEST_F(RecordChooserTest, AMissingLibraryGoesOnAndAMissingExportIs4031) {
  // Before anything is installed the load fails and the chooser answers 0; the Build::Without
  // library then loads but lacks the export, giving 4031 and one more log line.
  EXPECT_EQ(RunRecordChooser(env_), 0);
  ASSERT_TRUE(Fixture::install(Build::Without, folder_));
  const size_t before = LogCount("4031");
  EXPECT_EQ(RunRecordChooser(env_), 4031);
  EXPECT_EQ(LogCount("4031"), before + 1);
}

}  // namespace
}  // namespace translator
