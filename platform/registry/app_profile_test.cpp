/*
 * Tests of AppProfile against the registry through platform::reg, using the key
 * Software\Nimbo\NimboDesk under the current user. Values are written with reg::Key directly so
 * that reads can be checked for type and size rules that AppProfile's own writes never produce.
 * Further tests check that reads and deletes create no keys, that writes create the section and
 * store strings with their NUL, that every way of ending with no registry key makes writes fail,
 * and that a denied write comes back as kAccessDenied.
 */
#include "platform/registry/app_profile.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"

namespace platform::fw {
namespace {

using reg::Key;
using reg::Root;

constexpr const char* kSection = "Software\\Nimbo\\NimboDesk\\Connection";

TEST(AppProfile, ReadsGiveTheFallbackUnlessTheTypeMatches) {
  auto k = Key::create(Root::CurrentUser, kSection);
  ASSERT_TRUE(k.ok());
  ASSERT_TRUE(k->setDword("Port", 8080).ok());
  ASSERT_TRUE(k->setDword("Negative", 0xFFFFFFFF).ok());
  ASSERT_TRUE(k->setString("Login ID", "alice").ok());
  ASSERT_TRUE(k->setString("Port Text", "8080").ok());
  // An expandable string, a five-byte Dword and strings with or without NULs cover the values a
  // read must turn down or cut.
  ASSERT_TRUE(k->setValue("Expand", reg::Type::ExpandString, std::vector<uint8_t>{'x', 0}).ok());
  ASSERT_TRUE(k->setValue("Wide Dword", reg::Type::Dword, std::vector<uint8_t>{1, 0, 0, 0, 0}).ok());
  ASSERT_TRUE(k->setValue("Password", reg::Type::String, std::vector<uint8_t>{'p', 'w'}).ok());
  ASSERT_TRUE(k->setValue("Cut", reg::Type::String, std::vector<uint8_t>{'a', 'b', 0, 'c', 0}).ok());
  // Texts around the size a read takes in one call, with and without their NUL.
  const std::string longer(300, 'L'), fits(255, 'F'), full(256, 'N');
  ASSERT_TRUE(k->setString("Longer", longer).ok());
  ASSERT_TRUE(k->setString("Fits", fits).ok());
  ASSERT_TRUE(k->setValue("Full", reg::Type::String, std::vector<uint8_t>(full.begin(), full.end())).ok());
  ASSERT_TRUE(k->setString("Over", full).ok());

  AppProfile p;
  p.setRegistryKey("Nimbo", "NimboDesk");
  struct IntRow {
    const char* section;
    const char* entry;
    int32_t expected;
  };
  for (const IntRow& row : std::vector<IntRow>{
           {"Connection", "Port", 8080},
           {"connection", "PORT", 8080},
           {"Connection", "Negative", -1},
           {"Connection", "Port Text", 42},   // a string is another type
           {"Connection", "Wide Dword", 42},  // a DWORD must have 4 bytes
           {"Connection", "Absent", 42},
           {"No Section", "Port", 42},
       }) {
    SCOPED_TRACE(std::string(row.section) + "/" + row.entry);
    EXPECT_EQ(p.getInt(row.section, row.entry, 42), row.expected);
  }
  struct StringRow {
    const char* entry;
    std::string expected;
  };
  for (const StringRow& row : std::vector<StringRow>{
           {"Login ID", "alice"},
           {"Password", "pw"},  // stored without NUL: read up to its end
           {"Cut", "ab"},       // up to the first NUL
           {"Longer", longer},
           {"Fits", fits},
           {"Full", full},
           {"Over", full},
           {"Port", "fallback"},
           {"Expand", "fallback"},
           {"Absent", "fallback"},
       }) {
    SCOPED_TRACE(row.entry);
    EXPECT_EQ(p.getString("Connection", row.entry, "fallback"), row.expected);
  }
}

TEST(AppProfile, ReadsNeverCreateKeys) {
  AppProfile p;
  p.setRegistryKey("Nimbo", "NimboDesk");
  EXPECT_EQ(p.getInt("Sync Settings", "Force Resync", 1), 1);
  EXPECT_EQ(p.getString("Sync Settings", "Name", "x"), "x");
  // Deleting in an absent section succeeds without creating it.
  EXPECT_TRUE(p.deleteValue("Sync Settings", "Name").ok());
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Nimbo").code(), errc::kNotFound);
}

TEST(AppProfile, WritesCreateTheSectionAndDeleteRemovesTheEntry) {
  AppProfile p;
  p.setRegistryKey("Nimbo", "NimboDesk");
  ASSERT_TRUE(p.writeInt("Sync Settings", "Force Resync", -2).ok());
  ASSERT_TRUE(p.writeString("Connection", "Login ID", "bob").ok());
  EXPECT_EQ(p.getInt("Sync Settings", "Force Resync", 0), -2);
  EXPECT_EQ(p.getString("Connection", "Login ID", ""), "bob");

  auto k = Key::open(Root::CurrentUser, "Software\\Nimbo\\NimboDesk\\Connection", reg::Access::Read);
  ASSERT_TRUE(k.ok());
  uint8_t buf[8];
  reg::QueryResult q = k->queryValue("Login ID", buf);
  EXPECT_EQ(q.type, reg::Type::String);
  // "bob" is 3 bytes plus the NUL that writeString stores.
  EXPECT_EQ(q.size, 4u) << "REG_SZ with its NUL";

  ASSERT_TRUE(p.writeString("Connection", "Login ID", "carol").ok());  // overwrite
  EXPECT_EQ(p.getString("Connection", "Login ID", ""), "carol");
  ASSERT_TRUE(p.deleteValue("Connection", "Login ID").ok());
  EXPECT_EQ(p.getString("Connection", "Login ID", "gone"), "gone");
  EXPECT_TRUE(p.deleteValue("Connection", "Login ID").ok()) << "deleting an absent entry leaves it absent";
}

TEST(AppProfile, WithoutARegistryKeyReadsFallBackAndWritesFail) {
  // Never set, set with an empty company, and set then cleared by an empty profile all end with no
  // registry key.
  for (auto set : std::vector<std::function<void(AppProfile&)>>{
           [](AppProfile&) {},
           [](AppProfile& p) { p.setRegistryKey("", "NimboDesk"); },
           [](AppProfile& p) {
             p.setRegistryKey("Nimbo", "NimboDesk");
             p.setRegistryKey("Nimbo", "");
           },
       }) {
    AppProfile p;
    set(p);
    EXPECT_FALSE(p.hasRegistryKey());
    EXPECT_EQ(p.getInt("S", "E", 5), 5);
    EXPECT_EQ(p.getString("S", "E", "f"), "f");
    EXPECT_EQ(p.writeInt("S", "E", 1).code(), errc::kBadHandle);
    EXPECT_EQ(p.writeString("S", "E", "x").code(), errc::kBadHandle);
    EXPECT_EQ(p.deleteValue("S", "E").code(), errc::kBadHandle);
  }
  // None of the failed writes created even the first level of the path.
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software").code(), errc::kNotFound);
}

TEST(AppProfile, AFailedWriteIsReported) {
  // Writes below Software\Nimbo are refused, so creating the section key fails and its error is
  // returned as is.
  ASSERT_TRUE(reg::testing::deny(Root::CurrentUser, "Software\\Nimbo", reg::testing::Operation::Write).ok());
  AppProfile p;
  p.setRegistryKey("Nimbo", "NimboDesk");
  EXPECT_EQ(p.writeInt("Connection", "Port", 1).code(), errc::kAccessDenied);
  // The failed write stored nothing, so the read gives the fallback.
  EXPECT_EQ(p.getInt("Connection", "Port", 9), 9);
}

}  // namespace
}  // namespace platform::fw
