// File: platform/module/module.h
// Loadable modules: shared objects found by name or path, counted, with attach and detach hooks in place of
// static constructors, and entries looked up by name or by ordinal.
//
//   ASSIGN_OR_RETURN(module::Handle h, module::load("HandUi.dll"));
//   ASSIGN_OR_RETURN(void* entry, module::symbol(h, "UserDlg"));
//   …
//   module::free(h);
//
// One file is one module, whichever folder or spelling it is reached through: modules are told apart by the
// file's device and inode, so a hard link in another folder gives the same handle. A module built by
// project_plugin may export the hooks below; the macros at the end of this file generate them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::module {

// The platform interface a module was built against. A module that names another one is refused.
inline constexpr uint32_t kInterfaceVersion = 1;

// Error code of a module that cannot be used as it is (built for another platform interface, not a shared
// object): the Windows "bad executable format".
inline constexpr uint32_t kBadModuleFormat = 193;

// What a module says about itself (exported as nimboModuleInfo).
struct ModuleInfo {
  uint32_t interfaceVersion;  // kInterfaceVersion of the build
  const char* fileName;       // the file name the module was built under ("HandUi.dll")
};

// A loaded module; nullptr stands for the program itself. Handles stay valid until the last free().
struct Module;
using Handle = Module*;

// Loads a module and counts one reference. nameOrPath:
//   - without a folder ("HandUi.dll", "handui"): a loaded module of that file name, else the program folder,
//     the current folder, then each folder of the environment's "Path" (separated by ';' or ':');
//   - with a folder: that file.
// Names compare without regard to ASCII case; a name without an extension gets ".dll". A module loaded for the
// first time runs its attach hook; when that returns false the module is unloaded again and the call fails
// with errc::kInitFailed. Errors: errc::kModuleNotFound (no such file; the text names where it looked, or the
// loader's reason), kBadModuleFormat (another platform interface version, not a shared object),
// errc::kBadParameter (empty name).
NIMBO_EXPORT Result<Handle> load(std::string_view nameOrPath);

// Drops one reference taken by load(). The last one runs the detach hook and unloads the module. A null
// handle, a module loaded at link time, or a handle without references left is ignored.
NIMBO_EXPORT void free(Handle h);

// The loaded module whose file name is name (ASCII case ignored; no extension → ".dll"), including modules
// loaded at link time; nullptr when none. Takes no reference.
NIMBO_EXPORT Handle findLoaded(std::string_view name);

// The entry name of h (the program for nullptr). A decorated name "_Name@12" that is not found is looked up as
// "Name". A missing entry gives errc::kProcNotFound ("module 'X.dll' has no entry 'Name'").
NIMBO_EXPORT Result<void*> symbol(Handle h, std::string_view name);

// The entry with this ordinal, through the module's nimboOrdinal function. errc::kProcNotFound when the
// module has no ordinal table or the table has no (or hides the) entry.
NIMBO_EXPORT Result<void*> symbol(Handle h, uint16_t ordinal);

// The path the module was loaded from (the program's for nullptr). Modules of the build's program folder
// report the redirected folder in tests (see testing::redirectProgramFolder).
NIMBO_EXPORT std::string filePath(Handle h);
// The folder of filePath(h), with a trailing '/'.
NIMBO_EXPORT std::string folder(Handle h);
// The program as it was started (symbolic links not resolved), made absolute.
NIMBO_EXPORT std::string programPath();
// The folder of programPath(), with a trailing '/'.
NIMBO_EXPORT std::string programFolder();
// The file name part of filePath(h) ("HandUi.dll").
NIMBO_EXPORT std::string fileName(Handle h);
// The path the module was really opened from, never redirected (the program's for nullptr); "" for a bad
// handle. Readers of the file's own bytes use it.
NIMBO_EXPORT std::string loadedFrom(Handle h);

// Runs h's attach hook if it has not run yet: modules loaded at link time call this (with thisModule()) at
// the top of their exports. A failed attach is remembered: every later call returns the same error
// (errc::kInitFailed). nullptr (the program) succeeds.
NIMBO_EXPORT Result<void> ensureAttached(Handle h);

// The module that contains address, nullptr for the program or an address in no loaded object.
NIMBO_EXPORT Handle moduleOf(const void* address);

// The number of references load() holds on h (0 for a module loaded at link time and never load()ed).
NIMBO_EXPORT int referenceCount(Handle h);

namespace internal {
// One function per module (hidden visibility keeps an inline function's copy inside each module), whose
// address tells moduleOf() who is asking.
inline void moduleAnchor() {}
}  // namespace internal

// The module this code is compiled into; nullptr in the program.
inline Handle thisModule() { return moduleOf(reinterpret_cast<const void*>(&internal::moduleAnchor)); }

}  // namespace platform::module

namespace platform::testing {
// Makes every module in the build's program folder (the folder this library was loaded from) report
// binFolder as its folder, and makes programFolder() binFolder, so a test finds "the modules beside the
// program" in its own copy. An empty text undoes it; resetProcessState() undoes it too.
NIMBO_EXPORT void redirectProgramFolder(std::string_view binFolder);
}  // namespace platform::testing

// Hooks a module may export. Each macro is written once, at namespace scope, in one source file of the module.
//
//   NIMBO_MODULE_INFO("HandUi.dll")
//   NIMBO_MODULE_ATTACH() { return openLog(); }      // bool: false refuses the load
//   NIMBO_MODULE_DETACH() { closeLog(); }
//   NIMBO_MODULE_ORDINALS({1, reinterpret_cast<void*>(&CVOpen)}, {2, …})
#define NIMBO_MODULE_INFO(file_name)                                                         \
  extern "C" NIMBO_EXPORT const ::platform::module::ModuleInfo* nimboModuleInfo() {          \
    static const ::platform::module::ModuleInfo info{::platform::module::kInterfaceVersion, \
                                                     file_name};                            \
    return &info;                                                                           \
  }
#define NIMBO_MODULE_ATTACH() extern "C" NIMBO_EXPORT bool nimboModuleAttach()
#define NIMBO_MODULE_DETACH() extern "C" NIMBO_EXPORT void nimboModuleDetach()

namespace platform::module {
// One row of an ordinal table.
struct OrdinalEntry {
  uint16_t ordinal;
  void* address;
};
}  // namespace platform::module

// Defines nimboOrdinal over a fixed table; a module that hides entries at run time writes its own
// `extern "C" NIMBO_EXPORT void* nimboOrdinal(uint16_t)` instead.
#define NIMBO_MODULE_ORDINALS(...)                                                    \
  extern "C" NIMBO_EXPORT void* nimboOrdinal(uint16_t ordinal) {                      \
    static const ::platform::module::OrdinalEntry table[] = {__VA_ARGS__};            \
    for (const auto& row : table) {                                                   \
      if (row.ordinal == ordinal) return row.address;                                 \
    }                                                                                 \
    return nullptr;                                                                   \
  }
