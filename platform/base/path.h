// File: platform/base/path.h
// Path text helpers. They work on the text only and never touch the disk. Both '/' and '\' separate
// components, so product code that builds Windows-style paths ("dir\name.ext") splits the same way as native
// paths; platform::fs::resolve turns either form into the on-disk spelling.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/export.h"

namespace platform::path {

// True for '/' and '\'.
constexpr bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The parts of a path. folder + stem + extension always equals the path that was split.
struct Parts {
  std::string folder;     // everything up to and including the last separator; "" when there is none
  std::string stem;       // the name without its extension
  std::string extension;  // from the last '.' of the name, with the dot; "" when the name has none
};

// The folder part of path, up to and including its last separator ("a/b/c.txt" -> "a/b/", "c.txt" -> "").
NIMBO_EXPORT std::string folderOf(std::string_view path);

// The name after the last separator ("a\b\c.txt" -> "c.txt", "a/b/" -> "").
NIMBO_EXPORT std::string nameOf(std::string_view path);

// Splits path into folder, stem and extension. The extension starts at the last '.' of the name; a name
// that is only dots ("." or "..") or starts with its only dot (".profile") has no extension.
NIMBO_EXPORT Parts split(std::string_view path);

// folder + separator + name. The separator is added only when folder is not empty and does not already end
// with one; it is the kind of separator folder last uses ('/' when it has none). An empty folder gives name.
NIMBO_EXPORT std::string join(std::string_view folder, std::string_view name);

// The short (8.3) form of a path. Linux has no short names, so this is the path unchanged.
NIMBO_EXPORT std::string shortForm(std::string_view path);

}  // namespace platform::path
