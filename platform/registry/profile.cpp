#include "platform/registry/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/base/text.h"

namespace platform::profile {
namespace {

// How long a writer waits for another writer of the same file before giving up.
constexpr auto kLockWait = std::chrono::seconds(10);

bool isBlank(char c) { return c == ' ' || c == '\t'; }

using text::trim;

std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

// Names compare ignoring ASCII case; double-byte characters must match exactly.
bool sameName(std::string_view a, std::string_view b) { return text::equalNoCase(a, b); }

// The position of the first byte c in s that is not the trail byte of a double-byte character; npos when none.
// (In code page 932 a trail byte may be ']'.)
size_t findChar(std::string_view s, char c) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == c) return i;
    i = text::nextChar(s, i);
  }
  return std::string_view::npos;
}

// True when the last character of s is a lead byte without its trail byte.
bool endsInLeadByte(std::string_view s) {
  size_t i = 0;
  size_t last = 0;
  while (i < s.size()) {
    last = i;
    i = text::nextChar(s, i);
  }
  return !s.empty() && last == s.size() - 1 && text::isLeadByte(s[last]);
}

// One line of a profile file: [begin, end) is its text without the line end, next the start of the next line.
struct Line {
  size_t begin = 0;
  size_t end = 0;
  size_t next = 0;
  bool terminated = false;  // ends with LF
};

class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(Line& line) {
    if (pos_ >= text_.size()) return false;
    line.begin = pos_;
    size_t lf = text_.find('\n', pos_);
    line.terminated = lf != std::string_view::npos;
    line.next = line.terminated ? lf + 1 : text_.size();
    line.end = line.terminated ? lf : text_.size();
    if (line.end > line.begin && text_[line.end - 1] == '\r') --line.end;
    pos_ = line.next;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

enum class Kind { Other, Section, Key };

struct Parsed {
  Kind kind = Kind::Other;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed and unquoted
};

Parsed parse(std::string_view line) {
  std::string_view s = trim(line);
  Parsed p;
  if (s.empty() || s.front() == ';') return p;
  if (s.front() == '[') {
    std::string_view rest = s.substr(1);
    size_t close = findChar(rest, ']');
    p.kind = Kind::Section;
    p.name = trim(close == std::string_view::npos ? rest : rest.substr(0, close));
    return p;
  }
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return p;
  p.kind = Kind::Key;
  p.name = trim(s.substr(0, eq));
  p.value = unquote(trim(s.substr(eq + 1)));
  return p;
}

// The line end of text: that of its first line, CR LF when it has none.
std::string_view lineEnd(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return "\r\n";
  return lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// Ends the unterminated last line of out. A last line ending in CR already counts its CR as a line end, so
// only the LF is added.
void endLine(std::string& out, std::string_view eol) {
  if (!out.empty() && out.back() == '\r') {
    out += '\n';
  } else {
    out += eol;
  }
}

std::string describe(std::string_view file, std::string_view section, std::string_view key) {
  std::string s = "cannot write [";
  s.append(section).append("] ").append(key).append(" to '").append(file).append("'");
  return s;
}

Result<void> validate(std::string_view section, std::string_view key, std::string_view value, const std::string& what) {
  auto hasBreak = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; };
  if (hasBreak(section) || hasBreak(key)) {
    return Error(errc::kBadParameter, what + ": a name holds a line break or a NUL");
  }
  if (hasBreak(value)) return Error(errc::kBadParameter, what + ": the value holds a line break or a NUL");
  if (findChar(section, ']') != std::string_view::npos) {
    return Error(errc::kBadParameter, what + ": the section name holds ']'");
  }
  // A lead byte at the end would take the closing ']' as its trail byte when read back.
  if (endsInLeadByte(trim(section))) {
    return Error(errc::kBadParameter, what + ": the section name ends in half a double-byte character");
  }
  std::string_view k = trim(key);
  if (k.empty()) return Error(errc::kBadParameter, what + ": the key name is empty");
  if (k.find('=') != std::string_view::npos) return Error(errc::kBadParameter, what + ": the key name holds '='");
  if (k.front() == '[' || k.front() == ';') {
    return Error(errc::kBadParameter, what + ": the key name starts with '" + std::string(1, k.front()) + "'");
  }
  return success();
}

// The text of the open file fd, which st describes.
Result<std::string> readAll(int fd, const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Error(errc::kBadFormat, "cannot read '" + path + "': not a regular file");
  // Read straight into the text, sized from the status (one byte more, to see the end in the same read) and
  // grown when the file has grown since: a 16 KiB block on the stack lay below the pages a program's start had
  // used there, and its first read of a settings file faulted fresh stack pages in.
  constexpr size_t kChunk = 16384;
  std::string data(static_cast<size_t>(std::clamp<off_t>(st.st_size, 0, kMaxFileBytes)) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(used + kChunk);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "cannot read '" + path + "'");
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > kMaxFileBytes) {
      return Error(errc::kBadFormat, "cannot read '" + path + "': larger than " + std::to_string(kMaxFileBytes) +
                                         " bytes, not a profile file");
    }
  }
  data.resize(used);
  return data;
}

Result<std::string> readAll(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, "cannot read '" + path + "'");
  return readAll(fd, path, st);
}

// ---- Files read before ----
//
// A program reads the same few profile files many times (the settings file beside a module at every setting),
// so each file's text is kept once read, with the file's identity: device, inode, size and the modification and
// change times. A later read takes the kept text when a stat of the path still gives that identity; a file
// changed, replaced (writers rename a new file into place) or removed is read again. Kept only for a path given
// in its on-disk spelling (resolving another spelling could name another file once that file exists), and only
// for a file whose last change came before the current tick of the clock the file system stamps with: a change
// made later gets a later change time, whereas two writes in one tick with the same size could not be told
// apart. Every write of this process forgets them all.

constexpr size_t kMaxKeptFiles = 16;

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Identity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

struct KeptFiles {
  std::mutex mutex;
  std::map<std::string, std::pair<Identity, std::shared_ptr<const std::string>>, std::less<>> byPath;
};

KeptFiles& keptFiles() {
  static KeptFiles* kept = new KeptFiles;  // never freed: readers may run while the process ends
  return *kept;
}

void forgetKeptFiles() {
  KeptFiles& kept = keptFiles();
  std::lock_guard lock(kept.mutex);
  kept.byPath.clear();
}

const testing::ResetHook kResetRegistered(&forgetKeptFiles);

// The contents of a profile file; any failure (missing, too large, not a file) is an error.
Result<std::shared_ptr<const std::string>> readProfile(std::string_view file) {
  KeptFiles& kept = keptFiles();
  struct stat now {};
  const bool asGiven = ::stat(std::string(file).c_str(), &now) == 0 && S_ISREG(now.st_mode);
  if (asGiven) {
    std::lock_guard lock(kept.mutex);
    auto it = kept.byPath.find(file);
    if (it != kept.byPath.end() && it->second.first == identityOf(now)) return it->second.second;
  }
  // A path found as given, with no separator to fold, is its own on-disk spelling: resolving it would only stat
  // it again.
  std::string path;
  if (asGiven && file.find('\\') == std::string_view::npos && file.find("//") == std::string_view::npos) {
    path = std::string(file);
  } else {
    ASSIGN_OR_RETURN(path, fs::resolve(file));
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer; readAll refuses it afterwards.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::fromErrno(errno, "cannot open '" + path + "'");
  struct stat opened {};
  const bool stated = ::fstat(fd, &opened) == 0;
  Result<std::string> data =
      stated ? readAll(fd, path, opened) : Result<std::string>(Error::fromErrno(errno, "cannot read '" + path + "'"));
  ::close(fd);
  if (!data) return std::move(data).error();
  auto text = std::make_shared<const std::string>(std::move(*data));
  // The file system stamps changes with the coarse real-time clock (or a finer one, never behind it).
  timespec clock{};
  const bool settled = stated && ::clock_gettime(CLOCK_REALTIME_COARSE, &clock) == 0 && before(opened.st_ctim, clock);
  if (asGiven && path == file && settled && identityOf(opened) == identityOf(now)) {
    std::lock_guard lock(kept.mutex);
    if (kept.byPath.size() >= kMaxKeptFiles) kept.byPath.clear();
    kept.byPath.insert_or_assign(std::string(file), std::make_pair(identityOf(opened), text));
  }
  return text;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens path (creating it when missing) and takes its exclusive writer lock. Writers replace the file by a
// rename, so a lock taken on a file that was replaced meanwhile is dropped and taken again on the new one.
Result<int> lockForWriting(const std::string& path, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
      int err = errno;
      // A missing folder on the way is "path not found", as for every other file call.
      if (err == ENOENT) return Error(errc::kPathNotFound, what + ": the folder does not exist");
      return Error::fromErrno(err, what);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return Error(errc::kBadFormat, what + ": not a regular file");
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        if (err == EWOULDBLOCK) {
          return Error(errc::kSharingViolation, what + ": another writer has held the file for too long");
        }
        return Error::fromErrno(err, what);
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    struct stat current {};
    if (::stat(path.c_str(), &current) == 0 && sameFile(current, opened)) return fd;
    ::close(fd);  // replaced or removed while we waited: lock the file now at path
  }
}

Result<void> writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, what);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

// Writes data to a new file beside path and renames it over path, keeping mode.
Result<void> replaceFile(const std::string& path, std::string_view data, mode_t mode, const std::string& what) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, what + ": cannot create a temporary file");
  Result<void> r = writeAll(fd, data, what);
  if (r && ::fchmod(fd, mode) != 0) r = Error::fromErrno(errno, what);
  if (r && fs::flushesToDisk() && ::fdatasync(fd) != 0) r = Error::fromErrno(errno, what);
  if (::close(fd) != 0 && r) r = Error::fromErrno(errno, what);
  if (r && ::rename(temp.c_str(), path.c_str()) != 0) r = Error::fromErrno(errno, what);
  if (!r) ::unlink(temp.c_str());
  return r;
}

}  // namespace

std::optional<std::string_view> findValue(std::string_view text, std::string_view section, std::string_view key) {
  section = trim(section);
  key = trim(key);
  bool inSection = false;
  Lines lines(text);
  Line line;
  while (lines.next(line)) {
    Parsed p = parse(text.substr(line.begin, line.end - line.begin));
    if (p.kind == Kind::Section) {
      if (inSection) return std::nullopt;  // only the first matching section counts
      inSection = sameName(p.name, section);
    } else if (p.kind == Kind::Key && inSection && sameName(p.name, key)) {
      return p.value;
    }
  }
  return std::nullopt;
}

Result<std::string> setValue(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view value) {
  RETURN_IF_ERROR(validate(section, key, value, "cannot set [" + std::string(section) + "] " + std::string(key)));
  section = trim(section);
  key = trim(key);
  const std::string_view eol = lineEnd(text);
  std::string newLine = std::string(key) + "=" + std::string(value);

  bool inSection = false;
  bool sectionSeen = false;
  Line insertAfter;  // the header or last key line of the matching section
  Lines lines(text);
  Line line;
  while (lines.next(line)) {
    Parsed p = parse(text.substr(line.begin, line.end - line.begin));
    if (p.kind == Kind::Section) {
      if (inSection) break;
      if (!sectionSeen && sameName(p.name, section)) {
        inSection = sectionSeen = true;
        insertAfter = line;
      }
    } else if (p.kind == Kind::Key && inSection) {
      if (sameName(p.name, key)) {
        std::string out(text.substr(0, line.begin));
        out += newLine;
        out += text.substr(line.end);
        return out;
      }
      insertAfter = line;
    }
  }

  std::string out;
  if (sectionSeen) {
    out.assign(text.substr(0, insertAfter.next));
    if (!insertAfter.terminated) endLine(out, eol);
    out += newLine;
    out += eol;
    out += text.substr(insertAfter.next);
    return out;
  }
  out.assign(text);
  if (!out.empty()) {
    if (out.back() != '\n') endLine(out, eol);
    out += eol;  // a blank line before the new section
  }
  out += "[";
  out += section;
  out += "]";
  out += eol;
  out += newLine;
  out += eol;
  return out;
}

size_t getString(std::string_view file, std::string_view section, std::string_view key, std::string_view fallback,
                 std::span<char> buffer) {
  if (buffer.empty()) return 0;
  std::string value = getString(file, section, key, fallback);
  size_t n = text::cutLength(value, buffer.size() - 1);
  std::memcpy(buffer.data(), value.data(), n);
  buffer[n] = '\0';
  return n;
}

std::string getString(std::string_view file, std::string_view section, std::string_view key,
                      std::string_view fallback) {
  auto data = readProfile(file);
  if (!data) return std::string(fallback);
  std::optional<std::string_view> v = findValue(**data, section, key);
  return std::string(v ? *v : fallback);
}

int32_t getInt(std::string_view file, std::string_view section, std::string_view key, int32_t fallback) {
  auto data = readProfile(file);
  if (!data) return fallback;
  std::optional<std::string_view> v = findValue(**data, section, key);
  if (!v || v->empty()) return fallback;
  std::string_view s = *v;
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    if (n > int64_t{INT32_MAX} + 1) n = int64_t{INT32_MAX} + 1;  // saturate; keeps n small
  }
  if (negative) return n > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-n);
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

Result<void> writeString(std::string_view file, std::string_view section, std::string_view key,
                         std::string_view value) {
  std::string what = describe(file, section, key);
  RETURN_IF_ERROR(validate(section, key, value, what));
  forgetKeptFiles();
  Result<std::string> resolved = fs::resolve(file);
  if (!resolved) return Error(resolved.code(), what + ": " + resolved.error().text());
  std::string path = *resolved;
  // A symbolic link is written through: the file it names is replaced, the link stays.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  ASSIGN_OR_RETURN(int fd, lockForWriting(path, what));
  struct stat st {};
  Result<void> r;
  Result<std::string> old = readAll(fd, path);
  if (!old) {
    r = Error(old.code(), what + ": " + old.error().text());
  } else if (::fstat(fd, &st) != 0) {
    r = Error::fromErrno(errno, what);
  } else {
    Result<std::string> updated = setValue(*old, section, key, value);
    if (!updated) {
      r = std::move(updated).error();
    } else if (*updated != *old) {
      r = replaceFile(path, *updated, st.st_mode & 07777, what);
    }
  }
  ::close(fd);  // drops the lock, after the rename
  return r;
}

std::string winIni() {
  Home home = Home::current();
  (void)home.sub("windows");  // a failure shows when the file is opened
  return home.file("windows/win.ini");
}

}  // namespace platform::profile
