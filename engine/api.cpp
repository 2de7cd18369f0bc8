// cvengine.dll: the engine's ordinal entry points over one Engine per process. No exception crosses an
// entry: running out of memory gives 4004, anything else unexpected 4107.
#include <cstdlib>
#include <new>

#include "connectors/common/engine_binding.h"
#include "engine/engine.h"
#include "engine/settings_dialog.h"
#include "engine/sync/pair_run.h"
#include "platform/module/module.h"

namespace {

using cvengine::Engine;

// Declared ahead because closeAtQuickExit, defined first, calls it.
Engine& engine();

// Swallows every exception, since an exception leaving a handler run by quick_exit calls
// std::terminate.
void closeAtQuickExit() {
  try {
    engine().closeAtProcessEnd();
  } catch (...) {
  }
}

// The function-local statics are initialised once, in order, on the first call from any entry. The
// three flag statics exist only to run each setup step once, after the Engine is constructed.
Engine& engine() {
  static Engine instance;
  // The records of each pair are synchronised by the reconciler.
  [[maybe_unused]] static const bool runnerSet = (instance.setPairRunner(cvengine::sync::pairRunner()), true);
  // Ordinal 6 shows the settings dialog over the settings core.
  [[maybe_unused]] static const bool dialogSet = (instance.setSettingsDialog(cvengine::showSettingsDialog), true);
  // A program that ends by quick_exit (no destructors) still ends the session and closes engine.db with its
  // clean-close note. The handler goes with the module when the module is unloaded.
  [[maybe_unused]] static const bool endSet = (std::at_quick_exit(&closeAtQuickExit), true);
  return instance;
}

// Calls fn with the shared Engine and passes its return through unchanged, so the engine's own
// codes reach the caller. Because engine() runs inside the try, a failure while first building the
// Engine is converted too.
template <typename Fn>
int32_t guarded(Fn&& fn) noexcept {
  try {
    return fn(engine());
  } catch (const std::bad_alloc&) {
    return 4004;
  } catch (...) {
    return 4107;
  }
}

}  // namespace

// Names the module cvengine.dll for the platform's module table.
NIMBO_MODULE_INFO("cvengine.dll")

extern "C" {

// The module handle is unnamed and not passed on; the engine receives only the strings and the
// products pointer.
NIMBO_EXPORT int32_t EngineOpen(platform::module::Handle, const char* tables, const char* cnt, const char* bak,
                                const char* title, const uint32_t* products) {
  return guarded([&](Engine& e) { return e.open(tables, cnt, bak, title, products); });
}
NIMBO_EXPORT int32_t EngineRegisterConnector(const char* clsid, const char* tables) {
  return guarded([&](Engine& e) { return e.registerConnector(clsid, tables); });
}
// The module handle and the trailing int32_t are ignored; only the parent window and the user
// reach beginSession.
NIMBO_EXPORT int32_t EngineBeginSession(platform::ui::HWND parent, platform::module::Handle, const char* user,
                                        int32_t) {
  return guarded([&](Engine& e) { return e.beginSession(parent, user); });
}
NIMBO_EXPORT int32_t EngineLoadConfiguration(int32_t what) {
  return guarded([&](Engine& e) { return e.loadConfiguration(what); });
}
NIMBO_EXPORT int32_t EngineGetPairCount() {
  return guarded([&](Engine& e) { return e.pairCount(); });
}
// The trailing int32_t is not passed on; getPair receives only the index and the entry pointer.
NIMBO_EXPORT int32_t EngineGetPair(int32_t index, uint8_t* entry, int32_t) {
  return guarded([&](Engine& e) { return e.getPair(index, entry); });
}
NIMBO_EXPORT int32_t EngineSetProgressCallback(connectors::ProgressCallback callback) {
  return guarded([&](Engine& e) { return e.setProgressCallback(callback); });
}
NIMBO_EXPORT int32_t EngineSetOptionFlags(uint64_t show, uint64_t hide) {
  return guarded([&](Engine& e) { return e.setOptionFlags(show, hide); });
}
NIMBO_EXPORT int32_t EngineSetProductName(const char* name) {
  return guarded([&](Engine& e) { return e.setProductName(name); });
}
// The unnamed int32_t between the product and the link server is ignored.
NIMBO_EXPORT int32_t EngineShowSettings(const char* product, int32_t, const char* linkServer) {
  return guarded([&](Engine& e) { return e.showSettings(product, linkServer); });
}
NIMBO_EXPORT int32_t EngineSyncAll(const char* title) {
  return guarded([&](Engine& e) { return e.syncAll(title); });
}
NIMBO_EXPORT int32_t EngineSyncPair(const char* title, int32_t index) {
  return guarded([&](Engine& e) { return e.syncPair(title, index); });
}
NIMBO_EXPORT int32_t EngineEndRun() {
  return guarded([&](Engine& e) { return e.endRun(); });
}
NIMBO_EXPORT int32_t EngineEndSession() {
  return guarded([&](Engine& e) { return e.endSession(); });
}
// Buffer and size go to the engine as given; the return value is the engine's.
NIMBO_EXPORT int32_t EngineGetErrorText(int32_t code, char* buffer, int32_t size) {
  return guarded([&](Engine& e) { return e.getErrorText(code, buffer, size); });
}
NIMBO_EXPORT int32_t EngineSetUserDir(const char* user) {
  return guarded([&](Engine& e) { return e.setUserDir(user); });
}
NIMBO_EXPORT int32_t EngineSyncSection(const char* logName, uint16_t sectionBit) {
  return guarded([&](Engine& e) { return e.syncSection(logName, sectionBit); });
}

}  // extern "C"

// Ending the session here goes through engine(), so a detach before any entry call first
// constructs the Engine and runs its setup.
NIMBO_MODULE_DETACH() { engine().endSession(); }

// Binds each of the 17 connectors ordinals to its export; the engine is reached by ordinal, not by
// name.
NIMBO_MODULE_ORDINALS({connectors::kOrdEngineOpen, reinterpret_cast<void*>(&EngineOpen)},
                      {connectors::kOrdEngineRegisterConnector, reinterpret_cast<void*>(&EngineRegisterConnector)},
                      {connectors::kOrdEngineBeginSession, reinterpret_cast<void*>(&EngineBeginSession)},
                      {connectors::kOrdEngineLoadConfiguration, reinterpret_cast<void*>(&EngineLoadConfiguration)},
                      {connectors::kOrdEngineGetPairCount, reinterpret_cast<void*>(&EngineGetPairCount)},
                      {connectors::kOrdEngineGetPair, reinterpret_cast<void*>(&EngineGetPair)},
                      {connectors::kOrdEngineSetProgressCallback, reinterpret_cast<void*>(&EngineSetProgressCallback)},
                      {connectors::kOrdEngineSetOptionFlags, reinterpret_cast<void*>(&EngineSetOptionFlags)},
                      {connectors::kOrdEngineSetProductName, reinterpret_cast<void*>(&EngineSetProductName)},
                      {connectors::kOrdEngineShowSettings, reinterpret_cast<void*>(&EngineShowSettings)},
                      {connectors::kOrdEngineSyncAll, reinterpret_cast<void*>(&EngineSyncAll)},
                      {connectors::kOrdEngineSyncPair, reinterpret_cast<void*>(&EngineSyncPair)},
                      {connectors::kOrdEngineEndRun, reinterpret_cast<void*>(&EngineEndRun)},
                      {connectors::kOrdEngineEndSession, reinterpret_cast<void*>(&EngineEndSession)},
                      {connectors::kOrdEngineGetErrorText, reinterpret_cast<void*>(&EngineGetErrorText)},
                      {connectors::kOrdEngineSetUserDir, reinterpret_cast<void*>(&EngineSetUserDir)},
                      {connectors::kOrdEngineSyncSection, reinterpret_cast<void*>(&EngineSyncSection)})
