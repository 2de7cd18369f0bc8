// The record file. Lines are appended under an exclusive flock, so processes of one home interleave whole
// lines and agree on the sequence numbers.
#include "platform/ui/record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/home_path.h"
#include "platform/base/process.h"
#include "platform/base/reset.h"
#include "platform/ui/backend.h"
#include "platform/ui/internal/tokens.h"
#include "platform/ui/script.h"

namespace platform::ui {
namespace {

constexpr size_t kMaxRecord = 64u << 20;

// What this process last knew of the record file: the count of lines up to a size, so the next line needs
// only the bytes added since.
struct Cache {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  uint64_t lines = 0;
};

struct RecordState {
  std::mutex mu;
  Cache cache;
  bool warned = false;
  // The record file this process appends to, kept open between events (a program's start records a dozen): its
  // path, and the process that opened it (a child made by fork opens its own, since an flock belongs to the open
  // file and would otherwise be shared with the parent).
  int fd = -1;
  std::string file;
  pid_t pid = 0;
};

// This process's id (a system call per use otherwise).
pid_t processId() { return static_cast<pid_t>(process::ownId()); }

RecordState& recordState() {
  static RecordState* s = new RecordState;
  return *s;
}

// A test's reset lets go of the kept file (the next test's home is another).
void closeRecordFile() {
  RecordState& s = recordState();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0 && s.pid == processId()) ::close(s.fd);
  s.fd = -1;
}

const platform::testing::ResetHook kRecordResetRegistered(&closeRecordFile);

// Counts the newlines of fd from offset to its end. The bytes go through a block of the heap as large as they
// need, up to 64 KiB: a block that size on the stack lies below every page a program's start has used there, and
// its first event faulted fresh stack pages in to read a record of a few kilobytes.
Result<uint64_t> countLines(int fd, off_t from, off_t to) {
  uint64_t lines = 0;
  std::string buf(static_cast<size_t>(std::clamp<off_t>(to - from, 0, 65536)), '\0');
  off_t at = from;
  while (at < to) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<off_t>(buf.size(), to - at)), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "cannot read the record");
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    at += n;
  }
  return lines;
}

// Past this size a process's first event takes the count of the record's lines from the number of its last line
// rather than by reading the whole file, which every program's start and events make longer.
constexpr off_t kCountWholeUpTo = 64 * 1024;

// The sequence number of the last line of fd (size bytes long) when that line ends the file whole and starts with
// one. Every line appended here starts with its number, one more than the count of the lines before it, so that
// number is the count of the file's lines. Anything else (a line cut short, a line of other text) answers nothing,
// and the caller counts the lines.
std::optional<uint64_t> lastSequence(int fd, off_t size) {
  char buf[4096];
  const off_t from = size > static_cast<off_t>(sizeof buf) ? size - static_cast<off_t>(sizeof buf) : 0;
  const size_t want = static_cast<size_t>(size - from);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, buf + got, want - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (got == 0 || buf[got - 1] != '\n') return std::nullopt;
  const std::string_view text(buf, got - 1);
  const size_t cut = text.rfind('\n');
  if (cut == std::string_view::npos && from != 0) return std::nullopt;  // a last line longer than the tail read
  const std::string_view line = cut == std::string_view::npos ? text : text.substr(cut + 1);
  uint64_t number = 0;
  size_t digits = 0;
  while (digits < line.size() && digits < 19 && line[digits] >= '0' && line[digits] <= '9')
    number = number * 10 + static_cast<uint64_t>(line[digits++] - '0');
  if (digits == 0 || digits >= line.size() || line[digits] != ' ' || number == 0 ||
      number > static_cast<uint64_t>(size))
    return std::nullopt;
  return number;
}

// The open record file of the current home: the one kept from the last event while its path still names it
// (the home is the same and the file was neither removed nor replaced), else opened afresh. A kept file's
// identity as its path names it goes to named, for the caller to compare with the file once it holds the lock.
Result<int> recordFile(RecordState& s, pid_t pid, std::string& file, std::optional<struct stat>& named) {
  file = currentHomePath() + "/ui/record";
  named.reset();
  if (s.fd >= 0 && (s.pid != pid || s.file != file)) {
    if (s.pid == pid) ::close(s.fd);
    s.fd = -1;
  }
  if (s.fd >= 0) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      named = st;
      return s.fd;
    }
    ::close(s.fd);
    s.fd = -1;
  }
  ASSIGN_OR_RETURN(std::string folder, Home::current().sub("ui"));
  file = folder + "/record";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno(errno, "cannot open '" + file + "'");
  s.fd = fd;
  s.file = file;
  s.pid = pid;
  return fd;
}

Result<void> append(RecordState& s, std::string_view name, const std::vector<Field>& fields) {
  const pid_t pid = processId();
  std::string file;
  std::optional<struct stat> named;
  // The lock is let go whatever happens below; the file stays open for the next event.
  struct Unlocker {
    int fd = -1;
    ~Unlocker() {
      if (fd >= 0) ::flock(fd, LOCK_UN);
    }
  } unlocker;
  struct stat st {};
  for (;;) {
    ASSIGN_OR_RETURN(int fd, recordFile(s, pid, file, named));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Error::fromErrno(errno, "cannot lock '" + file + "'");
    }
    unlocker.fd = fd;
    if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, "cannot read '" + file + "'");
    // A kept file that its path no longer names (removed, or replaced by another) is let go for the one there.
    if (!named || (named->st_dev == st.st_dev && named->st_ino == st.st_ino && st.st_nlink > 0)) break;
    ::flock(fd, LOCK_UN);
    unlocker.fd = -1;
    ::close(fd);
    s.fd = -1;
  }
  const int fd = unlocker.fd;
  Cache& c = s.cache;
  if (c.dev != st.st_dev || c.ino != st.st_ino || st.st_size < c.size) {
    c = Cache{st.st_dev, st.st_ino, 0, 0};
    if (st.st_size > kCountWholeUpTo) {
      if (auto last = lastSequence(fd, st.st_size)) c = Cache{st.st_dev, st.st_ino, st.st_size, *last};
    }
  }
  ASSIGN_OR_RETURN(uint64_t added, countLines(fd, c.size, st.st_size));
  c.lines += added;
  c.size = st.st_size;
  std::string line = std::to_string(c.lines + 1) + " " + std::to_string(pid) + " " +
                     internal::quoteIfNeeded(programName()) + " " + std::string(name);
  for (const auto& [key, value] : fields) line += " " + key + "=" + internal::quoteIfNeeded(value);
  line += "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "cannot write '" + file + "'");
    }
    done += static_cast<size_t>(n);
  }
  c.lines += 1;
  c.size = st.st_size + static_cast<off_t>(line.size());
  return success();
}

}  // namespace

std::optional<std::string> RecordLine::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void Recorder::event(std::string_view name, const std::vector<Field>& fields) {
  // The windows' rows go first: what a line tells of a window, its row in desktop.db shows already.
  internal::writeHeldRows();
  RecordState& s = recordState();
  std::lock_guard lock(s.mu);
  if (auto r = append(s, name, fields); !r && !s.warned) {
    s.warned = true;
    std::fprintf(stderr, "%s: cannot record user interface events: %s\n", programName().c_str(),
                 r.error().text().c_str());
  }
}

Recorder& recorder() {
  static Recorder* r = new Recorder;
  return *r;
}

std::string recordValue(std::string_view value) { return internal::quoteIfNeeded(value); }

Result<RecordLine> parseRecordLine(std::string_view line) {
  auto tokens = internal::scanLine(line);
  if (!tokens) return Error(errc::kBadFormat, "record line: " + tokens.error().text());
  const auto& t = *tokens;
  auto bad = [&](const std::string& why) { return Error(errc::kBadFormat, "record line: " + why); };
  if (t.size() < 4) return bad("needs a sequence number, a process id, a program and an event");
  for (size_t i = 0; i < 4; ++i) {
    if (!t[i].key.empty()) return bad("field " + std::to_string(i + 1) + " is a key=value pair");
  }
  RecordLine out;
  if (t[0].value.empty() || t[0].value.size() > 19 || t[0].value.find_first_not_of("0123456789") != std::string::npos) {
    return bad("'" + t[0].value + "' is not a sequence number");
  }
  if (t[1].value.empty() || t[1].value.size() > 18 || t[1].value.find_first_not_of("0123456789") != std::string::npos) {
    return bad("'" + t[1].value + "' is not a process id");
  }
  out.seq = std::stoull(t[0].value);
  out.pid = std::stoll(t[1].value);
  out.program = t[2].value;
  out.event = t[3].value;
  for (size_t i = 4; i < t.size(); ++i) {
    if (t[i].key.empty()) return bad("'" + t[i].value + "' is not key=value");
    out.fields.emplace_back(t[i].key, t[i].value);
  }
  return out;
}

Result<std::vector<RecordLine>> readRecord(std::string_view file) {
  ASSIGN_OR_RETURN(std::string text, fs::readFile(file, kMaxRecord));
  std::vector<RecordLine> out;
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    auto line = parseRecordLine(std::string_view(text).substr(start, end - start));
    if (!line) {
      return Error(errc::kBadFormat, std::string(file) + ":" + std::to_string(number) + ": " + line.error().context);
    }
    out.push_back(std::move(*line));
    start = end + 1;
  }
  return out;
}

}  // namespace platform::ui
