// NimboXlator in the connector conformance suite, against the CAP server stand-in (the online tests' service
// fixture): failures come from its fault rules, the Nth HTTP request answered with status 500.
#include "connectors/online/end_to_end_fixture.h"
#include "connectors/online/online_ids.h"
#include "testing/conformance/conformance_fixture.h"

namespace conformance {
namespace {

class OnlineBackend final : public Backend {
 public:
  void start() override { service_.start(); }
  CLSID manager() const override { return online::kManagerClsid; }
  cvengine::Storage& storage() override { return service_.store_->storage(); }
  std::string scope() const override { return service_.scope(); }
  void failAtCall(int64_t n) override {
    ASSERT_TRUE(service_.fx_.faults().clear().ok());
    if (n > 0) {
      ASSERT_TRUE(service_.fx_.faults().add("fault http " + std::to_string(n) + " status=500").ok());
    }
  }

  // The service cuts a name to 512 bytes, keeps repeats, and a full export starts the connector's history
  // afresh, with new identifiers.
  Traits traits() const override {
    Traits t;
    t.fullExportKeepsIds = false;
    t.cleanse = {{"a given name over 512 bytes", t.otherCode, std::string(600, 'x'), std::string(512, 'x')}};
    t.repeats = RepeatCase{connectors::kSectionCalendar,
                           {{17230, "Standup"}, {17020, "20020315"}, {17030, "0900"}, {17040, "20020315"},
                            {17050, "0915"}},
                           2, 1, 6, 37328};
    return t;
  }

 private:
  online_test::OnlineService service_;
};

INSTANTIATE_TEST_SUITE_P(Online, ConnectorConformance,
                         ::testing::Values(Instance{"NimboXlator", [] { return std::make_unique<OnlineBackend>(); }}),
                         nameOf);

}  // namespace
}  // namespace conformance
