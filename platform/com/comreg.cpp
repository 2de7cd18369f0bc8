// comreg: registers and unregisters in-process COM servers of the current home ($NIMBO_HOME) by calling their
// DllRegisterServer, DllUnregisterServer or DllInstall.
//
//   comreg [-u] [-i[:TEXT]] [-n] MODULE…
//
// Exit status: 0 done, 1 a module could not be loaded, 2 an entry is missing, 3 an entry failed (its HRESULT
// is printed), 4 bad command line. With several modules each one is tried and the first failure's status
// is returned.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace {

constexpr const char* kUsage =
    "usage: comreg [-u] [-i[:TEXT]] [-n] MODULE...\n"
    "\n"
    "  MODULE     a module's name (found as the platform finds modules) or its absolute path\n"
    "  (none)     calls DllRegisterServer of each module\n"
    "  -u         calls DllUnregisterServer instead\n"
    "  -i[:TEXT]  also calls DllInstall(install, TEXT): after registering, or before unregistering with -u\n"
    "  -n         does not call DllRegisterServer or DllUnregisterServer (only with -i)\n"
    "Exit status: 0 done, 1 load failed, 2 entry missing, 3 entry failed, 4 bad command line.\n";

struct Options {
  bool unregister = false;
  bool install = false;
  bool noRegister = false;
  std::string installText;
  std::vector<std::string> modules;
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "comreg: %s\n%s", message.c_str(), kUsage);
  return 4;
}

bool isOption(std::string_view arg, std::string_view name) {
  return arg.size() >= name.size() && platform::text::equalNoCase(arg.substr(0, name.size()), name);
}

// True when body (a word without its leading '-' or '/') is one of comreg's options.
bool isOptionWord(std::string_view body) {
  using platform::text::equalNoCase;
  return equalNoCase(body, "u") || equalNoCase(body, "n") || equalNoCase(body, "i") || isOption(body, "i:");
}

// Calls the entries of one module; returns the exit status.
int processModule(const Options& o, const std::string& name) {
  auto loaded = platform::module::load(name);
  if (!loaded) {
    std::fprintf(stderr, "comreg: %s\n", loaded.error().text().c_str());
    return 1;
  }
  platform::module::Handle h = *loaded;
  const std::string file = platform::module::fileName(h);

  auto call = [&](const char* entry, auto&& invoke) -> int {
    auto address = platform::module::symbol(h, entry);
    if (!address) {
      std::fprintf(stderr, "comreg: module '%s' has no entry %s\n", file.c_str(), entry);
      return 2;
    }
    HRESULT hr = invoke(*address);
    if (FAILED(hr)) {
      std::fprintf(stderr, "comreg: %s of '%s' failed: %s\n", entry, file.c_str(),
                   platform::com::hresultText(hr).c_str());
      return 3;
    }
    std::printf("%s of '%s' succeeded\n", entry, file.c_str());
    return 0;
  };
  auto callPlain = [&](const char* entry) {
    return call(entry, [](void* a) { return reinterpret_cast<DllRegisterServerFn>(a)(); });
  };
  auto callInstall = [&](bool install) -> int {
    auto wide = platform::text::widen(o.installText);
    if (!wide) {
      std::fprintf(stderr, "comreg: the install text cannot be converted: %s\n", wide.error().text().c_str());
      return 4;
    }
    std::u16string text = *wide;
    return call("DllInstall",
                [&](void* a) { return reinterpret_cast<DllInstallFn>(a)(install ? 1 : 0, text.c_str()); });
  };

  int status = 0;
  if (!o.unregister) {
    if (!o.noRegister) status = callPlain("DllRegisterServer");
    if (status == 0 && o.install) status = callInstall(true);
  } else {
    if (o.install) status = callInstall(false);
    if (status == 0 && !o.noRegister) status = callPlain("DllUnregisterServer");
  }
  platform::module::free(h);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option is a whole word: "-u", "/u", "-i:TEXT"…; any other word starting with '/' is a module's absolute
    // path (an installer registers its modules by their full paths).
    if (arg.size() > 1 && (arg[0] == '-' || (arg[0] == '/' && isOptionWord(arg.substr(1)))) && o.modules.empty()) {
      std::string_view body = arg.substr(1);
      if (platform::text::equalNoCase(body, "u")) {
        o.unregister = true;
      } else if (platform::text::equalNoCase(body, "n")) {
        o.noRegister = true;
      } else if (platform::text::equalNoCase(body, "i")) {
        o.install = true;
      } else if (isOption(body, "i:")) {
        o.install = true;
        o.installText = std::string(body.substr(2));
      } else {
        return usageError("unknown option '" + std::string(arg) + "'");
      }
      continue;
    }
    o.modules.emplace_back(arg);
  }
  if (o.modules.empty()) return usageError("no module named");
  if (o.noRegister && !o.install) return usageError("-n needs -i");

  (void)platform::com::initialize();
  int result = 0;
  for (const std::string& m : o.modules) {
    int status = processModule(o, m);
    if (result == 0) result = status;
  }
  platform::com::uninitialize();
  return result;
}
