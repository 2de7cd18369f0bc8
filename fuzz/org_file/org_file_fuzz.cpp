// Fuzzes the Organizer data file of the orgapi32 stand-in: any bytes as a data file must open or fail with a
// reason, and an opened file must dump, list and decode its values without crashing; every value decoder takes
// any bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/common/scratch_folder.h"
#include "outside/orgapi32/fixture.h"

namespace org = outside::orgapi32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (uint32_t type : {org::kTypeByte, org::kTypeU16, org::kTypeU32, org::kTypeKey, org::kTypeI32, org::kTypeText,
                        org::kTypeDateTime, org::kTypeNote, org::kTypeParts, org::kTypeList, 77u}) {
    if (org::describe(type, bytes).empty()) std::abort();
  }
  (void)org::readDateTime(bytes);

  static const std::string path = fuzzing::scratchFolder() + "/input.or5";
  for (const char* side : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + side);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto file = org::OrgFile::open(path);
  if (!file) {
    if (file.error().context.empty()) std::abort();
    return 0;
  }
  (void)file->dump();
  if (auto sections = file->sections()) {
    for (const auto& [name, code] : *sections) {
      (void)file->schema(name);
      if (auto keys = file->records(name)) {
        for (const auto& key : *keys) {
          (void)file->valueText(key, 8);
          (void)file->reminderOf(key);
        }
      }
    }
  }
  (void)file->password();
  return 0;
}
