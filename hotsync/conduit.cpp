// File: hotsync/conduit.cpp
// A HotSync conduit: HotSync Manager calls OpenConduit once per handheld database. The conduit either hands the
// database to the conduit its application used before (another program's) or has the notify module create and
// start the link server, which runs the engine for the database's section. The six conduits are this one
// source built with a display-name id, a section-type constant and the product conduit key of their own:
//   CONDUIT_NAME_ID, CONDUIT_SECTION_TYPE, CONDUIT_KEY.
//
// Beyond what HotSync Manager's conduit contract asks:
//  - the conduit an application used before is looked for only among the keys that exist ("Component0",
//    "Component1", … while they exist, and the vendor's mail or expense key); nothing is created on the way,
//    and when none matches the result is 3060, without a box;
//  - the previous conduit's own result is handed back to HotSync Manager, so its failure is not reported as
//    success;
//  - the user text for the engine keeps the letters and digits of the registry's user value; when none remain
//    the HotSync users are searched for that name and the first match gives its id; no users gives "7575",
//    no match the raw value.
#include <cstdio>
#include <cstring>
#include <string>

#include "connectors/common/interfaces.h"
#include "cvutil/hotsync_registry.h"
#include "cvutil/session_log.h"
#include "hotsync/bridge.h"
#include "outside/hotsync/api.h"
#include "outside/userdata/api.h"
#include "platform/base/export.h"
#include "platform/base/path.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/registry/profile.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/window.h"

#ifndef CONDUIT_NAME_ID
#error "a conduit is built with CONDUIT_NAME_ID, CONDUIT_SECTION_TYPE and CONDUIT_KEY"
#endif

namespace {

namespace reg = platform::reg;
namespace ui = platform::ui;
using outside::hotsync::HotSyncProperties;
using platform::module::Handle;

constexpr const char* kSource = "conduit.cpp";
constexpr const char* kEnableKey = "CLSID\\{7EBB4A80-E772-11d2-9068-00104B94F2FF}\\Enable PalmDesktop\\";
constexpr const char* kPilotKey = "Software\\U.S. Robotics\\Pilot Desktop";
constexpr size_t kMessageSize = 512;
constexpr size_t kUserValueSize = 260;
constexpr int16_t kUserNameSize = 50;
// Component<n> keys probed past the last one found: keys need not be numbered without gaps.
constexpr int kComponentKeys = 64;

struct State {
  Handle condRes = nullptr;
  Handle notify = nullptr;
  hotsync::StartSyncEngineFn startSyncEngine = nullptr;
  ILinkServer* linkServer = nullptr;
  ui::HWND hotSyncWindow = 0;
};

State& state() {
  static State s;
  return s;
}

std::optional<std::string> text(uint32_t id, size_t size = kMessageSize) {
  return hotsync::resString(state().condRes, id, size);
}

void logLoadFailure(const char* message) { cvutil::ReportErrorS(kSource, __LINE__, message, 0); }

void loadCondRes(bool silent) {
  if (state().condRes == nullptr) state().condRes = hotsync::loadCondRes(platform::module::thisModule(), silent, logLoadFailure);
}

void noResources(bool shown, const char* message) {
  if (state().condRes == nullptr && shown) ui::messageBox(0, message, "", ui::MB_OK);
}

// HotSync Manager's folder (with its trailing separator) from Core\HotSyncPath; nullopt when unreadable.
std::optional<std::string> hotSyncFolder() {
  std::string folder;
  if (cvutil::GetHotSyncPath(folder) != 0) return std::nullopt;
  return folder;
}

std::string fieldText(const char (&field)[256]) { return std::string(field, strnlen(field, sizeof field)); }

void setFieldText(char (&field)[256], std::string_view value) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, value.data(), std::min(value.size(), sizeof field - 1));
}

// Whether the database goes to the conduit its application used before; nullopt when that cannot be told.
// The file name at byte 260 is replaced by the application's database file for every known creator.
std::optional<bool> shouldRedirect(HotSyncProperties& p) {
  const std::string kept = fieldText(p.fileName);
  const hotsync::Application* app = hotsync::applicationOf(p.creator);
  if (app == nullptr) return false;
  setFieldText(p.fileName, app->databaseFile);
  if (kept != "0") return false;
  auto key = reg::Key::open(reg::Root::ClassesRoot, std::string(kEnableKey) + app->name + "\\UseRedirector",
                            reg::Access::Read);
  if (!key) return std::nullopt;
  // Read into two bytes, as the set-up writes it: only "1" (or "0") fits.
  uint8_t value[2] = {};
  const auto read = key->queryValue("", std::span<uint8_t>(value, sizeof value));
  if (read.status != 0 || value[0] != '1' || value[1] != '\0') return false;
  if (p.creator != hotsync::creatorCode("mail")) return true;
  auto folder = hotSyncFolder();
  if (!folder) return std::nullopt;
  const std::string ini = platform::path::join(*folder + fieldText(p.userFolder), "sync.ini");
  char system[260] = {};
  const size_t n = platform::profile::getString(ini, "Mail", "System", "", std::span<char>(system, sizeof system));
  return n > 0;
}

// The application code of a creator for the vendor's own key of mail and expense; -1 for the others.
int32_t vendorApplication(uint32_t creator) {
  if (creator == hotsync::creatorCode("mail")) return cvutil::kAppMail;
  if (creator == hotsync::creatorCode("exps")) return cvutil::kAppExpense;
  return -1;
}

// The "Conduit" text of an existing key of the HotSync root whose Creator is creator; nullopt otherwise.
std::optional<std::string> conduitOf(const std::string& name, uint32_t creator) {
  auto key = reg::Key::open(reg::Root::CurrentUser, std::string(kPilotKey) + "\\" + name, reg::Access::Read);
  if (!key) return std::nullopt;
  auto c = key->getDword("Creator");
  if (!c || *c != creator) return std::nullopt;
  auto conduit = key->getString("Conduit");
  if (!conduit || conduit->empty()) return std::nullopt;
  return *conduit;
}

int32_t chainToPreviousConduit(void* progress, HotSyncProperties& p) {
  const int32_t missing = static_cast<int32_t>(hotsync::res::kNoPreviousConduit);
  std::optional<std::string> conduit;
  int misses = 0;
  for (int n = 0; !conduit && misses < kComponentKeys; ++n) {
    const std::string name = "Component" + std::to_string(n);
    if (!reg::Key::open(reg::Root::CurrentUser, std::string(kPilotKey) + "\\" + name, reg::Access::Read)) {
      ++misses;
      continue;
    }
    misses = 0;
    conduit = conduitOf(name, p.creator);
  }
  if (!conduit) {
    if (int32_t code = vendorApplication(p.creator); code >= 0) {
      std::string name;
      if (cvutil::ConduitKeyName(code, true, name) == 0) conduit = conduitOf(name, p.creator);
    }
  }
  if (!conduit) return cvutil::ReportErrorS(kSource, __LINE__, "no earlier conduit of this creator", missing);
  auto folder = hotSyncFolder();
  const bool absolute = !conduit->empty() && (conduit->front() == '/' || conduit->front() == '\\');
  const std::string path = absolute ? *conduit : folder.value_or("") + *conduit;
  auto module = platform::module::load(path);
  if (!module) return cvutil::ReportErrorS(kSource, __LINE__, module.error().text().c_str(), missing);
  int32_t result = missing;
  if (auto entry = platform::module::symbol(*module, "OpenConduit")) {
    result = reinterpret_cast<hotsync::OpenConduitFn>(*entry)(progress, &p);
  } else {
    cvutil::ReportErrorS(kSource, __LINE__, path.c_str(), missing);
  }
  platform::module::free(*module);
  return result;
}

// The user text handed to the engine (see the file's head).
std::string userText(const std::string& raw) {
  std::string kept;
  for (size_t pos = 0; pos < raw.size();) {
    const size_t next = platform::text::nextChar(raw, pos);
    if (platform::text::isAlnumAt(raw, pos)) kept.append(raw, pos, next - pos);
    pos = next;
  }
  if (!kept.empty()) return kept;
  const int32_t users = UserCount();
  bool readAny = false;
  for (int16_t i = 0; i < users; ++i) {
    uint32_t id = 0;
    if (UserIdByIndex(i, &id) < 0) break;
    char name[kUserNameSize] = {};
    int16_t length = kUserNameSize;
    if (UserNameById(id, name, &length) < 0) return "7575";
    readAny = true;
    if (raw == std::string(name, strnlen(name, sizeof name))) return std::to_string(id);
  }
  return readAny ? raw : "7575";
}

template <typename Fn>
Fn entry(const char* name) {
  auto found = platform::module::symbol(state().notify, name);
  return found ? reinterpret_cast<Fn>(*found) : nullptr;
}

bool loadNotify() {
  State& s = state();
  if (s.notify != nullptr) return true;
  const std::string path = platform::module::folder(platform::module::thisModule()) +
                           text(hotsync::res::kNotifyModuleFile, 260).value_or("CondNotify.dll");
  auto module = platform::module::load(path);
  if (!module) {
    cvutil::ReportErrorS(kSource, __LINE__, module.error().text().c_str(),
                         static_cast<int32_t>(hotsync::res::kNotifyMissing));
    return false;
  }
  s.notify = *module;
  return true;
}

// 0 or an error code; pending is CondNotify's notify error.
int32_t loadNotifyVars(HotSyncProperties& p, bool shown, int32_t& pending) {
  State& s = state();
  noResources(shown, "LoadNotifyVars Error: no resource DLL handle");
  const std::string root = text(hotsync::res::kConduitRoot, 260).value_or(kPilotKey);
  auto key = reg::Key::open(reg::Root::CurrentUser, root + "\\" + CONDUIT_KEY, reg::Access::Full);
  if (!key) return 1;
  auto raw = key->getString(text(hotsync::res::kUserValue, 64).value_or("UserName"));
  if (!raw) return 1;
  if (raw->size() >= kUserValueSize) raw->resize(kUserValueSize - 1);
  const std::string user = userText(*raw);
  auto clsid = key->getString(text(hotsync::res::kGuidValue, 64).value_or("GUID"));
  if (!clsid || clsid->empty()) return 1;
  if (!loadNotify()) return static_cast<int32_t>(hotsync::res::kNotifyMissing);
  auto setProperties = entry<hotsync::SetSyncPropertiesFn>("SetSyncProperties");
  if (setProperties == nullptr) return static_cast<int32_t>(hotsync::res::kLinkServerFailed);
  if (int32_t r = setProperties(&p); r != 0) return r;
  s.startSyncEngine = entry<hotsync::StartSyncEngineFn>("StartSyncEngine");
  if (s.startSyncEngine == nullptr) return static_cast<int32_t>(hotsync::res::kNoStartSyncEngine);
  if (int32_t r = s.startSyncEngine(clsid->c_str(), user.c_str(), 0); r != 0) return r;
  auto getError = entry<hotsync::GetNotifyErrorFn>("GetNotifyError");
  pending = getError != nullptr ? getError() : 0;
  auto getLinkServer = entry<hotsync::GetLinkServerPtrFn>("GetLinkServerPtr");
  if (getLinkServer == nullptr) return static_cast<int32_t>(hotsync::res::kNoGetLinkServer);
  void* link = nullptr;
  const int32_t r = getLinkServer(&link);
  s.linkServer = static_cast<ILinkServer*>(link);
  return r;
}

void reportSectionError(int32_t code) {
  if (!loadNotify()) return;
  if (auto set = entry<hotsync::SetNotifyErrorFn>("SetNotifyError")) set(code);
}

void releaseNotifyModule() {
  State& s = state();
  if (s.linkServer != nullptr) s.linkServer->Release();
  s.linkServer = nullptr;
  if (s.startSyncEngine != nullptr) {
    if (int32_t r = s.startSyncEngine("", "", 1); r != 0) cvutil::ReportError(kSource, __LINE__, 0, r);
  }
  s.startSyncEngine = nullptr;
  if (s.notify != nullptr) platform::module::free(s.notify);
  s.notify = nullptr;
  if (s.condRes != nullptr) platform::module::free(s.condRes);
  s.condRes = nullptr;
}

// The section bit and the log name of a database name; false when the name is not one of the product's.
bool sectionOf(const char* database, uint16_t& bit, std::string& logName) {
  if (database == nullptr) return false;
  const std::string name(database, strnlen(database, 256));
  for (const hotsync::Section& section : hotsync::kSections) {
    if (text(section.databaseId, 64) == name) {
      bit = section.bit;
      logName = text(section.logId, 256).value_or("cvpilot.log");
      return true;
    }
  }
  return false;
}

// The HotSync user's folder name from byte 4: "<HotSync folder><user folder>/<Directory>/".
std::string userFolderOf(const char (&path)[256]) {
  std::string folder = fieldText(path);
  for (int cut = 0; cut < 2; ++cut) {
    const size_t at = folder.find_last_of("/\\");
    if (at != std::string::npos) folder.resize(at);
  }
  const size_t at = folder.find_last_of("/\\");
  return at == std::string::npos ? folder : folder.substr(at + 1);
}

// Reports code and, when messages are shown, puts its text in a box; returns the code (0 for a pending failure).
int32_t fail(int32_t code, HRESULT result, bool shown, const std::string& caption) {
  State& s = state();
  cvutil::ReportError(kSource, __LINE__, result, code);
  if (code == hotsync::kPendingFailure) {
    releaseNotifyModule();
    return 0;
  }
  if (shown) {
    std::string message;
    if (code == static_cast<int32_t>(hotsync::res::kLinkServerFailed) || (code >= 3051 && code <= 3060)) {
      message = text(static_cast<uint32_t>(code)).value_or("No error string found");
    } else {
      char buffer[kMessageSize] = {};
      int32_t size = static_cast<int32_t>(sizeof buffer);
      if (s.linkServer != nullptr && SUCCEEDED(s.linkServer->GetErrorText(result, &size, buffer)) && buffer[0] != '\0') {
        message.assign(buffer, strnlen(buffer, sizeof buffer));
      } else {
        message = "No error string found in engine";
      }
    }
    ui::messageBox(s.hotSyncWindow, message, caption, ui::MB_OK);
  }
  releaseNotifyModule();
  return code;
}

}  // namespace

NIMBO_MODULE_INFO(CONDUIT_FILE)

NIMBO_MODULE_DETACH() { releaseNotifyModule(); }

extern "C" {

NIMBO_EXPORT int32_t OpenConduit(void* progress, void* properties) {
  if (properties == nullptr) return static_cast<int32_t>(hotsync::res::kUnknownDatabase);
  HotSyncProperties& p = *static_cast<HotSyncProperties*>(properties);
  State& s = state();
  const bool shown = p.silent != 1;
  loadCondRes(!shown);
  noResources(shown, "OpenConduit Error: no resource DLL handle");
  const std::string caption = text(hotsync::res::kProductName, 64).value_or("");
  s.hotSyncWindow = hotsync::findHotSyncWindow();
  if (s.hotSyncWindow == 0) return fail(static_cast<int32_t>(hotsync::res::kNoHotSyncWindow), 0, shown, caption);
  if (auto redirect = shouldRedirect(p); redirect && *redirect) return chainToPreviousConduit(progress, p);
  if (fieldText(p.fileName) == "0") return 0;
  int32_t pending = 0;
  if (int32_t r = loadNotifyVars(p, shown, pending); r != 0) return fail(r, 0, shown, caption);
  if (pending != 0) return fail(hotsync::kPendingFailure, 0, shown, caption);
  if (s.linkServer == nullptr) return fail(static_cast<int32_t>(hotsync::res::kLinkServerFailed), 0, shown, caption);
  uint16_t bit = 0;
  std::string logName;
  if (!sectionOf(p.databaseName, bit, logName)) {
    cvutil::ReportErrorS(kSource, __LINE__, p.databaseName != nullptr ? p.databaseName : "",
                         static_cast<int32_t>(hotsync::res::kUnknownDatabase));
    return fail(static_cast<int32_t>(hotsync::res::kUnknownDatabase), 0, shown, caption);
  }
  const std::string folder = userFolderOf(p.userPath);
  const HRESULT hr = s.linkServer->TranslateSection(static_cast<int32_t>(folder.size() + 1), folder.c_str(), shown ? 1 : 0,
                                                    static_cast<int32_t>(logName.size() + 1), logName.c_str(), bit);
  if (SUCCEEDED(hr)) {
    releaseNotifyModule();
    return 0;
  }
  const int32_t code = static_cast<int32_t>(hr & 0xFFFF);
  reportSectionError(code);
  return fail(code, hr, shown, caption);
}

NIMBO_EXPORT int32_t GetConduitName(char* buffer, int32_t size) {
  const uint16_t n = static_cast<uint16_t>(size);
  if (buffer == nullptr || n == 0) return 0;
  std::memset(buffer, 0, n);
  loadCondRes(false);
  noResources(true, "GetConduitName Error: no resource DLL handle");
  std::string name;
  if (auto loaded = text(CONDUIT_NAME_ID, n)) {
    name = *loaded;
  } else {
    cvutil::ReportErrorS(kSource, __LINE__, "Error: GetConduitName could not read name from resource file.", 0);
    name = "Hand Link";
  }
  std::memcpy(buffer, name.data(), std::min<size_t>(name.size(), n - 1u));
  return 0;
}

NIMBO_EXPORT int32_t GetConduitVersion() { return hotsync::kInterfaceVersion; }

NIMBO_EXPORT int32_t DataSyncProgress(int32_t event, int32_t, int32_t) {
  if (event == 9 && state().hotSyncWindow != 0) ui::bringWindowToTop(state().hotSyncWindow);
  return 0;
}

}  // extern "C"
