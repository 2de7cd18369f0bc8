// The online connector's folder query: which engine services IQueryFolders2::Initialize needs, and the folder
// update that names the engine items of the folders a query hands out, against the engine stand-in's objects.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/common/codes.h"
#include "connectors/online/nimbo_connector.h"
#include "engine/services.h"

namespace online {
namespace {

namespace com = platform::com;
using com::ComPtr;
using cvengine::ServiceHub;
using cvengine::ServiceObject;

constexpr HRESULT kFolderFailure = static_cast<HRESULT>(0x80040FBFu);

class FolderUpdate : public ::testing::Test {
 protected:
  // Section type 3 is what the query lambda checks as its type argument and what every failure
  // report names as "section 3"; TheServiceAcceptsTheEngineListAsItIs replaces it with 7.
  void SetUp() override {
    hub_ = std::make_shared<ServiceHub>(nullptr, "");
    hub_->section().sectionType = 3;
  }

  // These services go to Initialize and to the failure reporter, and the hub's refusals decide
  // which interfaces they withhold.
  ComPtr<IServices> services() { return cvengine::makeServices(hub_, ServiceObject::kQueryFoldersServices); }

  template <typename I>
  ComPtr<I> fromUtility() {
    ComPtr<IUtility> utility = cvengine::makeUtility(hub_);
    IUnknown* out = nullptr;
    EXPECT_EQ(utility->GetInterface(&I::kIid, &out), S_OK);
    return ComPtr<I>::adopt(static_cast<I*>(out));
  }

  // Runs the folder update with the stand-in's services, list and logs, and query.
  HRESULT update(const FolderQuery& query) {
    // The reporter is attached before the update so that a failure can reach the hub's log, which
    // the tests read afterwards.
    connectors::FailureReporter report;
    EXPECT_EQ(report.attach(services().get()), S_OK);
    auto list = cvengine::makeFolderList(hub_);
    return updateFolderItems(fromUtility<IFolderServices>().get(), fromUtility<IItemLookup>().get(), list.get(),
                             query, report);
  }

  std::shared_ptr<ServiceHub> hub_;
};

// Each row refuses one interface on one service object; the optional newer error log is the only
// refusal under which Initialize still succeeds.
TEST_F(FolderUpdate, InitializeNeedsEveryServiceAndKeepsNothingWithoutThem) {
  struct Row {
    const char* name;
    ServiceObject object;
    IID refused;
    HRESULT expected;
  };
  const Row rows[] = {
      {"all services", ServiceObject::kUtility, IConnector::kIid, S_OK},
      {"no newer error log (optional)", ServiceObject::kUtility, IErrorLog::kIid, S_OK},
      {"no utility", ServiceObject::kQueryFoldersServices, IUtility::kIid, E_NOINTERFACE},
      {"no legacy error log", ServiceObject::kUtility, ILegacyErrorLog::kIid, E_NOINTERFACE},
      {"no folder services", ServiceObject::kUtility, IFolderServices::kIid, E_NOINTERFACE},
      {"no item lookup", ServiceObject::kUtility, IItemLookup::kIid, E_NOINTERFACE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Refusals from the previous row are cleared, so only this row's single refusal applies.
    hub_->clearRefusals();
    auto connector = NimboConnector::make(3);
    IQueryFolders2* part = connector.get();
    // A complete first Initialize, so a failing second one shows it drops what the first kept.
    ASSERT_EQ(part->Initialize(services().get()), S_OK);
    // The refusal comes after a complete Initialize, so an E_UNEXPECTED from UpdateFolders
    // afterwards shows the failed second call dropped what the first one kept.
    hub_->refuse(row.object, row.refused);
    EXPECT_EQ(part->Initialize(services().get()), row.expected);
    auto list = cvengine::makeFolderList(hub_);
    EXPECT_EQ(part->UpdateFolders(list.get()), row.expected == S_OK ? S_OK : E_UNEXPECTED);
    EXPECT_EQ(part->Cleanup(), S_OK);
    // After Cleanup, UpdateFolders is refused in every row, even when Initialize succeeded.
    EXPECT_EQ(part->UpdateFolders(list.get()), E_UNEXPECTED);
  }
}

TEST_F(FolderUpdate, TheServiceAcceptsTheEngineListAsItIs) {
  // The mail section with no existing folders is where a connector with folders would add its own.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing folders" : "no existing folders");
    hub_->section().sectionType = 7;
    hub_->existingFolders = existing;
    auto connector = NimboConnector::make(-1);
    IQueryFolders2* part = connector.get();
    ASSERT_EQ(part->Initialize(services().get()), S_OK);
    auto list = cvengine::makeFolderList(hub_);
    EXPECT_EQ(part->UpdateFolders(list.get()), S_OK);
    EXPECT_TRUE(hub_->folders.empty());
    EXPECT_TRUE(hub_->itemTexts.empty());
    EXPECT_TRUE(hub_->log().empty());
    EXPECT_EQ(part->Cleanup(), S_OK);
  }
}

// A folder whose identifier is the given bytes.
struct Folder {
  std::vector<uint8_t> id;
  // When set, the update receives a null pbId while cbId still gives the byte count.
  bool noIdPointer = false;
};

// Copies n's bytes in host order into a four-byte identifier; the update reads such an identifier
// back as the same int32, so numbered(-3) is named "-3".
Folder numbered(int32_t n) {
  Folder f;
  f.id.resize(sizeof n);
  std::memcpy(f.id.data(), &n, sizeof n);
  return f;
}

TEST_F(FolderUpdate, NamesTheItemsOfReadableIdentifiers) {
  struct Row {
    const char* name;
    std::vector<Folder> folders;
    std::vector<int32_t> locked;  // items that refuse a text
    HRESULT queryResult;
    bool existing;
    HRESULT expected;
    std::map<int32_t, std::string> texts;
    const char* logged;  // a text the failure report names, or null for no report
  };
  // This identifier has the right size of four bytes but no pointer, so it gets no text.
  Folder noPointer = numbered(5);
  noPointer.noIdPointer = true;
  // In the second row only the four-byte identifiers with a pointer get a text; the two-, eight-
  // and zero-byte ones are skipped without a report. A refused text still lets the other folders
  // be named, but the result becomes kFolderFailure with one report.
  const Row rows[] = {
      {"no folders handed out", {}, {}, S_OK, false, S_OK, {}, nullptr},
      {"readable and unreadable identifiers",
       {numbered(7), noPointer, Folder{{1, 2}}, Folder{{1, 0, 0, 0, 0, 0, 0, 0}}, Folder{{}}, numbered(-3),
        numbered(2147483647)},
       {}, S_OK, true, S_OK, {{7, "7"}, {-3, "-3"}, {2147483647, "2147483647"}}, nullptr},
      {"a text refused: the others are still named", {numbered(9), numbered(7), numbered(11)}, {7}, S_OK, false,
       kFolderFailure, {{9, "9"}, {11, "11"}}, "folder 7: the item refused its text (0x80070005)"},
      {"the query fails", {numbered(7)}, {}, E_FAIL, false, kFolderFailure, {},
       "the folder query failed (0x80004005)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hub_->itemTexts.clear();
    hub_->log().clear();
    // Items in this set refuse a text, which is how folder 7 fails in the third row.
    hub_->lockedItems = {row.locked.begin(), row.locked.end()};
    hub_->existingFolders = row.existing;
    std::vector<SFolderInfo> infos;
    for (const Folder& f : row.folders) {
      SFolderInfo info{};
      info.cbId = static_cast<uint32_t>(f.id.size());
      info.pbId = f.noIdPointer ? nullptr : const_cast<uint8_t*>(f.id.data());
      infos.push_back(info);
    }
    // An empty row passes count 0 with a null array pointer.
    SFolderInfoList list{static_cast<uint32_t>(infos.size()), infos.empty() ? nullptr : infos.data()};
    int calls = 0;
    // The query must run exactly once, with section type 3, a non-null engine folder list, and an
    // existing-folders object exactly when the hub reports existing folders. It hands out the
    // row's list even when it returns a failure.
    auto query = [&](IUnknown* existing, int32_t type, IEngineFolderList* folderList,
                     const SFolderInfoList** out) -> HRESULT {
      ++calls;
      EXPECT_EQ(existing != nullptr, row.existing);
      EXPECT_EQ(type, 3);
      EXPECT_NE(folderList, nullptr);
      *out = &list;
      return row.queryResult;
    };
    EXPECT_EQ(update(query), row.expected);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(hub_->itemTexts, row.texts);
    if (row.logged) {
      ASSERT_EQ(hub_->log().size(), 1u);
      EXPECT_NE(hub_->log()[0].text.find(row.logged), std::string::npos) << hub_->log()[0].text;
      EXPECT_NE(hub_->log()[0].text.find("section 3"), std::string::npos) << hub_->log()[0].text;
    } else {
      EXPECT_TRUE(hub_->log().empty());
    }
  }
}

// Folder services and an item lookup that fail where a test says.
class FailingFolderServices final
    : public com::Object<FailingFolderServices, connectors::NotImplemented<IFolderServices>> {
 public:
  // existing and type are returned by GetExistingFolders and GetSectionType, while their outputs
  // are always null and 3.
  FailingFolderServices(HRESULT existing, HRESULT type) : existing_(existing), type_(type) {}
  HRESULT GetExistingFolders(IUnknown** out) override {
    *out = nullptr;
    return existing_;
  }
  HRESULT GetSectionType(int32_t* out) override {
    *out = 3;
    return type_;
  }

 private:
  HRESULT existing_;
  HRESULT type_;
};

class FailingLookup final : public com::Object<FailingLookup, connectors::NotImplemented<IItemLookup>> {
 public:
  explicit FailingLookup(HRESULT hr) : hr_(hr) {}
  // The item is always null, so even a successful lookup leaves nothing to name.
  HRESULT GetItem(int32_t, IFolderItem** out) override {
    *out = nullptr;
    return hr_;
  }

 private:
  HRESULT hr_;
};

TEST_F(FolderUpdate, ServiceFailures) {
  Folder seven = numbered(7);
  SFolderInfo info{};
  info.cbId = 4;
  info.pbId = seven.id.data();
  SFolderInfoList one{1, &info};
  int calls = 0;
  auto query = [&](IUnknown*, int32_t, IEngineFolderList*, const SFolderInfoList** out) {
    ++calls;
    *out = &one;
    return S_OK;
  };
  struct Row {
    const char* name;
    HRESULT existing, type, lookup;
    HRESULT expected;
    int queried;
  };
  // Failures reading the existing folders or the section type come back unchanged before the query
  // runs and are not reported. Lookup failures happen after one query call and are reported once,
  // as kFolderFailure.
  const Row rows[] = {
      {"existing folders unreadable: returned as it is", E_ACCESSDENIED, S_OK, S_OK, E_ACCESSDENIED, 0},
      {"section type unreadable: returned as it is", S_OK, E_OUTOFMEMORY, S_OK, E_OUTOFMEMORY, 0},
      {"lookup fails", S_OK, S_OK, E_FAIL, kFolderFailure, 1},
      {"lookup succeeds without an item", S_OK, S_OK, S_OK, kFolderFailure, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    calls = 0;
    hub_->log().clear();
    connectors::FailureReporter report;
    ASSERT_EQ(report.attach(services().get()), S_OK);
    auto folderServices = FailingFolderServices::make(row.existing, row.type);
    auto lookup = FailingLookup::make(row.lookup);
    // A null engine folder list suffices here because this query ignores it.
    EXPECT_EQ(updateFolderItems(folderServices.get(), lookup.get(), nullptr, query, report), row.expected);
    EXPECT_EQ(calls, row.queried);
    EXPECT_EQ(hub_->log().size(), row.expected == kFolderFailure ? 1u : 0u);
  }
  connectors::FailureReporter report;
  // Missing folder services and lookup give E_POINTER, even though the reporter here was never
  // attached.
  EXPECT_EQ(updateFolderItems(nullptr, nullptr, nullptr, query, report), E_POINTER);
}

}  // namespace
}  // namespace online
