// Resource libraries: per owner, a list of live holders, newest last.
#include "platform/module/resource_library.h"

#include <map>
#include <mutex>
#include <vector>

namespace platform::module {
namespace {

struct Holders {
  std::mutex mu;
  std::map<Handle, std::vector<std::weak_ptr<ResourceLibrary>>> byOwner;
};

Holders& holders() {
  static Holders* h = new Holders;
  return *h;
}

}  // namespace

// The live holders of owner, newest last. Copied out so that no holder is destroyed while the lock is held
// (its destructor takes the lock).
static std::vector<std::weak_ptr<ResourceLibrary>> snapshot(Handle owner) {
  Holders& h = holders();
  std::lock_guard lock(h.mu);
  auto it = h.byOwner.find(owner);
  return it == h.byOwner.end() ? std::vector<std::weak_ptr<ResourceLibrary>>{} : it->second;
}

Result<std::shared_ptr<ResourceLibrary>> ResourceLibrary::acquire(Handle owner, std::string_view nameOrPath) {
  ASSIGN_OR_RETURN(Handle lib, load(nameOrPath));
  for (auto& weak : snapshot(owner)) {
    if (auto live = weak.lock(); live && live->library_ == lib) {
      free(lib);  // the holder already has its reference
      return live;
    }
  }
  std::shared_ptr<ResourceLibrary> holder(new ResourceLibrary(owner, lib));
  Holders& h = holders();
  std::lock_guard lock(h.mu);
  h.byOwner[owner].push_back(holder);
  return holder;
}

ResourceLibrary::~ResourceLibrary() {
  {
    Holders& h = holders();
    std::lock_guard lock(h.mu);
    auto it = h.byOwner.find(owner_);
    if (it != h.byOwner.end()) {
      std::erase_if(it->second, [](const std::weak_ptr<ResourceLibrary>& w) { return w.expired(); });
      if (it->second.empty()) h.byOwner.erase(it);
    }
  }
  free(library_);
}

Handle resourceModule(Handle owner) {
  auto list = snapshot(owner);
  for (auto w = list.rbegin(); w != list.rend(); ++w) {
    if (auto live = w->lock()) return live->library();
  }
  return owner;
}

}  // namespace platform::module
