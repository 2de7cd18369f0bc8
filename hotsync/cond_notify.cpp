// File: hotsync/cond_notify.cpp
// CondNotify.dll, the notify module: HotSync Manager loads it as a notifier and calls HS_Notify when a HotSync
// begins and ends; the conduits load the same copy by path to have it create, start and stop the link server
// and to keep the first section failure of a HotSync, so that later conduits stay quiet. Within a process
// every caller shares this module's one state.
//
// Beyond what HotSync Manager's notifier contract asks:
//  - a link server whose Startup failed is released at once, and one already held is shut down and released
//    before another is made, so a failed HotSync never leaves an object (or an engine session) behind that
//    blocks the next one;
//  - E_ABORT from Shutdown means the link server has no session (it was never started or its failed shutdown
//    already ended it): nothing is left to shut down, and the object is released;
//  - the notify error a failed shutdown leaves is the engine's code (the low 16 bits of Shutdown's result), so
//    the box shows the engine's own text for it;
//  - one engine session serves every conduit of a HotSync: a conduit's stop call keeps the started link server
//    while a HotSync this module heard begin is open and no failure is pending, and the next conduit's start
//    with the same class and user takes it up again instead of beginning an engine session of its own. The
//    end of the HotSync (HS_Notify 2 or 3, a cancel included) shuts it down; a failure, a start for another
//    class or user, or a conduit run outside a HotSync this module heard begin ends it at the conduit's stop as
//    before.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "account/cipher_engine.h"
#include "connectors/common/interfaces.h"
#include "cvutil/session_log.h"
#include "hotsync/bridge.h"
#include "platform/base/export.h"
#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/http/http.h"
#include "platform/module/library.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"

namespace {

namespace reg = platform::reg;
namespace ui = platform::ui;
using platform::module::Handle;

constexpr const char* kSource = "cond_notify.cpp";
constexpr int kApplications = 6;
constexpr size_t kAppNameSize = 64;
constexpr size_t kMessageSize = 512;
constexpr int32_t kNotActive = static_cast<int32_t>(0x80004005u);

struct State {
  Handle condRes = nullptr;
  Handle sessionLog = nullptr;
  ui::HWND hotSyncWindow = 0;
  int32_t active = 0;
  int32_t notifyError = 0;
  ILinkServer* linkServer = nullptr;
  void* properties = nullptr;
  bool comInitialized = false;
  // Between HS_Notify(1) finding the HotSync window and HS_Notify(2 or 3): conduits may share the session.
  bool hotSyncOpen = false;
  // The held link server was started for this class and user text and is kept for the HotSync's next conduit.
  bool kept = false;
  std::string heldClsid;
  std::string heldUser;
};

State& state() {
  static State s;
  return s;
}

// Which applications a product conduit and another program's conduit claim (built afresh on each call).
struct ConduitStatus {
  int32_t foreign[kApplications] = {};
  uint8_t enabled[kApplications] = {};
  std::string names[kApplications];
};

std::optional<std::string> text(uint32_t id, size_t size = kMessageSize) {
  return hotsync::resString(state().condRes, id, size);
}

void logLoadFailure(const char* message) { cvutil::ReportErrorS(kSource, __LINE__, message, 0); }

// 0, or 3042 when the HotSync root key cannot be opened (the table stays empty).
int32_t loadConduitStatus(ConduitStatus& status) {
  status = ConduitStatus{};
  auto rootName = text(hotsync::res::kPilotRoot, 260);
  if (!rootName) {
    cvutil::LogTrace0("DEBUG: LoadConduitStatus: failed to load resource IDS_PILOT_PATH_ROOT");
    rootName = std::string();
  }
  auto root = reg::Key::open(reg::Root::CurrentUser, *rootName, reg::Access::Full);
  if (!root) return hotsync::res::kRootMissing;
  const std::string creatorName = text(hotsync::res::kCreatorValue, 64).value_or("");
  const std::string enabledName = text(hotsync::res::kEnabledValue, 64).value_or("");
  char name[256];
  for (uint32_t i = 0;; ++i) {
    uint32_t length = 0;
    const uint32_t r = root->enumSubkey(i, std::span<char>(name, sizeof name), length);
    if (r == 234) continue;  // a name too long for any conduit key
    if (r != 0) break;
    const std::string upper = platform::text::toUpperAscii(std::string_view(name, length));
    if (upper.rfind("APPLICATION", 0) != 0) continue;
    const bool product = upper.find("CORVANE") != std::string::npos;
    auto entry = root->openSubkey(std::string_view(name, length), reg::Access::Read);
    if (!entry) continue;
    auto creator = entry->getDword(creatorName);
    if (!creator) continue;
    const std::string enabled = entry->getString(enabledName).valueOr("");
    const hotsync::Application* app = hotsync::applicationOf(*creator);
    if (app == nullptr) continue;
    if (!product) {
      status.foreign[app->index] = 1;
    } else if (enabled == "1") {
      status.enabled[app->index] = 1;
    }
  }
  for (int i = 0; i < kApplications; ++i)
    status.names[i] = text(hotsync::res::kAppNames + static_cast<uint32_t>(i), kAppNameSize).value_or("");
  return 0;
}

// The message flag: the low 16 bits of HotSync Manager's message-flag value; 1 when missing.
int32_t loadDirectStatus() {
  auto keyName = text(hotsync::res::kHotSyncManagerKey, 260);
  if (!keyName) {
    cvutil::LogTrace0("DEBUG: LoadDirectStatus - failed to load IDS_PILOT_PATH_HSMANAGER2");
    return 1;
  }
  auto key = reg::Key::open(reg::Root::CurrentUser, *keyName, reg::Access::Read);
  if (!key) return 1;
  auto flag = key->getDword(text(hotsync::res::kMessageFlagValue, 64).value_or(""));
  return flag ? static_cast<int32_t>(*flag & 0xFFFF) : 1;
}

std::string caption() {
  auto name = text(hotsync::res::kProductName, 64);
  if (!name) cvutil::LogTrace0("DEBUG: HS_Notify - failed to load IDS_NAME_DEFAULT");
  return name.value_or("");
}

void releaseLinkServer() {
  State& s = state();
  if (s.linkServer != nullptr) s.linkServer->Release();
  s.linkServer = nullptr;
  s.kept = false;
  s.heldClsid.clear();
  s.heldUser.clear();
}

// Shuts the held link server down. True when nothing is held any more (shut down, or nothing to shut down);
// false with hr the failure, the link server kept.
bool shutDownHeld(HRESULT& hr) {
  State& s = state();
  hr = S_OK;
  if (s.linkServer == nullptr) return true;
  hr = s.linkServer->Shutdown();
  if (SUCCEEDED(hr) || hr == E_ABORT) {
    releaseLinkServer();
    hr = S_OK;
    return true;
  }
  // Its session is no longer one a conduit can take up.
  s.heldClsid.clear();
  s.heldUser.clear();
  return false;
}

// The HotSync is over: a session kept for a next conduit that will not come is shut down (a failure is logged).
void endKeptSession() {
  State& s = state();
  s.hotSyncOpen = false;
  if (!std::exchange(s.kept, false)) return;
  HRESULT hr = S_OK;
  if (!shutDownHeld(hr)) {
    cvutil::ReportError(kSource, __LINE__, hr, static_cast<int32_t>(hotsync::res::kLinkServerFailed));
  }
}

// The cipher library's load on a thread of its own; the library stays loaded for the process, so the engine's
// account code finds it at once. Joined before this module's code can go away.
struct CipherLoader {
  std::thread thread;
  void start() {
    if (thread.joinable()) return;
    thread = std::thread([] { (void)platform::module::libraryEntry(kNimboCipherLibrary, kNimboCipherEntry); });
  }
  void finish() {
    if (thread.joinable()) thread.join();
  }
  ~CipherLoader() { finish(); }
};

CipherLoader& cipherLoader() {
  static CipherLoader loader;
  return loader;
}

// No library load HS_Notify(1) started outlives the HotSync.
void finishPreloads() {
  cipherLoader().finish();
  platform::http::finishPreload();
}

int32_t endOfHotSync() {
  State& s = state();
  if (s.notifyError == static_cast<int32_t>(hotsync::res::kCancelled) ||
      s.notifyError == static_cast<int32_t>(hotsync::res::kStopped)) {
    endKeptSession();
    s.notifyError = 0;
    return 1;
  }
  // A kept session is shut down below like any held one, its failure shown.
  s.hotSyncOpen = false;
  s.kept = false;
  if (s.active == 0 || s.linkServer == nullptr) {
    s.notifyError = 0;
    return 1;
  }
  HRESULT hr = S_OK;
  if (shutDownHeld(hr)) {
    s.notifyError = 0;
    return 1;
  }
  cvutil::ReportError(kSource, __LINE__, hr, static_cast<int32_t>(hotsync::res::kLinkServerFailed));
  const int32_t code = static_cast<int32_t>(hr & 0xFFFF);
  if (loadDirectStatus() != 0) {
    std::string message;
    if (code == 3015 || code == 3019 || code == 3042 || code == 3107 || code == 3108) {
      message = text(static_cast<uint32_t>(code)).value_or("");
    } else {
      char buffer[kMessageSize] = {};
      int32_t size = static_cast<int32_t>(sizeof buffer);
      if (SUCCEEDED(s.linkServer->GetErrorText(hr, &size, buffer))) message.assign(buffer, strnlen(buffer, sizeof buffer));
    }
    ui::messageBox(s.hotSyncWindow, message, caption(), ui::MB_OK);
  }
  s.notifyError = code;
  cvutil::ReportError(kSource, __LINE__, hr, code);
  return 0;
}

}  // namespace

NIMBO_MODULE_INFO("CondNotify.dll")

NIMBO_MODULE_ATTACH() {
  State& s = state();
  const Handle self = platform::module::thisModule();
  s.condRes = hotsync::loadCondRes(self, false, logLoadFailure);
  if (auto log = platform::module::load(platform::module::folder(self) + "FeSSLog.dll")) s.sessionLog = *log;
  s.comInitialized = SUCCEEDED(platform::com::initialize());
  return true;
}

NIMBO_MODULE_DETACH() {
  State& s = state();
  // Unloaded without hearing the HotSync end: the session kept for its next conduit is ended, not abandoned.
  endKeptSession();
  releaseLinkServer();
  finishPreloads();
  if (s.comInitialized) platform::com::uninitialize();
  if (s.sessionLog != nullptr) platform::module::free(s.sessionLog);
  if (s.condRes != nullptr) platform::module::free(s.condRes);
  s = State{};
}

extern "C" {

NIMBO_EXPORT int32_t HS_Notify(int32_t type, int32_t /*value*/) {
  State& s = state();
  if (type == 4) return 1;
  if (s.notifyError != 0 && type != 2 && type != 3) return 0;
  if (type >= 1 && type <= 3) {
    ConduitStatus status;
    (void)loadConduitStatus(status);
    bool any = false;
    for (uint8_t e : status.enabled) any = any || e != 0;
    if (!any) {
      // The product takes no part (any more): nothing of its own is kept.
      endKeptSession();
      finishPreloads();
      return 1;
    }
    if (type == 1) {
      std::string list;
      for (int i = 0; i < kApplications; ++i) {
        if (status.enabled[i] != 0 && status.foreign[i] != 0) list += status.names[i] + "\n";
      }
      if (!list.empty()) {
        const std::string message =
            text(hotsync::res::kConflict).value_or("") + list + "\n" + text(hotsync::res::kConflictEnd).value_or("");
        ui::messageBox(s.hotSyncWindow, message, caption(), ui::MB_OK);
        s.notifyError = static_cast<int32_t>(hotsync::res::kConflict);
        cvutil::ReportError(kSource, __LINE__, 0, s.notifyError);
        return 0;
      }
    }
  }
  (void)loadDirectStatus();
  if (type == 1) {
    // A session kept from a HotSync whose end was never heard serves no conduit of this one.
    endKeptSession();
    s.hotSyncWindow = hotsync::findHotSyncWindow();
    s.active = s.hotSyncWindow != 0 ? 1 : 0;
    s.hotSyncOpen = s.active != 0;
    // The product's conduits will sign in with the account's deciphered password: the cipher library is
    // loaded on a thread of its own while HotSync Manager opens the handheld. The HTTP client's library is not:
    // its load (thirty libraries) holds the loader's lock for as long as it takes, and the first conduit, the
    // link server and the engine are loaded right after this call, so they only waited for it on this thread
    // (and the second thread made each page the loads touched cost more); the first sign-in loads it instead.
    if (s.hotSyncOpen) cipherLoader().start();
    return 1;
  }
  if (type != 2 && type != 3) return 1;
  finishPreloads();
  return endOfHotSync();
}

NIMBO_EXPORT int32_t GetNotifierVersion() { return hotsync::kInterfaceVersion; }

NIMBO_EXPORT int32_t StartSyncEngine(const char* clsidText, const char* userText, int32_t stop) {
  State& s = state();
  const int32_t failed = static_cast<int32_t>(hotsync::res::kLinkServerFailed);
  HRESULT hr = S_OK;
  const bool wasKept = std::exchange(s.kept, false);
  if (stop != 0) {
    // Kept for the next conduit while the HotSync is open and went well so far; its end shuts it down.
    if (s.linkServer != nullptr && s.hotSyncOpen && s.notifyError == 0 && !s.heldClsid.empty()) {
      s.kept = true;
      return 0;
    }
    if (shutDownHeld(hr)) return 0;
    return cvutil::ReportError(kSource, __LINE__, hr, failed);
  }
  std::string clsid = clsidText != nullptr ? std::string(clsidText, strnlen(clsidText, 128)) : std::string();
  const std::string user = userText != nullptr ? userText : "";
  if (wasKept && s.linkServer != nullptr && s.hotSyncOpen && s.notifyError == 0 && clsid == s.heldClsid &&
      user == s.heldUser) {
    return 0;  // the engine session of the HotSync's earlier conduit
  }
  // A link server still held from an earlier start is shut down and released first: replacing it would leak
  // the object and leave its engine session open.
  s.heldClsid.clear();
  s.heldUser.clear();
  if (!shutDownHeld(hr)) {
    cvutil::ReportError(kSource, __LINE__, hr, failed);
    releaseLinkServer();
  }
  CLSID id{};
  (void)platform::com::guidFromString(clsid, &id);
  void* object = nullptr;
  hr = platform::com::createInstance(id, nullptr, CLSCTX_ALL, ILinkServer::kIid, &object);
  if (FAILED(hr) || object == nullptr) return cvutil::ReportError(kSource, __LINE__, hr, failed);
  s.linkServer = static_cast<ILinkServer*>(object);
  hr = s.linkServer->Startup(s.hotSyncWindow, platform::module::thisModule(), static_cast<int32_t>(user.size() + 1),
                             user.c_str(), 1);
  if (FAILED(hr)) {
    // Not started: there is nothing to shut down later, and keeping it would block every later HotSync.
    releaseLinkServer();
    return cvutil::ReportError(kSource, __LINE__, hr, failed);
  }
  s.heldClsid = clsid;
  s.heldUser = user;
  return 0;
}

NIMBO_EXPORT int32_t GetLinkServerPtr(void** out) {
  if (out == nullptr) return 0;
  *out = state().linkServer;
  if (state().linkServer != nullptr) state().linkServer->AddRef();
  return 0;
}

NIMBO_EXPORT int32_t GetNotifyError() { return state().notifyError; }

NIMBO_EXPORT int32_t SetNotifyError(int32_t code) {
  state().notifyError = code;
  return 0;
}

NIMBO_EXPORT int32_t GetActiveStatus() { return state().hotSyncWindow != 0 ? 0 : kNotActive; }

NIMBO_EXPORT int32_t SetSyncProperties(void* properties) {
  state().properties = properties;
  return 0;
}

NIMBO_EXPORT int32_t GetSyncProperties(void** out) {
  if (out != nullptr) *out = state().properties;
  return 0;
}

}  // extern "C"
