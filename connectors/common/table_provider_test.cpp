// File: connectors/common/table_provider_test.cpp
// The table provider over a resource library written by the test, the connector's error texts, and the
// failure reports against a fake engine whose services can refuse each identifier and whose logs record.
#include "connectors/common/table_provider.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/common/codes.h"
#include "connectors/common/failure_report.h"
#include "connectors/common/shim.h"
#include "platform/base/path.h"
#include "platform/module/nres.h"
#include "testing/home.h"

namespace connectors {
namespace {

using platform::com::ComPtr;
using platform::com::Object;

// ---- A fake engine ------------------------------------------------------------------------------------------

struct LogEntry {
  // method records which log call made the entry. Fields that call does not take stay empty or 0.
  std::string method;
  std::string file;
  int32_t line;
  std::string text;
  int32_t messageId;
  HRESULT hr;
};

// A failure distinct from every code the tests report, so a returned log result can be told apart
// from the reported code.
constexpr HRESULT kLogResult = static_cast<HRESULT>(0x80041234u);  // what the fake logs return

class LegacyLog final : public Object<LegacyLog, NotImplemented<ILegacyErrorLog>> {
 public:
  HRESULT LogErrorCode(const char* file, int32_t line, int32_t id, HRESULT hr) override {
    entries.push_back({"LogErrorCode", file, line, "", id, hr});
    return kLogResult;
  }
  HRESULT LogErrorText(const char* file, int32_t line, const char* text, int32_t id, HRESULT hr) override {
    entries.push_back({"LogErrorText", file, line, text, id, hr});
    return kLogResult;
  }
  std::vector<LogEntry> entries;
};

// Its S_OK does not reach the reporter's caller. A text report through this log is expected to
// answer engineFailure(kMsgTextReport).
class NewLog final : public Object<NewLog, NotImplemented<IErrorLog>> {
 public:
  HRESULT LogError(const char* file, int32_t line, const char* text) override {
    entries.push_back({"LogError", file, line, text, 0, 0});
    return S_OK;
  }
  std::vector<LogEntry> entries;
};

// Only its identity and its reference count are checked.
class TableServices final : public Object<TableServices, NotImplemented<ITableServices>> {};

// Hands out the objects it holds; refused identifiers get E_NOINTERFACE and a null pointer.
template <typename Face>
class Provider final : public Object<Provider<Face>, NotImplemented<Face>> {
 public:
  // *out is cleared first, so a refused or unknown identifier hands back null as well as
  // E_NOINTERFACE.
  HRESULT GetInterface(const GUID* riid, IUnknown** out) override {
    *out = nullptr;
    for (auto& [iid, object] : objects) {
      // Refusals are kept in the text form of the IID, so a std::set of strings can hold them.
      if (*riid == iid && !refused.count(platform::com::toString(iid))) {
        object->AddRef();
        *out = object;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }
  void refuse(const IID& iid) { refused.insert(platform::com::toString(iid)); }
  // Releases the one reference each offer took.
  ~Provider() {
    for (auto& [iid, object] : objects) object->Release();
  }
  // Takes a reference to object, handed out for iid.
  void offer(const IID& iid, IUnknown* object) {
    object->AddRef();
    objects.emplace_back(iid, object);
  }
  std::vector<std::pair<IID, IUnknown*>> objects;
  std::set<std::string> refused;
};

// The services object hands out the utility and the table services, and the utility hands out both
// logs. The members are made in declaration order before the constructor body runs, so every offer
// sees a live object.
struct FakeEngine {
  FakeEngine() {
    utility->offer(IErrorLog::kIid, static_cast<IErrorLog*>(newLog.get()));
    utility->offer(ILegacyErrorLog::kIid, static_cast<ILegacyErrorLog*>(legacyLog.get()));
    services->offer(IUtility::kIid, static_cast<IUtility*>(utility.get()));
    services->offer(ITableServices::kIid, static_cast<ITableServices*>(tableServices.get()));
  }
  ComPtr<LegacyLog> legacyLog = LegacyLog::make();
  ComPtr<NewLog> newLog = NewLog::make();
  ComPtr<TableServices> tableServices = TableServices::make();
  ComPtr<Provider<IUtility>> utility = Provider<IUtility>::make();
  ComPtr<Provider<IConnectorServices>> services = Provider<IConnectorServices>::make();
  IServices* servicesFace() { return static_cast<IServices*>(services.get()); }
};

// The current reference count of an object (AddRef then Release).
uint32_t refsOf(IUnknown* object) {
  // Release returns the count left, which equals the count before AddRef. For example, 2 becomes 3
  // and then back to 2.
  object->AddRef();
  return object->Release();
}

// ---- A resource library written by the test -----------------------------------------------------------------

constexpr char kTable[] = "TYPE=SYSTEM\r\nCOUNT=1\r\n\0\0";
// sizeof counts the literal's implicit terminating NUL. Dropping it keeps the two explicit ones:
// 13 + 9 + 2 = 24 bytes.
const std::string kTableBytes(kTable, sizeof kTable - 1);  // with both NULs

std::string writeLibrary(const std::string& name, std::vector<platform::res::Entry> entries) {
  auto bytes = platform::res::encodeContainer(entries);
  EXPECT_TRUE(bytes.ok());
  std::string path = testing::PlatformHomeTest::root() + "/" + name;
  std::ofstream(path, std::ios::binary) << *bytes;
  return path;
}

platform::res::Entry rcdata(std::string_view name, std::string data) {
  platform::res::Entry e;
  e.kind = platform::res::Kind::kRcdata;
  e.name = std::string(name);
  e.data = std::move(data);
  return e;
}

platform::res::Entry stringEntry(uint32_t id, std::string text) {
  platform::res::Entry e;
  e.kind = platform::res::Kind::kString;
  e.id = id;
  e.data = std::move(text);
  return e;
}

// ---- Table provider -----------------------------------------------------------------------------------------

TEST(TableProviderTest, GetTableAndItsSize) {
  // Three libraries: a full table, an empty table resource, and one holding only the
  // enabled-products resource.
  std::string full = writeLibrary("Full.dll", {rcdata(kTableResource, kTableBytes)});
  std::string empty = writeLibrary("Empty.dll", {rcdata(kTableResource, "")});
  std::string none = writeLibrary("None.dll", {rcdata(kEnabledProductsResource, std::string(36, '\0'))});
  const uint32_t size = static_cast<uint32_t>(kTableBytes.size());

  struct Case {
    const char* name;
    std::string library;
    uint32_t offered;
    HRESULT getTable;
    HRESULT getTableSize;
  };
  // "one byte short" offers 23 of 24 bytes, so GetTable fails while GetTableSize still succeeds.
  const Case cases[] = {
      {"exact size", full, size, S_OK, S_OK},
      {"larger buffer", full, size + 10, S_OK, S_OK},
      {"one byte short", full, size - 1, kHrBufferTooSmall, S_OK},
      {"library missing", testing::PlatformHomeTest::root() + "/Missing.dll", 4096, E_FAIL, E_FAIL},
      {"no library path", "", 4096, E_FAIL, E_FAIL},
      {"resource missing", none, 4096, E_FAIL, E_FAIL},
      {"resource empty", empty, 4096, E_FAIL, E_FAIL},
  };
  // Each case twice: the library read by the provider, then read ahead beside a connector module first.
  const std::string module = testing::PlatformHomeTest::root() + "/Connector.dll";
  // The second pass reads each library ahead first. The module lies in the same folder, so
  // folderOf(module) plus nameOf(library) names the library itself. For "no library path" the name
  // is empty and nothing is read.
  for (const bool ahead : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", read ahead" : ""));
      if (ahead) readTableAhead(module, platform::path::nameOf(c.library));
      ComPtr<TableProvider> provider = TableProvider::make(c.library, "Translator\\RVNXlatorQueryTables");
      // Starting at -1 makes the zero written on failure visible.
      int32_t reported = -1;
      EXPECT_EQ(provider->GetTableSize(&reported), c.getTableSize);
      EXPECT_EQ(reported, c.getTableSize == S_OK ? static_cast<int32_t>(size) : 0);

      // One byte past the offer, with every byte set to 'x', so a write beyond the table or past
      // the offered size shows.
      std::vector<char> buffer(c.offered + 1, 'x');
      uint32_t inOut = c.offered;
      EXPECT_EQ(provider->GetTable(&inOut, buffer.data()), c.getTable);
      if (c.getTable == S_OK) {
        EXPECT_EQ(inOut, size);
        EXPECT_EQ(std::string(buffer.data(), size), kTableBytes) << "copied whole, trailing NULs included";
        EXPECT_EQ(buffer[size], 'x') << "nothing past the table is written";
      } else {
        // The default ShortBuffer::kZeroSize leaves 0 after every failure, the short-buffer case
        // included.
        EXPECT_EQ(inOut, 0u);
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(buffer.size(), 'x')) << "buffer untouched";
      }
    }
  }
}

TEST(TableProviderTest, NullArguments) {
  ComPtr<TableProvider> provider = TableProvider::make("", "src");
  uint32_t size = 10;
  // &size is passed as the buffer here. The null size pointer is checked first.
  EXPECT_EQ(provider->GetTable(nullptr, &size), E_POINTER);
  // size drops from 10 to 0 because *pcbSize is zeroed before the buffer is checked.
  EXPECT_EQ(provider->GetTable(&size, nullptr), E_POINTER);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(provider->GetTableSize(nullptr), E_POINTER);
  EXPECT_EQ(provider->Init(nullptr), E_POINTER);
}

TEST(TableProviderTest, AnswersOnlyItsOwnInterface) {
  ComPtr<TableProvider> provider = TableProvider::make("", "src");
  // Preset to a non-null value, so the test sees QueryInterface clear it on refusal.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(provider->QueryInterface(IConnector::kIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(provider.as<ITableProvider>());
  EXPECT_TRUE(provider.as<IUnknown>());
}

TEST(TableProviderTest, InitKeepsServicesUntilTerm) {
  FakeEngine engine;
  ComPtr<TableProvider> provider = TableProvider::make("", "Translator\\RVNXlatorQueryTables");
  uint32_t before = refsOf(engine.servicesFace());
  EXPECT_EQ(provider->Init(engine.servicesFace()), S_OK);
  EXPECT_GT(refsOf(engine.servicesFace()), before);
  // Above 2 because the engine's ComPtr and the services' offer hold one reference each, so a
  // third must be the provider's.
  EXPECT_GT(refsOf(static_cast<ITableServices*>(engine.tableServices.get())), 2u);
  // Init calls Term first, so after one Term the counts fall back to their values before any Init.
  EXPECT_EQ(provider->Init(engine.servicesFace()), S_OK) << "a second Init replaces the first";
  EXPECT_EQ(provider->Term(), S_OK);
  EXPECT_EQ(refsOf(engine.servicesFace()), before);
  EXPECT_EQ(refsOf(static_cast<ITableServices*>(engine.tableServices.get())), 2u);
  // 2 is the engine's ComPtr plus the utility's offer. The provider's reference to the log is
  // gone.
  EXPECT_EQ(refsOf(static_cast<ILegacyErrorLog*>(engine.legacyLog.get())), 2u);
  // A successful Init writes nothing to any log.
  EXPECT_TRUE(engine.legacyLog->entries.empty());
}

TEST(TableProviderTest, RefusedTableServicesAreReported4031) {
  FakeEngine engine;
  engine.services->refuse(ITableServices::kIid);
  ComPtr<TableProvider> provider = TableProvider::make("", "Translator\\RVNXlatorQueryTables");
  // The refusal is logged through LogErrorCode on the older log, and that call's kLogResult
  // becomes Init's answer.
  EXPECT_EQ(provider->Init(engine.servicesFace()), kLogResult) << "the report's result is returned";
  ASSERT_EQ(engine.legacyLog->entries.size(), 1u);
  const LogEntry& e = engine.legacyLog->entries[0];
  EXPECT_EQ(e.method, "LogErrorCode");
  EXPECT_EQ(e.file, "Translator\\RVNXlatorQueryTables");
  EXPECT_EQ(e.messageId, kMsgServiceMissing);
  EXPECT_EQ(e.hr, E_NOINTERFACE);
  // The line comes from __LINE__ in doInit, so only its being positive is checked.
  EXPECT_GT(e.line, 0);
  EXPECT_EQ(provider->Term(), S_OK);

  // Without any log the refusal itself comes back.
  engine.services->refuse(IUtility::kIid);
  EXPECT_EQ(provider->Init(engine.servicesFace()), E_NOINTERFACE);
  EXPECT_EQ(engine.legacyLog->entries.size(), 1u);
  EXPECT_EQ(provider->Term(), S_OK);
}

// ---- Error texts --------------------------------------------------------------------------------------------

TEST(ErrorTextTest, GetErrorTextCases) {
  // The bytes after "Caf" in the second text form one multi-byte character. The text "cut before a
  // split character" relies on this.
  std::string library = writeLibrary("TextRes.dll", {stringEntry(2, "HotSync Manager is not installed."),
                                                     stringEntry(5, "Caf\xC3\xA9 closed")});
  struct Case {
    const char* name;
    std::string library;
    HRESULT hr;
    int32_t size;  // -1: null size pointer
    bool buffer;
    HRESULT result;
    int32_t sizeAfter;
    std::string text;
  };
  // A buffer of n bytes holds n - 1 bytes of text plus a NUL. For example, 8 gives "HotSync" with
  // size 7, and 5 drops the split character's first byte, leaving "Caf" with size 3. A missing or
  // non-positive buffer answers kHrTextBufferMissing and leaves the size as given. Codes that
  // resolve to no text answer E_FAIL with size 0.
  const Case cases[] = {
      {"normal", library, connectorFailure(2), 100, true, S_OK, 33, "HotSync Manager is not installed."},
      {"severity C3E8", library, static_cast<HRESULT>(0xC3E80002u), 100, true, S_OK, 33,
       "HotSync Manager is not installed."},
      {"cut to the buffer", library, connectorFailure(2), 8, true, S_OK, 7, "HotSync"},
      {"cut before a split character", library, connectorFailure(5), 5, true, S_OK, 3, "Caf"},
      {"size 0", library, connectorFailure(2), 0, true, kHrTextBufferMissing, 0, ""},
      {"negative size", library, connectorFailure(2), -5, true, kHrTextBufferMissing, -5, ""},
      {"null buffer", library, connectorFailure(2), 100, false, kHrTextBufferMissing, 100, ""},
      {"facility 0", library, E_FAIL, 100, true, E_FAIL, 0, ""},
      {"engine code", library, kHrReadFailed, 100, true, E_FAIL, 0, ""},
      {"missing string", library, connectorFailure(9), 100, true, E_FAIL, 0, ""},
      {"missing library", testing::PlatformHomeTest::root() + "/NoRes.dll", connectorFailure(2), 100, true, E_FAIL,
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::string(buffer) reads up to the first NUL. An expected "" therefore shows that a failing
    // call still writes a NUL at buffer[0].
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    int32_t size = c.size;
    HRESULT hr = getErrorText(c.library, c.hr, &size, c.buffer ? buffer : nullptr);
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(size, c.sizeAfter);
    if (c.buffer) {
      EXPECT_EQ(std::string(buffer), c.text);
    }
  }
  // With a null size pointer the buffer is still cleared at its first byte.
  char buffer[4] = "abc";
  EXPECT_EQ(getErrorText(library, connectorFailure(2), nullptr, buffer), kHrTextBufferMissing);
  EXPECT_EQ(buffer[0], '\0');
}

// ---- Failure reports ----------------------------------------------------------------------------------------

TEST(FailureReporterTest, TextsGoToTheNewerLogWhenOffered) {
  struct Case {
    const char* name;
    bool offerNewLog;
    const char* method;
    HRESULT result;
  };
  const Case cases[] = {
      {"newer log offered", true, "LogError", engineFailure(kMsgTextReport)},
      {"older log only", false, "LogErrorText", kLogResult},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    // Refusing the newer log on the utility leaves only the older one for text reports.
    if (!c.offerNewLog) engine.utility->refuse(IErrorLog::kIid);
    FailureReporter report;
    EXPECT_EQ(report.attach(engine.servicesFace()), S_OK);
    EXPECT_EQ(report.hasErrorLog(), c.offerNewLog);
    EXPECT_EQ(report.text("Translator\\Connector", 42, "the server is not reachable"), c.result);
    const auto& entries = c.offerNewLog ? engine.newLog->entries : engine.legacyLog->entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, c.method);
    EXPECT_EQ(entries[0].file, "Translator\\Connector");
    EXPECT_EQ(entries[0].line, 42);
    EXPECT_EQ(entries[0].text, "the server is not reachable");
    if (!c.offerNewLog) {
      EXPECT_EQ(entries[0].messageId, kMsgTextReport);
      // The older log receives kMsgTextReport both as the message id and as the code.
      EXPECT_EQ(entries[0].hr, kMsgTextReport);
    }
    // Coded reports always take the older log, whose result is passed on.
    EXPECT_EQ(report.code("Translator\\Connector", 50, kMsgReadFailed, E_FAIL), kLogResult);
    EXPECT_EQ(engine.legacyLog->entries.back().method, "LogErrorCode");
    EXPECT_EQ(engine.legacyLog->entries.back().messageId, kMsgReadFailed);
    report.detach();
    // 2 is the engine's ComPtr plus the utility's offer, so detach dropped the reporter's
    // reference.
    EXPECT_EQ(refsOf(static_cast<ILegacyErrorLog*>(engine.legacyLog.get())), 2u) << "detach releases the log";
  }
}

TEST(FailureReporterTest, WithoutLogsAReportNeverBecomesSuccess) {
  FakeEngine engine;
  engine.services->refuse(IUtility::kIid);
  FailureReporter report;
  // attach passes on the refusal, and the reporter then holds no older log.
  EXPECT_EQ(report.attach(engine.servicesFace()), E_NOINTERFACE);
  EXPECT_FALSE(report.hasLegacyLog());
  EXPECT_EQ(report.code("f", 1, kMsgReadFailed, E_FAIL), E_FAIL);
  // A report of S_OK is answered kHrReadFailed, so a coded report without a log still fails.
  EXPECT_EQ(report.code("f", 1, kMsgReadFailed, S_OK), kHrReadFailed);
  // A text report without any log answers the same fixed failure the newer log gives.
  EXPECT_EQ(report.text("f", 1, "text"), engineFailure(kMsgTextReport));
  EXPECT_EQ(report.attach(nullptr), E_POINTER);
}

// An object on the generated shim: each method shows one way an implementation method answers.
class ShimProbe final : public Object<ShimProbe, Shim<ShimProbe, ITableProvider>, Shim<ShimProbe, IUtility>> {
 public:
  explicit ShimProbe(FailureReporter* report) : report_(report) {}
  Answer doInit(IServices*) { return S_FALSE; }                            // a success code as it stands
  platform::Result<void> doGetTable(uint32_t*, void*) {                    // an Error
    return platform::Error(platform::errc::kBadFormat, "table 'x.itb' is damaged");
  }
  // A std::runtime_error is answered E_UNEXPECTED and reported with its message.
  Answer doGetTableSize(int32_t*) { throw std::runtime_error("broken"); }   // an exception
  // A std::bad_alloc is answered E_OUTOFMEMORY. This method also shows that IUtility's
  // GetInterface reaches the same object's do-method.
  Answer doGetInterface(const GUID*, IUnknown**) { throw std::bad_alloc(); }
  // doTerm is missing: E_NOTIMPL.
  void reportBoundaryFailure(std::string_view method, const platform::Error& e) {
    // The source name given here is the file field the test expects on every boundary report.
    report_->boundary("Translator\\Probe", method, e);
  }

 private:
  // The pointer is not owned. The test declares the reporter before the probe, so the reporter
  // outlives it.
  FailureReporter* report_;
};

TEST(ShimTest, AnswersAndReportsEachFailureOnceThroughTheObject) {
  FakeEngine engine;
  // The newer log is refused so that boundary reports land in the older log, which the rows below
  // read.
  engine.utility->refuse(IErrorLog::kIid);
  FailureReporter report;
  ASSERT_EQ(report.attach(engine.servicesFace()), S_OK);
  ComPtr<ShimProbe> probe = ShimProbe::make(&report);
  ITableProvider* provider = probe.get();
  static_assert(noexcept(std::declval<ShimProbe&>().GetTable(nullptr, nullptr)),
                "every generated method is noexcept");

  auto& log = engine.legacyLog->entries;
  // S_FALSE passes through unchanged. The missing doTerm answers E_NOTIMPL, and neither is logged.
  EXPECT_EQ(provider->Init(nullptr), S_FALSE);
  EXPECT_EQ(provider->Term(), E_NOTIMPL);
  EXPECT_TRUE(log.empty()) << "answers that are no boundary failure are not reported";

  uint32_t size = 0;
  int32_t isize = 0;
  const struct {
    std::function<HRESULT()> call;
    HRESULT answer;
    std::string text;
  } rows[] = {
      {[&] { return provider->GetTable(&size, nullptr); }, HRESULT_FROM_WIN32(platform::errc::kBadFormat),
       "ITableProvider::GetTable: table 'x.itb' is damaged"},
      {[&] { return provider->GetTableSize(&isize); }, E_UNEXPECTED, "ITableProvider::GetTableSize: broken"},
      {[&] {
         IUnknown* out = nullptr;
         // The call goes through the IUtility base of the same probe.
         return static_cast<IUtility*>(probe.get())->GetInterface(&IUnknown::kIid, &out);
       },
       E_OUTOFMEMORY, "IUtility::GetInterface: out of memory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Each row must add exactly one entry.
    size_t before = log.size();
    EXPECT_EQ(row.call(), row.answer);
    ASSERT_EQ(log.size(), before + 1) << "reported once";
    EXPECT_EQ(log.back().text, row.text);
    EXPECT_EQ(log.back().file, "Translator\\Probe");
  }
}

TEST(FailureReporterTest, LibraryPathIsBesideTheModule) {
  // The library path is the module's folder followed by the file name.
  EXPECT_EQ(resourceLibraryPath(nullptr, "NimboXlatorRes.dll"),
            platform::module::folder(nullptr) + "NimboXlatorRes.dll");
}

}  // namespace
}  // namespace connectors
