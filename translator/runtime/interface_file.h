// File: translator/runtime/interface_file.h
// The interface file (magic "CVINTFIL"): how the engine and a translator exchange records when no record
// store is used. One file holds named record sets; each has its own field rows and delimiter bytes and holds
// records one after another. The export side creates the file and writes one set; the import side opens it,
// finds its set by name and reads the records in order.
//
// Layout (little-endian, no padding): "CVINTFIL", u32 version 1, u32 directory capacity, then capacity
// directory entries of 43 bytes: char[33] name, u32 offset of the set's field table, u16 field rows, u16
// records, u8 field delimiter, u8 record terminator. A set's field table (41-byte rows: u16 field number from
// 1, u32 fixed length or 0, u16 type 0 text / 1 text with delimiter bytes blanked / 2 counted, char[33] name)
// is written just before its records. A record is each field's value followed by the delimiter, then the
// terminator; a counted field of fixed length holds exactly that many bytes, one of length 0 a u32 length and
// the bytes.
//
// Reading trusts nothing in the file: the capacity, every table offset, row count and counted length are
// checked against the file's size (3104 or 3108), and a set's reads stop at its record count (3107). A set
// holds at most 65,535 records; the next write is refused (3127), never wrapped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/fs.h"

namespace translator {

enum InterfaceFileCode : int32_t {
  kIfCannotRead = 3102,
  kIfCannotCreate = 3103,
  kIfBadMagic = 3104,
  kIfNoEmptyRow = 3105,
  kIfCut = 3106,              // buffer too small for an empty image; a value cut to its fixed length
  kIfNoMoreRecords = 3107,
  kIfTruncated = 3108,        // end of file inside a record, a short read, or counts past the file
  kIfNoSuchField = 3109,
  kIfBadImage = 3111,         // an image without its delimiters, or longer than its given length
  kIfBufferTooSmall = 3112,   // the caller's buffer (the file position is restored)
  kIfWriteOnRead = 3113,
  kIfBadMode = 3115,
  kIfReservedNotZero = 3116,
  kIfOutOfMemory = 3118,
  kIfNotOpen = 3120,
  kIfForeignSet = 3121,
  kIfBadDelimiter = 3123,
  kIfSetFinished = 3124,
  kIfReadOnWrite = 3125,
  kIfPadded = 3126,           // a counted value shorter than its fixed length (padded with zero bytes)
  kIfWriteFailed = 3127,      // a write failed or was short, or the set already holds 65,535 records
};

inline constexpr int32_t kIfMaxName = 32;
inline constexpr uint8_t kExportDelimiter = 0x07;
inline constexpr uint8_t kExportTerminator = 0x08;

enum InterfaceFieldType : uint16_t { kIfText = 0, kIfBlankedText = 1, kIfCounted = 2 };

struct InterfaceFieldRow {
  uint16_t number = 0;  // 1-based
  uint32_t length = 0;  // fixed length, 0 = variable
  uint16_t type = kIfText;
  std::string name;
};

struct RecordSet {
  std::string name;
  uint32_t tableOffset = 0;
  uint16_t records = 0;
  uint8_t delimiter = 0;
  uint8_t terminator = 0;
  std::vector<InterfaceFieldRow> rows;
  int16_t marker = 4321;  // a set is valid only with this marker
  bool finished = false;
  bool inUse = false;
  uint16_t readCount = 0;
  int32_t index = 0;
};

class InterfaceFile {
 public:
  InterfaceFile() = default;
  InterfaceFile(const InterfaceFile&) = delete;
  InterfaceFile& operator=(const InterfaceFile&) = delete;
  ~InterfaceFile();

  // mode 2 creates the file for count sets; mode 1 opens it for reading and sets count to its capacity.
  int32_t Open(int32_t reserved, const std::string& path, int32_t mode, int32_t& count);
  // The new set, or null when the file is not open for writing, the name is longer than 32 characters or
  // every directory entry is used.
  RecordSet* AddRecordSet(std::string_view name, int32_t fieldCount, uint8_t delimiter, uint8_t terminator);
  // Fills the first row with an empty name. 0 or 3105.
  int32_t DefineField(RecordSet* set, std::string_view name, uint32_t length, uint16_t type);
  // An image with every value empty (counted fields zero-filled), its delimiters and terminator; the rest of
  // the buffer 0xFF. 0 or 3106.
  int32_t EmptyRecordImage(RecordSet* set, std::span<uint8_t> buffer);
  // Replaces field name's value inside the image held in buffer (at most `used` bytes of it are the image).
  // 0, 3106 (cut to the fixed length, or a plain text value cut at a delimiter byte it held), 3126 (padded),
  // or 3109, 3111, 3112, 3123.
  int32_t StoreField(RecordSet* set, std::span<uint8_t> buffer, size_t used, std::string_view name,
                     std::span<const uint8_t> value);
  // Appends the image (its first `length` bytes hold it) to the set. 0 or 3113, 3121, 3124, 3111, 3127.
  int32_t WriteRecord(RecordSet* set, std::span<const uint8_t> image);
  // Reading mode: the set of that name, ignoring case; null when none.
  RecordSet* FindRecordSet(std::string_view name);
  int32_t RecordCount(const RecordSet* set) const;
  // Reads the set's next record image into buffer; length receives its size. 0 or 3107, 3108, 3112, 3123, 3125.
  int32_t ReadRecord(RecordSet* set, std::span<uint8_t> buffer, size_t& length);
  // Passes over the set's next record without keeping it (one too large for any buffer the reader may use),
  // so the next read gets the record after it. 0 or the codes of ReadRecord other than 3112.
  int32_t SkipRecord(RecordSet* set);
  int32_t CloseRecordSet(RecordSet* set);
  int32_t Close();

  bool isOpen() const { return open_; }
  const std::vector<std::unique_ptr<RecordSet>>& sets() const { return sets_; }

 private:
  int32_t check(const RecordSet* set) const;
  // ReadRecord's walk; keep false walks the record without storing it.
  int32_t readRecord(RecordSet* set, std::span<uint8_t> buffer, size_t& length, bool keep);
  int32_t writeAt(uint64_t at, std::span<const uint8_t> data);
  int32_t writeDirectoryEntry(const RecordSet& set);
  // The length of the image in data (walking every field); 3111/3123 when it is not a whole image.
  int32_t imageLength(const RecordSet& set, std::span<const uint8_t> data, size_t& length,
                      std::vector<std::pair<size_t, size_t>>* values) const;
  // Buffered reading in reading mode.
  bool readByte(uint8_t& b);
  bool readBytes(uint8_t* out, size_t n);

  platform::fs::File file_;
  bool open_ = false;
  int32_t mode_ = 0;  // 1 reading, 0 writing
  int32_t capacity_ = 0;
  uint64_t fileSize_ = 0;
  uint64_t position_ = 0;  // reading position
  std::vector<uint8_t> cache_;
  uint64_t cacheAt_ = 0;
  std::vector<std::unique_ptr<RecordSet>> sets_;
  RecordSet* current_ = nullptr;
};

}  // namespace translator
