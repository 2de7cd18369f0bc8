// File: testing/helper/write_whole.h
// For the test helpers' child programs: a file written whole, so a test polling for it (helper_child.h's
// waitForFile) never reads it half written.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace testing::helper {

// Writes text to path through a temporary file beside it and a rename; false when either fails.
inline bool writeWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace testing::helper
