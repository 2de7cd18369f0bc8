// File: outside/cvtif32/script_text_test.cpp
// The text form of a scripted backend: read, written back unchanged, refused with the line named, and
// served by the library as a built script is.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "outside/cvtif32/script_text.h"
#include "platform/module/module.h"

namespace outside::cvtif32 {
namespace {

// Written exactly as scriptText writes it (two-space indent, quoted words, decimal flags). That
// lets the round-trip check compare the written text directly with this text.
constexpr const char* kText =
    "layout Title Subject \"Start Date\"\n"
    "planned 8 1 512\n"
    "record\n"
    "  in \"Start Date\" 20240102\n"
    "  in Title Lunch\n"
    "  own Subject \"Lunch at\\x1fnoon\"\n"
    "  flags 514\n"
    "  recurring\n"
    "  ids U1 R1\n"
    "  changed Title\n"
    "  replacement\n"
    "    in Title \"Lunch (1)\"\n"
    "    ids U1-1\n"
    "  replacement\n"
    "    in Title \"Lunch (2)\"\n"
    "record\n"
    "  in Title \"\"\n";

TEST(CvtifScriptTextTest, ReadAndWrittenBack) {
  // The leading comment and blank line are skipped on reading and never written, so the round trip
  // is compared with kText alone.
  auto script = parseScript(std::string("# a comment\n\n") + kText);
  ASSERT_TRUE(script) << script.error().text();
  EXPECT_EQ(script->layout, (std::vector<std::string>{"Title", "Subject", "Start Date"}));
  EXPECT_EQ(script->planned, (std::vector<uint32_t>{0x8, 0x1, 0x200}));
  ASSERT_EQ(script->records.size(), 2u);
  const ScriptRecord& r = script->records[0];
  // Looking up "start date" and "TITLE" against names read as "Start Date" and "Title" shows that
  // field names match ignoring case.
  EXPECT_EQ(r.incoming.at("start date"), "20240102");
  EXPECT_EQ(r.cleansed.at("Subject"), "Lunch at\x1fnoon");
  // The flags line reads 514, which is 0x202.
  EXPECT_EQ(r.outcome, 0x202u);
  EXPECT_TRUE(r.recurring);
  EXPECT_EQ(r.uniqueId + "/" + r.recordId, "U1/R1");
  EXPECT_EQ(r.changed.count("TITLE"), 1u);
  ASSERT_EQ(r.replacements.size(), 2u);
  EXPECT_EQ(r.replacements[0].uniqueId, "U1-1");
  EXPECT_EQ(r.replacements[1].incoming.at("Title"), "Lunch (2)");
  EXPECT_EQ(script->records[1].incoming.at("Title"), "");
  // The text written from the parsed script equals the input, minus the skipped comment lines.
  EXPECT_EQ(scriptText(*script), kText);
  // Hex flags read as well.
  auto hex = parseScript("record\nflags 0x200\n");
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->records[0].outcome, 0x200u);
}

TEST(CvtifScriptTextTest, BadLinesAreNamed) {
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {"in Title x\n", "line 1: 'in' before the first 'record'"},
      {"record\nin Title\n", "line 2: expected 'in <name> <value>'"},
      {"record\nflags 0x1FFFFFFFF\n", "line 2: expected 'flags <32-bit number>'"},
      {"record\nflags -1\n", "line 2: expected 'flags <32-bit number>'"},
      {"planned\n", "line 1: expected 'planned <32-bit number>…'"},
      {"planned 1 x\n", "line 1: expected 'planned <32-bit number>…'"},
      {"record\nids\n", "line 2: expected 'ids <unique id> [<record id>]'"},
      {"record\n\nsomething\n", "line 3: unknown statement 'something'"},
      {"record\nin \"Title x\n", "line 2: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto script = parseScript(r.text);
    ASSERT_FALSE(script);
    EXPECT_NE(script.error().context.find(std::string("cvtif script: ") + r.error), std::string::npos)
        << script.error().context;
  }
}

// The parsed script is handed to the built library to begin a session, then two values are read
// back through the exported entries.
TEST(CvtifScriptTextTest, TheLibraryServesAScriptReadFromText) {
  auto script = parseScript(kText);
  ASSERT_TRUE(script);
  auto h = platform::module::load(std::string(NIMBO_BIN_DIR) + "/CVTIF32.DLL");
  ASSERT_TRUE(h) << h.error().text();
  // An address of local storage is passed as the context to every entry, from session begin to
  // session end.
  int storage = 0;
  void* ctx = &storage;
  reinterpret_cast<SessionBeginFn>(*platform::module::symbol(*h, kSessionBegin))(ctx, &*script);
  // These two entries are looked up by ordinal and cast to the signatures the test calls them
  // with.
  auto read = reinterpret_cast<int32_t (*)(void*)>(*platform::module::symbol(*h, 34));
  auto getCopy = reinterpret_cast<int32_t (*)(void*, const char*, int32_t, int32_t*, char*)>(*platform::module::symbol(*h, 14));
  EXPECT_EQ(read(ctx), 0);
  char buffer[32] = {};
  int32_t length = sizeof buffer;
  // length is in/out: it goes in as the buffer size and comes back as the number of bytes copied.
  // That is why it is reset before the second call.
  EXPECT_EQ(getCopy(ctx, "Start Date", 3, &length, buffer), 0);
  EXPECT_EQ(std::string(buffer, size_t(length)), "20240102");
  length = sizeof buffer;
  EXPECT_EQ(getCopy(ctx, "Subject", 15, &length, buffer), 0);
  // The cleansed value comes back with its 0x1f byte intact.
  EXPECT_EQ(std::string(buffer, size_t(length)), "Lunch at\x1fnoon");
  // The session is ended before the module is freed.
  reinterpret_cast<SessionEndFn>(*platform::module::symbol(*h, kSessionEnd))(ctx);
  platform::module::free(*h);
}

}  // namespace
}  // namespace outside::cvtif32
