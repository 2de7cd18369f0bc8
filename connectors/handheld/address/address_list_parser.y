/* The address-list grammar for bison (yacc.c skeleton, pure): 49 rules, the error token at the start of an
   entry, and the actions that collect each entry's parts in the parse state. Generated into the build tree. */
%code requires {
#include "connectors/handheld/address/internal/parse_state.h"
}
%code {
namespace {
int address_list_lex(const handheld::address::AddressText** value, handheld::address::AddressParseState* state) {
  return state->readToken(value);
}
// Errors are handled by the error token; there is nothing to report here.
void address_list_error(handheld::address::AddressParseState*, const char*) {}
}  // namespace
}

%define api.pure full
%define api.prefix {address_list_}
%define api.token.prefix {TOK_}
%define api.value.type {const handheld::address::AddressText*}
%parse-param {handheld::address::AddressParseState* state}
%lex-param {handheld::address::AddressParseState* state}

%token ROUTE_TEXT 258
%token ADDR_SMTP 259 ADDR_EX 260 ADDR_X400 261 ADDR_CCMAIL 262 ADDR_MS 263 ADDR_LNOTES 264
%token ADDR_3COM 265 ADDR_ATT 266 ADDR_MCI 267 ADDR_MHS 268 ADDR_MSA 269 ADDR_MSN 270 ADDR_SNADS 271
%token ADDR_X500 272 ADDR_PROFS 273 ADDR_TELEX 274 ADDR_FAX 275 ADDR_MSFAX 276 ADDR_NGW 277
%token SEPARATOR 278 END_OF_LIST 279 BLANKS 280 SPECIAL 281 WORD 282 QUOTED 283 QUOTED_PAIR 284
%token TYPE_PREFIX 285 DOMAIN_LITERAL 286 COMMENT 287

%%

address_list
  : %empty
  | address_list separator                                  { if (state->endReached) YYACCEPT; }
  | address_list recipient_start recipient separator        { state->createRecipient(); if (state->endReached) YYACCEPT; }
  ;
separator
  : SEPARATOR
  | END_OF_LIST                                             { state->endReached = true; }
  ;
recipient_start
  : %empty
  ;
recipient
  : bad_recipient
  | address
  | phrase
  | address phrase                                          { state->removeEnclosingParentheses(); }
  | phrase address
  ;
bad_recipient
  : error                                                   { state->badToken($1); yyclearin; yyerrok; }
  ;
phrase
  : words
  ;
address
  : route_address
  | typed_address
  | plain_address
  ;
route_address
  : ROUTE_TEXT                                              { state->setAddress($1); }
  ;
typed_address
  : TYPE_PREFIX route_address                               { state->setType($1); }
  | TYPE_PREFIX plain_address                               { state->setType($1); }
  ;
plain_address
  : ADDR_SMTP                                               { state->setPlain(u"SMTP", $1); }
  | ADDR_EX                                                 { state->setPlain(u"EX", $1); }
  | ADDR_X400                                               { state->setPlain(u"X400", $1); }
  | ADDR_CCMAIL                                             { state->setPlain(u"CCMAIL", $1); }
  | ADDR_MS                                                 { state->setPlain(u"MS", $1); }
  | ADDR_LNOTES                                             { state->setPlain(u"LNOTES", $1); }
  | ADDR_3COM                                               { state->setPlain(u"3COM", $1); }
  | ADDR_ATT                                                { state->setPlain(u"ATT", $1); }
  | ADDR_MCI                                                { state->setPlain(u"MCI", $1); }
  | ADDR_MHS                                                { state->setPlain(u"MHS", $1); }
  | ADDR_MSA                                                { state->setPlain(u"MSA", $1); }
  | ADDR_MSN                                                { state->setPlain(u"MSN", $1); }
  | ADDR_SNADS                                              { state->setPlain(u"SNADS", $1); }
  | ADDR_X500                                               { state->setPlain(u"X500", $1); }
  | ADDR_PROFS                                              { state->setPlain(u"PROFS", $1); }
  | ADDR_TELEX                                              { state->setPlain(u"TELEX", $1); }
  | ADDR_NGW                                                { state->setPlain(u"NGW", $1); }
  | ADDR_FAX                                                { state->setPlain(u"FAX", $1); }
  | ADDR_MSFAX                                              { state->setPlain(u"MSFAX", $1); }
  ;
phrase_item
  : WORD                                                    { $$ = $1; }
  | QUOTED                                                  { $$ = $1; }
  | QUOTED_PAIR                                             { $$ = $1; }
  ;
words
  : phrase_item                                             { state->setName($1); }
  | BLANKS                                                  { }
  | COMMENT                                                 { state->setName($1); }
  | words SPECIAL                                           { state->appendName($2); }
  | words BLANKS                                            { state->appendName($2); }
  | words phrase_item                                       { state->appendName($2); }
  | words COMMENT                                           { state->appendName($2); }
  | words DOMAIN_LITERAL                                    { state->appendName($2); }
  ;

%%

namespace handheld::address {

static_assert(int{TOK_ROUTE_TEXT} == int{kTokRouteText} && int{TOK_ADDR_NGW} == int{kTokAddrNgw} &&
                  int{TOK_SEPARATOR} == int{kTokSeparator} && int{TOK_END_OF_LIST} == int{kTokEndOfList} &&
                  int{TOK_COMMENT} == int{kTokComment} && int{TOK_TYPE_PREFIX} == int{kTokTypePrefix},
              "the scanner's token codes are the grammar's");

int AddressListParser(AddressParseState& state) { return address_list_parse(&state); }

}  // namespace handheld::address
