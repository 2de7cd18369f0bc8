// The engine-side COM objects: each answered method sits in the slot connectors call (checked through the raw
// method table, as a connector built elsewhere calls it), the error-log result mapping, the storage round trip
// with scopes, sub-storages and the run overlay, and the refusal switches.
#include "engine/services.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "connectors/common/codes.h"
#include "platform/base/home.h"

namespace cvengine {
namespace {

namespace com = platform::com;
using com::ComPtr;

// Calls method number `method` (counted after IUnknown's three) of obj through its method table.
template <typename I, typename... A>
HRESULT callSlot(I* obj, int method, A... args) {
  // The object's first word points at its method table, and each entry is called as a plain
  // function that takes the object first. A slot holding the wrong method therefore shows up as a
  // wrong result or a wrong HRESULT, just as it would for a connector that calls by position.
  void** table = *reinterpret_cast<void***>(obj);
  using Fn = HRESULT (*)(I*, A...);
  // Method numbers start after QueryInterface, AddRef and Release, so method 1 sits at table index
  // 3. That is why the offset is method + 2 and not + 3: for example, method 4 reads table[6].
  return reinterpret_cast<Fn>(table[method + 2])(obj, args...);
}

// Asks a utility object for an interface by IID and hands back an owning pointer. The optional hr
// receives GetInterface's own result, so a caller can tell E_NOINTERFACE apart from other
// failures.
template <typename I>
ComPtr<I> fromUtility(IUtility* utility, const IID& iid = I::kIid, HRESULT* hr = nullptr) {
  IUnknown* out = nullptr;
  // GetInterface passes one reference to the caller, so the pointer is adopted without a further
  // AddRef. On failure, whatever was left in out is ignored and a null pointer is returned.
  HRESULT r = utility->GetInterface(&iid, &out);
  if (hr) *hr = r;
  return ComPtr<I>::adopt(SUCCEEDED(r) ? reinterpret_cast<I*>(out) : nullptr);
}

// The row's index (3) differs from its position in any list it joins. A RefCon read therefore
// shows the table's index column, not the position. Its map code 17020 also identifies it when it
// is fetched by position.
connectors::table::Field dateRow() {
  connectors::table::Field f;
  f.index = 3;
  f.label = "3.Start Date";
  f.name = "Date";
  f.type = 'D';
  f.attributes = 0x150C00;
  f.mapCode = 17020;
  return f;
}

// Each test opens the store under the current home and builds one hub on it with the fixture's
// scope. The section has two sections and two fields, so objects made from this hub read the same
// state as the test's direct writes to hub_.
class EngineServices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<Store>(std::move(*s));
    // storageScope(1, 'A', …) yields the scope "1/A/kim". The committed-rows check in the storage
    // test reads it back.
    hub_ = std::make_shared<ServiceHub>(&store_->storage(), storageScope(1, 'A', "kim"));
    SectionState& sec = hub_->section();
    sec.sectionType = 0;
    sec.subType = 0;
    sec.dataFile = "C:\\data\\org.dat";
    sec.systemText = "97GS";
    // The second section's name is longer than 63 characters on purpose. ISectionInfo's name
    // method must cut it to fit its fixed buffer.
    sec.sections = {connectors::table::Section{1, 0, "Calendar", 0, "", ""},
                    connectors::table::Section{
                        2, 6, "A notepad section with a name that is much longer than sixty-three characters", 0,
                        "", ""}};
    // The first row's label "1.Description" is the one the write-delta and target-image checks
    // use. dateRow supplies the second row.
    sec.fields.fields = {connectors::table::Field{1, "1.Description", "Title", 1, 'A', 0, "", 0x40820, 17230},
                         dateRow()};
  }
  // Each call makes a fresh utility object on the same hub, so every object it hands out shares
  // the hub's log, storage and refusals.
  ComPtr<IUtility> utility() { return makeUtility(hub_); }

  std::unique_ptr<Store> store_;
  std::shared_ptr<ServiceHub> hub_;
};

// ---- Slot order ---------------------------------------------------------------------------------------------

TEST_F(EngineServices, FieldMethodsSitInTheirSlots) {
  // Map index 4 is not -1, so the field starts mapped (flag 1) with map index 4.
  ComPtr<IField> f = makeField(dateRow(), 4);
  char* text = nullptr;
  int32_t n = 0;
  uint8_t b = 0;
  intptr_t p = 0;
  EXPECT_EQ(callSlot(f.get(), 1, &text), S_OK);
  EXPECT_STREQ(text, "3.Start Date");
  // Before any set, RefCon is the row's index (3), not its position in a list.
  EXPECT_EQ(callSlot(f.get(), 3, &n), S_OK);
  EXPECT_EQ(n, 3) << "RefCon is the table's column 1";
  // SetRefCon sits in slot 2, between the label getter and the RefCon getter. The value is read
  // back straight away, so a swap of slots 2 and 3 would show.
  EXPECT_EQ(callSlot(f.get(), 2, int32_t{77}), S_OK);
  EXPECT_EQ(callSlot(f.get(), 3, &n), S_OK);
  EXPECT_EQ(n, 77);
  EXPECT_EQ(callSlot(f.get(), 4, &text), S_OK);
  EXPECT_STREQ(text, "Date");
  EXPECT_EQ(callSlot(f.get(), 5, &n), S_OK);
  EXPECT_EQ(n, 'D');
  EXPECT_EQ(callSlot(f.get(), 6, &n), S_OK);
  EXPECT_EQ(n, 0x150C00);
  EXPECT_EQ(callSlot(f.get(), 7, &n), S_OK);
  EXPECT_EQ(n, 17020);
  // Slot 8 reads 0 for this row. Slot 16 later sets 80, and the named GetMaxLength reads that 80
  // back.
  EXPECT_EQ(callSlot(f.get(), 8, &n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(callSlot(f.get(), 9, &b), S_OK);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(callSlot(f.get(), 10, &n), S_OK);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(callSlot(f.get(), 11, "x.Label"), S_OK);
  EXPECT_EQ(callSlot(f.get(), 12, "X name"), S_OK);
  EXPECT_EQ(callSlot(f.get(), 13, int32_t{'T'}), S_OK);
  EXPECT_EQ(callSlot(f.get(), 14, int32_t{0x20}), S_OK);
  EXPECT_EQ(callSlot(f.get(), 15, int32_t{17030}), S_OK);
  EXPECT_EQ(callSlot(f.get(), 16, int32_t{80}), S_OK);
  // Setting map index -1 through slot 17 unmaps the field: the named GetMapped reads 0 at the end.
  EXPECT_EQ(callSlot(f.get(), 17, int32_t{-1}), S_OK);
  // The setter in slot 19 runs before the getter in slot 18. The value has bits above 32, so a
  // 32-bit store would lose them.
  EXPECT_EQ(callSlot(f.get(), 19, intptr_t{0x7FFF12345678}), S_OK);
  EXPECT_EQ(callSlot(f.get(), 18, &p), S_OK);
  EXPECT_EQ(p, intptr_t{0x7FFF12345678}) << "the call-map pointer keeps 64 bits";
  // Reading back through the named methods checks that each raw setter in slots 11 to 17 wrote the
  // field the matching named getter reads.
  f->GetLabel(&text);
  EXPECT_STREQ(text, "x.Label");
  f->GetName(&text);
  EXPECT_STREQ(text, "X name");
  f->GetDataType(&n);
  EXPECT_EQ(n, 'T');
  f->GetAttributes(&n);
  EXPECT_EQ(n, 0x20);
  f->GetMapCode(&n);
  EXPECT_EQ(n, 17030);
  f->GetMaxLength(&n);
  EXPECT_EQ(n, 80);
  f->GetMapped(&b);
  EXPECT_EQ(b, 0);
}

TEST_F(EngineServices, ServiceMethodsSitInTheirSlots) {
  // On IServices, slot 1 is GetInterface. The context it hands out is adopted, because the caller
  // already owns that reference.
  ComPtr<IServices> connector = makeServices(hub_, ServiceObject::kConnectorServices);
  IUnknown* out = nullptr;
  ASSERT_EQ(callSlot(connector.get(), 1, &IConnectorContext::kIid, &out), S_OK);
  auto context = ComPtr<IConnectorContext>::adopt(reinterpret_cast<IConnectorContext*>(out));
  // The type and sub-type change after the context exists. The reads below return 6 and 2, which
  // shows the context reads the hub live, not a copy taken at creation.
  hub_->section().sectionType = 6;
  hub_->section().subType = 2;
  int32_t n = -1;
  char* text = nullptr;
  EXPECT_EQ(callSlot(context.get(), 1, &n), S_OK);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(callSlot(context.get(), 2, &n), S_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(callSlot(context.get(), 3, &text), S_OK);
  EXPECT_STREQ(text, "C:\\data\\org.dat");
  // The six 16-bit values go into the hub's shortValues in order.
  EXPECT_EQ(callSlot(context.get(), 4, uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{4}, uint16_t{5}, uint16_t{6}), S_OK);
  EXPECT_EQ(hub_->section().shortValues, (std::array<uint16_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(callSlot(context.get(), 5, &n), S_OK);
  EXPECT_EQ(n, 0);
  hub_->section().writeDelta = {"3.Start Date"};
  // Slot 10 answers 1 for a label that is in writeDelta. Otherwise it answers 1 only when the
  // record is an add, as the next checks show.
  EXPECT_EQ(callSlot(context.get(), 10, "3.Start Date", &n), S_OK);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(callSlot(context.get(), 10, "1.Description", &n), S_OK);
  EXPECT_EQ(n, 0) << "a modify writes only the delta";
  hub_->section().recordIsAdd = true;
  EXPECT_EQ(callSlot(context.get(), 10, "1.Description", &n), S_OK);
  EXPECT_EQ(n, 1) << "an add writes every field";
  hub_->section().targetImage["1.Description"] = "Dentist";
  EXPECT_EQ(callSlot(context.get(), 12, "1.Description", &text), S_OK);
  EXPECT_STREQ(text, "Dentist");
  // A label from the field list that has no target-image entry reads as "", not as an error.
  EXPECT_EQ(callSlot(context.get(), 12, "3.Start Date", &text), S_OK);
  EXPECT_STREQ(text, "");
  // A label that is not in the field list fails with E_INVALIDARG.
  EXPECT_EQ(callSlot(context.get(), 12, "9.Nowhere", &text), E_INVALIDARG);
  EXPECT_EQ(callSlot(context.get(), 15, &n), S_OK);
  EXPECT_EQ(n, 2);
  IField* field = nullptr;
  // With no fieldObjects set, slot 16 builds a field object from row 1 (dateRow, map code 17020).
  // The caller then owns one reference and releases it.
  EXPECT_EQ(callSlot(context.get(), 16, int32_t{1}, &field), S_OK);
  ASSERT_NE(field, nullptr);
  field->GetMapCode(&n);
  EXPECT_EQ(n, 17020);
  field->Release();
  // An index past the last row fails and writes null into the out-pointer.
  EXPECT_EQ(callSlot(context.get(), 16, int32_t{2}, &field), E_INVALIDARG);
  EXPECT_EQ(field, nullptr);

  ASSERT_EQ(connector->GetInterface(&ISectionServices::kIid, &out), S_OK);
  auto sections = ComPtr<ISectionServices>::adopt(reinterpret_cast<ISectionServices*>(out));
  EXPECT_EQ(callSlot(sections.get(), 5, &text), S_OK);
  EXPECT_STREQ(text, "97GS");
  ISectionInfo* info = nullptr;
  // Slot 7 takes two numbers and hands out an ISectionInfo. It is adopted so the reference is
  // released at scope end; the raw pointer is still used for the slot calls.
  ASSERT_EQ(callSlot(sections.get(), 7, int32_t{6}, int32_t{0}, &info), S_OK);
  auto infoPtr = ComPtr<ISectionInfo>::adopt(info);
  EXPECT_EQ(callSlot(info, 2, &n), S_OK);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(callSlot(info, 3, &n), S_OK);
  EXPECT_EQ(n, 0);
  char name[80];
  // The buffer is filled with 'z', so any byte written past the terminating NUL would show.
  std::memset(name, 'z', sizeof name);
  char* buffer = name;
  // The method writes through the pointer it is given. The long section name arrives as 63
  // characters at index 0..62 and a NUL at index 63, and index 64 stays 'z'.
  EXPECT_EQ(callSlot(info, 6, &buffer), S_OK);
  EXPECT_EQ(std::strlen(name), 63u) << "at most 63 characters and a NUL";
  EXPECT_EQ(name[64], 'z') << "nothing written past the NUL";

  ComPtr<IServices> session = makeServices(hub_, ServiceObject::kSessionServices);
  ASSERT_EQ(session->GetInterface(&ISessionInfo::kIid, &out), S_OK);
  auto sessionInfo = ComPtr<ISessionInfo>::adopt(reinterpret_cast<ISessionInfo*>(out));
  // Preset to 9, so the check shows that the byte was written as 1 from hub_->unattended.
  uint8_t unattended = 9;
  hub_->unattended = true;
  // The session mode defaults to 1, a data run.
  EXPECT_EQ(callSlot(sessionInfo.get(), 1, &n), S_OK);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(callSlot(sessionInfo.get(), 5, &unattended), S_OK);
  EXPECT_EQ(unattended, 1);
}

TEST_F(EngineServices, ErrorLogAndStorageMethodsSitInTheirSlots) {
  auto u = utility();
  auto legacy = fromUtility<ILegacyErrorLog>(u.get());
  auto log = fromUtility<IErrorLog>(u.get());
  ASSERT_TRUE(legacy && log);
  // On IErrorLog, slot 1 records an error and slot 2 a warning. Both return S_OK because logResult
  // maps the trace pair (0, 0) to success.
  EXPECT_EQ(callSlot(log.get(), 1, "a.cpp", int32_t{1}, "first"), S_OK);
  EXPECT_EQ(callSlot(log.get(), 2, "a.cpp", int32_t{2}, "careful"), S_OK);
  // A failure HRESULT comes back unchanged: id 4018 with E_FAIL returns E_FAIL.
  EXPECT_EQ(callSlot(legacy.get(), 4, "b.cpp", int32_t{3}, int32_t{4018}, E_FAIL), E_FAIL);
  int32_t id = 0;
  // Slot 1 of the legacy log reads the last message id, which is the 4018 just logged.
  EXPECT_EQ(callSlot(legacy.get(), 1, &id), S_OK);
  EXPECT_EQ(id, 4018);
  // The bare hr 4238 (0x108E) falls in 1..0xFFFF, so the result is 0x80040000 | 0x108E =
  // 0x8004108E.
  EXPECT_EQ(callSlot(legacy.get(), 5, "c.cpp", int32_t{4}, "text", int32_t{4238}, HRESULT{4238}),
            static_cast<HRESULT>(0x8004108Eu));
  // All four calls are recorded in the hub's log in call order, with the kind, file, id and text
  // each one was given.
  ASSERT_EQ(hub_->log().size(), 4u);
  EXPECT_EQ(hub_->log()[0].kind, LogEntry::Kind::kError);
  EXPECT_EQ(hub_->log()[1].kind, LogEntry::Kind::kWarning);
  EXPECT_EQ(hub_->log()[2].file, "b.cpp");
  EXPECT_EQ(hub_->log()[2].messageId, 4018);
  EXPECT_EQ(hub_->log()[3].text, "text");

  auto storage = fromUtility<IEngineStorage>(u.get());
  ASSERT_TRUE(storage);
  // Slot 3 is SetText(name, text, length) and slot 4 SetInt. Slot 1 reads a text into the caller's
  // buffer with the buffer size passed in through length. Slot 2 reads a number.
  EXPECT_EQ(callSlot(storage.get(), 3, "Name", "Kim", int32_t{3}), S_OK);
  EXPECT_EQ(callSlot(storage.get(), 4, "Count", int32_t{-5}), S_OK);
  char buffer[8];
  int32_t length = sizeof buffer;
  EXPECT_EQ(callSlot(storage.get(), 1, "Name", buffer, &length), S_OK);
  EXPECT_STREQ(buffer, "Kim");
  int32_t value = 0;
  EXPECT_EQ(callSlot(storage.get(), 2, "Count", &value), S_OK);
  EXPECT_EQ(value, -5);

  // IProfileValues is reached by QueryInterface on the storage object. Its methods take a section
  // and a key, not a bare name.
  auto profile = storage.as<IProfileValues>();
  ASSERT_TRUE(profile);
  EXPECT_EQ(callSlot(profile.get(), 7, "UserInfo", "Server", "cap.example", int32_t{11}), S_OK);
  EXPECT_EQ(callSlot(profile.get(), 8, "UserInfo", "Port", int32_t{443}), S_OK);
  char* text = nullptr;
  length = 0;
  // Slot 5 allocates the text, so the caller frees it with taskFree.
  EXPECT_EQ(callSlot(profile.get(), 5, "UserInfo", "Server", &text, &length), S_OK);
  EXPECT_STREQ(text, "cap.example");
  com::taskFree(text);
  EXPECT_EQ(callSlot(profile.get(), 6, "UserInfo", "Port", &value), S_OK);
  EXPECT_EQ(value, 443);
  IProfileValues* sub = nullptr;
  // Slot 10 hands out a sub-storage with one reference, which the caller must release.
  EXPECT_EQ(callSlot(profile.get(), 10, "NimboAppt", &sub), S_OK);
  ASSERT_NE(sub, nullptr);
  sub->Release();
}

TEST_F(EngineServices, ListRepeatAndQueryMethodsSitInTheirSlots) {
  connectors::table::FieldList rows;
  rows.fields = {connectors::table::Field{1, "1.Title", "Title", 1, 'A', 0, "", 0, 17230}, dateRow()};
  ComPtr<IFieldList> list = makeFieldList(rows);
  ComPtr<IFieldList> other = makeFieldList(connectors::table::FieldList{});
  int32_t n = 0;
  // Slot 1 copies the other list's rows into this one, so its size becomes 2.
  EXPECT_EQ(callSlot(other.get(), 1, list.get()), S_OK);  // SetFieldList
  EXPECT_EQ(callSlot(other.get(), 2, &n), S_OK);          // GetSize
  EXPECT_EQ(n, 2);
  EXPECT_EQ(callSlot(other.get(), 4, int32_t{3}), S_OK);  // SetSize
  other->GetSize(&n);
  EXPECT_EQ(n, 3);
  // Slot 5 maps each row to the row of the given list that has the same label. "3.Start Date" is
  // at index 1 there, so field 1 gets map index 1.
  EXPECT_EQ(callSlot(other.get(), 5, list.get()), S_OK);  // RemapByLabel
  IField* f = nullptr;
  EXPECT_EQ(callSlot(other.get(), 7, int32_t{1}, &f), S_OK);  // GetField
  ASSERT_NE(f, nullptr);
  f->GetMapIndex(&n);
  EXPECT_EQ(n, 1);
  // InitFieldData clears row 1's map index to -1. The field fetched before this call sees the
  // change, so GetField hands out the list's own object, not a copy.
  EXPECT_EQ(callSlot(other.get(), 6, int32_t{1}), S_OK);  // InitFieldData
  f->GetMapIndex(&n);
  EXPECT_EQ(n, -1);
  f->Release();
  EXPECT_EQ(callSlot(other.get(), 3), S_OK);  // Empty
  other->GetSize(&n);
  EXPECT_EQ(n, 0);

  // IRepeat: each setter (even method) with its getter (the odd method before it), a distinct value each, so a
  // getter answering from its neighbour's slot shows.
  ComPtr<IRepeat> r = makeRepeat();
  // The setters take the even slots 2..18, and each one gets the distinct value 1000 + slot. For
  // example, slot 6 gets 1006.
  for (int set = 2; set <= 18; set += 2) {
    SCOPED_TRACE(set);
    EXPECT_EQ(callSlot(r.get(), set, int32_t{1000 + set}), S_OK);
  }
  for (int set = 2; set <= 18; set += 2) {
    SCOPED_TRACE(set);
    int32_t v = 0;
    // Each getter sits in the odd slot just before its setter. Slot set-1 must return exactly 1000
    // + set; a getter reading a neighbour's value would be off by 2.
    EXPECT_EQ(callSlot(r.get(), set - 1, &v), S_OK);
    EXPECT_EQ(v, 1000 + set);
  }
  // The day pattern holds 7 values, the month pattern 12 and the week pattern 6. One 12-value
  // buffer receives all three, and each comparison covers only its own pattern's length.
  const int16_t days[7] = {1, 0, 0, 0, 0, 0, 1};
  const int16_t months[12] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const int16_t weeks[6] = {0, 0, 1, 0, 0, 1};
  int16_t back[12] = {};
  EXPECT_EQ(callSlot(r.get(), 19, days), S_OK);
  EXPECT_EQ(callSlot(r.get(), 21, months), S_OK);
  EXPECT_EQ(callSlot(r.get(), 23, weeks), S_OK);
  EXPECT_EQ(callSlot(r.get(), 20, back), S_OK);
  EXPECT_EQ(std::memcmp(back, days, sizeof days), 0);
  EXPECT_EQ(callSlot(r.get(), 22, back), S_OK);
  EXPECT_EQ(std::memcmp(back, months, sizeof months), 0);
  EXPECT_EQ(callSlot(r.get(), 24, back), S_OK);
  EXPECT_EQ(std::memcmp(back, weeks, sizeof weeks), 0);
  const int32_t dates[] = {40000};
  int32_t count = 0;
  int32_t* got = nullptr;
  // Slot 25 takes a count and an array. Slot 26 hands back the count and a pointer to the stored
  // dates.
  EXPECT_EQ(callSlot(r.get(), 25, int32_t{1}, dates), S_OK);
  EXPECT_EQ(callSlot(r.get(), 26, &count, &got), S_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(got[0], 40000);
  char* text = nullptr;
  // Slots 27 and 29 set two labels, and slots 28 and 30 read them back in the same pairing.
  EXPECT_EQ(callSlot(r.get(), 27, "3.Start Date"), S_OK);
  EXPECT_EQ(callSlot(r.get(), 29, "5.End Date"), S_OK);
  EXPECT_EQ(callSlot(r.get(), 28, &text), S_OK);
  EXPECT_STREQ(text, "3.Start Date");
  EXPECT_EQ(callSlot(r.get(), 30, &text), S_OK);
  EXPECT_STREQ(text, "5.End Date");

  // Query and folder objects.
  hub_->queryReason = 3;
  // IOptionsInfo's slot 1 reports this window value as a 32-bit number.
  hub_->ownerWindow = 0x1234;
  // Set so the folder services' slot 5 below can be checked against it: it reads 4.
  hub_->section().sectionType = 4;
  IUnknown* out = nullptr;
  ComPtr<IServices> fields = makeServices(hub_, ServiceObject::kQueryFieldsServices);
  ASSERT_EQ(callSlot(fields.get(), 1, &IQueryFieldsInfo::kIid, &out), S_OK);
  auto reason = ComPtr<IQueryFieldsInfo>::adopt(reinterpret_cast<IQueryFieldsInfo*>(out));
  EXPECT_EQ(callSlot(reason.get(), 1, &n), S_OK);
  EXPECT_EQ(n, 3);
  ComPtr<IServices> options = makeServices(hub_, ServiceObject::kOptionsServices);
  ASSERT_EQ(options->GetInterface(&IOptionsInfo::kIid, &out), S_OK);
  auto owner = ComPtr<IOptionsInfo>::adopt(reinterpret_cast<IOptionsInfo*>(out));
  uint32_t window = 0;
  EXPECT_EQ(callSlot(owner.get(), 1, &window), S_OK);
  EXPECT_EQ(window, 0x1234u);
  auto u = utility();
  // On IUtility, slot 1 is GetInterface as well.
  EXPECT_EQ(callSlot(u.get(), 1, &IFolderServices::kIid, &out), S_OK);
  auto folders = ComPtr<IFolderServices>::adopt(reinterpret_cast<IFolderServices*>(out));
  // Preset non-null: with existingFolders false, slot 3 must write null, not leave the pointer
  // untouched.
  IUnknown* existing = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(callSlot(folders.get(), 3, &existing), S_OK);
  EXPECT_EQ(existing, nullptr);
  EXPECT_EQ(callSlot(folders.get(), 5, &n), S_OK);
  EXPECT_EQ(n, 4);
  ASSERT_EQ(u->GetInterface(&IItemLookup::kIid, &out), S_OK);
  auto lookup = ComPtr<IItemLookup>::adopt(reinterpret_cast<IItemLookup*>(out));
  IFolderItem* item = nullptr;
  EXPECT_EQ(callSlot(lookup.get(), 1, int32_t{12}, &item), S_OK);
  ASSERT_NE(item, nullptr);
  // Item slot 4 takes a text and an id, and stores the text in hub_->itemTexts under that id.
  EXPECT_EQ(callSlot(item, 4, "12", int32_t{12}), S_OK);
  item->Release();
  EXPECT_EQ(hub_->itemTexts[12], "12");
}

// The folder list records what a connector sets on the folders it adds; the existing-folders switch and a
// locked item are what a connector's folder update reacts to.
TEST_F(EngineServices, FolderListExistingFoldersAndLockedItems) {
  auto list = makeFolderList(hub_);
  IEngineFolder* folder = nullptr;
  int32_t index = -1;
  // Slot 5 of the folder list appends an EngineFolder to hub_->folders. It hands out that folder's
  // object with a reference, and its index, 0 for the first.
  ASSERT_EQ(callSlot(list.get(), 5, &folder, &index), S_OK);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(index, 0);
  // Slot 8 sets the folder's number, slot 10 its name with a size, slot 11 its type and slot 12
  // its flags. Each write goes into the hub's EngineFolder.
  EXPECT_EQ(callSlot(folder, 8, int32_t{41}), S_OK);
  // The name is read up to its size, not beyond, and stops at a NUL inside it.
  EXPECT_EQ(callSlot(folder, 10, int32_t{5}, "InboxOverrun"), S_OK);
  // The folder was released before these checks, yet its writes remain in the hub: the list keeps
  // the values, not the object.
  EXPECT_EQ(callSlot(folder, 11, int32_t{7}), S_OK);
  EXPECT_EQ(callSlot(folder, 12, int32_t{2}), S_OK);
  folder->Release();
  IEngineFolder* second = nullptr;
  ASSERT_EQ(callSlot(list.get(), 5, &second, &index), S_OK);
  EXPECT_EQ(index, 1);
  // The size 20 is larger than the text, but reading stops at the embedded NUL, so the name is
  // "Sent".
  EXPECT_EQ(callSlot(second, 10, int32_t{20}, "Sent\0hidden"), S_OK);
  // A negative size is refused with E_INVALIDARG and leaves the name as it was.
  EXPECT_EQ(callSlot(second, 10, int32_t{-1}, "x"), E_INVALIDARG);
  second->Release();
  ASSERT_EQ(hub_->folders.size(), 2u);
  EXPECT_EQ(hub_->folders[0].number, 41);
  EXPECT_EQ(hub_->folders[0].name, "Inbox");
  EXPECT_EQ(hub_->folders[0].type, 7);
  EXPECT_EQ(hub_->folders[0].flags, 2);
  // The second folder never had its number set, so it keeps -1.
  EXPECT_EQ(hub_->folders[1].number, -1);
  EXPECT_EQ(hub_->folders[1].name, "Sent");

  auto u = utility();
  IUnknown* out = nullptr;
  ASSERT_EQ(u->GetInterface(&IFolderServices::kIid, &out), S_OK);
  auto services = ComPtr<IFolderServices>::adopt(reinterpret_cast<IFolderServices*>(out));
  hub_->existingFolders = true;
  IUnknown* existing = nullptr;
  ASSERT_EQ(callSlot(services.get(), 3, &existing), S_OK);
  ASSERT_NE(existing, nullptr);
  existing->Release();

  ASSERT_EQ(u->GetInterface(&IItemLookup::kIid, &out), S_OK);
  auto lookup = ComPtr<IItemLookup>::adopt(reinterpret_cast<IItemLookup*>(out));
  // Item 8 is locked: setting its text fails with E_ACCESSDENIED, and nothing is stored under 8.
  hub_->lockedItems = {8};
  IFolderItem* item = nullptr;
  ASSERT_EQ(callSlot(lookup.get(), 1, int32_t{8}, &item), S_OK);
  EXPECT_EQ(callSlot(item, 4, "8", int32_t{8}), E_ACCESSDENIED);
  // The id passed to the setter, not the one the item was looked up with, decides both the lock
  // check and the key. Id 9 is not locked, so its text is stored.
  EXPECT_EQ(callSlot(item, 4, "9", int32_t{9}), S_OK);
  item->Release();
  EXPECT_EQ(hub_->itemTexts.count(8), 0u);
  EXPECT_EQ(hub_->itemTexts[9], "9");
}

// ---- The LogErrorCode mapping --------------------------------------------------------------------------------

TEST(EngineLogResult, MappingTable) {
  struct Row {
    const char* name;
    int32_t id;
    HRESULT hr;
    uint32_t expected;
  };
  // The rows follow logResult's rules in order. 4006 (0xFA6) as the id, as the bare hr, or inside
  // the failure hr 0x80040FA6 gives 0x00040FA6, ahead of the rule that keeps failures. Bare hr
  // 4031 (0xFBF) gives 0x80040FBF. The success code 0x00050000 is not in 1..0xFFFF, so the id 4018
  // (0xFB2) gives 0x80040FB2. The id 0x10000 gives 0x80040000: its bits above the low word do not
  // reach the result, and it still fails.
  const Row rows[] = {
      {"trace", 0, 0, 0},
      {"end of records by id", 4006, 0, 0x00040FA6},
      {"end of records by bare hr", 4018, 4006, 0x00040FA6},
      {"end of records by failure hr", 4018, static_cast<HRESULT>(0x80040FA6u), 0x00040FA6},
      {"failure hr kept", 4107, E_NOINTERFACE, 0x80004002},
      {"connector-own failure kept", 4018, static_cast<HRESULT>(0x83E80007u), 0x83E80007},
      {"bare hr", 4019, 4031, 0x80040FBF},
      {"bare hr 1", 4019, 1, 0x80040001},
      {"id when hr is 0", 4031, 0, 0x80040FBF},
      {"id when hr is a success code", 4018, 0x00050000, 0x80040FB2},
      {"text report", 4238, 4238, 0x8004108E},
      {"hr 0 with id 0x10000 never succeeds", 0x10000, 0, 0x80040000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HRESULT got = logResult(r.id, r.hr);
    EXPECT_EQ(static_cast<uint32_t>(got), r.expected);
    // Every row except the trace pair (0, 0) must come back as something other than S_OK.
    if (r.id != 0 || r.hr != 0) {
      EXPECT_NE(got, S_OK) << "a report never turns into success";
    }
  }
}

// ---- Storage ------------------------------------------------------------------------------------------------

TEST_F(EngineServices, ProfileValuesRoundTripAndScopes) {
  auto storage = fromUtility<IEngineStorage>(utility().get());
  auto profile = storage.as<IProfileValues>();
  ASSERT_TRUE(profile);

  // The text holds an embedded NUL and a byte above 0x7F, and it is stored with an explicit length
  // of 4. It must come back with length 4 and the same bytes.
  const char binary[] = {'a', '\0', 'b', '\x80'};
  ASSERT_EQ(profile->SetText("NimboAppt", "ID_PAIRS", binary, 4), S_OK);
  ASSERT_EQ(profile->SetInt("NimboAppt", "LAST_SACN", 2147483647), S_OK);
  char* text = nullptr;
  int32_t length = 0;
  ASSERT_EQ(profile->GetText("NimboAppt", "ID_PAIRS", &text, &length), S_OK);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::memcmp(text, binary, 4), 0) << "texts are kept byte for byte";
  com::taskFree(text);
  int32_t value = 0;
  ASSERT_EQ(profile->GetInt("NimboAppt", "LAST_SACN", &value), S_OK);
  EXPECT_EQ(value, 2147483647);
  // A stored number read as text comes back as its decimal form, "2147483647".
  ASSERT_EQ(profile->GetText("NimboAppt", "LAST_SACN", &text, &length), S_OK) << "a number reads as its text";
  EXPECT_STREQ(text, "2147483647");
  com::taskFree(text);

  // A missing value is a failure, with a null text; a text that is no number does not read as 0.
  text = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(profile->GetText("NimboAppt", "MISSING", &text, &length), HRESULT_FROM_WIN32(2));
  EXPECT_EQ(text, nullptr);
  // A text that is not a number fails GetInt with its own Win32-derived code, distinct from the
  // one for a missing key, and does not read as 0.
  EXPECT_EQ(profile->GetInt("NimboAppt", "ID_PAIRS", &value), HRESULT_FROM_WIN32(13));
  EXPECT_EQ(profile->SetText("S", "K", "x", -1), E_INVALIDARG);

  // IEngineStorage reads section "" and reports the size needed for a short buffer.
  ASSERT_EQ(storage->SetText("PilotUserName", "Kim Lee", 7), S_OK);
  char small[4];
  length = sizeof small;
  // A 4-byte buffer is too small for 7 characters and a NUL. The call fails with kHrBufferTooSmall
  // and sets length to the 8 bytes needed.
  EXPECT_EQ(storage->GetText("PilotUserName", small, &length), connectors::kHrBufferTooSmall);
  EXPECT_EQ(length, 8);
  char room[8];
  length = sizeof room;
  // With 8 bytes of room the read succeeds, and length reports the 7 characters without the NUL.
  EXPECT_EQ(storage->GetText("PilotUserName", room, &length), S_OK);
  EXPECT_EQ(length, 7);
  EXPECT_STREQ(room, "Kim Lee");
  ASSERT_EQ(profile->GetText("", "PilotUserName", &text, &length), S_OK);
  EXPECT_STREQ(text, "Kim Lee");
  com::taskFree(text);

  // A sub-storage and another pair's scope see none of these values.
  ComPtr<IProfileValues> sub;
  // A sub-storage has its own scope, the parent scope plus "/Calendar". It sees none of the
  // parent's values, and its write lands in that scope.
  ASSERT_EQ(profile->GetSubStorage("Calendar", sub.put()), S_OK);
  EXPECT_EQ(sub->GetInt("NimboAppt", "LAST_SACN", &value), HRESULT_FROM_WIN32(2));
  ASSERT_EQ(sub->SetInt("NimboAppt", "LAST_SACN", 7), S_OK);
  // A hub for pair 2 uses a different scope, so it does not see pair 1's value.
  auto other = std::make_shared<ServiceHub>(&store_->storage(), storageScope(2, 'A', "kim"));
  auto otherProfile = fromUtility<IEngineStorage>(makeUtility(other).get()).as<IProfileValues>();
  EXPECT_EQ(otherProfile->GetInt("NimboAppt", "LAST_SACN", &value), HRESULT_FROM_WIN32(2));

  // Everything outside a run is committed at once: a second connection to engine.db sees it.
  auto again = Store::open(platform::Home::current());
  ASSERT_TRUE(again.ok());
  // Outside a run each set is committed at once. A second connection therefore sees four rows:
  // three in the fixture's scope (ID_PAIRS, LAST_SACN, PilotUserName) and the sub-storage's
  // LAST_SACN, which comes last.
  auto rows = again->storage().committed();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].scope, "1/A/kim");
  EXPECT_EQ((*rows)[3].scope, "1/A/kim/Calendar");
}

TEST_F(EngineServices, RunOverlayCommitsWithTheRunOrNotAtAll) {
  Storage& s = store_->storage();
  ASSERT_TRUE(s.set("1/A/kim", "NimboAppt", "LAST_SACN", StoredValue::ofNumber(10)).ok());
  auto other = Store::open(platform::Home::current());
  ASSERT_TRUE(other.ok());
  // Reads through the second connection and returns -1 when the read fails or the value is
  // missing, so only committed values count.
  auto committed = [&]() -> int64_t {
    auto v = other->storage().get("1/A/kim", "NimboAppt", "LAST_SACN");
    return v.ok() && *v ? (*v)->number : -1;
  };

  // During a run, sets go to an overlay. This storage reads its own writes from the overlay, but
  // another connection still sees the committed 10 until the run commits.
  s.beginRun();
  ASSERT_TRUE(s.set("1/A/kim", "NimboAppt", "LAST_SACN", StoredValue::ofNumber(11)).ok());
  EXPECT_EQ((*s.get("1/A/kim", "NimboAppt", "LAST_SACN"))->number, 11) << "the run reads its own writes";
  EXPECT_EQ(committed(), 10) << "nobody else sees them before the commit";
  // Rolling back drops the overlay, so the read falls back to the committed 10.
  s.rollbackRun();
  EXPECT_EQ((*s.get("1/A/kim", "NimboAppt", "LAST_SACN"))->number, 10);

  s.beginRun();
  ASSERT_TRUE(s.set("1/A/kim", "NimboAppt", "LAST_SACN", StoredValue::ofNumber(12)).ok());
  // flushRun needs an open transaction and otherwise fails with kBadParameter.
  EXPECT_EQ(s.flushRun().code(), platform::errc::kBadParameter) << "never committed outside a transaction";
  {
    // The transaction is opened on the store's database, so flushRun writes into it. Dropping the
    // transaction without a commit discards the flushed value.
    auto t = platform::Transaction::begin(store_->db());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(s.flushRun().ok());
    // The transaction is dropped without a commit, as a crash would: the value goes with it.
  }
  EXPECT_EQ(committed(), 10);

  s.beginRun();
  ASSERT_TRUE(s.set("1/A/kim", "NimboAppt", "LAST_SACN", StoredValue::ofNumber(13)).ok());
  // commitRun makes the run's value visible to the other connection at once.
  ASSERT_TRUE(s.commitRun().ok());
  EXPECT_EQ(committed(), 13);
}

// What a side records as applied by another system is written at once during a run, after the run's hook has
// committed what it gathered (the journal batch, here a row in an open transaction): another connection sees
// both at once. The hook goes with the run.
TEST_F(EngineServices, AppliedEntryOfARunCommitsAtOnceAfterWhatTheRunGathered) {
  Storage& s = store_->storage();
  auto other = Store::open(platform::Home::current());
  ASSERT_TRUE(other.ok());
  // True only when the second connection can read the key in the fixture's scope.
  auto seen = [&](const char* section, const char* key) {
    auto v = other->storage().get("1/A/kim", section, key);
    return v.ok() && v->has_value();
  };
  // A section named with the applied suffix is handled apart from the overlay.
  const std::string applied = "Pairs" + std::string(connectors::kStorageAppliedSuffix);
  std::optional<platform::Transaction> batch;
  int hooked = 0;
  s.beginRun();
  // The hook is set after beginRun and belongs to that run. It counts its calls; it commits the
  // pending batch if there is one and clears it, so a later call only counts.
  s.setBeforeApplied([&]() -> platform::Result<void> {
    ++hooked;
    if (!batch) return platform::success();
    auto t = std::move(*batch);
    batch.reset();
    return t.commit();
  });
  auto t = platform::Transaction::begin(store_->db());
  ASSERT_TRUE(t.ok());
  batch.emplace(std::move(*t));
  // The row is inserted through the open batch transaction, so the other connection cannot see it
  // until the hook commits.
  ASSERT_TRUE(store_->db()
                  .exec("INSERT INTO storage(scope, section, key, kind, number, text) "
                        "VALUES('1/A/kim', 'Gathered', 'row', 1, 1, NULL)")
                  .ok());  // inside the batch
  // A plain set during a run stays in the overlay and does not call the hook.
  ASSERT_TRUE(s.set("1/A/kim", "Overlay", "value", StoredValue::ofNumber(2)).ok());
  EXPECT_EQ(hooked, 0) << "an overlay value waits for the run's commit";
  EXPECT_FALSE(seen("Gathered", "row"));
  // A set in the applied section calls the hook first, which commits the gathered row. The entry
  // itself is then written at once, while the overlay value still waits.
  ASSERT_TRUE(s.set("1/A/kim", applied, "local-1", StoredValue::ofText("server-1")).ok());
  EXPECT_EQ(hooked, 1);
  EXPECT_TRUE(seen("Gathered", "row"));
  EXPECT_TRUE(seen(applied.c_str(), "local-1"));
  EXPECT_FALSE(seen("Overlay", "value"));
  // Rolling back the run drops its hook. In the next run, another applied set leaves the count at
  // 1.
  s.rollbackRun();
  s.beginRun();
  ASSERT_TRUE(s.set("1/A/kim", applied, "local-2", StoredValue::ofText("server-2")).ok());
  EXPECT_EQ(hooked, 1) << "the hook went with its run";
  s.rollbackRun();
}

// ---- Services family and refusals ----------------------------------------------------------------------------

TEST_F(EngineServices, EachServicesKindAnswersItsObjects) {
  struct Row {
    const char* name;
    ServiceObject kind;
    IID iid;
    HRESULT expected;
  };
  // Each row asks one services kind for one IID. Kinds answer only their own objects, plus
  // IUtility where a row shows it.
  const Row rows[] = {
      {"connector: context", ServiceObject::kConnectorServices, IConnectorContext::kIid, S_OK},
      {"connector: sections", ServiceObject::kConnectorServices, ISectionServices::kIid, S_OK},
      {"connector: utility", ServiceObject::kConnectorServices, IUtility::kIid, S_OK},
      {"connector: no session info", ServiceObject::kConnectorServices, ISessionInfo::kIid, E_NOINTERFACE},
      {"session: info", ServiceObject::kSessionServices, ISessionInfo::kIid, S_OK},
      {"session: no context", ServiceObject::kSessionServices, IConnectorContext::kIid, E_NOINTERFACE},
      {"fields: info", ServiceObject::kQueryFieldsServices, IQueryFieldsInfo::kIid, S_OK},
      {"folders: query object", ServiceObject::kQueryFoldersServices, connectors::kIidFolderQueryObject, S_OK},
      {"folders: folder services", ServiceObject::kQueryFoldersServices, IFolderServices::kIid, S_OK},
      {"folders: item lookup", ServiceObject::kQueryFoldersServices, IItemLookup::kIid, S_OK},
      {"options: info", ServiceObject::kOptionsServices, IOptionsInfo::kIid, S_OK},
      {"table: table services", ServiceObject::kTableServices, ITableServices::kIid, S_OK},
      {"table: utility", ServiceObject::kTableServices, IUtility::kIid, S_OK},
      {"table: no options", ServiceObject::kTableServices, IOptionsInfo::kIid, E_NOINTERFACE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ComPtr<IServices> services = makeServices(hub_, r.kind);
    // Preset non-null so that a refusal is seen to write null into the out-pointer.
    IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(services->GetInterface(&r.iid, &out), r.expected);
    if (r.expected == S_OK) {
      ASSERT_NE(out, nullptr);
      out->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  // Every IID listed here must succeed through the utility's GetInterface, each one handing out an
  // object the caller owns.
  const IID utilityAnswers[] = {IErrorLog::kIid, ILegacyErrorLog::kIid, IEngineStorage::kIid, IItemLookup::kIid,
                                IFolderServices::kIid, connectors::kIidHandheldEngineService,
                                connectors::kIidOrganizerUtility};
  auto u = utility();
  for (const IID& iid : utilityAnswers) {
    SCOPED_TRACE(com::toString(iid));
    HRESULT hr = E_FAIL;
    auto obj = fromUtility<IUnknown>(u.get(), iid, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(obj);
  }
  // The placeholders answer IUnknown only.
  auto handheld = fromUtility<IUnknown>(u.get(), connectors::kIidHandheldEngineService);
  ComPtr<IUtility> notUtility;
  EXPECT_EQ(handheld->QueryInterface(IUtility::kIid, notUtility.putVoid()), E_NOINTERFACE);
}

TEST_F(EngineServices, RefusalSwitchesDenyOneIidEverywhere) {
  // Each refusal names one object and one IID. The hub checks the list on every QueryInterface and
  // GetInterface call.
  hub_->refuse(ServiceObject::kTableServices, ITableServices::kIid);
  hub_->refuse(ServiceObject::kUtility, ILegacyErrorLog::kIid);
  hub_->refuse(ServiceObject::kStorage, IProfileValues::kIid);

  ComPtr<IServices> table = makeServices(hub_, ServiceObject::kTableServices);
  IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(table->GetInterface(&ITableServices::kIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The table services object still hands out IUtility; only the refused IID is denied.
  EXPECT_EQ(table->GetInterface(&IUtility::kIid, &out), S_OK) << "only the refused IID is denied";
  auto u = ComPtr<IUtility>::adopt(reinterpret_cast<IUtility*>(out));

  HRESULT hr = S_OK;
  EXPECT_FALSE(fromUtility<ILegacyErrorLog>(u.get(), ILegacyErrorLog::kIid, &hr));
  EXPECT_EQ(hr, E_NOINTERFACE);
  auto log = fromUtility<IErrorLog>(u.get(), IErrorLog::kIid, &hr);
  ASSERT_TRUE(log);
  ComPtr<ILegacyErrorLog> viaQuery;
  // The refusal is set on the utility, so GetInterface denies the legacy log. The error-log
  // object's own QueryInterface checks the kErrorLog switch, which is not set, so it still
  // answers.
  EXPECT_EQ(log->QueryInterface(ILegacyErrorLog::kIid, viaQuery.putVoid()), S_OK)
      << "the utility refuses it; the log object itself is switched separately";

  auto storage = fromUtility<IEngineStorage>(u.get());
  ASSERT_TRUE(storage);
  ComPtr<IProfileValues> profile;
  // The storage object's QueryInterface consults the kStorage switch, so IProfileValues is denied
  // and the out-pointer stays null.
  EXPECT_EQ(storage->QueryInterface(IProfileValues::kIid, profile.putVoid()), E_NOINTERFACE);
  EXPECT_FALSE(profile);

  hub_->clearRefusals();
  // Clearing the refusals affects objects made before the clear, because the switch is read at
  // each call, not when the object is made.
  EXPECT_EQ(storage->QueryInterface(IProfileValues::kIid, profile.putVoid()), S_OK);
}

TEST_F(EngineServices, FieldListAndRepeat) {
  connectors::table::FieldList list;
  list.fields = {connectors::table::Field{1, "1.Title", "Title", 1, 'A', 0, "", 0, 17230}, dateRow()};
  ComPtr<IFieldList> a = makeFieldList(list);
  int32_t n = 0;
  ASSERT_EQ(a->GetSize(&n), S_OK);
  EXPECT_EQ(n, 2);
  ComPtr<IField> f;
  // Positions count from 0, so position 1 is dateRow and position 2, one past the end, fails with
  // E_INVALIDARG.
  ASSERT_EQ(a->GetField(1, f.put()), S_OK);
  char* label = nullptr;
  f->GetLabel(&label);
  EXPECT_STREQ(label, "3.Start Date");
  EXPECT_EQ(a->GetField(2, f.put()), E_INVALIDARG);

  connectors::table::FieldList reversed;
  reversed.fields = {dateRow(), connectors::table::Field{2, "1.Title", "Title", 1, 'A', 0, "", 0, 17230}};
  ComPtr<IFieldList> b = makeFieldList(reversed);
  // "1.Title" sits at index 1 in the reversed list, so a's field 0 gets map index 1. The match is
  // by label, not by position or index column.
  ASSERT_EQ(a->RemapByLabel(b.get()), S_OK);
  ASSERT_EQ(a->GetField(0, f.put()), S_OK);
  f->GetMapIndex(&n);
  EXPECT_EQ(n, 1);
  ComPtr<IFieldList> c = makeFieldList(connectors::table::FieldList{});
  // SetFieldList copies a's two rows into the empty list. Empty then brings the size back to 0.
  ASSERT_EQ(c->SetFieldList(a.get()), S_OK);
  c->GetSize(&n);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(c->Empty(), S_OK);
  c->GetSize(&n);
  EXPECT_EQ(n, 0);

  ComPtr<IRepeat> r = makeRepeat();
  int32_t end = 0;
  r->GetEndDate(&end);
  // A fresh repetition starts with no end date, -1.
  EXPECT_EQ(end, -1) << "a fresh repeat has no end";
  const int16_t days[7] = {0, 1, 0, 1, 0, 0, 0};
  ASSERT_EQ(r->SetDayPattern(days), S_OK);
  int16_t back[7] = {};
  ASSERT_EQ(r->GetDayPattern(back), S_OK);
  EXPECT_EQ(std::memcmp(days, back, sizeof days), 0);
  const int32_t exclusions[] = {36000, 36007};
  ASSERT_EQ(r->SetExclusionDates(2, exclusions), S_OK);
  int32_t count = 0;
  int32_t* dates = nullptr;
  ASSERT_EQ(r->GetExclusionDates(&count, &dates), S_OK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(dates[1], 36007);
  // A negative exclusion count is refused with E_INVALIDARG.
  EXPECT_EQ(r->SetExclusionDates(-1, exclusions), E_INVALIDARG);
}

}  // namespace
}  // namespace cvengine
