// The application profile over the registry. Every public call catches everything (an allocation failure is
// the only thing that can throw here), so callers that wrap these calls see failure only as a Result.
#include "platform/registry/app_profile.h"

#include <algorithm>
#include <span>

#include "platform/registry/registry.h"

namespace platform::fw {
namespace {

// An empty section addresses the profile key itself.
std::string sectionPath(const std::string& base, std::string_view section) {
  if (section.empty()) return base;
  return base + "\\" + std::string(section);
}

// Used for every call made while no registry key is set, so such calls fail with kBadHandle rather
// than touching the registry.
Error noKey(std::string_view what, std::string_view section, std::string_view entry) {
  return Error(errc::kBadHandle, "cannot " + std::string(what) + " profile entry '" + std::string(section) + "\\" +
                                     std::string(entry) + "': the application has no registry key set");
}

Error outOfMemory(std::string_view what) {
  return Error(errc::kNotEnoughMemory, "cannot " + std::string(what) + " profile entry: out of memory");
}

}  // namespace

struct AppProfile::Impl {
  std::string base;  // "Software\\<company>\\<profile>", empty when not set
};

// A moved-from profile has a null impl_, which is why setRegistryKey and hasRegistryKey check it.
AppProfile::AppProfile() : impl_(std::make_unique<Impl>()) {}
AppProfile::AppProfile(AppProfile&& other) noexcept = default;
AppProfile& AppProfile::operator=(AppProfile&& other) noexcept = default;
AppProfile::~AppProfile() = default;

void AppProfile::setRegistryKey(std::string_view company, std::string_view profile) {
  try {
    if (!impl_) impl_ = std::make_unique<Impl>();
    // Clearing first means an empty argument or a throw while building the path leaves no key,
    // never the previous one.
    impl_->base.clear();
    if (company.empty() || profile.empty()) return;
    impl_->base = "Software\\" + std::string(company) + "\\" + std::string(profile);
  } catch (...) {
    if (impl_) impl_->base.clear();
  }
}

bool AppProfile::hasRegistryKey() const { return impl_ && !impl_->base.empty(); }

std::string AppProfile::registryPath() const {
  try {
    return hasRegistryKey() ? impl_->base : std::string();
  } catch (...) {
    return {};
  }
}

int32_t AppProfile::getInt(std::string_view section, std::string_view entry, int32_t fallback) const {
  try {
    if (!hasRegistryKey()) return fallback;
    // Read access only, so a missing section gives the fallback and is never created.
    auto key = reg::Key::open(reg::Root::CurrentUser, sectionPath(impl_->base, section), reg::Access::Read);
    if (!key) return fallback;
    auto v = key->getDword(entry);
    // A stored 0xFFFFFFFF comes back as -1.
    return v ? static_cast<int32_t>(*v) : fallback;
  } catch (...) {
    return fallback;
  }
}

std::string AppProfile::getString(std::string_view section, std::string_view entry,
                                  std::string_view fallback) const {
  try {
    if (!hasRegistryKey()) return std::string(fallback);
    auto key = reg::Key::open(reg::Root::CurrentUser, sectionPath(impl_->base, section), reg::Access::Read);
    if (!key) return std::string(fallback);
    // Only REG_SZ counts; an expandable string is another type here. A short text is read with its type in one
    // call; a longer one is read again whole.
    char text[256];
    const reg::QueryResult q =
        key->queryValue(entry, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text), sizeof text));
    // kMoreData still reports the type, so a long value of another type gives the fallback without
    // a second read.
    if ((q.status != 0 && q.status != errc::kMoreData) || q.type != reg::Type::String) return std::string(fallback);
    // The text ends at the first NUL or at the bytes returned: "pw" stored without NUL reads
    // whole, "ab\0c" reads as "ab".
    if (q.status == 0) return std::string(text, std::find(text, text + q.size, '\0'));
    // Values past 256 bytes, such as 300 'L's or 256 'N's with their NUL, are read again whole.
    auto v = key->getString(entry);
    return v ? std::move(*v) : std::string(fallback);
  } catch (...) {
    // Copying the fallback can itself throw, so a second catch returns an empty string.
    try {
      return std::string(fallback);
    } catch (...) {
      return {};
    }
  }
}

Result<void> AppProfile::writeInt(std::string_view section, std::string_view entry, int32_t value) {
  try {
    if (!hasRegistryKey()) return noKey("write", section, entry);
    ASSIGN_OR_RETURN(auto key, reg::Key::create(reg::Root::CurrentUser, sectionPath(impl_->base, section)));
    // -2 is stored as 0xFFFFFFFE and reads back as -2 through getInt.
    return key.setDword(entry, static_cast<uint32_t>(value));
  } catch (...) {
    return outOfMemory("write");
  }
}

Result<void> AppProfile::writeString(std::string_view section, std::string_view entry, std::string_view value) {
  try {
    if (!hasRegistryKey()) return noKey("write", section, entry);
    ASSIGN_OR_RETURN(auto key, reg::Key::create(reg::Root::CurrentUser, sectionPath(impl_->base, section)));
    return key.setString(entry, value);
  } catch (...) {
    return outOfMemory("write");
  }
}

Result<void> AppProfile::deleteValue(std::string_view section, std::string_view entry) {
  try {
    if (!hasRegistryKey()) return noKey("delete", section, entry);
    auto key = reg::Key::open(reg::Root::CurrentUser, sectionPath(impl_->base, section));
    // A missing section already means there is no such value, so it counts as success; other open
    // errors are passed on.
    if (!key) return key.code() == errc::kNotFound ? success() : Result<void>(std::move(key).error());
    auto r = key->deleteValue(entry);
    if (!r && r.code() == errc::kNotFound) return success();
    return r;
  } catch (...) {
    return outOfMemory("delete");
  }
}

}  // namespace platform::fw
