/*
 * Tests of reading resource bundles, the NRES container and message formatting, run against
 * prebuilt sample modules in bin() and against small files the tests write into the working
 * folder. The fixture reads SampleRes.dll once per test through Bundle::fromFile, so lookups,
 * language fallback, version queries and loadString all check the same bundle. Damaged or odd
 * files are built by patching bytes of that module's ELF header or of a hand-written 42-byte
 * container, and each is expected to fail with a named errc code and a reason text. Some tests
 * switch the text code page to Japanese to check that cuts and '%' scanning respect double-byte
 * characters.
 */
#include "platform/module/resources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/module/nres.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace platform::res {
namespace {

using ::testing::FailsWith;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes bytes in binary mode so embedded NULs and high bytes reach the file unchanged.
void writeBytes(const std::string& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// True for anything stat can see, including folders.
bool exists(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

class ResourcesTest : public ::testing::PlatformHomeTest {
 protected:
  // SampleRes.dll is read from bin() without loading it, so every test starts from the same
  // bundle.
  void SetUp() override {
    platform::testing::redirectProgramFolder(bin());
    auto b = Bundle::fromFile(bin() + "/SampleRes.dll");
    ASSERT_TRUE(b) << b.error().text();
    sample_ = *b;
  }
  Bundle sample_;
};

TEST_F(ResourcesTest, ReadsEveryKindOfTheSampleBundle) {
  // "\r\n" and "%s" come back exactly as stored; string() does no formatting.
  EXPECT_EQ(sample_.string(511).valueOr("?"), "Opened %s on %s\r\n");
  EXPECT_EQ(sample_.message(0xC3E80002).valueOr("?"), "HotSync Manager is not installed (%1).");
  // A named resource's bytes are compared with an explicit length of 13, so its embedded NULs
  // count.
  EXPECT_EQ(sample_.data(Kind::kRcdata, "_SAMPLE_TABLE_").valueOr("?"),
            std::string("ITB\0\x01\0\0\x02tail\0", 13))
      << "file bytes with their NULs";
  EXPECT_EQ(sample_.data(Kind::kRcdata, "_sample_enabled_").valueOr("?"),
            std::string("\x01\0\0\0\x81\0\0\0", 8))
      << "names ignore case; U32 is little-endian";
  auto empty = sample_.data(Kind::kRcdata, "_EMPTY_");
  ASSERT_TRUE(empty) << "a resource of size 0 exists";
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_NE(sample_.data(Kind::kRegistry, 101).valueOr("").find("Sample.Object"), std::string::npos);
  EXPECT_TRUE(sample_.has(Kind::kIcon, 100));
  // "#0" is taken as the number 0, which the sample does not have.
  EXPECT_TRUE(sample_.has(Kind::kRcdata, "#0") == false);

  auto d = sample_.dialog(130);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->caption, "Sample User");
  EXPECT_EQ(d->cx, 220);
  ASSERT_EQ(d->controls.size(), 7u);
  const Control* edit = d->control(4101);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->kind, ControlKind::kEdit);
  EXPECT_TRUE(edit->password);
  EXPECT_EQ(edit->limit, 25);
  EXPECT_TRUE(d->control(201)->group);
  EXPECT_FALSE(d->control(202)->group);
  EXPECT_TRUE(d->control(1010)->hidden);
  EXPECT_EQ(d->control(1)->kind, ControlKind::kDefButton);

  auto missing = sample_.string(999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, errc::kNotFound);
  // The text names the file without its folder, although it was opened through bin().
  EXPECT_EQ(missing.error().text(), "'SampleRes.dll' has no STRING 999");
  EXPECT_EQ(sample_.dialog("NOPE").code(), errc::kNotFound);
}

TEST_F(ResourcesTest, VersionPaths) {
  auto v = sample_.version();
  ASSERT_TRUE(v) << v.error().text();
  // fileVersion and productVersion are the four 16-bit parts, compared here as whole arrays.
  EXPECT_EQ(v->fileVersion, (std::array<uint16_t, 4>{1, 0, 0, 4}));
  EXPECT_EQ(v->productVersion, (std::array<uint16_t, 4>{1, 0, 0, 4}));
  ASSERT_EQ(v->translations.size(), 1u);
  EXPECT_EQ(v->translations[0], (std::pair<uint16_t, uint16_t>{0x0409, 0x04B0}));
  struct Row {
    const char* path;
    std::optional<std::string> value;
  };
  const Row rows[] = {
      {"\\StringFileInfo\\040904B0\\ProductVersion", "1.0.0.4"},
      {"\\stringfileinfo\\040904b0\\productversion", "1.0.0.4"},
      {"\\StringFileInfo\\040904B0\\CompanyName", "Sample Company"},
      {"\\StringFileInfo\\040904B0\\Missing", std::nullopt},
      {"\\StringFileInfo\\041104B0\\ProductVersion", std::nullopt},
      {"\\StringFileInfo\\040904B0", std::nullopt},
      {"\\VarFileInfo\\Translation", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(v->query(row.path), row.value);
  }
  EXPECT_EQ(versionOf(bin() + "/NoEntry.dll").code(), errc::kNotFound) << "a module without a version block";
}

TEST_F(ResourcesTest, LanguageLookupTakesRequestedThenNeutralThenFirst) {
  struct Row {
    const char* name;
    uint32_t id;
    uint16_t language;
    const char* expected;
  };
  // String 1 exists in 0x0411 and in at least one other language but not neutral; string 2 exists
  // only as neutral.
  const Row rows[] = {
      {"requested present", 1, 0x0411, "Sample (Japanese)"},
      {"user language", 1, 0, "Sample"},
      {"absent: first present", 1, 0x0407, "Sample"},
      {"neutral only", 2, 0x0411, "Neutral only"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sample_.string(row.id, row.language).valueOr("?"), row.expected);
  }
  // Language 0 follows text::userLanguage(), so after this call it selects the 0x0411 copy.
  ASSERT_TRUE(text::configure(text::kCodePageJapanese, text::kLanguageJapanese));
  EXPECT_EQ(sample_.string(1).valueOr("?"), "Sample (Japanese)") << "language 0 follows the user's language";
}

TEST_F(ResourcesTest, LoadStringCutsToTheBuffer) {
  auto h = module::load("SampleRes.dll");
  ASSERT_TRUE(h) << h.error().text();
  struct Row {
    const char* name;
    uint32_t id;
    size_t size;
    int count;
    std::string text;
  };
  const Row rows[] = {
      {"fits", 1, 100, 6, "Sample"},
      {"exactly fits", 1, 7, 6, "Sample"},
      {"cut to size - 1", 1, 4, 3, "Sam"},
      {"size 1: empty", 1, 1, 0, ""},
      {"missing id", 999, 100, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The buffer is filled with 'x' so a missing NUL would show up as extra characters in the
    // compared text.
    std::vector<char> buffer(row.size, 'x');
    EXPECT_EQ(loadString(*h, row.id, buffer), row.count);
    EXPECT_EQ(std::string(buffer.data()), row.text);
  }
  char untouched = 'x';
  EXPECT_EQ(loadString(*h, 1, std::span<char>(&untouched, 0)), 0);
  EXPECT_EQ(untouched, 'x') << "size 0 writes nothing";

  // "AB" and two double-byte characters: a cut never leaves half a character.
  ASSERT_TRUE(text::configure(text::kCodePageJapanese, text::kLanguageJapanese));
  // With 4 bytes, 3 are usable: "AB" plus a lone lead byte would split a character, so only 2 are
  // copied.
  std::vector<char> four(4);
  EXPECT_EQ(loadString(*h, 3, four), 2);
  EXPECT_EQ(std::string(four.data()), "AB");
  // With 5 bytes, 4 are usable: "AB" and one whole double-byte character.
  std::vector<char> five(5);
  EXPECT_EQ(loadString(*h, 3, five), 4);
  EXPECT_EQ(std::string(five.data()), "AB\x82\xA0");
  module::free(*h);
}

TEST_F(ResourcesTest, LoadStringFromAModuleWithoutResourcesGivesNothing) {
  auto h = module::load("NoEntry.dll");
  ASSERT_TRUE(h);
  char buffer[16] = "garbage";
  EXPECT_EQ(loadString(*h, 1, buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
  module::free(*h);
}

// Marker.dll leaves the file "marker-written" in the working folder when its code runs.
TEST_F(ResourcesTest, ReadingAModuleRunsNoneOfItsCode) {
  auto b = Bundle::fromFile(bin() + "/Marker.dll");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->string(1).valueOr("?"), "marker");
  EXPECT_EQ(versionOf(bin() + "/Marker.dll")->query("\\StringFileInfo\\040904B0\\ProductVersion"), "2.5");
  EXPECT_FALSE(exists("marker-written"));
  // Loading it does run the constructor: the marker works.
  auto h = module::load("Marker.dll");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(exists("marker-written"));
  // Bundle::of reads the loaded module's file and gives the same strings as reading the path
  // directly.
  auto of = Bundle::of(*h);
  ASSERT_TRUE(of);
  EXPECT_EQ(of->string(1).valueOr("?"), "marker");
  module::free(*h);
}

TEST_F(ResourcesTest, FilesThatCannotBeRead) {
  writeBytes("plain.txt", "just some text, not a module");
  // Six bytes carry the ELF magic and class bytes but are far shorter than a header, so they are
  // refused like plain text.
  writeBytes("short.elf", std::string("\x7f" "ELF\x02\x01", 6));
  std::string dll = readBytes(bin() + "/SampleRes.dll");
  ASSERT_GT(dll.size(), 64u);
  std::string badHeaders = dll;
  // ELF64 keeps the 8-byte little-endian section-header offset at 0x28; setting its top byte to
  // 0x7f moves the headers far past the file's end.
  badHeaders[0x28 + 7] = 0x7f;  // section headers far past the end
  writeBytes("bad-headers.dll", badHeaders);
  // Half of the file remains, so the section headers fall outside what is left.
  writeBytes("cut.dll", dll.substr(0, dll.size() / 2));
  std::string elf32 = dll;
  // Byte 4 is the ELF class; 1 marks a 32-bit file, which the reader refuses.
  elf32[4] = 1;
  writeBytes("elf32.dll", elf32);
  struct Row {
    const char* file;
    uint32_t code;
    const char* reason;
  };
  const Row rows[] = {
      {"missing.dll", errc::kNotFound, ""},
      {"plain.txt", errc::kBadFormat, "not an ELF file"},
      {"short.elf", errc::kBadFormat, "not an ELF file"},
      {"bad-headers.dll", errc::kBadFormat, "lie outside the file"},
      {"cut.dll", errc::kBadFormat, "outside the file"},
      {"elf32.dll", errc::kBadFormat, "not a 64-bit little-endian ELF file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto b = Bundle::fromFile(row.file);
    EXPECT_THAT(b, FailsWith(row.code, row.reason));
  }
  auto none = Bundle::fromFile(bin() + "/NoEntry.dll");
  ASSERT_TRUE(none) << "a module without resources has an empty bundle";
  EXPECT_TRUE(none->entries().empty());
  // A folder named like a module is refused as not a file rather than as missing.
  ASSERT_EQ(::mkdir("folder.dll", 0700), 0);
  EXPECT_THAT(Bundle::fromFile("folder.dll"), FailsWith(errc::kBadFormat, "'folder.dll': it is not a file"));
  EXPECT_THAT(Bundle::fromFile("missing.dll"), FailsWith(errc::kNotFound, "'missing.dll'")) << "the file is named";
}

// A small file is read whole at once, a large one a piece at a time: both find the same resources, and a large
// file cut short is refused like a small one.
TEST_F(ResourcesTest, ALargeFileIsReadAPieceAtATime) {
  const std::string dll = readBytes(bin() + "/SampleRes.dll");
  // Appending 3 MiB of zeros pushes the file over the size read whole, while every offset in it
  // stays valid.
  const std::string padded = dll + std::string(3u << 20, '\0');  // the section headers stay where they were
  writeBytes("large.dll", padded);
  auto large = Bundle::fromFile("large.dll");
  ASSERT_TRUE(large) << large.error().text();
  EXPECT_EQ(large->entries().size(), sample_.entries().size());
  EXPECT_EQ(large->string(511).valueOr("?"), "Opened %s on %s\r\n");
  std::string cut = padded;
  // Byte 3 of the section-header offset set to 0x7f adds 0x7f000000 bytes, about 2 GB, well past
  // the padded end.
  cut[0x28 + 3] = 0x7f;  // section headers some 2 GB on, past the end
  writeBytes("large-cut.dll", cut);
  EXPECT_THAT(Bundle::fromFile("large-cut.dll"), FailsWith(errc::kBadFormat, "outside the file"));
}

// One resource: STRING 7 "hi" in language 0x0409.
const std::string kOneString{
    'N', 'R', 'E', 'S',     // magic
    1, 0,                   // format version
    0, 0,                   // reserved
    1, 0, 0, 0,             // entry count
    42, 0, 0, 0,            // container size
    6, 0,                   // kind: STRING
    0x09, 0x04,             // language 0x0409
    7, 0, 0, 0,             // id 7
    0, 0, 0, 0,             // name offset
    0, 0, 0, 0,             // name length: numbered
    40, 0, 0, 0,            // data offset
    2, 0, 0, 0,             // data size
    'h', 'i'};

// The container layout is a 16-byte header, 24 bytes per entry and then the data, so one entry
// puts "hi" at offset 40 and the size at 42.
TEST(NresContainer, DecodesAndRejectsDamage) {
  auto good = decodeContainer(kOneString);
  ASSERT_TRUE(good) << good.error().text();
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0].kind, Kind::kString);
  EXPECT_EQ((*good)[0].language, 0x0409);
  EXPECT_EQ((*good)[0].id, 7u);
  EXPECT_EQ((*good)[0].data, "hi");

  auto patched = [](size_t at, char value) {
    std::string b = kOneString;
    b[at] = value;
    return b;
  };
  // Header, the same entry twice, then "hi": 16 + 24 + 24 + 2 = 66 bytes.
  std::string twice = kOneString.substr(0, 16) + kOneString.substr(16, 24) + kOneString.substr(16, 24) + "hi";
  // Byte 8 is the entry count and byte 12 the declared size, here 2 entries in 66 bytes.
  twice[8] = 2;
  twice[12] = 66;
  // Each entry's data offset sits 16 bytes into it; both point at 64, where "hi" now starts after
  // two entries.
  twice[16 + 16] = 64, twice[40 + 16] = 64;
  struct Row {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Row rows[] = {
      {"truncated header", kOneString.substr(0, 10), "no \"NRES\" header"},
      {"bad magic", patched(0, 'X'), "no \"NRES\" header"},
      {"unknown version", patched(4, 9), "format version 9"},
      {"size past the bytes", patched(12, 100), "declared size 100 but 42 bytes are present"},
      {"too many entries", patched(8, 5), "5 entries do not fit in 42 bytes"},
      {"data past the end", patched(36, 9), "entry 0: data (offset 40, size 9) runs past the end (42 bytes)"},
      {"name past the end", patched(28, 50), "entry 0: name (offset 0, size 50) runs past the end"},
      {"duplicate entry", twice, "entry 1: STRING 7 appears twice"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = decodeContainer(row.bytes);
    EXPECT_THAT(r, FailsWith(errc::kBadFormat, row.reason));
  }
}

// A file's bundle is kept once read; a file written since, even one of the same size whose times were set back,
// is read again.
TEST_F(ResourcesTest, AFileWrittenSinceItWasReadIsReadAgain) {
  // Same size as kOneString, only the last data byte differs.
  std::string other = kOneString;
  other[other.size() - 1] = 'o';  // "ho"
  writeBytes("one.res", kOneString);
  auto first = Bundle::fromFile("one.res");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->string(7).valueOr("?"), "hi");
  auto again = Bundle::fromFile("one.res");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->string(7).valueOr("?"), "hi");

  struct stat st {};
  ASSERT_EQ(::stat("one.res", &st), 0);
  writeBytes("one.res", other);
  // The old access and modification times are put back, so size and modification time both match
  // the cached read; only a change they cannot hide can cause the new read.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, "one.res", times, 0), 0);
  auto changed = Bundle::fromFile("one.res");
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->string(7).valueOr("?"), "ho");
}

TEST(NresContainer, EncodesWhatItDecodes) {
  // Round-trips a numbered entry, a named one with embedded NULs and an empty one; language is not
  // compared.
  std::vector<Entry> entries{{Kind::kString, 0x0409, 7, "", "hi"},
                             {Kind::kRcdata, 0, 0, "_TABLE_", std::string("\0\1\0", 3)},
                             {Kind::kRcdata, 0, 0, "_EMPTY_", ""}};
  auto bytes = encodeContainer(entries);
  ASSERT_TRUE(bytes);
  auto back = decodeContainer(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*back)[i].kind, entries[i].kind);
    EXPECT_EQ((*back)[i].name, entries[i].name);
    EXPECT_EQ((*back)[i].id, entries[i].id);
    EXPECT_EQ((*back)[i].data, entries[i].data);
  }
  // Encoding the single entry gives kOneString byte for byte, which pins the layout the decoder
  // tests patch.
  EXPECT_EQ(encodeContainer({{Kind::kString, 0x0409, 7, "", "hi"}}).valueOr(""), kOneString);
}

TEST(FormatMessage, ReplacesInserts) {
  const std::vector<std::string> two{"alpha", "beta"};
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("i" + std::to_string(i));
  struct Row {
    const char* pattern;
    const std::vector<std::string>& inserts;
    bool ignore;
    const char* expected;
  };
  const Row rows[] = {
      {"%1 and %2", two, false, "alpha and beta"},
      {"%2%1", two, false, "betaalpha"},
      {"missing %3 stays", two, false, "missing %3 stays"},
      {"100%% sure", two, false, "100% sure"},
      {"%1%", two, false, "alpha%"},
      {"%x and %0", two, false, "%x and %0"},
      {"%12 is two digits", twelve, false, "i12 is two digits"},
      {"%1 ignored", two, true, "%1 ignored"},
      {"%%1", two, false, "%1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(formatMessage(row.pattern, row.inserts, row.ignore), row.expected);
  }
}

TEST(FormatMessage, NeverReadsATrailByteAsPercent) {
  ASSERT_TRUE(text::configure(text::kCodePageJapanese, text::kLanguageJapanese));
  // 0x81 0x25 is one double-byte character; its trail byte is not the '%' of "%1".
  const std::vector<std::string> one{"X"};
  // Only the second "%1", after the space, is replaced.
  EXPECT_EQ(formatMessage("\x81%1 %1", one), "\x81%1 X");
}

}  // namespace
}  // namespace platform::res
