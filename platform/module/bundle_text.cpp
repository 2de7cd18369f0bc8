// Bundle text: scanner, compiler, canonical listing and the uses check.
#include "platform/module/bundle_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/base/text.h"
#include "platform/base/text.h"

namespace platform::res {
namespace {

// Upper bound in bytes on what one FILE item may read: 16u << 20 is 16 MiB, and it is passed to
// fs::readFile.
constexpr size_t kMaxInputFile = 16u << 20;

// One lexical unit. The scanner always ends its list with a kEnd token, which the compiler's peek
// and next rely on to stop.
struct Token {
  enum Type { kEnd, kWord, kNumber, kString, kComma } type = kEnd;
  std::string text;    // word (upper-cased), string contents, or the number as written
  // Set only for kNumber and keeps the sign: "-1" gives -1 while text stays "-1".
  int64_t number = 0;
  // The line where the token starts, counting from 1. The kEnd token carries the line reached at
  // the end of the text, which errors about a missing END report.
  int line = 0;
};

// Gives the phrase used after "found" in messages. Strings are not echoed, so a message stays
// short whatever the string holds.
std::string describe(const Token& t) {
  switch (t.type) {
    case Token::kEnd: return "the end of the text";
    case Token::kWord: return "'" + t.text + "'";
    case Token::kNumber: return "the number " + t.text;
    case Token::kString: return "a string";
    case Token::kComma: return "','";
  }
  return "?";
}

// Turns bundle text or uses text into tokens in one pass and tracks the current line for messages.
// The first bad character or bad literal stops the scan with errc::kBadFormat.
class Scanner {
 public:
  Scanner(std::string_view text, std::string source) : text_(text), source_(std::move(source)) {}

  // Each pass skips blanks and comments, then picks the token type from the first character: ','
  // is a comma, '"' a string, '-' or a digit a number, a letter or '_' a word. Words may go on
  // with letters, digits, '_' and '-', so "U16" and "_TABLE_" are single words. They are
  // upper-cased so keywords match in any case.
  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    for (;;) {
      skipSpace();
      Token t;
      t.line = line_;
      if (pos_ >= text_.size()) {
        // The kEnd token is pushed before returning, so every token list is non-empty and ends
        // with kEnd.
        out.push_back(t);
        return out;
      }
      char c = text_[pos_];
      if (c == ',') {
        t.type = Token::kComma;
        ++pos_;
      } else if (c == '"') {
        ASSIGN_OR_RETURN(t.text, quoted());
        t.type = Token::kString;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        ASSIGN_OR_RETURN(t.number, numberToken(t.text));
        t.type = Token::kNumber;
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' ||
                                       text_[pos_] == '-')) {
          ++pos_;
        }
        t.type = Token::kWord;
        t.text = text::toUpperAscii(text_.substr(start, pos_ - start));
      } else {
        return error("unexpected character '" + std::string(1, c) + "'");
      }
      out.push_back(std::move(t));
    }
  }

 private:
  Error error(const std::string& what) const {
    // Errors read "source:line: what" and use the line the scanner has reached.
    return Error(errc::kBadFormat, source_ + ":" + std::to_string(line_) + ": " + what);
  }

  // A newline advances line_. A ';' skips to the end of its line but leaves the '\n' for the next
  // turn, so the line count stays right after comments.
  void skipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == ';') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Returns the value of a hex digit in either case, or -1. numberToken compares the value with
  // the base, so 'a' stops a decimal number.
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads an optional '-', an optional 0x or 0X prefix, and then digits of that base. It writes
  // the literal as typed into written for use in messages. Example: "-0x10" gives -16, and written
  // is "-0x10".
  Result<int64_t> numberToken(std::string& written) {
    size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    uint64_t value = 0;
    int base = 10;
    // The prefix test needs two characters left, so a lone "0" at the end of the text reads as
    // decimal zero.
    if (pos_ + 1 < text_.size() && text_[pos_] == '0' && (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X')) {
      base = 16;
      pos_ += 2;
    }
    size_t digits = 0;
    while (pos_ < text_.size()) {
      int d = hexDigit(text_[pos_]);
      if (d < 0 || d >= base) break;
      value = value * base + d;
      // Checked after each digit, so a magnitude above 0xFFFFFFFF fails as soon as it appears.
      // Since value is at most 0xFFFFFFFF before each multiply, the uint64_t arithmetic cannot
      // wrap.
      if (value > 0xFFFFFFFFull) return error("number too large");
      ++pos_;
      ++digits;
    }
    written = std::string(text_.substr(start, pos_ - start));
    // A number needs at least one digit and must not run straight into a letter or digit. "-"
    // alone, "0x" and "12ab" all fail here: 'a' ends the decimal digits but is alphanumeric.
    if (digits == 0 || (pos_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[pos_])))) {
      return error("bad number '" + written + "'");
    }
    // The negation is done in int64_t, so results span -0xFFFFFFFF to 0xFFFFFFFF. Callers narrow
    // this with their own limits.
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  }

  // Leaves escapes and the closing quote to text::unquoteC, which advances pos_. A failure's
  // context is re-issued with this source and line.
  Result<std::string> quoted() {
    auto text = platform::text::unquoteC(text_, pos_);
    if (!text) return error(text.error().context);
    return text;
  }

  std::string_view text_;
  std::string source_;
  size_t pos_ = 0;
  int line_ = 1;
};

// Keywords of the resources whose body is a payload. verifyUses looks up the same kinds in this
// table.
const std::map<std::string, Kind>& dataKinds() {
  static const std::map<std::string, Kind> kinds{{"RCDATA", Kind::kRcdata}, {"REGISTRY", Kind::kRegistry},
                                                 {"TYPELIB", Kind::kTypelib}, {"ICON", Kind::kIcon},
                                                 {"BITMAP", Kind::kBitmap}};
  return kinds;
}

// The control keywords accepted inside DIALOG, each mapped to its ControlKind.
const std::map<std::string, ControlKind>& controlKinds() {
  static const std::map<std::string, ControlKind> kinds{
      {"EDIT", ControlKind::kEdit},         {"BUTTON", ControlKind::kButton},
      {"DEFBUTTON", ControlKind::kDefButton}, {"CHECK", ControlKind::kCheck},
      {"RADIO", ControlKind::kRadio},       {"GROUPBOX", ControlKind::kGroupBox},
      {"STATIC", ControlKind::kStatic},     {"LISTBOX", ControlKind::kListBox},
      {"PROGRESS", ControlKind::kProgress}, {"RICHEDIT", ControlKind::kRichEdit},
      {"BITMAPBUTTON", ControlKind::kBitmapButton}};
  return kinds;
}

// Walks the token list once, statement by statement, and appends an Entry to out_ for each
// resource. LANGUAGE sets language_ for every statement after it. seen_ rejects a second
// definition of the same kind, language and key.
class Compiler {
 public:
  Compiler(std::vector<Token> tokens, std::string source, std::string base)
      : tokens_(std::move(tokens)), source_(std::move(source)), base_(std::move(base)) {}

  // Stops at the first error. out_ is moved out only when every statement has compiled.
  Result<CompiledBundle> run() {
    while (peek().type != Token::kEnd) {
      RETURN_IF_ERROR(statement());
    }
    return std::move(out_);
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  // Never moves past kEnd, so repeated calls at the end keep returning kEnd, and errors then say
  // "the end of the text".
  const Token& next() {
    const Token& t = tokens_[pos_];
    if (t.type != Token::kEnd) ++pos_;
    return t;
  }
  Error error(const Token& at, const std::string& what) const {
    return Error(errc::kBadFormat, source_ + ":" + std::to_string(at.line) + ": " + what);
  }
  bool isWord(const char* w) const { return peek().type == Token::kWord && peek().text == w; }

  // Consumes one token and requires a number in [lo, hi]. The message names what was expected,
  // e.g. "expected a width, found a string".
  Result<int64_t> number(const char* what, int64_t lo, int64_t hi) {
    const Token& t = next();
    if (t.type != Token::kNumber) return error(t, std::string("expected ") + what + ", found " + describe(t));
    if (t.number < lo || t.number > hi) return error(t, std::string(what) + " " + t.text + " is out of range");
    return t.number;
  }
  Result<std::string> string(const char* what) {
    const Token& t = next();
    if (t.type != Token::kString) return error(t, std::string("expected ") + what + ", found " + describe(t));
    return t.text;
  }
  // Negative numbers and the empty string are refused, so a key is either a non-negative id or a
  // non-empty name.
  Result<Key> key(const char* what) {
    const Token& t = next();
    if (t.type == Token::kNumber && t.number >= 0) return Key(static_cast<uint32_t>(t.number));
    if (t.type == Token::kString && !t.text.empty()) return Key(t.text);
    return error(t, std::string("expected ") + what + " (a number or a name), found " + describe(t));
  }

  Result<void> add(const Token& at, Kind kind, const Key& k, std::string data) {
    // Names go in upper-cased, so "_table_" and "_TABLE_" collide for the same kind and language.
    // Numeric keys have an empty name and collide only on their id.
    auto id = std::make_tuple(kind, language_, k.id, text::toUpperAscii(k.name));
    if (!seen_.insert(id).second) {
      char lang[8];
      // Formats the language as "0x" plus four hex digits, e.g. 9 becomes 0x0009. lang[8] holds
      // "0xFFFF" and its NUL.
      std::snprintf(lang, sizeof lang, "0x%04X", language_);
      return error(at, kindName(kind) + " " + k.text() + " is defined twice for language " + lang);
    }
    // The 65535-byte cap applies only to STRING and MESSAGE texts.
    if (data.size() > 0xFFFF && (kind == Kind::kString || kind == Kind::kMessage)) {
      return error(at, kindName(kind) + " " + k.text() + " is longer than 65535 bytes");
    }
    // Named entries store id 0, so the name alone identifies them.
    out_.entries.push_back(Entry{kind, language_, k.name.empty() ? k.id : 0, k.name, std::move(data)});
    return success();
  }

  // Dispatches on the leading keyword. All comparisons use the upper-cased word, so "string" works
  // as well.
  Result<void> statement() {
    const Token& t = next();
    if (t.type != Token::kWord) return error(t, "expected a resource keyword, found " + describe(t));
    if (t.text == "LANGUAGE") {
      ASSIGN_OR_RETURN(int64_t lang, number("a language id", 0, 0xFFFF));
      // LANGUAGE produces no entry; it only sets language_ for the statements that follow.
      language_ = static_cast<uint16_t>(lang);
      return success();
    }
    if (t.text == "STRING" || t.text == "MESSAGE") {
      ASSIGN_OR_RETURN(int64_t id, number("an id", 0, 0xFFFFFFFF));
      ASSIGN_OR_RETURN(std::string s, string("the text"));
      // STRING and MESSAGE take only numeric ids; the uint32_t converts to a Key.
      return add(t, t.text == "STRING" ? Kind::kString : Kind::kMessage, static_cast<uint32_t>(id), std::move(s));
    }
    if (auto it = dataKinds().find(t.text); it != dataKinds().end()) {
      ASSIGN_OR_RETURN(Key k, key("a resource name"));
      ASSIGN_OR_RETURN(std::string data, payload());
      return add(t, it->second, k, std::move(data));
    }
    if (t.text == "DIALOG") return dialog(t);
    if (t.text == "VERSION") return version(t);
    return error(t, "unknown resource keyword '" + t.text + "'");
  }

  // Concatenates items until a token that is none of them, which is left for the next statement.
  // An empty payload is therefore allowed, as in "ICON 100".
  Result<std::string> payload() {
    std::string data;
    for (;;) {
      const Token& t = peek();
      if (t.type == Token::kString) {
        data += next().text;
      } else if (isWord("FILE")) {
        next();
        ASSIGN_OR_RETURN(std::string name, string("a file name"));
        // A name starting with '/' is used as it is; any other name is joined to base_.
        std::string file = name.front() == '/' ? name : path::join(base_, name);
        auto bytes = fs::readFile(file, kMaxInputFile);
        // Keeps the file error's own code, such as kNotFound, and prefixes the source and the line
        // of the FILE word.
        if (!bytes) return Error(bytes.error().code, source_ + ":" + std::to_string(t.line) + ": " + bytes.error().text());
        data += *bytes;
        // Records each opened path, so callers can tell which files the bundle was built from.
        out_.inputs.push_back(file);
      } else if (isWord("HEX")) {
        next();
        ASSIGN_OR_RETURN(std::string hex, string("hex digits"));
        if (hex.size() % 2 != 0) return error(t, "HEX needs an even number of digits");
        for (size_t i = 0; i < hex.size(); i += 2) {
          auto digit = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
          };
          // Each pair of characters forms one byte, high digit first: "00ff" yields 0x00 then
          // 0xFF.
          int hi = digit(hex[i]), lo = digit(hex[i + 1]);
          if (hi < 0 || lo < 0) return error(t, "HEX holds a character that is not a hex digit");
          data += static_cast<char>(hi * 16 + lo);
        }
      } else if (isWord("U8") || isWord("U16") || isWord("U32")) {
        const std::string w = next().text;
        int width = w == "U8" ? 1 : w == "U16" ? 2 : 4;
        // The range depends on the width: U8 takes -128..255, U16 takes -32768..65535, and U32
        // takes -2147483648..0xFFFFFFFF. Negative values are stored in two's complement.
        int64_t hi = width == 4 ? 0xFFFFFFFFll : (1ll << (8 * width)) - 1;
        for (;;) {
          ASSIGN_OR_RETURN(int64_t v, number("a number", -(hi / 2) - 1, hi));
          uint64_t u = static_cast<uint64_t>(v);
          // Bytes are written least significant first: U16 0x0304 gives 04 03, and U32 -1 gives FF
          // FF FF FF.
          for (int i = 0; i < width; ++i) data += static_cast<char>((u >> (8 * i)) & 0xFF);
          // A comma continues with the same width, so "U8 1, 2" writes two bytes. Without a comma
          // the next item starts.
          if (peek().type != Token::kComma) break;
          next();
        }
      } else {
        return data;
      }
    }
  }

  // Reads the key, x, y, width, height and an optional caption, then controls until END. The
  // template is stored as encodeDialog's bytes under Kind::kDialog.
  Result<void> dialog(const Token& at) {
    ASSIGN_OR_RETURN(Key k, key("a dialog name"));
    DialogTemplate d;
    ASSIGN_OR_RETURN(int64_t x, number("x", -32768, 32767));
    ASSIGN_OR_RETURN(int64_t y, number("y", -32768, 32767));
    ASSIGN_OR_RETURN(int64_t cx, number("a width", 0, 32767));
    ASSIGN_OR_RETURN(int64_t cy, number("a height", 0, 32767));
    d.x = static_cast<int16_t>(x), d.y = static_cast<int16_t>(y);
    d.cx = static_cast<int16_t>(cx), d.cy = static_cast<int16_t>(cy);
    if (peek().type == Token::kString) d.caption = next().text;
    for (;;) {
      const Token& t = next();
      if (t.type == Token::kWord && t.text == "END") break;
      // Non-word tokens and unknown words both fail here, including kEnd when END is missing.
      auto kind = t.type == Token::kWord ? controlKinds().find(t.text) : controlKinds().end();
      if (kind == controlKinds().end()) {
        return error(t, "DIALOG " + k.text() + ": expected a control or END, found " + describe(t));
      }
      Control c;
      c.kind = kind->second;
      ASSIGN_OR_RETURN(int64_t id, number("a control id", INT32_MIN, INT32_MAX));
      ASSIGN_OR_RETURN(int64_t cxx, number("x", -32768, 32767));
      ASSIGN_OR_RETURN(int64_t cyy, number("y", -32768, 32767));
      ASSIGN_OR_RETURN(int64_t ccx, number("a width", 0, 32767));
      ASSIGN_OR_RETURN(int64_t ccy, number("a height", 0, 32767));
      c.id = static_cast<int32_t>(id);
      c.x = static_cast<int16_t>(cxx), c.y = static_cast<int16_t>(cyy);
      c.cx = static_cast<int16_t>(ccx), c.cy = static_cast<int16_t>(ccy);
      if (peek().type == Token::kString) c.text = next().text;
      // Flags may come in any order and may repeat. LIMIT consumes its own number and restarts the
      // loop, while the plain flags fall through to the next() below.
      for (;;) {
        if (isWord("GROUP")) c.group = true;
        else if (isWord("DISABLED")) c.disabled = true;
        else if (isWord("HIDDEN")) c.hidden = true;
        else if (isWord("PASSWORD")) c.password = true;
        else if (isWord("LIMIT")) {
          next();
          ASSIGN_OR_RETURN(int64_t limit, number("a limit", 0, 0xFFFF));
          c.limit = static_cast<uint16_t>(limit);
          continue;
        } else break;
        next();
      }
      // Id -1 may repeat, so several unlabelled controls can share it. Any other id already held
      // by d is rejected.
      if (d.control(c.id) && c.id != -1) {
        return error(t, "DIALOG " + k.text() + ": control id " + std::to_string(c.id) + " is used twice");
      }
      d.controls.push_back(std::move(c));
    }
    return add(at, Kind::kDialog, k, encodeDialog(d));
  }

  // Reads "a,b,c,d" with a comma required between the four parts, each in 0..65535.
  Result<std::array<uint16_t, 4>> fourParts() {
    std::array<uint16_t, 4> parts{};
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        const Token& comma = next();
        if (comma.type != Token::kComma) return error(comma, "expected ',' in a version number");
      }
      ASSIGN_OR_RETURN(int64_t v, number("a version part", 0, 0xFFFF));
      parts[i] = static_cast<uint16_t>(v);
    }
    return parts;
  }

  // Collects FILE, PRODUCT, TRANSLATION and VALUE items in any order until END. Any item that
  // never appears keeps its default in v.
  Result<void> version(const Token& at) {
    VersionInfo v;
    for (;;) {
      const Token& t = next();
      if (t.type != Token::kWord) return error(t, "VERSION: expected FILE, PRODUCT, TRANSLATION, VALUE or END");
      if (t.text == "END") break;
      if (t.text == "FILE") {
        ASSIGN_OR_RETURN(v.fileVersion, fourParts());
      } else if (t.text == "PRODUCT") {
        ASSIGN_OR_RETURN(v.productVersion, fourParts());
      } else if (t.text == "TRANSLATION") {
        ASSIGN_OR_RETURN(int64_t lang, number("a language id", 0, 0xFFFF));
        ASSIGN_OR_RETURN(int64_t cp, number("a code page", 0, 0xFFFF));
        v.translations.emplace_back(static_cast<uint16_t>(lang), static_cast<uint16_t>(cp));
      } else if (t.text == "VALUE") {
        VersionValue value;
        ASSIGN_OR_RETURN(value.block, string("a block (\"040904B0\")"));
        ASSIGN_OR_RETURN(value.key, string("a value name"));
        ASSIGN_OR_RETURN(value.value, string("a value"));
        // The block must be exactly eight hex digits: four for the language, then four for the
        // code page. Checking it here means the stoul below always gets valid input.
        if (value.block.size() != 8 || value.block.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return error(t, "VERSION: block \"" + value.block + "\" is not 8 hex digits (language and code page)");
        }
        v.values.push_back(std::move(value));
      } else {
        return error(t, "VERSION: unknown item '" + t.text + "'");
      }
    }
    // Without any TRANSLATION, one is derived per distinct VALUE block, in first-seen order.
    // Example: "040904B0" gives language 0x0409 and code page 0x04B0.
    if (v.translations.empty()) {
      for (const auto& value : v.values) {
        uint32_t both = static_cast<uint32_t>(std::stoul(value.block, nullptr, 16));
        std::pair<uint16_t, uint16_t> tr{static_cast<uint16_t>(both >> 16), static_cast<uint16_t>(both & 0xFFFF)};
        if (std::find(v.translations.begin(), v.translations.end(), tr) == v.translations.end()) {
          v.translations.push_back(tr);
        }
      }
    }
    // The version block always uses id 1, so a second VERSION in the same language is reported as
    // defined twice.
    return add(at, Kind::kVersion, 1u, encodeVersion(v));
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  std::string source_;
  std::string base_;
  uint16_t language_ = 0;
  // Holds the identity of each added entry: kind, language, numeric id and upper-cased name.
  std::set<std::tuple<Kind, uint16_t, uint32_t, std::string>> seen_;
  CompiledBundle out_;
};

std::string quote(std::string_view s) { return platform::text::quoteC(s); }

// Writes two upper-case hex digits per byte, high nibble first, which is the form a HEX item reads
// back.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// True for non-empty data of printable ASCII, tabs and line ends only.
bool isText(std::string_view data) {
  // Empty data counts as not text, and the listing then writes the key with nothing after it.
  if (data.empty()) return false;
  for (char c : data) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u >= 0x7F) return false;
  }
  return true;
}

// Pads to width digits after "0x": (0x409, 4) gives 0x0409, and (2, 8) gives 0x00000002. Larger
// values print all their digits.
std::string hex16(uint32_t v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", width, v);
  return buf;
}

// Listing order of kinds: texts first, then templates, data and the version block.
int rank(Kind kind) {
  switch (kind) {
    case Kind::kString: return 0;
    case Kind::kMessage: return 1;
    case Kind::kDialog: return 2;
    case Kind::kRcdata: return 3;
    case Kind::kRegistry: return 4;
    case Kind::kTypelib: return 5;
    case Kind::kIcon: return 6;
    case Kind::kBitmap: return 7;
    case Kind::kVersion: return 8;
  }
  return 9 + static_cast<uint16_t>(kind);
}

// A numeric key is written in decimal, a named key as a quoted string.
std::string keyText(const Entry& e) { return e.name.empty() ? std::to_string(e.id) : quote(e.name); }

// Writes the comma form that fourParts reads back.
std::string parts(const std::array<uint16_t, 4>& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

}  // namespace

// The whole text is scanned before compiling, so a bad character anywhere fails before any FILE is
// read.
Result<CompiledBundle> compileBundle(std::string_view text, std::string_view source, std::string_view baseFolder) {
  ASSIGN_OR_RETURN(std::vector<Token> tokens, Scanner(text, std::string(source)).run());
  return Compiler(std::move(tokens), std::string(source), std::string(baseFolder)).run();
}

std::string listBundle(const std::vector<Entry>& entries) {
  // Sorts pointers, so the caller's vector is left in place. stable_sort keeps input order among
  // entries whose whole tuple is equal.
  std::vector<const Entry*> sorted;
  for (const auto& e : entries) sorted.push_back(&e);
  // Sorts by language, then by the rank of the kind, then numeric keys before named ones, then by
  // id, then by name, compared case-sensitively.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) {
    return std::make_tuple(a->language, rank(a->kind), !a->name.empty(), a->id, a->name) <
           std::make_tuple(b->language, rank(b->kind), !b->name.empty(), b->id, b->name);
  });
  std::string out;
  bool first = true;
  uint16_t language = 0;
  for (const Entry* e : sorted) {
    // The compiler starts at language 0, so the first group needs a LANGUAGE line only when it is
    // not neutral. After that, a line is written each time the language changes. Example:
    // languages 0, 0x0409 and 0x0411 give no line, then LANGUAGE 0x0409, then LANGUAGE 0x0411.
    if (first ? e->language != 0 : e->language != language) out += "LANGUAGE " + hex16(e->language, 4) + "\n";
    first = false;
    language = e->language;
    switch (e->kind) {
      case Kind::kString:
        out += "STRING " + std::to_string(e->id) + " " + quote(e->data) + "\n";
        break;
      case Kind::kMessage:
        // Message ids are written as eight hex digits, which numberToken reads back up to
        // 0xFFFFFFFF.
        out += "MESSAGE " + hex16(e->id, 8) + " " + quote(e->data) + "\n";
        break;
      case Kind::kDialog: {
        auto d = decodeDialog(e->data);
        if (!d) {
          // A dialog that cannot be decoded becomes a ';' comment line. The listing goes on, and
          // reading it back skips that entry.
          out += "; DIALOG " + keyText(*e) + ": " + d.error().text() + "\n";
          break;
        }
        // The caption is always written quoted, even when it is empty.
        out += "DIALOG " + keyText(*e) + " " + std::to_string(d->x) + " " + std::to_string(d->y) + " " +
               std::to_string(d->cx) + " " + std::to_string(d->cy) + " " + quote(d->caption) + "\n";
        for (const auto& c : d->controls) {
          out += "  " + controlKindName(c.kind) + " " + std::to_string(c.id) + " " + std::to_string(c.x) + " " +
                 std::to_string(c.y) + " " + std::to_string(c.cx) + " " + std::to_string(c.cy);
          if (!c.text.empty()) out += " " + quote(c.text);
          if (c.group) out += " GROUP";
          if (c.disabled) out += " DISABLED";
          if (c.hidden) out += " HIDDEN";
          if (c.password) out += " PASSWORD";
          // A limit of 0 is not written, and without LIMIT it reads back as 0.
          if (c.limit) out += " LIMIT " + std::to_string(c.limit);
          out += "\n";
        }
        out += "END\n";
        break;
      }
      case Kind::kVersion: {
        auto v = decodeVersion(e->data);
        if (!v) {
          out += "; VERSION: " + v.error().text() + "\n";
          break;
        }
        // FILE and PRODUCT are always written, and translations are listed explicitly, so reading
        // back never derives them from VALUE blocks.
        out += "VERSION FILE " + parts(v->fileVersion) + " PRODUCT " + parts(v->productVersion) + "\n";
        for (const auto& [lang, cp] : v->translations) {
          out += "  TRANSLATION " + hex16(lang, 4) + " " + hex16(cp, 4) + "\n";
        }
        for (const auto& value : v->values) {
          out += "  VALUE " + quote(value.block) + " " + quote(value.key) + " " + quote(value.value) + "\n";
        }
        out += "END\n";
        break;
      }
      default:
        // The remaining kinds are payload kinds. Printable data goes out as a string and other
        // bytes as HEX.
        out += kindName(e->kind) + " " + keyText(*e);
        if (isText(e->data)) {
          out += " " + quote(e->data);  // scripts and other text stay readable
        } else if (!e->data.empty()) {
          out += " HEX \"" + hex(e->data) + "\"";
        }
        // The byte count sits after ';', so it is ignored when the listing is read back.
        out += "  ; " + std::to_string(e->data.size()) + " bytes\n";
        break;
    }
  }
  return out;
}

// At each '%', skips the flags "-+ #0", then digits, '*' and '.', and gathers the length letters.
// It records the length plus the conversion character. Example: "%-5.2f" gives "f" and "%ld" gives
// "ld".
std::vector<std::string> printfConversions(std::string_view f) {
  std::vector<std::string> out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    size_t j = i + 1;
    // "%%" is a literal percent sign and yields nothing.
    if (j < f.size() && f[j] == '%') {
      i = j;
      continue;
    }
    while (j < f.size() && std::string_view("-+ #0").find(f[j]) != std::string_view::npos) ++j;
    while (j < f.size() && (std::isdigit(static_cast<unsigned char>(f[j])) || f[j] == '*' || f[j] == '.')) ++j;
    std::string length;
    while (j < f.size() && std::string_view("hlLqjzt").find(f[j]) != std::string_view::npos) length += f[j++];
    // A '%' with nothing left after its modifiers yields nothing.
    if (j < f.size()) {
      std::string conv(1, f[j]);
      // %i is recorded as d, so a declared d matches either spelling.
      if (conv == "i") conv = "d";
      out.push_back(length + conv);
    }
    // i lands on the conversion character, and the loop's ++i moves past it.
    i = j;
  }
  return out;
}

// Reads %n inserts of one or two digits and keeps the largest: "%1 %12 %3" gives 12. %0 and a
// trailing '%' are ignored.
int highestInsert(std::string_view m) {
  int highest = 0;
  for (size_t i = 0; i + 1 < m.size(); ++i) {
    if (m[i] != '%') continue;
    if (m[i + 1] == '%') {
      ++i;
      continue;
    }
    if (m[i + 1] < '1' || m[i + 1] > '9') continue;
    int n = m[i + 1] - '0';
    // At most one more digit is taken, so "%123" counts as 12.
    if (i + 2 < m.size() && std::isdigit(static_cast<unsigned char>(m[i + 2]))) n = n * 10 + (m[i + 2] - '0');
    highest = std::max(highest, n);
  }
  return highest;
}

// Scans the uses text with the same scanner. Each use is read as a kind word, a key, and arguments
// on the key's line, then checked against every language variant in bundle. Problems are collected
// and returned; malformed uses text stops at once with errc::kBadFormat.
Result<std::vector<std::string>> verifyUses(const Bundle& bundle, std::string_view uses, std::string_view source) {
  ASSIGN_OR_RETURN(std::vector<Token> tokens, Scanner(uses, std::string(source)).run());
  std::vector<std::string> problems;
  size_t pos = 0;
  auto fail = [&](const Token& t, const std::string& what) {
    return Error(errc::kBadFormat, std::string(source) + ":" + std::to_string(t.line) + ": " + what);
  };
  while (tokens[pos].type != Token::kEnd) {
    const Token& kindToken = tokens[pos++];
    if (kindToken.type != Token::kWord) return fail(kindToken, "expected a resource kind, found " + describe(kindToken));
    Kind kind;
    if (kindToken.text == "STRING") kind = Kind::kString;
    else if (kindToken.text == "MESSAGE") kind = Kind::kMessage;
    else if (kindToken.text == "DIALOG") kind = Kind::kDialog;
    else if (kindToken.text == "VERSION") kind = Kind::kVersion;
    else if (auto it = dataKinds().find(kindToken.text); it != dataKinds().end()) kind = it->second;
    else return fail(kindToken, "unknown resource kind '" + kindToken.text + "'");
    const Token& keyToken = tokens[pos++];
    Key key(0u);
    // Negative numbers fall through to the error. Key(0u) above only gives key a value before this
    // assignment.
    if (keyToken.type == Token::kNumber && keyToken.number >= 0) key = Key(static_cast<uint32_t>(keyToken.number));
    else if (keyToken.type == Token::kString) key = Key(keyToken.text);
    else return fail(keyToken, "expected a resource id or name, found " + describe(keyToken));
    // Numeric MESSAGE ids are shown as eight hex digits, matching how they are written in bundle
    // text.
    std::string label = kindName(kind) + " " + (kind == Kind::kMessage && key.name.empty() ? hex16(key.id, 8) : key.text());
    // Arguments run to the end of the line.
    std::vector<const Token*> args;
    while (tokens[pos].type != Token::kEnd && tokens[pos].line == keyToken.line) args.push_back(&tokens[pos++]);
    std::vector<const Entry*> variants;
    for (const auto& e : bundle.entries()) {
      // A numeric key matches only unnamed entries with that id. A name matches ignoring ASCII
      // case. Entries in every language are kept.
      if (e.kind == kind && (key.name.empty() ? e.name.empty() && e.id == key.id : text::toUpperAscii(e.name) == text::toUpperAscii(key.name))) {
        variants.push_back(&e);
      }
    }
    // A missing resource is reported once, and its arguments are not checked.
    if (variants.empty()) {
      problems.push_back(label + ": missing");
      continue;
    }
    if (kind == Kind::kString && !args.empty()) {
      std::vector<std::string> declared;
      // The scanner upper-cased words, so they are lowered again: "s" stays "s" and "ld" stays
      // "ld". Other tokens keep their written text.
      for (const Token* a : args) declared.push_back(a->type == Token::kWord ? text::toLowerAscii(a->text) : a->text);
      // Each language variant is compared on its own, so a mismatch in two languages gives two
      // problems.
      for (const Entry* e : variants) {
        auto actual = printfConversions(e->data);
        if (actual != declared) {
          std::string have, want;
          for (auto& a : actual) have += " %" + a;
          for (auto& d : declared) want += " %" + d;
          problems.push_back(label + " (language " + hex16(e->language, 4) + "): conversions" +
                             (have.empty() ? " (none)" : have) + " do not match the declared" +
                             (want.empty() ? " (none)" : want));
        }
      }
    } else if (kind == Kind::kMessage && !args.empty()) {
      // A MESSAGE use takes exactly one number in 0..99. Anything else is an error in the uses
      // text rather than a problem.
      if (args.size() != 1 || args[0]->type != Token::kNumber || args[0]->number < 0 || args[0]->number > 99) {
        return fail(*args[0], label + ": expected the number of inserts (0-99)");
      }
      for (const Entry* e : variants) {
        int highest = highestInsert(e->data);
        // Using fewer inserts than the code passes is accepted; only a higher insert is reported.
        if (highest > args[0]->number) {
          problems.push_back(label + " (language " + hex16(e->language, 4) + "): uses %" + std::to_string(highest) +
                             " but the code passes " + std::to_string(args[0]->number) + " inserts");
        }
      }
    } else if (!args.empty()) {
      // Other kinds are checked only for existence, so any arguments on their line are an error.
      return fail(*args[0], label + ": takes no arguments");
    }
  }
  return problems;
}

}  // namespace platform::res
