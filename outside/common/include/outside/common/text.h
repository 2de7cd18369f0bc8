// File: outside/common/include/outside/common/text.h
// The canonical text form shared by every stand-in: line-oriented, one record per line, words separated by
// blanks, and any word that is empty or holds a blank, a quote, a backslash or a byte outside printable ASCII
// written in double quotes with C-style escapes (\" \\ \xHH). Bytes are kept exactly (8-bit code-page text is
// never reinterpreted), so dump -> load -> dump is the identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace outside::text {

// One word in canonical form: bare when it is non-empty printable ASCII without blank, '"', '\\' or '=',
// otherwise quoted and escaped.
std::string word(std::string_view value);

// Splits a line into words (bare or quoted, as word() writes them). A key=value word keeps the '=' in the word;
// a quoted part after '=' ("match=\"a b\"") is unescaped in place. Quoted parts are read as C-quoted texts
// (platform::text::unquoteC, which also takes \n \r \t). An unterminated quote or a bad escape gives
// errc::kBadFormat naming the column.
platform::Result<std::vector<std::string>> splitWords(std::string_view line);

// Lower-case hex of the bytes, no separators.
std::string hex(std::string_view bytes);
// Bytes of a hex text; blanks are ignored. An odd digit count or a non-hex character gives errc::kBadFormat.
platform::Result<std::string> unhex(std::string_view text);

// Splits text into lines at '\n' (a trailing '\r' is dropped); the last line may lack its '\n'.
std::vector<std::string_view> lines(std::string_view text);

// Parses a whole decimal number (optional '-', at most 18 digits). Anything else gives errc::kBadParameter
// naming what.
platform::Result<int64_t> number(std::string_view text, std::string_view what);

}  // namespace outside::text
