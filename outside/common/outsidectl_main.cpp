// outsidectl: seeds, inspects and scripts the stand-ins of a platform home.
//   outsidectl [--home H] <stand-in> <verb> [args…]
#include <iostream>
#include <string>
#include <vector>

#include "outside/common/ctl.h"
#include "outside/nimbo/ctl.h"
#include "platform/base/home.h"

namespace {

constexpr const char* kUsage =
    "usage: outsidectl [--home HOME] <stand-in> <verb> [args…]\n"
    "stand-ins: nimbo (outsidectl nimbo help)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<platform::Home> home;
  if (args.size() >= 2 && args[0] == "--home") {
    home.emplace(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::cerr << kUsage;
    return outside::ctl::kUsage;
  }
  const platform::Home h = home ? *home : platform::Home::current();
  const std::string standIn = args[0];
  args.erase(args.begin());
  if (standIn == "nimbo") return outside::nimbo::runCtl(h, args, std::cout, std::cerr);
  std::cerr << "outsidectl: unknown stand-in '" << standIn << "'\n" << kUsage;
  return outside::ctl::kUsage;
}
