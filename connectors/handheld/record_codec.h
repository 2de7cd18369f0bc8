// File: connectors/handheld/record_codec.h
// The handheld record codec: packed big-endian records of the handheld's databases <-> the field texts the
// engine exchanges. One codec object per database and translator; everything it keeps (work record, note,
// extra fields, output text) is its own, and what a translator's codecs share (the category block, the
// unfiled and default category names, the error log, the engine's current record) is one CodecShared.
//
// Per record: unpack (the record just read) -> field gets; or reset -> field sets -> pack (into the record
// buffer, ready to be written). Every read of a record is bounded by its size: a fixed part or a block that
// does not fit ends the unpack with 4018, reported once; a text without its zero byte ends at the record's end.
//
// Results: 0; 4003 (the record does not fit the buffer on pack); 4010 (a set text was cut to its limit, or a
// text gave way on pack; the cut text is kept); 4018 (a record cut short, on unpack); 4049 (no free category
// for a new name); 4084 (a field number the database does not have).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/common/interfaces.h"
#include "connectors/handheld/handheld_database.h"
#include "cvutil/counted_string.h"
#include "platform/com/com.h"

namespace handheld {

inline constexpr int32_t kCodeCut = 4010;
inline constexpr int32_t kCodeRecordDamaged = 4018;
inline constexpr int32_t kCodeCategoriesFull = 4049;
inline constexpr int32_t kCodeNoSuchField = 4084;
inline constexpr uint16_t kNoCategory = 0xFFFF;
inline constexpr int32_t kNoteLimit = 4095;      // characters a note keeps when read or set
inline constexpr int32_t kNoteBudget = 4096;     // a note with its folded extra fields

// Packed dates and times.
// The day number of a packed date; 0 for 0xFFFF, 0x0000 or a month or day that does not exist.
int32_t unpackDate(uint16_t packed);
// A day number packed: below 1 gives 0xFFFF; after 2031-12-31 gives 2031-12-31; before 1904-01-01 (which
// has no packed form) gives 1904-01-01.
uint16_t packDate(int32_t dayNumber);
// Seconds of the day, or -1 for 0xFFFF or an hour or minute out of range.
int32_t unpackTime(uint16_t packed);
// Seconds of the day as hour and minute; 0 is written as 0xFFFF when noTime (a record without times).
uint16_t packTime(int32_t seconds, bool noTime);

// The 274-byte category block: a leading word, 16 names of 16 bytes, 16 unique ids.
class CategoryBlock {
 public:
  uint8_t bytes[kCategoryBlockSize] = {};

  // The name of index (empty outside 0..15, and for a name equal to unfiled).
  std::string name(int32_t index, const std::string& unfiled) const;
  // The index of name (case ignored); a new name goes into the first empty index with a new unique id (16
  // while all ids are below 16, else highest + 1, else the lowest free id from 16 up; the ids left in empty
  // indexes count as taken) and database (if any) is told. kNoCategory for an empty name or when all 16 names
  // are in use.
  uint16_t indexFromName(std::string_view name, SyncDatabase* database);
  uint8_t uniqueId(int32_t index) const { return bytes[258 + index]; }
};

// The HandLinkres string naming the unfiled category, and that name ("Unfiled" when the string is missing).
inline constexpr uint32_t kUnfiledNameString = 545;
std::string UnfiledCategoryName(platform::module::Handle resources);

// What the codecs of one translator share.
struct CodecShared {
  // Takes the texts from HandLinkres: sets resources and the unfiled category's name.
  void useResources(platform::module::Handle module);

  CategoryBlock categories;
  std::string unfiledName = "Unfiled";
  std::string defaultCategory;      // used at pack for a record without a category name; "" = none
  SyncDatabase* database = nullptr;  // told when a new category is stored
  ILegacyErrorLog* log = nullptr;    // where damaged records and missing buffers are reported
  platform::module::Handle resources = nullptr;  // HandLinkres: repeat names, expense names
  // The engine's current record: a field's text by label (for folding notes); may be empty.
  std::function<std::string(const char* label)> engineValue;
  std::function<int32_t()> today;    // today's day number (cvutil::TodayDayNumber when empty)
};

// One row of a database's field table.
struct FieldEntry {
  const char* label;
  int32_t number;
};

// Folds a note: the note with the extra fields (labels[i] -> the engine's value of labels[i], written under
// names[i]) must fit kNoteBudget characters. The note is cut so that it does, and the result is 4010 when it
// was cut, else 0. out receives the (possibly cut) note.
int32_t TruncateNote(std::string_view note, const std::array<const char*, 4>& labels,
                     const std::array<std::string, 4>& names, const std::function<std::string(const char*)>& engineValue,
                     const char* separator, std::string& out);

class RecordCodec {
 public:
  RecordCodec(CodecShared& shared, const FieldEntry* table, const char* database);
  virtual ~RecordCodec() = default;
  RecordCodec(const RecordCodec&) = delete;
  RecordCodec& operator=(const RecordCodec&) = delete;

  // Binds the engine's fields to the table: "Alternate" binds "Alternate Work"; each bound field gets its
  // number as reference value; an unknown label is accepted with attribute 0x1000000, else reported with
  // 4084 and the binding stops with the log's result.
  HRESULT bindFields(IFieldList* fields);
  // The label of field number; nullptr when the table has none.
  const char* fieldName(int32_t number) const;
  // The engine's name of field number as last bound; its label when the field is not bound or has no name.
  std::string engineName(int32_t number) const;
  // The field table, ended by an entry without a label.
  const FieldEntry* table() const { return table_; }

  // Unpacks info's record into the work record (zeroed first).
  virtual int32_t unpack(const SyncRecordInfo& info) = 0;
  // The text of field number, valid until the next get or set.
  int32_t get(int32_t number, IField* field, const char** text);
  int32_t set(int32_t number, IField* field, const char* text);
  // Packs the work record from the start of info's buffer (recordSize counts the bytes), with category and
  // attributes.
  virtual int32_t pack(SyncRecordInfo& info) = 0;
  // Clears the work record before the sets of a record.
  virtual void reset() = 0;

 protected:
  virtual int32_t getField(int32_t number, IField* field, std::string& out) = 0;
  virtual int32_t setField(int32_t number, IField* field, std::string_view text) = 0;

  // text cut to limit characters; result becomes 4010 when cut.
  static std::string cut(std::string_view text, size_t limit, int32_t& result);
  // The common first steps of unpack: category (when withCategory) and private flag (when withPrivate).
  // Returns false for a deleted or archived record (not decoded).
  bool unpackCommon(const SyncRecordInfo& info, bool withCategory, bool withPrivate);
  // The category number of a packed record (the category rule) into info, and the attributes.
  void packCommon(SyncRecordInfo& info, bool withPrivate);
  // Category set: an empty name marks the record as having none; else the index of the name or 4049.
  int32_t setCategory(std::string_view text);
  // Reports a damaged record once and returns 4018.
  int32_t damaged(const SyncRecordInfo& info, const char* what);
  // Clears what every codec keeps: the note, the private flag, the category and the extra fields.
  void resetCommon();
  // Sets the note from the engine's value, the extra fields folded into it (TruncateNote); returns its result.
  int32_t setFoldedNote(const std::string& value);
  // Extra fields kept in the note: take them out of note (into extras_) and return what is left; put one in.
  std::string takeExtras(const std::string& note);
  int32_t putExtra(int index, std::string_view value);
  int32_t today() const;
  static bool mapped(IField* field);

  CodecShared& shared_;
  const FieldEntry* table_;
  const char* database_;
  std::string output_;         // the one output buffer of gets
  std::string note_;           // the note buffer
  bool isPrivate_ = false;
  uint8_t categoryByte_ = 0;
  std::string categoryName_;
  bool categoryCleared_ = false;  // the engine gave an empty category
  // Extra fields folded into the note: field numbers, their labels and the engine names they are written as.
  std::array<int32_t, 4> extraNumbers_{};
  std::array<std::string, 4> extraNames_;
  std::array<std::string, 4> extras_;
  std::map<int32_t, std::string> engineNames_;   // field number -> the engine's name, from the binding
  platform::com::ComPtr<IField> locationField_;  // the engine's "Location" field (date book)
};

// Big-endian writer into a record buffer from its start (a record-info reused from a read still holds that
// record's size); counts the bytes into recordSize and never writes past bufferSize.
class RecordWriter {
 public:
  explicit RecordWriter(SyncRecordInfo& info) : info_(info) { info_.recordSize = 0; }
  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void text(std::string_view s);  // the characters and a zero byte
  void put(size_t offset, uint8_t v);  // overwrites a byte already written
  bool overflowed() const { return overflow_; }
  size_t size() const { return info_.recordSize; }

 private:
  SyncRecordInfo& info_;
  bool overflow_ = false;
};

// Big-endian reader over one record, bounded by its size.
class RecordReader {
 public:
  RecordReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  // A text up to its zero byte or the record's end, keeping at most limit characters; the position moves past
  // the whole text and its zero byte.
  std::string text(size_t limit);
  size_t remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// ---- The databases ------------------------------------------------------------------------------------------

struct RepeatFields {
  uint8_t type = 0;          // 0 none, 1 daily, 2 weekly, 3 monthly by day, 4 monthly by date, 5 yearly
  int32_t endDate = 0;       // day number, 0 = none
  uint8_t frequency = 0;
  uint8_t on = 0;            // week-day bits or the week of the month
  uint8_t startOfWeek = 0;
  std::vector<int32_t> exceptions;  // day numbers
};

class DateBookCodec final : public RecordCodec {
 public:
  explicit DateBookCodec(CodecShared& shared);
  int32_t unpack(const SyncRecordInfo& info) override;
  int32_t pack(SyncRecordInfo& info) override;
  void reset() override;
  // The repetition, which the repeat rules exchange with the engine.
  RepeatFields& repeat() { return repeat_; }

 protected:
  int32_t getField(int32_t number, IField* field, std::string& out) override;
  int32_t setField(int32_t number, IField* field, std::string_view text) override;

 private:
  void split();
  int32_t date_ = 0;
  int32_t endDate_ = 0;
  int32_t duration_ = 0;
  int32_t start_ = -1;
  int32_t end_ = -1;
  bool alarm_ = false;
  uint8_t advance_ = 0;
  uint8_t unit_ = 0;
  RepeatFields repeat_;
  std::string description_;
  std::string location_;
  int32_t alarmDate_ = 0;
  int32_t alarmTime_ = 0;
  std::string alarmDateText_;
  std::string alarmTimeText_;
};

class AddressCodec final : public RecordCodec {
 public:
  explicit AddressCodec(CodecShared& shared);
  int32_t unpack(const SyncRecordInfo& info) override;
  int32_t pack(SyncRecordInfo& info) override;
  void reset() override;
  // The 0x01 <-> ":" rule of names for a Japanese default language.
  void setJapanese(bool on) { japanese_ = on; }

 protected:
  int32_t getField(int32_t number, IField* field, std::string& out) override;
  int32_t setField(int32_t number, IField* field, std::string_view text) override;

 private:
  std::array<std::string, 3> names_;   // last name, first name, company
  std::array<std::string, 8> slots_;   // phone slots by label 0..7
  std::array<std::string, 10> texts_;  // address, city, state, zip code, country, title, custom 1..4
  std::array<int8_t, 5> assigned_{};   // the label each position got at pack (-1 free)
  std::array<uint8_t, 5> stored_{};    // the label each position had
  std::array<cvutil::LabeledText, 5> folded_;  // Work, Home, Fax, E-mail, Mobile slots with their extras
  std::array<std::array<std::string, 2>, 5> kept_;  // the extras taken out by the last get of each slot
  std::array<bool, 5> foldedSet_{};    // a set gave the slot (or its extras) since the reset
  bool japanese_ = false;
};

class TodoCodec final : public RecordCodec {
 public:
  // The to-do list's value the translator hands the engine at Initialize, six times over the connector
  // context (IConnectorContext::SetShortValues); what it means lies with the engine.
  static constexpr uint16_t kListValue = 3;

  explicit TodoCodec(CodecShared& shared);
  int32_t unpack(const SyncRecordInfo& info) override;
  int32_t pack(SyncRecordInfo& info) override;
  void reset() override;

 protected:
  int32_t getField(int32_t number, IField* field, std::string& out) override;
  int32_t setField(int32_t number, IField* field, std::string_view text) override;

 private:
  std::string description_;
  bool completed_ = false;
  uint8_t priority_ = 0;
  int32_t due_ = 0;
};

class MemoCodec final : public RecordCodec {
 public:
  explicit MemoCodec(CodecShared& shared);
  int32_t unpack(const SyncRecordInfo& info) override;
  int32_t pack(SyncRecordInfo& info) override;
  void reset() override;

 protected:
  int32_t getField(int32_t number, IField* field, std::string& out) override;
  int32_t setField(int32_t number, IField* field, std::string_view text) override;

 private:
  std::string title_;
};

class ExpenseCodec final : public RecordCodec {
 public:
  // Loads the 28 type and 8 payment names (at most 31 characters each) from shared.resources.
  explicit ExpenseCodec(CodecShared& shared);
  int32_t unpack(const SyncRecordInfo& info) override;
  int32_t pack(SyncRecordInfo& info) override;
  void reset() override;
  const std::string& typeName(int i) const { return types_[static_cast<size_t>(i)]; }

 protected:
  int32_t getField(int32_t number, IField* field, std::string& out) override;
  int32_t setField(int32_t number, IField* field, std::string_view text) override;

 private:
  std::array<std::string, 28> types_;
  std::array<std::string, 8> payments_;
  int32_t date_ = 0;
  std::string type_, payment_, currency_, amount_, mileage_, vendor_, city_, attendees_;
};

}  // namespace handheld
