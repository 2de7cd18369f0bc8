// File: cvutil/registry_key.h
// RegistryKey: the holder of one open registry key under a root chosen by index, with two 1,025-byte value
// buffers, and the result codes the HotSync set-up and the modules compare.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/mem.h"
#include "platform/registry/registry.h"

namespace cvutil {

// Results of RegistryKey operations.
inline constexpr int32_t kRegKeyNotCreated = 3;    // the key could not be created or opened (create form)
inline constexpr int32_t kRegValueNotRead = 5;     // the value is absent or could not be read
inline constexpr int32_t kRegValueNotWritten = 6;
inline constexpr int32_t kRegValueNotDeleted = 7;
inline constexpr int32_t kRegWrongType = 8;        // the value has another type than asked for
inline constexpr int32_t kRegNoBuffers = 11;       // the value buffers could not be allocated
inline constexpr int32_t kRegKeyNotOpened = 12;    // the key could not be opened (open form)
inline constexpr int32_t kRegEndOfList = 13;       // enumeration ended or failed

inline constexpr int kRegValueBufferSize = 1025;  // bytes of each value buffer
inline constexpr int kRegMaxPath = 255;           // longest key path below the root

// Root by index: 0 HKEY_CLASSES_ROOT, 2 HKEY_LOCAL_MACHINE, 3 HKEY_USERS, any other HKEY_CURRENT_USER.
platform::reg::Root RootKeyFromIndex(int32_t rootIndex);

class RegistryKey {
 public:
  // Opens the key at path below the root of rootIndex; create (the default) creates it and the keys above it
  // when missing. status(): 0; 3 (create form) or 12 (open form) when the key cannot be had or the path is
  // longer than 255 bytes; 11 when the value buffers cannot be allocated.
  RegistryKey(const char* path, int32_t rootIndex, bool create = true);
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  virtual ~RegistryKey();

  int32_t status() const { return status_; }
  const std::string& path() const { return path_; }
  bool isOpen() const { return key_.valid(); }

  // Moves to path + '\' + name, created when missing. 3 when that fails or the path would pass 255 bytes
  // (the object stays on its old key).
  int32_t OpenSubKey(const char* name);
  // OpenSubKey, then this object (its code is dropped).
  RegistryKey& SubKey(const char* name);

  // REG_SZ with its terminator. 0 or 6.
  int32_t SetString(const char* name, const char* text);
  // REG_DWORD. 0 or 6.
  int32_t SetDword(const char* name, uint32_t value);
  // 0 or 7.
  int32_t DeleteValue(const char* name);
  // 0; 5 when absent or not exactly 4 bytes; 8 when not REG_DWORD (value untouched).
  int32_t QueryDword(const char* name, uint32_t& value);
  // text always points at the first value buffer, which holds the text read (terminated), or "" on failure.
  // 0; 5 when absent, unreadable or longer than the buffer; 8 when not REG_SZ.
  int32_t QueryString(const char* name, const char*& text);
  // The next value's name into name (nameSize bytes, terminated) and its data into the first buffer
  // (terminated). 0, also when the data did not fit (the buffer is then emptied) or the name did not fit (name
  // is then emptied); 13 at the end of the list or on any other failure. The index advances on every call.
  int32_t EnumValue(char* name, uint32_t nameSize);
  // Starts EnumValue again at the first value.
  void ResetEnum() { enumIndex_ = 0; }
  // The index-th sub-key name (case-insensitive name order) into name. 0; 13 past the end or when the name
  // does not fit.
  int32_t EnumSubKey(uint32_t index, char* name, uint32_t nameSize) const;
  // Opens (create false: existing only, full access; 12 on failure) or creates (3 on failure) path below this
  // object's root into key.
  int32_t OpenKey(const char* path, platform::reg::Key& key, bool create) const;

  // The first value buffer (kRegValueBufferSize bytes plus a terminator).
  const char* buffer() const { return buffer_[0]; }

 private:
  int32_t status_ = 0;
  std::string path_;
  platform::reg::Key key_;
  platform::reg::Root root_;
  platform::mem::HGLOBAL bufferHandle_[2] = {0, 0};
  char* buffer_[2] = {nullptr, nullptr};
  uint32_t enumIndex_ = 0;
};

}  // namespace cvutil
