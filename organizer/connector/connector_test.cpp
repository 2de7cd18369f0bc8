// File: organizer/connector/connector_test.cpp
// The Organizer connector driven as the engine drives it, with the engine's service objects: over COM against
// VerdelApi.DLL and the orgapi32.dll stand-in (the search path, VerdelApi found again, set-up failures, records
// read, added, changed and deleted, the table's labels), and in this process over a recording API object (the
// translator's own rules) and with OptPanelServer.dll (the options).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "connectors/common/field_table.h"
#include "engine/services.h"
#include "organizer/api/verdel_api.h"
#include "organizer/connector/connector_manager.h"
#include "organizer/connector/ids.h"
#include "organizer/connector/org_translator.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/env.h"
#include "platform/base/fs.h"
#include "platform/com/com.h"
#include "platform/module/resources.h"
#include "platform/registry/registry.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "testing/home.h"

namespace organizer::connector {
namespace {

namespace com = platform::com;
namespace reg = platform::reg;
namespace orgfx = outside::orgapi32;
using com::ComPtr;

// BeginReadRecord answers this when no record is left; exportAll stops its loop on it.
constexpr int32_t kEnd = 0x00040FA6;
// This is the same key api_layer reads. The tests write it so VerdelApi looks registered from a
// file of their choosing.
const std::string kApiServerKey = "CLSID\\" + com::toString(kVerdelApiClsid) + "\\InprocServer32";

// The field-definition table as the engine reads it: RCDATA "_FERO_ITB_TABLE_" of the module.
connectors::table::Table moduleTable() {
  // The table is read from the built module. On any failure the test fails and an empty table is
  // returned.
  auto bundle = platform::res::Bundle::fromFile(::testing::PlatformHomeTest::bin() + "/cvxverdel5.dll");
  EXPECT_TRUE(bundle.ok()) << bundle.error().text();
  if (!bundle) return {};
  auto text = bundle->data(platform::res::Kind::kRcdata, "_FERO_ITB_TABLE_");
  EXPECT_TRUE(text.ok());
  if (!text) return {};
  auto table = connectors::table::parse(*text);
  EXPECT_TRUE(table.ok()) << table.error().text();
  return table ? *table : connectors::table::Table{};
}

// The section is matched by name, then its list by section id. If nothing matches, the test fails
// and the table's first list is returned so the caller can carry on.
const connectors::table::FieldList& listOf(const connectors::table::Table& t, const std::string& section) {
  for (const auto& s : t.sections) {
    if (s.name != section) continue;
    for (const auto& l : t.lists)
      if (l.sectionId == s.id) return l;
  }
  ADD_FAILURE() << "no list for " << section;
  return t.lists.front();
}

using Values = std::map<std::string, std::string>;  // label (part 1) -> value

// The rows of the record's ids, which read as the ids BeginReadRecord gave.
bool isId(const connectors::table::Field& f) { return f.label == "_UniqueID" || f.label == "_RecordID"; }

class ConnectorTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    // The Organizer's files and registry keys are installed before the connector module is
    // registered. Later steps create the engine's store and service hub, and then an empty
    // Organizer data file at diary.or5.
    auto folder = orgfx::install(platform::Home::current(), NIMBO_STANDIN_DIR);
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    organizerFolder_ = *folder;
    auto run = ::testing::registerModules({"cvxverdel5.dll"});
    ASSERT_EQ(run.status, 0) << run.out;
    table_ = moduleTable();
    auto store = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok());
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(1, 'A', "default"));
    // The hub's services answer that the run is unattended, and the manager copies that flag into
    // the session record.
    hub_->unattended = true;
    path_ = home() + "/diary.or5";
    auto f = orgfx::OrgFile::create(path_);
    ASSERT_TRUE(f.ok()) << f.error().text();
    file_.emplace(std::move(*f));
  }
  void TearDown() override { close(); }

  // BeginSession, GetConnector and Initialize for a section of the table, over COM.
  HRESULT open(const std::string& section) {
    // Each open starts from a new manager and connector, so no session record or section choice
    // carries over from an earlier open.
    close();
    const connectors::table::Section* sec = nullptr;
    for (const auto& s : table_.sections)
      if (s.name == section) sec = &s;
    if (!sec) return E_INVALIDARG;
    auto& state = hub_->section();
    // The section state is rebuilt from the table: type, sub-type, data file, every section and
    // this section's field list.
    state = cvengine::SectionState{};
    state.sectionType = sec->type;
    state.subType = sec->subType;
    state.dataFile = path_;
    state.sections = table_.sections;
    state.fields = listOf(table_, section);
    // list_ points into table_, which lives as long as the fixture, so exportAll and write can
    // walk the rows.
    list_ = &listOf(table_, section);
    auto manager = com::create<IConnectorManager>(kManagerClsid);
    EXPECT_TRUE(manager.ok()) << manager.error().text();
    if (!manager) return E_FAIL;
    manager_ = *manager;
    auto session = cvengine::makeServices(hub_, cvengine::ServiceObject::kSessionServices);
    uint32_t handle = 0;
    // The calls follow the engine's order: BeginSession fills the shared record, GetConnector
    // binds it, and Initialize runs last.
    EXPECT_EQ(manager_->BeginSession(&handle, static_cast<ISessionServices*>(session.get())), S_OK);
    EXPECT_EQ(manager_->GetConnector(&IConnector::kIid, sec->type, sec->subType, connector_.put()), S_OK);
    auto services = cvengine::makeServices(hub_, cvengine::ServiceObject::kConnectorServices);
    char* term = nullptr;
    // Initialize's answer is returned unchecked so the set-up failure test can compare it with the
    // expected code.
    return connector_->Initialize(static_cast<IConnectorServices*>(services.get()), &term);
  }
  void close() {
    // Cleanup runs before the connector is released, and EndSession lets the translator see the
    // end of the session.
    if (connector_) connector_->Cleanup();
    connector_.reset();
    if (manager_) manager_->EndSession(0);
    manager_.reset();
  }

  // A full export: every record's values of the part-1 rows, by label.
  std::map<std::string, Values> exportAll() {
    // Records are keyed by their unique id. The id rows are checked against the ids
    // BeginReadRecord gave and are not stored as values.
    std::map<std::string, Values> out;
    int32_t count = 0, mode = 0;
    EXPECT_EQ(connector_->BeginExport(&count, &mode, 0), S_OK) << logText();
    while (true) {
      int32_t status = 0;
      char* uid = nullptr;
      char* rid = nullptr;
      HRESULT hr = connector_->BeginReadRecord(&status, &uid, &rid);
      if (hr == kEnd) break;
      EXPECT_EQ(hr, S_OK) << logText();
      if (hr != S_OK) break;
      Values& v = out[uid];
      const std::string id = uid, record = rid ? rid : "";
      for (const auto& f : list_->fields) {
        // Only part-1 rows are read; rows of other parts are left out of the exported values.
        if (f.part != 1) continue;
        char* value = nullptr;
        EXPECT_EQ(connector_->ReadField(cvengine::makeField(f, -1).get(), &value), S_OK) << f.label << logText();
        if (isId(f)) {
          EXPECT_EQ(value ? value : "", f.label == "_UniqueID" ? id : record);
          continue;
        }
        v[f.label] = value ? value : "";
      }
      EXPECT_EQ(connector_->EndReadRecord(), S_OK);
    }
    EXPECT_EQ(connector_->EndExport(0), S_OK);
    return out;
  }
  // Writes one record as the engine does, every row of the list in order (empty where none is given); the
  // fields of `delta` count as changed. Returns the record's unique id afterwards.
  std::string write(int32_t status, const std::string& uid, const Values& values) {
    auto& state = hub_->section();
    // Status 3 marks an add. Only the labels given in values count as changed, even though every
    // row is written.
    state.recordIsAdd = status == 3;
    state.writeDelta.clear();
    for (const auto& [label, value] : values) state.writeDelta.insert(label);
    EXPECT_EQ(connector_->BeginWriteRecord(status, uid.c_str(), uid.c_str()), S_OK) << logText();
    for (const auto& f : list_->fields) {
      auto it = values.find(f.label);
      EXPECT_EQ(connector_->WriteField(cvengine::makeField(f, -1).get(), it == values.end() ? "" : it->second.c_str()),
                S_OK)
          << f.label << logText();
    }
    // The buffer starts with the given id and EndWriteRecord may replace it. For an add with uid
    // "", the returned string is the new record's unique id.
    char id[256] = {};
    std::strncpy(id, uid.c_str(), sizeof id - 1);
    EXPECT_EQ(connector_->EndWriteRecord(status, sizeof id, id, uid.c_str()), S_OK) << logText();
    return id;
  }
  std::string logText() const {
    // Each log entry becomes one line of file, line, message id and text, appended to assertion
    // messages.
    std::string out;
    for (const auto& e : hub_->log())
      out += "\n  " + e.file + ":" + std::to_string(e.line) + " " + std::to_string(e.messageId) + " " + e.text;
    return out;
  }
  // This reports whether any entry in the hub's log carries the given message id.
  bool reported(int32_t id) const {
    for (const auto& e : hub_->log())
      if (e.messageId == id) return true;
    return false;
  }

  std::string organizerFolder_;
  connectors::table::Table table_;
  const connectors::table::FieldList* list_ = nullptr;
  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  std::string path_;
  std::optional<orgfx::OrgFile> file_;
  ComPtr<IConnectorManager> manager_;
  ComPtr<IConnector> connector_;
};

TEST_F(ConnectorTest, TableHasSevenSectionsAndTheRowsOfEach) {
  // The seven sections' rows add up as 74+20+21+28+7+22+20 = 192, the total checked below.
  ASSERT_EQ(table_.sections.size(), 7u);
  const struct {
    const char* name;
    int32_t type, subType;
    size_t rows;
  } want[] = {{"Address", 3, 0, 74}, {"Anniversary", 0, 1, 20}, {"Calendar", 0, 0, 21}, {"Calls", 4, 9, 28},
              {"Notepad", 6, 0, 7},  {"Planner", 0, 2, 22},     {"To Do", 4, 0, 20}};
  size_t rows = 0;
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(table_.sections[i].name, want[i].name);
    EXPECT_EQ(table_.sections[i].type, want[i].type);
    EXPECT_EQ(table_.sections[i].subType, want[i].subType);
    EXPECT_EQ(listOf(table_, want[i].name).fields.size(), want[i].rows);
    rows += listOf(table_, want[i].name).fields.size();
  }
  EXPECT_EQ(rows, 192u);
  EXPECT_EQ(table_.clsid, kManagerClsid);
  EXPECT_EQ(table_.enabledProducts.at(0), 7u);
}

// Every label of the table is written to and read from a record of its section without a report: the
// library knows the 15-character labels the table cuts its longer names to.
TEST_F(ConnectorTest, EveryLabelOfEverySectionWritesAndReadsWithoutAReport) {
  // For each section, one record (empty apart from Planner's dates) is imported and then exported
  // again, and the log is checked for the three report ids.
  for (const auto& s : table_.sections) {
    SCOPED_TRACE(s.name);
    const std::string section = s.name;
    hub_->log().clear();
    ASSERT_EQ(open(section), S_OK) << logText();
    ASSERT_EQ(connector_->BeginImport(), S_OK) << logText();
    // A Planner entry without a date is never listed: the library keeps none before 1901.
    write(3, "", section == "Planner" ? Values{{"StartDateTime", "20270105"}, {"PlanEDate", "20270105"}} : Values{});
    int32_t stamp = 0;
    EXPECT_EQ(connector_->EndImport(0, &stamp), S_OK);
    auto records = exportAll();
    // Exactly one record per section shows that the empty add produced a listed record.
    EXPECT_EQ(records.size(), 1u);
    EXPECT_FALSE(reported(4094)) << logText();
    EXPECT_FALSE(reported(kMsgRead)) << logText();
    EXPECT_FALSE(reported(kMsgWrite)) << logText();
    close();
  }
}

TEST_F(ConnectorTest, SessionSetsTheSearchPathAndFindsVerdelApiBesideTheModule) {
  // VerdelApi registered from a file that is gone: Initialize registers it again from beside the connector.
  auto key = reg::Key::create(reg::Root::ClassesRoot, kApiServerKey);
  ASSERT_TRUE(key.ok());
  // The registered file does not exist, so registeredApiFile answers "" and dealWithApiLayer
  // registers VerdelApi.DLL from the folder beside the connector.
  ASSERT_TRUE(key->setString("", home() + "/gone/VerdelApi.DLL").ok());
  // Path is set to a known value so the check below shows it was replaced by the Organizer folder
  // and its Components folder, not appended to.
  platform::env::set("Path", "/usr/bin");
  ASSERT_EQ(open("Address"), S_OK) << logText();
  EXPECT_EQ(platform::env::get("Path"), organizerFolder_ + ";" + home() + "/outside/orgapi32/Components");
  auto server = reg::Key::open(reg::Root::ClassesRoot, kApiServerKey, reg::Access::Read);
  ASSERT_TRUE(server.ok());
  // After the new registration, the key names the copy in the build folder.
  EXPECT_EQ(server->getString("").valueOr(""), bin() + "/VerdelApi.DLL");
  // The freshly created data file holds no records.
  EXPECT_TRUE(exportAll().empty());
}

TEST_F(ConnectorTest, InitializeFailsWithoutTheOrganizerAndTouchesNoFile) {
  const struct {
    const char* what;
    bool dropKeys;
  } rows[] = {{"the Organizer's keys missing", true}, {"the library missing from the Organizer folder", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.dropKeys) {
      auto software = reg::Key::create(reg::Root::LocalMachine, "SOFTWARE");
      ASSERT_TRUE(software.ok());
      // Removing this tree below SOFTWARE makes setupPaths report the Organizer's keys as missing.
      ASSERT_TRUE(software->deleteTree("Lotus").ok());
    } else {
      // Reinstalling restores the keys the first row removed, so only the missing library can
      // cause this row's failure.
      ASSERT_TRUE(orgfx::install(platform::Home::current(), NIMBO_STANDIN_DIR).ok());
      ASSERT_TRUE(platform::fs::deleteFile(organizerFolder_ + "/orgapi32.dll").ok());
    }
    // This data file is never created; the check below shows that a failed set-up creates no file.
    path_ = home() + "/never.or5";
    hub_->log().clear();
    const HRESULT hr = open("Address");
    EXPECT_EQ(hr, cvengine::logResult(kMsgSetup, E_FAIL));
    EXPECT_TRUE(reported(kMsgSetup)) << logText();
    // Each row's reason must name its cause: the registry keys text from dealWithApiLayer, or the
    // library's file name inside the path it could not load.
    EXPECT_NE(logText().find(row.dropKeys ? "registry keys" : "orgapi32.dll"), std::string::npos) << logText();
    int32_t count = 0, mode = 0;
    // After a failed Initialize, later calls repeat the same answer instead of going on.
    EXPECT_EQ(connector_->BeginExport(&count, &mode, 0), hr);
    EXPECT_EQ(connector_->BeginImport(), hr);
    EXPECT_FALSE(platform::fs::attributes(path_).exists);
    close();
  }
}

TEST_F(ConnectorTest, RecordsAddedChangedAndDeleted) {
  ASSERT_EQ(open("Address"), S_OK) << logText();
  ASSERT_EQ(connector_->BeginImport(), S_OK) << logText();
  write(3, "", {{"LastName", "Ames"}, {"Company", "Acme"}});
  // 77 is a marker; the checks after each EndImport show the connector leaves the engine's stamp
  // untouched.
  int32_t stamp = 77;
  EXPECT_EQ(connector_->EndImport(0, &stamp), S_OK);
  auto before = exportAll();
  ASSERT_EQ(before.size(), 1u);
  // The first record's unique id is kept to address the later change and delete.
  const std::string old = before.begin()->first;
  EXPECT_EQ(before.begin()->second["LastName"], "Ames");
  EXPECT_EQ(before.begin()->second["Company"], "Acme");

  ASSERT_EQ(connector_->BeginImport(), S_OK) << logText();
  const std::string added = write(3, "", {{"LastName", "Baker"}, {"FirstName", "Bo"}});
  EXPECT_FALSE(added.empty());
  // A change of the last name alone: the company the engine does not name is not written over.
  write(4, old, {{"LastName", "Ames-Cole"}});
  EXPECT_EQ(connector_->EndImport(0, &stamp), S_OK);
  EXPECT_EQ(stamp, 77) << "the engine's stamp is never written";

  auto after = exportAll();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[old]["LastName"], "Ames-Cole");
  EXPECT_EQ(after[old]["Company"], "Acme");
  EXPECT_EQ(after[added]["LastName"], "Baker");

  ASSERT_EQ(connector_->BeginImport(), S_OK);
  // The delete is addressed by unique id, and the check below shows only the added record remains.
  EXPECT_EQ(connector_->DeleteRecord(old.c_str(), old.c_str()), S_OK) << logText();
  EXPECT_EQ(connector_->EndImport(0, &stamp), S_OK);
  auto last = exportAll();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last.begin()->first, added);
  close();

  // The Notepad writes every field of a changed page, whatever the engine says of each.
  ASSERT_EQ(open("Notepad"), S_OK) << logText();
  ASSERT_EQ(connector_->BeginImport(), S_OK) << logText();
  write(3, "", {{"Page Title", "Old title"}});
  EXPECT_EQ(connector_->EndImport(0, &stamp), S_OK);
  auto pages = exportAll();
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(connector_->BeginImport(), S_OK);
  // With the delta emptied no field counts as changed, yet the page title below still changes,
  // because the Notepad writes every field.
  hub_->section().writeDelta.clear();
  std::string uid = pages.begin()->first;
  ASSERT_EQ(connector_->BeginWriteRecord(4, uid.c_str(), uid.c_str()), S_OK);
  for (const auto& f : list_->fields) {
    EXPECT_EQ(connector_->WriteField(cvengine::makeField(f, -1).get(), f.label == "Page Title" ? "New title" : ""),
              S_OK);
  }
  char id[256] = {};
  // As in write, the id buffer starts with the page's own id for EndWriteRecord.
  std::strncpy(id, uid.c_str(), sizeof id - 1);
  EXPECT_EQ(connector_->EndWriteRecord(4, sizeof id, id, uid.c_str()), S_OK) << logText();
  EXPECT_EQ(connector_->EndImport(0, &stamp), S_OK);
  auto now = exportAll();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now.begin()->second["Page Title"], "New title");
}

// ---- The translator's own rules, over a recording API object in this process -------------------------------

std::vector<std::string>& apiCalls() {
  // A single static list is shared by every RecordingApi object COM creates, so a test can read
  // the calls after its objects are gone.
  static std::vector<std::string> calls;
  return calls;
}

class RecordingApi final : public com::Object<RecordingApi, connectors::NotImplemented<IVerdelApi>> {
 public:
  HRESULT StartUp(char*, char*, OrgSessionSettings*, char flag, IUtility*) override {
    // The flag is recorded so the want list can tell StartUp 1 during an import from StartUp 0
    // during cleansing.
    return note("StartUp " + std::to_string(flag));
  }
  HRESULT ShutDown(uint32_t stamp) override { return note("ShutDown " + std::to_string(stamp)); }
  HRESULT SetRecordType(int32_t type, int32_t sub, unsigned char* name, char) override {
    return note("SetRecordType " + std::to_string(type) + "/" + std::to_string(sub) + " " +
                (name ? reinterpret_cast<const char*>(name) : ""));
  }
  HRESULT ToOrgSectionType(int32_t type, int32_t sub, int32_t* code) override {
    *code = type == 4 && sub == 0 ? kToDo : type == 6 ? kNotepad : kAddress;
    return S_OK;
  }
  HRESULT BeginWriteRecord(int32_t status, char*, char*) override {
    return note("BeginWriteRecord " + std::to_string(status));
  }
  HRESULT FindRecord(char* id) override { return note(std::string("FindRecord ") + id); }
  HRESULT CreateRecord() override { return note("CreateRecord"); }
  HRESULT ValidateSingleTodoDate(unsigned char* label) override {
    return note(std::string("ValidateSingleTodoDate ") + reinterpret_cast<const char*>(label));
  }
  // CanPutRepeat fails on purpose, to show what the translator writes when the API fails.
  HRESULT CanPutRepeat(IRepeat*, char*) override { return note("CanPutRepeat", E_FAIL); }
  HRESULT BeginCleanseRecord() override { return note("BeginCleanseRecord"); }
  // EndCleanseRecord is left out of the call list, so only the start of each cleansed record
  // shows.
  HRESULT EndCleanseRecord() override { return S_OK; }
  HRESULT CloseApi() override { return note("CloseApi"); }

 private:
  static HRESULT note(std::string call, HRESULT hr = S_OK) {
    apiCalls().push_back(std::move(call));
    return hr;
  }
};

class TranslatorRules : public ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    // VerdelApi counts as registered (its file exists); the recording object answers its class.
    auto key = reg::Key::create(reg::Root::ClassesRoot, kApiServerKey);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->setString("", bin() + "/VerdelApi.DLL").ok());
    auto factory = com::ClassFactory<RecordingApi>::make();
    ASSERT_TRUE(com::testing::registerClassObject(kVerdelApiClsid, factory.get()).ok());
    apiCalls().clear();
  }
  void TearDown() override {
    // The connectors are released before the class object is revoked.
    translator_.reset();
    local_.reset();
    (void)com::testing::revokeClassObject(kVerdelApiClsid);
  }
  // The manager and translator of this process, initialised for a section.
  void openLocal(int32_t type, int32_t subType, const std::vector<connectors::table::Field>& fields = {}) {
    auto& state = hub_->section();
    state = cvengine::SectionState{};
    state.sectionType = type;
    state.subType = subType;
    state.dataFile = path_;
    state.sections = table_.sections;
    state.fields.fields = fields;
    // One manager is reused across openLocal calls, so its single translator and record persist.
    if (!local_) local_ = VerdelIConnectorManager::make();
    ComPtr<IConnector> c;
    ASSERT_EQ(local_->GetConnector(&IConnector::kIid, type, subType, c.put()), S_OK);
    translator_ = c;
    auto services = cvengine::makeServices(hub_, cvengine::ServiceObject::kConnectorServices);
    char* term = nullptr;
    ASSERT_EQ(translator_->Initialize(static_cast<IConnectorServices*>(services.get()), &term), S_OK) << logText();
  }
  ComPtr<VerdelIConnectorManager> local_;
  ComPtr<IConnector> translator_;
};

TEST_F(TranslatorRules, WritesCleansingAndRepeats) {
  const auto& todo = listOf(table_, "To Do");
  connectors::table::Field start = todo.fields.at(3), due = todo.fields.at(4);  // StartDateTime, EndDateTime
  ASSERT_EQ(start.label, "StartDateTime");
  // The engine's own field objects: the start date mapped, the due date not.
  std::vector<ComPtr<IField>> objects = {cvengine::makeField(start, 0), cvengine::makeField(due, -1)};
  openLocal(4, 0, {start, due});
  hub_->section().fieldObjects = &objects;
  ASSERT_EQ(translator_->BeginImport(), S_OK);
  EXPECT_EQ(translator_->BeginWriteRecord(4, "1|2", "1|2"), S_OK);
  // A write with status 8 is answered S_FALSE, and the API still sees its BeginWriteRecord.
  EXPECT_EQ(translator_->BeginWriteRecord(8, "1|2", "1|2"), S_FALSE);
  EXPECT_EQ(translator_->BeginWriteRecord(3, "", ""), S_OK);
  uint8_t can = 9;
  EXPECT_EQ(translator_->CanPutRepeat(nullptr, &can), E_FAIL);
  EXPECT_EQ(can, 0) << "a failing API leaves \"cannot\"";
  int32_t stamp = 4321;
  EXPECT_EQ(translator_->EndImport(0, &stamp), S_OK);
  EXPECT_EQ(stamp, 4321);
  // A cleansing pass is set up once, at its first record.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(translator_->BeginCleanseRecord(), S_OK);
    EXPECT_EQ(translator_->EndCleanseRecord(), S_OK);
  }
  EXPECT_EQ(translator_->Cleanup(), S_OK);
  hub_->section().fieldObjects = nullptr;
  // The import runs SetRecordType and StartUp 1, then the writes, with FindRecord for the change
  // and CreateRecord for the add, then ShutDown with the engine's stamp. The cleansing pass runs
  // SetRecordType and StartUp 0 only once before its three records, and Cleanup ends with
  // CloseApi.
  const std::vector<std::string> want = {
      "SetRecordType 4/0 ", "StartUp 1",  "BeginWriteRecord 4", "FindRecord 1|2", "ValidateSingleTodoDate EndDateTime",
      "BeginWriteRecord 8", "BeginWriteRecord 3", "CreateRecord", "CanPutRepeat", "ShutDown 4321",
      "SetRecordType 4/0 ", "StartUp 0", "BeginCleanseRecord", "BeginCleanseRecord", "BeginCleanseRecord",
      "CloseApi"};
  EXPECT_EQ(apiCalls(), want);
}

TEST_F(TranslatorRules, ASectionChangeChoosesTheOrganizerSectionAgain) {
  local_ = VerdelIConnectorManager::make();
  ComPtr<IConnector> c;
  ASSERT_EQ(local_->GetConnector(&IConnector::kIid, 3, 0, c.put()), S_OK);
  // The section name is set directly: the same (3,0) keeps "Clients", while (0,1) empties it.
  std::strcpy(local_->settings()->szSection, "Clients");
  ASSERT_EQ(local_->GetConnector(&IConnector::kIid, 3, 0, c.put()), S_OK);
  EXPECT_STREQ(local_->settings()->szSection, "Clients");
  ASSERT_EQ(local_->GetConnector(&IConnector::kIid, 0, 1, c.put()), S_OK);
  EXPECT_STREQ(local_->settings()->szSection, "");
}

TEST_F(TranslatorRules, UpdateFieldsSwapsTheFirstTwoLettersOfLongerNames) {
  local_ = VerdelIConnectorManager::make();
  ComPtr<IQueryFields> fields;
  ASSERT_EQ(local_->GetQueryFields(&IQueryFields::kIid, 3, 0, fields.put()), S_OK);
  auto services = cvengine::makeServices(hub_, cvengine::ServiceObject::kQueryFieldsServices);
  ASSERT_EQ(fields->Initialize(static_cast<IQueryFieldsServices*>(services.get())), S_OK);
  connectors::table::FieldList list;
  // Each name's first two letters swap: "AB" becomes "BA" and "Title" becomes "iTtle", while the
  // one-letter "X" stays as it is.
  for (const char* name : {"AB", "Title", "X"}) {
    connectors::table::Field f;
    f.label = f.name = name;
    list.fields.push_back(f);
  }
  auto current = cvengine::makeFieldList(list);
  auto fresh = cvengine::makeFieldList(connectors::table::FieldList{});
  ASSERT_EQ(fields->UpdateFields(current.get(), fresh.get()), S_OK);
  std::vector<std::string> names;
  for (int32_t i = 0; i < 3; ++i) {
    ComPtr<IField> f;
    ASSERT_EQ(fresh->GetField(i, f.put()), S_OK);
    char* name = nullptr;
    f->GetName(&name);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"BA", "iTtle", "X"}));
  EXPECT_EQ(fields->Cleanup(), S_OK);
}

// ---- Options ------------------------------------------------------------------------------------------------

class OptionsTest : public ::testing::PlatformHomeTest {
 protected:
  HRESULT doOptions() {
    auto options = OrgConnectorOptions::make();
    auto hub = std::make_shared<cvengine::ServiceHub>(nullptr, "");
    auto services = cvengine::makeServices(hub, cvengine::ServiceObject::kOptionsServices);
    EXPECT_EQ(options->Initialize(static_cast<IConnectorOptionsServices*>(services.get())), S_OK);
    return options->DoOptions();
  }
  std::vector<std::string> shown(const std::string& event, const std::string& key) {
    std::vector<std::string> out;
    auto lines = platform::ui::readRecord(home() + "/ui/record");
    if (!lines) return out;
    for (const auto& l : *lines)
      if (l.event == event) out.push_back(l.field(key).value_or("?"));
    return out;
  }
};

TEST_F(OptionsTest, ShowsOptPanelServersDialogOrSaysWhyNot) {
  // Every message box starting with "Unable" is answered OK. Before OptPanelServer is registered,
  // the ProgID lookup fails and DoOptions answers -1.
  auto box = platform::ui::parseAnswers("message \"Unable*\" answer OK", "test");
  ASSERT_TRUE(box.ok());
  for (auto& r : *box) platform::ui::script().add(std::move(r));
  EXPECT_EQ(doOptions(), static_cast<HRESULT>(-1));
  EXPECT_EQ(shown("box", "text"), std::vector<std::string>{"Unable to get CLSID from ProgID."});
  // Once OptPanelServer.dll is registered, the dialog can be created.
  auto run = ::testing::runTool("comreg OptPanelServer.dll");
  ASSERT_EQ(run.status, 0) << run.out;
  // Cancelling dialog 102 still gives S_OK, because only a failing DoOptionsDlg counts as an
  // error.
  auto rules = platform::ui::parseAnswers("dialog 102 press Cancel", "test");
  ASSERT_TRUE(rules.ok());
  for (auto& r : *rules) platform::ui::script().add(std::move(r));
  EXPECT_EQ(doOptions(), S_OK);
  auto record = platform::fs::readFile(home() + "/ui/record", 1 << 20);
  ASSERT_TRUE(record.ok());
  EXPECT_NE(record->find("102"), std::string::npos) << *record;
  // Both runs, the failing one and the cancelled one, leave no COM initialisation behind.
  EXPECT_EQ(com::initializeCount(), 0) << "every initialisation is undone";
}

}  // namespace
}  // namespace organizer::connector
