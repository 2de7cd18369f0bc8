// File: platform/base/home.h
// The platform home: one folder that plays the part of one machine with one user. It holds the registry
// ("registry.db"), "windows/win.ini", "tmp/", "run/" (volatile: desktop.db, lock files, the process table) and
// "ui/" (answers and record). Child processes inherit it through $NIMBO_HOME.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform {

class NIMBO_EXPORT Home {
 public:
  // The home of this process: $NIMBO_HOME, else ${XDG_DATA_HOME:-$HOME/.local/share}/nimbo. Read on every
  // call, so a test that points $NIMBO_HOME elsewhere is seen at once. The folder is created (mode 0700) when
  // missing; a failure to create it shows up when a file inside is opened.
  static Home current();

  explicit Home(std::string path) : path_(std::move(path)) {}

  // The home folder, without a trailing '/'.
  const std::string& path() const { return path_; }
  // <home>/<relative>, not created.
  std::string file(std::string_view relative) const;
  // <home>/<relative> as a folder, created with its parents (mode 0700) when missing.
  Result<std::string> sub(std::string_view relative) const;

 private:
  std::string path_;
};

// Creates folder and its missing parents with the given mode; an existing folder is success.
NIMBO_EXPORT Result<void> makeFolders(const std::string& folder, unsigned mode = 0700);

}  // namespace platform
