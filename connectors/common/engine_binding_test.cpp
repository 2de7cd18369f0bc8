// File: connectors/common/engine_binding_test.cpp
// The engine binding's byte layouts: the 616-byte pair entry field by field, the product set in its word
// and file forms, and the ordinal lookup against a module without the entries.
#include "connectors/common/engine_binding.h"

#include <cstring>

#include <gtest/gtest.h>

#include "connectors/common/codes.h"
#include "platform/com/com.h"
#include "testing/matchers.h"

namespace connectors {
namespace {

using ::testing::FailsWith;

namespace errc = platform::errc;

// Builds the little-endian u16 at offsets at and at + 1, low byte first: bytes 0x02, 0x01 give
// 0x0102.
uint16_t u16At(const SyncPairEntryBytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Each field gets a value distinct from its neighbours, so a field written at the wrong offset or
// with its bytes swapped shows up as a mismatch. The name starts at byte 39, and the three u16
// flags sit at 590, 592 and 594.
TEST(SyncPairEntryTest, EncodesEveryFieldAtItsOffset) {
  SyncPairEntry e;
  e.pairId = 0x0102;
  e.sectionType = 3;
  e.systemA = 235;
  e.systemB = 0x0A0B;
  e.sectionA = 3;
  e.sectionB = 0x0C0D;
  e.name = "PalmPilot Organizer";
  e.enabled = 1;
  e.direction = SyncPairEntry::kBToA;
  e.hotSync = 0xFFFF;
  auto bytes = e.encode();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  const SyncPairEntryBytes& b = *bytes;
  EXPECT_EQ(b.size(), 616u);
  EXPECT_EQ(b[2], 3);  // little-endian u16 at 2-3
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(u16At(b, 0), 0x0102);
  EXPECT_EQ(u16At(b, 4), 235);
  EXPECT_EQ(u16At(b, 6), 0x0A0B);
  EXPECT_EQ(u16At(b, 8), 3);
  EXPECT_EQ(u16At(b, 10), 0x0C0D);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[39])), "PalmPilot Organizer");
  EXPECT_EQ(u16At(b, 590), 1);
  // kBToA is stored as the u16 value 2.
  EXPECT_EQ(u16At(b, 592), 2);
  EXPECT_EQ(u16At(b, 594), 0xFFFF);
  // Everything else is zero: bytes 12-38, after the name up to 589, and 596-615.
  for (size_t i = 12; i < 39; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  for (size_t i = 39 + e.name.size(); i < 590; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  for (size_t i = 596; i < 616; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;

  // Decoding the encoded bytes must give back an entry equal to the one encoded, field for field.
  auto back = SyncPairEntry::decode(b);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, e);
}

// The name field runs from byte 39 up to the enabled flag at 590, so even the longest accepted
// name must leave byte 589 for its NUL.
TEST(SyncPairEntryTest, NameLimitsAndBufferSizes) {
  SyncPairEntry e;
  e.name = std::string(SyncPairEntry::kMaxNameLength, 'x');
  auto full = e.encode();
  ASSERT_TRUE(full.ok());
  EXPECT_EQ((*full)[589], 0) << "the longest name keeps its NUL before the enabled flag";
  EXPECT_EQ(SyncPairEntry::decode(*full)->name, e.name);

  // One byte over kMaxNameLength is refused with kBadParameter rather than cut.
  e.name.push_back('x');
  EXPECT_EQ(e.encode().code(), errc::kBadParameter);
  // An embedded NUL is refused too, since decode would end the name at it.
  e.name = std::string("a\0b", 3);
  EXPECT_EQ(e.encode().code(), errc::kBadParameter);

  e.name = "Nimbo!";
  // 615 bytes is one short of an entry, and the 0xAA fill shows whether encode wrote anything
  // before refusing.
  std::vector<uint8_t> shortBuffer(615, 0xAA);
  EXPECT_EQ(e.encode(std::span<uint8_t>(shortBuffer)).code(), errc::kBadParameter);
  EXPECT_EQ(shortBuffer[0], 0xAA) << "a refused encode leaves the buffer untouched";
}

TEST(SyncPairEntryTest, DecodeRefusesShortOrUnterminatedEntries) {
  SyncPairEntryBytes b{};
  EXPECT_EQ(SyncPairEntry::decode(std::span<const uint8_t>(b.data(), 615)).code(), errc::kBadFormat);
  std::memset(&b[39], 'n', 590 - 39);  // no NUL before byte 590: the name would run into the flags
  EXPECT_EQ(SyncPairEntry::decode(b).code(), errc::kBadFormat);
  // With byte 589 as the NUL, the name is bytes 39 to 588, which is the 550-byte longest name.
  b[589] = 0;
  auto ok = SyncPairEntry::decode(b);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->name.size(), 550u);
}

// Members 0 and 7 set bits 0 and 7 of mask 0, giving 0x81. Member 201 is 6 * 32 + 9, bit 9 of mask
// 6, giving 0x200. The word form is the count 8 followed by the masks, nine words in all, and the
// byte form writes each word little-endian, 36 bytes.
TEST(ProductSetTest, DesktopSetAndItsForms) {
  ProductSet set = desktopProductSet();
  EXPECT_EQ(set.count(), 8u);
  EXPECT_EQ(set.members(), (std::vector<uint32_t>{0, 7, 201}));
  EXPECT_EQ(set.words(), (std::vector<uint32_t>{8, 0x81, 0, 0, 0, 0, 0, 0x200, 0}));
  std::string bytes = set.bytes();
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x08\x00\x00\x00\x81\x00\x00\x00", 8));
  EXPECT_EQ(*ProductSet::fromBytes(bytes), set);
  auto words = set.words();
  EXPECT_EQ(*ProductSet::fromWords(words.data(), words.size()), set);
}

TEST(ProductSetTest, OnlineConnectorTableNamesCategory201Alone) {
  // count 8, masks 0, 0, 0, 0, 0, 0, 0x200, 0: bit 9 of mask 6.
  std::string bytes("\x08\0\0\0", 4);
  // Each mask is four little-endian bytes; mask 6 is 00 02 00 00, that is 0x200.
  for (int i = 0; i < 8; ++i) bytes += i == 6 ? std::string("\x00\x02\x00\x00", 4) : std::string(4, '\0');
  auto set = ProductSet::fromBytes(bytes);
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->members(), std::vector<uint32_t>{201});
  EXPECT_EQ(connectors::productCategory(201).Data1, 0x994F51D9u);
}

// Every truncated or inconsistent byte form fails with kBadFormat. The count needs four bytes and
// its masks must follow it, so a count of 0xFFFFFFFF with no masks is refused rather than read on.
TEST(ProductSetTest, UntrustedFormsAreBounded) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"count cut", std::string("\x01\0\0", 3)},
      {"masks missing", std::string("\x02\0\0\0\x01\0\0\0", 8)},
      {"huge count", std::string("\xFF\xFF\xFF\xFF", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProductSet::fromBytes(c.bytes).code(), errc::kBadFormat);
  }
  // The first word is the count, and only two words follow it, one fewer than it claims.
  const uint32_t words[] = {3, 1, 2};
  EXPECT_EQ(ProductSet::fromWords(words, 3).code(), errc::kBadFormat) << "count 3 with 2 masks available";
  EXPECT_EQ(ProductSet::fromWords(nullptr, 4).code(), errc::kBadFormat);

  ProductSet set;
  // Members run from 0 to kMaxMasks * 32 - 1; the first number past that is refused with
  // kBadParameter, while contains answers false for an out-of-range number instead of failing.
  EXPECT_EQ(set.add(ProductSet::kMaxMasks * 32).code(), errc::kBadParameter);
  EXPECT_TRUE(set.add(ProductSet::kMaxMasks * 32 - 1).ok());
  EXPECT_TRUE(set.contains(ProductSet::kMaxMasks * 32 - 1));
  EXPECT_FALSE(set.contains(100000));
}

TEST(EngineBindingTest, MissingEntriesAreNamed) {
  // The test program has no ordinal table: the first entry looked up is named with its ordinal.
  auto api = bindEngine(nullptr);
  EXPECT_THAT(api, FailsWith(errc::kProcNotFound, "EngineOpen (ordinal 58)"));
}

TEST(EngineBindingTest, ErrorTextTakesTheWrittenText) {
  EngineApi api;
  EXPECT_EQ(engineErrorText(api, 4017), "") << "no entry bound";
  // The fake writes at most size - 1 bytes plus a NUL and returns the length written. For any
  // other code it writes the empty text, which engineErrorText passes on as "".
  api.getErrorText = [](int32_t code, char* buffer, int32_t size) -> int32_t {
    if (code != 4017 || size < 1) {
      if (size > 0) buffer[0] = '\0';
      return 0;
    }
    std::strncpy(buffer, "The run was cancelled.", static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
    return static_cast<int32_t>(std::strlen(buffer));
  };
  EXPECT_EQ(engineErrorText(api, 4017), "The run was cancelled.");
  EXPECT_EQ(engineErrorText(api, 1), "");
}

}  // namespace
}  // namespace connectors
