// Fuzzes the CAP server's request decoding: any body must decode or fail with an error, never read past the
// input or crash. Each input is tried as a gate body (after an optional "CAP:") and as a quoted-printable
// socket body, and every decoded message's record text is parsed and described as the journal does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "outside/nimbo/codec.h"
#include "outside/nimbo/fixture.h"

namespace {

void decodeAll(std::string_view body) {
  auto messages = outside::nimbo::wire::decode(body);
  if (!messages) return;
  for (const auto& m : *messages) {
    (void)m.describe();
    (void)outside::nimbo::parseRecord(m.data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  decodeAll(body.starts_with("CAP:") ? body.substr(4) : body);
  if (auto plain = outside::nimbo::wire::qpDecode(body); plain) decodeAll(*plain);
  return 0;
}
