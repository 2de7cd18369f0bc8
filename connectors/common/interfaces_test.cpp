// File: connectors/common/interfaces_test.cpp
// The interfaces as compiled: every method sits in the vtable slot its number gives and dispatches to the
// method of that name; the slots and identifiers that connectors and the engine rely on match the contract
// as written independently below; NotImplemented answers E_NOTIMPL and com::Object answers base identifiers.
#include "connectors/common/interfaces.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/common/codes.h"
#include "platform/com/com.h"

namespace connectors {
namespace {

using platform::com::ComPtr;

// The vtable slot of a pointer to a virtual member function (Itanium C++ ABI: 1 + the byte offset in the
// vtable), or -1 when it is not virtual.
template <typename Pmf>
int slotOf(Pmf pmf) {
  // Itanium layout of a pointer to member function: ptr holds the function's address, or, for a
  // virtual function, 1 plus its byte offset in the vtable; adj is the this-adjustment, which the
  // slot does not need.
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // A member-function pointer with another representation fails to compile here rather than being
  // misread by the memcpy below.
  static_assert(sizeof(Pmf) == sizeof(Rep));
  std::memcpy(&rep, &pmf, sizeof rep);
  // Function addresses are even, so an odd ptr marks a virtual slot; e.g. on a 64-bit build an
  // offset of 24 gives ptr 25, and (25 - 1) / 8 = slot 3, the first after QueryInterface, AddRef
  // and Release.
  if ((rep.ptr & 1) == 0) return -1;
  return static_cast<int>((rep.ptr - 1) / sizeof(void*));
}

// Calls a method through the interface with value-initialised arguments (null pointers, zeros).
template <typename I, typename... A>
HRESULT callWithDefaults(I* object, HRESULT (I::*method)(A...)) {
  // The decayed parameter types are held by value and value-initialised, so pointer parameters are
  // null and numbers zero; reference parameters bind to these owned values.
  std::tuple<std::remove_cvref_t<A>...> args{};
  // std::apply passes the tuple elements as lvalues, so the call goes through the vtable exactly
  // as a caller holding the interface would make it.
  return std::apply([&](auto&... a) { return (object->*method)(a...); }, args);
}

// One method as the interface table lists it: its number comes from the table, its slot from the
// compiled member pointer, and call reaches it by way of the vtable.
struct Row {
  std::string iface;
  int number;
  std::string method;
  int slot;
  std::function<HRESULT(IUnknown*)> call;  // the object as its IUnknown face
};

// Defined only through the specialisations below; a base's rows come first, so the numbering of a
// derived interface continues after its base's methods.
template <typename I>
std::vector<Row> rowsOf();
// IUnknown adds no rows; its three methods occupy slots 0 to 2, which is why the slot check adds 2
// to a 1-based number.
template <>
std::vector<Row> rowsOf<IUnknown>() {
  return {};
}

// params and args are unused here; the lambda casts the IUnknown back down to the interface it was
// made from.
#define ROW(iface, number, name, params, args)                                                          \
  rows.push_back(Row{#iface, number, #name, slotOf(&iface::name), [](IUnknown* object) {          \
                       return callWithDefaults(static_cast<iface*>(object), &iface::name);        \
                     }});
// Each specialisation calls rowsOf<base>, so a base must be specialised before any interface
// derived from it, and the table has to list bases first.
#define ROWS(name, base, iid, methods)              \
  template <>                                       \
  std::vector<Row> rowsOf<name>() {                 \
    std::vector<Row> rows = rowsOf<base>();         \
    methods(ROW) return rows;                       \
  }
// Expands ROWS once per interface entry; each entry's methods macro applies ROW to every one of
// its methods in order.
NIMBO_INTERFACE_TABLE(ROWS)
#undef ROWS
#undef ROW

struct RecordingHook {
  // The number, name and running count of the stub method that ran last.
  int number = 0;
  std::string method;
  int calls = 0;
  // Called by the StubChain methods with their own number and name; the result 0x1000 + n (e.g.
  // 0x1003 for method 3) lets a dispatch to the wrong method show in the returned HRESULT.
  HRESULT operator()(int n, const char* name) {
    number = n;
    method = name;
    ++calls;
    return static_cast<HRESULT>(0x00001000 + n);  // tells the method that ran by its result as well
  }
};

// I with every method recording itself.
template <typename I>
struct Recorder final : StubChain<I, I, RecordingHook> {
  // QueryInterface refuses everything, so the rows are the only calls that reach the hook.
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  // The recorder lives on the stack of checkInterface, so the reference count is constant and
  // Release never frees it.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // hook_ is a member of the dependent base StubChain, hence the this-> qualification.
  const RecordingHook& hook() const { return this->hook_; }
};

template <typename I>
void checkInterface(const char* name, std::map<std::string, std::vector<Row>>& all) {
  SCOPED_TRACE(name);
  std::vector<Row> rows = rowsOf<I>();
  Recorder<I> recorder;
  // Going through I* yields the IUnknown sub-object of that interface, the same one the row's
  // static_cast turns back into I*.
  IUnknown* object = static_cast<IUnknown*>(static_cast<I*>(&recorder));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.iface + "::" + row.method);
    // Rows include the base's, so position i in the combined list must equal the table number;
    // derived interfaces continue their base's numbering.
    EXPECT_EQ(row.number, static_cast<int>(i) + 1) << "methods are numbered 1..n without gaps";
    // E.g. method 1 of a direct IUnknown child is expected in slot 3.
    EXPECT_EQ(row.slot, row.number + 2) << "slot = method number + IUnknown's three";
    // Comparing the count before and after proves that exactly one stub ran for this call.
    int before = recorder.hook().calls;
    HRESULT hr = row.call(object);
    EXPECT_EQ(recorder.hook().calls, before + 1);
    EXPECT_EQ(recorder.hook().method, row.method);
    EXPECT_EQ(recorder.hook().number, row.number);
    EXPECT_EQ(hr, 0x00001000 + row.number);
  }
  // Kept by interface name so the other test can look up the compiled slot and row count.
  all[name] = std::move(rows);
}

// Runs the dispatch check for every interface in the table and returns its rows, keyed by
// interface name.
std::map<std::string, std::vector<Row>> checkAll() {
  std::map<std::string, std::vector<Row>> all;
#define CHECK_ONE(name, base, iid, methods) checkInterface<name>(#name, all);
  NIMBO_INTERFACE_TABLE(CHECK_ONE)
#undef CHECK_ONE
  return all;
}

TEST(InterfacesTest, EveryMethodSitsInItsSlotAndDispatchesToItself) { checkAll(); }

// The contract as written: method counts, and the slots (counting IUnknown's three) that callers reach by
// number, transcribed independently of the interface table.
TEST(InterfacesTest, SlotsThatCallersReachByNumber) {
  // The dispatch checks run again here and their rows supply the compiled slots being compared.
  auto all = checkAll();
  struct Expect {
    const char* iface;
    const char* method;
    int slot;
  };
  // Slots count from 0, including IUnknown's three, so each expected slot is the method's table
  // number plus 2.
  const Expect expected[] = {
      {"IConnectorManager", "GetConnector", 3},
      {"IConnectorManager", "EndSession", 8},
      {"IConnectorManager2", "GetQueryFolders2", 9},
      {"IConnectorManager2", "GetTableProvider", 10},
      {"IConnector", "Initialize", 3},
      {"IConnector", "BeginReadRecord", 9},
      {"IConnector", "EndWriteRecord", 12},
      {"IConnector", "ReadField", 14},
      {"IConnector", "CanPutRepeat", 17},
      {"IConnector", "CleanseField", 23},
      {"IConnector", "CleanseExclusions", 25},
      {"IConnector", "EndSortedUnload", 30},
      {"IConnector2", "SelectFolder", 31},
      {"IConnector2", "Reserved34", 36},
      {"IQueryFields", "UpdateFields", 4},
      {"IQueryFolders", "GetFolders", 4},
      {"IQueryFolders2", "UpdateFolders", 4},
      {"IConnectorOptions", "DoOptions", 4},
      {"IConnectorOptions2", "ApplyHandheldOptions", 6},
      {"IConnectorOptions2", "CheckHotSyncSetup", 8},
      {"IErrorText", "GetErrorText", 3},
      {"ITableProvider", "GetTableSize", 5},
      {"ITableProvider", "Term", 6},
      {"IServices", "GetInterface", 3},
      {"IConnectorServices", "GetInterface", 3},
      {"IUtility", "GetInterface", 3},
      {"IConnectorContext", "GetSectionType", 3},
      {"IConnectorContext", "GetSectionSubType", 4},
      {"IConnectorContext", "GetDataFile", 5},
      {"IConnectorContext", "SetShortValues", 6},
      {"IConnectorContext", "GetOpenFlag", 7},
      {"IConnectorContext", "WantsField", 12},
      {"IConnectorContext", "GetFieldText", 14},
      {"IConnectorContext", "GetFieldCount", 17},
      {"IConnectorContext", "GetFieldByIndex", 18},
      {"ISectionServices", "GetSystemText", 7},
      {"ISectionServices", "GetSectionInfo", 9},
      {"ISectionInfo", "GetSectionType", 4},
      {"ISectionInfo", "GetSectionSubType", 5},
      {"ISectionInfo", "GetSectionName", 8},
      {"ISessionInfo", "GetSessionMode", 3},
      {"ISessionInfo", "GetUnattended", 7},
      {"IEngineStorage", "GetText", 3},
      {"IEngineStorage", "SetText", 5},
      {"IProfileValues", "GetText", 7},
      {"IProfileValues", "SetInt", 10},
      {"IProfileValues", "GetSubStorage", 12},
      {"IFolderServices", "GetExistingFolders", 5},
      {"IFolderServices", "GetSectionType", 7},
      {"IEngineFolderList", "AddFolder", 7},
      {"IEngineFolder", "SetNumber", 10},
      {"IEngineFolder", "SetName", 12},
      {"IEngineFolder", "SetFlags", 14},
      {"IItemLookup", "GetItem", 3},
      {"IFolderItem", "SetText", 6},
      {"IQueryFieldsInfo", "GetReason", 3},
      {"IOptionsInfo", "GetOwnerWindow", 3},
      {"IErrorLog", "LogError", 3},
      {"IErrorLog", "LogWarning", 4},
      {"ILegacyErrorLog", "GetLastMessageId", 3},
      {"ILegacyErrorLog", "LogErrorCode", 6},
      {"ILegacyErrorLog", "LogErrorText", 7},
      {"IField", "GetLabel", 3},
      {"IField", "GetMapped", 11},
      {"IField", "SetCallMapPtr", 21},
      {"IFieldList", "GetField", 9},
      {"IRepeat", "GetRepeatType", 3},
      {"IRepeat", "SetWeekOfMonth", 20},
      {"IRepeat", "SetExclusionDates", 27},
      {"IRepeat", "GetExclusionDates", 28},
      {"IRepeat", "GetNextDate", 33},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(std::string(e.iface) + "::" + e.method);
    auto it = all.find(e.iface);
    // A missing interface stops the test, since the row lookup below would have nothing to search.
    ASSERT_NE(it, all.end());
    const Row* found = nullptr;
    // The last match is kept, so a method name that a derived interface repeats from its base
    // resolves to the derived one's slot.
    for (const Row& r : it->second) {
      if (r.method == e.method) found = &r;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->slot, e.slot);
  }
  struct Count {
    const char* iface;
    size_t methods;
  };
  // Counts include inherited rows, because rowsOf<I> starts from its base's list.
  const Count counts[] = {{"IConnector", 28},   {"IConnector2", 34},        {"IConnectorManager", 6},
                          {"IConnectorManager2", 8}, {"IConnectorOptions2", 6}, {"IField", 19},
                          {"IFieldList", 7},    {"IRepeat", 31},            {"ITableProvider", 4},
                          {"IConnectorServices", 1}, {"ITableServices", 0}};
  for (const Count& c : counts) {
    SCOPED_TRACE(c.iface);
    // at() throws for an interface absent from the table, which fails the test.
    EXPECT_EQ(all.at(c.iface).size(), c.methods);
  }
}

TEST(InterfacesTest, IdentifiersAsWritten) {
  struct Expect {
    IID iid;
    const char* text;
  };
  // Each identifier is checked through its text form; IQueryFolders and IQueryFolders2 are
  // expected to share one text, and the last entry checks the identifier productCategory computes.
  const Expect expected[] = {
      {IConnectorManager::kIid, "{B28BD878-36C9-11D2-86E0-00104B265ED5}"},
      {IConnectorManager2::kIid, "{D0B7F680-49CD-11D3-9547-00104BD0D8C8}"},
      {IConnector::kIid, "{9BE6B98F-EFFA-11D1-86D3-00104B265ED5}"},
      {IConnector2::kIid, "{505482C0-D62E-11D2-8713-00104B265ED5}"},
      {IQueryFields::kIid, "{EBB1BC00-369D-11D2-86DF-00104B265ED5}"},
      {IQueryFolders::kIid, "{688659A0-36B3-11D2-86E0-00104B265ED5}"},
      {IQueryFolders2::kIid, "{688659A0-36B3-11D2-86E0-00104B265ED5}"},
      {IConnectorOptions::kIid, "{636C11D0-4335-11D2-86E1-00104B265ED5}"},
      {IConnectorOptions2::kIid, "{795F3710-12B0-11D3-9527-00104BD0D8C8}"},
      {IErrorText::kIid, "{1FE2DA40-5649-11D3-ABF9-00C0F01C0D5C}"},
      {ITableProvider::kIid, "{64E31370-67C3-11D3-9551-00104BD0D8C8}"},
      {IServices::kIid, "{BCFF5F50-6F44-11D2-86F8-00104B265ED5}"},
      {IConnectorServices::kIid, "{9BE6B9A7-EFFA-11D1-86D3-00104B265ED5}"},
      {ISessionServices::kIid, "{BCFF5F56-6F44-11D2-86F8-00104B265ED5}"},
      {IQueryFieldsServices::kIid, "{BCFF5F52-6F44-11D2-86F8-00104B265ED5}"},
      {IQueryFoldersServices::kIid, "{BCFF5F51-6F44-11D2-86F8-00104B265ED5}"},
      {IConnectorOptionsServices::kIid, "{3DD7D7C0-808F-11D2-9F96-C625F4686F34}"},
      {IUtility::kIid, "{86EC6090-0F55-11D2-86DA-00104B265ED5}"},
      {IConnectorContext::kIid, "{9BE6B9A5-EFFA-11D1-86D3-00104B265ED5}"},
      {ISectionServices::kIid, "{BCFF5F53-6F44-11D2-86F8-00104B265ED5}"},
      {ISessionInfo::kIid, "{BCFF5F55-6F44-11D2-86F8-00104B265ED5}"},
      {IEngineStorage::kIid, "{963820B0-B22F-11D2-8708-00104B265ED5}"},
      {IProfileValues::kIid, "{3626F9F1-D583-11D2-A174-00105A0D3AD9}"},
      {IFolderServices::kIid, "{BE720F60-49A8-11D3-ABF5-00C0F01C0D5C}"},
      {IItemLookup::kIid, "{77169A30-4454-11D3-9544-00104BD0D8C8}"},
      {IQueryFieldsInfo::kIid, "{897CE4D0-4288-11D2-86E1-00104B265ED5}"},
      {IOptionsInfo::kIid, "{3DD7D7C1-808F-11D2-9F96-C625F4686F34}"},
      {ITableServices::kIid, "{496ADE90-67C3-11D3-9551-00104BD0D8C8}"},
      {IField::kIid, "{9BE6B99D-EFFA-11D1-86D3-00104B265ED5}"},
      {IFieldList::kIid, "{9BE6B99F-EFFA-11D1-86D3-00104B265ED5}"},
      {IRepeat::kIid, "{9BE6B9A1-EFFA-11D1-86D3-00104B265ED5}"},
      {IErrorLog::kIid, "{9DCF0890-53E8-11D3-ABF8-00C0F01C0D5C}"},
      {ILegacyErrorLog::kIid, "{CFD38F02-FC81-11D1-86D5-00104B265ED5}"},
      {kIidFolderQueryObject, "{51DE2FF0-42B6-11D2-86E1-00104B265ED5}"},
      {kIidHandheldEngineService, "{127A3E60-6F62-11D3-9551-00104BD0D8C8}"},
      {kIidOrganizerUtility, "{51DE2FF2-42B6-11D2-86E1-00104B265ED5}"},
      {productCategory(201), "{994F51D9-3F91-11D2-AE6F-00104B220B5A}"},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(platform::com::toString(e.iid), e.text);
  }
}

// A services object built on NotImplemented: answers its own and its base's identifier, and every method
// it does not override gives E_NOTIMPL.
class Services final : public platform::com::Object<Services, NotImplemented<IConnectorServices>> {
 public:
  // out is cleared first; the utility is handed over with an AddRef so the caller owns the
  // reference, and otherwise answer_ is returned with out still null.
  HRESULT GetInterface(const GUID* riid, IUnknown** out) override {
    *out = nullptr;
    if (*riid == IUtility::kIid && utility_) {
      utility_->AddRef();
      *out = utility_;
      return S_OK;
    }
    return answer_;
  }
  // Not owned: the test sets it to an object that its own ComPtr keeps alive.
  IUtility* utility_ = nullptr;
  // Lets a test choose the result of a lookup that hands over nothing, including a success without
  // an object.
  HRESULT answer_ = E_NOINTERFACE;
};

// Overrides nothing, so each IUtility method answers E_NOTIMPL.
class Utility final : public platform::com::Object<Utility, NotImplemented<IUtility>> {};

// Overrides only GetSectionType; every other IConnectorContext method keeps the E_NOTIMPL answer.
class Context final : public platform::com::Object<Context, NotImplemented<IConnectorContext>> {
 public:
  HRESULT GetSectionType(int32_t* type) override {
    *type = kSectionAddressBook;
    return S_OK;
  }
};

TEST(InterfacesTest, NotImplementedAnswersOnlyWhatIsOverridden) {
  ComPtr<Context> context = Context::make();
  int32_t type = -1;
  EXPECT_EQ(context->GetSectionType(&type), S_OK);
  EXPECT_EQ(type, kSectionAddressBook);
  // WantsField is not overridden, so it answers E_NOTIMPL whatever its arguments, and type keeps
  // its value.
  EXPECT_EQ(context->WantsField("1.First Name", &type), E_NOTIMPL);
  EXPECT_EQ(context->Reserved6(), E_NOTIMPL);

  ComPtr<Services> services = Services::make();
  // as<> queries the object; Services is expected to answer both its own identifier and that of
  // its base IServices.
  EXPECT_TRUE(services.as<IConnectorServices>());
  EXPECT_TRUE(services.as<IServices>()) << "a derived services object answers IServices";
  HRESULT hr = S_OK;
  // The hr overload reports why the query was refused.
  EXPECT_FALSE(services.as<ISessionServices>(&hr));
  EXPECT_EQ(hr, E_NOINTERFACE);
}

TEST(InterfacesTest, GetInterfaceHandsOverTheReferenceOrTheRefusal) {
  ComPtr<Services> services = Services::make();
  ComPtr<Utility> utility = Utility::make();
  // A plain pointer: utility's ComPtr owns the object, and Services takes a new reference only
  // when it hands it out.
  services->utility_ = utility.get();

  ComPtr<IUtility> got;
  // getInterface fills the typed ComPtr from GetInterface; the object handed over must be the same
  // IUtility.
  EXPECT_EQ(getInterface(static_cast<IServices*>(services.get()), got), S_OK);
  EXPECT_EQ(got.get(), static_cast<IUtility*>(utility.get()));

  ComPtr<IConnectorContext> context;
  // A refusal passes through unchanged and leaves the ComPtr empty.
  EXPECT_EQ(getInterface(static_cast<IServices*>(services.get()), context), E_NOINTERFACE);
  EXPECT_FALSE(context);

  services->answer_ = S_OK;  // success without an object
  // S_OK with a null object is turned into kHrServiceMissing rather than reported as success.
  EXPECT_EQ(getInterface(static_cast<IServices*>(services.get()), context), kHrServiceMissing);
  EXPECT_FALSE(context);
  // utility is declared after services and so is destroyed first; clearing the pointer keeps
  // services from holding its address.
  services->utility_ = nullptr;
}

TEST(InterfacesTest, CodesAndEndOfRecords) {
  EXPECT_EQ(static_cast<uint32_t>(kHrBufferTooSmall), 0x80040FA3u);
  EXPECT_EQ(static_cast<uint32_t>(kHrNoMoreRecords), 0x80040FA6u);
  EXPECT_EQ(static_cast<uint32_t>(kHrReadFailed), 0x80040FB2u);
  EXPECT_EQ(static_cast<uint32_t>(kHrWriteFailed), 0x80040FB3u);
  EXPECT_EQ(static_cast<uint32_t>(kHrServiceMissing), 0x80040FBFu);
  EXPECT_EQ(static_cast<uint32_t>(kHrTextBufferMissing), 0x80041094u);
  // 0x83E80002 is the severity bit, facility 0x3E8 (1000) in bits 16 to 26, and code 2 in the low
  // word.
  EXPECT_EQ(static_cast<uint32_t>(connectorFailure(2)), 0x83E80002u);
  EXPECT_EQ(facilityOf(connectorFailure(2)), 1000u);
  // The extra 0x40000000 bit lies outside the facility field, so the facility is still 1000.
  EXPECT_EQ(facilityOf(static_cast<HRESULT>(0xC3E80003u)), 1000u);
  // E_FAIL is 0x80004005, whose facility bits are zero.
  EXPECT_EQ(facilityOf(E_FAIL), 0u);

  struct Case {
    const char* name;
    HRESULT hr;
    bool end;
  };
  // End of records is recognised as a failure, as an information code or as a bare positive
  // number; kHrNoMoreRecords's low word 0xFA6 is 4006, while kHrReadFailed's 0xFB2 (4018) does not
  // mean the end.
  const Case cases[] = {
      {"failure 4006", kHrNoMoreRecords, true},
      {"information 4006", engineInfo(4006), true},
      {"bare 4006", 4006, true},
      {"bare 3001", 3001, true},
      {"folder end 4241", 4241, true},
      {"success", S_OK, false},
      {"read failed", kHrReadFailed, false},
      {"E_FAIL", E_FAIL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isEndOfRecords(c.hr), c.end);
  }
}

}  // namespace
}  // namespace connectors
