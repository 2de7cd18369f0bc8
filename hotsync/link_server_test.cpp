// File: hotsync/link_server_test.cpp
// The link server: its session over the scripted engine, its dynamic class identifier, and the real
// NimboLinkServer.dll's class table and registration.
#include "hotsync/link_server.h"

#include "hotsync/bridge_fixture.h"
#include "testing/engine_double/engine_double.h"

namespace hotsync::testing {
namespace {

std::vector<std::string> accountCalls;

LinkDeps deps(const ::testing::EngineDouble& engine) {
  static const connectors::EngineApi* api = nullptr;
  api = &engine.api();
  LinkDeps d;
  d.engine = api;
  d.account.setInvokedBy = [](int32_t f) -> uint8_t {
    accountCalls.push_back("SetInvokedBy " + std::to_string(f));
    return 0;
  };
  d.account.authenticate = [](IEngineStorage*) -> uint8_t {
    accountCalls.push_back("Authenticate");
    return 0;  // a fresh process has no CAP session yet: the result changes nothing
  };
  d.account.sendEndSession = [](int32_t f) -> uint8_t {
    accountCalls.push_back("SendEndSession " + std::to_string(f));
    return 1;
  };
  return d;
}

class LinkTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    accountCalls.clear();
  }
  ::testing::EngineDouble engine_;
  // The session asks for its dependencies through this lambda, so every call sees this fixture's
  // engine double; engine_ is declared first, so it is built before the session.
  LinkSession session_{[this] { return deps(engine_); }};
};

TEST_F(LinkTest, EngineCallOrderForLocalAndRemoteSections) {
  struct Row {
    int32_t local;
    std::vector<std::string> flags;
  };
  // Each row gives localSync and the SetOptionFlags calls expected between SetUserDir and
  // LoadConfiguration; 0x100 gets the same calls as 0, so not every nonzero value counts as local.
  const Row rows[] = {{1, {"SetOptionFlags 0x0 0x8000"}},
                      {0, {"SetOptionFlags 0x0 0x8000", "SetOptionFlags 0x0 0x100", "SetOptionFlags 0x0 0x100"}},
                      {0x100, {"SetOptionFlags 0x0 0x8000", "SetOptionFlags 0x0 0x100", "SetOptionFlags 0x0 0x100"}},
                      // A session serves a HotSync's every conduit: a local section after a remote one shows
                      // the remote options again, once.
                      {1, {"SetOptionFlags 0x0 0x8000", "SetOptionFlags 0x100 0x0"}},
                      {1, {"SetOptionFlags 0x0 0x8000"}}};
  // A section before startup is refused with E_ABORT.
  EXPECT_EQ(session_.translateSection("AnnF", 1, "Datebook.log", 1), E_ABORT) << "not started";
  ASSERT_EQ(session_.startup(window_, nullptr, "7575"), S_OK);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.local);
    // Both logs are cleared per row, so each row checks only its own section's calls.
    engine_.clearCalls();
    accountCalls.clear();
    EXPECT_EQ(session_.translateSection("AnnF", row.local, "Datebook.log", 1), S_OK);
    std::vector<std::string> expected = {"SetUserDir AnnF"};
    expected.insert(expected.end(), row.flags.begin(), row.flags.end());
    for (const char* c : {"LoadConfiguration 3", "SetProgressCallback", "SyncSection Datebook.log 1"}) expected.push_back(c);
    EXPECT_EQ(engine_.calls(), expected);
    // Every section, local or remote, sets the invoked-by flag to 1 and then authenticates.
    EXPECT_EQ(accountCalls, (std::vector<std::string>{"SetInvokedBy 1", "Authenticate"}));
  }
  engine_.setResult("SyncSection", 4017);
  // 4017 is 0xFB1, so the mapped result is 0x80040FB1.
  EXPECT_EQ(session_.translateSection("AnnF", 1, "Datebook.log", 1), static_cast<HRESULT>(0x80040FB1u));
  engine_.setResult("LoadConfiguration", 4251);
  engine_.clearCalls();
  // 4251 is 0x109B; a failed LoadConfiguration stops the section before SyncSection, so its own
  // code comes back rather than the 4017 still set for SyncSection.
  EXPECT_EQ(session_.translateSection("AnnF", 1, "Datebook.log", 1), static_cast<HRESULT>(0x8004109Bu));
  EXPECT_TRUE(engine_.callsOf({"SyncSection"}).empty());

  // The progress callback brings the HotSync window up on event 9 only, and answers 0 to every event.
  ASSERT_NE(engine_.progress(), nullptr);
  EXPECT_EQ(engine_.progress()(9, 0, 20), 0);
  // The window recorded by the successful startup is the one event 9 acts on.
  EXPECT_EQ(progressWindow(), window_);
}

// Shutdown ends the run, the engine session and the online session, whatever fails; the first failure is
// returned and the session counts as ended.
TEST_F(LinkTest, ShutdownAlwaysEndsEverything) {
  // Without a startup there is nothing to end, and the online session is not touched either.
  EXPECT_EQ(session_.shutdown(), E_ABORT);
  EXPECT_TRUE(accountCalls.empty());
  engine_.setResult("BeginSession", 4251);
  // A failed BeginSession returns its mapped code (4251 as 0x8004109B) and leaves the session not
  // started.
  EXPECT_EQ(session_.startup(window_, nullptr, "7575"), static_cast<HRESULT>(0x8004109Bu));
  EXPECT_FALSE(session_.started());
  engine_.setResult("BeginSession", 0);
  ASSERT_EQ(session_.startup(window_, nullptr, "7575"), S_OK);
  engine_.setResult("EndRun", 4107);
  engine_.setResult("EndSession", 4004);
  engine_.clearCalls();
  // EndRun fails first with 4107 (0x100B), so its code is returned although EndSession's 4004 also
  // failed.
  EXPECT_EQ(session_.shutdown(), static_cast<HRESULT>(0x8004100Bu));
  EXPECT_EQ(engine_.calls(), (std::vector<std::string>{"EndRun", "EndSession"}));
  // The online session is ended with flag 0 even after both engine calls failed.
  EXPECT_EQ(accountCalls, std::vector<std::string>{"SendEndSession 0"});
  EXPECT_FALSE(session_.started());
  EXPECT_EQ(session_.shutdown(), E_ABORT) << "nothing left to shut down";
}

TEST_F(LinkTest, ErrorText) {
  engine_.texts[4107] = "The engine failed.";
  char text[64] = "untouched";
  int32_t size = sizeof text;
  // E_ABORT is not of the 0x8004xxxx form the engine codes take, so it is refused without asking
  // the engine (the call log below has no entry for it).
  EXPECT_EQ(session_.errorText(E_ABORT, &size, text), E_INVALIDARG);
  // 0x1234 is engine code 4660, which has no text: E_FAIL, and both size and buffer stay as they
  // were.
  EXPECT_EQ(session_.errorText(static_cast<HRESULT>(0x80041234u), &size, text), E_FAIL);
  EXPECT_EQ(size, 64);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(session_.errorText(static_cast<HRESULT>(0x8004100Bu), &size, text), S_OK);
  // 18 is the length of the text without its terminator.
  EXPECT_EQ(size, 18);
  EXPECT_STREQ(text, "The engine failed.");
  // The engine is asked with the low 16 bits only: 0x1234 as 4660, 0x100B as 4107.
  EXPECT_EQ(engine_.callsOf({"GetErrorText"}), (std::vector<std::string>{"GetErrorText 4660", "GetErrorText 4107"}));
}

// A family member: kFamilyFirst with only its first field replaced.
CLSID member(uint32_t data1) {
  CLSID id = kFamilyFirst;
  id.Data1 = data1;
  return id;
}

// Writing InprocServer32's default value marks the member as held by the module at path.
void claim(const CLSID& id, const std::string& path) {
  auto k = reg::Key::create(reg::Root::ClassesRoot, "CLSID\\" + platform::com::toString(id) + "\\InprocServer32");
  ASSERT_TRUE(k && k->setString("", path));
}

// A path's member: its length plus its bytes, ASCII letters lowered and other bytes as signed values,
// modulo 9,998, from the family's first.
TEST_F(LinkTest, DynamicIdentifierOfAPath) {
  struct Row {
    std::string path;
    uint32_t data1;
  };
  // Worked sums: "/a" is 2 + 47 + 97 = 146 past the first; 0xE9 counts as -23; three 0x80 bytes
  // give 3 - 384 = -381, brought back by adding 9,998; the long path sums to 9,997, the highest
  // value the hash yields, so kFamilyLast is reached only by moving on.
  const Row rows[] = {
      {"/a", 0x97D4B6B0 + 2 + '/' + 'a'},
      {"/A", 0x97D4B6B0 + 2 + '/' + 'a'},
      {"/\xE9", 0x97D4B6B0 + 2 + '/' - 23},
      {"\x80\x80\x80", 0x97D4B6B0 + 9998 + 3 - 3 * 128},
      {"/" + std::string(80, 'z') + "l", 0x97D4DDBD},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    CLSID id{};
    ASSERT_EQ(dynamicClsid(row.path, &id), S_OK);
    EXPECT_EQ(id, member(row.data1));
  }
  CLSID id{};
  EXPECT_EQ(dynamicClsid("", &id), E_FAIL);

  // Two copies in different folders, and a copy finding its own again in another letter case.
  const std::string first = "/opt/a/NimboLinkServer.dll", second = "/opt/b/NimboLinkServer.dll";
  CLSID a{}, b{};
  ASSERT_EQ(dynamicClsid(first, &a), S_OK);
  claim(a, first);
  // Both paths hash to neighbouring members, and the second moves off any member the first has
  // claimed.
  ASSERT_EQ(dynamicClsid(second, &b), S_OK);
  EXPECT_NE(a, b);
  // The member registered for the first path still counts as its own when only the letter case
  // differs.
  ASSERT_EQ(dynamicClsid("/OPT/A/nimbolinkserver.DLL", &id), S_OK);
  EXPECT_EQ(id, a);

  // Members held by other modules are passed over, wrapping after the last.
  const std::string last = "/" + std::string(80, 'z') + "l";
  claim(member(0x97D4DDBD), "/other/one.dll");
  claim(member(0x97D4DDBE), "/other/two.dll");
  // The hash lands on 0x97D4DDBD; it and kFamilyLast belong to other modules, so the search wraps
  // to the first member.
  ASSERT_EQ(dynamicClsid(last, &id), S_OK);
  EXPECT_EQ(id, member(0x97D4B6B0));
  (void)reg::Key::create(reg::Root::ClassesRoot, "CLSID\\" + platform::com::toString(member(0x97D4B6B0)));
  ASSERT_EQ(dynamicClsid(last, &id), S_OK);
  EXPECT_EQ(id, member(0x97D4B6B1)) << "a member without InprocServer32 is not free either";
}

TEST_F(LinkTest, EveryMemberTakenEndsTheSearch) {
  auto clsid = reg::Key::create(reg::Root::ClassesRoot, "CLSID");
  ASSERT_TRUE(clsid);
  // Every member from the first to kFamilyLast gets a key, so no member is free.
  for (uint32_t d = 0x97D4B6B0; d <= kFamilyLast; ++d) ASSERT_TRUE(clsid->createSubkey(platform::com::toString(member(d))));
  CLSID id{};
  EXPECT_EQ(dynamicClsid("/opt/a/NimboLinkServer.dll", &id), E_FAIL);
}

TEST_F(LinkTest, ModuleAnswersTheFamilyAndRegistersItsOwnMember) {
  auto module = load("NimboLinkServer.dll");
  ASSERT_NE(module, nullptr);
  using GetClassObjectFn = HRESULT (*)(const CLSID&, const IID&, void**);
  auto getClassObject = entry<GetClassObjectFn>(module, "DllGetClassObject");
  struct Row {
    CLSID id;
    HRESULT expected;
  };
  // The first field is inside the family but the second field differs, so this is no member.
  CLSID otherFields = member(0x97D4C000);
  otherFields.Data2 = 0x93C1;
  // The static identifier and both ends of the family are served; one past either end is not.
  const Row rows[] = {{kLinkServerClsid, S_OK},
                      {member(0x97D4B6B0), S_OK},
                      {member(0x97D4DDBE), S_OK},
                      {member(0x97D4DDBF), CLASS_E_CLASSNOTAVAILABLE},
                      {member(0x97D4B6AF), CLASS_E_CLASSNOTAVAILABLE},
                      {otherFields, CLASS_E_CLASSNOTAVAILABLE}};
  for (const Row& row : rows) {
    SCOPED_TRACE(platform::com::toString(row.id));
    void* factory = nullptr;
    EXPECT_EQ(getClassObject(row.id, IClassFactory::kIid, &factory), row.expected);
    // Each factory handed out is released, so the module's counts stay balanced.
    if (factory != nullptr) static_cast<IUnknown*>(factory)->Release();
  }

  // HotSync Manager asks for the progress callback by its decorated name; with no window kept it only answers.
  using ProgressFn = int32_t (*)(int32_t, int32_t, int32_t);
  // The @12 suffix is the stdcall decoration for three 32-bit arguments.
  auto progress = entry<ProgressFn>(module, "_DataSyncProgress@12");
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress(9, 0, 0), 0);

  using GetIdFn = HRESULT (*)(CLSID*);
  CLSID own{};
  ASSERT_EQ(entry<GetIdFn>(module, "GetDynamicClsID")(&own), S_OK);
  using RegisterFn = HRESULT (*)();
  const std::string key = "CLSID\\" + platform::com::toString(own);
  // Registering twice leaves the same key, and the module still finds its own member afterwards.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(entry<RegisterFn>(module, "DllRegisterServer")(), S_OK);
    auto k = reg::Key::open(reg::Root::ClassesRoot, key, reg::Access::Read);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->getString("").valueOr(""), "LinkServer Class");
    auto server = k->openSubkey("InprocServer32", reg::Access::Read);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->getString("").valueOr(""), platform::module::filePath(module));
    EXPECT_FALSE(server->getString("ThreadingModel"));
    EXPECT_EQ(k->openSubkey("ProgID")->getString("").valueOr(""), "LinkServer.LinkServer.1");
    EXPECT_EQ(k->openSubkey("VersionIndependentProgID")->getString("").valueOr(""), "LinkServer.LinkServer");
    CLSID again{};
    ASSERT_EQ(entry<GetIdFn>(module, "GetDynamicClsID")(&again), S_OK);
    EXPECT_EQ(again, own);
  }
  // The object is created through its registered member.
  auto object = platform::com::create<ILinkServer>(own);
  ASSERT_TRUE(object) << object.error().text();
  // A newly created object has no session, so Shutdown is refused.
  EXPECT_EQ((*object)->Shutdown(), E_ABORT);
  // The object is released before the class is unregistered.
  object->reset();
  for (int round = 0; round < 2; ++round) EXPECT_EQ(entry<RegisterFn>(module, "DllUnregisterServer")(), S_OK);
  // Unregistering removes the class key but keeps HKCR\CLSID itself (the script marks it
  // NoRemove).
  EXPECT_FALSE(reg::Key::open(reg::Root::ClassesRoot, key, reg::Access::Read));
  EXPECT_TRUE(reg::Key::open(reg::Root::ClassesRoot, "CLSID", reg::Access::Read));
}

}  // namespace
}  // namespace hotsync::testing
