// File: connectors/handheld/expense_codec.cpp
// Expense records: date, type byte, payment byte, currency bytes, then amount (or mileage), vendor, city,
// attendees and note.
#include <cstdio>

#include "connectors/handheld/record_codec.h"
#include "cvutil/day_numbers.h"
#include "cvutil/text_helpers.h"
#include "platform/module/resources.h"

namespace handheld {

namespace {
// The numbers here are the ones the switches in getField and setField use. The nullptr row ends
// the table.
constexpr FieldEntry kExpenseFields[] = {{"Date", 1},      {"Type", 2},    {"Payment Type", 3}, {"Currency", 4},
                                         {"Amount", 5},    {"Mileage", 6}, {"Vendor", 7},       {"City", 8},
                                         {"Attendees", 9}, {"Notes", 10},  {"Category", 11},    {"_CategoryCode", 12},
                                         {nullptr, 0}};
// This is the index in types_ of the type whose number field is a mileage rather than an amount.
constexpr int kMileageType = 16;
// These codes are written when the text matches no loaded name.
constexpr uint8_t kUnknownType = 17;
constexpr uint8_t kUnknownPayment = 7;
constexpr size_t kNameLimit = 31;

std::string loadName(platform::module::Handle resources, uint32_t id) {
  // The buffer is zero-filled, so a null resource handle or a string that fails to load gives "".
  char buffer[kNameLimit + 1] = {};
  if (resources) platform::res::loadString(resources, id, buffer);
  return buffer;
}
}  // namespace

ExpenseCodec::ExpenseCodec(CodecShared& shared) : RecordCodec(shared, kExpenseFields, "expense") {
  // Type names come from string ids 1501 upward and payment names from 2501 upward, one per table
  // slot.
  for (size_t i = 0; i < types_.size(); ++i) types_[i] = loadName(shared.resources, static_cast<uint32_t>(1501 + i));
  for (size_t i = 0; i < payments_.size(); ++i)
    payments_[i] = loadName(shared.resources, static_cast<uint32_t>(2501 + i));
}

void ExpenseCodec::reset() {
  resetCommon();
  date_ = 0;
  type_.clear(), payment_.clear(), currency_.clear(), amount_.clear(), mileage_.clear();
  vendor_.clear(), city_.clear(), attendees_.clear();
}

int32_t ExpenseCodec::unpack(const SyncRecordInfo& info) {
  // reset runs first so that no field of an earlier record survives into this one.
  reset();
  if (!unpackCommon(info, true, false)) return 0;
  // The reader is bounded by the smaller of the record size and the buffer size.
  RecordReader in(info.buffer, std::min<size_t>(info.recordSize, info.bufferSize));
  uint16_t date = 0;
  uint8_t type = 0, payment = 0, currency[2] = {};
  // The fixed head is 6 bytes; any one short read marks the whole record damaged.
  if (!in.u16(date) || !in.u8(type) || !in.u8(payment) || !in.u8(currency[0]) || !in.u8(currency[1]))
    return damaged(info, "the date, type, payment and currency");
  date_ = unpackDate(date);
  // A type or payment the tables do not have reads as no name.
  type_ = type < types_.size() ? types_[type] : "";
  payment_ = payment < payments_.size() ? payments_[payment] : "";
  // The currency is at most two characters and ends at the first zero byte.
  for (uint8_t c : currency) {
    if (c == 0) break;
    currency_ += static_cast<char>(c);
  }
  amount_ = in.text(255);
  // The empty check keeps an unknown type from matching an empty mileage name. For the mileage
  // type, the number read as amount moves to mileage.
  if (!type_.empty() && type_ == types_[kMileageType]) {
    mileage_ = amount_;
    amount_.clear();
  }
  vendor_ = in.text(17);
  city_ = in.text(17);
  attendees_ = in.text(1024);
  note_ = in.text(kNoteLimit);
  return 0;
}

int32_t ExpenseCodec::getField(int32_t number, IField*, std::string& out) {
  char buffer[16];
  switch (number) {
    // A date of 0 means no date and leaves out as the caller passed it.
    case 1: if (date_ != 0) out = cvutil::DayNumberToText(date_, buffer); break;
    case 2: out = type_; break;
    case 3: out = payment_; break;
    case 4: out = currency_; break;
    case 5: out = amount_; break;
    case 6: out = mileage_; break;
    case 7: out = vendor_; break;
    case 8: out = city_; break;
    case 9: out = attendees_; break;
    case 10: out = note_; break;
    case 11: out = categoryName_; break;
    // The category byte is given as decimal text, for example 7 gives "7".
    case 12: std::snprintf(buffer, sizeof buffer, "%u", categoryByte_); out = buffer; break;
  }
  return 0;
}

int32_t ExpenseCodec::setField(int32_t number, IField*, std::string_view text) {
  int32_t result = 0;
  // 255 applies to every field not listed below. cut shortens text to the limit and reports the
  // cut through result.
  size_t limit = 255;
  switch (number) {
    case 4: limit = 3; break;
    case 7: case 8: limit = 17; break;
    case 9: limit = 1023; break;
    case 10: limit = kNoteLimit; break;
    case 11: limit = 15; break;
  }
  std::string value = cut(text, limit, result);
  switch (number) {
    // An empty date text keeps the date already held.
    case 1: if (!value.empty()) date_ = cvutil::DateTextToDayNumber(value.c_str()); break;
    case 2: type_ = value; break;
    case 3: payment_ = value; break;
    case 4: currency_ = value; break;
    case 5: amount_ = value; break;
    case 6: mileage_ = value; break;
    case 7: vendor_ = value; break;
    case 8: city_ = value; break;
    case 9: attendees_ = value; break;
    case 10: note_ = value; break;
    // The category is handled by setCategory, which takes the uncut text and returns its own
    // result.
    case 11: return setCategory(text);
    // Out-of-range numbers are clamped, so "300" stores 255 and "-4" stores 0.
    case 12: categoryByte_ = static_cast<uint8_t>(std::clamp(cvutil::ParseDecimal(value.c_str()), 0, 255)); break;
  }
  return result;
}

int32_t ExpenseCodec::pack(SyncRecordInfo& info) {
  packCommon(info, false);
  RecordWriter out(info);
  out.u16(packDate(date_));
  // A record with only a mileage gets the mileage type, so the mileage is what gets written below.
  if (type_.empty() && amount_.empty() && !mileage_.empty()) type_ = types_[kMileageType];
  uint8_t type = kUnknownType;
  for (size_t i = 0; i < types_.size(); ++i)
    if (!type_.empty() && type_ == types_[i]) { type = static_cast<uint8_t>(i); break; }
  uint8_t payment = kUnknownPayment;
  for (size_t i = 0; i < payments_.size(); ++i)
    if (!payment_.empty() && payment_ == payments_[i]) { payment = static_cast<uint8_t>(i); break; }
  out.u8(type);
  out.u8(payment);
  out.u8(0x17);  // the currency byte the handheld expects, whatever the field holds
  out.u8(0x74);
  // This matches unpack, which reads the number as mileage only when the type is the mileage one.
  out.text(type == kMileageType ? mileage_ : amount_);
  out.text(vendor_);
  out.text(city_);
  out.text(attendees_);
  out.text(note_);
  // The writer records overflow instead of stopping, so one check after all the writes is enough.
  return out.overflowed() ? kCodeOutOfMemory : 0;
}

}  // namespace handheld
