// File: desktop/main.cpp
// NimboDesk's entry point.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "account/password_cipher.h"
#include "connectors/common/engine_binding.h"
#include "connectors/common/table_provider.h"
#include "desktop/desk_app.h"
#include "platform/base/db.h"
#include "platform/base/heap.h"
#include "platform/base/home_path.h"
#include "platform/base/starter.h"
#include "platform/http/http.h"
#include "platform/module/module.h"
#include "platform/module/prefetch.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "platform/ui/phases.h"
#include "platform/ui/window.h"

namespace {

// Runs before the libraries' constructors, as soon as the dynamic loader has bound them.
void startHeap(int, char**, char**) {
  // A synchronisation works in phases (the fetched section decoded, the plan made, the writes, the history
  // saved), each freeing much of what the one before it took. Large blocks come from the heap rather than from
  // mappings of their own, and the heap's free top is not handed back: the next phase reuses pages already
  // faulted in, instead of fresh ones, which cost tens of microseconds each on a virtual machine. The memory
  // left to the heap is what the run's peak took already.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  // The start's helper threads (the start thread with the heap's fault and engine.db's warm read, the modules'
  // mapping, the preloads) allocate from this heap too, whose first huge page is faulted in already, instead of
  // each from an arena of its own: a 64 MB mapping whose fresh pages fault one by one, and which the process's end
  // must tear down.
  mallopt(M_ARENA_MAX, 1);
  // A first synchronisation fills megabytes of fresh heap (SQLite's page cache, the plan's links, the journal's
  // rows, the stores' records): on huge pages a first sync of 10,000 contacts takes some 1,000 page faults
  // instead of 2,300, and a quarter less processor time. The first huge page, which the whole start fits in, is
  // faulted in on the start thread while the libraries' constructors run; main() waits only for a fault under
  // way, and takes it over when that thread has not begun yet.
  platform::heap::beginHugePages();
  // The start thread, made while the process has one thread (its creation is cheapest then), later starts the
  // start's helpers for main(), whose own creations would cost it 0.1-0.5 ms each. It leaves the stacks of two
  // threads that end at once for the start's two helper threads (the mapping's and the listener's).
  platform::starter::begin(&platform::heap::faultAhead, 2);
}

// The executable's preinit array runs before any library's constructor.
[[gnu::section(".preinit_array"), gnu::used]] constexpr void (*kStartHeap)(int, char**, char**) = startHeap;

}  // namespace

int main() {
  platform::ui::phaseMark("main");
  // Handlers registered for quick_exit run last registered first: this one, the first, marks the end of the others
  // and readies the window system's listener, the one other thread left then, to end beside the main thread.
  (void)std::at_quick_exit([] {
    platform::ui::phaseMark("quick-exit-handlers");
    platform::ui::keepListenerBesideCaller();
  });
  const bool startThreadHeldUp = platform::heap::finishHugePages();
  // engine.db's write-ahead log index is rebuilt ahead (a read of the whole log when no other process holds the
  // file) while the settings are read and the main window is made; the engine's open takes that connection over.
  // Whatever the start does, the connection is closed before the exit handlers run. The read starts once the
  // heap's first huge page is settled, so that its blocks land where the heap's others do. The statements the
  // engine runs in the start are parsed there too, for the engine's open to find.
  const std::string store = platform::currentHomePath() + "/" + std::string(connectors::kStoreFile);
  // The engine's module, the online connector's and the resource library are mapped while the main window is
  // made, in the order they are wanted: the main frame's load of the engine, the engine's of the connector (when
  // the frame registers it) and the account utility's of the resource library (in the run) then only run their
  // attach hooks. The start reads the resource library's resources from its file without loading it. The mapping
  // waits for the settings to be read: the connector's name is read from the registry, whose first open is the
  // settings'. The account utilities (NimboXlatorUtil.dll with the CapGate.dll and RVNNimboCAP.dll it links; the
  // program binds their entries in the run, the connector links them) need no registry: they are mapped first,
  // while the settings are read, when the main thread wants the dynamic linker for nothing; mapped after the
  // settings, the main frame's and the engine's loads waited for them.
  const std::vector<std::function<std::string()>> early = {
      [] { return platform::module::programFolder() + "NimboXlatorUtil.dll"; }};
  std::vector<std::function<std::string()>> modules = {
      [] { return std::string(connectors::kModuleName); }, &nimbodesk::onlineConnectorModule,
      [] { return platform::module::programFolder() + "NimboUtil1.dll"; }};
  // The main thread's message queue is made before any mapping begins: its first use registers the queue's
  // clean-up at the thread's end with the C library, which waits for the dynamic linker while a module is mapped
  // (the main frame's form, its first use otherwise, came while the mapping ran).
  (void)platform::ui::getFocus();
  // The start thread reads engine.db itself, beside main()'s read of the settings, after starting a thread that
  // makes the window system's listener and then maps the modules; main() goes on at once. The listener is made
  // before the mapping starts: made during it, it would wait while the dynamic linker maps a module. Its errors
  // are the main window's to report, which starts it when it is not there yet; a module's are its load()'s.
  // When the start thread is still clearing a slow huge page of the heap (main() went on with a page of its own),
  // the job runs on a thread of its own instead, started here, rather than some milliseconds later.
  // Without a start thread main() does all three after the settings, on threads of their own. The promises are
  // each one thread's: one that ends before it is kept (an exception) leaves it broken, which readies its waits.
  auto mappedAhead = std::make_shared<std::promise<void>>();
  std::shared_future<void> mapped = mappedAhead->get_future().share();
  auto settingsRead = std::make_shared<std::promise<void>>();
  const std::shared_future<void> settingsReady = settingsRead->get_future().share();
  const bool handed = platform::starter::hand(
      [store, early, modules, mappedAhead = std::move(mappedAhead), settingsReady]() mutable {
        auto listenAndMap = [early, modules, mappedAhead = std::move(mappedAhead), settingsReady] {
          (void)platform::ui::listenAhead();
          platform::module::mapAhead(early);
          settingsReady.wait();
          platform::module::mapAhead(modules);
          mappedAhead->set_value();
        };
        std::function<void()> later;
        if (!platform::starter::startAway(listenAndMap)) later = listenAndMap;  // after the read, on this one
        platform::Db::warmHere(store, connectors::kStoreStartStatements);
        // The registry statements the engine's start runs for the first time, parsed on the connection that the
        // settings' read opened.
        settingsReady.wait();
        platform::reg::prepareAhead();
        // The online connector's field table, read and decoded from its resource library for the engine's
        // registration of the connector, which then finds it in the process's cache of resource files.
        connectors::readTableAhead(nimbodesk::onlineConnectorModule(), "NimboXlatorRes.dll");
        if (later) later();
      },
      startThreadHeldUp);
  (void)platform::settings();
  settingsRead->set_value();
  if (!handed) {
    // After the settings, so that the three threads' starts do not hold up their read on the main thread.
    platform::Db::warmAhead(store, connectors::kStoreStartStatements);
    (void)platform::ui::listenAhead();
    modules.insert(modules.begin(), early.begin(), early.end());
    mapped = platform::module::prefetch(std::move(modules));
  }
  int code = 0;
  {
    nimbodesk::DeskApp app;
    code = app.run();
  }
  // A start that ended early (another instance already runs) does not leave the mapping running into exit.
  mapped.wait();
  platform::Db::endWarmAhead();
  // Likewise the HTTP client and cipher libraries a Synchronize starts loading: a window closed during the start
  // timer must not end the process while they load, or their own exit handlers run beside the loading.
  platform::http::finishPreload();
  account::finishCipherPreload();
  platform::ui::phaseMark("main-return");
  // Every window is gone and every run over: what is still open is closed by the handlers registered for
  // quick_exit (the engine's store with its clean-close note, the registry's connection). The rest (caches,
  // mappings, modules, the other objects' destructors) the system drops whole when the process ends, where
  // exit would free, unmap and unload it piece by piece: a few milliseconds on a virtual machine.
  std::fflush(nullptr);
  std::quick_exit(code);
}
