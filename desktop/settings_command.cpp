// File: desktop/settings_command.cpp
#include "desktop/settings_command.h"

#include "desktop/hotsync_manager.h"

namespace nimbodesk {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// The error's code is the engine's own return code, and its text names the step and then the
// engine's text for that code. When the engine has no text, the text falls back to the bare
// number: LoadConfiguration returning 12 gives "engine settings: LoadConfiguration failed: engine
// code 12".
Error engineFailure(const connectors::EngineApi& api, std::string_view step, int32_t rc) {
  std::string text = connectors::engineErrorText(api, rc);
  return Error(static_cast<uint32_t>(rc), "engine settings: " + std::string(step) + " failed: " +
                                              (text.empty() ? "engine code " + std::to_string(rc) : text));
}

// Runs only between BeginSession and EndSession, filling the caller's outcome as it goes. Each
// early stop that is not a failure returns a copy of the outcome as it stands.
Result<SettingsOutcome> runInSession(const SettingsContext& c, SettingsOutcome& out) {
  const connectors::EngineApi& api = *c.engine;
  if (int32_t rc = api.loadConfiguration(3); rc != 0) return engineFailure(api, "LoadConfiguration", rc);
  ASSIGN_OR_RETURN(auto before, readPairs(api));
  markEnabledPairs(out.apps, before, false);

  // Without an option reader, every key answers nullopt, so every switch counts as absent and the
  // masks are the defaults.
  out.masks = optionMasks(c.option ? c.option : [](std::string_view) { return std::optional<std::string>(); });
  if (int32_t rc = api.setOptionFlags(out.masks.show, out.masks.hide); rc != 0)
    return engineFailure(api, "SetOptionFlags", rc);
  // A refused product name ends the command with success and no dialog, so dialogResult stays -1
  // and no pairs are read again.
  if (api.setProductName(c.productName.c_str()) != 0) return out;
  if (c.accountSource) c.accountSource();
  out.dialogResult = api.showSettings(c.productName.c_str(), 0, "NimboLinkServer.dll");
  if (c.accountSource) c.accountSource();
  // Any nonzero dialog result, such as a cancel, skips the conduit check and still returns
  // success.
  if (out.dialogResult != 0) return out;

  ASSIGN_OR_RETURN(auto after, readPairs(api));
  markEnabledPairs(out.apps, after, true);
  out.conduitsChanged = checkConduitRegistration(out.apps, c.programFolder);
  if (!out.conduitsChanged) return out;

  // The restart and the users' reset are both tried before either error is returned. Users are
  // reset even when the HotSync Manager did not close, and a restart error is returned ahead of a
  // reset error.
  auto restarted = restartHotSyncManagerIfRunning();
  if (restarted) out.hotSyncRestarted = *restarted;
  auto reset = resetUserConduitSettings(out.apps);
  if (reset) out.usersReset = *reset;
  if (!restarted) return restarted.error();
  if (!reset) return reset.error();
  return out;
}

}  // namespace

Result<SettingsOutcome> runSettingsCommand(const SettingsContext& c) {
  if (c.engine == nullptr) return Error(errc::kBadParameter, "engine settings: the engine is not loaded");
  const connectors::EngineApi& api = *c.engine;
  SettingsOutcome out;
  // Starts as a success holding an empty outcome; one of the two branches below always replaces
  // it.
  Result<SettingsOutcome> result = out;
  if (int32_t rc = api.beginSession(c.window, c.instance, nullptr, 0); rc != 0)
    result = engineFailure(api, "BeginSession", rc);
  else
    result = runInSession(c, out);
  // Runs after a failed BeginSession too, and before the result is returned.
  api.endSession();
  return result;
}

}  // namespace nimbodesk
