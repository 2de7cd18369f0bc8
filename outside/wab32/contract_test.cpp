// File: outside/wab32/contract_test.cpp
// WAB32.DLL against the calls its callers make, written by hand: WABOpen, buffers, the contents table,
// GetProps' placeholders, entries made, changed and deleted, the fault rules and the fault switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <sstream>

#include "outside/common/fault_switch.h"
#include "outside/wab32/api.h"
#include "outside/wab32/ctl.h"
#include "outside/wab32/fixture.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "testing/home.h"

namespace outside::wab32 {
namespace {

namespace mod = platform::module;

// Each test loads its own copy of the library, resolves WABOpen by name as callers do, and opens
// the Fixture on the same home. The test reads and seeds the store directly through the Fixture
// while the library serves the same rows.
class WabTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    auto h = mod::load(std::string(NIMBO_WAB32_DIR) + "/WAB32.DLL");
    ASSERT_TRUE(h) << h.error().text();
    // lib_ is set only once the load has succeeded, so TearDown's free is given a handle from
    // mod::load.
    lib_ = *h;
    auto sym = mod::symbol(lib_, kWabOpenName);
    ASSERT_TRUE(sym);
    open_ = reinterpret_cast<WABOpenFn>(*sym);
    auto f = Fixture::open();
    ASSERT_TRUE(f) << f.error().text();
    store_.emplace(std::move(*f));
  }
  void TearDown() override {
    // The objects are released before the library is freed, because their code lives in it.
    if (book_) book_->Release();
    if (wab_) wab_->Release();
    mod::free(lib_);
  }

  void openBook() {
    // A record whose first field is its own size, which WABOpen checks; the rest is zero except
    // the profiles flag.
    WabParam p{sizeof(WabParam), 0, nullptr, WAB_ENABLE_PROFILES};
    ASSERT_EQ(open_(&book_, &wab_, &p, 0), S_OK);
  }
  // The container, opened through GetPAB as callers do.
  IABContainer* container() {
    uint32_t cb = 0;
    uint8_t* id = nullptr;
    EXPECT_EQ(book_->GetPAB(&cb, &id), S_OK);
    uint32_t type = 0;
    IUnknown* obj = nullptr;
    EXPECT_EQ(book_->OpenEntry(cb, id, nullptr, 0, &type, &obj), S_OK);
    // GetPAB's id buffer is allocated by the library and freed by the caller once OpenEntry is
    // done with it.
    wab_->FreeBuffer(id);
    EXPECT_EQ(type, MAPI_ABCONT);
    return static_cast<IABContainer*>(obj);
  }
  // Opening with flags 0 gives a read-only object; MAPI_MODIFY is needed before SetProps or
  // DeleteProps will succeed. When want is an error the returned object is expected to be null.
  IMailUser* openEntry(const Id& id, uint32_t flags, HRESULT want = S_OK) {
    uint32_t type = 0;
    IUnknown* obj = nullptr;
    EXPECT_EQ(book_->OpenEntry(static_cast<uint32_t>(id.size()), reinterpret_cast<const uint8_t*>(id.data()),
                               nullptr, flags, &type, &obj),
              want);
    return static_cast<IMailUser*>(obj);
  }
  // Copies the binary value into an Id, so the id outlives the FreeBuffer of the property array it
  // came from.
  Id idOf(const SPropValue& v) { return Id(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb); }

  mod::Handle lib_ = nullptr;
  WABOpenFn open_ = nullptr;
  IAddrBook* book_ = nullptr;
  IWABObject* wab_ = nullptr;
  std::optional<Fixture> store_;
};

TEST_F(WabTest, OpensWithTheRecordsOwnSizeAndRefusesAnyOther) {
  WabParam p{16, 0, nullptr, 0};
  // A record of any other size is refused, and book_ is left null.
  EXPECT_EQ(open_(&book_, &wab_, &p, 0), E_INVALIDARG);
  EXPECT_EQ(book_, nullptr);
  openBook();
  ASSERT_NE(book_, nullptr);
  auto j = store_->journal().entries("wab.WABOpen");
  ASSERT_TRUE(j);
  // The refused open is journalled too, so openBook's row is the second one. Its flags are
  // recorded in hex and its result as a zero HRESULT.
  ASSERT_EQ(j->size(), 2u);
  EXPECT_EQ((*j)[1].args, "flags=0x00400000");
  EXPECT_EQ((*j)[1].result, "0x00000000");

  ASSERT_TRUE(store_->faults().add("fault wab.WABOpen 1 fail").ok());
  IAddrBook* b = nullptr;
  IWABObject* w = nullptr;
  WabParam q{sizeof(WabParam), 0, nullptr, 0};
  // A failing rule gives MAPI_E_CALL_FAILED, and both out pointers come back null, not left as
  // they were.
  EXPECT_EQ(open_(&b, &w, &q, 0), MAPI_E_CALL_FAILED);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(w, nullptr);
}

TEST_F(WabTest, ChainedBuffersGoWithTheirRoot) {
  openBook();
  void* root = nullptr;
  ASSERT_EQ(wab_->AllocateBuffer(16, &root), S_OK);
  void* child = nullptr;
  void* grandchild = nullptr;
  ASSERT_EQ(wab_->AllocateMore(32, root, &child), S_OK);
  ASSERT_EQ(wab_->AllocateMore(8, child, &grandchild), S_OK);  // chained through a chained buffer
  std::memset(grandchild, 0x5A, 8);
  int local = 0;
  void* stray = nullptr;
  // A pointer the library never allocated cannot be chained to; the call fails and leaves its out
  // pointer null.
  EXPECT_EQ(wab_->AllocateMore(8, &local, &stray), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(stray, nullptr);
  // Freeing the root frees the child and grandchild with it, so a second free of the root is
  // refused and freeing null is accepted as a no-op.
  EXPECT_EQ(wab_->FreeBuffer(root), S_OK);  // the leak checker sees the chain go
  EXPECT_EQ(wab_->FreeBuffer(root), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(wab_->FreeBuffer(nullptr), S_OK);
}

TEST_F(WabTest, TheContentsTableListsContactsAndListsOneRowAtATime) {
  ASSERT_TRUE(store_->addContact({{PR_DISPLAY_NAME, std::string("Ann")}}));
  ASSERT_TRUE(store_->addList("Friends"));
  ASSERT_TRUE(store_->addContact({{PR_DISPLAY_NAME, std::string("Bob")}}));
  openBook();
  IABContainer* c = container();
  IMAPITable* t = nullptr;
  ASSERT_EQ(c->GetContentsTable(0, &t), S_OK);
  const uint32_t cols[] = {PR_DISPLAY_NAME, PR_ENTRYID, PR_OBJECT_TYPE};
  const SPropTagArray columns{3, cols};
  ASSERT_EQ(t->SetColumns(&columns, 0), S_OK);
  // Rewinds to the first row before the one-at-a-time loop below.
  ASSERT_EQ(t->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  std::vector<std::pair<std::string, int32_t>> seen;
  for (;;) {
    SRowSet* rows = nullptr;
    ASSERT_EQ(t->QueryRows(1, 0, &rows), S_OK);
    ASSERT_NE(rows, nullptr);
    // An empty row set marks the end of the table, but it is still allocated and must be freed.
    if (rows->cRows == 0) {
      wab_->FreeBuffer(rows);
      break;
    }
    ASSERT_EQ(rows->cRows, 1u);
    const SRow& r = rows->aRow[0];
    ASSERT_EQ(r.cValues, 3u);
    EXPECT_EQ(r.lpProps[1].ulPropTag, PR_ENTRYID);
    EXPECT_EQ(r.lpProps[1].Value.bin.cb, 8u);
    seen.emplace_back(r.lpProps[0].Value.lpszA, r.lpProps[2].Value.l);
    // Each row's property array is freed separately from the row set; freeing the set alone would
    // leave the arrays allocated.
    wab_->FreeBuffer(r.lpProps);
    wab_->FreeBuffer(rows);
  }
  // Rows follow the order the entries were added. Contacts report object type 6 and the list
  // reports 8.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int32_t>>{{"Ann", 6}, {"Friends", 8}, {"Bob", 6}}));

  // A table of the kinds and ids alone lists the same entries, several rows at a time.
  {
    IMAPITable* ids = nullptr;
    ASSERT_EQ(c->GetContentsTable(0, &ids), S_OK);
    const uint32_t idCols[] = {PR_OBJECT_TYPE, PR_ENTRYID};
    const SPropTagArray idColumns{2, idCols};
    ASSERT_EQ(ids->SetColumns(&idColumns, 0), S_OK);
    SRowSet* rows = nullptr;
    // Asking for ten rows returns all three at once, because the table holds only three.
    ASSERT_EQ(ids->QueryRows(10, 0, &rows), S_OK);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->cRows, 3u);
    std::vector<int32_t> kinds;
    for (uint32_t i = 0; i < rows->cRows; ++i) {
      const SRow& r = rows->aRow[i];
      ASSERT_EQ(r.cValues, 2u);
      EXPECT_EQ(r.lpProps[1].ulPropTag, PR_ENTRYID);
      EXPECT_EQ(r.lpProps[1].Value.bin.cb, 8u);
      kinds.push_back(r.lpProps[0].Value.l);
      wab_->FreeBuffer(r.lpProps);
    }
    wab_->FreeBuffer(rows);
    EXPECT_EQ(kinds, (std::vector<int32_t>{6, 8, 6}));
    ids->Release();
  }

  ASSERT_TRUE(store_->faults().add("fault wab.QueryRows 1 fail").ok());
  // Rewinds so the failing query has rows it could have returned. The failure then comes from the
  // rule alone, and rows stays null.
  ASSERT_EQ(t->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  SRowSet* rows = nullptr;
  EXPECT_EQ(t->QueryRows(1, 0, &rows), MAPI_E_CALL_FAILED);
  EXPECT_EQ(rows, nullptr);
  t->Release();
  c->Release();
}

TEST_F(WabTest, GetPropsAnswersEveryTagInPlaceWithErrorValuesForMissingOnes) {
  auto id = store_->addContact({{PR_DISPLAY_NAME, std::string("Ann Smith")},
                                {PR_EMAIL_ADDRESS, std::string("ann@x")},
                                {PR_CONTACT_EMAIL_ADDRESSES, std::vector<std::string>{"ann@x", "a2@x"}}});
  ASSERT_TRUE(id);
  openBook();
  IMailUser* u = openEntry(*id, 0);
  ASSERT_NE(u, nullptr);
  const uint32_t tags[] = {PR_DISPLAY_NAME, PR_ENTRYID, PR_GENDER, PR_CONTACT_EMAIL_ADDRESSES, PR_OBJECT_TYPE,
                           PR_SURNAME};
  const SPropTagArray ask{6, tags};
  uint32_t n = 0;
  SPropValue* v = nullptr;
  // One missing tag turns the result into MAPI_W_ERRORS_RETURNED, but the count still matches the
  // request and every answer stays at its asked position.
  ASSERT_EQ(u->GetProps(&ask, 0, &n, &v), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(n, 6u);
  EXPECT_STREQ(v[0].Value.lpszA, "Ann Smith");
  EXPECT_EQ(idOf(v[1]), *id);
  // The placeholder keeps the missing tag's property id with type PT_ERROR, and its value is
  // MAPI_E_NOT_FOUND.
  EXPECT_EQ(v[2].ulPropTag, propTag(PT_ERROR, propId(PR_GENDER)));  // the placeholder keeps its place
  EXPECT_EQ(v[2].Value.err, MAPI_E_NOT_FOUND);
  ASSERT_EQ(v[3].Value.MVszA.cValues, 2u);
  EXPECT_STREQ(v[3].Value.MVszA.lppszA[1], "a2@x");
  EXPECT_EQ(v[4].Value.l, 6);
  EXPECT_EQ(v[5].ulPropTag, propTag(PT_ERROR, propId(PR_SURNAME)));
  wab_->FreeBuffer(v);

  const uint32_t present[] = {PR_DISPLAY_NAME, PR_ENTRYID};
  const SPropTagArray ask2{2, present};
  // When every tag asked for is present, the result is plain S_OK.
  ASSERT_EQ(u->GetProps(&ask2, 0, &n, &v), S_OK);
  wab_->FreeBuffer(v);

  // Opened to read: nothing can be changed.
  SPropValue g{PR_GENDER, 0, {}};
  g.Value.i = 1;
  // The entry was opened with flags 0, so the write is refused with MAPI_E_NO_ACCESS.
  EXPECT_EQ(u->SetProps(1, &g, nullptr), MAPI_E_NO_ACCESS);
  u->Release();

  const Id unknown = std::string("\xAB\x5E\x00\x01\x00\x00\x00\x63", 8);
  EXPECT_EQ(openEntry(unknown, 0, MAPI_E_NOT_FOUND), nullptr);
  // The first four bytes of a real id are not enough to find the entry; only the whole id matches.
  EXPECT_EQ(openEntry(id->substr(0, 4), 0, MAPI_E_NOT_FOUND), nullptr);  // a cut id names nothing
}

TEST_F(WabTest, ANewEntryGetsAWholeIdAtSaveChanges) {
  openBook();
  IABContainer* c = container();
  std::vector<Id> made;
  for (int i = 0; i < 2; ++i) {
    IMAPIProp* e = nullptr;
    ASSERT_EQ(c->CreateEntry(0, reinterpret_cast<const uint8_t*>(kPabId.data()), 0, &e), S_OK);
    const uint32_t tags[] = {PR_ENTRYID, PR_OBJECT_TYPE};
    const SPropTagArray ask{2, tags};
    uint32_t n = 0;
    SPropValue* v = nullptr;
    // Before SaveChanges the new entry has no id, so PR_ENTRYID comes back as an error placeholder
    // while the object type is answered.
    ASSERT_EQ(e->GetProps(&ask, 0, &n, &v), MAPI_W_ERRORS_RETURNED);  // no id before it is saved
    EXPECT_EQ(v[0].ulPropTag, propTag(PT_ERROR, propId(PR_ENTRYID)));
    wab_->FreeBuffer(v);
    char name[] = "m ";
    SPropValue dn{PR_DISPLAY_NAME, 0, {}};
    dn.Value.lpszA = name;
    ASSERT_EQ(e->SetProps(1, &dn, nullptr), S_OK);
    // The id is assigned by SaveChanges, and after it both tags answer with S_OK.
    ASSERT_EQ(e->SaveChanges(0), S_OK);
    ASSERT_EQ(e->GetProps(&ask, 0, &n, &v), S_OK);
    EXPECT_EQ(v[1].Value.l, 6);
    made.push_back(idOf(v[0]));
    wab_->FreeBuffer(v);
    e->Release();
  }
  ASSERT_EQ(made[0].size(), 8u);
  // The two new ids share their first four bytes and differ only after them, so a caller has to
  // compare the whole id.
  EXPECT_EQ(made[0].substr(0, 4), made[1].substr(0, 4));  // only the whole id tells them apart
  EXPECT_NE(made[0], made[1]);
  auto p = store_->props(made[1]);
  ASSERT_TRUE(p);
  // The name is stored as given, trailing space included.
  EXPECT_EQ(std::get<std::string>(p->at(PR_DISPLAY_NAME)), "m ");
  c->Release();
}

// Entries loaded with ids of the store's own form: a new entry skips every id in use and leaves them alone.
TEST_F(WabTest, ANewEntryNeverTakesAnIdInUse) {
  // Builds an id of the store's own form: kIdPrefix, three zero bytes, then n.
  auto own = [](uint8_t n) { return kIdPrefix + std::string("\0\0\0", 3) + static_cast<char>(n); };
  std::string text;
  for (uint8_t n : {1, 2, 4}) {
    // Each loaded entry is a contact (type 6) whose prop line sets the display name, which is read
    // back below as PR_DISPLAY_NAME.
    text += "entry " + idText(own(n)) + " 6\n  prop 3001001E \"Zo\xC3\xAB M\xC3\xBCller " + std::to_string(n) + "\"\n";
  }
  ASSERT_TRUE(store_->load(text));
  openBook();
  IABContainer* c = container();
  std::vector<Id> made;
  for (int i = 0; i < 3; ++i) {
    IMAPIProp* e = nullptr;
    ASSERT_EQ(c->CreateEntry(0, reinterpret_cast<const uint8_t*>(kPabId.data()), 0, &e), S_OK);
    char name[] = "m ";
    SPropValue dn{PR_DISPLAY_NAME, 0, {}};
    dn.Value.lpszA = name;
    ASSERT_EQ(e->SetProps(1, &dn, nullptr), S_OK);
    ASSERT_EQ(e->SaveChanges(0), S_OK);
    const uint32_t tags[] = {PR_ENTRYID};
    const SPropTagArray ask{1, tags};
    uint32_t n = 0;
    SPropValue* v = nullptr;
    ASSERT_EQ(e->GetProps(&ask, 0, &n, &v), S_OK);
    made.push_back(idOf(v[0]));
    wab_->FreeBuffer(v);
    e->Release();
  }
  c->Release();
  // With 1, 2 and 4 taken, the new ids fill the gap at 3 and then go on past 4 to 5 and 6.
  EXPECT_EQ(made, (std::vector<Id>{own(3), own(5), own(6)}));
  for (uint8_t n : {1, 2, 4}) {
    auto p = store_->props(own(n));
    ASSERT_TRUE(p);
    EXPECT_EQ(std::get<std::string>(p->at(PR_DISPLAY_NAME)), "Zo\xC3\xAB M\xC3\xBCller " + std::to_string(n));
  }
  // The three loaded entries plus the three created make six, so no loaded entry was overwritten.
  EXPECT_EQ(store_->entries()->size(), 6u);
}

TEST_F(WabTest, ChangesAndDeletionsReachTheStore) {
  auto id = store_->addContact({{PR_DISPLAY_NAME, std::string("Ann")}, {PR_COMPANY_NAME, std::string("Acme")}});
  ASSERT_TRUE(id);
  openBook();
  IMailUser* u = openEntry(*id, MAPI_MODIFY);
  ASSERT_NE(u, nullptr);
  const uint32_t gone[] = {PR_COMPANY_NAME};
  const SPropTagArray del{1, gone};
  // The deletion and the writes below are held on the object until SaveChanges sends them to the
  // store together.
  ASSERT_EQ(u->DeleteProps(&del, nullptr), S_OK);
  char a[] = "a@x", b[] = "b@x";
  char* list[] = {a, b};
  SPropValue values[2] = {{PR_GENDER, 0, {}}, {PR_CONTACT_EMAIL_ADDRESSES, 0, {}}};
  values[0].Value.i = 2;
  values[1].Value.MVszA = {2, list};
  ASSERT_EQ(u->SetProps(2, values, nullptr), S_OK);
  ASSERT_EQ(u->SaveChanges(0), S_OK);
  u->Release();
  auto p = store_->props(*id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->count(PR_COMPANY_NAME), 0u);
  EXPECT_EQ(std::get<int64_t>(p->at(PR_GENDER)), 2);
  // The multi-valued addresses are read back through emails(), apart from props().
  EXPECT_EQ(*store_->emails(*id), (std::vector<std::string>{"a@x", "b@x"}));

  IABContainer* c = container();
  SBinary one{static_cast<uint32_t>(id->size()), reinterpret_cast<uint8_t*>(id->data())};
  SBinaryArray list1{1, &one};
  ASSERT_EQ(c->DeleteEntries(&list1, 0), S_OK);
  EXPECT_FALSE(*store_->typeOf(*id));
  // Deleting an id that is already gone still succeeds.
  EXPECT_EQ(c->DeleteEntries(&list1, 0), S_OK);  // already gone: nothing to do
  c->Release();
}

// Each rule makes its call answer the failure and change nothing.
TEST_F(WabTest, FaultRulesFailTheirCall) {
  auto id = store_->addContact({{PR_DISPLAY_NAME, std::string("Ann")}});
  ASSERT_TRUE(id);
  const std::string hex = idText(*id);
  openBook();
  IABContainer* c = container();

  ASSERT_TRUE(store_->faults().add("fault wab.OpenEntry 1 match=" + hex + " fail").ok());
  // The rule matches this entry's id in hex, so only its OpenEntry fails, and no object is
  // returned.
  EXPECT_EQ(openEntry(*id, MAPI_MODIFY, MAPI_E_CALL_FAILED), nullptr);

  ASSERT_TRUE(store_->faults().add("fault wab.SetProps 1 match=" + hex + " status=0x80040102").ok());
  ASSERT_TRUE(store_->faults().add("fault wab.SaveChanges 1 match=" + hex + " fail").ok());
  IMailUser* u = openEntry(*id, MAPI_MODIFY);
  ASSERT_NE(u, nullptr);
  char bob[] = "Bob";
  SPropValue dn{PR_DISPLAY_NAME, 0, {}};
  dn.Value.lpszA = bob;
  EXPECT_EQ(u->SetProps(1, &dn, nullptr), MAPI_E_NO_SUPPORT);
  // The SetProps rule returns its given status and is used up after one match, so the second
  // SetProps succeeds.
  ASSERT_EQ(u->SetProps(1, &dn, nullptr), S_OK);
  EXPECT_EQ(u->SaveChanges(0), MAPI_E_CALL_FAILED);
  // The failed SaveChanges wrote nothing, so the store still holds the old name.
  EXPECT_EQ(std::get<std::string>(store_->props(*id)->at(PR_DISPLAY_NAME)), "Ann");
  u->Release();

  ASSERT_TRUE(store_->faults().add("fault wab.CreateEntry 1 fail").ok());
  IMAPIProp* e = nullptr;
  // The creation fails before any entry exists, and e stays null.
  EXPECT_EQ(c->CreateEntry(0, nullptr, 0, &e), MAPI_E_CALL_FAILED);
  EXPECT_EQ(e, nullptr);

  ASSERT_TRUE(store_->faults().add("fault wab.DeleteEntries 1 fail").ok());
  SBinary one{static_cast<uint32_t>(id->size()), reinterpret_cast<uint8_t*>(id->data())};
  SBinaryArray list{1, &one};
  EXPECT_EQ(c->DeleteEntries(&list, 0), MAPI_E_CALL_FAILED);
  // The failed deletion leaves the entry in the store.
  EXPECT_TRUE(*store_->typeOf(*id));

  c->Release();
}

// The fault switch, set in the environment or in the control store: the Nth call the library counts fails
// with MAPI_E_CALL_FAILED and changes nothing; a kill before the Nth store write leaves the entry as it was, a
// kill after it leaves the entry written.
TEST_F(WabTest, TheFaultSwitchFailsOrKillsAtItsCount) {
  struct Case {
    const char* setting;  // counted from the entry's opening: OpenEntry, SetProps, SaveChanges (write 1)
    bool killed;
    bool written;
  };
  // call=2 is SetProps, which fails without a write. write=1 is SaveChanges' write, which ends the
  // process either before it reaches the store or after.
  const Case cases[] = {{"call=2:fail", false, false}, {"write=1:kill-before", true, false},
                        {"write=1:kill-after", true, true}};
  auto id = store_->addContact({{PR_DISPLAY_NAME, std::string("Ann")}});
  ASSERT_TRUE(id);
  // Each case runs twice: once set in NIMBO_FAULT and once in the control store. Both sources are
  // expected to give the same outcome.
  for (bool inEnvironment : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.setting) + (inEnvironment ? " in NIMBO_FAULT" : " in the control store"));
      auto rename = [&]() -> HRESULT {
        // The book is opened on first use and kept for later runs. In a killed case it is opened
        // inside the death test's child when the parent has none.
        if (!book_) openBook();
        if (inEnvironment) {
          ::setenv("NIMBO_FAULT", ("sync20:call=1:fail,wab32:" + std::string(c.setting)).c_str(), 1);
        } else {
          EXPECT_TRUE(setFault(store_->control(), c.setting).ok());
        }
        uint32_t type = 0;
        IUnknown* obj = nullptr;
        HRESULT hr = book_->OpenEntry(static_cast<uint32_t>(id->size()), reinterpret_cast<const uint8_t*>(id->data()),
                                      nullptr, MAPI_MODIFY, &type, &obj);
        if (FAILED(hr)) return hr;
        auto* u = static_cast<IMailUser*>(obj);
        char bob[] = "Bob";
        SPropValue dn{PR_DISPLAY_NAME, 0, {}};
        dn.Value.lpszA = bob;
        hr = u->SetProps(1, &dn, nullptr);
        if (SUCCEEDED(hr)) hr = u->SaveChanges(0);
        u->Release();
        return hr;
      };
      if (c.killed) {
        // EXPECT_EXIT runs rename in a child process, which is killed with SIGKILL. What the child
        // wrote to the store before dying is still there for the parent to read.
        EXPECT_EXIT(rename(), ::testing::KilledBySignal(SIGKILL), "");
      } else {
        EXPECT_EQ(rename(), MAPI_E_CALL_FAILED);
      }
      ::unsetenv("NIMBO_FAULT");
      ASSERT_TRUE(clearFault(store_->control()).ok());
      EXPECT_EQ(std::get<std::string>(store_->props(*id)->at(PR_DISPLAY_NAME)), c.written ? "Bob" : "Ann");
      if (c.written) {
        // A kill-after case leaves "Bob" in the store. The name is reset to "Ann" so the next case
        // starts from the same entry.
        ASSERT_TRUE(store_->save(*id, MAPI_MAILUSER, {{PR_DISPLAY_NAME, std::string("Ann")}}).ok());
      }
    }
  }
}

TEST_F(WabTest, DumpLoadsBackAndInstallWritesTheLibraryPath) {
  ASSERT_TRUE(store_->addContact({{PR_DISPLAY_NAME, std::string("Ann \"A\" Smith")},
                                  {PR_GENDER, int64_t{2}},
                                  {PR_CONTACT_EMAIL_ADDRESSES, std::vector<std::string>{"a@x", ""}}},
                                 std::string("\x01\xAB\x00", 3)));
  ASSERT_TRUE(store_->addList("Friends"));
  auto text = store_->dump();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 16), "entry 01AB00 6\n ");
  auto all = store_->entries();
  ASSERT_TRUE(all);
  // Every entry is removed before loading the text back, so the second dump can only match if load
  // restored all of it.
  for (auto& [id, type] : *all) ASSERT_TRUE(store_->remove(id));
  ASSERT_TRUE(store_->load(*text));
  // The round trip is exact: the reloaded store dumps to the very same text, quotes, empty address
  // and list included.
  EXPECT_EQ(*store_->dump(), *text);
  // load refuses this text and reports an error.
  EXPECT_FALSE(store_->load("entry 01AB 6\n  prop 3A4D0002 two\n"));

  std::ostringstream out, err;
  // install writes the library's path under kDllPathKey, as the key's default value, and prints
  // the same path to out.
  ASSERT_EQ(runCtl(platform::Home::current(), {"install", NIMBO_WAB32_DIR}, out, err), 0) << err.str();
  auto key = platform::reg::Key::open(platform::reg::Root::LocalMachine, kDllPathKey, platform::reg::Access::Read);
  ASSERT_TRUE(key);
  auto path = key->getString("");
  ASSERT_TRUE(path);
  EXPECT_TRUE(platform::fs::attributes(*path).exists);
  EXPECT_EQ(out.str(), *path + "\n");
}

}  // namespace
}  // namespace outside::wab32
