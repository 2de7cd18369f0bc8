// File: outside/hslog20/contract_test.cpp
// HSLOG20.dll: each line journalled with its activity, and appended to HotSync.log in the user's folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "outside/hslog20/api.h"
#include "outside/hslog20/fixture.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"

namespace outside::hslog20 {
namespace {

// The folder is set before any line is written, so each of the three lines reaches both the
// journal and HotSync.log. A null text is journalled as an empty entry and written as an empty
// line.
TEST(HsLog20, LinesAreJournalledAndAppendedToTheUsersLog) {
  auto fx = Fixture::open();
  ASSERT_TRUE(fx);
  std::string folder = platform::Home::current().path() + "/AnnF";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  ASSERT_TRUE(fx->setFolder(folder));
  EXPECT_EQ(LogAddEntry("Date Book: 3 records", 20, 0), 0);
  EXPECT_EQ(LogAddEntry(nullptr, 19, 0), 0);
  EXPECT_EQ(LogAddEntry("read failed", -1, 1), 0);
  auto entries = fx->entries();
  ASSERT_TRUE(entries);
  // Only the third line comes back stamped, because only its journal result is "0 stamped".
  EXPECT_EQ(*entries, (std::vector<Entry>{{"Date Book: 3 records", 20, false}, {"", 19, false}, {"read failed", -1, true}}));
  auto log = platform::fs::readFile(folder + "/HotSync.log", 4096);
  ASSERT_TRUE(log);
  // The first 22 bytes are the 20 characters of "Date Book: 3 records", its newline, and the empty
  // line's newline. Unstamped lines get no time prefix.
  EXPECT_EQ(log->substr(0, 22), "Date Book: 3 records\n\n");
  // The stamped line ends the file. Its last 12 bytes are "read failed" and its newline, which
  // follow its "hh:mm:ss " prefix.
  EXPECT_EQ(log->substr(log->size() - 12), "read failed\n");

  auto module = platform::module::load("HSLOG20.dll");
  ASSERT_TRUE(module);
  // Ordinal 52, taken from the module's ordinal table, must give the same address as the exported
  // LogAddEntry.
  auto entry = platform::module::symbol(*module, uint16_t{52});
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, reinterpret_cast<void*>(&LogAddEntry));
  platform::module::free(*module);
}

}  // namespace
}  // namespace outside::hslog20
