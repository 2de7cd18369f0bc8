// `outsidectl cvchoose …`.
#include "outside/cvchoose/ctl.h"

#include "outside/common/ctl.h"
#include "outside/cvchoose/fixture.h"

namespace outside::cvchoose {

namespace {
const char* usage() {
  return "usage: outsidectl cvchoose <verb>\n"
         "  install with|without FOLDER   copy the build with or without \"ChooseRecords\" into FOLDER as cvchoose.dll\n"
         "  set result N                  what ChooseRecords answers (default 1)\n";
}
}  // namespace

int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  // install is handled before the control store is opened, because it only copies a build into a
  // folder and needs no store.
  if (args[0] == "install") {
    // It needs exactly a build name and a folder. Any other build word, or a missing folder, gives
    // the bad-usage status, while a folder that cannot be written gives the failure status.
    if (args.size() != 3 || (args[1] != "with" && args[1] != "without")) {
      return ctl::badUsage(err, "cvchoose", "install takes 'with' or 'without' and a folder", usage());
    }
    auto done = Fixture::install(args[1] == "with" ? Build::With : Build::Without, args[2]);
    if (!done) return ctl::failed(err, "cvchoose", args[0], done.error());
    return ctl::kOk;
  }
  // Every other verb works on the "cvchoose" control store of the given home. These are the common
  // verbs that runCommon knows, such as set result N, and anything it does not take is an unknown
  // verb.
  auto fixture = Fixture::open(home);
  if (!fixture) return ctl::failed(err, "cvchoose", args[0], fixture.error());
  if (auto common = ctl::runCommon(fixture->control(), args, out, err)) return *common;
  return ctl::badUsage(err, "cvchoose", "unknown verb '" + args[0] + "'", usage());
}

}  // namespace outside::cvchoose
