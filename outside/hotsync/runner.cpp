// File: outside/hotsync/runner.cpp
// One HotSync as HotSync Manager runs it: the request checked, the notifiers and the picked conduits called in turn.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>

#include "outside/common/fault_switch.h"
#include "outside/hotsync/api.h"
#include "outside/hotsync/fixture.h"
#include "outside/hslog20/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "platform/module/resources.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"

namespace outside::hotsync {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;
namespace reg = platform::reg;
namespace ui = platform::ui;

namespace {

constexpr size_t kMaxKeyName = 256;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

bool isAbsolute(std::string_view path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

}  // namespace

const char* programFileFor(int version) {
  switch (version) {
    case 1: return "HotSync-1.0.exe";
    case 3: return "HotSync-3.0.exe";
    case 4: return kProgramFile;
    default: return nullptr;
  }
}

Result<std::vector<ConduitRun>> pickConduits(const std::string& hotSyncFolder, std::vector<std::string>* skipped) {
  auto root = reg::Key::open(reg::Root::CurrentUser, kPilotDesktopKey, reg::Access::Read);
  if (!root) return Error(errc::kNotFound, "HotSync: no key HKCU\\" + std::string(kPilotDesktopKey));
  std::vector<ConduitRun> out;
  std::set<uint32_t> creators;
  char name[kMaxKeyName];
  uint32_t length = 0;
  // Sub-keys come in case-insensitive name order.
  for (uint32_t i = 0;; ++i) {
    const uint32_t status = root->enumSubkey(i, std::span<char>(name, sizeof name), length);
    if (status == errc::kMoreData) continue;  // a name too long for any conduit key
    if (status != 0) break;                   // past the end, or the key went away
    const std::string key(name, length);
    if (!startsWithNoCase(key, "Application") && !startsWithNoCase(key, "Component")) continue;
    auto entry = root->openSubkey(key, reg::Access::Read);
    if (!entry) continue;
    const uint32_t creator = entry->getDword("Creator").valueOr(0);
    auto conduit = entry->getString("Conduit");
    if (creator == 0 || !conduit || conduit->empty()) {
      if (skipped != nullptr && (entry->getDword("Creator").ok() || conduit))
        skipped->push_back(key + (creator == 0 ? ": creator 0" : ": no conduit"));
      continue;
    }
    if (!creators.insert(creator).second) continue;  // the first key of a creator wins
    std::string module = *conduit;
    if (!isAbsolute(module)) module = hotSyncFolder + module;
    out.push_back(ConduitRun{key, creator, module, "not run", "", 0});
  }
  return out;
}

namespace {

using NotifyFn = int32_t (*)(int32_t type, int32_t value);
using VersionFn = int32_t (*)();
using OpenConduitFn = int32_t (*)(void* progress, void* properties);
using ConduitNameFn = int32_t (*)(char* buffer, int32_t size);
using ProgressFn = int32_t (*)(int32_t event, int32_t value, int32_t value2);

// The stand-in's journal, fault switch and settings while a HotSync runs in this process.
struct RunContext {
  Fixture* control = nullptr;
  void journal(std::string_view call, std::string_view subject, std::string_view args, std::string_view result) {
    if (!control) return;
    if (auto added = control->journal().add(call, subject, args, result); !added)
      std::fprintf(stderr, "HotSync Manager: cannot journal %s: %s\n", std::string(call).c_str(),
                   added.error().text().c_str());
  }
};

RunContext* running = nullptr;

FaultSwitch& faultSwitch() {
  static FaultSwitch s("hotsync");
  return s;
}

// HotSync Manager's progress callback as a conduit receives it: it only journals.
int32_t progress(int32_t event, int32_t value, int32_t value2) {
  if (running != nullptr)
    running->journal("progress", std::to_string(event), std::to_string(value) + " " + std::to_string(value2), "0");
  return 0;
}

// Whether the user presses Cancel on the progress dialog before the conduit of key starts: the stand-in's
// fault rule "hsm.cancel <nth|*> [match=<conduit key>] before" (nth counts the conduits asked about).
bool userCancels(RunContext& context, const std::string& key) {
  if (!context.control) return false;
  auto action = context.control->faults().take("hsm.cancel", key);
  if (!action) {
    std::fprintf(stderr, "HotSync Manager: cannot read the fault rules: %s\n", action.error().text().c_str());
    return false;
  }
  if (!*action) return false;
  if ((*action)->name == "before") return true;
  std::fprintf(stderr, "HotSync Manager: fault hsm.cancel: unknown action '%s' ignored\n", (*action)->text().c_str());
  return false;
}

template <typename Fn>
Fn entryOf(platform::module::Handle module, std::string_view name) {
  auto found = platform::module::symbol(module, name);
  return found ? reinterpret_cast<Fn>(*found) : nullptr;
}

void copyText(char (&field)[256], std::string_view value) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, value.data(), std::min(value.size(), sizeof field - 1));
}

}  // namespace

// Named, not file-local: Resident::Parts holds one.
namespace resident {

// The Sync Manager of this process: a HotSync of one user's handheld begun and ended around each conduit.
struct SyncManager {
  platform::module::Handle module = nullptr;
  int32_t (*begin)(const char* user) = nullptr;
  int32_t (*end)() = nullptr;
  int32_t (*cancelled)() = nullptr;  // 1 when the handheld (or the user through it) cancelled the HotSync
  // The desktop the handheld last completed a HotSync with (0: none), read and replaced outside a conduit.
  int32_t (*readLastDesktop)(const char* user, uint32_t* desktop) = nullptr;
  int32_t (*writeLastDesktop)(const char* user, uint32_t desktop) = nullptr;
  SyncManager() = default;
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;
  ~SyncManager() { release(); }
  void release() {
    if (module) platform::module::free(module);
    module = nullptr;
    begin = nullptr;
    end = nullptr;
    cancelled = nullptr;
    readLastDesktop = nullptr;
    writeLastDesktop = nullptr;
  }
};

}  // namespace resident
using resident::SyncManager;

namespace {

// The folder HotSync Manager runs from (with its trailing separator), from the Core key's "HotSyncPath"; "" when
// it names none.
std::string hotSyncFolder() {
  std::string folder;
  if (auto core = reg::Key::open(reg::Root::CurrentUser, kCoreKey, reg::Access::Read)) {
    const std::string path = core->getString("HotSyncPath").valueOr("");
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos) folder = path.substr(0, slash + 1);
  }
  return folder;
}

// One of HotSync Manager's own libraries: from its folder when it is there (install puts it there), else by name.
std::string ownLibrary(const std::string& folder, const char* file) {
  const bool own = !folder.empty() && platform::fs::attributes(folder + file).exists;
  return own ? folder + file : std::string(file);
}

// This desktop's id, which a handheld keeps as the desktop it last completed a HotSync with: drawn at the first
// HotSync and kept in the Core key ("PCID"). 0 when the key cannot be written (every HotSync then reads all).
uint32_t desktopId() {
  auto core = reg::Key::create(reg::Root::CurrentUser, kCoreKey);
  if (!core) return 0;
  if (auto id = core->getDword("PCID"); id && *id != 0) return *id;
  std::random_device random;
  uint32_t id = 0;
  while (id == 0) id = random();
  return core->setDword("PCID", id) ? id : 0;
}

}  // namespace

struct Resident::Parts {
  platform::Home home;
  std::optional<Fixture> control;
  std::optional<userdata::Store> users;
  std::optional<hslog20::Fixture> log;
  std::string syncPath;
  SyncManager sync;
  std::string logPath;
  platform::module::Handle logModule = nullptr;

  explicit Parts(const platform::Home& h) : home(h) {}
  ~Parts() {
    if (logModule != nullptr) platform::module::free(logModule);
  }

  Fixture* controlStore() {
    if (!control) {
      if (auto fx = Fixture::open(home)) control.emplace(std::move(*fx));
    }
    return control ? &*control : nullptr;
  }
  Result<userdata::Store*> userStore() {
    if (!users) {
      ASSIGN_OR_RETURN(auto opened, userdata::Store::open(home));
      users.emplace(std::move(opened));
    }
    return &*users;
  }
  hslog20::Fixture* logStore() {
    if (!log) {
      if (auto opened = hslog20::Fixture::open(home)) log.emplace(std::move(*opened));
    }
    return log ? &*log : nullptr;
  }
  // The Sync Manager of folder, loaded when none is kept or the one kept came from elsewhere.
  SyncManager& syncManager(const std::string& folder) {
    const std::string path = ownLibrary(folder, "SYNC20.dll");
    if (sync.module != nullptr && path == syncPath) return sync;
    sync.release();
    syncPath.clear();
    if (auto m = platform::module::load(path)) {
      sync.module = *m;
      sync.begin = entryOf<int32_t (*)(const char*)>(sync.module, "StandInBeginHotSync");
      sync.end = entryOf<int32_t (*)()>(sync.module, "StandInEndHotSync");
      sync.cancelled = entryOf<int32_t (*)()>(sync.module, "StandInHotSyncCancelled");
      sync.readLastDesktop = entryOf<int32_t (*)(const char*, uint32_t*)>(sync.module, "StandInReadLastDesktop");
      sync.writeLastDesktop = entryOf<int32_t (*)(const char*, uint32_t)>(sync.module, "StandInWriteLastDesktop");
      syncPath = path;
      // Its store opened now, not at the HotSync's first call.
      if (const auto open = entryOf<int32_t (*)()>(sync.module, "StandInOpenStore")) (void)open();
    }
    return sync;
  }
  // The log library stays loaded, so its store stays open from one HotSync to the next.
  void logLibrary(const std::string& folder) {
    const std::string path = ownLibrary(folder, "HSLOG20.dll");
    if (logModule != nullptr && path == logPath) return;
    if (logModule != nullptr) platform::module::free(logModule);
    logModule = nullptr;
    logPath.clear();
    if (auto m = platform::module::load(path)) {
      logModule = *m;
      logPath = path;
      if (const auto open = entryOf<int32_t (*)()>(logModule, "StandInOpenLog")) (void)open();
    }
  }
};

Resident::Resident(const platform::Home& home) : parts_(std::make_unique<Parts>(home)) {}
Resident::~Resident() = default;

void Resident::load() {
  const std::string folder = hotSyncFolder();
  (void)parts_->controlStore();
  (void)parts_->userStore();
  (void)parts_->logStore();
  (void)parts_->syncManager(folder);
  parts_->logLibrary(folder);
}

Result<std::unique_ptr<ui::Dialog>> openProgressDialog() {
  platform::res::DialogTemplate form;
  form.cx = 200;
  form.cy = 60;
  form.caption = "HotSync Progress";
  platform::res::Entry entry;
  entry.kind = platform::res::Kind::kDialog;
  entry.id = 1;
  entry.data = platform::res::encodeDialog(form);
  auto dialog = std::make_unique<ui::Dialog>(platform::res::Bundle::fromEntries({entry}, "HotSync.exe"), 1);
  RETURN_IF_ERROR(dialog->createModeless());
  return dialog;
}

Result<RunResult> runHotSync(const SyncRequest& request, const platform::Home& home) {
  Resident once(home);
  return runHotSync(request, once);
}

Result<RunResult> runHotSync(const SyncRequest& request, Resident& resident) {
  Resident::Parts& kept = resident.parts();
  if (request.type != 0 && request.type != 1 && request.type != 3)
    return Error(errc::kBadParameter, "HotSync: sync type " + std::to_string(request.type) + " is not 0, 1 or 3");
  ASSIGN_OR_RETURN(userdata::Store * users, kept.userStore());
  ASSIGN_OR_RETURN(auto all, users->users());
  auto user = std::find_if(all.begin(), all.end(), [&](const userdata::User& u) { return u.name == request.user; });
  if (user == all.end()) return Error(errc::kNotFound, "HotSync: UserData knows no user '" + request.user + "'");

  const std::string folder = hotSyncFolder();
  std::vector<std::string> skipped;
  ASSIGN_OR_RETURN(auto conduits, pickConduits(folder, &skipped));

  RunContext context;
  context.control = kept.controlStore();
  RunContext* outer = running;
  running = &context;
  struct Restore {
    RunContext* outer;
    ~Restore() { running = outer; }
  } restore{outer};
  for (const std::string& s : skipped) context.journal("skip", s, "", "not a conduit");
  Control* store = context.control ? &context.control->control() : nullptr;

  // The HotSync window: the progress dialog on this thread, where the conduits look for it.
  auto window = openProgressDialog();
  if (!window) context.journal("window", "", "", "not opened: " + window.error().text());

  // The notifiers: every Notifier<n> value of HotSync Manager's key, in value order.
  std::vector<std::pair<std::string, platform::module::Handle>> notifiers;
  struct FreeAll {
    std::vector<std::pair<std::string, platform::module::Handle>>& list;
    ~FreeAll() {
      for (auto& n : list) platform::module::free(n.second);
    }
  } freeNotifiers{notifiers};
  if (auto manager = reg::Key::open(reg::Root::CurrentUser, std::string(kPilotDesktopKey) + "\\HotSync Manager",
                                    reg::Access::Read)) {
    char name[kMaxKeyName];
    std::vector<uint8_t> data(4096);
    for (uint32_t i = 0;; ++i) {
      reg::ValueRead read;
      const uint32_t status = manager->enumValue(i, std::span<char>(name, sizeof name), data, read);
      if (status == errc::kMoreData) continue;
      if (status != 0) break;
      if (!startsWithNoCase(name, "Notifier")) continue;
      std::string path(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()),
                                                                               std::min<size_t>(read.size, data.size())));
      auto module = path.empty() ? Result<platform::module::Handle>(Error(errc::kNotFound, "empty value"))
                                 : platform::module::load(path);
      if (!module) {
        context.journal("notifier", name, path, "skipped: " + module.error().text());
        continue;
      }
      notifiers.emplace_back(path, *module);
    }
  }
  RunResult r;
  r.conduits = std::move(conduits);
  bool refused = false;
  for (auto& [path, module] : notifiers) {
    const auto version = entryOf<VersionFn>(module, "GetNotifierVersion");
    const auto notify = entryOf<NotifyFn>(module, "HS_Notify");
    const int32_t answer = notify ? notify(1, 0) : 1;
    context.journal("notifier", path, "version=" + std::to_string(version ? version() : 0), "HS_Notify(1)=" + std::to_string(answer));
    if (answer == 0) refused = true;
  }
  if (refused) {
    // A notifier refused: every notifier hears that the HotSync ends, so none keeps a pending error.
    for (auto& [path, module] : notifiers) {
      if (const auto notify = entryOf<NotifyFn>(module, "HS_Notify")) {
        const int32_t answer = notify(3, 0);
        context.journal("notifier", path, "", "HS_Notify(3)=" + std::to_string(answer));
      }
    }
    for (ConduitRun& c : r.conduits) c.result = "not run";
    r.status = static_cast<int32_t>(errc::kAccessDenied);
    r.note = "a notifier refused the HotSync";
    return r;
  }

  // HotSync Manager's own Sync Manager and log library, kept loaded while it runs.
  SyncManager& sync = kept.syncManager(folder);
  kept.logLibrary(folder);
  // Fast or slow: a HotSync that may read changed records only (type 0) does so only with a handheld whose last
  // completed HotSync was with this desktop, since only then do its change flags tell what this desktop has not
  // seen. Another desktop, none (a new or reset handheld), or a HotSync of this desktop cut short make it a slow
  // one (type 1), in which every record is read. The handheld forgets the desktop until this HotSync completes.
  const uint32_t desktop = desktopId();
  int32_t syncType = request.type;
  uint32_t lastDesktop = 0;
  const bool knowsLast = sync.readLastDesktop != nullptr && sync.writeLastDesktop != nullptr &&
                         sync.readLastDesktop(request.user.c_str(), &lastDesktop) == 0;
  if (knowsLast && lastDesktop != 0 && sync.writeLastDesktop(request.user.c_str(), 0) != 0) lastDesktop = 0;
  if (syncType == 0 && (!knowsLast || desktop == 0 || lastDesktop != desktop)) syncType = 1;
  const char* last = lastDesktop == 0 ? "none" : lastDesktop == desktop ? "this" : "another";
  context.journal("sync type", request.user, "requested=" + std::to_string(request.type) + " last-desktop=" + last,
                  std::to_string(syncType));
  // The HotSync log goes to the user's folder for the whole HotSync (written only when it names another).
  if (hslog20::Fixture* log = kept.logStore()) {
    const std::string logFolder = folder + user->folder;
    if (log->settings().get("folder", "").valueOr("") != logFolder) (void)log->setFolder(logFolder);
  }
  // A cancel ends the HotSync: the conduits after it are neither loaded nor told, and the notifiers hear
  // HS_Notify(3) instead of (2).
  bool cancelled = false;
  auto cancel = [&](const std::string& why) {
    cancelled = true;
    r.status = kStatusCancelled;
    r.note = why;
    context.journal("cancel", "", "", why);
  };
  for (ConduitRun& c : r.conduits) {
    if (!cancelled && userCancels(context, c.key)) cancel("the user cancelled the HotSync before " + c.key);
    if (cancelled) {
      c.result = "not run";
      context.journal("conduit", c.key, "", "not run: cancelled");
      continue;
    }
    auto module = platform::module::load(c.module);
    if (!module) {
      c.result = "not loaded";
      context.journal("conduit", c.key, c.module, "not loaded: " + module.error().text());
      if (r.status == 0) {
        r.status = static_cast<int32_t>(errc::kModuleNotFound);
        r.note = "conduit " + c.key + " not loaded: " + module.error().text();
      }
      continue;
    }
    char name[256] = {};
    if (const auto getName = entryOf<ConduitNameFn>(*module, "GetConduitName")) getName(name, sizeof name);
    c.name = std::string(name, strnlen(name, sizeof name));
    const auto getVersion = entryOf<VersionFn>(*module, "GetConduitVersion");
    c.version = getVersion ? getVersion() : 0;
    auto key = reg::Key::open(reg::Root::CurrentUser, std::string(kPilotDesktopKey) + "\\" + c.key, reg::Access::Read);
    const std::string directory = key ? key->getString("Directory").valueOr("") : "";
    const std::string remote = key ? key->getString("Remote0").valueOr("") : "";
    // The record lives only for the call: whatever a conduit keeps of it afterwards is a fault ASan shows.
    auto props = std::make_unique<HotSyncProperties>();
    props->syncType = syncType;
    copyText(props->userPath, folder + user->folder + "/" + directory + "/");
    copyText(props->fileName, key ? key->getString("File0").valueOr("") : "");
    copyText(props->userFolder, user->folder);
    props->databaseName = remote.c_str();
    props->creator = c.creator;
    props->card = 0;
    props->databaseType = 0x44415441;  // 'DATA'
    props->firstRead = request.firstRead ? 1 : 0;
    props->silent = request.silent ? 1 : 0;
    const bool began = sync.begin != nullptr && sync.begin(request.user.c_str()) == 0;
    int32_t result = static_cast<int32_t>(errc::kProcNotFound);
    const auto started = std::chrono::steady_clock::now();
    if (const auto open = entryOf<OpenConduitFn>(*module, "OpenConduit")) {
      result = open(reinterpret_cast<void*>(&progress), props.get());
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    props.reset();
    const bool handheldCancelled = began && sync.cancelled != nullptr && sync.cancelled() != 0;
    if (began) {
      if (const int32_t left = sync.end(); left != 0)
        context.journal("conduit", c.key, "", "left " + std::to_string(left) + " Sync Manager handles open");
    }
    platform::module::free(*module);
    c.result = std::to_string(result);
    // Between two conduits: the fault switch may end the process here (kill-before / kill-after a "write").
    (void)faultSwitch().beforeWrite(store, "conduit");
    context.journal("conduit", c.key, c.name + " " + std::to_string(c.version) + " ms=" + std::to_string(ms.count()),
                    std::to_string(result));
    faultSwitch().afterWrite();
    if (result != 0 && r.status == 0) {
      r.status = result;
      r.note = "conduit " + c.key + " returned " + std::to_string(result);
    }
    if (handheldCancelled) cancel("the HotSync was cancelled during " + c.key + " (it returned " + std::to_string(result) + ")");
  }
  // Completed: the handheld's change flags now start from this desktop.
  if (r.status == 0 && !cancelled && knowsLast && desktop != 0)
    (void)sync.writeLastDesktop(request.user.c_str(), desktop);
  const int32_t end = cancelled ? 3 : 2;
  for (auto& [path, module] : notifiers) {
    if (const auto notify = entryOf<NotifyFn>(module, "HS_Notify")) {
      const int32_t answer = notify(end, 0);
      context.journal("notifier", path, "", "HS_Notify(" + std::to_string(end) + ")=" + std::to_string(answer));
    }
  }
  if (r.status == 0) r.note = "every conduit ran";
  return r;
}

}  // namespace outside::hotsync
