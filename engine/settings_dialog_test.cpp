// The settings dialog of ordinal 6, headless through answers rules, over MemLink A and MemLink B: what engine.db
// holds after OK and that Cancel changes nothing, page by page; the option masks against the controls recorded;
// connector options and the connection test; the conflict journal restored and discarded; a reset pair.
#include "engine/settings_dialog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sync/fan_out.h"
#include "engine/sync/history.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "connectors/common/field_table.h"
#include "platform/ui/box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "testing/home.h"

namespace cvengine {
namespace {

namespace ui = platform::ui;
using ::testing::PlatformHomeTest;

// Builds a three-field record (Last, First and an Email derived from the last name), so records
// made with different last names differ in Last and Email even when First is left at its default.
memlink::Fields person(const std::string& last, const std::string& first = "Pat") {
  return {{"Last", last}, {"First", first}, {"Email", last + "@example.com"}};
}

// Each test drives one Engine through the real settings dialog, with scripted answers instead of a
// user; helpers write settings as the command-line tool does, dump engine.db's settings tables as
// text, and read back what the UI recorded.
class SettingsDialogTest : public PlatformHomeTest {
 protected:
  void SetUp() override {
    // Registers the module that supplies both test sides before any session, so discovery in
    // discover() can find both classes; on failure the registration output is printed.
    auto reg = ::testing::registerModules({"MemLink.dll"});
    ASSERT_EQ(reg.status, 0) << reg.out;
    // Both hooks are installed before any session, so engine_.showSettings reaches
    // showSettingsDialog and runs invoked from it use the sync pair runner.
    engine_.setPairRunner(sync::pairRunner());
    engine_.setSettingsDialog(showSettingsDialog);
  }
  // The result is ignored, so this also runs when a test ended its session itself or an ASSERT
  // stopped it between beginSession and endSession.
  void TearDown() override { engine_.endSession(); }

  // Runs a settings script on engine.db as `cvengine-tool settings` does (fixtures).
  void core(const std::string& script) {
    // A fresh Store per call that is dropped at return, so this helper holds nothing open on
    // engine.db when a dialog is shown afterwards.
    auto store = Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok()) << store.error().text();
    // Cases with no setup pass an empty script, and the assertion requires that to succeed as
    // well.
    auto out = sync::runSettingsScript(*store, script);
    ASSERT_TRUE(out.ok()) << out.error().text();
  }
  // Registers both MemLink classes (the session's discovery) without keeping a session open.
  void discover() {
    ASSERT_EQ(engine_.beginSession(0, nullptr), 0);
    ASSERT_EQ(engine_.endSession(), 0);
  }
  // Rules are parsed under the source name "test" and appended to the shared script; a rule
  // answers its template whenever that dialog opens, so the order of lines does not have to follow
  // the order the dialogs appear in.
  void answer(const std::string& text) {
    auto rules = ui::parseAnswers(text, "test");
    ASSERT_TRUE(rules.ok()) << rules.error().text();
    for (ui::Rule& r : *rules) ui::script().add(std::move(r));
  }
  // Returns -1 when no session can begin; that is none of the dialog's answers (0, 4017, 4255,
  // 4107), so it shows up as a mismatch. The session is ended whatever the dialog answered.
  int32_t settings() {
    if (engine_.beginSession(0, nullptr) != 0) return -1;
    // The second argument is the link server module that OK uses for the handheld set-up; the
    // first is the program's name.
    const int32_t r = engine_.showSettings("Nimbo Sync", "NimboLinkServer.dll");
    engine_.endSession();
    return r;
  }

  // What the settings of engine.db hold, one line per row.
  std::string state() {
    // Opens engine.db anew on each call, so the dump shows what a committed dialog left and
    // nothing from an open transaction.
    auto store = Store::open(platform::Home::current());
    EXPECT_TRUE(store.ok());
    if (!store.ok()) return "";
    // The schema is ensured first, so a home with no tables yet gives an empty dump instead of
    // failing prepares.
    EXPECT_TRUE(sync::ensureSchema(store->db()).ok());
    std::string out;
    // Each entry holds a query and the number of columns copied per row; the count must match the
    // select list, for example 8 for the options row. Storage keys matching LastSeq% are excluded.
    const std::pair<const char*, int> queries[] = {
        {"SELECT 'pair', id, system_a, system_b, direction FROM system_pairs ORDER BY id", 5},
        {"SELECT 'section', id, system_pair, type, enabled FROM section_pairs ORDER BY id", 5},
        {"SELECT 'options', system_pair, policy, guard_min, guard_percent, data_a, data_b, filters "
         "FROM sync_pair_options ORDER BY system_pair", 8},
        {"SELECT 'storage', scope, section, key, number, text FROM storage WHERE key NOT LIKE 'LastSeq%' "
         "ORDER BY scope, key", 6},
        {"SELECT 'conflict', id, pair, restored FROM sync_conflicts ORDER BY id", 4},
        {"SELECT 'links', pair, count(*) FROM sync_links GROUP BY pair ORDER BY pair", 3},
    };
    // A query that fails to prepare is reported and skipped, so the other tables still appear in
    // the dump.
    for (const auto& [q, columns] : queries) {
      auto s = store->db().prepare(q);
      EXPECT_TRUE(s.ok()) << q << ": " << s.error().text();
      if (!s.ok()) continue;
      // valueOr(false) stops the loop on a stepping error just as it does after the last row.
      while (s->step().valueOr(false)) {
        // Columns are joined by one space with no trailing space, so empty values leave visible
        // gaps: an options row with empty data_b and filters ends "a file.mls" followed by two
        // spaces.
        for (int c = 0; c < columns; ++c) out += (c ? " " : "") + s->text(c);
        out += "\n";
      }
    }
    return out;
  }

  // Record lines of an event (dialog-open, box…) whose template or text field matches.
  std::vector<ui::RecordLine> recorded(const std::string& event, const std::string& key, const std::string& pattern) {
    std::vector<ui::RecordLine> out;
    // A missing or unreadable record file yields no lines rather than a failure.
    auto lines = ui::readRecord(platform::Home::current().path() + "/ui/record");
    if (!lines) return out;
    for (const ui::RecordLine& l : *lines) {
      auto v = l.field(key);
      if (l.event == event && v && ui::matchesPattern(pattern, *v)) out.push_back(l);
    }
    return out;
  }

  // Each call opens the store file again, so a test reads a side's current contents after a run
  // made through a different open.
  memlink::Store memStore(const std::string& path) {
    auto s = memlink::Store::open(path);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }

  // The single engine that every session of a test begins and ends on.
  Engine engine_;
};

// A MemLink pair with its data files, set up through the core.
constexpr const char* kPairWithFiles = "pair add 951 952 off\ndatafile 1 A a.mls\ndatafile 1 B b.mls\n";

// Each case starts from empty pair tables, optionally sets up through the core, answers the main
// dialog and at most one page, and then compares the dump. An expected value of "" means unchanged
// and "\n" means every dumped table is empty.
TEST_F(SettingsDialogTest, PairsPageCases) {
  struct Case {
    const char* name;
    const char* setup;     // core script before the dialog
    const char* answers;
    int32_t result;
    const char* expected;  // state() after, "" = as before
  };
  // Example: in "sections enabled and directed", sections 1 and 3 go from 0 to 1, the pair's
  // direction becomes 1 after 1204, and the path typed into 1207 becomes data_a with the default
  // policy and guards 10 and 50. A page cancelled under a main OK, or a main Cancel after a page
  // OK, leaves the dump as it was.
  const Case cases[] = {
      {"add a pair", "",
       "dialog 300 click 1001 press OK\n"
       "dialog 301 select 1101 \"MemLink A\" select 1102 \"MemLink B\" press OK\n",
       0,
       "pair 1 951 952 0\nsection 1 1 3 0\nsection 2 1 6 0\nsection 3 1 0 0\nsection 4 1 4 0\n"},
      {"added pair, then Cancel", "",
       "dialog 300 click 1001 press Cancel\n"
       "dialog 301 select 1101 \"MemLink A\" select 1102 \"MemLink B\" press OK\n",
       4017, ""},
      {"add page cancelled, main OK", "",
       "dialog 300 click 1001 press OK\n"
       "dialog 301 select 1101 \"MemLink A\" select 1102 \"MemLink B\" press Cancel\n",
       0, ""},
      {"sections enabled and directed, data files", "pair add 951 952 off\n",
       "dialog 300 click 1003 press OK\n"
       "dialog 302 select 1201 \"Address Book\" click 1202 select 1201 Calendar click 1202 click 1204 "
       "type 1207 \"/data/a file.mls\" press OK\n",
       0,
       "pair 1 951 952 1\nsection 1 1 3 1\nsection 2 1 6 0\nsection 3 1 0 1\nsection 4 1 4 0\n"
       "options 1 default 10 50 /data/a file.mls  \n"},
      {"a section switched off", "pair add 951 952 on\n",
       "dialog 300 click 1003 press OK\n"
       "dialog 302 select 1201 Notepad click 1202 press OK\n",
       0,
       "pair 1 951 952 0\nsection 1 1 3 1\nsection 2 1 6 0\nsection 3 1 0 1\nsection 4 1 4 1\n"},
      {"sections changed, then Cancel", "pair add 951 952 off\n",
       "dialog 300 click 1003 press Cancel\n"
       "dialog 302 select 1201 \"Address Book\" click 1202 click 1205 press OK\n",
       4017, ""},
      {"sections page cancelled, main OK", "pair add 951 952 off\n",
       "dialog 300 click 1003 press OK\n"
       "dialog 302 select 1201 \"Address Book\" click 1202 press Cancel\n",
       0, ""},
      {"a pair removed", kPairWithFiles, "dialog 300 click 1002 press OK\n", 0, "\n"},
      {"a pair removed, then Cancel", kPairWithFiles, "dialog 300 click 1002 press Cancel\n", 4017, ""},
  };
  // The fixture is shared by every case, so each iteration must undo what the previous one stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = Store::open(platform::Home::current());
      ASSERT_TRUE(store.ok());
      ASSERT_TRUE(sync::ensureSchema(store->db()).ok());
      for (const char* table : {"system_pairs", "section_pairs", "sync_pair_options"}) {
        auto r = store->db().exec(std::string("DELETE FROM ") + table);
        ASSERT_TRUE(r.ok()) << r.error().text();
      }
      (void)store->db().exec("DELETE FROM sqlite_sequence");  // ids count from 1 again
    }
    // Discovery runs after the tables are cleared, so both systems are registered again before a
    // setup script names 951 and 952.
    discover();
    core(c.setup);
    const std::string before = state();
    answer(c.answers);
    EXPECT_EQ(settings(), c.result);
    const std::string after = state();
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(after, before);
    } else if (std::string(c.expected) == "\n") {
      EXPECT_EQ(after, "");
    } else {
      EXPECT_EQ(after, c.expected);
    }
    // This case's rules are dropped so they cannot answer dialogs opened by the next case.
    ui::script().clear();
  }
}

// After discovery the module file is deleted, so both systems stay registered but cannot load. The
// Add Pair page's first OK is refused with a message and the page stays open until its Cancel;
// Options A shows the load failure. The main OK still answers 0 and changes nothing.
TEST_F(SettingsDialogTest, ModuleGoneShowsNotAvailableAndCannotBePaired) {
  discover();
  core("pair add 951 952 on\n");
  ASSERT_TRUE(platform::fs::deleteFile(bin() + "/MemLink.dll").ok());
  answer("dialog 300 click 1001 click 1004 press OK\n"
         "dialog 301 select 1101 \"MemLink A (not available)\" select 1102 \"MemLink B (not available)\" press OK "
         "press Cancel\n"
         "message \"The connector of MemLink A cannot be loaded, so no pair can use it.\" answer OK\n"
         "message \"The options of MemLink A could not be shown: The connector of MemLink A cannot be loaded*\" "
         "answer OK\n");
  const std::string before = state();
  EXPECT_EQ(settings(), 0);
  // Only one main dialog opened in this test; its pairs list is recorded as control type, item
  // count and selection.
  auto open = recorded("dialog-open", "template", "300");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].field("c1000").value_or(""),
            "LISTBOX;items=1;sel=MemLink A (not available) - MemLink B (not available)");
  // The pair keeps its sections: a gone module disables them at the next load, it never drops them.
  EXPECT_EQ(state(), before);
  // The settings script refuses what the dialog refuses.
  auto store = Store::open(platform::Home::current());
  ASSERT_TRUE(store.ok());
  // The script refuses the pair in either order; the error names system 951.
  auto added = sync::runSettingsScript(*store, "pair add 952 951\n");
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().text().find("system 951 (MemLink A) is not available"), std::string::npos)
      << added.error().text();
}

// The switches of NimboSettings.cfg, as masks, against the pages and controls the record shows.
TEST_F(SettingsDialogTest, OptionMasksShowAndHidePagesAndControls) {
  // Each row sets both masks for one session and checks the recorded visibility of the main dialog
  // and, when the row lists any, of the conflicts page.
  discover();
  core("pair add 951 952 on\n");
  struct Row {
    const char* name;
    uint64_t show, hide;
    std::vector<int32_t> shown, hidden;            // controls of the main dialog
    std::vector<int32_t> pageShown, pageHidden;    // controls of the conflicts page (when it is shown)
  };
  // The desktop's masks with every switch absent: show 0x200|0x8|0x40000|0x20000|0x10, hide 0x500|0x8000.
  const uint64_t kShow = 0x200 | 0x8 | 0x40000 | 0x20000 | 0x10, kHide = 0x500 | 0x8000;
  const Row rows[] = {
      {"every switch absent", kShow, kHide, {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1009}, {1008, 1010},
       {1301, 1303, 1308, 1310, 1312}, {1302}},
      {"ShowFilters 0", kShow | 0x8000, 0x500, {1008}, {1010}, {}, {}},
      {"ShowFieldMapping 0", kShow & ~uint64_t{0x8}, kHide | 0x8, {1006}, {1007}, {}, {}},
      {"ShowSettings 0", kShow & ~uint64_t{0x10}, kHide | 0x10, {1004, 1005}, {1001, 1002, 1003}, {}, {}},
      {"ShowConflicts 0", kShow & ~uint64_t{0x20000}, kHide | 0x20000, {1006}, {}, {1308, 1310},
       {1301, 1302, 1303, 1312, 1313}},
      {"ShowConfirmations 0", kShow & ~uint64_t{0x40000}, kHide | 0x40000, {1006}, {}, {1301, 1312},
       {1308, 1310}},
      {"ShowConflicts and ShowConfirmations 0", kShow & ~uint64_t{0x60000}, kHide | 0x60000, {}, {1006}, {}, {}},
      {"reset page and run-time dialogs shown", kShow | 0x500, 0x8000, {1010}, {}, {1302}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only rows that list conflicts-page controls click 1006; every row ends with Cancel, so
    // showSettings answers 4017 each time.
    const bool page = row.pageShown.size() + row.pageHidden.size() > 0;
    answer(page ? "dialog 300 click 1006 press Cancel\ndialog 303 press Cancel\n" : "dialog 300 press Cancel\n");
    ASSERT_EQ(engine_.beginSession(0, nullptr), 0);
    // The masks are set inside the session, after beginSession and before the dialog is shown;
    // each row sets both masks in full.
    ASSERT_EQ(engine_.setOptionFlags(row.show, row.hide), 0);
    EXPECT_EQ(engine_.showSettings("Nimbo Sync", "NimboLinkServer.dll"), 4017);
    ASSERT_EQ(engine_.endSession(), 0);
    // The last opening of the template is used, because the record also holds the openings from
    // earlier rows. A field is "c" plus the control id; a control the line lacks reads "?" in the
    // shown check and ";hidden" in the hidden check.
    auto checkControls = [&](const char* templ, const std::vector<int32_t>& shown, const std::vector<int32_t>& hidden) {
      auto open = recorded("dialog-open", "template", templ);
      ASSERT_FALSE(open.empty());
      const ui::RecordLine& line = open.back();
      for (int32_t id : shown) {
        EXPECT_EQ(line.field("c" + std::to_string(id)).value_or("?").find(";hidden"), std::string::npos)
            << templ << " control " << id << " is hidden";
      }
      for (int32_t id : hidden) {
        EXPECT_NE(line.field("c" + std::to_string(id)).value_or(";hidden").find(";hidden"), std::string::npos)
            << templ << " control " << id << " is shown";
      }
    };
    checkControls("300", row.shown, row.hidden);
    if (page) checkControls("303", row.pageShown, row.pageHidden);
    ui::script().clear();
  }
}

// Side B's options fail with the stored text and the failure is shown once; side A's options still
// store OptionsShown 1 under scope "1/A/default", and the filters page writes its values. The
// second run shows that a main Cancel also drops what side A's options dialog stored.
TEST_F(SettingsDialogTest, ConnectorOptionsFailingInitializeAreToldOnceAndNothingElseIsLost) {
  discover();
  core(std::string(kPairWithFiles) + "option 1 B OptionsFail \"the options store is locked\"\n");
  answer("dialog 300 click 1005 click 1004 click 1008 press OK\n"
         "dialog 305 type 1501 30 check 1503 press OK\n"
         "message \"The options of MemLink B could not be shown: the options store is locked\" answer OK\n");
  EXPECT_EQ(settings(), 0);
  // The record keeps boxes from this test only, so exactly one box means the failure was reported
  // once.
  EXPECT_EQ(recorded("box", "text", "The options of MemLink B*").size(), 1u);
  const std::string after = state();
  EXPECT_NE(after.find("storage 1/A/default  OptionsShown 1 \n"), std::string::npos) << after;
  EXPECT_NE(after.find("calendar-back=30;skip-completed=on"), std::string::npos) << after;

  // Cancel forgets what the options dialog stored.
  answer("dialog 300 click 1004 press Cancel\n");
  EXPECT_EQ(settings(), 4017);
  EXPECT_EQ(state(), after);
}

TEST_F(SettingsDialogTest, TestConnectionShowsEachSidesText) {
  discover();
  // Side B is set up to fail its connection test with the given text while side A succeeds; both
  // results appear in one box.
  core(std::string(kPairWithFiles) + "option 1 B ConnectionFail \"the server refused the password\"\n");
  answer("dialog 300 click 1009 press Cancel\n"
         "message \"The connection test of MemLink A succeeded.\\nThe connection test of MemLink B failed: "
         "the server refused the password\" answer OK\n");
  EXPECT_EQ(settings(), 4017);
  EXPECT_EQ(recorded("box", "text", "The connection test*").size(), 1u);
}

// Policy button 1304 stores prefer-b here, and the guards become 25 and 40. The filter values
// typed as back 14, ahead 60 and fan-out 365 are stored in key order, not in the order they were
// typed.
TEST_F(SettingsDialogTest, ConflictsPageFiltersAndPolicy) {
  discover();
  core(kPairWithFiles);
  answer("dialog 300 click 1006 click 1008 press OK\n"
         "dialog 303 click 1304 type 1308 25 type 1310 40 press OK\n"
         "dialog 305 type 1501 14 type 1502 60 type 1504 365 press OK\n");
  EXPECT_EQ(settings(), 0);
  EXPECT_NE(state().find("options 1 prefer-b 25 40 a.mls b.mls calendar-ahead=60;calendar-back=14;fan-out=365\n"),
            std::string::npos)
      << state();
  {
    // The window the dialog stored is the one a run fans series out in.
    auto store = Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok());
    auto options = sync::loadPairOptions(store->db(), 1);
    ASSERT_TRUE(options.ok());
    // With day 50000 the window runs from 49986 to 50365: calendar-back sets its start and fan-out
    // its end, and calendar-ahead (60) plays no part in it.
    const sync::FanWindow w = sync::fanWindow(options->filters, 50000);
    EXPECT_EQ(w.from, 50000 - 14);
    EXPECT_EQ(w.to, 50000 + 365);
  }
  const std::string before = state();
  struct Refused {
    const char* button;
    const char* page;
    const char* message;
  };
  // Each value is out of range: a percentage of 0 is below 1, and -3 days is below 0. The page's
  // OK is refused with the message, so the page stays open until its Cancel. The main OK then
  // answers 0 with the dump unchanged.
  const Refused refused[] = {
      {"1006", "dialog 303 type 1310 0 press OK press Cancel\n",
       "Enter a number of records of 0 or more and a percentage from 1 to 100."},
      {"1008", "dialog 305 type 1501 -3 press OK press Cancel\n", "Enter a number of days from 0 to 36500."},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.page);
    answer(std::string("dialog 300 click ") + r.button + " press OK\n" + r.page + "message \"" + r.message +
           "\" answer OK\n");
    EXPECT_EQ(settings(), 0);
    EXPECT_EQ(state(), before);
  }
}

// A conflict resolved unattended (side A wins), then the losing version restored from the dialog: the next run
// writes it to both sides and the entry goes; discarded instead, nothing is written.
TEST_F(SettingsDialogTest, JournalRestoreAndDiscard) {
  // Side A wins every conflict here. A record is created on A only, and the first run copies it to
  // B, whose only record then gives uid[1].
  discover();
  core(std::string(kPairWithFiles) + "enable 1 on\npolicy 1 prefer-a\n");
  const std::string a = root() + "/a.mls", b = root() + "/b.mls";
  std::string uid[2];
  uid[0] = *memStore(a).add(person("Lee"));
  auto run = [&] {
    auto store = Store::open(platform::Home::current());
    EXPECT_TRUE(store.ok());
    sync::RunReport report;
    EXPECT_EQ(sync::runPairStandalone(*store, 1, "default", {}, &report), 0);
    return report;
  };
  run();
  uid[1] = memStore(b).all().at(0).uid;
  auto firstNames = [&] {
    return std::array<std::string, 2>{memStore(a).find(uid[0])->fields.at("First"),
                                      memStore(b).find(uid[1])->fields.at("First")};
  };
  // Both passes reuse the same linked record. Each pass edits First differently on the two sides;
  // the run reports one conflict and copies A's "Alex" over B's value.
  for (bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restore" : "discard");
    ASSERT_TRUE(memStore(a).put(uid[0], person("Lee", "Alex")).ok());
    ASSERT_TRUE(memStore(b).put(uid[1], person("Lee", restore ? "Sam" : "Kim")).ok());
    EXPECT_EQ(run().conflicts, 1u);
    EXPECT_EQ(firstNames(), (std::array<std::string, 2>{"Alex", "Alex"}));

    const int32_t button = restore ? 1313 : 1314;
    std::vector<std::string> items;
    // Dialog drivers are used here instead of text rules, so the test can read the journal list
    // while the page is open.
    ui::script().add(ui::driveDialog("300", [](ui::DialogDriver& d) {
      ASSERT_TRUE(d.click(1006).ok());
      ASSERT_TRUE(d.press(ui::IDOK).ok());
    }));
    ui::script().add(ui::driveDialog("303", [&](ui::DialogDriver& d) {
      items = d.items(1312);
      ASSERT_EQ(items.size(), 1u);
      ASSERT_TRUE(d.select(1312, items[0]).ok());
      ASSERT_TRUE(d.click(button).ok());
      // The list is read again after the button, so the test sees what the page shows after
      // Restore or Discard.
      items = d.items(1312);
      ASSERT_TRUE(d.press(ui::IDOK).ok());
    }));
    EXPECT_EQ(settings(), 0);
    if (restore) {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_NE(items[0].find("Address Book: record " + uid[0] + "/" + uid[1] + ", side B's version lost on "),
                std::string::npos)
          << items[0];
      EXPECT_NE(items[0].find("(restored at the next synchronization)"), std::string::npos) << items[0];
    } else {
      EXPECT_TRUE(items.empty()) << "the discarded entry is gone at once";
    }
    // After a restore, the lost "Sam" is written to both sides, which gives 2 writes (A held Alex,
    // and B had been overwritten with Alex). After a discard nothing is written.
    sync::RunReport next = run();
    EXPECT_EQ(firstNames(), restore ? (std::array<std::string, 2>{"Sam", "Sam"})
                                    : (std::array<std::string, 2>{"Alex", "Alex"}));
    EXPECT_EQ(next.writes[0] + next.writes[1], restore ? 2u : 0u);
    EXPECT_EQ(state().find("conflict "), std::string::npos) << "the journal entry is gone";
  }
}

// A partner chosen for a field of side A takes effect at the next run, which starts the pair over (its history is
// kept slot by slot); Default brings the default map back; Cancel keeps the map as it was.
TEST_F(SettingsDialogTest, FieldMappingChangesAPartnerAndRestoresTheDefault) {
  // The map is read through the script's "fields 1" command. By default Email is mapped and Custom
  // is not.
  discover();
  core(std::string(kPairWithFiles) + "enable 1 on\n");
  auto fields = [&] {
    auto store = Store::open(platform::Home::current());
    EXPECT_TRUE(store.ok());
    // A failed listing gives no lines, so the comparison fails instead of crashing.
    auto out = sync::runSettingsScript(*store, "fields 1\n");
    EXPECT_TRUE(out.ok()) << out.error().text();
    std::string joined;
    for (const std::string& l : out.valueOr({})) joined += l + "\n";
    return joined;
  };
  const std::string defaults = fields();
  ASSERT_NE(defaults.find("Email = Email\n"), std::string::npos) << defaults;
  ASSERT_EQ(defaults.find("Custom"), std::string::npos) << "a system-specific field is mapped only by the user";

  // The text ends with "press " so each use adds the page's button. It pairs Custom with Custom
  // and then unmaps Email.
  const char* kChange =
      "dialog 304 select 1402 \"Custom (not mapped)\" select 1403 Custom click 1404 "
      "select 1402 \"Email = Email\" click 1405 press ";
  // A main Cancel discards the page's OK: 4017, and the map is unchanged.
  answer(std::string("dialog 300 click 1007 press Cancel\n") + kChange + "OK\n");
  EXPECT_EQ(settings(), 4017);
  EXPECT_EQ(fields(), defaults);

  const std::string a = root() + "/a.mls", b = root() + "/b.mls";
  // This record exists only on A before the first run of the pair, so that run copies it to B
  // under the changed map.
  ASSERT_TRUE(memStore(a).add({{"Last", "Lee"}, {"Email", "lee@example.com"}, {"Custom", "own"}}).ok());
  answer(std::string("dialog 300 click 1007 press OK\n") + kChange + "OK\n");
  EXPECT_EQ(settings(), 0);
  const std::string changed = fields();
  EXPECT_NE(changed.find("Custom = Custom\n"), std::string::npos) << changed;
  EXPECT_EQ(changed.find("Email ="), std::string::npos) << changed;
  {
    auto store = Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok());
    sync::RunReport report;
    ASSERT_EQ(sync::runPairStandalone(*store, 1, "default", {}, &report), 0);
  }
  auto copied = memStore(b).all();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].fields.count("Email"), 0u) << "an unmapped field stays on its side";
  EXPECT_EQ(copied[0].fields.at("Custom"), "own");

  // Default (1406) alone brings back exactly the map listed at the start.
  answer("dialog 300 click 1007 press OK\ndialog 304 click 1406 press OK\n");
  EXPECT_EQ(settings(), 0);
  EXPECT_EQ(fields(), defaults);
}

// OK with an enabled handheld pair whose set-up cannot be applied (no handheld connector is registered here)
// tells why once, and saves the rest.
TEST_F(SettingsDialogTest, HandheldPairOnOkThatCannotApplyTellsWhyOnceAndSavesTheRest) {
  // Side B's system table is registered again as system 960, with the handheld class id and its
  // own name, so a pair with a handheld system exists while no connector for that class is
  // registered.
  discover();
  {
    auto store = Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok());
    auto table = store->systemTable(memlink::kSystemB);
    ASSERT_TRUE(table.ok()) << table.error().text();
    table->systemId = 960;
    table->systemName = "PalmPilot Organizer";
    for (auto& list : table->lists) list.systemId = 960;
    // The class id string must parse; it is written into the table's clsid.
    ASSERT_EQ(platform::com::guidFromString(kHotSyncClsid, &table->clsid), S_OK);
    ASSERT_TRUE(store->putSystem(*table, connectors::table::format(*table), "com", "").ok());
  }
  core("pair add 951 960 off\n");
  const std::string before = state();
  // Enabling the Notepad section gives the pair an enabled section, so OK tries the handheld
  // set-up after committing and shows its failure once.
  answer("dialog 300 click 1003 press OK\n"
         "dialog 302 select 1201 Notepad click 1202 press OK\n"
         "message \"The handheld set-up could not be applied: *\" answer OK\n");
  EXPECT_EQ(settings(), 0);
  EXPECT_EQ(recorded("box", "text", "The handheld set-up could not be applied*").size(), 1u);
  EXPECT_NE(state(), before) << "the notepad pair was enabled all the same";
  // Without an enabled handheld pair nothing is said.
  answer("dialog 300 press OK\n");
  core("enable 2 off\n");
  EXPECT_EQ(settings(), 0);
  // The count stays at one across both dialogs, so the second OK showed no new box.
  EXPECT_EQ(recorded("box", "text", "The handheld set-up could not be applied*").size(), 1u);
}

// Each side starts with its own contact, and the first run copies each one over, so both sides
// hold two. After Reset Pair the first run finds them all already matching.
TEST_F(SettingsDialogTest, ResetPairDuplicatesNothingAndDeletesNothing) {
  discover();
  core(std::string(kPairWithFiles) + "enable 1 on\n");
  const std::string a = root() + "/a.mls", b = root() + "/b.mls";
  ASSERT_TRUE(memStore(a).add(person("Lee")).ok());
  ASSERT_TRUE(memStore(b).add(person("Kim")).ok());
  auto run = [&] {
    auto store = Store::open(platform::Home::current());
    EXPECT_TRUE(store.ok());
    sync::RunReport report;
    EXPECT_EQ(sync::runPairStandalone(*store, 1, "default", {}, &report), 0);
    return report;
  };
  run();
  ASSERT_EQ(memStore(a).liveCount(), 2u);
  ASSERT_EQ(memStore(b).liveCount(), 2u);
  std::string status;
  // The status text (1011) is read right after the click and before OK closes the dialog.
  ui::script().add(ui::driveDialog("300", [&](ui::DialogDriver& d) {
    ASSERT_TRUE(d.click(1010).ok());
    status = d.text(1011);
    ASSERT_TRUE(d.press(ui::IDOK).ok());
  }));
  ASSERT_EQ(engine_.beginSession(0, nullptr), 0);
  // 0x400 goes into the show mask so the Reset Pair button (1010) is there to click; nothing is
  // hidden.
  ASSERT_EQ(engine_.setOptionFlags(0x400, 0), 0);
  EXPECT_EQ(engine_.showSettings("Nimbo Sync", "NimboLinkServer.dll"), 0);
  ASSERT_EQ(engine_.endSession(), 0);
  EXPECT_EQ(status, "The history of MemLink A - MemLink B was forgotten: the next synchronization compares both "
                    "sides and duplicates nothing.");
  // A missing "links 1" line means pair 1 has no rows left in sync_links.
  EXPECT_EQ(state().find("links 1"), std::string::npos) << "the history is gone";
  sync::RunReport slow = run();
  // Zero writes and unchanged counts show that the run after the reset linked the records instead
  // of copying them again.
  EXPECT_EQ(slow.writes[0] + slow.writes[1], 0u);
  EXPECT_EQ(memStore(a).liveCount(), 2u);
  EXPECT_EQ(memStore(b).liveCount(), 2u);
}

// The contents of a MemLink store, one line per live record, sorted: "Last First: label=value; …" (empty values
// left out), so a duplicate, a lost record or a lost value shows.
std::vector<std::string> contents(const memlink::Store& store) {
  std::vector<std::string> out;
  for (const memlink::Record& r : store.all()) {
    if (r.deleted) continue;
    auto get = [&](const char* label) {
      auto it = r.fields.find(label);
      return it == r.fields.end() ? std::string() : it->second;
    };
    std::string line = get("Last") + " " + get("First") + ":";
    for (const auto& [label, value] : r.fields) {
      // A flag written as "0" holds nothing either.
      if (label == "Last" || label == "First" || value.empty() || (label == "Private" && value == "0")) continue;
      line += " " + label + "=" + value + ";";
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Three contacts synchronised once, then the user's edits on either side, a settings script and a run per step.
struct UserChangeCase {
  const char* name;  // the test's name
  // Edits made before the scripts: (side, last name, label, value); a value "" removes the field; a last name
  // the side does not have adds a record.
  std::vector<std::tuple<int, std::string, std::string, std::string>> edits;
  std::vector<std::string> scripts;  // each is followed by a run
  std::vector<std::string> a, b;     // contents(…) of each side after the last run
  size_t conflicts = 0;              // losing versions kept in the conflict journal
};
// gtest finds this overload and prints a failing case by its name.
void PrintTo(const UserChangeCase& c, std::ostream* os) { *os << c.name; }

// Each instance seeds three contacts, runs once, applies the case's edits, then runs every script
// with a run after it.
class UserChangeTest : public SettingsDialogTest, public ::testing::WithParamInterface<UserChangeCase> {
 protected:
  void check(const UserChangeCase& c) {
    discover();
    core(std::string(kPairWithFiles) + "enable 1 on\n");
    const std::string path[2] = {root() + "/a.mls", root() + "/b.mls"};
    {
      memlink::Store a = memStore(path[0]);
      ASSERT_TRUE(a.add({{"Last", "Lee"}, {"First", "Ann"}, {"Company", "Acme"}, {"Email", "lee@x"}, {"Notes", "n-lee"}}).ok());
      ASSERT_TRUE(a.add({{"Last", "Kim"}, {"First", "Bo"}, {"Email", "kim@x"}, {"Notes", "n-kim"}}).ok());
      ASSERT_TRUE(a.add({{"Last", "Roe"}, {"First", "Cy"}, {"Company", "Roe Inc"}, {"Email", "roe@x"}}).ok());
    }
    run();
    // The first run must copy all three contacts unchanged before any edit, or later comparisons
    // would mean nothing.
    ASSERT_EQ(contents(memStore(path[1])), contents(memStore(path[0])));
    // Every live record with the last name is edited; only when none matches is a record added
    // holding Last and the one field. For example, {0, "Poe", "First", "Al"} adds "Poe Al:" on A.
    for (const auto& [side, last, label, value] : c.edits) {
      memlink::Store s = memStore(path[side]);
      bool found = false;
      for (const memlink::Record& r : s.all()) {
        if (r.deleted || r.fields.at("Last") != last) continue;
        memlink::Fields f = r.fields;
        if (value.empty()) {
          f.erase(label);
        } else {
          f[label] = value;
        }
        ASSERT_TRUE(s.put(r.uid, f).ok());
        found = true;
      }
      if (!found) {
        ASSERT_TRUE(s.add({{"Last", last}, {label, value}}).ok());
      }
    }
    // Each script gets its own run, so a case with two scripts, such as a map change and then
    // map-default, runs twice before the check.
    for (const std::string& script : c.scripts) {
      core(script);
      run();
    }
    EXPECT_EQ(contents(memStore(path[0])), c.a);
    EXPECT_EQ(contents(memStore(path[1])), c.b);
    auto store = Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok());
    auto conflicts = sync::listConflicts(*store, 1);
    ASSERT_TRUE(conflicts.ok());
    EXPECT_EQ(conflicts->size(), c.conflicts);
    // The script lists them with the local time of each loss.
    auto listed = sync::runSettingsScript(*store, "conflicts 1\n");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    ASSERT_EQ(listed->size(), c.conflicts);
    for (const std::string& line : *listed) {
      // "… lost at 2026-12-13 07:05:09": a date and a time, not a count of seconds.
      const size_t at = line.rfind("lost at ");
      ASSERT_NE(at, std::string::npos) << line;
      // Skips the eight characters of "lost at "; rfind takes the last occurrence, so the same
      // words earlier in the line do not matter.
      std::string shape = line.substr(at + 8);
      for (char& ch : shape) ch = std::isdigit(static_cast<unsigned char>(ch)) ? '9' : ch;
      EXPECT_EQ(shape, "9999-99-99 99:99:99") << line;
    }
    // A further run finds nothing to do.
    sync::RunReport quiet = run();
    EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u);
  }

  sync::RunReport run() {
    auto store = Store::open(platform::Home::current());
    EXPECT_TRUE(store.ok());
    sync::RunReport report;
    // On failure the last log line of the run is printed, if the run logged anything.
    EXPECT_EQ(sync::runPairStandalone(*store, 1, "default", {}, &report), 0)
        << (report.log.empty() ? "" : report.log.back());
    return report;
  }
};

// The three seeded contacts as contents() prints them after the first run, for cases that leave a
// record as it was.
const std::string kLee = "Lee Ann: Company=Acme; Email=lee@x; Notes=n-lee;";
const std::string kKim = "Kim Bo: Email=kim@x; Notes=n-kim;";
const std::string kRoe = "Roe Cy: Company=Roe Inc; Email=roe@x;";

// Example, FieldMovedToAnotherPartner: Company on A is paired with Notes on B. Lee holds Acme and
// n-lee, so A wins and B's Notes becomes Acme, which is one conflict. Kim has no Company, so A
// takes n-kim. Roe has no Notes on B, so B gets Roe Inc.
TEST_P(UserChangeTest, NothingIsDuplicatedDeletedOrLost) { check(GetParam()); }

// Instances are named after the case, so names must consist of letters, digits and underscores as
// gtest requires.
std::string caseName(const ::testing::TestParamInfo<UserChangeCase>& info) { return info.param.name; }

// A changed field map keeps the links: the next run brings the newly paired fields of each linked record
// together (from the side that holds a value; prefer A where both hold different ones, the loser kept in the
// conflict journal).
INSTANTIATE_TEST_SUITE_P(
    MapChanges, UserChangeTest,
    ::testing::Values(
        UserChangeCase{"FieldPairedThatWasNot",
                       {{0, "Lee", "Custom", "a-own"}, {1, "Kim", "Custom", "b-own"}, {0, "Roe", "Custom", "x"},
                        {1, "Roe", "Custom", "y"}},
                       {"map 1 Custom Custom\n"},
                       {"Kim Bo: Custom=b-own; Email=kim@x; Notes=n-kim;",
                        "Lee Ann: Company=Acme; Custom=a-own; Email=lee@x; Notes=n-lee;",
                        "Roe Cy: Company=Roe Inc; Custom=x; Email=roe@x;"},
                       {"Kim Bo: Custom=b-own; Email=kim@x; Notes=n-kim;",
                        "Lee Ann: Company=Acme; Custom=a-own; Email=lee@x; Notes=n-lee;",
                        "Roe Cy: Company=Roe Inc; Custom=x; Email=roe@x;"},
                       1},
        UserChangeCase{"FieldLeftUnmappedKeepsItsChangesOnItsSide",
                       {{0, "Lee", "Email", "lee@new"}},
                       {"map 1 Email -\n"},
                       {kKim, "Lee Ann: Company=Acme; Email=lee@new; Notes=n-lee;", kRoe},
                       {kKim, kLee, kRoe},
                       0},
        UserChangeCase{"FieldMovedToAnotherPartner",
                       {},
                       {"map 1 Company Notes\n"},
                       {"Kim Bo: Company=n-kim; Email=kim@x; Notes=n-kim;", kLee, kRoe},
                       {kKim, "Lee Ann: Company=Acme; Email=lee@x; Notes=Acme;",
                        "Roe Cy: Company=Roe Inc; Email=roe@x; Notes=Roe Inc;"},
                       1},
        UserChangeCase{"DefaultRestoredAfterARunWithAMovedField",
                       {},
                       {"map 1 Company Notes\n", "map-default 1\n"},
                       {"Kim Bo: Company=n-kim; Email=kim@x; Notes=n-kim;", kLee,
                        "Roe Cy: Company=Roe Inc; Email=roe@x; Notes=Roe Inc;"},
                       {"Kim Bo: Company=n-kim; Email=kim@x; Notes=n-kim;", kLee,
                        "Roe Cy: Company=Roe Inc; Email=roe@x; Notes=Roe Inc;"},
                       2},
        UserChangeCase{"MapChangedAndRestoredBeforeAnyRunWithAChangePending",
                       {{1, "Kim", "Email", "kim@new"}},
                       {"map 1 Company Notes\nmap-default 1\n"},
                       {"Kim Bo: Email=kim@new; Notes=n-kim;", kLee, kRoe},
                       {"Kim Bo: Email=kim@new; Notes=n-kim;", kLee, kRoe},
                       0}),
    caseName);

// Reset Pair forgets the history; its first run matches by values, then key, then name fields, so a record
// changed on either side since the last run is linked and merged (prefer A, the loser in the conflict journal),
// never copied; only records new on one side are added to the other.
INSTANTIATE_TEST_SUITE_P(
    Resets, UserChangeTest,
    ::testing::Values(
        UserChangeCase{"ChangeOnA", {{0, "Lee", "Company", "Acme Ltd"}}, {"reset 1\n"},
                       {kKim, "Lee Ann: Company=Acme Ltd; Email=lee@x; Notes=n-lee;", kRoe},
                       {kKim, "Lee Ann: Company=Acme Ltd; Email=lee@x; Notes=n-lee;", kRoe},
                       1},
        UserChangeCase{"ChangeOnBInAKeyField", {{1, "Kim", "Email", "kim@new"}}, {"reset 1\n"},
                       {kKim, kLee, kRoe}, {kKim, kLee, kRoe}, 1},
        UserChangeCase{"ChangesOnBothSidesAndNewRecordsOnEach",
                       {{0, "Lee", "Notes", "n2"}, {1, "Roe", "Company", ""}, {0, "Poe", "First", "Al"},
                        {1, "Ng", "First", "Di"}},
                       {"reset 1\n"},
                       {kKim, "Lee Ann: Company=Acme; Email=lee@x; Notes=n2;", "Ng Di:", "Poe Al:", kRoe},
                       {kKim, "Lee Ann: Company=Acme; Email=lee@x; Notes=n2;", "Ng Di:", "Poe Al:", kRoe},
                       1},
        UserChangeCase{"KeepBothPolicyMakesNoCopy", {{1, "Lee", "Company", "Acme Ltd"}},
                       {"policy 1 keep-both\nreset 1\n"}, {kKim, kLee, kRoe}, {kKim, kLee, kRoe}, 1}),
    caseName);

}  // namespace
}  // namespace cvengine
