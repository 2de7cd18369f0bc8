// The MemLink store file: replay on open, append per change, compaction by rename.
#include "outside/memlink/memlink_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

namespace memlink {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

constexpr std::string_view kHeader = "memlink 1";

std::string sysText(int e) { return std::strerror(e); }

bool parseInt(std::string_view text, int64_t* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

// The blank-separated words of line into *out (reused from line to line).
void words(std::string_view line, std::vector<std::string_view>* out) {
  out->clear();
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) out->push_back(line.substr(i, j - i));
    i = j + 1;
  }
}

// The number of a uid written as the store writes them: decimal digits without a leading zero, above 0.
bool uidNumberOf(std::string_view uid, int64_t* out) {
  return !uid.empty() && uid.front() != '0' && parseInt(uid, out) && *out > 0;
}

bool validLabel(std::string_view label) {
  if (label.empty()) return false;
  for (unsigned char c : label) {
    if (c <= ' ' || c == '=' || c == '%' || c == 0x7F) return false;
  }
  return true;
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errc::kWriteFault, "cannot write the MemLink store " + path + ": " + sysText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return platform::success();
}

}  // namespace

std::string escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c <= ' ' || c == '%' || c == '=' || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);  // most values hold no escape
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      int hi = i + 1 < text.size() ? digit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? digit(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Store::Store(Store&& o) noexcept { *this = std::move(o); }

Store& Store::operator=(Store&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    options_ = o.options_;
    records_ = std::move(o.records_);  // its records keep their fields in o's arena, which comes along
    arena_ = std::move(o.arena_);
    index_ = std::move(o.index_);
    live_ = o.live_;
    lines_ = o.lines_;
    tornBytes_ = o.tornBytes_;
    seq_ = o.seq_;
    nextUid_ = o.nextUid_;
  }
  return *this;
}

Store::~Store() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Store> Store::open(const std::string& path) {
  Store s;
  s.path_ = path;
  s.arena_ = std::make_unique<std::pmr::monotonic_buffer_resource>();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error(errno == ENOENT ? errc::kPathNotFound : errc::kAccessDenied,
                 "cannot open the MemLink store " + path + ": " + sysText(errno));
  }
  s.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(errc::kReadFault, "cannot read the MemLink store " + path + ": " + sysText(errno));
  // A store holds the user's records: the user's alone, whatever the umask it was made under.
  if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
  if (static_cast<uint64_t>(st.st_size) > kMaxStoreBytes) {
    return Error(errc::kBadFormat, "the MemLink store " + path + " is larger than " + std::to_string(kMaxStoreBytes) + " bytes");
  }
  if (st.st_size == 0) {
    RETURN_IF_ERROR(s.append(std::string(kHeader)));
    return s;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(errc::kReadFault, "cannot read the MemLink store " + path + ": " + sysText(errno));
    got += static_cast<size_t>(n);
  }
  RETURN_IF_ERROR(s.replay(text));
  if (text.back() != '\n') {
    // The unfinished record of a write cut short: replay ignored it; cut it, or the next append would join it.
    const size_t keep = text.rfind('\n') + 1;  // npos + 1 == 0: a torn header
    while (::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
      if (errno != EINTR) {
        return Error(errc::kWriteFault, "cannot cut the torn last line of the MemLink store " + path + ": " +
                                            sysText(errno));
      }
    }
    s.tornBytes_ = text.size() - keep;
    if (keep == 0) RETURN_IF_ERROR(s.append(std::string(kHeader)));
  }
  return s;
}

Result<void> Store::replay(std::string_view text) {
  size_t lineNo = 0;
  size_t pos = 0;
  // Room for up to one record per line, so neither the index nor the records move as a large store is read.
  const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  index_.reserve(lines);
  records_.reserve(lines);
  std::vector<std::string_view> w;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without its newline was torn by a crash during its write: it never took effect.
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    ++lines_;
    auto bad = [&](const std::string& why) {
      return Error(errc::kBadFormat, "MemLink store " + path_ + " line " + std::to_string(lineNo) + ": " + why);
    };
    if (lineNo == 1) {
      if (line != kHeader) return bad("not a MemLink store");
      continue;
    }
    // A record line, by far the most frequent, is taken word by word: its fields go straight into the record.
    if (line.substr(0, 4) == "rec ") {
      std::string_view rest = line.substr(4);
      std::string_view head[3];
      for (std::string_view& h : head) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        size_t blank = std::min(rest.find(' '), rest.size());
        h = rest.substr(0, blank);
        rest.remove_prefix(blank);
      }
      Record r{std::string(), 0, 0, false, Fields(arena_.get())};
      int64_t uidNumber = 0;
      if (!uidNumberOf(head[0], &uidNumber) || !parseInt(head[1], &r.created) || !parseInt(head[2], &r.seq) ||
          r.seq < r.created || r.created <= 0) {
        return bad("bad record header");
      }
      r.uid = std::string(head[0]);
      while (!rest.empty()) {
        size_t blank = std::min(rest.find(' '), rest.size());
        std::string_view word = rest.substr(0, blank);
        rest.remove_prefix(blank);
        if (!rest.empty()) rest.remove_prefix(1);
        if (word.empty()) continue;
        size_t eq = word.find('=');
        if (eq == std::string_view::npos || eq == 0) return bad("bad field");
        std::string_view label = word.substr(0, eq);
        // The store writes labels in order: each then goes at the end of the map without a search.
        if (r.fields.empty() || std::prev(r.fields.end())->first < label) {
          r.fields.emplace_hint(r.fields.end(), std::string(label), unescape(word.substr(eq + 1)));
        } else {
          r.fields.insert_or_assign(std::string(label), unescape(word.substr(eq + 1)));
        }
      }
      nextUid_ = std::max(nextUid_, uidNumber + 1);
      seq_ = std::max(seq_, r.seq);
      auto [it, added] = index_.try_emplace(uidNumber, records_.size());
      if (added) {
        records_.push_back(std::move(r));
        ++live_;
      } else {
        Record& old = records_[it->second];
        if (old.deleted) ++live_;
        old = std::move(r);
      }
      continue;
    }
    words(line, &w);
    if (w.empty()) continue;
    if (w[0] == "option" && w.size() == 3) {
      int64_t n = 0;
      if (w[1] == "mode") {
        if (w[2] != "delta" && w[2] != "snapshot") return bad("unknown mode");
        options_.delta = w[2] == "delta";
      } else if (w[1] == "fail-call" && parseInt(w[2], &n) && n >= 0) {
        options_.failAtCall = n;
      } else if (w[1] == "abort-write" && parseInt(w[2], &n) && n >= 0) {
        options_.abortAtWrite = n;
      } else if (w[1] == "repeats" && (w[2] == "on" || w[2] == "off")) {
        options_.noRepeats = w[2] == "off";
      } else {
        return bad("bad option");
      }
    } else if (w[0] == "del" && w.size() == 3) {
      int64_t seq = 0, uidNumber = 0;
      if (!parseInt(w[2], &seq)) return bad("bad deletion");
      auto it = uidNumberOf(w[1], &uidNumber) ? index_.find(uidNumber) : index_.end();
      if (it == index_.end()) return bad("deletion of an unknown record");
      Record& r = records_[it->second];
      if (!r.deleted) --live_;
      r.deleted = true;
      r.seq = seq;
      r.fields.clear();
      seq_ = std::max(seq_, seq);
    } else {
      return bad("unknown line");
    }
  }
  return platform::success();
}

Result<void> Store::append(const std::string& line) {
  RETURN_IF_ERROR(writeAll(fd_, line + "\n", path_));
  ++lines_;
  return platform::success();
}

std::string Store::recordLine(const Record& r) {
  if (r.deleted) return "del " + r.uid + " " + std::to_string(r.seq);
  std::string line = "rec " + r.uid + " " + std::to_string(r.created) + " " + std::to_string(r.seq);
  for (const auto& [k, v] : r.fields) {
    line += ' ';
    line += k;
    line += '=';
    line += escape(v);
  }
  return line;
}

Result<void> Store::setOptions(const Options& o) {
  if (o.delta != options_.delta) RETURN_IF_ERROR(append(std::string("option mode ") + (o.delta ? "delta" : "snapshot")));
  if (o.failAtCall != options_.failAtCall) RETURN_IF_ERROR(append("option fail-call " + std::to_string(o.failAtCall)));
  if (o.abortAtWrite != options_.abortAtWrite) RETURN_IF_ERROR(append("option abort-write " + std::to_string(o.abortAtWrite)));
  if (o.noRepeats != options_.noRepeats) RETURN_IF_ERROR(append(std::string("option repeats ") + (o.noRepeats ? "off" : "on")));
  options_ = o;
  return platform::success();
}

Record* Store::live(std::string_view uid) {
  int64_t n = 0;
  if (!uidNumberOf(uid, &n)) return nullptr;
  auto it = index_.find(n);
  if (it == index_.end() || records_[it->second].deleted) return nullptr;
  return &records_[it->second];
}

const Record* Store::find(std::string_view uid) const { return const_cast<Store*>(this)->live(uid); }

Result<std::string> Store::add(const Fields& fields) {
  for (const auto& [k, v] : fields) {
    if (!validLabel(k)) return Error(errc::kBadParameter, "MemLink store " + path_ + ": bad field label \"" + k + "\"");
  }
  Record r{std::string(), 0, 0, false, Fields(fields.begin(), fields.end(), arena_.get())};
  r.uid = std::to_string(nextUid_);
  r.created = r.seq = seq_ + 1;
  RETURN_IF_ERROR(append(recordLine(r)));
  ++nextUid_;
  seq_ = r.seq;
  index_.emplace(nextUid_ - 1, records_.size());
  records_.push_back(std::move(r));
  ++live_;
  return records_.back().uid;
}

Result<void> Store::put(std::string_view uid, const Fields& fields) {
  for (const auto& [k, v] : fields) {
    if (!validLabel(k)) return Error(errc::kBadParameter, "MemLink store " + path_ + ": bad field label \"" + k + "\"");
  }
  Record* r = live(uid);
  if (!r) return Error(errc::kNotFound, "MemLink store " + path_ + ": no record " + std::string(uid) + " to change");
  Record next{r->uid, r->created, seq_ + 1, false, Fields(fields.begin(), fields.end(), arena_.get())};
  RETURN_IF_ERROR(append(recordLine(next)));
  seq_ = next.seq;
  *r = std::move(next);
  return platform::success();
}

Result<void> Store::remove(std::string_view uid) {
  Record* found = live(uid);
  if (!found) return Error(errc::kNotFound, "MemLink store " + path_ + ": no record " + std::string(uid) + " to delete");
  Record& r = *found;
  RETURN_IF_ERROR(append("del " + r.uid + " " + std::to_string(seq_ + 1)));
  seq_ += 1;
  r.deleted = true;
  r.seq = seq_;
  r.fields.clear();
  --live_;
  return platform::success();
}

Result<void> Store::compact() {
  std::string text = std::string(kHeader) + "\n";
  if (options_.delta) text += "option mode delta\n";
  if (options_.failAtCall) text += "option fail-call " + std::to_string(options_.failAtCall) + "\n";
  if (options_.abortAtWrite) text += "option abort-write " + std::to_string(options_.abortAtWrite) + "\n";
  if (options_.noRepeats) text += "option repeats off\n";
  size_t lines = 1 + (options_.delta ? 1 : 0) + (options_.failAtCall ? 1 : 0) + (options_.abortAtWrite ? 1 : 0) +
                 (options_.noRepeats ? 1 : 0);
  for (const Record& r : records_) {
    // A tombstone keeps its creation seq for delta exports: an empty "rec" line, then its "del".
    if (r.deleted) {
      text += "rec " + r.uid + " " + std::to_string(r.created) + " " + std::to_string(r.created) + "\n";
      ++lines;
    }
    text += recordLine(r) + "\n";
    ++lines;
  }
  std::string temp = path_ + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(errc::kAccessDenied, "cannot write " + temp + ": " + sysText(errno));
  (void)::fchmod(fd, 0600);
  auto w = writeAll(fd, text, temp);
  ::close(fd);
  if (!w) return w;
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    return Error(errc::kWriteFault, "cannot replace the MemLink store " + path_ + ": " + sysText(errno));
  }
  int nfd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (nfd < 0) return Error(errc::kAccessDenied, "cannot reopen the MemLink store " + path_ + ": " + sysText(errno));
  ::close(fd_);
  fd_ = nfd;
  lines_ = lines;
  return platform::success();
}

platform::Result<void> addContacts(const std::string& path, const std::vector<std::string>& lastNames) {
  ASSIGN_OR_RETURN(Store store, Store::open(path));
  for (const std::string& name : lastNames) RETURN_IF_ERROR(store.add({{"Last", name}, {"First", "Pat"}}));
  return platform::success();
}

platform::Result<std::vector<std::string>> liveLastNames(const std::string& path) {
  ASSIGN_OR_RETURN(Store store, Store::open(path));
  std::vector<std::string> out;
  for (const Record& r : store.all()) {
    if (r.deleted) continue;
    auto last = r.fields.find("Last");
    out.push_back(last == r.fields.end() ? "?" : last->second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace memlink
