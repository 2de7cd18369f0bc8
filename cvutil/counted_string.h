// File: cvutil/counted_string.h
// CountedString (a length and a text on the local heap), CountedStringArray (a fixed array of them) and
// LabeledText (a text of "Label: value" entries whose single values can be looked up, taken out and set).
//
// A null text and an empty text are the same value: text() gives "" for both. Every operation that fails to
// allocate leaves its target empty and reports nothing; only array creation reports (7004).
#pragma once

#include <cstdint>

namespace cvutil {

inline constexpr int32_t kOutOfMemory = 7004;

class CountedString {
 public:
  CountedString() = default;
  // A copy of text; null gives an empty string.
  explicit CountedString(const char* text);
  CountedString(const CountedString& other);
  CountedString& operator=(const CountedString& other);
  CountedString(CountedString&& other) noexcept;
  CountedString& operator=(CountedString&& other) noexcept;
  ~CountedString();

  int32_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  // The text, "" when empty; valid until the string changes.
  const char* text() const { return text_ != nullptr ? text_ : ""; }

  // Frees the old text, then copies text (null gives empty).
  void Assign(const char* text);
  // this = a followed by b; a or b may be this string. Empty when both are empty.
  void Concat(const CountedString& a, const CountedString& b);
  // this = source without count characters from start. A start at or beyond the length counts as length - 1,
  // a negative start as 0; the count is cut at the end; count <= 0 copies source. source may be this.
  void Remove(const CountedString& source, int32_t start, int32_t count);
  // this = count characters of source from start. A negative start counts as 0, one at or beyond the length as
  // length - 1; the count is cut at the end; count <= 0 gives empty. source may be this.
  void Mid(const CountedString& source, int32_t start, int32_t count);
  // this = source with insertion placed before the character at index (negative: 0; beyond the length:
  // appended). An empty insertion gives a copy of source. source or insertion may be this.
  void Insert(const CountedString& source, int32_t index, const CountedString& insertion);
  // The same on this string with a plain text.
  void Insert(int32_t index, const char* text);

 private:
  // Replaces the contents with length bytes of data (which may point into the old text).
  void set(const char* data, int32_t length);
  void clear();

  int32_t length_ = 0;
  char* text_ = nullptr;  // local heap, length_ + 1 bytes, or null when empty
};

// A fixed array of CountedString on the local heap.
class CountedStringArray {
 public:
  CountedStringArray() = default;
  CountedStringArray(const CountedStringArray&) = delete;
  CountedStringArray& operator=(const CountedStringArray&) = delete;
  ~CountedStringArray();

  // n empty entries on the local heap; null (after reporting 7004 through ReportError) when memory runs out.
  // n <= 0 gives null without a report.
  static CountedString* Create(int32_t n);
  // Frees every entry's text, then the array. Null is ignored.
  static void Free(CountedString* entries, int32_t n);

  // n = 0 frees the array; otherwise the array gets n entries, keeping the first min(old, n). On allocation
  // failure returns 7004 and the array stays as it was. Negative n gives 7004 too.
  int32_t SetSize(int32_t n);
  // Removes count entries from first, moving later entries down. Ignored when first < 0, first beyond the last
  // index, count <= 0 or first + count beyond the size.
  void RemoveRange(int32_t first, int32_t count);

  int32_t size() const { return size_; }
  // Entry i; i must be in 0..size()-1.
  CountedString& operator[](int32_t i) { return entries_[i]; }
  const CountedString& operator[](int32_t i) const { return entries_[i]; }

 private:
  CountedString* entries_ = nullptr;
  int32_t size_ = 0;
};

// "Label: value" entries separated by a separator (CR LF by default), or, with an empty separator, each
// between a start and an end marker.
class LabeledText {
 public:
  LabeledText();

  void SetText(const char* text) { text_.Assign(text); }
  // The whole text, "" when empty.
  const char* GetText() const { return text_.text(); }
  void SetSeparator(const char* separator) { separator_.Assign(separator); }
  void SetMarkers(const char* start, const char* end) {
    startMarker_.Assign(start);
    endMarker_.Assign(end);
  }

  // The value of label, taken out of the text together with exactly one separator of its entry. "" (and the
  // text unchanged) when the label is missing or its value is empty. The result is owned by this object and
  // valid until the next call.
  const char* GetValue(const char* label);
  // Sets the value of label: replaces it in place when the entry exists, else adds a new entry at the end (or
  // at the start when putFirst). A null or empty value changes nothing. Returns 1 when the text changed and
  // is not empty, else 0.
  int32_t SetValue(const char* label, const char* value, bool putFirst);

 private:
  struct Found {
    int32_t labelPos = 0;    // start of the entry (of its leading separator or start marker)
    int32_t valueStart = 0;
    int32_t valueEnd = 0;
    int32_t next = 0;        // end of the entry, including one separator or the end marker
  };
  bool find(const char* label, Found& found) const;

  CountedString separator_;
  CountedString startMarker_;
  CountedString endMarker_;
  CountedString text_;
  CountedString value_;
};

}  // namespace cvutil
