// Replays the seeds of a fuzz target in the ordinary test build: every file under the folders given on the
// command line is passed once to LLVMFuzzerTestOneInput. A crash or sanitizer report fails the test, and so does
// anything the target leaves in the temporary folder: the replay gives it a temporary folder of its own and
// checks at the very end of the process, after the target's own exit handlers, that it is empty.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Kept for the whole process (never destroyed), so the exit handler can still name the folder.
const std::string* gTempFolder = nullptr;

// Registered before the target runs, so it runs after every exit handler the target registers.
void checkTempFolderEmpty() {
  std::error_code ec;
  bool empty = true;
  for (const auto& entry : std::filesystem::directory_iterator(*gTempFolder, ec)) {
    std::fprintf(stderr, "the fuzz target left %s in the temporary folder\n", entry.path().c_str());
    empty = false;
  }
  std::filesystem::remove_all(*gTempFolder, ec);
  if (!empty) ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  auto* folder = new std::string((std::filesystem::temp_directory_path() / "nimbo-replay-XXXXXX").string());
  if (::mkdtemp(folder->data()) == nullptr || ::setenv("TMPDIR", folder->c_str(), 1) != 0) {
    std::perror("cannot make the replay's temporary folder");
    return 1;
  }
  gTempFolder = folder;
  std::atexit(checkTempFolderEmpty);
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i], ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++count;
    }
  }
  // An empty input is always worth one run.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %d seeds\n", count);
  return 0;
}
