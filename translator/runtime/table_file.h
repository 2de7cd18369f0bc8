// File: translator/runtime/table_file.h
// The translation-table file "tables.itb": a block file (variable-length blocks addressed by offset, with an
// index of numbered slots) and, on top of it, the table file: a 128-byte table header in the block of slot 0
// and four arrays (systems, field lists, maps, character maps), plus the stored user filters. Maps are the
// only objects that own index slots: map n lives in slot n.
//
// Block file header (28 bytes at offset 0, little-endian): u16 magic 0x0F0F (4-byte index entries) or 0x0B0F
// (8-byte entries: every slot's offset, then a second array of the same length, carried along), u16 version 3
// or 4, s32 slots, u32 largest block, s32 blocks, s32 slot references, u32 index offset, s32 bytes lost.
// Block: u32 data length, u32 reference count, data.
//
// Crash safety: nothing that the file's header reaches is overwritten before close. Blocks are appended after
// the old index (the end of the file); close appends the arrays and a new table header, writes the new index
// after them, flushes, and only then writes the 28-byte header that points at the new index. A process that
// dies before that last write leaves the old file whole.
//
// Every read is bounded by the file: counts, offsets and lengths are checked against its size before any
// allocation, so a damaged file is refused with 4, 6 or 50, never read past.
//
// Results are the small codes below, kept as the table's last error; lastErrorText() names the file, the step
// and the reason.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/fs.h"
#include "translator/runtime/field_list.h"

namespace translator {

enum TableCode : int32_t {
  kTableOk = 0,
  kTableIndexFull = 1,      // the index would pass 32,767 slots, or closing the file failed
  kTableNoOffset = 2,       // offset 0 where a block is needed
  kTableSlotTaken = 3,      // the slot already holds a block
  kTableNotTableFile = 4,   // bad magic or version, slot 0 not 128 bytes, a block header unreadable
  kTableIoError = 6,        // read, write or seek failure
  kTableCannotOpen = 9,     // the file cannot be opened (or its attributes read)
  kTableNoMemory = 12,      // out of memory
  kTableNoEntry = 13,       // no such entry, or the slot or entry is already taken
  kTableNotOpen = 16,       // the block file is not open
  kTableReadOnly = 17,      // the table is not open for writing
  kTableBadLength = 50,     // a block is shorter or longer than its table entry says
  kTableBadArgument = 51,   // no descriptor and no block; source field list missing
  kTableNoMap = 52,         // no map between the two sections, or none could be built
  kTableNoCharMaps = 53,    // the table has no character maps
};

inline constexpr uint16_t kBlockMagic4 = 0x0F0F;
inline constexpr uint16_t kBlockMagic8 = 0x0B0F;
inline constexpr int32_t kMaxSlots = 32767;
inline constexpr uint16_t kTableMagic = 0xB0BD;
inline constexpr size_t kTableHeaderSize = 128;

struct BlockFileHeader {
  uint16_t magic = kBlockMagic4;
  uint16_t version = 4;
  int32_t slots = 0;
  uint32_t largestBlock = 0;
  int32_t blocks = 0;
  int32_t slotReferences = 0;
  uint32_t indexOffset = 0;
  int32_t bytesLost = 0;
};

class BlockFile {
 public:
  // mode 0 read-only, 1 read-write. 0, 9 (cannot open), 6 (short header or index), 4 (bad magic, version or
  // index bounds), 12.
  int32_t OpenBlockFile(const std::string& path, int32_t mode);
  // Writes the index and the header when dirty and read-write (6 on failure), then closes (1 when that fails).
  int32_t CloseBlockFile();
  // Closes without writing anything back (what a crash leaves).
  void Abandon();
  uint32_t AppendBlock(std::span<const uint8_t> data);  // the block's offset, 0 on failure
  uint32_t RewriteBlock(uint32_t offset, std::span<const uint8_t> data);  // new offset, 0 on failure
  // Bytes read into buffer: min(buffer size, block length); 0 on failure or a short read.
  uint32_t ReadBlock(uint32_t offset, std::span<uint8_t> buffer);
  uint32_t BlockLength(uint32_t offset);  // 0 on failure
  int32_t LinkBlock(int32_t slot, uint32_t offset);
  int32_t SetSlot(int32_t slot, uint32_t offset);
  uint32_t SlotOffset(int32_t slot) const;  // 0 for an empty or unknown slot
  int32_t FirstFreeSlot() const;
  int32_t GrowIndex(int32_t slots);

  bool isOpen() const { return file_.isOpen(); }
  bool writable() const { return mode_ == 1; }
  const BlockFileHeader& header() const { return header_; }
  // The flat index: slots offsets, then (8-byte form) the second array.
  const std::vector<uint32_t>& index() const { return index_; }
  const std::string& path() const { return path_; }
  const std::string& lastErrorText() const { return errorText_; }

 private:
  int32_t fail(int32_t code, const std::string& step, const std::string& reason);
  bool writeAt(uint64_t at, std::span<const uint8_t> data);
  bool readAt(uint64_t at, std::span<uint8_t> data);
  int entryWords() const { return header_.magic == kBlockMagic8 ? 2 : 1; }

  platform::fs::File file_;
  std::string path_;
  int32_t mode_ = 0;
  bool dirty_ = false;
  uint64_t appendAt_ = 0;
  uint64_t fileSize_ = 0;
  uint64_t oldIndexBytes_ = 0;
  BlockFileHeader header_;
  std::vector<uint32_t> index_;
  std::string errorText_;
};

// One section of a system record (276 bytes each, from byte 1260 of the record).
struct SystemSection {
  int16_t id = 0;
  int16_t type = 0;     // record kind 0..9
  int16_t subType = 0;  // 0 = the generic section of that type
  bool active = false;  // flag byte +236, bit 0x02
};

struct SystemRecord {
  std::string name;  // bytes 0..63 (our own choice; not read by the runtime)
  std::vector<SystemSection> sections;
};

inline constexpr size_t kSystemSectionsAt = 1260;
inline constexpr size_t kSystemSectionSize = 276;
inline constexpr size_t kSystemCountAt = 428;

// The codec of a system record: head of 1260 bytes (name at 0, section count at 428), then the sections.
std::vector<uint8_t> EncodeSystemRecord(const SystemRecord& record);
std::optional<SystemRecord> DecodeSystemRecord(std::span<const uint8_t> block);

// A map entry of array C (16 bytes).
struct MapDescriptor {
  int16_t number = 0;      // the map itself (not stored)
  int16_t dataMap = 0;     // the map whose block holds the data
  int16_t parent = -1;
  int16_t sourceSystem = 0;
  int16_t targetSystem = 0;
  int16_t sourceSection = 0;
  int16_t targetSection = 0;
  uint16_t flags = 0;      // 0x80 template; 0x110 built from a template; 0x82 built from the dictionary
  uint8_t kept = 0;
};

inline constexpr uint16_t kMapTemplate = 0x80;
inline constexpr uint16_t kMapFromTemplate = 0x110;
inline constexpr uint16_t kMapFromDictionary = 0x82;
inline constexpr uint32_t kBlockTemplate = 0x10;
inline constexpr uint32_t kBlockFromTemplate = 0x20;

// A map block (72 + 2 x n bytes): the source and target field-list indexes, a name, flags and, for each
// source field, the index of the target field it maps to (-1 none).
struct MapBlock {
  int16_t sourceList = 0;
  int16_t targetList = 0;
  std::array<char, 64> name{};
  uint32_t flags = 0;
  std::vector<int16_t> targets;

  std::string nameText() const;
  void setName(std::string_view text);
  std::vector<uint8_t> encode() const;
  static std::optional<MapBlock> decode(std::span<const uint8_t> block);
};

// A field-list entry of array B (16 bytes).
struct FieldListEntry {
  int16_t systemId = 0;
  int16_t sectionType = 0;
  int16_t fieldCount = 0;
  int16_t checksum = 0;
  uint32_t offset = 0;  // 0 = free entry
  uint8_t mark = 0;     // '1' on a list the runtime created as a copy
};

class TableFile {
 public:
  TableFile() = default;
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;
  ~TableFile();

  // mode 0 read-only, 1 read-write, 2 read-write unless the file is read-only.
  int32_t OpenTableFile(const std::string& path, int32_t mode);
  int32_t CloseTableFile();
  // Closes without writing anything back.
  void Abandon();
  int32_t TableError() const { return error_; }
  int32_t SetTableError(int32_t code) { return error_ = code; }
  const std::string& lastErrorText() const { return errorText_; }
  bool writable() const { return mode_ == 1; }
  // Failures of opening, closing and reading go to the session log unless turned off (a tool that prints
  // lastErrorText() itself turns it off).
  void setReportToSessionLog(bool on) { report_ = on; }

  // Systems (ids 1..count).
  int32_t SystemCount() const { return static_cast<int32_t>(systems_.size()); }
  bool HasSystem(int32_t id) const;
  uint32_t SystemRecordLength(int32_t id);
  std::optional<SystemRecord> ReadSystemRecord(int32_t id);

  // Field lists (indexes 0..count-1).
  int32_t FieldListTableSize() const { return static_cast<int32_t>(lists_.size()); }
  bool HasFieldList(int32_t index) const;
  uint32_t FieldListSize(int32_t index) const;
  std::optional<FieldList> ReadFieldList(int32_t index);
  const FieldListEntry* FieldListEntryAt(int32_t index) const;
  int32_t FieldListSystem(int32_t index) const;
  int32_t FieldListSectionType(int32_t index) const;
  int32_t FieldListFieldCount(int32_t index) const;
  int32_t NewFieldListSlot();
  int32_t WriteFieldList(int32_t index, const FieldList& list);
  int32_t MarkFieldList(int32_t index);
  int32_t FieldListCount() const { return header_.listsInUse; }

  // Maps (numbers 1..count).
  int32_t MapTableSize() const { return static_cast<int32_t>(maps_.size()); }
  bool HasMap(int32_t number) const;
  uint32_t MapLength(int32_t number);
  int32_t ReadMap(int32_t number, MapDescriptor* descriptor, MapBlock* block);
  int32_t NewMapSlot();
  int32_t WriteMap(int32_t number, const MapDescriptor* descriptor, const MapBlock* block);
  // The working map between the two sections: its number (direction 0 as asked, 1 swapped), or 0 with the
  // error 52. Builds the maps of the two systems first when none exist and the table is writable.
  int32_t FindMap(int32_t sourceSystem, int32_t sourceSection, int32_t targetSystem, int32_t targetSection,
                  int32_t& direction);
  int32_t BuildMaps(int32_t systemX, int32_t systemY);
  int32_t HighestTemplateMap() const { return header_.highestTemplate; }

  // Character maps (ids 1..count).
  int32_t CharacterMapCount() const { return static_cast<int32_t>(charMaps_.size()); }
  bool HasCharacterMap(int32_t id) const;
  uint32_t CharacterMapLength(int32_t id);
  // The 256-byte table at byte 68 of the map's block. 0; 13 no such map; 50 a block under 324 bytes.
  int32_t ReadCharacterMap(int32_t id, std::array<uint8_t, 256>& table);

  // Stored user filters (ids 1..count), kept in a table whose offset and size live in the table header's
  // bytes 40..45. ReadFilterRecord: the record's bytes, or nullopt (13). WriteFilterRecord appends the new
  // record and points the filter's entry at it (the table grows as needed).
  int32_t FilterCount() const { return static_cast<int32_t>(filters_.size()); }
  std::optional<std::vector<uint8_t>> ReadFilterRecord(int32_t id);
  int32_t WriteFilterRecord(int32_t id, std::span<const uint8_t> record);

  BlockFile& blocks() { return blocks_; }
  const MapDescriptor* MapEntry(int32_t number) const;

 private:
  struct Header {
    int16_t highestTemplate = 0;
    int16_t listsInUse = 0;
    int16_t mapsInUse = 0;
    uint32_t offsetA = 0, offsetB = 0, offsetC = 0, offsetD = 0, offsetE = 0;
    std::array<uint8_t, kTableHeaderSize> raw{};
  };
  int32_t fail(int32_t code, const std::string& step, const std::string& reason);
  int32_t report(const char* source, int32_t line, const char* text, int32_t code) const;
  int32_t readArray(uint32_t offset, size_t entries, size_t entrySize, const char* what, std::vector<uint8_t>& out);
  std::vector<uint8_t> encodeHeader() const;
  void clear();
  int32_t growMaps(int32_t entries);
  int32_t buildFromTemplates(int32_t x, int32_t y, bool& made);
  int32_t buildFromDictionary(int32_t x, int32_t y, bool& made);
  int32_t findOrCopyList(int32_t system, int32_t type, int32_t sectionId);
  int32_t storeWorkingCopy(int32_t templateNumber, const MapDescriptor& entry, MapBlock block);
  int32_t collectWorking(int32_t x, int32_t y, std::vector<int32_t>& out) const;

  BlockFile blocks_;
  int32_t error_ = 0;
  int32_t mode_ = 0;
  bool open_ = false;
  bool dirty_ = false;
  bool noHub_ = false;
  bool report_ = true;
  Header header_;
  std::vector<uint32_t> systems_;
  std::vector<FieldListEntry> lists_;
  std::vector<MapDescriptor> maps_;
  std::vector<uint32_t> charMaps_;
  std::vector<uint32_t> filters_;
  std::string errorText_;
};

// A new table file, for the engine: systems (ids 1..n), field lists, character maps (256-byte tables) and
// template maps, written in one go through a temporary file and rename. Maps are numbered from 1 in order.
struct NewTableContents {
  uint16_t blockMagic = kBlockMagic4;
  std::vector<SystemRecord> systems;  // system i+1; an empty name and no sections leaves the id absent
  std::vector<FieldList> lists;
  struct Map {
    MapDescriptor descriptor;  // number and dataMap are assigned
    MapBlock block;
  };
  std::vector<Map> maps;
  std::vector<std::array<uint8_t, 256>> charMaps;
  int32_t extraSlots = 0;  // free index slots beyond the maps
};
// The bytes of such a file, as WriteNewTableFile writes them.
std::vector<uint8_t> EncodeNewTableFile(const NewTableContents& contents);
// 0, or 6 with the reason in errorText when the file cannot be written.
int32_t WriteNewTableFile(const std::string& path, const NewTableContents& contents, std::string* errorText = nullptr);

// The session's two 256-byte character maps: identity, or both the table of map id. 0; 4026 when the map is
// missing, empty or shorter than 324 bytes.
int32_t LoadCharacterMaps(TableFile& table, int32_t id, std::array<uint8_t, 256>& forward,
                          std::array<uint8_t, 256>& reverse);

}  // namespace translator
