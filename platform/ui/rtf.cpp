// File: platform/ui/rtf.cpp
#include "platform/ui/rtf.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "platform/base/text.h"

namespace platform::ui {
namespace {

// Only ASCII letters count, so a byte above 0x7F after a backslash is read as a control symbol,
// not as the start of a control word.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Destinations whose content is no text of the document.
bool skippedDestination(std::string_view word) {
  // When one of these words is met, the current group's skip flag is set. The rest of that group
  // is then hidden, including nested groups, because they copy the flag when they open.
  static constexpr std::string_view kSkipped[] = {
      "fonttbl", "colortbl", "stylesheet", "info",   "pict",       "object",   "header",     "footer",
      "headerl", "headerr",  "footerl",    "footerr", "footnote",  "listtable", "listoverridetable",
      "rsidtbl", "generator", "xmlnstbl",  "themedata", "colorschememapping", "datastore", "latentstyles",
      "filetbl", "revtbl",    "fldinst",   "bkmkstart", "bkmkend"};
  for (std::string_view s : kSkipped) {
    if (word == s) return true;
  }
  return false;
}

// A Unicode character in code page 1252, or '?'.
char fromUnicode(long u) {
  if (u < 0) u += 65536;  // \u takes a signed 16-bit value
  // Printable ASCII and 0xA0–0xFF are the same bytes in code page 1252. Control characters below
  // 0x20 find no entry in the table, so they come out as '?'.
  if ((u >= 0x20 && u < 0x80) || (u >= 0xA0 && u <= 0xFF)) return static_cast<char>(u);
  static constexpr std::array<std::pair<uint16_t, uint8_t>, 27> k1252 = {{
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
      {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
      {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
      {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
      {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}}};
  for (const auto& [code, byte] : k1252) {
    if (code == u) return static_cast<char>(byte);
  }
  return '?';
}

// A group's state is copied into each group opened inside it. Closing the inner group just lowers
// depth, which brings back the outer state untouched.
struct Group {
  bool skip = false;
  int unicodeSkip = 1;  // \ucN: fallback characters after \uN
};

}  // namespace

// The text is read in a single pass. Braces move the group stack, backslashes start control
// symbols or words, and every other byte is passed to emit. Emit drops fallback bytes and anything
// inside skipped or dropped groups.
std::string rtfText(std::string_view rtf) {
  if (rtf.substr(0, 5) != "{\\rtf") return std::string(rtf);
  std::string out;
  // Entry 0 is the state before any brace, so depth runs from 0 to kMaxRtfDepth and needs
  // kMaxRtfDepth + 1 slots.
  std::array<Group, kMaxRtfDepth + 1> stack{};
  int depth = 0;     // groups open; stack[depth] is the current one
  // Counting the braces beyond the bound lets their closing braces be matched. While the count is
  // above zero nothing is shown and no group flag changes.
  int dropped = 0;   // groups open beyond kMaxRtfDepth
  int pendingSkip = 0;  // fallback characters still to skip after \uN
  // A pending fallback byte is used up even when its group is hidden, so the count stays aligned
  // with the source bytes.
  auto emit = [&](char c) {
    if (pendingSkip > 0) {
      --pendingSkip;
      return;
    }
    if (dropped == 0 && !stack[static_cast<size_t>(depth)].skip) out += c;
  };
  auto emitText = [&](std::string_view t) {
    for (char c : t) emit(c);
  };
  size_t i = 0;
  while (i < rtf.size()) {
    const char c = rtf[i];
    if (c == '{') {
      ++i;
      pendingSkip = 0;
      if (depth == kMaxRtfDepth) {
        ++dropped;
      } else {
        stack[static_cast<size_t>(depth + 1)] = stack[static_cast<size_t>(depth)];
        ++depth;
      }
      continue;
    }
    if (c == '}') {
      ++i;
      pendingSkip = 0;
      if (dropped > 0) {
        --dropped;
      } else if (depth > 0) {
        // Closing braces beyond the opened groups are ignored, so "{\rtf1 a}}}b" still shows both
        // letters.
        --depth;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      emit(c);
      ++i;
      continue;
    }
    // A control symbol or word.
    if (i + 1 >= rtf.size()) break;
    const char n = rtf[i + 1];
    // A non-letter after the backslash makes a two-byte control symbol. For "\" followed by CR LF,
    // only the CR is consumed here; the LF is then dropped as a raw line end.
    if (!isLetter(n)) {
      i += 2;
      switch (n) {
        case '\\': case '{': case '}': emit(n); break;
        case '~': emit('\xA0'); break;
        case '_': emit('-'); break;
        case '\r': case '\n': emitText("\r\n"); break;
        case '*':  // an ignorable destination: its group shows nothing
          // For example, "{\*\generator x;}" marks its own group, so "x;" is not shown.
          if (dropped == 0) stack[static_cast<size_t>(depth)].skip = true;
          break;
        case '\'': {
          // Both hex digits must be present. Otherwise only the two bytes "\'" are consumed and
          // what follows is read as text, so "\'zz" shows "zz".
          const int hi = i < rtf.size() ? text::hexValue(rtf[i]) : -1;
          const int lo = i + 1 < rtf.size() ? text::hexValue(rtf[i + 1]) : -1;
          if (hi >= 0 && lo >= 0) {
            // For "\'e9": 14*16+9 = 233, which is byte 0xE9.
            emit(static_cast<char>(hi * 16 + lo));
            i += 2;
          }
          break;
        }
        default: break;  // \- \| \: and the rest show nothing
      }
      continue;
    }
    size_t j = i + 1;
    while (j < rtf.size() && isLetter(rtf[j]) && j - i <= 32) ++j;
    // The word holds at most 32 letters.
    const std::string_view word = rtf.substr(i + 1, j - i - 1);
    bool hasParam = false;
    long param = 0;
    size_t k = j;
    if (k < rtf.size() && rtf[k] == '-') ++k;
    size_t digits = k;
    while (digits < rtf.size() && isDigit(rtf[digits]) && digits - k < 10) ++digits;
    if (digits > k) {
      hasParam = true;
      param = std::strtol(std::string(rtf.substr(j, digits - j)).c_str(), nullptr, 10);
      j = digits;
    }
    // For "\par}" there is no space, so the brace is read next as a group end.
    if (j < rtf.size() && rtf[j] == ' ') ++j;  // the word's delimiter belongs to it
    i = j;
    if (skippedDestination(word)) {
      if (dropped == 0) stack[static_cast<size_t>(depth)].skip = true;
    } else if (word == "par" || word == "line" || word == "sect" || word == "page") {
      emitText("\r\n");
    } else if (word == "tab") {
      emit('\t');
    } else if (word == "emdash") {
      emit('\x97');
    } else if (word == "endash") {
      emit('\x96');
    } else if (word == "bullet") {
      emit('\x95');
    } else if (word == "lquote") {
      emit('\x91');
    } else if (word == "rquote") {
      emit('\x92');
    } else if (word == "ldblquote") {
      emit('\x93');
    } else if (word == "rdblquote") {
      emit('\x94');
    } else if (word == "uc" && hasParam && dropped == 0) {
      // The count is clamped to 0–16 and stored in the current group, so it reverts when that
      // group closes.
      stack[static_cast<size_t>(depth)].unicodeSkip = param < 0 ? 0 : static_cast<int>(std::min(param, 16L));
    } else if (word == "u" && hasParam) {
      emit(fromUnicode(param));
      pendingSkip = stack[static_cast<size_t>(depth)].unicodeSkip;
    }
  }
  return out;
}

}  // namespace platform::ui
