// File: organizer/api/verdel_data_file.cpp
// VerdelApi's data file: a missing, read-only or directory path replaced by a copy of the blank template
// beside the module, the import backup (once per API session, before the first write), the opening with the
// stored password and up to three rounds of the login dialog (each confirmed password stored before it is
// tried; a file in use is tried once more in mode 3 for an import, 2 otherwise), and the conversion of a file
// the library reports in state 5, opened again afterwards. The stored passwords live scrambled below the
// class's registry key, one sub-key per data file name; the backup path, the scrambling and the message of a
// failed opening are the helpers of data_file.cpp.
#include <algorithm>
#include <string>
#include <vector>

#include "organizer/api/internal/field_bytes.h"
#include "organizer/api/internal/verdel_api_object.h"
#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/module/module.h"
#include "platform/ui/dialog.h"

namespace organizer::internal {

namespace reg = platform::reg;

namespace {

// The login dialog (201): the current password in, the entered one out.
class PasswordDialog final : public platform::ui::Dialog {
 public:
  // The active window is disabled while the prompt runs and enabled again after.
  PasswordDialog(platform::res::Bundle resources, std::string password)
      : Dialog(std::move(resources), 201, platform::ui::getForegroundWindow(), kVerdelApiFile),
        password_(std::move(password)) {}
  const std::string& password() const { return password_; }

 protected:
  bool onInitDialog() override {
    platform::ui::sendMessage(item(202), platform::ui::EM_LIMITTEXT, 80, 0);
    setItemText(202, password_.substr(0, 80));
    setFocusTo(202);
    return false;
  }
  void onOk() override {
    password_ = itemText(202).substr(0, 80);
    endDialog(platform::ui::IDOK);
  }

 private:
  std::string password_;
};

}  // namespace

platform::Result<reg::Key> VerdelApi::passwordKey() {
  const std::string file = platform::path::nameOf(fieldText(session_->szDataFile, 260));
  return reg::Key::create(reg::Root::ClassesRoot, std::string(kPasswordKey) + "\\" + file);
}

void VerdelApi::readStoredPassword() {
  userName_.clear();
  password_.clear();
  pathCopy_ = fieldText(session_->szDataFile, 256);
  auto key = passwordKey();
  if (!key) return;
  // Read by byte length: a stored byte may be NUL (a 0xCF in the password).
  std::vector<uint8_t> bytes(kPasswordMax);
  const reg::QueryResult q = key->queryValue("", bytes);
  if (q.status != 0) return;
  password_ = scramble(std::string_view(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(q.size, kPasswordMax)));
}

HRESULT VerdelApi::storePassword(const std::string& password) {
  auto key = passwordKey();
  if (!key) return E_FAIL;
  const std::string stored = scramble(password);
  auto set = key->setValue("", reg::Type::String,
                           {reinterpret_cast<const uint8_t*>(stored.data()), stored.size()});
  return set ? S_OK : E_FAIL;
}

int32_t VerdelApi::askPassword() {
  PasswordDialog dialog(ownResources(), password_);
  const int result = dialog.doModal();
  if (result == platform::ui::IDOK) {
    password_ = dialog.password();
    return 0;
  }
  return result == -1 ? kMsgCannotShow : kMsgCancelled;
}

void VerdelApi::backUp() {
  const std::string path = fieldText(session_->szDataFile, 260);
  backedUpSessions().insert(session_->hApiSession);
  if (notesInstall()) return;
  auto copied = platform::fs::copyFile(path, backupPath(path), false);
  if (!copied) reportText(__LINE__, "backup of '" + path + "': " + copied.error().text(), kMsgBackup,
                          static_cast<HRESULT>(copied.error().code));
}

int32_t VerdelApi::tryOpen(int32_t mode) {
  const std::string path = fieldText(session_->szDataFile, 260);
  session_->hDataFile = api_->fileOpen(session_->hApiSession, 0, path.c_str(), password_.c_str(), mode, 3);
  return session_->hDataFile != 0 ? 0 : openErrorMessage(api_->lastError(), notesInstall());
}

HRESULT VerdelApi::openDataFile(bool backupFlag) {
  resetRecordValues();
  fields_.clear();
  const std::string path = fieldText(session_->szDataFile, 260);
  const std::string kind = fieldText(session_->szInstallType, 20);
  if (!notesInstall()) {
    const platform::fs::Attributes a = platform::fs::attributes(path);
    if (!a.exists || a.readOnly || a.directory) {
      const std::string templ =
          platform::path::join(platform::module::folder(platform::module::thisModule()),
                               kind == "97GS" ? kTemplate97GS : kTemplatePlain);
      auto copied = platform::fs::copyFile(templ, path, true);  // never over an existing file
      if (!copied)
        return reportText(__LINE__, "CopyFile failed", kMsgTemplateCopy,
                          static_cast<HRESULT>(copied.error().code));
    }
  }
  if (backupFlag) backUp();
  if (sectionCode_ == kPlanner) fillPlanner();

  int32_t id = tryOpen(5);
  for (int round = 0; id == kMsgOpenFailed && round < 3; ++round) {
    const int32_t asked = askPassword();
    if (asked != 0) {
      id = asked;
      break;
    }
    storePassword(password_);  // every confirmed password is kept, before it is tried
    id = tryOpen(5);
  }
  if (id == kMsgFileInUse) id = tryOpen(backupFlag ? 3 : 2);
  if (id != 0) return report(__LINE__, id, static_cast<HRESULT>(id));

  if (api_->fileState(session_->hDataFile) == 5) {
    int32_t value = 0;
    const int32_t given = api_->fileValue(session_->hDataFile, &value);
    session_->nFileState = value;
    if (given == 1 && value != 0 && api_->fileConvert(session_->hDataFile, 0) == 1) {
      api_->fileClose(session_->hDataFile);
      const int32_t again = tryOpen(5);
      if (again != 0) return report(__LINE__, again, static_cast<HRESULT>(again));
    }
  }
  return S_OK;
}

}  // namespace organizer::internal
