// OexLink5 in the connector conformance suite, against the WAB32.DLL stand-in: failures come from its fault
// rules, the Nth library call that may fail ("wab.call") answering MAPI_E_CALL_FAILED.
#include "connectors/addressbook/codes.h"
#include "outside/wab32/fixture.h"
#include "testing/conformance/conformance_fixture.h"

namespace conformance {
namespace {

class AddressBookBackend final : public RegisteredModule {
 public:
  AddressBookBackend() : RegisteredModule("OexLink5.dll", addressbook::kManagerClsid) {}

  void start() override {
    RegisteredModule::start();
    auto installed = outside::wab32::install(platform::Home::current(), NIMBO_WAB32_DIR);
    ASSERT_TRUE(installed.ok()) << installed.error().text();
  }
  void failAtCall(int64_t n) override {
    auto store = outside::wab32::Fixture::open();
    ASSERT_TRUE(store.ok()) << store.error().text();
    ASSERT_TRUE(store->faults().clear().ok());
    if (n > 0) {
      ASSERT_TRUE(store->faults().add("fault wab.call " + std::to_string(n) + " fail").ok());
    }
  }

  // The address book keeps every text as it is and has no repeats; the company is the field no change writes;
  // the display name is composed from the name parts when the engine gives none; reports are texts through
  // IErrorLog.
  Traits traits() const override {
    Traits t;
    t.thirdCode = 21000;
    t.derived = {21204};
    t.reportsThroughErrorLog = true;
    return t;
  }
};

INSTANTIATE_TEST_SUITE_P(AddressBook, ConnectorConformance,
                         ::testing::Values(Instance{"OexLink5", [] { return std::make_unique<AddressBookBackend>(); }}),
                         nameOf);

}  // namespace
}  // namespace conformance
