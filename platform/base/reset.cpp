/*
 * Keeps a process-wide list of reset function pointers behind a mutex; adding and removing edit it
 * under the lock, and a reset runs the registered functions in order.
 */
#include "platform/base/reset.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::testing {
namespace {
struct Hooks {
  std::mutex lock;
  std::vector<void (*)()> fns;
};
Hooks& hooks() {
  // The leaked pointer also keeps the list usable from other modules' exit-time destructors, such
  // as ResetHook's.
  static Hooks* h = new Hooks;  // never destroyed: hooks may be added from other modules' initialisers
  return *h;
}
}  // namespace

void addResetHook(void (*fn)()) {
  std::lock_guard g(hooks().lock);
  hooks().fns.push_back(fn);
}

void removeResetHook(void (*fn)()) {
  std::lock_guard g(hooks().lock);
  auto& fns = hooks().fns;
  // Only the first match goes, so a function added twice stays registered once.
  if (auto it = std::find(fns.begin(), fns.end(), fn); it != fns.end()) fns.erase(it);
}

void resetProcessState() {
  std::vector<void (*)()> fns;
  {
    std::lock_guard g(hooks().lock);
    // Calling the copy outside the lock lets a hook add or remove hooks without deadlock; such
    // changes apply from the next reset.
    fns = hooks().fns;
  }
  for (auto fn : fns) fn();
}

}  // namespace platform::testing
