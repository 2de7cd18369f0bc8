// File: desktop/account_dialog.cpp
#include "desktop/account_dialog.h"

#include "account/account_settings.h"
#include "desktop/sync_driver.h"
#include "platform/ui/box.h"
#include "platform/ui/window.h"

namespace nimbodesk {

namespace ui = platform::ui;

AccountDialog::AccountDialog(platform::res::Bundle resources, ui::HWND owner, account::CSettingsApp& app,
                             std::string programFolder, std::function<void()> settings)
    : ui::Dialog(std::move(resources), kAccountTemplate, owner, "NimboUtil1.dll"),
      app_(app),
      programFolder_(std::move(programFolder)),
      settings_(std::move(settings)) {}

bool AccountDialog::onInitDialog() {
  account::AccountSettings account(true, nullptr, app_);
  // The user name shown is kept so onOk can tell whether the user changed it.
  shownUser_ = account.GetUserName();
  setItemText(1012, shownUser_);
  setItemText(1013, account.GetPassword());
  // Control 1006 is centred across the client area: left = (client width - item width) / 2, so a
  // width of 300 with a 100-wide item gives 100.
  if (ui::HWND item = this->item(1006)) {
    ui::Rect r = ui::getWindowRect(item);
    const int32_t left = (ui::getClientRect(hwnd()).width() - r.width()) / 2;
    ui::moveWindow(item, ui::Rect{left, r.top, left + r.width(), r.bottom});
  }
  // Focus goes to the user name when it is empty, and to the password otherwise.
  setFocusTo(shownUser_.empty() ? 1012 : 1013);
  return false;  // the focus is set
}

void AccountDialog::onOk() {
  const std::string user = itemText(1012);
  const std::string password = itemText(1013);
  {
    account::AccountSettings account(true, nullptr, app_);
    if (user != shownUser_) {
      // A changed user name marks sections 0, 3, 4 and 6 for a full resynchronisation with flag 1.
      for (int32_t section : {0, 3, 4, 6}) account.SetForceResync(1, section);
    }
    account.SetUserName(user);
    account.SetPassword(password);
  }  // saved here
  endDialog(ui::IDOK);
}

bool AccountDialog::onCommand(int32_t id, uint32_t code) {
  switch (id) {
    case 1010: {
      auto account = xlatorAccountServices();
      // If the account services cannot be obtained, the error is shown with the dialog's title,
      // and the dialog stays open.
      if (!account) {
        ui::messageBox(hwnd(), account.error().text(), ui::getWindowText(hwnd()), ui::MB_OK | ui::MB_ICONEXCLAMATION);
        return true;
      }
      account->setInvokedBy(1);
      account->displayDialog(1, nullptr);
      return true;
    }
    case 1011:
      if (settings_) settings_();
      return true;
    case 1021:
      ui::winHelp(hwnd(), programFolder_ + "cvengine.hlp", ui::HELP_CONTEXT, kAccountHelpContext);
      return true;
    default:
      // All other ids go to the base dialog's handling.
      return Dialog::onCommand(id, code);
  }
}

}  // namespace nimbodesk
