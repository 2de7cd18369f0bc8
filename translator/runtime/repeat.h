// File: translator/runtime/repeat.h
// Repeating items: the 144-byte repeat record of the field "_repBasic" and its exclusion dates in
// "_repExcl", the checks and trimming before it is written, reading it back, the next occurrence after a
// day for each of the 16 repeat types, and whether an item has an occurrence inside a date range.
//
// Days are day numbers (cvutil: 0 = Monday 1 January 1900, up to 31 December 2499); weekdays 1 (Sunday) to 7
// (Saturday); week n of a month holds its days 7(n-1)+1 .. 7n, and week 5 (or 14 for type 14) means "the
// last".
//
// Record image (little-endian): +0 s16 type, +2 s32 start day, +6 s32 end day (-1 none), +10 s16 frequency,
// +12 s16 days per occurrence, +14 char[31] start-date field name, +45 char[31] end-date field name, +76 s16
// day of month (ordinal 1..5 for types 10 and 11, day of quarter for 13), +78 s16 month, +80 s16 weekday (day
// kind 8 any, 9 weekday, 10 weekend day for types 10 and 11), +82 s16 week, +84 7 x s16 weekday flags (Sunday
// first), +98 12 x s16 month flags, +122 5 x s16 week flags, +132 s16 exclusion count, +134 10 bytes that held
// an in-memory handle and address (written as zeros, never read). The exclusion list lives beside the image.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "translator/runtime/context.h"

namespace translator {

inline constexpr size_t kRepeatImageSize = 144;
inline constexpr int32_t kBadRepeat = 4008;
inline constexpr int32_t kRepeatFieldFailed = 4007;
inline constexpr int32_t kRepeatInconsistent = 4094;
inline constexpr int32_t kBadCountLimit = 4129;

struct RepeatRecord {
  int16_t type = 0;
  int32_t start = 0;
  int32_t end = -1;
  int16_t frequency = 1;
  int16_t days = 1;
  std::array<char, 31> startField{};
  std::array<char, 31> endField{};
  int16_t dayOfMonth = 0;
  int16_t month = 0;
  int16_t weekday = 0;
  int16_t week = 0;
  std::array<int16_t, 7> weekdays{};
  std::array<int16_t, 12> months{};
  std::array<int16_t, 5> weeks{};
  std::vector<int32_t> exclusions;  // "_repExcl"; the image's count is exclusions.size()

  // The frequency and days used by the rules: 1 when not positive.
  int16_t freq() const { return frequency > 0 ? frequency : 1; }
  int16_t numDays() const { return days > 0 ? days : 1; }
};

// The image of a record (exclusion count from exclusions.size(), cut to 16 bits).
std::array<uint8_t, kRepeatImageSize> EncodeRepeatImage(const RepeatRecord& record);
// A record from an image of up to 144 bytes (missing bytes read as zero); exclusionCount receives the count
// stored at +132 (the list itself is read separately).
RepeatRecord DecodeRepeatImage(std::span<const uint8_t> image, int32_t* exclusionCount = nullptr);

// Whether an item repeats: its type is not 0, or it lasts more than one day (days <= 0 count as 1).
bool IsRepeating(const RepeatRecord& record);

// 0, or 4008 with the reason in detail (the texts the session log gets): a negative start, an end below -1,
// type 9 or above 15, or a field the type needs left 0.
int32_t ValidateRepeat(const RepeatRecord& record, std::string* detail = nullptr);
// The longest occurrence a type allows, in days (0 for type 9 and unknown types).
int32_t LongestOccurrence(int32_t type);

// The field reads and writes of the current record that repeat records go through (the session's field put
// and field get plug in here).
class RepeatFieldIo {
 public:
  virtual ~RepeatFieldIo() = default;
  // 0, or an error code.
  virtual int32_t PutField(const char* name, std::span<const uint8_t> value) = 0;
  // 0 with the value (empty when the field is empty), 4001 when the record lacks the field, or an error.
  virtual int32_t GetField(const char* name, std::vector<uint8_t>& value) = 0;
};

// Trims, checks and writes "_repBasic" (and "_repExcl" when exclusions remain). Type 0 of one day writes
// nothing. 0; 4008 (logged with the reason) for an invalid record; 4007 when a field write fails.
int32_t PutRepeat(TranslatorEnv& env, const RepeatRecord& record, const char* startField, const char* endField,
                  RepeatFieldIo& io);
// Reads the record back. driverForm: an absent or empty field gives type 0, one day, frequency 1 and the
// result 0; a failing read 4007. Otherwise (the date test): repeating tells whether the field is present and
// not empty. The exclusion list takes what "_repExcl" holds, at most the stored count.
int32_t ReadRepeat(RepeatFieldIo& io, RepeatRecord& out, bool driverForm, bool* repeating = nullptr);

// The next occurrence: current -1 asks for the first occurrence on or after the start day; afterwards pass
// the previous result back in. 0 with next set (and current = next), or 4008 for an invalid record or a date
// outside the calendar. Type 0 has one occurrence, its start day: after it next == current.
int32_t NextOccurrence(const RepeatRecord& record, int32_t& current, int32_t& next);

// The repeat category of a type: 0 daily, 1 weekly, 2 monthly, 3 quarterly, 4 yearly, 5 other (-1 type 0/9).
int32_t RepeatCategory(int32_t type);

// The count limit a count-table entry gives an item: the entry itself, or for a negative entry -n, n times the
// days of each occurrence (type 12: n times its flagged weekdays).
int32_t CountLimitOfEntry(const RepeatRecord& record, int16_t entry);

struct RangeResult {
  int32_t inRange = 0;              // 1 when a recorded day is not excluded
  std::vector<int32_t> days;        // every covered day in the window, excluded ones negated
  std::vector<int32_t> starts;      // the first day of each occurrence that starts inside the window and is
                                    // not an exclusion, once it gave a recorded day
};

// Whether the item has an occurrence in rangeStart..rangeEnd (0 = open at that end; a start of -1 takes the
// context's range: 648/652 before context version 25, 2676/2680 from it on, the start raised to the earliest
// day for appointments with the cut-off flag). countTable: the six per-category limits of context version 26
// and later, or null (countLimit days asked, one by default). 1 or 0 in result.inRange with a return of 0;
// 4008, 4094, 4129 or 4003 on failure (reported).
int32_t OccursInRange(TranslatorEnv& env, const RepeatRecord& record, int32_t rangeStart, int32_t rangeEnd,
                      const int16_t* countTable, RangeResult& result, int32_t countLimit = 1);

}  // namespace translator
