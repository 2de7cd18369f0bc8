// The MemLink store file: replay on open (after a snapshot when one matches), append per change, compaction by
// rename; records packed in memory.
#include "outside/memlink/memlink_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/base/scratch.h"

namespace memlink {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

constexpr std::string_view kHeader = "memlink 1";
// The first line as the store writes it: the header, then the file's length in bytes as the store last left
// it, in a fixed width so that it is rewritten in place after every append.
constexpr size_t kLengthWidth = 20;
constexpr size_t kLengthAt = kHeader.size() + 1;
constexpr size_t kHeaderLineSize = kLengthAt + kLengthWidth + 1;

std::string lengthText(uint64_t length) {
  std::string digits = std::to_string(length);
  return std::string(kLengthWidth - digits.size(), '0') + digits;
}

std::string headerLine(uint64_t length) { return std::string(kHeader) + " " + lengthText(length); }

// The length a first line records: 0 for the header alone (a file from before lengths were kept, or written by
// hand), nullopt for a line that is not a header.
std::optional<uint64_t> headerLength(std::string_view line) {
  if (line == kHeader) return 0;
  if (line.size() != kLengthAt + kLengthWidth || line.substr(0, kLengthAt) != std::string(kHeader) + " ") {
    return std::nullopt;
  }
  uint64_t n = 0;
  const std::string_view digits = line.substr(kLengthAt);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

// The text of a store that holds fewer bytes than it recorded: lines past its end were lost.
std::string cutText(const std::string& path, uint64_t holds, uint64_t recorded) {
  return "the MemLink store " + path + " is cut short: it holds " + std::to_string(holds) + " bytes of the " +
         std::to_string(recorded) + " it was left with, so records past that point are lost; it was not read, and "
         "nothing was synchronised. Put back a copy of the file, or remove it to start the store empty";
}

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

// The head of a record line after "rec ": uid, created and seq, taken from the front of *rest.
bool takeRecordHead(std::string_view* rest, int64_t* uid, int64_t* created, int64_t* seq) {
  std::string_view head[3];
  for (std::string_view& h : head) {
    while (!rest->empty() && rest->front() == ' ') rest->remove_prefix(1);
    size_t blank = std::min(rest->find(' '), rest->size());
    h = rest->substr(0, blank);
    rest->remove_prefix(blank);
  }
  return uidNumberOf(head[0], uid) && parseInt(head[1], created) && parseInt(head[2], seq) && *seq >= *created &&
         *created > 0;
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

namespace {
// Appends text to out, escaped as escape() gives it.
// The bytes escape() writes as "%XX".
constexpr auto kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c <= ' '; ++c) t[c] = true;
  t['%'] = t['='] = t[0x7F] = true;
  return t;
}();
// True when 8 bytes hold one escape() changes: a byte below '!' (blanks and controls), '%', '=' or DEL. Each
// test is exact for the word as a whole (a borrow can only mark a byte above one that is marked already).
bool wordNeedsEscape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto below = [&](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  return below(word, '!') | below(word ^ (kOnes * '%'), 1) | below(word ^ (kOnes * '='), 1) |
         below(word ^ (kOnes * 0x7F), 1);
}
// Appends text to out, escaped as escape() gives it: the runs between escapes are appended whole, and words
// of 8 bytes without one are passed over at once (most values hold few escapes).
void escapeInto(std::string* out, std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  size_t run = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (!wordNeedsEscape(word)) {
        i += 8;
        continue;
      }
    }
    const size_t end = std::min(text.size(), i + 8);
    for (; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!kEscaped[c]) continue;
      out->append(text.data() + run, i - run);
      const char code[3] = {'%', hex[c >> 4], hex[c & 15]};
      out->append(code, 3);
      run = i + 1;
    }
  }
  out->append(text.data() + run, text.size() - run);
}
}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escapeInto(&out, text);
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

namespace {

// Variable-length integers of the packed fields: 7 bits a byte, the high bit set on all but the last.
void putNumber(std::string* out, size_t n) {
  while (n >= 0x80) {
    out->push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out->push_back(static_cast<char>(n));
}
// A number read at *at, no further than end; false when the bytes end first or it is too long.
bool takeNumber(const char** at, const char* end, size_t* out) {
  size_t n = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*at == end) return false;
    const auto b = static_cast<unsigned char>(*(*at)++);
    n |= static_cast<size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      *out = n;
      return true;
    }
  }
  return false;
}

// Calls f(label number, value) for each packed field of data, in label order; stops when f returns false.
// Returns false when the bytes are not packed fields of labels below labelCount (a damaged snapshot): f is then
// not called for the field that fails, nor for any after it.
template <typename F>
bool eachField(const char* data, uint32_t size, size_t labelCount, F&& f) {
  const char* at = data;
  const char* end = data + size;
  while (at < end) {
    size_t label = 0, length = 0;
    if (!takeNumber(&at, end, &label) || label >= labelCount || !takeNumber(&at, end, &length) ||
        length > static_cast<size_t>(end - at)) {
      return false;
    }
    if (!f(static_cast<uint32_t>(label), std::string_view(at, length))) return true;
    at += length;
  }
  return true;
}

constexpr size_t kArenaBlock = 256 * 1024;
constexpr size_t kReadBlock = 1024 * 1024;
// The buffer of a pass over bytes that are not kept (a file hashed, a snapshot written): small enough to come
// from pages the process has touched already, where a fresh megabyte would be faulted in page by page.
constexpr size_t kPassBlock = 64 * 1024;

// Calls f (returning Result<void>) with each whole line of the first fileSize bytes of fd, read a block at a
// time: only a block and the line it ends inside are held. Returns the bytes of an unfinished last line.
template <typename F>
Result<size_t> eachLine(int fd, size_t from, size_t fileSize, const std::string& path, F&& f) {
  std::string block;
  size_t offset = from;  // of the file, read so far
  while (offset < fileSize) {
    const size_t kept = block.size();
    const size_t want = std::min(kReadBlock, fileSize - offset);
    block.resize(kept + want);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, block.data() + kept + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error(errc::kReadFault, "cannot read the MemLink store " + path + ": " + sysText(errno));
      got += static_cast<size_t>(n);
    }
    offset += want;
    std::string_view text(block);
    size_t pos = 0;
    for (size_t end; (end = text.find('\n', pos)) != std::string_view::npos; pos = end + 1) {
      RETURN_IF_ERROR(f(text.substr(pos, end - pos)));
    }
    block.erase(0, pos);  // the start of a line the next block ends
  }
  return block.size();
}

// ---- snapshots ----

constexpr char kSnapshotMagic[16] = "memlink-snap 1\n";

std::string snapshotPath(const std::string& path) { return path + ".snap"; }

}  // namespace

// A 64-bit hash of a stream of bytes, taken 8 at a time whatever pieces they come in: a check that bytes are
// unchanged (a file edited, cut or damaged), not a defence against a forger.
class Hasher {
 public:
  void add(const char* p, size_t n) {
    size_ += n;
    if (carried_ > 0) {
      const size_t take = std::min(8 - carried_, n);
      std::memcpy(carry_ + carried_, p, take);
      carried_ += take;
      p += take;
      n -= take;
      if (carried_ < 8) return;
      word(carry_);
      carried_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) word(p);
    std::memcpy(carry_, p, n);
    carried_ = n;
  }
  void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
  uint64_t value() const {
    uint64_t last = 0;
    std::memcpy(&last, carry_, carried_);
    return mix(mix(h_, last), size_);
  }

 private:
  static uint64_t mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
  }
  void word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h_ = mix(h_, w);
  }
  uint64_t h_ = 0x243F6A8885A308D3ull;
  uint64_t size_ = 0;
  char carry_[8] = {};
  size_t carried_ = 0;
};

namespace {

// The hash of bytes [from, to) of fd, read a block at a time; nullopt when they cannot all be read.
std::optional<uint64_t> hashOfFile(int fd, size_t from, size_t to) {
  Hasher h;
  std::string block(std::min(kPassBlock, to - from), '\0');
  for (size_t offset = from; offset < to;) {
    const size_t want = std::min(block.size(), to - offset);
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    h.add(block.data(), static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
  }
  return h.value();
}

// Reads fixed-size numbers and byte strings from a snapshot held in memory; any read past its end fails, and
// every later read too.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  template <typename T>
  T number() {
    T v{};
    if (static_cast<size_t>(end_ - at_) < sizeof v) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string_view bytes(uint64_t n) {
    if (static_cast<uint64_t>(end_ - at_) < n) {
      ok_ = false;
      return {};
    }
    std::string_view v(at_, static_cast<size_t>(n));
    at_ += n;
    return v;
  }
  size_t left() const { return static_cast<size_t>(end_ - at_); }
  const char* here() const { return at_; }
  bool ok() const { return ok_; }

 private:
  const char* at_;
  const char* end_;
  bool ok_ = true;
};

// True when data holds whole packed fields only, each with a label number below labels.
bool packedFieldsSound(const char* data, uint32_t size, size_t labels) {
  return eachField(data, size, labels, [](uint32_t, std::string_view) { return true; });
}

}  // namespace

void Store::Arena::adoptMapping(void* at, size_t size) { mappings_.emplace_back(at, size); }

Store::Arena::Arena(Arena&& o) noexcept { *this = std::move(o); }

Store::Arena& Store::Arena::operator=(Arena&& o) noexcept {
  if (this != &o) {
    unmap();
    if (spillFd_ >= 0) ::close(spillFd_);
    blocks_ = std::move(o.blocks_);
    mappings_ = std::exchange(o.mappings_, {});
    at_ = std::exchange(o.at_, nullptr);
    room_ = std::exchange(o.room_, 0);
    heap_ = std::exchange(o.heap_, 0);
    folder_ = std::move(o.folder_);
    spillFd_ = std::exchange(o.spillFd_, -1);
    spillFailed_ = std::exchange(o.spillFailed_, false);
    pending_ = std::move(o.pending_);
    written_ = std::exchange(o.written_, 0);
    window_ = std::move(o.window_);
    windowAt_ = std::exchange(o.windowAt_, 0);
  }
  return *this;
}

Store::Arena::~Arena() {
  unmap();
  if (spillFd_ >= 0) ::close(spillFd_);
}

void Store::Arena::unmap() {
  for (const auto& [at, size] : mappings_) ::munmap(at, size);
  mappings_.clear();
}

namespace {

template <typename T>
T readAt(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

void Store::Slots::adopt(const char* table, size_t count, const char* data) {
  table_ = table;
  data_ = data;
  baseCount_ = count;
  groupOffsets_.clear();
  groupOffsets_.reserve(count / kGroup + 1);
  uint64_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i % kGroup == 0) groupOffsets_.push_back(offset);
    offset += readAt<uint32_t>(table + i * kEntry + 24);
  }
  changedBase_.clear();
  changed_.clear();
  added_.clear();
}

Store::Slot Store::Slots::base(size_t i) const {
  const char* e = table_ + i * kEntry;
  Slot r;
  r.uid = readAt<int64_t>(e);
  r.created = readAt<int64_t>(e + 8);
  r.seq = readAt<int64_t>(e + 16);
  r.size = readAt<uint32_t>(e + 24);
  r.deleted = readAt<uint32_t>(e + 28) != 0;
  return r;
}

Store::Slot Store::Slots::head(size_t i) const {
  if (i >= baseCount_) return added_[i - baseCount_];
  if (!changedBase_.empty() && changedBase_[i]) return changed_.at(i);
  return base(i);
}

Store::Slot Store::Slots::operator[](size_t i) const {
  if (i >= baseCount_ || (!changedBase_.empty() && changedBase_[i])) return head(i);
  Slot r = base(i);
  if (r.size != 0) {
    uint64_t offset = groupOffsets_[i / kGroup];
    for (size_t j = i - i % kGroup; j < i; ++j) offset += readAt<uint32_t>(table_ + j * kEntry + 24);
    r.place = reinterpret_cast<uint64_t>(data_ + offset);
  }
  return r;
}

void Store::Slots::set(size_t i, const Slot& slot) {
  if (i >= baseCount_) {
    added_[i - baseCount_] = slot;
    return;
  }
  if (changedBase_.empty()) changedBase_.assign(baseCount_, false);
  changedBase_[i] = true;
  changed_[i] = slot;
}

uint32_t Store::ByUid::operator[](size_t i) const {
  if (owned_) return list_[i];
  return i < baseCount_ ? readAt<uint32_t>(table_ + i * 4) : list_[i - baseCount_];
}

void Store::ByUid::insert(size_t at, uint32_t position) {
  if (!owned_) {
    std::vector<uint32_t> all(size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = (*this)[i];
    list_ = std::move(all);
    owned_ = true;
  }
  list_.insert(list_.begin() + static_cast<ptrdiff_t>(at), position);
}

namespace {

constexpr size_t kSpillBlock = 256 * 1024;  // spilled bytes are written a block at a time
constexpr size_t kSpillWindow = 64 * 1024;  // and read back a window at a time (records are read in order)

}  // namespace

bool Store::Arena::flushSpill() {
  if (!platform::fs::writeAllAt(spillFd_, pending_, written_)) {
    // The block stays in memory whole (whatever part of it reached the file is not read), and so does
    // everything kept after it.
    spillFailed_ = true;
    return false;
  }
  written_ += pending_.size();
  pending_.clear();
  return true;
}

uint64_t Store::Arena::keep(std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (heap_ >= kHeapBytes && !folder_.empty() && !spillFailed_) {
    if (spillFd_ < 0) {
      spillFd_ = platform::fs::openScratchFile(folder_, "memlink-spill");
      if (spillFd_ < 0) spillFailed_ = true;
    }
    if (!spillFailed_) {
      const uint64_t at = written_ + pending_.size();
      pending_.append(bytes);
      if (pending_.size() >= kSpillBlock) (void)flushSpill();
      return kSpilled | at;
    }
  }
  if (bytes.size() > room_) {
    const size_t size = std::max(kArenaBlock, bytes.size());
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));  // written before it is read: not cleared
    at_ = blocks_.back().get();
    room_ = size;
    heap_ += size;
  }
  char* kept = at_;
  std::memcpy(kept, bytes.data(), bytes.size());
  at_ += bytes.size();
  room_ -= bytes.size();
  return reinterpret_cast<uint64_t>(kept);
}

std::optional<std::string_view> Store::Arena::read(uint64_t place, uint32_t size) const {
  if (place == 0 || size == 0) return std::string_view();
  if ((place & kSpilled) == 0) return std::string_view(reinterpret_cast<const char*>(place), size);
  const uint64_t at = place & ~kSpilled;
  // Bytes not yet written (or that the file refused) are in memory: a block is written whole or kept whole.
  if (at >= written_) {
    if (at - written_ + size > pending_.size()) return std::nullopt;
    return std::string_view(pending_).substr(static_cast<size_t>(at - written_), size);
  }
  if (at + size > written_) return std::nullopt;
  if (at < windowAt_ || at + size > windowAt_ + window_.size()) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(kSpillWindow, size), written_ - at));
    window_.resize(want);
    size_t done = 0;
    while (done < want) {
      const ssize_t n = ::pread(spillFd_, window_.data() + done, want - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    windowAt_ = at;
    window_.resize(done);
    if (done < size) {
      window_.clear();
      return std::nullopt;
    }
  }
  return std::string_view(window_).substr(static_cast<size_t>(at - windowAt_), size);
}

std::string RecordView::uid() const { return std::to_string(uidNumber()); }
int64_t RecordView::uidNumber() const { return store_->slots_.head(index_).uid; }
int64_t RecordView::created() const { return store_->slots_.head(index_).created; }
int64_t RecordView::seq() const { return store_->slots_.head(index_).seq; }
bool RecordView::deleted() const { return store_->slots_.head(index_).deleted; }

std::optional<std::string_view> RecordView::value(std::string_view label) const {
  auto number = store_->labelNumbers_.find(label);
  if (number == store_->labelNumbers_.end()) return std::nullopt;
  std::optional<std::string_view> found;
  const std::string_view body = store_->bodyOf(store_->slots_[index_]);
  if (!eachField(body.data(), static_cast<uint32_t>(body.size()), store_->labels_.size(),
                 [&](uint32_t l, std::string_view v) {
                   if (l != number->second) return true;
                   found = v;
                   return false;
                 })) {
    store_->readFailed_ = true;
  }
  return found;
}

Fields RecordView::fields() const {
  Fields out;
  const std::string_view body = store_->bodyOf(store_->slots_[index_]);
  if (!eachField(body.data(), static_cast<uint32_t>(body.size()), store_->labels_.size(),
                 [&](uint32_t l, std::string_view v) {
                   out.emplace_hint(out.end(), store_->labels_[l], std::string(v));
                   return true;
                 })) {
    store_->readFailed_ = true;
  }
  return out;
}

void RecordView::forEachField(const std::function<bool(uint32_t, std::string_view)>& f) const {
  const std::string_view body = store_->bodyOf(store_->slots_[index_]);
  if (!eachField(body.data(), static_cast<uint32_t>(body.size()), store_->labels_.size(), f)) {
    store_->readFailed_ = true;
  }
}

Store::Store(Store&& o) noexcept { *this = std::move(o); }

Store& Store::operator=(Store&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    if (lengthFd_ >= 0) ::close(lengthFd_);
    lengthFd_ = std::exchange(o.lengthFd_, -1);
    length_ = o.length_;
    recorded_ = o.recorded_;
    batching_ = o.batching_;
    lengthBehind_ = std::exchange(o.lengthBehind_, false);
    tail_ = std::move(o.tail_);
    options_ = o.options_;
    arena_ = std::move(o.arena_);  // the packed fields of slots_ stay where they are
    slots_ = std::move(o.slots_);
    byUid_ = std::move(o.byUid_);
    labels_ = std::move(o.labels_);
    labelNumbers_ = std::move(o.labelNumbers_);
    ranks_ = std::move(o.ranks_);
    view_ = std::move(o.view_);
    live_ = o.live_;
    lines_ = o.lines_;
    tornBytes_ = o.tornBytes_;
    snapshotEnd_ = o.snapshotEnd_;
    snapshotLines_ = o.snapshotLines_;
    snapshotKnown_ = o.snapshotKnown_;
    knownEnd_ = o.knownEnd_;
    knownHash_ = o.knownHash_;
    snapshotDevice_ = o.snapshotDevice_;
    snapshotInode_ = o.snapshotInode_;
    snapshotHash_ = o.snapshotHash_;
    opened_ = std::exchange(o.opened_, false);
    fromSnapshot_ = o.fromSnapshot_;
    bySeal_ = o.bySeal_;
    sealedWords_ = std::move(o.sealedWords_);
    seq_ = o.seq_;
    nextUid_ = o.nextUid_;
  }
  return *this;
}

Store::~Store() {
  // The length a batch left behind first: the seal vouches for the file as it is left.
  if (lengthBehind_ && fd_ >= 0) (void)settleLength();
  if (opened_ && snapshotKnown_ && fd_ >= 0) writeSeal();
  if (fd_ >= 0) ::close(fd_);
  if (lengthFd_ >= 0) ::close(lengthFd_);
}

Result<Store> Store::open(const std::string& path) {
  Store s;
  s.path_ = path;
  // Records' fields past the first few megabytes go to a spill file beside the store.
  const size_t slash = path.rfind('/');
  s.arena_.spillIn(slash == std::string::npos ? std::string(".")
                   : slash == 0               ? std::string("/")
                                              : path.substr(0, slash));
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
    RETURN_IF_ERROR(s.openLength());
    RETURN_IF_ERROR(s.append(headerLine(kHeaderLineSize)));
    s.tail_ = std::make_unique<Hasher>();
    s.opened_ = true;
    return s;
  }
  const auto fileSize = static_cast<size_t>(st.st_size);
  size_t lineNo = 0;
  // The records up to the snapshot's end when it still matches the file, then the lines after it.
  size_t from = 0;
  if (s.loadSnapshot(st)) {
    from = s.snapshotEnd_;
    lineNo = s.lines_;
  }
  // A file read from its start is hashed as it is read, past its first line: the hash a snapshot records of
  // the file, known then without reading the file again when the store next keeps one. Only whole lines count
  // (a torn last line is cut below).
  auto tail = from == 0 ? std::make_unique<Hasher>() : nullptr;
  ASSIGN_OR_RETURN(size_t torn, eachLine(fd, from, fileSize, path, [&](std::string_view line) {
                     if (tail && lineNo > 0) {
                       tail->add(line);
                       tail->add("\n", 1);
                     }
                     return s.replayLine(line, ++lineNo);
                   }));
  // A store that holds less than it was left with lost its last lines (a file cut short, a copy that stopped
  // early): what it no longer lists would be taken for deletions. The cut is damage, and the file stays as it
  // is. A longer file is sound: a process that ended between an append and the length that follows it.
  if (s.recorded_ > fileSize - torn) return Error(errc::kBadFormat, cutText(path, fileSize - torn, s.recorded_));
  s.length_ = s.recorded_ ? fileSize : 0;
  if (s.recorded_) RETURN_IF_ERROR(s.openLength());
  if (torn > 0) {
    // The unfinished record of a write cut short: it never took effect; cut it, or the next append would join it.
    const size_t keep = fileSize - torn;
    while (::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
      if (errno != EINTR) {
        return Error(errc::kWriteFault, "cannot cut the torn last line of the MemLink store " + path + ": " +
                                            sysText(errno));
      }
    }
    s.tornBytes_ = torn;
    if (s.recorded_) s.length_ = keep;
    if (keep < s.knownEnd_) s.snapshotKnown_ = false;
    if (keep == 0) {
      RETURN_IF_ERROR(s.openLength());
      RETURN_IF_ERROR(s.append(headerLine(kHeaderLineSize)));
      s.tail_ = std::make_unique<Hasher>();
      s.opened_ = true;
      return s;
    }
  }
  if (s.recorded_ && s.length_ != s.recorded_) RETURN_IF_ERROR(s.writeLength());
  // The hash covers the bytes after the first line up to the file's end as left now, when that first line is a
  // header of the fixed size (a file that records its length).
  if (tail && s.recorded_) s.tail_ = std::move(tail);
  s.opened_ = true;
  return s;
}

namespace {

constexpr char kSealMagic[16] = "memlink-seal 2\n";
// The store file's device, inode, size, modified (s, ns), changed (s, ns), the prefix's end and its hash; then
// the snapshot's device, inode, size, modified (s, ns), changed (s, ns) and its own hash.
constexpr size_t kFileWords = 9;
constexpr size_t kSealWords = kFileWords + 8;

std::string sealPath(const std::string& path) { return path + ".seal"; }

void identityWords(const struct stat& file, uint64_t* out) {
  out[0] = static_cast<uint64_t>(file.st_dev);
  out[1] = static_cast<uint64_t>(file.st_ino);
  out[2] = static_cast<uint64_t>(file.st_size);
  out[3] = static_cast<uint64_t>(file.st_mtim.tv_sec);
  out[4] = static_cast<uint64_t>(file.st_mtim.tv_nsec);
  out[5] = static_cast<uint64_t>(file.st_ctim.tv_sec);
  out[6] = static_cast<uint64_t>(file.st_ctim.tv_nsec);
}

void sealWords(const struct stat& file, uint64_t end, uint64_t fileHash, const struct stat& snapshot,
               uint64_t snapshotHash, uint64_t (&out)[kSealWords]) {
  identityWords(file, out);
  out[7] = end;
  out[8] = fileHash;
  identityWords(snapshot, out + kFileWords);
  out[kFileWords + 7] = snapshotHash;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

bool Store::loadSnapshot(const struct stat& file) {
  const auto fileSize = static_cast<size_t>(file.st_size);
  // Only a file that records its length: its first line then has a fixed size, and the snapshot covers what
  // follows it.
  std::string first(kHeaderLineSize, '\0');
  if (fileSize <= kHeaderLineSize ||
      ::pread(fd_, first.data(), first.size(), 0) != static_cast<ssize_t>(first.size()) || first.back() != '\n') {
    return false;
  }
  const std::optional<uint64_t> recorded = headerLength(std::string_view(first).substr(0, kHeaderLineSize - 1));
  if (!recorded || *recorded == 0) return false;

  const int fd = ::open(snapshotPath(path_).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Mapped, not read into fresh memory: the mapping stays the home of the records' packed fields, so the
  // snapshot is neither copied nor its pages touched twice (fresh pages are dear at this size). Only the pages
  // read are faulted in: a snapshot the seal vouches for is read no further than its tables.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                     static_cast<uint64_t>(st.st_size) <= 2 * kMaxStoreBytes;
  const size_t blockSize = sized ? static_cast<size_t>(st.st_size) : 0;
  void* mapped = sized ? ::mmap(nullptr, blockSize, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  struct Unmap {
    void* at;
    size_t size;
    ~Unmap() {
      if (at) ::munmap(at, size);
    }
  } unmap{mapped, blockSize};
  const std::string_view text(static_cast<const char*>(mapped), blockSize);
  if (text.size() < sizeof kSnapshotMagic + 8 || std::memcmp(text.data(), kSnapshotMagic, sizeof kSnapshotMagic) != 0) {
    return false;
  }
  uint64_t stored = 0;
  std::memcpy(&stored, text.data() + text.size() - 8, 8);
  SnapshotReader in(std::string_view(text).substr(sizeof kSnapshotMagic, text.size() - sizeof kSnapshotMagic - 8));
  const auto end = in.number<uint64_t>();
  const auto fileHash = in.number<uint64_t>();
  if (!in.ok() || end <= kHeaderLineSize || end > fileSize) return false;
  // The seal of the last clean close vouches for the file's covered prefix and for the snapshot both, as that
  // close left them; otherwise the snapshot's own hash, then the hash of the file's bytes it was made from.
  const bool sealed = sealVouches(file, st, end, fileHash, stored);
  if (!sealed) {
#ifdef MADV_POPULATE_READ
    (void)::madvise(mapped, blockSize, MADV_POPULATE_READ);  // read whole: its pages at once, not one by one
#endif
    Hasher self;
    self.add(text.data(), text.size() - 8);
    if (stored != self.value()) return false;
    const std::optional<uint64_t> now = hashOfFile(fd_, kHeaderLineSize, static_cast<size_t>(end));
    if (!now || *now != fileHash) return false;
  }

  // The store as it was: checked as untrusted input all the same (a snapshot hashes to itself whoever wrote it).
  const auto lines = in.number<uint64_t>();
  const auto seq = in.number<int64_t>();
  const auto nextUid = in.number<int64_t>();
  Options options;
  options.failAtCall = in.number<int64_t>();
  options.abortAtWrite = in.number<int64_t>();
  const auto flags = in.number<uint64_t>();
  options.delta = (flags & 1) != 0;
  options.noRepeats = (flags & 2) != 0;
  const auto labelCount = in.number<uint64_t>();
  if (!in.ok() || lines == 0 || labelCount > in.left() / 8) return false;
  std::vector<std::string> labels;
  std::map<std::string, uint32_t, std::less<>> labelNumbers;
  for (uint64_t i = 0; i < labelCount; ++i) {
    const std::string_view label = in.bytes(in.number<uint64_t>());
    if (!in.ok() || !validLabel(label) || !labelNumbers.emplace(std::string(label), static_cast<uint32_t>(labels.size())).second) {
      return false;
    }
    labels.emplace_back(label);
  }
  const auto slotCount = in.number<uint64_t>();
  constexpr size_t kSlotBytes = 3 * 8 + 2 * 4 + 4;  // uid, created, seq, size, deleted; its place by uid
  if (!in.ok() || slotCount > in.left() / kSlotBytes || slotCount >= UINT32_MAX) return false;
  // The slots and the positions by uid are checked here and then read in place from the mapping.
  const char* slotTable = in.here();  // slot i: kEntry bytes at slotTable + i * kEntry
  constexpr size_t kSlotEntry = Slots::kEntry;
  uint64_t dataSize = 0;
  size_t live = 0;
  int64_t topUid = 0, topSeq = 0;
  for (uint64_t i = 0; i < slotCount; ++i) {
    Slot r;
    r.uid = in.number<int64_t>();
    r.created = in.number<int64_t>();
    r.seq = in.number<int64_t>();
    r.size = in.number<uint32_t>();
    r.deleted = in.number<uint32_t>() != 0;
    if (!in.ok() || r.uid <= 0 || r.created <= 0 || r.seq < r.created || (r.deleted && r.size != 0)) return false;
    dataSize += r.size;
    live += r.deleted ? 0 : 1;
    topUid = std::max(topUid, r.uid);
    topSeq = std::max(topSeq, r.seq);
  }
  const char* byUidTable = in.here();
  const auto positionAt = [&](size_t i) {
    uint32_t position = 0;
    std::memcpy(&position, byUidTable + i * sizeof position, sizeof position);
    return position;
  };
  if (in.bytes(slotCount * sizeof(uint32_t)).size() != slotCount * sizeof(uint32_t) || !in.ok()) return false;
  // In uid order, each record once.
  const auto uidAt = [&](uint32_t position) {
    int64_t uid = 0;
    std::memcpy(&uid, slotTable + size_t{position} * kSlotEntry, sizeof uid);
    return uid;
  };
  for (size_t i = 0; i < slotCount; ++i) {
    if (positionAt(i) >= slotCount) return false;
    if (i > 0 && uidAt(positionAt(i - 1)) >= uidAt(positionAt(i))) return false;
  }
  const std::string_view data = in.bytes(dataSize);
  if (!in.ok() || in.left() != 0) return false;
  // The records' fields are read through checks of their own (a damaged one fails its read): checked here
  // unless the seal vouches for the snapshot as its store wrote it, so an unchanged store is opened without
  // reading them.
  if (!sealed) {
    size_t at = 0;
    for (size_t i = 0; i < slotCount; ++i) {
      uint32_t size = 0;
      std::memcpy(&size, slotTable + i * kSlotEntry + 24, sizeof size);
      if (!packedFieldsSound(data.data() + at, size, labels.size())) return false;
      at += size;
    }
  }

  arena_.adoptMapping(std::exchange(unmap.at, nullptr), blockSize);
  slots_.adopt(slotTable, static_cast<size_t>(slotCount), data.data());
  byUid_.adopt(byUidTable, static_cast<size_t>(slotCount));
  recorded_ = *recorded;
  options_ = options;
  labels_ = std::move(labels);
  labelNumbers_ = std::move(labelNumbers);
  live_ = live;
  lines_ = static_cast<size_t>(lines);
  seq_ = std::max(seq, topSeq);
  nextUid_ = std::max(nextUid, topUid + 1);
  snapshotEnd_ = static_cast<size_t>(end);
  snapshotLines_ = lines_;
  snapshotKnown_ = true;
  knownEnd_ = end;
  knownHash_ = fileHash;
  snapshotDevice_ = st.st_dev;
  snapshotInode_ = st.st_ino;
  snapshotHash_ = stored;
  fromSnapshot_ = true;
  bySeal_ = sealed;
  if (sealed) {
    uint64_t words[kSealWords];
    sealWords(file, end, fileHash, st, stored, words);
    sealedWords_.assign(reinterpret_cast<const char*>(words), sizeof words);
  }
  return true;
}

bool Store::snapshotDue() const {
  return lengthFd_ >= 0 && lines_ - std::min(lines_, snapshotLines_) >= std::max<size_t>(256, slots_.size() / 8);
}

Result<void> Store::keepSnapshot() {
  if (lengthFd_ < 0 || length_ <= kHeaderLineSize) return platform::success();
  const std::string path = snapshotPath(path_);
  auto fail = [&](const std::string& why) {
    return Error(errc::kWriteFault, "cannot write the snapshot " + path + " of the MemLink store: " + why);
  };
  // The file as the snapshot covers it records its full length.
  if (auto settled = settleLength(); !settled) return fail(settled.error().text());
  const std::optional<uint64_t> fileHash =
      tail_ ? std::optional<uint64_t>(tail_->value()) : hashOfFile(fd_, kHeaderLineSize, static_cast<size_t>(length_));
  if (!fileHash) return fail("its store file cannot be read back: " + sysText(errno));
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysText(errno));
  (void)::fchmod(fd, 0600);
  // Written a block at a time, hashed as it goes.
  Hasher self;
  std::string block;
  block.reserve(kPassBlock + 64);
  Result<void> w = platform::success();
  auto flush = [&](bool always) {
    if (!w || (!always && block.size() < kPassBlock)) return;
    self.add(block);
    w = writeAll(fd, block, temp);
    block.clear();
  };
  auto put = [&](auto v) {
    block.append(reinterpret_cast<const char*>(&v), sizeof v);
    flush(false);
  };
  block.append(kSnapshotMagic, sizeof kSnapshotMagic);
  put(uint64_t{length_});
  put(*fileHash);
  put(uint64_t{lines_});
  put(seq_);
  put(nextUid_);
  put(options_.failAtCall);
  put(options_.abortAtWrite);
  put(uint64_t{(options_.delta ? 1u : 0u) | (options_.noRepeats ? 2u : 0u)});
  put(uint64_t{labels_.size()});
  for (const std::string& label : labels_) {
    put(uint64_t{label.size()});
    block += label;
  }
  put(uint64_t{slots_.size()});
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot r = slots_.head(i);
    put(r.uid);
    put(r.created);
    put(r.seq);
    put(r.size);
    put(uint32_t{r.deleted ? 1u : 0u});
  }
  for (size_t i = 0; i < byUid_.size(); ++i) put(byUid_[i]);
  for (size_t i = 0; i < slots_.size(); ++i) {
    block.append(bodyOf(slots_[i]));
    flush(false);
  }
  flush(true);
  if (w && readFailed_) w = fail("a record's fields cannot be read back from its spill file");
  const uint64_t sum = self.value();
  if (w) w = writeAll(fd, std::string_view(reinterpret_cast<const char*>(&sum), sizeof sum), temp);
  struct stat written {};
  if (w && ::fstat(fd, &written) != 0) w = fail(sysText(errno));
  ::close(fd);
  if (w && ::rename(temp.c_str(), path.c_str()) != 0) w = fail(sysText(errno));
  if (!w) {
    (void)::unlink(temp.c_str());
    return w;
  }
  snapshotLines_ = lines_;
  snapshotKnown_ = true;
  knownEnd_ = length_;
  knownHash_ = *fileHash;
  snapshotDevice_ = written.st_dev;
  snapshotInode_ = written.st_ino;
  snapshotHash_ = sum;
  return platform::success();
}

bool Store::sealVouches(const struct stat& file, const struct stat& snapshot, uint64_t end, uint64_t fileHash,
                        uint64_t snapshotHash) const {
  const int fd = ::open(sealPath(path_).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char bytes[sizeof kSealMagic + (kSealWords + 1) * 8 + 1];
  struct stat seal {};
  const bool read = ::fstat(fd, &seal) == 0 && S_ISREG(seal.st_mode) &&
                    ::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes - 1);
  ::close(fd);
  // Written after the last change of the file and of the snapshot by the file system's clock: a change in the
  // seal's own tick or later could leave their times as the seal recorded them.
  if (!read || !before(file.st_mtim, seal.st_mtim) || !before(file.st_ctim, seal.st_mtim) ||
      !before(snapshot.st_mtim, seal.st_mtim) || !before(snapshot.st_ctim, seal.st_mtim) ||
      std::memcmp(bytes, kSealMagic, sizeof kSealMagic) != 0) {
    return false;
  }
  Hasher h;
  h.add(bytes, sizeof bytes - 1 - 8);
  uint64_t stored[kSealWords + 1];
  std::memcpy(stored, bytes + sizeof kSealMagic, sizeof stored);
  uint64_t now[kSealWords];
  sealWords(file, end, fileHash, snapshot, snapshotHash, now);
  return stored[kSealWords] == h.value() && std::memcmp(stored, now, sizeof now) == 0;
}

void Store::writeSeal() const {
  // Only a help to the next open: a seal that is not written, or torn, sends it to the full check. It vouches
  // only for the snapshot this store read or wrote (the same file still in its place).
  struct stat file {};
  struct stat snapshot {};
  if (::fstat(fd_, &file) != 0 || static_cast<uint64_t>(file.st_size) < knownEnd_ ||
      ::stat(snapshotPath(path_).c_str(), &snapshot) != 0 || snapshot.st_dev != snapshotDevice_ ||
      snapshot.st_ino != snapshotInode_) {
    (void)::unlink(sealPath(path_).c_str());
    return;
  }
  uint64_t words[kSealWords];
  sealWords(file, knownEnd_, knownHash_, snapshot, snapshotHash_, words);
  // Neither the file nor the snapshot changed since the seal that vouched for the open was written (their sizes,
  // times and hashes as it recorded them): that seal still says all this one would. A run that changed nothing
  // writes no seal.
  if (sealedWords_.size() == sizeof words && std::memcmp(sealedWords_.data(), words, sizeof words) == 0) return;
  std::string bytes(kSealMagic, sizeof kSealMagic);
  bytes.append(reinterpret_cast<const char*>(words), sizeof words);
  Hasher h;
  h.add(bytes);
  const uint64_t sum = h.value();
  bytes.append(reinterpret_cast<const char*>(&sum), sizeof sum);
  const int fd = ::open(sealPath(path_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  (void)writeAll(fd, bytes, path_);
  ::close(fd);
}

uint32_t Store::labelNumber(std::string_view label) {
  auto it = labelNumbers_.find(label);
  if (it != labelNumbers_.end()) return it->second;
  const auto number = static_cast<uint32_t>(labels_.size());
  labels_.emplace_back(label);
  labelNumbers_.emplace(std::string(label), number);
  return number;
}

void Store::pack(const std::vector<std::pair<std::string_view, std::string_view>>& fields, Slot* slot) {
  std::string& packed = packing_;
  packed.clear();
  for (const auto& [label, value] : fields) {
    putNumber(&packed, labelNumber(label));
    putNumber(&packed, value.size());
    packed += value;
  }
  slot->place = arena_.keep(packed);
  slot->size = static_cast<uint32_t>(packed.size());
}

bool Store::locate(int64_t uid, size_t* byUidPosition) const {
  // Records come in uid order but for files written by hand: the last is the usual answer.
  if (byUid_.empty() || slots_.head(byUid_.back()).uid < uid) {
    *byUidPosition = byUid_.size();
    return false;
  }
  size_t low = 0, high = byUid_.size();  // the first position whose uid is not below uid
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (slots_.head(byUid_[mid]).uid < uid) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  *byUidPosition = low;
  return slots_.head(byUid_[low]).uid == uid;
}

Result<void> Store::replayLine(std::string_view line, size_t lineNo) {
  ++lines_;
  auto bad = [&](const std::string& why) {
    return Error(errc::kBadFormat, "MemLink store " + path_ + " line " + std::to_string(lineNo) + ": " + why);
  };
  if (lineNo == 1) {
    const std::optional<uint64_t> length = headerLength(line);
    if (!length) return bad("not a MemLink store");
    recorded_ = *length;
    return platform::success();
  }
  // A record line, by far the most frequent, is taken word by word: its fields are packed straight away.
  if (line.substr(0, 4) == "rec ") {
    std::string_view rest = line.substr(4);
    Slot r;
    if (!takeRecordHead(&rest, &r.uid, &r.created, &r.seq)) return bad("bad record header");
    // The fields as written (escaped); a value with an escape is unescaped into values below.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::vector<std::string> unescaped;
    bool ordered = true;
    while (!rest.empty()) {
      size_t blank = std::min(rest.find(' '), rest.size());
      std::string_view word = rest.substr(0, blank);
      rest.remove_prefix(blank);
      if (!rest.empty()) rest.remove_prefix(1);
      if (word.empty()) continue;
      size_t eq = word.find('=');
      if (eq == std::string_view::npos || eq == 0) return bad("bad field");
      std::string_view label = word.substr(0, eq);
      std::string_view value = word.substr(eq + 1);
      if (value.find('%') != std::string_view::npos) {
        unescaped.push_back(unescape(value));
      }
      if (!fields.empty() && !(fields.back().first < label)) ordered = false;
      fields.emplace_back(label, value);
    }
    // Escaped values are replaced by their text (the strings of unescaped do not move once all are made).
    if (!unescaped.empty()) {
      size_t next = 0;
      for (auto& [label, value] : fields) {
        if (value.find('%') != std::string_view::npos) value = unescaped[next++];
      }
    }
    if (!ordered) {
      // Labels out of order or given twice (a file written by hand): in label order, the last of each kept.
      std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<std::string_view, std::string_view>> unique;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
        unique.push_back(fields[i]);
      }
      fields = std::move(unique);
    }
    pack(fields, &r);
    nextUid_ = std::max(nextUid_, r.uid + 1);
    seq_ = std::max(seq_, r.seq);
    size_t at = 0;
    if (!locate(r.uid, &at)) {
      if (at == byUid_.size()) {
        byUid_.push_back(static_cast<uint32_t>(slots_.size()));
      } else {
        byUid_.insert(at, static_cast<uint32_t>(slots_.size()));
      }
      slots_.push_back(r);
      ++live_;
    } else {
      const size_t index = byUid_[at];
      if (slots_.head(index).deleted) ++live_;
      slots_.set(index, r);
    }
    return platform::success();
  }
  std::vector<std::string_view> w;
  words(line, &w);
  if (w.empty()) return platform::success();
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
    size_t at = 0;
    if (!parseInt(w[2], &seq)) return bad("bad deletion");
    if (!uidNumberOf(w[1], &uidNumber) || !locate(uidNumber, &at)) return bad("deletion of an unknown record");
    const size_t index = byUid_[at];
    Slot r = slots_.head(index);
    if (!r.deleted) --live_;
    r.deleted = true;
    r.seq = seq;
    r.place = 0;
    r.size = 0;
    slots_.set(index, r);
    seq_ = std::max(seq_, seq);
  } else {
    return bad("unknown line");
  }
  return platform::success();
}

Result<void> Store::append(std::string line) {
  line += '\n';
  return appendLine(line);
}

Result<void> Store::appendLine(std::string_view line) {
  if (auto w = writeAll(fd_, line, path_); !w) {
    tail_.reset();  // part of the line may be in the file
    return w;
  }
  ++lines_;
  if (lengthFd_ < 0) return platform::success();
  length_ += line.size();
  if (tail_ && length_ > kHeaderLineSize) tail_->add(line);
  if (batching_) {
    lengthBehind_ = true;
    return platform::success();
  }
  return writeLength();
}

Result<void> Store::settleLength() {
  if (!lengthBehind_ || lengthFd_ < 0) return platform::success();
  RETURN_IF_ERROR(writeLength());
  lengthBehind_ = false;
  return platform::success();
}

Result<void> Store::endBatch() {
  batching_ = false;
  return settleLength();
}

Result<void> Store::openLength() {
  // The appending descriptor cannot write in place (O_APPEND writes at the end whatever the offset).
  lengthFd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (lengthFd_ < 0) return Error(errc::kAccessDenied, "cannot open the MemLink store " + path_ + ": " + sysText(errno));
  return platform::success();
}

Result<void> Store::writeLength() {
  // After the line it counts: a process that ends between the two leaves a file longer than recorded, which
  // is sound; never one shorter.
  const std::string digits = lengthText(length_);
  size_t done = 0;
  while (done < digits.size()) {
    ssize_t n = ::pwrite(lengthFd_, digits.data() + done, digits.size() - done, static_cast<off_t>(kLengthAt + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(errc::kWriteFault, "cannot write the length of the MemLink store " + path_ + ": " + sysText(errno));
    done += static_cast<size_t>(n);
  }
  return platform::success();
}

std::string Store::recordLine(const Slot& r) const {
  if (r.deleted) return "del " + std::to_string(r.uid) + " " + std::to_string(r.seq);
  std::string line = "rec " + std::to_string(r.uid) + " " + std::to_string(r.created) + " " + std::to_string(r.seq);
  const std::string_view body = bodyOf(r);
  if (!eachField(body.data(), static_cast<uint32_t>(body.size()), labels_.size(),
                 [&](uint32_t label, std::string_view value) {
                   line += ' ';
                   line += labels_[label];
                   line += '=';
                   escapeInto(&line, value);
                   return true;
                 })) {
    readFailed_ = true;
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

std::optional<size_t> Store::liveIndex(std::string_view uid) const {
  int64_t n = 0;
  size_t at = 0;
  if (!uidNumberOf(uid, &n) || !locate(n, &at)) return std::nullopt;
  const size_t index = byUid_[at];
  if (slots_.head(index).deleted) return std::nullopt;
  return index;
}

std::optional<size_t> Store::indexOf(std::string_view uid) const { return liveIndex(uid); }

std::string_view Store::bodyOf(const Slot& slot) const {
  const std::optional<std::string_view> body = arena_.read(slot.place, slot.size);
  if (!body) readFailed_ = true;
  return body.value_or(std::string_view());
}

Record Store::recordOf(size_t index) const {
  const RecordView v = at(index);
  return Record{v.uid(), v.created(), v.seq(), v.deleted(), v.fields()};
}

const std::vector<Record>& Store::all() const {
  if (!view_) {
    view_ = std::make_unique<std::vector<Record>>();
    view_->reserve(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) view_->push_back(recordOf(i));
  }
  return *view_;
}

const Record* Store::find(std::string_view uid) const {
  auto index = liveIndex(uid);
  return index ? &all()[*index] : nullptr;
}

void Store::refreshView(size_t index) {
  if (!view_) return;
  if (index == view_->size()) {
    view_->push_back(recordOf(index));
  } else {
    Record& r = (*view_)[index];
    const Slot slot = slots_.head(index);
    r.seq = slot.seq;
    r.deleted = slot.deleted;
    r.fields = at(index).fields();
  }
}

Result<uint32_t> Store::labelNumberOf(std::string_view label) {
  if (!validLabel(label)) {
    return Error(errc::kBadParameter, "MemLink store " + path_ + ": bad field label \"" + std::string(label) + "\"");
  }
  return labelNumber(label);
}

std::optional<uint32_t> Store::knownLabel(std::string_view label) const {
  auto it = labelNumbers_.find(label);
  if (it == labelNumbers_.end()) return std::nullopt;
  return it->second;
}

Result<void> Store::order(std::span<FieldRef> fields) {
  if (ranks_.size() != labels_.size()) {  // labels are only ever added: a new one renumbers the places
    ranks_.assign(labels_.size(), 0);
    uint32_t place = 0;
    for (const auto& [label, number] : labelNumbers_) ranks_[number] = place++;
  }
  for (const FieldRef& f : fields) {
    if (f.label >= labels_.size()) {
      return Error(errc::kBadParameter, "MemLink store " + path_ + ": field label number " + std::to_string(f.label) +
                                            " is not one of the store's");
    }
  }
  std::sort(fields.begin(), fields.end(),
            [&](const FieldRef& a, const FieldRef& b) { return ranks_[a.label] < ranks_[b.label]; });
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].label == fields[i - 1].label) {
      return Error(errc::kBadParameter,
                   "MemLink store " + path_ + ": field label \"" + labels_[fields[i].label] + "\" given twice");
    }
  }
  return platform::success();
}

namespace {
// Writes n as decimal digits at out; returns the end.
char* putDecimal(char* out, int64_t n) { return std::to_chars(out, out + 20, n).ptr; }
// Writes a packed number at out (as putNumber appends it); returns the end.
char* putPacked(char* out, size_t n) {
  while (n >= 0x80) {
    *out++ = static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  *out++ = static_cast<char>(n);
  return out;
}
// Writes text escaped as escape() gives it at out (room for three bytes each); returns the end. Words of 8
// bytes without an escape are copied whole (most values hold few escapes).
char* putEscaped(char* out, std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    if (end - at >= 8) {
      uint64_t word;
      std::memcpy(&word, at, 8);
      if (!wordNeedsEscape(word)) {
        std::memcpy(out, at, 8);
        out += 8;
        at += 8;
        continue;
      }
    }
    const char* stop = std::min(end, at + 8);
    for (; at < stop; ++at) {
      const auto c = static_cast<unsigned char>(*at);
      if (kEscaped[c]) {
        out[0] = '%';
        out[1] = hex[c >> 4];
        out[2] = hex[c & 15];
        out += 3;
      } else {
        *out++ = static_cast<char>(c);
      }
    }
  }
  return out;
}
}  // namespace

void Store::build(std::string_view uid, int64_t created, int64_t seq, std::span<const FieldRef> fields,
                  std::string_view* line, std::string_view* packed) {
  // Written through pointers into buffers kept from record to record, each sized for the worst case first.
  size_t lineRoom = 4 + uid.size() + 2 * 21 + 1;
  size_t packedRoom = 0;
  for (const FieldRef& f : fields) {
    lineRoom += 2 + labels_[f.label].size() + 3 * f.value.size();
    packedRoom += 2 * 10 + f.value.size();
  }
  if (line_.size() < lineRoom) line_.resize(std::max(lineRoom, 2 * line_.size()));
  if (built_.size() < packedRoom) built_.resize(std::max(packedRoom, 2 * built_.size()));
  char* out = line_.data();
  char* pack = built_.data();
  std::memcpy(out, "rec ", 4);
  out += 4;
  std::memcpy(out, uid.data(), uid.size());
  out += uid.size();
  *out++ = ' ';
  out = putDecimal(out, created);
  *out++ = ' ';
  out = putDecimal(out, seq);
  for (const FieldRef& f : fields) {
    const std::string& label = labels_[f.label];
    *out++ = ' ';
    std::memcpy(out, label.data(), label.size());
    out += label.size();
    *out++ = '=';
    out = putEscaped(out, f.value);
    pack = putPacked(pack, f.label);
    pack = putPacked(pack, f.value.size());
    if (!f.value.empty()) std::memcpy(pack, f.value.data(), f.value.size());
    pack += f.value.size();
  }
  *out++ = '\n';
  *line = std::string_view(line_.data(), static_cast<size_t>(out - line_.data()));
  *packed = std::string_view(built_.data(), static_cast<size_t>(pack - built_.data()));
}

namespace {
// The fields of a map by label number (labels checked and interned by number()).
template <typename Number>
Result<std::vector<FieldRef>> refsOf(const Fields& fields, Number&& number) {
  std::vector<FieldRef> refs;
  refs.reserve(fields.size());
  for (const auto& [k, v] : fields) {
    Result<uint32_t> n = number(k);
    if (!n) return n.error();
    refs.push_back({*n, v});
  }
  return refs;
}
}  // namespace

Result<std::string> Store::add(const Fields& fields) {
  auto refs = refsOf(fields, [&](std::string_view k) { return labelNumberOf(k); });
  if (!refs) return refs.error();
  return addByNumber(*refs);
}

Result<void> Store::put(std::string_view uid, const Fields& fields) {
  auto refs = refsOf(fields, [&](std::string_view k) { return labelNumberOf(k); });
  if (!refs) return refs.error();
  return putByNumber(uid, *refs);
}

Result<std::string> Store::addByNumber(std::span<FieldRef> fields) {
  RETURN_IF_ERROR(order(fields));
  std::string uid = std::to_string(nextUid_);
  Slot r;
  r.uid = nextUid_;
  r.created = r.seq = seq_ + 1;
  std::string_view line, packed;
  build(uid, r.created, r.seq, fields, &line, &packed);
  RETURN_IF_ERROR(appendLine(line));
  r.place = arena_.keep(packed);
  r.size = static_cast<uint32_t>(packed.size());
  ++nextUid_;
  seq_ = r.seq;
  byUid_.push_back(static_cast<uint32_t>(slots_.size()));  // the largest uid yet
  slots_.push_back(r);
  ++live_;
  refreshView(slots_.size() - 1);
  return uid;
}

Result<void> Store::putByNumber(std::string_view uid, std::span<FieldRef> fields) {
  RETURN_IF_ERROR(order(fields));
  auto index = liveIndex(uid);
  if (!index) return Error(errc::kNotFound, "MemLink store " + path_ + ": no record " + std::string(uid) + " to change");
  Slot r = slots_.head(*index);
  std::string_view line, packed;
  build(uid, r.created, seq_ + 1, fields, &line, &packed);
  RETURN_IF_ERROR(appendLine(line));
  seq_ += 1;
  r.seq = seq_;
  r.place = arena_.keep(packed);
  r.size = static_cast<uint32_t>(packed.size());
  slots_.set(*index, r);
  refreshView(*index);
  return platform::success();
}

Result<void> Store::remove(std::string_view uid) {
  auto index = liveIndex(uid);
  if (!index) return Error(errc::kNotFound, "MemLink store " + path_ + ": no record " + std::string(uid) + " to delete");
  Slot r = slots_.head(*index);
  RETURN_IF_ERROR(append("del " + std::string(uid) + " " + std::to_string(seq_ + 1)));
  seq_ += 1;
  r.deleted = true;
  r.seq = seq_;
  r.place = 0;
  r.size = 0;
  slots_.set(*index, r);
  --live_;
  refreshView(*index);
  return platform::success();
}

Result<void> Store::compact() {
  std::string temp = path_ + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(errc::kAccessDenied, "cannot write " + temp + ": " + sysText(errno));
  (void)::fchmod(fd, 0600);
  std::string text = headerLine(0) + "\n";  // the length once the whole file is written
  uint64_t written = 0;
  if (options_.delta) text += "option mode delta\n";
  if (options_.failAtCall) text += "option fail-call " + std::to_string(options_.failAtCall) + "\n";
  if (options_.abortAtWrite) text += "option abort-write " + std::to_string(options_.abortAtWrite) + "\n";
  if (options_.noRepeats) text += "option repeats off\n";
  size_t lines = 1 + (options_.delta ? 1 : 0) + (options_.failAtCall ? 1 : 0) + (options_.abortAtWrite ? 1 : 0) +
                 (options_.noRepeats ? 1 : 0);
  // Written a block at a time, not as one text of the whole store, and hashed past its first line as it goes.
  Result<void> w = platform::success();
  auto tail = std::make_unique<Hasher>();
  auto hashBlock = [&] {
    const size_t skip = written < kHeaderLineSize ? std::min<uint64_t>(kHeaderLineSize - written, text.size()) : 0;
    tail->add(text.data() + skip, text.size() - skip);
  };
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot r = slots_[i];
    // A tombstone keeps its creation seq for delta exports: an empty "rec" line, then its "del".
    if (r.deleted) {
      text += "rec " + std::to_string(r.uid) + " " + std::to_string(r.created) + " " + std::to_string(r.created) + "\n";
      ++lines;
    }
    text += recordLine(r);
    text += '\n';
    ++lines;
    if (text.size() >= kReadBlock) {
      w = writeAll(fd, text, temp);
      if (!w) break;
      hashBlock();
      written += text.size();
      text.clear();
    }
  }
  if (w && readFailed_) {
    w = Error(errc::kReadFault, "cannot compact the MemLink store " + path_ +
                                    ": a record's fields cannot be read back from its spill file");
  }
  if (w) w = writeAll(fd, text, temp);
  if (w) hashBlock();
  written += text.size();
  if (w) {
    const std::string digits = lengthText(written);
    if (::pwrite(fd, digits.data(), digits.size(), static_cast<off_t>(kLengthAt)) != static_cast<ssize_t>(digits.size())) {
      w = Error(errc::kWriteFault, "cannot write " + temp + ": " + sysText(errno));
    }
  }
  ::close(fd);
  if (!w) return w;
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    return Error(errc::kWriteFault, "cannot replace the MemLink store " + path_ + ": " + sysText(errno));
  }
  snapshotKnown_ = false;  // the snapshot beside it covers the file replaced
  int nfd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (nfd < 0) return Error(errc::kAccessDenied, "cannot reopen the MemLink store " + path_ + ": " + sysText(errno));
  ::close(fd_);
  fd_ = nfd;
  lines_ = lines;
  if (lengthFd_ >= 0) ::close(lengthFd_);
  lengthFd_ = -1;
  length_ = written;
  lengthBehind_ = false;  // the new file records its whole length
  tail_ = std::move(tail);
  RETURN_IF_ERROR(openLength());
  // The next open reads the records from the snapshot instead of the file's lines (a failure costs it speed
  // only: a snapshot that does not match the new file is ignored).
  (void)keepSnapshot();
  return platform::success();
}

Result<std::vector<RecordHead>> readHeads(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<RecordHead>{};
    return Error(errc::kAccessDenied, "cannot open the MemLink store " + path + ": " + sysText(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(errc::kReadFault, "cannot read the MemLink store " + path + ": " + sysText(errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxStoreBytes) {
    return Error(errc::kBadFormat, "the MemLink store " + path + " is larger than " + std::to_string(kMaxStoreBytes) + " bytes");
  }
  std::vector<RecordHead> heads;  // by uid: the store's own order, but for files written by hand
  auto headOf = [&](int64_t uid, bool add) -> RecordHead* {
    if (heads.empty() || heads.back().uid < uid) {
      if (!add) return nullptr;
      heads.push_back(RecordHead{uid});
      return &heads.back();
    }
    auto at = std::lower_bound(heads.begin(), heads.end(), uid, [](const RecordHead& h, int64_t u) { return h.uid < u; });
    if (at != heads.end() && at->uid == uid) return &*at;
    if (!add) return nullptr;
    return &*heads.insert(at, RecordHead{uid});
  };
  size_t lineNo = 0;
  uint64_t recorded = 0;
  std::vector<std::string_view> w;
  auto takeLine = [&](std::string_view line) -> Result<void> {
    auto bad = [&](const std::string& why) {
      return Error(errc::kBadFormat, "MemLink store " + path + " line " + std::to_string(lineNo) + ": " + why);
    };
    if (++lineNo == 1) {
      const std::optional<uint64_t> length = headerLength(line);
      if (!length) return bad("not a MemLink store");
      recorded = *length;
      return platform::success();
    }
    if (line.substr(0, 4) == "rec ") {
      std::string_view rest = line.substr(4);
      int64_t uid = 0, created = 0, seq = 0;
      if (!takeRecordHead(&rest, &uid, &created, &seq)) return bad("bad record header");
      *headOf(uid, true) = RecordHead{uid, created, seq, false};
      return platform::success();
    }
    words(line, &w);
    if (w.empty() || w[0] == "option") return platform::success();
    int64_t uid = 0, seq = 0;
    if (w[0] != "del" || w.size() != 3) return bad("unknown line");
    if (!parseInt(w[2], &seq)) return bad("bad deletion");
    RecordHead* h = uidNumberOf(w[1], &uid) ? headOf(uid, false) : nullptr;
    if (!h) return bad("deletion of an unknown record");
    h->seq = seq;
    h->deleted = true;
    return platform::success();
  };
  ASSIGN_OR_RETURN(size_t torn, eachLine(fd, 0, static_cast<size_t>(st.st_size), path, takeLine));
  if (recorded > static_cast<uint64_t>(st.st_size) - torn) {
    return Error(errc::kBadFormat, cutText(path, static_cast<uint64_t>(st.st_size) - torn, recorded));
  }
  return heads;
}

platform::Result<void> addContacts(const std::string& path, const std::vector<std::string>& lastNames) {
  ASSIGN_OR_RETURN(Store store, Store::open(path));
  for (const std::string& name : lastNames) RETURN_IF_ERROR(store.add({{"Last", name}, {"First", "Pat"}}));
  return platform::success();
}

platform::Result<std::vector<std::string>> liveLastNames(const std::string& path) {
  ASSIGN_OR_RETURN(Store store, Store::open(path));
  std::vector<std::string> out;
  for (size_t i = 0; i < store.size(); ++i) {
    const RecordView r = store.at(i);
    if (r.deleted()) continue;
    out.push_back(std::string(r.value("Last").value_or("?")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace memlink
