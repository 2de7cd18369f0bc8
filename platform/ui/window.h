// File: platform/ui/window.h
// The headless window system: window classes and windows, per-thread message queues and the message loop,
// timers, window state (show, enable, z-order, focus, geometry, text, properties) and messages between the
// processes of one home.
//
// Handles are 32 bits, never 0, unique across the processes of a home: each process reserves blocks of handles
// in <home>/run/desktop.db, so a handle names its owner. Top-level windows are rows of desktop.db (class, title,
// pid, thread, visible, enabled, minimised, z-order) that any process can find; rows of processes that have
// died are purged on lookup. Registered message numbers (0xC000 up) live there too, one per name ignoring ASCII
// case, so every process gets the same number.
//
// Messages to a window of another process travel over a Linux abstract Unix socket of the owner (named from a
// hash of the home and its pid). Only value-only messages cross: 0x400 and up (registered ones among them),
// WM_CLOSE and WM_COMMAND; others give errc::kBadParameter. sendMessage blocks until the owner handled the
// message, serving messages sent to the caller meanwhile, and fails after SendMessageTimeoutMs with
// errc::kTimeout. HWND_BROADCAST posts to every top-level window of the home.
//
// Queues are per thread: getMessage serves sent messages, then posted ones, then script input (dialog
// drivers), then due timers (WM_TIMER), then WM_QUIT. Timers run on the platform clock; on the manual clock a
// getMessage that would block advances the clock to the next due timer, and with no timer throws
// WouldBlockForever instead of hanging.
//
// Geometry is computed here and drawn, if at all, by the visible back end (backend.h): the desktop is 1024×768.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/ui/types.h"

namespace platform::ui {

// Messages (standard numbers).
inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_MOVE = 0x0003;
inline constexpr uint32_t WM_SIZE = 0x0005;
inline constexpr uint32_t WM_ACTIVATE = 0x0006;
inline constexpr uint32_t WM_SETFOCUS = 0x0007;
inline constexpr uint32_t WM_KILLFOCUS = 0x0008;
inline constexpr uint32_t WM_ENABLE = 0x000A;
inline constexpr uint32_t WM_SETTEXT = 0x000C;
inline constexpr uint32_t WM_GETTEXT = 0x000D;
inline constexpr uint32_t WM_GETTEXTLENGTH = 0x000E;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_SHOWWINDOW = 0x0018;
inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t WM_CHAR = 0x0102;
inline constexpr uint32_t WM_INITDIALOG = 0x0110;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

// Show commands (the SW_ numbers).
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;
inline constexpr int SW_SHOWDEFAULT = 10;

// Keys for WM_KEYDOWN.
inline constexpr uint32_t VK_RETURN = 0x0D;
inline constexpr uint32_t VK_ESCAPE = 0x1B;

// peekMessage flags.
inline constexpr uint32_t PM_NOREMOVE = 0x0;
inline constexpr uint32_t PM_REMOVE = 0x1;

// Posts to every top-level window of the home (postMessage only).
inline constexpr HWND HWND_BROADCAST = 0xFFFF;

// Window styles the headless system honours.
inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_DISABLED = 0x08000000;
inline constexpr uint32_t WS_MINIMIZE = 0x20000000;

// setWindowPos: where the window goes in the order, and what to leave alone.
inline constexpr HWND HWND_TOP = 0;
inline constexpr HWND HWND_BOTTOM = 1;
inline constexpr uint32_t SWP_NOSIZE = 0x0001;
inline constexpr uint32_t SWP_NOMOVE = 0x0002;
inline constexpr uint32_t SWP_NOZORDER = 0x0004;
inline constexpr uint32_t SWP_NOACTIVATE = 0x0010;
inline constexpr uint32_t SWP_SHOWWINDOW = 0x0040;
inline constexpr uint32_t SWP_HIDEWINDOW = 0x0080;

// Menus: the system (window) menu of a top-level window is the only menu; its handle is the window's.
using HMENU = uint32_t;
inline constexpr uint32_t MF_STRING = 0x0000;
inline constexpr uint32_t MF_GRAYED = 0x0001;
inline constexpr uint32_t MF_SEPARATOR = 0x0800;
// System commands (WM_SYSCOMMAND wParam; the low four bits are the system's own).
inline constexpr uint32_t SC_MOVE = 0xF010;
inline constexpr uint32_t SC_MINIMIZE = 0xF020;
inline constexpr uint32_t SC_CLOSE = 0xF060;
inline constexpr uint32_t SC_RESTORE = 0xF120;

// The low and high 16-bit halves of a parameter (WM_COMMAND: id and notification code).
constexpr uint32_t loWord(uint64_t v) { return static_cast<uint32_t>(v & 0xFFFF); }
constexpr uint32_t hiWord(uint64_t v) { return static_cast<uint32_t>((v >> 16) & 0xFFFF); }
constexpr WPARAM makeWParam(uint32_t lo, uint32_t hi) { return (lo & 0xFFFF) | ((hi & 0xFFFFull) << 16); }

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// The desktop's size in pixels.
inline constexpr Rect kDesktop{0, 0, 1024, 768};

struct MSG {
  HWND hwnd = 0;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  uint64_t time = 0;  // tickMs() when queued
};

// A window procedure. Called on the window's thread.
using WindowProc = std::function<LRESULT(HWND, uint32_t, WPARAM, LPARAM)>;

// Thrown by getMessage (and the loops built on it) under the manual clock when nothing is queued, no timer is
// set and nothing could ever arrive: a test that would hang fails instead.
class NIMBO_EXPORT WouldBlockForever : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- Ahead of the first window -------------------------------------------------------------------------------

// Starts this process's listener (the thread that takes other processes' messages to its windows) for the current
// home, which the first window would otherwise start. A program that maps modules on another thread during its
// start calls it before that mapping begins: a thread's creation waits while the dynamic linker maps a module.
// Starting it twice does nothing; errors are the socket's (the first window then tries again and reports them).
NIMBO_EXPORT Result<void> listenAhead();

// Right before the process ends: holds the calling thread and the listener thread to the processor the caller
// runs on. The end kills the listener, which sleeps waiting for a connection, and the process is over only when
// that thread has ended too; woken on the processor of the thread that ends the process, it runs there as soon
// as that thread is gone, where waking it on another processor (an idle one halted by the host, on a virtual
// machine) takes longer. Does nothing without a listener; the threads keep running where they are held.
NIMBO_EXPORT void keepListenerBesideCaller();

// --- Classes and windows -------------------------------------------------------------------------------------

// Registers a window class of this process (name compared ignoring ASCII case). Registering a name again
// replaces its procedure. An empty name or a missing procedure gives errc::kBadParameter.
NIMBO_EXPORT Result<void> registerClass(std::string_view className, WindowProc proc);
NIMBO_EXPORT bool isClassRegistered(std::string_view className);

struct CreateParams {
  std::string className;
  std::string title;
  uint32_t style = 0;        // WS_CHILD, WS_VISIBLE, WS_DISABLED, WS_MINIMIZE
  HWND parent = 0;           // the parent of a child window; the owner of a top-level one
  int32_t id = 0;            // a child's control id
  Rect rect{};               // pixels; parent's client coordinates for a child
};

// Creates a window of a registered class on the calling thread and sends it WM_CREATE (a result of -1 destroys
// it and fails with errc::kInitFailed). A top-level window (no WS_CHILD) becomes a row of desktop.db, topmost.
// Errors: errc::kNotFound for an unknown class; errc::kBadHandle for a parent that is not a window of this
// process; errors of desktop.db name the file.
NIMBO_EXPORT Result<HWND> createWindow(const CreateParams& params);
// Sends WM_DESTROY to the window and its children (children first), removes them, their timers and rows.
// errc::kBadHandle for a handle that is not a live window of this process.
NIMBO_EXPORT Result<void> destroyWindow(HWND hwnd);

// While one lives on a thread, the desktop.db rows of the top-level windows that thread makes, shows, enables or
// renames are held and written together in one transaction (each with its latest state), instead of one each:
// at the batch's end, and earlier before the process's next record event (so a record line never names a state
// its row does not show yet), before any other use of desktop.db by the process (a look-up finds the windows)
// and at any thread's look at its queue (a dialog's loop, a pump). For a step of a few window calls that neither
// waits nor records in between, such as a dialog's creation up to its showing. Batches nest.
class NIMBO_EXPORT RowBatch {
 public:
  RowBatch();
  ~RowBatch();
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;
};
// True for a live window of this process, or a top-level window of a live process of the home.
NIMBO_EXPORT bool isWindow(HWND hwnd);

// The topmost top-level window of the home whose class and title match (ASCII case ignored; nullopt matches
// any), hidden or not; 0 when none. Rows of dead processes are purged first.
NIMBO_EXPORT HWND findWindow(std::optional<std::string_view> className, std::optional<std::string_view> title);
// Every top-level window of the home, topmost first (dead processes purged).
NIMBO_EXPORT std::vector<HWND> topLevelWindows();
// The top-level windows created by the calling thread, oldest first.
NIMBO_EXPORT std::vector<HWND> threadWindows();
// The class of a window (local or top-level of another process); empty when none.
NIMBO_EXPORT std::string className(HWND hwnd);
// The process that owns hwnd; 0 when it names no live window.
NIMBO_EXPORT uint32_t windowProcessId(HWND hwnd);
// The thread (kernel thread id) that owns hwnd; 0 when unknown.
NIMBO_EXPORT uint32_t windowThreadId(HWND hwnd);
// The calling thread's id as windowThreadId reports it.
NIMBO_EXPORT uint32_t currentThreadId();

// Children, parents and control ids (local windows only).
NIMBO_EXPORT HWND getParent(HWND hwnd);
NIMBO_EXPORT std::vector<HWND> children(HWND hwnd);
NIMBO_EXPORT HWND getDlgItem(HWND parent, int32_t id);
NIMBO_EXPORT int32_t getDlgCtrlId(HWND hwnd);

// --- State ---------------------------------------------------------------------------------------------------

// Shows, hides, minimises or restores (SW_…); returns whether the window was visible before. Works on
// top-level windows of other processes too (the owner applies it and updates its row). A top-level window's
// change is recorded ("show").
NIMBO_EXPORT bool showWindow(HWND hwnd, int command);
NIMBO_EXPORT bool isWindowVisible(HWND hwnd);
// The window's own visible flag, whatever its parents' (a control of a dialog not shown yet).
NIMBO_EXPORT bool hasVisibleFlag(HWND hwnd);
NIMBO_EXPORT bool isIconic(HWND hwnd);
// Enables or disables; returns whether the window was disabled before. Recorded for top-level windows.
NIMBO_EXPORT bool enableWindow(HWND hwnd, bool enable);
NIMBO_EXPORT bool isWindowEnabled(HWND hwnd);
// Raises a top-level window above the others of the home (recorded "zorder"); also for other processes'.
NIMBO_EXPORT bool bringWindowToTop(HWND hwnd);
NIMBO_EXPORT bool setForegroundWindow(HWND hwnd);
// The topmost visible top-level window of the home; 0 when none.
NIMBO_EXPORT HWND getForegroundWindow();
// Keyboard focus of the calling thread; setFocus returns the previous focus (0 for a hidden, disabled or
// foreign window, which keeps the focus where it was).
NIMBO_EXPORT HWND setFocus(HWND hwnd);
NIMBO_EXPORT HWND getFocus();
// Puts a top-level window at the top (HWND_TOP) or the bottom (HWND_BOTTOM) of the home's window order unless
// SWP_NOZORDER, gives it rect unless SWP_NOMOVE and SWP_NOSIZE (either alone keeps that half of the old
// rectangle), then shows it (SWP_SHOWWINDOW) or hides it (SWP_HIDEWINDOW). A child's place in the order is
// not kept: only its rectangle and visibility change. A top-level window of another process can be placed at
// the top or bottom and shown or hidden, not moved. A z-order change is recorded ("zorder" with place=top or
// place=bottom). False for a handle that names no window, or an insertAfter other than HWND_TOP and
// HWND_BOTTOM.
NIMBO_EXPORT bool setWindowPos(HWND hwnd, HWND insertAfter, const Rect& rect, uint32_t flags);
// Geometry in pixels: a top-level window's rectangle is in screen coordinates, a child's in its parent's
// client coordinates. The client rectangle starts at 0,0.
NIMBO_EXPORT bool moveWindow(HWND hwnd, const Rect& rect);
NIMBO_EXPORT Rect getWindowRect(HWND hwnd);
NIMBO_EXPORT Rect getClientRect(HWND hwnd);
// Text: sends WM_SETTEXT / reads the window's text. Works for other processes' top-level windows' titles.
NIMBO_EXPORT bool setWindowText(HWND hwnd, std::string_view text);
NIMBO_EXPORT std::string getWindowText(HWND hwnd);
// Window properties (local windows): a value by name; removeProp returns the value it removed.
NIMBO_EXPORT bool setProp(HWND hwnd, std::string_view name, int64_t value);
NIMBO_EXPORT std::optional<int64_t> getProp(HWND hwnd, std::string_view name);
NIMBO_EXPORT std::optional<int64_t> removeProp(HWND hwnd, std::string_view name);
// A pointer-sized slot for the code behind a window (the framework keeps its object here).
NIMBO_EXPORT void setUserData(HWND hwnd, void* data);
NIMBO_EXPORT void* userData(HWND hwnd);
// Data the window owns: freed with the window (also when a test reset drops the windows). attachedData gives
// the pointer, nullptr when none.
NIMBO_EXPORT void attachData(HWND hwnd, std::shared_ptr<void> data);
NIMBO_EXPORT void* attachedData(HWND hwnd);

// Stores a window's text without sending WM_SETTEXT (controls keep their text this way).
NIMBO_EXPORT void setStoredText(HWND hwnd, std::string_view text);

// --- The system menu -----------------------------------------------------------------------------------------

struct MenuItem {
  uint32_t flags = MF_STRING;  // MF_STRING, MF_SEPARATOR, MF_GRAYED
  uint32_t id = 0;             // the system command it sends (0 for a separator)
  std::string text;
  bool operator==(const MenuItem&) const = default;
};

// The system menu of a top-level window of this process; 0 for any other handle. It starts with the standard
// items (Restore, greyed; Move; Minimize; a separator; Close); revert true puts them back, dropping what was
// appended.
NIMBO_EXPORT HMENU getSystemMenu(HWND hwnd, bool revert = false);
// Appends an item: MF_STRING with its command id and text, or MF_SEPARATOR (id and text ignored). Recorded
// ("menu" with the window, flags, id and text). False for a menu that getSystemMenu did not give.
NIMBO_EXPORT bool appendMenu(HMENU menu, uint32_t flags, uint32_t id, std::string_view text);
// The items of a menu, first to last; empty for an unknown menu.
NIMBO_EXPORT std::vector<MenuItem> menuItems(HMENU menu);
// The user picks item id of hwnd's system menu: WM_SYSCOMMAND (id, 0) is posted to the window, also one of
// another process (its owner checks its menu). Errors: errc::kBadHandle (no such top-level window),
// errc::kNotFound (no enabled item with that id; a separator is never picked).
NIMBO_EXPORT Result<void> chooseSystemMenuItem(HWND hwnd, uint32_t id);

// --- Messages ------------------------------------------------------------------------------------------------

// The number of a registered message: 0xC000 up, one per name ignoring ASCII case, the same in every process
// of the home. 0 for an empty name or when desktop.db cannot be used (the reason goes to stderr).
NIMBO_EXPORT uint32_t registerWindowMessage(std::string_view name);

// Posts to the window's queue (another thread or process too) and returns at once. HWND_BROADCAST posts to
// every top-level window of the home. 0 posts a thread message to the calling thread. Errors: errc::kBadHandle
// (no such window), errc::kBadParameter (a message that cannot cross to another process).
NIMBO_EXPORT Result<void> postMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam);
// Posts a message to the queue of thread threadId of this process (0: the calling thread).
NIMBO_EXPORT Result<void> postThreadMessage(uint32_t threadId, uint32_t message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure and returns its result: directly on the window's thread, else through the owner's
// queue, waiting up to timeoutMs while serving messages sent to this thread. Errors: errc::kBadHandle,
// errc::kBadParameter (HWND_BROADCAST; a message that cannot cross), errc::kTimeout (the owner did not answer
// in time; under the manual clock the wait checks once and advances the clock by the time-out).
NIMBO_EXPORT Result<LRESULT> sendMessageTimeout(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam,
                                                uint32_t timeoutMs);
// sendMessageTimeout with the SendMessageTimeoutMs setting; 0 on failure, with the code in lastError().
NIMBO_EXPORT LRESULT sendMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam);
// The error code of the calling thread's last failed sendMessage (0 after a success).
NIMBO_EXPORT uint32_t lastError();

// Waits for and removes the next message of the calling thread (hwnd 0: any of its windows and thread
// messages; else that window or its children), serving sent messages and script input while it waits. False
// for WM_QUIT. Throws WouldBlockForever (manual clock, nothing could arrive).
NIMBO_EXPORT bool getMessage(MSG& msg, HWND hwnd = 0);
// Like getMessage without waiting: true and the message when one is ready (removed with PM_REMOVE).
NIMBO_EXPORT bool peekMessage(MSG& msg, HWND hwnd = 0, uint32_t flags = PM_REMOVE);
// Calls the message's window procedure; returns its result (0 for thread messages and WM_TIMER of a thread
// timer with a callback, which is called).
NIMBO_EXPORT LRESULT dispatchMessage(const MSG& msg);
// Handles keyboard messages for a dialog (Return → IDOK, Escape → IDCANCEL) and dispatches messages for the
// dialog or its controls; true when msg was the dialog's.
NIMBO_EXPORT bool isDialogMessage(HWND dialog, const MSG& msg);
// Dispatches a message a loop got: a message for a dialog or its controls goes through isDialogMessage first.
NIMBO_EXPORT void translateAndDispatch(const MSG& msg);
// Makes the calling thread's getMessage return false (after the messages already posted).
NIMBO_EXPORT void postQuitMessage(int exitCode);
// Calls the default handling of a message: WM_CLOSE destroys the window, WM_SETTEXT stores the text,
// WM_GETTEXTLENGTH gives its length, WM_SYSCOMMAND SC_CLOSE sends WM_CLOSE and SC_MINIMIZE / SC_RESTORE
// minimise / restore; others give 0.
NIMBO_EXPORT LRESULT defWindowProc(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam);

// Runs a message loop until flag becomes true (checked after each message) or WM_QUIT arrives, which is
// posted again for the enclosing loop. Returns false when it ended for WM_QUIT. idle(count) runs while the
// queue is empty before waiting, count from 0, until it returns false.
NIMBO_EXPORT bool runLoopUntil(const std::function<bool()>& done, const std::function<bool(int)>& idle = {});

// --- Timers --------------------------------------------------------------------------------------------------

using TimerProc = std::function<void(HWND, uint32_t id, uint64_t tickMs)>;
// Sets (or resets) timer id of hwnd, due every intervalMs of the platform clock (at least 1). With a callback the
// WM_TIMER calls it instead of the window procedure. hwnd 0 makes a thread timer with a fresh id, returned.
// Returns 0 for a handle that is not a window of the calling thread.
NIMBO_EXPORT uint32_t setTimer(HWND hwnd, uint32_t id, uint32_t intervalMs, TimerProc callback = {});
NIMBO_EXPORT bool killTimer(HWND hwnd, uint32_t id);

// --- Script input ---------------------------------------------------------------------------------------------

// Queues fn as user input for the calling thread: it runs from getMessage after the messages posted before it.
// Returns a counter that becomes true once fn has run.
NIMBO_EXPORT std::shared_ptr<bool> postInput(std::function<void()> fn);
// True when the calling thread's queue holds nothing to handle now (no sent or posted message, no input, no
// due timer).
NIMBO_EXPORT bool queueIdle();
// Serves the messages sent to the calling thread and dispatches the messages posted to it so far, once each
// (a message box does this before it answers). Input and timers wait for the next loop.
NIMBO_EXPORT void dispatchQueuedOnce();
// True when the calling thread has a timer set.
NIMBO_EXPORT bool hasTimers();

}  // namespace platform::ui
