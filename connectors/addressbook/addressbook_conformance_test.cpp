// OexLink5 in the connector conformance suite, against the WAB32.DLL stand-in.
#include "connectors/addressbook/codes.h"
#include "outside/wab32/fixture.h"
#include "testing/conformance/conformance_fixture.h"

namespace {

class AddressBook final : public conformance::StandInBackend {
 public:
  AddressBook() : StandInBackend("OexLink5.dll", addressbook::kManagerClsid) {}

  // The address book keeps every text as it is and has no repeats; the company is the field no change writes;
  // the display name is composed from the name parts when the engine gives none; reports are texts through
  // IErrorLog.
  conformance::Traits traits() const override {
    conformance::Traits t;
    t.thirdCode = 21000;
    t.derived = {21204};
    t.reportsThroughErrorLog = true;
    return t;
  }
};

}  // namespace

NIMBO_CONFORMANCE_INSTANCE(OexLink5, wab32, AddressBook)
