// regtool: exports, imports and deletes registry keys of the current home ($NIMBO_HOME) in the registry text
// form (platform/registry/regtext.h). Exit status: 0 done, 1 the operation failed, 2 bad command line.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/regtext.h"

namespace {

// Printed on stdout for -h or --help, and on stderr after the message of every command-line error.
constexpr const char* kUsage =
    "usage: regtool export [KEY] [-o FILE]\n"
    "       regtool import FILE...\n"
    "       regtool delete KEY\n"
    "\n"
    "Works on the registry of the platform home ($NIMBO_HOME).\n"
    "  export   writes KEY and everything below it (all hives without KEY) as registry text to FILE or\n"
    "           standard output\n"
    "  import   applies registry text files (first line 'NIMBO REGISTRY 1'); all of them or, on any error,\n"
    "           none\n"
    "  delete   removes KEY and everything below it\n"
    "KEY is a full path such as 'HKEY_CURRENT_USER\\Software\\Nimbo Platform' (HKCR, HKCU, HKLM, HKU accepted).\n";

// Registry texts are fixtures and exports, not bulk data: a larger file is refused rather than read.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

// Exit status 2 marks a bad command line; each handler returns this value straight from main.
int usageError(const std::string& message) {
  std::fprintf(stderr, "regtool: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Exit status 1 marks an operation that was tried and failed; the message goes to stderr without
// the usage text.
int failure(const std::string& message) {
  std::fprintf(stderr, "regtool: %s\n", message.c_str());
  return 1;
}

// Appends the whole file to out. The size is checked twice: fstat refuses a large file before any
// read (a 70 MiB file is refused at once), and the running check during reading still applies when
// fstat fails or reports a smaller size than is read.
bool readFile(const std::string& path, std::string& out, std::string& error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot import '" + path + "': cannot open it for reading: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fileno(f), &st) == 0 && st.st_size > kMaxFileSize) {
    std::fclose(f);
    error = "cannot import '" + path + "': the file has " + std::to_string(st.st_size) +
            " bytes, more than the 64 MiB a registry text may have";
    return false;
  }
  // Reads in 64 KiB chunks, so out can exceed the limit by at most one chunk before the refusal.
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > static_cast<size_t>(kMaxFileSize)) {
      std::fclose(f);
      error = "cannot import '" + path + "': the file is larger than the 64 MiB a registry text may have";
      return false;
    }
  }
  // errno is saved before fclose, which may change it, so the message names the read error.
  bool bad = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (bad) {
    error = "cannot import '" + path + "': read failed: " + std::strerror(err);
    return false;
  }
  return true;
}

// Any existing file named path + ".tmp" is overwritten and, on success, renamed away.
bool writeFile(const std::string& path, const std::string& text, std::string& error) {
  // Written beside the target and renamed over it, so a failed export never leaves half a file.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    error = "cannot export to '" + path + "': cannot create '" + tmp + "': " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int err = errno;
  // A failing fclose (the final flush) counts only when fwrite succeeded, so the message keeps the
  // first error.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    std::remove(tmp.c_str());
    error = "cannot export to '" + path + "': write failed: " + std::strerror(err);
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    std::remove(tmp.c_str());
    error = "cannot export to '" + path + "': cannot rename '" + tmp + "': " + std::strerror(err);
    return false;
  }
  return true;
}

// Arguments may come in any order: "-o FILE" sets the output (a repeated -o keeps the last), the
// first other argument is KEY, and a second one is a usage error. An empty KEY exports every hive.
int doExport(const std::vector<std::string>& args) {
  std::string key;
  std::string output;
  bool haveKey = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (i + 1 >= args.size()) return usageError("export: -o needs a file name");
      output = args[++i];
    } else if (!haveKey) {
      key = args[i];
      haveKey = true;
    } else {
      return usageError("export: more than one KEY ('" + key + "', '" + args[i] + "')");
    }
  }
  auto text = platform::reg::exportText(key);
  if (!text) {
    return failure("cannot export " + (key.empty() ? std::string("the registry") : "key '" + key + "'") + ": " +
                   text.error().text());
  }
  if (output.empty()) {
    // fflush makes a buffered write error show up here, before exit status 0 is returned.
    if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) {
      return failure("cannot export: writing to standard output failed: " + std::string(std::strerror(errno)));
    }
    return 0;
  }
  std::string error;
  if (!writeFile(output, *text, error)) return failure(error);
  return 0;
}

// Every file is read before the transaction begins, so an unreadable or oversized file fails the
// import before the registry is touched.
int doImport(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("import: no FILE given");
  std::vector<std::string> texts(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    std::string error;
    if (!readFile(args[i], texts[i], error)) return failure(error);
  }
  // All files in one transaction: either every file is applied or nothing is.
  auto t = platform::reg::Transaction::begin();
  if (!t) return failure("cannot import: " + t.error().text());
  for (size_t i = 0; i < args.size(); ++i) {
    auto r = platform::reg::importText(texts[i], args[i]);
    if (!r) return failure("cannot import '" + args[i] + "' (nothing was imported): " + r.error().text());
  }
  // The imports only take effect at commit; any earlier return skips the commit.
  if (auto r = t->commit(); !r) return failure("cannot import: " + r.error().text());
  return 0;
}

// Trailing backslashes are stripped after the hive is parsed, so "HKCU\\" is refused as a hive,
// while "HKCU\\Software\\" deletes Software.
int doDelete(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("delete: exactly one KEY is needed");
  const std::string& full = args[0];
  std::string_view rest;
  auto root = platform::reg::parseRootPath(full, rest);
  if (!root) return failure("cannot delete key '" + full + "': " + root.error().text());
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  if (rest.empty()) return failure("cannot delete key '" + full + "': a hive cannot be deleted");
  // The hive is opened with an empty path, and the subtree is deleted relative to it.
  auto hive = platform::reg::Key::open(*root, "");
  if (!hive) return failure("cannot delete key '" + full + "': " + hive.error().text());
  if (auto r = hive->deleteTree(rest); !r) return failure("cannot delete key '" + full + "': " + r.error().text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("no command given");
  // A help flag anywhere wins, even after a command: "regtool delete -h" prints the usage and
  // exits 0.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::string command = args[0];
  // The command is removed so that each handler sees only its own arguments.
  args.erase(args.begin());
  if (command == "export") return doExport(args);
  if (command == "import") return doImport(args);
  if (command == "delete") return doDelete(args);
  return usageError("unknown command '" + command + "'");
}
