// The field vocabulary and the value encodings.
#include "translator/act/act_fields.h"

#include <gtest/gtest.h>

namespace translator::act {
namespace {

// Matching is exact: a lower-cased name, a trailing blank or an empty string gives
// kUnknownFieldName, and distinct names such as CF_UniqueID and AF_UniqueID may share an id.
TEST(ActFieldsTest, FieldIdOfIsCaseSensitiveAndOrdered) {
  struct Row {
    const char* name;
    int32_t id;
  } rows[] = {
      {"cf_name", kUnknownFieldName}, {"CF_User15", 64}, {"AF_Details", 45}, {"NHVF_RecordedTime", 201},
      {"StartTime", 28}, {"EndDate", 29}, {"Notes", 0}, {"CF_UniqueID", 1}, {"AF_UniqueID", 1},
      {"CVF_EmailAddress", 200}, {"CF_ContactType", 125}, {"", kUnknownFieldName}, {"CF_Name ", kUnknownFieldName},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(FieldIdOf(r.name), r.id);
  }
}

// DecodePublicPrivate maps any text but "2" to "0"; ActivityTypeOfKind returns null for a kind
// without a type, such as 3, so callers must check before use.
TEST(ActFieldsTest, Encodings) {
  EXPECT_STREQ(EncodePublicPrivate("1"), "2");
  EXPECT_STREQ(EncodePublicPrivate("0"), "1");
  EXPECT_STREQ(DecodePublicPrivate("2"), "1");
  EXPECT_STREQ(DecodePublicPrivate("1"), "0");
  EXPECT_STREQ(DecodePublicPrivate("3"), "0");
  EXPECT_STREQ(ActivityTypeOfKind(0), "1");
  EXPECT_STREQ(ActivityTypeOfKind(4), "2");
  EXPECT_STREQ(ActivityTypeOfKind(7), "0");
  EXPECT_EQ(ActivityTypeOfKind(3), nullptr);

  // Only "0" and "1" keep their own index; every other text, whether larger, negative, non-numeric
  // or empty, falls to 2.
  struct Priority {
    const char* text;
    int32_t index;
  } priorities[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 2}, {"9", 2}, {"15", 2}, {"-1", 2}, {"high", 2}, {"", 2}};
  for (const Priority& p : priorities) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(PriorityColorIndex(p.text), p.index);
  }

  // DATE counts days, so 0.6 / 86400 adds 0.6 seconds, carrying 10:29:59 over to 10:30.
  DATE d = platform::automation::dateFromParts({2024, 3, 5, 10, 29, 59}).value() + 0.6 / 86400;
  EXPECT_EQ(DateTextOf(d), "20240305");
  EXPECT_EQ(TimeTextOf(d), "1030");  // rounded to the second before splitting
  // A day count far out of range gives empty text rather than a date.
  EXPECT_EQ(DateTextOf(-1e9), "");
}

// Markers match case-insensitively and anywhere, so the EXT inside NEXT splits it; the extension
// keeps its leading blank while the phone part is upper-cased.
TEST(ActFieldsTest, SplitPhoneAtTheFirstMarkerFound) {
  struct Row {
    const char* name;
    const char* value;
    const char* phone;
    const char* ext;
  } rows[] = {
      {"ext. with a blank after", "555-1234 ext. 12", "555-1234", " 12"},
      {"EXT without dot", "555-1234 EXT12", "555-1234", "12"},
      {"x", "555-1234x9", "555-1234", "9"},
      {"no marker", "555-1234", "555-1234", ""},
      {"letters upper-cased", "1-800-flowers", "1-800-FLOWERS", ""},
      {"next holds EXT", "NEXT 5", "N", " 5"},
      {"empty", "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PhoneParts p = SplitPhone(r.value);
    EXPECT_EQ(p.phone, r.phone);
    EXPECT_EQ(p.extension, r.ext);
  }
  // A field without an extension field gives 0.
  EXPECT_EQ(ExtensionFieldOf(35), 80);
  EXPECT_EQ(ExtensionFieldOf(86), 87);
  EXPECT_EQ(ExtensionFieldOf(37), 0);
}

}  // namespace
}  // namespace translator::act
