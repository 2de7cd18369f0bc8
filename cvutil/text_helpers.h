// File: cvutil/text_helpers.h
// ParseDecimal and the conversion of half-width katakana (Shift-JIS) to full-width characters.
#pragma once

#include <cstdint>

namespace cvutil {

// Skips blanks and tabs, takes an optional '+' or '-', then the decimal digits that follow, stopping at the
// first other character; a value beyond the 32-bit range gives INT32_MAX (INT32_MIN with '-'). 0 for null, an
// empty text or no digit.
int32_t ParseDecimal(const char* text);

// A new text (freed by the caller with free()) in which each half-width katakana byte 0xA1-0xDF becomes its
// double-byte form: tableChoice 0 full-width katakana, 1 hiragana. A voiced sound mark 0xDE after a kana of
// 0xB6-0xC4 or 0xCA-0xCE, and a semi-voiced mark 0xDF after 0xCA-0xCE, fold into that character (with table 0
// the voiced 0xB3 becomes 0x8394); other marks stay characters of their own. Double-byte characters are copied
// whole; convertOthers turns printable ASCII into its full-width form, else other bytes are copied. Null for a
// null text or when memory runs out.
char* HalfWidthToFullWidth(const char* text, int32_t tableChoice, bool convertOthers);
// HalfWidthToFullWidth(text, 0, false).
char* HalfWidthKanaToFullWidth(const char* text);

}  // namespace cvutil
