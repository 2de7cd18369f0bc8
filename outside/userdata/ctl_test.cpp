// File: outside/userdata/ctl_test.cpp
// `outsidectl userdata …` over a fresh store: seeding users, reading settings, load and dump.
#include <gtest/gtest.h>

#include <sstream>

#include "outside/common/ctl.h"
#include "outside/userdata/ctl.h"
#include "outside/userdata/fixture.h"
#include "platform/base/fs.h"
#include "testing/home.h"

namespace outside::userdata {
namespace {

// One run of the control verbs: its exit code and all it wrote to out and err, so a test can match
// a message as well as a code.
struct Ran {
  int code;
  std::string out, err;
};

// Runs against the home the PlatformHomeTest fixture makes current, so each test sees only the
// users and settings it made itself.
Ran ctlRun(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = runCtl(platform::Home::current(), args, out, err);
  return {code, out.str(), err.str()};
}

class UserDataCtlTest : public ::testing::PlatformHomeTest {};

TEST_F(UserDataCtlTest, SeedsUsersAndReadsTheirSettings) {
  Ran added = ctlRun({"user", "Ann", "AnnF"});
  ASSERT_EQ(added.code, ctl::kOk) << added.err;
  // The first user of an empty store gets 1001: addUser's query finds no id at or above kFirstId
  // and starts there.
  EXPECT_EQ(added.out, "1001\n");
  // A setting never written makes the verb fail instead of printing zeros, even though the DLL's
  // reads would answer 0 for it.
  Ran none = ctlRun({"setting", "1001", "todo"});
  EXPECT_EQ(none.code, ctl::kFailed);
  EXPECT_NE(none.err.find("user 1001 has no setting for creator todo"), std::string::npos) << none.err;

  auto store = Store::open();
  ASSERT_TRUE(store);
  // Written straight through Store rather than the verbs: a=7, b=2, saved=true, which prints as 7
  // 2 1.
  ASSERT_TRUE(store->putSetting(1001, creator("todo"), Setting{7, 2, true}));
  // The creator as four letters or as its eight hex digits.
  for (const char* code : {"todo", "746f646f"}) {
    SCOPED_TRACE(code);
    Ran got = ctlRun({"setting", "1001", code});
    ASSERT_EQ(got.code, ctl::kOk) << got.err;
    // Both spellings name the same row, and the creator always prints back as eight lowercase hex
    // digits.
    EXPECT_EQ(got.out, "setting 1001 746f646f 7 2 1\n");
  }
  Ran dumped = ctlRun({"dump"});
  // Users come first in the dump, then settings, each in the line form that load accepts.
  EXPECT_EQ(dumped.out, "user 1001 Ann AnnF\nsetting 1001 746f646f 7 2 1\n");

  // A fault rule through the common verbs reaches the store.
  EXPECT_EQ(ctlRun({"fault", "add", "userdata.101", "1", "refuse"}).code, ctl::kOk);
  EXPECT_EQ(ctlRun({"fault", "list"}).out, "fault userdata.101 1 refuse\n");
}

TEST_F(UserDataCtlTest, LoadReplacesTheStoreAndBadInputIsRefused) {
  const std::string file = root() + "/users.txt";
  // The quoted name holds a space and stays one word. The '#' line is skipped but still counted,
  // so errors name the file's own line numbers.
  ASSERT_TRUE(platform::fs::writeFile(file, "# two users\nuser 2001 \"Bob Smith\" SmithB\nuser 2002 Cid CidF\n"));
  ASSERT_EQ(ctlRun({"user", "Ann", "AnnF"}).code, ctl::kOk);
  // Ann, added just before, is deleted by the load along with everything else.
  Ran loaded = ctlRun({"load", file});
  ASSERT_EQ(loaded.code, ctl::kOk) << loaded.err;
  EXPECT_EQ(ctlRun({"dump"}).out, "user 2001 \"Bob Smith\" SmithB\nuser 2002 Cid CidF\n");

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  ASSERT_TRUE(platform::fs::writeFile(root() + "/bad.txt", "user 1 Ann\n"));
  const Row rows[] = {
      {"user without folder", {"user", "Ann"}, ctl::kUsage, "user takes NAME FOLDER"},
      {"user without name", {"user", "", "F"}, ctl::kFailed, "without a name"},
      {"creator of three letters", {"setting", "2001", "tod"}, ctl::kUsage, "bad creator 'tod'"},
      {"user id not a number", {"setting", "x", "todo"}, ctl::kUsage, "bad user id 'x'"},
      {"bad load file", {"load", root() + "/bad.txt"}, ctl::kFailed, "line 1"},
      {"missing load file", {"load", root() + "/none.txt"}, ctl::kFailed, "none.txt"},
      {"unknown verb", {"frobnicate"}, ctl::kUsage, "unknown verb 'frobnicate'"},
  };
  // Each row is checked for its exit code and for a piece of its message, not for the whole text.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ran r = ctlRun(row.args);
    EXPECT_EQ(r.code, row.code);
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  }
  // Nothing was lost by the refused load.
  EXPECT_EQ(ctlRun({"dump"}).out, "user 2001 \"Bob Smith\" SmithB\nuser 2002 Cid CidF\n");
}

}  // namespace
}  // namespace outside::userdata
