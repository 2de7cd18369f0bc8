// File: account/password_cipher.cpp
// Crypto++'s DefaultEncryptorWithMAC as Debian's Crypto++ 8.7 defines it: AES with an HMAC-SHA-256 and a
// salted, iterated key from the pass phrase (releases before 6.0 used DES-EDE2 with SHA-1 under this name;
// no stored text of such a release exists to be read, so the current definition is used as it stands).
#include "account/password_cipher.h"

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include <mutex>
#include <unordered_map>

namespace account {

namespace {

// The program's fixed pass phrase (16 characters).
constexpr const char* kPassPhrase = "Quillwort Chimes";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The plain texts of the stored texts deciphered lately, keyed by the stored text. The key derivation
// (thousands of hash rounds) dominates a decipher, and the account is read several times per synchronisation
// from the same stored texts; a stored text always deciphers to the same plain text (a changed value is
// enciphered with a new salt, so it is a new key). Only successes are kept; the memo is emptied when full.
class Memo {
 public:
  std::optional<std::string> find(std::string_view stored) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plain_.find(std::string(stored));
    if (it == plain_.end()) return std::nullopt;
    return it->second;
  }
  void add(std::string_view stored, const std::string& plain) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plain_.size() >= kEntries) plain_.clear();
    plain_.insert_or_assign(std::string(stored), plain);
  }

 private:
  static constexpr size_t kEntries = 32;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> plain_;
};

Memo& memo() {
  static Memo* m = new Memo();  // never destroyed: usable from other objects' destructors at exit
  return *m;
}

}  // namespace

std::string encipherText(std::string_view plain) {
  if (plain.empty()) return {};
  std::string out;
  try {
    CryptoPP::StringSource source(
        reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size(), true,
        new CryptoPP::DefaultEncryptorWithMAC(
            kPassPhrase, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), /*uppercase=*/true)));
  } catch (...) {
    return {};
  }
  return out;
}

std::optional<std::string> decipherText(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (stored.size() % 2 != 0 || stored.size() > kMaxEncipheredText) return std::nullopt;
  for (char c : stored) {
    if (!isHexDigit(c)) return std::nullopt;  // the decoder would skip such characters silently
  }
  if (std::optional<std::string> known = memo().find(stored)) return known;
  std::string out;
  try {
    CryptoPP::StringSource source(
        reinterpret_cast<const CryptoPP::byte*>(stored.data()), stored.size(), true,
        new CryptoPP::HexDecoder(new CryptoPP::DefaultDecryptorWithMAC(
            kPassPhrase, new CryptoPP::StringSink(out), /*throwException=*/true)));
  } catch (...) {
    // A bad key check, a failed code or a text cut short (each throws, also before the salt is complete).
    return std::nullopt;
  }
  memo().add(stored, out);
  return out;
}

}  // namespace account
