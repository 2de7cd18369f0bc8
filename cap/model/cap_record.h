// File: cap/model/cap_record.h
// The record of a CAP Add or Modify message: an ordered list of named text values, turned into the record text
// the message carries and back.
//
// Record text: for each pair in order, the name, the name separator (':'), the value and the field separator
// (';'); with quote fields on (the default) name and value each stand in double quotes, and every double quote
// inside them is doubled, so no value can end its field or start another:
//
//   "SUMMARY":"Lunch";"NOTE":"say ""hi"";bring cake";
//
// Parsing splits the text at field separators outside double quotes, then each field at its first name
// separator outside double quotes; enclosing quotes are removed, a doubled quote inside them becomes one, and
// white space around the name and the value is trimmed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cap/model/cap_text.h"

namespace cap::model {

// Reads the pairs of a record text one at a time, without copying the text or making an object per pair: the
// splitting CCAPRecordWriter::parse does (it reads through this class), for callers that only walk the pairs.
// The text must outlive the reading; name() and value() stay valid until the next call of next() or reset().
class CCAPRecordPairs {
 public:
  CCAPRecordPairs() = default;
  explicit CCAPRecordPairs(std::string_view text, char fieldSeparator = ';', char nameSeparator = ':') {
    reset(text, fieldSeparator, nameSeparator);
  }
  void reset(std::string_view text, char fieldSeparator = ';', char nameSeparator = ':');
  // Moves to the next pair; false at the end of the text and at a field whose name is empty (which ends the
  // record).
  bool next();
  std::string_view name() const { return name_; }
  std::string_view value() const;

 private:
  std::string_view text_;
  size_t position_ = 0;
  char fieldSeparator_ = ';';
  char nameSeparator_ = ':';
  std::string nameScratch_;
  std::string_view name_;
  std::string_view rawValue_;         // the value's piece of the text, as it stands
  mutable std::string valueScratch_;  // the value unquoted, when it cannot be answered inside the text
  mutable std::string_view value_;
  mutable bool valueReady_ = true;  // value_ is rawValue_ unquoted
};

class CCAPRecordWriter {
 public:
  CCAPRecordWriter();
  virtual ~CCAPRecordWriter() = default;
  CCAPRecordWriter(const CCAPRecordWriter&) = delete;
  CCAPRecordWriter& operator=(const CCAPRecordWriter&) = delete;

  void setFieldSeparator(char c) { fieldSeparator_ = c; }
  void setNameSeparator(char c) { nameSeparator_ = c; }
  // With quote fields off, serialise() refuses a pair whose name or value holds a separator or a double quote
  // (it could not be read back as one field).
  void setQuoteFields(bool on) { quoteFields_ = on; }
  bool quoteFields() const { return quoteFields_; }

  // Appends a pair: the name trimmed of white space at both ends (an empty name fails with 0) and the value as
  // given. Values are kept as the user's text; quoting happens when the record is serialised.
  CAPStatus appendPair(std::string_view name, std::string_view value);
  // Replaces the value of the first pair whose name equals name exactly; appends the pair when there is none.
  CAPStatus setPair(std::string_view name, std::string_view value);

  // Typed setters: each writes the value of the pair name as setPair does.
  // A text, trimmed of white space at both ends.
  CAPStatus setText(std::string_view name, std::string_view text);
  // An integer in decimal.
  CAPStatus setInteger(std::string_view name, int64_t value);
  // yesText when flag is set, else noText.
  CAPStatus setFlag(std::string_view name, bool flag, std::string_view yesText, std::string_view noText);
  // "YYYYMMDD" (a year below 1000 has 1900 added).
  CAPStatus setDate(std::string_view name, int year, int month, int day);
  // "YYYYMMDDTHHMMSS".
  CAPStatus setDateTime(std::string_view name, int year, int month, int day, int hour, int minute, int second);
  // "HHMMSS".
  CAPStatus setTime(std::string_view name, int hour, int minute, int second);

  size_t pairCount() const { return names_.count(); }
  // Name and value i; empty outside the list.
  std::string_view nameAt(size_t i) const;
  std::string_view valueAt(size_t i) const;
  // The value of the first pair named name (exact comparison); null when there is none.
  const CCAPText* find(std::string_view name) const;

  // Writes the record text from the pairs and returns 1; 0 at the first pair that cannot be written (the text
  // then holds the pairs before it).
  CAPStatus serialise();
  // The record text written by serialise() or given to parse().
  const CCAPText& recordText() const { return recordText_; }

  // Replaces the pairs by those of text (any bytes; explicit length). A field whose name is empty ends the
  // parse; a field without a name separator is a name with an empty value. Returns 0 only when memory ran out.
  CAPStatus parse(std::string_view text);

  // Clears the pairs and the record text.
  void reset();

 private:
  CCAPTextList names_{5, 20};
  CCAPTextList values_{5, 20};
  CCAPText recordText_;
  char fieldSeparator_ = ';';
  char nameSeparator_ = ':';
  bool quoteFields_ = true;
};

// The Add or Modify message object of the client session: a record with a change number (-1 when new), an
// item identifier and a modify flag. The session hands changeNumber(), itemId() and, after serialise(), the
// record text's bytes (without the terminating zero) to the wire codec's Add or Modify writer.
class CCAPRecordMessage : public CCAPRecordWriter {
 public:
  static constexpr uint16_t kAddCode = 20000;
  static constexpr uint16_t kModifyCode = 20003;

  int32_t changeNumber() const { return changeNumber_; }
  void setChangeNumber(int32_t n) { changeNumber_ = n; }
  const CCAPText& itemId() const { return itemId_; }
  CAPStatus setItemId(std::string_view id) { return itemId_.assign(id); }
  bool isModify() const { return modify_; }
  void setModify(bool on) { modify_ = on; }
  // kModifyCode when the modify flag is set, else kAddCode.
  uint16_t code() const { return modify_ ? kModifyCode : kAddCode; }

  // Takes a decoded Add (20000) or Modify (20003) message: the change number, the identifier and the record
  // text, whose pairs are then parsed; the modify flag follows the code. Any other code is refused with 0 and
  // nothing changes.
  CAPStatus load(uint16_t code, int32_t changeNumber, std::string_view itemId, std::string_view recordText);

 private:
  int32_t changeNumber_ = -1;
  CCAPText itemId_;
  bool modify_ = false;
};

}  // namespace cap::model
