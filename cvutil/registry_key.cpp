// File: cvutil/registry_key.cpp
// RegistryKey over platform::reg::Key.
#include "cvutil/registry_key.h"

#include <cstring>
#include <span>

namespace cvutil {
namespace {

// One byte more than the value buffer, so that any data read can be terminated.
constexpr size_t kBufferBytes = kRegValueBufferSize + 1;

// Every platform call gets a valid view; a null and an empty name are treated the same.
std::string_view viewOrEmpty(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

}  // namespace

// Index 1 and every unlisted value fall through to CurrentUser.
platform::reg::Root RootKeyFromIndex(int32_t rootIndex) {
  switch (rootIndex) {
    case 0: return platform::reg::Root::ClassesRoot;
    case 2: return platform::reg::Root::LocalMachine;
    case 3: return platform::reg::Root::Users;
    default: return platform::reg::Root::CurrentUser;
  }
}

// The root is fixed here for the object's life. An overlong path is refused before any registry
// access, leaving path_ empty.
RegistryKey::RegistryKey(const char* path, int32_t rootIndex, bool create) : root_(RootKeyFromIndex(rootIndex)) {
  std::string_view p = viewOrEmpty(path);
  if (p.size() > static_cast<size_t>(kRegMaxPath)) {
    status_ = create ? kRegKeyNotCreated : kRegKeyNotOpened;
    return;
  }
  path_ = std::string(p);
  status_ = OpenKey(path_.c_str(), key_, create);
  if (status_ != 0) return;
  // Buffers are allocated only after the key opened. If either buffer fails, status_ becomes
  // kRegNoBuffers, but the key stays open. Each buffer has one byte more than reads may fill, so a
  // terminator always fits.
  for (int i = 0; i < 2; ++i) {
    bufferHandle_[i] = platform::mem::globalAlloc(platform::mem::kGhnd, kBufferBytes);
    buffer_[i] = bufferHandle_[i] != 0 ? static_cast<char*>(platform::mem::globalLock(bufferHandle_[i])) : nullptr;
    if (buffer_[i] == nullptr) status_ = kRegNoBuffers;
  }
}

// Only handles that were allocated are unlocked and freed.
RegistryKey::~RegistryKey() {
  for (int i = 0; i < 2; ++i) {
    if (bufferHandle_[i] != 0) {
      platform::mem::globalUnlock(bufferHandle_[i]);
      platform::mem::globalFree(bufferHandle_[i]);
    }
  }
}

// The create form takes no access argument; the open form asks for full access.
int32_t RegistryKey::OpenKey(const char* path, platform::reg::Key& key, bool create) const {
  if (create) {
    auto made = platform::reg::Key::create(root_, viewOrEmpty(path));
    if (!made) return kRegKeyNotCreated;
    key = std::move(*made);
    return 0;
  }
  auto opened = platform::reg::Key::open(root_, viewOrEmpty(path), platform::reg::Access::Full);
  if (!opened) return kRegKeyNotOpened;
  key = std::move(*opened);
  return 0;
}

// Joins with exactly one backslash, and an empty path gives just the name. Key and path change
// only after the new key is open, and value enumeration restarts at index 0.
int32_t RegistryKey::OpenSubKey(const char* name) {
  std::string next = path_;
  if (!next.empty() && next.back() != '\\') next += '\\';
  next += viewOrEmpty(name);
  if (next.size() > static_cast<size_t>(kRegMaxPath)) return kRegKeyNotCreated;
  platform::reg::Key key;
  if (OpenKey(next.c_str(), key, true) != 0) return kRegKeyNotCreated;
  key_ = std::move(key);
  path_ = next;
  enumIndex_ = 0;
  return 0;
}

RegistryKey& RegistryKey::SubKey(const char* name) {
  (void)OpenSubKey(name);
  return *this;
}

int32_t RegistryKey::SetString(const char* name, const char* text) {
  return key_.setString(viewOrEmpty(name), viewOrEmpty(text)) ? 0 : kRegValueNotWritten;
}

int32_t RegistryKey::SetDword(const char* name, uint32_t value) {
  return key_.setDword(viewOrEmpty(name), value) ? 0 : kRegValueNotWritten;
}

int32_t RegistryKey::DeleteValue(const char* name) {
  return key_.deleteValue(viewOrEmpty(name)) ? 0 : kRegValueNotDeleted;
}

// The first query, with an empty span, only fetches type and size. The size must be exactly 4
// before the real read. The bytes are assembled little-endian, so the result does not depend on
// the host's byte order.
int32_t RegistryKey::QueryDword(const char* name, uint32_t& value) {
  platform::reg::QueryResult info = key_.queryValue(viewOrEmpty(name), std::span<uint8_t>());
  if (info.status != 0) return kRegValueNotRead;
  if (info.type != platform::reg::Type::Dword) return kRegWrongType;
  if (info.size != 4) return kRegValueNotRead;
  uint8_t bytes[4];
  if (key_.queryValue(viewOrEmpty(name), bytes).status != 0) return kRegValueNotRead;
  value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return 0;
}

// text is set before any check, so the caller always gets a readable string. Because the size is
// checked against the buffer first, a terminator at read.size (at most 1025) fits in the 1026-byte
// buffer.
int32_t RegistryKey::QueryString(const char* name, const char*& text) {
  static const char kEmpty[] = "";
  char* buffer = buffer_[0];
  text = buffer != nullptr ? buffer : kEmpty;
  if (buffer == nullptr) return kRegValueNotRead;
  buffer[0] = '\0';
  platform::reg::QueryResult info = key_.queryValue(viewOrEmpty(name), std::span<uint8_t>());
  if (info.status != 0) return kRegValueNotRead;
  if (info.type != platform::reg::Type::String) return kRegWrongType;
  if (info.size > static_cast<uint32_t>(kRegValueBufferSize)) return kRegValueNotRead;
  auto read =
      key_.queryValue(viewOrEmpty(name), std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer), kRegValueBufferSize));
  if (read.status != 0) {
    buffer[0] = '\0';
    return kRegValueNotRead;
  }
  buffer[read.size] = '\0';  // a stored text without its terminator still ends here
  return 0;
}

// The index advances even on failure, so a failing entry is skipped by the next call.
int32_t RegistryKey::EnumValue(char* name, uint32_t nameSize) {
  const uint32_t index = enumIndex_++;
  char* data = buffer_[0];
  if (data == nullptr || name == nullptr || nameSize == 0) return kRegEndOfList;
  platform::reg::ValueRead read;
  uint32_t status = key_.enumValue(index, std::span<char>(name, nameSize),
                                   std::span<uint8_t>(reinterpret_cast<uint8_t*>(data), kRegValueBufferSize), read);
  if (status == 0) {
    data[read.size] = '\0';
    return 0;
  }
  // When data does not fit, it is dropped. If the name fit, a second query with an empty data span
  // fetches the name alone; otherwise the name stays empty. Returning 0 lets the caller move on to
  // the next value.
  if (status == platform::errc::kMoreData) {
    // The data (or the name) did not fit: never leave the previous value's data behind.
    data[0] = '\0';
    name[0] = '\0';
    if (read.nameLength <= nameSize) {
      platform::reg::ValueRead again;
      if (key_.enumValue(index, std::span<char>(name, nameSize), std::span<uint8_t>(), again) != 0) name[0] = '\0';
    }
    return 0;
  }
  return kRegEndOfList;
}

// The returned length is not used; only the status decides the result.
int32_t RegistryKey::EnumSubKey(uint32_t index, char* name, uint32_t nameSize) const {
  if (name == nullptr || nameSize == 0) return kRegEndOfList;
  uint32_t length = 0;
  return key_.enumSubkey(index, std::span<char>(name, nameSize), length) == 0 ? 0 : kRegEndOfList;
}

}  // namespace cvutil
