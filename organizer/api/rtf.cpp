// File: organizer/api/rtf.cpp
// Note text to RTF and back (internal/rtf.h).
#include "organizer/api/internal/rtf.h"

#include <vector>

namespace organizer::internal {

namespace {

// How a known control word acts: kCharacter puts its value, kDestination skips the rest of its
// group, kBinary skips parameter bytes, kStar marks the next word as optional and kHex reads the
// next two characters as one byte.
enum class Kind { kCharacter, kDestination, kBinary, kStar, kHex };

struct Word {
  const char* word;
  Kind kind;
  int value;
};

// The control words the reader knows, in lookup order.
constexpr Word kWords[] = {
    {"par", Kind::kCharacter, 10},    {"\n", Kind::kCharacter, 10},      {"\r", Kind::kCharacter, 10},
    {"tab", Kind::kCharacter, 9},     {"ldblquote", Kind::kCharacter, 34}, {"rdblquote", Kind::kCharacter, 34},
    {"bin", Kind::kBinary, 0},        {"*", Kind::kStar, 2},             {"'", Kind::kHex, 1},
    {"author", Kind::kDestination, 1}, {"buptim", Kind::kDestination, 1}, {"colortbl", Kind::kDestination, 1},
    {"comment", Kind::kDestination, 1}, {"creatim", Kind::kDestination, 1}, {"doccomm", Kind::kDestination, 1},
    {"fonttbl", Kind::kDestination, 1}, {"footer", Kind::kDestination, 1}, {"footerf", Kind::kDestination, 1},
    {"footerl", Kind::kDestination, 1}, {"footerr", Kind::kDestination, 1}, {"footnote", Kind::kDestination, 1},
    {"ftncn", Kind::kDestination, 1},  {"ftnsep", Kind::kDestination, 1}, {"ftnsepc", Kind::kDestination, 1},
    {"header", Kind::kDestination, 1}, {"headerf", Kind::kDestination, 1}, {"headerl", Kind::kDestination, 1},
    {"headerr", Kind::kDestination, 1}, {"info", Kind::kDestination, 1},  {"keywords", Kind::kDestination, 1},
    {"operator", Kind::kDestination, 1}, {"pict", Kind::kDestination, 1}, {"printim", Kind::kDestination, 1},
    {"private1", Kind::kDestination, 1}, {"revtim", Kind::kDestination, 1}, {"rxe", Kind::kDestination, 1},
    {"stylesheet", Kind::kDestination, 1}, {"subject", Kind::kDestination, 1}, {"tc", Kind::kDestination, 1},
    {"title", Kind::kDestination, 1},  {"txe", Kind::kDestination, 1},    {"xe", Kind::kDestination, 1},
    {"{", Kind::kCharacter, 123},      {"}", Kind::kCharacter, 125},      {"\\", Kind::kCharacter, 92},
};
static_assert(std::size(kWords) == 45);

// A linear search of the table; a word here is either a run of letters or a single symbol
// character such as "{" or "'". nullptr for an unknown word.
const Word* findWord(std::string_view w) {
  for (const Word& e : kWords)
    if (w == e.word) return &e;
  return nullptr;
}

// A numeric parameter is kept below this bound: longer digit runs are clamped.
constexpr long kParameterMax = 1000000000L;

// A character that is no hex digit counts as 0, so "\'zz" yields a NUL byte, which the reader then
// drops.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One pass over the document: it tracks the group depth, a stack of the skip flag and mode saved
// at each "{", and the output buffer; only the last failure's answer is kept as the result.
class Reader {
 public:
  // The buffer is emptied first, so a document that puts nothing still leaves a terminated text;
  // size 0 leaves out untouched, and then out may be nullptr.
  Reader(char* out, size_t size, const RtfReport& report) : out_(out), size_(size), report_(report) {
    if (size_ > 0) out_[0] = '\0';
  }

  RtfRead run(std::string_view rtf) {
    // The document ends at its first NUL when it has one.
    const size_t n = rtf.find('\0') == std::string_view::npos ? rtf.size() : rtf.find('\0');
    size_t i = 0;
    bool stopped = false;
    while (i < n && !stopped) {
      const char c = rtf[i++];
      // In binary mode every character, braces included, is swallowed until binaryLeft_ counts
      // down to zero; "\bin3 abcy" drops "abc" and keeps "y".
      if (mode_ == kBinaryMode) {
        if (--binaryLeft_ <= 0) mode_ = kNormal;
        continue;
      }
      switch (c) {
        case '{':
          // skip_ is saved but not cleared, so a group inside a skipped destination stays skipped;
          // only the mode goes back to normal.
          stack_.push_back({skip_, mode_});
          mode_ = kNormal;
          ++depth_;
          break;
        case '}':
          // A "}" with no open group is reported with code 0 and ends the reading; the text
          // already put is kept.
          if (stack_.empty()) {
            fail(__LINE__, kMsgRtfBroken, 0);
            stopped = true;
            break;
          }
          skip_ = stack_.back().skip;
          mode_ = stack_.back().mode;
          stack_.pop_back();
          --depth_;
          break;
        // Raw line breaks are only formatting; the text's own breaks come from "\par" or an
        // escaped newline.
        case '\r':
        case '\n':
          break;
        case '\\':
          // A backslash as the last character is a broken document; reading stops there.
          if (i >= n) {
            fail(__LINE__, kMsgRtfBroken, 0);
            stopped = true;
            break;
          }
          controlWord(rtf, n, i);
          break;
        default:
          if (depth_ <= 0) break;  // text outside every group is not the note's
          if (mode_ == kHexMode) {
            if (i >= n) break;  // the second digit is missing: the document ends here, its groups unclosed
            const char second = rtf[i++];
            // For example, "\'e9" gives 14 * 16 + 9 = 233.
            const char byte = static_cast<char>(hexDigit(c) * 16 + hexDigit(second));
            if (byte != '\0') put(byte);  // a NUL would end the text early
            mode_ = kNormal;
          } else if (!skip_) {
            put(c);
          }
          break;
      }
    }
    // The code reported is the number of groups still open: "{\rtf1 {cut" gives 2.
    if (!stopped && depth_ != 0) fail(__LINE__, kMsgRtfBroken, static_cast<HRESULT>(depth_));
    // Trailing line breaks and blanks are not part of the text.
    while (length_ > 0 && (out_[length_ - 1] == '\r' || out_[length_ - 1] == '\n' || out_[length_ - 1] == ' '))
      --length_;
    // put always leaves room for this NUL, and trimming only shortens the text.
    if (size_ > 0) out_[length_] = '\0';
    return {length_, result_};
  }

 private:
  enum Mode { kNormal = 0, kBinaryMode = 1, kHexMode = 2 };
  struct Saved {
    bool skip;
    Mode mode;
  };

  // Reads a run of letters with optional digits and one space delimiter, or else a single symbol
  // character, leaving i just past it; "\li-720 x" gives word "li" and parameter 720, an unknown
  // word that is ignored.
  void controlWord(std::string_view rtf, size_t n, size_t& i) {
    std::string word;
    long parameter = 0;
    if (isLetter(rtf[i])) {
      while (i < n && isLetter(rtf[i])) word += rtf[i++];
      if (i < n && rtf[i] == '-') ++i;  // parameters are read without their sign
      while (i < n && rtf[i] >= '0' && rtf[i] <= '9') {
        parameter = parameter * 10 + (rtf[i++] - '0');
        // Clamping keeps the value from overflowing long; "\bin" followed by twenty digits becomes
        // 1000000000 bytes to skip, which swallows the rest of the document.
        if (parameter > kParameterMax) parameter = kParameterMax;
      }
      if (i < n && rtf[i] == ' ') ++i;
    } else {
      word = rtf[i++];
    }
    const Word* w = findWord(word);
    // A "\*" applies only to the very next control word and is cleared whatever that word is; a
    // known word after it acts as usual, so "\*\{" still puts "{".
    const bool star = star_;
    star_ = false;
    if (w == nullptr) {
      if (star) skip_ = true;  // an optional destination the reader does not know
      return;
    }
    switch (w->kind) {
      case Kind::kCharacter:
        if (!skip_) put(static_cast<char>(w->value));
        break;
      case Kind::kDestination:
        skip_ = true;
        break;
      case Kind::kBinary:
        if (parameter > 0) {  // "\bin0" has no data to skip
          mode_ = kBinaryMode;
          binaryLeft_ = parameter;
        }
        break;
      case Kind::kHex:
        // Outside skipped text only: hex escapes inside a skipped group are read as ordinary
        // skipped characters.
        if (!skip_) mode_ = kHexMode;
        break;
      case Kind::kStar:
        if (!skip_) star_ = true;
        break;
    }
  }

  // A "\n" is written as "\r\n", so it needs three bytes with the NUL and other characters two.
  // The first character that does not fit sets full_ and is reported once. With 8 bytes, "abcdef"
  // fits, then "\par" needs 3 with only 2 left.
  void put(char c) {
    const bool lineBreak = c == '\n';
    const size_t need = lineBreak ? 3 : 2;
    if (full_) return;  // once full, the rest of the note is dropped
    if (size_ < need || size_ - length_ < need) {
      full_ = true;
      fail(__LINE__, kMsgRtfFull, static_cast<HRESULT>(kMsgRtfFull));
      return;
    }
    if (lineBreak) out_[length_++] = '\r';
    out_[length_++] = c;
    out_[length_] = '\0';
  }

  // Without a report function the result is E_FAIL; each failure overwrites the result.
  void fail(int32_t line, int32_t id, HRESULT code) { result_ = report_ ? report_(line, id, code) : E_FAIL; }

  char* out_;
  size_t size_;
  // Held by reference; the argument of rtfToText outlives the Reader, which lives only within that
  // call.
  const RtfReport& report_;
  size_t length_ = 0;
  int depth_ = 0;
  std::vector<Saved> stack_;
  bool skip_ = false;
  Mode mode_ = kNormal;
  bool star_ = false;
  long binaryLeft_ = 0;
  bool full_ = false;
  HRESULT result_ = S_OK;
};

}  // namespace

// Builds head, then the text with "\", "{" and "}" escaped, each tab as the tab piece and each
// "\n" kept and followed by the paragraph piece; a final paragraph and the close always follow, so
// empty text gives head, paragraph, close.
std::string textToRtf(std::string_view text, const RtfPieces& pieces) {
  std::string out = pieces.head;
  out.reserve(pieces.head.size() + text.size() + text.size() / 8 + 16);
  for (const char c : text) {
    switch (c) {
      case '\t': out += pieces.tab; break;
      case '\\': case '{': case '}':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += c;
        out += pieces.paragraph;
        break;
      default: out += c; break;
    }
  }
  out += pieces.paragraph;
  out += pieces.close;
  return out;
}

// A new Reader for each call, so no state carries over between documents.
RtfRead rtfToText(std::string_view rtf, char* out, size_t size, const RtfReport& report) {
  Reader reader(out, size, report);
  return reader.run(rtf);
}

}  // namespace organizer::internal
