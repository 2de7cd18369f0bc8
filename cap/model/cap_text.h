// File: cap/model/cap_text.h
// The small value classes the CAP message code builds its payloads with: a growable array of fixed-size
// elements (CCAPArray) with the byte buffer and the pointer and text lists on top of it, a counted text
// (CCAPText) and a quote-aware field splitter (CCAPTokenizer).
//
// Every operation reports a CAPStatus: 1 for success, 0 for failure. A failed allocation leaves the object as
// it was and yields 0; an object whose first allocation failed is invalid, and every later operation on it
// does nothing and yields 0. Indexes outside the array are refused (no change; 0, -1 or null).
//
// Texts carry explicit lengths (std::string_view): nothing is counted up to a NUL and nothing is cut, so a value
// of any length, NUL bytes included, goes through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cap::model {

// 1 for success, 0 for failure.
using CAPStatus = int16_t;
inline constexpr CAPStatus kCapSuccess = 1;
inline constexpr CAPStatus kCapFailure = 0;

// The largest storage one array may hold, in bytes; a request beyond it fails like a failed allocation.
inline constexpr size_t kMaxArrayBytes = size_t{256} << 20;

// A growable array of elements of one fixed size, kept contiguous.
//
// Growth: before n elements are added, the array checks that count + n is below the capacity; otherwise the
// capacity grows by the smallest multiple of the growth step that is at least n.
class CCAPArray {
 public:
  // Obtains storage for one growth step (a step below 1 counts as 1). An element size of 0, or storage that
  // cannot be had, makes the array invalid.
  CCAPArray(size_t elementSize, int32_t growthStep);
  virtual ~CCAPArray() = default;
  CCAPArray(const CCAPArray&) = delete;
  CCAPArray& operator=(const CCAPArray&) = delete;

  CAPStatus isValid() const { return valid_ ? kCapSuccess : kCapFailure; }
  size_t count() const { return count_; }
  size_t capacity() const { return capacity_; }
  int32_t growthStep() const { return growthStep_; }
  size_t elementSize() const { return elementSize_; }

  // Copies n elements from elements (n * elementSize bytes) to the end. n = 0 succeeds and changes nothing.
  CAPStatus append(const void* elements, size_t n);
  // Inserts n elements before index, which must be inside the array (index < count); later elements move up.
  CAPStatus insert(size_t index, const void* elements, size_t n);
  // Removes n elements at index (index < count). When index + n reaches the end the count becomes index.
  CAPStatus remove(size_t index, size_t n);
  // Replaces the removeCount elements at index (cut at the end) by n new ones; index may equal count (an
  // append). The growth check counts only the elements added beyond those removed.
  CAPStatus replace(size_t index, size_t removeCount, const void* elements, size_t n);
  // Element i, or null when i is outside the array or the array is invalid.
  void* at(size_t i);
  const void* at(size_t i) const;
  // Truncates to n elements; refused when n is above the count.
  CAPStatus setCount(size_t n);
  // The first index at or after start where the run of n elements equals elements; -1 when none.
  int64_t find(const void* elements, size_t n, size_t start = 0) const;
  // Finds the element from index 0 and removes it; 0 when it is not there.
  CAPStatus removeFirst(const void* element);

 protected:
  // Makes room for n more elements by the growth rule above.
  CAPStatus reserveFor(size_t n);
  std::byte* data() { return storage_.data(); }
  const std::byte* data() const { return storage_.data(); }

 private:
  std::vector<std::byte> storage_;
  size_t elementSize_;
  int32_t growthStep_;
  size_t count_ = 0;
  size_t capacity_ = 0;
  bool valid_ = false;
};

// A CCAPArray of bytes; its growth step is the requested one, at least 1.
class CCAPByteBuffer : public CCAPArray {
 public:
  explicit CCAPByteBuffer(int32_t growthStep = 10) : CCAPArray(1, growthStep < 1 ? 1 : growthStep) {}
  const char* chars() const { return reinterpret_cast<const char*>(data()); }
};

// Base of the objects a pointer list may own: deleted through the virtual destructor.
class CCAPObject {
 public:
  virtual ~CCAPObject() = default;
};

// A CCAPArray of object pointers. A growth step below 1 or above kMaxPointerGrowthStep gives the default, 10.
// An owning list deletes its objects when it is cleared or destroyed.
class CCAPPointerList : public CCAPArray {
 public:
  static constexpr int32_t kDefaultGrowthStep = 10;
  static constexpr int32_t kMaxPointerGrowthStep = 16000;

  explicit CCAPPointerList(int32_t growthStep = kDefaultGrowthStep, bool ownsElements = true);
  ~CCAPPointerList() override;

  // Appends p. For an owning list the list takes p over, also when the append fails (it is then deleted), so
  // nothing leaks; a null p is refused.
  CAPStatus add(CCAPObject* p);
  // Element i, or null outside the list.
  CCAPObject* get(size_t i) const;
  // Drops every element (deleting them when the list owns them); the storage is kept.
  void clear();
  bool ownsElements() const { return owns_; }

 private:
  bool owns_;
};

// A counted text: the characters followed by exactly one zero byte in an owned byte buffer, so c_str() is
// always terminated. Its length is the buffer's count less one (0 when the buffer is empty).
class CCAPText : public CCAPObject {
 public:
  explicit CCAPText(int32_t growthStep = 10) : buffer_(growthStep) {}
  explicit CCAPText(std::string_view text, int32_t growthStep = 10);
  CCAPText(const CCAPText&) = delete;
  CCAPText& operator=(const CCAPText&) = delete;

  CAPStatus isValid() const { return buffer_.isValid(); }
  const CCAPByteBuffer& buffer() const { return buffer_; }

  // ---- query
  size_t length() const { return buffer_.count() == 0 ? 0 : buffer_.count() - 1; }
  bool isEmpty() const { return length() == 0; }
  std::string_view view() const { return {buffer_.count() ? buffer_.chars() : "", length()}; }
  const char* c_str() const { return buffer_.count() ? buffer_.chars() : ""; }
  std::string str() const { return std::string(view()); }
  // The character at i; 0 outside the text.
  char charAt(size_t i) const { return i < length() ? buffer_.chars()[i] : '\0'; }
  // The last character; 0 when empty.
  char lastChar() const { return isEmpty() ? '\0' : buffer_.chars()[length() - 1]; }
  // The index of c at or after start, ignoring ASCII letter case; -1 when none.
  int64_t findNoCase(char c, size_t start = 0) const;
  // The index of the first character that is not white space (tab, line feed, carriage return, blank); -1 when
  // none.
  int64_t firstNonWhite() const;
  // Compares the first other.length() characters with other, byte by byte (a shorter text compares as its
  // bytes followed by nothing): <0, 0 or >0.
  int compareHead(std::string_view other) const;

  // ---- assign
  CAPStatus assign(std::string_view text);
  CAPStatus assign(const CCAPText& other) { return assign(std::string(other.view())); }
  CAPStatus assignSigned(int64_t n);
  CAPStatus assignUnsigned(uint64_t n);
  void clear();

  // ---- append
  CAPStatus append(char c);
  CAPStatus append(std::string_view text);
  CAPStatus append(const CCAPText& other) { return append(std::string(other.view())); }
  // Part of text from start: a negative length, or one past the end, is cut to the end; start past the end
  // appends nothing and succeeds.
  CAPStatus appendPart(std::string_view text, size_t start, int64_t length);
  // other in double quotes.
  CAPStatus appendQuoted(std::string_view other);

  // ---- numbers
  CAPStatus appendUnsigned(uint64_t n);
  CAPStatus appendSigned(int64_t n);
  // n right-aligned with '0' to width ("07" for 7 at width 2); a negative number gets its '-' first.
  CAPStatus appendPadded(int64_t n, int width);
  // The character of digit d ('0'…'9'); any other value gives a blank.
  CAPStatus appendDigit(int d);

  // ---- dates (digits only, no separators)
  // The year in 4 digits; a year below 1000 has 1900 added (99 -> 1999).
  CAPStatus appendYear(int year);
  // Year, month and day: "20011231".
  CAPStatus appendDate(int year, int month, int day);
  // Hour, minute and second: "235900". With twelveHour set an hour above 12 is written less 12.
  CAPStatus appendTime(int hour, int minute, int second, bool twelveHour = false);
  // Date, "T", time: "20011231T235900".
  CAPStatus appendDateTime(int year, int month, int day, int hour, int minute, int second, bool twelveHour = false);
  // The instant t (seconds since 1970 UTC) broken down as universal time: the date, then "T000000Z" when
  // withMidnightZ is set.
  CAPStatus appendUtcDate(int64_t t, bool withMidnightZ);
  // The instant t as universal date and time, then "Z" when withZ is set.
  CAPStatus appendUtcDateTime(int64_t t, bool withZ);

  // ---- edit
  // Pads with blanks up to length n (no change when already as long).
  CAPStatus padTo(size_t n);
  // Cuts to length n (no change when already as short).
  CAPStatus truncate(size_t n);
  // Removes n characters at index (index inside the text; n cut at the end).
  CAPStatus removeRange(size_t index, size_t n);
  CAPStatus removeAt(size_t index) { return removeRange(index, 1); }
  // Inserts c before index; appends when index is at or past the end.
  CAPStatus insertAt(size_t index, char c);

  // ---- trim: white space is tab, line feed, carriage return and blank
  CAPStatus trimLeft();
  CAPStatus trimRight();
  CAPStatus trim();

  // ---- quotes
  // Removes one leading and one trailing double quote, where present.
  CAPStatus stripQuotes();
  // Removes every double quote.
  CAPStatus removeQuotes();

 private:
  // Replaces n characters at index by text, keeping exactly one terminating zero.
  CAPStatus splice(size_t index, size_t n, std::string_view text);
  CCAPByteBuffer buffer_;
};

// True for tab, line feed, carriage return and blank.
inline bool isCapWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A pointer list of owned CCAPText objects, made with an initial capacity and the growth step of the texts it
// creates. Asking for element n with textAt creates empty texts up to n.
class CCAPTextList : public CCAPPointerList {
 public:
  explicit CCAPTextList(size_t initialCapacity = 5, int32_t textGrowthStep = 20);

  // Text i, or null outside the list.
  CCAPText* textAt(size_t i) const { return static_cast<CCAPText*>(get(i)); }
  // Text i, creating empty texts up to i; null when a text cannot be made.
  CCAPText* textAtGrow(size_t i);
  // Appends a new text holding text; null when it cannot be made.
  CCAPText* addText(std::string_view text);
  // The index of the first text equal to text (exact comparison); -1 when none.
  int64_t indexOf(std::string_view text) const;

 private:
  int32_t textGrowthStep_;
};

// Splits a text into fields at a separator, aware of double quotes: a separator between double quotes belongs
// to the field, and a doubled quote ("") inside quotes keeps the field quoted.
//
// next(): white space from the position onward is skipped (no field at the end of the text); characters are
// then read with three classes (the separator, the double quote, any other) and four states (start, plain,
// quoted, end): start and plain go to end on the separator and to quoted on a quote; quoted goes back to plain
// on a quote only. The field runs up to the character before the separator that ended it (or the end of the
// text); the position moves past that separator. With strip quotes on (the default) one leading and one
// trailing double quote are removed from the field.
class CCAPTokenizer {
 public:
  explicit CCAPTokenizer(char separator = ' ') : separator_(separator) {}

  // The text to split (not copied: it must outlive the splitting); the position goes back to 0.
  void setText(std::string_view text) {
    text_ = text;
    position_ = 0;
  }
  void setSeparator(char c) { separator_ = c; }
  void setStripQuotes(bool on) { stripQuotes_ = on; }
  void reset() {
    text_ = {};
    position_ = 0;
  }
  size_t position() const { return position_; }
  // What is left from the position on.
  std::string_view rest() const { return position_ < text_.size() ? text_.substr(position_) : std::string_view(); }

  // The next field into field; 0 at the end of the text (field then empty).
  CAPStatus next(CCAPText& field);

 private:
  std::string_view text_;
  size_t position_ = 0;
  char separator_;
  bool stripQuotes_ = true;
};

}  // namespace cap::model
