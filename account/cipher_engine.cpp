// File: account/cipher_engine.cpp
// libnimbo_cipher.so: the password cipher's work on Crypto++, in a library of its own that account::cipher opens
// when a text is first enciphered or deciphered (Crypto++ is a large share of a program's start-up otherwise).
// Crypto++'s DefaultEncryptorWithMAC as Debian's Crypto++ 8.7 defines it: AES with an HMAC-SHA-256 and a
// salted, iterated key from the pass phrase (releases before 6.0 used DES-EDE2 with SHA-1 under this name;
// no stored text of such a release exists to be read, so the current definition is used as it stands).
#include "account/cipher_engine.h"

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include <cstddef>
#include <string>

#include "platform/base/export.h"

namespace {

// The program's fixed pass phrase (16 characters).
constexpr const char* kPassPhrase = "Quillwort Chimes";

}  // namespace

extern "C" NIMBO_EXPORT int nimboCipherRun(int decipher, const char* in, size_t size,
                                           void (*sink)(void*, const char*, size_t), void* context) {
  std::string out;
  try {
    const auto* bytes = reinterpret_cast<const CryptoPP::byte*>(in);
    if (decipher != 0) {
      CryptoPP::StringSource source(bytes, size, true,
                                    new CryptoPP::HexDecoder(new CryptoPP::DefaultDecryptorWithMAC(
                                        kPassPhrase, new CryptoPP::StringSink(out), /*throwException=*/true)));
    } else {
      CryptoPP::StringSource source(
          bytes, size, true,
          new CryptoPP::DefaultEncryptorWithMAC(kPassPhrase, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out),
                                                                                      /*uppercase=*/true)));
    }
  } catch (...) {
    // A bad key check, a failed code or a text cut short (each throws, also before the salt is complete).
    return 1;
  }
  sink(context, out.data(), out.size());
  return 0;
}
