// File: outside/userdata/contract_test.cpp
// UserData.dll against its call table, through the names its callers import.
#include <gtest/gtest.h>

#include <cstring>

#include "outside/userdata/api.h"
#include "outside/userdata/fixture.h"
#include "testing/matchers.h"

namespace outside::userdata {
namespace {

using ::testing::FailsWith;

// kTodo is the creator used by every setting in these tests; the first test pins its packed value,
// so the hex creator strings expected in the journal and dump tests follow from it.
constexpr uint32_t kTodo = creator("todo");

class UserDataTest : public ::testing::Test {
 protected:
  // Each test starts from a freshly opened store holding exactly two users, and keeps the ids
  // addUser returned rather than assuming them.
  void SetUp() override {
    auto opened = Store::open();
    ASSERT_TRUE(opened) << opened.error().text();
    store_.emplace(std::move(*opened));
    auto a = store_->addUser("Ann", "AnnF");
    auto b = store_->addUser("Bob Smith", "SmithB");
    ASSERT_TRUE(a && b);
    ann_ = *a;
    bob_ = *b;
  }
  std::optional<Store> store_;
  uint32_t ann_ = 0, bob_ = 0;
};

TEST_F(UserDataTest, UsersByIndexNameAndFolder) {
  EXPECT_EQ(kTodo, 0x746F646Fu);
  ASSERT_EQ(UserCount(), 2);
  uint32_t id = 0;
  // Indexes start at zero. With two users, index 1 is Bob, while 2 and -1 both fall outside the
  // range and return -1.
  ASSERT_EQ(UserIdByIndex(1, &id), 0);
  EXPECT_EQ(id, bob_);
  EXPECT_EQ(UserIdByIndex(2, &id), -1);
  EXPECT_EQ(UserIdByIndex(-1, &id), -1);

  char buf[256];
  int16_t len = sizeof buf;
  // The return value and len both count the terminating NUL: "Bob Smith" has 9 characters, so 10.
  EXPECT_EQ(UserNameById(bob_, buf, &len), 10);
  EXPECT_EQ(len, 10);
  EXPECT_STREQ(buf, "Bob Smith");
  len = sizeof buf;
  // "AnnF" has 4 characters plus the NUL, giving 5.
  EXPECT_EQ(UserDirectoryById(ann_, buf, &len), 5);
  EXPECT_STREQ(buf, "AnnF");

  // Too small a buffer: -2, the size needed, the buffer untouched.
  std::strcpy(buf, "keep");
  // 9 is one byte short of the 10 that Bob's name needs.
  len = 9;
  EXPECT_EQ(UserNameById(bob_, buf, &len), -2);
  EXPECT_EQ(len, 10);
  EXPECT_STREQ(buf, "keep");
  len = sizeof buf;
  EXPECT_EQ(UserNameById(9999, buf, &len), -1);
}

TEST_F(UserDataTest, SettingStartsAtZeroAndSaveMarksIt) {
  int32_t value = 77;
  // A setting that was never written reads as 0, and the 77 placed in value beforehand is
  // overwritten.
  ASSERT_EQ(UserGetConduitSetting(ann_, kTodo, &value), 0);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(UserSetConduitSetting(ann_, kTodo, 0x100000), 0);
  // The plain and B setters fill the two fields of Setting separately, and saved stays false until
  // UserSaveConduitSetting runs.
  ASSERT_EQ(UserSetConduitSettingB(ann_, kTodo, 5), 0);
  EXPECT_EQ(store_->setting(ann_, kTodo)->value_or(Setting{}), (Setting{0x100000, 5, false}));
  ASSERT_EQ(UserSaveConduitSetting(ann_, kTodo), 0);
  EXPECT_EQ(store_->setting(ann_, kTodo)->value_or(Setting{}), (Setting{0x100000, 5, true}));
  ASSERT_EQ(UserGetConduitSetting(ann_, kTodo, &value), 0);
  EXPECT_EQ(value, 0x100000);
  // Setting again makes it unsaved; another user's setting is untouched.
  ASSERT_EQ(UserSetConduitSetting(ann_, kTodo, 0), 0);
  EXPECT_FALSE(store_->setting(ann_, kTodo)->value_or(Setting{}).saved);
  EXPECT_FALSE(store_->setting(bob_, kTodo)->has_value());
  // An unknown user gives -1, and a null output pointer gives -3.
  EXPECT_EQ(UserSetConduitSetting(4242, kTodo, 0), -1);
  EXPECT_EQ(UserGetConduitSetting(ann_, kTodo, nullptr), -3);
}

TEST_F(UserDataTest, FaultRuleFailsOnlyTheMatchedUserAndIsJournalled) {
  // The rule matches Bob's id on call 115, which this test drives through UserGetConduitSetting,
  // and forces -7 there, while Ann's call still succeeds.
  ASSERT_TRUE(store_->faults().add("fault userdata.115 * match=" + std::to_string(bob_) + " result=-7"));
  int32_t value = 0;
  EXPECT_EQ(UserGetConduitSetting(ann_, kTodo, &value), 0);
  EXPECT_EQ(UserGetConduitSetting(bob_, kTodo, &value), -7);
  // The test expects this refusal to hit only the first matching UserIdByIndex(0), so the second
  // call succeeds.
  ASSERT_TRUE(store_->faults().add("fault userdata.102 1 match=0 refuse"));
  uint32_t id = 0;
  EXPECT_EQ(UserIdByIndex(0, &id), -1);
  EXPECT_EQ(UserIdByIndex(0, &id), 0);
  // Both get calls are journalled, Ann's first and then Bob's, with the creator written as
  // lowercase hex.
  auto rows = store_->journal().entries("userdata.115");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].subject, std::to_string(bob_));
  EXPECT_EQ((*rows)[1].args, "creator=746f646f");
  EXPECT_EQ((*rows)[1].result, "-7");
}

TEST_F(UserDataTest, TextFormRoundTripsAndRefusesBadLines) {
  ASSERT_EQ(UserSetConduitSetting(bob_, kTodo, 3), 0);
  auto text = store_->dump();
  ASSERT_TRUE(text);
  // User names containing a space are quoted. Setting lines give the user id, the hex creator, a,
  // b and the saved flag.
  EXPECT_EQ(*text, "user 1001 Ann AnnF\nuser 1002 \"Bob Smith\" SmithB\nsetting 1002 746f646f 3 0 0\n");
  ASSERT_TRUE(store_->load(*text));
  EXPECT_EQ(*store_->dump(), *text);
  auto bad = store_->load("user 1 A a\nsetting 1 746f 1 0 0\n");
  EXPECT_THAT(bad, FailsWith(platform::errc::kBadFormat, "line 2"));
  EXPECT_EQ(*store_->dump(), *text);  // nothing changed
}

}  // namespace
}  // namespace outside::userdata
