// File: outside/actole/include/outside/actole/fixture.h
// Test API of the automation server: its control store (faults, journal, settings) and its registration.
// Databases themselves are built and inspected with ActDb (act_db.h).
#pragma once

#include <string>
#include <string_view>

#include "outside/common/control.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::actole {

// The registry script of the class: the ProgID "ACTOLE.DATABASE" and the CLSID with its in-process module.
std::string registryScript();

class Fixture {
 public:
  static platform::Result<Fixture> open(const platform::Home& home = platform::Home::current());

  // Makes "ACTOLE.DATABASE" creatable in this process without loading actole.dll: the ProgID keys are
  // written to the home's registry and the class factory is registered with the COM runtime until revoked
  // (uninstallInProcess) or the end of the test.
  platform::Result<void> installInProcess();
  platform::Result<void> uninstallInProcess();
  // Registers actole.dll at modulePath under the ProgID in the home's registry (as DllRegisterServer does).
  platform::Result<void> install(const std::string& modulePath);

  // The version every database reports ("40.3"); an empty text restores the files' own.
  platform::Result<void> setVersion(std::string_view version) { return control_.settings().set("version", version); }

  // The automation calls the server answered, added up over its sessions (each adds its calls when its file is
  // closed or its objects are released). The journal holds only failed calls and the sessions' own calls, or
  // every call while the setting "journal-calls" is on.
  platform::Result<int64_t> calls();

  Control& control() { return control_; }
  Faults& faults() { return control_.faults(); }
  Journal& journal() { return control_.journal(); }
  Settings& settings() { return control_.settings(); }

 private:
  explicit Fixture(Control control) : control_(std::move(control)) {}
  Control control_;
};

}  // namespace outside::actole
