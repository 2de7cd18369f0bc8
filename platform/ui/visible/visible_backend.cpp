// The visible back end: the window system's windows drawn as Qt 6 widgets on the X display.
//
// Every window of the user interface thread gets one widget: a top-level window a frame of its own (a menu bar
// above the client area when it has a system menu of its own items), a dialog control the widget of its kind,
// any other child a plain container. Widgets only mirror the window system's state: after each change the
// window system reports (Backend::changed) the widget is brought in line with what getWindowRect,
// getWindowText, isWindowEnabled, controlView… say. What the person does goes the other way only as input
// posted to the thread's queue (performAction, setFocus, WM_CLOSE, WM_KEYDOWN, chooseSystemMenuItem), in the
// order the person did it, so a dialog sees the same notifications whether the script or a person acted.
//
// The toolkit's loop never runs on its own: the platform's message loop calls wait(), which lets Qt's event
// dispatcher block on the X connection, the queue's eventfd and a timer for the next platform timer at once.
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/text.h"
#include "platform/ui/backend.h"
#include "platform/ui/dialog.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

using res::ControlKind;

QString toQt(std::string_view text) {
  auto wide = text::widen(text);
  if (!wide) return QString::fromLatin1(text.data(), static_cast<int>(text.size()));
  return QString::fromUtf16(wide->data(), static_cast<qsizetype>(wide->size()));
}

std::string fromQt(const QString& text) {
  const std::u16string wide(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
  auto narrow = text::narrow(wide);
  return narrow ? *narrow : text.toLatin1().toStdString();
}

// A top-level window: the person's close and Return/Escape become the window's own messages.
class TopWidget : public QWidget {
 public:
  explicit TopWidget(HWND hwnd) : hwnd_(hwnd) {}
  QWidget* client = nullptr;
  QMenuBar* menu = nullptr;
  std::vector<MenuItem> menuShown;
  bool announced = false;

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();  // the program decides: WM_CLOSE is its to handle
    (void)postMessage(hwnd_, WM_CLOSE, 0, 0);
  }

 public:
  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_;
};

// The window a control's widget draws, kept on the widget.
constexpr const char* kHwndProperty = "nimboHwnd";

// Return and Escape anywhere in a top-level window are the window's keys (a dialog makes IDOK and IDCANCEL of
// them), whichever control has the focus: the controls never see them. A control the person gives the focus
// (a click, Tab) is handed to personFocus, which makes it the window system's focus too.
class DialogKeys : public QObject {
 public:
  std::function<void(HWND)> personFocus;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn && watched->isWidgetType()) {
      const Qt::FocusReason why = static_cast<QFocusEvent*>(event)->reason();
      const QVariant h = watched->property(kHwndProperty);
      if (h.isValid() && personFocus &&
          (why == Qt::MouseFocusReason || why == Qt::TabFocusReason || why == Qt::BacktabFocusReason ||
           why == Qt::ShortcutFocusReason))
        personFocus(static_cast<HWND>(h.toULongLong()));
      return false;
    }
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    uint32_t vk = 0;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) vk = VK_RETURN;
    else if (key == Qt::Key_Escape) vk = VK_ESCAPE;
    if (!vk) return false;
    auto* top = dynamic_cast<TopWidget*>(static_cast<QWidget*>(watched)->window());
    if (!top) return false;
    (void)postMessage(top->hwnd(), WM_KEYDOWN, vk, 0);
    return true;
  }
};

struct Entry {
  QPointer<QWidget> widget;
  TopWidget* top = nullptr;  // set for top-level windows
  std::optional<ControlKind> kind;
};

class VisibleBackend final : public Backend {
 public:
  VisibleBackend() {
    static int argc = 1;
    static char name[] = "nimbo";
    static char* argv[] = {name, nullptr};
    QApplication::setDesktopSettingsAware(false);
    app_ = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The templates' 8-point system font: 4×8 dialog units are 6×13 pixels, so a narrow face of 11 pixels.
    QFont font("DejaVu Sans Condensed");
    font.setPixelSize(11);
    QApplication::setFont(font);
    keys_ = new DialogKeys;
    // The person's focus change is input like a keystroke: queued behind the acts taken before it, so the
    // window system sees click and keys in the order they were given. Until it is handled, the window
    // system's focus is the one from before the click and must not pull the toolkit's focus back to it (the
    // keys typed after the click would land in the field the person left).
    keys_->personFocus = [this](HWND h) {
      ++focusPending_;
      (void)postInput([this, h] {
        if (isWindow(h)) (void)setFocus(h);
        --focusPending_;
        changed(h);
        // Whatever the program did with the focus meanwhile, the widgets follow it now.
        if (const HWND f = getFocus(); f && f != h) changed(f);
      });
    };
    app_->installEventFilter(keys_);
    changedFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    changedNotifier_ = new QSocketNotifier(changedFd_, QSocketNotifier::Read);
    QObject::connect(changedNotifier_, &QSocketNotifier::activated, [this] {
      uint64_t v;
      (void)!::read(changedFd_, &v, sizeof v);
      woken_ = true;
    });
    timer_ = new QTimer;
    timer_->setSingleShot(true);
    // A coarse timer may end 5% early or late: the platform's timers are due to the millisecond.
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, [this] { woken_ = true; });
    thread_ = currentThreadId();
  }

  void changed(HWND hwnd) override {
    std::lock_guard lock(mu_);
    dirty_.push_back(hwnd);
    if (currentThreadId() != thread_) {
      uint64_t one = 1;
      (void)!::write(changedFd_, &one, sizeof one);
    }
  }

  void pump() override {
    sync();
    QApplication::processEvents(QEventLoop::AllEvents);
    sync();
  }

  void wait(int fd, int timeoutMs) override {
    sync();
    QSocketNotifier*& n = queueNotifiers_[fd];
    if (!n) {
      n = new QSocketNotifier(fd, QSocketNotifier::Read);
      QObject::connect(n, &QSocketNotifier::activated, [this, n] {
        n->setEnabled(false);  // the queue drains it; until then it stays readable
        woken_ = true;
      });
    }
    woken_ = false;
    n->setEnabled(true);
    if (timeoutMs >= 0) timer_->start(timeoutMs);
    // One blocking dispatch: the X connection, the queue, the change notifier and the timer together.
    QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    n->setEnabled(false);
    timer_->stop();
    sync();
  }

  int messageBox(HWND owner, std::string_view text, std::string_view caption, uint32_t flags) override {
    QMessageBox::StandardButtons buttons;
    switch (flags & MB_TYPEMASK) {
      case MB_OKCANCEL: buttons = QMessageBox::Ok | QMessageBox::Cancel; break;
      case MB_ABORTRETRYIGNORE: buttons = QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore; break;
      case MB_YESNOCANCEL: buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel; break;
      case MB_YESNO: buttons = QMessageBox::Yes | QMessageBox::No; break;
      case MB_RETRYCANCEL: buttons = QMessageBox::Retry | QMessageBox::Cancel; break;
      default: buttons = QMessageBox::Ok; break;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (flags & 0xF0) {
      case MB_ICONERROR: icon = QMessageBox::Critical; break;
      case MB_ICONQUESTION: icon = QMessageBox::Question; break;
      case MB_ICONWARNING: icon = QMessageBox::Warning; break;
      case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
      default: break;
    }
    QMessageBox box(icon, toQt(caption), toQt(text), buttons);
    box.setWindowModality(Qt::NonModal);  // the owner is disabled the platform's way, as for a dialog
    int answer = 0;
    QObject::connect(&box, &QMessageBox::buttonClicked, [&](QAbstractButton* b) {
      switch (box.standardButton(b)) {
        case QMessageBox::Ok: answer = IDOK; break;
        case QMessageBox::Cancel: answer = IDCANCEL; break;
        case QMessageBox::Abort: answer = IDABORT; break;
        case QMessageBox::Retry: answer = IDRETRY; break;
        case QMessageBox::Ignore: answer = IDIGNORE; break;
        case QMessageBox::Yes: answer = IDYES; break;
        case QMessageBox::No: answer = IDNO; break;
        default: break;
      }
    });
    const bool ownerWasEnabled = owner && isWindowEnabled(owner);
    if (ownerWasEnabled) (void)enableWindow(owner, false);
    sync();
    box.show();
    box.raise();
    box.activateWindow();
    recorder().event("shown", {{"box", std::string(caption)},
                               {"client", point(box.mapToGlobal(QPoint(0, 0)))},
                               {"window", std::to_string(box.winId())}});
    (void)runLoopUntil([&] { return answer != 0 || !box.isVisible(); });
    if (answer == 0 && box.isVisible() == false) {
      // Closed by its close box or Escape: the answer a box gives to that.
      if (buttons & QMessageBox::Cancel) answer = IDCANCEL;
      else if ((flags & MB_TYPEMASK) == MB_OK) answer = IDOK;
    }
    box.hide();
    if (ownerWasEnabled && isWindow(owner)) (void)enableWindow(owner, true);
    return answer;
  }

 private:
  static std::string point(QPoint p) { return std::to_string(p.x()) + "," + std::to_string(p.y()); }

  bool mine(HWND hwnd) const {
    return isWindow(hwnd) && windowProcessId(hwnd) == static_cast<uint32_t>(::getpid()) &&
           windowThreadId(hwnd) == thread_;
  }

  void sync() {
    if (syncing_) return;  // a widget update that pumps comes back here
    syncing_ = true;
    for (;;) {
      std::vector<HWND> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(dirty_);
      }
      if (batch.empty()) break;
      // Each window once, at its last change: a dialog created, filled and then shown is drawn shown.
      std::set<HWND> later;
      std::vector<HWND> order;
      for (auto it = batch.rbegin(); it != batch.rend(); ++it)
        if (later.insert(*it).second) order.push_back(*it);
      for (auto it = order.rbegin(); it != order.rend(); ++it) apply(*it);
    }
    showPending();
    syncing_ = false;
  }

  void apply(HWND h) {
    if (!mine(h)) {
      auto it = widgets_.find(h);
      if (it != widgets_.end()) {
        delete it->second.widget.data();  // its children's widgets go with it
        widgets_.erase(it);
      }
      return;
    }
    Entry* e = ensure(h);
    if (e) update(h, *e);
  }

  // The widget children of window h are placed in.
  QWidget* container(HWND h) {
    Entry* e = ensure(h);
    if (!e) return nullptr;
    return e->top ? e->top->client : e->widget.data();
  }

  Entry* ensure(HWND h) {
    auto it = widgets_.find(h);
    if (it != widgets_.end() && it->second.widget) return &it->second;
    if (!mine(h)) return nullptr;
    Entry e;
    const HWND parent = isChildWindow(h) ? getParent(h) : 0;
    if (!parent) {
      auto* top = new TopWidget(h);
      top->client = new QWidget(top);
      e.widget = top;
      e.top = top;
    } else {
      QWidget* into = container(parent);
      if (!into) return nullptr;
      e.widget = makeControl(h, into, &e.kind);
      e.widget->setProperty(kHwndProperty, QVariant::fromValue(static_cast<qulonglong>(h)));
    }
    widgets_[h] = e;
    update(h, widgets_[h]);
    return &widgets_[h];
  }

  QWidget* makeControl(HWND h, QWidget* into, std::optional<ControlKind>* kindOut) {
    const std::optional<ControlView> view = controlView(h);
    if (!view) return new QWidget(into);
    *kindOut = view->kind;
    const HWND dialog = getParent(h);
    const int32_t id = getDlgCtrlId(h);
    // While the person's acts on a control wait in the queue, the control shows what the person did, not the
    // state the window system has not caught up with yet (typing fast would lose letters otherwise).
    auto act = [this, h, dialog, id](Action::Type type, std::string text = {}) {
      ++pending_[h];
      (void)postInput([this, h, dialog, id, type, text] {
        (void)performAction(dialog, Action{type, id, text});
        if (--pending_[h] <= 0) pending_.erase(h);
        changed(h);
      });
    };
    switch (view->kind) {
      case ControlKind::kButton:
      case ControlKind::kDefButton:
      case ControlKind::kBitmapButton: {
        auto* b = new QPushButton(into);
        b->setAutoDefault(false);
        b->setDefault(view->kind == ControlKind::kDefButton);
        QObject::connect(b, &QPushButton::clicked, [act] { act(Action::Type::kClick); });
        return b;
      }
      case ControlKind::kCheck: {
        auto* b = new QCheckBox(into);
        QObject::connect(b, &QCheckBox::clicked, [act] { act(Action::Type::kClick); });
        return b;
      }
      case ControlKind::kRadio: {
        auto* b = new QRadioButton(into);
        b->setAutoExclusive(false);  // the group is the window system's
        QObject::connect(b, &QRadioButton::clicked, [act] { act(Action::Type::kClick); });
        return b;
      }
      case ControlKind::kGroupBox: return new QGroupBox(into);
      case ControlKind::kStatic: {
        auto* l = new QLabel(into);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return l;
      }
      case ControlKind::kEdit: {
        auto* edit = new QLineEdit(into);
        QObject::connect(edit, &QLineEdit::textEdited,
                         [act](const QString& t) { act(Action::Type::kType, fromQt(t)); });
        return edit;
      }
      case ControlKind::kRichEdit: {
        auto* edit = new QTextEdit(into);
        edit->setReadOnly(true);
        return edit;
      }
      case ControlKind::kListBox: {
        auto* list = new QListWidget(into);
        // A click or the keys (arrows, typing a name's first letters) select; the program's own selection,
        // drawn while syncing, is no person's act.
        QObject::connect(list, &QListWidget::currentRowChanged, [this, act, list](int row) {
          if (!syncing_ && row >= 0) act(Action::Type::kSelect, fromQt(list->item(row)->text()));
        });
        QObject::connect(list, &QListWidget::itemDoubleClicked, [act](QListWidgetItem* item) {
          act(Action::Type::kDblClick, fromQt(item->text()));
        });
        return list;
      }
      case ControlKind::kProgress: return new QProgressBar(into);
    }
    // A kind this back end does not know: a frame where it sits, so the layout stays readable.
    const int number = static_cast<int>(view->kind);
    if (unknownKinds_.insert(number).second) {
      std::fprintf(stderr, "%s: control kind %d is unknown; shown as a placeholder frame\n",
                   programName().c_str(), number);
      recorder().event("placeholder", {{"kind", std::to_string(number)}, {"id", std::to_string(id)}});
    }
    auto* frame = new QFrame(into);
    frame->setFrameShape(QFrame::Box);
    return frame;
  }

  void update(HWND h, Entry& e) {
    QWidget* w = e.widget.data();
    if (!w) return;
    const Rect r = getWindowRect(h);
    const QString text = toQt(getWindowText(h));
    w->setEnabled(isWindowEnabled(h));
    if (e.top) {
      updateMenu(h, *e.top);
      const int menuHeight = e.top->menu ? e.top->menu->sizeHint().height() : 0;
      e.top->setWindowTitle(text);
      e.top->setGeometry(r.left, r.top, r.width(), r.height() + menuHeight);
      e.top->client->setGeometry(0, menuHeight, r.width(), r.height());
      if (e.top->menu) e.top->menu->setGeometry(0, 0, r.width(), menuHeight);
      const bool show = hasVisibleFlag(h);
      if (show && !e.top->isVisible()) toShow_.push_back(h);
      else if (!show && e.top->isVisible()) e.top->hide();
      return;
    }
    w->setGeometry(r.left, r.top, r.width(), r.height());
    w->setVisible(hasVisibleFlag(h));
    if (e.kind) updateControl(h, *e.kind, w, text);
    if (focusPending_ == 0 && getFocus() == h && !w->hasFocus()) w->setFocus(Qt::OtherFocusReason);
  }

  // Maps the top-level windows the sync found to be shown, now that their controls exist.
  void showPending() {
    std::vector<HWND> pending;
    pending.swap(toShow_);
    for (HWND h : pending) {
      auto it = widgets_.find(h);
      if (it == widgets_.end() || !it->second.top || !mine(h) || !hasVisibleFlag(h)) continue;
      Entry& e = it->second;
      if (!e.top->isVisible()) {
        if (isIconic(h)) e.top->showMinimized();
        else e.top->show();
        e.top->raise();
        e.top->activateWindow();
      }
      if (const HWND f = getFocus(); f && getParent(f) == h) {
        auto fw = widgets_.find(f);
        if (fw != widgets_.end() && fw->second.widget) fw->second.widget->setFocus(Qt::OtherFocusReason);
      }
      if (!e.top->announced) {
        // Where the person (or a test's pointer) finds the client area on the screen.
        e.top->announced = true;
        const auto drawn = e.top->client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        recorder().event("shown", {{"hwnd", std::to_string(h)},
                                   {"title", getWindowText(h)},
                                   {"client", point(e.top->client->mapToGlobal(QPoint(0, 0)))},
                                   {"children", std::to_string(drawn.size())},
                                   {"window", std::to_string(e.top->winId())}});
      }
    }
  }

  void updateControl(HWND h, ControlKind kind, QWidget* w, const QString& text) {
    const std::optional<ControlView> v = controlView(h);
    if (!v || pending_.count(h)) return;
    switch (kind) {
      case ControlKind::kButton:
      case ControlKind::kDefButton:
      case ControlKind::kBitmapButton: static_cast<QPushButton*>(w)->setText(text); break;
      case ControlKind::kCheck:
      case ControlKind::kRadio: {
        auto* b = static_cast<QAbstractButton*>(w);
        b->setText(text);
        b->setChecked(v->check == BST_CHECKED);
        break;
      }
      case ControlKind::kGroupBox: static_cast<QGroupBox*>(w)->setTitle(text); break;
      case ControlKind::kStatic: static_cast<QLabel*>(w)->setText(text); break;
      case ControlKind::kEdit: {
        auto* edit = static_cast<QLineEdit*>(w);
        edit->setEchoMode(v->password ? QLineEdit::Password : QLineEdit::Normal);
        edit->setMaxLength(v->limit ? static_cast<int>(v->limit) : 32767);
        if (edit->text() != text) edit->setText(text);  // the person's own typing is already there
        break;
      }
      case ControlKind::kRichEdit: {
        auto* edit = static_cast<QTextEdit*>(w);
        if (edit->toPlainText() != QString(text).replace("\r\n", "\n")) edit->setPlainText(text);
        break;
      }
      case ControlKind::kListBox: {
        auto* list = static_cast<QListWidget*>(w);
        QStringList items;
        for (const std::string& i : v->items) items << toQt(i);
        bool same = list->count() == items.size();
        for (int i = 0; same && i < list->count(); ++i) same = list->item(i)->text() == items[i];
        if (!same) {
          list->clear();
          list->addItems(items);
        }
        if (list->currentRow() != v->selection) list->setCurrentRow(v->selection);
        break;
      }
      case ControlKind::kProgress: {
        auto* bar = static_cast<QProgressBar*>(w);
        bar->setRange(v->low, std::max(v->low, v->high));
        bar->setValue(v->position);
        break;
      }
    }
  }

  // The system menu of a window that has items of its own beyond the standard ones, as a menu bar.
  void updateMenu(HWND h, TopWidget& top) {
    if (className(h) == kDialogClass) return;
    const std::vector<MenuItem> items = menuItems(h);
    if (items == top.menuShown) return;
    top.menuShown = items;
    if (items.empty()) return;
    if (!top.menu) top.menu = new QMenuBar(&top);
    top.menu->clear();
    QMenu* menu = top.menu->addMenu(QString("&") + toQt(programName()));
    for (const MenuItem& item : items) {
      if (item.flags & MF_SEPARATOR) {
        menu->addSeparator();
        continue;
      }
      QAction* a = menu->addAction(toQt(item.text));
      a->setEnabled(!(item.flags & MF_GRAYED));
      const uint32_t id = item.id;
      QObject::connect(a, &QAction::triggered,
                       [h, id] { (void)postInput([h, id] { (void)chooseSystemMenuItem(h, id); }); });
    }
  }

  QApplication* app_ = nullptr;
  DialogKeys* keys_ = nullptr;
  std::vector<HWND> toShow_;  // top-level windows shown once the sync has drawn their controls
  uint32_t thread_ = 0;
  std::mutex mu_;
  std::vector<HWND> dirty_;
  int changedFd_ = -1;
  QSocketNotifier* changedNotifier_ = nullptr;
  QTimer* timer_ = nullptr;
  std::map<int, QSocketNotifier*> queueNotifiers_;
  std::map<HWND, Entry> widgets_;
  std::set<int> unknownKinds_;
  std::map<HWND, int> pending_;  // the person's acts on a control not yet handled
  int focusPending_ = 0;         // the person's focus changes not yet handled
  bool woken_ = false;
  bool syncing_ = false;
};

// A display that goes away ends the process: the toolkit cannot draw or take input any more. The record says why
// first (its lines are written as they happen, so nothing of it is lost), then the process ends at once, as a
// killed one would, with exit code 1: the toolkit's own exit would run the static destructors while a worker
// thread (a synchronisation) still uses what they destroy. A run cut short this way is rolled back by the
// engine's transaction rules, like any interrupted run, and the next run completes it.
QtMessageHandler previousHandler = nullptr;
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains("X11 connection broke")) {
    const char* display = std::getenv("DISPLAY");
    recorder().event("display-lost", {{"display", display ? display : ""}});
    std::fprintf(stderr, "%s: the display '%s' went away; ending\n", programName().c_str(), display ? display : "");
    std::fflush(nullptr);
    ::_exit(1);
  }
  // The toolkit's notes about the desktop session (no runtime folder, no session bus) are no news here.
  if (type == QtWarningMsg && message.startsWith("QStandardPaths:")) return;
  if (previousHandler) previousHandler(type, context, message);
  else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace
}  // namespace platform::ui

// The entry the window system looks up after loading this library. Opens the display first, so a display that
// cannot be opened is a reason to stay headless instead of the toolkit's abort.
extern "C" NIMBO_EXPORT platform::ui::Backend* nimboUiVisibleBackend(std::string* error) {
  const char* display = std::getenv("DISPLAY");
  const std::string name = display ? display : "";
  int screen = 0;
  xcb_connection_t* probe = xcb_connect(display, &screen);
  const int failure = xcb_connection_has_error(probe);
  xcb_disconnect(probe);
  if (failure != 0) {
    *error = "cannot open display '" + name + "' (X connection error " + std::to_string(failure) + ")";
    return nullptr;
  }
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "xcb", 0);
  platform::ui::previousHandler = qInstallMessageHandler(platform::ui::onQtMessage);
  return new platform::ui::VisibleBackend();
}
