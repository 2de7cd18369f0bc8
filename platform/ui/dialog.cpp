// Dialogs from templates, their controls as child windows, data exchange and the driver.
#include "platform/ui/dialog.h"

#include <algorithm>
#include <cstring>

#include "platform/base/text.h"
#include "platform/ui/backend.h"
#include "platform/ui/box.h"
#include "platform/ui/record.h"

namespace platform::ui {
namespace {

using res::ControlKind;

// What a control keeps beside its window text.
struct ControlState {
  // kind picks the class name, the messages a control answers to and what describe prints. The
  // other fields matter only for some kinds.
  ControlKind kind = ControlKind::kStatic;
  // Set on the first radio button of a group; radioGroup uses it to find where a group starts and
  // ends.
  bool group = false;
  // Makes describe print a non-empty text as "***".
  bool password = false;
  uint32_t limit = 0;  // 0 = none
  int check = BST_UNCHECKED;
  std::vector<std::string> items;
  // LB_ERR means no selection; LB_SETCURSEL with an out-of-range index and LB_RESETCONTENT both
  // return to it.
  int selection = LB_ERR;
  int position = 0, low = 0, high = 100;
  // -1 matches no real percentage, so the first PBM_SETPOS after creation or after PBM_SETRANGE
  // always writes a progress line.
  int shownPercent = -1;  // the progress bar's whole percentage the record saw last
};

// Each name returned here must appear in ensureClasses' list, or createWindow finds no class for
// the control.
const char* classOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::kEdit: return "Edit";
    case ControlKind::kRichEdit: return "RichEdit20A";
    case ControlKind::kListBox: return "ListBox";
    case ControlKind::kProgress: return "msctls_progress32";
    case ControlKind::kStatic: return "Static";
    default: return "Button";
  }
}

bool isButtonLike(ControlKind k) {
  return k == ControlKind::kButton || k == ControlKind::kDefButton || k == ControlKind::kCheck ||
         k == ControlKind::kRadio || k == ControlKind::kBitmapButton;
}
bool isEdit(ControlKind k) { return k == ControlKind::kEdit || k == ControlKind::kRichEdit; }
bool takesFocus(ControlKind k) { return isButtonLike(k) || isEdit(k) || k == ControlKind::kListBox; }

ControlState* stateOf(HWND control) { return static_cast<ControlState*>(attachedData(control)); }

void notifyParent(HWND control, uint32_t code) {
  const HWND parent = getParent(control);
  // WM_COMMAND carries the control id in the low word and the notification code in the high word,
  // with the control handle as lParam. sendMessage runs the dialog's handler before returning.
  if (parent) (void)sendMessage(parent, WM_COMMAND, makeWParam(static_cast<uint32_t>(getDlgCtrlId(control)), code),
                                static_cast<LPARAM>(control));
}

// The radio buttons of the group holding control (siblings in creation order).
std::vector<HWND> radioGroup(HWND control) {
  // Walks back from control to the nearest sibling with group set, or to the first sibling, then
  // forward until the next group start, keeping only radio buttons. If control is not among its
  // parent's children, the group is just control.
  const std::vector<HWND> sibs = children(getParent(control));
  auto at = std::find(sibs.begin(), sibs.end(), control);
  if (at == sibs.end()) return {control};
  auto first = at;
  while (first != sibs.begin() && !(stateOf(*first) && stateOf(*first)->group)) --first;
  std::vector<HWND> out;
  for (auto it = first; it != sibs.end(); ++it) {
    if (it != first && stateOf(*it) && stateOf(*it)->group) break;
    if (stateOf(*it) && stateOf(*it)->kind == ControlKind::kRadio) out.push_back(*it);
  }
  return out;
}

void clickControl(HWND control) {
  ControlState* st = stateOf(control);
  if (!st) return;
  // A check box toggles, and a radio button checks itself and unchecks the rest of its group.
  // Other button kinds change no state but are still marked changed and still notify.
  if (st->kind == ControlKind::kCheck) st->check = st->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
  if (st->kind == ControlKind::kRadio) {
    for (HWND r : radioGroup(control))
      if (ControlState* rs = stateOf(r)) {
        rs->check = r == control ? BST_CHECKED : BST_UNCHECKED;
        internal::noteChanged(r);
      }
  }
  internal::noteChanged(control);
  notifyParent(control, BN_CLICKED);
}

LRESULT controlMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  ControlState* st = stateOf(hwnd);
  if (!st) return defWindowProc(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_SETTEXT: {
      // A null lParam sets empty text instead of being read.
      std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      setStoredText(hwnd, text);
      // Single-line edits report every text set, by the program or the user, as a change.
      if (isEdit(st->kind)) notifyParent(hwnd, EN_CHANGE);
      return 1;
    }
    case BM_GETCHECK: return st->check;
    case BM_SETCHECK: st->check = static_cast<int>(wParam); return 0;
    case BM_CLICK: clickControl(hwnd); return 0;
    case EM_LIMITTEXT: st->limit = static_cast<uint32_t>(wParam); return 0;
    case LB_ADDSTRING:
      st->items.emplace_back(lParam ? reinterpret_cast<const char*>(lParam) : "");
      // Items are appended, so the result is the new item's index: the third string added returns
      // 2.
      return static_cast<LRESULT>(st->items.size() - 1);
    case LB_RESETCONTENT: st->items.clear(); st->selection = LB_ERR; return 0;
    case LB_SETCURSEL:
      // wParam is unsigned, so an index of -1 from setListSelection arrives as a huge value and
      // clears the selection to LB_ERR.
      st->selection = wParam < st->items.size() ? static_cast<int>(wParam) : LB_ERR;
      return st->selection;
    case LB_GETCURSEL: return st->selection;
    case LB_GETCOUNT: return static_cast<LRESULT>(st->items.size());
    case LB_GETTEXTLEN: return wParam < st->items.size() ? static_cast<LRESULT>(st->items[wParam].size()) : LB_ERR;
    case LB_GETTEXT:
      if (wParam >= st->items.size() || !lParam) return LB_ERR;
      // The caller's buffer holds at least LB_GETTEXTLEN + 1 bytes, as on the original system.
      std::memcpy(reinterpret_cast<char*>(lParam), st->items[wParam].c_str(), st->items[wParam].size() + 1);
      return static_cast<LRESULT>(st->items[wParam].size());
    case LB_FINDSTRINGEXACT: {
      const char* want = lParam ? reinterpret_cast<const char*>(lParam) : "";
      for (size_t i = 0; i < st->items.size(); ++i)
        if (text::equalNoCase(st->items[i], want)) return static_cast<LRESULT>(i);
      return LB_ERR;
    }
    case PBM_SETRANGE:
      // The range is packed into lParam: low in the low 16 bits, high in the next 16. Resetting
      // shownPercent makes the next position in the new range recorded.
      st->low = static_cast<int>(lParam & 0xFFFF);
      st->high = static_cast<int>((lParam >> 16) & 0xFFFF);
      st->shownPercent = -1;
      return 0;
    case PBM_SETPOS: {
      const int old = st->position;
      // The position is clamped into the range, and an inverted range collapses to low.
      st->position = std::clamp(static_cast<int>(wParam), st->low, std::max(st->low, st->high));
      // The record sees the bar move by whole percents only: at most 101 lines per range, however many steps.
      if (st->high > st->low) {
        // Worked example: low 0, high 200, position 50 gives 25 and writes a line; position 51
        // gives 25 again and writes none. When high does not exceed low, nothing is recorded.
        const int percent = (st->position - st->low) * 100 / (st->high - st->low);
        if (percent != st->shownPercent) {
          st->shownPercent = percent;
          recorder().event("progress", {{"dialog", std::to_string(getParent(hwnd))},
                                        {"id", std::to_string(getDlgCtrlId(hwnd))},
                                        {"percent", std::to_string(percent)}});
        }
      }
      // PBM_SETPOS returns the position before the call.
      return old;
    }
    case PBM_GETPOS: return st->position;
    default: return defWindowProc(hwnd, message, wParam, lParam);
  }
}

LRESULT controlProc(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  // The message is handled first. The state-changing messages below are then marked changed once,
  // whatever they returned.
  const LRESULT r = controlMessage(hwnd, message, wParam, lParam);
  switch (message) {
    case BM_SETCHECK: case EM_LIMITTEXT: case LB_ADDSTRING: case LB_RESETCONTENT: case LB_SETCURSEL:
    case PBM_SETRANGE: case PBM_SETPOS:
      internal::noteChanged(hwnd);
      break;
    default: break;
  }
  return r;
}

Result<void> ensureClasses();

// A template named by number has an empty name, so the id's decimal text stands in.
std::string templateText(const res::Key& key) { return key.name.empty() ? std::to_string(key.id) : key.name; }

// One control's state as the record shows it: "EDIT;text=***", "RADIO;checked", "LISTBOX;items=2;sel=Alice".
std::string describe(HWND control) {
  ControlState* st = stateOf(control);
  if (!st) return "?";
  std::string out = res::controlKindName(st->kind);
  // Flags come in a fixed order: kind, then hidden, then disabled, then the kind's own state.
  if (!hasVisibleFlag(control)) out += ";hidden";
  if (!isWindowEnabled(control)) out += ";disabled";
  if (st->kind == ControlKind::kCheck || st->kind == ControlKind::kRadio) {
    if (st->check == BST_CHECKED) out += ";checked";
  } else if (isEdit(st->kind)) {
    const std::string t = getWindowText(control);
    out += ";text=" + (st->password && !t.empty() ? std::string("***") : t);
  } else if (st->kind == ControlKind::kListBox) {
    out += ";items=" + std::to_string(st->items.size());
    // A selection outside the items, including LB_ERR, prints items only.
    if (st->selection >= 0 && static_cast<size_t>(st->selection) < st->items.size())
      out += ";sel=" + st->items[static_cast<size_t>(st->selection)];
  } else if (st->kind == ControlKind::kProgress) {
    out += ";pos=" + std::to_string(st->position);
  }
  return out;
}

Error closedDialog(HWND dialog) {
  return Error(errc::kBadHandle, "cannot act on dialog " + std::to_string(dialog) + ": it is closed");
}

// Declared here so the DialogDriver members below can use them before their definitions further
// down.
bool dialogOpen(HWND dialog);
Result<HWND> usableControl(HWND dialog, int32_t id);
Result<void> actNow(HWND dialog, const Action& a);

}  // namespace

LRESULT dialogProc(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  // userData holds the Dialog set in create. It is cleared before the window is destroyed, so late
  // messages fall to defWindowProc.
  auto* d = static_cast<Dialog*>(userData(hwnd));
  if (!d) return defWindowProc(hwnd, message, wParam, lParam);
  return d->handle(message, wParam, lParam);
}

namespace {
Result<void> ensureClasses() {
  // Controls are registered with controlProc and the dialog class with dialogProc. Registration
  // happens only once, so repeated dialogs reuse the classes.
  if (!isClassRegistered(kDialogClass)) RETURN_IF_ERROR(registerClass(kDialogClass, dialogProc));
  for (const char* cls : {"Edit", "RichEdit20A", "ListBox", "msctls_progress32", "Static", "Button"})
    if (!isClassRegistered(cls)) RETURN_IF_ERROR(registerClass(cls, controlProc));
  return success();
}
}  // namespace

Rect dialogUnitsToPixels(int x, int y, int cx, int cy) {
  // Integer arithmetic: x 10, y 8, cx 20, cy 16 gives left 15, top 13, right 15 + 30 = 45, bottom
  // 13 + 26 = 39.
  const int left = x * 6 / 4, top = y * 13 / 8;
  return Rect{left, top, left + cx * 6 / 4, top + cy * 13 / 8};
}

// --- Dialog --------------------------------------------------------------------------------------------------

Dialog::Dialog(res::Bundle resources, res::Key templateKey, HWND owner, std::string module)
    : resources_(std::move(resources)), key_(std::move(templateKey)), owner_(owner), module_(std::move(module)) {}

Dialog::~Dialog() {
  if (hwnd_) {
    const HWND h = hwnd_;
    // hwnd_ and the window's user data are cleared before destroyWindow, so messages sent during
    // destruction no longer reach this object.
    hwnd_ = 0;
    setUserData(h, nullptr);
    (void)destroyWindow(h);
  }
}

std::string Dialog::templateName() const { return templateText(key_); }

Result<HWND> Dialog::create() {
  // template_ must already be loaded; doModal, createModeless and createChild do that first.
  RETURN_IF_ERROR(ensureClasses());
  CreateParams p;
  p.className = kDialogClass;
  p.title = template_.caption;
  p.parent = owner_;
  p.rect = dialogUnitsToPixels(template_.x, template_.y, template_.cx, template_.cy);
  // A form (child_) fills the owner's client area instead of using the template's size and
  // position.
  if (child_) {
    p.style = WS_CHILD | WS_VISIBLE;
    p.rect = getClientRect(owner_);
  }
  ASSIGN_OR_RETURN(HWND h, createWindow(p));
  hwnd_ = h;
  setUserData(h, this);
  for (const res::Control& c : template_.controls) {
    CreateParams cp;
    cp.className = classOf(c.kind);
    cp.title = c.text;
    cp.style = WS_CHILD | (c.hidden ? 0 : WS_VISIBLE) | (c.disabled ? WS_DISABLED : 0);
    cp.parent = h;
    cp.id = c.id;
    cp.rect = dialogUnitsToPixels(c.x, c.y, c.cx, c.cy);
    auto ch = createWindow(cp);
    // A failed control returns with hwnd_ already set. doModal destroys that partial window;
    // createModeless and createChild leave it.
    if (!ch) return ch.error();
    auto st = std::make_shared<ControlState>();
    st->kind = c.kind;
    st->group = c.group;
    st->password = c.password;
    st->limit = c.limit;
    // Each control's ControlState is attached to its window; stateOf reads it back for every
    // control message.
    attachData(*ch, st);
  }
  if (!child_) centreOn(owner_);
  // If WM_INITDIALOG returns nonzero, focus goes to the first control in template order that is a
  // button, edit or list and is neither hidden nor disabled.
  if (handle(WM_INITDIALOG, 0, 0)) {
    for (const res::Control& c : template_.controls) {
      if (takesFocus(c.kind) && !c.hidden && !c.disabled) {
        (void)setFocus(item(c.id));
        break;
      }
    }
  }
  return h;
}

void Dialog::recordState(std::string_view event, std::optional<int> result) {
  std::vector<Field> fields{{"template", templateName()},
                            {"module", module_.empty() ? programName() : module_},
                            {"caption", template_.caption}};
  if (hwnd_) {
    fields.emplace_back("hwnd", std::to_string(hwnd_));
    // One field per child, named by its id, as in c1001=EDIT;text=***. Focus and rect are added
    // only when the dialog opens.
    for (HWND c : children(hwnd_)) fields.emplace_back("c" + std::to_string(getDlgCtrlId(c)), describe(c));
    if (event == "dialog-open") {
      const HWND f = getFocus();
      if (f && getParent(f) == hwnd_) fields.emplace_back("focus", std::to_string(getDlgCtrlId(f)));
      const Rect r = getWindowRect(hwnd_);
      fields.emplace_back("rect", std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                                      std::to_string(r.right) + "," + std::to_string(r.bottom));
    }
  }
  if (result) fields.emplace_back("result", std::to_string(*result));
  if (!rule_.empty()) fields.emplace_back("rule", rule_);
  recorder().event(event, fields);
}

void Dialog::applyScript(const Rule& rule) {
  rule_ = rule.origin;
  scripted_ = true;
  const HWND h = hwnd_;
  // A drive function runs as a single posted input. scriptDone_ is the flag postInput returns,
  // which the modal loop checks.
  if (rule.drive) {
    auto fn = rule.drive;
    scriptDone_ = postInput([h, fn] {
      DialogDriver d(h);
      fn(d);
    });
    return;
  }
  // One action at a time: each posts the next once it ran, so a dialog opened by an action does not run the
  // actions meant for this one.
  auto done = std::make_shared<bool>(false);
  scriptDone_ = done;
  auto actions = std::make_shared<std::vector<Action>>(rule.actions);
  auto origin = rule.origin;
  auto step = std::make_shared<std::function<void(size_t)>>();
  // The step function refers to itself only weakly, so steps_ alone owns it. When endDialog or
  // doModal's cleanup resets steps_, the pending action finds the lock empty, sets done and stops
  // the chain.
  std::weak_ptr<std::function<void(size_t)>> weakStep = step;
  *step = [h, actions, origin, done, weakStep](size_t i) {
    if (i >= actions->size()) {
      *done = true;
      return;
    }
    (void)postInput([h, actions, origin, done, weakStep, i] {
      DialogDriver d(h);
      auto r = d.act((*actions)[i]);
      // A failed action is reported as unanswered, and the chain still goes on to the next action.
      if (!r) reportUnanswered("dialog action " + std::to_string(i + 1) + " of rule " + origin, r.error().text());
      if (auto s = weakStep.lock()) (*s)(i + 1);
      else *done = true;
    });
  };
  steps_ = step;
  (*step)(0);
}

int Dialog::doModal() {
  error_ = Error();
  auto t = resources_.dialog(key_);
  if (!t) {
    error_ = t.error();
    recorder().event("dialog-open", {{"template", templateName()},
                                     {"module", module_.empty() ? programName() : module_},
                                     {"result", "-1"},
                                     {"error", t.error().text()}});
    return -1;
  }
  template_ = std::move(*t);
  const std::string module = module_.empty() ? programName() : module_;
  // The rule is taken, so a rule without repeat answers only this opening of the template.
  std::optional<Rule> rule = script().takeDialog(templateName(), module);
  // One cannot-show action anywhere in the rule refuses to open the dialog, and the call returns
  // -1 without reporting it unanswered.
  const bool cannotShow =
      rule && std::any_of(rule->actions.begin(), rule->actions.end(),
                          [](const Action& a) { return a.type == Action::Type::kCannotShow; });
  // Shown visible, a dialog the script does not answer waits for the person at the screen.
  const bool person = drawingBackend() != nullptr;
  if ((!rule && !person) || cannotShow) {
    std::vector<Field> fields{{"template", templateName()}, {"module", module}, {"caption", template_.caption},
                              {"result", "-1"}};
    if (rule) {
      fields.emplace_back("answer", "cannot-show");
      fields.emplace_back("rule", rule->origin);
      recorder().event("dialog-open", fields);
      return -1;
    }
    fields.emplace_back("answer", "unanswered");
    recorder().event("dialog-open", fields);
    reportUnanswered("dialog template=" + templateName() + " module=" + module, "no rule matches");
    return -1;
  }
  modal_ = true;
  ended_ = false;
  // Holds the record's rows while the window and its controls are created and shown. It is
  // released before any line this call writes itself.
  std::optional<RowBatch> rows(std::in_place);  // the dialog's row goes with the owner's or its showing
  auto h = create();
  if (!h) {
    error_ = h.error();
    rows.reset();
    recorder().event("dialog-open", {{"template", templateName()}, {"result", "-1"}, {"error", error_.text()}});
    // create can fail after the dialog window exists; it is destroyed here so no orphan window
    // stays behind.
    if (hwnd_) (void)destroyWindow(std::exchange(hwnd_, 0));
    return -1;
  }
  const bool ownerWasEnabled = owner_ && isWindowEnabled(owner_);
  // The owner is disabled only if it was enabled, and Cleanup enables it again only in that case.
  if (ownerWasEnabled) (void)enableWindow(owner_, false);
  (void)showWindow(hwnd_, SW_SHOW);
  rows.reset();
  // Without a rule the dialog is shown for the person, and the record names "person" as its rule.
  rule_ = rule ? rule->origin : "person";
  recordState("dialog-open", std::nullopt);
  if (rule) applyScript(*rule);

  // Whatever way the loop ends (even by WouldBlockForever), the dialog goes and the owner comes back.
  struct Cleanup {
    Dialog* d;
    bool ownerWasEnabled;
    ~Cleanup() {
      d->steps_.reset();
      if (d->hwnd_) {
        const HWND h = std::exchange(d->hwnd_, 0);
        setUserData(h, nullptr);
        (void)destroyWindow(h);
      }
      if (ownerWasEnabled && isWindow(d->owner_)) (void)enableWindow(d->owner_, true);
    }
  } cleanup{this, ownerWasEnabled};

  const bool loopEnded = runLoopUntil([this, person] {
    if (ended_) return true;
    // With no person at the screen, the dialog counts as stuck once the script is done, the input
    // queue is idle and no timers remain. It is then reported and ends with -1.
    if (!person && scriptDone_ && *scriptDone_ && queueIdle() && !hasTimers()) {
      reportUnanswered("dialog template=" + templateName() + " rule " + rule_,
                       "the script's actions ended and the dialog is still open");
      result_ = -1;
      ended_ = true;
      return true;
    }
    return false;
  });
  // runLoopUntil returns false when the loop stops without the condition holding; the result is -1
  // in that case.
  if (!loopEnded) result_ = -1;
  recordState("dialog-close", result_);
  return result_;
}

Result<HWND> Dialog::createModeless() {
  ASSIGN_OR_RETURN(template_, resources_.dialog(key_));
  modal_ = false;
  ended_ = false;
  HWND h = 0;
  {
    RowBatch rows;  // the dialog's row is written once, shown
    ASSIGN_OR_RETURN(h, create());
    (void)showWindow(h, SW_SHOW);
  }
  // The rule is taken after creation, and a modeless dialog without a rule is simply shown, never
  // reported as unanswered.
  std::optional<Rule> rule = script().takeDialog(templateName(), module_.empty() ? programName() : module_);
  rule_ = rule ? rule->origin : std::string();
  recordState("dialog-open", std::nullopt);
  if (rule) applyScript(*rule);
  return h;
}

Result<HWND> Dialog::createChild(HWND parent) {
  ASSIGN_OR_RETURN(template_, resources_.dialog(key_));
  owner_ = parent;
  child_ = true;
  modal_ = false;
  ended_ = false;
  ASSIGN_OR_RETURN(HWND h, create());
  // A form answers to the script like a modeless dialog: a rule for its template drives its controls (an
  // unattended run presses the form's buttons this way). A form without a rule is simply shown.
  std::optional<Rule> rule = script().takeDialog(templateName(), module_.empty() ? programName() : module_);
  rule_ = rule ? rule->origin : std::string();
  recordState("form-open", std::nullopt);
  if (rule) applyScript(*rule);
  return h;
}

void Dialog::endDialog(int result) {
  result_ = result;
  ended_ = true;
  // A modal dialog only sets the flags here; its loop sees ended_, and doModal records and
  // destroys it. A modeless one is recorded and destroyed at once, and resetting steps_ stops its
  // pending actions.
  if (!modal_ && hwnd_) {
    recordState("dialog-close", result);
    steps_.reset();
    const HWND h = std::exchange(hwnd_, 0);
    setUserData(h, nullptr);
    (void)destroyWindow(h);
  }
}

// Returns 0 once the dialog is closed, so every item-based setter below then does nothing and
// every getter returns its empty value.
HWND Dialog::item(int32_t id) const { return hwnd_ ? getDlgItem(hwnd_, id) : 0; }

void Dialog::setItemText(int32_t id, std::string_view text) {
  if (HWND c = item(id)) (void)setWindowText(c, text);
}

std::string Dialog::itemText(int32_t id) const {
  const HWND c = item(id);
  return c ? getWindowText(c) : std::string();
}

void Dialog::checkButton(int32_t id, bool checked) {
  if (HWND c = item(id)) (void)sendMessage(c, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool Dialog::isChecked(int32_t id) const {
  const HWND c = item(id);
  return c && sendMessage(c, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void Dialog::checkRadioButton(int32_t first, int32_t last, int32_t id) {
  // Ids first..last inclusive; only id is checked. Ids with no control are skipped by checkButton.
  for (int32_t i = first; i <= last; ++i) checkButton(i, i == id);
}

void Dialog::showItem(int32_t id, bool show) {
  if (HWND c = item(id)) (void)showWindow(c, show ? SW_SHOW : SW_HIDE);
}

void Dialog::enableItem(int32_t id, bool enable) {
  if (HWND c = item(id)) (void)enableWindow(c, enable);
}

void Dialog::addListItem(int32_t id, std::string_view text) {
  // LB_ADDSTRING reads a NUL-terminated string, which a string_view need not be, so the text is
  // copied first.
  std::string copy(text);
  if (HWND c = item(id)) (void)sendMessage(c, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(copy.c_str()));
}

void Dialog::setListSelection(int32_t id, int index) {
  if (HWND c = item(id)) (void)sendMessage(c, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int Dialog::listSelection(int32_t id) const {
  const HWND c = item(id);
  return c ? static_cast<int>(sendMessage(c, LB_GETCURSEL, 0, 0)) : LB_ERR;
}

void Dialog::setProgress(int32_t id, int position) {
  if (HWND c = item(id)) (void)sendMessage(c, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void Dialog::setFocusTo(int32_t id) {
  if (HWND c = item(id)) (void)setFocus(c);
}

void Dialog::centreOn(HWND other) {
  if (!hwnd_) return;
  Rect ref = kDesktop;
  if (other && isWindow(other) && !isIconic(other)) {
    const Rect r = getWindowRect(other);
    // A missing, minimised or zero-size reference falls back to kDesktop.
    if (r.width() > 0 && r.height() > 0) ref = r;
  }
  const Rect me = getWindowRect(hwnd_);
  // Example: a 400x300 owner at 100,100 and a 200x100 dialog give left 100 + 100 = 200 and top 100
  // + 100 = 200. The result is then clamped to keep the dialog on the desktop.
  int left = ref.left + (ref.width() - me.width()) / 2;
  int top = ref.top + (ref.height() - me.height()) / 2;
  left = std::clamp(left, 0, std::max(0, kDesktop.width() - me.width()));
  top = std::clamp(top, 0, std::max(0, kDesktop.height() - me.height()));
  (void)moveWindow(hwnd_, Rect{left, top, left + me.width(), top + me.height()});
}

bool Dialog::updateData(bool saveAndValidate) {
  // Validation cannot fail here, so onOk ends the dialog with IDOK unless a subclass overrides
  // updateData.
  doDataExchange(saveAndValidate);
  return true;
}

bool Dialog::onInitDialog() {
  (void)updateData(false);
  return true;
}

void Dialog::onOk() {
  if (updateData(true)) endDialog(IDOK);
}

void Dialog::onCancel() { endDialog(IDCANCEL); }

bool Dialog::onCommand(int32_t, uint32_t) { return false; }

std::optional<LRESULT> Dialog::onMessage(uint32_t, WPARAM, LPARAM) { return std::nullopt; }

void Dialog::doDataExchange(bool) {}

void Dialog::exchangeText(bool save, int32_t id, std::string& value) {
  if (save) value = itemText(id);
  else setItemText(id, value);
}

void Dialog::exchangeCheck(bool save, int32_t id, bool& value) {
  if (save) value = isChecked(id);
  else checkButton(id, value);
}

void Dialog::exchangeRadio(bool save, int32_t firstId, int& value) {
  const HWND first = item(firstId);
  if (!first) return;
  // value is the index within the group, not a control id. Saving with no button checked gives -1;
  // loading an out-of-range value unchecks them all.
  const std::vector<HWND> group = radioGroup(first);
  if (save) {
    value = -1;
    for (size_t i = 0; i < group.size(); ++i)
      if (sendMessage(group[i], BM_GETCHECK, 0, 0) == BST_CHECKED) value = static_cast<int>(i);
  } else {
    for (size_t i = 0; i < group.size(); ++i)
      (void)sendMessage(group[i], BM_SETCHECK, static_cast<int>(i) == value ? BST_CHECKED : BST_UNCHECKED, 0);
  }
}

void Dialog::exchangeList(bool save, int32_t id, int& index) {
  if (save) index = listSelection(id);
  else setListSelection(id, index);
}

LRESULT Dialog::handle(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: return onInitDialog() ? 1 : 0;
    case WM_COMMAND: {
      const int32_t id = static_cast<int32_t>(loWord(wParam));
      const uint32_t code = hiWord(wParam);
      // Only BN_CLICKED from IDOK or IDCANCEL end the dialog; every other command goes to
      // onCommand.
      if (id == IDOK && code == BN_CLICKED) onOk();
      else if (id == IDCANCEL && code == BN_CLICKED) onCancel();
      else (void)onCommand(id, code);
      return 0;
    }
    case WM_CLOSE: onCancel(); return 0;
    default: break;
  }
  // onMessage sees only messages not handled above, so it never gets WM_INITDIALOG, WM_COMMAND or
  // WM_CLOSE.
  if (auto r = onMessage(message, wParam, lParam)) return *r;
  return defWindowProc(hwnd_, message, wParam, lParam);
}

// --- DialogDriver ----------------------------------------------------------------------------------------------

bool DialogDriver::isOpen() const { return dialogOpen(dialog_); }

Result<HWND> DialogDriver::usable(int32_t id) const { return usableControl(dialog_, id); }

Result<void> DialogDriver::run(std::function<Result<void>()> fn) {
  // fn runs as posted input inside the program's loop; the shared result lets the posted call hand
  // back its outcome.
  auto result = std::make_shared<Result<void>>(success());
  auto done = postInput([fn = std::move(fn), result] { *result = fn(); });
  // runLoopUntil returning false means the loop stopped before the action ran.
  if (!runLoopUntil([&] { return *done; }))
    return Error(errc::kBadHandle, "the program quit before dialog " + std::to_string(dialog_) + " handled the action");
  return *result;
}

namespace {

bool dialogOpen(HWND dialog) {
  if (!isWindow(dialog)) return false;
  const auto* d = static_cast<const Dialog*>(userData(dialog));
  return d && !d->hasEnded();
}

Result<HWND> usableControl(HWND dialog, int32_t id) {
  // Checked in order: dialog closed, control missing, hidden, then disabled. The first failure is
  // the error returned.
  if (!dialogOpen(dialog)) return closedDialog(dialog);
  const HWND c = getDlgItem(dialog, id);
  if (!c) return Error(errc::kNotFound, "dialog " + std::to_string(dialog) + " has no control " + std::to_string(id));
  if (!isWindowVisible(c))
    return Error(errc::kAccessDenied, "cannot act on control " + std::to_string(id) + ": it is hidden");
  if (!isWindowEnabled(c))
    return Error(errc::kAccessDenied, "cannot act on control " + std::to_string(id) + ": it is disabled");
  return c;
}

Result<void> actNow(HWND dialog, const Action& a) {
  auto usable = [dialog](int32_t id) { return usableControl(dialog, id); };
  auto isOpen = [dialog] { return dialogOpen(dialog); };
  auto kindOf = [](HWND c) { return stateOf(c) ? stateOf(c)->kind : ControlKind::kStatic; };
  auto wrongKind = [&](std::string_view what) {
    return Error(errc::kBadParameter, "cannot " + std::string(what) + " control " + std::to_string(a.control) +
                                          " of dialog " + std::to_string(dialog) + ": not a fitting control");
  };
  switch (a.type) {
    case Action::Type::kType: {
      ASSIGN_OR_RETURN(HWND c, usable(a.control));
      if (!isEdit(kindOf(c))) return wrongKind("type into");
      std::string text = a.text;
      // Text longer than the control's limit is shortened with text::cutLength before being set.
      // setWindowText then leads to EN_CHANGE for the parent.
      if (stateOf(c)->limit && text.size() > stateOf(c)->limit) text.resize(text::cutLength(text, stateOf(c)->limit));
      (void)setFocus(c);
      (void)setWindowText(c, text);
      return success();
    }
    case Action::Type::kCheck:
    case Action::Type::kUncheck: {
      ASSIGN_OR_RETURN(HWND c, usable(a.control));
      const ControlKind k = kindOf(c);
      if (k != ControlKind::kCheck && k != ControlKind::kRadio) return wrongKind("check");
      const bool want = a.type == Action::Type::kCheck;
      // Already in the wanted state: nothing happens and no notification is sent.
      if ((stateOf(c)->check == BST_CHECKED) == want) return success();
      // Clicking a radio button can only check it, so unchecking a radio clears its state directly
      // and still sends BN_CLICKED. Its group siblings are left unchanged.
      if (want || k == ControlKind::kCheck) {
        clickControl(c);
      } else {
        stateOf(c)->check = BST_UNCHECKED;
        internal::noteChanged(c);
        notifyParent(c, BN_CLICKED);
      }
      return success();
    }
    case Action::Type::kClick: {
      ASSIGN_OR_RETURN(HWND c, usable(a.control));
      if (!isButtonLike(kindOf(c))) return wrongKind("click");
      (void)setFocus(c);
      clickControl(c);
      return success();
    }
    case Action::Type::kSelect:
    case Action::Type::kDblClick: {
      ASSIGN_OR_RETURN(HWND c, usable(a.control));
      if (kindOf(c) != ControlKind::kListBox) return wrongKind("select in");
      const LRESULT i = sendMessage(c, LB_FINDSTRINGEXACT, 0, reinterpret_cast<LPARAM>(a.text.c_str()));
      if (i == LB_ERR)
        return Error(errc::kNotFound, "list " + std::to_string(a.control) + " has no item \"" + a.text + "\"");
      (void)setFocus(c);
      stateOf(c)->selection = static_cast<int>(i);
      internal::noteChanged(c);
      notifyParent(c, LBN_SELCHANGE);
      // The LBN_SELCHANGE handler may close the dialog, so the double click is sent only if it is
      // still open.
      if (a.type == Action::Type::kDblClick && isOpen()) notifyParent(c, LBN_DBLCLK);
      return success();
    }
    case Action::Type::kUnselect: {
      // The list keeps its items with none selected, as after a control-click on the selected one.
      ASSIGN_OR_RETURN(HWND c, usable(a.control));
      if (kindOf(c) != ControlKind::kListBox) return wrongKind("unselect in");
      (void)setFocus(c);
      stateOf(c)->selection = -1;
      internal::noteChanged(c);
      notifyParent(c, LBN_SELCHANGE);
      return success();
    }
    case Action::Type::kPress: {
      if (!isOpen()) return closedDialog(dialog);
      HWND c = getDlgItem(dialog, a.control);
      if (c) {
        ASSIGN_OR_RETURN(c, usable(a.control));
      } else if (a.control != IDOK && a.control != IDCANCEL) {
        return Error(errc::kNotFound,
                     "dialog " + std::to_string(dialog) + " has no button " + std::to_string(a.control));
      }
      (void)sendMessage(dialog, WM_COMMAND, makeWParam(static_cast<uint32_t>(a.control), BN_CLICKED),
                        static_cast<LPARAM>(c));
      return success();
    }
    case Action::Type::kClose:
      if (!isOpen()) return closedDialog(dialog);
      (void)sendMessage(dialog, WM_CLOSE, 0, 0);
      return success();
    case Action::Type::kCannotShow:
      return Error(errc::kBadParameter, "cannot-show applies only when a dialog opens");
  }
  return success();
}

}  // namespace

Result<void> DialogDriver::act(const Action& a) {
  return run([dialog = dialog_, a]() -> Result<void> { return actNow(dialog, a); });
}

// Runs the action at once in the caller's context, not as posted input, and keeps only success or
// failure.
bool performAction(HWND dialog, const Action& action) { return static_cast<bool>(actNow(dialog, action)); }

std::optional<ControlView> controlView(HWND control) {
  const ControlState* st = stateOf(control);
  if (!st) return std::nullopt;
  // A copy of the state; group and shownPercent are not included.
  ControlView v;
  v.kind = st->kind;
  v.password = st->password;
  v.limit = st->limit;
  v.check = st->check;
  v.items = st->items;
  v.selection = st->selection;
  v.position = st->position;
  v.low = st->low;
  v.high = st->high;
  return v;
}

Result<void> DialogDriver::type(int32_t id, std::string_view text) {
  return act(Action{Action::Type::kType, id, std::string(text)});
}
Result<void> DialogDriver::check(int32_t id) { return act(Action{Action::Type::kCheck, id, {}}); }
Result<void> DialogDriver::uncheck(int32_t id) { return act(Action{Action::Type::kUncheck, id, {}}); }
Result<void> DialogDriver::click(int32_t id) { return act(Action{Action::Type::kClick, id, {}}); }
Result<void> DialogDriver::select(int32_t id, std::string_view item) {
  return act(Action{Action::Type::kSelect, id, std::string(item)});
}
Result<void> DialogDriver::dblclick(int32_t id, std::string_view item) {
  return act(Action{Action::Type::kDblClick, id, std::string(item)});
}
Result<void> DialogDriver::press(int32_t id) { return act(Action{Action::Type::kPress, id, {}}); }
Result<void> DialogDriver::close() { return act(Action{Action::Type::kClose, 0, {}}); }

// These readers check neither openness nor usability, so they also read hidden and disabled
// controls. A missing control gives an empty value.
std::string DialogDriver::text(int32_t id) const {
  const HWND c = getDlgItem(dialog_, id);
  return c ? getWindowText(c) : std::string();
}
bool DialogDriver::checked(int32_t id) const {
  const HWND c = getDlgItem(dialog_, id);
  return c && stateOf(c) && stateOf(c)->check == BST_CHECKED;
}
bool DialogDriver::visible(int32_t id) const {
  const HWND c = getDlgItem(dialog_, id);
  return c && isWindowVisible(c);
}
bool DialogDriver::enabled(int32_t id) const {
  const HWND c = getDlgItem(dialog_, id);
  return c && isWindowEnabled(c);
}
std::vector<std::string> DialogDriver::items(int32_t id) const {
  const HWND c = getDlgItem(dialog_, id);
  return c && stateOf(c) ? stateOf(c)->items : std::vector<std::string>{};
}
int DialogDriver::selection(int32_t id) const {
  const HWND c = getDlgItem(dialog_, id);
  return c && stateOf(c) ? stateOf(c)->selection : LB_ERR;
}
int DialogDriver::progress(int32_t id) const {
  const HWND c = getDlgItem(dialog_, id);
  return c && stateOf(c) ? stateOf(c)->position : 0;
}
int32_t DialogDriver::focus() const {
  const HWND f = getFocus();
  // 0 when focus is outside this dialog, including on another window.
  return f && getParent(f) == dialog_ ? getDlgCtrlId(f) : 0;
}
Rect DialogDriver::rect() const { return getWindowRect(dialog_); }

// A dialog rule carrying a drive function; applyScript runs that function as one posted input
// instead of a list of actions.
Rule driveDialog(std::string dialog, std::function<void(DialogDriver&)> drive, bool repeat) {
  Rule r;
  r.kind = RuleKind::kDialog;
  r.dialog = std::move(dialog);
  r.drive = std::move(drive);
  r.repeat = repeat;
  return r;
}

}  // namespace platform::ui
