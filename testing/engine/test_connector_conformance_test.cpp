// EngineTestConnector in the connector conformance suite: failures come from the fault rules of
// <home>/outside/enginetest.
#include "outside/common/control.h"
#include "testing/conformance/conformance_fixture.h"
#include "testing/engine/test_connector.h"

namespace conformance {
namespace {

class EngineTestBackend final : public RegisteredModule {
 public:
  EngineTestBackend() : RegisteredModule("EngineTestConnector.dll", kEngineTestClsid) {}

  void failAtCall(int64_t n) override {
    auto control = outside::Control::open(platform::Home::current(), kEngineTestFaults);
    ASSERT_TRUE(control.ok()) << control.error().text();
    ASSERT_TRUE(control->faults().clear().ok());
    if (n > 0) {
      const std::string rule = "fault " + std::string(kEngineTestFaultCall) + " " + std::to_string(n) + " fail";
      ASSERT_TRUE(control->faults().add(rule).ok());
    }
  }

  // The test connector keeps every value as written and no repeat.
  Traits traits() const override { return Traits{}; }
};

INSTANTIATE_TEST_SUITE_P(EngineTest, ConnectorConformance,
                         ::testing::Values(Instance{"EngineTestConnector", [] { return std::make_unique<EngineTestBackend>(); }}),
                         nameOf);

}  // namespace
}  // namespace conformance
