// File: desktop/late_module.h
// A module whose entries the program calls but which it does not link: it is loaded by name at the first call
// of one of them (the copy already loaded, else the one in the program's folder) and kept until the process
// ends. NimboDesk does not link UserData.dll, which only the conduit check's reset of a user's settings calls, nor
// NimboXlatorUtil.dll, whose entries only a run and the account dialog call (sync_driver.h): each object the
// dynamic loader maps before main() costs the start some page faults and its relocation. NimboXlatorUtil.dll and
// the CapGate.dll and RVNNimboCAP.dll it brings are mapped and bound on the start's mapping thread instead, as the
// online connector's module links them.
#pragma once

#include <mutex>
#include <string>

#include "platform/module/module.h"

namespace nimbodesk {

class LateModule {
 public:
  explicit LateModule(const char* file) : file_(file) {}
  LateModule(const LateModule&) = delete;
  LateModule& operator=(const LateModule&) = delete;

  // The entry of that name, typed as Fn (a function type), or nullptr when the module cannot be loaded or has
  // no such entry; problem() then says why.
  template <typename Fn>
  Fn* entry(const char* name) {
    return reinterpret_cast<Fn*>(find(name));
  }
  // Why the module or the last entry asked for could not be had ("" when nothing failed): the module's file
  // and the loader's reason.
  std::string problem() const;

 private:
  void* find(const char* name);

  const char* file_;
  mutable std::mutex mu_;
  bool tried_ = false;
  platform::module::Handle handle_ = nullptr;
  std::string problem_;
};

}  // namespace nimbodesk
