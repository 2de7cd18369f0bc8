// File: cvutil/text_helpers.cpp
// ParseDecimal and the half-width kana tables.
#include "cvutil/text_helpers.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/base/text.h"

namespace cvutil {
namespace {

// Shift-JIS forms of the half-width range 0xA0-0xDF, indexed by byte - 0xA0 (entry 0 unused): the
// ideographic full stop, the corner brackets, the ideographic comma, the middle dot, then the kana in the
// order of the half-width range, and last the voiced and semi-voiced sound marks.
constexpr uint16_t kKatakana[64] = {
    0x0000, 0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340,  // A0 。「」、・ヲァ
    0x8342, 0x8344, 0x8346, 0x8348, 0x8383, 0x8385, 0x8387, 0x8362,  // A8 ィゥェォャュョッ
    0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A, 0x834C,  // B0 ーアイウエオカキ
    0x834E, 0x8350, 0x8352, 0x8354, 0x8356, 0x8358, 0x835A, 0x835C,  // B8 クケコサシスセソ
    0x835E, 0x8360, 0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B,  // C0 タチツテトナニヌ
    0x836C, 0x836D, 0x836E, 0x8371, 0x8374, 0x8377, 0x837A, 0x837D,  // C8 ネノハヒフヘホマ
    0x837E, 0x8380, 0x8381, 0x8382, 0x8384, 0x8386, 0x8388, 0x8389,  // D0 ミムメモヤユヨラ
    0x838A, 0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B,  // D8 リルレロワン゛゜
};
constexpr uint16_t kHiragana[64] = {
    0x0000, 0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x82F0, 0x829F,  // A0 。「」、・をぁ
    0x82A1, 0x82A3, 0x82A5, 0x82A7, 0x82E1, 0x82E3, 0x82E5, 0x82C1,  // A8 ぃぅぇぉゃゅょっ
    0x815B, 0x82A0, 0x82A2, 0x82A4, 0x82A6, 0x82A8, 0x82A9, 0x82AB,  // B0 ーあいうえおかき
    0x82AD, 0x82AF, 0x82B1, 0x82B3, 0x82B5, 0x82B7, 0x82B9, 0x82BB,  // B8 くけこさしすせそ
    0x82BD, 0x82BF, 0x82C2, 0x82C4, 0x82C6, 0x82C8, 0x82C9, 0x82CA,  // C0 たちつてとなにぬ
    0x82CB, 0x82CC, 0x82CD, 0x82D0, 0x82D3, 0x82D6, 0x82D9, 0x82DC,  // C8 ねのはひふへほま
    0x82DD, 0x82DE, 0x82DF, 0x82E0, 0x82E2, 0x82E4, 0x82E6, 0x82E7,  // D0 みむめもやゆよら
    0x82E8, 0x82E9, 0x82EA, 0x82EB, 0x82ED, 0x82F1, 0x814A, 0x814B,  // D8 りるれろわん゛゜
};

constexpr uint8_t kVoicedMark = 0xDE;
constexpr uint8_t kSemiVoicedMark = 0xDF;
constexpr uint16_t kKatakanaVu = 0x8394;

bool takesVoiced(uint8_t b) { return (b >= 0xB6 && b <= 0xC4) || (b >= 0xCA && b <= 0xCE); }
bool takesSemiVoiced(uint8_t b) { return b >= 0xCA && b <= 0xCE; }

}  // namespace

int32_t ParseDecimal(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) {
      value = static_cast<int64_t>(INT32_MAX) + 1;
      while (*p >= '0' && *p <= '9') ++p;
    }
  }
  if (negative) return value > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

char* HalfWidthToFullWidth(const char* text, int32_t tableChoice, bool convertOthers) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  char* work = static_cast<char*>(std::malloc(length * 2 + 1));
  if (work == nullptr) return nullptr;
  const uint16_t* table = tableChoice == 1 ? kHiragana : kKatakana;
  size_t out = 0;
  auto put = [&](uint16_t code) {
    work[out++] = static_cast<char>(code >> 8);
    work[out++] = static_cast<char>(code & 0xFF);
  };
  for (size_t i = 0; i < length;) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    if (platform::text::isLeadByte(b)) {
      work[out++] = text[i++];
      if (i < length) work[out++] = text[i++];
      continue;
    }
    if (b >= 0xA1 && b <= 0xDF) {
      uint16_t code = table[b - 0xA0];
      ++i;
      const uint8_t mark = i < length ? static_cast<uint8_t>(text[i]) : 0;
      if (mark == kVoicedMark && takesVoiced(b)) {
        code = static_cast<uint16_t>(code + 1);
        ++i;
      } else if (mark == kVoicedMark && b == 0xB3 && tableChoice != 1) {
        code = kKatakanaVu;
        ++i;
      } else if (mark == kSemiVoicedMark && takesSemiVoiced(b)) {
        code = static_cast<uint16_t>(code + 2);
        ++i;
      }
      put(code);
      continue;
    }
    // Full-width forms exist only in the double-byte code page.
    uint16_t wide = convertOthers && platform::text::codePage() == 932 ? platform::text::fullWidthOf(static_cast<char>(b)) : 0;
    if (wide != 0) {
      put(wide);
    } else {
      work[out++] = static_cast<char>(b);
    }
    ++i;
  }
  work[out] = '\0';
  char* result = static_cast<char*>(std::malloc(out + 1));
  if (result != nullptr) std::memcpy(result, work, out + 1);
  std::free(work);
  return result;
}

char* HalfWidthKanaToFullWidth(const char* text) { return HalfWidthToFullWidth(text, 0, false); }

}  // namespace cvutil
