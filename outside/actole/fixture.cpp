// The automation server's test API: control store and registration.
#include "outside/actole/fixture.h"

#include "outside/actole/server.h"
#include "platform/com/com.h"
#include "platform/com/registrar.h"

namespace outside::actole {

namespace com = platform::com;

// The ProgID key points to the CLSID and the CLSID key points back to the ProgID, with an
// apartment-threaded InprocServer32 whose path is the %MODULE% placeholder that install fills in.
std::string registryScript() {
  const std::string clsid = com::toString(kClsid);
  return "HKCR\n{\n"
         "  ForceRemove ACTOLE.DATABASE = s 'Contact manager database'\n  {\n    CLSID = s '" + clsid + "'\n  }\n"
         "  NoRemove CLSID\n  {\n    ForceRemove " + clsid + " = s 'Contact manager database'\n    {\n"
         "      ProgID = s 'ACTOLE.DATABASE'\n      InprocServer32 = s '%MODULE%'\n      {\n"
         "        val ThreadingModel = s 'Apartment'\n      }\n    }\n  }\n}\n";
}

platform::Result<Fixture> Fixture::open(const platform::Home& home) {
  ASSIGN_OR_RETURN(Control control, Control::open(home, kControlName));
  return Fixture(std::move(control));
}

// Returns 0 when the act_calls table has never been created, checked through sqlite_master.
// Otherwise it returns the sum of n, where coalesce turns an empty table into 0.
platform::Result<int64_t> Fixture::calls() {
  ASSIGN_OR_RETURN(auto table, control_.db().prepare("SELECT 1 FROM sqlite_master WHERE name = 'act_calls'"));
  ASSIGN_OR_RETURN(bool known, table.step());
  if (!known) return int64_t{0};
  ASSIGN_OR_RETURN(auto sum, control_.db().prepare("SELECT coalesce(sum(n), 0) FROM act_calls"));
  ASSIGN_OR_RETURN(bool row, sum.step());
  return row ? sum.int64(0) : int64_t{0};
}

// Writes the registry entries with an empty module path, then registers a class factory for kClsid
// in this process only.
platform::Result<void> Fixture::installInProcess() {
  RETURN_IF_ERROR(install(""));
  auto factory = createClassFactory();
  return com::testing::registerClassObject(kClsid, factory.get());
}

// Revokes only the class object; the registry entries written by install stay.
platform::Result<void> Fixture::uninstallInProcess() { return com::testing::revokeClassObject(kClsid); }

// The empty path from installInProcess becomes the InprocServer32 value unchanged.
platform::Result<void> Fixture::install(const std::string& modulePath) {
  ASSIGN_OR_RETURN(std::string script, com::substituteScript(registryScript(), std::vector<com::Replacement>{{"MODULE", modulePath}}));
  ASSIGN_OR_RETURN(auto roots, com::parseScript(script));
  return com::applyScript(roots, true);
}

}  // namespace outside::actole
