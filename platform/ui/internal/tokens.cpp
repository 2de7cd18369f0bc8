// A line scanner shared by the answers file and the record.
#include "platform/ui/internal/tokens.h"

#include <cstdio>

#include "platform/base/text.h"

namespace platform::ui::internal {
namespace {

// unquoteC reads from the opening quote and moves pos past the closing one.
Result<std::string> quotedText(std::string_view line, size_t& pos) {
  size_t start = pos;
  auto text = text::unquoteC(line, pos);
  if (!text) {
    // An unclosed text is reported where it opens, a bad escape where it stands.
    bool unclosed = text.error().context.rfind("text not closed", 0) == 0;
    return Error(errc::kBadFormat,
                 "column " + std::to_string(unclosed ? start + 1 : pos) + ": " + text.error().context);
  }
  return text;
}

}  // namespace

// Blanks separate tokens; each token is a quoted text, a key=value pair or a plain word.
Result<std::vector<Token>> scanLine(std::string_view line) {
  std::vector<Token> out;
  size_t pos = 0;
  while (pos < line.size()) {
    char c = line[pos];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
      continue;
    }
    Token t;
    if (c == '"') {
      ASSIGN_OR_RETURN(t.value, quotedText(line, pos));
      t.quoted = true;
    } else {
      size_t start = pos;
      // A word ends at a blank or carriage return, or at '=' or '"'.
      while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '=' && line[pos] != '"' &&
             line[pos] != '\r') {
        ++pos;
      }
      std::string word(line.substr(start, pos - start));
      // For example, text="Carol" gives key text and the quoted value Carol, while a=b c gives the
      // pair a/b followed by the word c.
      if (pos < line.size() && line[pos] == '=') {
        ++pos;
        t.key = word;
        // A line such as "=x" is an error that names the column of the '='.
        if (t.key.empty()) return Error(errc::kBadFormat, "column " + std::to_string(start + 1) + ": '=' without a name");
        if (pos < line.size() && line[pos] == '"') {
          ASSIGN_OR_RETURN(t.value, quotedText(line, pos));
          t.quoted = true;
        } else {
          size_t vs = pos;
          while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r') ++pos;
          t.value = std::string(line.substr(vs, pos - vs));
        }
      } else if (pos < line.size() && line[pos] == '"') {
        // A quote that follows a word directly, as in ab"c", is refused.
        return Error(errc::kBadFormat, "column " + std::to_string(pos + 1) + ": '\"' inside a word");
      } else {
        t.value = word;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string quoteIfNeeded(std::string_view value) {
  // An empty value is always quoted, because an empty plain word would vanish when the line is
  // scanned.
  bool plain = !value.empty();
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    // Spaces, control bytes, bytes from 0x7F up, quotes, '=' and backslashes all force quoting, so
    // scanLine reads the value back as one token.
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '=' || c == '\\') plain = false;
  }
  if (plain) return std::string(value);
  return text::quoteC(value);
}

}  // namespace platform::ui::internal
