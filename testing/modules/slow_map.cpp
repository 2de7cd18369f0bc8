// A module whose mapping waits for the test: its static initialiser, which the dynamic linker runs while it maps
// the module, writes one byte to the FIFO named by NIMBO_TEST_MAPPING (so the test knows the mapping is under way)
// and then reads one byte from the FIFO named by NIMBO_TEST_GO (so the mapping ends when the test says).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/module/module.h"

namespace {
void pass(const char* variable, bool write) {
  const char* fifo = std::getenv(variable);
  if (fifo == nullptr) return;
  const int fd = ::open(fifo, write ? O_WRONLY : O_RDONLY);
  if (fd < 0) return;
  char byte = 'm';
  if (write) {
    (void)!::write(fd, &byte, 1);
  } else {
    (void)!::read(fd, &byte, 1);
  }
  ::close(fd);
}

const bool kMapped = [] {
  pass("NIMBO_TEST_MAPPING", true);
  pass("NIMBO_TEST_GO", false);
  return true;
}();
}  // namespace

NIMBO_MODULE_INFO("SlowMap.dll")

extern "C" NIMBO_EXPORT int slowMapValue() { return kMapped ? 7 : 0; }
