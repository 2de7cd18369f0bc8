// File: account/account_dialogs.h
// The account dialogs of NimboXlatorUtil, from the templates of NimboUtil1: the user-information dialog (203:
// user name and password) and the connection dialog (204: proxy). Both read and write the account through an
// AccountSettings of the application's invoked-by flag and the storage they were given.
#pragma once

#include <string>

#include "account/xlator_util_app.h"
#include "platform/ui/dialog.h"

struct IEngineStorage;

namespace account {

// Control ids shared by the two templates.
inline constexpr int32_t kIdcCentred = 1006;
inline constexpr int32_t kIdcConnection = 1010;
inline constexpr int32_t kIdcHidden = 1011;
inline constexpr int32_t kIdcFirstEdit = 1012;   // user name / proxy host
inline constexpr int32_t kIdcSecondEdit = 1013;  // password / proxy port
inline constexpr int32_t kIdcUseProxy = 1014;
inline constexpr int32_t kIdcProxyLabel = 1015;
inline constexpr int32_t kIdcPortLabel = 1016;
inline constexpr int32_t kIdcHelp = 1021;
inline constexpr int32_t kUserInfoTemplate = 203;
inline constexpr int32_t kConnectionTemplate = 204;
// Strings of NimboUtil1.
inline constexpr uint32_t kIdsAuthenticationFailed = 61004;
// The service gave no answer to the sign-in (not a refusal of the account).
inline constexpr uint32_t kIdsNoAnswer = 61026;
inline constexpr uint32_t kIdsBadProxyPort = 61030;

// The user-information dialog. Opening shows the account's user name and password, hides 1011, centres 1010
// and 1006 and focuses the user name when it is empty, else the password. OK: a user name other than the one
// shown forces a full resynchronisation of the four sections; the user name and password are then saved.
// 1010 opens the connection dialog; 1021 opens help.
class CUserInfoDlg : public platform::ui::Dialog {
 public:
  // storage may be null; not owned.
  CUserInfoDlg(CXlatorUtilApp& app, IEngineStorage* storage, platform::ui::HWND parent = 0);

 protected:
  bool onInitDialog() override;
  void onOk() override;
  bool onCommand(int32_t id, uint32_t code) override;
  void doDataExchange(bool saveAndValidate) override;

 private:
  CXlatorUtilApp& app_;
  IEngineStorage* storage_;
  std::string userName_;
  std::string password_;
  std::string shownUserName_;
};

// The connection dialog. Opening shows the use-proxy flag, host and port (a port of 0 as an empty field); with
// no stored host it proposes the system's proxy, else the browser's. The focus goes to the host when it is
// empty and the proxy is on, else to 1014. 1014 enables or disables 1012, 1013, 1015
// and 1016 together. OK accepts a port of 0-65535 only (empty is 0) and saves flag, host and port; another
// port shows message 61030 and keeps the dialog open.
class CConnectionDlg : public platform::ui::Dialog {
 public:
  CConnectionDlg(CXlatorUtilApp& app, IEngineStorage* storage, platform::ui::HWND parent = 0);

 protected:
  bool onInitDialog() override;
  void onOk() override;
  bool onCommand(int32_t id, uint32_t code) override;
  void doDataExchange(bool saveAndValidate) override;

 private:
  void enableProxyControls(bool enable);

  CXlatorUtilApp& app_;
  IEngineStorage* storage_;
  bool useProxy_ = false;
  std::string host_;
  std::string portText_;
};

}  // namespace account
