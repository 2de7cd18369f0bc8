// File: account/password_cipher.cpp
// The checks of the password cipher; the cipher itself, with the memo of the texts deciphered lately, is
// libnimbo_cipher.so (cipher_engine.cpp), opened when a text is first enciphered or deciphered, or by
// preloadCipher() on a thread of its own.
#include "account/password_cipher.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "account/cipher_engine.h"
#include "platform/module/library.h"
#include "platform/ui/box.h"

namespace account {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The cipher library's entry, nullptr when it cannot be loaded (then nothing can be enciphered or deciphered:
// said once on the debug output). Waits for a preload under way.
std::once_flag engineOnce;
NimboCipherRun engineEntry = nullptr;
NimboCipherRun engine() {
  std::call_once(engineOnce, [] {
    auto entry = platform::module::libraryEntry(kNimboCipherLibrary, kNimboCipherEntry);
    if (!entry) {
      platform::ui::debugOutput("Password cipher: " + entry.error().text() + "\n");
      return;
    }
    engineEntry = reinterpret_cast<NimboCipherRun>(*entry);
  });
  return engineEntry;
}

// The preload's thread, joined when the process ends (a load under way finishes first).
struct Preloader {
  std::mutex mutex;
  std::thread thread;
};

// Runs the cipher over in; nullopt when it fails or cannot be loaded.
std::optional<std::string> run(bool decipher, std::string_view in) {
  const NimboCipherRun entry = engine();
  if (entry == nullptr) return std::nullopt;
  std::string out;
  const auto sink = [](void* context, const char* bytes, size_t size) {
    static_cast<std::string*>(context)->assign(bytes, size);
  };
  if (entry(decipher ? 1 : 0, in.data(), in.size(), sink, &out) != 0) return std::nullopt;
  return out;
}

Preloader& preloader() {
  static Preloader* p = new Preloader();  // outlives the objects that may still encipher at exit
  return *p;
}

void joinPreload() {
  Preloader& p = preloader();
  std::lock_guard lock(p.mutex);
  if (p.thread.joinable()) p.thread.join();
}

}  // namespace

void preloadCipher(std::string_view storedToDecipher) {
  static std::once_flag once;
  std::call_once(once, [&] {
    Preloader& p = preloader();
    std::lock_guard lock(p.mutex);
    // The stored text is deciphered there too, into the library's memo, where the first decipherText of it (in
    // this module or another) finds it; a text that does not decipher leaves nothing behind.
    p.thread = std::thread([stored = std::string(storedToDecipher)] {
      if (stored.empty()) {
        (void)engine();
      } else {
        (void)decipherText(stored);
      }
    });
    // Joined at exit by an exit handler too: the process never ends with the loader's thread running.
    std::atexit(joinPreload);
  });
}

void finishCipherPreload() { joinPreload(); }

std::string encipherText(std::string_view plain) {
  if (plain.empty()) return {};
  return run(false, plain).value_or(std::string());
}

std::optional<std::string> decipherText(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (stored.size() % 2 != 0 || stored.size() > kMaxEncipheredText) return std::nullopt;
  for (char c : stored) {
    if (!isHexDigit(c)) return std::nullopt;  // the decoder would skip such characters silently
  }
  return run(true, stored);
}

}  // namespace account
