// MemLink A and B in the connector conformance suite: failures come from the store's fail-call option.
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "testing/conformance/conformance_fixture.h"

namespace conformance {
namespace {

class MemLinkBackend final : public RegisteredModule {
 public:
  explicit MemLinkBackend(int side)
      : RegisteredModule(memlink::kModuleFile, side == 0 ? memlink::kClsidA : memlink::kClsidB), side_(side) {}

  // The store of the address book (the section the failure case runs), as the connector finds it.
  void failAtCall(int64_t n) override {
    auto folder = platform::Home::current().sub("memlink");
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    const int32_t system = side_ == 0 ? memlink::kSystemA : memlink::kSystemB;
    auto store = memlink::Store::open(*folder + "/" + std::to_string(system) + "-3.mls");
    ASSERT_TRUE(store.ok()) << store.error().text();
    memlink::Options options = store->options();
    options.failAtCall = n;
    ASSERT_TRUE(store->setOptions(options).ok());
  }

  Traits traits() const override {
    Traits t;
    t.cleanse = {{"trailing blanks", t.otherCode, "Ann  ", "Ann"}};
    t.repeats = RepeatCase{connectors::kSectionCalendar,
                           {{17230, "Standup"}, {17020, "20020315"}, {17030, "0900"}, {17040, "20020315"},
                            {17050, "0915"}},
                           2, 1, 6, 37328};
    return t;
  }

 private:
  int side_;
};

INSTANTIATE_TEST_SUITE_P(MemLink, ConnectorConformance,
                         ::testing::Values(Instance{"MemLinkA", [] { return std::make_unique<MemLinkBackend>(0); }},
                                           Instance{"MemLinkB", [] { return std::make_unique<MemLinkBackend>(1); }}),
                         nameOf);

}  // namespace
}  // namespace conformance
