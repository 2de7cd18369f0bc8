// Fuzzes the HTTP client's reply parser (status line, header lines, Content-Length and chunked framing): any
// bytes must end in a reply, a failure with its reason, or a wait for more, never a read past the input or a
// crash; and the outcome must not depend on how the bytes were cut into pieces on their way in (it aborts when
// it does). Byte 0 picks the piece size and whether the request was a HEAD; the rest is the reply, followed by
// the connection's close.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/reply_parser.h"

namespace {

using platform::http::ReplyHead;
using platform::http::ReplyParser;
using platform::http::ReplySink;

struct Collect final : ReplySink {
  std::string text;
  uint32_t status = 0;
  bool head(const ReplyHead& h) override {
    status = h.status;
    return true;
  }
  bool body(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
};

struct Outcome {
  bool done, failed, cut;
  uint32_t status;
  std::string body, problem;
  size_t used;
};

Outcome run(std::string_view reply, size_t step, bool noBody) {
  ReplyParser p(noBody);
  Collect c;
  size_t i = 0;
  while (i < reply.size() && !p.done() && !p.failed()) {
    const size_t n = std::min(step, reply.size() - i);
    const size_t used = p.feed(reply.substr(i, n), c);
    if (used > n) std::abort();
    i += used;
    if (used < n) break;
  }
  p.finish();
  if (p.bodyBytes() != c.text.size() || c.text.size() > reply.size()) std::abort();
  return {p.done(), p.failed(), p.cutByClose(), c.status, c.text, p.problem(), i};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool noBody = (data[0] & 0x80) != 0;
  const size_t step = 1 + (data[0] & 0x7f);
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = run(reply, reply.size() + 1, noBody);
  const Outcome pieces = run(reply, step, noBody);
  if (whole.done != pieces.done || whole.failed != pieces.failed || whole.cut != pieces.cut ||
      whole.status != pieces.status || whole.body != pieces.body || whole.problem != pieces.problem ||
      (whole.done && whole.used != pieces.used)) {
    std::abort();
  }
  return 0;
}
