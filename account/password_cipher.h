// File: account/password_cipher.h
// The cipher of the account's stored user names and passwords, one helper for NimboXlatorUtil and NimboDesk.
// A text is enciphered with Crypto++'s pass-phrase encryptor with a message authentication code under the
// program's fixed pass phrase and kept as upper-case hexadecimal text. The empty text stays empty. Crypto++ is
// reached through libnimbo_cipher.so, loaded beside the platform's libraries when first needed: a program that
// never enciphers does not pay for it at start-up.
//
//   std::string stored = account::encipherText("secret");          // "3F0A…", different on every call (salted)
//   std::optional<std::string> plain = account::decipherText(stored);  // "secret"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace account {

// The longest stored text decipherText accepts (hex digits); longer input reads as absent.
inline constexpr size_t kMaxEncipheredText = 64 * 1024;

// The enciphered, upper-case hexadecimal form of plain; "" for "". Never throws: a failure of the cipher
// library (it has none for valid input) gives "".
std::string encipherText(std::string_view plain);

// The plain text of a stored value; "" for "". nullopt when the value cannot be the output of encipherText:
// an odd length, a character that is not a hex digit (either case), more than kMaxEncipheredText digits, a
// text too short to hold the salt and code, or a failed authentication code (tampered text, another pass
// phrase). Never throws. The plain texts of the stored texts deciphered lately are kept in memory, once per
// process (a bounded, thread-safe memo in the cipher library keyed by the stored text, never written anywhere), so
// reading the same stored text again, from any module, skips the slow key derivation.
std::optional<std::string> decipherText(std::string_view stored);

// Starts loading the cipher library on a thread of its own, for a program about to encipher or decipher (the
// first call waits for it then instead of loading it), and deciphers storedToDecipher there when it is not
// empty (the account's stored password, say), so its first reader finds the plain text in the memo. Once per
// process; later calls do nothing.
void preloadCipher(std::string_view storedToDecipher = {});

// Waits for the load preloadCipher() started; returns at once when none was started. Called before the program
// ends, so that the library's own exit handlers, registered while it loads, never run beside its loading.
void finishCipherPreload();

}  // namespace account
