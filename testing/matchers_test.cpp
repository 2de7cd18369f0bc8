// The shared matchers: FailsWith matches the code and a part of the text, and nothing else.
#include "testing/matchers.h"

#include <gtest/gtest.h>

namespace {

using ::testing::FailsWith;
using ::testing::Not;
using platform::Error;
using platform::Result;

TEST(FailsWith, MatchesTheCodeAndAPartOfTheTextOnly) {
  const Result<int> failed = Error(13, "MemLink store a.mls line 2: bad record header");
  EXPECT_THAT(failed, FailsWith(13, "line 2: bad record header"));
  EXPECT_THAT(failed, FailsWith(13, ""));
  EXPECT_THAT(failed, Not(FailsWith(14, "line 2")));
  EXPECT_THAT(failed, Not(FailsWith(13, "line 3")));
  EXPECT_THAT(Result<int>(7), Not(FailsWith(13, "")));
  EXPECT_THAT(Result<void>(Error(2, "no such file")), FailsWith(2, "no such"));
}

}  // namespace
