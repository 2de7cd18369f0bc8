// File: desktop/account_dialog.h
// The desktop's account dialog (template 203 of NimboUtil1): the online account's user name (1012) and
// password (1013) from the registry profile; OK saves them and, when the user name changed, marks the four
// sections (calendar, address book, to-do list, notepad) for a full resynchronisation; 1010 opens the
// connection dialog of NimboXlatorUtil; 1011 runs the engine's settings; 1021 opens help "cvengine.hlp", 520.
#pragma once

#include <functional>
#include <string>

#include "account/settings_app.h"
#include "platform/module/resources.h"
#include "platform/ui/dialog.h"

namespace nimbodesk {

inline constexpr int kAccountTemplate = 203;
inline constexpr uint64_t kAccountHelpContext = 520;

class AccountDialog : public platform::ui::Dialog {
 public:
  // app must be started and outlive the dialog; settings runs the settings command (may be empty).
  AccountDialog(platform::res::Bundle resources, platform::ui::HWND owner, account::CSettingsApp& app,
                std::string programFolder, std::function<void()> settings);

 protected:
  bool onInitDialog() override;
  void onOk() override;
  bool onCommand(int32_t id, uint32_t code) override;

 private:
  account::CSettingsApp& app_;
  std::string programFolder_;
  std::function<void()> settings_;
  std::string shownUser_;
};

}  // namespace nimbodesk
