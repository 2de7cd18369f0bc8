// File: cap/model/cap_text.cpp
// The growable array, its byte buffer and pointer lists, the counted text and the field splitter.
#include "cap/model/cap_text.h"

#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include "platform/base/clock.h"

namespace cap::model {

// ---- CCAPArray ------------------------------------------------------------------------------------------------

CCAPArray::CCAPArray(size_t elementSize, int32_t growthStep)
    : elementSize_(elementSize), growthStep_(growthStep < 1 ? 1 : growthStep) {
  // An element size of 0 leaves the array invalid. This also keeps the later divisions by
  // elementSize_ from dividing by zero.
  if (elementSize_ == 0) return;
  size_t step = static_cast<size_t>(growthStep_);
  // The check divides instead of multiplying, so step * elementSize_ cannot wrap past the byte
  // limit.
  if (step > kMaxArrayBytes / elementSize_) return;
  try {
    storage_.resize(step * elementSize_);
  } catch (const std::bad_alloc&) {
    return;
  }
  // capacity_ and valid_ are set only once the storage exists. A throwing resize leaves the array
  // invalid with capacity 0.
  capacity_ = step;
  valid_ = true;
}

CAPStatus CCAPArray::reserveFor(size_t n) {
  if (!valid_) return kCapFailure;
  // Refuses a request whose count_ + n would wrap.
  if (n > std::numeric_limits<size_t>::max() - count_) return kCapFailure;
  // The test is strict. For example, with step 10, capacity 10 and count 9, adding 1 still grows,
  // because 9 + 1 is not below 10.
  if (count_ + n < capacity_) return kCapSuccess;
  size_t step = static_cast<size_t>(growthStep_);
  // Rounds up to whole steps: n = 25 with step 10 gives 3 steps, adding 30 to the capacity.
  size_t steps = n / step + (n % step ? 1 : 0);
  // n = 0 reaches this point only when the array is full, and it still grows by one step.
  if (steps == 0) steps = 1;
  size_t maxElements = kMaxArrayBytes / elementSize_;
  // Keeps capacity_ + steps * step at or below the largest element count without computing a sum
  // that could overflow.
  if (steps > maxElements / step || capacity_ > maxElements - steps * step) return kCapFailure;
  size_t newCapacity = capacity_ + steps * step;
  try {
    storage_.resize(newCapacity * elementSize_);
  } catch (const std::bad_alloc&) {
    return kCapFailure;  // the vector keeps its old storage
  }
  capacity_ = newCapacity;
  return kCapSuccess;
}

CAPStatus CCAPArray::replace(size_t index, size_t removeCount, const void* elements, size_t n) {
  // index == count_ is allowed, and that is how append reaches the end.
  if (!valid_ || index > count_) return kCapFailure;
  if (n > 0 && !elements) return kCapFailure;
  // Clamps the removal at the end: with count 5, index 3 and removeCount 10, only 2 elements go.
  if (removeCount > count_ - index) removeCount = count_ - index;
  size_t maxElements = kMaxArrayBytes / elementSize_;
  if (n > maxElements || count_ - removeCount > maxElements - n) return kCapFailure;
  // New elements that lie inside this array's own storage move when it grows: copy them first.
  std::vector<std::byte> copy;
  const auto* src = static_cast<const std::byte*>(elements);
  std::less<const std::byte*> before;
  // std::less gives a total order even for pointers into unrelated objects, so this test for a
  // source inside storage_ is well defined.
  if (n > 0 && !storage_.empty() && !before(src, storage_.data()) && before(src, storage_.data() + storage_.size())) {
    copy.assign(src, src + n * elementSize_);
    src = copy.data();
  }
  // Only the net growth is reserved; a replacement that does not add elements never reallocates.
  if (n > removeCount && !reserveFor(n - removeCount)) return kCapFailure;
  // base is read after reserveFor, because growing may move the storage.
  std::byte* base = storage_.data();
  size_t tail = count_ - index - removeCount;
  // memmove, because the tail's old and new places overlap. It moves up when n > removeCount and
  // down otherwise.
  std::memmove(base + (index + n) * elementSize_, base + (index + removeCount) * elementSize_,
               tail * elementSize_);
  if (n > 0) std::memcpy(base + index * elementSize_, src, n * elementSize_);
  count_ = count_ - removeCount + n;
  return kCapSuccess;
}

CAPStatus CCAPArray::append(const void* elements, size_t n) {
  if (!valid_) return kCapFailure;
  return replace(count_, 0, elements, n);
}

CAPStatus CCAPArray::insert(size_t index, const void* elements, size_t n) {
  // Unlike replace, insert refuses index == count_. Adding at the end goes through append.
  if (!valid_ || index >= count_) return kCapFailure;
  return replace(index, 0, elements, n);
}

CAPStatus CCAPArray::remove(size_t index, size_t n) {
  // An n that runs past the end is cut by replace, so the count becomes index.
  if (!valid_ || index >= count_) return kCapFailure;
  return replace(index, n, nullptr, 0);
}

void* CCAPArray::at(size_t i) { return valid_ && i < count_ ? storage_.data() + i * elementSize_ : nullptr; }

const void* CCAPArray::at(size_t i) const {
  return valid_ && i < count_ ? storage_.data() + i * elementSize_ : nullptr;
}

// Only shrinks the count; the storage and capacity stay, and the dropped bytes are not cleared.
CAPStatus CCAPArray::setCount(size_t n) {
  if (!valid_ || n > count_) return kCapFailure;
  count_ = n;
  return kCapSuccess;
}

// Compares raw bytes. A start past the end, or n above the count, gives -1.
int64_t CCAPArray::find(const void* elements, size_t n, size_t start) const {
  if (!valid_ || !elements || n == 0 || n > count_) return -1;
  size_t bytes = n * elementSize_;
  for (size_t i = start; i + n <= count_; ++i) {
    if (std::memcmp(storage_.data() + i * elementSize_, elements, bytes) == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

CAPStatus CCAPArray::removeFirst(const void* element) {
  int64_t i = find(element, 1, 0);
  if (i < 0) return kCapFailure;
  return remove(static_cast<size_t>(i), 1);
}

// ---- CCAPPointerList ------------------------------------------------------------------------------------------

namespace {
// A step outside 1 to kMaxPointerGrowthStep falls back to the default: 0 or 20000 both give 10.
int32_t pointerStep(int32_t requested) {
  return requested < 1 || requested > CCAPPointerList::kMaxPointerGrowthStep ? CCAPPointerList::kDefaultGrowthStep
                                                                             : requested;
}
}  // namespace

CCAPPointerList::CCAPPointerList(int32_t growthStep, bool ownsElements)
    : CCAPArray(sizeof(CCAPObject*), pointerStep(growthStep)), owns_(ownsElements) {}

CCAPPointerList::~CCAPPointerList() { clear(); }

CAPStatus CCAPPointerList::add(CCAPObject* p) {
  if (!p) return kCapFailure;
  // Appends the bytes of the pointer value itself, one element of sizeof(CCAPObject*).
  if (!append(&p, 1)) {
    // An owning list takes p over even on failure, so the caller must not use p after a failed
    // add.
    if (owns_) delete p;
    return kCapFailure;
  }
  return kCapSuccess;
}

CCAPObject* CCAPPointerList::get(size_t i) const {
  const void* slot = at(i);
  if (!slot) return nullptr;
  CCAPObject* p;
  // The pointer is copied out of the byte storage with memcpy rather than read through a cast of
  // the slot.
  std::memcpy(&p, slot, sizeof p);
  return p;
}

void CCAPPointerList::clear() {
  if (owns_) {
    // get(i) and count() are read while the count is unchanged; the count drops to 0 only after
    // every object is deleted.
    for (size_t i = 0; i < count(); ++i) delete get(i);
  }
  setCount(0);
}

// ---- CCAPText -------------------------------------------------------------------------------------------------

CCAPText::CCAPText(std::string_view text, int32_t growthStep) : buffer_(growthStep) { assign(text); }

// The buffer holds the characters and then one zero byte. Because index + n never passes length(),
// a replace never touches that zero: "ab\0" spliced at 1, 1 with "xy" gives "axy\0".
CAPStatus CCAPText::splice(size_t index, size_t n, std::string_view text) {
  if (!buffer_.isValid()) return kCapFailure;
  size_t len = length();
  if (index > len) return kCapFailure;
  if (n > len - index) n = len - index;
  // An empty buffer has length 0, so index and n are 0 here and the text plus its zero are
  // appended in one call.
  if (buffer_.count() == 0) {
    // The first change also writes the terminating zero.
    std::string first(text);
    first.push_back('\0');
    return buffer_.append(first.data(), first.size());
  }
  return buffer_.replace(index, n, text.data(), text.size());
}

int64_t CCAPText::findNoCase(char c, size_t start) const {
  // Folds only ASCII A to Z; other bytes must match exactly.
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  std::string_view v = view();
  for (size_t i = start; i < v.size(); ++i) {
    if (lower(v[i]) == lower(c)) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t CCAPText::firstNonWhite() const {
  std::string_view v = view();
  for (size_t i = 0; i < v.size(); ++i) {
    if (!isCapWhite(v[i])) return static_cast<int64_t>(i);
  }
  return -1;
}

// "abc" against "ab" compares "ab" and gives 0; "a" against "ab" gives a negative result.
int CCAPText::compareHead(std::string_view other) const {
  std::string_view v = view();
  std::string_view head = v.substr(0, std::min(v.size(), other.size()));
  return head.compare(other);
}

CAPStatus CCAPText::assign(std::string_view text) {
  if (!buffer_.isValid()) return kCapFailure;
  return splice(0, length(), text);
}

CAPStatus CCAPText::assignSigned(int64_t n) { return assign(std::to_string(n)); }
CAPStatus CCAPText::assignUnsigned(uint64_t n) { return assign(std::to_string(n)); }

void CCAPText::clear() {
  // Keeps a single byte for the zero, so the storage stays and the length becomes 0. A buffer that
  // was never written has no element 0, and nothing is stored.
  if (buffer_.count() > 0) buffer_.setCount(1);
  if (char* p = static_cast<char*>(buffer_.at(0))) *p = '\0';
}

CAPStatus CCAPText::append(char c) { return splice(length(), 0, std::string_view(&c, 1)); }
CAPStatus CCAPText::append(std::string_view text) { return splice(length(), 0, text); }

CAPStatus CCAPText::appendPart(std::string_view text, size_t start, int64_t length) {
  // Appends nothing but still reports failure on an invalid text.
  if (start >= text.size()) return isValid();
  size_t available = text.size() - start;
  // A negative length, or one past the end, is cut to what is left: "hello" from 3 with length 10
  // appends "lo".
  size_t n = length < 0 || static_cast<uint64_t>(length) > available ? available : static_cast<size_t>(length);
  return append(text.substr(start, n));
}

CAPStatus CCAPText::appendQuoted(std::string_view other) {
  std::string quoted;
  quoted.reserve(other.size() + 2);
  quoted.push_back('"');
  quoted.append(other);
  quoted.push_back('"');
  return append(quoted);
}

CAPStatus CCAPText::appendUnsigned(uint64_t n) { return append(std::to_string(n)); }
CAPStatus CCAPText::appendSigned(int64_t n) { return append(std::to_string(n)); }

CAPStatus CCAPText::appendPadded(int64_t n, int width) {
  // The magnitude is taken in unsigned arithmetic, so the most negative int64 is converted without
  // overflow.
  std::string digits = n < 0 ? std::to_string(-static_cast<uint64_t>(n)) : std::to_string(n);
  std::string out = n < 0 ? "-" : "";
  // The width counts digits only, not the sign: -7 at width 3 gives "-007".
  if (width > 0 && digits.size() < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
  return append(out);
}

CAPStatus CCAPText::appendDigit(int d) { return append(d >= 0 && d <= 9 ? static_cast<char>('0' + d) : ' '); }

// 99 becomes 1999 and 5 becomes 1905; 1000 and above are written as given.
CAPStatus CCAPText::appendYear(int year) { return appendPadded(year < 1000 ? year + 1900 : year, 4); }

CAPStatus CCAPText::appendDate(int year, int month, int day) {
  // && stops at the first failure, but the parts already appended stay.
  return appendYear(year) && appendPadded(month, 2) && appendPadded(day, 2) ? kCapSuccess : kCapFailure;
}

CAPStatus CCAPText::appendTime(int hour, int minute, int second, bool twelveHour) {
  // Only hours above 12 change: 13 becomes 1, while 0 and 12 stay as they are.
  if (twelveHour && hour > 12) hour -= 12;
  return appendPadded(hour, 2) && appendPadded(minute, 2) && appendPadded(second, 2) ? kCapSuccess : kCapFailure;
}

CAPStatus CCAPText::appendDateTime(int year, int month, int day, int hour, int minute, int second, bool twelveHour) {
  return appendDate(year, month, day) && append('T') && appendTime(hour, minute, second, twelveHour) ? kCapSuccess
                                                                                                      : kCapFailure;
}

CAPStatus CCAPText::appendUtcDate(int64_t t, bool withMidnightZ) {
  // The UTC breakdown comes from the platform clock; only its date fields are used here.
  platform::clock::DateTime u = platform::clock::toUtc(t);
  if (!appendDate(u.year, u.month, u.day)) return kCapFailure;
  return withMidnightZ ? append(std::string_view("T000000Z")) : kCapSuccess;
}

CAPStatus CCAPText::appendUtcDateTime(int64_t t, bool withZ) {
  platform::clock::DateTime u = platform::clock::toUtc(t);
  if (!appendDateTime(u.year, u.month, u.day, u.hour, u.minute, u.second)) return kCapFailure;
  return withZ ? append('Z') : kCapSuccess;
}

CAPStatus CCAPText::padTo(size_t n) {
  if (!isValid()) return kCapFailure;
  if (length() >= n) return kCapSuccess;
  return append(std::string(n - length(), ' '));
}

CAPStatus CCAPText::truncate(size_t n) {
  if (!isValid()) return kCapFailure;
  if (length() <= n) return kCapSuccess;
  return splice(n, length() - n, {});
}

CAPStatus CCAPText::removeRange(size_t index, size_t n) {
  if (!isValid() || index >= length()) return kCapFailure;
  return splice(index, n, {});
}

CAPStatus CCAPText::insertAt(size_t index, char c) {
  // An index at or past the end appends instead of being refused.
  if (index >= length()) return append(c);
  return splice(index, 0, std::string_view(&c, 1));
}

CAPStatus CCAPText::trimLeft() {
  if (!isValid()) return kCapFailure;
  int64_t first = firstNonWhite();
  // A text that is all white space is emptied.
  if (first < 0) return splice(0, length(), {});
  return first == 0 ? kCapSuccess : splice(0, static_cast<size_t>(first), {});
}

CAPStatus CCAPText::trimRight() {
  if (!isValid()) return kCapFailure;
  std::string_view v = view();
  size_t end = v.size();
  while (end > 0 && isCapWhite(v[end - 1])) --end;
  return end == v.size() ? kCapSuccess : splice(end, v.size() - end, {});
}

// The right side is trimmed first. If that fails, the left side is not tried.
CAPStatus CCAPText::trim() { return trimRight() && trimLeft() ? kCapSuccess : kCapFailure; }

CAPStatus CCAPText::stripQuotes() {
  if (!isValid()) return kCapFailure;
  // A single `"` is removed by the first splice; lastChar() is then 0, so the second removal does
  // not happen.
  if (charAt(0) == '"' && !splice(0, 1, {})) return kCapFailure;
  if (lastChar() == '"' && !splice(length() - 1, 1, {})) return kCapFailure;
  return kCapSuccess;
}

CAPStatus CCAPText::removeQuotes() {
  if (!isValid()) return kCapFailure;
  std::string out;
  for (char c : view()) {
    if (c != '"') out.push_back(c);
  }
  // Reassigns only when some quote was dropped, so a text without quotes is not rewritten.
  return out.size() == length() ? kCapSuccess : assign(out);
}

// ---- CCAPTextList ---------------------------------------------------------------------------------------------

CCAPTextList::CCAPTextList(size_t initialCapacity, int32_t textGrowthStep)
    : CCAPPointerList(static_cast<int32_t>(initialCapacity > 16000 ? 16000 : initialCapacity), true),
      textGrowthStep_(textGrowthStep) {}

CCAPText* CCAPTextList::addText(std::string_view text) {
  // The new text uses the list's growth step. Ownership passes from the unique_ptr to the list
  // only after the text holds its value.
  auto made = std::make_unique<CCAPText>(textGrowthStep_);
  if (!made->isValid() || !made->assign(text)) return nullptr;
  CCAPText* raw = made.release();
  return add(raw) ? raw : nullptr;  // add() deletes it on failure
}

CCAPText* CCAPTextList::textAtGrow(size_t i) {
  // Fills the gap with empty texts: with count 2 and i = 4, three texts are added.
  while (count() <= i) {
    if (!addText({})) return nullptr;
  }
  return textAt(i);
}

int64_t CCAPTextList::indexOf(std::string_view text) const {
  for (size_t i = 0; i < count(); ++i) {
    if (textAt(i)->view() == text) return static_cast<int64_t>(i);
  }
  return -1;
}

// ---- CCAPTokenizer --------------------------------------------------------------------------------------------

CAPStatus CCAPTokenizer::next(CCAPText& field) {
  // Cleared first, so the field is empty when the end is reached.
  field.clear();
  while (position_ < text_.size() && isCapWhite(text_[position_])) ++position_;
  if (position_ >= text_.size()) return kCapFailure;
  enum class State { kStart, kPlain, kQuoted };
  State state = State::kStart;
  size_t start = position_;
  size_t i = position_;
  for (; i < text_.size(); ++i) {
    char c = text_[i];
    if (state == State::kQuoted) {
      if (c == '"') state = State::kPlain;
      continue;
    }
    // For example, in a,"b,c",d with separator ',' the comma inside the quotes is skipped in the
    // quoted state, so the second field is "b,c" with its quotes.
    if (c == separator_) break;  // start or plain: the separator ends the field
    state = c == '"' ? State::kQuoted : State::kPlain;
  }
  std::string_view piece = text_.substr(start, i - start);
  // Moves past the separator that ended the field; at the end of the text the position stays at
  // the end.
  position_ = i < text_.size() ? i + 1 : i;
  if (!field.assign(piece)) return kCapFailure;
  // Removes at most one quote from each end, so "b,c" in quotes becomes b,c.
  if (stripQuotes_ && !field.stripQuotes()) return kCapFailure;
  return kCapSuccess;
}

}  // namespace cap::model
