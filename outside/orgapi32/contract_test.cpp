// File: outside/orgapi32/contract_test.cpp
// orgapi32.dll against its ordinal table, with calls, blocks and section entries written by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "outside/common/control.h"
#include "outside/orgapi32/api.h"
#include "outside/orgapi32/ctl.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "testing/home.h"

namespace outside::orgapi32 {
namespace {

namespace mod = platform::module;

// Test fixture. Each test gets a freshly loaded library, a new data file in the per-test home, and
// the control store named "orgapi32". The store's settings, fault rules and journal let a test
// steer the library and see what it did. Records are seeded through file_, the test's own
// connection to the same file, and then read back through the library's ordinals.
class OrgApiTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    // The library is loaded from the folder that NIMBO_ORGAPI32_DIR names. A fatal ASSERT here
    // ends SetUp, and gtest then skips the test body.
    auto h = mod::load(std::string(NIMBO_ORGAPI32_DIR) + "/orgapi32.dll");
    ASSERT_TRUE(h) << h.error().text();
    lib_ = *h;
    // The data file lives in home(), so every test starts from an empty file that no other test
    // has touched.
    path_ = home() + "/diary.or5";
    auto f = OrgFile::create(path_);
    ASSERT_TRUE(f) << f.error().text();
    // file_ is an optional so that a test can reset it, which closes the test-side connection
    // before the file is inspected or reopened.
    file_.emplace(std::move(*f));
    // The control store is opened on the same home the library runs in, so settings and fault
    // rules added here reach the library's calls.
    auto c = Control::open(platform::Home::current(), "orgapi32");
    ASSERT_TRUE(c);
    control_.emplace(std::move(*c));
  }
  // Only the library is freed here; sessions, files and record handles a test leaves open end with
  // it.
  void TearDown() override { mod::free(lib_); }

  template <typename F>
  F fn(uint16_t ordinal) {
    auto p = mod::symbol(lib_, ordinal);
    EXPECT_TRUE(p) << "ordinal " << ordinal;
    return p ? reinterpret_cast<F>(*p) : nullptr;
  }
  int32_t session() {
    // The error starts at -1, so EXPECT_EQ(error, 0) proves that ordinal 101 wrote it and did not
    // just leave it alone.
    int32_t error = -1;
    const int32_t s = fn<OrgApiInitFn>(101)(0, nullptr, 0, 0, path_.c_str(), "", "", 0, &error);
    EXPECT_NE(s, 0);
    EXPECT_EQ(error, 0);
    return s;
  }
  // Each call opens a new session through session() and then the file in it, so the handles from
  // two calls never share a session. The result is 0 on failure, with the reason in lastError().
  // The default mode 5 and mode 3 are accepted, while mode 4 is refused with kErrBadArgument.
  int32_t openFile(const char* password = "", int32_t mode = 5) {
    return fn<OrgApiFileOpenFn>(200)(session(), 0, path_.c_str(), password, mode, 3);
  }
  int32_t lastError() { return fn<OrgLastErrorFn>(821)(); }
  // The key as the 8 bytes that field 0 reads back as and that ordinal 410 searches by.
  static std::string key8(const Key& k) { return keyValue(k); }

  mod::Handle lib_ = nullptr;
  std::string path_;
  std::optional<OrgFile> file_;
  std::optional<Control> control_;
};

// Every ordinal the callers rely on is in the table; names are not exported.
TEST_F(OrgApiTest, AnswersEveryOrdinalAndNoName) {
  // Each ordinal must resolve; a missing one fails with its number in the message.
  for (uint16_t o : {101, 102, 200, 203, 204, 205, 206, 300, 301, 303, 400, 402, 403, 404, 405, 406, 407, 408, 409,
                     410, 500, 501, 502, 503, 504, 505, 506, 520, 700, 702, 706, 813, 821})
    EXPECT_TRUE(mod::symbol(lib_, o)) << o;
  // 999 lies outside the table, so the lookup must fail.
  EXPECT_FALSE(mod::symbol(lib_, uint16_t{999}));
  // The lookup by export name must fail, because the table answers ordinals only.
  EXPECT_FALSE(mod::symbol(lib_, "OrgAPIInit"));
}

// The section list: 264-byte entries, name at byte 128, code at byte 256; 1 while the array is too small.
TEST_F(OrgApiTest, ListsSectionsInEntriesOf264Bytes) {
  // "Work" is a second section of the Calendar kind. It becomes the eighth entry, after the
  // standard sections, and carries the kind's code 256.
  ASSERT_TRUE(file_->addSection("Work", "Calendar"));
  const int32_t f = openFile();
  ASSERT_NE(f, 0);
  auto list = fn<OrgSectionListFn>(706);
  // The 0xEE fill marks untouched bytes, so the test can tell what the library wrote from what it
  // left alone.
  std::vector<unsigned char> entries(3 * 264, 0xEE);
  int32_t count = 3;
  // With room for 3 entries the call returns 1, sets count to the 8 entries needed, and must write
  // nothing.
  EXPECT_EQ(list(f, entries.data(), &count), 1);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(entries[0], 0xEE) << "nothing written into a too small array";
  entries.assign(20 * 264, 0xEE);
  count = 20;
  // With room for 20 entries the call returns 0 and shrinks count to the 8 entries it actually
  // wrote.
  ASSERT_EQ(list(f, entries.data(), &count), 0);
  ASSERT_EQ(count, 8);
  const std::pair<const char*, uint32_t> want[] = {{"Calendar", 256}, {"To Do", 768},   {"Address", 1024},
                                                   {"Notepad", 1296},  {"Planner", 512}, {"Anniversary", 1536},
                                                   {"Calls", 1792},    {"Work", 256}};
  for (int i = 0; i < 8; ++i) {
    const unsigned char* e = entries.data() + i * 264;
    EXPECT_STREQ(reinterpret_cast<const char*>(e + 128), want[i].first);
    // The code is read as a little-endian 32-bit value from bytes 256 to 259; for example, the
    // bytes 00 03 00 00 give 768. Byte 259 is widened to uint32_t before its 24-bit shift, so a
    // high byte cannot land in the sign bit of int.
    const uint32_t code = e[256] | e[257] << 8 | e[258] << 16 | static_cast<uint32_t>(e[259]) << 24;
    EXPECT_EQ(code, want[i].second) << want[i].first;
    // Bytes 0 and 263 sample the parts of an entry outside the name and the code, and both must be
    // zero.
    EXPECT_EQ(e[0], 0) << "unused bytes are 0";
    EXPECT_EQ(e[263], 0);
  }
  // The first byte after the eighth entry still holds 0xEE, so the library wrote no more than
  // count entries.
  EXPECT_EQ(entries[8 * 264], 0xEE) << "nothing past the listed entries";
}

// Filled by collect, in the order the enumeration reports the fields.
struct Collected {
  std::vector<std::pair<std::string, uint32_t>> fields;
};
// The callback given to ordinal 405. It appends one (label, id) pair per call, receives the
// Collected object through ctx, and answers 1 every time.
int32_t collect(const char* label, uint32_t id, void* ctx) {
  static_cast<Collected*>(ctx)->fields.emplace_back(label, id);
  return 1;
}

// The field table of a section: count, labels and ids in id order (To Do dense from 0), types.
TEST_F(OrgApiTest, DescribesFieldsInIdOrder) {
  const int32_t f = openFile();
  const int32_t todo = fn<OrgSectionOpenFn>(300)(f, "To Do");
  ASSERT_NE(todo, 0);
  Collected c;
  // A nonzero return means the enumeration succeeded. The number of callbacks must then equal the
  // count from ordinal 406.
  ASSERT_NE(fn<OrgFieldEnumFn>(405)(todo, &collect, &c), 0);
  ASSERT_EQ(static_cast<int32_t>(c.fields.size()), fn<OrgFieldCountFn>(406)(todo));
  // The To Do ids are dense from 0 in callback order, so position i must carry id i.
  for (size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(c.fields[i].second, i) << "position " << i;
  EXPECT_EQ(c.fields[0].first, "UniqID");
  EXPECT_EQ(c.fields[6].first, "StartDateTime");
  EXPECT_EQ(c.fields[7].first, "EndDateTime");
  EXPECT_EQ(c.fields[16].first, "Completed On");
  auto type = fn<OrgFieldTypeFn>(407);
  EXPECT_EQ(type(todo, 0), kTypeKey);
  EXPECT_EQ(type(todo, 1), kTypeList);
  EXPECT_EQ(type(todo, 6), kTypeDateTime);
  EXPECT_EQ(type(todo, 15), kTypeU32);
  // An id the section lacks gives type 0.
  EXPECT_EQ(type(todo, 999), 0u);
  const int32_t cal = fn<OrgSectionOpenFn>(300)(f, "Calendar");
  Collected k;
  fn<OrgFieldEnumFn>(405)(cal, &collect, &k);
  bool hasLabel = false;
  // The field matches only if both the label and the id 14 agree.
  for (auto& [label, id] : k.fields) hasLabel = hasLabel || (label == "OrgDontDoubleBo" && id == 14);
  EXPECT_TRUE(hasLabel) << "labels as the connector's table has them";
  EXPECT_NE(fn<OrgSectionOpenFn>(300)(f, kReminderSection), 0) << "the alarm section opens by name";
  // An unknown section name gives handle 0 and sets the last error to kErrNotFound.
  EXPECT_EQ(fn<OrgSectionOpenFn>(300)(f, "Nowhere"), 0);
  EXPECT_EQ(lastError(), kErrNotFound);
}

// Reading, iterating, finding, writing and deleting records.
TEST_F(OrgApiTest, WalksReadsWritesAndDeletesRecords) {
  // Record a fills fields 6, 8 and 1 (date-time, text and list), while record b has only field 8.
  // The walk returns a first.
  auto a = file_->add("Calendar", {{6, dateTimeValue(2026, 12, 12, 9, 30)}, {8, textValue("Dentist")},
                                   {1, listValue({"a", "b"})}});
  auto b = file_->add("Calendar", {{8, textValue("Lunch")}});
  ASSERT_TRUE(a && b);
  const int32_t f = openFile();
  const int32_t cal = fn<OrgSectionOpenFn>(300)(f, "Calendar");
  EXPECT_EQ(fn<OrgSectionCountFn>(301)(cal), 2);
  auto next = fn<OrgRecordNextFn>(400);
  auto read = fn<OrgFieldReadFn>(404);
  // -1 starts the walk at the first record, and -2 steps to the next one.
  const int32_t r1 = next(cal, -1);
  ASSERT_NE(r1, 0);
  EXPECT_NE(fn<OrgRecordIdFn>(409)(r1), 0u);
  // Field 0 reads as the record's 8-byte key, the same one the test-side connection assigned to a.
  const auto* key = static_cast<const unsigned char*>(read(r1, 0));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), 8), key8(*a));
  // A date-time field reads as a pointer to an OrgDateTime.
  const auto* dt = static_cast<const OrgDateTime*>(read(r1, 6));
  ASSERT_NE(dt, nullptr);
  EXPECT_EQ(dt->wYear, 2026);
  EXPECT_EQ(dt->bMonth, 12);
  EXPECT_EQ(dt->bHour, 9);
  const void* text = read(r1, 8);
  EXPECT_STREQ(static_cast<const char*>(text), "Dentist");
  EXPECT_EQ(read(r1, 8), text) << "a pointer stays valid until the record is released or the field rewritten";
  // The list length counts every NUL: "a", NUL, "b", NUL, plus the closing NUL make 5.
  EXPECT_EQ(fn<OrgListLengthFn>(813)(read(r1, 1)), 5) << "\"a\\0b\\0\\0\"";
  // The note length of field 8 is the text's 7 characters, without the terminator.
  EXPECT_EQ(fn<OrgNoteLengthFn>(520)(r1, 8), 7);
  EXPECT_EQ(read(r1, 7), nullptr) << "a field the record does not hold";
  const int32_t r2 = next(cal, -2);
  ASSERT_NE(r2, 0);
  // After the second record the walk answers 0, since Calendar holds only two records.
  EXPECT_EQ(next(cal, -2), 0);

  // 408: text with size -1, a list with size -1, a number by its size; the pointer of 404 is renewed.
  auto write = fn<OrgFieldWriteFn>(408);
  // Size -1 makes the library measure the text up to its NUL.
  EXPECT_EQ(write(r2, 8, -1, "Long lunch"), 1);
  // For a list, size -1 means the value runs up to the double NUL that ends it.
  EXPECT_EQ(write(r2, 1, -1, "x\0y\0z\0\0"), 1);
  const uint32_t two = 2;
  // A number is written with its byte size, here 4 for a 32-bit value.
  EXPECT_EQ(write(r2, 2, 4, &two), 1);
  // Field 0, the key, is refused with 0, and so is the unknown field 77 below.
  EXPECT_EQ(write(r2, 0, 8, "12345678"), 0) << "the key is the library's";
  EXPECT_EQ(write(r2, 77, -1, "x"), 0);
  // valueText renders stored values: text in quotes, a list in brackets split by "|", a number
  // bare. Reading through file_ proves the writes reached the file.
  EXPECT_EQ(*file_->valueText(*b, 8), "\"Long lunch\"");
  EXPECT_EQ(*file_->valueText(*b, 1), "[x|y|z]");
  EXPECT_EQ(*file_->valueText(*b, 2), "2");
  EXPECT_STREQ(static_cast<const char*>(read(r2, 8)), "Long lunch");

  auto find = fn<OrgRecordFindFn>(410);
  const std::string kb = key8(*b);
  // Ordinal 410 takes the 8 raw key bytes and searches one section.
  const int32_t found = find(cal, kb.data());
  ASSERT_NE(found, 0);
  // The handle found and r2 carry the same record id, so both stand for record b.
  EXPECT_EQ(fn<OrgRecordIdFn>(409)(found), fn<OrgRecordIdFn>(409)(r2));
  const int32_t todo = fn<OrgSectionOpenFn>(300)(f, "To Do");
  EXPECT_EQ(find(todo, kb.data()), 0) << "found only in its own section";
  // Deleting a record does not end its handle: the handle still has to be released, and the
  // release answers 1.
  EXPECT_EQ(fn<OrgRecordDeleteFn>(402)(found), 1);
  EXPECT_EQ(fn<OrgRecordReleaseFn>(403)(found), 1);
  EXPECT_EQ(find(cal, kb.data()), 0);
  EXPECT_EQ(fn<OrgSectionCountFn>(301)(cal), 1);
}

// The data file keeps a write-ahead log while open, each write being a transaction of its own, and leaves no
// side file once closed; what was written reads back in a later open.
TEST_F(OrgApiTest, AClosedFileLeavesNoSideFile) {
  for (const char* title : {"One", "Two"}) ASSERT_TRUE(file_->add("Calendar", {{8, textValue(title)}}));
  // Resetting file_ closes the test's connection, and the library has not opened the file in this
  // test. The check below therefore sees the state a fully closed file leaves.
  file_.reset();
  // The names checked are a rollback journal, a write-ahead log and a shared-memory file beside
  // the data file.
  for (const char* side : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(path_ + side)) << side;
  auto again = OrgFile::open(path_);
  ASSERT_TRUE(again) << again.error().text();
  auto keys = again->records("Calendar");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
}

// The walk reads records ahead: what another connection commits meanwhile (a record deleted, a value changed, a
// record added) shows in the records handed out after it. A pointer 404 handed out stays readable until 403,
// even after a write to the record.
TEST_F(OrgApiTest, WalkSeesWhatAnotherConnectionCommitsMeanwhile) {
  std::vector<Key> keys;
  for (const char* title : {"One", "Two", "Three"}) {
    auto k = file_->add("Calendar", {{8, textValue(title)}});
    ASSERT_TRUE(k);
    keys.push_back(*k);
  }
  const int32_t cal = fn<OrgSectionOpenFn>(300)(openFile(), "Calendar");
  auto next = fn<OrgRecordNextFn>(400);
  auto read = fn<OrgFieldReadFn>(404);
  const int32_t first = next(cal, -1);
  ASSERT_NE(first, 0);
  // The pointer to "One" is kept so that the end of the test can show it survives a later write to
  // the same record.
  const auto* one = static_cast<const char*>(read(first, 8));
  ASSERT_NE(one, nullptr);

  // Runs one statement on the test's own connection, so every change commits outside the library's
  // connection. The key's first half is bound as parameter 1. ASSERT inside the lambda leaves only
  // the lambda.
  auto run = [&](const std::string& sql, const Key& k) {
    auto q = file_->db().prepare(sql);
    ASSERT_TRUE(q) << q.error().text();
    ASSERT_TRUE(q->bind(1, int64_t{k.first}).run());
  };
  // The values go first, while the records row they hang on can still be found by key.
  run("DELETE FROM vals WHERE rec = (SELECT id FROM records WHERE key1 = ?)", keys[1]);
  run("DELETE FROM records WHERE key1 = ?", keys[1]);
  // The new text is stored as a blob holding the characters and a trailing NUL.
  run("UPDATE vals SET value = CAST('Third' || char(0) AS BLOB)"
      " WHERE field = 8 AND rec = (SELECT id FROM records WHERE key1 = ?)",
      keys[2]);
  ASSERT_TRUE(file_->add("Calendar", {{8, textValue("Four")}}));

  std::vector<std::string> titles;
  // The walk continues from record One. "Two" was deleted, "Three" now reads "Third" and "Four"
  // was added, so only those two titles follow.
  for (int32_t r = next(cal, -2); r != 0; r = next(cal, -2)) {
    const void* title = read(r, 8);
    ASSERT_NE(title, nullptr);
    titles.emplace_back(static_cast<const char*>(title));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Third", "Four"}));

  // The write goes through even though other commits happened while the walk was open.
  EXPECT_EQ(fn<OrgFieldWriteFn>(408)(first, 8, -1, "Uno"), 1);
  // The old pointer still shows "One" after the write, because the library keeps it valid until
  // release.
  EXPECT_STREQ(one, "One");
  EXPECT_STREQ(static_cast<const char*>(read(first, 8)), "Uno");
  EXPECT_EQ(fn<OrgRecordReleaseFn>(403)(first), 1);
}

// A write that succeeded is journalled only with the setting "journal-calls" (read again once another
// connection changed the store); a failed one, and the calls that open and close, always.
TEST_F(OrgApiTest, JournalsSucceededWritesOnlyWhenAsked) {
  const int32_t f = openFile();
  const int32_t cal = fn<OrgSectionOpenFn>(300)(f, "Calendar");
  const OrgDateTime start{2026, 12, 24, 8, 0, 0, 0};
  const int32_t zero = 0;
  // Seven block members fill fields 6, 7, 8, 2, 11, 12 and 1 in that order.
  const void* block[] = {&start, &start, &zero, &zero, &zero, &zero, &zero};
  // Counts the journal entries of the two write calls, create (500) and field write (408).
  auto writes = [&] {
    size_t n = 0;
    for (const char* call : {"org.500", "org.408"}) n += control_->journal().entries(call)->size();
    return n;
  };
  const int32_t quiet = fn<OrgRecordCreateFn>(500)(f, cal, block);
  ASSERT_NE(quiet, 0);
  EXPECT_EQ(fn<OrgFieldWriteFn>(408)(quiet, 8, -1, "Quiet"), 1);
  // Without the setting, the successful create and write leave no entries.
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(fn<OrgFieldWriteFn>(408)(quiet, 9999, -1, "x"), 0) << "no such field";
  // The failed write to field 9999 is journalled even though the setting is off.
  EXPECT_EQ(control_->journal().entries("org.408")->size(), 1u) << "a failed write is journalled";
  // The section open is journalled once, without any setting.
  EXPECT_EQ(control_->journal().entries("org.300")->size(), 1u);

  ASSERT_TRUE(control_->settings().set("journal-calls", "1"));
  const int32_t told = fn<OrgRecordCreateFn>(500)(f, cal, block);
  ASSERT_NE(told, 0);
  EXPECT_EQ(fn<OrgFieldWriteFn>(408)(told, 8, -1, "Told"), 1);
  auto lines = control_->journal().entries("org.408");
  ASSERT_EQ(lines->size(), 2u);
  // rfind with position 0 tests a prefix: the arguments start with the field id, "8=", and go on
  // to hold the text written.
  EXPECT_EQ(lines->back().args.rfind("8=", 0), 0u) << lines->back().args;
  EXPECT_NE(lines->back().args.find("Told"), std::string::npos) << lines->back().args;
  // Only the second create is journalled, since it came after the setting was set.
  EXPECT_EQ(control_->journal().entries("org.500")->size(), 1u);
}

// The file alone holds what another connection committed before the library opened it, so a copy made then (the
// import backup) is the whole file, though that connection's log is still open beside it.
TEST_F(OrgApiTest, ACopyAfterAnOpenIsTheWholeFile) {
  // These records are committed on the test-side connection, which stays open beside the file for
  // the rest of the test.
  for (const char* title : {"One", "Two", "Three"}) ASSERT_TRUE(file_->add("Calendar", {{8, textValue(title)}}));
  ASSERT_NE(openFile(), 0);
  const std::string copy = home() + "/copy.or5";
  // Only the data file is copied, not any side file.
  std::filesystem::copy_file(path_, copy);
  auto copied = OrgFile::open(copy);
  ASSERT_TRUE(copied) << copied.error().text();
  auto keys = copied->records("Calendar");
  ASSERT_TRUE(keys);
  // All three records are in the copy, so the file alone holds them after the library's open.
  EXPECT_EQ(keys->size(), 3u);
}

// Record handles never released (403) are counted in the journal line of the close that ends them: the
// section's (303), its file's (204) or its session's (102); a caller that releases everything leaves no note.
TEST_F(OrgApiTest, JournalsRecordsLeftUnreleased) {
  // Calendar gets two records and To Do one, so at most two handles stay unreleased in the cases
  // below.
  ASSERT_TRUE(file_->add("Calendar", {{8, textValue("One")}}) && file_->add("Calendar", {{8, textValue("Two")}}));
  ASSERT_TRUE(file_->add("To Do", {{8, textValue("Three")}}));
  struct Case {
    const char* call;
    bool releaseAll;
    const char* note;
  };
  // The 303 case leaves Calendar's second record unreleased, giving 1. The 204 and 102 cases leave
  // the second and third, giving 2. The last case releases all three and expects no note.
  for (const Case& c : {Case{"org.303", false, "unreleased=1"}, Case{"org.204", false, "unreleased=2"},
                        Case{"org.102", false, "unreleased=2"}, Case{"org.204", true, ""}}) {
    SCOPED_TRACE(c.call);
    // The journal is cleared so that lines->back() comes from this case.
    ASSERT_TRUE(control_->journal().clear());
    int32_t error = 0;
    // The session is opened here rather than through session(), so the case can end it itself with
    // 102.
    const int32_t s = fn<OrgApiInitFn>(101)(0, nullptr, 0, 0, path_.c_str(), "", "", 0, &error);
    const int32_t f = fn<OrgApiFileOpenFn>(200)(s, 0, path_.c_str(), "", 5, 3);
    const int32_t cal = fn<OrgSectionOpenFn>(300)(f, "Calendar");
    const int32_t todo = fn<OrgSectionOpenFn>(300)(f, "To Do");
    auto next = fn<OrgRecordNextFn>(400);
    // Two handles come from the Calendar walk and one from To Do; the first is always released.
    const int32_t first = next(cal, -1), second = next(cal, -2), third = next(todo, -1);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(fn<OrgRecordReleaseFn>(403)(first), 1);
    if (c.releaseAll) {
      EXPECT_EQ(fn<OrgRecordReleaseFn>(403)(second), 1);
      EXPECT_EQ(fn<OrgRecordReleaseFn>(403)(third), 1);
    }
    const std::string call = c.call;
    if (call == "org.303") {
      EXPECT_EQ(fn<OrgSectionCloseFn>(303)(cal), 1);
    }
    // In the 102 case the file is not closed, so the session's end must close what is still open.
    if (call != "org.102") {
      EXPECT_EQ(fn<OrgFileCloseFn>(204)(f), 1);
    }
    EXPECT_EQ(fn<OrgApiTermFn>(102)(s), 1);
    auto lines = control_->journal().entries(call);
    ASSERT_TRUE(lines && !lines->empty());
    const std::string args = lines->back().args;
    // An empty note means "unreleased" must not appear in the arguments at all.
    if (*c.note == '\0') {
      EXPECT_EQ(args.find("unreleased"), std::string::npos) << args;
    } else {
      EXPECT_NE(args.find(c.note), std::string::npos) << args;
    }
    // In every case, even the one that already released it, the second handle now answers 0.
    EXPECT_EQ(fn<OrgRecordReleaseFn>(403)(second), 0) << "a closed section's records are gone";
  }
}

// A create block fills the fields of its members in order; null members leave the defaults.
TEST_F(OrgApiTest, CreatesRecordsFromBlocksAndInsertsAlarms) {
  const int32_t f = openFile();
  const int32_t cal = fn<OrgSectionOpenFn>(300)(f, "Calendar");
  const OrgDateTime start{2026, 12, 24, 8, 0, 0, 0};
  const int32_t zero = 0;
  const void* block[] = {&start, &start, &zero, &zero, &zero, &zero, &zero};  // 6, 7, 8, 2, 11, 12, 1
  const int32_t rec = fn<OrgRecordCreateFn>(500)(f, cal, block);
  ASSERT_NE(rec, 0);
  // The To Do create (501) refuses a Calendar section with kErrBadArgument and adds nothing, so
  // the file still holds one record.
  EXPECT_EQ(fn<OrgRecordCreateFn>(501)(f, cal, block), 0) << "the To Do create refuses a Calendar section";
  EXPECT_EQ(lastError(), kErrBadArgument);
  auto keys = file_->records("Calendar");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  const Key k = keys->front();
  EXPECT_EQ(*file_->valueText(k, 6), "2026-12-24 08:00:00");
  EXPECT_EQ(*file_->valueText(k, 7), "2026-12-24 08:00:00");
  // A zero in the text member stores an empty text.
  EXPECT_EQ(*file_->valueText(k, 8), "\"\"") << "a zero 32-bit member is an empty text";

  const int32_t todo = fn<OrgSectionOpenFn>(300)(f, "To Do");
  const uint32_t state = 1;
  // In the To Do block the text goes to field 8, kNoDate to field 6 and state to field 17, as the
  // reads below check.
  const void* todoBlock[] = {"Buy milk", nullptr, &kNoDate, &state, &zero, &zero, &zero, &zero, &kNoDate, nullptr};
  ASSERT_NE(fn<OrgRecordCreateFn>(501)(f, todo, todoBlock), 0);
  const Key t = file_->records("To Do")->front();
  EXPECT_EQ(*file_->valueText(t, 8), "\"Buy milk\"");
  EXPECT_EQ(*file_->valueText(t, 6), "no-date");
  EXPECT_EQ(*file_->valueText(t, 17), "1");

  // 702 answers 0 before the alarm, 1 and the alarm record's key after it; the key finds it in "__REMINDER".
  char key[8] = {};
  // 702 answers 0 while the record has no alarm yet.
  EXPECT_EQ(fn<OrgAlarmKeyFn>(702)(rec, key), 0);
  OrgDateTime when = start;
  OrgAlarmBlock alarm{&when, 5, 1, "Alarm Clock", "", 1};
  ASSERT_EQ(fn<OrgAlarmInsertFn>(700)(f, rec, &alarm), 1);
  // After the insert, field 3 of the owner record reads 1.
  EXPECT_EQ(*file_->valueText(k, 3), "1");
  ASSERT_EQ(fn<OrgAlarmKeyFn>(702)(rec, key), 1);
  const int32_t rem = fn<OrgSectionOpenFn>(300)(f, kReminderSection);
  // The key that 702 filled finds the alarm record in the reminder section.
  const int32_t alarmRec = fn<OrgRecordFindFn>(410)(rem, key);
  ASSERT_NE(alarmRec, 0);
  auto read = fn<OrgFieldReadFn>(404);
  EXPECT_EQ(static_cast<const OrgDateTime*>(read(alarmRec, 2))->bDay, 24);
  EXPECT_EQ(*static_cast<const uint16_t*>(read(alarmRec, 4)), 5);
  EXPECT_EQ(*static_cast<const uint16_t*>(read(alarmRec, 5)), 1);
  EXPECT_EQ(*static_cast<const uint32_t*>(read(alarmRec, 3)), 0u) << "field 3 is 'not displayed'";
  EXPECT_STREQ(static_cast<const char*>(read(alarmRec, 6)), "Alarm Clock");
  EXPECT_EQ(*static_cast<const uint16_t*>(read(alarmRec, 11)), 0) << "minutes";
  // Deleting the record takes its alarm record with it.
  EXPECT_EQ(fn<OrgRecordDeleteFn>(402)(rec), 1);
  EXPECT_EQ(fn<OrgSectionCountFn>(301)(rem), 0);
}

// Opening: the password, the modes, the conversion state and the faults callers map to messages.
TEST_F(OrgApiTest, OpensWithPasswordAndReportsLastErrors) {
  // The password holds a byte above 0x7F, which the library must handle as it stands.
  ASSERT_TRUE(file_->setPassword("s\xCF" "cret"));
  EXPECT_EQ(openFile("wrong"), 0);
  EXPECT_EQ(lastError(), kErrWrongPassword) << "an error number no caller maps to a message of its own";
  EXPECT_NE(openFile("s\xCF" "cret"), 0);
  // Even with the right password, mode 4 is refused with kErrBadArgument.
  EXPECT_EQ(openFile("s\xCF" "cret", 4), 0);
  EXPECT_EQ(lastError(), kErrBadArgument);

  // The fault rule makes the next call of 200 fail once with last error 7.
  ASSERT_TRUE(control_->faults().add("fault org.200 1 error=7"));
  EXPECT_EQ(openFile("s\xCF" "cret"), 0);
  EXPECT_EQ(lastError(), 7);
  EXPECT_NE(openFile("s\xCF" "cret", 3), 0) << "the rule fires once; the retry opens";

  // The rule for 101 reports its error through the out parameter, and the session handle is 0.
  ASSERT_TRUE(control_->faults().add("fault org.101 1 error=-3"));
  int32_t error = 0;
  EXPECT_EQ(fn<OrgApiInitFn>(101)(0, nullptr, 0, 0, path_.c_str(), "", "", 0, &error), 0);
  EXPECT_EQ(error, -3);

  const std::string missing = home() + "/none.or5";
  // A path with no file gives kErrNoFile.
  EXPECT_EQ(fn<OrgApiFileOpenFn>(200)(session(), 0, missing.c_str(), "", 5, 3), 0);
  EXPECT_EQ(lastError(), kErrNoFile);
  ASSERT_TRUE(platform::fs::writeFile(home() + "/junk.or5", "not a database"));
  const std::string junk = home() + "/junk.or5";
  // A file that is not a database gives the error kErrNotOrganizerFile.
  EXPECT_EQ(fn<OrgApiFileOpenFn>(200)(session(), 0, junk.c_str(), "", 5, 3), 0);
  EXPECT_EQ(lastError(), kErrNotOrganizerFile);
}

TEST_F(OrgApiTest, ConversionStateAndFaultedCounts) {
  // The file is marked as needing conversion with the value 12.
  ASSERT_TRUE(file_->setNeedsConversion(12));
  const int32_t f = openFile();
  // Before conversion the state is 5 and ordinal 205 returns the marked value. After ordinal 206
  // the state is 1 and 205 answers 0.
  EXPECT_EQ(fn<OrgFileStateFn>(203)(f), 5);
  int32_t value = 0;
  EXPECT_EQ(fn<OrgFileValueFn>(205)(f, &value), 1);
  EXPECT_EQ(value, 12);
  EXPECT_EQ(fn<OrgFileConvertFn>(206)(f, 0), 1);
  EXPECT_EQ(fn<OrgFileStateFn>(203)(f), 1);
  EXPECT_EQ(fn<OrgFileValueFn>(205)(f, &value), 0);
  EXPECT_EQ(fn<OrgFileCloseFn>(204)(f), 1);

  // A value= rule replaces the call's result once: the first 406 gives 0, and the next call counts
  // normally.
  ASSERT_TRUE(control_->faults().add("fault org.406 1 value=0"));
  ASSERT_TRUE(control_->faults().add("fault org.706 1 value=-1"));
  const int32_t g = openFile();
  const int32_t cal = fn<OrgSectionOpenFn>(300)(g, "Calendar");
  EXPECT_EQ(fn<OrgFieldCountFn>(406)(cal), 0);
  EXPECT_GT(fn<OrgFieldCountFn>(406)(cal), 0);
  std::vector<unsigned char> entries(20 * 264);
  int32_t count = 20;
  // The 706 rule makes the section list answer -1 even though the array has room.
  EXPECT_EQ(fn<OrgSectionListFn>(706)(g, entries.data(), &count), -1);
  // Two sessions were started, one per openFile, and each start is journalled.
  auto calls = control_->journal().entries("org.101");
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->size(), 2u);
}

// `org load` takes back what dump writes, values of every type and alarms included, keeps the keys, and later
// records get keys of their own.
TEST_F(OrgApiTest, LoadTakesBackADump) {
  ASSERT_TRUE(file_->addSection("Work", "Calendar"));
  // The seeded records cover dates, no-date, lists with spaces, raw bytes, 16- and 32-bit numbers,
  // a negative number cast to unsigned, and text with tabs, quotes, CR LF, braces and a high byte.
  // Together they exercise every value form the dump writes.
  auto meeting = file_->add("Work", {{6, dateTimeValue(2026, 12, 12, 9, 30)}, {7, dateTimeValue(kNoDate)},
                                     {1, listValue({"a b", "c"})}, {8, textValue("Review")}});
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(file_->addAlarm(*meeting, AlarmSpec{{2026, 12, 12, 9, 15, 0, 0}, 15, 0, true, true, "Bell", "Go", ""}));
  ASSERT_TRUE(file_->add("To Do", {{10, std::string("\x01\x02\x03\0", 4)}, {9, u16Value(7)}, {15, u32Value(2)}}));
  ASSERT_TRUE(file_->add("Calls", {{22, u32Value(static_cast<uint32_t>(-5))}, {15, textValue("Ann")}}));
  ASSERT_TRUE(file_->add("Anniversary", {{17, u16Value(11)}, {16, u32Value(1)}}));
  ASSERT_TRUE(file_->add("Notepad", {{6, textValue("{Braces}")}, {7, textValue("tab\there\r\nnext \"line\"\xE9")}}));
  ASSERT_TRUE(file_->add("Planner", {{0x0F, u32Value(3)}, {12, std::string("\xFF\x00", 2)}}));
  auto text = file_->dump();
  ASSERT_TRUE(text);
  const std::string saved = home() + "/diary.txt";
  ASSERT_TRUE(platform::fs::writeFile(saved, *text));

  const std::string copy = home() + "/copy.or5";
  ASSERT_TRUE(OrgFile::create(copy));
  std::ostringstream out, err;
  // The ctl's load command fills the empty copy from the saved text, and exit code 0 means
  // success.
  ASSERT_EQ(runCtl(platform::Home::current(), {"load", copy, saved}, out, err), 0) << err.str();
  auto loaded = OrgFile::open(copy);
  ASSERT_TRUE(loaded);
  // The loaded file must dump to exactly the same text, so the round trip loses nothing.
  EXPECT_EQ(*loaded->dump(), *text);
  auto alarm = loaded->reminderOf(*meeting);
  // The outer check says the lookup worked; the inner one says the loaded meeting has an alarm
  // again.
  ASSERT_TRUE(alarm && *alarm) << "the alarm belongs to its owner again";
  auto fresh = loaded->add("Notepad", {});
  ASSERT_TRUE(fresh);
  for (const char* section : {"Work", "To Do", "Calls", "Anniversary", "Planner", kReminderSection}) {
    auto keys = loaded->records(section);
    ASSERT_TRUE(keys);
    // A record added after the load gets a key above every loaded key.
    for (const Key& k : *keys) EXPECT_LT(k.first, fresh->first) << "a loaded key is not reused";
  }
}

// A refused line names the source and its line, and nothing of the text is added.
TEST_F(OrgApiTest, LoadRefusesBadLinesWhole) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text must be refused, with the error naming the line it stopped at. The last case, an
  // unclosed quote, checks only the line prefix.
  const Case cases[] = {
      {"record Calendar 1|2\n  8 Subject x\nrecord Nowhere 3|4\n", "line 3: no section 'Nowhere'"},
      {"record Calendar 1|2\n  8 Title x\n", "line 2: field 8 of section 'Calendar' is 'Subject', not 'Title'"},
      {"record Calendar 1|2\n  99 Subject x\n", "line 2: section 'Calendar' has no field 99"},
      {"record Calendar 1|2\n  0 UniqID 5|6\n", "line 2: section 'Calendar' has no field 0"},
      {"record Calendar 1|2\n  6 StartDateTime 2026-13-01 00:00:00\n", "line 2: '2026-13-01 00:00:00' is not a value"},
      {"record Calendar 1|2\n  2 Confidential 4294967296\n", "line 2: '4294967296' is not a value"},
      {"record Calendar 1|2\nrecord Calendar 1|2\n", "line 2: record key 1|2 is used already"},
      {"section Calendar 512\n", "line 1: section 'Calendar' has code 256, not 512"},
      {"section Diary 4242\n", "line 1: no section kind has code 4242"},
      {"  8 Subject x\n", "line 1: expected"},
      {"record __REMINDER 7|7\n  9 Owner 1|1\n", "line 1: the alarm's Owner 1|1 is no record"},
      {"record Notepad 1|2\n  6 \"Page Title\" \"open\n", "line 2: "},
  };
  // The dump taken before the loads shows that each refused text added nothing, not even its
  // earlier valid lines.
  auto before = file_->dump();
  ASSERT_TRUE(before);
  for (const Case& c : cases) {
    auto r = file_->load(c.text, "bad.txt");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, platform::errc::kBadFormat);
    // The message names the source given to load, here "bad.txt", before the line.
    EXPECT_NE(r.error().text().find(std::string("Organizer load 'bad.txt' ") + c.error), std::string::npos)
        << r.error().text();
    EXPECT_EQ(*file_->dump(), *before) << c.text;
  }
}

// outsidectl org: templates and the install the connector's set-up reads.
TEST_F(OrgApiTest, ToolMakesTemplatesAndInstalls) {
  const std::string plain = home() + "/orgfil32.cv";
  const std::string gs = home() + "/or4_file.cv";
  std::ostringstream out, err;
  const platform::Home h = platform::Home::current();
  ASSERT_EQ(runCtl(h, {"template", "--kind", "plain", plain}, out, err), 0) << err.str();
  ASSERT_EQ(runCtl(h, {"template", "--kind", "97GS", gs}, out, err), 0) << err.str();
  // The kind "98" is not accepted, and the ctl exits with 2.
  EXPECT_EQ(runCtl(h, {"template", "--kind", "98", gs}, out, err), 2);
  for (const std::string& made : {plain, gs}) {
    // Each template must be a single file, with no journal, log or shared-memory file beside it.
    for (const char* side : {"-journal", "-wal", "-shm"})
      EXPECT_FALSE(platform::fs::attributes(made + side).exists) << made << ": the template is one whole file";
  }
  auto t = OrgFile::open(gs);
  ASSERT_TRUE(t);
  auto text = t->dump();
  ASSERT_TRUE(text);
  // The template holds the To Do section with code 768 and no records.
  EXPECT_NE(text->find("section \"To Do\" 768\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("record"), std::string::npos);

  // The install takes the library's folder and the install type "1". The checks below read what it
  // wrote under the machine registry keys: the folder path, the type and a network path.
  ASSERT_EQ(runCtl(h, {"install", NIMBO_ORGAPI32_DIR, "1"}, out, err), 0) << err.str();
  auto key = platform::reg::Key::open(platform::reg::Root::LocalMachine, "SOFTWARE\\Lotus\\Organizer\\99.0");
  ASSERT_TRUE(key);
  auto folder = key->getString("Path");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(platform::fs::attributes(*folder + "/orgapi32.dll").exists);
  EXPECT_EQ(*key->getDword("InstallType"), 1u);
  auto comp = platform::reg::Key::open(platform::reg::Root::LocalMachine, "SOFTWARE\\Lotus\\Components");
  ASSERT_TRUE(comp);
  EXPECT_TRUE(comp->getString("NetworkPath"));
}

}  // namespace
}  // namespace outside::orgapi32
