// File: outside/hotsync/fixture.cpp
// Install and inspection of the HotSync Manager stand-in.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "outside/hotsync/fixture.h"
#include "platform/base/fs.h"
#include "platform/registry/registry.h"
#include "platform/ui/window.h"

namespace outside::hotsync {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;
namespace reg = platform::reg;

Result<Fixture> Fixture::open(const platform::Home& home) {
  ASSIGN_OR_RETURN(Control control, Control::open(home, "hotsync"));
  return Fixture(std::move(control));
}

std::string Fixture::programPath() const { return control_.folder() + "/HS/" + kProgramFile; }

Result<std::string> Fixture::install(const InstallOptions& options) {
  ASSIGN_OR_RETURN(std::string folder, platform::Home::current().sub("outside/hotsync/HS"));
  const std::string target = programPath();
  ::unlink(target.c_str());
  if (options.withProgram) {
    const std::string source = options.programSource + "/" + kProgramFile;
    if (::access(source.c_str(), X_OK) != 0)
      return Error(errc::kNotFound, "HotSync Manager install: no program '" + source + "'");
    if (::symlink(source.c_str(), target.c_str()) != 0)
      return Error(Error::codeFromErrno(errno),
                   "HotSync Manager install: cannot link '" + target + "': " + std::strerror(errno));
  }
  ASSIGN_OR_RETURN(auto core, reg::Key::create(reg::Root::CurrentUser, kCoreKey));
  RETURN_IF_ERROR(core.setString("HotSyncPath", target));
  ASSIGN_OR_RETURN(auto manager,
                   reg::Key::create(reg::Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\HotSync Manager"));
  (void)manager;
  (void)folder;
  return target;
}

platform::ui::HWND Fixture::window() { return platform::ui::findWindow(std::string_view(kWindowClass), std::nullopt); }

}  // namespace outside::hotsync
