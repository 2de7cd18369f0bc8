// File: hotsync/link_server.cpp
#include "hotsync/link_server.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/ui/window.h"

namespace hotsync {

namespace {

namespace reg = platform::reg;

constexpr uint32_t kFamilySize = kFamilyLast - 0x97D4B6B0u + 1;  // 9,999
constexpr uint64_t kHideOptions = 0x8000;
constexpr uint64_t kHideRemoteOptions = 0x100;

std::atomic<platform::ui::HWND> windowKept{0};

}  // namespace

HRESULT dynamicClsid(std::string_view modulePath, CLSID* out) {
  if (out == nullptr || modulePath.empty()) return E_FAIL;
  double sum = static_cast<double>(modulePath.size());
  for (char c : modulePath) sum += static_cast<signed char>(platform::text::toLowerAscii(c));
  // Floor-based remainder of the sum by 9998, so it lands in [0, 9998) even when bytes above 0x7F
  // make the sum negative; for "ab" the sum is 2 + 97 + 98 = 197 and the candidate is the family's
  // first Data1 plus 197.
  const double r = sum - std::floor(sum / 9998.0) * 9998.0;
  CLSID candidate = kFamilyFirst;
  candidate.Data1 = kFamilyFirst.Data1 + static_cast<uint32_t>(r);
  auto root = reg::Key::open(reg::Root::ClassesRoot, "CLSID", reg::Access::Read);
  if (!root) {
    // No class registered at all yet (a fresh registry): every member is free.
    if (root.error().code != platform::errc::kNotFound) return E_FAIL;
    *out = candidate;
    return S_OK;
  }
  // Walks the family at most once from the hashed candidate and stops at the first free class
  // identifier or at one already registered for this module path, compared case-insensitively.
  for (uint32_t probe = 0; probe < kFamilySize; ++probe) {
    auto key = root->openSubkey(platform::com::toString(candidate), reg::Access::Read);
    if (!key) {
      *out = candidate;
      return S_OK;
    }
    if (auto server = key->openSubkey("InprocServer32", reg::Access::Read)) {
      if (auto path = server->getString(""); path && platform::text::equalNoCase(*path, modulePath)) {
        *out = candidate;
        return S_OK;
      }
    }
    // Past kFamilyLast the probe wraps to the family's first Data1; the other CLSID fields stay
    // those of kFamilyFirst.
    candidate.Data1 = candidate.Data1 == kFamilyLast ? kFamilyFirst.Data1 : candidate.Data1 + 1;
  }
  return E_FAIL;
}

HRESULT LinkSession::startup(platform::ui::HWND parent, void* instance, const char* userText) {
  const LinkDeps deps = deps_();
  if (deps.engine == nullptr) return E_FAIL;
  const int32_t r = deps.engine->beginSession(parent, static_cast<platform::module::Handle>(instance), userText, 0);
  if (r != 0) return mapEngineCode(r);
  // Kept so linkProgress can raise the HotSync window; remoteHidden_ starts false for each
  // session.
  windowKept = parent;
  started_ = true;
  remoteHidden_ = false;
  return S_OK;
}

HRESULT LinkSession::shutdown() {
  if (!started_) return E_ABORT;
  // Cleared before the engine calls, so a second shutdown returns E_ABORT even when the first one
  // failed.
  started_ = false;
  const LinkDeps deps = deps_();
  int32_t r = 0;
  if (deps.engine != nullptr) {
    r = deps.engine->endRun();
    const int32_t ended = deps.engine->endSession();
    // An endRun error takes precedence over the endSession result; the account end is sent even
    // with no engine.
    if (r == 0) r = ended;
  }
  if (deps.account.sendEndSession != nullptr) deps.account.sendEndSession(0);
  return deps.engine == nullptr ? E_FAIL : mapEngineCode(r);
}

HRESULT LinkSession::translateSection(const char* userFolder, int32_t localSync, const char* logName,
                                      int32_t sectionBit) {
  if (!started_) return E_ABORT;
  const LinkDeps deps = deps_();
  if (deps.engine == nullptr) return E_FAIL;
  const connectors::EngineApi& e = *deps.engine;
  (void)e.setUserDir(userFolder);
  (void)e.setOptionFlags(0, kHideOptions);
  // A zero low byte of localSync hides the remote options; the flag records this so a later local
  // section can show them again.
  if ((localSync & 0xFF) == 0) {
    (void)e.setOptionFlags(0, kHideRemoteOptions);
    (void)e.setOptionFlags(0, kHideRemoteOptions);
    remoteHidden_ = true;
  } else if (remoteHidden_) {
    // A session serves every conduit of a HotSync: what an earlier section hid is shown again for a local one.
    (void)e.setOptionFlags(kHideRemoteOptions, 0);
    remoteHidden_ = false;
  }
  // The configuration is loaded only after the user folder and option flags are set; a load
  // failure ends the section before any syncSection call.
  if (int32_t r = e.loadConfiguration(3); r != 0) return mapEngineCode(r);
  (void)e.setProgressCallback(&linkProgress);
  if (deps.account.setInvokedBy != nullptr) deps.account.setInvokedBy(1);
  if (deps.account.authenticate != nullptr) (void)deps.account.authenticate(nullptr);
  return mapEngineCode(e.syncSection(logName, static_cast<uint16_t>(sectionBit)));
}

HRESULT LinkSession::errorText(HRESULT error, int32_t* size, char* text) {
  // E_ABORT is what startup-less calls return, so it has no engine text.
  if (error == E_ABORT) return E_INVALIDARG;
  if (size == nullptr || text == nullptr || *size <= 0) return E_FAIL;
  const LinkDeps deps = deps_();
  if (deps.engine == nullptr) return E_FAIL;
  // The engine writes at most *size bytes; the caller's text stays as it was when the engine knows none.
  std::string buffer(static_cast<size_t>(*size), '\0');
  // Only the low 16 bits of the HRESULT reach the engine as its error code.
  const int32_t n = deps.engine->getErrorText(static_cast<int32_t>(error & 0xFFFF), buffer.data(), *size);
  if (n <= 0) return E_FAIL;
  std::memcpy(text, buffer.data(), static_cast<size_t>(*size));
  *size = n;
  return S_OK;
}

int32_t linkProgress(int32_t event, int32_t, int32_t) {
  const platform::ui::HWND w = windowKept;
  // Only event 9 is acted on, and only after startup has stored a window; every event returns 0.
  if (event == 9 && w != 0) platform::ui::bringWindowToTop(w);
  return 0;
}

platform::ui::HWND progressWindow() { return windowKept; }

}  // namespace hotsync
