/* The query grammar for bison (yacc.c skeleton, pure): AND binds tighter than OR. Nodes and texts live in the
   parse state, so nothing leaks when a parse stops at an error. Generated into the build tree. */
%code requires {
#include "outside/actole/internal_query_state.h"
}
%code {
namespace {
int act_query_lex(int* value, outside::actole::internal::QueryParseState* state) { return state->lex(value); }
void act_query_error(outside::actole::internal::QueryParseState* state, const char* message) {
  if (state->error.empty()) {
    state->error = std::string(message) + " at offset " + std::to_string(state->scanner.offset());
  }
}
}  // namespace
using outside::actole::QueryOp;
using Kind = outside::actole::QueryNode::Kind;
}

%define api.pure full
%define api.prefix {act_query_}
%define api.token.prefix {TOK_}
%define api.value.type {int}
%define parse.error simple
%parse-param {outside::actole::internal::QueryParseState* state}
%lex-param {outside::actole::internal::QueryParseState* state}

%token TEXT 258 LPAREN 259 RPAREN 260 STAR 261 AND 262 OR 263
%token EQ 264 LE 265 GE 266 NE 267 LT 268 GT 269 CONTAINS 270 NOTCONTAINS 271 BLANK 272 NOTBLANK 273
%token BAD 274

%%

query
  : expr                                        { state->query.root = $1; }
  ;
expr
  : expr OR term                                { $$ = state->addJoin(Kind::kOr, $1, $3); }
  | term
  ;
term
  : term AND factor                             { $$ = state->addJoin(Kind::kAnd, $1, $3); }
  | factor
  ;
factor
  : LPAREN expr RPAREN                          { $$ = $2; }
  | cond
  ;
cond
  : TEXT EQ TEXT                                { $$ = state->addCond($1, QueryOp::kEq, $3); }
  | TEXT EQ TEXT STAR                           { $$ = state->addCond($1, QueryOp::kPrefix, $3); }
  | TEXT LE TEXT                                { $$ = state->addCond($1, QueryOp::kLe, $3); }
  | TEXT GE TEXT                                { $$ = state->addCond($1, QueryOp::kGe, $3); }
  | TEXT NE TEXT                                { $$ = state->addCond($1, QueryOp::kNe, $3); }
  | TEXT LT TEXT                                { $$ = state->addCond($1, QueryOp::kLt, $3); }
  | TEXT GT TEXT                                { $$ = state->addCond($1, QueryOp::kGt, $3); }
  | TEXT CONTAINS TEXT                          { $$ = state->addCond($1, QueryOp::kContains, $3); }
  | TEXT NOTCONTAINS TEXT                       { $$ = state->addCond($1, QueryOp::kNotContains, $3); }
  | TEXT BLANK                                  { $$ = state->addCond($1, QueryOp::kBlank, -1); }
  | TEXT NOTBLANK                               { $$ = state->addCond($1, QueryOp::kNotBlank, -1); }
  ;

%%
