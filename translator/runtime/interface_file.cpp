// The interface file.
#include "translator/runtime/interface_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "translator/runtime/internal/bytes.h"

namespace translator {

namespace fs = platform::fs;
using internal::FieldReader;
using internal::FieldWriter;

namespace {

// The eight bytes at offset 0. Open rejects a file that lacks them with kIfBadMagic.
constexpr char kMagic[8] = {'C', 'V', 'I', 'N', 'T', 'F', 'I', 'L'};
// The header holds the magic, then the version and the capacity as 32-bit values. A directory
// entry is a 33-byte name, offset, row count, record count, delimiter and terminator. A field row
// is number, length, type and a 33-byte name.
constexpr size_t kHeaderSize = 16;
constexpr size_t kEntrySize = 43;
constexpr size_t kRowSize = 41;
// Reads go through a cache of up to 4,096 bytes starting at the position that missed.
constexpr size_t kCacheSize = 4096;
// The record count is 16-bit, so WriteRecord refuses the 65,536th record of a set.
constexpr uint16_t kMaxRecords = 0xFFFF;

// Compares byte by byte after tolower, so only single-byte letters match regardless of case.
bool sameNameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The name ends at the first NUL, or after all 33 bytes when the field holds no NUL.
std::string nameAt(FieldReader& r, size_t at) {
  char name[33] = {};
  r.raw(at, name, 33);
  return std::string(name, strnlen(name, 33));
}

}  // namespace

InterfaceFile::~InterfaceFile() { (void)Close(); }

// fileSize_ tracks the furthest byte written, which is where WriteRecord appends next.
int32_t InterfaceFile::writeAt(uint64_t at, std::span<const uint8_t> data) {
  if (!file_.seek(static_cast<int64_t>(at))) return kIfWriteFailed;
  auto n = file_.write(data.data(), data.size());
  if (!n || *n != data.size()) return kIfWriteFailed;
  fileSize_ = std::max<uint64_t>(fileSize_, at + data.size());
  return 0;
}

// The entry is placed by the set's index. For example, set 2 is written at 16 + 43 × 2 = 102.
int32_t InterfaceFile::writeDirectoryEntry(const RecordSet& s) {
  std::vector<uint8_t> e(kEntrySize, 0);
  FieldWriter w(e);
  w.text(0, s.name, 33);
  w.u32(33, s.tableOffset);
  w.u16(37, static_cast<uint16_t>(s.rows.size()));
  w.u16(39, s.records);
  w.u8(41, s.delimiter);
  w.u8(42, s.terminator);
  return writeAt(kHeaderSize + kEntrySize * size_t(s.index), e);
}

// reserved must be 0. Mode 2 creates a file with count directory slots and sets mode_ to 0
// (write). Mode 1 reads an existing file, sets mode_ to 1 and returns the stored capacity in
// count.
int32_t InterfaceFile::Open(int32_t reserved, const std::string& path, int32_t mode, int32_t& count) {
  if (reserved != 0) return kIfReservedNotZero;
  if (mode != 1 && mode != 2) return kIfBadMode;
  (void)Close();
  if (mode == 2) {
    if (count < 0 || count > 0xFFFF) return kIfCannotCreate;
    auto f = fs::File::open(path, fs::Access::ReadWrite, fs::Disposition::CreateAlways, fs::Share::Read);
    if (!f) return kIfCannotCreate;
    file_ = std::move(*f);
    fileSize_ = 0;
    // The header and count zeroed entries are written in one go with version 1. A zeroed entry
    // reads back as an unused slot.
    std::vector<uint8_t> head(kHeaderSize + kEntrySize * size_t(count), 0);
    std::memcpy(head.data(), kMagic, 8);
    internal::storeU32(head.data() + 8, 1);
    internal::storeU32(head.data() + 12, static_cast<uint32_t>(count));
    if (writeAt(0, head) != 0) {
      file_.close();
      return kIfWriteFailed;
    }
    mode_ = 0;
    capacity_ = count;
    open_ = true;
    return 0;
  }
  auto f = fs::File::open(path, fs::Access::Read, fs::Disposition::OpenExisting, fs::Share::Read);
  if (!f) return kIfCannotRead;
  file_ = std::move(*f);
  auto size = file_.size();
  fileSize_ = size ? *size : 0;
  mode_ = 1;
  position_ = 0;
  cache_.clear();
  auto fail = [&](int32_t code) {
    file_.close();
    sets_.clear();
    return code;
  };
  uint8_t head[kHeaderSize];
  if (!readBytes(head, 8) || std::memcmp(head, kMagic, 8) != 0) return fail(kIfBadMagic);
  if (!readBytes(head + 8, 8)) return fail(kIfTruncated);
  uint32_t version = internal::loadU32(head + 8), capacity = internal::loadU32(head + 12);
  if (version == 0) return fail(kIfBadMagic);
  // Every directory entry must lie inside the file before any of them is read. A capacity over
  // 0xFFFF counts as truncation.
  if (capacity > 0xFFFF || kHeaderSize + kEntrySize * uint64_t(capacity) > fileSize_) return fail(kIfTruncated);
  for (uint32_t i = 0; i < capacity; ++i) {
    std::vector<uint8_t> e(kEntrySize);
    position_ = kHeaderSize + kEntrySize * i;
    if (!readBytes(e.data(), kEntrySize)) return fail(kIfTruncated);
    FieldReader r(e);
    auto set = std::make_unique<RecordSet>();
    set->name = nameAt(r, 0);
    set->tableOffset = r.u32(33);
    uint16_t rows = r.u16(37);
    set->records = r.u16(39);
    set->delimiter = r.u8(41);
    set->terminator = r.u8(42);
    set->index = static_cast<int32_t>(i);
    // A slot whose offset, rows and records are all zero is unused. It is still kept so that
    // positions in sets_ match entry indexes.
    if (set->tableOffset == 0 && rows == 0 && set->records == 0) {
      sets_.push_back(std::move(set));  // an unused entry
      continue;
    }
    // The whole field table of the set must fit inside the file.
    if (uint64_t(set->tableOffset) + kRowSize * rows > fileSize_) return fail(kIfTruncated);
    position_ = set->tableOffset;
    for (uint16_t k = 0; k < rows; ++k) {
      uint8_t row[kRowSize];
      if (!readBytes(row, kRowSize)) return fail(kIfTruncated);
      FieldReader rr(std::span<const uint8_t>(row, kRowSize));
      set->rows.push_back({rr.u16(0), rr.u32(2), rr.u16(6), nameAt(rr, 8)});
    }
    sets_.push_back(std::move(set));
  }
  capacity_ = static_cast<int32_t>(capacity);
  count = capacity_;
  open_ = true;
  return 0;
}

// Works only in write mode while directory slots remain. Rows are numbered from 1 as plain text
// with empty names, which DefineField fills. The entry is written at once with offset 0, and
// WriteRecord fills in the offset later.
RecordSet* InterfaceFile::AddRecordSet(std::string_view name, int32_t fieldCount, uint8_t delimiter, uint8_t terminator) {
  if (!open_ || mode_ != 0 || name.size() > size_t(kIfMaxName) || fieldCount < 0 || fieldCount > 0xFFFF ||
      static_cast<int32_t>(sets_.size()) >= capacity_) {
    return nullptr;
  }
  auto set = std::make_unique<RecordSet>();
  set->name = std::string(name);
  set->delimiter = delimiter;
  set->terminator = terminator;
  set->index = static_cast<int32_t>(sets_.size());
  for (int32_t i = 0; i < fieldCount; ++i) set->rows.push_back({static_cast<uint16_t>(i + 1), 0, kIfText, ""});
  if (writeDirectoryEntry(*set) != 0) return nullptr;
  set->inUse = true;
  sets_.push_back(std::move(set));
  return sets_.back().get();
}

// A set belongs to this file only when its marker is 4321 and its pointer is one of sets_. A
// pointer from another file fails even with the right marker.
int32_t InterfaceFile::check(const RecordSet* set) const {
  if (!open_) return kIfNotOpen;
  if (!set || set->marker != 4321) return kIfForeignSet;
  for (const auto& s : sets_) {
    if (s.get() == set) return 0;
  }
  return kIfForeignSet;
}

// Fills the first row that has no name, so fields are defined in row order. A name is cut to
// kIfMaxName characters. Once every row is named, the result is kIfNoEmptyRow.
int32_t InterfaceFile::DefineField(RecordSet* set, std::string_view name, uint32_t length, uint16_t type) {
  if (int32_t rc = check(set)) return rc;
  for (auto& row : set->rows) {
    if (row.name.empty()) {
      row.name = std::string(name.substr(0, kIfMaxName));
      row.length = length;
      row.type = type;
      return 0;
    }
  }
  return kIfNoEmptyRow;
}

// Builds an image with every field empty. A counted row gets zeroed bytes, its length or 4 for a
// count prefix, and each row ends in the delimiter, then the terminator follows. Two text rows
// need 3 bytes. The rest of the buffer is filled with 0xFF.
int32_t InterfaceFile::EmptyRecordImage(RecordSet* set, std::span<uint8_t> buffer) {
  if (int32_t rc = check(set)) return rc;
  size_t need = 1;
  for (const auto& row : set->rows) need += (row.type == kIfCounted ? (row.length ? row.length : 4) : 0) + 1;
  if (buffer.size() < need) return kIfCut;
  size_t at = 0;
  for (const auto& row : set->rows) {
    if (row.type == kIfCounted) {
      size_t n = row.length ? row.length : 4;
      std::memset(buffer.data() + at, 0, n);
      at += n;
    }
    buffer[at++] = set->delimiter;
  }
  buffer[at++] = set->terminator;
  std::memset(buffer.data() + at, 0xFF, buffer.size() - at);
  return 0;
}

// Walks an image the way readRecord walks the file and returns its length including the
// terminator. values gets a start and end pair for each field, excluding the delimiter. A count
// prefix falls inside the pair.
int32_t InterfaceFile::imageLength(const RecordSet& set, std::span<const uint8_t> data, size_t& length,
                                   std::vector<std::pair<size_t, size_t>>* values) const {
  size_t at = 0;
  for (const auto& row : set.rows) {
    size_t start = at;
    if (row.type == kIfCounted) {
      size_t n = row.length;
      if (n == 0) {
        if (at + 4 > data.size()) return kIfBadImage;
        n = internal::loadU32(data.data() + at);
        at += 4;
      }
      // Written as a subtraction, so a large count cannot overflow the sum.
      if (n > data.size() - at) return kIfBadImage;
      at += n;
    } else {
      while (at < data.size() && data[at] != set.delimiter) {
        if (data[at] == set.terminator) return kIfBadDelimiter;
        ++at;
      }
    }
    if (at >= data.size()) return kIfBadImage;
    if (data[at] != set.delimiter) return kIfBadDelimiter;
    if (values) values->push_back({start, at});
    ++at;
  }
  if (at >= data.size()) return kIfBadImage;
  if (data[at] != set.terminator) return kIfBadDelimiter;
  length = at + 1;
  return 0;
}

// Replaces one field, found by name ignoring case, inside an image whose first used bytes are
// valid. The bytes after the field move to fit the new value. kIfCut and kIfPadded are warnings,
// and the value is stored anyway.
int32_t InterfaceFile::StoreField(RecordSet* set, std::span<uint8_t> buffer, size_t used, std::string_view name,
                                  std::span<const uint8_t> value) {
  if (int32_t rc = check(set)) return rc;
  size_t field = set->rows.size();
  for (size_t i = 0; i < set->rows.size(); ++i) {
    if (sameNameNoCase(set->rows[i].name, name)) {
      field = i;
      break;
    }
  }
  if (field == set->rows.size()) return kIfNoSuchField;
  std::vector<std::pair<size_t, size_t>> values;
  size_t length = 0;
  if (int32_t rc = imageLength(*set, buffer.first(std::min(used, buffer.size())), length, &values)) return rc;
  const InterfaceFieldRow& row = set->rows[field];
  std::vector<uint8_t> stored(value.begin(), value.end());
  int32_t result = 0;
  // For kIfBlankedText, delimiter and terminator bytes inside the value become spaces, so the
  // value keeps its length.
  if (row.type == kIfBlankedText) {
    for (uint8_t& b : stored) {
      if (b == set->delimiter || b == set->terminator) b = ' ';
    }
  } else if (row.type == kIfText) {
    // A delimiter or terminator byte inside a plain text value would end the field early: the value is cut
    // there.
    auto stop = std::find_if(stored.begin(), stored.end(),
                             [&](uint8_t b) { return b == set->delimiter || b == set->terminator; });
    if (stop != stored.end()) {
      stored.erase(stop, stored.end());
      result = kIfCut;
    }
  }
  // A fixed length cuts any value to that length, and a counted value is padded with zeros up to
  // it. An unsized counted value gets a 4-byte count prefix.
  if (row.length > 0) {
    if (stored.size() > row.length) {
      stored.resize(row.length);
      result = kIfCut;
    } else if (row.type == kIfCounted && stored.size() < row.length) {
      stored.resize(row.length, 0);
      result = kIfPadded;
    }
  } else if (row.type == kIfCounted) {
    std::vector<uint8_t> counted(4);
    internal::storeU32(counted.data(), static_cast<uint32_t>(stored.size()));
    stored.insert(stored.begin(), counted.begin(), counted.end());
  }
  auto [start, end] = values[field];
  // For example, an image of length 10 whose field spans 3 to 5, given a 4-byte value, becomes 12
  // bytes long.
  size_t newLength = length - (end - start) + stored.size();
  if (newLength > buffer.size()) return kIfBufferTooSmall;
  // memmove is used because the tail, starting with the field's delimiter, overlaps its new place.
  std::memmove(buffer.data() + start + stored.size(), buffer.data() + end, length - end);
  if (!stored.empty()) std::memcpy(buffer.data() + start, stored.data(), stored.size());
  return result;
}

// Records of a set are written one after another. Changing to another set marks the previous one
// finished, rewrites its entry, and appends the new set's field table at the end of the file. A
// finished set cannot take more records.
int32_t InterfaceFile::WriteRecord(RecordSet* set, std::span<const uint8_t> image) {
  if (!open_) return kIfNotOpen;
  if (mode_ != 0) return kIfWriteOnRead;
  if (int32_t rc = check(set)) return rc;
  if (set->finished) return kIfSetFinished;
  if (set->records == kMaxRecords) return kIfWriteFailed;
  size_t length = 0;
  // Only the checked length is written, so trailing bytes such as the 0xFF fill are not stored.
  if (int32_t rc = imageLength(*set, image, length, nullptr)) return rc == kIfBadDelimiter ? kIfBadImage : rc;
  uint64_t end = fileSize_;
  if (current_ != set) {
    if (current_) {
      current_->finished = true;
      if (int32_t rc = writeDirectoryEntry(*current_)) return rc;
    }
    current_ = set;
    set->tableOffset = static_cast<uint32_t>(end);
    std::vector<uint8_t> table(kRowSize * set->rows.size(), 0);
    FieldWriter w(table);
    for (size_t i = 0; i < set->rows.size(); ++i) {
      const auto& row = set->rows[i];
      w.u16(kRowSize * i, row.number);
      w.u32(kRowSize * i + 2, row.length);
      w.u16(kRowSize * i + 6, row.type);
      w.text(kRowSize * i + 8, row.name, 33);
    }
    if (int32_t rc = writeAt(end, table)) return rc;
    end = fileSize_;
  }
  if (int32_t rc = writeAt(end, image.first(length))) return rc;
  set->records += 1;
  return 0;
}

// Works in read mode only. Unused slots have empty names and never match. A match is marked inUse.
RecordSet* InterfaceFile::FindRecordSet(std::string_view name) {
  if (!open_ || mode_ != 1) return nullptr;
  for (auto& s : sets_) {
    if (!s->name.empty() && sameNameNoCase(s->name, name)) {
      s->inUse = true;
      return s.get();
    }
  }
  return nullptr;
}

// Returns -1 when the file is closed or the set is null. The set is not passed through check.
int32_t InterfaceFile::RecordCount(const RecordSet* set) const {
  if (!open_ || !set) return -1;
  return set->records;
}

bool InterfaceFile::readBytes(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!readByte(out[i])) return false;
  }
  return true;
}

// Serves the byte from the cache when position_ falls inside it. Otherwise it refills up to 4,096
// bytes from position_, retrying short reads. A zero-byte read fails and drops the cache.
bool InterfaceFile::readByte(uint8_t& b) {
  if (position_ >= fileSize_) return false;
  if (cache_.empty() || position_ < cacheAt_ || position_ >= cacheAt_ + cache_.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kCacheSize, fileSize_ - position_));
    cache_.assign(n, 0);
    if (!file_.seek(static_cast<int64_t>(position_))) return false;
    size_t got = 0;
    while (got < n) {
      auto r = file_.read(cache_.data() + got, n - got);
      if (!r || *r == 0) {
        cache_.clear();
        return false;
      }
      got += *r;
    }
    cacheAt_ = position_;
  }
  b = cache_[static_cast<size_t>(position_ - cacheAt_)];
  ++position_;
  return true;
}

// Copies the next record, with its delimiters and terminator, into buffer. length is the number of
// bytes copied.
int32_t InterfaceFile::ReadRecord(RecordSet* set, std::span<uint8_t> buffer, size_t& length) {
  return readRecord(set, buffer, length, true);
}

// Walks the record without storing it, only moving the position past it.
int32_t InterfaceFile::SkipRecord(RecordSet* set) {
  size_t length = 0;
  return readRecord(set, {}, length, false);
}

int32_t InterfaceFile::readRecord(RecordSet* set, std::span<uint8_t> buffer, size_t& length, bool keep) {
  if (!open_) return kIfNotOpen;
  if (mode_ != 1) return kIfReadOnWrite;
  if (int32_t rc = check(set)) return rc;
  if (set->records == 0) return kIfNoMoreRecords;
  // Reading another set in between restarts this one at its first record, just after its field
  // table.
  if (current_ != set) {
    current_ = set;
    set->readCount = 0;
    position_ = set->tableOffset + uint64_t(kRowSize) * set->rows.size();
  }
  if (set->readCount >= set->records) return kIfNoMoreRecords;
  uint64_t start = position_;
  size_t at = 0;
  bool any = false;
  int32_t rc = 0;
  auto put = [&](uint8_t b) {
    if (!keep) {
      ++at;
      return true;
    }
    if (at >= buffer.size()) return false;
    buffer[at++] = b;
    return true;
  };
  // On kIfBufferTooSmall the position goes back to the start of the record, so a retry reads the
  // same record. Other failures leave the position partway through the record.
  auto fail = [&](int32_t code) {
    if (code == kIfBufferTooSmall) position_ = start;
    return code;
  };
  // End of file before any byte of a record means no more records. End of file after some bytes
  // means the record is truncated.
  auto next = [&](uint8_t& b) {
    if (!readByte(b)) {
      rc = any ? kIfTruncated : kIfNoMoreRecords;
      return false;
    }
    any = true;
    return true;
  };
  uint8_t b = 0;
  for (const auto& row : set->rows) {
    if (row.type == kIfCounted) {
      uint64_t n = row.length;
      if (n == 0) {
        uint8_t len[4];
        for (uint8_t& x : len) {
          if (!next(x)) return fail(rc);
          if (!put(x)) return fail(kIfBufferTooSmall);
        }
        n = internal::loadU32(len);
      }
      // A count larger than the bytes left in the file fails before any of them is read.
      if (n > fileSize_ - std::min(fileSize_, position_)) return fail(kIfTruncated);
      for (uint64_t i = 0; i < n; ++i) {
        if (!next(b)) return fail(rc);
        if (!put(b)) return fail(kIfBufferTooSmall);
      }
      // The byte after a counted value must be the delimiter, and the test below checks it.
      if (!next(b)) return fail(rc);
    } else {
      while (true) {
        if (!next(b)) return fail(rc);
        if (b == set->delimiter) break;
        if (b == set->terminator) return fail(kIfBadDelimiter);
        if (!put(b)) return fail(kIfBufferTooSmall);
      }
    }
    if (b != set->delimiter) return fail(kIfBadDelimiter);
    if (!put(b)) return fail(kIfBufferTooSmall);
  }
  if (!next(b)) return fail(rc);
  if (b != set->terminator) return fail(kIfBadDelimiter);
  if (!put(b)) return fail(kIfBufferTooSmall);
  set->readCount += 1;
  length = at;
  return 0;
}

// Only a set in use is closed. In write mode its entry is rewritten with the final record count.
int32_t InterfaceFile::CloseRecordSet(RecordSet* set) {
  if (!open_) return kIfNotOpen;
  if (int32_t rc = check(set)) return rc;
  if (!set->inUse) return 0;
  set->inUse = false;
  if (mode_ == 0) return writeDirectoryEntry(*set);
  return 0;
}

// Closes every set and keeps the first error. In write mode it also flushes. The file and all sets
// are released even when an error occurs.
int32_t InterfaceFile::Close() {
  if (!open_) return kIfNotOpen;
  int32_t rc = 0;
  for (auto& s : sets_) {
    int32_t r = CloseRecordSet(s.get());
    if (rc == 0) rc = r;
  }
  if (mode_ == 0 && rc == 0 && !file_.flush()) rc = kIfWriteFailed;
  file_.close();
  sets_.clear();
  current_ = nullptr;
  cache_.clear();
  open_ = false;
  return rc;
}

}  // namespace translator
