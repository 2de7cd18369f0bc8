// Tests of the growable array family, the counted text and the field splitter.
#include "cap/model/cap_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace cap::model {
namespace {

// Pointer lists turn any request outside 1 to 16000 into a step of 10, while byte buffers raise
// zero or negative requests to 1 and keep requests above 16000 as given, so 20000 gives steps of
// 10 and 20000.
TEST(CapArray, GrowthStepsAreClampedPerKind) {
  struct Row {
    const char* name;
    int32_t requested;
    int32_t pointerStep;
    int32_t byteStep;
  } rows[] = {
      {"zero", 0, 10, 1},
      {"negative", -3, 10, 1},
      {"largest accepted", 16000, 16000, 16000},
      {"above the largest", 20000, 10, 20000},
      {"ordinary", 7, 7, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CCAPPointerList list(r.requested);
    CCAPByteBuffer bytes(r.requested);
    EXPECT_EQ(list.growthStep(), r.pointerStep);
    // A new pointer list already holds room for one step of elements.
    EXPECT_EQ(list.capacity(), static_cast<size_t>(r.pointerStep));
    EXPECT_EQ(bytes.growthStep(), r.byteStep);
  }
}

// Growth happens once count plus the new elements reaches the capacity, not only when it passes
// it, so a full array always keeps at least one free slot after an append.
TEST(CapArray, GrowsBySmallestMultipleOfTheStepThatHoldsTheNewElements) {
  CCAPByteBuffer b(4);
  ASSERT_EQ(b.capacity(), 4u);
  EXPECT_EQ(b.append("abc", 3), kCapSuccess);  // 0 + 3 < 4: no growth
  EXPECT_EQ(b.capacity(), 4u);
  EXPECT_EQ(b.append("d", 1), kCapSuccess);  // 3 + 1 is not below 4: one step
  EXPECT_EQ(b.capacity(), 8u);
  // The step count depends on the new elements alone: 9 over a step of 4 rounds up to 3 steps, so
  // 8 + 12 = 20, although 16 would already hold the 13 elements.
  EXPECT_EQ(b.append("0123456789", 9), kCapSuccess);  // 9 needs three steps of 4
  EXPECT_EQ(b.capacity(), 20u);
  EXPECT_EQ(b.count(), 13u);
  EXPECT_EQ(std::string(b.chars(), b.count()), "abcd012345678");
}

// Valid indexes run from 0 to count - 1, and a failed call leaves the array unchanged.
TEST(CapArray, RefusesIndexesOutsideAndOversizedRequestsWithoutChange) {
  CCAPByteBuffer b(8);
  ASSERT_EQ(b.append("abcdef", 6), kCapSuccess);
  EXPECT_EQ(b.insert(6, "x", 1), kCapFailure);  // the end is not inside the array
  EXPECT_EQ(b.remove(6, 1), kCapFailure);
  EXPECT_EQ(b.at(6), nullptr);
  EXPECT_EQ(b.setCount(7), kCapFailure);
  // A run whose byte size cannot be held fails like a failed allocation and leaves the array as it was.
  EXPECT_EQ(b.append("x", kMaxArrayBytes), kCapFailure);
  CCAPPointerList ptrs;
  // SIZE_MAX / 2 pointers overflow the byte size, which the list must catch before it allocates.
  EXPECT_EQ(ptrs.append("x", SIZE_MAX / 2), kCapFailure);
  EXPECT_EQ(std::string(b.chars(), b.count()), "abcdef");

  EXPECT_EQ(b.insert(2, "XY", 2), kCapSuccess);
  EXPECT_EQ(std::string(b.chars(), b.count()), "abXYcdef");
  // A removal may run past the end, but it must start inside the array.
  EXPECT_EQ(b.remove(6, 100), kCapSuccess);  // reaching the end: count becomes the index
  EXPECT_EQ(std::string(b.chars(), b.count()), "abXYcd");
  EXPECT_EQ(b.find("Yc", 2), 3);
  // With a third argument of 4, the match at index 3 is not reported.
  EXPECT_EQ(b.find("Yc", 2, 4), -1);
  EXPECT_EQ(b.removeFirst("X"), kCapSuccess);
  EXPECT_EQ(b.removeFirst("X"), kCapFailure);
  EXPECT_EQ(std::string(b.chars(), b.count()), "abYcd");
  // An array built with a zero first argument reports itself not valid.
  EXPECT_EQ(CCAPArray(0, 5).isValid(), kCapFailure);
}

// An owned element that counts its deletions, to show the owning list deletes through the virtual destructor.
struct Counted : CCAPObject {
  explicit Counted(int* deletions) : deletions_(deletions) {}
  ~Counted() override { ++*deletions_; }
  // Points to a counter owned by the test, which must outlive every Counted that refers to it.
  int* deletions_;
};

TEST(CapPointerList, OwningListDeletesItsElementsOnClearAndDestruction) {
  int deletions = 0;
  {
    // A step of 2 with five adds makes the owning list grow twice while it keeps ownership of
    // every element.
    CCAPPointerList owning(2);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(owning.add(new Counted(&deletions)), kCapSuccess);
    EXPECT_EQ(owning.count(), 5u);
    owning.clear();
    EXPECT_EQ(deletions, 5);
    ASSERT_EQ(owning.add(new Counted(&deletions)), kCapSuccess);
  }
  EXPECT_EQ(deletions, 6);
  // kept lives on the stack, so only a list built not to own its elements may hold it; its own
  // destructor runs at the end of the test, after the last check.
  Counted kept(&deletions);
  {
    CCAPPointerList borrowing(10, false);
    ASSERT_EQ(borrowing.add(&kept), kCapSuccess);
  }
  EXPECT_EQ(deletions, 6);
}

TEST(CapTextList, AskingForElementNCreatesEmptyTextsUpToIt) {
  CCAPTextList list(5, 20);
  // Elements 0 to 3 are created, so the count becomes 4, and each new text takes the list's second
  // constructor argument, 20, as its buffer step.
  CCAPText* t = list.textAtGrow(3);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(list.count(), 4u);
  EXPECT_TRUE(list.textAt(0)->isEmpty());
  EXPECT_EQ(list.textAt(0)->buffer().growthStep(), 20);
  EXPECT_EQ(list.textAt(4), nullptr);
}

TEST(CapText, EditingKeepsExactlyOneTerminatingZero) {
  CCAPText t;
  EXPECT_TRUE(t.isEmpty());
  EXPECT_STREQ(t.c_str(), "");
  ASSERT_EQ(t.assign("abcd"), kCapSuccess);
  // The buffer holds the characters plus one zero byte, so "abcd" counts 5.
  EXPECT_EQ(t.buffer().count(), 5u);
  EXPECT_EQ(t.removeRange(3, 5), kCapSuccess);  // 5 at index 3 of a 4-character text: the first 3 stay
  EXPECT_EQ(t.str(), "abc");
  EXPECT_EQ(t.buffer().count(), 4u);
  EXPECT_EQ(t.buffer().chars()[3], '\0');
  // Index 3 of "abc" is the terminating zero, which cannot start a removal.
  EXPECT_EQ(t.removeRange(3, 1), kCapFailure);
  EXPECT_EQ(t.insertAt(1, 'X'), kCapSuccess);
  EXPECT_EQ(t.insertAt(99, 'Z'), kCapSuccess);  // at or past the end: appended
  EXPECT_EQ(t.str(), "aXbcZ");
  // Padding adds blanks up to the given length.
  EXPECT_EQ(t.padTo(7), kCapSuccess);
  EXPECT_EQ(t.str(), "aXbcZ  ");
  EXPECT_EQ(t.truncate(2), kCapSuccess);
  EXPECT_EQ(t.str(), "aX");
  EXPECT_EQ(t.append(t), kCapSuccess);  // appending itself reads the text before it grows
  EXPECT_EQ(t.str(), "aXaX");
  EXPECT_EQ(t.buffer().count(), t.length() + 1);
}

TEST(CapText, AppendFamilies) {
  struct Row {
    const char* name;
    std::string (*make)();
    const char* expected;
  } rows[] = {
      {"padded 7 to width 2", [] { CCAPText t; t.appendPadded(7, 2); return t.str(); }, "07"},
      {"padded wider than width", [] { CCAPText t; t.appendPadded(12345, 2); return t.str(); }, "12345"},
      {"year 99", [] { CCAPText t; t.appendYear(99); return t.str(); }, "1999"},
      {"year 2001", [] { CCAPText t; t.appendYear(2001); return t.str(); }, "2001"},
      {"date", [] { CCAPText t; t.appendDate(2001, 2, 3); return t.str(); }, "20010203"},
      {"date-time 12-hour", [] { CCAPText t; t.appendDateTime(2001, 2, 3, 15, 4, 5, true); return t.str(); },
       "20010203T030405"},
      {"date-time 24-hour", [] { CCAPText t; t.appendDateTime(2001, 2, 3, 15, 4, 5); return t.str(); },
       "20010203T150405"},
      {"utc date with midnight", [] { CCAPText t; t.appendUtcDate(1009843140, true); return t.str(); },
       "20011231T000000Z"},
      {"utc date-time with Z", [] { CCAPText t; t.appendUtcDateTime(1009843140, true); return t.str(); },
       "20011231T235900Z"},
      {"utc date-time after 2038", [] { CCAPText t; t.appendUtcDateTime(2556143999, false); return t.str(); },
       "20501231T235959"},
      {"digit and non-digit", [] { CCAPText t; t.appendDigit(4); t.appendDigit(12); return t.str(); }, "4 "},
      {"signed", [] { CCAPText t; t.appendSigned(-42); t.append(','); t.appendUnsigned(42); return t.str(); },
       "-42,42"},
      {"part, negative length cut to end", [] { CCAPText t; t.appendPart("abcdef", 2, -1); return t.str(); },
       "cdef"},
      {"part, length past end", [] { CCAPText t; t.appendPart("abcdef", 4, 10); return t.str(); }, "ef"},
      {"part, start past end", [] { CCAPText t; t.appendPart("abc", 9, 1); return t.str(); }, ""},
      {"quoted", [] { CCAPText t; t.appendQuoted("Lunch"); return t.str(); }, "\"Lunch\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.make(), r.expected);
  }
}

TEST(CapText, TrimQuotesAndQueries) {
  struct Row {
    const char* name;
    const char* input;
    // Each operation is called through a member pointer, so every row has to name a method that
    // takes no arguments and returns CAPStatus.
    CAPStatus (CCAPText::*op)();
    const char* expected;
  } rows[] = {
      {"blanks and tabs only", " \t \t", &CCAPText::trim, ""},
      {"both ends", "\r\n x y \t", &CCAPText::trim, "x y"},
      {"left only", "  x  ", &CCAPText::trimLeft, "x  "},
      {"right only", "  x  ", &CCAPText::trimRight, "  x"},
      {"strip one pair", "\"\"a\"\"", &CCAPText::stripQuotes, "\"a\""},
      {"strip lone leading", "\"a", &CCAPText::stripQuotes, "a"},
      {"remove all", "\"a\"b\"", &CCAPText::removeQuotes, "ab"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CCAPText t(r.input);
    EXPECT_EQ((t.*r.op)(), kCapSuccess);
    EXPECT_EQ(t.str(), r.expected);
  }
  CCAPText a("A");
  EXPECT_EQ(a.findNoCase('a'), 0);
  EXPECT_EQ(a.findNoCase('a', 1), -1);
  CCAPText w("  \tx");
  // The tab counts as white space, so the first other character is at index 3, and a text of only
  // white space gives -1.
  EXPECT_EQ(w.firstNonWhite(), 3);
  EXPECT_EQ(CCAPText(" \t").firstNonWhite(), -1);
  EXPECT_EQ(w.lastChar(), 'x');
  // Reading past the end yields a zero character instead of failing.
  EXPECT_EQ(w.charAt(99), '\0');
  CCAPText head("SUMMARY:x");
  EXPECT_EQ(head.compareHead("SUMMARY"), 0);
  // The result is 0 when the text begins with the argument; "SUMMARY" sorts before "TZ" because
  // 'S' is below 'T', so the result is negative.
  EXPECT_LT(head.compareHead("TZ"), 0);
}

TEST(CapText, LongTextsAndNulBytesAreKeptWhole) {
  // 70000 is above 65535, and the zero at index 100 must survive, so assign has to use the
  // string's size, not its first zero.
  std::string big(70000, 'v');
  big[100] = '\0';
  CCAPText t;
  ASSERT_EQ(t.assign(big), kCapSuccess);
  EXPECT_EQ(t.length(), 70000u);
  EXPECT_EQ(t.view(), big);
}

TEST(CapTokenizer, SplitsOutsideQuotesOnly) {
  struct Row {
    const char* name;
    const char* text;
    char separator;
    bool strip;
    // A quote toggles the quoted state, so a doubled quote closes and reopens it and the separator
    // between stays inside. A quote that is never closed takes the rest of the text. A separator
    // at the end opens no last field, while two adjacent separators give an empty one.
    std::vector<std::string> fields;
  } rows[] = {
      {"plain fields", "a;b;c", ';', true, {"a", "b", "c"}},
      {"separator inside quotes", "\"a;b\";c", ';', true, {"a;b", "c"}},
      {"quotes kept when not stripping", "\"a;b\";c", ';', false, {"\"a;b\"", "c"}},
      {"doubled quote stays inside", "\"x\"\";\"\"y\";z", ';', false, {"\"x\"\";\"\"y\"", "z"}},
      {"leading white space skipped", "  a;\t b", ';', true, {"a", "b"}},
      {"empty field between separators", "a;;b", ';', true, {"a", "", "b"}},
      {"trailing separator gives no empty field", "a;", ';', true, {"a"}},
      {"unterminated quote runs to the end", "\"a;b", ';', false, {"\"a;b"}},
      {"blank separator", "one two", ' ', true, {"one", "two"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CCAPTokenizer tok(r.separator);
    tok.setStripQuotes(r.strip);
    tok.setText(r.text);
    std::vector<std::string> got;
    // The same field is reused, and next replaces its contents on each call, as the collected
    // values show.
    CCAPText field;
    while (tok.next(field)) got.push_back(field.str());
    EXPECT_EQ(got, r.fields);
  }
}

}  // namespace
}  // namespace cap::model
