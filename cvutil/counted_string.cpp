// File: cvutil/counted_string.cpp
// Counted strings on the local heap and the labelled-text store built on them.
#include "cvutil/counted_string.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "cvutil/session_log.h"
#include "platform/base/mem.h"

namespace cvutil {
namespace {

// A null text counts as length 0, so the constructor and Assign turn a null pointer into an empty
// string rather than reading it.
int32_t lengthOf(const char* text) { return text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0; }

// Position of needle in haystack[from, length), or -1.
int32_t findText(const CountedString& haystack, int32_t from, const std::string& needle) {
  // An empty needle or a start outside [0, length] gives -1; a start equal to the length searches
  // nothing and also gives -1. Example: haystack "ab: x", needle ": ", from 0 gives 2.
  if (needle.empty() || from < 0 || from > haystack.length()) return -1;
  const char* base = haystack.text();
  const char* end = base + haystack.length();
  const char* hit = std::search(base + from, end, needle.begin(), needle.end());
  return hit == end ? -1 : static_cast<int32_t>(hit - base);
}

}  // namespace

// --- CountedString ---

CountedString::CountedString(const char* text) { set(text, lengthOf(text)); }
// Copies go through set, so each copy owns its own heap block.
CountedString::CountedString(const CountedString& other) { set(other.text_, other.length_); }
CountedString& CountedString::operator=(const CountedString& other) {
  if (this != &other) set(other.text_, other.length_);
  return *this;
}
// A move hands over the heap block itself and leaves the source empty, so only one destructor
// frees it.
CountedString::CountedString(CountedString&& other) noexcept : length_(other.length_), text_(other.text_) {
  other.length_ = 0;
  other.text_ = nullptr;
}
CountedString& CountedString::operator=(CountedString&& other) noexcept {
  if (this != &other) {
    // The block this string held is freed before the other's is taken over.
    clear();
    length_ = other.length_;
    text_ = other.text_;
    other.length_ = 0;
    other.text_ = nullptr;
  }
  return *this;
}
CountedString::~CountedString() { clear(); }

void CountedString::clear() {
  if (text_ != nullptr) platform::mem::localFree(text_);
  text_ = nullptr;
  length_ = 0;
}

// Null data or a length of zero or less empties the string. If the allocation fails, the string
// ends empty rather than keeping its old text.
void CountedString::set(const char* data, int32_t length) {
  if (data == nullptr || length <= 0) {
    clear();
    return;
  }
  // Allocate first: data may point into the old text.
  char* fresh = static_cast<char*>(platform::mem::localAlloc(platform::mem::kLptr, static_cast<size_t>(length) + 1));
  if (fresh != nullptr) std::memcpy(fresh, data, static_cast<size_t>(length));
  clear();
  if (fresh != nullptr) {
    text_ = fresh;
    length_ = length;
  }
}

void CountedString::Assign(const char* text) { set(text, lengthOf(text)); }

// The joined text is built in a temporary before set, so a or b may be this string itself.
void CountedString::Concat(const CountedString& a, const CountedString& b) {
  std::string joined;
  joined.reserve(static_cast<size_t>(a.length_) + static_cast<size_t>(b.length_));
  joined.append(a.text(), static_cast<size_t>(a.length_)).append(b.text(), static_cast<size_t>(b.length_));
  set(joined.data(), static_cast<int32_t>(joined.size()));
}

// The start is clamped into [0, length - 1] and the count is cut to what remains. Example:
// "abcdef" with start 2 and count 10 keeps count 4 and leaves "ab". A count of zero or less copies
// the source unchanged.
void CountedString::Remove(const CountedString& source, int32_t start, int32_t count) {
  const int32_t length = source.length_;
  if (length == 0) {
    clear();
    return;
  }
  if (start >= length) start = length - 1;
  if (start < 0) start = 0;
  if (count <= 0) {
    if (this != &source) set(source.text_, length);
    return;
  }
  if (count > length - start) count = length - start;
  std::string rest(source.text(), static_cast<size_t>(start));
  rest.append(source.text() + start + count, static_cast<size_t>(length - start - count));
  set(rest.data(), static_cast<int32_t>(rest.size()));
}

// A start past the end is clamped to the last character, so Mid never comes back empty for a
// non-empty source and a positive count. Example: "abcdef" with start 4 and count 5 clips the
// count to 2 and gives "ef".
void CountedString::Mid(const CountedString& source, int32_t start, int32_t count) {
  const int32_t length = source.length_;
  if (length == 0 || count <= 0) {
    clear();
    return;
  }
  if (start < 0) start = 0;
  if (start >= length) start = length - 1;
  if (count > length - start) count = length - start;
  std::string part(source.text() + start, static_cast<size_t>(count));
  set(part.data(), count);
}

// The index is clamped to [0, source length]. Example: "abcd" with index 9 and insertion "xy"
// gives "abcdxy". When either side is empty, the result is a copy of the other.
void CountedString::Insert(const CountedString& source, int32_t index, const CountedString& insertion) {
  if (insertion.length_ == 0) {
    if (this != &source) set(source.text_, source.length_);
    return;
  }
  if (source.length_ == 0) {
    if (this != &insertion) set(insertion.text_, insertion.length_);
    return;
  }
  if (index < 0) index = 0;
  if (index > source.length_) index = source.length_;
  std::string joined(source.text(), static_cast<size_t>(index));
  joined.append(insertion.text(), static_cast<size_t>(insertion.length_));
  joined.append(source.text() + index, static_cast<size_t>(source.length_ - index));
  set(joined.data(), static_cast<int32_t>(joined.size()));
}

// This string is passed as the source; that works because the result is assembled in a temporary
// before set replaces the text.
void CountedString::Insert(int32_t index, const char* text) {
  CountedString insertion(text);
  Insert(*this, index, insertion);
}

// --- CountedStringArray ---

CountedString* CountedStringArray::Create(int32_t n) {
  // Entries are built with placement new in a raw local-heap block, so the block must be released
  // with Free, which runs each destructor before freeing it. On failure kOutOfMemory is reported
  // and null is returned.
  if (n <= 0) return nullptr;
  void* block = platform::mem::localAlloc(platform::mem::kLptr, sizeof(CountedString) * static_cast<size_t>(n));
  if (block == nullptr) {
    ReportError(__FILE__, __LINE__, kOutOfMemory, kOutOfMemory);
    return nullptr;
  }
  auto* entries = static_cast<CountedString*>(block);
  for (int32_t i = 0; i < n; ++i) new (&entries[i]) CountedString();
  return entries;
}

void CountedStringArray::Free(CountedString* entries, int32_t n) {
  if (entries == nullptr) return;
  for (int32_t i = 0; i < n; ++i) entries[i].~CountedString();
  platform::mem::localFree(entries);
}

CountedStringArray::~CountedStringArray() { Free(entries_, size_); }

// Every size change, including a shrink, allocates a new block and moves the first min(size, n)
// entries into it; any added entries start empty. If the allocation fails, the old entries and
// size are left as they were.
int32_t CountedStringArray::SetSize(int32_t n) {
  if (n < 0) return kOutOfMemory;
  if (n == 0) {
    Free(entries_, size_);
    entries_ = nullptr;
    size_ = 0;
    return 0;
  }
  CountedString* fresh = Create(n);
  if (fresh == nullptr) return kOutOfMemory;
  const int32_t keep = size_ < n ? size_ : n;
  for (int32_t i = 0; i < keep; ++i) fresh[i] = std::move(entries_[i]);
  Free(entries_, size_);
  entries_ = fresh;
  size_ = n;
  return 0;
}

// Arguments that reach outside the array are ignored without an error. Example: with size 5, first
// 1 and count 2, entries 3 and 4 move to 1 and 2, leaving 3 entries.
void CountedStringArray::RemoveRange(int32_t first, int32_t count) {
  if (first < 0 || first >= size_ || count <= 0 || count > size_ - first) return;
  for (int32_t i = first; i + count < size_; ++i) entries_[i] = std::move(entries_[i + count]);
  const int32_t remaining = size_ - count;
  if (remaining == 0) {
    SetSize(0);
    return;
  }
  // Shrinking keeps the first entries; when no new block can be had, the array keeps its block and only its
  // count shrinks (the entries past it are emptied).
  if (SetSize(remaining) != 0) {
    for (int32_t i = remaining; i < size_; ++i) entries_[i].Assign(nullptr);
  }
}

// --- LabeledText ---

LabeledText::LabeledText() : separator_("\r\n") {}

// With no separator, an entry is startMarker, then "label: ", the value and endMarker; a missing
// end marker means the entry is not found. With a separator, a value runs to the next separator or
// to the end of the text. A leading separator is searched for so that a label ending another label
// does not match.
bool LabeledText::find(const char* label, Found& found) const {
  if (text_.empty() || label == nullptr) return false;
  const std::string key = std::string(label) + ": ";
  if (separator_.empty()) {
    const std::string searched = std::string(startMarker_.text()) + key;
    int32_t pos = findText(text_, 0, searched);
    if (pos < 0) return false;
    found.labelPos = pos;
    found.valueStart = pos + static_cast<int32_t>(searched.size());
    int32_t end = endMarker_.empty() ? -1 : findText(text_, found.valueStart, endMarker_.text());
    if (end < 0) return false;
    found.valueEnd = end;
    found.next = end + endMarker_.length();
    return true;
  }
  const std::string separator = separator_.text();
  // Example: in "Name: Bo\r\nCity: X", "Name" matches at the start with valueStart 6, valueEnd 8
  // and next 10. "City" is found at 8 with valueStart 16 and valueEnd and next both 17, so
  // removing [8, 17) also takes its leading separator.
  bool atStart = std::strncmp(text_.text(), key.c_str(), key.size()) == 0;
  if (atStart) {
    found.labelPos = 0;
    found.valueStart = static_cast<int32_t>(key.size());
  } else {
    int32_t pos = findText(text_, 0, separator + key);
    if (pos < 0) return false;
    found.labelPos = pos;
    found.valueStart = pos + static_cast<int32_t>(separator.size() + key.size());
  }
  int32_t end = findText(text_, found.valueStart, separator);
  found.valueEnd = end < 0 ? text_.length() : end;
  found.next = found.valueEnd;
  // An entry that starts the text without a separator takes the separator behind it, so that the range
  // [labelPos, next) is the entry with exactly one of its separators.
  if (atStart && end >= 0) found.next = end + static_cast<int32_t>(separator.size());
  return true;
}

// Reading consumes the entry: the value is copied out, then the entry is cut from the text. The
// pointer returned stays valid until the next GetValue. An empty value returns "" and leaves its
// entry in place.
const char* LabeledText::GetValue(const char* label) {
  Found found;
  if (!find(label, found) || found.valueEnd == found.valueStart) return "";
  value_.Mid(text_, found.valueStart, found.valueEnd - found.valueStart);
  text_.Remove(text_, found.labelPos, found.next - found.labelPos);
  return value_.text();
}

// A null label or a null or empty value changes nothing and returns 0, so an entry cannot be
// cleared this way. An existing entry has only its value replaced in place; a new one goes in
// front when putFirst is set, otherwise at the end. The result is 1 whenever the text ends
// non-empty.
int32_t LabeledText::SetValue(const char* label, const char* value, bool putFirst) {
  if (value == nullptr || value[0] == '\0' || label == nullptr) return 0;
  Found found;
  if (find(label, found)) {
    std::string replaced(text_.text(), static_cast<size_t>(found.valueStart));
    replaced += value;
    replaced.append(text_.text() + found.valueEnd, static_cast<size_t>(text_.length() - found.valueEnd));
    text_.Assign(replaced.c_str());
  } else {
    std::string entry;
    std::string current = text_.text();
    if (separator_.empty()) {
      entry = std::string(startMarker_.text()) + label + ": " + value + endMarker_.text();
      text_.Assign((putFirst ? entry + current : current + entry).c_str());
    } else if (putFirst) {
      entry = std::string(label) + ": " + value + separator_.text();
      text_.Assign((entry + current).c_str());
    } else {
      entry = std::string(separator_.text()) + label + ": " + value;
      text_.Assign((current + entry).c_str());
    }
  }
  return text_.empty() ? 0 : 1;
}

}  // namespace cvutil
