// File: connectors/handheld/todo_codec.cpp
// To-do records: due date (2 bytes), priority byte (bits 0-6, 0x80 completed), description, note.
#include <cstdio>

#include "connectors/handheld/record_codec.h"
#include "cvutil/day_numbers.h"
#include "cvutil/text_helpers.h"

namespace handheld {

namespace {
// Converts to-do records between their packed form and the engine's field texts. unpack reads the
// due date, the priority byte, the description and the note into the work record; gets then turn
// it into texts. For the other direction, reset clears the work record, sets fill it, and pack
// writes it back. The field numbers in this table are the cases of getField and setField.
constexpr FieldEntry kTodoFields[] = {
    {"Description", 1},   {"Priority", 2},       {"Category", 3},     {"Due Date", 4},        {"Private", 5},
    {"Complete", 6},      {"Note", 7},           {"Contact Name", 8}, {"Contact Company", 9}, {"Free Field 1", 10},
    {"Free Field 2", 11}, {"_CategoryCode", 12}, {nullptr, 0}};
}  // namespace

TodoCodec::TodoCodec(CodecShared& shared) : RecordCodec(shared, kTodoFields, "to-do") {
  // Contact Name, Contact Company and both free fields are not stored in the record; they are
  // folded into the note.
  extraNumbers_ = {8, 9, 10, 11};
}

void TodoCodec::reset() {
  resetCommon();
  description_.clear();
  completed_ = false;
  priority_ = 0;
  due_ = 0;
}

int32_t TodoCodec::unpack(const SyncRecordInfo& info) {
  reset();
  // A deleted or archived record gives 0 and an empty work record.
  if (!unpackCommon(info, true, true)) return 0;
  RecordReader in(info.buffer, std::min<size_t>(info.recordSize, info.bufferSize));
  uint16_t due = 0;
  uint8_t priority = 0;
  // A record too short for its 3 fixed bytes ends with 4018.
  if (!in.u16(due) || !in.u8(priority)) return damaged(info, "the due date and priority");
  due_ = unpackDate(due);
  completed_ = (priority & 0x80) != 0;
  priority_ = priority & 0x7F;
  description_ = in.text(254);
  note_ = in.text(kNoteLimit);
  return 0;
}

int32_t TodoCodec::getField(int32_t number, IField*, std::string& out) {
  char buffer[16];
  switch (number) {
    case 1: out = description_; break;
    // The stored priority is one above the text. The golden byte 0x82 holds priority 2 and reads
    // "1"; an empty set stores 5 and reads "4".
    case 2: std::snprintf(buffer, sizeof buffer, "%d", priority_ - 1); out = buffer; break;
    case 3: out = categoryName_; break;
    case 4: if (due_ != 0) out = cvutil::DayNumberToText(due_, buffer); break;
    case 5: out = isPrivate_ ? "1" : "0"; break;
    case 6: out = completed_ ? "1" : "0"; break;
    case 7: out = takeExtras(note_); break;
    // extras_ is filled when field 7 is read, so read the note before these.
    case 8: case 9: case 10: case 11: out = extras_[static_cast<size_t>(number - 8)]; break;
    case 12: std::snprintf(buffer, sizeof buffer, "%u", categoryByte_); out = buffer; break;
  }
  return 0;
}

int32_t TodoCodec::setField(int32_t number, IField*, std::string_view text) {
  int32_t result = 0;
  // The category gets 15 characters, the note 4095 and any other field 255.
  std::string value = cut(text, number == 3 ? 15 : number == 7 ? kNoteLimit : 255, result);
  switch (number) {
    case 1: description_ = value; break;
    case 2: {
      int32_t p = value.empty() ? 5 : cvutil::ParseDecimal(value.c_str()) + 1;
      priority_ = static_cast<uint8_t>(std::clamp(p, 0, 0x7F));
      break;
    }
    case 3: return setCategory(text);
    case 4: if (!value.empty()) due_ = cvutil::DateTextToDayNumber(value.c_str()); break;
    case 5: isPrivate_ = value == "1"; break;
    case 6: completed_ = value == "1"; break;
    case 7: {
      if (int32_t r = setFoldedNote(value); r != 0) result = r;
      break;
    }
    case 8: case 9: case 10: case 11: return putExtra(number - 8, text);
    case 12: categoryByte_ = static_cast<uint8_t>(std::clamp(cvutil::ParseDecimal(value.c_str()), 0, 255)); break;
  }
  return result;
}

int32_t TodoCodec::pack(SyncRecordInfo& info) {
  packCommon(info, true);
  RecordWriter out(info);
  out.u16(packDate(due_));
  // Priority 0 is written as 1; 0x80 marks the record completed.
  out.u8(static_cast<uint8_t>((priority_ == 0 ? 1 : priority_) | (completed_ ? 0x80 : 0)));
  out.text(description_);
  out.text(note_);
  return out.overflowed() ? kCodeOutOfMemory : 0;
}

}  // namespace handheld
