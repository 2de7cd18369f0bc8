// File: platform/ui/dialog.h
// Dialogs built from resource templates (platform/module/resources.h) with their controls, data exchange, and
// the driver that plays the user: the answers file's dialog rules and C++ tests use the same actions.
//
// A dialog is a top-level window of class "#32770" whose controls are child windows: edits (limit, password),
// buttons, default buttons, check boxes, radio buttons in groups, group boxes, statics, list boxes, a progress
// bar and a rich edit. Geometry follows the template: 4×8 dialog units are 6×13 pixels.
//
// Script: when a dialog opens, the first script rule for its template (id or name) and module answers it. Its
// actions are posted as input, so the dialog's loop handles messages the program posted earlier first; a
// C++ rule's driver function runs the same way. With no rule a modal dialog is not shown: doModal returns −1,
// the record says "unanswered" and a test fails unless it allowed that. A modal dialog still open when its
// rule's actions are spent and nothing else is pending (no message, no timer) is ended with −1 and reported
// unanswered too, so an unattended run never hangs. Shown visible (backend.h), the dialog is drawn and waits
// for the person for what no rule answers ("rule=person" in the record). A modeless dialog with no rule opens
// and waits for the program. Acting on a missing, hidden or disabled control is an error; from the answers file it fails the test.
//
// Record: "dialog-open" and "dialog-close" with the template, module and every control's state (edits with
// the password flag show "***"), and the result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/module/resources.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"

namespace platform::ui {

// Control messages and notifications (standard numbers).
inline constexpr uint32_t BM_GETCHECK = 0x00F0;
inline constexpr uint32_t BM_SETCHECK = 0x00F1;
inline constexpr uint32_t BM_CLICK = 0x00F5;
inline constexpr uint32_t EM_LIMITTEXT = 0x00C5;
inline constexpr uint32_t LB_ADDSTRING = 0x0180;
inline constexpr uint32_t LB_RESETCONTENT = 0x0184;
inline constexpr uint32_t LB_SETCURSEL = 0x0186;
inline constexpr uint32_t LB_GETCURSEL = 0x0188;
inline constexpr uint32_t LB_GETTEXT = 0x0189;
inline constexpr uint32_t LB_GETTEXTLEN = 0x018A;
inline constexpr uint32_t LB_GETCOUNT = 0x018B;
inline constexpr uint32_t LB_FINDSTRINGEXACT = 0x01A2;
inline constexpr uint32_t PBM_SETRANGE = 0x0401;
inline constexpr uint32_t PBM_SETPOS = 0x0402;
inline constexpr uint32_t PBM_GETPOS = 0x0408;
inline constexpr uint32_t BN_CLICKED = 0;
inline constexpr uint32_t BN_DOUBLECLICKED = 5;
inline constexpr uint32_t EN_CHANGE = 0x0300;
inline constexpr uint32_t LBN_SELCHANGE = 1;
inline constexpr uint32_t LBN_DBLCLK = 2;
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;
inline constexpr int LB_ERR = -1;

// The dialog window class.
inline constexpr const char* kDialogClass = "#32770";

// Converts dialog units to pixels (x: ×6/4, y: ×13/8).
NIMBO_EXPORT Rect dialogUnitsToPixels(int x, int y, int cx, int cy);

class DialogDriver;

class NIMBO_EXPORT Dialog {
 public:
  // A dialog of template key in resources; owner (0: none) is disabled while a modal one runs and is the window
  // it is centred on. module names the template's module for the script and the record ("" = the program).
  Dialog(res::Bundle resources, res::Key templateKey, HWND owner = 0, std::string module = "");
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Shows the dialog and runs its loop until endDialog; returns endDialog's result. −1 when it cannot be shown:
  // the template is missing or damaged (lastError() holds the code), no script rule answers it, or its rule says
  // cannot-show. The owner is disabled meanwhile and enabled again after.
  int doModal();
  // Creates the dialog, shows it and returns; the program's loop serves it (isDialogMessage). The window
  // destroys itself at endDialog.
  Result<HWND> createModeless();
  // Ends the dialog with result (a modal loop returns it; a modeless dialog is destroyed).
  void endDialog(int result);
  // The error of a doModal that returned −1 because the template could not be used.
  const Error& lastError() const { return error_; }

  HWND hwnd() const { return hwnd_; }
  HWND owner() const { return owner_; }
  bool isOpen() const { return hwnd_ != 0; }
  // True once endDialog ran (the window may still be there until its loop returns).
  bool hasEnded() const { return ended_; }
  const res::DialogTemplate& dialogTemplate() const { return template_; }
  std::string templateName() const;

  // Item access. Setting an edit's text sends EN_CHANGE to the dialog.
  HWND item(int32_t id) const;
  void setItemText(int32_t id, std::string_view text);
  std::string itemText(int32_t id) const;
  void checkButton(int32_t id, bool checked);
  bool isChecked(int32_t id) const;
  // Checks id and unchecks the other radio buttons from first to last.
  void checkRadioButton(int32_t first, int32_t last, int32_t id);
  void showItem(int32_t id, bool show);
  void enableItem(int32_t id, bool enable);
  void addListItem(int32_t id, std::string_view text);
  void setListSelection(int32_t id, int index);
  int listSelection(int32_t id) const;
  void setProgress(int32_t id, int position);
  // Focus and placement.
  void setFocusTo(int32_t id);
  // Centres the dialog on window other (0, missing or minimised: on the desktop).
  void centreOn(HWND other);
  // Runs doDataExchange: saveAndValidate true moves control values into members, false the other way.
  bool updateData(bool saveAndValidate);

 protected:
  // Called once the controls exist; true lets the first focusable control take the focus.
  virtual bool onInitDialog();
  // IDOK: updateData(true) then endDialog(IDOK). IDCANCEL: endDialog(IDCANCEL).
  virtual void onOk();
  virtual void onCancel();
  // Every other WM_COMMAND: id and notification code; true when handled.
  virtual bool onCommand(int32_t id, uint32_t code);
  // Other messages; return nullopt for the default handling.
  virtual std::optional<LRESULT> onMessage(uint32_t message, WPARAM wParam, LPARAM lParam);
  // Data exchange: use exchangeText/exchangeCheck/exchangeRadio/exchangeList with the direction given.
  virtual void doDataExchange(bool saveAndValidate);
  void exchangeText(bool save, int32_t id, std::string& value);
  void exchangeCheck(bool save, int32_t id, bool& value);
  // value is the index of the checked radio button of the group starting at firstId (−1 none).
  void exchangeRadio(bool save, int32_t firstId, int& value);
  void exchangeList(bool save, int32_t id, int& index);
  // Creates the dialog as a visible child filling parent's client area (a form view), recorded "form-open".
  Result<HWND> createChild(HWND parent);

 private:
  friend class DialogDriver;
  friend LRESULT dialogProc(HWND, uint32_t, WPARAM, LPARAM);
  Result<HWND> create();
  void recordState(std::string_view event, std::optional<int> result);
  void applyScript(const Rule& rule);
  LRESULT handle(uint32_t message, WPARAM wParam, LPARAM lParam);

  res::Bundle resources_;
  res::Key key_;
  HWND owner_ = 0;
  std::string module_;
  res::DialogTemplate template_;
  HWND hwnd_ = 0;
  bool modal_ = false;
  bool child_ = false;
  bool ended_ = false;
  int result_ = 0;
  bool scripted_ = false;
  std::shared_ptr<bool> scriptDone_;  // set once the rule's actions ran
  std::shared_ptr<std::function<void(size_t)>> steps_;  // posts the rule's next action
  std::string rule_;                  // the rule's origin, for the record
  Error error_;
};

// The user's hand on an open dialog of the calling thread. Each action is posted as input and returns once the
// dialog's thread handled it (and everything queued before it). Errors: errc::kNotFound (no such control, no
// such list item), errc::kAccessDenied (hidden or disabled control), errc::kBadHandle (the dialog is closed),
// errc::kBadParameter (an action that does not fit the control: check on an edit).
class NIMBO_EXPORT DialogDriver {
 public:
  explicit DialogDriver(HWND dialog) : dialog_(dialog) {}

  // Types text into an edit (replacing its text; cut to the edit's limit); EN_CHANGE follows.
  Result<void> type(int32_t id, std::string_view text);
  Result<void> check(int32_t id);
  Result<void> uncheck(int32_t id);
  // Clicks a button, check box or radio button (BN_CLICKED to the dialog).
  Result<void> click(int32_t id);
  // Selects the list item whose text is item (LBN_SELCHANGE); dblclick also sends LBN_DBLCLK.
  Result<void> select(int32_t id, std::string_view item);
  Result<void> dblclick(int32_t id, std::string_view item);
  // Presses the command button id (IDOK…), as Return or a click would.
  Result<void> press(int32_t id);
  // Closes the dialog by its close box (IDCANCEL).
  Result<void> close();
  // Runs one scripted action.
  Result<void> act(const Action& action);

  // State of the dialog and its controls.
  HWND hwnd() const { return dialog_; }
  bool isOpen() const;
  std::string text(int32_t id) const;
  bool checked(int32_t id) const;
  bool visible(int32_t id) const;
  bool enabled(int32_t id) const;
  std::vector<std::string> items(int32_t id) const;
  int selection(int32_t id) const;
  int progress(int32_t id) const;
  // The control id holding the focus (0: none or outside the dialog).
  int32_t focus() const;
  Rect rect() const;

 private:
  Result<HWND> usable(int32_t id) const;
  Result<void> run(std::function<Result<void>()> fn);
  HWND dialog_;
};

// A rule answering dialog (template id or name) whose driver function plays the user; used once unless repeat.
NIMBO_EXPORT Rule driveDialog(std::string dialog, std::function<void(DialogDriver&)> drive, bool repeat = false);

}  // namespace platform::ui
