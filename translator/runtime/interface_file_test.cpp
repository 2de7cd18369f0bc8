/*
 * Writes record sets to a file with one InterfaceFile in writing mode (mode 2), then opens the
 * same path with a second InterfaceFile in reading mode (mode 1) and checks the records and result
 * codes that come back. addAllTypes defines a set with all three field types. image builds a
 * record image from an empty image with StoreField. imageSize recovers the image's length from the
 * 0xFF fill that EmptyRecordImage leaves after it. The files go to the working directory, and each
 * test overwrites out.cvi.
 */
#include "translator/runtime/interface_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/fs.h"

namespace translator {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A set with every field type: plain text, blanked text, counted of fixed length 4, counted of variable length.
RecordSet* addAllTypes(InterfaceFile& f, std::string_view name) {
  // The set is given 4 rows, so the fifth DefineField finds no empty row and gets 3105.
  RecordSet* s = f.AddRecordSet(name, 4, kExportDelimiter, kExportTerminator);
  if (!s) return nullptr;
  EXPECT_EQ(f.DefineField(s, "Title", 0, kIfText), 0);
  EXPECT_EQ(f.DefineField(s, "Notes", 0, kIfBlankedText), 0);
  EXPECT_EQ(f.DefineField(s, "Code", 4, kIfCounted), 0);
  EXPECT_EQ(f.DefineField(s, "_repBasic", 0, kIfCounted), 0);
  EXPECT_EQ(f.DefineField(s, "Extra", 0, kIfText), kIfNoEmptyRow);
  return s;
}

// The whole 256-byte buffer is passed as `used`, and StoreField finds the image's end by walking
// it. Cut (3106) and padded (3126) values are accepted because tests store them on purpose.
Bytes image(InterfaceFile& f, RecordSet* s, const std::vector<std::pair<std::string, Bytes>>& values) {
  Bytes buffer(256);
  EXPECT_EQ(f.EmptyRecordImage(s, buffer), 0);
  for (const auto& [name, value] : values) {
    int32_t rc = f.StoreField(s, buffer, buffer.size(), name, value);
    EXPECT_TRUE(rc == 0 || rc == kIfCut || rc == kIfPadded) << name << " " << rc;
  }
  return buffer;
}

// The count stops at the first 0xFF, so a 0xFF byte inside a stored value would end it early;
// binary's last byte is 0xFE, not 0xFF.
size_t imageSize(const Bytes& b) {
  size_t n = 0;
  while (n < b.size() && b[n] != 0xFF) ++n;
  return n;
}

TEST(InterfaceFile, EveryFieldTypeRoundTrips) {
  InterfaceFile f;
  // The file gets two directory entries though only one set is added; on reading, count receives
  // the capacity, 2, not the number of sets written.
  int32_t count = 2;
  ASSERT_EQ(f.Open(0, "out.cvi", 2, count), 0);
  RecordSet* s = addAllTypes(f, "0");
  ASSERT_NE(s, nullptr);
  Bytes binary(144, 0);
  binary[0] = 7, binary[1] = 8, binary[143] = 0xFE;  // delimiter and terminator bytes inside a counted value
  // The literal is split so that 'b' and 'c' are not read as hex digits of the escapes. Lower-case
  // "title" still finds field Title. The image is 6 + 6 + 5 + (4 + 144 + 1) + 1 = 167 bytes, well
  // inside 256.
  Bytes first = image(f, s, {{"title", bytes("Lunch")}, {"Notes", bytes("a\x07" "b\x08" "c")},
                             {"Code", bytes("ab")}, {"_repBasic", binary}});
  // "abcdef" in the fixed-length-4 Code field is cut to "abcd" (3106).
  Bytes second = image(f, s, {{"Title", bytes("")}, {"Code", bytes("abcdef")}});
  ASSERT_EQ(f.WriteRecord(s, first), 0);
  ASSERT_EQ(f.WriteRecord(s, second), 0);
  ASSERT_EQ(f.Close(), 0);

  InterfaceFile r;
  ASSERT_EQ(r.Open(0, "out.cvi", 1, count), 0);
  EXPECT_EQ(count, 2);
  RecordSet* in = r.FindRecordSet("0");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(r.RecordCount(in), 2);
  ASSERT_EQ(in->rows.size(), 4u);
  EXPECT_EQ(in->rows[2].length, 4u);
  EXPECT_EQ(in->rows[3].type, kIfCounted);
  Bytes buffer(512);
  size_t length = 0;
  ASSERT_EQ(r.ReadRecord(in, buffer, length), 0);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), Bytes(first.begin(), first.begin() + imageSize(first)));
  // The blanked text lost its delimiter bytes; the counted values kept theirs.
  EXPECT_EQ(std::string(buffer.begin() + 6, buffer.begin() + 11), "a b c");
  ASSERT_EQ(r.ReadRecord(in, buffer, length), 0);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), Bytes(second.begin(), second.begin() + imageSize(second)));
  EXPECT_EQ(r.ReadRecord(in, buffer, length), kIfNoMoreRecords);
}

TEST(InterfaceFile, ABufferEndingOnAFieldsLastByteIsRetriedWhole) {
  InterfaceFile f;
  int32_t count = 1;
  ASSERT_EQ(f.Open(0, "out.cvi", 2, count), 0);
  RecordSet* s = addAllTypes(f, "0");
  Bytes one = image(f, s, {{"Title", bytes("Lunch")}, {"Notes", bytes("x")}});
  ASSERT_EQ(f.WriteRecord(s, one), 0);
  ASSERT_EQ(f.Close(), 0);
  InterfaceFile r;
  ASSERT_EQ(r.Open(0, "out.cvi", 1, count), 0);
  RecordSet* in = r.FindRecordSet("0");
  Bytes small(5);  // "Lunch" fills it; its delimiter does not fit
  size_t length = 0;
  EXPECT_EQ(r.ReadRecord(in, small, length), kIfBufferTooSmall);
  Bytes whole(64);
  // The failed read above restored the file position, so this read gets the same record whole: 6 +
  // 2 + 5 (Code zero-filled) + 5 (a u32 length of 0) + 1 = 19 bytes.
  ASSERT_EQ(r.ReadRecord(in, whole, length), 0);
  EXPECT_EQ(length, imageSize(one));
  EXPECT_EQ(std::string(whole.begin(), whole.begin() + 5), "Lunch");
}

TEST(InterfaceFile, WritingRules) {
  InterfaceFile f;
  int32_t count = 2;
  ASSERT_EQ(f.Open(0, "out.cvi", 2, count), 0);
  // 33 characters is one past kIfMaxName; exactly 32 is accepted next.
  EXPECT_EQ(f.AddRecordSet(std::string(33, 'n'), 1, 7, 8), nullptr);
  RecordSet* a = f.AddRecordSet(std::string(32, 'a'), 1, 7, 8);
  RecordSet* b = f.AddRecordSet("b", 1, 7, 8);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(f.AddRecordSet("c", 1, 7, 8), nullptr);  // every entry used
  ASSERT_EQ(f.DefineField(a, "T", 3, kIfText), 0);
  ASSERT_EQ(f.DefineField(b, "T", 0, kIfText), 0);
  Bytes buffer(16);
  // Set a's empty image is just its delimiter and terminator, 2 bytes; a fixed-length text field
  // is not padded, as the stored "ab" below shows.
  ASSERT_EQ(f.EmptyRecordImage(a, buffer), 0);
  const struct {
    const char* name;
    std::string value;
    int32_t rc;
    std::string stored;
  } kStores[] = {{"a value longer than its fixed length is cut", "abcdef", kIfCut, "abc"},
                 {"a plain text value is cut at a delimiter byte", "x\x07y", kIfCut, "x"},
                 {"a value that fits", "ab", 0, "ab"}};
  // Each store replaces the previous value inside the same image, which goes from 5 bytes ("abc")
  // to 3 ("x") to 4 ("ab").
  for (const auto& c : kStores) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.StoreField(a, buffer, buffer.size(), "t", bytes(c.value)), c.rc);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.stored.size() + 2), c.stored + "\x07\x08");
  }
  EXPECT_EQ(f.StoreField(a, buffer, buffer.size(), "none", bytes("x")), kIfNoSuchField);
  Bytes tiny(4);
  ASSERT_EQ(f.EmptyRecordImage(a, tiny), 0);
  // "abc" plus delimiter and terminator needs 5 bytes; tiny holds 4.
  EXPECT_EQ(f.StoreField(a, tiny, tiny.size(), "T", bytes("abc")), kIfBufferTooSmall);
  Bytes one(1);
  // The 2-byte empty image does not fit in 1 byte.
  EXPECT_EQ(f.EmptyRecordImage(a, one), kIfCut);
  EXPECT_EQ(f.WriteRecord(a, bytes("ab\x07")), kIfBadImage);  // no terminator
  ASSERT_EQ(f.WriteRecord(a, buffer), 0);
  Bytes empty(4);
  ASSERT_EQ(f.EmptyRecordImage(b, empty), 0);
  // Writing to set b finishes set a, because a set's records must follow one another, so the next
  // write to a gets 3124.
  ASSERT_EQ(f.WriteRecord(b, empty), 0);
  EXPECT_EQ(f.WriteRecord(a, buffer), kIfSetFinished);
  ASSERT_EQ(f.Close(), 0);
  InterfaceFile r;
  ASSERT_EQ(r.Open(0, "out.cvi", 1, count), 0);
  EXPECT_NE(r.FindRecordSet(std::string(32, 'A')), nullptr);
  EXPECT_EQ(r.FindRecordSet("c"), nullptr);
  // A file opened for reading refuses writes with 3113.
  EXPECT_EQ(r.WriteRecord(r.FindRecordSet("b"), buffer), kIfWriteOnRead);
  EXPECT_EQ(r.Open(1, "out.cvi", 1, count), kIfReservedNotZero);
  // Mode 3 is neither reading (1) nor writing (2).
  EXPECT_EQ(r.Open(0, "out.cvi", 3, count), kIfBadMode);
}

TEST(InterfaceFile, CountedValueIsPaddedToItsFixedLength) {
  InterfaceFile f;
  int32_t count = 1;
  ASSERT_EQ(f.Open(0, "out.cvi", 2, count), 0);
  RecordSet* s = addAllTypes(f, "0");
  Bytes buffer(64);
  ASSERT_EQ(f.EmptyRecordImage(s, buffer), 0);
  EXPECT_EQ(f.StoreField(s, buffer, buffer.size(), "Code", bytes("ab")), kIfPadded);
  // Title and Notes are empty, just their delimiters at 0 and 1, so Code starts at 2: 'a', 'b',
  // two zero pad bytes, then the delimiter.
  EXPECT_EQ(Bytes(buffer.begin() + 2, buffer.begin() + 7), (Bytes{'a', 'b', 0, 0, 7}));
}

TEST(InterfaceFile, ReadsStopAtTheSetsRecordCount) {
  InterfaceFile f;
  int32_t count = 2;
  ASSERT_EQ(f.Open(0, "out.cvi", 2, count), 0);
  RecordSet* a = addAllTypes(f, "first");
  RecordSet* b = addAllTypes(f, "second");
  // The image built for set a is also written to set b; both come from addAllTypes, so their
  // layouts match.
  Bytes one = image(f, a, {{"Title", bytes("A")}});
  ASSERT_EQ(f.WriteRecord(a, one), 0);
  ASSERT_EQ(f.WriteRecord(b, one), 0);
  ASSERT_EQ(f.Close(), 0);
  InterfaceFile r;
  ASSERT_EQ(r.Open(0, "out.cvi", 1, count), 0);
  // The set name is matched ignoring case.
  RecordSet* in = r.FindRecordSet("FIRST");
  Bytes buffer(256);
  size_t length = 0;
  ASSERT_EQ(r.ReadRecord(in, buffer, length), 0);
  // The second set's field table follows; it is never read as a record.
  EXPECT_EQ(r.ReadRecord(in, buffer, length), kIfNoMoreRecords);
  ASSERT_EQ(r.ReadRecord(r.FindRecordSet("second"), buffer, length), 0);
}

TEST(InterfaceFile, ASixtyFiveThousandFiveHundredThirtySixthRecordIsRefused) {
  InterfaceFile f;
  int32_t count = 1;
  ASSERT_EQ(f.Open(0, "out.cvi", 2, count), 0);
  RecordSet* s = f.AddRecordSet("0", 1, 7, 8);
  ASSERT_EQ(f.DefineField(s, "T", 0, kIfText), 0);
  Bytes record = bytes("x\x07\x08");
  // 65,535 is the largest count a u16 record field holds.
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(f.WriteRecord(s, record), 0) << i;
  EXPECT_EQ(f.WriteRecord(s, record), kIfWriteFailed);
  ASSERT_EQ(f.Close(), 0);
  InterfaceFile r;
  ASSERT_EQ(r.Open(0, "out.cvi", 1, count), 0);
  // The refused write left the stored count at 65,535 rather than wrapping it to 0.
  EXPECT_EQ(r.RecordCount(r.FindRecordSet("0")), 65535);
}

TEST(InterfaceFile, HeaderOffsetsAndCountsAreCheckedAgainstTheFileSize) {
  InterfaceFile f;
  int32_t count = 1;
  ASSERT_EQ(f.Open(0, "good.cvi", 2, count), 0);
  RecordSet* s = addAllTypes(f, "0");
  ASSERT_EQ(f.WriteRecord(s, image(f, s, {{"Title", bytes("A")}})), 0);
  ASSERT_EQ(f.Close(), 0);
  auto good = platform::fs::readFile("good.cvi", 1 << 20);
  ASSERT_TRUE(good);
  const struct {
    const char* name;
    size_t at;
    uint32_t value;  // written little-endian over 4 bytes, or 2 when small is set
    bool small;
    int32_t rc;
  } kCases[] = {
      {"wrong magic", 0, 0x58585858, false, kIfBadMagic},
      {"a capacity past the file", 12, 60000, false, kIfTruncated},
      {"a field table past the file", 16 + 33, 0x7FFFFFF0, false, kIfTruncated},
      {"more field rows than the file holds", 16 + 37, 0xFFFF, true, kIfTruncated},
  };
  // Offsets: the capacity is at 12, after the 8-byte magic and the u32 version. The first
  // directory entry starts at 16, with its table offset after the 33-byte name at 49 and its row
  // count at 53. For example, 60,000 entries × 43 bytes = 2,580,000 bytes, far past this file.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bad = *good;
    for (int i = 0; i < (c.small ? 2 : 4); ++i) bad[c.at + i] = static_cast<char>(c.value >> (8 * i));
    ASSERT_TRUE(platform::fs::writeFile("bad.cvi", bad).ok());
    InterfaceFile r;
    EXPECT_EQ(r.Open(0, "bad.cvi", 1, count), c.rc);
  }
  // A counted length running past the end of the file, and a record cut short.
  std::string cut = good->substr(0, good->size() - 1);
  ASSERT_TRUE(platform::fs::writeFile("cut.cvi", cut).ok());
  InterfaceFile r;
  // Open succeeds because the header, directory and field table are intact; only the record read
  // runs into the missing byte.
  ASSERT_EQ(r.Open(0, "cut.cvi", 1, count), 0);
  Bytes buffer(512);
  size_t length = 0;
  EXPECT_EQ(r.ReadRecord(r.FindRecordSet("0"), buffer, length), kIfTruncated);
  // A path that does not exist gives 3102.
  EXPECT_EQ(r.Open(0, "missing.cvi", 1, count), kIfCannotRead);
}

}  // namespace
}  // namespace translator
