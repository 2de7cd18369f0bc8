// rescomp: compiles a resource bundle's text into the "NRES" container that the build embeds in a module.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/module/bundle_text.h"

namespace {

// Each bundle's text is read with a cap of 16 MiB (16 << 20 bytes); a larger file fails in
// readFile, and rescomp exits with status 1.
constexpr size_t kMaxBundleText = 16u << 20;

void usage(FILE* to) {
  std::fputs(
      "usage: rescomp [--depfile FILE] -o OUTPUT BUNDLE.res…\n"
      "Compiles resource bundles (merged into one; a resource defined twice is an error) into the container OUTPUT (\"NRES\"), which the build embeds in\n"
      "a module's .nimbo_res section. FILE items are read relative to the bundle's folder. --depfile writes\n"
      "the files the bundle reads, in make syntax, for the build tool.\n",
      to);
}

std::string escapeMake(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == ' ' || c == '#' || c == ':') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, depfile;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    // "-o" and "--depfile" take the next argument as their value, and a later repeat replaces an
    // earlier one. Either flag given last, with no value after it, fails this test and then the
    // next one (it starts with '-'), so it is reported as unknown with status 2.
    if ((a == "-o" || a == "--depfile") && i + 1 < argc) {
      (a == "-o" ? output : depfile) = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      inputs.push_back(a);
    } else {
      std::fprintf(stderr, "rescomp: unknown argument '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (inputs.empty() || output.empty()) {
    usage(stderr);
    return 2;
  }
  // The entries and read files of every input are pooled into one CompiledBundle, so one container
  // is written for all inputs. The depfile lists each input after the files that input's compile
  // read.
  platform::res::CompiledBundle all;
  for (const auto& input : inputs) {
    auto text = platform::fs::readFile(input, kMaxBundleText);
    if (!text) {
      std::fprintf(stderr, "rescomp: cannot read bundle '%s': %s\n", input.c_str(), text.error().text().c_str());
      return 1;
    }
    std::string base = platform::path::folderOf(input);
    // An input with no folder part compiles against ".", so its FILE items resolve against the
    // current directory.
    auto compiled = platform::res::compileBundle(*text, platform::path::nameOf(input), base.empty() ? "." : base);
    if (!compiled) {
      std::fprintf(stderr, "rescomp: cannot compile '%s': %s\n", input.c_str(), compiled.error().text().c_str());
      return 1;
    }
    for (auto& e : compiled->entries) all.entries.push_back(std::move(e));
    for (auto& f : compiled->inputs) all.inputs.push_back(std::move(f));
    all.inputs.push_back(input);
  }
  auto* compiled = &all;
  auto container = platform::res::encodeContainer(compiled->entries);
  if (!container) {
    std::fprintf(stderr, "rescomp: cannot write '%s': %s\n", output.c_str(), container.error().text().c_str());
    return 1;
  }
  // Bundles are merged: a resource defined in two of them is refused as within one.
  if (auto merged = platform::res::decodeContainer(*container); !merged) {
    std::fprintf(stderr, "rescomp: cannot merge the bundles: %s\n", merged.error().text().c_str());
    return 1;
  }
  if (auto w = platform::fs::writeFile(output, *container); !w) {
    std::fprintf(stderr, "rescomp: cannot write '%s': %s\n", output.c_str(), w.error().text().c_str());
    return 1;
  }
  // The depfile is written only after the container has been written, in the form "OUTPUT: INPUT1
  // INPUT2" on one line.
  if (!depfile.empty()) {
    std::string deps = escapeMake(output) + ":";
    for (const auto& f : compiled->inputs) deps += " " + escapeMake(f);
    deps += "\n";
    if (auto w = platform::fs::writeFile(depfile, deps); !w) {
      std::fprintf(stderr, "rescomp: cannot write '%s': %s\n", depfile.c_str(), w.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
