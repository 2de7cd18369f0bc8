// The handheld road to the online service, driven as the link server drives the engine: inside a HotSync of
// the emulated handheld (SYNC20.dll), for each handheld section the conduit's properties are set (the notify
// double), then cvengine.dll's ordinals 2 (begin session), 35 (the HotSync user's folder), 3 (load the
// configuration) and 31 (synchronise the section), 32 and 9. Side A is NimboXlator against the CAP server
// stand-in on loopback, side B HandLink; the sections are the date book, the address book, the to-do list and
// the memo pad. After each HotSync both sides are read back as rows of text and compared with what the run must
// leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/password_cipher.h"
#include "connectors/common/engine_binding.h"
#include "connectors/handheld/handheld_test_records.h"
#include "connectors/handheld/notify_double.h"
#include "connectors/handheld/record_codec.h"
#include "cvutil/day_numbers.h"
#include "cvutil/hotsync_registry.h"
#include "engine/engine.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/sync20/api.h"
#include "outside/sync20/fixture.h"
#include "platform/base/fs.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/ui/window.h"
#include "testing/home.h"
#include "testing/recovery.h"

namespace handheld {
namespace {

namespace nimbo = outside::nimbo;
using Rows = std::multiset<std::string>;

constexpr const char* kAccount = "Ann";
constexpr const char* kUserFolder = "LeeP";  // the HotSync user's folder name the link server passes to 35
constexpr int32_t kNimboSystem = 235;
using test_records::kHandheldSystem;
const CLSID kOnlineManager = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

// A handheld section: its engine section type, its database and the service's class of it.
struct Section {
  const char* name;
  int32_t type;
  const char* database;
  const char* creator;
  int capClass;
};
const Section kDateBook{"date book", 0, "DatebookDB", "date", nimbo::kAppointments};
const Section kAddressBook{"address book", 3, "AddressDB", "addr", nimbo::kContacts};
const Section kToDo{"to-do list", 4, "ToDoDB", "todo", nimbo::kTasks};
const Section kMemo{"memo pad", 6, "MemoDB", "memo", nimbo::kNotes};
const Section* const kSections[] = {&kDateBook, &kAddressBook, &kToDo, &kMemo};

using namespace test_records;

// The handheld's records of a database as rows: the deleted or archived ones as "deleted" / "archived",
// the others by the values the road compares.
Rows handheldRows(const Section& s) {
  Rows rows;
  auto fx = outside::sync20::Fixture::open();
  EXPECT_TRUE(fx.ok());
  auto records = fx->records(s.database);
  if (!records.ok()) return rows;  // no database yet
  auto categories = fx->categories(s.database).valueOr({});
  for (const auto& rec : *records) {
    if (rec.attributes & 0x80) {
      rows.insert(rec.data.empty() ? "deleted" : "archived");
      continue;
    }
    if (rec.attributes & 0x08) {
      rows.insert("archived");
      continue;
    }
    RecordReader in(reinterpret_cast<const uint8_t*>(rec.data.data()), rec.data.size());
    std::string row;
    const std::string category =
        rec.category < static_cast<int>(categories.size()) ? categories[static_cast<size_t>(rec.category)] : "?";
    if (s.type == 3) {
      uint32_t labels = 0, flags = 0;
      uint8_t offset = 0;
      in.u32(labels);
      in.u32(flags);
      in.u8(offset);
      for (int bit = 0; bit < 3; ++bit) row += ((flags >> bit) & 1 ? in.text(255) : "") + "|";
      row += category;
    } else if (s.type == 4) {
      uint16_t due = 0;
      uint8_t priority = 0;
      in.u16(due);
      in.u8(priority);
      row = in.text(255) + "|" + dateText(due) + "|" + std::to_string(priority & 0x7F) + "|" +
            ((priority & 0x80) ? "done" : "open");
    } else if (s.type == 6) {
      row = in.text(4096);
      for (char& c : row) c = c == '\n' ? '/' : c;
    } else {
      uint16_t start = 0, end = 0, date = 0;
      uint8_t flags = 0, pad = 0;
      in.u16(start);
      in.u16(end);
      in.u16(date);
      in.u8(flags);
      in.u8(pad);
      char times[16];
      std::snprintf(times, sizeof times, "%02d%02d-%02d%02d", start >> 8, start & 0xFF, end >> 8, end & 0xFF);
      std::string repeat;
      if (flags & 0x40) {
        uint16_t alarm = 0;
        in.u16(alarm);
      }
      if (flags & 0x20) {
        uint8_t type = 0, b = 0, frequency = 0, on = 0, week = 0;
        uint16_t until = 0;
        in.u8(type);
        in.u8(b);
        in.u16(until);
        in.u8(frequency);
        in.u8(on);
        in.u8(week);
        in.u8(b);
        repeat = "|repeat " + std::to_string(type) + "/" + std::to_string(frequency) + "/" + std::to_string(on) +
                 " until " + dateText(until);
      }
      if (flags & 0x08) {
        uint16_t count = 0;
        in.u16(count);
        repeat += " except";
        for (uint16_t i = 0; i < count; ++i) {
          uint16_t d = 0;
          in.u16(d);
          repeat += " " + dateText(d);
        }
      }
      row = ((flags & 0x04) ? in.text(255) : "") + "|" + dateText(date) + "|" + times + repeat;
    }
    rows.insert(row);
  }
  return rows;
}

// The service's live items of a section as rows of the same values.
Rows serviceRows(const Section& s) {
  Rows rows;
  nimbo::Fixture fx;
  for (const auto& item : fx.items(kAccount, s.capClass).valueOr({})) {
    if (item.deleted) continue;
    auto value = [&](const char* name) {
      for (const auto& p : item.pairs) {
        if (p.name == name) return p.value;
      }
      return std::string();
    };
    if (s.type == 3) {
      rows.insert(value("Family-Name") + "|" + value("Given-Name") + "|" + value("Org-Name") + "|" +
                  value("CATEGORIES"));
    } else if (s.type == 4) {
      const std::string due = value("DUE").substr(0, 8);
      rows.insert(value("SUMMARY") + "|" + (due.empty() ? "-" : due) + "|" + value("PRIORITY") + "|" +
                  (value("Completed-Flag") == "1" ? "done" : "open"));
    } else if (s.type == 6) {
      std::string body = value("BODY");
      for (char& c : body) c = c == '\n' ? '/' : c;
      rows.insert(body);
    } else {
      const std::string start = value("DTSTART"), end = value("DTEND");
      std::string row = value("SUMMARY") + "|" + start.substr(0, 8) + "|" + start.substr(9, 4) + "-" + end.substr(9, 4);
      if (!value("RRULE").empty()) row += "|" + value("RRULE") + " except " + value("EXDATE");
      rows.insert(row);
    }
  }
  return rows;
}

std::string describe(const Rows& rows) {
  std::string out;
  for (const std::string& r : rows) out += "  " + r + "\n";
  return out;
}

// ---- The road -------------------------------------------------------------------------------------------------

// What the progress callback does: cancel through the engine window at the nth record read (0: never).
int gCancelAtRead = 0;
int gReads = 0;
int32_t gPhase = 0;
platform::ui::HWND gEngineWindow = 0;
int32_t onProgress(int32_t event, int32_t value, int32_t value2) {
  if (event == connectors::kEventRunWindow) gEngineWindow = static_cast<platform::ui::HWND>(value);
  if (event == connectors::kEventPhase) gPhase = value2;
  if (event == 2 && gPhase == 20 && gCancelAtRead > 0 && ++gReads == gCancelAtRead) {
    platform::ui::sendMessage(gEngineWindow, platform::ui::WM_COMMAND, platform::ui::IDCANCEL, 0);
  }
  return 0;
}

class HandheldOnlineRoad : public testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    {
      nimbo::Fixture fx;
      ASSERT_TRUE(fx.status().ok());
      ASSERT_TRUE(fx.addAccount(kAccount, "pw").ok());
    }
    server_.emplace(platform::Home::current());
    testing::recovery::startServer(*server_, bin());
    for (const char* module : {"NimboXlator.dll", "HandLink.dll"}) {
      auto reg = testing::runTool(std::string("comreg ") + module);
      ASSERT_EQ(reg.status, 0) << reg.out;
    }
    ASSERT_EQ(cvutil::RegisterNotifier(NIMBO_NOTIFY_DOUBLE_DIR "/CondNotify.dll"), 0);
    {
      auto store = cvengine::Store::open(platform::Home::current());
      ASSERT_TRUE(store.ok()) << store.error().text();
      auto hub = std::make_shared<cvengine::ServiceHub>(&store->storage(), "registration");
      for (const std::string& clsid : {platform::com::toString(kOnlineManager), std::string(cvengine::kHotSyncClsid)}) {
        auto r = cvengine::registerConnector(*store, clsid, hub);
        ASSERT_TRUE(r.ok()) << r.error().text();
      }
      auto pair = cvengine::sync::addPair(*store, kNimboSystem, kHandheldSystem, true);
      ASSERT_TRUE(pair.ok()) << pair.error().text();
      // The account lives in the online side's storage of the HotSync user.
      for (const char* key : {"UserName", "Password"}) {
        const std::string plain = std::string(key) == "UserName" ? kAccount : "pw";
        ASSERT_TRUE(store->storage()
                        .set(cvengine::storageScope(*pair, 'A', kUserFolder), "UserInfo", key,
                             cvengine::StoredValue::ofText(account::encipherText(plain)))
                        .ok());
      }
      auto pairs = store->sectionPairs();
      ASSERT_TRUE(pairs.ok());
      for (const auto& p : *pairs) sectionPairs_[p.type] = p.id;
      for (const Section* s : kSections) ASSERT_EQ(sectionPairs_.count(s->type), 1u) << s->name;
    }
    auto fx = outside::sync20::Fixture::open();
    ASSERT_TRUE(fx.ok());
    fx_.emplace(std::move(*fx));
    // The memo pad is the database the handheld lacks until the first HotSync makes it.
    for (const Section* s : {&kDateBook, &kAddressBook, &kToDo}) {
      ASSERT_TRUE(
          fx_->addDatabase({s->database, 0, notify_double::fourCc(s->creator), notify_double::fourCc("DATA")}).ok());
      ASSERT_TRUE(fx_->setCategories(s->database, {"Unfiled", "Business", "Personal"}).ok());
    }
    auto module = platform::module::load("cvengine.dll");
    ASSERT_TRUE(module.ok()) << module.error().text();
    engine_ = *module;
    auto api = connectors::bindEngine(engine_);
    ASSERT_TRUE(api.ok()) << api.error().text();
    api_ = *api;
    gCancelAtRead = 0;
  }
  void TearDown() override {
    if (engine_) platform::module::free(engine_);
  }

  // One HotSync: for each section the conduit's properties, then the link server's ordinals. The result of
  // ordinal 31 per section.
  std::map<int32_t, int32_t> hotSync(std::vector<const Section*> sections = {std::begin(kSections),
                                                                             std::end(kSections)}) {
    std::map<int32_t, int32_t> results;
    EXPECT_EQ(StandInBeginHotSync(outside::sync20::kDefaultUser), 0);
    for (const Section* s : sections) {
      SCOPED_TRACE(s->name);
      notify_double::write({s->database, s->creator, "DATA", 1, 0, 0});
      EXPECT_EQ(api_.beginSession(0, nullptr, nullptr, 0), 0);
      EXPECT_EQ(api_.setUserDir(kUserFolder), 0);
      EXPECT_EQ(api_.loadConfiguration(3), 0);
      EXPECT_EQ(api_.setProgressCallback(&onProgress), 0);
      gReads = 0;
      results[s->type] = api_.syncSection("HotSync.log", static_cast<uint16_t>(1u << s->type));
      EXPECT_EQ(api_.endRun(), 0);
      EXPECT_EQ(api_.endSession(), 0);
    }
    EXPECT_EQ(StandInEndHotSync(), 0) << "handles or the conduit left open";
    return results;
  }
  // Every section of a HotSync completes.
  void hotSyncAll() {
    for (const auto& [type, result] : hotSync()) EXPECT_EQ(result, 0) << "section type " << type << "\n" << runLog();
  }
  std::string runLog() {
    return platform::fs::readFile(
               platform::Home::current().file(std::string("cvengine/users/") + kUserFolder + "/run.log"), 1 << 20)
        .valueOr("");
  }
  // The writes of the last run of a section's pair, both sides.
  int64_t lastWrites(const Section& s) {
    auto store = cvengine::Store::open(platform::Home::current());
    EXPECT_TRUE(store.ok());
    auto q = store->db().prepare("SELECT writes FROM sync_runs WHERE pair = ? ORDER BY rowid DESC LIMIT 1");
    EXPECT_TRUE(q.ok());
    q->bind(1, sectionPairs_[s.type]);
    return q->step().valueOr(false) ? q->int64(0) : -1;
  }
  void expectRows(const Section& s, const Rows& service, const Rows& handheld) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(serviceRows(s), service) << "service:\n" << describe(serviceRows(s)) << runLog();
    EXPECT_EQ(handheldRows(s), handheld) << "handheld:\n" << describe(handheldRows(s)) << runLog();
  }
  std::string serverId(const Section& s, const std::string& value) {
    nimbo::Fixture fx;
    for (const auto& item : fx.items(kAccount, s.capClass).valueOr({})) {
      for (const auto& p : item.pairs) {
        if (p.value == value) return item.serverId;
      }
    }
    return {};
  }
  uint32_t handheldUid(const Section& s, const std::string& text) {
    for (const auto& r : fx_->records(s.database).valueOr({})) {
      if (r.data.find(text) != std::string::npos) return r.uid;
    }
    return 0;
  }

  std::optional<nimbo::Server> server_;
  std::optional<outside::sync20::Fixture> fx_;
  std::map<int32_t, int64_t> sectionPairs_;
  platform::module::Handle engine_ = nullptr;
  connectors::EngineApi api_;
};

// First HotSync both ways for the four sections (the memo database made on the handheld), then adds, changes,
// deletes and an archive on each side with weekly series that have an exception, then a 17th category the
// handheld cannot hold, then a HotSync that writes nothing. The Sync Manager saw no call outside its HotSync.
TEST_F(HandheldOnlineRoad, FourSectionsTravelBothWaysAndAThirdHotSyncWritesNothing) {
  nimbo::Fixture svc;
  ASSERT_TRUE(
      svc.seed(kAccount, nimbo::kContacts,
               {{"Family-Name", "Roe"}, {"Given-Name", "Sam"}, {"Org-Name", "Acme"}, {"CATEGORIES", "Business"}})
          .ok());
  ASSERT_TRUE(
      svc.seed(kAccount, nimbo::kTasks, {{"SUMMARY", "File taxes"}, {"DUE", "20261220T000000"}, {"PRIORITY", "2"}})
          .ok());
  ASSERT_TRUE(svc.seed(kAccount, nimbo::kNotes, {{"BODY", "Groceries\nmilk"}}).ok());
  ASSERT_TRUE(svc.seed(kAccount, nimbo::kAppointments,
                       {{"SUMMARY", "Dentist"}, {"DTSTART", "20261215T090000"}, {"DTEND", "20261215T100000"}})
                  .ok());
  ASSERT_TRUE(fx_->handheldAdd("AddressDB", addressRecord("Lee", "Pat", "Initech"), 2).ok());
  ASSERT_TRUE(fx_->handheldAdd("ToDoDB", todoRecord("Call Jo", dayOf(2026, 12, 18), 1)).ok());
  ASSERT_TRUE(fx_->handheldAdd("DatebookDB", dateRecord("Standup", dayOf(2026, 12, 14), 9, 10)).ok());

  hotSyncAll();
  // The handheld's priorities 1-5 are the service's 0-4.
  expectRows(kAddressBook, {"Lee|Pat|Initech|Personal", "Roe|Sam|Acme|Business"},
             {"Lee|Pat|Initech|Personal", "Roe|Sam|Acme|Business"});
  expectRows(kToDo, {"Call Jo|20261218|0|open", "File taxes|20261220|2|open"},
             {"Call Jo|20261218|1|open", "File taxes|20261220|3|open"});
  expectRows(kMemo, {"Groceries/milk"}, {"Groceries/milk"});
  expectRows(kDateBook, {"Dentist|20261215|0900-1000", "Standup|20261214|0900-1000"},
             {"Dentist|20261215|0900-1000", "Standup|20261214|0900-1000"});

  // Changes on the service: a contact's company, a task deleted, a note added, a weekly swim on Wednesdays
  // without the 23rd and with the 30th moved to the 31st (left out of the series, an exception of its own).
  ASSERT_TRUE(
      svc.editAsOtherClient(kAccount, nimbo::kContacts, serverId(kAddressBook, "Roe"), {{"Org-Name", "Acme Ltd"}})
          .ok());
  ASSERT_TRUE(svc.deleteAsOtherClient(kAccount, nimbo::kTasks, serverId(kToDo, "File taxes")).ok());
  ASSERT_TRUE(svc.seed(kAccount, nimbo::kNotes, {{"BODY", "Ideas\ntravel"}}).ok());
  auto swim = svc.seed(kAccount, nimbo::kAppointments,
                       {{"SUMMARY", "Swim"},
                        {"DTSTART", "20261216T180000"},
                        {"DTEND", "20261216T190000"},
                        {"RRULE", "FREQ=WEEKLY;BYDAY=WE"},
                        {"EXDATE", "20261223T180000,20261230T180000"}});
  ASSERT_TRUE(swim.ok());
  ASSERT_TRUE(
      svc.seedException(kAccount, nimbo::kAppointments, *swim, "20261230",
                        {{"SUMMARY", "Swim moved"}, {"DTSTART", "20261231T180000"}, {"DTEND", "20261231T190000"}})
          .ok());
  // On the handheld: a contact's company, a to-do deleted, an appointment archived, a memo added, a weekly gym
  // on Mondays without the 21st.
  ASSERT_TRUE(
      fx_->handheldModify("AddressDB", handheldUid(kAddressBook, "Lee"), addressRecord("Lee", "Pat", "Initech Ltd"))
          .ok());
  ASSERT_TRUE(fx_->handheldDelete("ToDoDB", handheldUid(kToDo, "Call Jo")).ok());
  ASSERT_TRUE(fx_->handheldArchive("DatebookDB", handheldUid(kDateBook, "Standup")).ok());
  ASSERT_TRUE(fx_->handheldAdd("MemoDB", z("Call mum")).ok());
  ASSERT_TRUE(
      fx_->handheldAdd("DatebookDB", dateRecord("Gym", dayOf(2026, 12, 14), 7, 8, 0x02, {dayOf(2026, 12, 21)})).ok());

  hotSyncAll();
  expectRows(kAddressBook, {"Lee|Pat|Initech Ltd|Personal", "Roe|Sam|Acme Ltd|Business"},
             {"Lee|Pat|Initech Ltd|Personal", "Roe|Sam|Acme Ltd|Business"});
  expectRows(kToDo, {}, {});
  expectRows(kMemo, {"Groceries/milk", "Ideas/travel", "Call mum"}, {"Groceries/milk", "Ideas/travel", "Call mum"});
  expectRows(kDateBook,
             {"Dentist|20261215|0900-1000",
              "Swim|20261216|1800-1900|FREQ=WEEKLY;BYDAY=WE except 20261223T180000,20261230T180000",
              "Swim moved|20261231|1800-1900", "Gym|20261214|0700-0800|FREQ=WEEKLY;BYDAY=MO except 20261221"},
             {"Dentist|20261215|0900-1000", "Swim|20261216|1800-1900|repeat 2/1/8 until - except 20261223 20261230",
              "Swim moved|20261231|1800-1900", "Gym|20261214|0700-0800|repeat 2/1/2 until - except 20261221"});

  // A 17th category: the handheld holds 16 names, so a contact filed under a new one is stored without one and
  // the run logs 4049; the service keeps the name it has.
  std::vector<std::string> sixteen = {"Unfiled", "Business", "Personal"};
  for (int i = 4; i <= 16; ++i) sixteen.push_back("Cat " + std::to_string(i));
  ASSERT_TRUE(fx_->setCategories("AddressDB", sixteen).ok());
  ASSERT_TRUE(
      svc.seed(kAccount, nimbo::kContacts, {{"Family-Name", "Kim"}, {"Given-Name", "Jo"}, {"CATEGORIES", "Travel"}})
          .ok());
  EXPECT_EQ(hotSync({&kAddressBook}).at(3), 0) << runLog();
  EXPECT_NE(runLog().find("4049"), std::string::npos) << runLog();
  expectRows(kAddressBook, {"Kim|Jo||Travel", "Lee|Pat|Initech Ltd|Personal", "Roe|Sam|Acme Ltd|Business"},
             {"Kim|Jo||Unfiled", "Lee|Pat|Initech Ltd|Personal", "Roe|Sam|Acme Ltd|Business"});

  // A HotSync after that writes nothing on either side.
  const size_t changes = svc.clientChanges().valueOr({}).size();
  const size_t calls = fx_->journal().entries().valueOr({}).size();
  hotSyncAll();
  for (const Section* s : kSections) EXPECT_EQ(lastWrites(*s), 0) << s->name << "\n" << runLog();
  EXPECT_EQ(svc.clientChanges().valueOr({}).size(), changes);
  const auto journal = fx_->journal().entries().valueOr({});
  for (size_t i = calls; i < journal.size(); ++i) {
    EXPECT_NE(journal[i].call, "sync.32") << "a record written";
    EXPECT_NE(journal[i].call, "sync.33") << "a record deleted";
  }
  // No call came outside a HotSync, off its thread or without the conduit, and every HotSync closed all.
  for (const auto& e : journal) {
    EXPECT_NE(e.result, "0x4008") << e.call << " " << e.subject;
    if (e.call == "end") {
      EXPECT_EQ(e.args, "") << "left open at the end of a HotSync";
    }
  }
}

// A write the handheld refuses at its second record fails the section with 4250 and the next HotSync writes it;
// a HotSync cancelled while the records are read ends with 4017 and deletes nothing on either side, and the next
// one carries the deletions of both sides.
TEST_F(HandheldOnlineRoad, AFailedWriteIsMadeByTheNextHotSyncAndACancelDeletesNothing) {
  nimbo::Fixture svc;
  for (const char* last : {"Roe", "Ng", "Cho"}) {
    ASSERT_TRUE(svc.seed(kAccount, nimbo::kContacts, {{"Family-Name", last}, {"Given-Name", "Sam"}}).ok());
  }
  ASSERT_TRUE(fx_->handheldAdd("AddressDB", addressRecord("Lee", "Pat")).ok());
  ASSERT_TRUE(fx_->faults().add("fault sync.32 2 result=0x4005").ok());
  EXPECT_EQ(hotSync({&kAddressBook}).at(3), cvengine::kCodeRecordsSkipped) << runLog();
  ASSERT_TRUE(fx_->faults().clear().ok());
  EXPECT_EQ(handheldRows(kAddressBook).size(), 3u) << describe(handheldRows(kAddressBook));
  EXPECT_EQ(serviceRows(kAddressBook).size(), 4u) << describe(serviceRows(kAddressBook));
  EXPECT_EQ(hotSync({&kAddressBook}).at(3), 0) << runLog();
  // The service's contacts without a category stay so; on the handheld they are unfiled.
  expectRows(kAddressBook, {"Cho|Sam||", "Lee|Pat||Unfiled", "Ng|Sam||", "Roe|Sam||"},
             {"Cho|Sam||Unfiled", "Lee|Pat||Unfiled", "Ng|Sam||Unfiled", "Roe|Sam||Unfiled"});

  // A deletion on each side, then a HotSync cancelled at the first record read.
  ASSERT_TRUE(svc.deleteAsOtherClient(kAccount, nimbo::kContacts, serverId(kAddressBook, "Roe")).ok());
  ASSERT_TRUE(fx_->handheldDelete("AddressDB", handheldUid(kAddressBook, "Lee")).ok());
  gCancelAtRead = 1;
  EXPECT_EQ(hotSync({&kAddressBook}).at(3), cvengine::kCodeCancelled) << runLog();
  gCancelAtRead = 0;
  expectRows(kAddressBook, {"Cho|Sam||", "Lee|Pat||Unfiled", "Ng|Sam||"},
             {"Cho|Sam||Unfiled", "Ng|Sam||Unfiled", "Roe|Sam||Unfiled", "deleted"});
  EXPECT_EQ(hotSync({&kAddressBook}).at(3), 0) << runLog();
  expectRows(kAddressBook, {"Cho|Sam||", "Ng|Sam||"}, {"Cho|Sam||Unfiled", "Ng|Sam||Unfiled"});
  EXPECT_EQ(hotSync({&kAddressBook}).at(3), 0) << runLog();
  EXPECT_EQ(lastWrites(kAddressBook), 0) << runLog();
}

}  // namespace
}  // namespace handheld
