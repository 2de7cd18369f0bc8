// File: cap/model/cap_record.cpp
// Record text writer and parser, and the Add/Modify message object.
#include "cap/model/cap_record.h"

namespace cap::model {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isCapWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isCapWhite(s.back())) s.remove_suffix(1);
  return s;
}

// name or value in double quotes, every double quote inside doubled.
void appendQuotedEscaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Undoes the quoting of one piece: a double quote opens or closes a quoted run and is dropped; inside a quoted
// run a doubled quote stands for one. A stray quote is dropped. The result is trimmed of white space.
std::string unquoted(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  bool quoted = false;
  for (size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c != '"') {
      out.push_back(c);
    } else if (quoted && i + 1 < piece.size() && piece[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else {
      quoted = !quoted;
    }
  }
  return std::string(trimmed(out));
}

}  // namespace

CCAPRecordWriter::CCAPRecordWriter() : recordTokenizer_(';'), fieldTokenizer_(':') {}

CAPStatus CCAPRecordWriter::appendPair(std::string_view name, std::string_view value) {
  std::string_view n = trimmed(name);
  if (n.empty()) return kCapFailure;
  CCAPText* nameText = names_.addText(n);
  if (!nameText) return kCapFailure;
  if (!values_.addText(value)) {
    names_.setCount(names_.count() - 1);  // keep the lists parallel
    delete nameText;
    return kCapFailure;
  }
  return kCapSuccess;
}

CAPStatus CCAPRecordWriter::setPair(std::string_view name, std::string_view value) {
  int64_t i = names_.indexOf(name);
  if (i < 0) return appendPair(name, value);
  CCAPText* v = values_.textAtGrow(static_cast<size_t>(i));
  return v ? v->assign(value) : kCapFailure;
}

CAPStatus CCAPRecordWriter::setText(std::string_view name, std::string_view text) {
  return setPair(name, trimmed(text));
}

CAPStatus CCAPRecordWriter::setInteger(std::string_view name, int64_t value) {
  return setPair(name, std::to_string(value));
}

CAPStatus CCAPRecordWriter::setFlag(std::string_view name, bool flag, std::string_view yesText,
                                    std::string_view noText) {
  return setPair(name, flag ? yesText : noText);
}

CAPStatus CCAPRecordWriter::setDate(std::string_view name, int year, int month, int day) {
  CCAPText t;
  return t.appendDate(year, month, day) ? setPair(name, t.view()) : kCapFailure;
}

CAPStatus CCAPRecordWriter::setDateTime(std::string_view name, int year, int month, int day, int hour, int minute,
                                        int second) {
  CCAPText t;
  return t.appendDateTime(year, month, day, hour, minute, second) ? setPair(name, t.view()) : kCapFailure;
}

CAPStatus CCAPRecordWriter::setTime(std::string_view name, int hour, int minute, int second) {
  CCAPText t;
  return t.appendTime(hour, minute, second) ? setPair(name, t.view()) : kCapFailure;
}

std::string_view CCAPRecordWriter::nameAt(size_t i) const {
  const CCAPText* t = names_.textAt(i);
  return t ? t->view() : std::string_view();
}

std::string_view CCAPRecordWriter::valueAt(size_t i) const {
  const CCAPText* t = values_.textAt(i);
  return t ? t->view() : std::string_view();
}

const CCAPText* CCAPRecordWriter::find(std::string_view name) const {
  int64_t i = names_.indexOf(name);
  return i < 0 ? nullptr : values_.textAt(static_cast<size_t>(i));
}

CAPStatus CCAPRecordWriter::serialise() {
  recordText_.clear();
  if (!recordText_.isValid()) return kCapFailure;
  for (size_t i = 0; i < pairCount(); ++i) {
    std::string_view name = nameAt(i);
    std::string_view value = valueAt(i);
    std::string field;
    if (quoteFields_) {
      appendQuotedEscaped(field, name);
      field.push_back(nameSeparator_);
      appendQuotedEscaped(field, value);
    } else {
      auto unsafe = [&](std::string_view s) {
        return s.find_first_of(std::string{fieldSeparator_, nameSeparator_, '"'}) != std::string_view::npos;
      };
      if (unsafe(name) || unsafe(value)) return kCapFailure;
      field.append(name).push_back(nameSeparator_);
      field.append(value);
    }
    field.push_back(fieldSeparator_);
    if (!recordText_.append(field)) return kCapFailure;
  }
  return kCapSuccess;
}

CAPStatus CCAPRecordWriter::parse(std::string_view text) {
  names_.clear();
  values_.clear();
  // The record text keeps its own copy; the tokenizers split that copy.
  if (!recordText_.assign(text)) return kCapFailure;
  recordTokenizer_.setSeparator(fieldSeparator_);
  recordTokenizer_.setStripQuotes(false);
  recordTokenizer_.setText(recordText_.view());
  fieldTokenizer_.setSeparator(nameSeparator_);
  fieldTokenizer_.setStripQuotes(false);
  CCAPText field;
  CCAPText namePiece;
  while (recordTokenizer_.next(field)) {
    fieldTokenizer_.setText(field.view());
    fieldTokenizer_.next(namePiece);  // an all-white field gives no piece: an empty name
    std::string name = unquoted(namePiece.view());
    if (name.empty()) break;
    // The value is everything after the first name separator outside quotes, so nothing of the field is lost.
    std::string value = unquoted(fieldTokenizer_.rest());
    if (!appendPair(name, value)) return kCapFailure;
  }
  recordTokenizer_.reset();
  fieldTokenizer_.reset();
  return kCapSuccess;
}

void CCAPRecordWriter::reset() {
  names_.clear();
  values_.clear();
  recordText_.clear();
  recordTokenizer_.reset();
  fieldTokenizer_.reset();
}

CAPStatus CCAPRecordMessage::load(uint16_t code, int32_t changeNumber, std::string_view itemId,
                                  std::string_view recordText) {
  if (code != kAddCode && code != kModifyCode) return kCapFailure;
  if (!itemId_.assign(itemId)) return kCapFailure;
  changeNumber_ = changeNumber;
  modify_ = code == kModifyCode;
  return parse(recordText);
}

}  // namespace cap::model
