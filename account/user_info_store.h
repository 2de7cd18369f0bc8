// File: account/user_info_store.h
// UserInfoStore: the account kept in the engine's per-user storage, section "UserInfo". User names and the
// password are stored enciphered (account/password_cipher.h).
//
//   UserInfoStore store(storage);          // reads every value (defaults for what cannot be read)
//   store.SetPassword("secret");           // written at once
//
// Every read and write asks the storage for IProfileValues and uses section "UserInfo" through it; a storage
// that does not answer it is used through its own value methods, which have no sections.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct IEngineStorage;

namespace account {

// The engine's section types that carry resynchronisation state.
inline constexpr int32_t kSectionCalendar = 0;
inline constexpr int32_t kSectionAddressBook = 3;
inline constexpr int32_t kSectionToDo = 4;
inline constexpr int32_t kSectionNotepad = 6;
inline constexpr std::array<int32_t, 4> kAccountSections = {kSectionCalendar, kSectionAddressBook, kSectionToDo,
                                                            kSectionNotepad};
// The slot of a section type in the four-entry tables (calendar, address book, to-do, notepad); -1 for others.
int sectionSlot(int32_t sectionType);

// The longest text read from the storage; a longer value reads as absent.
inline constexpr int32_t kMaxStoredText = 64 * 1024;

class UserInfoStore {
 public:
  static constexpr const char* kSection = "UserInfo";
  static constexpr uint16_t kDefaultProxyPort = 80;
  static constexpr int32_t kSyncCompleteAbsent = 2;

  // storage may be null (then nothing is read or written); it is not owned and must outlive the store.
  // Runs Load().
  explicit UserInfoStore(IEngineStorage* storage);

  // Reads every value; a value that is absent, cannot be read or (enciphered ones) cannot be deciphered keeps
  // its default. false without a storage.
  bool Load();

  // Each writes at once and answers whether the storage accepted it (false without a storage). An enciphered
  // value the storage already holds (its stored text deciphers to it) is left as stored: true, nothing written.
  bool SetUserName(std::string_view name);      // "UserName", enciphered
  bool SetPassword(std::string_view password);  // "Password", enciphered
  bool SetLastUserName(std::string_view name);  // "LastUserName", enciphered
  // "ProxyServer", "ProxyPort", "UseProxy" (1 or 0); true when all three were written.
  bool SetProxy(std::string_view server, uint16_t port, bool useProxy);
  // Writes value under the section type's name; nothing (false) for another type.
  bool SetSyncComplete(int32_t value, int32_t sectionType);
  // The type's value; 2 (absent) for another type.
  int32_t GetSyncComplete(int32_t sectionType) const;

  const std::string& UserName() const { return userName_; }
  const std::string& Password() const { return password_; }
  const std::string& LastUserName() const { return lastUserName_; }
  const std::string& ProxyServer() const { return proxyServer_; }
  uint16_t ProxyPort() const { return proxyPort_; }
  bool UseProxy() const { return useProxy_; }

 private:
  bool readText(const char* key, std::string& out) const;
  bool readInt(const char* key, int32_t& out) const;
  bool writeText(const char* key, std::string_view text);
  bool writeInt(const char* key, int32_t value);
  bool readEnciphered(const char* key, std::string& out) const;
  bool writeEnciphered(const char* key, std::string_view plain);

  IEngineStorage* storage_;
  std::string userName_;
  std::string password_;
  std::string lastUserName_;
  std::string proxyServer_;
  uint16_t proxyPort_ = kDefaultProxyPort;
  bool useProxy_ = false;
  std::array<int32_t, 4> syncComplete_{kSyncCompleteAbsent, kSyncCompleteAbsent, kSyncCompleteAbsent,
                                       kSyncCompleteAbsent};
};

}  // namespace account
