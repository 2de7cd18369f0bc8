// File: outside/actole/include/outside/actole/internal_query_state.h
// Shared by the generated query scanner and parser only: the token stream and the nodes built so far.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outside/actole/query.h"

namespace outside::actole::internal {

// Token codes, the same numbers as the grammar's %token lines.
enum Token : int {
  kTokEnd = 0,
  kTokText = 258, kTokLParen, kTokRParen, kTokStar, kTokAnd, kTokOr,
  kTokEq, kTokLe, kTokGe, kTokNe, kTokLt, kTokGt, kTokContains, kTokNotContains, kTokBlank, kTokNotBlank,
  kTokBad,
};

class QueryScanner {
 public:
  explicit QueryScanner(std::string_view text) : text_(text), cursor_(text_.data()), limit_(text_.data() + text_.size()) {}
  // The next token code (0 at the end); a text token's contents go to *text.
  int next(std::string* text);
  size_t offset() const { return static_cast<size_t>(tokenStart_ - text_.data()); }

 private:
  std::string text_;
  const char* cursor_;
  const char* limit_;
  const char* tokenStart_ = nullptr;
};

struct QueryParseState {
  explicit QueryParseState(std::string_view text) : scanner(text) {}
  QueryScanner scanner;
  std::vector<std::string> texts;  // text tokens, by index
  Query query;
  std::string error;

  int lex(int* value);
  int addCond(int name, QueryOp op, int value);
  int addJoin(QueryNode::Kind kind, int left, int right);
};

}  // namespace outside::actole::internal
