// HandLinkOptions: the handheld connector's options (see handlink_options.h).
#include "connectors/handheld/handlink_options.h"

#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "connectors/handheld/handlink_manager.h"
#include "connectors/handheld/pilot_translator.h"
#include "cvutil/hotsync_registry.h"
#include "cvutil/hotsync_restart.h"
#include "outside/userdata/api.h"
#include "platform/base/path.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/registry/profile.h"
#include "platform/registry/registry.h"

namespace handheld {

namespace com = platform::com;
namespace reg = platform::reg;
namespace module = platform::module;
using connectors::Answer;

namespace {

// Buffer sizes handed to userText: the name lookup in step 3 uses the shorter one, so a HotSync
// name of 100 or more characters is cut to 99 before it is compared with the stored name; folder
// lookups use the longer one.
constexpr int16_t kUserNameBuffer = 100;  // a HotSync user's name as the apply compares it
constexpr int16_t kUserTextBuffer = 260;  // a HotSync user's name or folder otherwise
constexpr size_t kSyncIniValueBuffer = 260;
// The conduit action written by the per-user preparation, and for mail when the user has no mail
// system and the mail entry is not enabled.
constexpr int32_t kActionProduct = 3;

// The applications in the order the per-user preparation visits them.
constexpr std::array<int32_t, 6> kPreparationOrder{cvutil::kAppAddressBook, cvutil::kAppDateBook,
                                                   cvutil::kAppMemoPad,     cvutil::kAppTodoList,
                                                   cvutil::kAppExpense,     cvutil::kAppMail};

// The database key name of a creator under "Enable PalmDesktop"; nullptr for any other creator.
const char* databaseOf(uint32_t creator) {
  // Only these six creators get database actions in step 6 of the apply; a nullptr answer makes
  // that entry skip them.
  switch (creator) {
    case 0x6D61696C: return "Mail";         // 'mail'
    case 0x61646472: return "AddressBook";  // 'addr'
    case 0x64617465: return "DateBook";     // 'date'
    case 0x65787073: return "Expense";      // 'exps'
    case 0x6D656D6F: return "MemoPad";      // 'memo'
    case 0x746F646F: return "TodoList";     // 'todo'
    default: return nullptr;
  }
}

// A HotSync user's name or folder; nullopt when the call fails (name: a negative result; folder: below 1).
std::optional<std::string> userText(int32_t (*call)(uint32_t, char*, int16_t*), uint32_t id, int16_t size,
                                    int32_t success) {
  // The buffer starts zero-filled and length goes in as its full size; the callee may change it,
  // but only the terminator written below bounds the result.
  std::vector<char> buffer(static_cast<size_t>(size), '\0');
  int16_t length = size;
  // Name lookups pass success 0 and folder lookups pass 1, so a folder call answering 0 counts as
  // a failure while a name call answering 0 succeeds.
  if (call(id, buffer.data(), &length) < success) return std::nullopt;
  // Forcing the last byte to zero keeps the string within size - 1 characters even when the callee
  // fills the whole buffer; with size 100 a name is at most 99 characters.
  buffer.back() = '\0';
  return std::string(buffer.data());
}

// "System" of section "Mail" in the user's sync.ini; empty when a folder is not known or nothing is there.
std::string mailSystem(const std::string& hotSyncFolder, uint32_t user) {
  // Without the HotSync folder no sync.ini path can be built, and callers read the empty answer as
  // "no mail system".
  if (hotSyncFolder.empty()) return {};
  // The user's folder name is appended straight to hotSyncFolder, which must already end with its
  // separator.
  auto folder = userText(&UserDirectoryById, user, kUserTextBuffer, 1);
  if (!folder) return {};
  // The zeroed buffer and the "" default both make a missing section or value come back as an
  // empty string.
  char value[kSyncIniValueBuffer] = {};
  platform::profile::getString(platform::path::join(hotSyncFolder + *folder, "sync.ini"), "Mail", "System", "",
                               std::span<char>(value));
  return value;
}

// Writes the same action through both conduit-setting calls, one after the other; their answers
// are ignored, so a failing user does not stop the loops that call this.
void setActions(uint32_t user, uint32_t creator, int32_t action) {
  (void)UserSetConduitSetting(user, creator, action);
  (void)UserSetConduitSettingB(user, creator, action);
}

// Answers false when no key name can be built for the code, so the preparation then sets that
// application's action; true only when the key under the pilot desktop key opens for reading.
bool productKeyExists(int32_t code) {
  std::string name;
  if (cvutil::ConduitKeyName(code, false, 0, name) != 0) return false;
  return reg::Key::open(reg::Root::CurrentUser, std::string(cvutil::kPilotDesktopKey) + "\\" + name,
                        reg::Access::Read)
      .ok();
}

// The default value of HKCR\<classKey>\Enable PalmDesktop\AddressBook\UseRedirector; nullopt when the key does
// not open, "0" when the value cannot be read.
std::optional<std::string> addressBookRedirector(const std::string& classKey) {
  auto key = reg::Key::open(reg::Root::ClassesRoot, classKey + "\\Enable PalmDesktop\\AddressBook\\UseRedirector",
                            reg::Access::Read);
  // A missing key gives nullopt, which the apply's "== \"0\"" test reads as "skip the
  // preparation".
  if (!key) return std::nullopt;
  auto value = key->getString("");
  // An unreadable value counts as "0", so the preparation still runs when the key exists but its
  // default value cannot be read.
  return value ? *value : std::string("0");
}

}  // namespace

// Which users an apply's database actions go to.
struct HandLinkOptions::Apply {
  // kEvery when no name is stored, kOne when the stored name matches a HotSync user, kNone when a
  // name is stored that no user has.
  enum class Users { kEvery, kOne, kNone };
  Users users = Users::kEvery;
  uint32_t userId = 0;
  std::string hotSyncFolder;  // with its separator; empty when not known
};

HandLinkOptions::HandLinkOptions() = default;
HandLinkOptions::~HandLinkOptions() = default;

// Empty when the resource bundle is not loaded or lacks the id; callers such as the apply's
// settings key treat empty as "not known".
std::string HandLinkOptions::string(uint32_t id) const {
  if (!resources_) return {};
  return resources_->string(id).valueOr(std::string());
}

// The text is only reported: lastError_ and errorText_ stay as they were, so GetErrorText never
// returns these texts.
HRESULT HandLinkOptions::fail(int32_t line, const std::string& text) {
  (void)report_.text(kOptionsSource, line, text);
  return E_FAIL;
}

HRESULT HandLinkOptions::failWithMessage(int32_t line, HRESULT code, std::initializer_list<std::string> inserts) {
  std::string pattern;
  // Without resources or a message for the code, the pattern stays empty and so does the formatted
  // text.
  if (resources_) pattern = resources_->message(static_cast<uint32_t>(code)).valueOr(std::string());
  const std::vector<std::string> list(inserts);
  // For example kHotSyncTooOld with {"1", "2"} becomes "HotSync Manager 1 is too old: version 2 or
  // later is needed."
  errorText_ = platform::res::formatMessage(pattern, list);
  lastError_ = code;
  (void)report_.text(kOptionsSource, line, errorText_.empty() ? "HotSync Manager cannot be used" : errorText_);
  return code;
}

// Each interface is looked up on its own and failures are ignored, so an object without options
// info or storage still initializes; only a missing resource library fails.
Answer HandLinkOptions::doInitialize(IConnectorOptionsServices* services) {
  if (!services) return E_POINTER;
  services_ = com::ComPtr<IConnectorOptionsServices>(services);
  (void)report_.attach(services);
  {
    com::ComPtr<IUnknown> info;
    // The options info is reached through GetInterface and then QueryInterface; its owner window
    // is kept in optionsValue_.
    if (SUCCEEDED(services->GetInterface(&IOptionsInfo::kIid, info.put())) && info) {
      (void)info->QueryInterface(IOptionsInfo::kIid, optionsInfo_.putVoid());
    }
    if (optionsInfo_) (void)optionsInfo_->GetOwnerWindow(&optionsValue_);
  }
  // storage_ comes from the reporter's utility, so attach must run first; storedUserName and the
  // user dialog both depend on it.
  if (IUtility* utility = report_.utility()) {
    com::ComPtr<IUnknown> storage;
    if (SUCCEEDED(utility->GetInterface(&IEngineStorage::kIid, storage.put())) && storage) {
      (void)storage->QueryInterface(IEngineStorage::kIid, storage_.putVoid());
    }
  }
  // A repeated Initialize keeps the library it already holds and only refreshes the interfaces
  // above.
  if (library_) return S_OK;
  const std::string path = connectors::resourceLibraryPath(module::thisModule(), kResourceLibrary);
  auto library = module::ResourceLibrary::acquire(module::thisModule(), path);
  platform::Error why;
  if (library) {
    auto bundle = platform::res::Bundle::of((*library)->library());
    if (bundle) {
      // library_ and resources_ are set together and only when both the module and its bundle
      // load, so one never exists without the other.
      library_ = std::move(*library);
      resources_.emplace(std::move(*bundle));
      return S_OK;
    }
    why = bundle.error();
  } else {
    why = library.error();
  }
  const std::string inserts[] = {path, why.text()};
  // Reports "<path>: <reason>" once and answers E_FAIL.
  return fail(__LINE__, platform::res::formatMessage("%1: %2", inserts));
}

Answer HandLinkOptions::doCleanup() {
  // The reporter is detached first and the resources are released before the library they were
  // read from.
  report_.detach();
  storage_.reset();
  optionsInfo_.reset();
  services_.reset();
  resources_.reset();
  library_.reset();  // the module is its own resource module again once no other holder is left
  return S_OK;
}

Answer HandLinkOptions::doDoOptions() {
  // Cleared on every call, so userChosen_ only holds a value between an apply and the next
  // DoOptions.
  userChosen_ = false;
  // HandUi.dll is looked for in the folder of this connector's registered in-process server.
  auto key = reg::Key::open(reg::Root::ClassesRoot, "CLSID\\" + com::toString(kHandLinkClsid) + "\\InprocServer32",
                            reg::Access::Read);
  // A missing class key or empty server path ends quietly with S_OK and no warning; only load and
  // symbol failures are warned about.
  if (!key) return S_OK;
  auto server = key->getString("");
  if (!server || server->empty()) return S_OK;
  const std::string path = platform::path::folderOf(*server) + kUserDialogModule;
  auto dialogs = module::load(path);
  if (!dialogs) {
    report_.warning(kOptionsSource, __LINE__, "the HotSync user cannot be chosen: " + dialogs.error().text());
    return S_OK;
  }
  // The dialog is shown only when at least one HotSync user exists.
  if (UserCount() > 0) {
    auto entry = module::symbol(*dialogs, "UserDlg");
    if (entry) {
      // The dialog stores the choice itself; its answer tells nothing the apply needs.
      (void)reinterpret_cast<int32_t (*)(IEngineStorage*)>(*entry)(storage_.get());
    } else {
      report_.warning(kOptionsSource, __LINE__, "the HotSync user cannot be chosen: " + entry.error().text());
    }
  } else {
    // No HotSync user: there is none to choose, and the name stays empty.
    chosenUserName_.clear();
    chosenUserId_ = 0;
  }
  // The module is freed whether or not UserDlg was found, and the answer is always S_OK.
  module::free(*dialogs);
  return S_OK;
}

std::string HandLinkOptions::storedUserName() const {
  // Without engine storage no name can be read, and the apply then treats every user as chosen.
  if (!storage_) return {};
  std::vector<char> buffer(kStoredUserNameMax + 1, '\0');
  int32_t length = static_cast<int32_t>(buffer.size());
  HRESULT hr = storage_->GetText(kUserNameKey, buffer.data(), &length);
  // When GetText answers with this particular code and reports a length between 1 and 65536, the
  // buffer is resized to that length and the read is retried once; any other failure gives an
  // empty name.
  if (hr == static_cast<HRESULT>(0x80040FA3) && length > 0 && length <= 0x10000) {
    buffer.assign(static_cast<size_t>(length), '\0');
    hr = storage_->GetText(kUserNameKey, buffer.data(), &length);
  }
  if (FAILED(hr)) return {};
  // The forced terminator keeps a completely filled buffer from running past its end.
  buffer.back() = '\0';
  std::string name(buffer.data());
  // The name is cut to 259 characters, so a stored name of 300 'x' is looked up, and named in the
  // warning, as 259 'x'.
  name.resize(platform::text::cutLength(name, kStoredUserNameMax));
  return name;
}

Answer HandLinkOptions::doApplyHandheldOptions(const void* pChoices, intptr_t, const char* pszUserName,
                                               const GUID* pGuid) {
  // 1. The record, judged whole before anything changes.
  auto choices = connectors::readHandheldChoices(pChoices);
  // A malformed record fails here, before the registry, HotSync Manager or any user setting is
  // touched.
  if (!choices) return fail(__LINE__, "the handheld set-up is not applied: " + choices.error().text());
  if (!pGuid) return fail(__LINE__, "the handheld set-up is not applied: no link server class given");

  // 2. The conduit folder, before HotSync Manager or the registry is touched.
  const std::string settingsKey = string(kStrSettingsKey);
  // An empty settings key only draws a warning; the key open below is then tried with that empty
  // name.
  if (settingsKey.empty()) {
    report_.warning(kOptionsSource, __LINE__, "DEBUG: Failed to load string IDS_REGISTRY_SETTINGS");
  }
  const std::string valueName = string(kStrConduitFolder);
  std::string conduitFolder;
  {
    // The chain keeps the first reason that applies, and conduitFolder is set only when the value
    // reads, is non-empty and is at most 260 characters.
    auto key = reg::Key::open(reg::Root::ClassesRoot, settingsKey, reg::Access::Read);
    std::string why;
    if (!key) {
      why = key.error().text();
    } else if (auto value = key->getString(valueName); !value) {
      why = value.error().text();
    } else if (value->empty()) {
      why = "the value is empty";
    } else if (value->size() > kConduitFolderMax) {
      // For example a value of 261 characters gives "the value holds 261 characters, more than
      // 260".
      why = "the value holds " + std::to_string(value->size()) + " characters, more than 260";
    } else {
      conduitFolder = *value;
    }
    if (conduitFolder.empty()) {
      // An earlier apply ended while HotSync Manager was closed: it runs again all the same.
      (void)cvutil::RestartHotSyncManager(cvutil::PendingHotSyncClosing(settingsKey), string(kStrHotSyncProgram), kHotSyncForcedExitCode, settingsKey);
      return fail(__LINE__, "the handheld set-up is not applied: the conduit folder (HKEY_CLASSES_ROOT\\" +
                                settingsKey + ", value \"" + valueName + "\") cannot be read: " + why);
    }
  }

  // 3. The chosen user.
  Apply apply;
  std::string hotSyncFolder;
  // A zero answer means the path was found; otherwise the folder stays empty, which turns off the
  // mail-system checks below.
  if (cvutil::GetHotSyncPath(hotSyncFolder) == 0) apply.hotSyncFolder = hotSyncFolder;
  const std::string stored = storedUserName();
  // An empty stored name leaves users at kEvery.
  if (!stored.empty()) {
    apply.users = Apply::Users::kNone;
    // The comparison is exact and case-sensitive, so a stored "bob" matches no user named "Bob"; a
    // user whose index or name cannot be read is skipped.
    for (int16_t i = 0; i < UserCount(); ++i) {
      uint32_t id = 0;
      if (UserIdByIndex(i, &id) < 0) continue;
      auto name = userText(&UserNameById, id, kUserNameBuffer, 0);
      if (name && *name == stored) {
        apply.users = Apply::Users::kOne;
        apply.userId = id;
        break;
      }
    }
    if (apply.users == Apply::Users::kNone) {
      report_.warning(kOptionsSource, __LINE__,
                      "the chosen HotSync user \"" + stored +
                          "\" is not one of HotSync Manager's users: no user's database actions are changed");
    }
  }
  // The chosen user is kept on the object after the apply, whatever the later steps answer.
  userChosen_ = apply.users != Apply::Users::kEvery;
  chosenUserName_ = stored;
  chosenUserId_ = apply.userId;

  // 4. HotSync Manager closed (the close noted first), and the DWORD written.
  const cvutil::HotSyncClosing closing = cvutil::CloseHotSyncManager(string(kStrHotSyncTitle), settingsKey);
  HRESULT result = S_OK;
  if (auto key = reg::Key::create(reg::Root::ClassesRoot, settingsKey); key) {
    (void)key->setDword(string(kStrRestartValue), 0);
  }

  // 5. Every HotSync user's conduit actions for the applications the product has no key for yet.
  const std::string classKey = string(kStrClassKey);
  // The preparation runs only when the address book's UseRedirector reads "0" (an unreadable value
  // included); a missing key or any other value skips it.
  if (addressBookRedirector(classKey) == std::optional<std::string>("0")) {
    for (int16_t i = 0; i < UserCount(); ++i) {
      uint32_t id = 0;
      if (UserIdByIndex(i, &id) < 0) continue;
      // Mail counts for a user only when that user's sync.ini has a Mail System value.
      const bool mail = !mailSystem(apply.hotSyncFolder, id).empty();
      for (int32_t code : kPreparationOrder) {
        if (code == cvutil::kAppMail && !mail) continue;
        // Applications that already have a product key are left alone; for a user without mail and
        // an existing memo-pad key, the calls go to address book, date book, to-do list and
        // expense, in that order.
        if (productKeyExists(code)) continue;
        setActions(id, cvutil::CreatorForApplication(code), kActionProduct);
      }
    }
  }

  // 6. Each entry's conduits and database actions.
  std::vector<uint32_t> creators(choices->creatorCount, 0);
  const std::string guid = com::toString(*pGuid);
  // A null user name is passed to the conduit install as an empty string.
  const char* userName = pszUserName ? pszUserName : "";
  bool anyEnabled = false;
  for (size_t i = 0; i < choices->entries.size(); ++i) {
    const connectors::HandheldChoice& e = choices->entries[i];
    const int32_t code = e.code;
    const uint32_t creator = cvutil::CreatorForApplication(code);
    if (e.enabled) {
      creators[i] = creator;
      anyEnabled = true;
    }
    // Mail and expense left disabled get the vendor's entry back; every other entry gets the
    // product conduit, written with its enabled flag, and mail or expense enabled then has its
    // conduit entry disabled with true.
    if ((code == cvutil::kAppMail || code == cvutil::kAppExpense) && !e.enabled) {
      (void)cvutil::DisableConduitEntry(code, false);
      (void)cvutil::RestoreStandardConduit(code);
    } else {
      (void)cvutil::InstallProductConduit(code, conduitFolder.c_str(), guid.c_str(), userName, e.enabled);
      if (code == cvutil::kAppMail || code == cvutil::kAppExpense) (void)cvutil::DisableConduitEntry(code, true);
    }
    // The database actions.
    if (databaseOf(creator) == nullptr || apply.users == Apply::Users::kNone) continue;
    // Non-mail creators get action 0. For mail: with no HotSync folder or no user folder, the
    // chosen user gets 0 and, under kEvery, that user is skipped. Otherwise the action is 3 when
    // the user has no mail system and mail is not enabled, else 0.
    auto actionFor = [&](uint32_t user) -> std::optional<int32_t> {
      if (code != cvutil::kAppMail) return 0;
      if (apply.hotSyncFolder.empty() || !userText(&UserDirectoryById, user, kUserTextBuffer, 1)) {
        return apply.users == Apply::Users::kOne ? std::optional<int32_t>(0) : std::nullopt;
      }
      return mailSystem(apply.hotSyncFolder, user).empty() && !e.enabled ? kActionProduct : 0;
    };
    if (apply.users == Apply::Users::kOne) {
      // The dereference holds because actionFor answers nullopt only under kEvery.
      setActions(apply.userId, creator, *actionFor(apply.userId));
    } else {
      for (int16_t u = 0; u < UserCount(); ++u) {
        uint32_t id = 0;
        // A failed index lookup ends this loop, whereas the earlier user loops skip only that
        // index.
        if (UserIdByIndex(u, &id) < 0) break;
        if (auto action = actionFor(id)) setActions(id, creator, *action);
      }
    }
  }

  // 7. The notify module and the other conduits of the enabled applications.
  if (!anyEnabled) {
    (void)cvutil::UnregisterSyncNotifier();
  } else {
    // A registration failure is recorded in result but does not stop the disabling of other
    // conduits or the restart.
    if (cvutil::RegisterSyncNotifier(conduitFolder.c_str()) != 0) {
      result = fail(__LINE__, "the notify module cannot be registered with HotSync Manager from '" + conduitFolder +
                                  "'");
    }
    (void)cvutil::DisableOtherConduits(creators.data(), static_cast<int32_t>(creators.size()));
  }

  // 8. HotSync Manager reads its new set-up.
  std::string why;
  // The restart always runs, using the closing from step 4; its failure replaces any earlier
  // E_FAIL in result.
  if (cvutil::RestartHotSyncManager(closing, string(kStrHotSyncProgram), kHotSyncForcedExitCode, settingsKey,
                                    &why) != 0) {
    result = fail(__LINE__, "HotSync Manager is not started again: " + why);
  }
  // S_OK, or E_FAIL when step 7 or 8 reported a failure.
  return result;
}

Answer HandLinkOptions::doCheckHotSyncSetup() {
  int32_t major = 0, minor = 0;
  const int32_t read = cvutil::GetHotSyncVersion(major, minor);
  // A HotSync Manager whose program cannot be read is as good as not installed: its version is not "0".
  if (read != 0) return failWithMessage(__LINE__, kHotSyncNotInstalled, {"2"});
  // For example major 1 yields kHotSyncTooOld formatted with {"1", "2"}, kept as the last error
  // for GetErrorText.
  if (major < 2) return failWithMessage(__LINE__, kHotSyncTooOld, {std::to_string(major), "2"});
  return S_OK;
}

Answer HandLinkOptions::doGetErrorText(HRESULT hr, int32_t* pnSize, char* pszText) {
  // A null size, a size below 1 or a null buffer answers kErrorTextTooSmall and leaves *pnSize
  // unchanged.
  if (!pnSize || *pnSize < 1 || !pszText) return kErrorTextTooSmall;
  // The buffer is emptied first, so every later failure leaves it holding "".
  pszText[0] = '\0';
  std::string text;
  // The stored, already formatted text is served only for the code that was last reported; any
  // other code gets the raw table message with its inserts unfilled.
  if (hr == lastError_ && !errorText_.empty()) {
    text = errorText_;
  } else {
    if (!resources_) return E_FAIL;
    auto message = resources_->message(static_cast<uint32_t>(hr));
    if (!message || message->empty()) return E_FAIL;
    text = *message;
  }
  // The size counts the terminator: a 62-character text needs 63, so a size of 62 sets *pnSize to
  // 63 and answers kErrorTextTooSmall with "" in the buffer.
  if (text.size() + 1 > static_cast<size_t>(*pnSize)) {
    *pnSize = static_cast<int32_t>(text.size() + 1);
    return kErrorTextTooSmall;
  }
  std::memcpy(pszText, text.c_str(), text.size() + 1);
  return S_OK;
}

}  // namespace handheld
