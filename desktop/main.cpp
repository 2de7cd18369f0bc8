// File: desktop/main.cpp
// NimboDesk's entry point.
#include "connectors/common/engine_binding.h"
#include "desktop/desk_app.h"
#include "platform/module/module.h"

int main() {
  // The engine's module is mapped on a thread of its own while the settings are read and the main window is
  // made; the main frame's load of it then only runs its attach hook.
  (void)platform::module::prefetch(connectors::kModuleName);
  nimbodesk::DeskApp app;
  return app.run();
}
