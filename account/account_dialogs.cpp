// File: account/account_dialogs.cpp
#include "account/account_dialogs.h"

#include "account/account_settings.h"
#include "account/proxy_discovery.h"
#include "platform/base/path.h"
#include "platform/ui/box.h"
#include "platform/ui/types.h"
#include "platform/ui/window.h"

namespace account {

namespace ui = platform::ui;

namespace {

// Centres control id of dialog horizontally within its client area.
void centreHorizontally(const ui::Dialog& dialog, int32_t id) {
  // item returns a null handle when the template has no such control; the function then leaves the
  // dialog untouched.
  ui::HWND control = dialog.item(id);
  if (!control) return;
  ui::Rect r = ui::getWindowRect(control);
  const int32_t width = r.width();
  // Only the left and right edges change. Example: a client area 300 wide and a control 100 wide
  // give left 100 and right 200; an odd difference rounds down.
  r.left = (ui::getClientRect(dialog.hwnd()).width() - width) / 2;
  r.right = r.left + width;
  ui::moveWindow(control, r);
}

// Help of a dialog: the engine's help file when the desktop program or the link server is the caller, the
// connector's otherwise; both in the module's folder.
void showHelp(const CXlatorUtilApp& app, ui::HWND owner, uint64_t contextWhenInvoked, uint64_t contextOtherwise) {
  // A nonzero invokedBy picks both the engine's help file and the first context; zero picks the
  // connector's file and the second context.
  const bool invoked = app.invokedBy != 0;
  const std::string file = platform::path::join(app.ModuleFolder(), invoked ? "cvengine.hlp" : "NimboConnector_gen.hlp");
  ui::winHelp(owner, file, ui::HELP_CONTEXT, invoked ? contextWhenInvoked : contextOtherwise);
}

}  // namespace

// ---- User information -----------------------------------------------------------------------------------------

CUserInfoDlg::CUserInfoDlg(CXlatorUtilApp& app, IEngineStorage* storage, ui::HWND parent)
    : Dialog(app.Resources(), kUserInfoTemplate, parent, CXlatorUtilApp::kResourceLibrary),
      app_(app),
      storage_(storage) {}

void CUserInfoDlg::doDataExchange(bool saveAndValidate) {
  // With saveAndValidate true the edits are read into the members; with false the members are
  // written to the edits.
  exchangeText(saveAndValidate, kIdcFirstEdit, userName_);
  exchangeText(saveAndValidate, kIdcSecondEdit, password_);
}

bool CUserInfoDlg::onInitDialog() {
  {
    // The settings object lives only in this block. Its destructor saves only when a value
    // changed, and here values are only read, so nothing is written.
    AccountSettings account(app_.invokedBy != 0, storage_, app_);
    userName_ = account.GetUserName();
    password_ = account.GetPassword();
  }
  shownUserName_ = userName_;
  updateData(false);
  showItem(kIdcHidden, false);
  centreHorizontally(*this, kIdcConnection);
  centreHorizontally(*this, kIdcCentred);
  setFocusTo(userName_.empty() ? kIdcFirstEdit : kIdcSecondEdit);
  return false;
}

void CUserInfoDlg::onOk() {
  if (!updateData(true)) return;
  {
    AccountSettings account(app_.invokedBy != 0, storage_, app_);
    // Another user's data must not be merged with this one's: every section starts over.
    if (userName_ != shownUserName_) {
      // The comparison is exact, so a change of case alone also forces every section: its force
      // flag is set on the registry source, or its sync-complete becomes 0 on the storage source.
      for (int32_t type : kAccountSections) account.SetForceResync(1, type);
    }
    account.SetUserName(userName_);
    account.SetPassword(password_);
  }
  endDialog(ui::IDOK);
}

bool CUserInfoDlg::onCommand(int32_t id, uint32_t code) {
  if (code != ui::BN_CLICKED) return false;
  if (id == kIdcConnection) {
    // The connection dialog saves through its own settings object. onOk later builds a fresh one
    // that loads after that save, so its own save carries those proxy values.
    CConnectionDlg connection(app_, storage_, hwnd());
    connection.doModal();
    return true;
  }
  if (id == kIdcHelp) {
    showHelp(app_, hwnd(), 520, 510);
    return true;
  }
  return false;
}

// ---- Connection -----------------------------------------------------------------------------------------------

CConnectionDlg::CConnectionDlg(CXlatorUtilApp& app, IEngineStorage* storage, ui::HWND parent)
    : Dialog(app.Resources(), kConnectionTemplate, parent, CXlatorUtilApp::kResourceLibrary),
      app_(app),
      storage_(storage) {}

void CConnectionDlg::doDataExchange(bool saveAndValidate) {
  exchangeCheck(saveAndValidate, kIdcUseProxy, useProxy_);
  exchangeText(saveAndValidate, kIdcFirstEdit, host_);
  // The port is exchanged as text and checked only in onOk, where a bad value shows a message.
  exchangeText(saveAndValidate, kIdcSecondEdit, portText_);
}

void CConnectionDlg::enableProxyControls(bool enable) {
  for (int32_t id : {kIdcProxyLabel, kIdcFirstEdit, kIdcPortLabel, kIdcSecondEdit}) enableItem(id, enable);
}

bool CConnectionDlg::onInitDialog() {
  uint16_t port = 0;
  {
    AccountSettings account(app_.invokedBy != 0, storage_, app_);
    useProxy_ = account.GetUseProxy();
    host_ = account.GetProxyServer();
    port = account.GetProxyPort();
  }
  if (host_.empty()) {
    std::string host;
    uint16_t found = 0;
    // The browser is asked only when the system lookup returns false. Host and port are taken only
    // from a lookup that succeeds, and useProxy_ stays as stored.
    if (GetSystemProxy(host, found) || GetBrowserProxy(host, kProxyHostSize, found)) {
      host_ = host;
      port = found;
    }
  }
  portText_ = port != 0 ? std::to_string(port) : std::string();
  updateData(false);
  centreHorizontally(*this, kIdcCentred);
  // The host, the port and their labels are usable only when the use-proxy flag was stored on.
  enableProxyControls(useProxy_);
  // The host edit takes the focus when it is empty and usable; a disabled edit cannot hold it.
  setFocusTo(host_.empty() && useProxy_ ? kIdcFirstEdit : kIdcUseProxy);
  return false;
}

void CConnectionDlg::onOk() {
  if (!updateData(true)) return;
  // Empty text parses as 0; text such as "70000" or "80a" gives nullopt.
  std::optional<uint16_t> port = parsePort(portText_);
  if (!port) {
    std::string text = app_.LoadText(kIdsBadProxyPort);
    if (text.empty()) text = "The proxy port must be a whole number from 0 to 65535.";
    ui::messageBox(hwnd(), text, ui::getWindowText(hwnd()), ui::MB_OK | ui::MB_ICONEXCLAMATION);
    setFocusTo(kIdcSecondEdit);
    // Returning without endDialog keeps the dialog open, with the focus on the port edit.
    return;
  }
  {
    AccountSettings account(app_.invokedBy != 0, storage_, app_);
    // Each setter marks a change only for a differing value. The block's end saves them together,
    // so their order does not matter.
    account.SetProxyPort(*port);
    account.SetUseProxy(useProxy_);
    account.SetProxyServer(host_);
  }
  endDialog(ui::IDOK);
}

bool CConnectionDlg::onCommand(int32_t id, uint32_t code) {
  if (code != ui::BN_CLICKED) return false;
  if (id == kIdcUseProxy) {
    // isChecked reads the box as it is now; useProxy_ follows it only at the next exchange.
    enableProxyControls(isChecked(kIdcUseProxy));
    return true;
  }
  if (id == kIdcHelp) {
    showHelp(app_, hwnd(), 515, 515);
    return true;
  }
  return false;
}

}  // namespace account
