// File: desktop/late_module.cpp
#include "desktop/late_module.h"

namespace nimbodesk {

void* LateModule::find(const char* name) {
  std::lock_guard lock(mu_);
  if (!tried_) {
    tried_ = true;
    auto loaded = platform::module::load(file_);
    if (loaded) {
      handle_ = *loaded;  // one reference, never dropped: entries handed out stay valid
    } else {
      problem_ = loaded.error().text();
    }
  }
  if (handle_ == nullptr) return nullptr;
  auto found = platform::module::symbol(handle_, name);
  if (!found) {
    problem_ = found.error().text();
    return nullptr;
  }
  return *found;
}

std::string LateModule::problem() const {
  std::lock_guard lock(mu_);
  return problem_;
}

}  // namespace nimbodesk
