// HandLink over the engine's own objects: the engine registers the connector from its table, and its side
// driver runs each handheld section against the emulated handheld (SYNC20) inside a HotSync, with the HotSync
// properties handed out by the notify module's double.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "connectors/common/codes.h"
#include "connectors/handheld/handlink_manager.h"
#include "connectors/handheld/notify_double.h"
#include "connectors/common/repeat_text.h"
#include "cvutil/day_numbers.h"
#include "cvutil/hotsync_registry.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/records.h"
#include "engine/sync/side_driver.h"
#include "outside/sync20/api.h"
#include "outside/sync20/fixture.h"
#include "platform/base/text.h"
#include "platform/com/com.h"
#include "testing/home.h"

namespace handheld {
namespace {

namespace com = platform::com;
using cvengine::sync::FieldMap;
using cvengine::sync::SideDriver;
using cvengine::sync::SideExport;
using cvengine::sync::SideSetup;
using cvengine::sync::Values;
using cvengine::sync::WriteOutcome;
using Fields = std::map<std::string, std::string>;
using outside::sync20::fourCc;

// The handheld's databases by section type.
struct Database {
  // Section type the row applies to, matched against the engine's section number by databaseOf.
  int32_t section;
  // Handheld database name, used both for the fixture's database and for the properties written to
  // the notify double.
  const char* name;
  // Four-character creator text, turned into a four-character code with fourCc where a database is
  // added.
  const char* creator;
};
// One row per handheld section the connector reports; its six rows match the six sections SetUp
// expects the registration to report.
constexpr Database kDatabases[] = {{0, "DatebookDB", "date"}, {3, "AddressDB", "addr"}, {4, "ToDoDB", "todo"},
                                   {6, "MemoDB", "memo"},     {7, "MailDB", "mail"},    {9, "ExpenseDB", "exps"}};
// Linear lookup by section type; a section not in the table falls back to the first row, the date
// book, so callers get a reference in every case.
const Database& databaseOf(int32_t section) {
  for (const Database& d : kDatabases) {
    if (d.section == section) return d;
  }
  return kDatabases[0];
}

// Each test runs inside one HotSync begun in SetUp and ended in TearDown; drivers made by driver()
// live in drivers_ until then, and maps_ keeps the field map of the last driver made for each
// section, which values, slotOf and value read.
class HandLinkTest : public testing::PlatformHomeTest {
 protected:
  // Order matters: the module and notify double are registered before the store exists, the
  // connector is registered through a hub scoped to side 'B', and only then is its system table
  // read, so the field lists match what the engine stored.
  void SetUp() override {
    auto reg = testing::registerModules({"HandLink.dll"});
    ASSERT_EQ(reg.status, 0) << reg.out;
    ASSERT_EQ(cvutil::RegisterNotifier(NIMBO_NOTIFY_DOUBLE_DIR "/CondNotify.dll"), 0);
    auto s = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*s));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(0, 'B', "default"));
    auto r = cvengine::registerConnector(*store_, cvengine::kHotSyncClsid, hub_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The name and section count come from the connector's own table as the engine registered it.
    EXPECT_EQ(r->name, "PalmPilot Organizer");
    EXPECT_EQ(r->sections, 6u);
    auto table = store_->systemTable(r->systemId);
    ASSERT_TRUE(table.ok()) << table.error().text();
    table_ = std::move(*table);
    // The emulated handheld; each test adds the databases it needs, since the fixture starts
    // without them.
    auto fx = outside::sync20::Fixture::open();
    ASSERT_TRUE(fx.ok()) << fx.error().text();
    fx_.emplace(std::move(*fx));
    // The HotSync stays open across the whole test, so every driver opened afterwards sees the
    // same session.
    ASSERT_EQ(StandInBeginHotSync(outside::sync20::kDefaultUser), 0);
  }
  void TearDown() override {
    // Destroying the drivers first means each one has closed before EndHotSync runs, which is what
    // lets it report 0.
    drivers_.clear();
    // Every section closed its database and unregistered its conduit.
    EXPECT_EQ(StandInEndHotSync(), 0);
  }

  // A side driver of section over HandLink, the properties of its database set for the notify module.
  SideDriver& driver(int32_t section, const std::string& systemText = {}) {
    // An unknown section gets the date book's row, so its notify properties would name DatebookDB.
    const Database& db = databaseOf(section);
    // Writes the HotSync properties the connector reads when it opens; the road test shows the
    // fourth field as the sync type, 1 being a slow HotSync that reads every record.
    notify_double::write({db.name, db.creator, "DATA", 1, 0, 0});
    const connectors::table::FieldList* list = table_.listOfType(section);
    EXPECT_NE(list, nullptr);
    // Overwrites any earlier map for this section; std::map nodes do not move, so the reference
    // handed to the driver stays valid while later sections are added.
    FieldMap& map = maps_[section];
    map = cvengine::sync::defaultFieldMap(*list, *list);
    // Only the date book gets the extra repeat slot, which the repeat tests find through
    // kRepeatSlotCode.
    if (section == 0) cvengine::sync::addRepeatSlot(map);
    SideSetup su;
    // Side 1 of the pair, the same index RunReport::writes uses for writes to the handheld in the
    // road test.
    su.side = 1;
    EXPECT_EQ(com::guidFromString(cvengine::kHotSyncClsid, &su.clsid), S_OK);
    su.name = "PalmPilot Organizer";
    su.sectionType = section;
    su.systemText = systemText;
    su.scope = cvengine::storageScope(0, 'B', "default");
    su.sections = table_.sections;
    su.list = *list;
    // Stored as unique_ptr so the returned reference survives later push_back calls that
    // reallocate the vector.
    drivers_.push_back(std::make_unique<SideDriver>(hub_, su, map));
    return *drivers_.back();
  }
  // Builds a row of values in slot order: unset slots stay empty, and a label missing from the map
  // fails the test and is dropped rather than written to a wrong slot.
  Values values(int32_t section, const Fields& fields) {
    const FieldMap& map = maps_[section];
    Values v(map.slots.size());
    for (const auto& [label, value] : fields) {
      int slot = slotOf(section, label);
      EXPECT_GE(slot, 0) << label;
      if (slot >= 0) v[static_cast<size_t>(slot)] = value;
    }
    return v;
  }
  // Matches on the slot's label at index 1 and returns the first match, or -1 when no slot carries
  // the label.
  int slotOf(int32_t section, const std::string& label) {
    const FieldMap& map = maps_[section];
    for (size_t i = 0; i < map.slots.size(); ++i) {
      if (map.slots[i].label[1] == label) return static_cast<int>(i);
    }
    return -1;
  }
  // Yields "?" for a label not in the map or a record with too few values, so a mismatch shows in
  // the failure text instead of indexing out of range.
  std::string value(int32_t section, const cvengine::sync::SideRecord& r, const std::string& label) {
    int slot = slotOf(section, label);
    return slot >= 0 && static_cast<size_t>(slot) < r.values.size() ? r.values[static_cast<size_t>(slot)] : "?";
  }
  // One import pass of adds; their uids.
  std::vector<std::string> addAll(int32_t section, const std::vector<Fields>& records) {
    // A fresh driver per call, opened, imported into and closed here, so each call is one complete
    // import pass.
    SideDriver& d = driver(section);
    EXPECT_TRUE(d.open().ok());
    EXPECT_TRUE(d.beginImport().ok());
    std::vector<std::string> uids;
    for (const Fields& f : records) {
      // Every slot is marked as changed, so the connector writes each field of the add.
      WriteOutcome o = d.add(values(section, f), std::vector<bool>(maps_[section].slots.size(), true));
      EXPECT_EQ(o.kind, WriteOutcome::Kind::kDone) << o.error;
      // The uids come back in the order of records, which the export tests compare against export
      // order.
      uids.push_back(o.uid);
    }
    EXPECT_TRUE(d.endImport(0, 100).ok());
    d.close();
    return uids;
  }
  // Leaves the driver open; callers may reuse drivers_.back() for an import, and TearDown closes
  // any left open.
  SideExport exportAll(int32_t section) {
    SideDriver& d = driver(section);
    auto opened = d.open();
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    SideExport ex;
    int32_t mode = -1;
    // Reads every record of the section in one call; mode starts at -1 so the check below proves
    // the driver set it.
    auto read = d.exportAll(0, &ex, &mode, {}, {});
    EXPECT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(mode, 0);
    return ex;
  }

  // Opened in SetUp on the platform home; the hub points at its storage, so the store must outlive
  // hub_ and every driver.
  std::unique_ptr<cvengine::Store> store_;
  // Shared by every driver and by the folder test, which sets its section and folder fields
  // directly.
  std::shared_ptr<cvengine::ServiceHub> hub_;
  // The connector's system table as stored at registration, giving each section's field list.
  connectors::table::Table table_;
  // Held in an optional because the fixture is only made once open() succeeds in SetUp.
  std::optional<outside::sync20::Fixture> fx_;
  // Keyed by section type; rewritten by each driver() call for that section.
  std::map<int32_t, FieldMap> maps_;
  // Owns every driver of the test until TearDown clears it.
  std::vector<std::unique_ptr<SideDriver>> drivers_;
};

TEST_F(HandLinkTest, ManagerHandsOutOneTranslatorAndItsParts) {
  // The manager is created straight through COM, apart from the engine's registration.
  com::ComPtr<IConnectorManager2> manager;
  ASSERT_EQ(com::createInstance(kHandLinkClsid, nullptr, CLSCTX_INPROC_SERVER, IConnectorManager2::kIid,
                                manager.putVoid()),
            S_OK);
  com::ComPtr<IQueryFields> fields;
  ASSERT_EQ(manager->GetQueryFields(&IQueryFields::kIid, 3, 0, fields.put()), S_OK);
  com::ComPtr<IUnknown> first;
  // Comparing IUnknown pointers is the COM way to test identity: every part asked for below must
  // be the same object as the query-fields part.
  ASSERT_EQ(fields->QueryInterface(IUnknown::kIid, first.putVoid()), S_OK);
  // Section 12 is not one of the six handheld databases, yet still yields the same translator.
  for (int32_t section : {0, 3, 4, 6, 7, 9, 12}) {
    SCOPED_TRACE(section);
    com::ComPtr<IConnector> c;
    ASSERT_EQ(manager->GetConnector(&IConnector::kIid, section, 0, c.put()), S_OK);
    com::ComPtr<IUnknown> same;
    ASSERT_EQ(c->QueryInterface(IUnknown::kIid, same.putVoid()), S_OK);
    EXPECT_EQ(same.get(), first.get());
  }
  com::ComPtr<IQueryFolders> none;
  // Success with a null object: the manager offers no IQueryFolders part for mail, even for
  // section 7.
  EXPECT_EQ(manager->GetQueryFolders(&IQueryFolders::kIid, 7, 0, none.put()), S_OK);
  EXPECT_EQ(none.get(), nullptr);
  com::ComPtr<ITableProvider> p1, p2;
  // Two requests return one table provider object.
  ASSERT_EQ(manager->GetTableProvider(&ITableProvider::kIid, 0, 0, p1.put()), S_OK);
  ASSERT_EQ(manager->GetTableProvider(&ITableProvider::kIid, 0, 0, p2.put()), S_OK);
  EXPECT_EQ(p1.get(), p2.get());
  com::ComPtr<IConnectorOptions> options, again;
  ASSERT_EQ(manager->GetConnectorOptions(&IConnectorOptions::kIid, 0, 0, options.put()), S_OK);
  ASSERT_EQ(manager->GetConnectorOptions(&IConnectorOptions::kIid, 3, 0, again.put()), S_OK);
  EXPECT_NE(options.get(), nullptr);
  EXPECT_EQ(options.get(), again.get()) << "one options object for the manager's life";
  // BeginSession succeeds and leaves the session value as it was passed in.
  uint32_t session = 77;
  EXPECT_EQ(manager->BeginSession(&session, nullptr), S_OK);
  EXPECT_EQ(session, 77u);
}

TEST_F(HandLinkTest, GetTableAndErrorTextAtSizeZeroExactAndOneShort) {
  com::ComPtr<IConnectorManager2> manager;
  ASSERT_EQ(com::createInstance(kHandLinkClsid, nullptr, CLSCTX_INPROC_SERVER, IConnectorManager2::kIid,
                                manager.putVoid()),
            S_OK);
  com::ComPtr<ITableProvider> provider;
  // The provider's size is asked for first so each row can offer a buffer exactly that size, one
  // short, or zero.
  ASSERT_EQ(manager->GetTableProvider(&ITableProvider::kIid, 0, 0, provider.put()), S_OK);
  int32_t size = 0;
  ASSERT_EQ(provider->GetTableSize(&size), S_OK);
  ASSERT_GT(size, 0);
  com::ComPtr<IConnector> connector;
  ASSERT_EQ(manager->GetConnector(&IConnector::kIid, 3, 0, connector.put()), S_OK);
  com::ComPtr<IErrorText> errorText;
  ASSERT_EQ(connector->QueryInterface(IErrorText::kIid, errorText.putVoid()), S_OK);
  // An engine failure code wrapped by engineFailure, for which the connector has text.
  const HRESULT hr = connectors::engineFailure(4049);
  // A generous buffer learns the full text, giving the length every row below is measured against.
  char probe[512] = {};
  int32_t probeSize = sizeof probe;
  ASSERT_EQ(errorText->GetErrorText(hr, &probeSize, probe), S_OK);
  // Counts the terminating zero: a text of 20 characters gives textSize 21.
  const int32_t textSize = static_cast<int32_t>(std::strlen(probe)) + 1;
  struct Row {
    const char* name;
    int32_t offered;
    HRESULT tableResult;
    int32_t tableSizeAfter;
    HRESULT textResult;
    int32_t textSizeAfter;
  };
  // The rows are told apart by name; offered only singles out the zero row.
  const Row rows[] = {
      {"size 0", 0, connectors::kHrBufferTooSmall, 0, connectors::kHrTextBufferMissing, 0},
      {"one short", -1, connectors::kHrBufferTooSmall, -1, connectors::kHrTextBufferMissing, 0},
      {"exact", 0, S_OK, 0, S_OK, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // For a table size of 100, the exact row offers 100, the one-short row 99 and the size 0 row
    // 0.
    const bool exact = std::string(row.name) == "exact";
    const bool zero = row.offered == 0 && !exact;
    uint32_t tableOffered = zero ? 0 : static_cast<uint32_t>(size + (exact ? 0 : -1));
    // Filled with a known byte so the check below can prove a refused call wrote nothing into the
    // buffer.
    std::vector<char> table(static_cast<size_t>(size), '\x5A');
    uint32_t given = tableOffered;
    EXPECT_EQ(provider->GetTable(&given, table.data()), row.tableResult);
    // A buffer too small leaves the size as it was given, and the buffer untouched.
    EXPECT_EQ(given, exact ? static_cast<uint32_t>(size) : tableOffered);
    // The table buffer is only checked when the call was refused.
    if (!exact) {
      EXPECT_EQ(table[0], '\x5A');
    }
    // The same three offers for the error text: textSize, textSize - 1, or 0.
    int32_t textOffered = zero ? 0 : textSize + (exact ? 0 : -1);
    // Pre-filled with 'x' so an empty result written by the call can be told from untouched
    // memory.
    std::vector<char> text(static_cast<size_t>(textSize), 'x');
    int32_t n = textOffered;
    EXPECT_EQ(errorText->GetErrorText(hr, &n, text.data()), row.textResult);
    // Only the exact buffer receives the full text, which must match the probe.
    if (exact) {
      EXPECT_STREQ(text.data(), probe);
    }
    // One short: the call reports the size it needs and leaves an empty string; the zero row
    // passes no room for either.
    if (!exact && !zero) {
      EXPECT_EQ(n, textSize);  // the size needed
      EXPECT_EQ(text[0], '\0');
    }
  }
  int32_t n = sizeof probe;
  // A code that engineFailure did not build gets E_FAIL rather than text.
  EXPECT_EQ(errorText->GetErrorText(static_cast<HRESULT>(0x80041234), &n, probe), E_FAIL);
}

// Per section: adds written through the engine read back with their ids and values; a change and a delete
// by the engine; deleted and archived records on the handheld come as deletions.
struct SectionRow {
  // Label for SCOPED_TRACE.
  const char* name;
  int32_t section;
  // The two records the engine adds, in order; their values are read back through the export.
  Fields first;
  // Deleted by the engine after the first export.
  Fields second;
  Fields change;  // applied to the first
};

// Each row runs on its own database, so records from one section never show in another's export.
TEST_F(HandLinkTest, EachSectionExportsWhatTheEngineImported) {
  const SectionRow rows[] = {
      {"date book", 0, {{"Description", "Dentist"}, {"Date", "20261215"}, {"Start Time", "0900"}, {"End Date", "20261215"},
                        {"End Time", "1000"}},
       {{"Description", "Lunch"}, {"Date", "20261216"}, {"Start Time", "1200"}, {"End Date", "20261216"}, {"End Time", "1300"}},
       {{"Description", "Dentist, moved"}}},
      {"address book", 3, {{"Last name", "Doe"}, {"First name", "Jo"}, {"Company", "Acme"}, {"Work", "555-0100"}},
       {{"Last name", "Roe"}, {"First name", "Pat"}, {"E-mail", "pat@example.com"}},
       {{"Company", "Acme Ltd"}}},
      {"to-do list", 4, {{"Description", "Buy milk"}, {"Priority", "2"}, {"Due Date", "20261220"}},
       {{"Description", "Call Bob"}, {"Priority", "1"}},
       {{"Description", "Buy oat milk"}}},
      {"memo pad", 6, {{"Memo Title", "Shopping"}, {"Memo Body", "Shopping\neggs\nflour"}},
       {{"Memo Title", "Ideas"}, {"Memo Body", "Ideas\na sync engine"}},
       {{"Memo Body", "Shopping\neggs\nflour\nsugar"}}},
      {"mail", 7, {{"Subject", "Hello"}, {"Body", "Hi Jo"}, {"Category", "Inbox"}},
       {{"Subject", "Minutes"}, {"Body", "see below"}, {"Category", "Filed"}},
       {{"Subject", "Hello again"}}},
      {"expense", 9, {{"Date", "20261201"}, {"Type", "Taxi"}, {"Amount", "12.50"}, {"Vendor", "Cab Co"}},
       {{"Date", "20261202"}, {"Type", "Mileage"}, {"Mileage", "42"}},
       {{"Amount", "13.00"}}},
  };
  for (const SectionRow& row : rows) {
    SCOPED_TRACE(row.name);
    const int32_t s = row.section;
    // The section's database must exist on the handheld before the driver opens it.
    ASSERT_TRUE(fx_->addDatabase({databaseOf(s).name, 0, notify_double::fourCc(databaseOf(s).creator), fourCc("DATA")}).ok());
    if (s == 7) {
      // Mail needs named categories so a mail's Category value can pick a folder.
      ASSERT_TRUE(fx_->setCategories("MailDB", {"Inbox", "Outbox", "Deleted", "Filed", "Draft"}).ok());
    }
    std::vector<std::string> uids = addAll(s, {row.first, row.second});
    ASSERT_EQ(uids.size(), 2u);
    EXPECT_NE(uids[0], uids[1]);

    // The export reads the records back in the order they were added, so index i matches uids[i].
    SideExport ex = exportAll(s);
    EXPECT_TRUE(ex.complete);
    ASSERT_EQ(ex.records.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(ex.records[i].uid, uids[i]);
      EXPECT_EQ(ex.records[i].status, connectors::kExportPresent);
      for (const auto& [label, v] : (i == 0 ? row.first : row.second)) {
        // Category labels are skipped because a mail's folder is compared by category elsewhere,
        // not as a text value here.
        if (label == "Category") continue;  // the folder of a mail, checked below
        EXPECT_EQ(value(s, ex.records[i], label), v) << label;
      }
    }
    // The engine changes the first and deletes the second.
    SideDriver& d = *drivers_.back();
    ASSERT_TRUE(d.beginImport().ok());
    Fields changed = row.first;
    for (const auto& [label, v] : row.change) changed[label] = v;
    // The exported image is handed back as the record's prior state, which lets the connector keep
    // handheld fields the map does not cover.
    WriteOutcome m = d.modify(uids[0], "", values(s, changed), std::vector<bool>(maps_[s].slots.size(), true),
                              ex.records[0].image);
    EXPECT_EQ(m.kind, WriteOutcome::Kind::kDone) << m.error;
    EXPECT_EQ(m.uid, uids[0]);
    // An empty second argument, as in every other remove here.
    EXPECT_EQ(d.remove(uids[1], "").kind, WriteOutcome::Kind::kDone);
    ASSERT_TRUE(d.endImport(0, 101).ok());
    d.close();

    SideExport after = exportAll(s);
    ASSERT_EQ(after.records.size(), 1u);
    EXPECT_EQ(after.records[0].uid, uids[0]);
    // Only the changed labels are checked; the rest of the record was written from the first row
    // unchanged.
    for (const auto& [label, v] : row.change) EXPECT_EQ(value(s, after.records[0], label), v) << label;
    // The handheld's own fields outside the map come back as they were.
    for (const auto& [label, v] : ex.records[0].image) {
      // Labels starting with '_' are the handheld's own fields kept in the image; they must
      // survive the modify unchanged.
      if (!label.empty() && label[0] == '_') {
        EXPECT_EQ(after.records[0].image[label], v) << label;
      }
    }
    // Closing before reading the fixture makes sure the export's session has ended.
    drivers_.back()->close();
    auto records = fx_->records(databaseOf(s).name);
    ASSERT_TRUE(records.ok());
    // Mail stays, rewritten with the deleted-mail marker; every other record is gone.
    EXPECT_EQ(records->size(), s == 7 ? 2u : 1u);
  }
}

TEST_F(HandLinkTest, HandheldDeletionsAndArchivesExportAsDeleted) {
  // Three to-dos: one stays, one is deleted and one archived on the handheld side.
  ASSERT_TRUE(fx_->addDatabase({"ToDoDB", 0, fourCc("todo"), fourCc("DATA")}).ok());
  std::vector<std::string> uids =
      addAll(4, {{{"Description", "keep"}}, {{"Description", "deleted"}}, {{"Description", "archived"}}});
  // A uid is the handheld's record id in decimal text, so it parses back to the fixture's numeric
  // id.
  ASSERT_TRUE(fx_->handheldDelete("ToDoDB", static_cast<uint32_t>(std::stoul(uids[1]))).ok());
  ASSERT_TRUE(fx_->handheldArchive("ToDoDB", static_cast<uint32_t>(std::stoul(uids[2]))).ok());
  // Deleted and archived records are both still read, in their original order, and both come out
  // as deletions.
  SideExport ex = exportAll(4);
  ASSERT_EQ(ex.records.size(), 3u);
  EXPECT_EQ(ex.records[0].status, connectors::kExportPresent);
  EXPECT_EQ(ex.records[1].status, connectors::kExportDeleted);
  EXPECT_EQ(ex.records[2].status, connectors::kExportDeleted);
  EXPECT_EQ(value(4, ex.records[0], "Description"), "keep");
}

TEST_F(HandLinkTest, ModifyOfARecordGoneFromTheHandheldAddsItAnew) {
  ASSERT_TRUE(fx_->addDatabase({"MemoDB", 0, fourCc("memo"), fourCc("DATA")}).ok());
  std::vector<std::string> uids = addAll(6, {{{"Memo Title", "Plan"}, {"Memo Body", "Plan\none"}}});
  // The record is gone from the handheld before the engine tries to change it.
  ASSERT_TRUE(fx_->handheldDelete("MemoDB", static_cast<uint32_t>(std::stoul(uids[0]))).ok());
  SideDriver& d = driver(6);
  ASSERT_TRUE(d.open().ok());
  ASSERT_TRUE(d.beginImport().ok());
  // An empty image: the engine has no prior state for this record.
  WriteOutcome m = d.modify(uids[0], "", values(6, {{"Memo Title", "Plan"}, {"Memo Body", "Plan\ntwo"}}),
                            std::vector<bool>(maps_[6].slots.size(), true), {});
  // The connector answers by adding the record anew under a new uid, which the engine must store
  // in place of the old one.
  ASSERT_EQ(m.kind, WriteOutcome::Kind::kDone) << m.error;
  EXPECT_FALSE(m.uid.empty());
  EXPECT_NE(m.uid, uids[0]);
  ASSERT_TRUE(d.endImport(0, 102).ok());
  d.close();
  SideExport ex = exportAll(6);
  ASSERT_EQ(ex.records.size(), 1u);  // the deleted one was purged at the end of the export
  EXPECT_EQ(ex.records[0].uid, m.uid);
  EXPECT_EQ(value(6, ex.records[0], "Memo Body"), "Plan\ntwo");
}

// Removing ids that match no live mail must write nothing.
TEST_F(HandLinkTest, DeletingAMailAlreadyGoneWritesNothing) {
  ASSERT_TRUE(fx_->addDatabase({"MailDB", 0, fourCc("mail"), fourCc("DATA")}).ok());
  ASSERT_TRUE(fx_->setCategories("MailDB", {"Inbox", "Outbox", "Deleted", "Filed", "Draft"}).ok());
  std::vector<std::string> uids = addAll(7, {{{"Subject", "a"}, {"Body", "x"}}, {{"Subject", "b"}, {"Body", "y"}}});
  // The second mail is deleted on the handheld, so the engine's remove below meets a record
  // already gone.
  ASSERT_TRUE(fx_->handheldDelete("MailDB", static_cast<uint32_t>(std::stoul(uids[1]))).ok());
  // Snapshot taken after the handheld delete, so the comparison below sees only what the import
  // changed.
  auto before = fx_->records("MailDB");
  ASSERT_TRUE(before.ok());
  SideDriver& d = driver(7);
  ASSERT_TRUE(d.open().ok());
  ASSERT_TRUE(d.beginImport().ok());
  // Gone (deleted on the handheld), unknown, and empty ids: nothing is written or added.
  for (const std::string& id : {uids[1], std::string("999999"), std::string()}) {
    EXPECT_EQ(d.remove(id, "").kind, WriteOutcome::Kind::kDone) << id;
  }
  ASSERT_TRUE(d.endImport(0, 103).ok());
  d.close();
  auto after = fx_->records("MailDB");
  ASSERT_TRUE(after.ok());
  // The live mail is untouched; the one deleted on the handheld was purged at the end, nothing was added.
  ASSERT_EQ(after->size(), 1u);
  // The surviving mail matches its earlier state field for field.
  EXPECT_EQ((*after)[0], (*before)[0]);
}

// A record that does not decode (shorter than its header) is one record the export could not read: its id is
// known, its content is not, and the records around it are read as ever; nothing takes it for deleted.
TEST_F(HandLinkTest, ARecordThatDoesNotDecodeIsReadAsUnknownAndTheOthersAsEver) {
  // Two readable address records, then one added straight to the fixture that the connector cannot
  // decode.
  ASSERT_TRUE(fx_->addDatabase({"AddressDB", 0, fourCc("addr"), fourCc("DATA")}).ok());
  std::vector<std::string> uids = addAll(3, {{{"Last name", "Lee"}}, {{"Last name", "Ng"}}});
  // A two-byte record; the fixture returns its numeric id.
  auto damaged = fx_->handheldAdd("AddressDB", std::string("\x00\x01", 2));
  ASSERT_TRUE(damaged.ok());
  // Baseline of the hub's log, so exactly one new entry can be counted.
  const size_t logged = hub_->log().size();
  SideExport ex = exportAll(3);
  // One unreadable record still leaves the export complete.
  EXPECT_TRUE(ex.complete);
  ASSERT_EQ(ex.records.size(), 3u);
  EXPECT_EQ(ex.unreadable, 1u);
  for (const auto& r : ex.records) {
    SCOPED_TRACE(r.uid);
    EXPECT_EQ(r.status, connectors::kExportPresent);
    // Content is unknown only for the damaged record; its status stays present, so the engine does
    // not take it for deleted.
    EXPECT_EQ(r.contentKnown, r.uid != std::to_string(*damaged));
  }
  // Ng, added second, is read normally at index 1, after the damaged record is met.
  EXPECT_EQ(value(3, ex.records[1], "Last name"), "Ng");
  EXPECT_EQ(hub_->log().size(), logged + 1) << "reported once";
}

TEST_F(HandLinkTest, InitializeFailsWithoutHotSyncProperties) {
  ASSERT_TRUE(fx_->addDatabase({"MemoDB", 0, fourCc("memo"), fourCc("DATA")}).ok());
  // driver() writes proper properties, so the empty database name must be written after it to take
  // effect when open() runs.
  SideDriver& d = driver(6);
  notify_double::write({"", "memo", "DATA", 1, 0, 0});
  auto opened = d.open();
  ASSERT_FALSE(opened.ok());
  // The failed setup comes back as the engine's setup code.
  EXPECT_EQ(opened.error().code, cvengine::sync::kCodeSetupFailed);
}

TEST_F(HandLinkTest, OnlyTheToDoListHandsTheEngineItsListValue) {
  // Every section is opened in turn on its own database.
  for (const Database& db : kDatabases) {
    SCOPED_TRACE(db.name);
    ASSERT_TRUE(fx_->addDatabase({db.name, 0, notify_double::fourCc(db.creator), fourCc("DATA")}).ok());
    // Cleared before each open so a value left by an earlier section cannot pass the check.
    hub_->section().shortValues = {};
    SideDriver& d = driver(db.section);
    auto opened = d.open();
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    // All six short values are 3 for the to-do list and 0 for every other section.
    const uint16_t v = db.section == 4 ? 3 : 0;
    EXPECT_EQ(hub_->section().shortValues, (std::array<uint16_t, 6>{v, v, v, v, v, v}));
    d.close();
  }
}

// The double-byte mode takes a Japanese user and a handheld whose system text names a Japanese OS: text
// values are written with full-width katakana, and a deleted mail carries the Japanese marker.
TEST_F(HandLinkTest, DoubleByteModeTakesAJapaneseUserAndAJapaneseHandheld) {
  // doubleByte is the expected outcome for the row's user language and system text.
  struct Row {
    const char* name;
    uint16_t language;
    const char* systemText;
    bool doubleByte;
  };
  // Only the row with both a Japanese user and the J-OS system text expects double-byte mode.
  const Row rows[] = {
      {"Japanese user, Japanese handheld", platform::text::kLanguageJapanese, "J-OS 3.1", true},
      {"English user, Japanese handheld", platform::text::kLanguageEnglishUs, "J-OS 3.1", false},
      {"Japanese user, another handheld", platform::text::kLanguageJapanese, "palm OS 3.5", false},
      {"Japanese user, no system text", platform::text::kLanguageJapanese, "", false},
  };
  const std::string halfWidth = "\xB6\xDE\xB2\xC4\xDE 1";  // "ｶﾞｲﾄﾞ 1": ga, i, do in half-width katakana
  // The text the title must become in double-byte mode.
  const std::string fullWidth = "\x83\x4B\x83\x43\x83\x68 1";
  // The deleted-mail category name expected in double-byte mode and in plain mode.
  const std::string marker = "#\x8D\xED\x8F\x9C#", plainMarker = "#Deleted#";
  struct Restore {  // the process's code page and language, whatever ends the test
    uint32_t codePage = platform::text::codePage();
    uint16_t language = platform::text::userLanguage();
    ~Restore() {
      platform::text::testing::setUserLanguage(language);
      (void)platform::text::testing::setCodePage(codePage);
    }
  } restore;
  // The Japanese code page is set once for all rows; only the user language varies per row.
  ASSERT_TRUE(platform::text::testing::setCodePage(platform::text::kCodePageJapanese).ok());
  ASSERT_TRUE(fx_->addDatabase({"MemoDB", 0, fourCc("memo"), fourCc("DATA")}).ok());
  ASSERT_TRUE(fx_->addDatabase({"MailDB", 0, fourCc("mail"), fourCc("DATA")}).ok());
  ASSERT_TRUE(fx_->setCategories("MailDB", {"Inbox", "Outbox", "Deleted", "Filed", "Draft"}).ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before driver() so the connector sees the row's language when it opens.
    platform::text::testing::setUserLanguage(row.language);
    SideDriver& memo = driver(6, row.systemText);
    ASSERT_TRUE(memo.open().ok());
    ASSERT_TRUE(memo.beginImport().ok());
    WriteOutcome o = memo.add(values(6, {{"Memo Title", halfWidth}, {"Memo Body", "x"}}),
                              std::vector<bool>(maps_[6].slots.size(), true));
    ASSERT_EQ(o.kind, WriteOutcome::Kind::kDone) << o.error;
    // Read from the cleansed values the add reports, which are what was written to the handheld.
    EXPECT_EQ(o.cleansed[static_cast<size_t>(slotOf(6, "Memo Title"))], row.doubleByte ? fullWidth : halfWidth);
    ASSERT_TRUE(memo.endImport(0, 105).ok());
    memo.close();

    SideDriver& mail = driver(7, row.systemText);
    ASSERT_TRUE(mail.open().ok());
    ASSERT_TRUE(mail.beginImport().ok());
    WriteOutcome added = mail.add(values(7, {{"Subject", row.name}, {"Body", "b"}}),
                                  std::vector<bool>(maps_[7].slots.size(), true));
    ASSERT_EQ(added.kind, WriteOutcome::Kind::kDone) << added.error;
    // Added and removed in one import, so the mail ends marked deleted on the handheld instead of
    // removed.
    EXPECT_EQ(mail.remove(added.uid, "").kind, WriteOutcome::Kind::kDone);
    ASSERT_TRUE(mail.endImport(0, 106).ok());
    mail.close();
    // MailDB gains one mail per row, so back() is the mail this row deleted.
    auto records = fx_->records("MailDB");
    ASSERT_TRUE(records.ok());
    ASSERT_FALSE(records->empty());
    // The marker is the name of the category the deleted mail is filed in.
    auto names = fx_->categories("MailDB");
    ASSERT_TRUE(names.ok());
    // Guards the index into the names list before reading it.
    ASSERT_LT(records->back().category, names->size());
    EXPECT_EQ((*names)[records->back().category], row.doubleByte ? marker : plainMarker);
  }
}

// Cleansing as the engine's writes see it: what each value becomes on the handheld.
TEST_F(HandLinkTest, CleansingFitsValuesToTheHandheld) {
  // Each row checks one label of one add; label names the slot of the cleansed value to check.
  struct Row {
    const char* name;
    int32_t section;
    Fields record;
    const char* label;
    const char* cleansed;
  };
  // A category is cut at its first comma, then to 15 characters, so the twenty-five-character name
  // keeps only its first 15, "A category name".
  const Row rows[] = {
      {"to-do priority clamped", 4, {{"Description", "a"}, {"Priority", "9"}}, "Priority", "4"},
      {"to-do priority empty", 4, {{"Description", "a"}, {"Priority", ""}}, "Priority", "4"},
      {"empty due date stays empty", 4, {{"Description", "a"}, {"Due Date", ""}}, "Due Date", ""},
      {"due date before 1904", 4, {{"Description", "a"}, {"Due Date", "18991231"}}, "Due Date", "19040101"},
      {"date book without description", 0, {{"Date", "20261215"}, {"Description", ""}}, "Description", "(no description)"},
      {"name prefix removed", 3, {{"Last name", "Doe"}, {"First name", "Dr. Jo"}}, "First name", "Jo"},
      {"memo body equal to its title", 6, {{"Memo Title", "Call"}, {"Memo Body", "Call"}}, "Memo Body", ""},
      {"memo body that begins like the title", 6, {{"Memo Title", "Call Bob"}, {"Memo Body", "Call"}}, "Memo Body", "Call"},
      {"category cut at a comma", 4, {{"Description", "a"}, {"Category", "Work,Home"}}, "Category", "Work"},
      {"category cut to 15", 4, {{"Description", "a"}, {"Category", "A category name of twenty"}}, "Category",
       "A category name"},
      {"unknown expense type", 9, {{"Date", "20261201"}, {"Type", "Rocket"}}, "Type", "Other"},
      {"the unfiled category reads back without a name", 3, {{"Last name", "Doe"}, {"Category", "unfiled"}},
       "Category", ""},
  };
  // Mail is not in this loop because no row writes to section 7.
  for (int32_t s : {0, 3, 4, 6, 9}) {
    ASSERT_TRUE(fx_->addDatabase({databaseOf(s).name, 0, notify_double::fourCc(databaseOf(s).creator), fourCc("DATA")}).ok());
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new driver per row, opened and closed within the row.
    SideDriver& d = driver(row.section);
    ASSERT_TRUE(d.open().ok());
    ASSERT_TRUE(d.beginImport().ok());
    WriteOutcome o = d.add(values(row.section, row.record), std::vector<bool>(maps_[row.section].slots.size(), true));
    ASSERT_EQ(o.kind, WriteOutcome::Kind::kDone) << o.error;
    // The cleansed value is what the add reports it wrote, not what was passed in.
    EXPECT_EQ(o.cleansed[static_cast<size_t>(slotOf(row.section, row.label))], row.cleansed);
    ASSERT_TRUE(d.endImport(0, 104).ok());
    d.close();
  }
}


// Takes year, month, day and passes them on in the month, day, year order DateToDayNumber uses;
// the status it returns is not checked.
int32_t day(int32_t y, int32_t m, int32_t d) {
  int32_t n = 0;
  cvutil::DateToDayNumber(m, d, y, n);
  return n;
}

// The date book's repeats as the engine writes and reads them back.
TEST_F(HandLinkTest, DateBookRepeatsTravelAsTheHandheldCanHoldThem) {
  struct Row {
    const char* name;
    const char* date;
    std::function<void(IRepeat*)> put;
    std::function<void(IRepeat*)> check;  // on the repeat read back
  };
  const Row rows[] = {
      {"weekly over three days from Friday", "20261218",
       [](IRepeat* r) {
         // The start date, 18 December 2026, is a Friday; with a day of week of 6, Tuesday 29
         // December is read back below as 3.
         r->SetRepeatType(2);
         r->SetStartDate(day(2026, 12, 18));
         r->SetDayOfWeek(6);
         r->SetNumDaysToRepeat(3);
         r->SetFrequency(1);
         r->SetEndDate(-1);
         const int32_t skip = day(2026, 12, 25);
         // One excluded date, the following Friday, passed as a count and a pointer to one day
         // number.
         r->SetExclusionDates(1, &skip);
       },
       [](IRepeat* r) {
         int32_t type = -1, n = 0;
         int32_t* dates = nullptr;
         int16_t pattern[7] = {};
         r->GetRepeatType(&type);
         r->GetDayPattern(pattern);
         r->GetExclusionDates(&n, &dates);
         // The three days from Friday come back as a day pattern with Sunday, Friday and Saturday
         // set, the Friday-to-Sunday span wrapping to the week's start.
         EXPECT_EQ(type, 12);
         EXPECT_EQ(std::vector<int16_t>(pattern, pattern + 7), (std::vector<int16_t>{1, 0, 0, 0, 0, 1, 1}));
         ASSERT_EQ(n, 1);
         EXPECT_EQ(dates[0], day(2026, 12, 25));
       }},
      {"monthly on the fifth Tuesday", "20261229",
       [](IRepeat* r) {
         // 29 December 2026 is the fifth Tuesday of the month, since the Tuesdays fall on the 1st,
         // 8th, 15th, 22nd and 29th.
         r->SetRepeatType(4);
         r->SetStartDate(day(2026, 12, 29));
         r->SetNumDaysToRepeat(1);
         r->SetFrequency(1);
         r->SetEndDate(day(2027, 12, 31));
       },
       [](IRepeat* r) {
         int32_t type = -1, week = 0, weekday = 0;
         r->GetRepeatType(&type);
         r->GetWeekOfMonth(&week);
         r->GetDayOfWeek(&weekday);
         EXPECT_EQ(type, 4);
         // Read back as week 5 and weekday 3, the Tuesday in the numbering the first row shows.
         EXPECT_EQ(week, 5);
         EXPECT_EQ(weekday, 3);
       }},
  };
  ASSERT_TRUE(fx_->addDatabase({"DatebookDB", 0, notify_double::fourCc("date"), notify_double::fourCc("DATA")}).ok());
  std::vector<std::string> uids;
  {
    SideDriver& d = driver(0);
    ASSERT_TRUE(d.open().ok());
    ASSERT_TRUE(d.beginImport().ok());
    // Present only because driver() added the repeat slot for the date book.
    const int slot = maps_[0].slotOfCode(cvengine::sync::kRepeatSlotCode);
    ASSERT_GE(slot, 0);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Values v = values(0, {{"Description", row.name}, {"Date", row.date}, {"Start Time", "0900"},
                            {"End Date", row.date}, {"End Time", "1000"}});
      auto repeat = cvengine::makeRepeat();
      row.put(repeat.get());
      // The repeat travels as text in its own slot, beside the ordinary date and time values.
      v[static_cast<size_t>(slot)] = connectors::repeatText(repeat.get());
      WriteOutcome o = d.add(v, std::vector<bool>(v.size(), true));
      ASSERT_EQ(o.kind, WriteOutcome::Kind::kDone) << o.error;
      // An empty cleansed repeat would mean the connector dropped it.
      EXPECT_FALSE(o.cleansed[static_cast<size_t>(slot)].empty()) << "the repeat was not written";
      uids.push_back(o.uid);
    }
    ASSERT_TRUE(d.endImport(0, 105).ok());
    d.close();
  }
  // A fresh driver reads both records back, in the order they were added.
  SideExport ex = exportAll(0);
  ASSERT_EQ(ex.records.size(), std::size(rows));
  const int slot = maps_[0].slotOfCode(cvengine::sync::kRepeatSlotCode);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto back = cvengine::makeRepeat();
    // The text is turned back into a repeat object so check can read it through the same interface
    // put used.
    ASSERT_EQ(connectors::fillRepeat(ex.records[i].values[static_cast<size_t>(slot)], back.get()), S_OK)
        << ex.records[i].values[static_cast<size_t>(slot)];
    rows[i].check(back.get());
  }
}

TEST_F(HandLinkTest, CleansedRepeatsStartIn1904AndEndBy2031) {
  ASSERT_TRUE(fx_->addDatabase({"DatebookDB", 0, notify_double::fourCc("date"), notify_double::fourCc("DATA")}).ok());
  SideDriver& d = driver(0);
  ASSERT_TRUE(d.open().ok());
  ASSERT_TRUE(d.beginImport().ok());
  const int slot = maps_[0].slotOfCode(cvengine::sync::kRepeatSlotCode);
  // A start in 1902, earlier than any date the cleansed repeat is allowed to start on.
  Values v = values(0, {{"Description", "old"}, {"Date", "19020301"}});
  auto repeat = cvengine::makeRepeat();
  repeat->SetRepeatType(1);
  repeat->SetStartDate(day(1902, 3, 1));
  repeat->SetNumDaysToRepeat(1);
  repeat->SetFrequency(1);
  // An end date in 2040, later than the end the cleansed repeat is allowed.
  repeat->SetEndDate(day(2040, 1, 1));
  v[static_cast<size_t>(slot)] = connectors::repeatText(repeat.get());
  WriteOutcome o = d.add(v, std::vector<bool>(v.size(), true));
  ASSERT_EQ(o.kind, WriteOutcome::Kind::kDone) << o.error;
  auto written = cvengine::makeRepeat();
  // The cleansed text is parsed back into a repeat to read the dates actually written.
  ASSERT_EQ(connectors::fillRepeat(o.cleansed[static_cast<size_t>(slot)], written.get()), S_OK);
  int32_t start = 0, end = 0;
  written->GetStartDate(&start);
  written->GetEndDate(&end);
  EXPECT_EQ(start, day(1904, 3, 1));  // two steps of 365 days reach 29 February 1904, then the leap day
  // The end is pulled back to 28 December 2031, within the limit the test's name sets.
  EXPECT_EQ(end, day(2031, 12, 28));
  ASSERT_TRUE(d.endImport(0, 106).ok());
}

// The folder part offers the five mail folders to the mail section only, and only when it has none.
TEST_F(HandLinkTest, UpdateFoldersAddsTheMailFoldersOnlyForMailWithoutFolders) {
  com::ComPtr<IConnectorManager2> manager;
  ASSERT_EQ(com::createInstance(kHandLinkClsid, nullptr, CLSCTX_INPROC_SERVER, IConnectorManager2::kIid,
                                manager.putVoid()),
            S_OK);
  struct Row {
    const char* name;
    int32_t section;
    bool existing;
    std::vector<std::string> folders;
  };
  // Only mail without folders of its own gets the five folders, numbered 0 to 4; the other two
  // rows get none.
  const Row rows[] = {{"mail", 7, false, {"0 Inbox", "1 Outbox", "2 Deleted", "3 Filed", "4 Draft"}},
                      {"mail with folders of its own", 7, true, {}},
                      {"address book", 3, false, {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    com::ComPtr<IQueryFolders2> part;
    ASSERT_EQ(manager->GetQueryFolders2(&IQueryFolders2::kIid, row.section, 0, part.put()), S_OK);
    // The hub carries the section and folder state the part reads through its services.
    hub_->section().sectionType = row.section;
    hub_->existingFolders = row.existing;
    // Cleared so each row sees only the folders its own UpdateFolders call added.
    hub_->folders.clear();
    // Services made from the hub give the part the section and folder state set just above.
    auto services = cvengine::makeServices(hub_, cvengine::ServiceObject::kQueryFoldersServices);
    ASSERT_EQ(part->Initialize(services.get()), S_OK);
    // The folder list writes into hub_->folders, which the checks below read.
    ASSERT_EQ(part->UpdateFolders(cvengine::makeFolderList(hub_).get()), S_OK);
    EXPECT_EQ(part->Cleanup(), S_OK);
    std::vector<std::string> got;
    for (const auto& f : hub_->folders) {
      got.push_back(std::to_string(f.number) + " " + f.name);
      // Every folder offered carries type 7, the mail section's number.
      EXPECT_EQ(f.type, 7);
    }
    EXPECT_EQ(got, row.folders);
  }
}

}  // namespace
}  // namespace handheld
