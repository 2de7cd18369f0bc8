#include "platform/module/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/env.h"
#include "platform/base/path.h"
#include "platform/module/prefetch.h"
#include "testing/home.h"
#include "testing/matchers.h"

// Exports of the link-time modules LazyAttach.dll and LazyRefuse.dll.
extern "C" int lazyAttachCall();
extern "C" int lazyAttachCount();
extern "C" uint32_t lazyRefuseCall();
extern "C" int lazyRefuseAttempts();

namespace platform::module {
namespace {

std::string readText(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ModuleTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override { platform::testing::redirectProgramFolder(bin()); }
};

TEST_F(ModuleTest, FindsAModuleUnderAnySpellingOfItsName) {
  struct Row {
    const char* name;
    std::string spelling;
  };
  const Row rows[] = {
      {"exact name", "MiXedCase.dll"},
      {"upper case", "MIXEDCASE.DLL"},
      {"base name without extension", "mixedcase"},
      {"upper-cased path", "BIN/MIXEDCASE.DLL"},
      {"absolute path in another case", bin() + "/mixedCASE.dll"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = load(row.spelling);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(fileName(*h), "MiXedCase.dll");
    EXPECT_EQ(folder(*h), bin() + "/");
    auto value = symbol(*h, "mixedCaseValue");
    ASSERT_TRUE(value);
    EXPECT_EQ(reinterpret_cast<int (*)()>(*value)(), 5);
    free(*h);
  }
}

TEST_F(ModuleTest, MissingModuleNamesWhereItLooked) {
  auto h = load("NoSuchModule.dll");
  ASSERT_FALSE(h);
  EXPECT_THAT(h, ::testing::FailsWith(errc::kModuleNotFound,
                                      "cannot load module 'NoSuchModule.dll': no such file in '" + bin() + "/'"));

  auto byPath = load("bin/NoSuchModule");
  ASSERT_FALSE(byPath);
  EXPECT_EQ(byPath.error().code, errc::kModuleNotFound);
  EXPECT_EQ(byPath.error().text(), "cannot load module 'bin/NoSuchModule.dll': no such file");

  EXPECT_EQ(load("").code(), errc::kBadParameter);
}

TEST_F(ModuleTest, DeletedLinkGivesLibraryMissing) {
  ASSERT_EQ(::unlink((bin() + "/Counter.dll").c_str()), 0);
  EXPECT_EQ(load("Counter.dll").code(), errc::kModuleNotFound);
}

TEST_F(ModuleTest, SearchesTheCurrentFolderAndPathAfterTheProgramFolder) {
  ASSERT_EQ(::mkdir("elsewhere", 0755), 0);
  ASSERT_EQ(::rename((bin() + "/NoEntry.dll").c_str(), "elsewhere/NoEntry.dll"), 0);
  EXPECT_EQ(load("NoEntry.dll").code(), errc::kModuleNotFound);
  env::set("Path", "/nonexistent;" + root() + "/elsewhere");
  auto h = load("NoEntry.dll");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(filePath(*h), root() + "/elsewhere/NoEntry.dll");
  free(*h);
}

TEST_F(ModuleTest, CountsReferencesAndDetachesAtTheLastFree) {
  auto first = load("Counter.dll");
  ASSERT_TRUE(first) << first.error().text();
  auto second = load("counter");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(referenceCount(*first), 2);
  EXPECT_EQ(findLoaded("COUNTER.DLL"), *first);
  EXPECT_EQ(readText("counter.log"), "attach\n");

  free(*second);
  EXPECT_EQ(findLoaded("Counter.dll"), *first) << "one free of two keeps the module";
  EXPECT_EQ(readText("counter.log"), "attach\n");

  free(*first);
  EXPECT_EQ(findLoaded("Counter.dll"), nullptr);
  EXPECT_EQ(readText("counter.log"), "attach\ndetach\n");
}

// The dynamic linker may keep a freed library mapped (another reference to it, a unique symbol in it): freed to
// its last reference it is still gone for the process's look-ups, and a later load attaches it again. (In a
// child: the library loaded again stays loaded for the rest of the process.)
TEST_F(ModuleTest, AFreedModuleTheLinkerKeepsMappedIsNotFoundAndLoadsAgain) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto first = load(bin() + "/Counter.dll");
    if (!first) ::_exit(3);
    void* held = ::dlopen((bin() + "/Counter.dll").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (held == nullptr) ::_exit(4);
    free(*first);
    if (findLoaded("Counter.dll") != nullptr) ::_exit(5);  // freed, though still mapped
    auto again = load("Counter.dll");
    if (!again || findLoaded("Counter.dll") != *again) ::_exit(6);
    ::_exit(0);  // no exit handlers: the log shows the hooks the loads and the free ran
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: first load, 4: still mapped, 5: found after its free, 6: second load";
  EXPECT_EQ(readText("counter.log"), "attach\ndetach\nattach\n");
}

// Counter.dll mapped ahead and not yet loaded: no reference and no attach until a load(), which takes the mapping
// over as its own and attaches it. Returns that load's handle (null when a check failed).
Handle expectMappedUntilLoaded() {
  const Handle mapped = findLoaded("Counter.dll");
  EXPECT_NE(mapped, nullptr);
  if (mapped == nullptr) return nullptr;
  EXPECT_EQ(referenceCount(mapped), 0);
  EXPECT_EQ(readText("counter.log"), "") << "the attach hook waits for load()";
  auto h = load("counter");
  EXPECT_TRUE(h) << h.error().text();
  if (!h) return nullptr;
  EXPECT_EQ(*h, mapped);
  EXPECT_EQ(referenceCount(*h), 1);
  EXPECT_EQ(readText("counter.log"), "attach\n");
  return *h;
}

TEST_F(ModuleTest, PrefetchedModuleIsMappedButAttachedAndCountedOnlyByLoad) {
  prefetch("Counter.dll").wait();
  const Handle h = expectMappedUntilLoaded();
  ASSERT_NE(h, nullptr);
  free(h);
  EXPECT_EQ(findLoaded("Counter.dll"), nullptr) << "the last free unloads it as after any load";
  EXPECT_EQ(readText("counter.log"), "attach\ndetach\n");
}

// The mapping on the caller's own thread: the name is asked for there, the module is mapped when it returns, and
// a load() takes it over as after a prefetch.
TEST_F(ModuleTest, MapAheadMapsOnTheCallingThreadBeforeItReturns) {
  std::thread::id askedOn;
  mapAhead({[&] {
    askedOn = std::this_thread::get_id();
    return std::string("Counter.dll");
  }});
  EXPECT_EQ(askedOn, std::this_thread::get_id());
  const Handle h = expectMappedUntilLoaded();
  ASSERT_NE(h, nullptr);
  free(h);
}

TEST_F(ModuleTest, PrefetchedListMapsEachInTurnPastFailuresAndEmptyAnswers) {
  bool earlierMappedWhenAsked = false;
  prefetch({[] { return std::string("NoSuchModule.dll"); }, [] { return std::string("MiXedCase.dll"); },
            [] { return std::string(); },
            [&] {
              earlierMappedWhenAsked = findLoaded("MiXedCase.dll") != nullptr;
              return std::string("Counter.dll");
            }})
      .wait();
  EXPECT_TRUE(earlierMappedWhenAsked) << "a name is asked for once the module before it is mapped";
  const Handle counter = findLoaded("Counter.dll");
  ASSERT_NE(counter, nullptr) << "a module that is not there does not stop the ones after it";
  EXPECT_EQ(referenceCount(counter), 0);
  EXPECT_EQ(readText("counter.log"), "") << "the attach hook waits for load()";
  EXPECT_EQ(load("NoSuchModule.dll").code(), errc::kModuleNotFound);
}

// The mapping runs without the loader's own lock: while a prefetch maps a module (held in its initialiser by the
// test), the caller still finds loaded modules and the program's folder, and a load() afterwards takes the
// mapped module over as its own.
TEST_F(ModuleTest, LookUpsDoNotWaitForAPrefetchStillMapping) {
  auto counter = load("Counter.dll");
  ASSERT_TRUE(counter) << counter.error().text();
  const std::string mapping = root() + "/mapping", go = root() + "/go";
  ASSERT_EQ(::mkfifo(mapping.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  ::setenv("NIMBO_TEST_MAPPING", mapping.c_str(), 1);
  ::setenv("NIMBO_TEST_GO", go.c_str(), 1);
  auto mapped = prefetch("SlowMap.dll");
  {
    std::ifstream under(mapping);  // the module's initialiser is running once its byte comes
    ASSERT_EQ(under.get(), 'm');
  }
  EXPECT_EQ(findLoaded("Counter.dll"), *counter);
  EXPECT_EQ(referenceCount(*counter), 1);
  EXPECT_EQ(programFolder(), bin() + "/");
  { std::ofstream(go) << 'g'; }
  mapped.wait();
  ::unsetenv("NIMBO_TEST_MAPPING");
  ::unsetenv("NIMBO_TEST_GO");
  auto slow = load("SlowMap.dll");
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(referenceCount(*slow), 1);
  auto value = symbol(*slow, "slowMapValue");
  ASSERT_TRUE(value);
  EXPECT_EQ(reinterpret_cast<int (*)()>(*value)(), 7);
  free(*slow);
  EXPECT_EQ(findLoaded("SlowMap.dll"), nullptr);
  EXPECT_EQ(::dlopen((bin() + "/SlowMap.dll").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "unmapped at the last free: the prefetch's own reference went with the take-over";
  free(*counter);
}

TEST_F(ModuleTest, PrefetchLeavesFailuresToLoad) {
  prefetch("NoSuchModule.dll").wait();
  EXPECT_EQ(load("NoSuchModule.dll").code(), errc::kModuleNotFound);

  prefetch("RefuseAttach.dll").wait();
  auto refused = load("RefuseAttach.dll");
  EXPECT_EQ(refused.code(), errc::kInitFailed);
  EXPECT_EQ(findLoaded("RefuseAttach.dll"), nullptr) << "a refused attach unloads the prefetched module";
}

TEST_F(ModuleTest, ModulesStillLoadedAreDetachedAtExit) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto h = load("Counter.dll");
    std::exit(h ? 0 : 3);  // exit handlers run; the module is never freed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readText("counter.log"), "attach\ndetach\n");
}

TEST_F(ModuleTest, BuildFolderAndTestFolderGiveOneModule) {
  auto viaBuild = load(::testing::home::buildBin() + "/Counter.dll");
  ASSERT_TRUE(viaBuild) << viaBuild.error().text();
  auto viaBin = load(bin() + "/Counter.dll");
  ASSERT_TRUE(viaBin) << viaBin.error().text();
  EXPECT_EQ(*viaBuild, *viaBin);
  EXPECT_EQ(referenceCount(*viaBin), 2);
  EXPECT_EQ(folder(*viaBuild), bin() + "/") << "modules of the build folder report the test's folder";
  EXPECT_EQ(readText("counter.log"), "attach\n");
  free(*viaBin);
  free(*viaBuild);
}

TEST_F(ModuleTest, RefusedAttachLeavesNothingLoaded) {
  auto h = load("RefuseAttach.dll");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code, errc::kInitFailed);
  EXPECT_EQ(h.error().text(), "cannot load module 'RefuseAttach.dll': its attach hook failed");
  EXPECT_EQ(findLoaded("RefuseAttach.dll"), nullptr);
  EXPECT_EQ(readText("refuse.log"), "attach\n") << "no detach after a refused attach";
  // A second try runs the hook again: nothing of the first attempt was kept.
  EXPECT_EQ(load("RefuseAttach.dll").code(), errc::kInitFailed);
  EXPECT_EQ(readText("refuse.log"), "attach\nattach\n");
}

TEST_F(ModuleTest, RefusesAModuleBuiltForAnotherInterfaceVersion) {
  auto h = load("WrongVersion.dll");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code, kBadModuleFormat);
  EXPECT_EQ(h.error().text(), "module 'WrongVersion.dll' was built for platform interface " +
                                  std::to_string(kInterfaceVersion + 1) + ", this program has " +
                                  std::to_string(kInterfaceVersion));
  EXPECT_EQ(findLoaded("WrongVersion.dll"), nullptr);
}

TEST_F(ModuleTest, ModuleWithoutEntryPointsLoadsAndMissingEntriesAreReported) {
  auto h = load("NoEntry.dll");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(symbol(*h, "noEntryValue"));
  auto missing = symbol(*h, "nimboModuleAttach");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, errc::kProcNotFound);
  EXPECT_EQ(missing.error().text(), "module 'NoEntry.dll' has no entry 'nimboModuleAttach'");
  // Entries of the libraries it depends on are not its own.
  EXPECT_EQ(symbol(*h, "strlen").code(), errc::kProcNotFound);
  free(*h);
}

TEST_F(ModuleTest, LooksUpOrdinalsAndDecoratedNames) {
  auto h = load("Ordinals.dll");
  ASSERT_TRUE(h) << h.error().text();
  auto one = symbol(*h, uint16_t{1});
  ASSERT_TRUE(one);
  EXPECT_EQ(reinterpret_cast<int (*)()>(*one)(), 1);

  auto hidden = symbol(*h, uint16_t{2});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().code, errc::kProcNotFound);
  EXPECT_TRUE(symbol(*h, "ordinalTwo")) << "hidden by ordinal, still there by name";

  auto missing = symbol(*h, uint16_t{717});
  EXPECT_EQ(missing.code(), errc::kProcNotFound);
  EXPECT_EQ(missing.error().text(), "module 'Ordinals.dll' has no entry for ordinal 717");

  auto decorated = symbol(*h, "_Add@8");
  ASSERT_TRUE(decorated);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(*decorated)(2, 3), 5);
  EXPECT_EQ(symbol(*h, "_Sub@8").error().text(), "module 'Ordinals.dll' has no entry '_Sub@8'");

  auto plain = load("NoEntry.dll");
  ASSERT_TRUE(plain);
  auto none = symbol(*plain, uint16_t{1});
  EXPECT_EQ(none.code(), errc::kProcNotFound);
  EXPECT_EQ(none.error().text(), "module 'NoEntry.dll' has no entry for ordinal 1: it exports no ordinals");
  free(*plain);
  free(*h);
}

TEST_F(ModuleTest, LinkTimeModuleAttachesAtItsFirstCall) {
  // The link-time module has not attached merely by being loaded with the program.
  int before = lazyAttachCount();
  EXPECT_EQ(lazyAttachCall(), 1);
  EXPECT_EQ(lazyAttachCall(), 1) << "attach runs once";
  EXPECT_EQ(before, 0);
  Handle h = findLoaded("LazyAttach.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(ensureAttached(h));
  auto loaded = load("LazyAttach.dll");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, h);
  free(*loaded);
  EXPECT_EQ(findLoaded("LazyAttach.dll"), h) << "a link-time module stays";
}

TEST_F(ModuleTest, FailedLazyAttachIsRemembered) {
  EXPECT_EQ(lazyRefuseCall(), errc::kInitFailed);
  EXPECT_EQ(lazyRefuseCall(), errc::kInitFailed);
  EXPECT_EQ(lazyRefuseAttempts(), 1);
  EXPECT_EQ(load("LazyRefuse.dll").code(), errc::kInitFailed);
}

TEST_F(ModuleTest, ProgramAndModuleFolders) {
  EXPECT_EQ(programFolder(), bin() + "/");
  EXPECT_EQ(filePath(nullptr), programPath());
  EXPECT_EQ(thisModule(), nullptr) << "code of the program";
  static int programData = 0;
  static const char* const programText = "text";
  EXPECT_EQ(moduleOf(&programData), nullptr) << "the program's writable data";
  EXPECT_EQ(moduleOf(&programText), nullptr) << "the program's read-only data";
  EXPECT_NE(moduleOf(reinterpret_cast<const void*>(&platform::module::programFolder)), nullptr)
      << "code of the platform's library";
  platform::testing::redirectProgramFolder("");
  EXPECT_NE(programFolder(), bin() + "/");
  EXPECT_EQ(programPath().front(), '/');
  EXPECT_EQ(programPath(), loadedFrom(nullptr)) << "no longer redirected: the program as started";
  EXPECT_EQ(filePath(nullptr), programPath());
  platform::testing::redirectProgramFolder(bin());
  EXPECT_EQ(programPath(), bin() + "/" + path::nameOf(loadedFrom(nullptr))) << "redirected again";
}

// A module stays loaded while a later test runs in a fresh copy of the program folder; it must report that
// copy, not the folder of the test that loaded it first (which is gone by then).
TEST_F(ModuleTest, AModuleLoadedFromAnEarlierCopyReportsTheCurrentProgramFolder) {
  const std::string earlier = root() + "/earlier-bin";
  ASSERT_EQ(::mkdir(earlier.c_str(), 0755), 0);
  ASSERT_EQ(::link((bin() + "/MiXedCase.dll").c_str(), (earlier + "/MiXedCase.dll").c_str()), 0);
  platform::testing::redirectProgramFolder(earlier);
  auto h = load(earlier + "/MiXedCase.dll");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(folder(*h), earlier + "/");

  platform::testing::redirectProgramFolder(bin());
  EXPECT_EQ(folder(*h), bin() + "/");
  EXPECT_EQ(filePath(*h), bin() + "/MiXedCase.dll");
  free(*h);
}

}  // namespace
}  // namespace platform::module
