// The filter token scanner: rules for re2c, generated into the build tree.
#include "translator/runtime/internal/filter_scanner.h"

namespace translator::internal {

ScannedToken ScanFilterToken(const char* text, size_t size, size_t at) {
  ScannedToken t;
  const char* cursor = text + at;
  const char* limit = text + size;
  const char* marker = cursor;
  const char* start = cursor;
  (void)marker;
  t.bodyBegin = at + 1;
  /*!re2c
    re2c:define:YYCTYPE = "unsigned char";
    re2c:define:YYCURSOR = cursor;
    re2c:define:YYMARKER = marker;
    re2c:define:YYLIMIT = limit;
    re2c:yyfill:enable = 0;
    re2c:eof = 0;

    body = [^;]*;

    [\x01] body { t.kind = 1; goto done; }
    [\x02] body { t.kind = 2; goto done; }
    [\x03] body { t.kind = 3; goto done; }
    [\x04] body { t.kind = 4; goto done; }
    [\x05] body { t.kind = 5; goto done; }
    $ { t.kind = 0; t.bodyBegin = t.bodyEnd = t.next = size; return t; }
    * { t.kind = -1; t.bodyBegin = t.bodyEnd = t.next = at; return t; }
  */
done:
  t.bodyEnd = static_cast<size_t>(cursor - text);
  t.next = t.bodyEnd < size && text[t.bodyEnd] == ';' ? t.bodyEnd + 1 : t.bodyEnd;
  (void)start;
  return t;
}

bool ScanCondition(const char* text, size_t size, std::string& field, std::string& word, std::string& value) {
  const char* cursor = text;
  const char* limit = text + size;
  const char* marker = cursor;
  const char* start = cursor;
  (void)marker;
  /*!re2c
    re2c:define:YYCTYPE = "unsigned char";
    re2c:define:YYCURSOR = cursor;
    re2c:define:YYMARKER = marker;
    re2c:define:YYLIMIT = limit;
    re2c:yyfill:enable = 0;
    re2c:eof = 0;

    "[" [^\]]* "]" { goto field; }
    $ { return false; }
    * { return false; }
  */
field:
  if (cursor - start > 66) return false;
  field.assign(start, static_cast<size_t>(cursor - start));
  for (;;) {
    start = cursor;
    /*!re2c
      [ ]+ { continue; }
      [^ ]+ { goto word; }
      $ { return false; }
      * { return false; }
    */
  }
word:
  word.assign(start, static_cast<size_t>(cursor - start));
  for (;;) {
    start = cursor;
    /*!re2c
      [ ]+ { continue; }
      $ { value.clear(); return true; }
      * { cursor = start; goto rest; }
    */
  }
rest:
  value.assign(cursor, static_cast<size_t>(limit - cursor));
  return true;
}

}  // namespace translator::internal
