// A folder of the fuzz process's own, made once in the temporary folder and removed with its contents at exit,
// for targets whose reader works on files (an input written out, a trace log). A crash leaves it for the
// investigation.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzing {

inline const std::string& scratchFolder() {
  // Kept for the whole process (never destroyed), so the exit handler can still name the folder.
  static const std::string* const path = [] {
    auto* made = new std::string((std::filesystem::temp_directory_path() / "nimbo-fuzz-XXXXXX").string());
    if (::mkdtemp(made->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*path, ec);
    });
    return made;
  }();
  return *path;
}

}  // namespace fuzzing
