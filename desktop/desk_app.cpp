// File: desktop/desk_app.cpp
#include "desktop/desk_app.h"

#include <time.h>

#include <cstdio>

#include "desktop/account_dialog.h"
#include "desktop/settings_command.h"
#include "desktop/start_line.h"
#include "desktop/takeover.h"
#include "platform/base/fs.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/phases.h"
#include "platform/ui/rtf.h"
#include "platform/ui/window.h"

namespace nimbodesk {

namespace ui = platform::ui;
namespace res = platform::res;
namespace module = platform::module;

namespace {
// Upper bound, in bytes, on how much of NimboAbout.rtf is read.
constexpr size_t kMaxAboutRtf = 1 << 20;

// Each search resumes after the inserted text, so a replacement containing from is never
// rescanned: "," to "." in "1,2,3" gives "1.2.3" in two steps.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Centres the item across the client area and keeps its top and bottom: client width 400 and item
// width 100 give left 150. A missing item leaves the dialog as it is.
void centreHorizontally(ui::Dialog& dialog, int32_t id) {
  ui::HWND item = dialog.item(id);
  if (item == 0) return;
  ui::Rect r = ui::getWindowRect(item);
  ui::Rect client = ui::getClientRect(dialog.hwnd());
  const int32_t left = (client.width() - r.width()) / 2;
  ui::moveWindow(item, ui::Rect{left, r.top, left + r.width(), r.bottom});
}
}  // namespace

std::string onlineConnectorModule() {
  // Reads the default value of the class's InprocServer32 key under HKEY_CLASSES_ROOT; a missing
  // key or value gives "".
  auto key = platform::reg::Key::open(platform::reg::Root::ClassesRoot,
                                      std::string("CLSID\\") + kOnlineConnectorClsid + "\\InprocServer32",
                                      platform::reg::Access::Read);
  if (!key) return {};
  return key->getString("").valueOr("");
}

std::string versionText(std::string_view productVersion) {
  std::string v(productVersion);
  // ", " must go first: replacing "," first would turn "1, 2" into "1. 2".
  replaceAll(v, ", ", ".");
  replaceAll(v, ",", ".");
  return v;
}

// One pass over format: "%%" becomes '%' and each "%s" takes the next text while any remain.
// "Version %s build %s" with {"1.2", "7"} gives "Version 1.2 build 7"; with only {"1.2"} the
// second "%s" stays, and a lone '%' at the end is copied.
std::string formatTexts(std::string_view format, std::initializer_list<std::string_view> texts) {
  std::string out;
  auto next = texts.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && next != texts.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

bool addAboutItem(ui::HWND frame, std::string_view itemText) {
  const ui::HMENU menu = ui::getSystemMenu(frame);
  if (menu == 0) return false;
  // An empty item text succeeds without touching the menu; the separator comes only with the item,
  // and a failing first append skips the second.
  if (itemText.empty()) return true;
  return ui::appendMenu(menu, ui::MF_SEPARATOR, 0, "") &&
         ui::appendMenu(menu, ui::MF_STRING, kSysCommandAbout, itemText);
}

AboutBox::AboutBox(res::Bundle resources, ui::HWND owner, std::string versionFile, std::string folder)
    : ui::Dialog(resources, kAboutTemplate, owner, "NimboUtil1.dll"),
      resources_(std::move(resources)),
      versionFile_(std::move(versionFile)),
      folder_(std::move(folder)) {}

bool AboutBox::onInitDialog() {
  centreHorizontally(*this, 1006);
  std::string version, build;
  // When the version block cannot be read, version and build stay empty and the format string is
  // still filled in.
  if (auto info = res::versionOf(versionFile_)) {
    version = versionText(info->query("\\StringFileInfo\\040904B0\\ProductVersion").value_or(""));
    build = info->query("\\StringFileInfo\\040904B0\\PrivateBuild").value_or("");
  }
  setItemText(1025, formatVersion(resources_.string(kStrVersionFormat).valueOr(""), version, build));
  // A missing or oversized file leaves the control empty.
  auto rtf = platform::fs::readFile(folder_ + "NimboAbout.rtf", kMaxAboutRtf);
  // Streamed in as RTF: the control shows the document's text, not its markup.
  setItemText(1012, rtf ? ui::rtfText(*rtf) : std::string());
  return true;
}

ui::HWND lastActivePopup(ui::HWND window) {
  const uint32_t owner = ui::windowProcessId(window);
  // A window whose process id cannot be read is returned unchanged.
  if (owner == 0) return window;
  // The first match in z-order wins: the topmost visible top-level window of the same process
  // other than window itself.
  for (ui::HWND w : ui::topLevelWindows()) {  // topmost first
    if (w != window && ui::windowProcessId(w) == owner && ui::isWindowVisible(w)) return w;
  }
  return window;
}

SettingsContext desktopSettingsContext(const connectors::EngineApi& engine, ui::HWND window, account::CSettingsApp& app,
                                       std::string productName, std::string programFolder) {
  SettingsContext context;
  context.engine = &engine;
  context.window = window;
  context.instance = module::thisModule();
  context.productName = std::move(productName);
  context.programFolder = std::move(programFolder);
  // The lambda holds app by reference, so the context must not outlive it. An empty value counts
  // as absent, which optionMasks treats as on.
  context.option = [&app](std::string_view key) -> std::optional<std::string> {
    std::string value;
    if (!app.ReadSetting(value, key, "Options") || value.empty()) return std::nullopt;
    return value;
  };
  // The desktop always works with the registry profile's account: the dialog's connection test signs in with
  // it, as a run does.
  context.accountSource = [] {
    // Does nothing when no account services are available.
    if (auto account = xlatorAccountServices()) account->setInvokedBy(1);
  };
  return context;
}

// ---- Main frame and form ------------------------------------------------------------------------------------

bool MainFrame::onCreate() {
  // A missing system menu is only logged; creation goes on.
  if (!addAboutItem(hwnd(), formatTexts(app_.text(kStrAboutItem), {app_.appName()})))
    ui::debugOutput("NimboDesk: the main window has no system menu for the about item\n");
  return true;
}

void MainFrame::openEngine() {
  auto loaded = module::load(connectors::kModuleName);
  ui::phaseMark("engine-load");
  // A load or bind failure keeps its text in engineProblem_ and leaves engine_ empty, so
  // runSettings and sync() see no engine.
  if (!loaded) {
    engineProblem_ = loaded.error().text();
    ui::debugOutput("NimboDesk: " + engineProblem_ + "\n");
    return;
  }
  auto api = connectors::bindEngine(*loaded);
  if (!api) {
    engineProblem_ = api.error().text();
    ui::debugOutput("NimboDesk: " + engineProblem_ + "\n");
    return;
  }
  engine_ = *api;
  ui::phaseMark("engine-bind");
  const std::string& folder = app_.programFolder();
  const std::string tables = folder + "Tables.itb";
  // products is kept in a local so the pointer handed to open stays valid for the call.
  const auto products = connectors::desktopProductSet().words();
  // The results of open and registerConnector are not checked; start-up goes on either way.
  engine_->open(module::thisModule(), tables.c_str(), (folder + "cvengine.cnt").c_str(),
                (folder + "cvengine.bak").c_str(), app_.text(kStrEngineTitle).c_str(), products.data());
  ui::phaseMark("engine-open");
  engine_->registerConnector(kOnlineConnectorClsid, tables.c_str());
  ui::phaseMark("engine-register");
}

void MainFrame::runSettings() {
  // Without an engine the command is refused with a box instead of run.
  if (!engine_) {
    ui::messageBox(hwnd(), "The synchronization engine (cvengine.dll) is not available.", app_.appName(),
                   ui::MB_OK | ui::MB_ICONEXCLAMATION);
    return;
  }
  auto done = runSettingsCommand(desktopSettingsContext(*engine_, hwnd(), app_, app_.appName(), app_.programFolder()));
  if (!done)
    ui::messageBox(hwnd(), done.error().text(), app_.appName(), ui::MB_OK | ui::MB_ICONEXCLAMATION);
}

SyncController& MainFrame::sync() {
  // The controller is built on first use and keeps what it gets then: the engine pointer, null
  // when openEngine failed, and the problem text.
  if (!sync_) {
    SyncContext context;
    context.engine = engine();
    context.engineProblem = engineProblem_;
    context.account = &xlatorAccountServices;
    context.resources = app_.resources();
    context.window = hwnd();
    context.instance = module::thisModule();
    context.caption = app_.appName();
    // Login and stored password are read from the profile's [Connection] section each time they
    // are asked for, not once here.
    context.loginId = [this] {
      std::string login;
      app_.GetProfileStringValue(login, "", "Login ID", "Connection");
      return login;
    };
    context.storedPassword = [this] {
      std::string stored;
      app_.GetProfileStringValue(stored, "", "Password", "Connection");
      return stored;
    };
    sync_ = std::make_unique<SyncController>(std::move(context));
  }
  return *sync_;
}

void MainFrame::onTimer(uint32_t id) {
  // Timers the controller does not own go to the frame's default handling; a line goes to stderr
  // only when the controller reports its start timer handled.
  if (!sync().onTimer(id)) {
    FrameWindow::onTimer(id);
    return;
  }
  // The start timer ran out and the run is on its way: the moment a run's duration is counted from, the moment
  // the timer was set and the processor time the process had taken then (bench/desktop_road reads this line).
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // now is the moment the run counts from; the controller supplies when the timer was set and the
  // processor time taken by then.
  const std::string line = start_line::format(now, sync().startSetMoment(), sync().startProcessorSeconds());
  std::fputs(line.c_str(), stderr);
}

std::optional<ui::LRESULT> MainFrame::onMessage(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  if (message == SyncController::performSyncMessage()) {
    sync().onPerformSync();
    return 0;
  }
  if (message == SyncController::translatorMessage()) {
    sync().onTranslatorMessage(wParam);
    return 0;
  }
  // The low four bits of a system command's wParam are masked off before comparing, as the window
  // system uses them itself. The about command is posted so the box opens after this message
  // returns.
  if (message == ui::WM_SYSCOMMAND && (wParam & 0xFFF0) == kSysCommandAbout) {
    (void)ui::postMessage(hwnd(), ui::WM_COMMAND, kCmdAbout, 0);
    return 0;
  }
  return FrameWindow::onMessage(message, wParam, lParam);
}

bool MainFrame::onCommand(int32_t id, uint32_t code) {
  switch (id) {
    case kCmdAbout: {
      AboutBox about(app_.resources(), hwnd(), module::programPath(), app_.programFolder());
      about.doModal();
      return true;
    }
    case kCmdAccount: {
      // The account dialog gets runSettings as a callback, so the settings command runs against
      // this frame's engine.
      AccountDialog dialog(app_.resources(), hwnd(), app_, app_.programFolder(), [this] { runSettings(); });
      dialog.doModal();
      return true;
    }
    case kCmdSynchronize: {
      ui::phaseMark("synchronize");
      // The engine's window and the progress dialog are written to the window system's file together, as the
      // dialog is shown (a record event, a look-up or a look at the queue writes them sooner).
      ui::RowBatch rows;
      // rows lives for the whole synchronize call, so the batch covers what that call writes.
      sync().synchronize();
      return true;
    }
    case kCmdExit:
      ui::phaseMark("exit-command");
      onClose();
      return true;
    default:
      return FrameWindow::onCommand(id, code);
  }
}

MainForm::MainForm(res::Bundle resources, ui::HWND frame)
    : FormView(resources, kFormTemplate), resources_(std::move(resources)), frame_(frame) {}

void MainForm::onInitialUpdate() {
  FormView::onInitialUpdate();
  centreHorizontally(*this, 1006);
  // The bitmap buttons load their bitmaps by their own ids.
  for (int i = 0; i < 2; ++i) {
    const uint32_t id = static_cast<uint32_t>(1000 + i);
    auto bitmap = resources_.data(res::Kind::kBitmap, res::Key(id));
    if (bitmap) {
      bitmaps_[i] = std::move(*bitmap);
    } else {
      ui::debugOutput("NimboDesk: " + bitmap.error().text() + "\n");
    }
  }
}

bool MainForm::onCommand(int32_t id, uint32_t code) {
  int32_t command = 0;
  // Buttons 1000, 1001 and 1023 become the frame's Synchronize, Account and Exit commands; other
  // ids go to the form's default handling.
  switch (id) {
    case 1000: command = kCmdSynchronize; break;
    case 1001: command = kCmdAccount; break;
    case 1023: command = kCmdExit; break;
    default: return FormView::onCommand(id, code);
  }
  (void)ui::postMessage(frame_, ui::WM_COMMAND, static_cast<ui::WPARAM>(command), 0);
  return true;
}

// ---- Application --------------------------------------------------------------------------------------------

DeskApp::DeskApp() = default;

DeskApp::~DeskApp() {
  // The form goes before the frame, the reverse of the order initInstance builds them.
  form_.reset();
  frame_.reset();
}

std::string DeskApp::text(uint32_t id) const { return resources_.string(id).valueOr(""); }

bool DeskApp::initInstance() {
  // A negative result stops start-up; comFailed_ then keeps exitInstance from uninitializing
  // services that never started.
  if (platform::com::initialize() < 0) {
    comFailed_ = true;
    ui::messageBox(0, "NimboDesk could not start its object services.", "NimboDesk", ui::MB_OK | ui::MB_ICONEXCLAMATION);
    return fail(kExitObjectServices);
  }
  ui::phaseMark("com");
  programFolder_ = module::programFolder();
  // The resource library is taken from the program's folder only, never from elsewhere on the search path. Its
  // resources are read from the file without loading it: the program holds no code of it, and a load would wait
  // in the dynamic linker for the modules being mapped ahead meanwhile.
  auto bundle = res::Bundle::fromFile(programFolder_ + "NimboUtil1.dll");
  // Without the resource library there are no texts for a box, so the failure goes to the debug
  // output only.
  if (!bundle) {
    ui::debugOutput("NimboDesk: " + bundle.error().text() + "\n");
    return fail(kExitNoResources);
  }
  resources_ = *bundle;
  ui::phaseMark("resources");

  // Each start-up step is recorded by a phase mark; every fail(code) returns false and stores the
  // code that exitInstance hands back.
  if (!EnsureInitialized() || !KeyReady()) return fail(kExitSettings);
  ui::phaseMark("settings-file");
  appName_ = ProductName();
  if (!ReadSetting(windowClass_, "Window Class", kCommonSection) || windowClass_.empty()) {
    // Nothing else of the program can be shown yet: the box says which file lacks what.
    ui::messageBox(0, "NimboDesk cannot start: the settings file " + SettingsPath() +
                          " has no \"Window Class\" in its [Common] section.",
                   appName_.empty() ? std::string("NimboDesk") : appName_, ui::MB_OK | ui::MB_ICONEXCLAMATION);
    return fail(kExitNoWindowClass);
  }

  ui::phaseMark("window-class");
  // A window of the same class means another instance runs: it is brought forward, restored when
  // minimised, and this start ends with kExitOk through fail, so no second window is made.
  if (ui::HWND first = ui::findWindow(std::string_view(windowClass_), std::nullopt)) {
    ui::setForegroundWindow(lastActivePopup(first));
    if (ui::isIconic(first)) ui::showWindow(first, ui::SW_RESTORE);
    return fail(kExitOk);
  }

  ui::phaseMark("find-window");
  frame_ = std::make_unique<MainFrame>(*this);
  auto form = resources_.dialog(kFormTemplate);
  // 400 by 200 pixels is used only when the form template cannot be read; otherwise the frame
  // takes the form's size converted from dialog units.
  ui::Rect size{0, 0, 400, 200};
  if (form) size = ui::dialogUnitsToPixels(0, 0, form->cx, form->cy);
  auto hwnd = frame_->create(windowClass_, appName_, size);
  if (!hwnd) return fail(kExitWindow);
  setMainWindow(frame_.get());
  ui::phaseMark("frame");
  form_ = std::make_unique<MainForm>(resources_, *hwnd);
  if (!form_->create(*frame_)) return fail(kExitWindow);
  ui::phaseMark("form");
  // The engine is opened once both windows exist and before the frame is shown; its failure does
  // not stop start-up.
  frame_->openEngine();
  frame_->show();
  ui::phaseMark("show");

  Takeover takeover = checkTakeover();
  if (takeover.found) {
    const int answer = ui::messageBox(*hwnd, text(kStrTakeover1) + text(kStrTakeover2), appName_,
                                      ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION);
    // Only Cancel ends the program; OK restores the conduits, a failed restore is only logged, and
    // start-up goes on.
    if (answer == ui::IDCANCEL) return fail(kExitTakeoverDeclined);
    if (answer == ui::IDOK) {
      if (auto restored = restoreTakeover(takeover); !restored)
        ui::debugOutput("NimboDesk: " + restored.error().text() + "\n");
    }
  }
  ui::phaseMark("takeover");
  return true;
}

int DeskApp::exitInstance() {
  if (!comFailed_) platform::com::uninitialize();
  // A start-up exit code other than kExitOk overrides the framework's own exit code.
  return exitCode_ != kExitOk ? exitCode_ : Application::exitInstance();
}

}  // namespace nimbodesk
