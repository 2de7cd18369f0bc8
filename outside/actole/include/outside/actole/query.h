// File: outside/actole/include/outside/actole/query.h
// The contact query language of the automation server (QueryText, then RunQuery):
//
//   query  = expr
//   expr   = term { OR term }          AND binds tighter than OR
//   term   = factor { AND factor }
//   factor = "(" expr ")" | cond
//   cond   = "Display Name" op "value"          op: = <= >= <> < > CONTAINS !CONTAINS
//          | "Display Name" = "value"*          prefix
//          | "Display Name" BLANK | "Display Name" !BLANK
//
// Keywords and comparisons ignore ASCII case; names and values are double-quoted texts without a quote inside.
// A display name is looked up in the server's own table (displayFieldId); an unknown name fails the parse.
// The ordered operators compare the two texts ignoring case, byte by byte.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace outside::actole {

// The longest query text accepted; longer texts fail with errc::kBadParameter.
inline constexpr size_t kMaxQueryLength = 4096;

enum class QueryOp : uint8_t { kEq, kLe, kGe, kNe, kLt, kGt, kContains, kNotContains, kPrefix, kBlank, kNotBlank };

struct QueryCond {
  std::string name;  // the display name as written
  int16_t fieldId = 0;
  QueryOp op = QueryOp::kEq;
  std::string value;
};

struct QueryNode {
  enum class Kind : uint8_t { kCond, kAnd, kOr } kind = Kind::kCond;
  int32_t left = -1;   // kAnd, kOr: indexes into Query::nodes
  int32_t right = -1;
  QueryCond cond;      // kCond
};

struct Query {
  std::vector<QueryNode> nodes;
  int32_t root = -1;

  // True when the record whose field texts valueOf gives passes the query.
  bool matches(const std::function<std::string(int16_t fieldId)>& valueOf) const;
};

// Parses a query. A syntax error fails with errc::kBadFormat and a text naming the offset; an unknown display
// name with errc::kNotFound naming it; an empty or overlong text with errc::kBadParameter.
platform::Result<Query> parseQuery(std::string_view text);

// The contact field id of a display name (ignoring case), or nullopt. "Home Phone" is the home phone (37).
std::optional<int16_t> displayFieldId(std::string_view displayName);

}  // namespace outside::actole
