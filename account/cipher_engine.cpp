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

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/export.h"

namespace {

// The program's fixed pass phrase (16 characters).
constexpr const char* kPassPhrase = "Quillwort Chimes";

// The plain texts of the stored texts deciphered lately, keyed by the stored text. The key derivation (thousands
// of hash rounds) is nearly all of a decipher, and a stored text always gives the same plain text (a changed value
// is enciphered with a new salt: a new key). Kept here, once per process, so that every module of the process
// finds what another one (or a preload on a thread of its own) deciphered already; a text being deciphered on
// one thread is waited for by another that wants it, not deciphered twice. Only successes are kept; the memo is
// emptied when full. Nothing of it is ever written anywhere.
class Memo {
 public:
  // True with the plain text when known. Otherwise the caller is to decipher the text and then call done(); a
  // text another thread is deciphering is waited for first.
  bool findOrClaim(const std::string& stored, std::string& plain) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (auto it = plain_.find(stored); it != plain_.end()) {
        plain = it->second;
        return true;
      }
      if (inFlight_.insert(stored).second) return false;
      finished_.wait(lock);
    }
  }
  // The claimed text's outcome: its plain text, or null when it does not decipher (nothing is kept then).
  void done(const std::string& stored, const std::string* plain) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inFlight_.erase(stored);
      if (plain != nullptr) {
        if (plain_.size() >= kEntries) plain_.clear();
        plain_.insert_or_assign(stored, *plain);
      }
    }
    finished_.notify_all();
  }

 private:
  static constexpr size_t kEntries = 32;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::unordered_map<std::string, std::string> plain_;
  std::unordered_set<std::string> inFlight_;
};

Memo& memo() {
  static Memo* m = new Memo();  // never destroyed: usable from other objects' destructors at exit
  return *m;
}

}  // namespace

extern "C" NIMBO_EXPORT int nimboCipherRun(int decipher, const char* in, size_t size,
                                           void (*sink)(void*, const char*, size_t), void* context) {
  std::string out;
  std::string stored;
  if (decipher != 0) {
    stored.assign(in, size);
    if (memo().findOrClaim(stored, out)) {
      sink(context, out.data(), out.size());
      return 0;
    }
  }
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
    if (decipher != 0) memo().done(stored, nullptr);
    return 1;
  }
  if (decipher != 0) memo().done(stored, &out);
  sink(context, out.data(), out.size());
  return 0;
}
