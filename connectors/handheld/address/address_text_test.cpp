/*
 * Checks that widening keeps each code-page character in one unit and that narrowing gives back
 * the same bytes. It covers a single-byte code page and code page 932, a lead byte with nothing
 * after it, and narrowing cut short by a limit or a zero unit.
 */
#include "connectors/handheld/address/address_text.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace handheld::address {
namespace {

TEST(AddressText, WidensOneUnitPerCharacterInCodePage1252) {
  const std::string bytes = "Jo\x82\xA0@x";
  const AddressText wide = WidenText(bytes);
  EXPECT_EQ(wide, (AddressText{u'J', u'o', 0x82, 0xA0, u'@', u'x'}));
  EXPECT_EQ(Narrow(wide), bytes);
}

TEST(AddressText, KeepsDoubleByteCharactersWholeInCodePage932) {
  ASSERT_TRUE(platform::text::testing::setCodePage(932));
  // Two single-byte characters and two double-byte ones, one with the trail byte '@', one with '"'.
  const std::string bytes = "a\x81\x40" "b\x83\x22";
  const AddressText wide = WidenText(bytes);
  ASSERT_EQ(wide, (AddressText{u'a', 0x4081, u'b', 0x2283}));
  EXPECT_EQ(NarrowLength(wide), 6u);
  EXPECT_EQ(Narrow(wide), bytes);
}

TEST(AddressText, TrailingLeadByteIsAUnitOfItsOwn) {
  ASSERT_TRUE(platform::text::testing::setCodePage(932));
  const std::string bytes = "ab\x82";
  const AddressText wide = WidenText(bytes);
  EXPECT_EQ(wide, (AddressText{u'a', u'b', 0x82}));
  EXPECT_EQ(Narrow(wide), bytes);
  // The NUL after 0x82 keeps it from pairing, so all three bytes become units of their own.
  EXPECT_EQ(WidenText(std::string_view("\x82\0x", 3)), (AddressText{0x82, 0, u'x'}));
}

TEST(AddressText, NarrowingStopsAtTheLimitOrAZeroUnit) {
  const AddressText wide{u'a', 0x4081, u'b', 0, u'c'};
  // Counting stops at the zero unit, 1 + 2 + 1 = 4 bytes; with limit 2 only 'a' and 0x4081 count,
  // 3 bytes.
  EXPECT_EQ(NarrowLength(wide), 4u);
  EXPECT_EQ(NarrowLength(wide, 2), 3u);
  char out[8] = {};
  NarrowText(out, wide, 2);
  EXPECT_EQ(std::string(out), "a\x81\x40");
}

}  // namespace
}  // namespace handheld::address
