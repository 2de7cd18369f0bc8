// Fuzzes the path text helpers and fs::resolve. The text helpers must keep their invariants on any input;
// resolve runs on the input taken relative to a small fixed folder (names that differ only in case, a nested
// folder, a file) and must return a spelling that resolves to itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/base/fs.h"
#include "platform/base/path.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string& fixedFolder() {
  static std::string folder;
  return folder;
}

void removeFixedFolder() {
  std::error_code ec;
  std::filesystem::remove_all(fixedFolder(), ec);
}

// <base>/path_fuzz.<pid>/ with Data/Tables.itb, Data/Sub/CondNotify.dll, Twins/Abc and Twins/aBc.
const std::string& folder() {
  if (!fixedFolder().empty()) return fixedFolder();
  const char* base = std::getenv("NIMBO_TEST_ROOT");
  std::string root = std::string(base && *base ? base : "/tmp") + "/path_fuzz." + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/Data/Sub");
  std::filesystem::create_directories(root + "/Twins");
  for (const char* name : {"/Data/Tables.itb", "/Data/Sub/CondNotify.dll", "/Twins/Abc", "/Twins/aBc"}) {
    std::ofstream(root + name) << "x";
  }
  fixedFolder() = root + "/";
  std::atexit(removeFixedFolder);
  return fixedFolder();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace platform;

  const path::Parts parts = path::split(input);
  check(parts.folder + parts.stem + parts.extension == input);
  check(path::folderOf(input) == parts.folder);
  check(path::nameOf(input) == parts.stem + parts.extension);
  check(path::nameOf(input).find_first_of("/\\") == std::string::npos);
  check(parts.extension.empty() || parts.extension.front() == '.');
  check(path::shortForm(input) == input);
  const std::string joined = path::join(parts.folder, path::nameOf(input));
  check(joined == input);
  check(path::nameOf(path::join(folder(), input)).size() <= input.size());

  Result<std::string> resolved = fs::resolve(path::join(folder(), input));
  if (resolved) {
    check(resolved->find('\\') == std::string::npos);
    Result<std::string> again = fs::resolve(*resolved);
    check(again.ok() && *again == *resolved);
  } else {
    const uint32_t code = resolved.code();
    check(code == errc::kPathNotFound || code == errc::kBadParameter || code == errc::kNotFound);
  }
  return 0;
}
