/*
 * Tests ResourceLibrary holders against modules found in the test's program folder. Two acquires
 * of one library share a holder and a single reference. The newest library held is the owner's
 * resource module until it is released. An owner's holders do not touch another owner, and a
 * failed acquire leaves the owner as its own resource module. The fixture loads the owner on first
 * use and frees it after each test.
 */
#include "platform/module/resource_library.h"

#include <gtest/gtest.h>

#include "platform/module/resources.h"
#include "testing/home.h"

namespace platform::module {
namespace {

class ResourceLibraryTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override { platform::testing::redirectProgramFolder(bin()); }
  // A module of the test's own standing as the owner whose resource module switches.
  Handle owner() {
    if (!owner_) owner_ = *load("NoEntry.dll");
    return owner_;
  }
  void TearDown() override { free(owner_); }
  Handle owner_ = nullptr;
};

// Returns "" when loadString fails, because loadString empties the buffer first; a string longer
// than 63 bytes comes back cut.
std::string stringOf(Handle h, uint32_t id) {
  char buffer[64];
  res::loadString(h, id, buffer);
  return buffer;
}

TEST_F(ResourceLibraryTest, ReleasingTheFirstHolderKeepsTheLibraryCurrent) {
  Handle o = owner();
  EXPECT_EQ(resourceModule(o), o);
  auto first = ResourceLibrary::acquire(o, "SampleRes.dll");
  ASSERT_TRUE(first) << first.error().text();
  // A different spelling of the same library: load gives back the same handle, so acquire finds
  // and returns the existing holder.
  auto second = ResourceLibrary::acquire(o, "sampleres");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get()) << "one holder per owner and library";
  Handle lib = (*first)->library();
  // The count stays at 1 because the second acquire freed the reference its own load took.
  EXPECT_EQ(referenceCount(lib), 1);
  EXPECT_EQ(resourceModule(o), lib);
  EXPECT_EQ(stringOf(resourceModule(o), 1), "Sample");

  first->reset();
  EXPECT_EQ(resourceModule(o), lib) << "another holder still uses the library";
  EXPECT_EQ(stringOf(resourceModule(o), 1), "Sample");

  second->reset();
  EXPECT_EQ(resourceModule(o), o) << "the last release restores the owner";
  EXPECT_EQ(findLoaded("SampleRes.dll"), nullptr) << "and frees the library";
  // With no holder left, the owner itself is searched, and it has no string 1.
  EXPECT_EQ(stringOf(resourceModule(o), 1), "");
}

TEST_F(ResourceLibraryTest, NewestLibraryIsCurrentAndOwnersAreSeparate) {
  Handle o = owner();
  auto sample = ResourceLibrary::acquire(o, "SampleRes.dll");
  ASSERT_TRUE(sample);
  auto marker = ResourceLibrary::acquire(o, "Marker.dll");
  ASSERT_TRUE(marker);
  EXPECT_EQ(resourceModule(o), (*marker)->library());
  // nullptr has no holders registered, so resourceModule returns it unchanged.
  EXPECT_EQ(resourceModule(nullptr), nullptr) << "the program's resource module did not change";
  marker->reset();
  EXPECT_EQ(resourceModule(o), (*sample)->library());
}

TEST_F(ResourceLibraryTest, MissingLibraryChangesNothing) {
  Handle o = owner();
  auto missing = ResourceLibrary::acquire(o, "NoSuchRes.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, errc::kModuleNotFound);
  EXPECT_EQ(resourceModule(o), o);
}

}  // namespace
}  // namespace platform::module
