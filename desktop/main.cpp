// File: desktop/main.cpp
// NimboDesk's entry point.
#include "connectors/common/engine_binding.h"
#include "desktop/desk_app.h"
#include "platform/module/prefetch.h"

int main() {
  // The engine's module is mapped on a thread of its own while the settings are read and the main window is
  // made; the main frame's load of it then only runs its attach hook.
  const auto mapped = platform::module::prefetch(connectors::kModuleName);
  int code = 0;
  {
    nimbodesk::DeskApp app;
    code = app.run();
  }
  // A start that ended early (another instance already runs) does not leave the mapping running into exit.
  mapped.wait();
  return code;
}
