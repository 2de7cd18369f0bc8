// File: outside/sync20/ctl.cpp
// `outsidectl sync20 …`.
#include "outside/sync20/ctl.h"

#include "outside/common/ctl.h"
#include "outside/sync20/fixture.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"

namespace outside::sync20 {

namespace {

// Upper bound passed to readFile, so that load will not read a file larger than 64 MiB.
constexpr size_t kMaxLoadFile = 64 * 1024 * 1024;

const char* usage() {
  return "usage: outsidectl sync20 <verb>\n"
         "  init | load FILE | dump | rom USER HEX\n";
}

}  // namespace

int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help requests are answered before any store is opened.
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  const std::string& verb = args[0];
  // Opened for every verb, so init has nothing left to do but succeed; it creates the store when
  // it is missing.
  auto store = Fixture::open(home);
  if (!store) return ctl::failed(err, "sync20", verb, store.error());
  if (verb == "init") return ctl::kOk;
  if (verb == "dump") {
    if (args.size() != 1) return ctl::badUsage(err, "sync20", "dump takes no arguments", usage());
    auto text = store->dump();
    if (!text) return ctl::failed(err, "sync20", verb, text.error());
    out << *text;
    return ctl::kOk;
  }
  if (verb == "load") {
    if (args.size() != 2) return ctl::badUsage(err, "sync20", "load takes one file", usage());
    auto text = platform::fs::readFile(args[1], kMaxLoadFile);
    if (!text) return ctl::failed(err, "sync20", verb, text.error());
    auto r = store->load(*text);
    return r ? ctl::kOk : ctl::failed(err, "sync20", verb + " " + args[1], r.error());
  }
  if (verb == "rom") {
    if (args.size() != 3) return ctl::badUsage(err, "sync20", "rom takes USER HEX", usage());
    // The range caps the value at 0xFFFFFFFF, so the cast to uint32_t below cannot truncate.
    auto rom = platform::text::parseInteger(args[2], 0, 0xFFFFFFFFll);
    if (!rom) return ctl::badUsage(err, "sync20", "bad ROM version '" + args[2] + "'", usage());
    // A second fixture is opened for USER, because setRom acts on the fixture's own user.
    auto device = Fixture::open(home, args[1]);
    if (!device) return ctl::failed(err, "sync20", verb, device.error());
    auto r = device->setRom(static_cast<uint32_t>(*rom));
    return r ? ctl::kOk : ctl::failed(err, "sync20", verb, r.error());
  }
  // The common verbs work on the control store; a verb none of them knows ends in usage.
  if (auto common = ctl::runCommon(store->control(), args, out, err)) return *common;
  return ctl::badUsage(err, "sync20", "unknown verb '" + verb + "'", usage());
}

}  // namespace outside::sync20
