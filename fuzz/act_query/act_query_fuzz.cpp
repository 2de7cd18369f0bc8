// Fuzzes the contact query language of the "ACTOLE.DATABASE" stand-in: any text must parse or fail with a
// reason, never crash or leak; a parsed query names only known fields and evaluates on any record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "outside/actole/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto query = outside::actole::parseQuery(text);
  if (!query) {
    if (query.error().context.empty()) std::abort();
    return 0;
  }
  if (text.size() > outside::actole::kMaxQueryLength || query->root < 0) std::abort();
  for (const auto& node : query->nodes) {
    if (node.kind == outside::actole::QueryNode::Kind::kCond && node.cond.fieldId <= 0) std::abort();
  }
  (void)query->matches([&](int16_t id) { return id % 2 ? std::string() : text.substr(0, 8); });
  return 0;
}
