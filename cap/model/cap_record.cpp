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
// run a doubled quote stands for one. A stray quote is dropped. The result is trimmed of white space. A piece
// without quotes, or with just one pair around it, is answered inside the piece; any other is built in out
// (its storage reused).
std::string_view unquoted(std::string_view piece, std::string& out) {
  const size_t first = piece.find('"');
  if (first == std::string_view::npos) return trimmed(piece);
  if (first == 0 && piece.size() >= 2 && piece.back() == '"' &&
      piece.find('"', 1) == piece.size() - 1) {
    return trimmed(piece.substr(1, piece.size() - 2));
  }
  out.clear();
  bool quoted = false;
  size_t i = 0;
  while (i < piece.size()) {
    const size_t q = piece.find('"', i);
    if (q == std::string_view::npos) {
      out.append(piece.substr(i));
      break;
    }
    out.append(piece.substr(i, q - i));
    if (quoted && q + 1 < piece.size() && piece[q + 1] == '"') {
      out.push_back('"');
      i = q + 2;
    } else {
      quoted = !quoted;
      i = q + 1;
    }
  }
  return trimmed(out);
}

// A value: as unquoted, except that a value wholly inside one quoted run (white space around it aside) keeps
// the white space inside the quotes. Quoting is how a text that begins or ends with white space crosses the
// wire: a note whose first line is blank keeps that line.
std::string_view unquotedValue(std::string_view piece, std::string& out) {
  const std::string_view p = trimmed(piece);
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') {
    // The usual value: one quoted run with no quote inside, answered inside the piece.
    if (p.find('"', 1) == p.size() - 1) return p.substr(1, p.size() - 2);
    out.clear();
    size_t i = 1;
    for (; i + 1 < p.size(); ++i) {
      if (p[i] != '"') {
        out.push_back(p[i]);
      } else if (i + 2 < p.size() && p[i + 1] == '"') {
        out.push_back('"');
        ++i;
      } else {
        break;  // a quote that ends the run before the last one: not one quoted run
      }
    }
    if (i + 1 == p.size()) return out;
  }
  return unquoted(piece, out);
}

// The next field of text from position, split at separator outside double quotes (white space before it
// skipped; none at the end of the text); position moves past the separator that ended it.
bool nextField(std::string_view text, size_t& position, char separator, std::string_view& field) {
  while (position < text.size() && isCapWhite(text[position])) ++position;
  if (position >= text.size()) return false;
  const size_t start = position;
  size_t i = position;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == separator) break;
    if (c == '"') {
      // A quoted run goes to its closing quote (or the text's end) whatever it holds.
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) {
        i = text.size();
        break;
      }
      i = close;
    }
  }
  field = text.substr(start, i - start);
  position = i < text.size() ? i + 1 : i;
  return true;
}

}  // namespace

void CCAPRecordPairs::reset(std::string_view text, char fieldSeparator, char nameSeparator) {
  text_ = text;
  position_ = 0;
  fieldSeparator_ = fieldSeparator;
  nameSeparator_ = nameSeparator;
  name_ = {};
  value_ = {};
  rawValue_ = {};
  valueReady_ = true;
}

bool CCAPRecordPairs::next() {
  name_ = {};
  value_ = {};
  rawValue_ = {};
  valueReady_ = true;
  // The usual pair, "NAME":"VALUE" followed by the field separator or the text's end, each quoted run without a
  // quote inside, is read with a search for each quote; it gives what the general reading below gives.
  while (position_ < text_.size() && isCapWhite(text_[position_])) ++position_;
  if (position_ < text_.size() && text_[position_] == '"') {
    const size_t nameEnd = text_.find('"', position_ + 1);
    if (nameEnd != std::string_view::npos && nameEnd + 2 < text_.size() && text_[nameEnd + 1] == nameSeparator_ &&
        text_[nameEnd + 2] == '"' && nameSeparator_ != '"' && fieldSeparator_ != '"' &&
        nameSeparator_ != fieldSeparator_) {
      const size_t valueEnd = text_.find('"', nameEnd + 3);
      if (valueEnd != std::string_view::npos &&
          (valueEnd + 1 == text_.size() || text_[valueEnd + 1] == fieldSeparator_)) {
        const std::string_view name = trimmed(text_.substr(position_ + 1, nameEnd - position_ - 1));
        position_ = valueEnd + 1 < text_.size() ? valueEnd + 2 : valueEnd + 1;
        if (name.empty()) return false;
        name_ = name;
        rawValue_ = text_.substr(nameEnd + 2, valueEnd + 1 - (nameEnd + 2));
        value_ = text_.substr(nameEnd + 3, valueEnd - (nameEnd + 3));
        return true;
      }
    }
  }
  std::string_view field;
  if (!nextField(text_, position_, fieldSeparator_, field)) return false;
  size_t inField = 0;
  std::string_view namePiece;  // an all-white field gives no piece: an empty name
  nextField(field, inField, nameSeparator_, namePiece);
  const std::string_view name = unquoted(namePiece, nameScratch_);
  if (name.empty()) return false;
  // The value is everything after the first name separator outside quotes, so nothing of the field is lost. It
  // is unquoted when asked for: a reader that places items by a few names passes over the others' values.
  rawValue_ = inField < field.size() ? field.substr(inField) : std::string_view();
  valueReady_ = false;
  name_ = name;
  return true;
}

std::string_view CCAPRecordPairs::value() const {
  if (!valueReady_) {
    value_ = unquotedValue(rawValue_, valueScratch_);
    valueReady_ = true;
  }
  return value_;
}

CCAPRecordWriter::CCAPRecordWriter() = default;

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
  // The record text keeps its own copy; the pairs are read from that copy.
  if (!recordText_.assign(text)) return kCapFailure;
  CCAPRecordPairs pairs(recordText_.view(), fieldSeparator_, nameSeparator_);
  while (pairs.next()) {
    if (!appendPair(pairs.name(), pairs.value())) return kCapFailure;
  }
  return kCapSuccess;
}

void CCAPRecordWriter::reset() {
  names_.clear();
  values_.clear();
  recordText_.clear();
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
