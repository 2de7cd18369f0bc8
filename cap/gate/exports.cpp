// File: cap/gate/exports.cpp
// CapGate's process-wide session and its exports. The module's attach hook starts the CAP wire library
// (its blocks come from the process heap) and the detach hook stops it; the session objects are made on the
// first export call, never while the module loads.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "cap/gate/cap_gate.h"
#include "cap/gate/manager.h"
#include "platform/base/reset.h"
#include "platform/module/module.h"

namespace cap::gate {
namespace {

int32_t AllocateCapBlock(uint32_t size, void** block) {
  if (block == nullptr) return kCapBadArgument;
  *block = std::calloc(size == 0 ? 1 : size, 1);
  return *block != nullptr ? kCapOk : kCapBadArgument;
}

void ReleaseCapBlock(void* block) {
  if (block != nullptr) std::free(block);
}

struct Gate {
  explicit Gate(bool libraryStarted) : manager(app, libraryStarted), facade(manager) {}
  CCapGateApp app;
  CRVNCAPManager manager;
  CCAPApiFacade facade;
};

std::recursive_mutex g_mutex;
bool g_libraryStarted = false;
std::unique_ptr<Gate> g_gate;

// Between tests the session starts afresh: a new home means new settings beside the module and a new server.
void ResetGate() {
  std::lock_guard lock(g_mutex);
  g_gate.reset();
}
const platform::testing::ResetHook kResetRegistered(&ResetGate);

// Runs fn on the session, made on first use; 0x80004005 when the module did not start.
template <typename Fn>
HResult WithGate(Fn&& fn) {
  // The module's attach hook runs once per load and always succeeds (without the library the exports answer
  // kFail), so once it has run the exports no longer look the module up, which a reader of a fetched section
  // would otherwise do twice per record. The flag goes with the module.
  static std::atomic<bool> attached{false};
  if (!attached.load(std::memory_order_acquire)) {
    if (!platform::module::ensureAttached(platform::module::thisModule())) return kFail;
    attached.store(true, std::memory_order_release);
  }
  std::lock_guard lock(g_mutex);
  try {
    if (!g_gate) g_gate = std::make_unique<Gate>(g_libraryStarted);
    return fn(*g_gate);
  } catch (...) {
    return kFail;  // nothing leaves an export
  }
}

}  // namespace
}  // namespace cap::gate

using cap::gate::Gate;
using cap::gate::WithGate;

NIMBO_MODULE_INFO("CapGate.dll")

NIMBO_MODULE_ATTACH() {
  static const CAPInitData init{&cap::gate::AllocateCapBlock, &cap::gate::ReleaseCapBlock};
  cap::gate::g_libraryStarted = CAP_Init(&init) == kCapOk;
  return true;  // without the library every export answers 0x80004005; the module still loads
}

NIMBO_MODULE_DETACH() {
  {
    std::lock_guard lock(cap::gate::g_mutex);
    cap::gate::g_gate.reset();
  }
  if (cap::gate::g_libraryStarted) CAP_Shutdown();
  cap::gate::g_libraryStarted = false;
}

extern "C" {

int32_t RVN_CAP_InitializeEx(const char* userName, const char* password, uint8_t useProxy, const char* proxyHost,
                             uint16_t proxyPort) {
  return WithGate([&](Gate& g) { return g.facade.InitializeEx(userName, password, useProxy, proxyHost, proxyPort); });
}

int32_t RVN_CAP_Authenticate(uint8_t* resync) {
  if (resync != nullptr) *resync = 0;
  return WithGate([&](Gate& g) { return g.facade.Authenticate(resync); });
}

int32_t RVN_CAP_OpenSection(int32_t sectionType, int32_t value) {
  return WithGate([&](Gate& g) { return g.facade.OpenSection(sectionType, value); });
}

int32_t RVN_CAP_GetSection(cap::model::CCAPItemList** items, int32_t since) {
  return WithGate([&](Gate& g) { return g.facade.GetSection(items, since); });
}

int32_t RVN_CAP_FetchSection(int32_t since, int32_t* count) {
  if (count != nullptr) *count = 0;
  return WithGate([&](Gate& g) { return g.facade.FetchSection(since, count); });
}

int32_t RVN_CAP_ReadFetchedItem(int32_t index, uint8_t whole, cap::model::CCAPItem** item) {
  if (item != nullptr) *item = nullptr;
  return WithGate([&](Gate& g) { return g.facade.ReadFetchedItem(index, whole != 0, item); });
}

int32_t RVN_CAP_GetServerNumber(int32_t* number) {
  if (number != nullptr) *number = 0;
  return WithGate([&](Gate& g) { return g.facade.GetServerNumber(number); });
}

int32_t RVN_CAP_PutSectionEx(cap::model::CCAPItemList* items) {
  return WithGate([&](Gate& g) { return g.facade.PutSectionEx(items); });
}

int32_t RVN_CAP_CloseSection(void) {
  return WithGate([&](Gate& g) { return g.facade.CloseSection(); });
}

int32_t RVN_CAP_EndSession(int32_t unused, uint8_t clear) {
  return WithGate([&](Gate& g) { return g.facade.EndSession(unused, clear); });
}

int32_t RVN_CAP_QueryFolders(void) { return cap::gate::kOk; }

int32_t RVN_CAP_GetErrorText(char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  int32_t length = 0;
  WithGate([&](Gate& g) {
    const std::string& text = g.manager.ErrorText();
    length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    if (buffer != nullptr && size > 0) {
      const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
      std::memcpy(buffer, text.data(), n);
      buffer[n] = '\0';
    }
    return cap::gate::kOk;
  });
  return length;
}

int32_t RVN_CAP_GetChangesPerRequest(void) {
  int32_t n = static_cast<int32_t>(cap::gate::kDefaultChangesPerRequest);
  WithGate([&](Gate& g) {
    n = static_cast<int32_t>(std::min<size_t>(g.manager.ChangesPerRequest(), INT32_MAX));
    return cap::gate::kOk;
  });
  return n;
}

int32_t RVN_CAP_Shutdown(void) {
  return WithGate([&](Gate& g) { return g.facade.Shutdown(); });
}

}  // extern "C"
