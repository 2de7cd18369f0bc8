// Feeds arbitrary bytes to the reading of one field from an interface-file record image: byte 0 picks the
// buffer size, byte 1 the field asked for, the rest is the image of a set with text, fixed counted and
// variable counted fields.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "translator/runtime/field_access.h"
#include "translator/runtime/interface_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const translator::RecordSet set = [] {
    translator::RecordSet s;
    s.delimiter = 7;
    s.terminator = 8;
    s.rows = {{1, 0, translator::kIfText, "Title"}, {2, 6, translator::kIfCounted, "Fixed"},
              {3, 0, translator::kIfCounted, "Blob"}, {4, 0, translator::kIfBlankedText, "Notes"}};
    return s;
  }();
  static const char* names[] = {"Title", "fixed", "BLOB", "Notes", "Missing"};
  std::vector<char> buffer(data[0] % 64);
  int32_t length = static_cast<int32_t>(buffer.size());
  (void)translator::GetFieldFromImage(&set, std::span<const uint8_t>(data + 2, size - 2), names[data[1] % 5],
                                      buffer.data(), length);
  return 0;
}
