// `outsidectl act …`.
#include "outside/actole/ctl.h"

#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/common/ctl.h"

namespace outside::actole {

namespace {
const char* usage() {
  return "usage: outsidectl act <verb>\n"
         "  create DB | dump DB | version X.Y (every database reports it; \"\" for the files' own)\n"
         "  install MODULE (registers \"ACTOLE.DATABASE\" in the home's registry)\n";
}
}  // namespace

int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  const std::string& verb = args[0];
  if (verb == "create" || verb == "dump") {
    if (args.size() != 2) return ctl::badUsage(err, "act", verb + " takes DB", usage());
    auto db = verb == "create" ? ActDb::create(args[1]) : ActDb::open(args[1]);
    if (!db) return ctl::failed(err, "act", verb, db.error());
    if (verb == "dump") {
      auto text = db->dump();
      if (!text) return ctl::failed(err, "act", verb, text.error());
      out << *text;
    }
    return ctl::kOk;
  }
  auto fixture = Fixture::open(home);
  if (!fixture) return ctl::failed(err, "act", verb, fixture.error());
  if (verb == "version") {
    if (args.size() != 2) return ctl::badUsage(err, "act", "version takes X.Y", usage());
    auto r = fixture->setVersion(args[1]);
    return r ? ctl::kOk : ctl::failed(err, "act", verb, r.error());
  }
  if (verb == "install") {
    if (args.size() != 2) return ctl::badUsage(err, "act", "install takes MODULE", usage());
    auto r = fixture->install(args[1]);
    return r ? ctl::kOk : ctl::failed(err, "act", verb, r.error());
  }
  if (auto common = ctl::runCommon(fixture->control(), args, out, err)) return *common;
  return ctl::badUsage(err, "act", "unknown verb '" + verb + "'", usage());
}

}  // namespace outside::actole
