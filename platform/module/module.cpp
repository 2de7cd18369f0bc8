// Module loader over dlopen. State lives in one registry guarded by a recursive mutex: an attach hook may
// itself load modules.
#include "platform/module/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/env.h"
#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/base/reset.h"
#include "platform/base/text.h"
#include "platform/module/library.h"
#include "platform/module/prefetch.h"

namespace platform::module {

enum class AttachState { kNone, kRunning, kDone, kFailed };

struct Module {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // absolute path it was loaded from
  void* dl = nullptr;
  const link_map* map = nullptr;
  int refs = 0;
  bool linkTime = false;  // loaded by the dynamic linker before we saw it: never unloaded by free()
  AttachState attach = AttachState::kNone;
  Error attachError;
  // The module's ordinal table ("nimboOrdinal"), looked up at the first ordinal look-up and kept while the
  // module is loaded: a plug-in that resolves an entry by ordinal at every call (the translators' record-store
  // forwarders) then pays no symbol search.
  void* ordinals = nullptr;
  bool ordinalsRead = false;
};

namespace {

using Detach = void (*)();
using Attach = bool (*)();
using InfoFn = const ModuleInfo* (*)();
using OrdinalFn = void* (*)(uint16_t);

struct Registry {
  std::recursive_mutex mu;
  std::vector<std::unique_ptr<Module>> modules;
  std::vector<Module*> attached;  // in attach order
  std::string redirectTo;         // with trailing '/', empty when not redirected
  // Every folder ever redirected to. A module first loaded from an earlier test's copy of the program folder
  // stays loaded (one module per file), so it follows the current redirection like one loaded from the
  // program folder itself.
  std::unordered_set<std::string> redirectedFolders;
  // Files (device, inode) of modules this loader mapped itself and freed to their last reference. The dynamic
  // linker may keep such an object mapped (it holds a unique symbol, or another object needs it); it is still
  // not loaded as far as the process's modules go: no look-up by name finds it (a later load maps it again).
  std::set<std::pair<dev_t, ino_t>> released;
  // Files (device, inode) that prefetch() maps, or has mapped, without a load() yet: the handle it holds, null
  // while its mapping runs. Such a module counts as not loaded before (see takeOverPrefetched).
  std::map<std::pair<dev_t, ino_t>, void*> prefetched;
};

// Whether a test has redirected the program's folder (Registry::redirectTo not empty), written under the
// registry's lock. The program's own path is asked for by every record event and every look-up of the program's
// folder; without a redirection it is answered without the lock, which a module being mapped ahead on another
// thread holds meanwhile.
std::atomic<bool> gRedirected{false};

// Never destroyed: modules may call in while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string dirWithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string absolute(std::string_view p) {
  if (!p.empty() && p.front() == '/') return std::string(p);
  return path::join(fs::currentDirectory(), p);
}

// The program as started: the path handed to exec, made absolute against the folder current at start-up.
std::string startedProgram() {
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::string started = execfn ? execfn : "";
  if (started.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    started = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "/";
  }
  if (started.front() != '/') {
    char cwd[4096];
    std::string base = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (started.rfind("./", 0) == 0) started.erase(0, 2);
    started = base + "/" + started;
  }
  return started;
}
const std::string kStartedProgram = startedProgram();

// The folder this library was loaded from: the build's program folder.
std::string ownFolder() {
  static const std::string folder = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&ownFolder), &info) == 0 || !info.dli_fname) return std::string();
    return dirWithSlash(path::folderOf(absolute(info.dli_fname)));
  }();
  return folder;
}

std::string reportedPath(const Module& m) {
  const Registry& r = registry();
  if (!r.redirectTo.empty()) {
    std::string folder = dirWithSlash(path::folderOf(m.path));
    if (folder == ownFolder() || r.redirectedFolders.count(folder)) return r.redirectTo + path::nameOf(m.path);
  }
  return m.path;
}

std::string displayName(const Module& m) { return path::nameOf(m.path); }

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (text::toLowerAscii(a[i]) != text::toLowerAscii(b[i])) return false;
  }
  return true;
}

std::string withExtension(std::string_view name) {
  std::string n(name);
  if (path::split(n).extension.empty()) n += ".dll";
  return n;
}

// The symbol named name defined in m itself (dlsym also searches the module's dependencies).
void* ownSymbol(const Module& m, const char* name) {
  ::dlerror();
  void* sym = ::dlsym(m.dl, name);
  if (!sym) return nullptr;
  Dl_info info{};
  link_map* where = nullptr;
  if (::dladdr1(sym, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) == 0) return nullptr;
  return where == m.map ? sym : nullptr;
}

Module* byInode(dev_t dev, ino_t ino) {
  for (auto& m : registry().modules) {
    if (m->dev == dev && m->ino == ino) return m.get();
  }
  return nullptr;
}

void forget(Module* m) {
  Registry& r = registry();
  std::erase(r.attached, m);
  std::erase_if(r.modules, [m](const std::unique_ptr<Module>& p) { return p.get() == m; });
}

void detachAtExit() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.attached.empty()) return;
  Module* m = r.attached.back();
  r.attached.pop_back();
  if (auto fn = reinterpret_cast<Detach>(ownSymbol(*m, "nimboModuleDetach"))) fn();
}

Result<void> runAttach(Module& m) {
  if (m.attach == AttachState::kDone || m.attach == AttachState::kRunning) return success();
  if (m.attach == AttachState::kFailed) return m.attachError;
  auto fn = reinterpret_cast<Attach>(ownSymbol(m, "nimboModuleAttach"));
  if (!fn) {
    m.attach = AttachState::kDone;
    return success();
  }
  m.attach = AttachState::kRunning;
  if (!fn()) {
    m.attach = AttachState::kFailed;
    m.attachError = Error(errc::kInitFailed, "cannot load module '" + displayName(m) + "': its attach hook failed");
    return m.attachError;
  }
  m.attach = AttachState::kDone;
  registry().attached.push_back(&m);
  // One exit handler per attach: registered after the module's own static objects, it runs before their
  // destructors, and each handler detaches the latest module still attached.
  std::atexit(detachAtExit);
  return success();
}

// True when the file is a module prefetch() mapped (or is mapping) and no load() has taken yet: the dynamic
// linker has it, but not because the program linked it or someone else loaded it, so it is the loader's own to
// unload. The prefetch's reference is dropped here (the caller holds one of its own); a prefetch still mapping
// drops it when it ends.
bool takeOverPrefetched(dev_t dev, ino_t ino) {
  auto& ahead = registry().prefetched;
  auto it = ahead.find({dev, ino});
  if (it == ahead.end()) return false;
  if (it->second != nullptr) ::dlclose(it->second);
  ahead.erase(it);
  return true;
}

// Wraps an object the dynamic linker already has (loaded at link time or by someone else) in a record.
Module* adopt(const link_map* lm) {
  if (!lm || !lm->l_name || !*lm->l_name) return nullptr;
  struct stat st {};
  if (::stat(lm->l_name, &st) != 0) return nullptr;
  if (Module* m = byInode(st.st_dev, st.st_ino)) {
    return m;
  }
  if (registry().released.count({st.st_dev, st.st_ino})) return nullptr;
  void* dl = ::dlopen(lm->l_name, RTLD_NOW | RTLD_NOLOAD);
  if (!dl) return nullptr;
  auto m = std::make_unique<Module>();
  m->dev = st.st_dev;
  m->ino = st.st_ino;
  m->path = absolute(lm->l_name);
  m->dl = dl;
  m->map = lm;
  m->linkTime = !takeOverPrefetched(st.st_dev, st.st_ino);
  Module* raw = m.get();
  registry().modules.push_back(std::move(m));
  return raw;
}

// Finds a loaded object by file name among the dynamic linker's list.
Module* adoptByName(std::string_view fileName) {
  void* self = ::dlopen(nullptr, RTLD_NOW);
  link_map* lm = nullptr;
  if (!self || ::dlinfo(self, RTLD_DI_LINKMAP, &lm) != 0) return nullptr;
  for (; lm; lm = lm->l_next) {
    if (lm->l_name && *lm->l_name && sameNameIgnoringCase(path::nameOf(lm->l_name), fileName)) return adopt(lm);
  }
  return nullptr;
}

Module* findLoadedLocked(std::string_view name) {
  std::string wanted = withExtension(path::nameOf(name));
  for (auto& m : registry().modules) {
    if (sameNameIgnoringCase(path::nameOf(m->path), wanted)) return m.get();
  }
  return adoptByName(wanted);
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The on-disk spelling of folder/name when such a file exists.
std::optional<std::string> existing(const std::string& folderPath, const std::string& name) {
  auto resolved = fs::resolve(path::join(folderPath, name));
  if (!resolved || !isRegularFile(*resolved)) return std::nullopt;
  return absolute(*resolved);
}

std::vector<std::string> pathFolders() {
  std::vector<std::string> out;
  auto value = env::get("Path");
  if (!value) return out;
  std::string current;
  for (char c : *value) {
    if (c == ';' || c == ':') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

Result<std::string> locate(std::string_view nameOrPath) {
  std::string name = withExtension(nameOrPath);
  if (name.find_first_of("/\\") != std::string::npos) {
    auto resolved = fs::resolve(name);
    if (resolved && isRegularFile(*resolved)) return absolute(*resolved);
    return Error(errc::kModuleNotFound, "cannot load module '" + name + "': no such file");
  }
  std::vector<std::string> folders{programFolder(), fs::currentDirectory()};
  for (auto& f : pathFolders()) folders.push_back(f);
  for (const auto& f : folders) {
    if (auto found = existing(f, name)) return *found;
  }
  return Error(errc::kModuleNotFound, "cannot load module '" + name + "': no such file in '" + programFolder() +
                                          "', '" + fs::currentDirectory() + "' or the folders of Path");
}

// Finds the module among those loaded, or maps it: its record, without running its attach hook or counting a
// reference (load() does both).
Result<Module*> openLocked(std::string_view nameOrPath) {
  Registry& r = registry();
  if (nameOrPath.empty()) return Error(errc::kBadParameter, "cannot load module '': empty name");
  bool bare = std::string(nameOrPath).find_first_of("/\\") == std::string::npos;
  Module* m = bare ? findLoadedLocked(nameOrPath) : nullptr;
  std::string file;
  if (!m) {
    ASSIGN_OR_RETURN(file, locate(nameOrPath));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      return Error(errc::kModuleNotFound, "cannot load module '" + file + "': " + Error::systemText(errno));
    }
    m = byInode(st.st_dev, st.st_ino);
    if (!m) {
      ::dlerror();
      void* dl = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
      bool already = dl != nullptr && !takeOverPrefetched(st.st_dev, st.st_ino);
      if (!dl) dl = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!dl) {
        const char* why = ::dlerror();
        std::string reason = why ? why : "unknown reason";
        uint32_t code =
            reason.find("cannot open shared object") != std::string::npos ? errc::kModuleNotFound : kBadModuleFormat;
        return Error(code, "cannot load module '" + file + "': " + reason);
      }
      auto fresh = std::make_unique<Module>();
      fresh->dev = st.st_dev;
      fresh->ino = st.st_ino;
      fresh->path = file;
      fresh->dl = dl;
      link_map* lm = nullptr;
      ::dlinfo(dl, RTLD_DI_LINKMAP, &lm);
      fresh->map = lm;
      fresh->linkTime = already;
      if (auto info = reinterpret_cast<InfoFn>(ownSymbol(*fresh, "nimboModuleInfo"))) {
        const ModuleInfo* mi = info();
        if (!mi || mi->interfaceVersion != kInterfaceVersion) {
          std::string built = mi ? std::to_string(mi->interfaceVersion) : "unknown";
          if (!already) ::dlclose(dl);
          return Error(kBadModuleFormat, "module '" + path::nameOf(file) + "' was built for platform interface " +
                                             built + ", this program has " + std::to_string(kInterfaceVersion));
        }
      }
      r.released.erase({st.st_dev, st.st_ino});
      m = fresh.get();
      r.modules.push_back(std::move(fresh));
    }
  }
  return m;
}

Result<Handle> loadLocked(std::string_view nameOrPath) {
  ASSIGN_OR_RETURN(Module * m, openLocked(nameOrPath));
  if (auto attached = runAttach(*m); !attached) {
    if (m->refs == 0 && !m->linkTime) {
      ::dlclose(m->dl);
      registry().released.insert({m->dev, m->ino});
      forget(m);
    }
    return std::move(attached).error();
  }
  ++m->refs;
  return m;
}

bool known(Handle h) {
  for (auto& m : registry().modules) {
    if (m.get() == h) return true;
  }
  return false;
}

}  // namespace

Result<Handle> load(std::string_view nameOrPath) {
  std::lock_guard lock(registry().mu);
  return loadLocked(nameOrPath);
}

std::shared_future<void> prefetch(std::string_view nameOrPath) {
  return prefetch(std::vector<std::function<std::string()>>{[name = std::string(nameOrPath)] { return name; }});
}

void mapAhead(const std::vector<std::function<std::string()>>& modules) {
  // The module is mapped without the registry's lock, which every look-up of a module, a symbol or the program's
  // path takes: the caller's start-up goes on while the dynamic linker maps and relocates. A load() of the same
  // module meanwhile waits in the dynamic linker for the mapping to end and then takes it over as its own (the
  // file is marked as being mapped ahead before the lock is let go). A failure is left for that load() to report.
  for (const auto& which : modules) {
    const std::string name = which ? which() : std::string();
    if (name.empty()) continue;
    Registry& r = registry();
    std::string file;
    std::pair<dev_t, ino_t> id;
    {
      std::lock_guard lock(r.mu);
      const bool bare = name.find_first_of("/\\") == std::string::npos;
      if (bare && findLoadedLocked(name)) continue;
      auto located = locate(name);
      struct stat st {};
      if (!located || ::stat(located->c_str(), &st) != 0 || byInode(st.st_dev, st.st_ino) ||
          r.prefetched.count({st.st_dev, st.st_ino}))
        continue;
      file = *located;
      id = {st.st_dev, st.st_ino};
      r.prefetched.emplace(id, nullptr);
    }
    void* dl = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::lock_guard lock(r.mu);
    auto it = r.prefetched.find(id);
    if (it == r.prefetched.end() || dl == nullptr || byInode(id.first, id.second)) {
      // Taken over by a load() meanwhile, or not mappable (load() says why): this reference is not needed.
      if (it != r.prefetched.end()) r.prefetched.erase(it);
      if (dl != nullptr) ::dlclose(dl);
      continue;
    }
    it->second = dl;
    r.released.erase(id);  // mapped again by this loader: look-ups by name find it once more
  }
}

std::shared_future<void> prefetch(std::vector<std::function<std::string()>> modules) {
  std::promise<void> done;
  std::shared_future<void> ready = done.get_future().share();
  try {
    std::thread([modules = std::move(modules), done = std::move(done)]() mutable {
      mapAhead(modules);
      done.set_value();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: nothing is mapped ahead, and load() maps the module when it is asked for.
    std::promise<void> none;
    none.set_value();
    return none.get_future().share();
  }
  return ready;
}

void free(Handle h) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (!h || !known(h) || h->refs == 0) return;
  if (--h->refs > 0 || h->linkTime) return;
  if (h->attach == AttachState::kDone) {
    std::erase(r.attached, h);
    if (auto fn = reinterpret_cast<Detach>(ownSymbol(*h, "nimboModuleDetach"))) fn();
  }
  ::dlclose(h->dl);
  r.released.insert({h->dev, h->ino});
  forget(h);
}

Handle findLoaded(std::string_view name) {
  std::lock_guard lock(registry().mu);
  if (name.empty()) return nullptr;
  return findLoadedLocked(name);
}

Result<void*> symbol(Handle h, std::string_view name) {
  std::lock_guard lock(registry().mu);
  std::string owner = h ? displayName(*h) : path::nameOf(programPath());
  if (h && !known(h)) return Error(errc::kBadHandle, "cannot look up '" + std::string(name) + "': bad module handle");
  auto find = [&](const std::string& n) -> void* {
    if (h) return ownSymbol(*h, n.c_str());
    return ::dlsym(RTLD_DEFAULT, n.c_str());
  };
  std::string wanted(name);
  if (void* s = find(wanted)) return s;
  // "_Name@12": the stdcall decoration of Name with 12 bytes of arguments.
  if (wanted.size() > 2 && wanted.front() == '_') {
    size_t at = wanted.rfind('@');
    if (at != std::string::npos && at > 1 && at + 1 < wanted.size() &&
        wanted.find_first_not_of("0123456789", at + 1) == std::string::npos) {
      if (void* s = find(wanted.substr(1, at - 1))) return s;
    }
  }
  return Error(errc::kProcNotFound, "module '" + owner + "' has no entry '" + wanted + "'");
}

Result<void*> symbol(Handle h, uint16_t ordinal) {
  std::lock_guard lock(registry().mu);
  if (!h || !known(h)) {
    return Error(errc::kBadHandle, "cannot look up ordinal " + std::to_string(ordinal) + ": bad module handle");
  }
  if (!h->ordinalsRead) {
    h->ordinals = ownSymbol(*h, "nimboOrdinal");
    h->ordinalsRead = true;
  }
  auto table = reinterpret_cast<OrdinalFn>(h->ordinals);
  if (!table) {
    return Error(errc::kProcNotFound, "module '" + displayName(*h) + "' has no entry for ordinal " +
                                          std::to_string(ordinal) + ": it exports no ordinals");
  }
  if (void* s = table(ordinal)) return s;
  return Error(errc::kProcNotFound,
               "module '" + displayName(*h) + "' has no entry for ordinal " + std::to_string(ordinal));
}

std::string filePath(Handle h) {
  if (!h) return programPath();
  std::lock_guard lock(registry().mu);
  if (!known(h)) return std::string();
  return reportedPath(*h);
}

std::string folder(Handle h) { return dirWithSlash(path::folderOf(filePath(h))); }

std::string loadedFrom(Handle h) {
  if (!h) return kStartedProgram;
  std::lock_guard lock(registry().mu);
  return known(h) ? h->path : std::string();
}

std::string fileName(Handle h) { return path::nameOf(filePath(h)); }

std::string programPath() {
  if (!gRedirected.load(std::memory_order_acquire)) return kStartedProgram;
  std::lock_guard lock(registry().mu);
  if (!registry().redirectTo.empty()) return registry().redirectTo + path::nameOf(kStartedProgram);
  return kStartedProgram;
}

std::string programFolder() { return dirWithSlash(path::folderOf(programPath())); }

Result<void> ensureAttached(Handle h) {
  if (!h) return success();
  std::lock_guard lock(registry().mu);
  if (!known(h)) return Error(errc::kBadHandle, "cannot attach module: bad module handle");
  return runAttach(*h);
}

namespace {
// The address range of the program's own segments, found once: the program is never unloaded, and its own
// code asks for its module often (every thisModule() of the program's code). dl_iterate_phdr does not wait
// while another thread maps a module, where dladdr waits for the dynamic linker's lock.
struct Span {
  uintptr_t begin = 0, end = 0;
};
Span programSpan() {
  static const Span span = [] {
    Span found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
          auto* span = static_cast<Span*>(out);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            const uintptr_t from = info->dlpi_addr + ph.p_vaddr;
            const uintptr_t to = from + ph.p_memsz;
            if (span->begin == 0 || from < span->begin) span->begin = from;
            if (to > span->end) span->end = to;
          }
          return 1;  // the first object is the program
        },
        &found);
    return found;
  }();
  return span;
}
}  // namespace

Handle moduleOf(const void* address) {
  const Span program = programSpan();
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (at >= program.begin && at < program.end) return nullptr;
  Dl_info info{};
  link_map* lm = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 || !lm) return nullptr;
  std::lock_guard lock(registry().mu);
  for (auto& m : registry().modules) {
    if (m->map == lm) return m.get();
  }
  return adopt(lm);
}

int referenceCount(Handle h) {
  std::lock_guard lock(registry().mu);
  return h && known(h) ? h->refs : 0;
}

namespace {
void resetRedirect() {
  std::lock_guard lock(registry().mu);
  registry().redirectTo.clear();
  gRedirected.store(false, std::memory_order_release);
}
const platform::testing::ResetHook kResetRegistered(&resetRedirect);
}  // namespace

Result<void*> libraryEntry(std::string_view fileName, std::string_view entry) {
  // Beside this library (the program folder of an installed system, the build's bin folder of a test).
  Dl_info self{};
  if (::dladdr(reinterpret_cast<const void*>(&libraryEntry), &self) == 0 || !self.dli_fname) {
    return Error(errc::kModuleNotFound, "cannot find the folder of the platform's libraries");
  }
  const std::string file = path::folderOf(self.dli_fname) + std::string(fileName);
  // dlopen counts its own references and returns the same handle for a file already loaded.
  void* dl = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char* why = ::dlerror();
    return Error(errc::kModuleNotFound, "cannot load " + file + ": " + (why ? why : "unknown reason"));
  }
  void* at = ::dlsym(dl, std::string(entry).c_str());
  if (!at) return Error(errc::kProcNotFound, "library '" + file + "' has no entry '" + std::string(entry) + "'");
  return at;
}

}  // namespace platform::module

namespace platform::testing {
void redirectProgramFolder(std::string_view binFolder) {
  auto& r = module::registry();
  std::lock_guard lock(r.mu);
  r.redirectTo = binFolder.empty() ? std::string() : module::dirWithSlash(module::absolute(binFolder));
  if (!r.redirectTo.empty()) r.redirectedFolders.insert(r.redirectTo);
  module::gRedirected.store(!r.redirectTo.empty(), std::memory_order_release);
}
}  // namespace platform::testing
