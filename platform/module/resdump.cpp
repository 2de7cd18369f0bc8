// resdump: lists the resources of a module or any file without loading it, or checks them against the list
// of resources the code uses.
#include <cstdio>
#include <string>

#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/module/bundle_text.h"
#include "platform/module/resources.h"

namespace {

void usage(FILE* to) {
  std::fputs(
      "usage: resdump FILE\n"
      "       resdump --verify USES FILE\n"
      "Lists the resources of FILE (a module, program or rescomp output) as bundle text. The file is read,\n"
      "never loaded, so none of its code runs.\n"
      "--verify checks that every resource listed in USES exists in FILE and that string formats and message\n"
      "inserts match what the code passes; each problem is printed and the exit status is 1.\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  std::string uses, file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    // "--verify" takes the next argument as the uses list. Only one FILE is accepted: a second
    // non-option argument, or any other '-' argument, is reported as unknown with status 2.
    if (a == "--verify" && i + 1 < argc) {
      uses = argv[++i];
    } else if (!a.empty() && a[0] != '-' && file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "resdump: unknown argument '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (file.empty()) {
    usage(stderr);
    return 2;
  }
  // The resources come from the file's bytes through Bundle::fromFile, so nothing in FILE is
  // loaded or run.
  auto bundle = platform::res::Bundle::fromFile(file);
  if (!bundle) {
    std::fprintf(stderr, "resdump: %s\n", bundle.error().text().c_str());
    return 1;
  }
  if (uses.empty()) {
    // An empty bundle prints this note line, then the empty listing, and still exits 0.
    if (bundle->entries().empty()) std::printf("; '%s' has no resources\n", file.c_str());
    std::fputs(platform::res::listBundle(bundle->entries()).c_str(), stdout);
    return 0;
  }
  // The uses list is read with a cap of 4 MiB (4 << 20 bytes).
  auto list = platform::fs::readFile(uses, 4u << 20);
  if (!list) {
    std::fprintf(stderr, "resdump: cannot read uses list '%s': %s\n", uses.c_str(), list.error().text().c_str());
    return 1;
  }
  // If verifyUses itself fails, rescomp exits 1 here. A successful check returns the problems,
  // each printed below with FILE before it, and the status is 1 whenever the list is not empty.
  auto problems = platform::res::verifyUses(*bundle, *list, platform::path::nameOf(uses));
  if (!problems) {
    std::fprintf(stderr, "resdump: %s\n", problems.error().text().c_str());
    return 1;
  }
  for (const auto& p : *problems) std::fprintf(stderr, "resdump: %s: %s\n", file.c_str(), p.c_str());
  return problems->empty() ? 0 : 1;
}
