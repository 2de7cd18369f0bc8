// File: organizer/api/internal/rtf.h
// Note text of VerdelApi: Organizer keeps notes as RTF, the engine exchanges plain text. Plain text is wrapped
// into a fixed RTF document (the module's head, the text escaped, a closing paragraph and brace); an RTF note is
// read back by a control-word scanner with a group stack that drops the contents of skipped destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "connectors/common/interfaces.h"

namespace organizer::internal {

// The source text of the reader's reports.
inline constexpr const char* kRtfSourceFile = "cvxorg5\\api\\crtfread";
inline constexpr int32_t kMsgRtfFull = 4010;    // the output buffer is full (once per note)
inline constexpr int32_t kMsgRtfBroken = 4094;  // unbalanced groups, a "\" at the end

// The pieces of the written document (the module's RCDATA 112 and strings 113, 114 and 115).
struct RtfPieces {
  std::string head;
  std::string paragraph;  // "\par "
  std::string close;      // "}"
  std::string tab;        // "\tab "
};

// The RTF document of a plain text: the head, every character of text (TAB as the tab piece; "\", "{" and "}"
// escaped with "\"; LF followed by the paragraph piece; anything else, CR included, as it stands), then the
// paragraph and closing pieces.
std::string textToRtf(std::string_view text, const RtfPieces& pieces);

// A report of the reader: (line, message id, code) → what the log answered.
using RtfReport = std::function<HRESULT(int32_t line, int32_t id, HRESULT code)>;

struct RtfRead {
  size_t length = 0;   // of the text left in the buffer after trimming
  HRESULT result = S_OK;  // S_OK, or what the log answered to the last report
};

// Reads the plain text of an RTF document (up to its end or its first NUL) into out[0 … size) (always
// NUL-terminated when size > 0). A character needs two free bytes and a line break (written CR LF) three; the
// first character that does not fit is reported with 4010 and every later one dropped. Unbalanced groups and a
// "\" at the very end are reported with 4094. The text read so far stays in the buffer whatever the outcome;
// trailing CR, LF and blanks are removed.
RtfRead rtfToText(std::string_view rtf, char* out, size_t size, const RtfReport& report);

}  // namespace organizer::internal
