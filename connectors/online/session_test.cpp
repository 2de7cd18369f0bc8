// The online connector's manager and section object driven directly with the engine stand-in's services and
// the CAP server stand-in: session start, parts, identifiers handed back, and what an import close records.
#include "connectors/online/end_to_end_fixture.h"

#include "connectors/common/codes.h"
#include "platform/ui/box.h"
#include "platform/ui/dialog.h"

// NimboXlator.dll's own export (the test links the module).
extern "C" HRESULT DllCanUnloadNow();

namespace online_test {
namespace {

// The engine's view of one section of the connector's table, as a pair run sets it up.
void useSection(cvengine::ServiceHub& hub, int32_t type) {
  // Sets the section type the engine reports and a table of one section of that type. The
  // Initialize test later sets that entry's sub-type to 1 so that no entry matches.
  hub.section().sectionType = type;
  hub.section().sections = {connectors::table::Section{1, type, "Section", 0, "", ""}};
}

// The engine's session services for a data run, with refusals switched per case.
TEST_F(OnlineEndToEnd, BeginSessionDecidesBeforeConnecting) {
  // Each manager here comes from COM creation by the manager's class id, and ok() is checked
  // before the result is dereferenced.
  auto manager = platform::com::create<IConnectorManager2>(online::kManagerClsid);
  ASSERT_TRUE(manager.ok()) << manager.error().text();
  auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), scope());
  hub->sessionMode = 1;
  struct Case {
    const char* name;
    cvengine::ServiceObject object;
    IID iid;
  };
  for (const Case& c : {Case{"no utility", cvengine::ServiceObject::kSessionServices, IUtility::kIid},
                        Case{"no storage", cvengine::ServiceObject::kUtility, IEngineStorage::kIid}}) {
    SCOPED_TRACE(c.name);
    hub->clearRefusals();
    // Each case refuses one interface on one service object. Refusals are cleared first so that
    // only that one applies.
    hub->refuse(c.object, c.iid);
    auto services = cvengine::makeServices(hub, cvengine::ServiceObject::kSessionServices);
    uint32_t session = 0;
    // Fresh services are built from the hub for each case. BeginSession must answer E_NOINTERFACE
    // and send no ClientInstance request, so the missing service is found before any sign-in.
    EXPECT_EQ((*manager)->BeginSession(&session, static_cast<ISessionServices*>(services.get())), E_NOINTERFACE);
    EXPECT_EQ(requestsOf("ClientInstance"), 0u) << "nothing was authenticated";
  }
  hub->clearRefusals();
  auto services = cvengine::makeServices(hub, cvengine::ServiceObject::kSessionServices);
  uint32_t session = 0;
  // With nothing refused, the same call succeeds and sends exactly one ClientInstance request, and
  // the session it hands back is then ended.
  EXPECT_EQ((*manager)->BeginSession(&session, static_cast<ISessionServices*>(services.get())), S_OK);
  EXPECT_EQ(requestsOf("ClientInstance"), 1u);
  EXPECT_EQ((*manager)->EndSession(session), S_OK);
}

TEST_F(OnlineEndToEnd, TheManagerHandsOutOneConnectorPerSectionAndReleasesEveryPart) {
  // The module handle is read again once the manager exists. The inner block releases every ComPtr
  // and the manager before DllCanUnloadNow is asked.
  platform::module::Handle module = platform::module::findLoaded("NimboXlator.dll");
  {
    auto manager = platform::com::create<IConnectorManager2>(online::kManagerClsid);
    ASSERT_TRUE(manager.ok()) << manager.error().text();
    module = platform::module::findLoaded("NimboXlator.dll");
    ASSERT_NE(module, nullptr);
    // Field query before any section: the section-less connector.
    platform::com::ComPtr<IQueryFields> fields;
    ASSERT_EQ((*manager)->GetQueryFields(&IQueryFields::kIid, 0, 0, fields.put()), S_OK);
    ASSERT_TRUE(fields);
    platform::com::ComPtr<IConnector> todo1, todo2, calendar, other;
    // Two requests for type 4 must give the same object and type 0 a different one: one connector
    // per section type.
    ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 4, 0, todo1.put()), S_OK);
    ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 4, 0, todo2.put()), S_OK);
    EXPECT_EQ(todo1.get(), todo2.get());
    ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 0, 0, calendar.put()), S_OK);
    EXPECT_NE(calendar.get(), todo1.get());
    // Type 99 is asked for right after type 0, so the current connector it gets is the calendar
    // one.
    ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 99, 0, other.put()), S_OK);
    EXPECT_EQ(other.get(), calendar.get()) << "another type gets the current connector";
    platform::com::ComPtr<IConnectorOptions> options;
    // Options and the table provider are fetched here so that their release also counts in the
    // unload check.
    ASSERT_EQ((*manager)->GetConnectorOptions(&IConnectorOptions::kIid, 0, 0, options.put()), S_OK);
    platform::com::ComPtr<ITableProvider> provider;
    ASSERT_EQ((*manager)->GetTableProvider(&ITableProvider::kIid, 0, 0, provider.put()), S_OK);
  }
  // Every part went with the manager: the module may unload.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Initialize keeps the section-info object of the context's section; without it the connector cannot tell
// which section it opens, so it refuses, reporting once.
TEST_F(OnlineEndToEnd, InitializeNeedsTheSectionInfoOfItsSection) {
  auto manager = platform::com::create<IConnectorManager2>(online::kManagerClsid);
  ASSERT_TRUE(manager.ok());
  platform::com::ComPtr<IConnector> connector;
  ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 3, 0, connector.put()), S_OK);
  // The section info is lost in two ways: either the engine refuses ISectionServices, or the only
  // section's sub-type is 1, so no section matches the type and sub-type the connector was asked
  // for.
  for (bool refuseServices : {false, true}) {
    SCOPED_TRACE(refuseServices ? "section services refused" : "no section of that type and sub-type");
    // A fresh hub per case starts with an empty log, so exactly one entry means Initialize
    // reported once.
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), scope());
    useSection(*hub, 3);
    if (refuseServices) {
      hub->refuse(cvengine::ServiceObject::kConnectorServices, ISectionServices::kIid);
    } else {
      hub->section().sections[0].subType = 1;
    }
    auto services = cvengine::makeServices(hub, cvengine::ServiceObject::kConnectorServices);
    EXPECT_TRUE(FAILED(connector->Initialize(static_cast<IConnectorServices*>(services.get()), nullptr)));
    ASSERT_EQ(hub->log().size(), 1u);
    EXPECT_EQ(hub->log()[0].messageId, connectors::kMsgServiceMissing);
    int32_t count = 0, mode = 0;
    // BeginExport must fail as well, showing that a failed Initialize opens nothing. Cleanup then
    // runs as after any run.
    EXPECT_TRUE(FAILED(connector->BeginExport(&count, &mode, 0))) << "nothing is opened after a failed Initialize";
    connector->Cleanup();
  }
}

TEST_F(OnlineEndToEnd, ANewIdentifierIsCopiedOnlyWhenItFitsTheEnginesBuffer) {
  auto manager = platform::com::create<IConnectorManager2>(online::kManagerClsid);
  ASSERT_TRUE(manager.ok());
  platform::com::ComPtr<IConnector> connector;
  ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 3, 0, connector.put()), S_OK);
  auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), scope());
  useSection(*hub, 3);
  auto services = cvengine::makeServices(hub, cvengine::ServiceObject::kConnectorServices);
  char* term = nullptr;
  // Initialize hands back a text through term, expected to be a single newline.
  ASSERT_EQ(connector->Initialize(static_cast<IConnectorServices*>(services.get()), &term), S_OK);
  EXPECT_STREQ(term, "\n");
  struct Case {
    const char* name;
    int32_t size;
    HRESULT expected;
  };
  // A braced GUID text is 38 characters, so with its NUL it needs 39 bytes. Sizes 38 and 0 must
  // fail with the same result, and 39 must succeed.
  for (const Case& c : {Case{"38 bytes cannot hold a GUID text and its NUL", 38, static_cast<HRESULT>(0x80040FA3u)},
                        Case{"39 bytes can", 39, S_OK}, Case{"no room", 0, static_cast<HRESULT>(0x80040FA3u)}}) {
    SCOPED_TRACE(c.name);
    // Each case writes a new record and fills a 64-byte buffer with '#'. A refused copy shows as
    // an unchanged buffer, and a made one as a 38-character string starting with '{'.
    ASSERT_EQ(connector->BeginWriteRecord(3, "", ""), S_OK);
    std::string buffer(64, '#');
    EXPECT_EQ(connector->EndWriteRecord(3, c.size, buffer.data(), ""), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(std::strlen(buffer.c_str()), 38u);
      EXPECT_EQ(buffer[0], '{');
    } else {
      EXPECT_EQ(buffer, std::string(64, '#')) << "the buffer is left untouched";
    }
  }
  // The test also pins the results of beginning a record of type 8 and of reading by identifier in
  // this state.
  EXPECT_EQ(connector->BeginWriteRecord(8, "", ""), 1);
  int32_t status = 0;
  EXPECT_EQ(connector->BeginReadRecordByID(&status, "x"), 7);
  connector->Cleanup();
}

// Without the engine's run overlay, what the connector records after a refused send is what stays.
TEST_F(OnlineEndToEnd, AnImportWhoseSendFailedIsNeverRecordedAsComplete) {
  auto manager = platform::com::create<IConnectorManager2>(online::kManagerClsid);
  ASSERT_TRUE(manager.ok());
  auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), scope());
  useSection(*hub, 3);
  auto session = cvengine::makeServices(hub, cvengine::ServiceObject::kSessionServices);
  uint32_t handle = 0;
  ASSERT_EQ((*manager)->BeginSession(&handle, static_cast<ISessionServices*>(session.get())), S_OK);
  platform::com::ComPtr<IConnector> connector;
  ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 3, 0, connector.put()), S_OK);
  auto services = cvengine::makeServices(hub, cvengine::ServiceObject::kConnectorServices);
  // A text field of section 3 labelled Last Name, the only field the written record carries.
  auto lastName =
      cvengine::makeField(connectors::table::Field{3, "3.Last Name", "Last Name", 1, 'A', 0, "", 0, 21020}, -1);

  struct Case {
    const char* name;
    const char* fault;  // nullptr: none
    bool sent;
    int64_t complete;
  };
  for (const Case& c : {Case{"refused", "fault cap.offer.status 1 status=5", false, 0},
                        Case{"accepted", nullptr, true, 1}}) {
    SCOPED_TRACE(c.name);
    // One engine run: Initialize to Cleanup.
    ASSERT_EQ(connector->Initialize(static_cast<IConnectorServices*>(services.get()), nullptr), S_OK);
    int32_t count = 0, mode = 0;
    ASSERT_EQ(connector->BeginExport(&count, &mode, 0), S_OK);
    ASSERT_EQ(connector->EndExport(0), S_OK);
    EXPECT_EQ(storedNumber("UserInfo", "ContactSyncComplete"), 0) << "an export close is not a completed sync";
    ASSERT_EQ(connector->BeginImport(), S_OK);
    ASSERT_EQ(connector->BeginWriteRecord(3, "", ""), S_OK);
    ASSERT_EQ(connector->WriteField(lastName.get(), "Ash"), S_OK);
    std::string id(64, '\0');
    ASSERT_EQ(connector->EndWriteRecord(3, 64, id.data(), ""), S_OK);
    // The fault is added after the record is written and before EndImport, so only the send inside
    // EndImport meets it.
    if (c.fault) {
      ASSERT_TRUE(fx_.faults().add(c.fault).ok());
    }
    int32_t stamp = 7;
    HRESULT hr = connector->EndImport(0, &stamp);
    EXPECT_EQ(SUCCEEDED(hr), c.sent) << std::hex << hr;
    // A refused send leaves ContactSyncComplete at 0 and no contact on the server. An accepted one
    // stores 1 and leaves one contact.
    EXPECT_EQ(storedNumber("UserInfo", "ContactSyncComplete"), c.complete);
    EXPECT_EQ(serverContacts().size(), c.sent ? 1u : 0u);
    connector->Cleanup();
  }
  EXPECT_EQ((*manager)->EndSession(handle), S_OK);
}

// The connection test of the settings dialog (field query, reason 3): accepted, a refused password, a service
// that does not answer and settings that name no service are four outcomes, each failure with its own reason.
TEST_F(OnlineEndToEnd, TheConnectionTestTellsItsOutcomesApart) {
  auto manager = platform::com::create<IConnectorManager2>(online::kManagerClsid);
  ASSERT_TRUE(manager.ok());
  struct Case {
    const char* name;
    const char* password;  // stored for the account
    bool serverUp;
    bool settingsNameAServer;
    const char* failure;  // nullptr: the test passes
  };
  const Case cases[] = {
      // The CAP layer keeps the settings it read first, so the row without a service comes first.
      {"no service named", "pw", true, false, "did not reach the online service"},
      {"accepted", "pw", true, true, nullptr},
      {"refused password", "wrong", true, true, "which did not accept the user name and password"},
      {"no answer", "pw", false, true, "did not reach the online service"},
  };
  // The good settings file is read once, up to 64 KiB, and written back for every row that names a
  // server. The last row names one, so the file ends as it began.
  const std::string cfg = PlatformHomeTest::bin() + "/NimboSettings.cfg";
  auto goodSettings = platform::fs::readFile(cfg, 1 << 16);
  ASSERT_TRUE(goodSettings.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row stores its own password, enciphered with account::encipherText, before the
    // connection test runs.
    ASSERT_TRUE(store_->storage()
                    .set(scope(), "UserInfo", "Password", cvengine::StoredValue::ofText(account::encipherText(c.password)))
                    .ok());
    // The server is stopped and never restarted, so the no-answer row must stay last.
    if (!c.serverUp) server_.stop();
    // The replacement settings keep only [Common] and an empty [Connection] section, so they name
    // no service.
    ASSERT_TRUE(platform::fs::writeFile(cfg, c.settingsNameAServer
                                                 ? *goodSettings
                                                 : "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\n"
                                                   "[Connection]\n")
                    .ok());
    platform::com::ComPtr<IQueryFields> fields;
    ASSERT_EQ((*manager)->GetQueryFields(&IQueryFields::kIid, 3, 0, fields.put()), S_OK);
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), scope());
    hub->queryReason = 3;
    auto services = cvengine::makeServices(hub, cvengine::ServiceObject::kQueryFieldsServices);
    ASSERT_EQ(fields->Initialize(static_cast<IQueryFieldsServices*>(services.get())), S_OK);
    // The account dialog after a failed connection is cancelled; the sign-in's own message box is answered.
    int dialogs = 0;
    // Dialog 203 is cancelled each time it appears and is counted: only the row without a service
    // should bring it up.
    platform::ui::script().add(platform::ui::driveDialog("203", [&](platform::ui::DialogDriver& d) {
      ++dialogs;
      EXPECT_TRUE(d.press(platform::ui::IDCANCEL).ok());
    }));
    // Unanswered message boxes are allowed only for the UpdateFields call and are switched off
    // right after it.
    platform::ui::testing::allowUnanswered(true);
    const HRESULT hr = fields->UpdateFields(nullptr, nullptr);
    platform::ui::testing::allowUnanswered(false);
    fields->Cleanup();
    // The no-service and no-answer rows report the same reason, so the dialog count is what tells
    // them apart.
    EXPECT_EQ(dialogs, c.settingsNameAServer ? 0 : 1);
    if (!c.failure) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_TRUE(hub->log().empty());
      continue;
    }
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    ASSERT_EQ(hub->log().size(), 1u);
    // A failure must leave exactly one log entry whose text contains the row's reason. Success
    // leaves the log empty.
    EXPECT_NE(hub->log()[0].text.find(c.failure), std::string::npos) << hub->log()[0].text;
  }
}

// The connector's options show the account of the engine's storage, and leave the account source as they found
// it: the desktop's runs, and a connection test after the options, sign in with the account they always use.
TEST_F(OnlineEndToEnd, OptionsLeaveTheAccountSourceAsTheyFoundIt) {
  auto manager = platform::com::create<IConnectorManager2>(online::kManagerClsid);
  ASSERT_TRUE(manager.ok());
  // Starting from 1 shows that the options switch the source to 0 and then restore it. Starting
  // from 0 shows that the value is kept.
  for (int32_t before : {1, 0}) {
    SCOPED_TRACE(before);
    (void)XlatorUtil_SetInvokedByRVN(before);
    platform::com::ComPtr<IConnectorOptions> options;
    ASSERT_EQ((*manager)->GetConnectorOptions(&IConnectorOptions::kIid, 3, 0, options.put()), S_OK);
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), scope());
    auto services = cvengine::makeServices(hub, cvengine::ServiceObject::kOptionsServices);
    ASSERT_EQ(options->Initialize(static_cast<IConnectorOptionsServices*>(services.get())), S_OK);
    // 9 is neither value, so if the dialog never opens, the check below fails rather than passing
    // by chance.
    uint8_t sourceDuring = 9;
    platform::ui::script().add(platform::ui::driveDialog("203", [&](platform::ui::DialogDriver& d) {
      sourceDuring = XlatorUtil_GetInvokedByRVN();
      EXPECT_TRUE(d.press(platform::ui::IDCANCEL).ok());
    }));
    EXPECT_EQ(options->DoOptions(), S_OK);
    options->Cleanup();
    EXPECT_EQ(sourceDuring, 0) << "the dialog shows the engine storage's account";
    // After DoOptions and Cleanup, the source is back to its value before the options.
    EXPECT_EQ(XlatorUtil_GetInvokedByRVN(), before);
  }
}

// Deleting a repeating series deletes it on the service and adds nothing there: no records without properties
// are queued in place of its exceptions.
TEST_F(OnlineEndToEnd, DeletingASeriesLeavesNoRecordsBehindOnTheService) {
  auto manager = platform::com::create<IConnectorManager2>(online::kManagerClsid);
  ASSERT_TRUE(manager.ok());
  auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), scope());
  useSection(*hub, 0);
  auto session = cvengine::makeServices(hub, cvengine::ServiceObject::kSessionServices);
  uint32_t handle = 0;
  ASSERT_EQ((*manager)->BeginSession(&handle, static_cast<ISessionServices*>(session.get())), S_OK);
  platform::com::ComPtr<IConnector> calendar;
  ASSERT_EQ((*manager)->GetConnector(&IConnector::kIid, 0, 0, calendar.put()), S_OK);
  auto services = cvengine::makeServices(hub, cvengine::ServiceObject::kConnectorServices);
  // Builds a text field of section 1 with the given label, used for each field of the appointment.
  auto field = [](const char* label) {
    return cvengine::makeField(connectors::table::Field{1, label, label, 1, 'A', 0, "", 0, 17000}, -1);
  };

  // A weekly series, sent as a new record.
  ASSERT_EQ(calendar->Initialize(static_cast<IConnectorServices*>(services.get()), nullptr), S_OK);
  int32_t count = 0, mode = 0;
  ASSERT_EQ(calendar->BeginExport(&count, &mode, 0), S_OK);
  ASSERT_EQ(calendar->EndExport(0), S_OK);
  ASSERT_EQ(calendar->BeginImport(), S_OK);
  ASSERT_EQ(calendar->BeginWriteRecord(3, "", ""), S_OK);
  for (auto [label, value] : {std::pair{"1.Description", "Standup"}, std::pair{"3.Start Date", "20020315"},
                              std::pair{"4.Start Time", "0900"}, std::pair{"5.End Date", "20020315"},
                              std::pair{"6.End Time", "0915"}}) {
    ASSERT_EQ(calendar->WriteField(field(label).get(), value), S_OK) << label;
  }
  // Weekly type 2 with weekday 6: the sixth Sunday-first day is Friday, which the service rule
  // checked below must show as BYDAY=FR.
  platform::com::ComPtr<IRepeat> weekly = cvengine::makeRepeat();
  weekly->SetRepeatType(2);
  weekly->SetFrequency(1);
  weekly->SetDayOfWeek(6);
  weekly->SetStartDate(37328);
  ASSERT_EQ(calendar->PutRepeat(weekly.get()), S_OK);
  std::string id(64, '\0');
  // The identifier handed back here is the one DeleteRecord uses in the second run.
  ASSERT_EQ(calendar->EndWriteRecord(3, 64, id.data(), ""), S_OK);
  int32_t stamp = 5;
  ASSERT_EQ(calendar->EndImport(0, &stamp), S_OK);
  calendar->Cleanup();
  auto live = fx_.items(kUser, outside::nimbo::kAppointments);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 1u);
  std::map<std::string, std::string> pairs;
  for (const auto& p : (*live)[0].pairs) pairs[p.name] = p.value;
  EXPECT_EQ(pairs["RRULE"], "FREQ=WEEKLY;BYDAY=FR") << "weekly stays weekly";

  // The series is deleted.
  ASSERT_EQ(calendar->Initialize(static_cast<IConnectorServices*>(services.get()), nullptr), S_OK);
  // The second run opens export with 1 and reads every record before importing. The loop ends only
  // on a result whose low 16 bits are 4006, and any other result must be S_OK.
  ASSERT_EQ(calendar->BeginExport(&count, &mode, 1), S_OK);
  while (true) {
    int32_t status = 0;
    char* uid = nullptr;
    char* rid = nullptr;
    HRESULT hr = calendar->BeginReadRecord(&status, &uid, &rid);
    if ((static_cast<uint32_t>(hr) & 0xFFFF) == 4006) break;
    ASSERT_EQ(hr, S_OK);
    calendar->EndReadRecord();
  }
  ASSERT_EQ(calendar->EndExport(0), S_OK);
  ASSERT_EQ(calendar->BeginImport(), S_OK);
  ASSERT_EQ(calendar->DeleteRecord(id.c_str(), ""), S_OK);
  stamp = 6;
  ASSERT_EQ(calendar->EndImport(0, &stamp), S_OK);
  calendar->Cleanup();
  // Deleting by the series' identifier must leave no live appointment and a single deleted one.
  // That shows no empty records were queued for the series' exceptions.
  EXPECT_TRUE(fx_.items(kUser, outside::nimbo::kAppointments)->empty());
  EXPECT_EQ(fx_.items(kUser, outside::nimbo::kAppointments, true)->size(), 1u) << "only the series' own tombstone";
  EXPECT_EQ((*manager)->EndSession(handle), S_OK);
}

}  // namespace
}  // namespace online_test
