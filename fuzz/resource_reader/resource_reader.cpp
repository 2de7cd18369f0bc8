// Resource files are untrusted input: feeds bytes to the reader as a whole file (an ELF module or a bare
// "NRES" container), then decodes every dialog and version block found and lists the result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/module/bundle_text.h"
#include "platform/module/nres.h"
#include "platform/module/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::res::ReadAt readAt = [bytes](uint64_t offset, size_t length) -> platform::Result<std::string> {
    if (offset >= bytes.size()) return std::string();
    return std::string(bytes.substr(offset, length));
  };
  auto entries = platform::res::readResources(readAt, size);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    if (e.kind == platform::res::Kind::kDialog) (void)platform::res::decodeDialog(e.data);
    if (e.kind == platform::res::Kind::kVersion) (void)platform::res::decodeVersion(e.data);
  }
  std::string listing = platform::res::listBundle(*entries);
  // A listing that compiles is, after that one round, a fixed point: listing and compiling change nothing.
  auto again = platform::res::compileBundle(listing, "listing", ".");
  if (!again) return 0;
  std::string second = platform::res::listBundle(again->entries);
  auto third = platform::res::compileBundle(second, "listing", ".");
  if (!third || platform::res::listBundle(third->entries) != second) __builtin_trap();
  return 0;
}
