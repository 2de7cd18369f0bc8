/*
 * Cuts path text at its last '/' or '\' and cuts the name at its last dot, and joins a folder and
 * a name with one separator. nameStart supplies the cut point for folderOf, nameOf and split.
 */
#include "platform/base/path.h"

namespace platform::path {
namespace {

// Index just past the last separator, 0 when there is none.
size_t nameStart(std::string_view path) {
  // Scans back from the end. For "a/b/c.txt" it stops at i = 4, just past the '/' at index 3,
  // giving folder "a/b/" and name "c.txt".
  for (size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1])) return i;
  }
  return 0;
}

}  // namespace

std::string folderOf(std::string_view path) { return std::string(path.substr(0, nameStart(path))); }

std::string nameOf(std::string_view path) { return std::string(path.substr(nameStart(path))); }

Parts split(std::string_view path) {
  const size_t start = nameStart(path);
  const std::string_view name = path.substr(start);
  Parts parts;
  parts.folder = std::string(path.substr(0, start));
  const size_t dot = name.rfind('.');
  // A dot at the front (".profile", "..") starts a name, not an extension.
  if (dot == std::string_view::npos || dot == 0 || name.find_first_not_of('.') == std::string_view::npos) {
    parts.stem = std::string(name);
  } else {
    parts.stem = std::string(name.substr(0, dot));
    parts.extension = std::string(name.substr(dot));
  }
  return parts;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!folder.empty() && !isSeparator(folder.back())) {
    const size_t last = folder.find_last_of("/\\");
    // Uses the folder's last separator kind: "a\b/c" gets '/', while "x\y" gets '\'. A folder with
    // no separator gets '/'.
    out += last == std::string_view::npos ? '/' : folder[last];
  }
  out += name;
  return out;
}

std::string shortForm(std::string_view path) { return std::string(path); }

}  // namespace platform::path
