// The address-list token scanner: rules for re2c (16-bit units, start conditions). Each rule carries its
// number in the order that decides ties; the generated scanner is built into the build tree.
#include "connectors/handheld/address/address_scanners.h"

namespace handheld::address {

/*!conditions:re2c*/

AddressListScanner::AddressListScanner(std::u16string_view text)
    : buffer_(text.substr(0, text.find(u'\0'))),
      cursor_(buffer_.c_str()),
      limit_(buffer_.c_str() + buffer_.size()),
      tokenStart_(cursor_),
      condition_(yycINITIAL) {}

void AddressListScanner::push(int condition) {
  stack_.push_back(condition_);
  condition_ = condition;
}

void AddressListScanner::pop() {
  // Only states pushed by a rule are popped; an empty stack leaves the scanner at the top level.
  if (stack_.empty()) {
    condition_ = yycINITIAL;
    return;
  }
  condition_ = stack_.back();
  stack_.pop_back();
}

int AddressListScanner::yylex() {
  for (;;) {
    if (!more_) tokenStart_ = cursor_;
    more_ = false;
    const char16_t* const start = cursor_;
    const char16_t* marker = cursor_;
    auto token = [&](int code) {
      text_ = std::u16string_view(tokenStart_, static_cast<size_t>(cursor_ - tokenStart_));
      return code;
    };
    (void)start;
    /*!re2c
      re2c:define:YYCTYPE = char16_t;
      re2c:define:YYCURSOR = cursor_;
      re2c:define:YYMARKER = marker;
      re2c:yyfill:enable = 0;
      re2c:define:YYGETCONDITION = "condition_";
      re2c:define:YYGETCONDITION:naked = 1;
      re2c:define:YYSETCONDITION = "condition_ = @@;";
      re2c:define:YYSETCONDITION:naked = 1;

      any     = [^\x00];
      atom    = [\x21\x23-\x27\x2A\x2B\x2D\x30-\x39\x3F\x41-\x5A\x5E-\x7E\x80-\uFFFF];
      domain  = [\x21\x23-\x27\x2A\x2B\x2D\x2E\x30-\x39\x3F\x41-\x5A\x5E-\x7E\x80-\uFFFF];
      name    = [\-0-9A-Za-z_];
      nameb   = [\-0-9A-Za-z_ ];
      x400kw  = [\-.1-4acdginopstuxy];
      blank   = [\t ] | "\r\n" [\t ];
      qstring = ["] ([^\x00\r"\\] | [\\][\x01-\x7F])+ ["];
      qpair   = [\\][\x01-\x7F];
      word    = atom+ | qstring;
      value   = (atom | qstring)+;
      x400    = x400kw{1,5} "=" value ";";
      x400dda = "dda:" atom+ "=" value ";";
      routeitem = atom+ | qpair | qstring;

      // 1, 2: angle brackets
      <INITIAL> blank* "<" blank*  { push(yycROUTE); continue; }
      <ROUTE> blank* ">" blank*    { pop(); continue; }
      // 3
      <ROUTE> routeitem ([\t ] routeitem)*  { return token(kTokRouteText); }
      // 4: keep "X400:" as the type prefix and scan the attributes again
      <INITIAL,ROUTE> "X400:" x400+ x400dda* {
        cursor_ = start + 5;
        text_ = std::u16string_view(tokenStart_, static_cast<size_t>(start + 4 - tokenStart_));
        return kTokTypePrefix;
      }
      // 5
      <INITIAL,ROUTE> atom+ ":" {
        text_ = std::u16string_view(tokenStart_, static_cast<size_t>(cursor_ - 1 - tokenStart_));
        return kTokTypePrefix;
      }
      // 6, 7: SMTP address and group
      <INITIAL,ROUTE> word "@" domain+            { return token(kTokAddrSmtp); }
      <INITIAL,ROUTE> word ":" [^\x00:;]* ";"     { return token(kTokAddrSmtp); }
      // 8
      <INITIAL,ROUTE> "#" word                    { return token(kTokAddrCcMail); }
      // 9
      <INITIAL,ROUTE> "/" [Oo] "=" value ("/" ("OU" | "ou") "=" value)? ("/" ("CN" | "cn") "=" value)+
                                                  { return token(kTokAddrEx); }
      // 10
      <INITIAL,ROUTE> word "/" word "/" word      { return token(kTokAddrMs); }
      // 11
      <INITIAL,ROUTE> x400+ x400dda*              { return token(kTokAddrX400); }
      // 12, 13, 14
      <INITIAL,ROUTE> word ("|" word)+ ("@" word)*  { return token(kTokAddrLNotes); }
      <INITIAL,ROUTE> ("CN" | "cn") "=" word ("/" ("OU" | "ou") "=" word)* "/" [Oo] "=" word ("/" [Cc] "=" word)?
                      ("@" word)*                 { return token(kTokAddrLNotes); }
      <INITIAL,ROUTE> word "@" domain+ "@" (word "@")* word  { return token(kTokAddrLNotes); }
      // 15, 16, 17
      <INITIAL,ROUTE> (nameb{2,} | qstring) "." name{2,} "." name+ ("." name+)*  { return token(kTokAddrNgw); }
      <INITIAL,ROUTE> (nameb{2,} | qstring) "." name+                           { return token(kTokAddrNgw); }
      <INITIAL,ROUTE> name+ ":[" name+ "." name+ "]." name+ "@" domain+          { return token(kTokAddrNgw); }
      // 18-22
      <INITIAL> atom+       { return token(kTokWord); }
      <INITIAL> qstring     { return token(kTokQuoted); }
      <INITIAL> qpair       { return token(kTokQuotedPair); }
      <INITIAL> blank+      { return token(kTokBlanks); }
      <INITIAL> [:;\\]      { return token(kTokSpecial); }
      // 23-25: comments, nested; the text runs from the outermost "(" to its ")"
      <INITIAL,COMMENT> "("              { push(yycCOMMENT); more_ = true; continue; }
      <COMMENT> [^\x00()\\\r]+           { more_ = true; continue; }
      <COMMENT> ")" {
        pop();
        if (condition_ == yycCOMMENT) {
          more_ = true;
          continue;
        }
        return token(kTokComment);
      }
      // 26-28: domain literals
      <INITIAL> "["                      { push(yycLITERAL); more_ = true; continue; }
      <LITERAL> [^\x00[\]\\\r]+          { more_ = true; continue; }
      <LITERAL> "]"                      { pop(); return token(kTokDomainLiteral); }
      // 29
      <INITIAL> blank* "," blank*        { return token(kTokSeparator); }
      // 30: a unit no other rule takes is set aside with whatever the comment or literal had gathered
      <INITIAL,ROUTE,COMMENT,LITERAL> any {
        unplaced_.append(tokenStart_, cursor_);
        continue;
      }
      // the end of the text (the copy holds no zero unit before it)
      <INITIAL,ROUTE,COMMENT,LITERAL> "\x00" {
        cursor_ = limit_;
        text_ = std::u16string_view();
        return kTokEndOfList;
      }
    */
  }
}

}  // namespace handheld::address
