// File: outside/hotsync/fixture.cpp
// Install and inspection of the HotSync Manager stand-in.
#include "outside/hotsync/fixture.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "outside/userdata/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/registry/registry.h"
#include "platform/ui/window.h"

namespace outside::hotsync {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;
namespace reg = platform::reg;

// How often a requester looks for its HotSync's result when it cannot watch the control store's files: every few
// milliseconds at first, at most every 50.
constexpr uint64_t kFirstPollMs = 2;
constexpr uint64_t kLastPollMs = 50;

namespace {

// The writes made to the files of one folder (the control store's: HotSync Manager storing a request's result is
// one of them), so that a requester looks for its result as soon as it may be there rather than at its next
// look. Only a wake-up: the result is always read from the store. Without a watch (no inotify), it only sleeps.
class FolderWrites {
 public:
  explicit FolderWrites(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FolderWrites(const FolderWrites&) = delete;
  FolderWrites& operator=(const FolderWrites&) = delete;
  ~FolderWrites() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool watching() const { return fd_ >= 0; }

  // Returns after ms milliseconds or at the first write in the folder, whichever comes first; the writes seen
  // are taken, so the next wait waits for a new one.
  void wait(uint32_t ms) {
    if (fd_ < 0) {
      platform::clock::sleep(ms);
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return;
    alignas(inotify_event) char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<Fixture> Fixture::open(const platform::Home& home) {
  ASSIGN_OR_RETURN(Control control, Control::open(home, "hotsync"));
  RETURN_IF_ERROR(control.db().exec(
      "CREATE TABLE IF NOT EXISTS requests(id INTEGER PRIMARY KEY, user TEXT NOT NULL, type INTEGER NOT NULL,"
      " first_read INTEGER NOT NULL, silent INTEGER NOT NULL, state TEXT NOT NULL, result TEXT)"));
  return Fixture(std::move(control), home);
}

std::string Fixture::programPath() const { return control_.folder() + "/HS/" + kProgramFile; }

Result<std::string> Fixture::install(const InstallOptions& options) {
  const std::string folder = control_.folder() + "/HS";
  RETURN_IF_ERROR(platform::makeFolders(folder));
  const std::string target = programPath();
  ::unlink(target.c_str());
  const char* file = programFileFor(options.version);
  if (file == nullptr)
    return Error(errc::kBadParameter, "HotSync Manager install: no build with version " +
                                          std::to_string(options.version) + " (1, 3 or 4)");
  if (options.withProgram) {
    const std::string source = options.programSource + "/" + file;
    if (::access(source.c_str(), X_OK) != 0)
      return Error(errc::kNotFound, "HotSync Manager install: no program '" + source + "'");
    if (::symlink(source.c_str(), target.c_str()) != 0)
      return Error(Error::codeFromErrno(errno),
                   "HotSync Manager install: cannot link '" + target + "': " + std::strerror(errno));
  }
  ASSIGN_OR_RETURN(auto core, reg::Key::create(reg::Root::CurrentUser, kCoreKey));
  RETURN_IF_ERROR(core.setString("HotSyncPath", target));
  ASSIGN_OR_RETURN(auto manager,
                   reg::Key::create(reg::Root::CurrentUser, "Software\\U.S. Robotics\\Pilot Desktop\\HotSync Manager"));
  (void)manager;
  // HotSync Manager's Sync Manager and log library beside it (links to the builds of the program folder).
  for (const char* library : {"SYNC20.dll", "HSLOG20.dll"}) {
    const std::string source = options.programSource + "/" + library, link = folder + "/" + library;
    ::unlink(link.c_str());
    if (::access(source.c_str(), R_OK) == 0 && ::symlink(source.c_str(), link.c_str()) != 0)
      return Error(Error::codeFromErrno(errno), "HotSync Manager install: cannot link '" + link + "': " + std::strerror(errno));
  }
  if (options.vendorEntries) RETURN_IF_ERROR(installVendor(options, folder + "/"));
  ASSIGN_OR_RETURN(auto users, userdata::Store::open(home_));
  ASSIGN_OR_RETURN(auto all, users.users());
  for (const userdata::User& u : all) {
    RETURN_IF_ERROR(platform::makeFolders(folder + "/" + u.folder));
    if (options.mailSystem) RETURN_IF_ERROR(writeSyncIni(u.name, *options.mailSystem));
  }
  return target;
}

std::string Fixture::folder() const { return control_.folder() + "/HS/"; }

Result<void> Fixture::writeSyncIni(std::string_view user, std::string_view mailSystem) {
  ASSIGN_OR_RETURN(auto users, userdata::Store::open(home_));
  ASSIGN_OR_RETURN(auto all, users.users());
  for (const userdata::User& u : all) {
    if (u.name != user) continue;
    const std::string dir = folder() + u.folder;
    RETURN_IF_ERROR(platform::makeFolders(dir));
    RETURN_IF_ERROR(platform::fs::writeFile(dir + "/sync.ini", "[Mail]\r\nSystem=" + std::string(mailSystem) + "\r\n"));
    return platform::success();
  }
  return Error(errc::kNotFound, "HotSync Manager: UserData knows no user '" + std::string(user) + "'");
}

Result<void> Fixture::installVendor(const InstallOptions& options, const std::string& folder) {
  const bool v3 = options.version == 3;
  struct Entry {
    const char* key;
    const char* conduit;
    uint32_t creator;
    const char* directory;
    const char* file;
    const char* remote;
  };
  const Entry entries[] = {
      {"Component0", "datcn20.dll", 0x64617465, "datebook", "datebook.dat", "DatebookDB"},
      {"Component1", v3 ? "addcn30.dll" : "addcn20.dll", 0x61646472, "address", "address.dat", "AddressDB"},
      {"Component2", "todcn20.dll", 0x746F646F, "todo", "todo.dat", "ToDoDB"},
      {"Component3", v3 ? "memcn30.dll" : "memcn20.dll", 0x6D656D6F, "memopad", "memopad.dat", "MemoDB"},
      {v3 ? "Application1" : "ApplicationMail", "Mail20.dll", 0x6D61696C, "Mail", "Mail.dat", "MailDB"},
      {v3 ? "Application0" : "ApplicationExpense", "expcn20.dll", 0x65787073, "expense", "expense.db", "ExpenseDB"},
  };
  const std::string source = options.programSource + "/VendorConduit.dll";
  for (const Entry& e : entries) {
    ASSIGN_OR_RETURN(auto key, reg::Key::create(reg::Root::CurrentUser, std::string(kPilotDesktopKey) + "\\" + e.key));
    RETURN_IF_ERROR(key.setString("Conduit", e.conduit));
    RETURN_IF_ERROR(key.setDword("Creator", e.creator));
    RETURN_IF_ERROR(key.setString("Directory", e.directory));
    RETURN_IF_ERROR(key.setString("File0", e.file));
    RETURN_IF_ERROR(key.setString("Module", e.conduit));
    RETURN_IF_ERROR(key.setString("Remote0", e.remote));
    const std::string target = folder + e.conduit;
    ::unlink(target.c_str());
    if (::symlink(source.c_str(), target.c_str()) != 0)
      return Error(Error::codeFromErrno(errno),
                   "HotSync Manager install: cannot link '" + target + "': " + std::strerror(errno));
  }
  return platform::success();
}

Result<int64_t> Fixture::queueSync(const SyncRequest& request) {
  platform::Db& db = control_.db();
  ASSIGN_OR_RETURN(auto insert, db.prepare("INSERT INTO requests(user, type, first_read, silent, state)"
                                           " VALUES(?, ?, ?, ?, 'pending')"));
  RETURN_IF_ERROR(insert.bind(1, request.user)
                      .bind(2, int64_t{request.type})
                      .bind(3, int64_t{request.firstRead ? 1 : 0})
                      .bind(4, int64_t{request.silent ? 1 : 0})
                      .run());
  return db.lastInsertRowId();
}

Result<std::vector<std::pair<int64_t, SyncRequest>>> Fixture::takePending() {
  platform::Db& db = control_.db();
  ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(db));
  ASSIGN_OR_RETURN(auto q, db.prepare("SELECT id, user, type, first_read, silent FROM requests"
                                      " WHERE state = 'pending' ORDER BY id"));
  std::vector<std::pair<int64_t, SyncRequest>> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, q.step());
    if (!row) break;
    SyncRequest r;
    r.user = q.text(1);
    r.type = static_cast<int>(q.int64(2));
    r.firstRead = q.int64(3) != 0;
    r.silent = q.int64(4) != 0;
    out.emplace_back(q.int64(0), std::move(r));
  }
  RETURN_IF_ERROR(db.exec("UPDATE requests SET state = 'running' WHERE state = 'pending'"));
  RETURN_IF_ERROR(tx.commit());
  return out;
}

Result<void> Fixture::storeResult(int64_t id, const RunResult& result) {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("UPDATE requests SET state = 'done', result = ? WHERE id = ?"));
  return q.bind(1, result.text()).bind(2, id).run();
}

Result<std::optional<RunResult>> Fixture::result(int64_t id) {
  ASSIGN_OR_RETURN(auto q, control_.db().prepare("SELECT state, result FROM requests WHERE id = ?"));
  q.bind(1, id);
  ASSIGN_OR_RETURN(bool row, q.step());
  if (!row) return Error(errc::kNotFound, "HotSync: no request " + std::to_string(id));
  if (q.text(0) != "done") return std::optional<RunResult>();
  ASSIGN_OR_RETURN(RunResult r, RunResult::parse(q.text(1)));
  return std::optional<RunResult>(std::move(r));
}

Result<RunResult> Fixture::requestSync(const SyncRequest& request, uint32_t timeoutMs) {
  const platform::ui::HWND hwnd = window();
  if (hwnd == 0) return Error(errc::kNotFound, "HotSync for " + request.user + ": HotSync Manager is not running");
  ASSIGN_OR_RETURN(int64_t id, queueSync(request));
  auto withdraw = [&] {
    if (auto d = control_.db().prepare("DELETE FROM requests WHERE id = ? AND state = 'pending'")) (void)d->bind(1, id).run();
  };
  const uint32_t message = platform::ui::registerWindowMessage(kSyncNowMessage);
  if (auto posted = message == 0 ? Result<void>(Error(errc::kNotFound, "cannot register the HotSync message"))
                                 : platform::ui::postMessage(hwnd, message, 0, 0);
      !posted) {
    withdraw();
    return Error(posted.error().code, "HotSync for " + request.user + ": " + posted.error().text());
  }
  std::optional<RunResult> got;
  Error failure;
  bool failed = false;
  const auto finished = [&] {
    auto r = result(id);
    if (!r) {
      failure = r.error();
      failed = true;
      return true;
    }
    got = std::move(*r);
    return got.has_value();
  };
  // Looked at after each write to the control store's files (HotSync Manager's storing of the result is one), so
  // the HotSync's end is seen when the result is stored, and every 50 ms besides. Without a watch: often while
  // the HotSync is young and less often as it goes on (a long one costs few reads). Under the platform's manual
  // clock the wait checks once and times out at once, as every wait does there.
  bool done = finished();
  if (!done && platform::clock::isManual()) {
    done = platform::clock::waitUntil(timeoutMs, finished);
  } else if (!done) {
    FolderWrites writes(control_.folder());
    done = finished();  // a result stored before the watch began
    const uint64_t start = platform::clock::tickMs();
    while (!done) {
      const uint64_t waited = platform::clock::tickMs() - start;
      if (waited >= timeoutMs) break;
      // With the watch, the result's own write wakes the wait: the timed looks are only a safety net.
      const uint64_t step =
          writes.watching() ? kLastPollMs : std::clamp<uint64_t>(waited / 16, kFirstPollMs, kLastPollMs);
      writes.wait(static_cast<uint32_t>(std::min<uint64_t>(step, timeoutMs - waited)));
      done = finished();
    }
  }
  if (failed) return failure;
  if (!done || !got) {
    withdraw();
    return Error(errc::kTimeout, "HotSync for " + request.user + ": no result from HotSync Manager within " +
                                     std::to_string(timeoutMs) + " ms");
  }
  return std::move(*got);
}

platform::ui::HWND Fixture::window() { return platform::ui::findWindow(std::string_view(kWindowClass), std::nullopt); }

}  // namespace outside::hotsync
