// File: organizer/api/rtf_test.cpp
// Note text to RTF and back: documents read as text with their reports, the written document, the round trip
// and a full output buffer.
#include "organizer/api/internal/rtf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace organizer::internal {
namespace {

// Records each report as (id, code) and answers 0x80040000 | id, so a test can tell which report
// set the result.
struct Reports {
  std::vector<std::pair<int32_t, HRESULT>> seen;
  RtfReport fn() {
    return [this](int32_t, int32_t id, HRESULT code) {
      seen.emplace_back(id, code);
      return static_cast<HRESULT>(0x80040000 | id);
    };
  }
};

// The pieces in the order head, paragraph, close, tab.
const RtfPieces kPieces{
    "{\\rtf1\\ansi\\deff0\\deftab720{\\fonttbl{\\f0\\fswiss MS Sans Serif;}{\\f1\\froman\\fcharset2 Symbol;}"
    "{\\f2\\fswiss\\fprq2 MS Sans Serif;}{\\f3\\fswiss\\fprq2 System;}}\r\n{\\colortbl\\red0\\green0\\blue0;}\r\n"
    "\\deflang1033\\pard\\plain\\f2\\fs13\\cf0 ",
    "\\par ", "}", "\\tab "};

// Each row gives a document, the text expected and the reports expected in order; the result must
// be S_OK, or the answer to the last report.
TEST(Rtf, DocumentsReadAsText) {
  const struct {
    const char* rtf;
    const char* text;
    std::vector<std::pair<int32_t, HRESULT>> reports;
  } rows[] = {
      {"{\\rtf1 one\\par two}", "one\r\ntwo", {}},
      {"{\\rtf1{\\fonttbl{\\f0 Arial;}{\\f1{\\*\\x y} Sym;}}Body}", "Body", {}},
      {"{\\rtf1 a{\\*\\unknownword hidden}b}", "ab", {}},
      {"{\\rtf1 a{\\*\\{ shown}b}", "a{ shownb", {}},
      {"{\\rtf1 caf\\'e9!}", "caf\xe9!", {}},
      {"{\\rtf1 nul\\'00 dropped}", "nul dropped", {}},
      {"{\\rtf1 x\\bin3 abcy}", "xy", {}},
      {"{\\rtf1 x\\bin0 y}", "xy", {}},
      {"before{\\rtf1 inside}after", "inside", {}},
      {"{\\rtf1 open text", "open text", {{4094, 1}}},
      {"{\\rtf1 a}}b", "a", {{4094, 0}}},
      {"{\\rtf1 end\\", "end", {{4094, 0}}},
      {"{\\rtf1 cut\\'e", "cut", {{4094, 1}}},
      {"{\\rtf1 {cut\\'e", "cut", {{4094, 2}}},
      {"{\\rtf1 cut\\'", "cut", {{4094, 1}}},
      {"{\\rtf1 big\\bin99999999999999999999 gone}", "big", {{4094, 1}}},
      {"{\\rtf1 \\tab t\\ldblquote q\\rdblquote \\\\ \\{\\}}", "\tt\"q\"\\ {}", {}},
      {"{\\rtf1 a\\\nb\\\rc}", "a\r\nb\r\nc", {}},
      {"{\\rtf1 lines\\par\\par  \\par }", "lines", {}},
      {"{\\rtf1 neg\\li-720 x}", "negx", {}},
      {"{\\rtf1 {\\info{\\author me}}{\\*\\generator gen;}keep}", "keep", {}},
  };
  // A fresh Reports for each row, so reports from one row cannot show up in the next.
  for (const auto& r : rows) {
    Reports reports;
    char out[256];
    const RtfRead read = rtfToText(r.rtf, out, sizeof out, reports.fn());
    EXPECT_EQ(std::string(out), r.text) << r.rtf;
    EXPECT_EQ(read.length, std::string(r.text).size()) << r.rtf;
    EXPECT_EQ(reports.seen, r.reports) << r.rtf;
    EXPECT_EQ(read.result, r.reports.empty() ? S_OK : static_cast<HRESULT>(0x80040000 | r.reports.back().first))
        << r.rtf;
  }
}

// Braces and backslash are escaped, "\r" passes through, "\n" is kept and followed by "\par ", a
// tab becomes "\tab " and the closing paragraph comes even for empty text.
TEST(Rtf, TextWrappedIntoTheDocument) {
  EXPECT_EQ(kPieces.head.size(), 223u);
  const std::string rtf = textToRtf("a{b}\\c\r\nd\te", kPieces);
  EXPECT_EQ(rtf, kPieces.head + "a\\{b\\}\\\\c\r\n\\par d\\tab e\\par }");
  EXPECT_EQ(textToRtf("", kPieces), kPieces.head + "\\par }");
}

// Each "\n" comes back as "\r\n"; a "\r\n" already there stays one break, because the raw CR and
// LF are skipped and the following "\par" adds the break. Trailing breaks and blanks are trimmed.
TEST(Rtf, PlainTextComesBackWithLineBreaksAsCrLf) {
  const struct {
    const char* text;
    const char* back;
  } rows[] = {
      {"one line", "one line"},
      {"two\nlines\n", "two\r\nlines"},
      {"braces {x} and \\ back\tslash", "braces {x} and \\ back\tslash"},
      {"crlf\r\nkept  ", "crlf\r\nkept"},
  };
  for (const auto& r : rows) {
    Reports reports;
    const std::string rtf = textToRtf(r.text, kPieces);
    char out[128];
    rtfToText(rtf, out, sizeof out, reports.fn());
    EXPECT_EQ(std::string(out), r.back) << r.text;
    EXPECT_TRUE(reports.seen.empty()) << r.text;
  }
}

// With 8 bytes, "abcdef" and its NUL fit; the break needs three bytes with two left, so there is
// one report and even "ghijkl" is dropped.
TEST(Rtf, FullBufferReportedOnceAndTextKept) {
  Reports reports;
  char out[8];
  const RtfRead read = rtfToText("{\\rtf1 abcdef\\par ghijkl}", out, sizeof out, reports.fn());
  EXPECT_EQ(std::string(out), "abcdef");
  EXPECT_EQ(read.length, 6u);
  ASSERT_EQ(reports.seen.size(), 1u);
  EXPECT_EQ(reports.seen[0].first, 4010);
  EXPECT_EQ(read.result, static_cast<HRESULT>(0x80040000 | 4010));

  // With no buffer the first character put, "x", already fails, and that is reported once.
  Reports none;
  EXPECT_EQ(rtfToText("{x}", nullptr, 0, none.fn()).length, 0u);
  EXPECT_EQ(none.seen.size(), 1u);
}

}  // namespace
}  // namespace organizer::internal
