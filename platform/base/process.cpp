#include "platform/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/clock.h"
#include "platform/base/env.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"

namespace platform::process {

struct Process::State {
  int pid = 0;
  int pidfd = -1;
  uint64_t startTime = 0;
  std::string program;
  std::string tableFile;  // this process's entry in the process table it was registered in
  bool child = false;     // started by this process: it reaps it and learns its exit status

  std::mutex lock;                         // guards the fields below
  bool reaped = false;                     // a child's status has been collected
  int exitKind = 0;                        // CLD_EXITED, CLD_KILLED or CLD_DUMPED once reaped; 0 unknown
  int exitValue = 0;                       // exit status or signal number
  std::optional<uint32_t> terminatedWith;  // the code given to terminate()

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

using State = Process::State;

// How long terminate() waits for a killed process to be gone.
constexpr int kTerminateWaitMs = 5000;
// Entries of the process table are small; anything larger is not ours.
constexpr size_t kMaxEntryBytes = 8192;

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reads at most max bytes of a file; nullopt when it cannot be opened or is larger.
std::optional<std::string> readSmallFile(const std::string& path, size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

struct StatFields {
  char state = '?';
  uint64_t startTime = 0;
};

// Fields 3 (state) and 22 (start time) of /proc/<pid>/stat. The command name (field 2) may hold blanks and
// parentheses, so the fields are counted from the last ')'.
std::optional<StatFields> readStat(int pid) {
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  StatFields f;
  size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (pos < text->size() && (*text)[pos] == ' ') ++pos;
    const size_t end = text->find(' ', pos);
    const std::string_view word = std::string_view(*text).substr(pos, end == std::string::npos ? end : end - pos);
    if (word.empty()) return std::nullopt;
    if (field == 3) f.state = word[0];
    if (field == 22) {
      uint64_t v = 0;
      for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      f.startTime = v;
    }
    if (end == std::string::npos && field < 22) return std::nullopt;
    pos = end;
  }
  return f;
}

// ---- Process table ----------------------------------------------------------------------------------------

struct Entry {
  uint64_t startTime = 0;
  std::optional<uint32_t> terminatedWith;
  std::string program;
};

// An entry reads "start=<ticks>\n[terminated=<code>\n]program=<path>\n"; the program is last and runs to the
// final newline, so any path fits.
std::string formatEntry(const Entry& e) {
  std::string out = "start=" + std::to_string(e.startTime) + "\n";
  if (e.terminatedWith) out += "terminated=" + std::to_string(*e.terminatedWith) + "\n";
  return out + "program=" + e.program + "\n";
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<Entry> readEntry(const std::string& file) {
  auto text = readSmallFile(file, kMaxEntryBytes);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  Entry e;
  bool haveStart = false;
  while (!rest.empty()) {
    if (rest.starts_with("program=")) {
      std::string_view p = rest.substr(8);
      if (!p.empty() && p.back() == '\n') p.remove_suffix(1);
      e.program = std::string(p);
      return haveStart ? std::optional(e) : std::nullopt;
    }
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.starts_with("start=")) {
      auto v = parseNumber(line.substr(6));
      if (!v) return std::nullopt;
      e.startTime = *v;
      haveStart = true;
    } else if (line.starts_with("terminated=")) {
      auto v = parseNumber(line.substr(11));
      if (!v || *v > UINT32_MAX) return std::nullopt;
      e.terminatedWith = static_cast<uint32_t>(*v);
    }
  }
  return std::nullopt;
}

// Writes an entry through a temporary file and rename, so a reader sees a whole entry or none.
Result<void> writeEntry(const std::string& file, const Entry& e) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp = file + ".tmp-" + std::to_string(ownId()) + "-" + std::to_string(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::fromErrno(errno, "cannot write process table entry '" + tmp + "'");
  const std::string text = formatEntry(e);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e2 = ok ? errno : err;
    ::unlink(tmp.c_str());
    return Error::fromErrno(e2, "cannot write process table entry '" + file + "'");
  }
  return success();
}

Result<std::string> tableFolder() { return Home::current().sub("run/proc"); }

std::string tableFile(const std::string& folder, int pid) { return folder + "/" + std::to_string(pid); }

// Removes an entry when it still describes the given process (a later process with the same pid may have
// replaced it).
void removeEntry(const std::string& file, uint64_t startTime) {
  if (file.empty()) return;
  if (auto e = readEntry(file); e && e->startTime == startTime) ::unlink(file.c_str());
}

// ---- Children ---------------------------------------------------------------------------------------------

// The children this process started and has not yet reaped, or still holds handles to.
struct Children {
  std::mutex lock;
  std::map<int, std::shared_ptr<State>> byPid;
};
Children& children() {
  static Children* c = new Children;  // never destroyed: handles may outlive static destruction
  return *c;
}

bool hasEnded(const State& s) {
  pollfd p{s.pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Collects a child's exit status once it has ended; without block it returns at once when it still runs.
// Called with s.lock held.
void reapLocked(State& s, bool block) {
  if (!s.child || s.reaped) return;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(s.pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // ECHILD: someone else collected it (SIGCHLD ignored); the process is gone, its status unknown.
    if (errno == ECHILD) s.reaped = true;
    return;
  }
  if (info.si_pid == 0) return;  // still running
  s.reaped = true;
  s.exitKind = info.si_code;
  s.exitValue = info.si_status;
  // A platform process that terminated this child recorded the code in the table before killing it.
  if (auto e = readEntry(s.tableFile); e && e->startTime == s.startTime) {
    if (!s.terminatedWith && e->terminatedWith && s.exitKind != CLD_EXITED) s.terminatedWith = e->terminatedWith;
    ::unlink(s.tableFile.c_str());
  }
}

// Drops children that have ended and that no handle refers to any more.
void sweepChildren() {
  std::lock_guard g(children().lock);
  for (auto it = children().byPid.begin(); it != children().byPid.end();) {
    if (it->second.use_count() == 1) {
      std::lock_guard sg(it->second->lock);
      reapLocked(*it->second, /*block=*/false);
      if (it->second->reaped) {
        it = children().byPid.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// Between tests: children still running are killed and reaped, and their entries removed.
void resetProcesses() {
  std::map<int, std::shared_ptr<State>> all;
  {
    std::lock_guard g(children().lock);
    all.swap(children().byPid);
  }
  for (auto& [pid, s] : all) {
    std::lock_guard g(s->lock);
    if (!s->reaped) {
      (void)pidfdSendSignal(s->pidfd, SIGKILL);
      reapLocked(*s, /*block=*/true);
    }
  }
}

const platform::testing::ResetHook kRegistered(&resetProcesses);

uint32_t spawnErrorCode(int err) {
  switch (err) {
    case ENOENT: return errc::kNotFound;
    case ENOTDIR: return errc::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return errc::kAccessDenied;
    case ENOEXEC:
    case ELIBBAD: return errc::kBadExeFormat;
    case ENOMEM:
    case EAGAIN: return errc::kNotEnoughMemory;
    default: return Error::codeFromErrno(err);
  }
}

bool equalNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A regular file that may be run, under its on-disk spelling.
std::optional<std::string> findFile(std::string_view path) {
  auto resolved = fs::resolve(path);
  if (!resolved) return std::nullopt;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *resolved;
}

// The program a command line's word names: a path as it stands, a bare name in the folders of PATH.
std::optional<std::string> findProgram(std::string_view word) {
  if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) return findFile(word);
  const std::string path = env::get("PATH").value_or("");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    if (dir.empty()) dir = ".";
    if (auto f = findFile(dir + "/" + std::string(word)); f && ::access(f->c_str(), X_OK) == 0) return f;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// ---- Free functions ---------------------------------------------------------------------------------------

Result<uint64_t> startTimeOf(int pid) {
  if (pid <= 0) return Error(errc::kNotFound, "no process " + std::to_string(pid) + " is running");
  // This process's own start never changes while it runs: read once (the process table and the window system
  // both ask for it as a program starts). A child made by fork has another id and reads its own.
  static std::atomic<int> ownPid{0};
  static std::atomic<uint64_t> ownStart{0};
  const bool self = pid == ownId();
  if (self && ownPid.load(std::memory_order_acquire) == pid) return ownStart.load(std::memory_order_relaxed);
  auto f = readStat(pid);
  if (!f || f->state == 'Z' || f->state == 'X') {
    return Error(errc::kNotFound, "no process " + std::to_string(pid) + " is running");
  }
  if (self) {
    ownStart.store(f->startTime, std::memory_order_relaxed);
    ownPid.store(pid, std::memory_order_release);
  }
  return f->startTime;
}

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i == line.size()) return words;

  // The program: no escapes, quoted as a whole or up to the next blank.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;  // closing quote
  } else {
    while (i < line.size() && !isBlank(line[i])) program += line[i++];
  }
  words.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          word.append(n / 2, '\\');
          if (n % 2 == 1) {
            word += '"';
            ++i;
          }
          // an even count leaves the quote to act below
        } else {
          word.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word += line[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

int ownId() {
  static std::atomic<int> id{0};
  static const bool registered = [] {
    id = static_cast<int>(::getpid());
    ::pthread_atfork(nullptr, nullptr, [] { id = static_cast<int>(::getpid()); });
    return true;
  }();
  (void)registered;
  return id.load(std::memory_order_relaxed);
}

int startupShowState() {
  const char* v = std::getenv("NIMBO_SHOW_STATE");
  if (!v) return kShowDefault;
  auto n = parseNumber(v);
  if (!n || *n > static_cast<uint64_t>(kShowMax)) return kShowDefault;
  return static_cast<int>(*n);
}

Result<Process> start(std::string_view path, std::string_view commandLine, int show, bool inherit) {
  const std::string shown(path);
  if (path.empty()) return Error(errc::kBadParameter, "cannot start a program: no program path given");
  if (show < 0 || show > kShowMax) {
    return Error(errc::kBadParameter, "cannot start program '" + shown + "': show state " + std::to_string(show) +
                                          " is not between 0 and " + std::to_string(kShowMax));
  }
  auto resolved = fs::resolve(path);
  if (!resolved) {
    return Error(resolved.code(), "cannot start program '" + shown + "': " + resolved.error().text());
  }
  const std::string program = *resolved;

  std::vector<std::string> args = splitCommandLine(commandLine);
  if (args.empty()) args.push_back(shown);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment = env::environment();
  std::erase_if(environment, [](const std::string& kv) {
    return equalNoCaseAscii(std::string_view(kv).substr(0, kv.find('=')), "NIMBO_SHOW_STATE");
  });
  environment.push_back("NIMBO_SHOW_STATE=" + std::to_string(show));
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  ASSIGN_OR_RETURN(std::string folder, tableFolder());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!inherit) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default actions, whatever the caller set up for itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Error(spawnErrorCode(rc), "cannot start program '" + program + "': " + Error::systemText(rc));
  }

  auto s = std::make_shared<State>();
  s->pid = pid;
  s->child = true;
  s->program = program;
  s->tableFile = tableFile(folder, pid);
  // Our child cannot be reaped behind our back, so the pid still names it here.
  s->pidfd = pidfdOpen(pid);
  if (s->pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Error::fromErrno(err, "cannot start program '" + program + "': cannot watch process " +
                                     std::to_string(pid));
  }
  // The start time stays readable while the child is a zombie, which it may already be.
  auto stat = readStat(pid);
  s->startTime = stat ? stat->startTime : 0;
  if (auto r = writeEntry(s->tableFile, Entry{s->startTime, std::nullopt, program}); !r) {
    (void)pidfdSendSignal(s->pidfd, SIGKILL);
    std::lock_guard g(s->lock);
    reapLocked(*s, /*block=*/true);
    return Error(r.code(), "cannot start program '" + program + "': " + r.error().text());
  }

  sweepChildren();
  {
    std::lock_guard g(children().lock);
    children().byPid[pid] = s;
  }
  return Process(std::move(s));
}

Result<Process> runCommandLine(std::string_view text, int show) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  const std::string_view line = text.substr(i);
  if (line.empty()) return Error(errc::kBadParameter, "cannot run an empty command line");

  std::string_view first;
  std::optional<std::string> program;
  std::string commandLine(line);
  if (line[0] == '"') {
    const size_t close = line.find('"', 1);
    first = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    program = findProgram(first);
  } else {
    // An unquoted path may hold blanks: try the text up to each blank in turn, shortest first.
    size_t end = line.find_first_of(" \t");
    first = line.substr(0, end);
    while (!program) {
      program = findProgram(line.substr(0, end));
      if (program || end == std::string_view::npos) break;
      end = line.find_first_of(" \t", end + 1);
    }
    // A program found at a later blank is quoted in the command line the child gets, so that its first
    // argument is the whole path rather than the text up to the first blank.
    if (program && end != std::string_view::npos && end > first.size()) {
      commandLine = "\"" + std::string(line.substr(0, end)) + "\"" + std::string(line.substr(end));
    } else if (program && end == std::string_view::npos && line.find_first_of(" \t") != std::string_view::npos) {
      commandLine = "\"" + std::string(line) + "\"";
    }
  }
  if (!program) {
    const bool bare = first.find('/') == std::string_view::npos && first.find('\\') == std::string_view::npos;
    return Error(errc::kNotFound, "cannot start program '" + std::string(first) + "': " +
                                      (bare ? "not found in the folders of PATH" : "no such file"));
  }
  return start(*program, commandLine, show, /*inherit=*/false);
}

Result<Process> open(int pid) {
  const std::string what = "cannot open process " + std::to_string(pid);
  if (pid <= 0) return Error(errc::kBadParameter, what + ": not a process id");
  const std::string file = tableFile(Home::current().file("run/proc"), pid);
  const auto entry = readEntry(file);

  if (entry) {
    std::lock_guard g(children().lock);
    if (auto it = children().byPid.find(pid); it != children().byPid.end() &&
                                              it->second->startTime == entry->startTime &&
                                              it->second->tableFile == file) {
      return Process(it->second);
    }
  }
  auto live = startTimeOf(pid);
  if (!live) return Error(errc::kBadParameter, what + ": no such process is running");
  if (!entry) return Error(errc::kAccessDenied, what + ": it was not started by the platform in this home");
  if (entry->startTime != *live) {
    removeEntry(file, entry->startTime);
    return Error(errc::kAccessDenied,
                 what + ": its entry in the process table was left by an earlier process with the same id");
  }

  auto s = std::make_shared<State>();
  s->pid = pid;
  s->program = entry->program;
  s->tableFile = file;
  s->startTime = entry->startTime;
  s->pidfd = pidfdOpen(pid);
  if (s->pidfd < 0) return Error::fromErrno(errno, what);
  // The pidfd pins the process it was opened for; check that it is still the registered one.
  auto again = startTimeOf(pid);
  if (!again || *again != entry->startTime) {
    return Error(errc::kBadParameter, what + ": the process ended while it was being opened");
  }
  return Process(std::move(s));
}

Result<void> registerSelf() {
  ASSIGN_OR_RETURN(std::string folder, tableFolder());
  const int pid = ownId();
  ASSIGN_OR_RETURN(uint64_t startTime, startTimeOf(pid));
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string program = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  return writeEntry(tableFile(folder, pid), Entry{startTime, std::nullopt, std::move(program)});
}

// ---- Process ----------------------------------------------------------------------------------------------

int Process::pid() const { return state_ ? state_->pid : 0; }

std::string Process::program() const { return state_ ? state_->program : std::string(); }

sync::WaitResult Process::wait(uint32_t timeoutMs, Error* why) {
  if (!state_) {
    if (why) *why = Error(errc::kBadHandle, "cannot wait for a process: the handle is empty");
    return sync::WaitResult::Failed;
  }
  State& s = *state_;
  auto ended = [&] {
    if (!hasEnded(s)) return false;
    std::lock_guard g(s.lock);
    reapLocked(s, /*block=*/false);
    return true;
  };
  if (ended()) return sync::WaitResult::Object;
  // An infinite wait blocks for real even under the manual clock, as nothing else would ever end it.
  if (timeoutMs != sync::kInfinite && clock::manualTimeout(timeoutMs)) return sync::WaitResult::Timeout;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int slice = -1;
    if (timeoutMs != sync::kInfinite) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ended() ? sync::WaitResult::Object : sync::WaitResult::Timeout;
      slice = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p{s.pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, slice);
    if (n < 0 && errno != EINTR) {
      if (why) *why = Error::fromErrno(errno, "cannot wait for process " + std::to_string(s.pid));
      return sync::WaitResult::Failed;
    }
    if (n > 0 && ended()) return sync::WaitResult::Object;
  }
}

Result<void> Process::terminate(uint32_t exitCode) {
  if (!state_) return Error(errc::kBadHandle, "cannot terminate a process: the handle is empty");
  State& s = *state_;
  const std::string what = "cannot terminate process " + std::to_string(s.pid) + " ('" + s.program + "')";
  {
    std::lock_guard g(s.lock);
    if (s.reaped || hasEnded(s)) return Error(errc::kAccessDenied, what + ": it has already ended");
    s.terminatedWith = exitCode;
  }
  // Every platform process, the parent included, learns the code from the table.
  if (auto e = readEntry(s.tableFile); e && e->startTime == s.startTime) {
    e->terminatedWith = exitCode;
    (void)writeEntry(s.tableFile, *e);
  }
  if (pidfdSendSignal(s.pidfd, SIGKILL) != 0) {
    const int err = errno;
    if (err == ESRCH) return Error(errc::kAccessDenied, what + ": it has already ended");
    return Error::fromErrno(err, what);
  }
  pollfd p{s.pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTerminateWaitMs);
  while (!hasEnded(s)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                           std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  std::lock_guard g(s.lock);
  reapLocked(s, /*block=*/false);
  return success();
}

Result<uint32_t> Process::exitCode() {
  if (!state_) return Error(errc::kBadHandle, "cannot read the exit code of a process: the handle is empty");
  State& s = *state_;
  std::lock_guard g(s.lock);
  if (!s.reaped && !hasEnded(s)) return kStillActive;
  reapLocked(s, /*block=*/false);
  if (s.child && s.reaped && s.exitKind == CLD_EXITED) return static_cast<uint32_t>(s.exitValue);
  if (s.terminatedWith) return *s.terminatedWith;
  if (!s.child) {
    // Another platform process may have terminated it after this handle was opened.
    if (auto e = readEntry(s.tableFile); e && e->startTime == s.startTime && e->terminatedWith) {
      return *e->terminatedWith;
    }
  }
  if (s.child && s.reaped && (s.exitKind == CLD_KILLED || s.exitKind == CLD_DUMPED)) {
    return 128u + static_cast<uint32_t>(s.exitValue);
  }
  return Error(errc::kAccessDenied, "cannot read the exit code of process " + std::to_string(s.pid) + " ('" +
                                        s.program + "'): it is not a child of this process");
}

}  // namespace platform::process
