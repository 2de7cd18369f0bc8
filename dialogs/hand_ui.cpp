// File: dialogs/hand_ui.cpp
// HandUi.dll: UserDlg and LoginWnd (see hand_ui.h).
#include "dialogs/hand_ui.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "connectors/common/interfaces.h"
#include "cvutil/hotsync_registry.h"
#include "cvutil/hotsync_restart.h"
#include "outside/userdata/api.h"
#include "platform/base/path.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/module/resource_library.h"
#include "platform/module/resources.h"
#include "platform/registry/profile.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"

namespace handui {
namespace {

namespace ui = platform::ui;
namespace reg = platform::reg;
namespace res = platform::res;
namespace module = platform::module;

// The six handheld applications: creator and the product's conduit key under "Pilot Desktop". Index 5 is mail.
struct Application {
  uint32_t creator;
  const char* productKey;
};
constexpr std::array<Application, 6> kApplications{{
    {0x61646472, "ApplicationCorvaneAddressBook"},  // 'addr'
    {0x64617465, "ApplicationCorvaneDateBook"},     // 'date'
    {0x6D656D6F, "ApplicationCorvaneMemoPad"},      // 'memo'
    {0x746F646F, "ApplicationCorvaneTodoList"},     // 'todo'
    {0x65787073, "ApplicationCorvaneExpense"},      // 'exps'
    {0x6D61696C, "ApplicationCorvaneEmail"},        // 'mail'
}};
constexpr size_t kMail = 5;

// The databases whose UseRedirector the dialog writes; the first one decides the radio shown.
constexpr std::array<const char*, 6> kRedirectorNames{"AddressBook", "DateBook", "Expense", "Mail", "MemoPad",
                                                      "TodoList"};

constexpr int16_t kNameBuffer = 260;      // a HotSync user's name or folder
constexpr size_t kChosenNameMax = 99;     // the chosen name stored
constexpr size_t kSyncIniValueBuffer = 260;

// HandLinkres.dll, held as this module's resource module for the length of one call.
struct Resources {
  std::shared_ptr<module::ResourceLibrary> library;
  res::Bundle bundle;

  std::string string(uint32_t id) const { return bundle.string(id).valueOr(std::string()); }
};

// Loads HandLinkres.dll from this module's folder. On failure shows "<path>: <reason>" (the fixed format, so
// a '%' in the path or the reason is shown as it is), cut to 510 bytes, and returns nullopt.
std::optional<Resources> loadResources() {
  const std::string path = module::folder(module::thisModule()) + kResourceLibrary;
  platform::Error failure;
  auto library = module::ResourceLibrary::acquire(module::thisModule(), path);
  if (library) {
    auto bundle = res::Bundle::of((*library)->library());
    if (bundle) return Resources{std::move(*library), std::move(*bundle)};
    failure = bundle.error();
  } else {
    failure = library.error();
  }
  const std::string inserts[] = {path, failure.text()};
  std::string text = res::formatMessage("%1: %2", inserts);
  text.resize(platform::text::cutLength(text, kLoadFailureTextMax));
  ui::messageBox(0, text, "HandUi", ui::MB_OK | ui::MB_ICONERROR);
  return std::nullopt;
}

// Stores value under key, then reads it back the way the dialogs always have. The read goes into a buffer of
// exactly the size it declares (the value and its NUL); its outcome is not used.
void storeText(IEngineStorage* storage, const std::string& key, const std::string& value, bool readBack = true) {
  if (storage == nullptr || key.empty()) return;
  const HRESULT hr = storage->SetText(key.c_str(), value.c_str(), static_cast<int32_t>(value.size()));
  if (FAILED(hr)) ui::debugOutput("HandUi: cannot store '" + key + "': " + platform::com::hresultText(hr));
  if (!readBack) return;
  std::vector<char> buffer(value.size() + 1);
  int32_t size = static_cast<int32_t>(buffer.size());
  (void)storage->GetText(key.c_str(), buffer.data(), &size);
}

// Holds one reference on the storage while a dialog runs.
class StorageReference {
 public:
  explicit StorageReference(IEngineStorage* storage) : storage_(storage) {
    if (storage_) storage_->AddRef();
  }
  ~StorageReference() {
    if (storage_) storage_->Release();
  }
  StorageReference(const StorageReference&) = delete;
  StorageReference& operator=(const StorageReference&) = delete;

 private:
  IEngineStorage* storage_;
};

// ---- Login ----------------------------------------------------------------------------------------------------

class LoginDialog final : public ui::Dialog {
 public:
  LoginDialog(const Resources& resources, IEngineStorage* storage)
      : Dialog(resources.bundle, kLoginDialog, 0, kResourceLibrary), resources_(resources), storage_(storage) {}

 protected:
  void onOk() override {
    const std::string first = itemText(kIdcLoginFirst);
    const std::string second = itemText(kIdcLoginSecond);
    storeText(storage_, resources_.string(kStrUserNameKey), first);
    storeText(storage_, resources_.string(kStrSecondLoginKey), second, false);
    endDialog(ui::IDOK);
  }

 private:
  const Resources& resources_;
  IEngineStorage* storage_;
};

// ---- HotSync user ------------------------------------------------------------------------------------------------

// The full path of a UseRedirector key below HKEY_CLASSES_ROOT.
std::string redirectorKey(const std::string& root, const char* name) {
  return root + "\\Enable PalmDesktop\\" + name + "\\UseRedirector";
}

// The name or folder of a HotSync user; nullopt when the call fails (name: a negative result; folder: a result
// below 1).
std::optional<std::string> userText(int32_t (*call)(uint32_t, char*, int16_t*), uint32_t id, int32_t success) {
  char buffer[kNameBuffer] = {};
  int16_t length = kNameBuffer;
  if (call(id, buffer, &length) < success) return std::nullopt;
  buffer[kNameBuffer - 1] = '\0';
  return std::string(buffer);
}

class UserDialog final : public ui::Dialog {
 public:
  UserDialog(const Resources& resources, IEngineStorage* storage)
      : Dialog(resources.bundle, kUserDialog, 0, kResourceLibrary), resources_(resources), storage_(storage) {}

 protected:
  bool onInitDialog() override {
    // The user count is asked again each round: the list follows the users as they are.
    if (UserCount() > 0) {
      for (int16_t i = 0; i < UserCount(); ++i) {
        uint32_t id = 0;
        if (UserIdByIndex(i, &id) < 0) break;
        auto name = userText(&UserNameById, id, 0);
        if (!name) break;
        names_.push_back(*name);
        addListItem(kIdcUserList, *name);
      }
    }
    // Only the address book's value decides which radio is shown, though all six are written.
    const std::string root = resources_.string(kStrRedirectorRoot);
    char value[2] = {'0', '\0'};
    auto key = reg::Key::open(reg::Root::ClassesRoot, redirectorKey(root, kRedirectorNames[0]), reg::Access::Read);
    if (key) {
      std::array<uint8_t, 2> buffer{'0', 0};
      if (key->queryValue("", buffer).status == 0) {
        value[0] = static_cast<char>(buffer[0]);
        value[1] = static_cast<char>(buffer[1]);
      }
    }
    const bool vendor = value[0] == '1' && value[1] == '\0';
    checkRadioButton(kIdcVendorConduits, kIdcProductConduits, vendor ? kIdcVendorConduits : kIdcProductConduits);
    return true;
  }

  void onOk() override {
    applyUserChoice();
    endDialog(ui::IDOK);
  }

  bool onCommand(int32_t id, uint32_t code) override {
    if (id == kIdcUserList && code == ui::LBN_DBLCLK) {
      onOk();
      return true;
    }
    return false;
  }

 private:
  void applyUserChoice();
  void setConduitActions(int32_t action);

  const Resources& resources_;
  IEngineStorage* storage_;
  std::vector<std::string> names_;  // the list's entries, in its order
};

void UserDialog::applyUserChoice() {
  // 1. The chosen user.
  std::string chosen;
  const int selected = listSelection(kIdcUserList);
  if (selected >= 0 && static_cast<size_t>(selected) < names_.size()) {
    chosen = names_[static_cast<size_t>(selected)];
    chosen.resize(platform::text::cutLength(chosen, kChosenNameMax));
  }
  storeText(storage_, resources_.string(kStrUserNameKey), chosen);

  // 2-3. The choice, written to every database's UseRedirector that exists (none is created).
  const bool vendor = isChecked(kIdcVendorConduits);
  const char* value = vendor ? "1" : "0";
  const int32_t action = vendor ? 0 : 3;
  const std::string root = resources_.string(kStrRedirectorRoot);
  for (const char* name : kRedirectorNames) {
    auto key = reg::Key::open(reg::Root::ClassesRoot, redirectorKey(root, name), reg::Access::Full);
    if (key) (void)key->setString("", value);
  }

  // 4. HotSync Manager is asked to close while the settings are written (the request is posted, so a HotSync
  // Manager that does not answer cannot hold the dialog).
  const cvutil::HotSyncClosing closing = cvutil::CloseHotSyncManager(resources_.string(kStrHotSyncTitle));

  // 5. Every HotSync user's conduit settings.
  setConduitActions(action);

  // 6. HotSync Manager ends (or is ended after 5 s on the platform clock) and starts again, minimised.
  std::string why;
  if (cvutil::RestartHotSyncManager(closing, resources_.string(kStrHotSyncProgram), 1, "", &why) != 0 &&
      !why.empty()) {
    ui::debugOutput("HandUi: " + why);
  }
}

void UserDialog::setConduitActions(int32_t action) {
  for (int16_t i = 0; i < UserCount(); ++i) {
    uint32_t id = 0;
    if (UserIdByIndex(i, &id) < 0) continue;
    auto userFolder = userText(&UserDirectoryById, id, 1);
    if (!userFolder) continue;
    std::string hotSyncFolder;
    if (cvutil::GetHotSyncPath(hotSyncFolder) != 0) continue;
    char mailSystem[kSyncIniValueBuffer] = {};
    platform::profile::getString(platform::path::join(hotSyncFolder + *userFolder, "sync.ini"), "Mail", "System", "",
                                 std::span<char>(mailSystem));
    for (size_t j = 0; j < kApplications.size(); ++j) {
      if (j == kMail && action == 0 && mailSystem[0] == '\0') continue;
      if (action == 3 && reg::Key::open(reg::Root::CurrentUser,
                                        std::string(cvutil::kPilotDesktopKey) + "\\" + kApplications[j].productKey,
                                        reg::Access::Read)) {
        continue;
      }
      (void)UserSetConduitSetting(id, kApplications[j].creator, action);
      (void)UserSetConduitSettingB(id, kApplications[j].creator, action);
    }
  }
}

// Runs one dialog with the storage referenced for its length.
template <typename D>
int32_t runDialog(IEngineStorage* settings) {
  auto resources = loadResources();
  if (!resources) return 0;
  {
    StorageReference hold(settings);
    D dialog(*resources, settings);
    (void)dialog.doModal();
  }
  return 1;
}

}  // namespace
}  // namespace handui

NIMBO_MODULE_INFO("HandUi.dll")

extern "C" int32_t UserDlg(IEngineStorage* settings) { return handui::runDialog<handui::UserDialog>(settings); }

extern "C" int32_t LoginWnd(IEngineStorage* settings) { return handui::runDialog<handui::LoginDialog>(settings); }
