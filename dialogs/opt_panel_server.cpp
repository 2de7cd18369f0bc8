// File: dialogs/opt_panel_server.cpp
// OptPanelServer.dll: class DoOptionsDlg and its dialog 102 (see opt_panel_server.h), and the server's exports
// through the one registration component.
#include "dialogs/opt_panel_server.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "connectors/common/registration.h"
#include "connectors/common/shim.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/module/resources.h"
#include "platform/registry/profile.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"

namespace optpanel {
namespace {

namespace ui = platform::ui;
namespace reg = platform::reg;

constexpr size_t kHelpFileBuffer = 260;

// One value of the dialog: its edit, its win.ini key, its length and the box shown when its write fails.
struct Field {
  int32_t id;
  const char* key;
  size_t max;
  const char* writeFailure;
};
constexpr std::array<Field, 3> kFields{{
    {kIdcDatabaseName, kDatabaseNameKey, kNameMax, "The Lotus Notes Database Name wasn't written to win.ini."},
    {kIdcUserAccount, kUserAccountKey, kNameMax, "The Lotus Notes User Account wasn't written to win.ini."},
    {kIdcPassword, kPasswordKey, kPasswordMax, "The Lotus Notes Password wasn't written to win.ini."},
}};

class OptionsDialog final : public ui::Dialog {
 public:
  OptionsDialog(platform::res::Bundle resources, ui::HWND owner)
      : Dialog(std::move(resources), kOptionsDialog, owner, "OptPanelServer.dll") {}

 protected:
  bool onInitDialog() override {
    // The edits start from what is stored, so writing all three after one is edited keeps the others. Filling
    // them notifies changes; only the user's count.
    for (size_t i = 0; i < kFields.size(); ++i) {
      std::string buffer(kFields[i].max + 1, '\0');
      const size_t n = platform::profile::getString(platform::profile::winIni(), kSection, kFields[i].key, "",
                                                    std::span<char>(buffer));
      texts_[i] = buffer.substr(0, n);
      setItemText(kFields[i].id, texts_[i]);
    }
    changed_ = false;
    filled_ = true;
    return true;
  }

  bool onCommand(int32_t id, uint32_t code) override {
    if (code == ui::EN_CHANGE) {
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i].id != id) continue;
        std::string text = itemText(id);
        if (text.size() > kFields[i].max) text.resize(kFields[i].max);
        texts_[i] = std::move(text);
        // Any change counts, a cleared field too, so the user's clearing is written.
        if (filled_) changed_ = true;
        return true;
      }
      return false;
    }
    if (id == kIdcHelp && code == ui::BN_CLICKED) {
      showHelp();
      return true;
    }
    return false;
  }

  void onOk() override {
    if (changed_) {
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (!platform::profile::writeString(platform::profile::winIni(), kSection, kFields[i].key, texts_[i]))
          ui::messageBox(hwnd(), kFields[i].writeFailure, "Status", ui::MB_OK);
      }
    }
    endDialog(ui::IDOK);
  }

 private:
  void showHelp() {
    std::string file;
    if (auto key = reg::Key::open(reg::Root::ClassesRoot, kHelpFileKey, reg::Access::Read)) {
      std::array<uint8_t, kHelpFileBuffer> buffer{};
      auto read = key->queryValue("", buffer);
      if (read.status == 0) {
        const size_t size = std::min<size_t>(read.size, buffer.size());
        file.assign(reinterpret_cast<const char*>(buffer.data()), size);
        if (auto nul = file.find('\0'); nul != std::string::npos) file.resize(nul);
      }
    }
    if (file.empty())
      ui::messageBox(hwnd(), "Couldn't locate the Connector's Help File address in the Registry.", "", ui::MB_OK);
    // Without a help file there is nothing to open: that is the failure told next.
    if (file.empty() || !ui::winHelp(item(kIdcHelp), file, ui::HELP_CONTEXT, kHelpContext))
      ui::messageBox(hwnd(), "Couldn't display the Options Dialog Context Help.", "", ui::MB_OK);
  }

  std::array<std::string, 3> texts_;
  bool changed_ = false;
  bool filled_ = false;  // the stored values are in the edits
};

// The window the dialog is shown over: the calling thread's foreground window, if it has one.
ui::HWND activeWindow() {
  const ui::HWND foreground = ui::getForegroundWindow();
  return foreground != 0 && ui::windowThreadId(foreground) == ui::currentThreadId() ? foreground : 0;
}

}  // namespace

class DoOptionsDlg final : public platform::com::Object<DoOptionsDlg, connectors::Shim<DoOptionsDlg, IDoOptionsDlg>> {
 public:
  // Runs dialog 102; the result slot is not written. -1 when the dialog cannot be made from the module's
  // resources.
  connectors::Answer doDoOptionsDlg(int32_t* /*pLresult*/) {
    auto resources = platform::res::Bundle::of(platform::module::thisModule());
    if (!resources || !resources->has(platform::res::Kind::kDialog, kOptionsDialog)) return static_cast<HRESULT>(-1);
    OptionsDialog dialog(std::move(*resources), activeWindow());
    (void)dialog.doModal();
    return S_OK;
  }
};

namespace {

const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  static const r::Server s = [] {
    r::Server s;
    s.name = "OptPanelServer";
    s.classes = {r::serverClass<DoOptionsDlg>(kDoOptionsDlgClsid)};
    s.typeLibrary = r::TypeLibrary{kTypeLibraryId, 1, 0, "OptPanelServer 1.0 Type Library"};
    return s;
  }();
  return s;
}

}  // namespace
}  // namespace optpanel

NIMBO_MODULE_INFO("OptPanelServer.dll")
NIMBO_SERVER_EXPORTS(optpanel::server)
