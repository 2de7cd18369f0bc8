// Filter expression nodes and the operations on them. Values are held at any length (a note of thousands of
// characters is compared whole) and may carry any bytes (a repeat record).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvutil/day_numbers.h"
#include "cvutil/session_log.h"
#include "platform/base/clock.h"
#include "translator/runtime/filter.h"
#include "translator/runtime/repeat.h"

namespace translator {

namespace {

constexpr const char* kFilterNodesSource = "core\\sync_libs\\cvtr\\filter";

// The index of a word is the op number that FilterOperatorNumber hands out: 0 to 5 for
// comparisons, 6 to 10 for text tests, 11 to 14 for arithmetic and 15 for REPEATS_ON. Compare,
// Arithmetic and ApplyFilterOperation switch on these numbers.
constexpr const char* kOperatorWords[] = {"EQ",           "LE",       "GE",           "NE",       "LT", "GT",
                                          "STARTS_WITH",  "CONTAINS", "DOES_NOT_CONTAIN", "IS_EMPTY", "IS_NOT_EMPTY",
                                          "+",            "-",        "*",            "/",        "REPEATS_ON"};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

enum class Class { kNone, kDate, kTime, kText, kFlag, kNumber };

Class ClassOfKind(int32_t k) {
  // These tests rely on the kinds being numbered so that each family forms one range, from its
  // field kind up to TODAY or NOW.
  if (k >= kNodeDateField && k <= kNodeToday) return Class::kDate;
  if (k >= kNodeTimeField && k <= kNodeNow) return Class::kTime;
  if (k == kNodeText) return Class::kText;
  if (k == kNodeFlagField || k == kNodeFlag) return Class::kFlag;
  if (k == kNodeNumber) return Class::kNumber;
  return Class::kNone;
}

// The class two operands share; an empty argument takes the other's kind.
Class ClassOf(int32_t left, int32_t right) {
  if (left == kNodeEmpty && right == kNodeEmpty) {
    cvutil::LogTrace1(kFilterNodesSource, __LINE__, "ERROR filter condition - both ARGS are EMPTYARG");
    return Class::kNone;
  }
  // An empty argument copies the other's kind, so "[Note] IS_EMPTY" is a text pair.
  if (left == kNodeEmpty) left = right;
  if (right == kNodeEmpty) right = left;
  // For a date or time pair, only the field or TODAY/NOW counts on the left, while the right may
  // be any kind of the family's range.
  if ((left == kNodeDateField || left == kNodeToday) && right >= kNodeDateField && right <= kNodeToday) return Class::kDate;
  if ((left == kNodeTimeField || left == kNodeNow) && right >= kNodeTimeField && right <= kNodeNow) return Class::kTime;
  if (left == kNodeText && right == kNodeText) return Class::kText;
  if ((left == kNodeFlagField || left == kNodeFlag) && (right == kNodeFlagField || right == kNodeFlag)) return Class::kFlag;
  if (left == kNodeNumber && right == kNodeNumber) return Class::kNumber;
  return Class::kNone;
}

FilterNodePtr Flag(bool v) {
  auto n = std::make_unique<FilterNode>();
  n->kind = kNodeFlag;
  n->text = v ? "TRUE" : "FALSE";
  // result marks a computed node, so IsField never takes it for a field.
  n->result = true;
  return n;
}

FilterNodePtr Made(int32_t kind, std::string text) {
  auto n = std::make_unique<FilterNode>();
  n->kind = kind;
  n->text = std::move(text);
  n->result = true;
  return n;
}

// c is a three-way comparison result, and op follows the order EQ, LE, GE, NE, LT, GT of
// kOperatorWords.
bool Compare(int op, int c) {
  switch (op) {
    case 0: return c == 0;
    case 1: return c <= 0;
    case 2: return c >= 0;
    case 3: return c != 0;
    case 4: return c < 0;
    case 5: return c > 0;
    default: return false;
  }
}

// Reads four bytes little-endian; callers keep at + 4 within s.
uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

// REPEATS_ON: the left value is a repeat record image, optionally followed by its exclusion dates (four bytes
// each, as "_repExcl" holds them); the right operand a date.
FilterNodePtr RepeatsOn(const FilterNode& left, const FilterNode& right) {
  const std::string image = left.Value();
  const std::string dateText = right.Value();
  // The date must be an 8-character text that DateTextToDayNumber accepts. Otherwise the operation
  // fails, and so does the evaluation, as with an empty date after REPEATS_ON.
  const int32_t day = cvutil::DateTextToDayNumber(dateText.c_str());
  if (day < 0 || dateText.size() != 8) return nullptr;
  // A value shorter than one repeat image, such as a field with no value, repeats on no day.
  if (image.size() < kRepeatImageSize) return Flag(false);
  RepeatRecord r = DecodeRepeatImage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), kRepeatImageSize));
  // Each whole four-byte group after the image is an excluded day number; a tail of fewer than
  // four bytes is not read.
  for (size_t at = kRepeatImageSize; at + 4 <= image.size(); at += 4) r.exclusions.push_back(static_cast<int32_t>(Le32(image, at)));
  auto excluded = [&](int32_t d) { return std::find(r.exclusions.begin(), r.exclusions.end(), d) != r.exclusions.end(); };
  // A stop day of -1 is none (0 is the first day of the calendar).
  if (day < r.start || (r.end >= 0 && day > r.end)) return Flag(false);
  // On the start day only the exclusions matter.
  if (day == r.start) return Flag(!excluded(day));
  // Type 0 has the start as its one occurrence. A later day passes only when a stop day is set,
  // and the range test above has already kept the day within that stop day.
  if (r.type == 0) return Flag(r.end >= 0);
  // The walk asks NextOccurrence for each occurrence in turn. A day inside the numDays-long span
  // starting at an occurrence passes unless it is excluded. The walk ends once an occurrence
  // starts after the day.
  int32_t current = -1, next = 0, previous = -1;
  const int32_t span = r.numDays();
  for (;;) {
    if (NextOccurrence(r, current, next) != 0) return nullptr;
    if (next > day) return Flag(false);
    if (day <= next + span - 1) return Flag(!excluded(day));
    // An occurrence that does not come after the previous one ends the walk, so the loop cannot
    // run on forever.
    if (previous >= 0 && next <= previous) return Flag(false);  // no later occurrence
    previous = next;
    current = next;
  }
}

FilterNodePtr Arithmetic(int op, Class c, const FilterNode& left, const FilterNode& right) {
  const double rightNumber = right.Number();
  // The right number counts whole days for dates (it is truncated) and minutes for times.
  if (op == 14 && rightNumber == 0) return nullptr;  // division by zero fails the operation
  auto apply = [&](double l, double r) {
    switch (op) {
      case 11: return l + r;
      case 12: return l - r;
      case 13: return l * r;
      default: return l / r;
    }
  };
  if (c == Class::kDate) {
    const std::string text = left.Value();
    const int32_t day = cvutil::DateTextToDayNumber(text.c_str());
    if (day < 0 || text.size() != 8) return nullptr;
    // For TODAY - 7 the day number drops by 7. The result must stay within the day numbers that
    // cvutil can turn back into text.
    const double v = std::floor(apply(day, std::trunc(rightNumber)));
    if (!(v >= cvutil::kFirstDayNumber && v <= cvutil::kLastDayNumber)) return nullptr;
    char buf[cvutil::kDateTextSize];
    return Made(kNodeDate, cvutil::DayNumberToText(static_cast<int32_t>(v), buf));
  }
  if (c == Class::kTime) {
    const std::string text = left.Value();
    const int32_t seconds = cvutil::TimeTextToSeconds(text.c_str());
    if (seconds < 0 || text.empty()) return nullptr;
    const double v = apply(seconds, rightNumber * 60.0);
    if (!std::isfinite(v)) return nullptr;
    // The time is wrapped into one day. 23:50 plus 30 minutes is 87600 seconds, which becomes
    // 1200, that is 00:20. A negative remainder gets 86400 added.
    int64_t s = static_cast<int64_t>(std::floor(v)) % 86400;
    if (s < 0) s += 86400;
    char buf[cvutil::kTimeTextSize];
    return Made(kNodeTime, cvutil::SecondsToTimeText(static_cast<int32_t>(s), buf));
  }
  if (c == Class::kNumber) {
    // Numbers are worked out in float precision and written with "%f", so 2 + 3 gives "5.000000".
    const float v = static_cast<float>(apply(static_cast<float>(left.Number()), static_cast<float>(rightNumber)));
    if (!std::isfinite(v)) return nullptr;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
    return Made(kNodeNumber, buf);
  }
  return nullptr;
}

}  // namespace

int32_t FilterOperatorNumber(int32_t kind, std::string_view word) {
  int first = 0, last = -1;
  // Each operator kind accepts only its own slice of kOperatorWords. A word from another slice, or
  // an unknown kind (last stays -1), gives -1. kNodeFlagEquals takes any word as op 0.
  if (kind >= kNodeCompare && kind <= kNodeCompareNow) first = 0, last = 5;
  else if (kind == kNodeTextOperator) first = 6, last = 10;
  else if (kind == kNodeArithmetic) first = 11, last = 14;
  else if (kind == kNodeRepeatsOn) return word == "REPEATS_ON" ? 15 : -1;
  else if (kind == kNodeFlagEquals) return 0;
  for (int i = first; i <= last; ++i) {
    if (word == kOperatorWords[i]) return i;
  }
  return -1;
}

// "[]" also counts as a field reference; the compiler refuses it separately.
bool IsFieldReference(std::string_view text) { return text.size() >= 2 && text.front() == '[' && text.back() == ']'; }

std::string StripBrackets(std::string_view text) {
  if (!text.empty() && text.front() == '[') text.remove_prefix(1);
  if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  return std::string(text);
}

std::string StripSingleQuotes(std::string_view text) {
  // Quotes come off only when something lies between them, so "''" stays as it is.
  if (text.size() > 2 && text.front() == '\'' && text.back() == '\'') return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

// A field is a bracketed text of one of the value kinds that may name a field, and is never a
// computed result.
bool FilterNode::IsField() const {
  return (kind == kNodeDateField || kind == kNodeTimeField || kind == kNodeText || kind == kNodeFlagField ||
          kind == kNodeNumber) &&
         IsFieldReference(text) && !result;
}

std::string FilterNode::Value() const {
  if (IsField()) {
    // The value stored for a flag field reads FALSE when it is empty, "0" or "FALSE", and TRUE
    // otherwise, so "x" is TRUE.
    if (kind == kNodeFlagField) return value.empty() || value == "0" || value == "FALSE" ? "FALSE" : "TRUE";
    return value;
  }
  // TODAY and NOW are read from the clock on each call. Any other text for these kinds gives an
  // empty value.
  if (kind == kNodeToday) {
    if (text != "TODAY") return {};
    char buf[cvutil::kDateTextSize];
    return cvutil::DayNumberToText(cvutil::TodayDayNumber(), buf);
  }
  if (kind == kNodeNow) {
    if (text != "NOW") return {};
    const platform::clock::DateTime now = platform::clock::localNow();
    char buf[cvutil::kTimeTextSize];
    return cvutil::TimeToText(now.hour, now.minute, buf);
  }
  // A flag literal is TRUE only for the exact text "TRUE".
  if (kind == kNodeFlag || kind == kNodeFlagField) return text == "TRUE" ? "TRUE" : "FALSE";
  return text;
}

double FilterNode::Number() const {
  if (kind == kNodeFlag || kind == kNodeFlagField) return Value() == "TRUE" ? 1 : 0;
  const std::string v = Value();
  // An empty value reads as -1, and text that strtod cannot parse reads as 0.
  if (v.empty()) return -1;
  return std::strtod(v.c_str(), nullptr);
}

FilterNodePtr MakeFilterNode(int32_t kind, std::string_view text) {
  // A bracketed text names a field, so literal, TODAY, NOW and flag kinds turn into their field
  // kinds. For example, a date kind with "[Due]" becomes kNodeDateField.
  const bool field = IsFieldReference(text);
  if (field) {
    if (kind == kNodeDate || kind == kNodeToday) kind = kNodeDateField;
    if (kind == kNodeTime || kind == kNodeNow) kind = kNodeTimeField;
    if (kind == kNodeFlag) kind = kNodeFlagField;
  }
  auto n = std::make_unique<FilterNode>();
  n->kind = kind;
  n->text = std::string(text);
  // Parentheses, AND, OR and value kinds need no check of their text. Operator kinds must carry a
  // word from their own slice, and every other kind gives null.
  if ((kind >= kNodeOpen && kind <= kNodeAnd) || (kind >= kNodeEmpty && kind <= kNodeNumber)) return n;
  if (n->IsOperator()) {
    n->op = FilterOperatorNumber(kind, text);
    if (n->op < 0) return nullptr;
    return n;
  }
  return nullptr;
}

FilterNodePtr ApplyFilterOperation(const FilterNode& op, const FilterNode& left, const FilterNode& right) {
  if (op.IsLogical()) {
    // AND and OR take only flag-class values, such as the flags that comparisons return.
    if (ClassOfKind(left.kind) != Class::kFlag || ClassOfKind(right.kind) != Class::kFlag) return nullptr;
    const bool l = left.Number() != 0, r = right.Number() != 0;
    return Flag(op.kind == kNodeAnd ? (l && r) : (l || r));
  }
  if (!op.IsOperator()) return nullptr;
  // A node marked skip makes its condition TRUE, so within an AND that condition no longer decides
  // the result.
  if (op.skip || left.skip || right.skip) return Flag(true);
  // REPEATS_ON is handled before the class check, so its operands may be of any kinds.
  if (op.kind == kNodeRepeatsOn) return RepeatsOn(left, right);
  const Class c = ClassOf(left.kind, right.kind);
  if (c == Class::kNone) return nullptr;
  switch (op.kind) {
    case kNodeCompare:
    case kNodeCompareToday:
    case kNodeCompareNow: {
      if (op.op < 0 || op.op > 5) return nullptr;
      // Number pairs compare in float precision, so 16777217 equals 16777216. Every other class
      // compares the uppercased texts bytewise, so "boston" EQ "Boston" holds.
      if (c == Class::kNumber) {
        const float l = static_cast<float>(left.Number()), r = static_cast<float>(right.Number());
        return Flag(Compare(op.op, l < r ? -1 : l > r ? 1 : 0));
      }
      const std::string l = Upper(left.Value()), r = Upper(right.Value());
      return Flag(Compare(op.op, l.compare(r)));
    }
    case kNodeTextOperator: {
      if (c != Class::kText) return nullptr;
      const std::string l = Upper(left.Value()), r = Upper(right.Value());
      switch (op.op) {
        // IS_EMPTY and IS_NOT_EMPTY look only at the left value.
        case 6: return Flag(l.compare(0, r.size(), r) == 0 && l.size() >= r.size());
        case 7: return Flag(l.find(r) != std::string::npos);
        case 8: return Flag(l.find(r) == std::string::npos);
        case 9: return Flag(l.empty());
        case 10: return Flag(!l.empty());
        default: return nullptr;
      }
    }
    case kNodeArithmetic:
      return Arithmetic(op.op, c, left, right);
    case kNodeFlagEquals:
      if (c != Class::kFlag) return nullptr;
      return Flag(left.Number() == right.Number());
    default:
      return nullptr;
  }
}

}  // namespace translator
