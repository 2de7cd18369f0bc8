// The handheld choices record: its bytes, a round trip, and every malformed record refused with its reason.
#include "connectors/common/handheld_choices.h"

#include <gtest/gtest.h>

namespace connectors {
namespace {

namespace errc = platform::errc;

const std::vector<uint8_t> kDateBookAndMail{
    0x02, 0x00, 0x00, 0x00,  // entry count: 2
    0x03, 0x00, 0x00, 0x00,  // creator count: 3
    0x00, 0x00, 0x00, 0x00,  // not read
    0x00, 0x00, 0x00, 0x00,  // entry 1: code 0 (date book)
    0x01, 0x00, 0x00, 0x00,  //          enabled
    0x00, 0x00, 0x00, 0x00,  //          not read
    0x07, 0x00, 0x00, 0x00,  // entry 2: code 7 (mail)
    0x00, 0x00, 0x00, 0x00,  //          not enabled
    0x00, 0x00, 0x00, 0x00,  //          not read
};
const HandheldChoices kDateBookAndMailChoices{3, {{0, true}, {7, false}}};

TEST(HandheldChoices, EncodesFieldByFieldAndDecodesBack) {
  auto bytes = encodeHandheldChoices(kDateBookAndMailChoices);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, kDateBookAndMail);
  auto back = decodeHandheldChoices(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, kDateBookAndMailChoices);
  auto read = readHandheldChoices(bytes->data());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, kDateBookAndMailChoices);
}

TEST(HandheldChoices, ReadsOnlyWhatTheRecordHolds) {
  std::vector<uint8_t> b = kDateBookAndMail;
  b[12 + 2] = 0xAA;  // the code's padding is not part of the code
  b[12 + 4] = 0x05;  // any non-zero flag is enabled
  b[8] = 0xFF;       // the fields not read may hold anything
  b.push_back(0x99); // bytes after the last entry are not read
  auto d = decodeHandheldChoices(b);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, kDateBookAndMailChoices);
}

TEST(HandheldChoices, MalformedRecordsAreRefusedNamingTheNumbers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t code;
    const char* says;
  };
  std::vector<uint8_t> moreEntriesThanSlots = kDateBookAndMail;
  moreEntriesThanSlots[4] = 0x01;
  std::vector<uint8_t> hugeCount = kDateBookAndMail;
  hugeCount[3] = 0x7F;
  hugeCount[7] = 0x7F;
  const Case cases[] = {
      {"header cut", std::vector<uint8_t>(kDateBookAndMail.begin(), kDateBookAndMail.begin() + 11), errc::kBadFormat,
       "header needs 12 bytes, 11 given"},
      {"last entry cut", std::vector<uint8_t>(kDateBookAndMail.begin(), kDateBookAndMail.end() - 1),
       errc::kBadFormat, "2 entries need 36 bytes, 35 given"},
      {"more entries than creator slots", moreEntriesThanSlots, errc::kBadParameter,
       "2 entries but only 1 creator slots"},
      {"wild counts", hugeCount, errc::kBadParameter, "more than 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeHandheldChoices(c.bytes);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, c.code);
    EXPECT_NE(d.error().text().find(c.says), std::string::npos) << d.error().text();
  }
  // By address alone, the counts are judged before any entry is read (the buffer holds only the header).
  EXPECT_EQ(readHandheldChoices(hugeCount.data()).error().code, errc::kBadParameter);
  EXPECT_EQ(readHandheldChoices(nullptr).error().code, errc::kBadParameter);
  EXPECT_EQ(encodeHandheldChoices({1, {{0, true}, {3, true}}}).error().code, errc::kBadParameter);
}

}  // namespace
}  // namespace connectors
