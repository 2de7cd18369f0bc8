// File: organizer/connector/organizer_conformance_test.cpp
// cvxverdel5 in the connector conformance suite, against VerdelApi.DLL and the orgapi32.dll stand-in.
#include "organizer/connector/ids.h"
#include "outside/orgapi32/fixture.h"
#include "testing/conformance/conformance_fixture.h"

namespace {

class Organizer final : public conformance::StandInBackend {
 public:
  Organizer() : StandInBackend("cvxverdel5.dll", organizer::connector::kManagerClsid) {}

  // The Address section of an Organizer file the connector makes from its template; the company is the field
  // no change writes; every record reads back its section's name and its confidential flag (0 unless set).
  conformance::Traits traits() const override {
    conformance::Traits t;
    t.thirdCode = 21000;
    t.derived = {17000, 21270};
    t.dataFile = "diary.or5";
    return t;
  }
};

}  // namespace

NIMBO_CONFORMANCE_INSTANCE(cvxverdel5, orgapi32, Organizer)
