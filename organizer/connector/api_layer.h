// File: organizer/connector/api_layer.h
// Makes the Organizer API reachable before each use: the search path (setupPaths), a check that the Organizer
// library loads from the Organizer folder, VerdelApi registered (from its registered file when that still
// exists, else from VerdelApi.DLL beside this module) and, when asked, one IVerdelApi object created.
#pragma once

#include <string>

#include "connectors/common/interfaces.h"
#include "platform/com/com.h"

namespace organizer::connector {

struct ApiLayer {
  bool ok = false;       // the search path was set and the Organizer library loads
  HRESULT hr = S_OK;     // the result of the last step that ran
  platform::com::ComPtr<IVerdelApi> api;  // when asked for and every step succeeded
  std::string reason;    // why ok is false or hr a failure, for the report
};

// Runs the steps. register_: registers VerdelApi (false: unregisters it, for the connector's own removal).
// wantObject: creates the object (registering VerdelApi only when it is not registered with an existing file).
// moduleFolder: the folder VerdelApi.DLL is taken from when its registration names no existing file.
ApiLayer dealWithApiLayer(bool register_, bool wantObject, const std::string& moduleFolder);

}  // namespace organizer::connector
