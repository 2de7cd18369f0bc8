// The query token scanner: rules for re2c, generated into the build tree.
#include "outside/actole/internal_query_state.h"

namespace outside::actole::internal {

int QueryScanner::next(std::string* text) {
  for (;;) {
    tokenStart_ = cursor_;
    const char* marker = cursor_;
    if (cursor_ >= limit_) return kTokEnd;
    /*!re2c
      re2c:define:YYCTYPE = char;
      re2c:define:YYCURSOR = cursor_;
      re2c:define:YYMARKER = marker;
      re2c:define:YYLIMIT = limit_;
      re2c:yyfill:enable = 0;
      re2c:eof = 0;

      [ \t\r\n]+          { continue; }
      "(" { return kTokLParen; }
      ")" { return kTokRParen; }
      "*" { return kTokStar; }
      "=" { return kTokEq; }
      "<=" { return kTokLe; }
      ">=" { return kTokGe; }
      "<>" { return kTokNe; }
      "<" { return kTokLt; }
      ">" { return kTokGt; }
      'AND' { return kTokAnd; }
      'OR' { return kTokOr; }
      'CONTAINS' { return kTokContains; }
      "!" 'CONTAINS' { return kTokNotContains; }
      'BLANK' { return kTokBlank; }
      "!" 'BLANK' { return kTokNotBlank; }
      ["] [^"\x00]* ["] {
        text->assign(tokenStart_ + 1, static_cast<size_t>(cursor_ - tokenStart_ - 2));
        return kTokText;
      }
      $ { return kTokEnd; }
      * { return kTokBad; }
    */
  }
}

}  // namespace outside::actole::internal
