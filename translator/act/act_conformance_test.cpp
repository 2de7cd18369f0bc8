// CVXACT3 in the side conformance suite, over the "ACTOLE.DATABASE" stand-in: a database of its own in the
// test's folder, and a change of it refused through the stand-in's fault switch.
#include <stdlib.h>

#include <string>

#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "testing/conformance/side_conformance.h"

namespace translator::act {
namespace {

std::string makeDatabase(const std::string& folder) {
  auto fixture = outside::actole::Fixture::open();
  EXPECT_TRUE(fixture.ok()) << fixture.error().text();
  if (fixture.ok()) {
    auto installed = fixture->install(std::string(NIMBO_STANDIN_DIR) + "/actole.dll");
    EXPECT_TRUE(installed.ok()) << installed.error().text();
  }
  const std::string file = folder + "/contacts.dbf";
  auto made = outside::actole::ActDb::create(file);
  EXPECT_TRUE(made.ok()) << made.error().text();
  return file;
}

// The nth change of the database in this process is refused.
void failWrite(int n) { ::setenv("NIMBO_FAULT", ("act:write=" + std::to_string(n) + ":fail").c_str(), 1); }

}  // namespace
}  // namespace translator::act

NIMBO_SIDE_CONFORMANCE_TRANSLATOR(CVXACT3, 940, "cvxact3.itb", translator::act::makeDatabase, translator::act::failWrite)
