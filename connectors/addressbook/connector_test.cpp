// OexLink5 over COM, driven as the engine drives it (the engine's service objects, fields from its own table),
// against the WAB32.DLL stand-in: export, the display name, replace, modify and delete, the refusals and their
// reports, the error texts, and an export followed by an import after one Initialize.
#include <gtest/gtest.h>

#include <cstring>

#include "connectors/addressbook/codes.h"
#include "connectors/addressbook/wab_values.h"
#include "connectors/common/codes.h"
#include "connectors/common/field_table.h"
#include "engine/services.h"
#include "engine/store.h"
#include "outside/wab32/fixture.h"
#include "platform/base/fs.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "testing/home.h"

namespace addressbook {
namespace {

namespace com = platform::com;
namespace reg = platform::reg;
using namespace outside::wab32;
using com::ComPtr;

// This is the default size of the id buffer handed to EndWriteRecord. It is well above the 17
// bytes that a 16-character id and its terminator need.
constexpr int32_t kIdRoom = 256;

class ConnectorTest : public ::testing::PlatformHomeTest {
 protected:
  // Order matters here: the module is registered, the address book is installed and opened, and
  // then the engine store is opened. The hub is given section type 3 and the type-3 field list
  // parsed from OEXLINK5_ITB. Only after that is the manager created by its CLSID.
  void SetUp() override {
    auto run = ::testing::registerModules({"OexLink5.dll"});
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_TRUE(install(platform::Home::current(), NIMBO_STANDIN_DIR).ok());
    auto f = Fixture::open();
    ASSERT_TRUE(f.ok());
    wab_.emplace(std::move(*f));
    auto store = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok());
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(1, 'B', "default"));
    auto text = platform::fs::readFile(OEXLINK5_ITB, 1 << 20);
    ASSERT_TRUE(text.ok());
    auto table = connectors::table::parse(*text);
    ASSERT_TRUE(table.ok()) << table.error().text();
    table_ = std::move(*table);
    auto& state = hub_->section();
    state.sectionType = 3;
    state.sections = table_.sections;
    state.fields = *table_.listOfType(3);
    auto manager = com::create<IConnectorManager2>(kManagerClsid);
    ASSERT_TRUE(manager.ok()) << manager.error().text();
    manager_ = std::move(*manager);
  }
  void TearDown() override {
    // Cleanup runs before the release, so the connector lets go of its source and services while
    // the manager still exists.
    if (connector_) connector_->Cleanup();
    connector_.reset();
    manager_.reset();
  }

  // The calls follow the engine's order: BeginSession, then GetConnector for section 3, then
  // Initialize with connector services. Initialize's result is returned so that tests can expect a
  // failure.
  HRESULT initialize() {
    auto session = cvengine::makeServices(hub_, cvengine::ServiceObject::kSessionServices);
    uint32_t handle = 0;
    EXPECT_EQ(manager_->BeginSession(&handle, static_cast<ISessionServices*>(session.get())), S_OK);
    EXPECT_EQ(manager_->GetConnector(&IConnector::kIid, 3, 0, connector_.put()), S_OK);
    auto services = cvengine::makeServices(hub_, cvengine::ServiceObject::kConnectorServices);
    char* lineTerm = nullptr;
    HRESULT hr = connector_->Initialize(static_cast<IConnectorServices*>(services.get()), &lineTerm);
    // The line terminator is set before Initialize checks anything, so it comes back even when
    // Initialize fails.
    EXPECT_STREQ(lineTerm, "\r\n");
    return hr;
  }
  // Returns the first type-3 field whose label starts with labelStart; "1 " needs the space so
  // that it does not match labels such as "10...". When nothing matches, the failure is recorded
  // and the first field is returned so the test can go on.
  const connectors::table::Field& field(std::string_view labelStart) {
    for (const auto& f : table_.listOfType(3)->fields) {
      if (f.label.rfind(labelStart, 0) == 0) return f;
    }
    ADD_FAILURE() << "no field " << labelStart;
    return table_.listOfType(3)->fields.front();
  }
  // Writes a record as the engine does: every field of the list, empty where no value is given.
  HRESULT writeRecord(int32_t status, std::string& id, const std::map<std::string, std::string>& values,
                      int32_t room = kIdRoom) {
    HRESULT hr = connector_->BeginWriteRecord(status, id.c_str(), id.c_str());
    if (FAILED(hr)) return hr;
    for (const auto& f : table_.listOfType(3)->fields) {
      // A value's key is the label's text before its first space, so "3" selects the field whose
      // label begins "3 ".
      auto it = values.find(f.label.substr(0, f.label.find(' ')));
      hr = connector_->WriteField(cvengine::makeField(f, -1).get(), it == values.end() ? "" : it->second.c_str());
      if (FAILED(hr)) return hr;
    }
    // The buffer holds room bytes (at least 1) and is prefilled with the old id, cut to fit. For
    // status 0, EndWriteRecord reads the id of the contact being replaced from this buffer before
    // writing the new id into it.
    std::string buffer(static_cast<size_t>(std::max(room, 1)), '\0');
    std::memcpy(buffer.data(), id.c_str(), std::min(id.size(), buffer.size() - 1));
    hr = connector_->EndWriteRecord(status, room, buffer.data(), id.c_str());
    // For status 4, EndWriteRecord leaves the buffer alone, so id keeps the contact it modified.
    if (SUCCEEDED(hr)) id = buffer.c_str();
    return hr;
  }
  std::string displayName(const std::string& idHex) {
    auto p = wab_->props(*idBytes(idHex));
    if (!p.ok() || !p->count(PR_DISPLAY_NAME)) return "<none>";
    return std::get<std::string>(p->at(PR_DISPLAY_NAME));
  }
  size_t reports() const {
    size_t n = 0;
    // Only errors and failed results are counted, so a warning with a successful result is not.
    for (const auto& e : hub_->log()) n += e.kind == cvengine::LogEntry::Kind::kError || FAILED(e.result);
    return n;
  }
  std::string lastReport() const { return hub_->log().empty() ? "" : hub_->log().back().text; }

  std::optional<Fixture> wab_;
  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  connectors::table::Table table_;
  ComPtr<IConnectorManager2> manager_;
  ComPtr<IConnector> connector_;
};

TEST_F(ConnectorTest, ExportsEachContactOnceThenTheEndWithoutAnId) {
  // The id bytes 01 AB 00 are expected to come back as "01AB00", which shows the trailing zero
  // byte is kept.
  ASSERT_TRUE(wab_->addContact({{PR_DISPLAY_NAME, std::string("Ann")}}, std::string("\x01\xAB\x00", 3)).ok());
  ASSERT_TRUE(wab_->addList("Friends").ok());
  ASSERT_TRUE(wab_->addContact({{PR_DISPLAY_NAME, std::string("Bob")}}).ok());
  ASSERT_EQ(initialize(), S_OK);
  int32_t count = -1, mode = -1;
  ASSERT_EQ(connector_->BeginExport(&count, &mode, 7), S_OK);
  // The "Friends" list is not counted, so two contacts are expected.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(mode, 2);
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    int32_t status = -1;
    char* uid = nullptr;
    char* rid = nullptr;
    ASSERT_EQ(connector_->BeginReadRecord(&status, &uid, &rid), S_OK);
    ASSERT_NE(uid, nullptr);
    // The unique id and the record id are the same pointer.
    EXPECT_EQ(uid, rid);
    EXPECT_EQ(status, 0);
    if (i == 0) {
      EXPECT_STREQ(uid, "01AB00");
    }
    char* value = nullptr;
    ASSERT_EQ(connector_->ReadField(cvengine::makeField(field("1 "), -1).get(), &value), S_OK);
    names.push_back(value);
    ASSERT_EQ(connector_->ReadField(cvengine::makeField(field("_UniqueID"), -1).get(), &value), S_OK);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(connector_->EndReadRecord(), S_OK);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bob"}));
  int32_t status = -1;
  // uid is preset to a non-null value, so the test proves the end of the contacts clears it.
  char* uid = reinterpret_cast<char*>(1);
  char* rid = nullptr;
  EXPECT_EQ(connector_->BeginReadRecord(&status, &uid, &rid), kHrNoMoreRecords);
  EXPECT_EQ(uid, nullptr);
  EXPECT_EQ(connector_->EndExport(0), S_OK);
  EXPECT_EQ(reports(), 0u);
}

// The display name the engine leaves empty is built from the parts that have a value.
TEST_F(ConnectorTest, AnEmptyDisplayNameIsComposedFromTheNameParts) {
  struct Case {
    std::map<std::string, std::string> values;
    std::string expected;
  };
  // Worked cases: given "Ann" and surname "Smith" give "Ann Smith". Company "Acme" wins over the
  // e-mail address. A display name that was actually written, "Dr Ann", is kept instead of being
  // composed.
  const std::vector<Case> cases = {
      {{{"3", "Smith"}, {"4", "Ann"}}, "Ann Smith"},
      {{{"3", "Smith"}}, "Smith"},
      {{{"4", "Ann"}}, "Ann"},
      {{{"7", "Acme"}, {"29", "a@x"}}, "Acme"},
      {{{"29", "a@x"}}, "a@x"},
      {{{"1", "Dr Ann"}, {"3", "Smith"}, {"4", "Ann"}}, "Dr Ann"},
  };
  ASSERT_EQ(initialize(), S_OK);
  ASSERT_EQ(connector_->BeginImport(), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string id;
    // Status 3 creates a new contact whose 16-character id comes back in the buffer.
    ASSERT_EQ(writeRecord(3, id, c.values), S_OK) << lastReport();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(displayName(id), c.expected);
  }
  int32_t stamp = 9;
  EXPECT_EQ(connector_->EndImport(0, &stamp), S_OK);
}

TEST_F(ConnectorTest, ReplaceHandsBackTheNewIdAndRemovesTheOldContactIfItIsStillThere) {
  auto old = wab_->addContact({{PR_DISPLAY_NAME, std::string("Old")}});
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(initialize(), S_OK);
  ASSERT_EQ(connector_->BeginImport(), S_OK);
  std::string id = idText(*old);
  // Status 0 creates a new contact, hands back its id and deletes the contact named by the old id.
  ASSERT_EQ(writeRecord(0, id, {{"1", "New"}}), S_OK);
  EXPECT_NE(id, idText(*old));
  EXPECT_EQ(displayName(id), "New");
  EXPECT_FALSE(*wab_->typeOf(*old));

  // The replaced contact is already gone: the new one stays.
  std::string again = idText(*old);
  // The old id now names no contact. Its delete still succeeds, so both "New" and "Newer" stay,
  // which makes two entries.
  ASSERT_EQ(writeRecord(0, again, {{"1", "Newer"}}), S_OK);
  EXPECT_EQ(displayName(again), "Newer");
  EXPECT_EQ(wab_->entries()->size(), 2u);
  EXPECT_EQ(reports(), 0u);
}

TEST_F(ConnectorTest, AModifyOfAVanishedContactFailsAndTouchesNoOther) {
  auto ann = wab_->addContact({{PR_DISPLAY_NAME, std::string("Ann")}});
  ASSERT_TRUE(ann.ok());
  ASSERT_EQ(initialize(), S_OK);
  ASSERT_EQ(connector_->BeginImport(), S_OK);
  std::string id = idText(*ann);
  ASSERT_EQ(writeRecord(4, id, {{"1", "Ann B"}}), S_OK);
  EXPECT_EQ(displayName(id), "Ann B");
  // Sixteen hex digits that name no contact in the book.
  std::string gone = "AB5E000100000063";
  // The modify's failure is answered as connectors::kHrWriteFailed, with exactly one report. The
  // report carries both the resource text and the id.
  EXPECT_EQ(writeRecord(4, gone, {{"1", "Zed"}}), connectors::kHrWriteFailed);
  EXPECT_EQ(reports(), 1u);
  EXPECT_NE(lastReport().find("A contact could not be written"), std::string::npos) << lastReport();
  EXPECT_NE(lastReport().find(gone), std::string::npos) << lastReport();
  EXPECT_EQ(displayName(id), "Ann B");
  // Deleting a contact that is not there answers S_OK.
  EXPECT_EQ(connector_->DeleteRecord(gone.c_str(), gone.c_str()), S_OK);  // nothing to delete
  EXPECT_EQ(connector_->DeleteRecord(id.c_str(), id.c_str()), S_OK);
  EXPECT_TRUE(wab_->entries()->empty());
}

TEST_F(ConnectorTest, AnIdLongerThanTheEnginesBufferIsRefused) {
  ASSERT_EQ(initialize(), S_OK);
  ASSERT_EQ(connector_->BeginImport(), S_OK);
  std::string id;
  // A 16-character id needs 17 bytes with its terminator, so a room of 16 is refused as
  // kHrBufferTooSmall and a room of 17 is accepted.
  EXPECT_EQ(writeRecord(3, id, {{"1", "Ann"}}, 16), connectors::kHrBufferTooSmall);
  EXPECT_EQ(reports(), 1u);
  std::string fits;
  EXPECT_EQ(writeRecord(3, fits, {{"1", "Bob"}}, 17), S_OK);
  EXPECT_EQ(fits.size(), 16u);
}

TEST_F(ConnectorTest, TheOtherMailClientsAddressBookIsRefused) {
  // With UseOutlook set to 1 under this key, the address book belongs to the other mail client.
  auto key = reg::Key::create(reg::Root::CurrentUser, "Software\\Microsoft\\WAB\\WAB4");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->setDword("UseOutlook", 1).ok());
  ASSERT_EQ(initialize(), S_OK);
  int32_t count = -1, mode = -1;
  EXPECT_EQ(connector_->BeginExport(&count, &mode, 0), kHrOtherClient);
  EXPECT_NE(lastReport().find("belongs to Outlook"), std::string::npos) << lastReport();
  // doBeginImport maps every begin failure to kHrBeginFailed, so only the export sees
  // kHrOtherClient.
  EXPECT_EQ(connector_->BeginImport(), kHrBeginFailed);
  EXPECT_NE(lastReport().find("could not begin"), std::string::npos) << lastReport();
  EXPECT_EQ(reports(), 2u);
}

TEST_F(ConnectorTest, AMissingLibraryFailsInitializeWithTheReason) {
  // Removing DLLPath makes opening the library fail, and the report names that value.
  ASSERT_TRUE(reg::Key::open(reg::Root::LocalMachine, "Software\\Microsoft\\WAB", reg::Access::Full)->deleteTree("DLLPath").ok());
  EXPECT_EQ(initialize(), kHrOpenFailed);
  ASSERT_EQ(reports(), 1u);
  EXPECT_NE(lastReport().find("The address book could not be opened"), std::string::npos) << lastReport();
  EXPECT_NE(lastReport().find("DLLPath"), std::string::npos) << lastReport();
  int32_t count = -1, mode = -1;
  EXPECT_EQ(connector_->BeginExport(&count, &mode, 0), kHrBeginFailed);  // never an empty address book
}

TEST_F(ConnectorTest, ErrorTexts) {
  // No Initialize is needed here, because error texts come from the resource library path fixed at
  // construction.
  ASSERT_EQ(manager_->GetConnector(&IConnector::kIid, 3, 0, connector_.put()), S_OK);
  auto text = connector_.as<IErrorText>();
  ASSERT_TRUE(text);
  char buffer[64];
  int32_t size = sizeof buffer;
  ASSERT_EQ(text->GetErrorText(kHrOpenFailed, &size, buffer), S_OK);
  EXPECT_STREQ(buffer, "The address book could not be opened");
  // size comes back as the text's length without its terminator.
  EXPECT_EQ(size, static_cast<int32_t>(std::strlen(buffer)));
  size = sizeof buffer;
  std::strcpy(buffer, "old");
  // For a code that has no text, the answer is E_FAIL and the buffer is emptied.
  EXPECT_EQ(text->GetErrorText(static_cast<HRESULT>(0x80040FB3u), &size, buffer), E_FAIL);
  EXPECT_STREQ(buffer, "");
  size = 0;
  std::strcpy(buffer, "old");
  EXPECT_EQ(text->GetErrorText(kHrOpenFailed, &size, buffer), static_cast<HRESULT>(0x80041094u));
  EXPECT_STREQ(buffer, "");
  size = 10;
  // A size of 10 yields 9 characters and the terminator.
  EXPECT_EQ(text->GetErrorText(kHrOtherClient, &size, buffer), S_OK);
  EXPECT_EQ(std::string(buffer), "The addre");
}

// One Initialize serves an export and the import after it, though the export's end closed the address book.
TEST_F(ConnectorTest, ExportThenImportAfterOneInitialize) {
  ASSERT_TRUE(wab_->addContact({{PR_DISPLAY_NAME, std::string("Ann")}, {PR_SURNAME, std::string("Smith")}}).ok());
  ASSERT_EQ(initialize(), S_OK);
  int32_t count = -1, mode = -1;
  ASSERT_EQ(connector_->BeginExport(&count, &mode, 0), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(mode, 0);
  int32_t status = 0;
  char* uid = nullptr;
  char* rid = nullptr;
  ASSERT_EQ(connector_->BeginReadRecord(&status, &uid, &rid), S_OK);
  std::string annId = uid;
  ASSERT_EQ(connector_->EndExport(0), S_OK);
  ASSERT_EQ(connector_->BeginImport(), S_OK);
  std::string id;
  // The three e-mail values are expected to be stored in the order they were written.
  ASSERT_EQ(writeRecord(3, id, {{"3", "Roe"}, {"4", "Bo"}, {"29", "bo@x"}, {"30", "b2@x"}, {"31", "b3@x"}}), S_OK);
  // This modify writes an empty display name, so "Ann Smith" is composed from the parts. Field "6"
  // sets PR_GENDER to 2.
  ASSERT_EQ(writeRecord(4, annId, {{"3", "Smith"}, {"4", "Ann"}, {"6", "2"}}), S_OK);
  int32_t stamp = 5;
  ASSERT_EQ(connector_->EndImport(0, &stamp), S_OK);
  // Cleanup and release come before the checks, so the book is read after the connector has let go
  // of it.
  EXPECT_EQ(connector_->Cleanup(), S_OK);
  connector_.reset();
  EXPECT_EQ(reports(), 0u);
  EXPECT_EQ(displayName(id), "Bo Roe");
  EXPECT_EQ(*wab_->emails(*idBytes(id)), (std::vector<std::string>{"bo@x", "b2@x", "b3@x"}));
  EXPECT_EQ(displayName(annId), "Ann Smith");
  EXPECT_EQ(std::get<int64_t>(wab_->props(*idBytes(annId))->at(PR_GENDER)), 2);
}

}  // namespace
}  // namespace addressbook
