// The session's services against the CVTIF32 stand-in and an interface file: field put, field problems,
// value buffers, phone parts, the filter API and the per-record filter evaluation.
#include "translator/runtime/test_log.h"
#include "translator/runtime/session_services.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvutil/session_log.h"
#include "outside/cvtif32/api.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "testing/home.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/filter.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/table_file.h"
#include "translator/runtime/test_fields.h"

namespace translator {
namespace {

using test_log::Log;
using test_log::Count;

// Builds one field description with a name and display name; partner, part and separator stay at
// the description's defaults unless the test sets them.
FieldDescription Entry(const char* name, const char* display, int32_t standardId = 0, uint32_t flags = 0x8) {
  FieldDescription d;
  std::strcpy(d.name, name);
  std::strcpy(d.displayName, display);
  d.standardId = standardId;
  d.flags = flags;
  return d;
}

// Side A: the translator's fields (export, kind 10, own side A); side B: the engine's names in the record.
class SessionTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    // Side A rows 0 to 7; "Title" carries the flag that makes FieldPut split off a sub type, and
    // "Unlinked" gets no partner below.
    a_ = {Entry("City", "Town"), Entry("Secret", "Private", 17360), Entry("Prio", "Priority", 17380),
          Entry("Notes", "Notes"), Entry("Gone", "Gone Field", 28200), Entry("Other", "Other Field"),
          Entry("Title", "Title", 0, 0x8 | 0x02000000), Entry("Unlinked", "Unlinked")};
    b_ = {Entry("EngCity", "EngCity"), Entry("EngSecret", "EngSecret"), Entry("EngPrio", "EngPrio"),
          Entry("EngNotes", "EngNotes"), Entry("EngGone", "EngGone"), Entry("EngOther", "EngOther"),
          Entry("EngTitle", "EngTitle")};
    // Rows 0 to 6 of each side are partners of the same index on the other side.
    for (int16_t i = 0; i < 7; ++i) {
      a_[size_t(i)].partner = i;
      b_[size_t(i)].partner = i;
    }
    // "Place" is split into three parts joined by ',', each from a field of its own in the record.
    const char* parts[] = {"Place City", "Place State", "Place Zip"};
    const char* engine[] = {"EngPlaceCity", "EngState", "EngZip"};
    // The three "Place" parts become side A rows 8 to 10, each paired with a new side B row 7 to 9
    // and back.
    for (int16_t i = 0; i < 3; ++i) {
      FieldDescription part = Entry("Place", parts[i]);
      // Parts are numbered from 1; ',' follows the first two parts and the last has no separator.
      part.part = static_cast<int16_t>(i + 1);
      part.separator = i < 2 ? ',' : 0;
      part.partner = static_cast<int16_t>(b_.size());
      b_.push_back(Entry(engine[i], engine[i]));
      b_.back().partner = static_cast<int16_t>(a_.size());
      a_.push_back(part);
    }
    test_fields::Describe(block_, a_, b_);
    // Version 30 is at least 21, so the sub-type split is on; session kind 10 sends FieldPut to
    // the record store rather than an image.
    env_.contextVersion = 30;
    env_.sessionKind = 10;
    env_.engineDescriptions = &block_;
    ASSERT_EQ(LoadDescriptions(env_), 0);
    // Identity character maps, so only line ends change the text a put stores.
    for (int i = 0; i < 256; ++i) env_.charForward[size_t(i)] = env_.charReverse[size_t(i)] = static_cast<uint8_t>(i);
    std::strcpy(env_.lineTerminator, "\r\n");
    std::strcpy(env_.sessionFolder, home().c_str());
    // The record-store module is loaded from the build's binary folder; every CVTIF call in the
    // tests goes through it.
    auto h = platform::module::load(std::string(NIMBO_BIN_DIR) + "/CVTIF32.DLL");
    ASSERT_TRUE(h) << h.error().text();
    env_.recordStoreModule = *h;
    auto begin = platform::module::symbol(*h, outside::cvtif32::kSessionBegin);
    // Begins the module's session with script_ as its backend, which records what is put and
    // supplies what is read.
    reinterpret_cast<outside::cvtif32::SessionBeginFn>(*begin)(&env_, &script_);
  }
  void TearDown() override {
    // The session's backend (script_) is this fixture's: the record store lets go of it before the fixture ends.
    if (auto end = platform::module::symbol(static_cast<platform::module::Handle>(env_.recordStoreModule),
                                            outside::cvtif32::kSessionEnd)) {
      // Ends the module's session before the module is freed, so it drops script_ while the
      // fixture still holds it.
      reinterpret_cast<outside::cvtif32::SessionEndFn> (*end)(&env_);
    }
    platform::module::free(static_cast<platform::module::Handle>(env_.recordStoreModule));
  }

  std::vector<FieldDescription> a_, b_;
  EngineDescriptionBlock block_;
  TranslatorEnv env_;
  outside::cvtif32::Script script_;
};

// A 32,001-byte value is stored cut with one 4010 log line, "\r\n" becomes '\x1f', "Title" loses
// its sub type to "_subType", and an unknown field gives 4007.
TEST_F(SessionTest, FieldPutIntoTheRecordStore) {
  const std::string big(32001, 'n');
  EXPECT_EQ(FieldPut(env_, "Notes", big.data(), static_cast<int32_t>(big.size())), 0);
  EXPECT_EQ(FieldPut(env_, "City", "Line 1\r\nLine 2", 14), 0);
  EXPECT_EQ(FieldPut(env_, "Title", "Lunch {3}", 9), 0);
  EXPECT_EQ(FieldPut(env_, "Nowhere", "x", 1), 4007);
  // The puts only reach script_ once the record is written.
  ASSERT_EQ(CVTIFPutRecord(&env_), 0);
  ASSERT_EQ(script_.records.size(), 1u);
  auto& own = script_.records[0].cleansed;
  EXPECT_EQ(own["Notes"].size(), 32000u);
  EXPECT_EQ(own["City"], "Line 1\x1fLine 2");
  EXPECT_EQ(own["Title"], "Lunch");
  EXPECT_EQ(own["_subType"], "3");
  EXPECT_EQ(Count(Log(), "Error Notes.32001.4010 at "), 1u) << Log();
}

TEST_F(SessionTest, FieldPutIntoAnImageGrowsTo36864AtMost) {
  InterfaceFile file;
  int32_t count = 1;
  ASSERT_EQ(file.Open(0, home() + "/out.cvi", 2, count), 0);
  // The record set's delimiter and terminator are what ImageLength checks.
  RecordSet* set = file.AddRecordSet("Set", 2, kExportDelimiter, kExportTerminator);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(file.DefineField(set, "City", 0, kIfText), 0);
  ASSERT_EQ(file.DefineField(set, "Notes", 0, kIfText), 0);
  // Session kind 0 sends FieldPut into the interface-file image.
  env_.sessionKind = 0;
  env_.fieldListFromSideA = 1;
  env_.interfaceFile = &file;
  env_.interfaceRecordSet = set;
  // An image of 512 bytes holding the empty record: two delimiters and the terminator, hence the
  // length of 3.
  env_.interfaceImage.assign(512, 0);
  ASSERT_EQ(file.EmptyRecordImage(set, env_.interfaceImage), 0);
  env_.interfaceImageLength = 3;
  const std::string note(30000, 'n');
  // 30,000 bytes need four steps of 8,192 on top of 512, giving 33,280.
  EXPECT_EQ(FieldPut(env_, "Notes", note.data(), static_cast<int32_t>(note.size())), 0);
  EXPECT_EQ(env_.interfaceImage.size(), 512u + 4 * 8192u);
  // 30,000 value bytes, two delimiters, one terminator.
  EXPECT_EQ(env_.interfaceImageLength, 30003u);
  // The last step grows the image to the limit itself: a record of 36,003 bytes fits.
  const std::string city(6000, 'c');
  // 36,003 bytes need more than 33,280, and the next step stops at the cap.
  EXPECT_EQ(FieldPut(env_, "City", city.data(), static_cast<int32_t>(city.size())), 0);
  EXPECT_EQ(env_.interfaceImage.size(), 36864u);
  EXPECT_EQ(env_.interfaceImageLength, 36003u);
  const std::string longer(7000, 'c');
  // 37,003 bytes would pass 36,864 at the cap, so the put fails with 4078.
  EXPECT_EQ(FieldPut(env_, "City", longer.data(), static_cast<int32_t>(longer.size())), kImageTooLarge);
  EXPECT_EQ(env_.interfaceImage.size(), 36864u);  // the size and the value held kept
  EXPECT_EQ(env_.interfaceImageLength, 36003u);
  file.Close();
}

TEST_F(SessionTest, FieldProblemsAreNotedUpToTen) {
  // writeSummary is still off.
  EXPECT_FALSE(NoteFieldError(env_, "City", 4010));  // the summary is not kept
  env_.writeSummary = 1;
  EXPECT_FALSE(NoteFieldError(env_, "", 4010));
  EXPECT_FALSE(NoteFieldError(env_, "City", 0));
  EXPECT_TRUE(NoteFieldError(env_, "City", 4010));
  EXPECT_TRUE(NoteFieldError(env_, "City", 4010));   // counted, not stored again
  // A different case and a different code make a second entry.
  EXPECT_TRUE(NoteFieldError(env_, "city", 4029));
  EXPECT_TRUE(NoteFieldError(env_, "City", 4094));   // of neither class
  // City/4010, city/4029 and City/4094.
  EXPECT_EQ(env_.notedProblemCount, 3);
  EXPECT_EQ(env_.problemsNoted, 4);
  EXPECT_EQ(env_.truncationCount, 2);
  EXPECT_EQ(env_.conversionFailureCount, 1);
  // Seven of these fill the ten entries; the last two are refused.
  for (int i = 0; i < 9; ++i) NoteFieldError(env_, ("F" + std::to_string(i)).c_str(), 4010);
  EXPECT_EQ(env_.notedProblemCount, 10);
  const int32_t truncations = env_.truncationCount;
  // Refused once full: no entry and no counter change.
  EXPECT_FALSE(NoteFieldError(env_, "Late", 4010));
  EXPECT_EQ(env_.truncationCount, truncations);
  // Entries stay in the order they were noted.
  EXPECT_STREQ(env_.notedProblems[1].fieldName, "city");
}

// 36,000 + 2,000 passes the cap, so the buffer stops at 36,864 and 4010 reports the shortfall; 100
// + 400 fits.
TEST(ValueBufferTest, GrowsToTheCap) {
  std::vector<char> b(36000);
  EXPECT_EQ(GrowValueBuffer(b, 2000), 4010);
  EXPECT_EQ(b.size(), 36864u);
  std::vector<char> c(100);
  EXPECT_EQ(GrowValueBuffer(c, 400), 0);
  EXPECT_EQ(c.size(), 500u);
}

// Each row is formatted and parsed back, and every part must come back as it went in.
TEST(PhonePartsTest, BothWays) {
  struct Row {
    PhoneParts parts;
    std::string text;
  } rows[] = {
      {{"Home", "2", "1", "617", "555-1234", "12", "~"}, "<Home> {2} [1] (617) 555-1234 x12~"},
      {{"", "", "", "", "555-1234", "", ""}, "555-1234"},
      {{"", "", "49", "", "12345", "", ""}, "[49] 12345"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(FormatPhoneParts(r.parts), r.text);
    PhoneParts back = ParsePhoneParts(r.text);
    EXPECT_EQ(back.angle, r.parts.angle);
    EXPECT_EQ(back.brace, r.parts.brace);
    EXPECT_EQ(back.country, r.parts.country);
    EXPECT_EQ(back.area, r.parts.area);
    EXPECT_EQ(back.number, r.parts.number);
    EXPECT_EQ(back.extension, r.parts.extension);
    EXPECT_EQ(back.suffix, r.parts.suffix);
  }
  // 120 digits plus " x1" is cut to 100 characters.
  EXPECT_EQ(FormatPhoneParts({"", "", "", "", std::string(120, '5'), "1", ""}).size(), 100u);
  // Spaces around the whole and after a taken part are trimmed.
  EXPECT_EQ(ParsePhoneParts("  (617)   555  ").area, "617");
  EXPECT_EQ(ParsePhoneParts("").number, "");
}

// One condition token: a leading 0x05 byte, the three given bytes, the condition text, and ';'.
std::string FilterCond(int left, int op, int right, const std::string& text) {
  return std::string{'\x05', char(left), char(op), char(right)} + text + ";";
}
// Four-digit zero-padded length, then the text: "abc" becomes "0003abc".
std::string CountedText(const std::string& text) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04zu", text.size());
  return buf + text;
}

class FilterApiTest : public SessionTest {
 protected:
  // Writes a fresh tables.itb whose filter 1 holds the given tokens and description, then points
  // the session's filter at it.
  void Store(const std::string& tokens, const std::string& description) {
    std::string record = "\x99\xAA\x0B\xF0\x03\x04";
    // Fixed bytes, 64 spaces and a fixed text come first; the description and tokens are each
    // counted and the record ends in a zero byte.
    record += std::string(64, ' ') + "0a0bffff01" + CountedText(description) + CountedText(tokens) + '\0';
    ASSERT_EQ(WriteNewTableFile(home() + "/tables.itb", NewTableContents{}), 0);
    TableFile t;
    ASSERT_EQ(t.OpenTableFile(home() + "/tables.itb", 1), 0);
    ASSERT_EQ(t.WriteFilterRecord(1, std::vector<uint8_t>(record.begin(), record.end())), 0);
    ASSERT_EQ(t.CloseTableFile(), 0);
    env_.userFilterId = 1;
    env_.userFilter = &filter_;
  }
  // Feeds one record with the engine's values through the record store and judges it: 1 when it
  // passes, 0 when filtered out, minus the code when evaluation failed.
  int Judge(const std::map<std::string, std::string>& engineValues) {
    script_.records.clear();
    auto& r = script_.record();
    for (const auto& [k, v] : engineValues) r.in(k, v);
    // The store is read from above its top, so the record just made is the one read.
    CVTIFSetPositionAboveTopRecord(&env_);
    EXPECT_EQ(CVTIFReadRecord(&env_), 0);
    const int32_t rc = EvaluateRecordFilter(env_);
    if (rc != 0) return -rc;
    return env_.filterOutcome ? 0 : 1;
  }
  CompiledFilter filter_;
};

TEST_F(FilterApiTest, DisplayNamesBecomeFieldNames) {
  // Three conditions joined by AND, each naming fields by their display names; the quoted "[Town]"
  // is text, not a field.
  Store(FilterCond(13, 17, 13, "[Town] EQ 'x [Town] y'") +
            "\x04"
            "AND;" +
            FilterCond(13, 17, 13, "[Priority] EQ 10") +
            "\x04"
            "AND;" +
            FilterCond(13, 17, 13, "[Private] EQ 0"),
        "");
  env_.ownSystemId = 108;
  ASSERT_EQ(FilterInitialize(env_), 0);
  EXPECT_EQ(env_.filterLoaded, 1);
  // Using the field with standard id 17360 sets this bit in the session's settings.
  EXPECT_EQ(env_.settingsFlags2 & 0x4, 0x4u);  // the confidential flag is tested
  std::string postfix;
  for (const auto& n : filter_.postfix) postfix += (postfix.empty() ? "" : " ") + n->text;
  // Display names became field names in the postfix form, and the quoted text kept its "[Town]".
  EXPECT_EQ(postfix, "[City] x [Town] y EQ [Prio] 0 EQ AND [Secret] 0 EQ AND");
  char text[200];
  const int32_t length = FilterAsString(env_, text, sizeof text);
  EXPECT_EQ(length, static_cast<int32_t>(std::strlen(text)));
  EXPECT_STREQ(text, "( [City] EQ 'x [Town] y' AND [Prio] EQ 0 AND [Secret] EQ 0 )");
  // Ten bytes cannot hold the text, so 0 comes back with one 4094 log line.
  EXPECT_EQ(FilterAsString(env_, text, 10), 0);
  EXPECT_EQ(Count(Log(), ".4094 at core\\sync_libs\\cvtr\\filtapi"), 1u);
  EXPECT_EQ(FilterClose(env_), 0);
  EXPECT_EQ(env_.filterLoaded, 0);
}

TEST_F(FilterApiTest, NoFilterGivesAnEmptyTextAndNoLogLine) {
  // -1 means the session has no filter.
  env_.userFilterId = -1;
  char text[8] = "x";
  EXPECT_EQ(FilterAsString(env_, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(EvaluateRecordFilter(env_), 0);
  EXPECT_EQ(Log().find("Error"), std::string::npos);
  Store(FilterCond(13, 17, 13, "[Nowhere] EQ 1"), "");
  // An unknown display name refuses the whole filter; nothing is loaded.
  EXPECT_EQ(FilterInitialize(env_), 4094);  // a display name the session does not know
  EXPECT_EQ(env_.filterLoaded, 0);
}

TEST_F(FilterApiTest, RecordsAreJudgedOnTheirValues) {
  // Three conditions joined by OR; "[Gone Field]" names the field with standard id 28200, which
  // the records below may lack.
  Store(FilterCond(13, 17, 13, "[Town] EQ boston") + "\x03OR;" + FilterCond(13, 20, 13, "[Notes] CONTAINS NEEDLE") +
            "\x03OR;" + FilterCond(13, 17, 13, "[Gone Field] EQ x"),
        "");
  ASSERT_EQ(FilterInitialize(env_), 0);
  // "Boston" passes "EQ boston", so the comparison ignores case.
  EXPECT_EQ(Judge({{"EngCity", "Boston"}}), 1);
  // No condition holds, so the record is filtered out.
  EXPECT_EQ(Judge({{"EngCity", "Paris"}, {"EngGone", "y"}}), 0);
  EXPECT_EQ(Judge({{"EngCity", "Paris"}}), 1);  // field 28200 missing: its operand is skipped, so TRUE
  // A 40,000-byte value is judged on its first 32,000 bytes, with one log line.
  std::string longNote(40000, 'a');
  // "needle" starts at 31,000, inside the first 32,000 bytes, so CONTAINS finds it.
  longNote.replace(31000, 6, "needle");
  EXPECT_EQ(Judge({{"EngCity", "Paris"}, {"EngGone", "y"}, {"EngNotes", longNote}}), 1);
  longNote.replace(31000, 6, "aaaaaa");
  // At 35,000 it is past the cut, so the record is filtered out.
  longNote.replace(35000, 6, "needle");
  EXPECT_EQ(Judge({{"EngCity", "Paris"}, {"EngGone", "y"}, {"EngNotes", longNote}}), 0);
  // One log line for each of the two long values judged.
  EXPECT_EQ(Count(Log(), "Field [Notes] truncated in CVFldGetForFilters - continue as if OK"), 2u);
  // With filterState2 at 2 every record passes.
  env_.filterState2 = 2;
  EXPECT_EQ(Judge({{"EngCity", "Paris"}, {"EngGone", "y"}}), 1);  // evaluation off
}

// A filter written wrongly fails the session's filter set-up with a log line saying where; no record is judged by
// what was left of it.
TEST_F(FilterApiTest, AFilterThatDoesNotCompileIsRefusedWithItsPosition) {
  // The second token has kind 9, which is no token, so the filter does not compile.
  Store(
      FilterCond(13, 17, 13, "[Town] EQ boston") + "\x09zz;" + "\x03OR;" + FilterCond(13, 17, 13, "[Notes] CONTAINS x"),
      "");
  // 4172 is refused at set-up, and no filter stays loaded.
  EXPECT_EQ(FilterInitialize(env_), 4172);
  EXPECT_EQ(env_.filterLoaded, 0);
  EXPECT_EQ(Count(Log(), "filter 1 does not compile: token 3 at byte 24: kind 9 is no token"), 1u) << Log();
}

// A condition on a part of a split field compares that part's own piece of the joined value.
TEST_F(FilterApiTest, APartOfASplitFieldIsComparedOnItsOwnPiece) {
  // One record with all three place parts and one without the state.
  const std::map<std::string, std::string> boston = {{"EngPlaceCity", "Boston"}, {"EngState", "MA"}, {"EngZip", "02101"}};
  const std::map<std::string, std::string> noState = {{"EngPlaceCity", "Boston"}, {"EngZip", "02101"}};
  struct Row {
    const char* condition;
    const std::map<std::string, std::string>* record;
    int passes;
  } rows[] = {
      {"[Place City] EQ Boston", &boston, 1},
      {"[Place State] EQ MA", &boston, 1},
      {"[Place Zip] EQ 02101", &boston, 1},
      {"[Place State] EQ Boston", &boston, 0},
      {"[Place Zip] EQ 02101", &noState, 1},  // an empty part keeps the later ones in place
      {"[Place State] EQ 02101", &noState, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.condition);
    // Reset so each row compiles its own filter from scratch.
    filter_.Reset();
    Store(FilterCond(13, 17, 13, r.condition), "");
    ASSERT_EQ(FilterInitialize(env_), 0);
    EXPECT_EQ(Judge(*r.record), r.passes);
  }
}

TEST_F(FilterApiTest, EachEvaluationWritesTheFilterToTheSummary) {
  Store(FilterCond(13, 17, 13, "[Town] EQ boston"), "");
  ASSERT_EQ(FilterInitialize(env_), 0);
  // No summary file set yet, so the evaluation writes no line.
  EXPECT_EQ(Judge({{"EngCity", "Boston"}}), 1);  // no summary file: nothing to write
  auto summary =
      platform::fs::File::open("summary.txt", platform::fs::Access::Write, platform::fs::Disposition::CreateAlways);
  ASSERT_TRUE(summary) << summary.error().text();
  env_.summaryFile = &*summary;
  EXPECT_EQ(Judge({{"EngCity", "Boston"}}), 1);
  EXPECT_EQ(Judge({{"EngCity", "Paris"}}), 0);
  env_.filterState2 = 2;
  EXPECT_EQ(Judge({{"EngCity", "Paris"}}), 1);  // evaluation off: no line
  summary->close();
  const std::string line = "Filter EVALUATE: ( [City] EQ boston )\r\n";
  // Only the two evaluations with a summary file and evaluation on wrote a line.
  EXPECT_EQ(platform::fs::readFile("summary.txt", 1 << 16).valueOr(""), line + line);
  // A line the file cannot take (a full disk, no user interface to ask) fails the evaluation, which leaves the
  // record in.
  auto full = platform::fs::File::open("/dev/full", platform::fs::Access::Write, platform::fs::Disposition::OpenExisting);
  ASSERT_TRUE(full) << full.error().text();
  env_.summaryFile = &*full;
  env_.settingsFlags |= 0x2000;
  env_.filterState2 = 0;
  // The failed summary write fails the evaluation with 4094 and leaves filterOutcome at 0, keeping
  // the record.
  EXPECT_EQ(Judge({{"EngCity", "Paris"}}), -4094);
  EXPECT_EQ(env_.filterOutcome, 0);
  EXPECT_NE(Log().find("the summary file did not take the filter's line"), std::string::npos);
  // The pointer is cleared before the file objects go out of scope.
  env_.summaryFile = nullptr;
}

}  // namespace
}  // namespace translator
