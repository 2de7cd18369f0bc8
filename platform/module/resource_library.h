// File: platform/module/resource_library.h
// A module's current resource module, switched only through counted holders. The first holder of a library
// for an owner loads it and makes it the owner's resource module; later holders share it; only the last
// release restores the owner itself and frees the library. So one object's clean-up never pulls the
// resources from under another object that still uses them.
//
//   ASSIGN_OR_RETURN(auto res, module::ResourceLibrary::acquire(module::thisModule(), "HandLinkres.dll"));
//   res::loadString(module::resourceModule(module::thisModule()), 511, buffer);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/module/module.h"

namespace platform::module {

class NIMBO_EXPORT ResourceLibrary {
 public:
  // Loads nameOrPath (module::load rules) for owner, or shares the holder owner already has for that file.
  // The newest library acquired for an owner is its resource module. Load errors are module::load's.
  static Result<std::shared_ptr<ResourceLibrary>> acquire(Handle owner, std::string_view nameOrPath);

  ResourceLibrary(const ResourceLibrary&) = delete;
  ResourceLibrary& operator=(const ResourceLibrary&) = delete;
  // Forgets the holder; when no other library of the owner is held, the owner is its own resource module
  // again. Frees the library's reference.
  ~ResourceLibrary();

  Handle library() const { return library_; }
  Handle owner() const { return owner_; }

 private:
  ResourceLibrary(Handle owner, Handle library) : owner_(owner), library_(library) {}
  Handle owner_;
  Handle library_;
};

// The module owner's resources come from: the newest library held for it, else owner itself.
NIMBO_EXPORT Handle resourceModule(Handle owner);

}  // namespace platform::module
