// File: desktop/xlator_entries.cpp
#include "desktop/xlator_entries.h"

#include <algorithm>
#include <cstring>

#include "account/xlator_util.h"
#include "desktop/late_module.h"
#include "platform/ui/box.h"

namespace nimbodesk::xlator {
namespace {

// The module is built on the first call of util() and then kept for the process, so every entry
// and problem() share one instance and report the same load failure.
LateModule& util() {
  static LateModule m("NimboXlatorUtil.dll");
  return m;
}

// The entry, looked up once; a missing one is written to the debugger output once.
template <typename Fn>
Fn* bind(const char* name) {
  Fn* fn = util().entry<Fn>(name);
  if (fn == nullptr) platform::ui::debugOutput("NimboDesk: " + util().problem() + "\n");
  return fn;
}

}  // namespace

uint8_t setInvokedBy(int32_t flag) {
  // The static binds on the first call only; later calls reuse that pointer, null included, so an
  // entry missing then stays missing and the wrapper keeps answering 0 without calling anything.
  static auto* const fn = bind<decltype(XlatorUtil_SetInvokedByRVN)>("XlatorUtil_SetInvokedByRVN");
  return fn ? fn(flag) : 0;
}

uint8_t setPrompt(int32_t flag) {
  static auto* const fn = bind<decltype(XlatorUtil_SetPromptForUserInfo)>("XlatorUtil_SetPromptForUserInfo");
  return fn ? fn(flag) : 0;
}

uint8_t connect(IEngineStorage* storage) {
  static auto* const fn = bind<decltype(XlatorUtil_Connect)>("XlatorUtil_Connect");
  return fn ? fn(storage) : 0;
}

uint8_t authenticate(IEngineStorage* storage) {
  static auto* const fn = bind<decltype(XlatorUtil_AuthenticateUser)>("XlatorUtil_AuthenticateUser");
  return fn ? fn(storage) : 0;
}

uint8_t sendEndSession(int32_t flag) {
  static auto* const fn = bind<decltype(XlatorUtil_SendEndSession)>("XlatorUtil_SendEndSession");
  return fn ? fn(flag) : 0;
}

void setSyncComplete(int32_t value, int32_t sectionType, IEngineStorage* storage) {
  static auto* const fn = bind<decltype(XlatorUtil_SetSyncComplete)>("XlatorUtil_SetSyncComplete");
  if (fn) fn(value, sectionType, storage);
}

int32_t lastAuthResult() {
  static auto* const fn = bind<decltype(XlatorUtil_GetLastAuthResult)>("XlatorUtil_GetLastAuthResult");
  return fn ? fn() : 0;
}

int32_t errorText(char* buffer, int32_t size) {
  static auto* const fn = bind<decltype(XlatorUtil_GetErrorText)>("XlatorUtil_GetErrorText");
  if (fn) return fn(buffer, size);
  // Without the entry the module's own reason stands in as the error text.
  const std::string why = util().problem();
  if (buffer != nullptr && size > 0) {
    // At most size-1 bytes are copied so the NUL always fits: a 40-byte reason into size 16 copies
    // 15 bytes, and size 1 gives an empty string.
    const size_t n = std::min(why.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, why.data(), n);
    buffer[n] = '\0';
  }
  // The full length is returned even when the copy was cut, so a caller can compare it with size
  // to see truncation.
  return static_cast<int32_t>(why.size());
}

int32_t displayDialog(int32_t which, IEngineStorage* storage) {
  static auto* const fn = bind<decltype(XlatorUtil_DisplayDialog)>("XlatorUtil_DisplayDialog");
  // -1 here tells the caller the dialog was not shown, where the other wrappers answer 0.
  return fn ? fn(which, storage) : -1;
}

std::string problem() { return util().problem(); }

}  // namespace nimbodesk::xlator
