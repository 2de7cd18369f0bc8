// Feeds arbitrary bytes to the interface-file reader: byte 0 picks the record buffer size, the rest is the
// file. Every record set is read to its end with that buffer, retrying once larger after 3112.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/scratch_folder.h"
#include "platform/base/fs.h"
#include "translator/runtime/interface_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string path = fuzzing::scratchFolder() + "/in.cvi";
  if (!platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) return 0;
  translator::InterfaceFile f;
  int32_t count = 0;
  if (f.Open(0, path, 1, count) != 0) return 0;
  std::vector<std::string> names;
  for (const auto& s : f.sets()) names.push_back(s->name);
  for (const std::string& name : names) {
    translator::RecordSet* set = f.FindRecordSet(name);
    if (!set) continue;
    std::vector<uint8_t> buffer(size_t(data[0]) * 4 + 1);
    int reads = 0;
    for (;;) {
      size_t length = 0;
      int32_t rc = f.ReadRecord(set, buffer, length);
      if (rc == translator::kIfBufferTooSmall && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 4);
        continue;
      }
      if (rc != 0) break;
      if (length > buffer.size() || ++reads > 65535) std::abort();
    }
  }
  (void)f.Close();
  return 0;
}
