/*
 * Checks the conversion functions and a set of runtime utilities through table-driven gtest cases,
 * each row named by SCOPED_TRACE so a failure points at it. The ConvertFieldValue rows share one
 * loop that builds a request into a fresh 64-byte target. Separate tests cover appending and
 * cutting, regional date and time texts, character maps into a capped GrowBuffer, and
 * interface-file codes. The Utilities tests depend on platform state: a loaded resource module,
 * real windows on the desktop, a redirected program folder with a written configuration file, and
 * a switched text configuration that the last test sets back.
 */
#include "translator/runtime/conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cvutil/memory.h"
#include "cvutil/session_log.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/ui/window.h"
#include "testing/home.h"
#include "translator/runtime/utilities.h"

namespace translator {
namespace {

// Only the clock and padding are set; designators, the month-first pattern and separators keep
// IntlFormat's defaults, which the rows below rely on.
IntlFormat us12() {
  IntlFormat f;
  f.hour24 = 0;
  f.leadingZero = 0;
  return f;  // "h:mm AM", "MM/DD/YYYY"
}
// The pattern is copied with snprintf, so one longer than dateFormat is cut; the time separator
// keeps its default.
IntlFormat format(const char* pattern, char dateSep, bool hour24, int leadingZero = 0) {
  IntlFormat f;
  std::snprintf(f.dateFormat, sizeof f.dateFormat, "%s", pattern);
  f.dateSeparator = dateSep;
  f.hour24 = hour24 ? 1 : 0;
  f.leadingZero = static_cast<uint8_t>(leadingZero);
  return f;
}

TEST(Conversion, ConvertsBetweenTypes) {
  const IntlFormat f12 = us12();
  const IntlFormat f24 = format("DD.MM.YYYY", '.', true, 1);
  const struct {
    const char* name;
    const IntlFormat* format;
    char from;
    const char* source;
    char to;
    int32_t base;
    bool negate;
    uint32_t attributes;
    bool emptyWhenZero;
    int32_t rc;
    const char* result;
  } kCases[] = {
      {"text to text", &f12, 'A', "hello", 'A', 0, false, 0, false, 0, "hello"},
      {"phone to text", &f12, 'P', "555-1234", 'A', 0, false, 0, false, 0, "555-1234"},
      {"text to flag", &f12, 'A', "2", 'B', 0, false, 0, false, 0, "1"},
      {"text to inverted flag", &f12, 'A', "2", 'B', 0, false, 0x400000, false, 0, "0"},
      {"text not a number to flag", &f12, 'A', "yes", 'B', 0, false, 0, false, kInvalidValue, ""},
      {"regional date to date", &f12, 'A', "2/29/00", 'D', 0, false, 0, false, 0, "20000229"},
      {"regional date of a non-leap year", &f12, 'A', "2/29/01", 'D', 0, false, 0, false, kInvalidValue, ""},
      {"regional time, afternoon", &f12, 'A', "10:30pm", 'T', 0, false, 0, false, 0, "2230"},
      {"regional time, 12:15 AM", &f12, 'A', "12:15 AM", 'T', 0, false, 0, false, 0, "0015"},
      {"regional time 24:00 on a 24-hour clock", &f24, 'A', "24:00", 'T', 0, false, 0, false, kInvalidValue, ""},
      {"number text to number", &f12, 'A', "-12.5", 'N', 0, false, 0, false, 0, "-12.5"},
      {"flag to text", &f12, 'B', "1", 'A', 0, false, 0, false, 0, "1"},
      {"flag 1 to an inverted number", &f12, 'B', "1", 'N', 0, false, 0x400000, false, 0, "0"},
      {"flag 0 to an inverted number", &f12, 'B', "0", 'N', 0, false, 0x400000, false, 0, ""},
      {"flag to an inverted flag keeps it", &f12, 'B', "1", 'B', 0, false, 0x400000, false, 0, "1"},
      {"not a flag", &f12, 'B', "2", 'B', 0, false, 0, false, kInvalidValue, ""},
      {"date to regional text", &f24, 'D', "20240305", 'A', 0, false, 0, false, 0, "05.03.2024"},
      {"date to date", &f12, 'D', "20240305", 'D', 0, false, 0, false, 0, "20240305"},
      {"invalid date", &f12, 'D', "19000229", 'D', 0, false, 0, false, kInvalidValue, ""},
      {"date two days after its base", &f12, 'D', "19000103", 'N', 0, false, 0, false, 0, "2"},
      {"date two days before its base", &f12, 'D', "19000103", 'N', 0, true, 0, false, 0, "-2"},
      {"number to flag", &f12, 'N', "0", 'B', 0, false, 0, false, 0, "0"},
      {"number of days to a date", &f12, 'N', "2", 'D', 0, false, 0, false, 0, "19000103"},
      {"zero minutes to an empty time", &f12, 'N', "0", 'T', 0, false, 0, true, 0, ""},
      {"minus one minute after midnight", &f12, 'N', "-1", 'T', 0, false, 0, false, 0, "2359"},
      {"minutes before a base time", &f12, 'N', "30", 'T', -3600, false, 0, false, 0, "0030"},
      {"time to regional text", &f12, 'T', "1405", 'A', 0, false, 0, false, 0, "2:05 PM"},
      {"time to regional text, 24-hour with a leading zero", &f24, 'T', "0905", 'A', 0, false, 0, false, 0, "09:05"},
      {"time as minutes after a base", &f12, 'T', "0130", 'N', 3600, false, 0, false, 0, "30"},
      {"time as minutes before a base, wrapping", &f12, 'T', "0130", 'N', 3600, true, 0, false, 0, "1290"},
      {"invalid time", &f12, 'T', "2460", 'T', 0, false, 0, false, kInvalidValue, ""},
      {"copied-only type to itself", &f12, 'Y', "x\x01y", 'Y', 0, false, 0, false, 0, "x\x01y"},
      {"copied-only type elsewhere", &f12, 'Y', "x", 'A', 0, false, 0, false, kNoConversion, ""},
      {"date to time", &f12, 'D', "20240305", 'T', 0, false, 0, false, kNoConversion, ""},
      {"empty source", &f12, 'A', "", 'A', 0, false, 0, false, kSourceEmpty, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh empty target per row makes the expected result the conversion's output alone.
    char target[64] = "";
    ConversionRequest r;
    r.format = c.format;
    r.sourceType = c.from;
    r.source = c.source;
    r.sourceLength = static_cast<int32_t>(std::strlen(c.source));
    r.targetType = c.to;
    r.targetAttributes = c.attributes;
    r.target = target;
    r.targetSize = sizeof target;
    // Both sides get the same base and negate, since each conversion reads only the side for its
    // direction; bases are seconds for times and days for dates.
    r.sourceBase = r.targetBase = c.base;
    r.sourceNegate = r.targetNegate = c.negate;
    r.emptyWhenZero = c.emptyWhenZero;
    EXPECT_EQ(ConvertFieldValue(r), c.rc);
    // Failing rows expect "", since a failure appends nothing to the empty target.
    EXPECT_STREQ(target, c.result);
  }
}

TEST(Conversion, AppendsAndCutsToTheRoomLeft) {
  // 8 bytes holding "ab" leave room for 5, so "cdefghij" is cut to "cdefg" and 4010 is reported.
  char target[8] = "ab";
  ConversionRequest r;
  r.source = "cdefghij";
  r.sourceLength = 8;
  r.target = target;
  r.targetSize = sizeof target;
  EXPECT_EQ(ConvertFieldValue(r), kValueCut);
  EXPECT_STREQ(target, "abcdefg");
  // The length check returns before the target is touched, so it keeps "abcdefg".
  r.sourceLength = 0;  // a non-empty text given with no length
  EXPECT_EQ(ConvertFieldValue(r), kValueCut);
  // Room 3: "12345" is validated as "123", appended whole, and still reports 4010 because the
  // source was longer.
  char number[4] = "";
  r.source = "12345";
  r.sourceLength = 5;
  r.targetType = 'N';
  r.target = number;
  r.targetSize = sizeof number;
  EXPECT_EQ(ConvertFieldValue(r), kValueCut);
  EXPECT_STREQ(number, "123");
}

TEST(Conversion, RegionalTextsParseAndFormat) {
  const IntlFormat f12 = us12();
  IntlFormat noDesignators = us12();
  // Clearing the first byte empties both designators, so a bare time reads as morning.
  noDesignators.am[0] = noDesignators.pm[0] = '\0';
  IntlFormat pmOnlyAm = us12();
  // With only PM empty, a bare time reads as afternoon.
  pmOnlyAm.pm[0] = '\0';
  const struct {
    const char* name;
    const IntlFormat* format;
    const char* text;
    int32_t rc;
    int32_t hour, minute;
  } kTimes[] = {
      {"morning", &f12, "9:05 am", 0, 9, 5},
      {"noon", &f12, "12:00 PM", 0, 12, 0},
      {"blanks removed", &f12, " 1 : 30 PM", 0, 13, 30},
      {"no designator when both are set", &f12, "9:05", kBadTimeText, 0, 0},
      {"no designators at all", &noDesignators, "9:05", 0, 9, 5},
      {"empty afternoon designator makes a bare time afternoon", &pmOnlyAm, "9:05", 0, 21, 5},
      {"hour 13 on a 12-hour clock", &f12, "13:00 PM", kBadTimeText, 0, 0},
      {"minute 60", &f12, "1:60 AM", kBadTimeText, 0, 0},
      {"an empty hour before the separator", &f12, ":30 AM", 0, 0, 30},
      {"25 characters", &f12, "1:00 AM                  ", kBadTimeText, 0, 0},
  };
  for (const auto& t : kTimes) {
    SCOPED_TRACE(t.name);
    // Starting at -1 shows that failing parses still set both outputs, to 0.
    int32_t h = -1, m = -1;
    EXPECT_EQ(ParseIntlTime(*t.format, t.text, h, m), t.rc);
    EXPECT_EQ(h, t.hour);
    EXPECT_EQ(m, t.minute);
  }
  IntlFormat dmy = format("D-M-YY", '-', true);
  int32_t month = 0, day = 0, year = 0;
  // Two-digit years below 80 land in the 2000s, 80 and above in the 1900s.
  EXPECT_EQ(ParseIntlDate(dmy, "31-12-79", month, day, year), 0);
  EXPECT_EQ(year, 2079);
  EXPECT_EQ(ParseIntlDate(dmy, "1-1-80", month, day, year), 0);
  EXPECT_EQ(year, 1980);
  // April has 30 days; below, 1899 is under the 1900 floor and 20011 has five digits.
  EXPECT_EQ(ParseIntlDate(dmy, "31-4-2001", month, day, year), kBadDateText);
  EXPECT_EQ(ParseIntlDate(dmy, "1-1-1899", month, day, year), kBadDateText);
  EXPECT_EQ(ParseIntlDate(dmy, "1-1-20011", month, day, year), kBadDateText);
  // Single letters print unpadded and YY keeps the last two year digits.
  EXPECT_EQ(FormatIntlDate(dmy, 3, 5, 2024), "5-3-24");
  EXPECT_EQ(FormatIntlDate(format("YYYY/MM/DD", '/', true), 3, 5, 10000), "9999/03/05");
  // Hour 0 on a 12-hour clock becomes 12 AM, so the blank padding does not apply.
  EXPECT_EQ(FormatIntlTime(format("MM/DD/YYYY", '/', false, 2), 0, 7), "12:07 AM");
  // leadingZero 2 pads the one-digit hour with a blank.
  EXPECT_EQ(FormatIntlTime(format("MM/DD/YYYY", '/', true, 2), 7, 7), " 7:07");
  // 1900 is divisible by 100 but not 400, so February has 28 days; 2000 is divisible by 400.
  EXPECT_EQ(DaysInMonth(2, 1900), 28);
  EXPECT_EQ(DaysInMonth(2, 2000), 29);
}

TEST(Conversion, CharacterMapSubstitutions) {
  std::array<uint8_t, 256> upper{};
  // The table uppercases a to z and passes other bytes unchanged, so expected texts show which
  // bytes went through it.
  for (int i = 0; i < 256; ++i) upper[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  const struct {
    const char* name;
    std::string source;
    const char* from;
    const char* to;
    int32_t limit;
    int32_t rc;
    std::string result;
  } kCases[] = {
      {"one for one through the table", "ab\x1f" "c", "\x1f", "\n", 100, 0, "AB\nC"},
      {"CR LF to LF shortens by one per line end", "a\r\nb\r\nc\r\n", "\r\n", "\n", 100, 0, "A\nB\nC\n"},
      {"LF to CR LF grows", "a\nb", "\n", "\r\n", 100, 0, "A\r\nB"},
      {"a lone first character of a pair goes through the table", "a\rb", "\r\n", "\n", 100, 0, "A\rB"},
      {"cut by the limit", "abcdef", "\n", "\r\n", 4, kValueCut, "ABCD"},
      {"cut by a limit of 32,000 or more is still reported", std::string(40000, 'a'), "\n", "\r\n", 32000,
       kValueCut, std::string(32000, 'A')},
      {"a growth past the buffer's cap is reported", std::string(32000, '\n'), "\n", "\r\n", 64000, kValueCut,
       ""},
      {"three characters in all is the most", "a", "ab", "cd", 100, 4094, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cvutil::GrowBuffer out;
    // With these settings the cap row expects at most 32000 characters and a NUL in the buffer.
    ASSERT_EQ(cvutil::GrowBufferInit(out, 512, 512, 32001), 0);
    EXPECT_EQ(ApplyCharacterMap(c.source.data(), static_cast<int32_t>(c.source.size()), c.from, c.to, upper,
                                c.limit, out),
              c.rc);
    // The bad-substitution row and the cap row, whose expected text is empty, skip the text
    // comparison.
    if (c.rc != 4094 && !c.result.empty()) {
      EXPECT_EQ(std::string(static_cast<char*>(out.pointer)), c.result);
    }
    // Only the row naming the cap is checked by length: 32000 characters kept of the 64000 needed.
    if (std::string(c.name).find("cap") != std::string::npos) {
      EXPECT_EQ(std::strlen(static_cast<char*>(out.pointer)), 32000u);
    }
    cvutil::GrowBufferFree(out);
  }
}

TEST(Conversion, InterfaceFileCodesBecomeEngineCodes) {
  const struct {
    int32_t code, engine;
  } kCodes[] = {{0, 0}, {3106, 4010}, {3107, 4006}, {3109, 4007}, {3110, 4007}, {3118, 4003}, {3104, 4097}, {17, 4097}};
  // Codes 3104 and 17 are not in the map, so they are logged and come back as 4097.
  for (const auto& c : kCodes) EXPECT_EQ(MapInterfaceFileError(c.code), c.engine) << c.code;
}

TEST(Utilities, Members) {
  char date[9], time[5];
  // 45 minutes after 23:30 on the year's last day runs into the next year; 2880 minutes is two
  // days; a negative count gives an empty date.
  AddMinutesToDateTime("20011231", "2330", 45, date, time);
  EXPECT_STREQ(date, "20020101");
  EXPECT_STREQ(time, "0015");
  AddMinutesToDateTime("20011231", "2330", 2880, date, time);
  EXPECT_STREQ(date, "20020102");
  EXPECT_STREQ(time, "2330");
  AddMinutesToDateTime("20011231", "2330", -1, date, time);
  EXPECT_STREQ(date, "");
  const struct {
    const char* text;
    int32_t mode;
    const char* result;
  } kTrims[] = {{"  ab  ", 2, "  ab"}, {"  ab  ", 3, "ab"}, {"  ab  ", 1, "ab  "}, {"\tab\t", 3, "\tab\t"},
                {"    ", 3, ""},     {" a ", 7, " a "}};
  // Per these rows, mode 1 drops leading blanks, 2 trailing, 3 both, tabs are not blanks, and mode
  // 7 changes nothing.
  for (const auto& t : kTrims) {
    char buf[16];
    std::strcpy(buf, t.text);
    EXPECT_STREQ(TrimBlanks(buf, t.mode), t.result) << t.text << " mode " << t.mode;
  }
  char n[12];
  EXPECT_STREQ(IntToText(255, n, 16), "ff");
  EXPECT_STREQ(IntToText(-7, n, 10), "-7");
  // Base 8 gives the empty text, while 16 and 10 convert.
  EXPECT_STREQ(IntToText(255, n, 8), "");
  std::string drive, folder, name, ext;
  // Only the part after the last dot is the extension, so "file.tar.gz" gives "file.tar" and
  // ".gz".
  SplitPathText("C:\\dir\\file.tar.gz", &drive, &folder, &name, &ext);
  EXPECT_EQ(drive, "C:");
  EXPECT_EQ(folder, "\\dir\\");
  EXPECT_EQ(name, "file.tar");
  EXPECT_EQ(ext, ".gz");
  // A colon follows the drive and a dot precedes the extension without doubling one already given;
  // empty parts are left out.
  EXPECT_EQ(MakePathText("C", "\\dir", "file", "txt"), "C:\\dir\\file.txt");
  EXPECT_EQ(MakePathText("", "", "file", ".txt"), "file.txt");
  // A 300-character folder is cut so the whole path is 259 characters.
  EXPECT_EQ(MakePathText("C:", std::string(300, 'd').c_str(), "file", "txt").size(), 259u);
  cvutil::CountedString s;
  FormatCountedString(s, "%s=%d", "x", 4);
  EXPECT_STREQ(s.text(), "x=4");
}

TEST(Utilities, MessageTexts) {
  char out[10];
  // With no module the message is not found and a fallback text is written, cut to the 9
  // characters a 10-byte buffer holds.
  EXPECT_EQ(LoadMessageText(nullptr, 77, out, sizeof out), kMessageNotFound);
  EXPECT_STREQ(out, "Msg #77 n");
  // A missing sample module stops the test here.
  auto sample = platform::module::load("SampleRes.dll");
  ASSERT_TRUE(sample) << sample.error().text();
  char text[64];
  EXPECT_EQ(LoadMessageText(*sample, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Sample");
  // A 4-byte buffer keeps "Sam" and reports the cut.
  EXPECT_EQ(LoadMessageText(*sample, 1, text, 4), kMessageCut);
  EXPECT_STREQ(text, "Sam");
  const char* inserts[] = {"one", "two"};
  // Each \x01 takes the next insert; the third, with none left, adds nothing.
  EXPECT_EQ(FillMessageInserts("a\x01 b\x01 c\x01.", text, sizeof text, inserts), 0);
  EXPECT_STREQ(text, "aone btwo c.");
  // Two inserts need 6 characters; 5 bytes keep "onet" and report the cut.
  EXPECT_EQ(FillMessageInserts("\x01\x01", text, 5, inserts), kMessageCut);
  EXPECT_STREQ(text, "onet");
  // The current folder exists; a 260-character name and a missing file do not.
  EXPECT_TRUE(FileExistsOem("."));
  EXPECT_FALSE(FileExistsOem(std::string(260, 'a').c_str()));
  EXPECT_FALSE(FileExistsOem("no such file"));
}

// A window centred on another, on the desktop, and kept inside the desktop edge by edge; size unchanged.
TEST(Utilities, CenterWindowTable) {
  namespace ui = platform::ui;
  // The class uses the default window procedure, so the windows only need to exist and move.
  ASSERT_TRUE(ui::registerClass("CentredClass", [](ui::HWND h, uint32_t m, ui::WPARAM w, ui::LPARAM l) {
    return ui::defWindowProc(h, m, w, l);
  }));
  // A failed create records the error and returns window 0, which the later calls then receive.
  auto make = [](const ui::Rect& r) {
    auto h = ui::createWindow(ui::CreateParams{"CentredClass", "w", 0, 0, 0, r});
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return h ? *h : ui::HWND{0};
  };
  // The owner is 201 by 100, so its centre is (200, 150).
  const ui::HWND owner = make({100, 100, 301, 200});  // centre (200, 150)
  const ui::HWND corner = make({900, 700, 1000, 760});
  struct Row {
    const char* name;
    ui::HWND reference;
    ui::Rect window;  // before
    bool keep;
    ui::Rect expected;
  } rows[] = {
      {"on its owner (integer halves)", owner, {0, 0, 101, 51}, false, {150, 125, 251, 176}},
      {"on the desktop", 0, {5, 5, 205, 105}, false, {412, 334, 612, 434}},
      {"off the right and bottom edges, kept", corner, {0, 0, 300, 200}, true, {724, 568, 1024, 768}},
      {"off the right and bottom edges, not kept", corner, {0, 0, 300, 200}, false, {800, 630, 1100, 830}},
      {"larger than the desktop: left and top win", 0, {0, 0, 1200, 900}, true, {0, 0, 1200, 900}},
  };
  // The rows assume a 1024 by 768 desktop: a 200 by 100 window centred there starts at (412, 334).
  // On the owner, the 101 by 51 window's halves round down to 50 and 25, giving (150, 125). On the
  // corner window, centre (950, 730), a 300 by 200 window starts at (800, 630); kept inside, its
  // right and bottom edges move to 1024 and 768, giving (724, 568).
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ui::HWND w = make(row.window);
    CenterWindow(row.reference, w, row.keep);
    EXPECT_EQ(ui::getWindowRect(w), row.expected);
  }
  // A null window is accepted and nothing moves.
  CenterWindow(owner, 0, true);  // no window: nothing
}

// The memory log's tag of a module: nothing while heap logging is off; on, "[" and 9 characters and "]", with one
// header per new tag.
TEST(Utilities, MemoryLogTagOfTheModule) {
  // Points the program folder at the test's bin folder, where the configuration file is written
  // below.
  platform::testing::redirectProgramFolder(::testing::PlatformHomeTest::bin());
  // With heap logging off the tag stays "[Unknown]".
  SetMemoryLogTag("Exporter module");
  EXPECT_EQ(cvutil::MemoryLogTag(), "[Unknown]");
  cvutil::testing::resetMemoryLog();
  // Turns heap logging on through the configuration file in the redirected folder.
  ASSERT_TRUE(platform::fs::writeFile(::testing::PlatformHomeTest::bin() + "/cvoptcfg.cfg",
                                      "[cvwin]\r\nHeapLogging=1\r\n"));
  // This tag is cut to 9 characters, "Exporter ", which equals the next call's, so the next call
  // adds no header.
  SetMemoryLogTag("Exporter module");
  SetMemoryLogTag("Exporter ");
  EXPECT_EQ(cvutil::MemoryLogTag(), "[Exporter ]");
  auto log = platform::fs::readFile(cvutil::LogGetFilePath(), 1 << 20);
  ASSERT_TRUE(log);
  const std::string header = "****** Logging memory for [Exporter ]";
  const size_t first = log->find(header);
  ASSERT_NE(first, std::string::npos) << *log;
  // Searching again past the first hit finds nothing, so the repeated tag wrote one header.
  EXPECT_EQ(log->find(header, first + 1), std::string::npos) << "one header for one tag";
}

TEST(Utilities, TrimsNeverTakeATrailByteForWhiteSpace) {
  // Switches the text configuration to a double-byte code page for this test only.
  ASSERT_TRUE(platform::text::configure(932, 0x11).ok());
  char text[] = "a\x81 \x20\t";  // 0x81 0x20 is one double-byte character; then a blank and a tab
  // The tab and the second 0x20 are trimmed, but the 0x20 that is the trail byte of the pair
  // stays.
  EXPECT_STREQ(TrimTrailingSpaces(text), "a\x81 ");
  char lead[] = " \t x";
  // Leading blanks and tabs are both trimmed.
  EXPECT_STREQ(TrimLeadingSpaces(lead), "x");
  // Sets the text configuration back for later tests; a failed assertion above skips this line.
  ASSERT_TRUE(platform::text::configure(1252, 0x09).ok());
}

}  // namespace
}  // namespace translator
