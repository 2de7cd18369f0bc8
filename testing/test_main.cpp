// The main of every test program: GoogleTest with a fresh platform home around each test (testing/home.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/box.h"
#include "testing/home.h"

namespace {

class HomeListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    ::testing::home::setUp(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    ::testing::home::tearDown(!info.result()->Failed());
  }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { ::testing::home::endSuite(); }
};

constexpr std::string_view kSourcesFlag = "--nimbo_sources=";

// Takes --nimbo_sources=a_test.cpp,b_test.cpp (paths from the source root) out of the arguments: the program holds
// several tests of one folder (project_tests_share_program), and the run is the one of them written in these files.
std::vector<std::string> takeSources(int& argc, char** argv) {
  std::vector<std::string> sources;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, kSourcesFlag.size()) != kSourcesFlag) {
      argv[kept++] = argv[i];
      continue;
    }
    arg.remove_prefix(kSourcesFlag.size());
    while (!arg.empty()) {
      size_t comma = arg.find(',');
      if (comma != 0) sources.emplace_back(arg.substr(0, comma));
      if (comma == std::string_view::npos) break;
      arg.remove_prefix(comma + 1);
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return sources;
}

// The file a test was written in names it by the path its unit was compiled with: absolute, or relative to the
// build folder, so it is matched on whole path components from the end.
bool writtenIn(std::string_view file, const std::vector<std::string>& sources) {
  for (const std::string& source : sources) {
    if (file.size() < source.size() || file.substr(file.size() - source.size()) != source) continue;
    if (file.size() == source.size() || file[file.size() - source.size() - 1] == '/') return true;
  }
  return false;
}

// Leaves out, by the filter's negative patterns, every test not written in `sources`; whatever filter the run was
// given (--gtest_filter, GTEST_FILTER) still applies to the rest. False when none of the program's tests was
// written there, which is a mistake in the list rather than a test with nothing to run.
bool runOnlyTestsOf(const std::vector<std::string>& sources) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  std::string others;
  bool any = false;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(j);
      if (writtenIn(info.file(), sources)) {
        any = true;
      } else {
        others += others.empty() ? "" : ":";
        others += std::string(suite.name()) + "." + info.name();
      }
    }
  }
  if (!any) return false;
  if (!others.empty()) {
    std::string filter = GTEST_FLAG_GET(filter);
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    GTEST_FLAG_SET(filter, filter + others);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> sources = takeSources(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  if (!sources.empty() && !runOnlyTestsOf(sources)) {
    std::string list;
    for (const std::string& source : sources) list += " " + source;
    std::fprintf(stderr, "%s: no test of this program was written in%s\n", argv[0], list.c_str());
    return 1;
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new HomeListener);
  // A question nobody answered fails the running test, unless it allowed that: unattended runs never hang.
  platform::ui::testing::setUnansweredHandler(
      [](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
  return RUN_ALL_TESTS();
}
