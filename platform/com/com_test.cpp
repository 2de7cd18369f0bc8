// Tests of the COM runtime: GUID text, objects and the module lock, the boundary wrapper, creation through
// test registrations and the registry (with SampleServer.dll registered by comreg in another process),
// ProgIDs, categories, type libraries, initialisation and task memory.
#include "platform/com/com.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/mem.h"
#include "platform/com/registrar.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "testing/com/sample_server.h"
#include "testing/home.h"

namespace com = platform::com;
namespace reg = platform::reg;
using ::testing::PlatformHomeTest;
using ::testing::runTool;
using ::testing::ToolRun;

namespace {


// Checks the COM runtime through its public calls, using three small helpers that read or write
// default values under the ClassesRoot registry hive, and two local classes built on com::Object
// that count their live instances. The registry, the module lock count, the error sink and the
// table of test registrations are process-wide, so tests compare lock counts against a starting
// value, revoke what they register, and install their own error sink before provoking failures.
// The sample-server test starts comreg as a child process to register and unregister
// SampleServer.dll, then checks the keys it left behind. The category test writes its keys under
// the sample server's CLSID.
bool keyExists(std::string_view path) { return reg::Key::open(reg::Root::ClassesRoot, path).ok(); }

// Returns a marker string instead of failing, so a mismatch in an EXPECT_EQ prints whether the key
// or its default value was absent.
std::string defaultOf(std::string_view path) {
  auto key = reg::Key::open(reg::Root::ClassesRoot, path);
  if (!key) return "<missing key>";
  auto v = key->getString("");
  return v ? *v : "<missing value>";
}

// Writes the default value of CLSID\{clsid}\InprocServer32, which is what creation reads to find
// an in-process server; an empty path is allowed and written as is.
void registerInproc(const CLSID& clsid, const std::string& path) {
  auto key = reg::Key::create(reg::Root::ClassesRoot, "CLSID\\" + com::toString(clsid) + "\\InprocServer32");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->setString("", path).ok());
}

// ---- A local object with two faces ------------------------------------------------------------------------

struct IFirst : IUnknown {
  // Interface identity used by QueryInterface; each test interface has a distinct IID so the
  // object can tell the faces apart.
  static constexpr IID kIid = makeGuid(0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1});
  virtual int first() = 0;

 protected:
  // A protected non-virtual destructor makes deleting through an IFirst pointer ill-formed, so
  // lifetime can end only through Release.
  ~IFirst() = default;
};
struct ISecond : IUnknown {
  static constexpr IID kIid = makeGuid(0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2});
  virtual int second() = 0;

 protected:
  ~ISecond() = default;
};

// Live TwoFaced instances, raised in the constructor and lowered in the destructor, so a test can
// see exactly when the shared reference count reaches zero.
int gLiveTwoFaced = 0;

// com::Object supplies make(), the reference count and QueryInterface for both listed interfaces,
// and holds the module lock for as long as the object lives.
class TwoFaced final : public com::Object<TwoFaced, IFirst, ISecond> {
 public:
  TwoFaced() { ++gLiveTwoFaced; }
  ~TwoFaced() { --gLiveTwoFaced; }
  int first() override { return 1; }
  int second() override { return 2; }
};

// An interface derived from another one: asking for the base gives the derived face.
struct IThird : IFirst {
  using Base = IFirst;
  // Differs from kLocalClsid only in the last byte, so a lookup that matched loosely would be
  // caught.
  static constexpr IID kIid = makeGuid(0x33333334, 3, 3, {3, 3, 3, 3, 3, 3, 3, 4});
  virtual int third() = 0;

 protected:
  ~IThird() = default;
};

// Lists only IThird, yet must answer a query for IFirst through IThird's Base alias.
class Derived final : public com::Object<Derived, IThird> {
 public:
  int first() override { return 1; }
  int third() override { return 3; }
};

// Never written to the registry; it is reachable only while registerClassObject holds it.
constexpr CLSID kLocalClsid = makeGuid(0x33333333, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3});

}  // namespace

// ---- GUID text ----------------------------------------------------------------------------------------------

TEST(ComGuid, ReadsTheBracedFormAndRefusesEverythingElse) {
  const GUID kExpected = makeGuid(0x7EBB4A80, 0xE772, 0x11D2, {0x90, 0x68, 0x00, 0x10, 0x4B, 0x94, 0xF2, 0xFF});
  struct Row {
    const char* name;
    const char* text;
    HRESULT hr;
  };
  const Row rows[] = {
      {"upper case", "{7EBB4A80-E772-11D2-9068-00104B94F2FF}", S_OK},
      {"lower and mixed case", "{7ebb4a80-e772-11d2-9068-00104b94F2ff}", S_OK},
      {"no braces", "7EBB4A80-E772-11D2-9068-00104B94F2FF", CO_E_CLASSSTRING},
      {"one digit short", "{7EBB4A80-E772-11D2-9068-00104B94F2F}", CO_E_CLASSSTRING},
      {"trailing blank", "{7EBB4A80-E772-11D2-9068-00104B94F2FF} ", CO_E_CLASSSTRING},
      {"dash moved", "{7EBB4A8-0E772-11D2-9068-00104B94F2FF}", CO_E_CLASSSTRING},
      {"not hex", "{7EBB4A80-E772-11D2-9068-00104B94F2FG}", CO_E_CLASSSTRING},
      {"sign inside", "{+EBB4A80-E772-11D2-9068-00104B94F2FF}", CO_E_CLASSSTRING},
      {"empty", "", CO_E_CLASSSTRING},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GUID g = kExpected;
    // A failing row starts with a non-zero Data1, so the later comparison with GUID_NULL proves
    // the parser cleared the output instead of leaving it alone.
    if (row.hr != S_OK) g.Data1 = 0xDEAD;  // must come back zero
    EXPECT_EQ(com::guidFromString(row.text, &g), row.hr);
    EXPECT_EQ(g, row.hr == S_OK ? kExpected : GUID_NULL);
  }
  EXPECT_EQ(com::toString(kExpected), "{7EBB4A80-E772-11D2-9068-00104B94F2FF}");
  EXPECT_EQ(com::guidFromString("{7EBB4A80-E772-11D2-9068-00104B94F2FF}", nullptr), E_POINTER);
}

TEST(ComGuid, CreatesDistinctVersionFourGuidsThatRoundTrip) {
  GUID a = com::createGuid();
  GUID b = com::createGuid();
  EXPECT_NE(a, b);
  // Data3 carries the version in its top four bits, so 0x4xxx >> 12 is 4; the top two bits of
  // Data4[0] must be binary 10, the RFC 4122 variant, hence masking with 0xC0 gives 0x80.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  GUID back{};
  ASSERT_EQ(com::guidFromString(com::toString(a), &back), S_OK);
  EXPECT_EQ(back, a);
}

// ---- Objects, factories, boundary -----------------------------------------------------------------------

TEST(ComObject, SharesOneCountAcrossFacesAndHoldsTheModuleLock) {
  // Read first because other objects may hold locks; the test checks only the change of one.
  const long before = com::moduleLockCount().load();
  {
    com::ComPtr<TwoFaced> object = TwoFaced::make();
    EXPECT_EQ(com::moduleLockCount().load(), before + 1);
    EXPECT_EQ(com::canUnloadNow(), S_FALSE);

    com::ComPtr<ISecond> second = object.as<ISecond>();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->second(), 2);
    // The temporary IFirst pointer is released at the end of the statement, so afterwards three
    // references remain besides object itself.
    com::ComPtr<IUnknown> unknownFromFirst = object.as<IFirst>().as<IUnknown>();
    com::ComPtr<IUnknown> unknownFromSecond = second.as<IUnknown>();
    EXPECT_EQ(unknownFromFirst.get(), unknownFromSecond.get()) << "IUnknown is the identity of the object";

    HRESULT hr = S_OK;
    // The overload with an HRESULT out parameter returns an empty pointer and reports why the
    // query failed.
    EXPECT_FALSE(object.as<IClassFactory>(&hr));
    EXPECT_EQ(hr, E_NOINTERFACE);

    // The count is shared: dropping the object's own pointer keeps it alive through the other faces.
    object.reset();
    EXPECT_EQ(gLiveTwoFaced, 1);
    second.reset();
    unknownFromFirst.reset();
    EXPECT_EQ(gLiveTwoFaced, 1);
    unknownFromSecond.reset();
    EXPECT_EQ(gLiveTwoFaced, 0);
  }
  // Leaving the scope destroyed the last instance, which must have released the lock taken by
  // make().
  EXPECT_EQ(com::moduleLockCount().load(), before);
}

TEST(ComObject, AnswersTheBaseOfADerivedInterface) {
  com::ComPtr<Derived> object = Derived::make();
  com::ComPtr<IFirst> first = object.as<IFirst>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first(), 1);
  EXPECT_EQ(object.as<IThird>()->third(), 3);
  // Identity holds through the derived face too: both IUnknown queries return the same pointer.
  EXPECT_EQ(first.as<IUnknown>().get(), object.as<IUnknown>().get());
}

TEST(ComBoundary, TurnsResultsAndExceptionsIntoHresultsAndReportsOnce) {
  std::vector<std::string> reports;
  com::setErrorSink([&](std::string_view name, const platform::Error& e) {
    reports.push_back(std::string(name) + ": " + e.text());
  });
  // Success yields S_OK and produces no report.
  EXPECT_EQ(com::comBoundary("Ok", [] { return platform::success(); }), S_OK);
  // An error code that is not already an HRESULT (2 here) is wrapped with HRESULT_FROM_WIN32,
  // while 0x80004004, already an HRESULT, passes through as E_ABORT.
  EXPECT_EQ(com::comBoundary("Missing",
                             [] { return platform::Result<void>(platform::Error(2, "file 'x' missing")); }),
            HRESULT_FROM_WIN32(2));
  EXPECT_EQ(com::comBoundary("Abort", [] { return platform::Result<void>(platform::Error(0x80004004u, "stop")); }),
            E_ABORT);
  EXPECT_EQ(com::comBoundary("Alloc", []() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  EXPECT_EQ(com::comBoundary("Throw", []() -> HRESULT { throw std::runtime_error("boom"); }), E_UNEXPECTED);
  EXPECT_EQ(com::comBoundary("Plain", []() -> HRESULT { return S_FALSE; }), S_FALSE);
  // Four reports, from Missing, Abort, Alloc and Throw in that order; Ok and Plain return their
  // result without reporting, so a plain S_FALSE is not treated as an error.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], "Missing: file 'x' missing");
  EXPECT_EQ(reports[3], "Throw: boom");
}

// ---- Creation through test registrations ------------------------------------------------------------------

TEST(ComCreate, UsesATestRegistrationAndRefusesASecondClaim) {
  auto factory = com::ClassFactory<TwoFaced>::make();
  ASSERT_TRUE(com::testing::registerClassObject(kLocalClsid, factory.get()).ok());
  // A second registration of the same CLSID is refused, even with the same factory.
  EXPECT_EQ(com::testing::registerClassObject(kLocalClsid, factory.get()).code(),
            static_cast<uint32_t>(CO_E_OBJISREG));

  auto first = com::create<IFirst>(kLocalClsid);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)->first(), 1);

  com::ComPtr<IFirst> aggregated;
  // A non-null outer unknown asks for aggregation, which the factory refuses both through
  // createInstance and when called directly.
  EXPECT_EQ(com::createInstance(kLocalClsid, first->get(), CLSCTX_INPROC_SERVER, IFirst::kIid, aggregated.putVoid()),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(first->get(), IFirst::kIid, aggregated.putVoid()), CLASS_E_NOAGGREGATION);
  // The non-null start value shows that a failed creation writes nullptr to the output rather than
  // leaving it unchanged.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(com::createInstance(kLocalClsid, nullptr, CLSCTX_INPROC_SERVER, IClassFactory::kIid, &none),
            E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  ASSERT_TRUE(com::testing::revokeClassObject(kLocalClsid).ok());
  // Revoking twice reports kNotFound, and with no test registration and no registry entry the
  // CLSID is then unknown to creation.
  EXPECT_EQ(com::testing::revokeClassObject(kLocalClsid).code(), platform::errc::kNotFound);
  EXPECT_EQ(com::create<IFirst>(kLocalClsid).code(), static_cast<uint32_t>(REGDB_E_CLASSNOTREG));
}

TEST(ComCreate, ReportsWhyARegisteredClassCannotBeCreated) {
  const CLSID kMissingFile = makeGuid(0x44444444, 4, 4, {4, 4, 4, 4, 4, 4, 4, 1});
  const CLSID kNoExport = makeGuid(0x44444444, 4, 4, {4, 4, 4, 4, 4, 4, 4, 2});
  const CLSID kNoClass = makeGuid(0x44444444, 4, 4, {4, 4, 4, 4, 4, 4, 4, 3});
  const CLSID kEmptyPath = makeGuid(0x44444444, 4, 4, {4, 4, 4, 4, 4, 4, 4, 4});
  const CLSID kUnknown = makeGuid(0x44444444, 4, 4, {4, 4, 4, 4, 4, 4, 4, 5});
  registerInproc(kMissingFile, PlatformHomeTest::bin() + "/Missing.dll");
  registerInproc(kNoExport, PlatformHomeTest::bin() + "/NoFactory.dll");
  registerInproc(kNoClass, PlatformHomeTest::bin() + "/BadScript.dll");
  registerInproc(kEmptyPath, "");
  // Swaps in a sink that discards reports, so the expected failures below reach no earlier test's
  // sink.
  com::setErrorSink([](std::string_view, const platform::Error&) {});

  struct Row {
    const char* name;
    CLSID clsid;
    HRESULT hr;
  };
  const Row rows[] = {
      {"not registered", kUnknown, REGDB_E_CLASSNOTREG},
      {"empty server path", kEmptyPath, REGDB_E_CLASSNOTREG},
      {"file missing", kMissingFile, static_cast<HRESULT>(0x8007007E)},
      {"export missing", kNoExport, static_cast<HRESULT>(0x8007007F)},
      {"module answers no such class", kNoClass, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(com::createInstance(row.clsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, &out), row.hr);
    EXPECT_EQ(out, nullptr);
  }
  void* out = nullptr;
  // A null output pointer is rejected with E_POINTER before the CLSID is looked up.
  EXPECT_EQ(com::createInstance(kUnknown, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, nullptr), E_POINTER);
  EXPECT_EQ(com::createInstance(kUnknown, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, &out), REGDB_E_CLASSNOTREG);
}

// The creations that name the path of a module loaded for an earlier one take it as it is, holding the one
// reference; a file gone from that path is reported as before, as a connector whose module was removed.
TEST(ComCreate, CreatesAgainFromTheModuleLoadedForThatPathWhileTheFileIsTheSame) {
  // The copy gets its own file name, so findLoaded below can tell its module apart from the one
  // registered for SampleServer.dll.
  const std::string folder = PlatformHomeTest::root() + "/servers";
  const std::string path = folder + "/SampleCopy.dll";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(PlatformHomeTest::bin() + "/SampleServer.dll", path);
  auto create = [&] {
    void* out = nullptr;
    HRESULT hr = com::createInstance(kSampleClsid, nullptr, CLSCTX_INPROC_SERVER, ISample::kIid, &out, path);
    // Releasing each object at once leaves only the runtime's own hold on the module for the
    // reference count to show.
    if (out) static_cast<ISample*>(out)->Release();
    return hr;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(create(), S_OK) << "creation " << i;
  platform::module::Handle loaded = platform::module::findLoaded("SampleCopy.dll");
  ASSERT_NE(loaded, nullptr);
  // Three creations from the same path loaded the module once: the count is 1, not 3.
  EXPECT_EQ(platform::module::referenceCount(loaded), 1);

  com::setErrorSink([](std::string_view, const platform::Error&) {});
  ASSERT_TRUE(std::filesystem::remove(path));
  // With the file removed, creation fails with the same result the missing-file row of the
  // previous test expects.
  EXPECT_EQ(create(), static_cast<HRESULT>(0x8007007E)) << "the file gone";
}

// ---- ProgIDs --------------------------------------------------------------------------------------------

TEST(ComProgId, ReadsClsidThenFollowsCurVerOnce) {
  const std::string kClsid = "{7EBB4A80-E772-11D2-9068-00104B94F2FF}";
  // Writes the default value of a key, creating the key if needed.
  auto set = [](const std::string& path, const std::string& value) {
    auto key = reg::Key::create(reg::Root::ClassesRoot, path);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->setString("", value).ok());
  };
  set("App.Thing.1\\CLSID", kClsid);
  set("App.Thing\\CurVer", "App.Thing.1");
  set("App.Chain\\CurVer", "App.Thing");  // CurVer of a name that has only a CurVer itself
  set("App.Broken\\CLSID", "not a guid");
  set("App.Dangling\\CurVer", "App.Nowhere");

  struct Row {
    const char* progId;
    HRESULT hr;
  };
  // Lookup ignores case; App.Thing reaches the CLSID through one CurVer step, App.Chain fails
  // because its CurVer leads to App.Thing, which has only a CurVer of its own; a name containing a
  // backslash is refused rather than read as a key path.
  const Row rows[] = {{"App.Thing.1", S_OK},        {"app.thing.1", S_OK},       {"App.Thing", S_OK},
                      {"App.Chain", CO_E_CLASSSTRING}, {"App.Broken", CO_E_CLASSSTRING},
                      {"App.Dangling", CO_E_CLASSSTRING}, {"App.Missing", CO_E_CLASSSTRING},
                      {"", CO_E_CLASSSTRING},          {"App.Thing.1\\CLSID", CO_E_CLASSSTRING}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.progId);
    // Starting from a non-null value shows that every failure resets the output to GUID_NULL.
    CLSID clsid = kSampleClsid;
    EXPECT_EQ(com::clsidFromProgId(row.progId, &clsid), row.hr);
    EXPECT_EQ(com::toString(clsid), row.hr == S_OK ? kClsid : com::toString(GUID_NULL));
  }
}

// ---- The sample server, registered by comreg in another process ---------------------------------------

TEST(ComSampleServer, RegistersThroughComregAndCreatesByClsidAndProgId) {
  // comreg runs in another process, so everything checked below comes from the registry it wrote,
  // not from state in this process.
  ToolRun reg = runTool("comreg SampleServer.dll");
  ASSERT_EQ(reg.status, 0) << reg.out;

  const std::string clsidKey = "CLSID\\" + com::toString(kSampleClsid);
  // The server path is stored absolute, under the test's bin folder, even though comreg was given
  // only the file name.
  EXPECT_EQ(defaultOf(clsidKey + "\\InprocServer32"), PlatformHomeTest::bin() + "/SampleServer.dll");
  EXPECT_EQ(defaultOf("Nimbo.Sample\\CurVer"), "Nimbo.Sample.1");
  EXPECT_TRUE(keyExists(clsidKey + "\\Implemented Categories\\" + com::toString(kSampleCategory)));
  EXPECT_EQ(defaultOf("TypeLib\\" + com::toString(kSampleLibId) + "\\1.0\\0\\linux64"),
            PlatformHomeTest::bin() + "/SampleServer.dll");

  // By CLSID: the factory learns which CLSID was asked for.
  for (const CLSID& asked : {kSampleClsid, kSampleAliasClsid}) {
    SCOPED_TRACE(com::toString(asked));
    auto sample = com::create<ISample>(asked);
    ASSERT_TRUE(sample.ok()) << sample.error().text();
    CLSID reported{};
    ASSERT_EQ((*sample)->GetClsid(&reported), S_OK);
    EXPECT_EQ(reported, asked);
    int32_t sum = 0;
    EXPECT_EQ((*sample)->Add(40, 2, &sum), S_OK);
    EXPECT_EQ(sum, 42);
  }

  // By the version-independent ProgID: CurVer leads to the versioned one and its CLSID.
  CLSID clsid{};
  // The version-independent ProgID resolves by one CurVer step to the versioned ProgID and from
  // there to kSampleClsid.
  ASSERT_EQ(com::clsidFromProgId(kSampleIndependentProgId, &clsid), S_OK);
  EXPECT_EQ(clsid, kSampleClsid);

  // The module stays loaded and answers DllCanUnloadNow from its lock count.
  platform::module::Handle server = platform::module::findLoaded("SampleServer.dll");
  ASSERT_NE(server, nullptr);
  auto canUnload = platform::module::symbol(server, "DllCanUnloadNow");
  ASSERT_TRUE(canUnload.ok());
  // Calling the export directly shows the server's own lock count, independent of this process's
  // module lock.
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(*canUnload);
  {
    auto sample = com::create<ISample>(clsid);
    ASSERT_TRUE(sample.ok());
    // While the object lives the server refuses to unload; once the scope ends it agrees.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
  }
  EXPECT_EQ(canUnloadNow(), S_OK);

  // By its absolute path, as an installer names it; "/u" is still the option, the path is not.
  for (const char* command : {"comreg /u ", "comreg "}) {
    ToolRun byPath = runTool(command + PlatformHomeTest::bin() + "/SampleServer.dll");
    ASSERT_EQ(byPath.status, 0) << byPath.out;
  }
  EXPECT_EQ(defaultOf(clsidKey + "\\InprocServer32"), PlatformHomeTest::bin() + "/SampleServer.dll");

  // Products come and go by DllInstall.
  ToolRun install = runTool("comreg -n -i:P1 SampleServer.dll");
  ASSERT_EQ(install.status, 0) << install.out;
  EXPECT_TRUE(keyExists(clsidKey + "\\Implemented Products\\P1"));

  // Unregistering removes the script's keys except the NoRemove ones, whose children go.
  ToolRun unreg = runTool("comreg -u SampleServer.dll");
  ASSERT_EQ(unreg.status, 0) << unreg.out;
  EXPECT_FALSE(keyExists(clsidKey));
  EXPECT_FALSE(keyExists("Nimbo.Sample.1"));
  EXPECT_FALSE(keyExists("Nimbo.Sample"));
  EXPECT_FALSE(keyExists("TypeLib\\" + com::toString(kSampleLibId)));
  // CLSID and Nimbo Samples survive unregistration as NoRemove keys, while the Sample key beneath
  // Nimbo Samples is deleted.
  EXPECT_TRUE(keyExists("CLSID"));
  EXPECT_TRUE(keyExists("Nimbo Samples"));
  EXPECT_FALSE(keyExists("Nimbo Samples\\Sample"));
  EXPECT_EQ(com::create<ISample>(kSampleClsid).code(), static_cast<uint32_t>(REGDB_E_CLASSNOTREG));
}

TEST(ComReg, ExitStatusNamesTheStepThatFailed) {
  struct Row {
    const char* name;
    const char* commandLine;
    int status;
    const char* says;
  };
  // The exit status tells which step failed: 1 loading the module, 2 finding the entry, 3 the
  // entry returning a failure, 4 a bad command line.
  const Row rows[] = {
      {"module missing", "comreg Missing.dll", 1, "cannot load module 'Missing.dll'"},
      {"entry missing", "comreg NoFactory.dll", 2, "has no entry DllRegisterServer"},
      {"entry failed", "comreg BadScript.dll", 3, "0x80004005"},
      {"no module", "comreg", 4, "no module named"},
      {"-n without -i", "comreg -n SampleServer.dll", 4, "-n needs -i"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToolRun r = runTool(row.commandLine);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
  }
  // The failed script wrote nothing, not even the keys before its error.
  EXPECT_FALSE(keyExists("BadScript.Object"));
}

// ---- Categories and type libraries --------------------------------------------------------------------

TEST(ComCategories, BuiltInManagerAddsAndRemovesImplementedCategories) {
  // The standard categories manager is built into the runtime, so it is created without any
  // registry entry.
  auto manager = com::create<ICatRegister>(CLSID_StdComponentCategoriesMgr);
  ASSERT_TRUE(manager.ok()) << manager.error().text();
  const CATID cats[] = {makeGuid(0x994F5110, 0x3F91, 0x11D2, {0xAE, 0x6F, 0x00, 0x10, 0x4B, 0x22, 0x0B, 0x5A}),
                        makeGuid(0x994F5117, 0x3F91, 0x11D2, {0xAE, 0x6F, 0x00, 0x10, 0x4B, 0x22, 0x0B, 0x5A})};
  const std::string implemented = "CLSID\\" + com::toString(kSampleClsid) + "\\Implemented Categories";

  // Each CATID becomes a subkey named by its braced text under Implemented Categories.
  ASSERT_EQ((*manager)->RegisterClassImplCategories(kSampleClsid, 2, cats), S_OK);
  EXPECT_TRUE(keyExists(implemented + "\\{994F5110-3F91-11D2-AE6F-00104B220B5A}"));
  EXPECT_TRUE(keyExists(implemented + "\\{994F5117-3F91-11D2-AE6F-00104B220B5A}"));

  // A count of 1 removes only cats[0]; the parent key stays because the second category is still
  // listed.
  ASSERT_EQ((*manager)->UnRegisterClassImplCategories(kSampleClsid, 1, cats), S_OK);
  EXPECT_FALSE(keyExists(implemented + "\\{994F5110-3F91-11D2-AE6F-00104B220B5A}"));
  EXPECT_TRUE(keyExists(implemented));
  // Removing cats[0] again is not an error, and once the list is empty the Implemented Categories
  // key itself goes, leaving the CLSID key.
  ASSERT_EQ((*manager)->UnRegisterClassImplCategories(kSampleClsid, 2, cats), S_OK);
  EXPECT_FALSE(keyExists(implemented)) << "an empty Implemented Categories key is dropped";
  EXPECT_TRUE(keyExists("CLSID\\" + com::toString(kSampleClsid)));

  // Only the implemented-category calls are supported; the others return E_NOTIMPL, and a null
  // list with a non-zero count returns E_POINTER.
  EXPECT_EQ((*manager)->RegisterCategories(0, nullptr), E_NOTIMPL);
  EXPECT_EQ((*manager)->RegisterClassReqCategories(kSampleClsid, 2, cats), E_NOTIMPL);
  EXPECT_EQ((*manager)->RegisterClassImplCategories(kSampleClsid, 1, nullptr), E_POINTER);
}

TEST(ComTypeLibrary, WritesVersionAndPathKeysAndRemovesThem) {
  const GUID libid = makeGuid(0x55555555, 5, 5, {5, 5, 5, 5, 5, 5, 5, 5});
  const std::string key = "TypeLib\\" + com::toString(libid);
  // The minor version is written in hex, so 1.10 is stored under the key 1.a, while 2.0 stays 2.0.
  ASSERT_TRUE(com::registerTypeLibrary(nullptr, libid, 1, 10, "Five Library").ok());
  ASSERT_TRUE(com::registerTypeLibrary(nullptr, libid, 2, 0, "Five Library 2").ok());
  EXPECT_EQ(defaultOf(key + "\\1.a"), "Five Library");
  // With no module given, the path entry names the running program.
  EXPECT_EQ(defaultOf(key + "\\1.a\\0\\linux64"), platform::module::programPath());
  ASSERT_TRUE(com::unregisterTypeLibrary(libid, 1, 10).ok());
  EXPECT_FALSE(keyExists(key + "\\1.a"));
  // The LIBID key remains while version 2.0 is registered, and removing that last version drops
  // it.
  EXPECT_TRUE(keyExists(key));
  ASSERT_TRUE(com::unregisterTypeLibrary(libid, 2, 0).ok());
  EXPECT_FALSE(keyExists(key));
  EXPECT_TRUE(com::unregisterTypeLibrary(libid, 2, 0).ok()) << "removing what is gone is not an error";
}

// ---- Initialisation and task memory -------------------------------------------------------------------

TEST(ComInitialize, CountsPerThreadAndTakesAnInjectedFailure) {
  // The first initialisation on a thread returns S_OK and later ones S_FALSE, each raising the
  // count.
  EXPECT_EQ(com::initialize(), S_OK);
  EXPECT_EQ(com::initialize(), S_FALSE);
  EXPECT_EQ(com::initializeCount(), 2);
  HRESULT onOtherThread = E_FAIL;
  std::thread([&] {
    // The count is per thread: a fresh thread starts at zero and so gets S_OK.
    onOtherThread = com::initialize();
    com::uninitialize();
  }).join();
  EXPECT_EQ(onOtherThread, S_OK) << "each thread counts its own initialisations";
  com::uninitialize();
  com::uninitialize();
  // The count stops at zero rather than going negative.
  com::uninitialize();  // one too many is ignored
  EXPECT_EQ(com::initializeCount(), 0);

  const HRESULT kStartFailed = static_cast<HRESULT>(0x800401F0u);
  // Injects the next result of initialize; a failed call leaves the count unchanged, and S_OK
  // clears the injection.
  com::testing::failInitialize(kStartFailed);
  EXPECT_EQ(com::initialize(), kStartFailed);
  EXPECT_EQ(com::initializeCount(), 0);
  com::testing::failInitialize(S_OK);
  EXPECT_EQ(com::initialize(), S_OK);
  com::uninitialize();
}

TEST(ComTaskMemory, HonoursInjectedFailuresAndKeepsTheOldBlock) {
  char* text = com::taskStrDup("organizer");
  ASSERT_NE(text, nullptr);
  // With a limit of 0 every following allocation fails, until -1 lifts the limit.
  platform::mem::testing::failAllocationsAfter(0);
  EXPECT_EQ(com::taskAlloc(16), nullptr);
  // A failed resize returns nullptr and leaves the original block valid, so the caller must keep
  // its old pointer.
  EXPECT_EQ(com::taskRealloc(text, 64), nullptr);
  EXPECT_STREQ(text, "organizer") << "a failed resize keeps the block";
  platform::mem::testing::failAllocationsAfter(-1);
  // A successful resize keeps the old contents, including the terminating zero.
  char* grown = static_cast<char*>(com::taskRealloc(text, 64));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "organizer");
  com::taskFree(grown);
  // Freeing nullptr does nothing.
  com::taskFree(nullptr);
  // A zero-byte request still returns a distinct non-null block that must be freed.
  void* empty = com::taskAlloc(0);
  EXPECT_NE(empty, nullptr);
  com::taskFree(empty);
}
