// File: outside/wab32/ctl.cpp
// `outsidectl wab …`.
#include "outside/wab32/ctl.h"

#include "outside/common/ctl.h"
#include "outside/wab32/fixture.h"
#include "platform/base/fs.h"

namespace outside::wab32 {

namespace {

// Usage text, shared by the help answer and every bad-usage answer below.
const char* usage() {
  return "usage: outsidectl wab <verb>\n"
         "  init | load FILE | dump | install LIBRARY-FOLDER\n";
}

}  // namespace

// `install` is handled before the store is opened, so it needs only the library folder. Every
// other verb opens the control store first. A verb not matched here is offered to the common
// verbs, and only when they decline is it reported as unknown.
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  const std::string& verb = args[0];
  if (verb == "install") {
    if (args.size() != 2) return ctl::badUsage(err, "wab", "install takes the library's folder", usage());
    auto path = install(home, args[1]);
    if (!path) return ctl::failed(err, "wab", verb, path.error());
    out << *path << "\n";
    return ctl::kOk;
  }
  // Opening the store creates any missing tables, which is all `init` needs, so that verb returns
  // right after.
  auto store = Fixture::open(home);
  if (!store) return ctl::failed(err, "wab", verb, store.error());
  if (verb == "init") return ctl::kOk;
  if (verb == "dump") {
    auto text = store->dump();
    if (!text) return ctl::failed(err, "wab", verb, text.error());
    out << *text;
    return ctl::kOk;
  }
  if (verb == "load") {
    if (args.size() != 2) return ctl::badUsage(err, "wab", "load takes one file", usage());
    // The read is capped at 64u << 20 = 67,108,864 bytes (64 MiB).
    auto text = platform::fs::readFile(args[1], 64u << 20);
    if (!text) return ctl::failed(err, "wab", verb, text.error());
    auto loaded = store->load(*text);
    if (!loaded) return ctl::failed(err, "wab", verb, loaded.error());
    return ctl::kOk;
  }
  // The common verbs act on the store's control object, and a null result means the verb is not
  // one of theirs.
  if (auto code = ctl::runCommon(store->control(), args, out, err)) return *code;
  return ctl::badUsage(err, "wab", "unknown verb '" + verb + "'", usage());
}

}  // namespace outside::wab32
