// Feeds arbitrary bytes to the registry text parser (what `regtool import` reads from a file). The parser
// must never read out of bounds; whatever it accepts must hold well-formed instructions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry/regtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ops = platform::reg::parseText(text, "fuzz");
  if (!ops) return 0;
  for (const auto& op : *ops) {
    using Kind = platform::reg::TextOp::Kind;
    if ((op.kind == Kind::OpenKey || op.kind == Kind::DeleteKey) && !platform::reg::checkKeyPath(op.path)) {
      std::abort();  // the parser let a bad key path through
    }
    if (op.line == 0) std::abort();
  }
  return 0;
}
