#include "outside/common/text.h"

#include "platform/base/text.h"

namespace outside::text {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// Space, the controls, DEL and every byte of 0x80 or above fail here, as do the three marks that
// splitWords treats specially, so a word holding any of them is quoted.
bool isBare(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '='; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string word(std::string_view value) {
  // An empty value starts as not bare, so it is written as "" and still counts as one word when
  // read back.
  bool bare = !value.empty();
  for (unsigned char c : value) bare = bare && isBare(c);
  if (bare) return std::string(value);
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  out += '"';
  return out;
}

Result<std::vector<std::string>> splitWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string w;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] != '"') {
        w += line[i++];
        continue;
      }
      // A quoted part is appended to the bare characters already read, so key="a b" yields the
      // single word key=a b.
      auto part = platform::text::unquoteC(line, i);
      if (!part) {
        // The column is 1-based and reports i as it stands after the failed unquote.
        return Error(errc::kBadFormat, part.error().text() + " (column " + std::to_string(i + 1) + " of '" +
                                           std::string(line) + "')");
      }
      w += *part;
    }
    words.push_back(std::move(w));
  }
  return words;
}

// Each byte becomes two digits with no separator, for example bytes 0x01 0xab give "01ab".
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> unhex(std::string_view text) {
  std::string out;
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Blanks may fall between the two digits of one byte, so "a b" decodes to the single byte
    // 0xab.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int d = hexDigit(c);
    if (d < 0) {
      return Error(errc::kBadFormat, "hex text has '" + std::string(1, c) + "' at offset " + std::to_string(i));
    }
    if (high < 0) {
      high = d;
    } else {
      // The first digit read is the high nibble, for example "4f" gives 4*16+15 = 0x4f.
      out += static_cast<char>(high * 16 + d);
      high = -1;
    }
  }
  if (high >= 0) return Error(errc::kBadFormat, "hex text has an odd number of digits");
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // A final '\n' ends the loop without adding an empty line, so "a\n" gives one line. A blank
    // middle line stays, so "a\n\nb" gives three. Empty text gives none.
    start = end + 1;
  }
  return out;
}

Result<int64_t> number(std::string_view text, std::string_view what) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    i = 1;
  }
  // A lone "-" is rejected here. The 18-digit cap keeps the value below 10^18, so neither the
  // multiply below nor the negation can overflow. A 19-digit number is refused even when it would
  // fit in int64_t.
  if (i == text.size() || text.size() - i > 18) {
    return Error(errc::kBadParameter, std::string(what) + " '" + std::string(text) + "' is not a number");
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    // A '+' sign, blanks and any other character give the same error.
    if (text[i] < '0' || text[i] > '9') {
      return Error(errc::kBadParameter, std::string(what) + " '" + std::string(text) + "' is not a number");
    }
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace outside::text
