// A line scanner shared by the answers file and the record.
#include "platform/ui/internal/tokens.h"

#include <cstdio>

namespace platform::ui::internal {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> quotedText(std::string_view line, size_t& pos) {
  size_t start = pos++;
  std::string out;
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= line.size()) break;
    char e = line[pos++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && pos < line.size() && hexDigit(line[pos]) >= 0) v = v * 16 + hexDigit(line[pos++]), ++n;
        if (n == 0) return Error(errc::kBadFormat, "column " + std::to_string(pos) + ": \\x without hex digits");
        out += static_cast<char>(v);
        break;
      }
      default:
        return Error(errc::kBadFormat, "column " + std::to_string(pos) + ": unknown escape '\\" +
                                           std::string(1, e) + "'");
    }
  }
  return Error(errc::kBadFormat, "column " + std::to_string(start + 1) + ": text not closed");
}

}  // namespace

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
      while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '=' && line[pos] != '"' &&
             line[pos] != '\r') {
        ++pos;
      }
      std::string word(line.substr(start, pos - start));
      if (pos < line.size() && line[pos] == '=') {
        ++pos;
        t.key = word;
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
  bool plain = !value.empty();
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '=' || c == '\\') plain = false;
  }
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u >= 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02X", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace platform::ui::internal
