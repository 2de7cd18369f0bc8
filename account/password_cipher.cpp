// File: account/password_cipher.cpp
// The checks and the memo of the password cipher; the cipher itself is libnimbo_cipher.so (cipher_engine.cpp),
// opened when a text is first enciphered or deciphered, or by preloadCipher() on a thread of its own.
#include "account/password_cipher.h"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "account/cipher_engine.h"
#include "platform/module/library.h"
#include "platform/ui/box.h"

namespace account {

namespace {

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

void preloadCipher() {
  static std::once_flag once;
  std::call_once(once, [] {
    Preloader& p = preloader();
    std::lock_guard lock(p.mutex);
    p.thread = std::thread([] { (void)engine(); });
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
  if (std::optional<std::string> known = memo().find(stored)) return known;
  std::optional<std::string> out = run(true, stored);
  if (out) memo().add(stored, *out);
  return out;
}

}  // namespace account
