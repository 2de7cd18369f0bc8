// File: account/user_info_store.cpp
// The "UserInfo" section of the engine storage, through IProfileValues or the storage's own value methods.
#include "account/user_info_store.h"

#include <memory>
#include <vector>

#include "account/password_cipher.h"
#include "connectors/common/codes.h"
#include "connectors/common/interfaces.h"
#include "platform/com/com.h"
#include "platform/ui/box.h"

namespace account {

namespace {

// The entries are indexed by the slot that sectionSlot returns, so their order must stay calendar,
// address book, to-do, notepad. Load reads from this table and SetSyncComplete writes to it.
constexpr const char* kSyncCompleteNames[4] = {"ApptSyncComplete", "ContactSyncComplete", "TaskSyncComplete",
                                               "MemoSyncComplete"};

// This is asked again on every read and write. An empty pointer results from any answer other than
// S_OK or from a null interface, and it sends the caller to the storage's own value methods, which
// have no section.
platform::com::ComPtr<IProfileValues> profileValues(IEngineStorage* storage) {
  IProfileValues* values = nullptr;
  if (storage->QueryInterface(IProfileValues::kIid, reinterpret_cast<void**>(&values)) != S_OK || !values) {
    return {};
  }
  return platform::com::ComPtr<IProfileValues>::adopt(values);
}

}  // namespace

// Maps the engine's sparse type numbers onto the dense slots 0 to 3. For example, kSectionToDo (4)
// gives slot 2, and type 1 gives -1, which callers must test before indexing.
int sectionSlot(int32_t sectionType) {
  switch (sectionType) {
    case kSectionCalendar: return 0;
    case kSectionAddressBook: return 1;
    case kSectionToDo: return 2;
    case kSectionNotepad: return 3;
    default: return -1;
  }
}

UserInfoStore::UserInfoStore(IEngineStorage* storage) : storage_(storage) { Load(); }

// A read that fails leaves its member untouched. A reload therefore keeps the previous value, and
// the first load from the constructor keeps the defaults.
bool UserInfoStore::Load() {
  if (!storage_) return false;
  readEnciphered("UserName", userName_);
  readEnciphered("Password", password_);
  readEnciphered("LastUserName", lastUserName_);
  readText("ProxyServer", proxyServer_);
  int32_t n = 0;
  // A port outside 0-65535 is no port: the default stays.
  if (readInt("ProxyPort", n) && n >= 0 && n <= 0xFFFF) proxyPort_ = static_cast<uint16_t>(n);
  // Only 1 turns the proxy on; 0, 2 or -1 all read as off.
  if (readInt("UseProxy", n)) useProxy_ = (n == 1);
  for (int i = 0; i < 4; ++i) {
    if (readInt(kSyncCompleteNames[i], n)) syncComplete_[static_cast<size_t>(i)] = n;
  }
  return true;
}

bool UserInfoStore::readText(const char* key, std::string& out) const {
  if (auto values = profileValues(storage_)) {
    char* text = nullptr;
    int32_t length = 0;
    HRESULT hr = values->GetText(kSection, key, &text, &length);
    // The returned text is owned before any check, so it is freed with taskFree on the failure
    // paths too.
    std::unique_ptr<char, void (*)(void*)> owned(text, platform::com::taskFree);
    // A negative length or one above kMaxStoredText reads as absent, just like a failed call.
    if (FAILED(hr) || !text || length < 0 || length > kMaxStoredText) return false;
    out.assign(text, static_cast<size_t>(length));
    return true;
  }
  // The storage's own method copies into a buffer; a short buffer tells the size needed.
  std::vector<char> buffer(256);
  // The loop allows at most one retry. For example, a 256-byte buffer gets kHrBufferTooSmall with
  // length 1000, is refilled to 1000 bytes and asked again. A second too-small answer falls
  // through to the failure check.
  for (int tries = 0; tries < 2; ++tries) {
    int32_t length = static_cast<int32_t>(buffer.size());
    HRESULT hr = storage_->GetText(key, buffer.data(), &length);
    // The needed size may exceed kMaxStoredText by one byte, which leaves room for the text plus
    // one.
    if (hr == connectors::kHrBufferTooSmall && tries == 0 && length > static_cast<int32_t>(buffer.size()) &&
        length <= kMaxStoredText + 1) {
      buffer.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    // The length must be below the buffer size. After resizing to 1000, a length of 999 is
    // accepted and 1000 fails.
    if (FAILED(hr) || length < 0 || length >= static_cast<int32_t>(buffer.size())) return false;
    out.assign(buffer.data(), static_cast<size_t>(length));
    return true;
  }
  return false;
}

// The out parameter changes only on success, so the caller's default survives a missing key.
bool UserInfoStore::readInt(const char* key, int32_t& out) const {
  int32_t value = 0;
  HRESULT hr;
  if (auto values = profileValues(storage_)) {
    hr = values->GetInt(kSection, key, &value);
  } else {
    hr = storage_->GetInt(key, &value);
  }
  if (FAILED(hr)) return false;
  out = value;
  return true;
}

bool UserInfoStore::writeText(const char* key, std::string_view text) {
  // This is the same bound readText applies, so a text that passes here is not rejected on reading
  // back. The copy gives the storage a NUL-terminated string.
  if (!storage_ || text.size() > static_cast<size_t>(kMaxStoredText)) return false;
  std::string copy(text);
  const auto length = static_cast<int32_t>(copy.size());
  if (auto values = profileValues(storage_)) return SUCCEEDED(values->SetText(kSection, key, copy.c_str(), length));
  return SUCCEEDED(storage_->SetText(key, copy.c_str(), length));
}

bool UserInfoStore::writeInt(const char* key, int32_t value) {
  if (!storage_) return false;
  if (auto values = profileValues(storage_)) return SUCCEEDED(values->SetInt(kSection, key, value));
  return SUCCEEDED(storage_->SetInt(key, value));
}

// An undecipherable value only logs and fails, and the member keeps its default.
bool UserInfoStore::readEnciphered(const char* key, std::string& out) const {
  std::string stored;
  if (!readText(key, stored)) return false;
  std::optional<std::string> plain = decipherText(stored);
  if (!plain) {
    platform::ui::debugOutput(std::string("Account store: \"UserInfo\\") + key +
                              "\" cannot be deciphered (damaged or not written by this program); read as empty.\n");
    return false;
  }
  out = std::move(*plain);
  return true;
}

bool UserInfoStore::writeEnciphered(const char* key, std::string_view plain) {
  // A value the storage already holds is not enciphered (a slow key derivation) and written again.
  if (std::string current; storage_ && readText(key, current) && !current.empty()) {
    if (std::optional<std::string> held = decipherText(current); held && *held == plain) return true;
  }
  std::string stored = encipherText(plain);
  // An empty result for a non-empty input is how encipherText signals failure.
  if (stored.empty() && !plain.empty()) return false;  // never write a non-empty secret as "none"
  return writeText(key, stored);
}

bool UserInfoStore::SetUserName(std::string_view name) {
  // The member is updated before the write, so the getter shows the new name even when storing
  // fails.
  userName_.assign(name);
  return writeEnciphered("UserName", name);
}

bool UserInfoStore::SetPassword(std::string_view password) {
  password_.assign(password);
  return writeEnciphered("Password", password);
}

bool UserInfoStore::SetLastUserName(std::string_view name) {
  lastUserName_.assign(name);
  return writeEnciphered("LastUserName", name);
}

bool UserInfoStore::SetProxy(std::string_view server, uint16_t port, bool useProxy) {
  proxyServer_.assign(server);
  proxyPort_ = port;
  useProxy_ = useProxy;
  bool ok = writeText("ProxyServer", server);
  // The write comes before the && so that each value is attempted even after an earlier one
  // failed.
  ok = writeInt("ProxyPort", port) && ok;
  ok = writeInt("UseProxy", useProxy ? 1 : 0) && ok;
  return ok;
}

bool UserInfoStore::SetSyncComplete(int32_t value, int32_t sectionType) {
  int slot = sectionSlot(sectionType);
  if (slot < 0) return false;
  // An unknown type never reaches this point, so the index is 0 to 3.
  syncComplete_[static_cast<size_t>(slot)] = value;
  return writeInt(kSyncCompleteNames[slot], value);
}

int32_t UserInfoStore::GetSyncComplete(int32_t sectionType) const {
  int slot = sectionSlot(sectionType);
  return slot < 0 ? kSyncCompleteAbsent : syncComplete_[static_cast<size_t>(slot)];
}

}  // namespace account
