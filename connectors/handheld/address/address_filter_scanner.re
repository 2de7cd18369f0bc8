// The address filter scanner: rules for re2c (16-bit units, a stack of start conditions), in the order that
// decides ties. The generated scanner is built into the build tree.
#include "connectors/handheld/address/address_scanners.h"

namespace handheld::address {

/*!conditions:re2c*/

AddressFilterScanner::AddressFilterScanner(std::u16string_view input, AddressText replacement, bool dropPrefix)
    : buffer_(input.substr(0, input.find(u'\0'))), replacement_(std::move(replacement)), dropPrefix_(dropPrefix) {}

AddressText AddressFilterScanner::run() {
  AddressText out;
  std::vector<int> stack;
  int condition = yycINITIAL;
  auto push = [&](int c) {
    stack.push_back(condition);
    condition = c;
  };
  auto pop = [&] {
    condition = stack.empty() ? static_cast<int>(yycINITIAL) : stack.back();
    if (!stack.empty()) stack.pop_back();
  };
  const char16_t* cursor = buffer_.c_str();
  const char16_t* const limit = cursor + buffer_.size();
  for (;;) {
    const char16_t* const start = cursor;
    const char16_t* marker = cursor;
    (void)marker;
    /*!re2c
      re2c:define:YYCTYPE = char16_t;
      re2c:define:YYCURSOR = cursor;
      re2c:define:YYMARKER = marker;
      re2c:yyfill:enable = 0;
      re2c:define:YYGETCONDITION = "condition";
      re2c:define:YYGETCONDITION:naked = 1;
      re2c:define:YYSETCONDITION = "condition = @@;";
      re2c:define:YYSETCONDITION:naked = 1;

      any = [^\x00];

      // 1: an address-type prefix
      <INITIAL> [A-Za-z0-9]+ ":"      { if (!dropPrefix_) out.append(start, cursor); continue; }
      // 2-4: a quoted string loses its quotes
      <INITIAL> ["]                   { push(yycQUOTED); continue; }
      <QUOTED> [^\x00"\\\r]+          { out.append(start, cursor); continue; }
      <QUOTED> ["]                    { pop(); continue; }
      // 5-7: comments stay
      <INITIAL,PAREN> "("             { push(yycPAREN); out.push_back(u'('); continue; }
      <PAREN> [^\x00()\\\r]+          { out.append(start, cursor); continue; }
      <PAREN> ")"                     { pop(); out.push_back(u')'); continue; }
      // 8-10: domain literals stay
      <INITIAL> "["                   { push(yycBRACKET); out.push_back(u'['); continue; }
      <BRACKET> [^\x00[\]\\\r]+       { out.append(start, cursor); continue; }
      <BRACKET> "]"                   { pop(); out.push_back(u']'); continue; }
      // 11: the backslash of a quoted pair goes
      <QUOTED,PAREN,BRACKET> [\\]     { push(yycESCAPED); continue; }
      // 12: a top-level comma
      <INITIAL> ","                   { out += replacement_; continue; }
      // 13, 14
      <INITIAL,ESCAPED> any {
        out.push_back(*start);
        if (condition == yycESCAPED) pop();
        continue;
      }
      <QUOTED,PAREN,BRACKET> any      { out.push_back(*start); continue; }
      <INITIAL,QUOTED,PAREN,BRACKET,ESCAPED> "\x00" {
        cursor = limit;
        return out;
      }
    */
  }
}

}  // namespace handheld::address
