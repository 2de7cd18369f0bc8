// The entry contract and the two drivers against the CVTIF32.DLL stand-in with a scripted backend, a data
// source made of test callbacks, and a summary file.
#include "translator/runtime/test_fields.h"
#include "translator/runtime/test_log.h"
#include "translator/runtime/entry.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvutil/day_numbers.h"
#include "cvutil/session_log.h"
#include "outside/cvtif32/api.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "platform/ui/script.h"
#include "platform/ui/types.h"
#include "platform/ui/window.h"
#include "testing/home.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/internal/drivers.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/repeat.h"
#include "translator/runtime/session_services.h"

namespace translator {
namespace {

namespace ui = platform::ui;

using test_log::Log;
using test_log::Count;

// The data source of the tests: what each callback answers, and what it saw.
struct FakeSource {
  // FakeOpen pops from the front, so {kOpenAgain, kOpenAgain} yields two retries and then 0 on the
  // third open.
  std::vector<int32_t> openAnswers;  // Open's answers in turn (then 0)
  // When nonzero, FakeExportNext returns this at once, ahead of rows and recordsToExport, so it
  // overrides both sources of records.
  int32_t exportNextAnswer = 0;
  // Counted down by FakeExportNext; 2 gives titles "Meeting 1" then "Meeting 0", and then
  // kNoMoreRecordsCode.
  int32_t recordsToExport = 0;
  // FakeWrite returns this for every record it is handed.
  int32_t writeAnswer = 0;
  int16_t actionAfterWrite = -1;  // the record action WriteRecord leaves, -1 the driver's
  // Each callback raises its own counter, so tests can compare them, e.g. hooks against releases
  // after repeated opens.
  int32_t hooks = 0, releases = 0, opens = 0, closes = 0, writes = 0, emptyTargets = 0;
  std::vector<std::string> written;  // titles handed to WriteRecord
  // Takes precedence over recordsToExport; each row's fields are put one by one, but the record
  // title is left empty, so the driver reads it from the title field.
  std::vector<std::vector<std::pair<std::string, std::string>>> rows;  // records to export, field by field
};
// The callbacks reach the fixture's FakeSource only through this pointer; SetUp sets it and
// TearDown clears it.
FakeSource* gSource = nullptr;
// Every progress event in arrival order, with its two values; tests count or check events by their
// first element.
std::vector<std::array<int32_t, 3>> gEvents;
// What ProgressRecorder answers for event 22; SetUp resets it to 0 so only the cancel table makes
// event 22 ask for a cancel.
int32_t gEvent22Answer = 0;

// Used as env.progress: records each event and answers 0 for every event except 22.
int32_t ProgressRecorder(int32_t event, int32_t value, int32_t value2) {
  gEvents.push_back({event, value, value2});
  return event == 22 ? gEvent22Answer : 0;
}

// Answers 0 once openAnswers is used up, so an open only repeats as often as the test scripted.
int32_t FakeOpen(TranslatorEnv*, void**) {
  ++gSource->opens;
  if (gSource->openAnswers.empty()) return 0;
  const int32_t r = gSource->openAnswers.front();
  gSource->openAnswers.erase(gSource->openAnswers.begin());
  return r;
}
// Close deletes what the open hook made, as a translator's Close callback does.
int32_t FakeClose(TranslatorEnv*, void** slot) {
  ++gSource->closes;
  // After this the slot is null, so TearDown's delete of translatorObject deletes a null pointer,
  // which does nothing.
  delete static_cast<std::string*>(*slot);
  *slot = nullptr;
  return 0;
}
// Precedence: a forced answer, then the scripted rows, then the counted "Meeting N" records.
int32_t FakeExportNext(TranslatorEnv* env, void**) {
  if (gSource->exportNextAnswer != 0) return gSource->exportNextAnswer;
  if (!gSource->rows.empty()) {
    const auto row = gSource->rows.front();
    gSource->rows.erase(gSource->rows.begin());
    for (const auto& [name, value] : row) {
      EXPECT_EQ(FieldPut(*env, name.c_str(), value.c_str(), static_cast<int32_t>(value.size())), 0) << name;
    }
    return 0;
  }
  // Post-decrement: the test uses the count before it drops, so with 0 left it answers
  // kNoMoreRecordsCode and leaves -1 behind.
  if (gSource->recordsToExport-- <= 0) return kNoMoreRecordsCode;
  const std::string title = "Meeting " + std::to_string(gSource->recordsToExport);
  EXPECT_EQ(FieldPut(*env, "Title", title.c_str(), static_cast<int32_t>(title.size())), 0);
  // A nonempty recordTitle means ExportRecord keeps this title instead of reading the title field
  // itself.
  std::strcpy(env->recordTitle, title.c_str());  // the title field's value, as the data source hands it on
  return 0;
}
// Clears the title and, when actionAfterWrite is at least 0, sets the record action before
// returning writeAnswer.
int32_t FakeWrite(TranslatorEnv* env, void**) {
  ++gSource->writes;
  std::strcpy(env->recordTitle, "");
  if (gSource->actionAfterWrite >= 0) env->recordAction = gSource->actionAfterWrite;
  return gSource->writeAnswer;
}
// Counts how often the import reports an empty target; always answers 0.
int32_t FakeEmptyTarget(TranslatorEnv*, void**) { ++gSource->emptyTargets; return 0; }

// The open hook makes an object that the release hook (or the test) deletes: a leak shows under ASan.
int32_t Hook(TranslatorEnv* env, void** slot) {
  // Installs all five callbacks on each run, so an open that asks to be called again gets fresh
  // callbacks and a fresh object in the slot.
  ++gSource->hooks;
  *slot = new std::string("translator object");
  env->callbacks.open = FakeOpen;
  env->callbacks.close = FakeClose;
  env->callbacks.exportNext = FakeExportNext;
  env->callbacks.writeRecord = FakeWrite;
  env->callbacks.onEmptyTarget = FakeEmptyTarget;
  return 0;
}
// Frees what Hook made; with two retried opens the counts end at hooks 3 and releases 2, since the
// last object stays until Close.
int32_t Release(TranslatorEnv*, void** slot) {
  ++gSource->releases;
  delete static_cast<std::string*>(*slot);
  *slot = nullptr;
  return 0;
}

using test_fields::Entry;

// Builds a two-field description block, identity character tables and session names in env_, loads
// the module and begins a session with script_ as its backend.
class EntryTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    gSource = &source_;
    gEvents.clear();
    gEvent22Answer = 0;
    // Side A holds the data source's own names (the side in use), side B the engine's.
    a_ = {Entry("Title", 'A', 0x20), Entry("Date", 'D', 0x400)};
    b_ = {Entry("Subject", 'A', 0x20), Entry("When", 'D', 0x400)};
    // Field i on side A and field i on side B point at each other through partner.
    for (int i = 0; i < 2; ++i) a_[size_t(i)].partner = b_[size_t(i)].partner = static_cast<int16_t>(i);
    test_fields::Describe(block_, a_, b_);
    env_.contextVersion = 30;
    env_.engineDescriptions = &block_;
    env_.fieldListFromSideA = 1;
    env_.engineFlags = 0x10000000;  // the engine applies the sync-state filter of an export
    // Every byte maps to itself in both directions, so field text passes through unchanged.
    for (int i = 0; i < 256; ++i) env_.charForward[size_t(i)] = env_.charReverse[size_t(i)] = static_cast<uint8_t>(i);
    // These names show up in the store's log ("TESTX starting assembly…"), the progress label
    // ("Exporting Calendar to Engine") and the field-usage table of the summary.
    std::strcpy(env_.exportSideName, "TESTX");
    std::strcpy(env_.importSideName, "TESTI");
    std::strcpy(env_.displayName1, "Calendar");
    std::strcpy(env_.displayName2, "Engine");
    env_.sessionKind = 10;
    env_.direction = 1;
    // Record kind 4 is not 0, so the export's appointment date test stays off unless a test sets
    // recordKind 0.
    env_.recordKind = 4;
    env_.importTargetNotEmpty = 1;
    // The handle goes into env_ so the runtime's record-store calls reach this module; TearDown
    // frees it after ending the session.
    auto h = platform::module::load(std::string(NIMBO_BIN_DIR) + "/CVTIF32.DLL");
    ASSERT_TRUE(h) << h.error().text();
    env_.recordStoreModule = *h;
    auto begin = platform::module::symbol(*h, outside::cvtif32::kSessionBegin);
    ASSERT_TRUE(begin);
    // The session gets env_ and the fixture's script_, which is why the session must end before
    // the fixture is destroyed.
    reinterpret_cast<outside::cvtif32::SessionBeginFn>(*begin)(&env_, &script_);
    // The store's layout uses side B's names.
    script_.withLayout({"Subject", "When"});
  }
  void TearDown() override {
    // Frees whatever the drivers allocated and did not release themselves, so a test that stops
    // mid-session leaks nothing.
    delete static_cast<std::string*>(env_.translatorObject);
    env_.translatorObject = nullptr;
    ReleaseDescriptions(env_);
    cvutil::GrowBufferFree(env_.textBuffer);
    std::free(env_.workBuffer);
    delete static_cast<InterfaceFile*>(env_.interfaceFile);
    // The session's backend (script_) is this fixture's: the record store lets go of it before the fixture ends.
    if (auto end = platform::module::symbol(static_cast<platform::module::Handle>(env_.recordStoreModule),
                                            outside::cvtif32::kSessionEnd)) {
      // Ends the session before the module is freed; the order matters because the session lives
      // in the module.
      reinterpret_cast<outside::cvtif32::SessionEndFn> (*end)(&env_);
    }
    // Freed last, after every call into the module.
    platform::module::free(static_cast<platform::module::Handle>(env_.recordStoreModule));
    gSource = nullptr;
  }
  // OpenAlways creates the file or opens it in place; writeSummary = 1 makes the drivers write
  // summary lines through summary_.
  void OpenSummary(const std::string& path = "summary.txt") {
    auto f = platform::fs::File::open(path, platform::fs::Access::Write, platform::fs::Disposition::OpenAlways);
    ASSERT_TRUE(f) << f.error().text();
    summary_ = std::move(*f);
    env_.summaryFile = &summary_;
    env_.writeSummary = 1;
  }
  // Closes first so every write has reached the file, then reads up to 1 MiB; it always reads
  // "summary.txt" and gives "" on failure.
  std::string Summary() {
    summary_.close();
    auto text = platform::fs::readFile("summary.txt", 1 << 20);
    return text ? *text : std::string();
  }
  // One driver call per step; env_.phase tells the driver which step it is on.
  int32_t Export() { return RunExport(&env_, hooks_); }
  int32_t Import() { return RunImport(&env_, hooks_); }
  // Runs a whole export: open, records, finish.
  int32_t ExportAll() {
    // The phase is read before the call, so the call made in kPhaseFinish ends the run; with no
    // records the run takes three calls (open, end of records, finish), and 100 calls without a
    // finish give -1.
    for (int guard = 0; guard < 100; ++guard) {
      const int16_t phase = env_.phase;
      const int32_t r = Export();
      if (r != 0) return r;
      if (phase == kPhaseFinish) return 0;
    }
    return -1;
  }
  // Same loop for the import driver, with the same cap of 100 calls.
  int32_t ImportAll() {
    for (int guard = 0; guard < 100; ++guard) {
      const int16_t phase = env_.phase;
      const int32_t r = Import();
      if (r != 0) return r;
      if (phase == kPhaseFinish) return 0;
    }
    return -1;
  }

  FakeSource source_;
  // Hook runs on each open attempt and Release frees an attempt's object; the third hook is left
  // null.
  TranslatorHooks hooks_{Hook, Release, nullptr};
  std::vector<FieldDescription> a_, b_;
  EngineDescriptionBlock block_;
  TranslatorEnv env_;
  // Its records and log are what the tests read back after a run.
  outside::cvtif32::Script script_;
  // Kept open across driver calls until Summary closes it.
  platform::fs::File summary_;
};

// 599 and 603 lie outside the phase protocol; each driver call refuses them, leaves the phase
// alone and logs 4031 once, so two calls add two.
TEST_F(EntryTest, PhasesOutsideTheProtocolAreRefusedAndLeaveThePhase) {
  for (int16_t phase : {int16_t(599), int16_t(603)}) {
    SCOPED_TRACE(phase);
    env_.phase = phase;
    const size_t before = Count(Log(), "4031");
    EXPECT_EQ(Export(), kBadPhase);
    EXPECT_EQ(Import(), kBadPhase);
    EXPECT_EQ(env_.phase, phase);
    EXPECT_EQ(Count(Log(), "4031"), before + 2);
  }
}

// With recordsToExport at 0, the second call meets the end of records and moves to kPhaseFinish;
// the third closes the source once and clears exportStarted.
TEST_F(EntryTest, NoRecordOnTheFirstCallFinishesWithNothingWritten) {
  env_.progress = ProgressRecorder;
  ASSERT_EQ(Export(), 0);
  EXPECT_EQ(env_.phase, kPhaseRecord);
  EXPECT_EQ(Export(), 0);
  EXPECT_EQ(env_.phase, kPhaseFinish);
  EXPECT_EQ(Export(), 0);
  EXPECT_TRUE(script_.records.empty());
  EXPECT_EQ(env_.recordsHandled, 0);
  EXPECT_EQ(source_.closes, 1);
  EXPECT_EQ(env_.exportStarted, 0);
  // The store heard of the end of the file.
  ASSERT_FALSE(script_.log.empty());
  // LogFinished puts the end-of-file head on the last log line when the callback reported no more
  // records.
  EXPECT_NE(script_.log.back().find("END OF FILE"), std::string::npos);
}

// Open asking twice to be called again: the hook runs each time, what each attempt made is released before
// the next, and the pass starts (event 14) once.
TEST_F(EntryTest, OpenAskingAgainRerunsTheHookAndStartsThePassOnce) {
  env_.progress = ProgressRecorder;
  source_.openAnswers = {kOpenAgain, kOpenAgain};
  EXPECT_EQ(Export(), kOpenAgain);
  EXPECT_EQ(Export(), kOpenAgain);
  EXPECT_EQ(env_.phase, kPhaseOpen);
  EXPECT_EQ(Export(), 0);
  EXPECT_EQ(env_.phase, kPhaseRecord);
  // Three open attempts ran the hook three times; only the two retried attempts were released.
  EXPECT_EQ(source_.hooks, 3);
  EXPECT_EQ(source_.releases, 2);
  EXPECT_EQ(source_.opens, 3);
  size_t started = 0;
  // Event 14 counted across all three attempts.
  for (const auto& e : gEvents) started += e[0] == 14;
  EXPECT_EQ(started, 1u);
}

TEST_F(EntryTest, CancelFromEachSourceEndsTheStep) {
  struct Row {
    const char* name;
    int16_t version;
    int16_t cancelFlag;
    int32_t event22;
    bool cancelButton;
    int32_t expected;
  };
  // The first two rows show that the engine's cancel flag only counts from context version 27.
  const Row rows[] = {
      {"engine flag, version 27", 27, 1, 0, false, kCancelled},
      {"engine flag before version 27", 26, 1, 0, false, 0},
      {"event 22 answers 4017", 30, 0, kCancelled, false, kCancelled},
      {"Cancel queued for the progress dialog", 30, 0, 0, true, kCancelled},
      {"nothing", 30, 0, 0, false, 0},
  };
  ASSERT_TRUE(ui::registerClass("EntryTestDialog", [](ui::HWND, uint32_t, ui::WPARAM, ui::LPARAM) { return ui::LRESULT(0); }));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh env per row, so PumpMessages sees only that row's flag, version, callback and
    // dialog.
    TranslatorEnv env;
    env.contextVersion = row.version;
    env.cancelRequest = row.cancelFlag;
    gEvent22Answer = row.event22;
    // The progress callback is installed only for the event-22 row; other rows run without one.
    env.progress = row.event22 != 0 ? ProgressRecorder : nullptr;
    auto dialog = ui::createWindow({.className = "EntryTestDialog", .title = "Progress"});
    ASSERT_TRUE(dialog);
    env.progressDialog = reinterpret_cast<void*>(uintptr_t(*dialog));
    if (row.cancelButton) {
      ASSERT_TRUE(ui::postMessage(*dialog, ui::WM_COMMAND, ui::IDCANCEL, 0));
      // The pump should stop at the Cancel, so the WM_USER behind it is still queued afterwards.
      ASSERT_TRUE(ui::postMessage(*dialog, ui::WM_USER, 0, 0));  // stays queued behind the Cancel
    }
    EXPECT_EQ(PumpMessages(env), row.expected);
    ui::MSG msg;
    // A message is left to remove only in the Cancel row, which shows the pump returned at the
    // Cancel and took nothing more.
    EXPECT_EQ(ui::peekMessage(msg, 0, ui::PM_REMOVE), row.cancelButton);
    ASSERT_TRUE(ui::destroyWindow(*dialog));
  }
}

// The open runs first; the Cancel is queued before the next record.
TEST_F(EntryTest, ACancelQueuedDuringARecordEndsThatStepAfterTheRecordIsPut) {
  ASSERT_TRUE(ui::registerClass("EntryTestDialog", [](ui::HWND, uint32_t, ui::WPARAM, ui::LPARAM) { return ui::LRESULT(0); }));
  auto dialog = ui::createWindow({.className = "EntryTestDialog", .title = "Progress"});
  ASSERT_TRUE(dialog);
  env_.progressDialog = reinterpret_cast<void*>(uintptr_t(*dialog));
  source_.recordsToExport = 2;
  ASSERT_EQ(Export(), 0);
  ASSERT_TRUE(ui::postMessage(*dialog, ui::WM_COMMAND, ui::IDCANCEL, 0));
  const size_t before = Count(Log(), "4017");
  // The record is put before the cancel is seen, so one record is stored and the step still
  // returns kCancelled.
  EXPECT_EQ(Export(), kCancelled);
  EXPECT_EQ(script_.records.size(), 1u);
  EXPECT_EQ(Count(Log(), "4017"), before);  // a cancel is never logged
  ASSERT_TRUE(ui::destroyWindow(*dialog));
}

// With neither a progress callback nor a dialog, the pump takes both thread messages, returns 0
// and leaves the queue idle.
TEST_F(EntryTest, WithoutCallbackOrDialogThePumpEmptiesTheQueue) {
  ASSERT_TRUE(ui::postThreadMessage(0, ui::WM_USER + 1, 0, 0));
  ASSERT_TRUE(ui::postThreadMessage(0, ui::WM_USER + 2, 0, 0));
  EXPECT_EQ(PumpMessages(env_), 0);
  EXPECT_TRUE(ui::queueIdle());
}

TEST_F(EntryTest, SummaryLinesFallBackForUnknownMessagesAndMissingInserts) {
  OpenSummary();
  // The known two-insert message 4601.
  EXPECT_EQ(WriteSummaryLine(env_, 4601, "a", "b"), 0);
  EXPECT_EQ(WriteSummaryLine(env_, 4999, "x"), 0);             // unknown: 4530
  EXPECT_EQ(WriteSummaryLine(env_, 4600, "one", "two"), 0);    // needs a third insert: 4054
  const std::string longInsert(300, 'z');
  EXPECT_EQ(WriteSummaryLine(env_, 4600, longInsert.c_str(), "tail"), 0);
  const std::string text = Summary();
  std::vector<std::string> lines;
  std::stringstream s(text);
  // getline splits at '\n' only, so each line keeps the '\r' of its "\r\n".
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Two inserts a and b\r");
  EXPECT_EQ(lines[1], "Unknown message\r");
  EXPECT_EQ(lines[2], "Message 4600 could not be written; one; two\r");
  // 179 bytes of 'z', plus "; tail" (6), plus '\r' (1) makes 186.
  EXPECT_EQ(lines[3].size(), 179u + 6 + 1);  // the first insert held under 180 bytes, then "; tail"
  EXPECT_EQ(lines[3].substr(179), "; tail\r");
}

TEST_F(EntryTest, AFullDiskAsksRetryThenCancelOrReportsWithoutUserInterface) {
  // Every write to /dev/full fails, so each summary line meets the full-disk path.
  OpenSummary("/dev/full");
  std::strcpy(env_.diskFullInsert, "C:");
  // The two rules answer the two boxes in order: Retry, then Cancel.
  ui::script().add(ui::Rule::message("The disk of C: is full.", ui::IDRETRY));
  ui::script().add(ui::Rule::message("The disk of C: is full.", ui::IDCANCEL));
  const size_t before = Count(Log(), "4017");
  // The Retry writes again and fails again, and the Cancel ends the call with kCancelled, which is
  // not logged as 4017.
  EXPECT_EQ(WriteSummaryLine(env_, 4601, "a", "b"), kCancelled);
  EXPECT_EQ(Count(Log(), "4017"), before);

  // With bit 0x2000 set, the failure is reported as 4188 and returned as kSummaryWriteNoUi.
  env_.settingsFlags |= 0x2000;  // no box: a box shown now would be unanswered and fail the test
  const size_t reported = Count(Log(), "4188");
  EXPECT_EQ(WriteSummaryLine(env_, 4601, "a", "b"), kSummaryWriteNoUi);
  EXPECT_EQ(Count(Log(), "4188"), reported + 1);
}

TEST_F(EntryTest, SummaryTitlesAreCut) {
  struct Row {
    const char* title;
    uint32_t sessionFlags;
    const char* expected;
  };
  // A title is cut at its first control character; with session flag 0x10 set, a title longer than
  // two characters keeps two and gains "...".
  const Row rows[] = {
      {"Lunch\r\nwith Ann", 0, "Lunch"},
      {"Lunch\x1fwith Ann", 0, "Lunch"},
      {"Lunch", 0x10, "Lu..."},
      {"Lu", 0x10, "Lu"},
      {"Lunch\r\nx", 0x10, "Lu..."},
      {"", 0, ""},
  };
  std::strcpy(env_.lineTerminator, "\r\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    env_.sessionFlags = row.sessionFlags;
    EXPECT_EQ(internal::SummaryTitle(env_, row.title), row.expected);
  }
}

// One table of the appointment date test: the earliest-day cut-off, the range, text and numeric date fields,
// repeating items with and without an end.
TEST_F(EntryTest, DateTestTable) {
  // Weekly occurrences fall on day, day+7, day+14 … up to day+70.
  const int32_t day = 40000;
  RepeatRecord weekly;
  weekly.type = 1;  // every seventh day
  weekly.frequency = 7;
  weekly.start = day;
  weekly.end = day + 70;
  RepeatRecord endless = weekly;
  // An end of -1 makes the weekly item endless.
  endless.end = -1;
  char text[9];
  // The same day as date text, for the rows whose range date type is 'A'.
  cvutil::DayNumberToText(day, text);
  struct Row {
    const char* name;
    int16_t cut;
    int32_t earliest, first, last;
    char type;
    std::string value;
    const RepeatRecord* repeat;
    bool out;
  };
  // Rows 14–17: the range day+6..day+8 holds day+7, so the item is kept; day+1..day+5 holds none;
  // day+100 is past day+70; day+700..day+710 holds day+707 for the endless item.
  const Row rows[] = {
      {"numeric, no limits", 0, 0, 0, 0, 'N', std::to_string(day), nullptr, false},
      {"numeric before the cut-off", 1, day + 1, 0, 0, 'N', std::to_string(day), nullptr, true},
      {"cut-off not applied", 0, day + 1, 0, 0, 'N', std::to_string(day), nullptr, false},
      {"numeric before the range", 0, 0, day + 1, 0, 'N', std::to_string(day), nullptr, true},
      {"numeric after the range", 0, 0, 0, day - 1, 'N', std::to_string(day), nullptr, true},
      {"numeric inside the range", 0, 0, day - 1, day + 1, 'N', std::to_string(day), nullptr, false},
      {"numeric with letters passes", 0, 0, day + 1, 0, 'N', "12a", nullptr, false},
      {"empty value passes", 0, 0, day + 1, 0, 'N', "", nullptr, false},
      {"text date after the range", 0, 0, 0, day - 1, 'A', text, nullptr, true},
      {"text date inside", 0, 0, day, day, 'A', text, nullptr, false},
      {"unreadable text passes", 0, 0, 0, day - 1, 'A', "soon", nullptr, false},
      {"repeating, ended before the cut-off", 1, day + 100, 0, 0, 'N', "", &weekly, true},
      {"repeating without end at the cut-off", 1, day + 100, 0, 0, 'N', "", &endless, false},
      {"repeating with an occurrence in range", 0, 0, day + 6, day + 8, 'N', "", &weekly, false},
      {"repeating, no occurrence in range", 0, 0, day + 1, day + 5, 'N', "", &weekly, true},
      {"repeating, range after its end", 0, 0, day + 100, day + 200, 'N', "", &weekly, true},
      {"repeating without end, far range", 0, 0, day + 700, day + 710, 'N', "", &endless, false},
  };
  // The text buffer is set up before DateTest runs; TearDown frees it.
  ASSERT_EQ(cvutil::GrowBufferInit(env_.textBuffer, kTextBufferInitial, kTextBufferInitial, kTextBufferLimit), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.applyEarliestCut = row.cut;
    env_.earliestDay = row.earliest;
    env_.rangeFirstDay = row.first;
    env_.rangeLastDay = row.last;
    env_.rangeDateType = row.type;
    bool out = false;
    ASSERT_EQ(internal::DateTest(env_, row.repeat, row.value.c_str(), out), 0);
    EXPECT_EQ(out, row.out);
  }
  // Seen range: an endless item reaches ten years past the smallest date seen.
  env_.applyEarliestCut = 0;
  env_.rangeFirstDay = env_.rangeLastDay = 0;
  env_.smallestDateSeen = env_.largestDateSeen = 0;
  bool out = false;
  // With an endless item and no value, the seen range spreads from day to day+3650.
  ASSERT_EQ(internal::DateTest(env_, &endless, nullptr, out), 0);
  EXPECT_EQ(env_.smallestDateSeen, day);
  EXPECT_EQ(env_.largestDateSeen, day + 3650);
}

// Records exported into the store: each with the store's log lines; record flags 7 write, meter and
// summarise nothing but count the record.
TEST_F(EntryTest, ExportPutsRecordsWithTheStoresLogLines) {
  OpenSummary();
  // Counting down gives "Meeting 1" first, which is what records[0] holds.
  source_.recordsToExport = 2;
  ASSERT_EQ(ExportAll(), 0);
  ASSERT_EQ(script_.records.size(), 2u);
  EXPECT_EQ(script_.records[0].cleansed["Title"], "Meeting 1");
  // Each record adds a start and a finish line; the third call starts a record, meets the end of
  // records, and puts the END OF FILE head before its finish line.
  const std::vector<std::string> expected = {
      "\r\n --------  TESTX starting assembly of a_record_for_export_to_TIF",
      "\r\n --------  TESTX finished processing  a_record_for_export_to_TIF, rc=0, nRc=0, action=3",
      "\r\n --------  TESTX starting assembly of a_record_for_export_to_TIF",
      "\r\n --------  TESTX finished processing  a_record_for_export_to_TIF, rc=0, nRc=0, action=3",
      "\r\n --------  TESTX starting assembly of a_record_for_export_to_TIF",
      "\r\n --------  END OF FILE\r\n --------  TESTX finished processing  a_record_for_export_to_TIF, rc=0, nRc=4006, action=3",
  };
  EXPECT_EQ(script_.log, expected);
  // The "Read:" lines take the titles FakeExportNext copied into recordTitle; the last line is the
  // handled count.
  EXPECT_EQ(Summary(), "Export starts\r\nRead: Meeting 1\r\nRead: Meeting 0\r\n2 records\r\n");
}

// 7 sets bits 1, 2 and 4, which in ExportRecord turn off the write, progress event 2 and the
// summary line.
int32_t SkipAll(TranslatorEnv*, void**) { return 7; }

TEST_F(EntryTest, RecordFlagsSevenCountTheRecordOnly) {
  OpenSummary();
  env_.progress = ProgressRecorder;
  // The first call only opens; the swap takes effect for the record call that follows.
  ASSERT_EQ(Export(), 0);
  env_.callbacks.exportNext = SkipAll;
  // Cleared so only the record call's events are checked.
  gEvents.clear();
  ASSERT_EQ(Export(), 0);
  EXPECT_TRUE(script_.records.empty());
  EXPECT_EQ(env_.recordsCounted, 1);
  EXPECT_EQ(env_.recordsHandled, 1);
  for (const auto& e : gEvents) EXPECT_NE(e[0], 2);
  EXPECT_EQ(Summary(), "Export starts\r\n");
  // The finish line's head joins FlagWord for 7 and ActionWord for a read.
  EXPECT_NE(script_.log.back().find("  SKIP_ALL - READ"), std::string::npos);
}

// Import side.
TEST_F(EntryTest, ImportHandsEachRecordToTheDataSource) {
  // Session kind 30 with direction 0 imports from the store into the data source.
  env_.sessionKind = 30;
  env_.direction = 0;
  // A nonempty target, so the empty-target callback must not run.
  std::ofstream("target.dat") << "data";
  std::strcpy(env_.targetDataPath, "target.dat");
  OpenSummary();
  // The import title comes from field 1 of the field list.
  block_.importTitleIndex = 1;  // "Title" in the field list
  script_.record().in("Title", "Lunch");
  script_.record().in("Title", "Dinner");
  ASSERT_EQ(ImportAll(), 0);
  EXPECT_EQ(source_.writes, 2);
  EXPECT_EQ(source_.emptyTargets, 0);
  // The field-usage table pairs each engine name with the data source's name, padded to a fixed
  // column.
  EXPECT_EQ(Summary(), "Import starts\r\nAdded: Lunch\r\nAdded: Dinner\r\n2 records\r\nFields used:\r\n"
                       "Engine                         Calendar\r\n"
                       "Date---------------------------When\r\nTitle--------------------------Subject\r\n");
}

TEST_F(EntryTest, AnAbsentOrEmptyTargetIsAnEmptyImport) {
  env_.sessionKind = 30;
  env_.direction = 0;
  // Both a missing target and a zero-length file count as empty.
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    if (exists) std::ofstream("empty.dat");
    std::strcpy(env_.targetDataPath, "empty.dat");
    // Source, flags, phase and summary are reset so each iteration runs a whole import from the
    // open.
    source_ = FakeSource();
    env_.sessionFlags = 0;
    env_.phase = kPhaseOpen;
    OpenSummary();
    script_.records.clear();
    script_.record().in("Subject", "Lunch");
    ASSERT_EQ(ImportAll(), 0);
    EXPECT_EQ(source_.emptyTargets, 1);
    EXPECT_TRUE(env_.sessionFlags & 0x80000);
    // rfind at position 0 tests that the summary starts with the empty-target header.
    EXPECT_EQ(Summary().rfind("Import starts into an empty target\r\n", 0), 0u);
  }
}

TEST_F(EntryTest, AnEmptyStoreIsNothingToImportOnTheFirstPassOnly) {
  env_.sessionKind = 30;
  env_.direction = 0;
  const size_t before = Count(Log(), "4035");
  // On the first pass an empty store stops the import with kNothingToImport and logs 4035 once.
  EXPECT_EQ(Import(), kNothingToImport);
  EXPECT_EQ(Count(Log(), "4035"), before + 1);
}

TEST_F(EntryTest, AnEmptyStoreOnTheSecondPassJustFinishes) {
  env_.sessionKind = 30;
  env_.direction = 0;
  env_.secondPass = 1;
  // With secondPass set, the same empty store runs to the finish with no writes.
  ASSERT_EQ(ImportAll(), 0);
  EXPECT_EQ(source_.writes, 0);
}

TEST_F(EntryTest, SessionKind40NeverWrites) {
  env_.sessionKind = 40;
  env_.direction = 0;
  script_.record().in("Subject", "Lunch");
  // Session kind 40 reaches kPhaseFinish in two calls and never hands the record to WriteRecord.
  ASSERT_EQ(Import(), 0);
  EXPECT_EQ(Import(), 0);
  EXPECT_EQ(env_.phase, kPhaseFinish);
  EXPECT_EQ(source_.writes, 0);
}

TEST_F(EntryTest, ImportTitleOnAnUnsupportedSessionKindIs4094) {
  env_.sessionKind = 20;
  env_.direction = 0;
  block_.importTitleIndex = 1;
  script_.record().in("Subject", "Lunch");
  ASSERT_EQ(Import(), 0);
  const size_t before = Count(Log(), "4094");
  // A title index with session kind 20 makes the record call return 4094 and log it once.
  EXPECT_EQ(Import(), 4094);
  EXPECT_EQ(Count(Log(), "4094"), before + 1);
}

// Interface-file sessions: a record larger than 36,864 bytes fails alone (4078, reported once) and the import
// goes on with the records after it; a record just under the limit is read.
TEST_F(EntryTest, AnInterfaceRecordPastTheLimitFailsAloneAndTheRestIsRead) {
  {
    InterfaceFile file;
    int32_t count = 1;
    ASSERT_EQ(file.Open(0, "big.if", 2, count), 0);
    RecordSet* set = file.AddRecordSet("4", 1, kExportDelimiter, kExportTerminator);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(file.DefineField(set, "Subject", 0, kIfCounted), 0);
    // The third size, 36800, is under the 36,864-byte limit; the second, 40000, is over it.
    for (size_t size : {size_t(10), size_t(40000), size_t(36800), size_t(10)}) {
      std::vector<uint8_t> image(4, 0);
      // The first two image bytes hold the size, low byte first: 40000 is 0x9C40, so 0x40 then
      // 0x9C.
      image[0] = uint8_t(size & 0xFF);
      image[1] = uint8_t((size >> 8) & 0xFF);
      image.insert(image.end(), size, 'x');
      image.push_back(kExportDelimiter);
      image.push_back(kExportTerminator);
      ASSERT_EQ(file.WriteRecord(set, image), 0);
    }
    ASSERT_EQ(file.CloseRecordSet(set), 0);
    ASSERT_EQ(file.Close(), 0);
  }
  env_.sessionKind = 0;
  env_.direction = 0;
  std::strcpy(env_.interfaceFilePath, "big.if");
  // The first call opens the file and takes the expected count (4) from it.
  ASSERT_EQ(Import(), 0);
  EXPECT_EQ(env_.expectedRecords, 4);
  const size_t before = Count(Log(), "4078");
  ASSERT_EQ(ImportAll(), 0);
  EXPECT_EQ(Count(Log(), "4078"), before + 1);
  EXPECT_EQ(source_.writes, 3);
  EXPECT_EQ(env_.recordsCounted, 4);
  // The failed record never grew the image past the limit.
  EXPECT_LE(env_.interfaceImage.size(), 36864u);
}

// The date test looks at the record in hand: a record before the range is left out even when the record before
// it was skipped by the data source.
TEST_F(EntryTest, ARecordAfterASkippedOneStillHasItsDateTested) {
  env_.sessionKind = 30;
  env_.direction = 0;
  env_.recordKind = 0;
  // The first record falls inside the range and the second before its first day.
  env_.rangeFirstDay = cvutil::DateTextToDayNumber("20260101");
  // FakeWrite marks each record it gets as skipped, so the first record is skipped by the data
  // source.
  source_.actionAfterWrite = kActionSkip;
  script_.record().in("When", "20260105").in("Date", "20260105");
  script_.record().in("When", "20250101").in("Date", "20250101");
  ASSERT_EQ(ImportAll(), 0);
  // Only the first record reaches WriteRecord; the second is left out by its date.
  EXPECT_EQ(source_.writes, 1);
}

// An appointment before the range is left out, unless it is a deleted record: those are never filtered.
TEST_F(EntryTest, ADeletedRecordIsNeverFilteredByItsDate) {
  // The date field comes first, and _Delta marks deleted records.
  a_ = {Entry("Date", 'D', 0x400), Entry("Title", 'A', 0x20), Entry("_Delta", 'A')};
  b_ = {Entry("When", 'D', 0x400), Entry("Subject", 'A', 0x20), Entry("Delta", 'A')};
  for (int i = 0; i < 3; ++i) a_[size_t(i)].partner = b_[size_t(i)].partner = static_cast<int16_t>(i);
  block_ = EngineDescriptionBlock{};
  block_.entriesA = a_.data();
  block_.entriesB = b_.data();
  block_.fieldCountA = block_.fieldCountB = 3;
  for (int16_t i = 0; i < 3; ++i) {
    // Links each entry into its side's chain, which DefineExportSet walks through next.
    InsertInChain(block_.entriesA, block_.chainHeadA, i);
    InsertInChain(block_.entriesB, block_.chainHeadB, i);
  }
  // Session kind 0 exports into the interface file at interfaceFilePath.
  env_.sessionKind = 0;
  env_.recordKind = 0;
  std::strcpy(env_.interfaceFilePath, "out.if");
  env_.rangeFirstDay = cvutil::DateTextToDayNumber("20260101");
  // "Old" falls before the range and is left out; "Deleted" has _Delta "D" and skips every filter;
  // "New" falls inside.
  source_.rows = {{{"Title", "Old"}, {"Date", "20250101"}},
                  {{"Title", "Deleted"}, {"Date", "20250101"}, {"_Delta", "D"}},
                  {{"Title", "New"}, {"Date", "20260105"}}};
  ASSERT_EQ(ExportAll(), 0);
  InterfaceFile file;
  int32_t capacity = 0;
  ASSERT_EQ(file.Open(0, "out.if", 1, capacity), 0);
  // The export set is named after the record kind, here "0".
  RecordSet* set = file.FindRecordSet("0");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(file.RecordCount(set), 2);
  EXPECT_EQ(env_.leftOutByRange, 0);  // no summary file: nothing counted there
}

// Without the engine's callback the progress goes to the dialog: the bar's range is twice the total and the
// label names both sides.
TEST_F(EntryTest, ProgressWithoutCallbackGoesToTheDialog) {
  // Static, because the capture-less window procedure below cannot capture a local.
  static std::vector<std::pair<uint32_t, ui::WPARAM>> barMessages;
  barMessages.clear();
  ASSERT_TRUE(ui::registerClass("EntryTestDialog", [](ui::HWND, uint32_t, ui::WPARAM, ui::LPARAM) { return ui::LRESULT(0); }));
  ASSERT_TRUE(ui::registerClass("EntryTestBar", [](ui::HWND, uint32_t m, ui::WPARAM w, ui::LPARAM) {
    // Only messages 0x6BC–0x6BE are kept, with their wParam.
    if (m >= 0x6BC && m <= 0x6BE) barMessages.emplace_back(m, w);
    return ui::LRESULT(0);
  }));
  auto dialog = ui::createWindow({.className = "EntryTestDialog", .title = "Progress"});
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(ui::registerClass("EntryTestLabel", [](ui::HWND h, uint32_t m, ui::WPARAM w, ui::LPARAM l) {
    return ui::defWindowProc(h, m, w, l);
  }));
  // The driver looks the label and bar up by ids 107 and 108 under the dialog.
  auto label = ui::createWindow({.className = "EntryTestLabel", .title = "", .style = ui::WS_CHILD, .parent = *dialog, .id = 107});
  ASSERT_TRUE(label);
  auto bar = ui::createWindow({.className = "EntryTestBar", .title = "", .style = ui::WS_CHILD, .parent = *dialog, .id = 108});
  ASSERT_TRUE(bar);
  env_.progressDialog = reinterpret_cast<void*>(uintptr_t(*dialog));
  env_.progressBar = reinterpret_cast<void*>(uintptr_t(*bar));
  env_.expectedRecords = 5;
  ASSERT_EQ(Export(), 0);
  ASSERT_FALSE(barMessages.empty());
  // An expected count of 5 gives a range of 10.
  EXPECT_EQ(barMessages[0], (std::pair<uint32_t, ui::WPARAM>{0x6BE, 10}));
  EXPECT_EQ(ui::getWindowText(*label), "Exporting Calendar to Engine");
  source_.recordsToExport = 1;
  ASSERT_EQ(Export(), 0);
  // After one record, the last bar message is 0x6BC with 0.
  EXPECT_EQ(barMessages.back(), (std::pair<uint32_t, ui::WPARAM>{0x6BC, 0}));
  ASSERT_TRUE(ui::destroyWindow(*dialog));
}

}  // namespace
}  // namespace translator
