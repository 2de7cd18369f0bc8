// A platform home of the fuzz process's own, made once in the temporary folder and removed at exit, for targets
// whose reader works on files or stores in a home.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/home.h"

namespace fuzzing {

inline const platform::Home& scratchHome() {
  // Kept for the whole process (never destroyed), so the exit handler can still name the folder.
  static const std::string* const path = [] {
    auto* made = new std::string((std::filesystem::temp_directory_path() / "nimbo-fuzz-XXXXXX").string());
    if (::mkdtemp(made->data()) == nullptr) std::abort();
    return made;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*path, ec);
    });
    return true;
  }();
  (void)cleanup;
  static const platform::Home* const home = new platform::Home(*path);
  return *home;
}

}  // namespace fuzzing
