// File: platform/ui/internal/tokens.h
// The word scanner shared by the answers file and the record: one line becomes words, quoted texts (C
// escapes) and key=value pairs whose value may be quoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform::ui::internal {

struct Token {
  std::string key;    // "text" of text="…"; empty for a plain word or quoted text
  std::string value;  // the word, the text, or the value
  bool quoted = false;
};

// Splits line at spaces and tabs. errc::kBadFormat for an unclosed quote or an unknown escape (the text
// names the column).
Result<std::vector<Token>> scanLine(std::string_view line);

// value quoted with C escapes when it must be (see record.h), else as it is.
std::string quoteIfNeeded(std::string_view value);

}  // namespace platform::ui::internal
