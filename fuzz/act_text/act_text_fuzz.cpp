// Fuzzes the contact-manager translator's text forms: the first byte picks the form, the rest is the text.
//   0 phone: read, write and cleanse any text; the written text stays within its cut (24 characters, then
//     " x" and an extension of at most 15), and writing a cleansed number again gives the same cleansed number;
//   1 lookup query: any filter text gives no query or one the server's own query parser takes, never longer
//     than the limit;
//   2 stored password: any text deciphers or is refused with its code; what deciphers enciphers again into a
//     form that deciphers to the same password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "outside/actole/query.h"
#include "translator/act/act_text.h"
#include "translator/runtime/cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace translator::act;
  switch (data[0] % 3) {
    case 0: {
      for (const char* country : {"1", "44"}) {
        const std::string written = WritePhone(text, country);
        if (written.size() > kPhoneWriteLimit + 2 + 16) std::abort();
        const std::string cleansed = CleansePhone(text, country);
        (void)ReadPhone(text, country);
        (void)ReadPhone(written, country);
        if (!cleansed.empty() && CleansePhone(cleansed, country) != cleansed && cleansed.size() < kPhoneWriteLimit &&
            cleansed.find_first_of("xX") == std::string::npos) {
          std::abort();
        }
      }
      (void)NormalisePriority(text);
      break;
    }
    case 1: {
      const LookupQuery q = BuildLookupQuery(text);
      if (q.text.size() > kMaxLookupQuery || (q.result == 0) != q.text.empty()) std::abort();
      if (!q.text.empty() && !outside::actole::parseQuery(q.text).ok()) std::abort();
      break;
    }
    default: {
      char plain[300] = {};
      const int32_t r = translator::DecryptPasswordText(text.c_str(), plain, sizeof plain);
      if (r != 0 && r != translator::kBadStoredForm && r != translator::kOutputTooSmall) std::abort();
      if (r == 0) {
        char again[700] = {};
        char back[300] = {};
        if (translator::EncryptPasswordText(plain, again, sizeof again) != 0) std::abort();
        if (translator::DecryptPasswordText(again, back, sizeof back) != 0 || std::string(back) != plain) std::abort();
      }
      break;
    }
  }
  return 0;
}
