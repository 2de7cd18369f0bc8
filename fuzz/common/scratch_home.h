// A platform home of the fuzz process's own, in its scratch folder (removed at exit), for targets whose reader
// works on files or stores in a home.
#pragma once

#include "fuzz/common/scratch_folder.h"
#include "platform/base/home.h"

namespace fuzzing {

inline const platform::Home& scratchHome() {
  static const platform::Home* const home = new platform::Home(scratchFolder());
  return *home;
}

}  // namespace fuzzing
