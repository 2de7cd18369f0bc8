// File: desktop/settings_command.h
// The settings command: the engine's own settings dialog, offered with the pages the [Options] switches allow,
// followed by the conduit check, the HotSync Manager restart and the users' reset when a handheld pair was
// switched on or off or a conduit key had to go.
//
// The engine's configuration is loaded before its pairs are listed, so "enabled before" reflects the saved
// pairs. After the dialog the account source is put back to the registry profile (the online connector's
// options switch it to the engine's storage), so the next synchronisation and the account dialog use the
// account the user sees.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/common/engine_binding.h"
#include "desktop/conduits.h"
#include "platform/base/result.h"
#include "platform/ui/types.h"

namespace nimbodesk {

struct SettingsContext {
  const connectors::EngineApi* engine = nullptr;
  platform::ui::HWND window = 0;
  platform::module::Handle instance = nullptr;
  std::string productName;    // the application's name
  std::string programFolder;  // where the product's conduits are installed
  // A switch of [Options]; nullopt when absent.
  std::function<std::optional<std::string>(std::string_view key)> option;
  // Called before the engine's dialog and once it returned: points the account source at the account the
  // desktop's runs use, so the dialog's connection test signs in with it.
  std::function<void()> accountSource;
};

struct SettingsOutcome {
  int32_t dialogResult = -1;     // ShowSettings' result; -1 when the dialog was not shown
  OptionMasks masks;
  bool conduitsChanged = false;
  bool hotSyncRestarted = false;
  int usersReset = 0;
  HandheldApps apps = handheldApps();
};

// Runs the command. EndSession is called whatever happened, also after a failed BeginSession. Errors: an engine step's failure (code the
// engine's, text naming the step and the engine's text); a HotSync Manager that did not close (errc::kTimeout)
// or could not be started; a failing UserData call (resetUserConduitSettings). After a restart failure the
// users are still reset, and the restart's error is returned.
platform::Result<SettingsOutcome> runSettingsCommand(const SettingsContext& context);

}  // namespace nimbodesk
