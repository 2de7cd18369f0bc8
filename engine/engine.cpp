// The engine's session, pair list, runs, progress and cancel, and error texts.
#include "engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "connectors/common/codes.h"
#include "connectors/common/engine_binding.h"
#include "engine/registration.h"
#include "outside/common/control.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/home_path.h"
#include "platform/base/text.h"
#include "platform/ui/window.h"

namespace cvengine {

namespace ui = platform::ui;

namespace {

constexpr const char* kWindowClass = "CvEngineWindow";
constexpr size_t kMaxSeedTableBytes = connectors::table::kMaxTableBytes;

struct CodeText {
  int32_t code;
  const char* text;
};

// The engine's own texts. Each names what failed and why, so a caller can show it as it is.
constexpr CodeText kTexts[] = {
    {4002, "The synchronisation engine could not open a file it needs."},
    {4003, "A buffer was too small for the text or data the engine had to return."},
    {4004, "The synchronisation engine ran out of memory."},
    {4006, "There are no more records to read."},
    {4017, "The synchronisation was cancelled by the user."},
    {4018, "Reading records from one side of the pair failed; nothing was written."},
    {4019, "Writing records to one side of the pair failed; see the run log for the records concerned."},
    {4026, "The connector's field-definition table could not be read or names another connector class."},
    {4031, "A connector asked the engine for a service the engine does not offer."},
    {4035, "The data source is empty."},
    {4107, "A connector could not be created or initialised."},
    {4250, "Some records were skipped; see the run log for the records and the reasons."},
    {4251, "A synchronisation session or run is already active."},
    {4252, "There is no such synchronisation pair."},
    {4253, "The synchronisation engine has no open session."},
    {4254, "This engine cannot synchronise the records of this pair yet."},
    {4255, "The engine's store (engine.db) could not be opened or written."},
    {4256, "The synchronisation history (engine.db) is damaged; nothing was synchronised. Reset the pair to start "
           "its history again."},
    {4257, "Another synchronisation of this pair is running; nothing was read or written. Synchronise it again once "
           "that run has ended."},
    {15215, "The connection to the Nimbo service failed. Check the network connection and try again."},
};

}  // namespace

std::string engineCodeText(int32_t code) {
  uint32_t u = static_cast<uint32_t>(code);
  if ((u & 0xFFFF0000u) == 0x80040000u) code = static_cast<int32_t>(u & 0xFFFFu);
  for (const CodeText& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return {};
}

Engine::Engine() = default;

Engine::~Engine() {
  if (inSession_) endSession();
  waitForLogFold();
}

void Engine::waitForLogFold() {
  if (fold_.joinable()) fold_.join();
}

int32_t Engine::fail(int32_t code, const std::string& why) {
  std::fprintf(stderr, "cvengine: %s\n", why.c_str());
  // The reason goes with the code's text too (EngineGetErrorText), so a program that shows it shows why.
  if (code != 0 && failureReasons_.size() < 1000) failureReasons_[code] = why;
  return code;
}

// Outside a session, a call that needs the store takes up the one set aside by the last session or call (or
// opens it) and sets it aside again when it returns: a program's start (EngineOpen, the registrations, then the
// session) opens engine.db once.
class Engine::StoreLease {
 public:
  explicit StoreLease(Engine& e) : e_(e), borrowed_(!e.store_) {
    if (borrowed_) opened_ = e.openSessionStore();
  }
  ~StoreLease() {
    if (borrowed_) e_.setStoreAside();
  }
  const platform::Result<void>& opened() const { return opened_; }
  Store* operator->() const { return e_.store_.get(); }

 private:
  Engine& e_;
  bool borrowed_;
  platform::Result<void> opened_ = platform::success();
};

int32_t Engine::open(const char* tablesPath, const char* cntPath, const char* bakPath, const char* title,
                     const uint32_t* productSet) {
  StoreLease store(*this);
  if (!store.opened()) return fail(kCodeStoreFailed, store.opened().error().text());
  std::vector<std::pair<const char*, std::string>> values = {{"tables_path", tablesPath ? tablesPath : ""},
                                                             {"cnt_path", cntPath ? cntPath : ""},
                                                             {"bak_path", bakPath ? bakPath : ""},
                                                             {"title", title ? title : ""}};
  if (productSet) {
    auto set = ProductSet::fromWords(productSet, 1 + ProductSet::kMaxMasks);
    if (!set) return fail(kCodeStoreFailed, "EngineOpen: bad product set: " + set.error().text());
    std::string words;
    for (uint32_t w : set->words()) words += (words.empty() ? "" : ",") + std::to_string(w);
    values.emplace_back("products", std::move(words));
  }
  // A program opens the engine with the same values at every start: only a value that differs is written, all
  // in one transaction, so an unchanged start commits nothing to engine.db.
  auto putChanged = [&]() -> platform::Result<void> {
    // The values held now, read in one statement.
    std::map<std::string, std::string, std::less<>> held;
    {
      ASSIGN_OR_RETURN(auto s, store->db().prepare(connectors::store_sql::kOpenSettings));
      while (true) {
        ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) break;
        held.emplace(s.text(0), s.text(1));
      }
    }
    std::optional<platform::Transaction> tx;
    for (const auto& [key, value] : values) {
      if (auto now = held.find(key); now != held.end() && now->second == value) continue;
      if (!tx) {
        ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(store->db()));
        tx.emplace(std::move(t));
      }
      RETURN_IF_ERROR(store->setSetting(key, value));
    }
    return tx ? tx->commit() : platform::success();
  };
  if (!putChanged()) return fail(kCodeStoreFailed, "EngineOpen: cannot write the settings of engine.db");
  // The given tables file seeds engine.db once, when no system is registered yet. It is only read.
  auto systems = store->systems();
  if (systems && systems->empty() && tablesPath && *tablesPath) {
    auto text = platform::fs::readFile(tablesPath, kMaxSeedTableBytes);
    if (text) {
      auto table = connectors::table::parse(*text);
      if (table) {
        auto stored = store->putSystem(*table, *text, table->hasClsid ? "com" : "translator", "");
        if (!stored) fail(0, "EngineOpen: cannot import " + std::string(tablesPath) + ": " + stored.error().text());
      } else {
        // The open goes on without the table; the connectors it describes fail later with 4026, told with this.
        (void)fail(kCodeBadTable, "EngineOpen: the field-definition table " + std::string(tablesPath) +
                                      " is not imported: " + table.error().text());
      }
    }
  }
  return 0;
}

int32_t Engine::registerConnector(const char* clsid, const char* /*tablesPath*/) {
  if (!clsid) return kCodeConnectorUnusable;
  StoreLease lease(*this);
  if (!lease.opened()) return fail(kCodeStoreFailed, lease.opened().error().text());
  Store* store = store_.get();
  auto hub = hub_ ? hub_ : std::make_shared<ServiceHub>(&store->storage(), storageScope(0, 'A', user_));
  auto r = cvengine::registerConnector(*store, clsid, hub);
  if (!r) {
    int32_t code = static_cast<int32_t>(r.error().code);
    return fail(code == kCodeBadTable ? kCodeBadTable : kCodeConnectorUnusable, "EngineRegisterConnector: " + r.error().text());
  }
  CLSID parsed;
  if (SUCCEEDED(platform::com::guidFromString(clsid, &parsed))) {
    if (recent_.empty()) recentSince_ = std::chrono::steady_clock::now();
    recent_.insert_or_assign(platform::com::toString(parsed), *r);
  }
  return 0;
}

void Engine::applyRefusals() {
  // Test switches of the control store: setting "refuse.<object>" = "{IID}[,{IID}…]". A home without that store
  // has none, and a session neither makes the store nor pays for opening it.
  struct stat st {};
  if (::stat(platform::Home(platform::currentHomePath()).file("outside/cvengine/control.db").c_str(), &st) != 0) return;
  auto control = outside::Control::open(platform::Home::current(), "cvengine");
  if (!control) return;
  auto all = control->settings().all();
  if (!all) return;
  for (const auto& [key, value] : *all) {
    if (key.rfind("refuse.", 0) != 0) continue;
    auto object = serviceObjectNamed(key.substr(7));
    if (!object) continue;
    size_t pos = 0;
    while (pos < value.size()) {
      size_t end = value.find(',', pos);
      if (end == std::string::npos) end = value.size();
      GUID iid;
      if (SUCCEEDED(platform::com::guidFromString(value.substr(pos, end - pos), &iid))) hub_->refuse(*object, iid);
      pos = end + 1;
    }
  }
}

namespace {

// The device, inode, size and modification time of the file at path; all 0 when it cannot be read.
Engine::FileState fileState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

// A HotSync begins and ends a session for every database: opening engine.db (its schema made sure of) and
// closing it (the checkpoint of its write-ahead log) would cost more than a section with little to do. The
// store of the last session is therefore kept open and taken up again when the next session is in the same
// home and its file is the one it left (same file, size and time: no other program wrote into it since, nor
// replaced it); else it is closed and the store opened anew. Between sessions it holds no transaction, so other
// processes read and write engine.db as ever.
platform::Result<void> Engine::openSessionStore() {
  std::unique_ptr<Store> idle = std::move(idleStore_);
  if (idle) {
    // The path the home gives now, made without looking the home's folders up: the idle store's open made sure
    // of them, and its file found there as it was left shows they are there still (a system call or three less
    // at each of a start's engine calls).
    const std::string path = storePath(platform::Home(platform::currentHomePath()));
    const FileState now = fileState(path);
    FileState folded;
    {
      std::lock_guard<std::mutex> lock(folded_->first);
      folded = folded_->second;
    }
    if (idle->db().path() == path && idleStoreFile_ != FileState{} &&
        (now == idleStoreFile_ || (now != FileState{} && now == folded))) {
      idle->freshStorage();
      store_ = std::move(idle);
      return platform::success();
    }
    waitForLogFold();
    idle.reset();
  }
  ASSIGN_OR_RETURN(Store store, Store::open(platform::Home::current()));
  store_ = std::make_unique<Store>(std::move(store));
  return platform::success();
}

void Engine::foldKeptLogAhead() {
  if (fold_.joinable()) return;
  const std::string path = store_->db().path();
  struct stat st {};
  if (::stat((path + "-wal").c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < kFoldAheadBytes) return;
  try {
    fold_ = std::thread([path, folded = folded_] {
      // A connection of its own, which neither takes nor writes the clean-close note, and is never the last to
      // close (the store's own stays open until this thread is joined). A fold that fails leaves the log as it was.
      auto db = platform::Db::open(path);
      if (!db || !db->exec("PRAGMA wal_checkpoint(PASSIVE)")) return;
      // Once every frame is in the file, the log is emptied here as well: the run's first write would
      // otherwise cut the old log's megabytes off (journal_size_limit) in its commit. Without waiting: a
      // reader or writer of the log meanwhile leaves it as it is, for the run to restart as before.
      [&db] {
        if (!db->exec("PRAGMA busy_timeout=0")) return;
        auto emptied = db->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!emptied) return;
        auto row = emptied->step();
        if (!row || !*row || emptied->int64(0) != 0 || emptied->int64(1) != 0) return;
        emptied->reset();
        // The emptied log starts afresh here with one frame (the schema's number written as it is), so that the
        // sync of the new log's header is this thread's and the run's first write only appends.
        auto t = platform::Transaction::begin(*db);
        if (!t) return;
        int64_t version = 0;
        {
          auto read = db->prepare("PRAGMA user_version");
          if (!read) return;
          auto got = read->step();
          if (!got || !*got) return;
          version = read->int64(0);
        }
        if (db->exec("PRAGMA user_version=" + std::to_string(version))) (void)t->commit();
      }();
      const FileState after = fileState(path);
      std::lock_guard<std::mutex> lock(folded->first);
      folded->second = after;
    });
  } catch (const std::system_error&) {
    // No thread to be had: the log stays, read back again by the next open, as before.
  }
}

void Engine::setStoreAside() {
  if (!store_) return;
  idleStoreFile_ = fileState(store_->db().path());
  idleStore_ = std::move(store_);
}

int32_t Engine::beginSession(ui::HWND parent, const char* userDir) {
  if (inSession_ || inCall_) return kCodeBusy;
  if (auto opened = openSessionStore(); !opened) return fail(kCodeStoreFailed, "EngineBeginSession: " + opened.error().text());
  user_ = userDir && *userDir ? userDir : "default";
  parent_ = parent;
  hub_ = std::make_shared<ServiceHub>(&store_->storage(), storageScope(0, 'A', user_));
  hub_->onLog = [this](const LogEntry& e) {
    static const char* const kKinds[] = {"error", "warning", "code", "text", "trace"};
    char codes[64];
    std::snprintf(codes, sizeof codes, " (message %d, 0x%08X)", e.messageId, static_cast<uint32_t>(e.hr));
    logLine(std::string("  connector ") + kKinds[static_cast<int>(e.kind)] + " at " + e.file + ":" +
            std::to_string(e.line) + (e.text.empty() ? "" : ": " + e.text) +
            (e.kind == LogEntry::Kind::kCode || e.kind == LogEntry::Kind::kText ? codes : ""));
  };
  applyRefusals();
  visible_ = kDefaultVisibleOptions;
  cancelRequested_ = false;

  // The connectors of the stored product set; the desktop's set when EngineOpen never ran (the link server).
  ProductSet products = desktopProductSet();
  if (auto words = store_->setting("products"); words && *words && !(*words)->empty()) {
    std::vector<uint32_t> w;
    std::string_view s = **words;
    while (!s.empty()) {
      size_t comma = s.find(',');
      w.push_back(static_cast<uint32_t>(std::strtoul(std::string(s.substr(0, comma)).c_str(), nullptr, 10)));
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    }
    if (auto set = ProductSet::fromWords(w.data(), w.size())) products = *set;
  }
  // Registrations of this program's own start are taken as they are; older ones (a module may have been
  // replaced since) are made again.
  constexpr auto kRecent = std::chrono::seconds(10);
  RecentRegistrations recent = std::exchange(recent_, {});
  if (std::chrono::steady_clock::now() - recentSince_ > kRecent) recent.clear();
  auto found = discover(*store_, products, hub_, recent);
  if (found) {
    for (const std::string& u : found->unavailable) fail(0, "EngineBeginSession: " + u);
  }
  // Pairs are loaded at once: callers list them before EngineLoadConfiguration.
  if (auto r = loadPairs(); !r) {
    waitForLogFold();
    store_.reset();
    hub_.reset();
    return fail(kCodeStoreFailed, "EngineBeginSession: " + r.error().text());
  }

  (void)ui::registerClass(kWindowClass, [](ui::HWND hwnd, uint32_t message, ui::WPARAM w, ui::LPARAM l) -> ui::LRESULT {
    if (message == ui::WM_COMMAND && ui::loWord(w) == static_cast<uint32_t>(ui::IDCANCEL)) {
      if (auto* engine = static_cast<Engine*>(ui::userData(hwnd))) engine->cancel();
      return 0;
    }
    return ui::defWindowProc(hwnd, message, w, l);
  });
  ui::CreateParams params;
  params.className = kWindowClass;
  params.title = productName_.empty() ? "Synchronisation" : productName_;
  params.parent = parent;
  auto window = ui::createWindow(params);
  if (!window && parent) {
    params.parent = 0;
    window = ui::createWindow(params);
  }
  if (window) {
    window_ = *window;
    ui::setUserData(window_, this);
  } else {
    window_ = 0;
    fail(0, "EngineBeginSession: no engine window, a run cannot be cancelled: " + window.error().text());
  }
  inSession_ = true;
  // Set off last, when the caller is about to wait (the desktop's start timer) or to run: a thread started
  // while the program was still starting slowed the start by more than the smaller log saved.
  foldKeptLogAhead();
  return 0;
}

platform::Result<void> Engine::loadPairs() {
  std::vector<SystemRow> systems;
  std::vector<SectionPairRow> pairs;
  {
    // Read on one snapshot; a pair whose system vanished is written after it.
    ReadSnapshot read(store_->db());
    ASSIGN_OR_RETURN(systems, store_->systems());
    ASSIGN_OR_RETURN(pairs, store_->sectionPairs(systems));
  }
  for (SectionPairRow& p : pairs) {
    bool present = false;
    for (const SystemRow& s : systems) present = present || s.id == p.systemB;
    bool presentA = false;
    for (const SystemRow& s : systems) presentA = presentA || s.id == p.systemA;
    if (p.enabled && (!present || !presentA)) {
      RETURN_IF_ERROR(store_->setPairEnabled(p.id, false));  // its system vanished
      p.enabled = false;
    }
  }
  pairs_ = std::move(pairs);
  return platform::success();
}

int32_t Engine::loadConfiguration(int32_t what) {
  if (!inSession_) return kCodeNoSession;
  if (inRun_) return kCodeBusy;
  if (what & 1) {
    if (auto r = loadPairs(); !r) return fail(kCodeStoreFailed, "EngineLoadConfiguration: " + r.error().text());
  }
  return 0;
}

int32_t Engine::pairCount() const { return inSession_ ? static_cast<int32_t>(pairs_.size()) : 0; }

int32_t Engine::getPair(int32_t index, uint8_t* entry) {
  if (!inSession_) return kCodeNoSession;
  if (!entry || index < 0 || static_cast<size_t>(index) >= pairs_.size()) return kCodeNoSuchPair;
  const SectionPairRow& p = pairs_[index];
  SyncPairEntry e;
  e.pairId = static_cast<uint16_t>(p.id);
  e.sectionType = static_cast<uint16_t>(p.type);
  e.systemA = static_cast<uint16_t>(p.systemA);
  e.systemB = static_cast<uint16_t>(p.systemB);
  e.sectionA = static_cast<uint16_t>(p.sectionA);
  e.sectionB = static_cast<uint16_t>(p.sectionB);
  e.name = p.name.substr(0, SyncPairEntry::kMaxNameLength);
  e.enabled = p.enabled ? 1 : 0;
  e.direction = p.direction;
  e.hotSync = p.hotsync ? 1 : 0;
  auto r = e.encode(std::span<uint8_t>(entry, kSyncPairEntrySize));
  return r ? 0 : fail(kCodeNoSuchPair, "EngineGetPair: " + r.error().text());
}

int32_t Engine::setProgressCallback(ProgressCallback callback) {
  callback_ = callback;
  return 0;
}

int32_t Engine::setOptionFlags(uint64_t show, uint64_t hide) {
  visible_ = (visible_ | show) & ~hide;
  if (hub_) hub_->unattended = (visible_ & kOptionRunDialogs) == 0 || !callback_;
  if (store_) (void)store_->setSetting("visible_options", std::to_string(visible_));
  return 0;
}

int32_t Engine::setProductName(const char* name) {
  productName_ = name ? name : "";
  if (window_) ui::setWindowText(window_, productName_);
  return 0;
}

int32_t Engine::showSettings(const char* productName, const char* linkServer) {
  if (!inSession_) return kCodeNoSession;
  if (inRun_ || inCall_) return kCodeBusy;
  if (!settingsDialog_ || !store_) return kCodeCancelled;
  SettingsRequest request;
  request.engine = this;
  request.store = store_.get();
  request.hub = hub_;
  request.user = user_;
  request.owner = parent_;
  request.visible = visible_;
  request.productName = productName && *productName ? productName : productName_;
  request.linkServer = linkServer ? linkServer : "";
  inCall_ = true;
  progress(kEventDialogBefore, 0, 0);
  const int32_t result = settingsDialog_(request);
  progress(kEventDialogAfter, 0, 0);
  inCall_ = false;
  // The pair list of ordinals 10 and 11 shows what the dialog saved.
  if (auto loaded = loadPairs(); !loaded) return fail(kCodeStoreFailed, loaded.error().text());
  return result;
}

void Engine::progress(int32_t event, int32_t value, int32_t value2) {
  if (callback_) callback_(event, value, value2);
}

bool Engine::poll() {
  progress(kEventPoll, 0, 0);
  // The engine window's queue (a Cancel from another thread or process) is looked at on a pair's first poll and
  // then once per kWindowPeekMs: the poll comes for every record, and a look takes the queue's lock and walk.
  // A Cancel sent on this thread (the desktop's callback) sets the flag at once.
  if (window_) {
    const uint64_t now = platform::clock::tickMs();
    if (peekDue_ || now - lastPeekMs_ >= kWindowPeekMs) {
      peekDue_ = false;
      lastPeekMs_ = now;
      ui::MSG msg;
      for (int i = 0; i < 64 && ui::peekMessage(msg, window_); ++i) ui::dispatchMessage(msg);
    }
  }
  return cancelRequested_;
}

platform::Result<std::string> Engine::userFolder() const {
  std::string user = user_;
  for (char& c : user) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (user == "." || user == "..") user = "_";
  return platform::Home::current().sub("cvengine/users/" + user);
}

void Engine::logLine(std::string line) {
  if (inRun_ && runLog_.size() < 100000) runLog_.push_back(std::move(line));
}

int32_t Engine::beginRun() {
  if (!inSession_) return kCodeNoSession;
  if (inCall_) return kCodeBusy;
  if (inRun_) return 0;
  inRun_ = true;
  runLog_.clear();
  failureReasons_.clear();  // a run's failures are told with their own reasons only
  historyCheck_ = {};       // each run checks engine.db afresh
  // The pages a run writes gather in engine.db's write-ahead log: one checkpoint (a copy into the file and its
  // fsyncs) when a session closes the store with a log past kKeptLogBytes, instead of one per thousand pages
  // while the user waits. The log
  // is still bounded: past 32768 pages (128 MiB; a first synchronisation of 50,000 contacts writes about half)
  // the run checkpoints. A failure here only leaves SQLite's own checkpoints on.
  (void)store_->db().exec("PRAGMA wal_autocheckpoint=32768");
  logLine("run begins");
  cancelRequested_ = false;
  hub_->sessionMode = 1;
  hub_->unattended = (visible_ & kOptionRunDialogs) == 0 || !callback_;
  progress(kEventRunWindow, static_cast<int32_t>(window_), 10);
  return 0;
}

void Engine::finishRun() {
  if (!inRun_) return;
  store_->storage().rollbackRun();
  // A session that goes on after the run checkpoints with its next commit once the log passes kKeptLogBytes.
  (void)store_->db().exec(kKeptLogPragma);
  logLine("run ends");
  inRun_ = false;
  auto folder = userFolder();
  // Private like every file of the engine (0600 whatever the umask): the log names records and people.
  std::FILE* f = nullptr;
  if (folder) {
    const std::string path = *folder + "/run.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && ::fchmod(fd, 0600) == 0) f = ::fdopen(fd, "ab");
    if (!f && fd >= 0) ::close(fd);
  }
  if (f) {
    for (const std::string& line : runLog_) std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  } else {
    fail(0, "cannot append to the run log of user " + user_);
  }
  runLog_.clear();
  progress(kEventRunEnd, 0, 0);
}

int32_t Engine::runPair(const SectionPairRow& pair) {
  const size_t linesBefore = runLog_.size();
  int32_t result = runPairSteps(pair);
  // The last line the pair logged is the reason it failed; a failure without one keeps no older reason.
  if (result != 0 && runLog_.size() > linesBefore && failureReasons_.size() < 1000) {
    failureReasons_[result] = runLog_.back();
  } else if (result != 0) {
    failureReasons_.erase(result);
  }
  logLine("pair " + std::to_string(pair.id) + " \"" + pairLabel(pair) + "\": " +
          (result == 0 ? std::string("done") : std::to_string(result) + " " + engineCodeText(result)));
  return result;
}

int32_t Engine::runPairSteps(const SectionPairRow& pair) {
  peekDue_ = true;
  progress(kEventPairWindow, static_cast<int32_t>(window_), 10);
  progress(kEventPhase, 0, 10);
  progress(kEventPhaseStart, 0, 0);
  if (poll()) return kCodeCancelled;
  if (!runner_) return fail(kCodeNoPairRunner, "pair " + std::to_string(pair.id) + " (\"" + pairLabel(pair) + "\"): no record synchronisation in this engine");

  hub_->setScope(storageScope(pair.systemPair, 'A', user_));
  PairRun run;
  run.pair = pair;
  run.hub = hub_;
  run.progress = [this](int32_t e, int32_t v, int32_t v2) { progress(e, v, v2); };
  run.cancelled = [this] { return poll(); };
  run.store = store_.get();
  run.user = user_;
  run.log = [this](const std::string& line) { logLine(line); };
  run.historyCheck = &historyCheck_;
  Storage& storage = store_->storage();
  storage.beginRun();
  int32_t result = runner_(run);
  // A cancel that came after the runner finished leaves this pair done (its records and history are
  // committed); it stops the pairs after it.
  if (result == 0) {
    if (auto r = storage.commitRun(); !r) result = fail(kCodeStoreFailed, "pair " + std::to_string(pair.id) + ": " + r.error().text());
  } else {
    storage.rollbackRun();
  }
  hub_->setScope(storageScope(0, 'A', user_));
  return result;
}

int32_t Engine::syncAll(const char* /*title*/) {
  if (inRun_ || inCall_) return kCodeBusy;
  if (int32_t r = beginRun(); r != 0) return r;
  inCall_ = true;
  int32_t first = 0;
  for (const SectionPairRow& p : pairs_) {
    if (!p.enabled || p.hotsync) continue;
    if (cancelRequested_) {
      if (first == 0) first = kCodeCancelled;
      break;
    }
    int32_t r = runPair(p);
    if (r != 0 && first == 0) first = r;
    if (r == kCodeCancelled) break;
  }
  inCall_ = false;
  finishRun();
  return first;
}

int32_t Engine::syncPair(const char* /*title*/, int32_t index) {
  if (inCall_) return kCodeBusy;
  if (!inSession_) return kCodeNoSession;
  if (index < 0 || static_cast<size_t>(index) >= pairs_.size()) return kCodeNoSuchPair;
  if (int32_t r = beginRun(); r != 0) return r;
  inCall_ = true;
  int32_t r = runPair(pairs_[index]);
  inCall_ = false;
  return r;
}

int32_t Engine::endRun() {
  if (inCall_) return kCodeBusy;
  finishRun();
  return 0;
}

int32_t Engine::endSession() {
  if (inCall_) return kCodeBusy;
  if (!inSession_) return 0;
  finishRun();
  if (window_) {
    (void)ui::destroyWindow(window_);
    window_ = 0;
  }
  pairs_.clear();
  hub_.reset();
  setStoreAside();
  inSession_ = false;
  return 0;
}

void Engine::closeAtProcessEnd() {
  if (inCall_) return;  // a run still under way is left as a killed one would be: its next run recovers it
  endSession();
  waitForLogFold();
  for (std::unique_ptr<Store>* store : {&store_, &idleStore_}) {
    if (*store) (*store)->db().closeAtProcessEnd();
  }
}

int32_t Engine::addSessionText(std::string text) {
  int32_t code = nextSessionCode_;
  nextSessionCode_ = nextSessionCode_ == kLastSessionCode ? kFirstSessionCode : nextSessionCode_ + 1;
  sessionTexts_[code] = std::move(text);
  return code;
}

int32_t Engine::codeOfFailure(HRESULT hr, IUnknown* connector, int32_t fallback) {
  const uint32_t u = static_cast<uint32_t>(hr);
  if (connectors::facilityOf(hr) == connectors::kConnectorFacility) {
    std::string text;
    platform::com::ComPtr<IErrorText> errorText;
    if (connector && SUCCEEDED(connector->QueryInterface(IErrorText::kIid, errorText.putVoid())) && errorText) {
      char buffer[512] = {};
      int32_t size = sizeof buffer;
      if (SUCCEEDED(errorText->GetErrorText(hr, &size, buffer))) {
        buffer[sizeof buffer - 1] = '\0';
        text.assign(buffer, platform::text::cutLength(buffer, sizeof buffer - 1));
      }
    }
    if (text.empty()) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", u);
      text = std::string("The connector reported its failure ") + code + " without a text for it.";
    }
    return addSessionText(std::move(text));
  }
  if ((u & 0xFFFF0000u) == 0x80040000u) return static_cast<int32_t>(u & 0xFFFFu);
  return fallback;
}

int32_t Engine::getErrorText(int32_t code, char* buffer, int32_t size) const {
  std::string text;
  if (auto it = sessionTexts_.find(code); it != sessionTexts_.end()) {
    text = it->second;
  } else {
    text = engineCodeText(code);
  }
  const uint32_t u = static_cast<uint32_t>(code);
  const int32_t plain = (u & 0xFFFF0000u) == 0x80040000u ? static_cast<int32_t>(u & 0xFFFFu) : code;
  const auto reason = failureReasons_.find(plain);
  // A connector that could not be made is most often one not installed; one that was made and refused to start
  // says why in the reason (a damaged store, a missing file), and is never sent to reinstall.
  if (plain == kCodeConnectorUnusable &&
      (reason == failureReasons_.end() || reason->second.find(kCreatingConnector) != std::string::npos))
    text += " Check that it is installed and registered.";
  if (reason != failureReasons_.end()) {
    // A connector's own code has no text of the engine: the reason says what went wrong.
    if (text.empty()) text = "The synchronisation failed (code " + std::to_string(plain) + ").";
    text += "\n\n" + reason->second;
  }
  if (!buffer || size <= 0) return 0;
  size_t n = platform::text::cutLength(text, static_cast<size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

int32_t Engine::setUserDir(const char* userDir) {
  if (inRun_ || inCall_) return kCodeBusy;
  user_ = userDir && *userDir ? userDir : "default";
  if (hub_) hub_->setScope(storageScope(0, 'A', user_));
  return 0;
}

int32_t Engine::syncSection(const char* logName, uint16_t sectionBit) {
  if (inRun_ || inCall_) return kCodeBusy;
  if (!inSession_) return kCodeNoSession;
  if (sectionBit == 0 || (sectionBit & (sectionBit - 1)) != 0) return kCodeNoSuchPair;
  int32_t type = 0;
  while ((1u << type) != sectionBit) ++type;
  std::string name = logName && *logName ? logName : "sync.log";
  // The log name is a file name inside the user's folder, never a path.
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (name == "." || name == "..") name = "sync.log";
  if (int32_t r = beginRun(); r != 0) return r;
  inCall_ = true;
  int32_t first = 0;
  std::string report;
  for (const SectionPairRow& p : pairs_) {
    if (!p.enabled || !p.hotsync || p.type != type) continue;
    if (cancelRequested_) {
      if (first == 0) first = kCodeCancelled;
      break;
    }
    int32_t r = runPair(p);
    report += "pair " + std::to_string(p.id) + " \"" + p.name + "\": " + (r == 0 ? "done" : engineCodeText(r)) + "\n";
    if (r != 0 && first == 0) first = r;
    if (r == kCodeCancelled) break;
  }
  inCall_ = false;
  finishRun();
  if (report.empty()) report = "no enabled pair of section type " + std::to_string(type) + "\n";
  auto folder = userFolder();
  if (!folder) {
    fail(0, "EngineSyncSection: cannot write the report " + name);
    return first;
  }
  // A report the file holds already is not written again (a run that moved nothing mostly reports what the
  // last one did): the rewrite's sync to disk is the larger part of a quiet section's close.
  const std::string path = *folder + "/" + name;
  auto held = platform::fs::readFile(path, report.size() + 1);
  if ((!held || *held != report) && !platform::fs::writeFile(path, report)) {
    fail(0, "EngineSyncSection: cannot write the report " + name);
  }
  return first;
}

}  // namespace cvengine
