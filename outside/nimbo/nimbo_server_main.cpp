// nimbo-server: the Nimbo CAP server stand-in as a program, for end-to-end runs.
//   nimbo-server [--home H] [--listen 127.0.0.1:0] [--port-file F]
// Serves until SIGTERM or SIGINT (or until killed: every change is committed as it happens). The bound port is
// written to F (as decimal text, replaced whole) once the server accepts connections.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "outside/nimbo/server.h"
#include "platform/base/db_cache.h"
#include "platform/base/fs.h"
#include "platform/base/heap.h"
#include "platform/base/process.h"

namespace {

int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  (void)!::write(gStopPipe[1], &byte, 1);
}

// The server's heap on huge pages where the kernel gives them on request ("madvise"): a fetch of a large
// section fills megabytes of fresh memory (SQLite's page cache among it), and on a virtual machine each 4 KB
// page touched for the first time costs tens of microseconds, where a 2 MB page costs one fault. Every thread
// allocates from the one heap (the serving thread would otherwise have an arena of its own), which keeps its
// top, and the next 64 MB of it are advised: address space only, faulted in as the heap grows into it.
void heapOnHugePages() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  platform::heap::adviseHugePages();
}

}  // namespace

int main(int argc, char** argv) {
  heapOnHugePages();
  std::optional<std::string> home, portFile;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--home") {
      home = argv[++i];
    } else if (i + 1 < argc && a == "--listen") {
      listen = argv[++i];
    } else if (i + 1 < argc && a == "--port-file") {
      portFile = argv[++i];
    } else {
      std::cerr << "usage: nimbo-server [--home H] [--listen 127.0.0.1:PORT] [--port-file F]\n";
      return 2;
    }
  }
  // Child processes and the process table follow the home given here.
  if (home) ::setenv("NIMBO_HOME", home->c_str(), 1);
  const platform::Home h = platform::Home::current();
  if (auto made = platform::makeFolders(h.path()); !made) {
    std::cerr << "nimbo-server: " << made.error().text() << "\n";
    return 1;
  }
  // Stop signals only write to a pipe that main waits on: whichever thread receives them (the platform may
  // run threads of its own), the server stops the same orderly way.
  if (::pipe2(gStopPipe, O_CLOEXEC) != 0) {
    std::cerr << "nimbo-server: pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  // Every request runs the same few statements per item over one store: reuse them instead of parsing each.
  platform::setStatementCaching(true);
  outside::nimbo::Server server(h);
  auto port = server.start(listen);
  if (!port) {
    std::cerr << "nimbo-server: " << port.error().text() << "\n";
    return 1;
  }
  if (portFile) {
    // Made private before the port goes in (the write keeps a file's mode), as every file of the home is.
    if (const int fd = ::open(portFile->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
    if (auto w = platform::fs::writeFile(*portFile, std::to_string(*port) + "\n"); !w) {
      std::cerr << "nimbo-server: cannot write the port file: " << w.error().text() << "\n";
      return 1;
    }
  }
  // Lets a harness of this home open the server by its process id even when a shell started it.
  (void)platform::process::registerSelf();
  std::cout << "nimbo-server: serving on 127.0.0.1:" << *port << "\n" << std::flush;
  char byte = 0;
  while (::read(gStopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  server.stop();
  return 0;
}
