// Feeds arbitrary bytes to MemLink's store reader as a whole store file: the file is opened (replayed line by
// line, a torn last line cut), and a store that opens is compacted and opened again, which must give the same
// records and options. The light reader of record heads, run first, must accept every file open() accepts and
// give each record's numbers as open() does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/common/scratch_folder.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/fs.h"

namespace {

bool sameRecords(const memlink::Store& a, const memlink::Store& b) {
  if (a.all().size() != b.all().size() || !(a.options() == b.options()) || a.liveCount() != b.liveCount())
    return false;
  for (size_t i = 0; i < a.all().size(); ++i) {
    const memlink::Record& x = a.all()[i];
    const memlink::Record& y = b.all()[i];
    if (x.uid != y.uid || x.created != y.created || x.seq != y.seq || x.deleted != y.deleted ||
        !(x.fields == y.fields))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store's snapshot and seal beside it stay in the scratch folder until the process ends.
  static const std::string path = fuzzing::scratchFolder() + "/store.txt";
  std::filesystem::remove(path);
  if (!platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  {
    auto heads = memlink::readHeads(path);
    auto store = memlink::Store::open(path);
    if (store) {
      if (!heads || heads->size() != store->size()) std::abort();
      for (const memlink::RecordHead& h : *heads) {
        if (h.deleted) continue;  // indexOf finds live records only
        const auto at = store->indexOf(std::to_string(h.uid));
        if (!at || store->at(*at).created() != h.created || store->at(*at).seq() != h.seq) std::abort();
      }
      size_t live = 0;
      for (const memlink::RecordHead& h : *heads) live += h.deleted ? 0 : 1;
      if (live != store->liveCount()) std::abort();
      if (!store->compact()) std::abort();
      auto again = memlink::Store::open(path);
      if (!again || !sameRecords(*store, *again)) std::abort();
    }
  }
  std::filesystem::remove(path);
  return 0;
}
