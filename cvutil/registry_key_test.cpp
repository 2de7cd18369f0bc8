// File: cvutil/registry_key_test.cpp
#include "cvutil/registry_key.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/mem.h"
#include "platform/registry/registry.h"

namespace cvutil {
namespace {

using platform::reg::Root;

// Indexes 0 to 3 select the four roots in order, while an index outside that range (7 or -1) is
// expected to land under CurrentUser.
TEST(RegistryKey, RootByIndex) {
  struct Row {
    int32_t index;
    Root root;
  } rows[] = {{0, Root::ClassesRoot}, {1, Root::CurrentUser}, {2, Root::LocalMachine},
              {3, Root::Users},       {7, Root::CurrentUser}, {-1, Root::CurrentUser}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    // Each row gets its own path, so a key left by one row cannot satisfy the check of another.
    const std::string path = "Software\\Root" + std::to_string(r.index);
    RegistryKey key(path.c_str(), r.index);
    ASSERT_EQ(key.status(), 0);
    ASSERT_EQ(key.SetDword("N", 1), 0);
    // Opening the path through the platform API checks which root RegistryKey wrote under, without
    // trusting RegistryKey itself.
    EXPECT_TRUE(platform::reg::Key::open(r.root, path)) << "written under the expected root";
  }
}

TEST(RegistryKey, ResultCodes) {
  RegistryKey key("Software\\Codes", 1);
  ASSERT_EQ(key.status(), 0);
  ASSERT_EQ(key.SetDword("Number", 7), 0);
  ASSERT_EQ(key.SetString("Text", "seven"), 0);
  auto raw = platform::reg::Key::open(Root::CurrentUser, "Software\\Codes");
  ASSERT_TRUE(raw);
  // An eight-byte value stored with the Dword type gives QueryDword a value of the right type but
  // the wrong size.
  const uint8_t eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(raw->setValue("Wide", platform::reg::Type::Dword, eight));

  uint32_t value = 99;
  const char* text = nullptr;
  EXPECT_EQ(key.QueryDword("Number", value), 0);
  EXPECT_EQ(value, 7u);
  // A type mismatch returns kRegWrongType and leaves the output argument unchanged.
  EXPECT_EQ(key.QueryDword("Text", value), kRegWrongType);
  EXPECT_EQ(value, 7u) << "untouched";
  EXPECT_EQ(key.QueryDword("Missing", value), kRegValueNotRead);
  // The oversized Dword is reported as not read, not as a wrong type.
  EXPECT_EQ(key.QueryDword("Wide", value), kRegValueNotRead);
  EXPECT_EQ(key.QueryString("Text", text), 0);
  EXPECT_STREQ(text, "seven");
  EXPECT_EQ(key.QueryString("Number", text), kRegWrongType);
  // After a failed string read, the returned pointer is the key's own buffer, emptied.
  EXPECT_EQ(text, key.buffer());
  EXPECT_STREQ(text, "") << "no stale text after a failed read";
  EXPECT_EQ(key.DeleteValue("Missing"), kRegValueNotDeleted);
  EXPECT_EQ(key.DeleteValue("Text"), 0);

  // With false as the third argument, a missing key is reported as not opened.
  EXPECT_EQ(RegistryKey("Software\\Not There", 1, false).status(), kRegKeyNotOpened);
  // A 250-character name must fail creation as a whole; no key may appear under a shortened path.
  const std::string tooLong = "Software\\" + std::string(250, 'k');
  EXPECT_EQ(RegistryKey(tooLong.c_str(), 1).status(), kRegKeyNotCreated);
  EXPECT_FALSE(platform::reg::Key::open(Root::CurrentUser, tooLong)) << "never created under a cut path";

  // The key opens but refuses writes, so construction succeeds and only the setters fail.
  ASSERT_TRUE(platform::reg::testing::deny(Root::CurrentUser, "Software\\Locked", platform::reg::testing::Operation::Write));
  ASSERT_TRUE(platform::reg::Key::create(Root::CurrentUser, "Software\\Locked"));
  RegistryKey locked("Software\\Locked", 1);
  ASSERT_EQ(locked.status(), 0);
  EXPECT_EQ(locked.SetString("X", "y"), kRegValueNotWritten);
  EXPECT_EQ(locked.SetDword("X", 1), kRegValueNotWritten);
  // Denying the open makes construction report kRegKeyNotCreated.
  ASSERT_TRUE(platform::reg::testing::deny(Root::CurrentUser, "Software\\Closed", platform::reg::testing::Operation::Open));
  EXPECT_EQ(RegistryKey("Software\\Closed", 1).status(), kRegKeyNotCreated);

  // Allocation failure during construction is reported as kRegNoBuffers; the limit is lifted right
  // after this one construction.
  platform::mem::testing::failAllocationsAfter(0);
  EXPECT_EQ(RegistryKey("Software\\Codes", 1).status(), kRegNoBuffers);
  platform::mem::testing::failAllocationsAfter(-1);
}

// The values are written raw with no terminating zero: 1025 bytes must still come back whole, and
// 1026 bytes is refused.
TEST(RegistryKey, StringsAreAlwaysTerminated) {
  auto raw = platform::reg::Key::create(Root::CurrentUser, "Software\\Texts");
  ASSERT_TRUE(raw);
  auto put = [&](const char* name, const std::string& bytes) {
    ASSERT_TRUE(raw->setValue(name, platform::reg::Type::String,
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  };
  put("NoNul", "abc");
  put("Full", std::string(1025, 'f'));
  put("TooLong", std::string(1026, 'g'));
  RegistryKey key("Software\\Texts", 1);
  const char* text = nullptr;
  EXPECT_EQ(key.QueryString("NoNul", text), 0);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(key.QueryString("Full", text), 0);
  EXPECT_EQ(std::string(text), std::string(1025, 'f'));
  EXPECT_EQ(key.QueryString("TooLong", text), kRegValueNotRead);
  EXPECT_STREQ(text, "");
}

TEST(RegistryKey, EnumerationNeverShowsThePreviousValuesData) {
  RegistryKey key("Software\\Enum", 1);
  ASSERT_EQ(key.SetString("A", "first"), 0);
  ASSERT_EQ(key.SetString("Big", std::string(3000, 'b').c_str()), 0);
  ASSERT_EQ(key.SetString("LongNameOfAValue", "x"), 0);
  ASSERT_EQ(key.SetDword("D", 5), 0);
  struct Seen {
    std::string name;
    std::string data;
  };
  std::vector<Seen> seen;
  // With 8 bytes, a name of up to 7 characters fits, so "LongNameOfAValue" overflows while "Big"
  // fits.
  char name[8];
  int32_t code;
  while ((code = key.EnumValue(name, sizeof name)) == 0) seen.push_back({name, key.buffer()});
  EXPECT_EQ(code, kRegEndOfList);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, "A");
  EXPECT_EQ(seen[0].data, "first");
  EXPECT_EQ(seen[1].name, "Big") << "the name is still given when only the data did not fit";
  // The 3000-byte data does not fit, and the buffer must not still show "first" from the value
  // before.
  EXPECT_EQ(seen[1].data, "");
  EXPECT_EQ(seen[2].name, "") << "a name that does not fit is emptied";
  EXPECT_EQ(seen[2].data, "");
  EXPECT_EQ(seen[3].name, "D");
  // Once the list has ended, further calls keep returning kRegEndOfList until ResetEnum starts
  // again from the first value.
  EXPECT_EQ(key.EnumValue(name, sizeof name), kRegEndOfList);
  key.ResetEnum();
  EXPECT_EQ(key.EnumValue(name, sizeof name), 0);
  EXPECT_STREQ(name, "A");
}

TEST(RegistryKey, OpenSubKeyMovesOnlyOnSuccess) {
  RegistryKey key("Software\\Base", 1);
  // SubKey moves this key to the child, so the SetDword that follows writes into Child.
  EXPECT_EQ(key.SubKey("Child").path(), "Software\\Base\\Child");
  ASSERT_EQ(key.SetDword("InChild", 1), 0);
  EXPECT_TRUE(platform::reg::Key::open(Root::CurrentUser, "Software\\Base\\Child"));
  // A failed OpenSubKey leaves the key's path where it was.
  EXPECT_EQ(key.OpenSubKey(std::string(300, 'x').c_str()), kRegKeyNotCreated);
  EXPECT_EQ(key.path(), "Software\\Base\\Child");
  char sub[64];
  RegistryKey base("Software", 1);
  std::vector<std::string> names;
  for (uint32_t i = 0; base.EnumSubKey(i, sub, sizeof sub) == 0; ++i) names.push_back(sub);
  // This expects no other keys under Software, so each test must start with an empty registry.
  EXPECT_EQ(names, (std::vector<std::string>{"Base"}));
}

}  // namespace
}  // namespace cvutil
