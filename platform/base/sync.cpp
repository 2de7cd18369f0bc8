#include "platform/base/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/base/reset.h"

namespace platform::sync {

// One per lock file and process: the descriptor holding the flock and the in-process owner. Every handle of
// the process to the mutex shares it.
struct NamedMutex::State {
  std::string name;
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;

  std::mutex lock;         // guards the fields below and every use of fd
  std::thread::id owner;   // default id: no thread of this process owns the mutex
  uint32_t count = 0;      // recursion depth of the owner

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using State = NamedMutex::State;

// Poll interval of a wait on a mutex held elsewhere.
constexpr uint32_t kPollMs = 5;
// Lock file names longer than this are cut and given a hash of the whole name.
constexpr size_t kMaxEncodedName = 160;

// Every live mutex of the process, by lock file identity, so that all handles to one file share one
// descriptor (a second open file description would conflict with the first one's flock).
struct Registry {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<State>> states;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: handles may outlive static destruction
  return *r;
}

// Lets go of the flock; with clearRecord the owner record is wiped first (a clean release), without it the
// record stays so the next taker learns the mutex was abandoned. Called with s.lock held.
void unlockFile(State& s, bool clearRecord) {
  if (clearRecord) (void)::ftruncate(s.fd, 0);
  (void)::flock(s.fd, LOCK_UN);
  s.owner = std::thread::id();
  s.count = 0;
}

// The mutexes the current thread owns. When the thread ends while still owning one, the mutex is abandoned:
// its record stays and the flock goes, so the next taker, in any process, gets WaitResult::Abandoned.
struct ThreadOwnership {
  std::vector<std::shared_ptr<State>> owned;

  void add(const std::shared_ptr<State>& s) {
    if (std::find(owned.begin(), owned.end(), s) == owned.end()) owned.push_back(s);
  }
  void remove(const std::shared_ptr<State>& s) { std::erase(owned, s); }

  ~ThreadOwnership() {
    const auto self = std::this_thread::get_id();
    for (auto& s : owned) {
      std::lock_guard g(s->lock);
      if (s->owner == self) unlockFile(*s, /*clearRecord=*/false);
    }
  }
};
ThreadOwnership& threadOwnership() {
  thread_local ThreadOwnership t;
  return t;
}

// "<pid> <start time> <thread id>\n": the pid with its start time names the owning process for good.
std::string ownerRecord() {
  static std::mutex lock;
  static int cachedPid = 0;
  static uint64_t cachedStart = 0;
  const int pid = static_cast<int>(::getpid());
  uint64_t start = 0;
  {
    std::lock_guard g(lock);
    if (cachedPid != pid) {  // first use, or a forked child
      cachedPid = pid;
      cachedStart = process::startTimeOf(pid).valueOr(0);
    }
    start = cachedStart;
  }
  return std::to_string(pid) + " " + std::to_string(start) + " " + std::to_string(::gettid()) + "\n";
}

// Writes the owner record; the record is written before the old contents are cut, so the file is never empty
// while the mutex is owned.
bool writeRecord(State& s) {
  const std::string rec = ownerRecord();
  if (::pwrite(s.fd, rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size())) return false;
  return ::ftruncate(s.fd, static_cast<off_t>(rec.size())) == 0;
}

// Between tests: no mutex stays owned and no handle of an old home is reused.
void resetSync() {
  std::vector<std::shared_ptr<State>> live;
  {
    std::lock_guard g(registry().lock);
    for (auto& [key, weak] : registry().states) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    registry().states.clear();
  }
  for (auto& s : live) {
    std::lock_guard g(s->lock);
    if (s->owner != std::thread::id()) unlockFile(*s, /*clearRecord=*/true);
  }
  threadOwnership().owned.clear();
}

const platform::testing::ResetHook kResetRegistered(&resetSync);

const std::string kEmpty;

}  // namespace

const char* toString(WaitResult r) {
  switch (r) {
    case WaitResult::Object: return "Object";
    case WaitResult::Abandoned: return "Abandoned";
    case WaitResult::Timeout: return "Timeout";
    case WaitResult::Failed: return "Failed";
  }
  return "?";
}

std::string lockFileName(std::string_view mutexName) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(mutexName.size() + 8);
  for (char ch : mutexName) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (out.size() > kMaxEncodedName) {
    // FNV-1a over the whole name keeps long names apart after the cut.
    uint64_t h = 14695981039346656037ull;
    for (char ch : mutexName) {
      h ^= static_cast<unsigned char>(ch);
      h *= 1099511628211ull;
    }
    out.resize(kMaxEncodedName);
    // Never leave half of a %XX escape before the hash.
    if (out[out.size() - 1] == '%') out.resize(out.size() - 1);
    else if (out[out.size() - 2] == '%') out.resize(out.size() - 2);
    out += '~';
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xF];
  }
  return out + ".lock";
}

Result<NamedMutex> NamedMutex::createOrOpen(std::string_view name) {
  if (name.empty()) return Error(errc::kBadParameter, "cannot create a mutex with an empty name");
  ASSIGN_OR_RETURN(std::string folder, Home::current().sub("run/mutex"));
  std::string path = folder + "/" + lockFileName(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return Error::fromErrno(err, "cannot create mutex '" + std::string(name) + "': cannot open lock file '" +
                                     path + "'");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(errc::kAccessDenied,
                 "cannot create mutex '" + std::string(name) + "': '" + path + "' is not a regular file");
  }

  std::lock_guard g(registry().lock);
  auto& slot = registry().states[{st.st_dev, st.st_ino}];
  if (auto existing = slot.lock()) {
    ::close(fd);  // the process already holds this file open; a second description would fight its flock
    return NamedMutex(std::move(existing));
  }
  auto s = std::make_shared<State>();
  s->name = std::string(name);
  s->path = std::move(path);
  s->fd = fd;
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  slot = s;
  return NamedMutex(std::move(s));
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept = default;

NamedMutex::~NamedMutex() {
  if (!state_) return;
  // Drop the registry entry together with the last handle; a thread that still owns the mutex keeps the
  // state alive through its ownership list.
  std::lock_guard g(registry().lock);
  auto key = std::make_pair(state_->dev, state_->ino);
  state_.reset();
  if (auto it = registry().states.find(key); it != registry().states.end() && it->second.expired()) {
    registry().states.erase(it);
  }
}

const std::string& NamedMutex::name() const { return state_ ? state_->name : kEmpty; }
const std::string& NamedMutex::lockFile() const { return state_ ? state_->path : kEmpty; }

WaitResult NamedMutex::wait(uint32_t timeoutMs, Error* why) {
  if (!state_) {
    if (why) *why = Error(errc::kBadHandle, "cannot wait on a mutex: the handle is empty");
    return WaitResult::Failed;
  }
  State& s = *state_;
  const auto self = std::this_thread::get_id();
  WaitResult result = WaitResult::Failed;
  Error failure;

  // One attempt: true when the wait is over (owned, or failed for good).
  auto attempt = [&]() -> bool {
    std::lock_guard g(s.lock);
    if (s.owner == self) {
      if (s.count == UINT32_MAX) {
        failure = Error(errc::kBadParameter, "cannot take mutex '" + s.name + "' again: the recursion limit is "
                                             "reached");
        return true;
      }
      ++s.count;
      result = WaitResult::Object;
      return true;
    }
    if (s.owner != std::thread::id()) return false;  // another thread of this process owns it
    if (::flock(s.fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK || err == EINTR) return false;  // another process owns it
      failure = Error::fromErrno(err, "cannot take mutex '" + s.name + "': cannot lock '" + s.path + "'");
      return true;
    }
    struct stat st {};
    if (::fstat(s.fd, &st) != 0) {
      const int err = errno;
      (void)::flock(s.fd, LOCK_UN);
      failure = Error::fromErrno(err, "cannot take mutex '" + s.name + "': cannot read '" + s.path + "'");
      return true;
    }
    const bool abandoned = st.st_size > 0;  // the last owner ended without clearing its record
    if (!writeRecord(s)) {
      const int err = errno;
      (void)::flock(s.fd, LOCK_UN);
      failure = Error::fromErrno(err, "cannot take mutex '" + s.name + "': cannot write '" + s.path + "'");
      return true;
    }
    s.owner = self;
    s.count = 1;
    result = abandoned ? WaitResult::Abandoned : WaitResult::Object;
    return true;
  };

  if (!clock::waitUntil(timeoutMs, attempt, kPollMs)) return WaitResult::Timeout;
  if (result == WaitResult::Failed) {
    if (why) *why = std::move(failure);
    return WaitResult::Failed;
  }
  threadOwnership().add(state_);
  return result;
}

Result<void> NamedMutex::release() {
  if (!state_) return Error(errc::kBadHandle, "cannot release a mutex: the handle is empty");
  State& s = *state_;
  {
    std::lock_guard g(s.lock);
    if (s.owner != std::this_thread::get_id()) {
      return Error(errc::kNotOwner, "cannot release mutex '" + s.name + "': the calling thread does not own it");
    }
    if (--s.count > 0) return success();
    unlockFile(s, /*clearRecord=*/true);
  }
  threadOwnership().remove(state_);
  return success();
}

}  // namespace platform::sync
