// The contact query language: the display-name table, the parse through the generated parser, evaluation.
#include "outside/actole/query.h"

#include <array>
#include <utility>

#include "outside/actole/internal_query_state.h"
#include "platform/base/text.h"
#include "query_parser.h"

namespace outside::actole {

namespace {

// The server's display names of contact fields, as its query dialog shows them.
struct DisplayName {
  const char* name;
  int16_t id;
};
// The table is searched front to back by displayFieldId, so it need not be in id order ("Alt
// Phone", 71, sits after "Fax Ext.", 81); only the first entry with a given name can ever be
// returned.
constexpr std::array kDisplayNames = {
    DisplayName{"Public/Private", 5},   DisplayName{"Company", 25},         DisplayName{"Contact", 26},
    DisplayName{"Address 1", 27},       DisplayName{"Address 2", 28},       DisplayName{"Address 3", 29},
    DisplayName{"City", 30},            DisplayName{"State", 31},           DisplayName{"Zip", 32},
    DisplayName{"Country", 33},         DisplayName{"ID/Status", 34},       DisplayName{"Phone", 35},
    DisplayName{"Fax", 36},             DisplayName{"Home Phone", 37},      DisplayName{"Mobile Phone", 38},
    DisplayName{"Pager", 39},           DisplayName{"Salutation", 40},      DisplayName{"Last Meeting", 41},
    DisplayName{"Last Reach", 42},      DisplayName{"Last Attempt", 43},    DisplayName{"Letter Date", 44},
    DisplayName{"Title", 46},           DisplayName{"Assistant", 47},       DisplayName{"Last Results", 48},
    DisplayName{"Referred By", 49},     DisplayName{"User 1", 50},          DisplayName{"User 2", 51},
    DisplayName{"User 3", 52},          DisplayName{"User 4", 53},          DisplayName{"User 5", 54},
    DisplayName{"User 6", 55},          DisplayName{"User 7", 56},          DisplayName{"User 8", 57},
    DisplayName{"User 9", 58},          DisplayName{"User 10", 59},         DisplayName{"User 11", 60},
    DisplayName{"User 12", 61},         DisplayName{"User 13", 62},         DisplayName{"User 14", 63},
    DisplayName{"User 15", 64},         DisplayName{"Home Address 1", 65},  DisplayName{"Home Address 2", 66},
    DisplayName{"Home City", 67},       DisplayName{"Home State", 68},      DisplayName{"Home Zip", 69},
    DisplayName{"Home Country", 70},    DisplayName{"2nd Contact", 72},     DisplayName{"2nd Title", 73},
    DisplayName{"2nd Phone", 74},       DisplayName{"3rd Contact", 75},     DisplayName{"3rd Title", 76},
    DisplayName{"3rd Phone", 77},       DisplayName{"First Name", 78},      DisplayName{"Last Name", 79},
    DisplayName{"Phone Ext.", 80},      DisplayName{"Fax Ext.", 81},        DisplayName{"Alt Phone", 71},
    DisplayName{"Alt Phone Ext.", 82},  DisplayName{"2nd Phone Ext.", 83},  DisplayName{"3rd Phone Ext.", 84},
    DisplayName{"Asst. Title", 85},     DisplayName{"Asst. Phone", 86},     DisplayName{"Asst. Phone Ext.", 87},
    DisplayName{"Department", 88},      DisplayName{"Spouse", 89},          DisplayName{"Record Creator", 90},
    DisplayName{"Web Site", 94},        DisplayName{"E-mail Address", 200},
};

// Both the stored text and the condition's value are lowered in ASCII first, so every operator
// ignores case and the ordered ones compare lowered bytes: "02134" < "03000" because '2' < '3' at
// the second byte, while "9" > "10" because '9' > '1'.
bool condMatches(const QueryCond& c, const std::string& raw) {
  const std::string v = platform::text::toLowerAscii(raw);
  const std::string w = platform::text::toLowerAscii(c.value);
  switch (c.op) {
    case QueryOp::kEq: return v == w;
    case QueryOp::kNe: return v != w;
    case QueryOp::kLe: return v <= w;
    case QueryOp::kGe: return v >= w;
    case QueryOp::kLt: return v < w;
    case QueryOp::kGt: return v > w;
    // An empty value is found in every text, so CONTAINS "" matches every record and !CONTAINS ""
    // matches none.
    case QueryOp::kContains: return v.find(w) != std::string::npos;
    case QueryOp::kNotContains: return v.find(w) == std::string::npos;
    // compare clamps the length to v's size, so a stored text shorter than the prefix fails: "02"
    // against "021"* compares "02" with "021" and is unequal. An empty prefix matches any text.
    case QueryOp::kPrefix: return v.compare(0, w.size(), w) == 0;
    // BLANK tests the raw text, not the lowered copy; a text made of spaces is not blank.
    case QueryOp::kBlank: return raw.empty();
    case QueryOp::kNotBlank: return !raw.empty();
  }
  // Reached only by a QueryOp value outside the enumerators.
  return false;
}

// Children always exist before the join that names them (addJoin receives indexes already
// returned), so the recursion runs from the root down to smaller indexes. && and || stop early, so
// valueOf is not asked for a right side that the left side already decided.
bool evaluate(const Query& q, int32_t index, const std::function<std::string(int16_t)>& valueOf) {
  const QueryNode& n = q.nodes[static_cast<size_t>(index)];
  switch (n.kind) {
    case QueryNode::Kind::kAnd: return evaluate(q, n.left, valueOf) && evaluate(q, n.right, valueOf);
    case QueryNode::Kind::kOr: return evaluate(q, n.left, valueOf) || evaluate(q, n.right, valueOf);
    case QueryNode::Kind::kCond: break;
  }
  // A condition whose name was unknown still has fieldId 0, but parseQuery refuses such a query,
  // so matches never evaluates it.
  return condMatches(n.cond, valueOf(n.cond.fieldId));
}

}  // namespace

std::optional<int16_t> displayFieldId(std::string_view displayName) {
  for (const DisplayName& d : kDisplayNames) {
    // equalNoCase makes "home phone" and "Home Phone" both give 37.
    if (platform::text::equalNoCase(d.name, displayName)) return d.id;
  }
  return std::nullopt;
}

// A query without a root, such as a default-constructed Query, matches nothing rather than
// everything.
bool Query::matches(const std::function<std::string(int16_t fieldId)>& valueOf) const {
  return root >= 0 && evaluate(*this, root, valueOf);
}

platform::Result<Query> parseQuery(std::string_view text) {
  // Checked before the length, so an empty text always reports "empty query".
  if (text.empty()) return platform::Error(platform::errc::kBadParameter, "empty query");
  if (text.size() > kMaxQueryLength) {
    return platform::Error(platform::errc::kBadParameter,
                           "query of " + std::to_string(text.size()) + " characters is longer than " +
                               std::to_string(kMaxQueryLength));
  }
  // The scanner copies the text into its own string, so the view passed in need not outlive the
  // parse.
  internal::QueryParseState state(text);
  // The generated parser pulls tokens through state.lex and builds the tree through addCond and
  // addJoin; a non-zero result means it rejected the token stream.
  const int rc = act_query_parse(&state);
  // Any one of three signs fails the parse: a remembered error, a parser refusal, or no root at
  // all, as with "()", which is then reported as "no condition".
  if (!state.error.empty() || rc != 0 || state.query.root < 0) {
    // Only an error starting with the unknown-name text maps to kNotFound; every other failure,
    // the parser's own messages included, becomes kBadFormat.
    if (state.error.rfind("unknown display name", 0) == 0) return platform::Error(platform::errc::kNotFound, state.error);
    return platform::Error(platform::errc::kBadFormat,
                           "query syntax: " + (state.error.empty() ? std::string("no condition") : state.error));
  }
  return std::move(state.query);
}

namespace internal {

// Each text token is appended to texts and its index handed to the parser as the token's value;
// other tokens carry -1. For "City" = "x" the two texts become texts[0] and texts[1], and addCond
// later receives 0 and 1.
int QueryParseState::lex(int* value) {
  std::string text;
  const int token = scanner.next(&text);
  *value = -1;
  if (token == kTokText) {
    texts.push_back(std::move(text));
    *value = static_cast<int>(texts.size() - 1);
  }
  return token;
}

int QueryParseState::addCond(int name, QueryOp op, int value) {
  QueryNode n;
  // texts only grows during a parse, so an index the parser kept still names the same text here.
  n.cond.name = texts[static_cast<size_t>(name)];
  n.cond.op = op;
  // A negative index, as for an operator written without a value text, leaves the value empty.
  if (value >= 0) n.cond.value = texts[static_cast<size_t>(value)];
  std::optional<int16_t> id = displayFieldId(n.cond.name);
  if (!id) {
    // Remembered here; the parse goes on to its end, and parseQuery reports the first unknown name.
    if (error.empty()) error = "unknown display name \"" + n.cond.name + "\"";
  } else {
    n.cond.fieldId = *id;
  }
  query.nodes.push_back(std::move(n));
  // The new node's index is returned so the parser can pass it on, to addJoin or as the finished
  // tree.
  return static_cast<int>(query.nodes.size() - 1);
}

// The join is appended after both its children, so left and right are always smaller indexes than
// its own.
int QueryParseState::addJoin(QueryNode::Kind kind, int left, int right) {
  QueryNode n;
  n.kind = kind;
  n.left = left;
  n.right = right;
  query.nodes.push_back(std::move(n));
  return static_cast<int>(query.nodes.size() - 1);
}

}  // namespace internal

}  // namespace outside::actole
