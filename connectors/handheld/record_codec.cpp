// File: connectors/handheld/record_codec.cpp
// What every database's codec shares: bounded big-endian reading and writing, dates and times, the category
// block, the field binding, the note's extra fields and the note folding.
#include "connectors/handheld/record_codec.h"

#include <algorithm>
#include <cstring>

#include "connectors/common/codes.h"
#include "cvutil/day_numbers.h"
#include "platform/base/text.h"
#include "platform/module/resources.h"

namespace handheld {

namespace {

constexpr const char* kRecordCodecSource = "record_codec.cpp";
constexpr int32_t kAcceptUnknownField = 0x1000000;

// Converts a calendar date to its cvutil day number. A date cvutil refuses (a nonzero return)
// gives 0, which every caller here treats as no date.
int32_t dayOf(int32_t month, int32_t day, int32_t year) {
  int32_t n = 0;
  return cvutil::DateToDayNumber(month, day, year, n) == 0 ? n : 0;
}

}  // namespace

// ---- Dates and times ----------------------------------------------------------------------------------------

int32_t unpackDate(uint16_t packed) {
  // Both 0xFFFF and 0 mean no date. Otherwise bits 15–9 hold the years since 1904, bits 8–5 the
  // month and bits 4–0 the day: 0xC06F is 96/3/15, that is 15 March 2000.
  if (packed == 0xFFFF || packed == 0) return 0;
  int32_t year = (packed >> 9) + 1904;
  int32_t month = (packed >> 5) & 0x0F;
  int32_t day = packed & 0x1F;
  return dayOf(month, day, year);  // a month or day that does not exist reads as no date
}

// A day number below 1 packs as 0xFFFF (no date). Other days are clamped to 1 January 1904 through
// 31 December 2031, the range the seven year bits can hold (0 to 127 years).
uint16_t packDate(int32_t dayNumber) {
  if (dayNumber < 1) return 0xFFFF;
  // These limits are computed once, on the first call, and then shared by all later calls.
  static const int32_t first = dayOf(1, 1, 1904);
  static const int32_t last = dayOf(12, 31, 2031);
  dayNumber = std::clamp(dayNumber, first, last);
  int32_t month = 0, day = 0, year = 0;
  cvutil::DayNumberToDate(dayNumber, month, day, year);
  return static_cast<uint16_t>(((year - 1904) << 9) | (month << 5) | day);
}

// The high byte is the hour and the low byte the minute. 0xFFFF, or an hour above 23 or a minute
// above 59, gives -1 (no time); 0x0E1E gives 14*3600 + 30*60 = 52200 seconds.
int32_t unpackTime(uint16_t packed) {
  if (packed == 0xFFFF) return -1;
  int32_t hour = packed >> 8, minute = packed & 0xFF;
  if (hour > 23 || minute > 59) return -1;
  return hour * 3600 + minute * 60;
}

// Zero seconds with noTime packs as 0xFFFF. Any other value is clamped to one day and keeps only
// its hour and minute, so 52245 seconds packs as 0x0E1E.
uint16_t packTime(int32_t seconds, bool noTime) {
  if (seconds == 0 && noTime) return 0xFFFF;
  seconds = std::clamp(seconds, 0, 86399);
  return static_cast<uint16_t>(((seconds / 3600) << 8) | ((seconds % 3600) / 60));
}

// ---- Reader and writer --------------------------------------------------------------------------------------

bool RecordReader::u8(uint8_t& v) {
  // Each read fails and leaves the position unchanged when fewer bytes remain than it needs.
  if (remaining() < 1) return false;
  v = data_[pos_++];
  return true;
}

bool RecordReader::u16(uint16_t& v) {
  if (remaining() < 2) return false;
  // Big-endian: the first byte is the high one.
  v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool RecordReader::u32(uint32_t& v) {
  if (remaining() < 4) return false;
  v = (uint32_t(data_[pos_]) << 24) | (uint32_t(data_[pos_ + 1]) << 16) | (uint32_t(data_[pos_ + 2]) << 8) |
      uint32_t(data_[pos_ + 3]);
  pos_ += 4;
  return true;
}

// Reads up to a NUL or to the end of the record, and consumes the NUL. The position moves past the
// whole text even when the returned string is cut to limit, so the next field is still read from
// the right place. At the end of the record it gives an empty string.
std::string RecordReader::text(size_t limit) {
  if (remaining() == 0) return "";
  const uint8_t* start = data_ + pos_;
  const void* zero = std::memchr(start, 0, remaining());
  size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - start) : remaining();
  pos_ += length + (zero ? 1 : 0);
  return std::string(reinterpret_cast<const char*>(start), std::min(length, limit));
}

// A byte past bufferSize, or a write with no buffer, is dropped and sets overflow_. Because
// recordSize then stops growing, every later byte is dropped too, and the caller checks the flag
// once at the end.
void RecordWriter::u8(uint8_t v) {
  if (info_.buffer == nullptr || info_.recordSize >= info_.bufferSize) {
    overflow_ = true;
    return;
  }
  info_.buffer[info_.recordSize++] = v;
}
void RecordWriter::u16(uint16_t v) {
  u8(static_cast<uint8_t>(v >> 8));
  u8(static_cast<uint8_t>(v));
}
void RecordWriter::u32(uint32_t v) {
  u16(static_cast<uint16_t>(v >> 16));
  u16(static_cast<uint16_t>(v));
}
void RecordWriter::text(std::string_view s) {
  for (char c : s) u8(static_cast<uint8_t>(c));
  u8(0);
}
// Overwrites a byte already written. An offset at or past recordSize is ignored.
void RecordWriter::put(size_t offset, uint8_t v) {
  if (offset < info_.recordSize) info_.buffer[offset] = v;
}

// ---- Category block -----------------------------------------------------------------------------------------

std::string CategoryBlock::name(int32_t index, const std::string& unfiled) const {
  // The block holds 16 names of 16 bytes each from byte 2, then 16 ids from byte 258. A name may
  // fill all 16 bytes with no NUL, which is why strnlen is used. An index outside 0–15, or a name
  // equal to the unfiled name, reads as no category.
  if (index < 0 || index > 15) return "";
  const char* p = reinterpret_cast<const char*>(bytes + 2 + 16 * index);
  std::string n(p, strnlen(p, 16));
  return n == unfiled ? "" : n;
}

// An existing name matches without regard to case and gives its index. A name not found takes the
// first empty slot, cut to 15 bytes so that the slot keeps its NUL.
uint16_t CategoryBlock::indexFromName(std::string_view wanted, SyncDatabase* database) {
  if (wanted.empty()) return kNoCategory;
  wanted = wanted.substr(0, 15);
  int32_t firstEmpty = -1;
  for (int32_t i = 0; i < 16; ++i) {
    const char* p = reinterpret_cast<const char*>(bytes + 2 + 16 * i);
    std::string_view n(p, strnlen(p, 16));
    if (n.empty()) {
      if (firstEmpty < 0) firstEmpty = i;
      continue;
    }
    if (platform::text::equalNoCase(n, wanted)) return static_cast<uint16_t>(i);
  }
  // No match and no empty slot (a full block): kNoCategory.
  if (firstEmpty < 0) return kNoCategory;
  // The ids of emptied indexes count too: records may still carry a category deleted on the handheld, and a
  // new category must not take its id.
  int highest = 0;
  bool used[256] = {};
  for (int32_t i = 0; i < 16; ++i) {
    highest = std::max<int>(highest, bytes[258 + i]);
    used[bytes[258 + i]] = true;
  }
  // Example: if the highest id in use is 20, the new id is 21. If every id is below 16, the new id
  // is 16.
  int id = highest < 16 ? 16 : highest + 1;
  if (id > 255) {
    // The ids ran up to 255: take the lowest free one from 16 up rather than wrap onto one in use.
    id = 16;
    while (id <= 255 && used[id]) ++id;
  }
  std::memset(bytes + 2 + 16 * firstEmpty, 0, 16);
  std::memcpy(bytes + 2 + 16 * firstEmpty, wanted.data(), wanted.size());
  bytes[258 + firstEmpty] = static_cast<uint8_t>(id);
  // Tells the database that the block changed, so that it is written back.
  if (database) database->MarkCategoriesChanged();
  return static_cast<uint16_t>(firstEmpty);
}

// A resource string that is missing or empty falls back to "Unfiled". The 16-byte buffer limits
// the name to 15 characters.
std::string UnfiledCategoryName(platform::module::Handle resources) {
  char buffer[16] = {};
  if (resources && platform::res::loadString(resources, kUnfiledNameString, buffer) > 0) return buffer;
  return "Unfiled";
}

// Keeps the unfiled name from the same module, so that name() compares against the name this
// handheld's resources give.
void CodecShared::useResources(platform::module::Handle module) {
  resources = module;
  unfiledName = UnfiledCategoryName(module);
}

// ---- Notes --------------------------------------------------------------------------------------------------

int32_t TruncateNote(std::string_view note, const std::array<const char*, 4>& labels,
                     const std::array<std::string, 4>& names, const std::function<std::string(const char*)>& engineValue,
                     const char* separator, std::string& out) {
  // out starts as the whole note, and 0 means it fits. The note is folded with each extra that has
  // both an engine value and a display name, to measure the full length.
  out.assign(note);
  if (note.empty()) return 0;
  cvutil::LabeledText folded;
  folded.SetSeparator(separator);
  std::string text(note);
  folded.SetText(text.c_str());
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string value = engineValue ? engineValue(labels[i]) : std::string();
    if (!value.empty() && !names[i].empty()) folded.SetValue(names[i].c_str(), value.c_str(), false);
  }
  size_t total = std::strlen(folded.GetText());
  if (total <= static_cast<size_t>(kNoteBudget)) return 0;
  // extra is the length the labelled values add. The note keeps the budget minus extra bytes: with
  // E bytes of extras, a note longer than the budget minus E is cut to that length, or to nothing
  // when E reaches the budget.
  size_t extra = total > note.size() ? total - note.size() : 0;
  // Note and extras always fit the budget: the note gives way first (down to nothing); extras that alone
  // exceed it are cut when they are set.
  size_t room = extra < static_cast<size_t>(kNoteBudget) ? kNoteBudget - extra : 0;
  out.assign(note.substr(0, std::min(note.size(), room)));
  return kCodeCut;
}

// ---- RecordCodec --------------------------------------------------------------------------------------------

RecordCodec::RecordCodec(CodecShared& shared, const FieldEntry* table, const char* database)
    : shared_(shared), table_(table), database_(database) {}

// A linear scan up to the entry with a null label. nullptr means this codec has no field of that
// number.
const char* RecordCodec::fieldName(int32_t number) const {
  for (const FieldEntry* e = table_; e->label; ++e)
    if (e->number == number) return e->label;
  return nullptr;
}

// The engine's display name saved by bindFields comes first, then the table label, then an empty
// string.
std::string RecordCodec::engineName(int32_t number) const {
  auto it = engineNames_.find(number);
  if (it != engineNames_.end() && !it->second.empty()) return it->second;
  const char* label = fieldName(number);
  return label ? label : "";
}

// Matches each engine field to a table entry by its label and stores the entry's number as the
// field's RefCon. The display names from any earlier binding are dropped first.
HRESULT RecordCodec::bindFields(IFieldList* fields) {
  if (fields == nullptr) return E_POINTER;
  engineNames_.clear();
  int32_t size = 0;
  if (HRESULT hr = fields->GetSize(&size); FAILED(hr)) return hr;
  for (int32_t i = 0; i < size; ++i) {
    IField* field = nullptr;
    if (HRESULT hr = fields->GetField(i, &field); FAILED(hr) || field == nullptr) return FAILED(hr) ? hr : E_POINTER;
    char* label = nullptr;
    field->GetLabel(&label);
    std::string wanted = label ? label : "";
    // The engine label "Alternate" is looked up as the table's "Alternate Work".
    if (wanted == "Alternate") wanted = "Alternate Work";
    const FieldEntry* entry = nullptr;
    // The loop does not stop at a match, so with repeated labels the last entry wins.
    for (const FieldEntry* e = table_; e->label; ++e)
      if (wanted == e->label) entry = e;
    // A label that is not in the table is skipped when the field's attributes carry
    // kAcceptUnknownField. Otherwise binding stops, and the label is reported with
    // kCodeNoSuchField; fields bound before it keep their RefCon.
    if (entry == nullptr) {
      int32_t attributes = 0;
      field->GetAttributes(&attributes);
      field->Release();
      if (attributes & kAcceptUnknownField) continue;
      if (shared_.log == nullptr) return connectors::engineFailure(kCodeNoSuchField);
      return shared_.log->LogErrorText(kRecordCodecSource, __LINE__, wanted.c_str(), kCodeNoSuchField,
                                       kCodeNoSuchField);
    }
    field->SetRefCon(entry->number);
    if (wanted == "Location") locationField_ = platform::com::ComPtr<IField>(field);
    char* name = nullptr;
    field->GetName(&name);
    engineNames_[entry->number] = name ? name : "";
    // The display names of the extra fields are what the note folding later looks up.
    for (size_t x = 0; x < extraNumbers_.size(); ++x)
      if (extraNumbers_[x] == entry->number) extraNames_[x] = name ? name : "";
    field->Release();
  }
  return S_OK;
}

// The text stays in output_ and is valid until the next get or set. An unknown number gives
// kCodeNoSuchField and an empty text.
int32_t RecordCodec::get(int32_t number, IField* field, const char** text) {
  output_.clear();
  if (text) *text = "";
  if (fieldName(number) == nullptr) return kCodeNoSuchField;
  int32_t r = getField(number, field, output_);
  if (text) *text = output_.c_str();
  return r;
}

int32_t RecordCodec::set(int32_t number, IField* field, const char* text) {
  // The text is copied first, so a caller may hand back what an earlier get gave.
  output_.assign(text ? text : "");
  if (fieldName(number) == nullptr) return kCodeNoSuchField;
  std::string copy = output_;
  return setField(number, field, copy);
}

// result is touched only when the text is cut, so a code set earlier by the caller survives.
std::string RecordCodec::cut(std::string_view text, size_t limit, int32_t& result) {
  if (text.size() <= limit) return std::string(text);
  result = kCodeCut;
  return std::string(text.substr(0, limit));
}

// Clears the state of one record before it is unpacked or filled.
void RecordCodec::resetCommon() {
  note_.clear();
  isPrivate_ = false;
  categoryByte_ = 0;
  categoryName_.clear();
  categoryCleared_ = false;
  for (auto& e : extras_) e.clear();
}

int32_t RecordCodec::setFoldedNote(const std::string& value) {
  std::string folded;
  int32_t r = TruncateNote(value, {"Contact Name", "Contact Company", "Free Field 1", "Free Field 2"}, extraNames_,
                           shared_.engineValue, "\n", folded);
  note_ = folded;
  return r;
}

// Returns false for a deleted or archived record. The category is kept both as a name (empty for
// unfiled) and as its raw index.
bool RecordCodec::unpackCommon(const SyncRecordInfo& info, bool withCategory, bool withPrivate) {
  resetCommon();
  if (withCategory) {
    categoryName_ = shared_.categories.name(info.category, shared_.unfiledName);
    categoryByte_ = static_cast<uint8_t>(info.category);
  }
  if (withPrivate) isPrivate_ = (info.attributes & kSyncAttrPrivate) != 0;
  return (info.attributes & (kSyncAttrDeleted | kSyncAttrArchived)) == 0;
}

// The category comes from the record's name, then from the default category (first 15 bytes), then
// from the raw index read earlier, unless the field was cleared, which gives 0.
void RecordCodec::packCommon(SyncRecordInfo& info, bool withPrivate) {
  std::string name = categoryName_;
  if (name.empty() && !shared_.defaultCategory.empty()) name = shared_.defaultCategory.substr(0, 15);
  uint16_t category = 0;
  if (name.empty()) {
    category = categoryCleared_ ? 0 : categoryByte_;
  } else {
    category = shared_.categories.indexFromName(name, shared_.database);
  }
  if (category > 15) category = 0;  // no valid index (a full block, or a number out of range)
  info.category = static_cast<int16_t>(category);
  // Only the private bit can be set here; any other attribute is cleared.
  info.attributes = withPrivate && isPrivate_ ? kSyncAttrPrivate : 0;
}

// An empty text marks the category as cleared, so that packCommon writes 0 rather than the index
// read. Any other name is cut to 15 bytes and added to the block at once. A full block gives
// kCodeCategoriesFull and leaves the name as it was.
int32_t RecordCodec::setCategory(std::string_view text) {
  if (text.empty()) {
    categoryName_.clear();
    categoryCleared_ = true;
    return 0;
  }
  int32_t result = 0;
  std::string name = cut(text, 15, result);
  if (shared_.categories.indexFromName(name, shared_.database) == kNoCategory) return kCodeCategoriesFull;
  categoryName_ = name;
  return result;
}

// Logs the database name, record id and size when a log exists, and returns kCodeRecordDamaged
// either way.
int32_t RecordCodec::damaged(const SyncRecordInfo& info, const char* what) {
  std::string text = std::string(database_) + " record " + std::to_string(info.recordId) + " is cut short: " + what +
                     " does not fit its " + std::to_string(info.recordSize) + " bytes";
  if (shared_.log)
    shared_.log->LogErrorText(kRecordCodecSource, __LINE__, text.c_str(), kCodeRecordDamaged, kCodeRecordDamaged);
  return kCodeRecordDamaged;
}

// Fills extras_ from the values labelled with each display name in the note. An extra without a
// display name stays empty.
std::string RecordCodec::takeExtras(const std::string& note) {
  cvutil::LabeledText folded;
  folded.SetSeparator("\n");
  folded.SetText(note.c_str());
  for (size_t i = 0; i < extras_.size(); ++i)
    extras_[i] = extraNames_[i].empty() ? "" : folded.GetValue(extraNames_[i].c_str());
  return folded.GetText();
}

// The value is cut to 255 bytes. An empty value, or an extra with no display name, leaves the note
// as it is.
int32_t RecordCodec::putExtra(int index, std::string_view value) {
  int32_t result = 0;
  std::string v = cut(value, 255, result);
  const std::string& name = extraNames_[static_cast<size_t>(index)];
  if (v.empty() || name.empty()) return result;
  cvutil::LabeledText folded;
  folded.SetSeparator("\n");
  folded.SetText(note_.c_str());
  folded.SetValue(name.c_str(), v.c_str(), false);
  size_t total = std::strlen(folded.GetText());
  if (total > static_cast<size_t>(kNoteBudget)) {
    // The note and its extras never exceed the budget: this value gives way.
    size_t excess = total - kNoteBudget;
    v.resize(v.size() > excess ? v.size() - excess : 0);
    result = kCodeCut;
    folded.SetText(note_.c_str());
    if (!v.empty()) folded.SetValue(name.c_str(), v.c_str(), false);
    // If the fold is still over the budget even so, the note is left unchanged and the cut code is
    // returned.
    if (std::strlen(folded.GetText()) > static_cast<size_t>(kNoteBudget)) return result;
  }
  note_ = folded.GetText();
  return result;
}

// Uses the clock from the shared state when one is set, otherwise the system's current day.
int32_t RecordCodec::today() const { return shared_.today ? shared_.today() : cvutil::TodayDayNumber(); }

// True only for a non-null field whose GetMapped succeeds and reports nonzero.
bool RecordCodec::mapped(IField* field) {
  uint8_t m = 0;
  return field != nullptr && SUCCEEDED(field->GetMapped(&m)) && m != 0;
}

}  // namespace handheld
