// File: engine/engine.h
// The engine behind the ordinal entry points: one Engine per process (cvengine.dll keeps it), one session at a
// time, on the caller's thread. Every entry returns an engine code, 0 for success.
//
// A session (BeginSession … EndSession) opens engine.db, loads the pairs at once, registers the connectors of
// the stored product set, and creates the hidden engine window whose WM_COMMAND IDCANCEL cancels a run. A run
// (SyncAll, or SyncPair … EndRun) reports its progress through the callback and polls for a cancel at every
// step; each pair runs inside a storage overlay that commits only when the pair succeeds. A cancel that arrives
// after a pair's records were committed leaves that pair done and stops the pairs after it (4017).
//
// What a pair run does with the records is the pair runner's (setPairRunner); without one a pair fails with
// kCodeNoPairRunner after its preparing phase, so nothing is ever reported as synchronised that was not.
//
// The run log, <home>/cvengine/users/<user key>/run.log, gets one block per run: each pair's outcome and every
// error-log entry a connector made meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connectors/common/engine_binding.h"
#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "platform/ui/types.h"

namespace cvengine {

// The binding's vocabulary (product sets, pair entries, progress events) is the engine's own.
using connectors::desktopProductSet;
using connectors::kEventCompareRange;
using connectors::kEventCompareStep;
using connectors::kEventDialogAfter;
using connectors::kEventDialogBefore;
using connectors::kEventPairWindow;
using connectors::kEventPhase;
using connectors::kEventPhaseStart;
using connectors::kEventPoll;
using connectors::kEventRange;
using connectors::kEventRunEnd;
using connectors::kEventRunWindow;
using connectors::kEventStep;
using connectors::kSyncPairEntrySize;
using connectors::ProductSet;
using connectors::ProgressCallback;
using connectors::SyncPairEntry;

// Engine codes of the entry points.
inline constexpr int32_t kCodeCancelled = 4017;
inline constexpr int32_t kCodeRecordsSkipped = 4250;
inline constexpr int32_t kCodeBusy = 4251;          // a session or run is already active (re-entry)
inline constexpr int32_t kCodeNoSuchPair = 4252;
inline constexpr int32_t kCodeNoSession = 4253;      // an entry that needs a session was called without one
inline constexpr int32_t kCodeNoPairRunner = 4254;   // this engine has no record synchronisation for the pair
inline constexpr int32_t kCodeStoreFailed = 4255;    // engine.db could not be opened or written
inline constexpr int32_t kCodeHistoryDamaged = 4256; // engine.db's history is damaged: the run stopped before reading
inline constexpr int32_t kCodePairInUse = 4257;      // another run (of any process) is synchronising the pair
inline constexpr int32_t kCodeConnectFailed = 15215;
// Connector texts fetched during a session get codes in this range.
inline constexpr int32_t kFirstSessionCode = 20000;
inline constexpr int32_t kLastSessionCode = 20999;

// Settings dialog pages and behaviours offered by default (0x400, the reset page, is hidden).
inline constexpr uint64_t kDefaultVisibleOptions = 0x8 | 0x10 | 0x100 | 0x200 | 0x8000 | 0x20000 | 0x40000;
inline constexpr uint64_t kOptionRunDialogs = 0x100;
// The longest a run goes without looking at the engine window's messages while it polls for a cancel.
inline constexpr uint64_t kWindowPeekMs = 40;

// The text of an engine code ("" for an unknown one); 0x8004xxxx codes are looked up as xxxx.
std::string engineCodeText(int32_t code);

// What a pair runner gets: the pair, the services hub (scope and section set for side A), and a poll that
// reports progress event 22, serves the engine window and answers whether the run was cancelled.
struct PairRun {
  SectionPairRow pair;
  std::shared_ptr<ServiceHub> hub;
  std::function<void(int32_t event, int32_t value, int32_t value2)> progress;
  std::function<bool()> cancelled;
  Store* store = nullptr;
  std::string user;
  // Takes a line for the run log (the run's actions, record failures and the reason of a failed pair).
  std::function<void(const std::string&)> log;
  // What the run has checked of engine.db so far, kept across its pairs; nullptr: each pair checks it whole.
  HistoryCheck* historyCheck = nullptr;
};
// Runs the records of one pair; returns 0, or an engine code. Storage writes made meanwhile commit when it
// returns 0 and roll back otherwise.
using PairRunner = std::function<int32_t(PairRun&)>;

class Engine;
// What the settings dialog (ordinal 6) gets: the engine (texts of connector failures), its session's store, hub
// and user key, the owner window, the pages and controls offered (EngineSetOptionFlags) and the names given to
// ordinal 6.
struct SettingsRequest {
  Engine* engine = nullptr;
  Store* store = nullptr;
  std::shared_ptr<ServiceHub> hub;
  std::string user;
  platform::ui::HWND owner = 0;
  uint64_t visible = 0;
  std::string productName;
  std::string linkServer;
};
// Shows the settings dialog; returns 0 when the user accepted and everything was saved, 4017 when cancelled
// (nothing changed), or another engine code.
using SettingsDialog = std::function<int32_t(SettingsRequest&)>;

class Engine {
 public:
  // What identifies the state of a file: device, inode, size and modification time (ns).
  struct FileState {
    uint64_t device = 0, inode = 0, size = 0, modified = 0;
    bool operator==(const FileState&) const = default;
  };

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int32_t open(const char* tablesPath, const char* cntPath, const char* bakPath, const char* title,
               const uint32_t* productSet);
  int32_t registerConnector(const char* clsid, const char* tablesPath);
  int32_t beginSession(platform::ui::HWND parent, const char* userDir);
  int32_t loadConfiguration(int32_t what);
  int32_t pairCount() const;
  int32_t getPair(int32_t index, uint8_t* entry);
  int32_t setProgressCallback(ProgressCallback callback);
  int32_t setOptionFlags(uint64_t show, uint64_t hide);
  int32_t setProductName(const char* name);
  int32_t showSettings(const char* productName, const char* linkServer);
  int32_t syncAll(const char* title);
  int32_t syncPair(const char* title, int32_t index);
  int32_t endRun();
  int32_t endSession();
  // The text of code; for the code a pair of this process last failed with, followed by that failure's reason
  // as the run log tells it (the side, the step, what went wrong), so a caller that shows the text shows why.
  int32_t getErrorText(int32_t code, char* buffer, int32_t size) const;
  int32_t setUserDir(const char* userDir);
  int32_t syncSection(const char* logName, uint16_t sectionBit);
  // For a process that ends right after (nothing calls the engine again): ends the session, if one is open, as
  // EngineEndSession does, and closes engine.db as the destructor would, writing its clean-close note, but leaves
  // to the process's end what only frees memory and mappings.
  void closeAtProcessEnd();
  // Waits until the fold of engine.db's kept log that an open set off (see foldKeptLogAhead) is over.
  void waitForLogFold();

  // A text for a connector's own failure, kept for the rest of the process under a session code.
  int32_t addSessionText(std::string text);
  // The engine code of a failure hr that a connector method returned: a connector-own failure (facility 1000)
  // gets a session code whose text is fetched at once through the connector's IErrorText (or names the code
  // when the connector has no text for it), so EngineGetErrorText answers after the connector is gone and the
  // code fits 16 bits; 0x8004xxxx gives xxxx; anything else gives fallback.
  int32_t codeOfFailure(HRESULT hr, IUnknown* connector, int32_t fallback);
  void setPairRunner(PairRunner runner) { runner_ = std::move(runner); }
  // Without a settings dialog, ordinal 6 answers 4017 and changes nothing.
  void setSettingsDialog(SettingsDialog dialog) { settingsDialog_ = std::move(dialog); }
  // The hub of the session (null outside one): refusals, log, storage scope.
  const std::shared_ptr<ServiceHub>& hub() const { return hub_; }
  platform::ui::HWND window() const { return window_; }
  uint64_t visibleOptions() const { return visible_; }
  // Sets the cancel flag, as WM_COMMAND IDCANCEL to the engine window does.
  void cancel() { cancelRequested_ = true; }

 private:
  int32_t fail(int32_t code, const std::string& why);
  void progress(int32_t event, int32_t value, int32_t value2);
  bool poll();
  int32_t beginRun();
  int32_t runPair(const SectionPairRow& pair);
  int32_t runPairSteps(const SectionPairRow& pair);
  void finishRun();
  platform::Result<void> loadPairs();
  void applyRefusals();
  // <home>/cvengine/users/<user key>, the key made a single file name.
  platform::Result<std::string> userFolder() const;
  void logLine(std::string line);

  // The store of a session, opened at its beginning or taken from the session before.
  platform::Result<void> openSessionStore();
  void setStoreAside();
  // At the session's beginning, when engine.db's kept log holds kFoldAheadBytes or more, copies its pages into
  // the file on a connection and thread of its own (a passive checkpoint, which waits for no reader or writer), so
  // that the next write starts the log afresh and the next process to open the store reads back only what was
  // written since, not every run's log up to kKeptLogBytes. When every frame went into the file and nobody uses
  // the log, the fold also empties it (a checkpoint that truncates, again without waiting) and starts it afresh
  // with one frame, which the next write would otherwise do in its commit (the old log cut, the header synced). The
  // program's start timer and its run go on meanwhile; the store is never closed while the fold runs.
  void foldKeptLogAhead();
  class StoreLease;

  std::thread fold_;  // the fold of the kept log, while it runs
  // The state of engine.db as the last fold left it: the fold's own writes into the file do not make an idle
  // store look written by another program.
  std::shared_ptr<std::pair<std::mutex, FileState>> folded_ = std::make_shared<std::pair<std::mutex, FileState>>();
  std::unique_ptr<Store> store_;
  // The store of the last session, kept open for the next one in the same home, and the state of its file then.
  std::unique_ptr<Store> idleStore_;
  FileState idleStoreFile_;
  std::shared_ptr<ServiceHub> hub_;
  // The classes EngineRegisterConnector registered since the last session began, and when the first was: a
  // program registers its connector just before it begins a session, whose discovery need not read the same
  // table again moments later.
  RecentRegistrations recent_;
  std::chrono::steady_clock::time_point recentSince_;
  std::vector<SectionPairRow> pairs_;
  std::string user_ = "default";
  ProgressCallback callback_ = nullptr;
  uint64_t visible_ = kDefaultVisibleOptions;
  std::string productName_;
  platform::ui::HWND window_ = 0;
  platform::ui::HWND parent_ = 0;  // the caller's window given to BeginSession: owner of engine dialogs
  bool inSession_ = false;
  bool inRun_ = false;
  bool inCall_ = false;
  bool cancelRequested_ = false;
  HistoryCheck historyCheck_;  // of the current run
  bool peekDue_ = true;      // the next poll looks at the engine window's queue whatever the clock says
  uint64_t lastPeekMs_ = 0;  // the monotonic clock when it last looked
  PairRunner runner_;
  SettingsDialog settingsDialog_;
  std::map<int32_t, std::string> sessionTexts_;
  std::map<int32_t, std::string> failureReasons_;  // code → the reason of the last pair that failed with it
  std::vector<std::string> runLog_;  // lines of the current run, appended to users/<key>/run.log at its end
  int32_t nextSessionCode_ = kFirstSessionCode;
};

}  // namespace cvengine
