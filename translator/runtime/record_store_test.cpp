// The record store's forwarders against the CVTIF32.DLL stand-in loaded as the engine would.
#include "translator/runtime/test_log.h"
#include "translator/runtime/record_store.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cvutil/session_log.h"
#include "outside/cvtif32/api.h"
#include "outside/cvtif32/fixture.h"
#include "platform/module/module.h"
#include "translator/runtime/context.h"

namespace translator {
namespace {

// One argument of each type the family takes, recognisable in the stand-in's journal.
int32_t gInt = 0;
// The pointed-to integers and text slot are globals so each forwarder's output arguments have
// somewhere to land, and the checks below can see what was passed.
uint32_t gUint = 0;
const char* gText = nullptr;
char gBuffer[64];
// Picks the argument for one parameter type: text parameters get "Field", the pointer types get
// the globals above, void* gets null, and every other type is built from 7. The journal checks
// below look for exactly these values.
template <typename T>
T Arg() {
  if constexpr (std::is_same_v<T, const char*>) return "Field";
  else if constexpr (std::is_same_v<T, int32_t*>) return &gInt;
  else if constexpr (std::is_same_v<T, uint32_t*>) return &gUint;
  else if constexpr (std::is_same_v<T, const char**>) return &gText;
  else if constexpr (std::is_same_v<T, char*>) return gBuffer;
  else if constexpr (std::is_same_v<T, void*>) return nullptr;
  else return T(7);
}
// Calls one forwarder with one Arg per parameter. gInt is reset to 16 before each call, so an
// int32_t* argument always arrives holding 16; that is the "length=16" the journal check accepts.
template <typename... A>
int32_t CallWithArgs(int32_t (*fn)(TranslatorEnv*, A...), TranslatorEnv* ctx) {
  gInt = 16;
  return fn(ctx, Arg<A>()...);
}

// One forwarder under test: its ordinal, its C name as text, and a plain function that calls it
// with the Arg values.
struct Row {
  uint16_t ordinal;
  const char* name;
  int32_t (*call)(TranslatorEnv*);
};
// Applied to each entry of the operations list, this builds a Row whose lambda calls the named
// forwarder through CallWithArgs; the expected-value and parameter columns are not used.
#define TRANSLATOR_TEST_ROW(ord, exp, fn, params, args) \
  {ord, #fn, [](TranslatorEnv* ctx) { return CallWithArgs(&fn, ctx); }},
const Row kRows[] = {TRANSLATOR_RECORD_STORE_OPERATIONS(TRANSLATOR_TEST_ROW)};
#undef TRANSLATOR_TEST_ROW

using test_log::Log;
using test_log::Count;

class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = platform::module::load(std::string(NIMBO_BIN_DIR) + "/CVTIF32.DLL");
    ASSERT_TRUE(h) << h.error().text();
    env_.recordStoreModule = *h;
    auto fixture = outside::cvtif32::Fixture::open();
    ASSERT_TRUE(fixture);
    fixture_.emplace(std::move(*fixture));
  }
  // Frees the handle SetUp loaded, so each test starts with a fresh load.
  void TearDown() override { platform::module::free(static_cast<platform::module::Handle>(env_.recordStoreModule)); }
  TranslatorEnv env_;
  std::optional<outside::cvtif32::Fixture> fixture_;
};

// Each member reaches its ordinal with its arguments and hands the library's answer back; the members the
// library does not offer answer -717, logged with the ordinal.
TEST_F(RecordStoreTest, EveryForwarderReachesItsOrdinal) {
  std::set<uint16_t> offered;
  for (const auto& o : outside::cvtif32::kOperations) {
    offered.insert(o.ordinal);
    // Every offered operation is told to answer 1000 plus its ordinal, so a result shows which
    // ordinal was actually reached.
    ASSERT_TRUE(fixture_->faults().add("fault cvtif." + std::string(o.name) + " * result=" + std::to_string(1000 + o.ordinal)).ok());
  }
  ASSERT_EQ(std::size(kRows), 53u);  // and CVTIFNewEpoch
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const int32_t result = r.call(&env_);
    if (offered.count(r.ordinal)) {
      EXPECT_EQ(result, 1000 + r.ordinal);
      // Skips the five-letter "CVTIF" prefix of the C name so it matches the journal's "cvtif."
      // operation names.
      auto calls = fixture_->calls("cvtif." + std::string(r.name + 5)).value();
      ASSERT_EQ(calls.size(), 1u);
      // The subject is either empty or one of the values Arg supplies, "Field" or 7.
      EXPECT_TRUE(calls[0].subject.empty() || calls[0].subject == "Field" || calls[0].subject == "7") << calls[0].subject;
      EXPECT_EQ(calls[0].args.find("=7") != std::string::npos || calls[0].args.find("length=16") != std::string::npos ||
                    calls[0].args.empty(),
                true)
          << calls[0].args;
    } else {
      EXPECT_EQ(result, kRecordStoreMissing);
      EXPECT_EQ(Count(Log(), "Error " + std::to_string(r.ordinal) + ".-717 at core\\engine\\cvtif2\\CVTIFFN"), 1u);
    }
  }
}

TEST_F(RecordStoreTest, ValuesTravelThroughUnchanged) {
  outside::cvtif32::Script script;
  // One record whose "Title" holds three bytes with a NUL in the middle, to show that the bytes
  // are not cut at the NUL.
  script.record().ids("U1").in("Title", std::string("a\0b", 3));
  auto begin = platform::module::symbol(static_cast<platform::module::Handle>(env_.recordStoreModule),
                                        outside::cvtif32::kSessionBegin);
  ASSERT_TRUE(begin);
  reinterpret_cast<outside::cvtif32::SessionBeginFn>(*begin)(&env_, &script);
  EXPECT_EQ(CVTIFReadRecord(&env_), 0);
  char buffer[8];
  // length goes in as the buffer size (8) and comes back as the number of bytes copied, 3 here.
  int32_t length = sizeof buffer;
  EXPECT_EQ(CVTIFGetAndCopyField(&env_, "Title", 3, &length, buffer), 0);
  EXPECT_EQ(std::string(buffer, length), std::string("a\0b", 3));
  // The script holds one record, so moving past it reports that no records remain.
  EXPECT_EQ(CVTIFNextRecord(&env_), kNoMoreRecords);
  auto end = platform::module::symbol(static_cast<platform::module::Handle>(env_.recordStoreModule),
                                      outside::cvtif32::kSessionEnd);
  reinterpret_cast<outside::cvtif32::SessionEndFn>(*end)(&env_);
}

// The look-up is made on every call: an entry hidden now and shown again is found again.
TEST_F(RecordStoreTest, HiddenEntryIsMissingOnlyWhileHidden) {
  // Two rules for EndLoad: one hides the entry, the other would make it answer 4017. While the
  // entry is hidden, the result rule is never reached.
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault cvtif.EndLoad * omit")).ok());
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault cvtif.EndLoad * result=4017")).ok());
  EXPECT_EQ(CVTIFEndLoad(&env_), kRecordStoreMissing);
  EXPECT_EQ(Count(Log(), "Error 8.-717 at "), 1u);
  // Clearing every rule and adding back only the result rule shows the entry again. Because the
  // look-up is repeated on each call, the next call now gets 4017.
  ASSERT_TRUE(fixture_->faults().clear().ok());
  ASSERT_TRUE(fixture_->faults().add(std::string_view("fault cvtif.EndLoad * result=4017")).ok());
  EXPECT_EQ(CVTIFEndLoad(&env_), 4017);
  // A default-constructed environment and a null one both answer as missing.
  TranslatorEnv none;
  EXPECT_EQ(CVTIFEndLoad(&none), kRecordStoreMissing);
  EXPECT_EQ(CVTIFEndLoad(nullptr), kRecordStoreMissing);
}

TEST_F(RecordStoreTest, NewEpochLoadsTheLibraryItself) {
  // The directory does not exist, so loading fails. The logged path is the directory with
  // "/CVTIF32.DLL" appended.
  EXPECT_EQ(CVTIFNewEpoch(1, "/nowhere/at/all", 2, 3), kRecordStoreNotLoadable);
  EXPECT_EQ(Count(Log(), "Error /nowhere/at/all/CVTIF32.DLL.19 at "), 1u);
  // The stand-in has no epochs: the library loads, the entry is missing.
  EXPECT_EQ(CVTIFNewEpoch(1, NIMBO_BIN_DIR "/", 2, 3), kRecordStoreMissing);
  // With and without a trailing slash the same library loads. Each of the two calls logs one
  // missing-entry line, hence the count of two.
  EXPECT_EQ(CVTIFNewEpoch(1, NIMBO_BIN_DIR, 2, 3), kRecordStoreMissing);
  EXPECT_EQ(Count(Log(), "Error 27.-717 at "), 2u);
}

}  // namespace
}  // namespace translator
