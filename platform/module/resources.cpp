// Resource lookup, the binary forms of dialogs and version blocks, loadString and formatMessage.
#include "platform/module/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/base/path.h"
#include "platform/base/reset.h"
#include "platform/base/text.h"

namespace platform::res {
namespace {

// Compares byte by byte after text::toLowerAscii, so only ASCII letters fold; texts of different
// lengths never match.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (text::toLowerAscii(a[i]) != text::toLowerAscii(b[i])) return false;
  }
  return true;
}

// Builds the binary forms little-endian: put writes the low byte first, so u16(0x0102) appends
// 0x02 and then 0x01.
class Writer {
 public:
  void u8(uint8_t v) { out_ += char(v); }
  void u16(uint16_t v) { put(v, 2); }
  void i16(int16_t v) { put(static_cast<uint16_t>(v), 2); }
  void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
  // A text of at most 65535 bytes, longer ones cut (rescomp refuses them earlier).
  void text(std::string_view s) {
    // The cut keeps the length within the u16 prefix: a 70000-byte text is stored as its first
    // 65535 bytes.
    s = s.substr(0, 0xFFFF);
    u16(static_cast<uint16_t>(s.size()));
    out_.append(s);
  }
  std::string take() { return std::move(out_); }

 private:
  void put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_ += char((v >> (8 * i)) & 0xFF);
  }
  std::string out_;
};

// Reads the little-endian fields that Writer writes, checking bounds before each one. Every
// failure is a kBadFormat error that names the field and the byte counts, and pos_ moves only past
// a field read whole.
class BundleReader {
 public:
  BundleReader(std::string_view bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}
  Result<uint64_t> number(size_t width, const char* field) {
    // pos_ never passes bytes_.size(), so this subtraction cannot wrap.
    if (bytes_.size() - pos_ < width) return truncated(field, width);
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(bytes_[pos_ + i])) << (8 * i);
    pos_ += width;
    return v;
  }
  Result<uint8_t> u8(const char* field) {
    ASSIGN_OR_RETURN(uint64_t v, number(1, field));
    return static_cast<uint8_t>(v);
  }
  Result<uint16_t> u16(const char* field) {
    ASSIGN_OR_RETURN(uint64_t v, number(2, field));
    return static_cast<uint16_t>(v);
  }
  Result<int16_t> i16(const char* field) {
    ASSIGN_OR_RETURN(uint64_t v, number(2, field));
    return static_cast<int16_t>(static_cast<uint16_t>(v));
  }
  Result<int32_t> i32(const char* field) {
    ASSIGN_OR_RETURN(uint64_t v, number(4, field));
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  Result<std::string> text(const char* field) {
    ASSIGN_OR_RETURN(uint16_t n, u16(field));
    if (bytes_.size() - pos_ < n) return truncated(field, n);
    std::string s(bytes_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // The decoders call this last, so bytes left after a well-formed block make it fail instead of
  // being ignored.
  Result<void> end() const {
    if (pos_ != bytes_.size()) {
      return Error(errc::kBadFormat, what_ + ": " + std::to_string(bytes_.size() - pos_) + " bytes left over");
    }
    return success();
  }

 private:
  Error truncated(const char* field, size_t needed) const {
    return Error(errc::kBadFormat, what_ + " is truncated: " + field + " needs " + std::to_string(needed) +
                                       " bytes, " + std::to_string(bytes_.size() - pos_) + " remain");
  }
  std::string_view bytes_;
  std::string what_;
  size_t pos_ = 0;
};

// Format numbers that the encoders write first; a decoder refuses any other value.
constexpr uint16_t kDialogFormat = 1;
constexpr uint16_t kVersionFormat = 1;
// Bits of a control's flag byte: a control that is both group and hidden stores 1 | 4 = 5.
constexpr uint8_t kFlagGroup = 1, kFlagDisabled = 2, kFlagHidden = 4, kFlagPassword = 8;

}  // namespace

// "#" followed by 1 to 10 digits becomes a numeric id if it fits in 32 bits, so "#511" gives id
// 511. "#4294967296" (above 0xFFFFFFFF), "#" alone and "#5a" are kept as names, '#' included.
Key::Key(std::string_view text) {
  if (text.size() > 1 && text.front() == '#' && text.size() <= 11 &&
      text.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    uint64_t v = std::stoull(std::string(text.substr(1)));
    if (v <= 0xFFFFFFFFu) {
      id = static_cast<uint32_t>(v);
      return;
    }
  }
  name = std::string(text);
}

// A numeric key prints as the bare number (id 511 gives 511); a named key prints in double quotes.
std::string Key::text() const { return name.empty() ? std::to_string(id) : "\"" + name + "\""; }

std::string controlKindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kEdit: return "EDIT";
    case ControlKind::kButton: return "BUTTON";
    case ControlKind::kDefButton: return "DEFBUTTON";
    case ControlKind::kCheck: return "CHECK";
    case ControlKind::kRadio: return "RADIO";
    case ControlKind::kGroupBox: return "GROUPBOX";
    case ControlKind::kStatic: return "STATIC";
    case ControlKind::kListBox: return "LISTBOX";
    case ControlKind::kProgress: return "PROGRESS";
    case ControlKind::kRichEdit: return "RICHEDIT";
    case ControlKind::kBitmapButton: return "BITMAPBUTTON";
  }
  // Kinds outside the list, which decodeDialog keeps by number, print as "CONTROL" plus the
  // number, such as "CONTROL42".
  return "CONTROL" + std::to_string(static_cast<unsigned>(kind));
}

// A linear search that returns the first control with the id, or nullptr. The pointer stays valid
// only while controls is unchanged.
const Control* DialogTemplate::control(int32_t id) const {
  for (const auto& c : controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Accepts only paths of the form \StringFileInfo\BLOCK\KEY, matching the prefix, block and key
// ignoring ASCII case; the key is everything after the block's backslash. A path that is only the
// prefix, or has no further backslash, gives nullopt, and otherwise the first matching value is
// returned.
std::optional<std::string> VersionInfo::query(std::string_view p) const {
  constexpr std::string_view kPrefix = "\\StringFileInfo\\";
  if (p.size() <= kPrefix.size() || !equalIgnoringCase(p.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  std::string_view rest = p.substr(kPrefix.size());
  size_t slash = rest.find('\\');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view block = rest.substr(0, slash), key = rest.substr(slash + 1);
  for (const auto& v : values) {
    if (equalIgnoringCase(v.block, block) && equalIgnoringCase(v.key, key)) return v.value;
  }
  return std::nullopt;
}

// Layout: format, x, y, width, height, caption and control count, then for each control its kind
// byte, flag byte, 32-bit id, four 16-bit geometry values, limit and text.
std::string encodeDialog(const DialogTemplate& d) {
  Writer w;
  w.u16(kDialogFormat);
  w.i16(d.x), w.i16(d.y), w.i16(d.cx), w.i16(d.cy);
  w.text(d.caption);
  // The count and the loop share the 65535 cap, so the count written matches the controls that
  // follow it.
  w.u16(static_cast<uint16_t>(std::min<size_t>(d.controls.size(), 0xFFFF)));
  for (size_t i = 0; i < d.controls.size() && i < 0xFFFF; ++i) {
    const Control& c = d.controls[i];
    w.u8(static_cast<uint8_t>(c.kind));
    w.u8((c.group ? kFlagGroup : 0) | (c.disabled ? kFlagDisabled : 0) | (c.hidden ? kFlagHidden : 0) |
         (c.password ? kFlagPassword : 0));
    w.i32(c.id);
    w.i16(c.x), w.i16(c.y), w.i16(c.cx), w.i16(c.cy);
    w.u16(c.limit);
    w.text(c.text);
  }
  return w.take();
}

// Reads the fields in the order encodeDialog writes them. A short field, an unknown format, a
// control of kind 0 or leftover bytes fails the whole template.
Result<DialogTemplate> decodeDialog(std::string_view bytes) {
  BundleReader r(bytes, "dialog template");
  ASSIGN_OR_RETURN(uint16_t format, r.u16("format"));
  if (format != kDialogFormat) {
    return Error(errc::kBadFormat, "dialog template: format " + std::to_string(format) + " is unknown");
  }
  DialogTemplate d;
  ASSIGN_OR_RETURN(d.x, r.i16("x"));
  ASSIGN_OR_RETURN(d.y, r.i16("y"));
  ASSIGN_OR_RETURN(d.cx, r.i16("width"));
  ASSIGN_OR_RETURN(d.cy, r.i16("height"));
  ASSIGN_OR_RETURN(d.caption, r.text("caption"));
  ASSIGN_OR_RETURN(uint16_t count, r.u16("control count"));
  for (uint16_t i = 0; i < count; ++i) {
    Control c;
    ASSIGN_OR_RETURN(uint8_t kind, r.u8("control kind"));
    // A kind this reader does not know is kept by its number: the dialog still opens, and shows a placeholder
    // where the control sits. Kind 0 is no kind at all.
    if (kind == 0) return Error(errc::kBadFormat, "dialog template: control " + std::to_string(i) + " has kind 0");
    c.kind = static_cast<ControlKind>(kind);
    ASSIGN_OR_RETURN(uint8_t flags, r.u8("control flags"));
    // Each flag is a single bit; bits other than these four are ignored.
    c.group = flags & kFlagGroup;
    c.disabled = flags & kFlagDisabled;
    c.hidden = flags & kFlagHidden;
    c.password = flags & kFlagPassword;
    ASSIGN_OR_RETURN(c.id, r.i32("control id"));
    ASSIGN_OR_RETURN(c.x, r.i16("control x"));
    ASSIGN_OR_RETURN(c.y, r.i16("control y"));
    ASSIGN_OR_RETURN(c.cx, r.i16("control width"));
    ASSIGN_OR_RETURN(c.cy, r.i16("control height"));
    ASSIGN_OR_RETURN(c.limit, r.u16("control limit"));
    ASSIGN_OR_RETURN(c.text, r.text("control text"));
    d.controls.push_back(std::move(c));
  }
  RETURN_IF_ERROR(r.end());
  return d;
}

// Layout: format, the parts of the file and product versions, a counted list of language and
// code-page pairs, then a counted list of block, key and value texts. Each count is capped at
// 65535 in the same way as a dialog's controls.
std::string encodeVersion(const VersionInfo& v) {
  Writer w;
  w.u16(kVersionFormat);
  for (uint16_t part : v.fileVersion) w.u16(part);
  for (uint16_t part : v.productVersion) w.u16(part);
  w.u16(static_cast<uint16_t>(std::min<size_t>(v.translations.size(), 0xFFFF)));
  for (size_t i = 0; i < v.translations.size() && i < 0xFFFF; ++i) {
    w.u16(v.translations[i].first);
    w.u16(v.translations[i].second);
  }
  w.u16(static_cast<uint16_t>(std::min<size_t>(v.values.size(), 0xFFFF)));
  for (size_t i = 0; i < v.values.size() && i < 0xFFFF; ++i) {
    w.text(v.values[i].block);
    w.text(v.values[i].key);
    w.text(v.values[i].value);
  }
  return w.take();
}

Result<VersionInfo> decodeVersion(std::string_view bytes) {
  BundleReader r(bytes, "version block");
  ASSIGN_OR_RETURN(uint16_t format, r.u16("format"));
  if (format != kVersionFormat) {
    return Error(errc::kBadFormat, "version block: format " + std::to_string(format) + " is unknown");
  }
  VersionInfo v;
  // The parts are read into VersionInfo's fixed arrays, so as many are read as encodeVersion
  // writes.
  for (auto& part : v.fileVersion) {
    ASSIGN_OR_RETURN(part, r.u16("file version"));
  }
  for (auto& part : v.productVersion) {
    ASSIGN_OR_RETURN(part, r.u16("product version"));
  }
  ASSIGN_OR_RETURN(uint16_t translations, r.u16("translation count"));
  for (uint16_t i = 0; i < translations; ++i) {
    ASSIGN_OR_RETURN(uint16_t language, r.u16("translation language"));
    ASSIGN_OR_RETURN(uint16_t codePage, r.u16("translation code page"));
    v.translations.emplace_back(language, codePage);
  }
  ASSIGN_OR_RETURN(uint16_t values, r.u16("value count"));
  for (uint16_t i = 0; i < values; ++i) {
    VersionValue value;
    ASSIGN_OR_RETURN(value.block, r.text("value block"));
    ASSIGN_OR_RETURN(value.key, r.text("value key"));
    ASSIGN_OR_RETURN(value.value, r.text("value text"));
    v.values.push_back(std::move(value));
  }
  RETURN_IF_ERROR(r.end());
  return v;
}

// Built once and then only read: copies of a Bundle share one Contents, so returning a cached
// Bundle copies no entries.
struct Bundle::Contents {
  std::vector<Entry> entries;
  std::string source;
};

Bundle::Bundle() : contents_(std::make_shared<Contents>()) {}
Bundle::Bundle(std::shared_ptr<const Contents> contents) : contents_(std::move(contents)) {}

Bundle Bundle::fromEntries(std::vector<Entry> entries, std::string source) {
  auto c = std::make_shared<Contents>();
  c->entries = std::move(entries);
  c->source = std::move(source);
  return Bundle(std::move(c));
}

namespace {

// Bundles of files read already, by the file's identity: its device and inode, size and times (the change time
// too, which no one can set back), so a file written since is read again. A module's resources and a resource
// library are read by several of its users (a table asked for its size, then for its bytes).
using BundleKey = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t, int64_t, int64_t>;
std::mutex g_bundlesMu;
std::map<BundleKey, Bundle>* g_bundles = new std::map<BundleKey, Bundle>;

// Any change in device, inode, size, or modification or change time (seconds or nanoseconds) gives
// a different key.
BundleKey bundleKey(const struct stat& st) {
  return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

// stat follows symbolic links. A failed stat, or anything but a regular file, skips the cache and
// goes straight to readFile, whose result is not kept.
Result<Bundle> Bundle::fromFile(std::string_view p) {
  const std::string name(p);
  struct stat st {};
  const bool known = ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return fromStatedFile(p, st, known);
}

Result<Bundle> Bundle::fromStatedFile(std::string_view p, const struct stat& st, bool known) {
  if (known) {
    std::lock_guard lock(g_bundlesMu);
    if (auto it = g_bundles->find(bundleKey(st)); it != g_bundles->end()) return it->second;
  }
  // The read runs outside the lock, so two threads can read the same file at once; map::emplace
  // does not replace, so the first entry stored stays.
  ASSIGN_OR_RETURN(Bundle b, readFile(p));
  if (known) {
    std::lock_guard lock(g_bundlesMu);
    // When 64 bundles are held, the whole map is cleared before the new one is added, so the cache
    // never holds more than 64.
    if (g_bundles->size() >= 64) g_bundles->clear();
    g_bundles->emplace(bundleKey(st), b);
  }
  return b;
}

namespace {

// A file up to this size is read in one call and its resources are found in memory; a larger one is read a
// piece at a time (its headers, then the section).
constexpr uint64_t kWholeReadLimit = 1u << 20;

// Reads up to length bytes at offset; fewer only at the end of the file.
Result<std::string> readPiece(int fd, std::string_view p, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    // A read interrupted by a signal is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "cannot read the resources of '" + std::string(p) + "'");
    // Zero bytes means end of file, and the piece is shortened to what was read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

// Opens the file itself and refuses anything that is not a regular file. A small file is read
// whole, and readResources gets a ReadAt that serves pieces from memory or through pread. The
// descriptor is closed on every path after a successful open.
Result<Bundle> Bundle::readFile(std::string_view p) {
  const std::string name(p);
  // O_NONBLOCK keeps the open of something that is not a file from waiting; a file's reads block as usual.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::fromErrno(errno, "cannot read the resources of '" + name + "'");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno(err, "cannot read the resources of '" + name + "'");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(errc::kBadFormat, "cannot read the resources of '" + name + "': it is not a file");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A small file (a resource library is a few kilobytes) is read whole at once: its headers and its section are
  // then found without a read call each.
  std::string whole;
  bool inMemory = false;
  if (size <= kWholeReadLimit) {
    auto all = readPiece(fd, p, 0, static_cast<size_t>(size));
    if (!all) {
      ::close(fd);
      return all.error();
    }
    whole = std::move(*all);
    inMemory = true;
  }
  // The lambda captures fd and whole by reference, so it is valid only until the close below.
  ReadAt readAt = [&](uint64_t offset, size_t length) -> Result<std::string> {
    if (!inMemory) return readPiece(fd, p, offset, length);
    // An offset past the end gives an empty piece, the same as pread at end of file.
    if (offset >= whole.size()) return std::string();
    return whole.substr(static_cast<size_t>(offset), length);
  };
  // In memory, the size passed is the count of bytes actually read, which is smaller than st_size
  // if the file shrank after fstat.
  auto entries = readResources(readAt, inMemory ? whole.size() : size);
  ::close(fd);
  if (!entries) {
    return Error(entries.error().code, "cannot read the resources of '" + std::string(p) + "': " +
                                           entries.error().context);
  }
  // The bundle's source is the file's name without its folder; missing-resource and decode errors
  // name it.
  return fromEntries(std::move(*entries), path::nameOf(p));
}

Result<Bundle> Bundle::of(module::Handle module) {
  std::string file = module::loadedFrom(module);
  // An empty path from loadedFrom is taken to mean the handle is not a loaded module.
  if (file.empty()) return Error(errc::kBadHandle, "cannot read resources: bad module handle");
  struct stat st {};
  // A module stays loaded from the first path it was reached through; when that path has gone (a test's copy
  // of the program folder, removed after the test), the path it reports now names the same file. The one stat
  // that finds the file also serves the look-up among the bundles read before.
  if (::stat(file.c_str(), &st) != 0) {
    const int err = errno;
    std::string now = module::filePath(module);
    // The current path replaces the first only if it differs and can be stated; otherwise the
    // error carries the errno of the first stat.
    if (now == file || ::stat(now.c_str(), &st) != 0)
      return Error(errc::kNotFound, "cannot read the resources of '" + file + "': " + Error::systemText(err));
    file = std::move(now);
  }
  return fromStatedFile(file, st, S_ISREG(st.st_mode));
}

const std::vector<Entry>& Bundle::entries() const { return contents_->entries; }
const std::string& Bundle::source() const { return contents_->source; }

// Language 0 means the user's language. Among entries of the kind and key, an exact language match
// returns at once; otherwise the first language-neutral entry, and failing that the first entry in
// any language. With entries in languages 7 and 0 and a request for 9, the neutral one is
// returned.
const Entry* Bundle::find(Kind kind, const Key& key, uint16_t language) const {
  if (language == 0) language = text::userLanguage();
  const Entry* neutral = nullptr;
  const Entry* first = nullptr;
  for (const auto& e : contents_->entries) {
    if (e.kind != kind) continue;
    // A numeric key matches only unnamed entries with the same id; a named key matches names
    // ignoring ASCII case, whatever their id.
    if (key.name.empty() ? (!e.name.empty() || e.id != key.id) : !equalIgnoringCase(e.name, key.name)) continue;
    if (e.language == language) return &e;
    if (e.language == 0 && !neutral) neutral = &e;
    if (!first) first = &e;
  }
  return neutral ? neutral : first;
}

Error Bundle::missing(Kind kind, const Key& key) const {
  return Error(errc::kNotFound, "'" + contents_->source + "' has no " + kindName(kind) + " " + key.text());
}

// find falls back to other languages, so this is true whenever any entry of that kind and key
// exists.
bool Bundle::has(Kind kind, const Key& key) const { return find(kind, key, 0) != nullptr; }

Result<std::string> Bundle::string(uint32_t id, uint16_t language) const {
  return data(Kind::kString, id, language);
}

Result<std::string> Bundle::message(uint32_t id, uint16_t language) const {
  return data(Kind::kMessage, id, language);
}

Result<std::string> Bundle::data(Kind kind, const Key& key, uint16_t language) const {
  if (const Entry* e = find(kind, key, language)) return e->data;
  return missing(kind, key);
}

Result<DialogTemplate> Bundle::dialog(const Key& key, uint16_t language) const {
  const Entry* e = find(Kind::kDialog, key, language);
  if (!e) return missing(Kind::kDialog, key);
  auto d = decodeDialog(e->data);
  // A decoding error keeps its code and gains the source and the key in its message.
  if (!d) return Error(d.error().code, "'" + contents_->source + "': DIALOG " + key.text() + ": " + d.error().context);
  return d;
}

Result<VersionInfo> Bundle::version() const {
  // The version block is looked up as numeric id 1, in the user's language with the fallbacks of
  // find.
  const Entry* e = find(Kind::kVersion, 1u, 0);
  if (!e) return missing(Kind::kVersion, 1u);
  auto v = decodeVersion(e->data);
  if (!v) return Error(v.error().code, "'" + contents_->source + "': VERSION: " + v.error().context);
  return v;
}

// Returns the number of bytes copied, not counting the terminator. An empty buffer is left
// untouched. On a bad handle, an unreadable file or a missing string, the buffer holds "" and 0 is
// returned.
int loadString(module::Handle module, uint32_t id, std::span<char> buffer) {
  if (buffer.empty()) return 0;
  buffer[0] = '\0';
  auto bundle = Bundle::of(module);
  if (!bundle) return 0;
  auto s = bundle->string(id);
  if (!s) return 0;
  // One byte is kept for the terminator, so a 64-byte buffer holds at most 63 bytes of text.
  size_t n = text::cutLength(*s, buffer.size() - 1);
  std::copy_n(s->data(), n, buffer.data());
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Expands "%%" to "%" and "%N" or "%NN" (first digit 1 to 9) to insert N, counted from 1. With
// ignoreInserts the pattern comes back unchanged.
std::string formatMessage(std::string_view pattern, std::span<const std::string> inserts, bool ignoreInserts) {
  if (ignoreInserts) return std::string(pattern);
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (text::isLeadByte(c) && i + 1 < pattern.size() && pattern[i + 1] != '\0') {
      out.append(pattern.substr(i, 2));  // a double-byte character whose trail byte may look like '%'
      ++i;
      continue;
    }
    // A lone '%' at the very end is copied as it stands.
    if (c != '%' || i + 1 >= pattern.size()) {
      out += c;
      continue;
    }
    char next = pattern[i + 1];
    if (next == '%') {
      out += '%';
      ++i;
      continue;
    }
    // "%0", "%x" and the like are not inserts: the '%' is copied and the next character is handled
    // on its own.
    if (next < '1' || next > '9') {
      out += c;
      continue;
    }
    size_t digits = 1;
    // At most two digits are taken, so "%123" is insert 12 followed by "3".
    if (i + 2 < pattern.size() && pattern[i + 2] >= '0' && pattern[i + 2] <= '9') digits = 2;
    size_t index = std::stoul(std::string(pattern.substr(i + 1, digits)));
    // index is at least 1 here, since its first digit is 1 to 9. An index past the inserts is
    // copied literally, so "%5" with three inserts stays "%5".
    if (index <= inserts.size()) {
      out += inserts[index - 1];
    } else {
      out.append(pattern.substr(i, 1 + digits));
    }
    i += digits;
  }
  return out;
}

// Goes through Bundle::fromFile, so it uses the same cache of bundles already read.
Result<VersionInfo> versionOf(std::string_view p) {
  ASSIGN_OR_RETURN(Bundle b, Bundle::fromFile(p));
  return b.version();
}

}  // namespace platform::res
