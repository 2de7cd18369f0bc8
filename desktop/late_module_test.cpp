#include "desktop/late_module.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbodesk {
namespace {

// An entry of a module the program does not link is found at its first call; a missing module or entry
// answers null and says which file or entry, so the caller can report it instead of calling through null.
TEST(LateModuleTest, FindsEntriesAndSaysWhyOneIsMissing) {
  struct Row {
    const char* file;
    const char* entry;
    bool found;
    const char* problemNames;
  };
  const Row rows[] = {
      {"UserData.dll", "UserCount", true, ""},
      {"UserData.dll", "NoSuchEntry", false, "NoSuchEntry"},
      {"NoSuchModule.dll", "UserCount", false, "NoSuchModule.dll"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + row.entry);
    LateModule m(row.file);
    auto* fn = m.entry<int16_t()>(row.entry);
    EXPECT_EQ(fn != nullptr, row.found);
    if (row.found) {
      EXPECT_EQ(m.problem(), "");
    } else {
      EXPECT_NE(m.problem().find(row.problemNames), std::string::npos) << m.problem();
    }
  }
}

}  // namespace
}  // namespace nimbodesk
