// The block file and the table file of "tables.itb".
#include "translator/runtime/table_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cvutil/session_log.h"
#include "translator/runtime/field_matcher.h"
#include "translator/runtime/internal/bytes.h"

namespace translator {

using internal::Bytes;
using internal::FieldReader;
using internal::FieldWriter;
namespace fs = platform::fs;

namespace {

// Each block starts with 8 bytes: its data length at 0 and its reference count at 4.
constexpr size_t kBlockHeaderSize = 8;
// Both reading and writing the index go through this piece size.
constexpr size_t kIndexPiece = 32767;  // the index is read and written in pieces of at most this many bytes
// Appends and index writes that would end past this size are refused, so every offset fits a
// signed 32-bit value.
constexpr uint64_t kMaxFileSize = 0x7FFFFFFF;
constexpr const char* kOpenSource = "core\\tbl\\cvdf\\dopen";
constexpr const char* kCloseSource = "core\\tbl\\cvdf\\dclose";

// Text up to the first zero byte, or all N bytes when none is zero.
template <size_t N>
std::string arrayText(const std::array<char, N>& a) {
  return std::string(a.data(), strnlen(a.data(), N));
}

}  // namespace

// ---- Block file ----------------------------------------------------------------------------------------------

int32_t BlockFile::fail(int32_t code, const std::string& step, const std::string& reason) {
  // Returns code so callers can write return fail(...); the text names the file and the failing
  // step.
  errorText_ = "table file '" + path_ + "': " + step + ": " + reason;
  return code;
}

// Fails on a bad seek or a short write; fileSize_ grows to cover what was written so readAt can
// read blocks added in this session.
bool BlockFile::writeAt(uint64_t at, std::span<const uint8_t> data) {
  if (!file_.seek(static_cast<int64_t>(at))) return false;
  auto n = file_.write(data.data(), data.size());
  if (!n || *n != data.size()) return false;
  fileSize_ = std::max<uint64_t>(fileSize_, at + data.size());
  return true;
}

bool BlockFile::readAt(uint64_t at, std::span<uint8_t> data) {
  // Refuses ranges past the known end before any seek; the check is written so at + size cannot
  // wrap.
  if (at > fileSize_ || data.size() > fileSize_ - at) return false;
  if (!file_.seek(static_cast<int64_t>(at))) return false;
  size_t got = 0;
  // Loops over partial reads; a read of zero bytes before the range is full counts as failure.
  while (got < data.size()) {
    auto n = file_.read(data.data() + got, data.size() - got);
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

int32_t BlockFile::OpenBlockFile(const std::string& path, int32_t mode) {
  // Any file or state still held is dropped without writing.
  Abandon();
  path_ = path;
  // Mode 0 opens for reading and mode 1 for reading and writing; other modes fail before the file
  // is touched.
  if (mode != 0 && mode != 1) return fail(kTableBadArgument, "open", "open mode " + std::to_string(mode) + " is not 0 or 1");
  // Readers share the file with readers; a writer holds it alone.
  auto f = fs::File::open(path, mode == 0 ? fs::Access::Read : fs::Access::ReadWrite, fs::Disposition::OpenExisting,
                          fs::Share::Read);
  if (!f) return fail(kTableCannotOpen, "open", f.error().context);
  file_ = std::move(*f);
  mode_ = mode;
  auto size = file_.size();
  // A size that cannot be had counts as 0, so the header read below fails.
  fileSize_ = size ? *size : 0;
  std::array<uint8_t, 28> raw{};
  // The 28-byte header is read whole before any field is trusted.
  if (!readAt(0, raw)) {
    file_.close();
    return fail(kTableIoError, "read the header", "the file holds " + std::to_string(fileSize_) + " bytes, fewer than 28");
  }
  FieldReader r(raw);
  header_.magic = r.u16(0);
  header_.version = r.u16(2);
  header_.slots = r.s32(4);
  header_.largestBlock = r.u32(8);
  header_.blocks = r.s32(12);
  header_.slotReferences = r.s32(16);
  header_.indexOffset = r.u32(20);
  header_.bytesLost = r.s32(24);
  auto refuse = [&](const std::string& reason) {
    file_.close();
    return fail(kTableNotTableFile, "read the header", reason);
  };
  // Each rejection below closes the file and reports kTableNotTableFile with its reason.
  if (header_.magic != kBlockMagic4 && header_.magic != kBlockMagic8) return refuse("bad magic");
  if (header_.version != 3 && header_.version != 4) {
    return refuse("version " + std::to_string(header_.version) + " is not 3 or 4");
  }
  if (header_.slots < 0 || header_.slots > kMaxSlots) return refuse("slot count " + std::to_string(header_.slots));
  // Each slot takes entryWords() 32-bit words; computed in 64 bits so a large slot count cannot
  // wrap.
  uint64_t indexBytes = uint64_t(header_.slots) * 4 * entryWords();
  // The index must start after the header and end inside the file.
  if (header_.indexOffset < 28 || header_.indexOffset > fileSize_ || indexBytes > fileSize_ - header_.indexOffset) {
    return refuse("the index (" + std::to_string(indexBytes) + " bytes at " + std::to_string(header_.indexOffset) +
                  ") lies outside the file of " + std::to_string(fileSize_) + " bytes");
  }
  try {
    index_.assign(size_t(header_.slots) * entryWords(), 0);
  } catch (const std::bad_alloc&) {
    file_.close();
    return fail(kTableNoMemory, "read the index", "out of memory");
  }
  Bytes raw2(indexBytes);
  // The index is read in pieces of at most 32,767 bytes; 10,000 one-word slots are 40,000 bytes,
  // read as 32,767 then 7,233.
  for (size_t at = 0; at < raw2.size(); at += kIndexPiece) {
    size_t n = std::min(kIndexPiece, raw2.size() - at);
    if (!readAt(header_.indexOffset + at, std::span(raw2).subspan(at, n))) {
      file_.close();
      return fail(kTableIoError, "read the index", "short read");
    }
  }
  // All entryWords() words of each slot are loaded, in file order.
  for (size_t i = 0; i < index_.size(); ++i) index_[i] = internal::loadU32(raw2.data() + 4 * i);
  // Kept so close can count this index as lost once a new one is written.
  oldIndexBytes_ = indexBytes;
  // New blocks go after the old index, so the file the header describes stays whole until close.
  appendAt_ = fileSize_;
  dirty_ = false;
  return 0;
}

// Writes a new index and header only for a changed read-write file; the file is closed and the
// index dropped either way.
int32_t BlockFile::CloseBlockFile() {
  if (!file_.isOpen()) return fail(kTableNotOpen, "close", "the file is not open");
  int32_t rc = 0;
  if (dirty_ && mode_ == 1) {
    Bytes index(index_.size() * 4);
    for (size_t i = 0; i < index_.size(); ++i) internal::storeU32(index.data() + 4 * i, index_[i]);
    uint64_t at = appendAt_;
    // Counted lost even when the write below then fails; the header holding the count is only
    // written on success.
    header_.bytesLost += static_cast<int32_t>(oldIndexBytes_);  // the old index is left behind
    oldIndexBytes_ = 0;
    // The new index goes at the append position, after every block added in this session.
    bool ok = at + index.size() <= kMaxFileSize;
    for (size_t p = 0; ok && p < index.size(); p += kIndexPiece) {
      size_t n = std::min(kIndexPiece, index.size() - p);
      ok = writeAt(at + p, std::span<const uint8_t>(index).subspan(p, n));
    }
    // The index is flushed before the header points at it, so the header written to disk never
    // names an index that is not yet on disk.
    ok = ok && file_.flush().ok();
    if (ok) {
      header_.indexOffset = static_cast<uint32_t>(at);
      // The slot count comes from the index's current size, so slots added by GrowIndex reach the
      // header.
      header_.slots = static_cast<int32_t>(index_.size() / entryWords());
      Bytes raw(28);
      FieldWriter w(raw);
      w.u16(0, header_.magic);
      w.u16(2, header_.version);
      w.s32(4, header_.slots);
      w.u32(8, header_.largestBlock);
      w.s32(12, header_.blocks);
      w.s32(16, header_.slotReferences);
      w.u32(20, header_.indexOffset);
      w.s32(24, header_.bytesLost);
      ok = writeAt(0, raw) && file_.flush().ok();
    }
    // On failure the header on disk still names the old index.
    if (!ok) rc = fail(kTableIoError, "write the index and header", "write failed");
  }
  file_.close();
  index_.clear();
  dirty_ = false;
  return rc;
}

void BlockFile::Abandon() {
  file_.close();
  index_.clear();
  dirty_ = false;
  header_ = {};
}

// Appends one block at the end and returns its offset; 0 means failure, and no block can start at
// 0 since the header is there.
uint32_t BlockFile::AppendBlock(std::span<const uint8_t> data) {
  if (!file_.isOpen() || mode_ != 1) return 0;
  uint64_t at = appendAt_;
  // A block that would end past the size limit is refused.
  if (at + kBlockHeaderSize + data.size() > kMaxFileSize) return 0;
  Bytes head(kBlockHeaderSize);
  // Only the length field is set here; LinkBlock raises the reference count.
  internal::storeU32(head.data(), static_cast<uint32_t>(data.size()));
  if (!writeAt(at, head) || !writeAt(at + kBlockHeaderSize, data)) return 0;
  appendAt_ = at + kBlockHeaderSize + data.size();
  header_.largestBlock = std::max<uint32_t>(header_.largestBlock, static_cast<uint32_t>(data.size()));
  header_.blocks += 1;
  dirty_ = true;
  return static_cast<uint32_t>(at);
}

// Puts new data into a block and returns the block's offset, which differs from offset when the
// block had to move; 0 on failure.
uint32_t BlockFile::RewriteBlock(uint32_t offset, std::span<const uint8_t> data) {
  std::array<uint8_t, kBlockHeaderSize> head{};
  // The old header is read first for its length and reference count.
  if (!file_.isOpen() || mode_ != 1 || offset == 0 || !readAt(offset, head)) {
    fail(kTableNotTableFile, "rewrite block", "block header at " + std::to_string(offset) + " unreadable");
    return 0;
  }
  uint32_t oldLength = internal::loadU32(head.data());
  uint32_t refs = internal::loadU32(head.data() + 4);
  uint32_t at = offset;
  // Data longer than the old block moves to a new block at the end; the whole old block counts as
  // lost, and the block count stays the same.
  if (oldLength < data.size()) {
    header_.bytesLost += static_cast<int32_t>(oldLength);
    at = AppendBlock(data);
    if (at == 0) return 0;
    header_.blocks -= 1;  // it moved
  } else {
    // Data that fits is written in place; old 100 bytes, new 60 bytes adds 40 lost bytes.
    header_.bytesLost += static_cast<int32_t>(oldLength - data.size());
    if (!writeAt(uint64_t(offset) + kBlockHeaderSize, data)) return 0;
  }
  // The header is written only when the length changed, at the block's current place, keeping the
  // old reference count.
  if (oldLength != data.size()) {
    internal::storeU32(head.data(), static_cast<uint32_t>(data.size()));
    internal::storeU32(head.data() + 4, refs);
    if (!writeAt(at, head)) return 0;
  }
  dirty_ = true;
  return at;
}

// Returns the data length, or 0 when there is no file, the offset is 0, the header cannot be read
// or the block runs past the end; an empty block also gives 0.
uint32_t BlockFile::BlockLength(uint32_t offset) {
  std::array<uint8_t, kBlockHeaderSize> head{};
  if (!file_.isOpen() || offset == 0 || !readAt(offset, head)) return 0;
  uint32_t n = internal::loadU32(head.data());
  // A length running past the end of the file is not a block.
  if (uint64_t(offset) + kBlockHeaderSize + n > fileSize_) return 0;
  return n;
}

// Copies at most the buffer's size and returns the bytes copied; 0 on failure.
uint32_t BlockFile::ReadBlock(uint32_t offset, std::span<uint8_t> buffer) {
  uint32_t length = BlockLength(offset);
  if (length == 0) return 0;
  size_t n = std::min<size_t>(buffer.size(), length);
  if (!readAt(uint64_t(offset) + kBlockHeaderSize, buffer.first(n))) return 0;
  return static_cast<uint32_t>(n);
}

// Links a block into an empty slot: raises the block's reference count on disk, then sets the slot
// and counts the reference.
int32_t BlockFile::LinkBlock(int32_t slot, uint32_t offset) {
  if (!file_.isOpen()) return kTableNotOpen;
  if (offset == 0) return kTableNoOffset;
  if (slot < 0 || slot >= header_.slots) return kTableNoEntry;
  // A slot that already holds a block is never overwritten here; SetSlot clears it first.
  if (index_[size_t(slot)] != 0) return kTableSlotTaken;
  std::array<uint8_t, kBlockHeaderSize> head{};
  if (!readAt(offset, head)) return kTableIoError;
  internal::storeU32(head.data() + 4, internal::loadU32(head.data() + 4) + 1);
  // A file opened for reading fails only after the header was read.
  if (mode_ != 1 || !writeAt(offset, head)) return kTableIoError;
  index_[size_t(slot)] = offset;
  header_.slotReferences += 1;
  dirty_ = true;
  return 0;
}

// Sets a slot to any offset, 0 included, without touching any reference count.
int32_t BlockFile::SetSlot(int32_t slot, uint32_t offset) {
  if (!file_.isOpen()) return kTableNotOpen;
  if (slot < 0 || slot >= header_.slots) return kTableNoEntry;
  index_[size_t(slot)] = offset;
  dirty_ = true;
  return 0;
}

// 0 for a slot outside the index, which callers read as an empty slot.
uint32_t BlockFile::SlotOffset(int32_t slot) const {
  return slot >= 0 && slot < header_.slots ? index_[size_t(slot)] : 0;
}

// First slot holding no block, slot 0 included; -1 when all are taken.
int32_t BlockFile::FirstFreeSlot() const {
  for (int32_t i = 0; i < header_.slots && i < kMaxSlots; ++i) {
    if (index_[size_t(i)] == 0) return i;
  }
  return -1;
}

// Adds slots holding no block; the count is checked in 64 bits against kMaxSlots.
int32_t BlockFile::GrowIndex(int32_t slots) {
  if (!file_.isOpen()) return kTableNotOpen;
  if (slots < 0 || header_.slots + int64_t(slots) > kMaxSlots) return kTableIndexFull;
  size_t old = size_t(header_.slots), now = old + size_t(slots);
  std::vector<uint32_t> grown(now * entryWords(), 0);
  // The index holds every slot's first word and then, for two-word entries, every slot's second
  // word.
  std::copy(index_.begin(), index_.begin() + old, grown.begin());
  // The second words move to start after the new slot count; with old = 3 and now = 5, words 3 to
  // 5 go to 5 to 7.
  if (entryWords() == 2) std::copy(index_.begin() + old, index_.end(), grown.begin() + now);
  index_ = std::move(grown);
  header_.slots = static_cast<int32_t>(now);
  dirty_ = true;
  return 0;
}

// ---- System records, map blocks ------------------------------------------------------------------------------

std::vector<uint8_t> EncodeSystemRecord(const SystemRecord& record) {
  // Fixed layout: the name in 64 bytes at 0, the section count at kSystemCountAt, then one
  // kSystemSectionSize entry per section.
  Bytes out(kSystemSectionsAt + kSystemSectionSize * record.sections.size(), 0);
  FieldWriter w(out);
  w.text(0, record.name, 64);
  w.s16(kSystemCountAt, static_cast<int16_t>(record.sections.size()));
  for (size_t i = 0; i < record.sections.size(); ++i) {
    size_t at = kSystemSectionsAt + kSystemSectionSize * i;
    const SystemSection& s = record.sections[i];
    // Each section holds its id, type and sub type at +0, +2 and +4 and its active bit (0x02) at
    // +236.
    w.s16(at, s.id);
    w.s16(at + 2, s.type);
    w.s16(at + 4, s.subType);
    w.u8(at + 236, s.active ? 0x02 : 0x00);
  }
  return out;
}

std::optional<SystemRecord> DecodeSystemRecord(std::span<const uint8_t> block) {
  FieldReader r(block);
  int16_t count = r.s16(kSystemCountAt);
  // A negative count or sections running past the block give no record.
  if (r.failed() || count < 0 || block.size() < kSystemSectionsAt + kSystemSectionSize * size_t(count)) {
    return std::nullopt;
  }
  SystemRecord rec;
  std::array<char, 64> name{};
  // Only 63 bytes are read, so the name always ends in a zero byte.
  r.raw(0, name.data(), 63);
  rec.name = arrayText(name);
  for (int16_t i = 0; i < count; ++i) {
    size_t at = kSystemSectionsAt + kSystemSectionSize * size_t(i);
    rec.sections.push_back({r.s16(at), r.s16(at + 2), r.s16(at + 4), (r.u8(at + 236) & 0x02) != 0});
  }
  return rec;
}

std::string MapBlock::nameText() const { return arrayText(name); }
void MapBlock::setName(std::string_view text) {
  // Cleared first and cut to 63 bytes, so the name always ends in a zero byte.
  name.fill(0);
  std::memcpy(name.data(), text.data(), std::min<size_t>(text.size(), 63));
}

std::vector<uint8_t> MapBlock::encode() const {
  // 72 fixed bytes: source list at 0, target list at 2, the 64-byte name at 4 and flags at 68;
  // then one 2-byte target per source field, so 3 targets give 78 bytes.
  Bytes out(72 + 2 * targets.size(), 0);
  FieldWriter w(out);
  w.s16(0, sourceList);
  w.s16(2, targetList);
  w.raw(4, name.data(), 64);
  w.u32(68, flags);
  for (size_t i = 0; i < targets.size(); ++i) w.s16(72 + 2 * i, targets[i]);
  return out;
}

std::optional<MapBlock> MapBlock::decode(std::span<const uint8_t> block) {
  // Blocks shorter than 72 bytes or with a half target are refused.
  if (block.size() < 72 || block.size() % 2 != 0) return std::nullopt;
  FieldReader r(block);
  MapBlock m;
  m.sourceList = r.s16(0);
  m.targetList = r.s16(2);
  r.raw(4, m.name.data(), 64);
  m.flags = r.u32(68);
  // Every byte after the fixed part is a target: a 78-byte block gives 3.
  m.targets.resize((block.size() - 72) / 2);
  for (size_t i = 0; i < m.targets.size(); ++i) m.targets[i] = r.s16(72 + 2 * i);
  return m;
}

// ---- Table file ------------------------------------------------------------------------------------------------

int32_t TableFile::report(const char* source, int32_t line, const char* text, int32_t code) const {
  // Logs only when report_ is set; the code is returned either way.
  return report_ ? cvutil::ReportErrorS(source, line, text, code) : code;
}

// A table still open when destroyed is dropped without writing.
TableFile::~TableFile() { Abandon(); }

int32_t TableFile::fail(int32_t code, const std::string& step, const std::string& reason) {
  // Keeps the code for later queries beside the text.
  error_ = code;
  errorText_ = "table file '" + blocks_.path() + "': " + step + ": " + reason;
  return code;
}

void TableFile::clear() {
  open_ = dirty_ = noHub_ = false;
  header_ = {};
  systems_.clear();
  lists_.clear();
  maps_.clear();
  charMaps_.clear();
  filters_.clear();
}

void TableFile::Abandon() {
  blocks_.Abandon();
  clear();
}

int32_t TableFile::readArray(uint32_t offset, size_t entries, size_t entrySize, const char* what, Bytes& out) {
  out.clear();
  // An empty array has offset 0 and no block.
  if (entries == 0) return 0;  // an empty array has no block to read
  uint32_t length = blocks_.BlockLength(offset);
  if (length == 0) return fail(kTableIoError, std::string("read ") + what, "no block at " + std::to_string(offset));
  // The block must match exactly: 3 systems of 4 bytes need a 12-byte block.
  if (length != entries * entrySize) {
    return fail(kTableBadLength, std::string("read ") + what,
                "block of " + std::to_string(length) + " bytes, the header says " + std::to_string(entries) +
                    " entries of " + std::to_string(entrySize));
  }
  out.resize(length);
  if (blocks_.ReadBlock(offset, out) != length) return fail(kTableIoError, std::string("read ") + what, "short read");
  return 0;
}

int32_t TableFile::OpenTableFile(const std::string& path, int32_t mode) {
  Abandon();
  error_ = 0;
  // Mode 2 opens for writing unless the file is read-only, and fails when the path is missing or a
  // folder.
  if (mode == 2) {
    auto a = fs::attributes(path);
    if (!a.exists || a.directory) {
      errorText_ = "table file '" + path + "': open: no such file";
      report(kOpenSource, __LINE__, path.c_str(), kTableCannotOpen);
      return error_ = kTableCannotOpen;
    }
    mode = a.readOnly ? 0 : 1;
  }
  if (int32_t rc = blocks_.OpenBlockFile(path, mode)) {
    errorText_ = blocks_.lastErrorText();
    report(kOpenSource, __LINE__, errorText_.c_str(), rc);
    return error_ = rc;
  }
  // Fails the open: records and logs the reason and drops all state.
  auto refuse = [&](int32_t code, const std::string& step, const std::string& reason) {
    fail(code, step, reason);
    report(kOpenSource, __LINE__, errorText_.c_str(), code);
    Abandon();
    return code;
  };
  // Slot 0 always holds the table header.
  uint32_t at = blocks_.SlotOffset(0);
  uint32_t length = blocks_.BlockLength(at);
  if (length != kTableHeaderSize) {
    return refuse(kTableNotTableFile, "read the table header",
                  "slot 0 holds a block of " + std::to_string(length) + " bytes, not 128");
  }
  if (blocks_.ReadBlock(at, header_.raw) != kTableHeaderSize) return refuse(kTableIoError, "read the table header", "short read");
  FieldReader r(header_.raw);
  // Only version 4 tables are read.
  if (r.u16(0) != kTableMagic || r.u16(2) != 4) {
    return refuse(kTableNotTableFile, "read the table header",
                  r.u16(0) != kTableMagic ? "bad magic" : "version " + std::to_string(r.u16(2)) + " is not 4");
  }
  header_.highestTemplate = r.s16(4);
  // Entry counts of the five arrays; the lists and maps in use are kept apart from their table
  // sizes.
  int16_t nA = r.s16(8), nB = r.s16(12), nC = r.s16(16), nD = r.s16(38), nE = r.s16(44);
  header_.listsInUse = r.s16(10);
  header_.mapsInUse = r.s16(14);
  header_.offsetA = r.u32(20);
  header_.offsetB = r.u32(24);
  header_.offsetC = r.u32(28);
  header_.offsetD = r.u32(32);
  header_.offsetE = r.u32(40);
  if (nA < 0 || nB < 0 || nC < 0 || nD < 0 || nE < 0) {
    return refuse(kTableBadLength, "read the table header", "a negative array size");
  }
  Bytes a, b, c, d, e;
  // The arrays are read in order and the first failure stops the open.
  if (readArray(header_.offsetA, size_t(nA), 4, "the system table", a) ||
      readArray(header_.offsetB, size_t(nB), 16, "the field-list table", b) ||
      readArray(header_.offsetC, size_t(nC), 16, "the map table", c) ||
      readArray(header_.offsetD, size_t(nD), 4, "the character-map table", d) ||
      readArray(header_.offsetE, size_t(nE), 4, "the filter table", e)) {
    // The failing array's code and text are kept after the table is dropped.
    int32_t code = error_;
    std::string text = errorText_;
    report(kOpenSource, __LINE__, text.c_str(), code);
    Abandon();
    errorText_ = text;
    return error_ = code;
  }
  for (size_t i = 0; i < size_t(nA); ++i) systems_.push_back(internal::loadU32(a.data() + 4 * i));
  for (size_t i = 0; i < size_t(nB); ++i) {
    // 16-byte entries: system, section type, field count, checksum, block offset and mark.
    FieldReader x(std::span<const uint8_t>(b).subspan(16 * i, 16));
    lists_.push_back({x.s16(0), x.s16(2), x.s16(4), x.s16(6), x.u32(8), x.u8(12)});
  }
  for (size_t i = 0; i < size_t(nC); ++i) {
    FieldReader x(std::span<const uint8_t>(c).subspan(16 * i, 16));
    MapDescriptor m;
    // Maps are numbered from 1: entry i is map i + 1.
    m.number = static_cast<int16_t>(i + 1);
    m.dataMap = x.s16(0);
    m.parent = x.s16(2);
    m.sourceSystem = x.s16(4);
    m.targetSystem = x.s16(6);
    m.sourceSection = x.s16(8);
    m.targetSection = x.s16(10);
    m.flags = x.u16(12);
    m.kept = x.u8(14);
    maps_.push_back(m);
  }
  for (size_t i = 0; i < size_t(nD); ++i) charMaps_.push_back(internal::loadU32(d.data() + 4 * i));
  for (size_t i = 0; i < size_t(nE); ++i) filters_.push_back(internal::loadU32(e.data() + 4 * i));
  mode_ = mode;
  open_ = true;
  dirty_ = false;
  // Without system 1, maps are built from the systems' sections rather than through templates that
  // use system 1.
  noHub_ = !HasSystem(1);
  return 0;
}

// Starts from the header bytes last read, so bytes not set here are written back as they were
// read.
std::vector<uint8_t> TableFile::encodeHeader() const {
  Bytes out(header_.raw.begin(), header_.raw.end());
  FieldWriter w(out);
  w.u16(0, kTableMagic);
  w.u16(2, 4);
  w.s16(4, header_.highestTemplate);
  w.s16(8, static_cast<int16_t>(systems_.size()));
  w.s16(10, header_.listsInUse);
  w.s16(12, static_cast<int16_t>(lists_.size()));
  w.s16(14, header_.mapsInUse);
  w.s16(16, static_cast<int16_t>(maps_.size()));
  w.u32(20, header_.offsetA);
  w.u32(24, header_.offsetB);
  w.u32(28, header_.offsetC);
  w.u32(32, header_.offsetD);
  w.s16(38, static_cast<int16_t>(charMaps_.size()));
  w.u32(40, header_.offsetE);
  w.s16(44, static_cast<int16_t>(filters_.size()));
  return out;
}

// For a changed read-write table, writes the arrays and a new table header as new blocks, moves
// slot 0 to that header, then lets the block file write its index; state is cleared in every case.
int32_t TableFile::CloseTableFile() {
  if (!open_) return fail(kTableNotOpen, "close", "the table is not open");
  int32_t rc = 0;
  if (dirty_ && mode_ == 1) {
    // The arrays and the table header go into new blocks; slot 0 moves to the new header. Nothing the old
    // index reaches is written, so a failure here leaves the old file as it was.
    auto append = [&](const Bytes& data, uint32_t& offset) {
      if (data.empty()) {
        offset = 0;
        return true;
      }
      offset = blocks_.AppendBlock(data);
      return offset != 0;
    };
    Bytes a(4 * systems_.size()), b(16 * lists_.size()), c(16 * maps_.size()), d(4 * charMaps_.size()),
        e(4 * filters_.size());
    for (size_t i = 0; i < systems_.size(); ++i) internal::storeU32(a.data() + 4 * i, systems_[i]);
    for (size_t i = 0; i < lists_.size(); ++i) {
      FieldWriter w(b);
      const FieldListEntry& l = lists_[i];
      w.s16(16 * i, l.systemId);
      w.s16(16 * i + 2, l.sectionType);
      w.s16(16 * i + 4, l.fieldCount);
      w.s16(16 * i + 6, l.checksum);
      w.u32(16 * i + 8, l.offset);
      w.u8(16 * i + 12, l.mark);
    }
    for (size_t i = 0; i < maps_.size(); ++i) {
      FieldWriter w(c);
      const MapDescriptor& m = maps_[i];
      w.s16(16 * i, m.dataMap);
      w.s16(16 * i + 2, m.parent);
      w.s16(16 * i + 4, m.sourceSystem);
      w.s16(16 * i + 6, m.targetSystem);
      w.s16(16 * i + 8, m.sourceSection);
      w.s16(16 * i + 10, m.targetSection);
      w.u16(16 * i + 12, m.flags);
      w.u8(16 * i + 14, m.kept);
    }
    for (size_t i = 0; i < charMaps_.size(); ++i) internal::storeU32(d.data() + 4 * i, charMaps_[i]);
    for (size_t i = 0; i < filters_.size(); ++i) internal::storeU32(e.data() + 4 * i, filters_[i]);
    // The new offsets land in header_ so encodeHeader writes them.
    bool ok = append(a, header_.offsetA) && append(b, header_.offsetB) && append(c, header_.offsetC) &&
              append(d, header_.offsetD) && append(e, header_.offsetE);
    uint32_t headerAt = 0;
    ok = ok && (headerAt = blocks_.AppendBlock(encodeHeader())) != 0;
    // SetSlot clears slot 0 without touching the old header block, and LinkBlock then links the
    // new header.
    ok = ok && blocks_.SetSlot(0, 0) == 0 && blocks_.LinkBlock(0, headerAt) == 0;
    if (!ok) {
      rc = fail(kTableIoError, "write the arrays and the table header", "write failed");
      report(kCloseSource, __LINE__, errorText_.c_str(), rc);
      // The block file is dropped without writing its index, so the file on disk keeps its old
      // header and arrays.
      blocks_.Abandon();
      clear();
      return rc;
    }
  }
  // Writes the block file's index and header and closes it.
  rc = blocks_.CloseBlockFile();
  if (rc != 0) {
    fail(rc, "close", blocks_.lastErrorText());
    report(kCloseSource, __LINE__, errorText_.c_str(), rc);
  }
  clear();
  return rc;
}

// ---- Systems -----------------------------------------------------------------------------------------------------

bool TableFile::HasSystem(int32_t id) const { return id >= 1 && size_t(id) <= systems_.size() && systems_[id - 1] != 0; }

// 0 when the system is absent.
uint32_t TableFile::SystemRecordLength(int32_t id) { return HasSystem(id) ? blocks_.BlockLength(systems_[id - 1]) : 0; }

std::optional<SystemRecord> TableFile::ReadSystemRecord(int32_t id) {
  uint32_t n = SystemRecordLength(id);
  if (n == 0) {
    fail(kTableNoEntry, "read system " + std::to_string(id), "no such system");
    return std::nullopt;
  }
  Bytes raw(n);
  if (blocks_.ReadBlock(systems_[id - 1], raw) != n) {
    fail(kTableIoError, "read system " + std::to_string(id), "short read");
    return std::nullopt;
  }
  auto rec = DecodeSystemRecord(raw);
  if (!rec) fail(kTableBadLength, "read system " + std::to_string(id), "its sections run past its " + std::to_string(n) + " bytes");
  return rec;
}

// ---- Field lists ---------------------------------------------------------------------------------------------

bool TableFile::HasFieldList(int32_t index) const {
  // List indexes count from 0, unlike systems and maps; an entry with offset 0 is a free slot.
  return index >= 0 && size_t(index) < lists_.size() && lists_[index].offset != 0;
}
const FieldListEntry* TableFile::FieldListEntryAt(int32_t index) const {
  return HasFieldList(index) ? &lists_[index] : nullptr;
}
uint32_t TableFile::FieldListSize(int32_t index) const {
  // Fixed head plus one row per field, with a negative count taken as 0.
  return HasFieldList(index) ? static_cast<uint32_t>(kFieldListHeadSize + kFieldRowSize * std::max<int16_t>(0, lists_[index].fieldCount)) : 0;
}
// These three give -1 when the list is absent.
int32_t TableFile::FieldListSystem(int32_t index) const { return HasFieldList(index) ? lists_[index].systemId : -1; }
int32_t TableFile::FieldListSectionType(int32_t index) const { return HasFieldList(index) ? lists_[index].sectionType : -1; }
int32_t TableFile::FieldListFieldCount(int32_t index) const { return HasFieldList(index) ? lists_[index].fieldCount : -1; }

std::optional<FieldList> TableFile::ReadFieldList(int32_t index) {
  if (!HasFieldList(index)) {
    fail(kTableNoEntry, "read field list " + std::to_string(index), "no such field list");
    return std::nullopt;
  }
  uint32_t want = FieldListSize(index);
  uint32_t have = blocks_.BlockLength(lists_[index].offset);
  // The block must be exactly the size its entry implies.
  if (have != want) {
    fail(kTableBadLength, "read field list " + std::to_string(index),
         "block of " + std::to_string(have) + " bytes, its entry says " + std::to_string(want));
    return std::nullopt;
  }
  Bytes raw(want);
  if (blocks_.ReadBlock(lists_[index].offset, raw) != want) {
    fail(kTableIoError, "read field list " + std::to_string(index), "short read");
    return std::nullopt;
  }
  auto list = FieldList::decode(raw);
  if (!list) fail(kTableBadLength, "read field list " + std::to_string(index), "its field count does not fit its block");
  return list;
}

int32_t TableFile::NewFieldListSlot() {
  // Needs a read-write table; the comma returns -1 after the error is set.
  if (!open_ || mode_ != 1) return SetTableError(kTableReadOnly), -1;
  // The first free entry is reused; only with none free does the table grow by 64.
  for (size_t i = 0; i < lists_.size(); ++i) {
    if (lists_[i].offset == 0) return static_cast<int32_t>(i);
  }
  // The table stays within a 16-bit count.
  if (lists_.size() + 64 > size_t(INT16_MAX)) return SetTableError(kTableNoEntry), -1;
  int32_t old = static_cast<int32_t>(lists_.size());
  lists_.resize(lists_.size() + 64);
  dirty_ = true;
  return old;
}

int32_t TableFile::WriteFieldList(int32_t index, const FieldList& list) {
  if (!open_ || mode_ != 1) return SetTableError(kTableReadOnly);
  if (index < 0) return SetTableError(kTableNoEntry);
  // An index past the table end but under 1000 grows the table to index + 64.
  if (size_t(index) >= lists_.size() && index < 1000) lists_.resize(size_t(index) + 64);
  // A taken entry is never overwritten.
  if (size_t(index) >= lists_.size() || lists_[index].offset != 0) return SetTableError(kTableNoEntry);
  Bytes block = list.encode();
  uint32_t at = blocks_.AppendBlock(block);
  if (at == 0) return fail(kTableIoError, "write field list " + std::to_string(index), "append failed");
  // The checksum is taken from the encoded block as written; the mark starts at 0.
  lists_[index] = {list.systemId, list.sectionType, static_cast<int16_t>(list.rows.size()), FieldListChecksum(block), at, 0};
  header_.listsInUse += 1;
  dirty_ = true;
  return 0;
}

int32_t TableFile::MarkFieldList(int32_t index) {
  if (!HasFieldList(index)) return SetTableError(kTableNoEntry);
  // Set on the lists findOrCopyList makes.
  lists_[index].mark = '1';
  dirty_ = true;
  return 0;
}

// ---- Maps ---------------------------------------------------------------------------------------------------------

bool TableFile::HasMap(int32_t number) const {
  // Map n lives in index slot n, so a map exists only when its slot holds a block.
  return number >= 1 && size_t(number) <= maps_.size() && blocks_.SlotOffset(number) != 0;
}
const MapDescriptor* TableFile::MapEntry(int32_t number) const { return HasMap(number) ? &maps_[number - 1] : nullptr; }

uint32_t TableFile::MapLength(int32_t number) {
  if (!HasMap(number)) return 0;
  int32_t data = maps_[number - 1].dataMap;
  // When dataMap names another map that exists, the data block is that map's; otherwise the map's
  // own.
  return blocks_.BlockLength(blocks_.SlotOffset(HasMap(data) ? data : number));
}

int32_t TableFile::ReadMap(int32_t number, MapDescriptor* descriptor, MapBlock* block) {
  if (!HasMap(number)) return fail(kTableNoEntry, "read map " + std::to_string(number), "no such map");
  // The descriptor is filled even when the block read below fails.
  if (descriptor) *descriptor = maps_[number - 1];
  if (!block) return 0;
  uint32_t n = MapLength(number);
  int32_t data = maps_[number - 1].dataMap;
  Bytes raw(n);
  if (n == 0 || blocks_.ReadBlock(blocks_.SlotOffset(HasMap(data) ? data : number), raw) != n) {
    return fail(kTableIoError, "read map " + std::to_string(number), "short read");
  }
  auto m = MapBlock::decode(raw);
  if (!m) return fail(kTableBadLength, "read map " + std::to_string(number), "a block of " + std::to_string(n) + " bytes");
  *block = std::move(*m);
  return 0;
}

int32_t TableFile::growMaps(int32_t entries) {
  if (entries <= static_cast<int32_t>(maps_.size())) return 0;
  // The index grows with the map table (map n lives in slot n); it keeps at least one slot per map plus 0.
  int32_t needSlots = entries + 1 - blocks_.header().slots;
  if (needSlots > 0) {
    if (int32_t rc = blocks_.GrowIndex(needSlots)) return SetTableError(rc);
  }
  size_t old = maps_.size();
  maps_.resize(size_t(entries));
  // New entries get their numbers and no block.
  for (size_t i = old; i < maps_.size(); ++i) maps_[i].number = static_cast<int16_t>(i + 1);
  dirty_ = true;
  return 0;
}

int32_t TableFile::NewMapSlot() {
  if (!open_ || mode_ != 1) return SetTableError(kTableReadOnly), -1;
  // With all maps in use, the map table grows by 512 first.
  if (header_.mapsInUse >= static_cast<int32_t>(maps_.size())) {
    if (growMaps(static_cast<int32_t>(maps_.size()) + 512)) return -1;
  }
  // Any free index slot is returned, not only one past the maps in use.
  int32_t slot = blocks_.FirstFreeSlot();
  if (slot < 0) SetTableError(kTableIndexFull);
  return slot;
}

int32_t TableFile::WriteMap(int32_t number, const MapDescriptor* descriptor, const MapBlock* block) {
  if (!open_ || mode_ != 1) return SetTableError(kTableReadOnly);
  if (!descriptor && !block) return SetTableError(kTableBadArgument);
  if (number < 1) return SetTableError(kTableNoEntry);
  // Numbers under 10,000 past the table grow it to number + 512.
  if (number > static_cast<int32_t>(maps_.size()) && number < 10000) {
    if (int32_t rc = growMaps(number + 512)) return rc;
  }
  // A map already written is never replaced.
  if (number > static_cast<int32_t>(maps_.size()) || blocks_.SlotOffset(number) != 0) return SetTableError(kTableNoEntry);
  MapDescriptor entry;
  if (descriptor) entry = *descriptor;
  entry.number = static_cast<int16_t>(number);
  uint32_t at = 0;
  if (block) {
    // A map with its own block is its own data map.
    if (descriptor) entry.dataMap = static_cast<int16_t>(number);
    if (!HasFieldList(block->sourceList)) return SetTableError(kTableBadArgument);
    MapBlock sized = *block;
    // Targets are sized to the source list's field count: missing targets become -1 and extra ones
    // are dropped.
    sized.targets.resize(size_t(std::max<int16_t>(0, lists_[block->sourceList].fieldCount)), -1);
    at = blocks_.AppendBlock(sized.encode());
    if (at == 0) return fail(kTableIoError, "write map " + std::to_string(number), "append failed");
    // The highest template number bounds buildFromTemplates's search.
    if ((block->flags & kBlockTemplate) && number > header_.highestTemplate) header_.highestTemplate = static_cast<int16_t>(number);
  } else {
    // A map without a block needs an existing data map; a 76-byte zeroed block only holds its
    // slot.
    if (!HasMap(entry.dataMap)) return SetTableError(kTableNoEntry);
    Bytes placeholder(76, 0);
    at = blocks_.AppendBlock(placeholder);
    if (at == 0) return fail(kTableIoError, "write map " + std::to_string(number), "append failed");
  }
  // A block without a descriptor gets an all-zero descriptor with only its number.
  if (!descriptor) entry = MapDescriptor{static_cast<int16_t>(number), 0, 0, 0, 0, 0, 0, 0, 0};
  if (int32_t rc = blocks_.LinkBlock(number, at)) return SetTableError(rc);
  maps_[number - 1] = entry;
  header_.mapsInUse += 1;
  dirty_ = true;
  return 0;
}

// Collects the non-template maps between two existing systems, in either direction, and returns
// their count.
int32_t TableFile::collectWorking(int32_t x, int32_t y, std::vector<int32_t>& out) const {
  out.clear();
  if (!HasSystem(x) || !HasSystem(y)) return 0;
  for (const MapDescriptor& m : maps_) {
    if (!HasMap(m.number) || (m.flags & kMapTemplate)) continue;
    if ((m.sourceSystem == x && m.targetSystem == y) || (m.sourceSystem == y && m.targetSystem == x)) {
      out.push_back(m.number);
    }
  }
  return static_cast<int32_t>(out.size());
}

int32_t TableFile::FindMap(int32_t sourceSystem, int32_t sourceSection, int32_t targetSystem, int32_t targetSection,
                           int32_t& direction) {
  std::vector<int32_t> found;
  // With no working map and a writable table, maps are built and searched again; the build's own
  // result is not used.
  if (collectWorking(sourceSystem, targetSystem, found) == 0 && mode_ == 1 && HasSystem(sourceSystem) &&
      HasSystem(targetSystem)) {
    (void)BuildMaps(sourceSystem, targetSystem);
    collectWorking(sourceSystem, targetSystem, found);
  }
  for (int32_t n : found) {
    const MapDescriptor& m = maps_[n - 1];
    if (m.sourceSystem == sourceSystem && m.sourceSection == sourceSection && m.targetSystem == targetSystem &&
        m.targetSection == targetSection) {
      // 0 when the map runs as asked, 1 when it runs the other way; the first match in map order
      // wins.
      direction = 0;
      return n;
    }
    if (m.sourceSystem == targetSystem && m.sourceSection == targetSection && m.targetSystem == sourceSystem &&
        m.targetSection == sourceSection) {
      direction = 1;
      return n;
    }
  }
  fail(kTableNoMap, "find map",
       "no map from system " + std::to_string(sourceSystem) + " section " + std::to_string(sourceSection) +
           " to system " + std::to_string(targetSystem) + " section " + std::to_string(targetSection));
  // 0 means no map, with the reason kept in the table's error.
  return 0;
}

int32_t TableFile::storeWorkingCopy(int32_t templateNumber, const MapDescriptor& templ, MapBlock block) {
  // The copy loses the template flag, gains the from-template flag and is named "Template".
  block.flags = (block.flags & ~kBlockTemplate) | kBlockFromTemplate;
  block.setName("Template");
  int32_t n = NewMapSlot();
  if (n < 0) return error_;
  MapDescriptor entry = templ;
  entry.flags = static_cast<uint16_t>((templ.flags & ~kMapTemplate) | kMapFromTemplate);
  entry.parent = templ.parent;
  (void)templateNumber;
  // WriteMap makes the copy its own data map.
  return WriteMap(n, &entry, &block);
}

int32_t TableFile::BuildMaps(int32_t x, int32_t y) {
  if (!open_ || mode_ != 1) return SetTableError(kTableReadOnly);
  if (!HasSystem(x) || !HasSystem(y)) return fail(kTableNoEntry, "build maps", "system " + std::to_string(HasSystem(x) ? y : x) + " is not in the table");
  bool made = false;
  // Without system 1, maps come from the systems' sections; otherwise from templates.
  int32_t rc = noHub_ ? buildFromDictionary(x, y, made) : buildFromTemplates(x, y, made);
  if (rc != 0) return rc;
  // Success needs at least one map made.
  if (!made) {
    return fail(kTableNoMap, "build maps", "no map could be built between systems " + std::to_string(x) + " and " + std::to_string(y));
  }
  return 0;
}

int32_t TableFile::buildFromTemplates(int32_t x, int32_t y, bool& made) {
  const int32_t hub = 1;
  int32_t highest = header_.highestTemplate;
  // Only maps up to the highest template number are looked at.
  for (int32_t t = 1; t <= highest && t <= static_cast<int32_t>(maps_.size()); ++t) {
    if (!HasMap(t) || !(maps_[t - 1].flags & kMapTemplate)) continue;
    MapDescriptor td = maps_[t - 1];
    bool direct = (td.sourceSystem == x && td.targetSystem == y) || (td.sourceSystem == y && td.targetSystem == x);
    // A template directly between the two systems becomes a working copy as it stands.
    if (direct) {
      MapBlock block;
      if (int32_t rc = ReadMap(t, nullptr, &block)) return rc;
      if (int32_t rc = storeWorkingCopy(t, td, block)) return rc;
      made = true;
      continue;
    }
    // Otherwise only templates from x to system 1 can be joined.
    if (!(td.sourceSystem == x && td.targetSystem == hub)) continue;
    // Compose t (x -> hub) with a template u (y -> the same hub section): each field of x goes to the field of
    // y that maps onto the same hub field.
    for (int32_t u = 1; u <= highest && u <= static_cast<int32_t>(maps_.size()); ++u) {
      if (!HasMap(u) || !(maps_[u - 1].flags & kMapTemplate)) continue;
      const MapDescriptor ud = maps_[u - 1];
      // u must map y into the same section of system 1 as t.
      if (ud.sourceSystem != y || ud.targetSystem != hub || ud.targetSection != td.targetSection) continue;
      bool exists = false;  // a working map between the two sections already made
      for (const MapDescriptor& m : maps_) {
        if (HasMap(m.number) && !(m.flags & kMapTemplate) && m.sourceSystem == x && m.sourceSection == td.sourceSection &&
            m.targetSystem == y && m.targetSection == ud.sourceSection) {
          exists = true;
        }
      }
      // A working map already made between these two sections is not made again.
      if (exists) continue;
      MapBlock tb, ub;
      if (int32_t rc = ReadMap(t, nullptr, &tb)) return rc;
      if (int32_t rc = ReadMap(u, nullptr, &ub)) return rc;
      MapBlock composed = tb;
      composed.targetList = ub.sourceList;
      // Each x field goes to the first y field mapped to the same system-1 field: x field 0 to
      // field 5, and ub's field 2 to 5, give x field 0 to y field 2.
      for (int16_t& target : composed.targets) {
        int16_t hubField = target;
        target = -1;
        if (hubField < 0) continue;
        for (size_t k = 0; k < ub.targets.size(); ++k) {
          if (ub.targets[k] == hubField) {
            target = static_cast<int16_t>(k);
            break;
          }
        }
      }
      // Split fields map as units: all parts or none, and then through the first part only.
      if (auto source = ReadFieldList(composed.sourceList)) {
        const auto& rows = source->rows;
        // A group runs from a row up to the next row whose part is 1.
        for (size_t g = 0; g < rows.size() && g < composed.targets.size();) {
          size_t end = g + 1;
          while (end < rows.size() && rows[end].part != 1) ++end;
          end = std::min(end, composed.targets.size());
          if (end - g > 1) {
            size_t mapped = 0;
            for (size_t k = g; k < end; ++k) mapped += composed.targets[k] >= 0;
            for (size_t k = g; k < end; ++k) {
              // In a group of more than one row, only the first row keeps its target, and only
              // when every row was mapped: 4, 5, 6 becomes 4, -1, -1, and 4, -1, 6 becomes -1, -1,
              // -1.
              if (mapped != end - g || k > g) composed.targets[k] = -1;
            }
          }
          g = end;
        }
      }
      // The working map keeps t's source and targets y in the section u starts from.
      MapDescriptor entry = td;
      entry.targetSystem = static_cast<int16_t>(y);
      entry.targetSection = ud.sourceSection;
      if (int32_t rc = storeWorkingCopy(t, entry, composed)) return rc;
      made = true;
    }
  }
  return 0;
}

// Finds the list for system and section type whose section id matches; failing that, copies the
// last list of that type for this section, marked and renamed with " <Copy>"; -1 when neither is
// possible.
int32_t TableFile::findOrCopyList(int32_t system, int32_t type, int32_t sectionId) {
  int32_t last = -1;
  for (size_t i = 0; i < lists_.size(); ++i) {
    const FieldListEntry& e = lists_[i];
    if (e.offset == 0 || e.systemId != system || e.sectionType != type) continue;
    auto list = ReadFieldList(static_cast<int32_t>(i));
    if (!list) continue;
    if (list->sectionId == sectionId) return static_cast<int32_t>(i);
    last = static_cast<int32_t>(i);
  }
  if (last < 0) return -1;
  auto copy = ReadFieldList(last);
  if (!copy) return -1;
  std::string name = copy->nameText() + " <Copy>";
  // The name is cut to 63 characters.
  copy->setName(name.substr(0, 63));
  copy->sectionId = static_cast<int16_t>(sectionId);
  int32_t slot = NewFieldListSlot();
  if (slot < 0 || WriteFieldList(slot, *copy) != 0 || MarkFieldList(slot) != 0) return -1;
  return slot;
}

int32_t TableFile::buildFromDictionary(int32_t x, int32_t y, bool& made) {
  auto rx = ReadSystemRecord(x);
  auto ry = ReadSystemRecord(y);
  if (!rx || !ry) return error_;
  struct Pair {
    int16_t type, sx, sy;
  };
  std::vector<Pair> pairs;
  for (const SystemSection& s : rx->sections) {
    if (!s.active) continue;
    const SystemSection* match = nullptr;
    const SystemSection* generic = nullptr;
    for (const SystemSection& t : ry->sections) {
      // A y section matching type and sub type is taken first, else a y section of sub type 0 of
      // that type, the last such one seen.
      if (!t.active || t.type != s.type) continue;
      if (t.subType == s.subType && !match) match = &t;
      if (t.subType == 0) generic = &t;
    }
    if (!match) match = generic;
    if (match) pairs.push_back({s.type, s.id, match->id});
    // A generic x section also pairs with each y section of that type whose sub type x has no
    // active section of.
    if (s.subType == 0) {
      for (const SystemSection& t : ry->sections) {
        if (!t.active || t.type != s.type || t.subType == 0 || &t == match) continue;
        bool xHas = false;
        for (const SystemSection& o : rx->sections) xHas |= o.active && o.type == t.type && o.subType == t.subType;
        if (!xHas) pairs.push_back({s.type, s.id, t.id});
      }
    }
  }
  for (const Pair& p : pairs) {
    // A template already made for these two sections is reused.
    int32_t templ = 0;
    // A template already made for these sections is reused; with several, the last one wins.
    for (const MapDescriptor& m : maps_) {
      if (HasMap(m.number) && (m.flags & kMapTemplate) && m.sourceSystem == x && m.sourceSection == p.sx &&
          m.targetSystem == y && m.targetSection == p.sy) {
        templ = m.number;
      }
    }
    if (templ == 0) {
      int32_t lx = findOrCopyList(x, p.type, p.sx), ly = findOrCopyList(y, p.type, p.sy);
      auto fx = lx >= 0 ? ReadFieldList(lx) : std::nullopt;
      auto fy = ly >= 0 ? ReadFieldList(ly) : std::nullopt;
      // A pair whose lists cannot be had or matched is logged and skipped; the other pairs go on.
      if (!fx || !fy || MatchFieldLists(*fx, *fy) != 0) {
        std::string detail = "no default map for system " + std::to_string(x) + " section " + std::to_string(p.sx) +
                             " and system " + std::to_string(y) + " section " + std::to_string(p.sy);
        cvutil::ReportErrorS("core\\tbl\\cvdf\\fldutil", __LINE__, detail.c_str(), kTableNoMap);
        continue;
      }
      MapBlock block;
      block.sourceList = static_cast<int16_t>(lx);
      block.targetList = static_cast<int16_t>(ly);
      block.setName("Default");
      block.flags = kBlockTemplate;
      // Targets come from each x row's partner as MatchFieldLists left it.
      for (const FieldRow& r : fx->rows) block.targets.push_back(r.partner);
      templ = NewMapSlot();
      if (templ < 0) return error_;
      // The new template is its own data map, with no parent and marked as built from the
      // sections.
      MapDescriptor entry{static_cast<int16_t>(templ), static_cast<int16_t>(templ), -1, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), p.sx, p.sy, kMapFromDictionary, 0};
      if (int32_t rc = WriteMap(templ, &entry, &block)) return rc;
    }
    MapBlock block;
    if (int32_t rc = ReadMap(templ, nullptr, &block)) return rc;
    // Every pair gives a working copy of its template.
    if (int32_t rc = storeWorkingCopy(templ, maps_[templ - 1], block)) return rc;
    made = true;
  }
  return 0;
}

// ---- Character maps and filters ---------------------------------------------------------------------------

bool TableFile::HasCharacterMap(int32_t id) const {
  // Character map ids count from 1; offset 0 means none.
  return id >= 1 && size_t(id) <= charMaps_.size() && charMaps_[id - 1] != 0;
}

uint32_t TableFile::CharacterMapLength(int32_t id) { return HasCharacterMap(id) ? blocks_.BlockLength(charMaps_[id - 1]) : 0; }

int32_t TableFile::ReadCharacterMap(int32_t id, std::array<uint8_t, 256>& table) {
  uint32_t n = CharacterMapLength(id);
  if (n == 0) return fail(kTableNoEntry, "read character map " + std::to_string(id), "no such map");
  // A 68-byte head and a 256-byte table; only the table is read.
  if (n < 68 + 256) {
    return fail(kTableBadLength, "read character map " + std::to_string(id),
                "a block of " + std::to_string(n) + " bytes, fewer than 324");
  }
  Bytes raw(68 + 256);
  if (blocks_.ReadBlock(charMaps_[id - 1], raw) != raw.size()) return fail(kTableIoError, "read character map", "short read");
  std::copy(raw.begin() + 68, raw.end(), table.begin());
  return 0;
}

std::optional<std::vector<uint8_t>> TableFile::ReadFilterRecord(int32_t id) {
  // Filter ids count from 1.
  if (id < 1 || size_t(id) > filters_.size() || filters_[id - 1] == 0) {
    fail(kTableNoEntry, "read filter " + std::to_string(id), "no such filter");
    return std::nullopt;
  }
  uint32_t n = blocks_.BlockLength(filters_[id - 1]);
  Bytes raw(n);
  if (n == 0 || blocks_.ReadBlock(filters_[id - 1], raw) != n) {
    fail(kTableIoError, "read filter " + std::to_string(id), "short read");
    return std::nullopt;
  }
  // The whole block comes back as it is.
  return raw;
}

int32_t TableFile::WriteFilterRecord(int32_t id, std::span<const uint8_t> record) {
  if (!open_ || mode_ != 1) return SetTableError(kTableReadOnly);
  // Ids run from 1 to INT16_MAX and an empty record is refused.
  if (id < 1 || id > INT16_MAX || record.empty()) return SetTableError(kTableBadArgument);
  uint32_t at = blocks_.AppendBlock(record);
  if (at == 0) return fail(kTableIoError, "write filter " + std::to_string(id), "append failed");
  // The table grows to reach id; a filter with an id already set now points at the new block.
  if (size_t(id) > filters_.size()) filters_.resize(size_t(id), 0);
  filters_[id - 1] = at;
  dirty_ = true;
  return 0;
}

int32_t LoadCharacterMaps(TableFile& table, int32_t id, std::array<uint8_t, 256>& forward,
                          std::array<uint8_t, 256>& reverse) {
  // Both tables start as identity, so id 0 or a failed read leaves text unchanged.
  for (int i = 0; i < 256; ++i) forward[i] = reverse[i] = static_cast<uint8_t>(i);
  if (id == 0) return 0;
  std::array<uint8_t, 256> t{};
  if (table.ReadCharacterMap(id, t) != 0) {
    // A failure is logged as 4026 with the table's reason.
    return cvutil::ReportErrorS("core\\tbl\\cvdf\\getlen", __LINE__, table.lastErrorText().c_str(), 4026);
  }
  // Forward and reverse get the same table.
  forward = t;
  reverse = t;
  return 0;
}

// ---- New files ------------------------------------------------------------------------------------------------

Bytes EncodeNewTableFile(const NewTableContents& in) {
  // The 28-byte block header stays zero until every block and the index are laid out.
  Bytes file(28, 0);
  // Each block gets its 8-byte header with the length set and a reference count of 0.
  auto block = [&](const Bytes& data) {
    uint32_t at = static_cast<uint32_t>(file.size());
    Bytes head(8, 0);
    internal::storeU32(head.data(), static_cast<uint32_t>(data.size()));
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), data.begin(), data.end());
    return at;
  };
  // Slot 0 is the table header, slots 1 to n are the maps, then the extra empty slots.
  int32_t slotCount = static_cast<int32_t>(in.maps.size()) + 1 + in.extraSlots;
  std::vector<uint32_t> slots(size_t(slotCount), 0);
  // The table header is 128 bytes, so the largest block is at least that.
  uint32_t largest = 128;
  int32_t blocks = 0, refs = 0;
  auto counted = [&](const Bytes& data) {
    largest = std::max<uint32_t>(largest, static_cast<uint32_t>(data.size()));
    ++blocks;
    return block(data);
  };
  Bytes a(4 * in.systems.size(), 0), b(16 * in.lists.size(), 0), c(16 * in.maps.size(), 0), d(4 * in.charMaps.size(), 0);
  for (size_t i = 0; i < in.systems.size(); ++i) {
    const SystemRecord& s = in.systems[i];
    // A system with no name and no sections keeps offset 0, so HasSystem is false for it.
    if (s.name.empty() && s.sections.empty()) continue;
    internal::storeU32(a.data() + 4 * i, counted(EncodeSystemRecord(s)));
  }
  for (size_t i = 0; i < in.lists.size(); ++i) {
    Bytes data = in.lists[i].encode();
    uint32_t at = counted(data);
    FieldWriter w(b);
    w.s16(16 * i, in.lists[i].systemId);
    w.s16(16 * i + 2, in.lists[i].sectionType);
    w.s16(16 * i + 4, static_cast<int16_t>(in.lists[i].rows.size()));
    w.s16(16 * i + 6, FieldListChecksum(data));
    w.u32(16 * i + 8, at);
  }
  int16_t highestTemplate = 0;
  for (size_t i = 0; i < in.maps.size(); ++i) {
    const auto& m = in.maps[i];
    uint32_t at = counted(m.block.encode());
    // The block header's reference count: linked once.
    internal::storeU32(file.data() + at + 4, 1);
    ++refs;
    slots[i + 1] = at;
    FieldWriter w(c);
    // Map i + 1 is its own data map, matching HasMap's slot-number rule.
    w.s16(16 * i, static_cast<int16_t>(i + 1));
    w.s16(16 * i + 2, m.descriptor.parent);
    w.s16(16 * i + 4, m.descriptor.sourceSystem);
    w.s16(16 * i + 6, m.descriptor.targetSystem);
    w.s16(16 * i + 8, m.descriptor.sourceSection);
    w.s16(16 * i + 10, m.descriptor.targetSection);
    w.u16(16 * i + 12, m.descriptor.flags);
    w.u8(16 * i + 14, m.descriptor.kept);
    // The last template in order sets the highest template number.
    if (m.block.flags & kBlockTemplate) highestTemplate = static_cast<int16_t>(i + 1);
  }
  for (size_t i = 0; i < in.charMaps.size(); ++i) {
    Bytes data(68 + 256, 0);
    std::copy(in.charMaps[i].begin(), in.charMaps[i].end(), data.begin() + 68);
    internal::storeU32(d.data() + 4 * i, counted(data));
  }
  // Empty arrays get offset 0 and no block; no filter array is written.
  auto arrayAt = [&](const Bytes& data) { return data.empty() ? 0u : counted(data); };
  uint32_t offA = arrayAt(a), offB = arrayAt(b), offC = arrayAt(c), offD = arrayAt(d);
  Bytes header(kTableHeaderSize, 0);
  FieldWriter h(header);
  h.u16(0, kTableMagic);
  h.u16(2, 4);
  h.s16(4, highestTemplate);
  h.s16(8, static_cast<int16_t>(in.systems.size()));
  // Every list and map is in use.
  h.s16(10, static_cast<int16_t>(in.lists.size()));
  h.s16(12, static_cast<int16_t>(in.lists.size()));
  h.s16(14, static_cast<int16_t>(in.maps.size()));
  h.s16(16, static_cast<int16_t>(in.maps.size()));
  h.u32(20, offA);
  h.u32(24, offB);
  h.u32(28, offC);
  h.u32(32, offD);
  h.s16(38, static_cast<int16_t>(in.charMaps.size()));
  // The table header is the last block, linked once from slot 0.
  uint32_t headerAt = counted(header);
  internal::storeU32(file.data() + headerAt + 4, 1);
  ++refs;
  slots[0] = headerAt;
  uint32_t indexAt = static_cast<uint32_t>(file.size());
  // Two-word entries leave every second word zero.
  int words = in.blockMagic == kBlockMagic8 ? 2 : 1;
  Bytes index(4 * slots.size() * size_t(words), 0);
  for (size_t i = 0; i < slots.size(); ++i) internal::storeU32(index.data() + 4 * i, slots[i]);
  file.insert(file.end(), index.begin(), index.end());
  FieldWriter fh(file);
  fh.u16(0, in.blockMagic);
  fh.u16(2, 4);
  // Nothing is lost in a new file.
  fh.s32(4, slotCount);
  fh.u32(8, largest);
  fh.s32(12, blocks);
  fh.s32(16, refs);
  fh.u32(20, indexAt);
  fh.s32(24, 0);
  return file;
}

int32_t WriteNewTableFile(const std::string& path, const NewTableContents& in, std::string* errorText) {
  const Bytes file = EncodeNewTableFile(in);
  // The whole file goes out in one write; errorText, when given, receives the reason on failure.
  auto rc = fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  if (!rc) {
    if (errorText) *errorText = "table file '" + path + "': write: " + rc.error().context;
    return kTableIoError;
  }
  return 0;
}

}  // namespace translator
