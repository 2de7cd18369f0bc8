// Feeds arbitrary bytes to the CAP wire library's socket envelope as a server's replies: status line, headers,
// chunk sizes, the CAP version line and the quoted-printable body, in pieces of a size the first byte chooses,
// reply after reply until one fails; then the peer's end of the connection when that byte asks for it. The same
// bytes are read as a server URL. Nothing may read or write past the input or its buffers, and every block the
// parser took is given back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cap/wire/cap.h"
#include "cap/wire/cap_test_support.h"
#include "cap/wire/internal/cap_connection.h"
#include "cap/wire/internal/cap_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = CAP_Init(&cap::testing::kTestInit) == kCapOk;
  if (!started) __builtin_trap();
  if (size == 0) return 0;
  // Selector: bit 0 quoted-printable body, bit 1 the peer closes after the last byte, bit 2 signed in; the
  // rest chooses the piece size (1 to 32 bytes, or everything at once).
  const uint8_t selector = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  cap::UrlParts parts{};
  if (cap::parseServerUrl(bytes, parts) == kCapOk) {
    if (parts.host.data() < bytes.data() || parts.host.data() + parts.host.size() > bytes.data() + bytes.size())
      __builtin_trap();
  }

  const int liveBefore = cap::testing::g_liveBlocks;
  CAPConnection c{};
  c.self = &c;
  c.fd = -1;
  c.quotedPrintable = selector & 1;
  c.authenticated = (selector >> 2) & 1;
  if (c.authenticated) c.identity.userName = "Ann";  // a 401 then rebuilds the identity line from it
  const size_t piece = (selector >> 3) == 31 ? bytes.size() : (selector >> 3) + 1;
  int32_t rc = kCapMoreData;
  for (size_t at = 0; at < bytes.size() && (rc == kCapMoreData || rc == kCapOk);) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (c.raw.append(reinterpret_cast<const uint8_t*>(bytes.data() + at), n) != kCapOk) break;
    at += n;
    rc = cap::httpReadResponse(&c);
    if (rc == kCapOk && c.replyDone) {
      // The caller takes the reply; the next bytes begin another one.
      c.replyDone = 0;
      c.decoded.release();
    }
  }
  if ((selector & 2) && (rc == kCapMoreData || rc == kCapOk)) {
    c.peerClosed = 1;
    (void)cap::httpReadResponse(&c);
  }
  if (c.decoded.size > c.decoded.capacity || c.raw.size > c.raw.capacity) __builtin_trap();
  c.raw.release();
  c.decoded.release();
  cap::releaseBlock(c.identityLine);
  if (cap::testing::g_liveBlocks != liveBefore) __builtin_trap();
  return 0;
}
