// The address rewrite scanner: rules for re2c (16-bit units, start conditions). Rules 4-27 come in pairs, the
// first for inside angle brackets (ROUTE), the second for the top level; the rule number, given with each,
// decides ties. The generated scanner is built into the build tree.
#include "connectors/handheld/address/address_format.h"
#include "connectors/handheld/address/address_scanners.h"

namespace handheld::address {

/*!conditions:re2c*/

AddressRewriteScanner::AddressRewriteScanner(std::vector<AddressText> separators, bool wholeText,
                                             std::u16string_view input)
    : wholeText_(wholeText), buffer_(input.substr(0, input.find(u'\0'))) {
  for (auto& s : separators) {
    s.resize(s.find(u'\0') == AddressText::npos ? s.size() : s.find(u'\0'));
    if (!s.empty()) separators_.push_back(std::move(s));
  }
  if (separators_.empty()) separators_.push_back(u",");
  for (const auto& s : separators_) firstUnits_.push_back(s[0]);
  cursor_ = buffer_.c_str();
  limit_ = buffer_.c_str() + buffer_.size();
  condition_ = yycINITIAL;
}

void AddressRewriteScanner::flushPhrase() {
  if (pending_.empty()) return;
  QuotePhrase(pending_);
  out_ += pending_;
  pending_.clear();
}

void AddressRewriteScanner::flushAddress() {
  if (pending_.empty()) return;
  FormatAddress(kAddrNone, pending_);
  out_ += pending_;
  pending_.clear();
}

// Blanks at the end of a recognised address are not part of it: they go back to the input and are scanned as
// the text that follows (so "a|b@c (Jo)" keeps its domain "c", not "c ").
std::u16string_view AddressRewriteScanner::withoutTrailingBlanks(std::u16string_view match) {
  size_t n = match.size();
  while (n > 1 && (match[n - 1] == ' ' || match[n - 1] == '\t')) --n;
  cursor_ -= match.size() - n;
  return match.substr(0, n);
}

void AddressRewriteScanner::writeFormatted(uint32_t code, std::u16string_view match) {
  flushPhrase();
  match = withoutTrailingBlanks(match);
  work_.assign(match);
  FormatAddress(code, work_);
  out_ += work_;
}

// An SMTP address takes the pending text with it (a local part may hold blanks); a text between apostrophes
// or double quotes is a display name, quoted as one.
void AddressRewriteScanner::writeSmtp(std::u16string_view match) {
  work_ = pending_;
  work_ += match;
  pending_.clear();
  const size_t first = work_.find_first_not_of(u" \t");
  const char16_t a = first == AddressText::npos ? 0 : work_[first];
  const char16_t z = work_.empty() ? 0 : work_.back();
  if ((a == '\'' && z == '\'') || (a == '"' && z == '"')) {
    QuotePhrase(work_);
  } else {
    FormatAddress(kAddrSmtp, work_);
  }
  out_ += work_;
}

void AddressRewriteScanner::writeMs(std::u16string_view match) {
  match = withoutTrailingBlanks(match);
  work_ = pending_;
  work_ += match;
  pending_.clear();
  FormatAddress(kAddrMs, work_);
  out_ += work_;
}

// A unit that may start a separator: the whole separator must follow, else the unit is ordinary text and the
// units looked at are scanned again.
void AddressRewriteScanner::separator(char16_t c) {
  const size_t which = wholeText_ ? AddressText::npos : firstUnits_.find(c);
  if (which == AddressText::npos) {
    pending_.push_back(c);
    return;
  }
  const AddressText& sep = separators_[which];
  const size_t rest = sep.size() - 1;
  if (static_cast<size_t>(limit_ - cursor_) < rest || AddressText::traits_type::compare(cursor_, sep.data() + 1, rest) != 0) {
    pending_.push_back(c);
    return;
  }
  cursor_ += rest;
  if (condition_ == yycTYPED) {
    flushAddress();
  } else {
    flushPhrase();
  }
  out_.push_back(u',');
  condition_ = yycINITIAL;
}

AddressText AddressRewriteScanner::run() {
  for (;;) {
    const char16_t* const start = cursor_;
    const char16_t* marker = cursor_;
    auto match = [&] { return std::u16string_view(start, static_cast<size_t>(cursor_ - start)); };
    /*!re2c
      re2c:define:YYCTYPE = char16_t;
      re2c:define:YYCURSOR = cursor_;
      re2c:define:YYMARKER = marker;
      re2c:yyfill:enable = 0;
      re2c:define:YYGETCONDITION = "condition_";
      re2c:define:YYGETCONDITION:naked = 1;
      re2c:define:YYSETCONDITION = "condition_ = @@;";
      re2c:define:YYSETCONDITION:naked = 1;

      any       = [^\x00];
      atom      = [\x21\x23-\x27\x2A\x2B\x2D\x30-\x39\x3F\x41-\x5A\x5E-\x7E\x80-\uFFFF];
      name      = [\-0-9A-Za-z_];
      nameb     = [\-0-9A-Za-z_ ];
      x400kw    = [\-.1-4acdginopstuxy];
      qstring   = ["] ([^\x00\r"\\] | [\\][\x01-\x7F])+ ["];
      letter    = [A-Za-z];

      local     = [\x20-\x27\x2A\x2B\x2D-\x39\x3D\x3F\x41-\x7E\x80-\uFFFF];
      localfst  = [\x21-\x27\x2A\x2B\x2D-\x39\x3D\x3F\x41-\x7E\x80-\uFFFF];
      domain    = [\x21-\x27\x2A\x2B\x2D\x2E\x30-\x39\x3F\x41-\x5A\x5E-\x7E\x80-\uFFFF];
      nameval   = [\x20-\x2E\x30-\x7E\x80-\uFFFF];
      orgval    = [\x20-\x2B\x2D-\x3A\x3C-\x3F\x41-\x7E\x80-\uFFFF];
      cn        = [\x20-\x27\x29-\x2B\x2D\x2E\x30-\x3A\x3C-\x7E\x80-\uFFFF];
      barname   = [\x20-\x2B\x2D\x2E\x30-\x3A\x3D-\x7B\x7D\x7E\x80-\uFFFF];
      barpart   = [\x20-\x2B\x2D-\x3A\x3C\x3E\x3F\x41-\x7B\x7D\x7E\x80-\uFFFF];
      tail      = [\x20-\x27\x29-\x2B\x2D-\x3A\x3C-\x3F\x41-\x7E\x80-\uFFFF];
      x400val   = [\x20-\x2E\x30-\x39\x3F\x41-\x5A\x5E-\x7E\x80-\uFFFF];
      ddaval    = [\x20-\x27\x29-\x2B\x2D-\x3A\x3C-\x7E\x80-\uFFFF];
      msmid     = [\x20-\x2E\x30-\x39\x3B\x3F\x41-\x5A\x5E-\x7E\x80-\uFFFF];
      mslast    = [\x20-\x27\x29-\x2B\x2D-\x3A\x3C-\x7E\x80-\uFFFF];

      // Inside angle brackets no value runs past the closing ">" (nor a name or O value of a hierarchical
      // name, which would otherwise swallow it).
      namevalR  = [\x20-\x2E\x30-\x3D\x3F-\x7E\x80-\uFFFF];
      orgvalR   = [\x20-\x3D\x3F\x41-\x7E\x80-\uFFFF];
      cnR       = [\x20-\x2E\x30-\x3D\x3F-\x7E\x80-\uFFFF];
      barpartR  = [\x20-\x3C\x3F\x41-\x7B\x7D\x7E\x80-\uFFFF];
      tailR     = [\x20-\x3D\x3F\x41-\x7E\x80-\uFFFF];
      ddavalR   = [\x20-\x3A\x3C\x3D\x3F-\x7E\x80-\uFFFF];
      mslastR   = [\x20-\x3D\x3F-\x7E\x80-\uFFFF];

      localO    = localfst local+;
      localR    = [ \t]+ | " "* localfst local*;
      member    = ([ \t]+ | " "* localfst local*) "@" domain+ ",";
      ngwhead   = nameb{2,} | qstring;

      // 1, 2
      <INITIAL> "<"  { flushPhrase(); out_.push_back(u'<'); condition_ = yycROUTE; continue; }
      <ROUTE> ">"    { flushAddress(); out_.push_back(u'>'); condition_ = yycINITIAL; continue; }
      // 3: an address-type prefix
      <INITIAL,ROUTE> atom+ ":" {
        flushPhrase();
        out_ += match();
        if (condition_ == yycINITIAL) condition_ = yycTYPED;
        continue;
      }
      // 4, 5, 6 / 7, 8, 9: LNOTES
      <ROUTE> letter barname+ ("|" barpartR+)+ ("@" tailR+)*  { writeFormatted(kAddrLNotes, match()); continue; }
      <ROUTE> ("CN" | "cn") "=" namevalR+ ("/" ("OU" | "ou") "=" orgvalR+)* "/" ("O" | "o") "=" orgvalR+ ("@" tailR+)*
                                                              { writeFormatted(kAddrLNotes, match()); continue; }
      <ROUTE> localR "@" domain+ ("@" tailR+)+                { writeFormatted(kAddrLNotes, match()); continue; }
      <INITIAL,TYPED> letter barname+ ("|" barpart+)+ ("@" tail+)*  { writeFormatted(kAddrLNotes, match()); continue; }
      <INITIAL,TYPED> ("CN" | "cn") "=" nameval+ ("/" ("OU" | "ou") "=" orgval+)* "/" ("O" | "o") "=" orgval+ ("@" tail+)*
                                                              { writeFormatted(kAddrLNotes, match()); continue; }
      <INITIAL,TYPED> localO "@" domain+ ("@" tail+)+         { writeFormatted(kAddrLNotes, match()); continue; }
      // 10 / 11: SMTP
      <ROUTE> localR "@" domain+                              { writeSmtp(match()); continue; }
      <INITIAL,TYPED> localO "@" domain+                      { writeSmtp(match()); continue; }
      // 12 / 13: SMTP group
      <ROUTE> local+ ":" member* ";"                          { writeSmtp(match()); continue; }
      <INITIAL,TYPED> localO ":" member* ";"                  { writeSmtp(match()); continue; }
      // 14 / 15: EX
      <ROUTE> "/" ("O" | "o") "=" namevalR+ ("/" ("OU" | "ou") "=" namevalR+)? ("/" ("CN" | "cn") "=" cnR+)+
                                                              { writeFormatted(kAddrEx, match()); continue; }
      <INITIAL,TYPED> "/" ("O" | "o") "=" nameval+ ("/" ("OU" | "ou") "=" nameval+)? ("/" ("CN" | "cn") "=" cn+)+
                                                              { writeFormatted(kAddrEx, match()); continue; }
      // 16 / 17: MS, which takes the pending text with it
      <ROUTE> domain+ "/" msmid+ "/" mslastR+                 { writeMs(match()); continue; }
      <INITIAL,TYPED> domain+ "/" msmid+ "/" mslast+          { writeMs(match()); continue; }
      // 18 / 19: CCMAIL
      <ROUTE> "#" domain+                                     { writeFormatted(kAddrCcMail, match()); continue; }
      <INITIAL,TYPED> "#" domain+                             { writeFormatted(kAddrCcMail, match()); continue; }
      // 20 / 21: X.400
      <ROUTE> (x400kw{1,5} "=" x400val+ ";")+ ("dda:" atom+ "=" ddavalR+ ";")*
                                                              { writeFormatted(kAddrX400, match()); continue; }
      <INITIAL,TYPED> (x400kw{1,5} "=" x400val+ ";")+ ("dda:" atom+ "=" ddaval+ ";")*
                                                              { writeFormatted(kAddrX400, match()); continue; }
      // 22-27: NGW
      <ROUTE> ngwhead "." name{2,} "." (name+ ".")* name+     { writeFormatted(kAddrNgw, match()); continue; }
      <INITIAL,TYPED> ngwhead "." name{2,} "." (name+ ".")* name+  { writeFormatted(kAddrNgw, match()); continue; }
      <ROUTE> ngwhead "." name+                               { writeFormatted(kAddrNgw, match()); continue; }
      <INITIAL,TYPED> ngwhead "." name+                       { writeFormatted(kAddrNgw, match()); continue; }
      <ROUTE> name+ ":[" name+ "." name+ "]." name+ "@" name+ { writeFormatted(kAddrNgw, match()); continue; }
      <INITIAL,TYPED> name+ ":[" name+ "." name+ "]." name+ "@" name+  { writeFormatted(kAddrNgw, match()); continue; }
      // 28
      <ROUTE> any                                             { pending_.push_back(*start); continue; }
      // 29, 30: an opening bracket, also nested, keeps everything up to its partner in the pending text
      <INITIAL,NESTED> [{(] {
        pending_.push_back(*start);
        if (depth_ == 0) condition_ = yycNESTED;
        ++depth_;
        continue;
      }
      // 31, 32
      <NESTED> [})] {
        pending_.push_back(*start);
        if (--depth_ == 0) condition_ = yycINITIAL;
        continue;
      }
      // 33
      <INITIAL,TYPED> any                                     { separator(*start); continue; }
      // 34
      <NESTED> any                                            { pending_.push_back(*start); continue; }
      // the end of the text
      <INITIAL,ROUTE,TYPED,NESTED> "\x00" {
        cursor_ = limit_;
        if (condition_ == yycROUTE || condition_ == yycTYPED) {
          flushAddress();
        } else {
          flushPhrase();
        }
        return std::move(out_);
      }
    */
  }
}

}  // namespace handheld::address
