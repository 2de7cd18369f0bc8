// File: outside/userdata/ctl.cpp
// `outsidectl userdata …`.
#include "outside/userdata/ctl.h"

#include <cinttypes>
#include <cstdio>

#include "outside/common/ctl.h"
#include "outside/common/text.h"
#include "outside/userdata/fixture.h"
#include "platform/base/fs.h"

namespace outside::userdata {

namespace {

// Load files are read up to 16 MiB.
constexpr size_t kMaxLoadFile = 16 * 1024 * 1024;

const char* usage() {
  return "usage: outsidectl userdata <verb>\n"
         "  init | load FILE | dump | user NAME FOLDER | setting ID CREATOR\n";
}

int failed(std::ostream& err, const std::string& verb, const platform::Error& e) {
  return ctl::failed(err, "userdata", verb, e);
}
int badUsage(std::ostream& err, const std::string& why) { return ctl::badUsage(err, "userdata", why, usage()); }

// "todo" (four characters, first in the high byte) or "746f646f" (eight hex digits).
std::optional<uint32_t> creatorArg(const std::string& s) {
  // An eight-character argument must decode as hex, so an eight-letter word is refused rather than
  // taken as raw bytes. Any other input is used as its own bytes, and only exactly four bytes are
  // packed.
  std::string bytes = s;
  if (s.size() == 8) {
    auto decoded = text::unhex(s);
    if (!decoded) return std::nullopt;
    bytes = *decoded;
  }
  if (bytes.size() != 4) return std::nullopt;
  uint32_t c = 0;
  for (unsigned char ch : bytes) c = (c << 8) | ch;
  return c;
}

}  // namespace

int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // When help returns a code the arguments were handled there; otherwise args[0] is the verb.
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  const std::string& verb = args[0];
  // The store is opened before the verb is examined, so every verb, including an unknown one,
  // opens it.
  auto store = Store::open(home);
  if (!store) return failed(err, verb, store.error());
  if (verb == "init") return ctl::kOk;  // opening the store created it
  if (verb == "dump") {
    if (args.size() != 1) return badUsage(err, "dump takes no arguments");
    auto text = store->dump();
    if (!text) return failed(err, verb, text.error());
    out << *text;
    return ctl::kOk;
  }
  if (verb == "load") {
    if (args.size() != 2) return badUsage(err, "load takes one file");
    auto text = platform::fs::readFile(args[1], kMaxLoadFile);
    if (!text) return failed(err, verb, text.error());
    auto r = store->load(*text);
    // The error names the file along with the verb.
    return r ? ctl::kOk : failed(err, verb + " " + args[1], r.error());
  }
  if (verb == "user") {
    if (args.size() != 3) return badUsage(err, "user takes NAME FOLDER");
    auto id = store->addUser(args[1], args[2]);
    if (!id) return failed(err, verb, id.error());
    out << *id << "\n";
    return ctl::kOk;
  }
  if (verb == "setting") {
    if (args.size() != 3) return badUsage(err, "setting takes ID CREATOR");
    auto id = text::number(args[1], "user id");
    // The id is later cast to uint32_t, so it must be from 1 to 0xFFFFFFFF.
    if (!id || *id <= 0 || *id > 0xFFFFFFFFll) return badUsage(err, "bad user id '" + args[1] + "'");
    auto creator = creatorArg(args[2]);
    if (!creator) return badUsage(err, "bad creator '" + args[2] + "' (four letters or eight hex digits)");
    auto setting = store->setting(static_cast<uint32_t>(*id), *creator);
    if (!setting) return failed(err, verb, setting.error());
    // A failed lookup and a user with no setting are distinct: the second reports kFailed, not a
    // usage error.
    if (!*setting) {
      err << "outsidectl userdata setting: user " << *id << " has no setting for creator " << args[2] << "\n";
      return ctl::kFailed;
    }
    char hexCreator[16];
    // The creator is printed as eight lowercase hex digits whichever form was given, matching
    // dump's setting lines.
    std::snprintf(hexCreator, sizeof hexCreator, "%08" PRIx32, *creator);
    out << "setting " << *id << " " << hexCreator << " " << (*setting)->a << " " << (*setting)->b << " "
        << ((*setting)->saved ? 1 : 0) << "\n";
    return ctl::kOk;
  }
  // Verbs not handled above go to the shared control verbs, and only if runCommon declines is the
  // verb unknown.
  if (auto common = ctl::runCommon(store->control(), args, out, err)) return *common;
  return badUsage(err, "unknown verb '" + verb + "'");
}

}  // namespace outside::userdata
