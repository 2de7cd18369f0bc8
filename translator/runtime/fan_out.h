// File: translator/runtime/fan_out.h
// Fanning a repeating item out into single items: every occurrence inside the session's range becomes a record
// of its own, its start, end and alarm dates moved to that occurrence (the end and the alarm keep their
// distance in days from the start). Used when a target cannot store the item's repeat pattern, on import and
// on export alike.
#pragma once

#include <cstdint>
#include <string>

#include "translator/runtime/context.h"
#include "translator/runtime/repeat.h"

namespace translator {

inline constexpr int32_t kNoFanOutFields = 4066;

// What a fan-out reads and writes: the fields of the current record and the hand-over of each occurrence.
class FanOutIo {
 public:
  virtual ~FanOutIo() = default;
  // The field's present value as text (at most size - 1 bytes): 0, 4001 (empty), 4007 (no such field), or a
  // failure.
  virtual int32_t Read(const char* name, std::string& value, size_t size) = 0;
  // Writes the field's new value (with character mapping): 0, 4007, or a failure.
  virtual int32_t Write(const char* name, const std::string& value) = 0;
  // Hands the record as it now stands on: 0 or a failure.
  virtual int32_t Emit() = 0;
};

// The session's own: fields through the record's field get and the export field put; direction 1 puts the
// record (record store or interface file), direction 0 calls RecordDone with a single-day repeat record.
class SessionFanOutIo : public FanOutIo {
 public:
  explicit SessionFanOutIo(TranslatorEnv& env) : env_(env) {}
  int32_t Read(const char* name, std::string& value, size_t size) override;
  int32_t Write(const char* name, const std::string& value) override;
  int32_t Emit() override;

 private:
  TranslatorEnv& env_;
};

// Fans the item out over the occurrences inside the context's range (as OccursInRange takes it). countLimit:
// occurrences at most (a non-zero entry of the count table of context version 26 and later by repeat category
// replaces it; settings flag 0x2000 makes it 1). Start, end and alarm fields of type 'D' hold "YYYYMMDD"
// (a longer value keeps its tail), text fields the session's date and time texts. An occurrence whose date
// cannot be written is reported, noted and not handed on; the others are. Leaves the record action FAN (ADD
// with 0x2000) when occurrences were handed on, RANGE when none was. 0, 4017 from the message pump, 4094 when a
// hand-over failed, or an error of the occurrence walk (each reported once).
int32_t FanOut(TranslatorEnv& env, FanOutIo& io, const RepeatRecord& repeat, int32_t countLimit);

}  // namespace translator
