// `outsidectl cvtif …`.
#include "outside/cvtif32/ctl.h"

#include "outside/common/ctl.h"
#include "outside/cvtif32/fixture.h"

namespace outside::cvtif32 {

namespace {
const char* usage() {
  return "usage: outsidectl cvtif <verb>\n"
         "  fault add RULE | fault clear | journal [--call C] [--clear] (rules: fault cvtif.<name> <nth|*>\n"
         "  [match=<field or id>] result=<n> | omit)\n";
}
}  // namespace

int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  auto fixture = Fixture::open(home);
  // The store is opened before the verb is checked, so even an unknown verb reports an open
  // failure.
  if (!fixture) return ctl::failed(err, "cvtif", args[0], fixture.error());
  // A nullopt here means runCommon does not know the verb.
  if (auto common = ctl::runCommon(fixture->control(), args, out, err)) return *common;
  return ctl::badUsage(err, "cvtif", "unknown verb '" + args[0] + "'", usage());
}

}  // namespace outside::cvtif32
