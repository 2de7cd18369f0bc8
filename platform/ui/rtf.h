// File: platform/ui/rtf.h
// What a rich-edit control shows of an RTF text streamed into it (SF_RTF): the document's characters, without
// its control words, font, colour and style tables, pictures and ignorable destinations. The headless rich edit
// holds text only, so the formatting is dropped and the characters kept.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/export.h"

namespace platform::ui {

// The text of rtf: paragraphs and line breaks (\par, \line, a backslash before a line end) become "\r\n", \tab
// a tab; \'hh gives byte hh; \\ \{ \} their character; \~ a no-break space (0xA0); \uN the character in code
// page 1252 when it has one, else '?', skipping the \ucN (default 1) fallback characters after it; the typographic
// words (\emdash, \endash, \bullet, \lquote, \rquote, \ldblquote, \rdblquote) their code-page 1252 bytes. Groups
// nest to at most kMaxRtfDepth; deeper ones are dropped. A text that is no RTF (not beginning with "{\rtf") is
// shown as it stands, as the control does. Never fails; reads each byte once.
inline constexpr int kMaxRtfDepth = 256;
NIMBO_EXPORT std::string rtfText(std::string_view rtf);

}  // namespace platform::ui
