// File: account/password_cipher.cpp
// Crypto++'s DefaultEncryptorWithMAC as Debian's Crypto++ 8.7 defines it: AES with an HMAC-SHA-256 and a
// salted, iterated key from the pass phrase (releases before 6.0 used DES-EDE2 with SHA-1 under this name;
// no stored text of such a release exists to be read, so the current definition is used as it stands).
#include "account/password_cipher.h"

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

namespace account {

namespace {

// The program's fixed pass phrase (16 characters).
constexpr const char* kPassPhrase = "Quillwort Chimes";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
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
  return out;
}

}  // namespace account
