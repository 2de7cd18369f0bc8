// File: translator/runtime/filter.h
// User filters: the stored FilterRecord with the conversion of its older formats, the token form of a stored
// expression, the expression nodes and their operations, the compilation into a postfix list and the
// evaluation of that list on a stack.
//
// FilterRecord, format 1027, one block of the table file (the record's text and one NUL; no byte of the
// record is 0): +0 u32 magic 0xF00BAA99, +4 u16 format, +6 char[64] name (blank padded), +70 "%02x", +72 "%02x",
// +74 "%04x", +78 digit, +79 digit, +80 "%04d" length L1 and L1 characters of the first expression text, then
// "%04d" L2 and L2 characters of the token text the filter is compiled from. Formats 1025 and 1026 and the
// header-less oldest layout differ in the first text only; they are converted once and written back.
//
// Token text: tokens each ended by ";" (the last one may end at the end of the text); the first byte is the
// kind: 1 "(", 2 ")", 3 OR, 4 AND, each followed by its display text; 5 a condition: three bytes giving the
// node kinds of the left operand, the operator and the right operand, then the condition text
// "[field] OPERATOR value" (the value may be quoted in single quotes). Any other kind ends the text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace translator {

class TableFile;

inline constexpr uint32_t kFilterMagic = 0xF00BAA99u;
inline constexpr int16_t kFilterFormat = 1027;
inline constexpr size_t kFilterHeaderSize = 80;   // up to the first counted text
inline constexpr size_t kConditionTextLimit = 1024;
inline constexpr size_t kConditionWordLimit = 65;

// Node kinds.
enum FilterKind : int32_t {
  kNodeOpen = 1, kNodeClose = 2, kNodeOr = 3, kNodeAnd = 4, kNodeCondition = 5, kNodeEmpty = 6,
  kNodeDateField = 7, kNodeDate = 8, kNodeToday = 9, kNodeTimeField = 10, kNodeTime = 11, kNodeNow = 12,
  kNodeText = 13, kNodeFlagField = 14, kNodeFlag = 15, kNodeNumber = 16, kNodeCompare = 17,
  kNodeCompareToday = 18, kNodeCompareNow = 19, kNodeTextOperator = 20, kNodeArithmetic = 21,
  kNodeFlagEquals = 22, kNodeRepeatsOn = 24,
};

// Operator numbers: 0 EQ, 1 LE, 2 GE, 3 NE, 4 LT, 5 GT, 6 STARTS_WITH, 7 CONTAINS, 8 DOES_NOT_CONTAIN,
// 9 IS_EMPTY, 10 IS_NOT_EMPTY, 11 "+", 12 "-", 13 "*", 14 "/", 15 REPEATS_ON.
int32_t FilterOperatorNumber(int32_t kind, std::string_view word);

// The stored record, parsed.
struct FilterRecord {
  std::string name;     // trailing blanks removed
  std::string header;   // bytes 70..79 as stored (the three hex numbers and the two digits)
  std::string firstText;
  std::string tokenText;
  // The raw counted form: both lengths with their texts as stored from offset 80.
  std::string countedForm;
};

// The record of a stored block (its trailing NUL optional). converted receives the 1027 form when the block
// was older; nullopt when it is already 1027. Failures (logged "Error in ConvertRecord [..] [..]" with the
// step): nullopt result. An empty block is no filter: an empty record name and texts, no failure.
struct FilterLoad {
  bool ok = false;
  bool empty = false;
  FilterRecord record;
  std::optional<std::string> converted;  // the text to write back (without its NUL)
};
FilterLoad LoadFilterRecord(std::span<const uint8_t> block);
// Reads the filter of that id from an open table file, converting and writing an older record back once
// (when the file is writable). false when it cannot be read or converted.
bool ReadStoredFilter(TableFile& table, int32_t id, FilterRecord& out);

// The conversions of the first counted text ("%04d" count, text, then the rest unchanged). nullopt when a
// field lacks its ";", the count is not four digits or runs past the input, or the result passes 9999.
std::optional<std::string> ConvertExpr401To402(std::string_view input);
std::optional<std::string> ConvertExpr402To403(std::string_view input);

// ---- nodes ------------------------------------------------------------------------------------------------

struct FilterNode {
  int32_t kind = 0;
  std::string text;      // as stored: "[Field]" for a field reference, the literal, the operator word
  int32_t op = -1;       // operator number for kinds 17-22, 24
  bool result = false;   // made by an operation
  bool skip = false;     // set per record: the operations it takes part in answer TRUE
  // A field reference's value for the record being judged (any length, any bytes).
  std::string value;
  // Part selection of a field that is a part of a split field: its part index (0 the first part; -1 a field
  // of one part, whose whole value counts) and the separators of all the field's parts in part order.
  int32_t partIndex = -1;
  std::vector<int16_t> partSeparators;

  bool IsField() const;
  bool IsOperand() const { return kind >= kNodeEmpty && kind <= kNodeNumber; }
  bool IsOperator() const { return (kind >= kNodeCompare && kind <= kNodeFlagEquals) || kind == kNodeRepeatsOn; }
  bool IsLogical() const { return kind == kNodeOr || kind == kNodeAnd; }
  // The value the operations see: a field's value (a flag field as "TRUE"/"FALSE"), "TODAY" and "NOW" as
  // today's date and the time, a flag literal as "TRUE"/"FALSE", other literals as their text.
  std::string Value() const;
  // The value as a number: 1/0 for flags, -1 for an empty text, else the text read as a decimal number.
  double Number() const;
};
using FilterNodePtr = std::unique_ptr<FilterNode>;

// A node of a kind with its text: field references turn kinds 8 and 9 into 7, 11 and 12 into 10, 15 into 14;
// an operator word not in its kind's table, or a kind that is no node, gives null.
FilterNodePtr MakeFilterNode(int32_t kind, std::string_view text);

bool IsFieldReference(std::string_view text);
std::string StripBrackets(std::string_view text);
std::string StripSingleQuotes(std::string_view text);

// One operation: an operator (or AND/OR) on its operands; null when it fails (no common class, an unknown
// operator, a bad date, division by zero, a malformed repeat record: the caller's evaluation fails).
FilterNodePtr ApplyFilterOperation(const FilterNode& op, const FilterNode& left, const FilterNode& right);

// ---- compilation and evaluation ----------------------------------------------------------------------------

// A token of the token text.
struct FilterToken {
  int32_t kind = 0;
  std::string display;  // the text after the kind byte (after the node kinds for a condition)
  int32_t leftKind = 0, operatorKind = 0, rightKind = 0;
  std::string field, word, operand;  // a condition's parts
  size_t offset = 0;                 // where the token's kind byte stands in the text
};
// Reads the tokens of a text. Reading stops at a token of unknown kind or a condition that cannot be parsed
// (no "[field]" with a name, no operator word, a text or word too long), keeping the tokens before it; error
// (when given) then receives what was wrong and where ("token 2 at byte 17: ...").
std::vector<FilterToken> ReadFilterTokens(std::string_view text, std::string* error = nullptr);

struct CompiledFilter {
  std::string tablePath;
  std::vector<std::string> ids;   // filter ids as decimal texts
  std::string description;        // the display texts of all tokens, joined with blanks
  std::vector<FilterNodePtr> postfix;
  std::string error;              // why the last compilation failed, naming the token and its position

  void Reset();
  bool AddFilterId(int32_t id);
  bool FilterIdAt(size_t i, int32_t& id) const;
};

// Joins the token texts (several filters with OR, each in parentheses, ";" added only where missing) and
// compiles them: true when compiled, else false with filter.error set. loadTokens gives the token text of a
// filter id (false: compilation fails); CompileFilter's own loader reads them from the table file at tablePath.
bool CompileFilterWith(CompiledFilter& filter, const std::function<bool(int32_t, std::string&)>& loadTokens);
bool CompileFilter(CompiledFilter& filter);
// Compiles one token text alone into postfix (no joining): the step both use. A text that is not a whole
// filter fails (false, error set when given): a token that cannot be read, a condition or "(" where an AND or
// OR must come, an AND, OR or ")" where a condition must come, an empty "( )" among conditions, or parentheses
// that do not pair. A text of no tokens (or of empty parentheses only) is the empty filter: every record passes.
bool CompileFilterTokens(std::string_view tokens, std::vector<FilterNodePtr>& postfix, std::string& description,
                         std::string* error = nullptr);

// 0 with passes true or false; -1 for a malformed list or a failed operation. An empty list passes.
int32_t EvaluateFilterStack(const std::vector<FilterNodePtr>& postfix, bool& passes);

}  // namespace translator
