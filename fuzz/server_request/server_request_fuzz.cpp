// Feeds arbitrary bytes to the CAP server's HTTP request reader as a client would send them: request line,
// headers, Content-Length or chunked framing, in pieces of a size the first byte chooses and under small limits
// the second byte chooses, request after request on one connection until one fails. Besides never reading past
// its input, the reader must hold at most a head's worth of unread bytes between reads, never keep a body over
// its limit, and end every request with success or 400, 413 or 431.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "outside/nimbo/http_request.h"

namespace {

using outside::nimbo::http::Limits;
using outside::nimbo::http::RequestReader;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  Limits limits;
  limits.maxLine = 16u << (data[1] & 7);         // 16 B to 2 KiB
  limits.maxHead = limits.maxLine * (1 + ((data[1] >> 3) & 3));
  limits.maxHeaders = 1 + ((data[1] >> 5) & 7);  // 1 to 8
  limits.maxBody = data[1] & 0x80 ? 64 : 4096;
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  RequestReader reader(limits);
  std::string in;
  bool open = true;
  for (size_t at = 0; at < bytes.size() && open;) {
    const size_t n = std::min(piece, bytes.size() - at);
    in.append(bytes, at, n);
    at += n;
    while (open) {
      const RequestReader::Step step = reader.read(in);
      if (step == RequestReader::Step::kMore) {
        check(in.size() <= limits.maxHead);
        break;
      }
      if (step == RequestReader::Step::kContinue) continue;
      const auto& req = reader.request();
      check(req.error == 0 || req.error == 400 || req.error == 413 || req.error == 431);
      check(req.body.size() <= static_cast<size_t>(limits.maxBody));
      if (req.error != 0) {
        check(req.close && !req.reason.empty());
        open = false;  // the server answers and closes
        break;
      }
      check(!req.method.empty() && !req.target.empty() && req.version.starts_with("HTTP/1."));
      (void)req.header("Content-Length");
      reader.reset(limits);
      if (in.empty()) break;
    }
  }
  return 0;
}
