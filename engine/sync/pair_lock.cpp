// The lock of a section pair (see pair_lock.h).
#include "engine/sync/pair_lock.h"

#include <unistd.h>

#include "platform/base/home.h"

namespace cvengine::sync {

using platform::Error;
namespace errc = platform::errc;
namespace fs = platform::fs;

platform::Result<PairLock> PairLock::take(const std::string& engineFolder, int64_t pair, const std::string& pairName) {
  const std::string folder = engineFolder + "/locks";
  RETURN_IF_ERROR(platform::makeFolders(folder));
  const std::string path = folder + "/pair-" + std::to_string(pair) + ".lock";
  auto file = fs::File::open(path, fs::Access::ReadWrite, fs::Disposition::OpenAlways, fs::Share::None);
  if (!file) {
    if (file.error().code != errc::kSharingViolation) return file.error();
    // The holder writes its process id once it has the lock; a reader that comes between finds none.
    std::string holder;
    if (auto text = fs::readFile(path, 64); text) {
      std::string pid;
      for (char c : *text) {
        if (c < '0' || c > '9') break;
        pid += c;
      }
      if (!pid.empty()) holder = " (process " + pid + ")";
    }
    return Error(errc::kSharingViolation, pairName + ": another run" + holder +
                                              " is synchronising this pair; nothing was read or written. "
                                              "Synchronise it again once that run has ended.");
  }
  // Who holds it, for the text of a run that finds it taken. A lock whose id cannot be written still holds.
  // The id is written over the old one and the file cut only past it, and only when an older, longer id
  // leaves more: cut to nothing, the file system would write the file's data back at its close (ext4 does
  // so for a file emptied and written again) and the next run's cut would wait for that write.
  const std::string id = std::to_string(::getpid()) + "\n";
  if (file->seek(0) && file->write(id)) {
    if (auto size = file->size(); !size || *size != id.size()) (void)file->setEnd();
  }
  return PairLock(std::move(*file));
}

}  // namespace cvengine::sync
