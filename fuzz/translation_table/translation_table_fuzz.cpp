// Feeds arbitrary bytes to the translation-table reader as a "tables.itb" file: every object it names is
// read, every map looked up; then the file is opened for writing, its maps are built and it is closed. A file
// the writer closed without an error must open again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cvutil/session_log.h"
#include "fuzz/common/scratch_folder.h"
#include "platform/base/fs.h"
#include "translator/runtime/table_file.h"

namespace {

const std::string& folder() {
  static const std::string path = [] {
    cvutil::LogSetFilePath((fuzzing::scratchFolder() + "/FeTrace.log").c_str());
    return fuzzing::scratchFolder();
  }();
  return path;
}

void readAll(translator::TableFile& t) {
  for (int32_t id = 1; id <= t.SystemCount(); ++id) (void)t.ReadSystemRecord(id);
  for (int32_t i = 0; i < t.FieldListTableSize(); ++i) (void)t.ReadFieldList(i);
  for (int32_t n = 1; n <= t.MapTableSize() && n <= 2048; ++n) {
    translator::MapDescriptor d;
    translator::MapBlock b;
    if (t.ReadMap(n, &d, &b) != 0) continue;
    int32_t direction = 0;
    (void)t.FindMap(d.sourceSystem, d.sourceSection, d.targetSystem, d.targetSection, direction);
  }
  std::array<uint8_t, 256> table{};
  for (int32_t id = 1; id <= t.CharacterMapCount(); ++id) (void)t.ReadCharacterMap(id, table);
  for (int32_t id = 1; id <= t.FilterCount(); ++id) (void)t.ReadFilterRecord(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = folder() + "/tables.itb";
  if (!platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  translator::TableFile t;
  t.setReportToSessionLog(false);
  if (t.OpenTableFile(path, 0) != 0) return 0;
  readAll(t);
  (void)t.CloseTableFile();
  if (t.OpenTableFile(path, 1) != 0) std::abort();  // it opened read-only a moment ago
  if (t.SystemCount() >= 2 && t.SystemCount() < 64) {
    for (int32_t x = 1; x <= t.SystemCount(); ++x) {
      for (int32_t y = 1; y <= t.SystemCount(); ++y) {
        if (x != y && t.HasSystem(x) && t.HasSystem(y)) (void)t.BuildMaps(x, y);
      }
    }
  }
  if (t.CloseTableFile() == 0) {
    if (t.OpenTableFile(path, 0) != 0) std::abort();  // what the writer closed must read back
    readAll(t);
  }
  return 0;
}
