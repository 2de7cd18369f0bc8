// outsidectl: seeds, inspects and scripts the stand-ins of a platform home.
//   outsidectl [--home H] <stand-in> <verb> [args…]
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "outside/common/ctl.h"
#include "outside/nimbo/ctl.h"
#if defined(OUTSIDECTL_HOTSYNC)
#include "outside/hotsync/ctl.h"
#include "outside/userdata/ctl.h"
#endif
#if defined(OUTSIDECTL_SYNC20)
#include "outside/sync20/ctl.h"
#endif
#if defined(OUTSIDECTL_HSLOG20)
#include "outside/hslog20/ctl.h"
#endif
#if defined(OUTSIDECTL_ACT)
#include "outside/actole/ctl.h"
#endif
#if defined(OUTSIDECTL_CVCHOOSE)
#include "outside/cvchoose/ctl.h"
#endif
#if defined(OUTSIDECTL_CVTIF)
#include "outside/cvtif32/ctl.h"
#endif
#if defined(OUTSIDECTL_ORG)
#include "outside/orgapi32/ctl.h"
#endif
#if defined(OUTSIDECTL_WAB)
#include "outside/wab32/ctl.h"
#endif
#include "platform/base/home.h"

namespace {

constexpr const char* kUsage =
    "usage: outsidectl [--home HOME] <stand-in> <verb> [args…]\n"
    "stand-ins: nimbo, userdata, hotsync, sync20, hslog20, act, cvtif, cvchoose, org, wab (outsidectl <stand-in> help)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<platform::Home> home;
  if (args.size() >= 2 && args[0] == "--home") {
    home.emplace(args[1]);
    args.erase(args.begin(), args.begin() + 2);
    // Everything the verbs reach through the platform (registry, windows, processes they start) belongs to
    // that home too.
    ::setenv("NIMBO_HOME", home->path().c_str(), 1);
  }
  if (args.empty()) {
    std::cerr << kUsage;
    return outside::ctl::kUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  // Without --home, the home comes from Home::current() and NIMBO_HOME is left as the environment
  // gave it.
  const platform::Home h = home ? *home : platform::Home::current();
  const std::string standIn = args[0];
  args.erase(args.begin());
  if (standIn == "nimbo") return outside::nimbo::runCtl(h, args, std::cout, std::cerr);
#if defined(OUTSIDECTL_HOTSYNC)
  if (standIn == "userdata") return outside::userdata::runCtl(h, args, std::cout, std::cerr);
  if (standIn == "hotsync") return outside::hotsync::runCtl(h, args, std::cout, std::cerr);
#endif
#if defined(OUTSIDECTL_SYNC20)
  if (standIn == "sync20") return outside::sync20::runCtl(h, args, std::cout, std::cerr);
#endif
#if defined(OUTSIDECTL_HSLOG20)
  if (standIn == "hslog20") return outside::hslog20::runCtl(h, args, std::cout, std::cerr);
#endif
#if defined(OUTSIDECTL_ACT)
  if (standIn == "act") return outside::actole::runCtl(h, args, std::cout, std::cerr);
#endif
#if defined(OUTSIDECTL_CVTIF)
  if (standIn == "cvtif") return outside::cvtif32::runCtl(h, args, std::cout, std::cerr);
#endif
#if defined(OUTSIDECTL_CVCHOOSE)
  if (standIn == "cvchoose") return outside::cvchoose::runCtl(h, args, std::cout, std::cerr);
#endif
#if defined(OUTSIDECTL_ORG)
  if (standIn == "org") return outside::orgapi32::runCtl(h, args, std::cout, std::cerr);
#endif
#if defined(OUTSIDECTL_WAB)
  if (standIn == "wab") return outside::wab32::runCtl(h, args, std::cout, std::cerr);
#endif
  std::cerr << "outsidectl: unknown stand-in '" << standIn << "'\n" << kUsage;
  return outside::ctl::kUsage;
}
