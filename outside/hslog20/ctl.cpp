// File: outside/hslog20/ctl.cpp
// `outsidectl hslog20 …`.
#include "outside/hslog20/ctl.h"

#include "outside/common/ctl.h"
#include "outside/common/text.h"
#include "outside/hslog20/fixture.h"

namespace outside::hslog20 {

namespace {
const char* usage() {
  return "usage: outsidectl hslog20 <verb>\n"
         "  init | entries | folder DIR\n";
}
}  // namespace

// When ctl::help deals with the arguments itself, its exit code is returned and no store is
// opened.
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  const std::string& verb = args[0];
  // The store is opened before any verb is looked at, so "init" succeeds once opening does.
  auto store = Fixture::open(home);
  if (!store) return ctl::failed(err, "hslog20", verb, store.error());
  if (verb == "init") return ctl::kOk;
  if (verb == "entries") {
    if (args.size() != 1) return ctl::badUsage(err, "hslog20", "entries takes no arguments", usage());
    auto entries = store->entries();
    if (!entries) return ctl::failed(err, "hslog20", verb, entries.error());
    // Entries are printed in journal order: the activity in decimal, then the text as text::word
    // renders it.
    for (const Entry& e : *entries) out << e.activity << " " << text::word(e.text) << "\n";
    return ctl::kOk;
  }
  if (verb == "folder") {
    // Exactly one DIR is taken. An empty DIR is stored as is, and LogAddEntry treats an empty
    // folder as no file.
    if (args.size() != 2) return ctl::badUsage(err, "hslog20", "folder takes DIR", usage());
    auto r = store->setFolder(args[1]);
    return r ? ctl::kOk : ctl::failed(err, "hslog20", verb, r.error());
  }
  // A verb not handled here goes to the common verbs over the store's control. It is reported
  // unknown only when runCommon declines it.
  if (auto common = ctl::runCommon(store->control(), args, out, err)) return *common;
  return ctl::badUsage(err, "hslog20", "unknown verb '" + verb + "'", usage());
}

}  // namespace outside::hslog20
