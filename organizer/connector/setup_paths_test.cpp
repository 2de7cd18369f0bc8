// File: organizer/connector/setup_paths_test.cpp
// The search path the Organizer library is found through, from the Lotus keys: which values are read, what
// is refused, and that a refusal leaves the process "Path" as it was.
#include "organizer/connector/setup_paths.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/env.h"
#include "platform/registry/registry.h"
#include "testing/home.h"

namespace organizer::connector {
namespace {

namespace reg = platform::reg;

// One row: what the registry holds before the call, and the expected answer, search path and
// folder.
struct Case {
  const char* what;
  std::optional<std::string> path;  // the Organizer's "Path" as stored bytes (its NUL included); none: no key
  std::optional<uint32_t> installType;
  std::optional<std::string> local, network;  // the component folders; both none: no component key
  bool ok;
  std::string searchPath;  // "Path" afterwards ("old" when refused)
  std::string organizerFolder;
};

class SetupPaths : public ::testing::PlatformHomeTest {};

TEST_F(SetupPaths, SearchPathFromTheLotusKeys) {
  // 201 characters. Each value fits in 202 bytes with its NUL, but the joined search path is 403
  // characters.
  const std::string longFolder = "/" + std::string(200, 'o');
  const Case cases[] = {
      {"InstallType 0 takes the local components", std::string("/org\0", 5), 0, "/local", "/net", true,
       "/org;/local", "/org"},
      {"another InstallType takes the network ones", std::string("/org\0", 5), 1, "/local", "/net", true,
       "/org;/net", "/org"},
      {"one trailing backslash goes, from both folders", std::string("/org\\\\\0", 7), 7, std::nullopt,
       "/net\\", true, "/org\\;/net", "/org\\"},
      {"a Path of 3 bytes is enough", std::string("/o\0", 3), 0, "/l", std::nullopt, true, "/o;/l", "/o"},
      {"a Path under 3 bytes is refused", std::string("/\0", 2), 0, "/l", std::nullopt, false, "old", ""},
      {"no Organizer key", std::nullopt, std::nullopt, "/l", std::nullopt, false, "old", ""},
      {"no InstallType", std::string("/org\0", 5), std::nullopt, "/l", std::nullopt, false, "old", "/org"},
      {"no component key", std::string("/org\0", 5), 0, std::nullopt, std::nullopt, false, "old", "/org"},
      {"the chosen component value missing", std::string("/org\0", 5), 1, "/l", std::nullopt, false, "old", "/org"},
      {"a search path too long is refused, not cut", longFolder + '\0', 0, longFolder, std::nullopt, false, "old",
       longFolder},
      {"a Path needing more than 259 bytes is not read", std::string(259, 'p') + '\0', 0, "/l", std::nullopt,
       false, "old", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lotus is deleted before every case so nothing from the previous row remains; the deletion's
    // result is ignored since the tree may not exist.
    auto software = reg::Key::create(reg::Root::LocalMachine, "SOFTWARE");
    ASSERT_TRUE(software);
    (void)software->deleteTree("Lotus");
    if (c.path) {
      auto org = reg::Key::create(reg::Root::LocalMachine, kOrganizerKey);
      ASSERT_TRUE(org);
      // Raw bytes let each row fix the stored size, NUL included, which the 3-byte minimum and the
      // 259-byte buffer depend on.
      ASSERT_TRUE(org->setValue("Path", reg::Type::String,
                                {reinterpret_cast<const uint8_t*>(c.path->data()), c.path->size()}));
      // InstallType is only written when the Organizer key exists, so its absence can be tested
      // alone.
      if (c.installType) {
        ASSERT_TRUE(org->setDword("InstallType", *c.installType));
      }
    }
    // The component key exists only if some folder is given; both none means no key at all.
    if (c.local || c.network) {
      auto comp = reg::Key::create(reg::Root::LocalMachine, kComponentsKey);
      ASSERT_TRUE(comp);
      if (c.local) {
        ASSERT_TRUE(comp->setString("LocalPath", *c.local));
      }
      if (c.network) {
        ASSERT_TRUE(comp->setString("NetworkPath", *c.network));
      }
    }
    // A known value before each call lets the refused rows check that "Path" was left as it was.
    platform::env::set("Path", "old");
    PathsSetup got = setupPaths();
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(platform::env::get("Path"), c.searchPath);
    EXPECT_EQ(got.organizerFolder, c.organizerFolder);
  }
}

}  // namespace
}  // namespace organizer::connector
