// Registry text: parse (import) and canonical writing (export). The parser reads a whole text into TextOps
// before anything is applied, so a bad line never leaves half a fixture behind.
#include "platform/registry/regtext.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace platform::reg {
namespace {

// ---- Parsing ----

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Gives the value of one hex digit in either case, or -1 for any other byte. Callers test for a
// negative result, so the '\0' that peek() returns at the end also counts as "not a digit".
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips only spaces and tabs. A '\r' is not whitespace here, which is why parseText removes the
// one before each '\n' itself.
std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

std::string_view trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isSpace(s[n - 1])) --n;
  return s.substr(0, n);
}

// A cursor over one logical line, with the error text of the line it came from.
class LineReader {
 public:
  // The reader holds views only, so text and source must outlive it. line is the 1-based number
  // that fail() puts into every error.
  LineReader(std::string_view text, std::string_view source, uint32_t line)
      : text_(text), source_(source), line_(line) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  // Returns '\0' at the end, so callers can look ahead without a bounds check. hexDigit and the
  // tests for '"' and ';' all reject '\0'.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }
  void skipSpace() {
    while (!atEnd() && isSpace(text_[pos_])) ++pos_;
  }
  // Exact, case-sensitive match. substr clamps at the end of text, so a prefix longer than what
  // remains compares unequal and nothing is consumed.
  bool consume(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  // Case-insensitive consume, for the "dword:" and "hex" words.
  bool consumeWord(std::string_view s) {
    // Checks the remaining length before the per-byte loop so it never reads past the end. s must
    // be given in lower case, because only the text side is folded. On a mismatch pos_ is left
    // unchanged.
    if (text_.size() - pos_ < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = text_[pos_ + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != s[i]) return false;
    }
    pos_ += s.size();
    return true;
  }

  // Every parse error carries kBadFormat and the prefix "source:line: ". The tests compare this
  // form word for word.
  Error fail(std::string_view reason) const {
    return Error(errc::kBadFormat, std::string(source_) + ":" + std::to_string(line_) + ": " + std::string(reason));
  }

  // A quoted text starting at the current '"'; returns the unescaped bytes.
  Result<std::string> quoted() {
    if (!consume("\"")) return fail("expected '\"'");
    std::string out;
    // Reads up to the first unescaped '"'. Bytes of 0x80 and above, and even raw control bytes,
    // are copied as they are; only '\\' starts an escape. Example: the text a\x41\"b yields the
    // four bytes a, A, '"', b.
    while (true) {
      if (atEnd()) return fail("text without its closing '\"'");
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return fail("text ends inside an escape");
      char e = text_[pos_++];
      if (e == '\\' || e == '"') {
        out += e;
      } else if (e == 'x' || e == 'X') {
        // Exactly two hex digits must follow. So "\x414" gives 'A' followed by a literal '4',
        // while "\x4" followed by the closing quote fails.
        if (text_.size() - pos_ < 2 || hexDigit(text_[pos_]) < 0 || hexDigit(text_[pos_ + 1]) < 0) {
          return fail("escape '\\x' needs two hex digits");
        }
        out += static_cast<char>(hexDigit(text_[pos_]) * 16 + hexDigit(text_[pos_ + 1]));
        pos_ += 2;
      } else {
        // A control byte is shown as '?' so that the error text itself stays printable.
        return fail(std::string("unknown escape '\\") + (static_cast<unsigned char>(e) >= 0x20 ? std::string(1, e)
                                                                                            : std::string("?")) +
                    "'");
      }
    }
  }

  // 1 to maxDigits hex digits.
  Result<uint32_t> hexNumber(size_t maxDigits, std::string_view what) {
    // Accumulates digits most significant first. With maxDigits 8 the value always fits 32 bits;
    // for example "ff" gives 15*16+15 = 255. Leading zeros count toward the limit, so "000000001"
    // fails even though its value is 1.
    uint32_t v = 0;
    size_t n = 0;
    while (!atEnd() && hexDigit(peek()) >= 0) {
      if (++n > maxDigits) return fail(std::string(what) + " has more than " + std::to_string(maxDigits) + " hex digits");
      v = v * 16 + static_cast<uint32_t>(hexDigit(text_[pos_++]));
    }
    if (n == 0) return fail(std::string(what) + " needs hex digits");
    return v;
  }

  // After the value: spaces and an optional comment, nothing else.
  Result<void> end() {
    // This is the only check after a value. It accepts spaces and a "; comment"; any other
    // leftover, such as the "2" in "dword:1 2", is an error.
    skipSpace();
    if (atEnd() || peek() == ';') return success();
    return fail("unexpected text after the value");
  }

 private:
  std::string_view text_;
  std::string_view source_;
  uint32_t line_;
  size_t pos_ = 0;
};

// The path inside a key line "[…]" or "[-…]", with an optional comment after the ']'.
std::optional<std::string_view> keyLinePath(std::string_view line) {
  std::string_view t = trimRight(line);
  // When the trimmed line ends in ']', the path is everything between the first and last bytes, so
  // a ']' may appear inside the path. The caller has already checked the leading '['.
  if (t.size() >= 2 && t.back() == ']') return t.substr(1, t.size() - 2);
  // "[path]  ; comment": the first ']' followed only by spaces and a comment.
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] != ']') continue;
    std::string_view rest = trimLeft(t.substr(i + 1));
    if (!rest.empty() && rest.front() == ';') return t.substr(1, i - 1);
  }
  return std::nullopt;
}

// Appends comma-separated two-digit hex bytes to out. An empty list (nothing, or only a comment,
// after ':') is valid and gives zero bytes. Spaces may surround each comma, as in "41, 00". After
// a comma another byte is required, so a trailing comma fails.
Result<void> parseBytes(LineReader& r, std::vector<uint8_t>& out) {
  r.skipSpace();
  if (r.atEnd() || r.peek() == ';') return success();  // no bytes
  while (true) {
    r.skipSpace();
    int hi = hexDigit(r.peek());
    if (hi < 0) return r.fail("expected a hex byte");
    r.advance();
    int lo = hexDigit(r.peek());
    if (lo < 0) return r.fail("a hex byte needs two digits");
    r.advance();
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    r.skipSpace();
    // No comma means the list is over. Whatever follows is left for end() to judge.
    if (!r.consume(",")) return success();
  }
}

}  // namespace

Result<std::vector<TextOp>> parseText(std::string_view text, std::string_view source) {
  std::vector<TextOp> ops;
  // Split into physical lines; '\r' before '\n' is dropped.
  std::vector<std::string_view> lines;
  // The loop runs until start passes text.size(). So a text ending in '\n' yields a final empty
  // line, and an empty text yields one empty line. Entry i of lines is line i+1 in error messages.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    start = end + 1;
  }
  // Errors found before a LineReader exists use the same "source:line: reason" form, with the
  // 0-based index turned into a 1-based number.
  auto failAt = [&](size_t index, std::string_view reason) {
    return Error(errc::kBadFormat, std::string(source) + ":" + std::to_string(index + 1) + ": " + std::string(reason));
  };

  size_t i = 0;
  while (i < lines.size() && trimLeft(lines[i]).empty()) ++i;
  if (i == lines.size() || trimRight(lines[i]) != kTextHeader) {
    return failAt(i == lines.size() ? 0 : i, "not a registry text: the first line must be '" +
                                                 std::string(kTextHeader) + "'");
  }
  ++i;

  // A deletion line clears this flag. So a value after "[-…]" is refused rather than applied to
  // some earlier key.
  bool haveKey = false;  // a key line (not a deletion) came before
  for (; i < lines.size(); ++i) {
    const uint32_t lineNo = static_cast<uint32_t>(i + 1);
    std::string_view line = trimLeft(lines[i]);
    if (line.empty() || line.front() == ';') continue;

    if (line.front() == '[') {
      auto path = keyLinePath(line);
      if (!path) return failAt(i, "key line without its closing ']'");
      TextOp op;
      op.line = lineNo;
      std::string_view full = *path;
      op.kind = TextOp::Kind::OpenKey;
      // A '-' right after '[' turns the line into a tree deletion. The root and path are then
      // parsed without it.
      if (!full.empty() && full.front() == '-') {
        op.kind = TextOp::Kind::DeleteKey;
        full.remove_prefix(1);
      }
      std::string_view rest;
      auto root = parseRootPath(full, rest);
      if (!root) return failAt(i, root.error().text());
      auto valid = checkKeyPath(rest);
      // A malformed path, such as one with an empty component, gets kBadParameter. An unknown root
      // goes through failAt and gets kBadFormat.
      if (!valid) return Error(errc::kBadParameter, std::string(source) + ":" + std::to_string(lineNo) + ": " +
                                                        valid.error().text());
      // An empty rest means the line names only a hive, as in "[-HKEY_USERS]". Opening a hive is
      // allowed; deleting one is refused.
      if (op.kind == TextOp::Kind::DeleteKey && rest.empty()) {
        return Error(errc::kBadParameter, std::string(source) + ":" + std::to_string(lineNo) +
                                              ": cannot delete the hive " + std::string(full));
      }
      op.root = *root;
      op.path = std::string(rest);
      haveKey = op.kind == TextOp::Kind::OpenKey;
      ops.push_back(std::move(op));
      continue;
    }

    // After trimLeft, only '"' or '@' can begin a value line.
    if (line.front() != '"' && line.front() != '@') {
      return failAt(i, "line is neither a key, a value nor a comment");
    }
    if (!haveKey) return failAt(i, "value line without a key line before it");

    // A hex list may continue over lines ending in '\'.
    std::string joined;
    std::string_view logical = line;
    {
      std::string_view t = trimRight(line);
      // Lines are joined only for a hex list: the line must contain "=hex" or "= hex" and end in
      // '\'. Each following line is trimmed and appended without its '\'. So "hex:01,02,\"
      // followed by "    03" becomes "hex:01,02,03".
      size_t hexAt = t.find("=hex");
      if (hexAt == std::string_view::npos) hexAt = t.find("= hex");
      if (hexAt != std::string_view::npos && !t.empty() && t.back() == '\\') {
        joined = std::string(t.substr(0, t.size() - 1));
        // i moves past the continuation lines, so the outer loop resumes after them. Errors still
        // cite lineNo, the first line of the value. If the text ends while a '\' is pending,
        // joining simply stops.
        while (i + 1 < lines.size()) {
          std::string_view next = trimRight(trimLeft(lines[++i]));
          if (!next.empty() && next.back() == '\\') {
            joined += next.substr(0, next.size() - 1);
            continue;
          }
          joined += next;
          break;
        }
        logical = joined;
      }
    }

    LineReader r(logical, source, lineNo);
    TextOp op;
    op.line = lineNo;
    // '@' names the default value, stored under the empty name. A quoted "@" is a different,
    // ordinary value name.
    if (r.consume("@")) {
      op.name.clear();
    } else {
      ASSIGN_OR_RETURN(op.name, r.quoted());
      if (op.name.find('\0') != std::string::npos) return r.fail("value name with a NUL byte");
    }
    r.skipSpace();
    if (!r.consume("=")) return r.fail("expected '=' after the value name");
    r.skipSpace();
    // The order of these tests decides the form: '-' deletes, '"' starts a string, then come the
    // case-insensitive words. That is why "DWORD:ff" is accepted.
    if (r.consume("-")) {
      op.kind = TextOp::Kind::DeleteValue;
    } else if (r.peek() == '"') {
      ASSIGN_OR_RETURN(std::string s, r.quoted());
      op.kind = TextOp::Kind::SetValue;
      op.type = Type::String;
      op.data.assign(s.begin(), s.end());
      // Quoted text always gets one terminating NUL, so "x" stores the two bytes 'x', 0. Text that
      // must be stored without it has to be written as hex(1).
      op.data.push_back(0);
    } else if (r.consumeWord("dword:")) {
      r.skipSpace();
      ASSIGN_OR_RETURN(uint32_t v, r.hexNumber(8, "a dword"));
      op.kind = TextOp::Kind::SetValue;
      op.type = Type::Dword;
      // Stored least significant byte first: dword:64617465 gives the bytes 65, 74, 61, 64.
      op.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
    } else if (r.consumeWord("hex")) {
      op.kind = TextOp::Kind::SetValue;
      op.type = Type::Binary;
      if (r.consume("(")) {
        ASSIGN_OR_RETURN(uint32_t t, r.hexNumber(8, "a type number"));
        if (!r.consume(")")) return r.fail("type number without its closing ')'");
        // Without "(N)" the type stays Binary. The number is cast to Type as it stands, so hex(b)
        // gives type 11.
        op.type = static_cast<Type>(t);
      }
      if (!r.consume(":")) return r.fail("expected ':' after hex");
      RETURN_IF_ERROR(parseBytes(r, op.data));
    } else {
      return r.fail("expected a quoted text, dword:, hex(N): or '-' after '='");
    }
    RETURN_IF_ERROR(r.end());
    ops.push_back(std::move(op));
  }
  return ops;
}

Result<void> importText(std::string_view text, std::string_view source) {
  ASSIGN_OR_RETURN(auto ops, parseText(text, source));
  // Registry errors keep their own code but get the "source:line:" prefix of the op that failed.
  auto at = [&](const TextOp& op, const Error& e) {
    return Error(e.code, std::string(source) + ":" + std::to_string(op.line) + ": " + e.text());
  };
  // Every change below happens inside t. An early return skips commit(), and the tests show the
  // earlier lines are then rolled back.
  ASSIGN_OR_RETURN(auto t, Transaction::begin());
  // Holds the key opened by the last OpenKey. parseText guarantees that a SetValue or DeleteValue
  // never comes before one, or right after a DeleteKey.
  Key current;
  for (const TextOp& op : ops) {
    switch (op.kind) {
      case TextOp::Kind::OpenKey: {
        auto k = Key::create(op.root, op.path);
        if (!k) return at(op, k.error());
        current = std::move(*k);
        break;
      }
      case TextOp::Kind::DeleteKey: {
        // current is reset, so no handle to a key inside the deleted tree is kept.
        current = Key();
        auto root = Key::open(op.root, "");
        if (!root) return at(op, root.error());
        auto r = root->deleteTree(op.path);
        // kNotFound is ignored, so deleting a tree that does not exist succeeds.
        if (!r && r.code() != errc::kNotFound) return at(op, r.error());
        break;
      }
      case TextOp::Kind::SetValue: {
        auto r = current.setValue(op.name, op.type, op.data);
        if (!r) return at(op, r.error());
        break;
      }
      case TextOp::Kind::DeleteValue: {
        auto r = current.deleteValue(op.name);
        if (!r && r.code() != errc::kNotFound) return at(op, r.error());
        break;
      }
    }
  }
  return t.commit();
}

// ---- Writing ----

std::string escapeText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Works byte by byte. '\\' and '"' get a backslash. Bytes below 0x20 and 0x7F become four
  // characters in lower-case hex, so a tab gives \x09. Every other byte, including 0x80 and above,
  // is copied as it is.
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      char buf[5];
      // buf holds the four characters plus the terminating NUL that snprintf writes.
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

std::string valueLine(std::string_view name, Type type, const std::vector<uint8_t>& data) {
  // The empty name is written as @. A value really named "@" is quoted, so the two do not clash on
  // import.
  std::string out = name.empty() ? "@" : "\"" + escapeText(name) + "\"";
  out += '=';
  // A String is written as quoted text only when its last byte is its sole NUL. "text\0"
  // qualifies. "ABC" (no NUL), "a\0b\0" (inner NUL) and an empty value all fall through to hex(1).
  bool plainString = type == Type::String && !data.empty() && data.back() == 0 &&
                     std::find(data.begin(), data.end() - 1, uint8_t{0}) == data.end() - 1;
  char buf[32];
  if (plainString) {
    out += '"';
    out += escapeText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size() - 1));
    out += '"';
  } else if (type == Type::Dword && data.size() == 4) {
    uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    out += buf;
  } else {
    // The type is printed in lower-case hex without padding: Binary gives "hex(3):", and an empty
    // value ends right after the colon.
    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<uint32_t>(type));
    out += buf;
    for (size_t i = 0; i < data.size(); ++i) {
      std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ",%02x", data[i]);
      out += buf;
    }
  }
  out += '\n';
  return out;
}

Result<std::vector<std::string>> subkeyNames(const Key& key) {
  std::vector<std::string> names;
  std::vector<char> buf(256);
  // Lists names by index until kNoMoreItems. A 256-byte buffer is tried first; on kMoreData it is
  // resized to the reported length and the same index is read again. Any other nonzero status ends
  // the listing with that code.
  for (uint32_t i = 0;; ++i) {
    uint32_t len = 0;
    uint32_t st = key.enumSubkey(i, buf, len);
    if (st == errc::kNoMoreItems) return names;
    if (st == errc::kMoreData) {
      buf.resize(len);
      st = key.enumSubkey(i, buf, len);
    }
    if (st != 0) {
      return Error(st, "cannot list the sub-keys of " + key.fullPath() + ": error " + std::to_string(st));
    }
    names.emplace_back(buf.data(), len);
  }
}

Result<void> writeKey(const Key& key, const std::string& fullName, bool isRoot, std::string& out) {
  ASSIGN_OR_RETURN(KeyInfo info, key.queryInfo());
  ASSIGN_OR_RETURN(auto children, subkeyNames(key));
  // A key line is written when the key has values, or when it is a non-root key without children.
  // Hive roots and intermediate keys without values are left out, because the key lines of their
  // descendants recreate them on import.
  if (info.values > 0 || (!isRoot && children.empty())) {
    out += "[" + fullName + "]\n";
    // Both buffers are sized once from queryInfo: the name buffer gets one extra byte, and the
    // data buffer gets the largest value size.
    std::vector<char> name(info.maxValueNameLength + 1);
    std::vector<uint8_t> data(info.maxValueSize);
    for (uint32_t i = 0;; ++i) {
      ValueRead read;
      // A non-null data pointer even for 0 bytes, so the size is checked, not only asked for.
      std::span<uint8_t> dspan(data.empty() ? reinterpret_cast<uint8_t*>(name.data()) : data.data(), data.size());
      uint32_t st = key.enumValue(i, name, dspan, read);
      if (st == errc::kNoMoreItems) break;
      if (st != 0) {
        return Error(st, "cannot read the values of " + fullName + ": error " + std::to_string(st));
      }
      // read.nameLength and read.size tell how much of each buffer this value uses. Only those
      // bytes go into the line.
      out += valueLine(std::string_view(name.data(), read.nameLength), read.type,
                       std::vector<uint8_t>(data.begin(), data.begin() + read.size));
    }
  }
  for (const std::string& child : children) {
    ASSIGN_OR_RETURN(Key sub, key.openSubkey(child, Access::Read));
    // Child paths are built from the names as enumerated, so everything below the start key
    // appears in its stored spelling.
    RETURN_IF_ERROR(writeKey(sub, fullName + "\\" + child, false, out));
  }
  return success();
}

// The stored spelling of path below root, component by component.
Result<std::string> storedSpelling(Root root, std::string_view path) {
  std::string spelled = rootName(root);
  if (path.empty()) return spelled;
  ASSIGN_OR_RETURN(Key key, Key::open(root, "", Access::Read));
  // Walks path one component at a time. At each level it replaces the component with the sub-key
  // name that matches it ignoring ASCII case, so "software\DEMO" becomes "Software\Demo". When no
  // name matches, the given spelling is kept.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    ASSIGN_OR_RETURN(auto names, subkeyNames(key));
    std::string found(part);
    for (const auto& n : names) {
      if (n.size() == part.size() &&
          std::equal(n.begin(), n.end(), part.begin(), [](char a, char b) {
            auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
            return low(a) == low(b);
          })) {
        found = n;
        break;
      }
    }
    spelled += "\\" + found;
    // A component that cannot be opened ends the walk with that error.
    ASSIGN_OR_RETURN(key, key.openSubkey(part, Access::Read));
    start = end + 1;
  }
  return spelled;
}

}  // namespace

Result<std::string> exportText(std::string_view fullPath) {
  // A transaction gives one consistent picture even while other processes write.
  ASSIGN_OR_RETURN(auto t, Transaction::begin());
  std::string out(kTextHeader);
  out += '\n';
  if (fullPath.empty()) {
    // An empty path exports the four hives in this fixed order. Each is written as a root, so its
    // own key line appears only if it holds values.
    for (Root root : {Root::ClassesRoot, Root::CurrentUser, Root::LocalMachine, Root::Users}) {
      ASSIGN_OR_RETURN(Key key, Key::open(root, "", Access::Read));
      RETURN_IF_ERROR(writeKey(key, rootName(root), true, out));
    }
    return out;
  }
  std::string_view rest;
  ASSIGN_OR_RETURN(Root root, parseRootPath(fullPath, rest));
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  // The key is opened before any text is produced, so a missing key fails here with kNotFound.
  ASSIGN_OR_RETURN(Key key, Key::open(root, rest, Access::Read));
  ASSIGN_OR_RETURN(std::string spelled, storedSpelling(root, rest));
  RETURN_IF_ERROR(writeKey(key, spelled, rest.empty(), out));
  return out;
}

}  // namespace platform::reg
