// Reading the token text, compiling it into postfix (shunting-yard with the node kind as precedence: AND
// binds tighter than OR, equal kinds left to right) and evaluating the postfix list on a stack.
#include <cstdlib>

#include "translator/runtime/filter.h"
#include "translator/runtime/internal/filter_scanner.h"
#include "translator/runtime/table_file.h"

namespace translator {

namespace {

// Splits "TODAY - 7" into its words (at most three of at most 65 characters each).
bool ThreeWords(const std::string& text, std::string (&words)[3]) {
  size_t at = 0;
  for (auto& w : words) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find(' ', at);
    w = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (w.size() > kConditionWordLimit) return false;
    at = end == std::string::npos ? text.size() : end;
  }
  return true;
}

// The operator stack above the last "(": new operators go in by kind; those at or above them come out first.
void PushOperator(std::vector<FilterNodePtr>& stack, std::vector<FilterNodePtr>& out, FilterNodePtr node) {
  size_t from = 0;
  for (size_t i = stack.size(); i > 0; --i) {
    if (stack[i - 1]->kind == kNodeOpen) {
      from = i - 1;
      break;
    }
  }
  size_t at = from;
  while (at < stack.size() && stack[at]->kind < node->kind) ++at;
  stack.insert(stack.begin() + static_cast<std::ptrdiff_t>(at), std::move(node));
  while (stack.size() > at + 1) {
    out.push_back(MakeFilterNode(stack.back()->kind, stack.back()->text));
    stack.pop_back();
  }
}

}  // namespace

std::vector<FilterToken> ReadFilterTokens(std::string_view text) {
  const std::string copy(text);  // NUL-terminated for the scanner
  std::vector<FilterToken> tokens;
  size_t at = 0;
  for (;;) {
    const internal::ScannedToken s = internal::ScanFilterToken(copy.c_str(), copy.size(), at);
    if (s.kind <= 0) break;
    FilterToken t;
    t.kind = s.kind;
    std::string_view body(copy.data() + s.bodyBegin, s.bodyEnd - s.bodyBegin);
    if (s.kind == kNodeCondition) {
      if (body.size() < 3) break;
      t.leftKind = static_cast<uint8_t>(body[0]);
      t.operatorKind = static_cast<uint8_t>(body[1]);
      t.rightKind = static_cast<uint8_t>(body[2]);
      body.remove_prefix(3);
      if (body.size() > kConditionTextLimit) break;
      const std::string condition(body);
      std::string value;
      if (!internal::ScanCondition(condition.c_str(), condition.size(), t.field, t.word, value)) break;
      if (t.word.size() > kConditionWordLimit || value.size() > kConditionWordLimit) break;
      t.operand = StripSingleQuotes(value);
    }
    t.display = std::string(body);
    tokens.push_back(std::move(t));
    at = s.next;
  }
  return tokens;
}

bool CompileFilterTokens(std::string_view tokens, std::vector<FilterNodePtr>& out, std::string& description) {
  std::vector<FilterNodePtr> stack;
  for (FilterToken& t : ReadFilterTokens(tokens)) {
    description += description.empty() ? t.display : " " + t.display;
    switch (t.kind) {
      case kNodeOpen:
        stack.push_back(MakeFilterNode(kNodeOpen, t.display));
        break;
      case kNodeClose:
        // Operators up to the "(" come out; a ")" without one stops at the empty stack.
        while (!stack.empty()) {
          FilterNodePtr top = std::move(stack.back());
          stack.pop_back();
          if (top->kind == kNodeOpen) break;
          out.push_back(MakeFilterNode(top->kind, top->text));
        }
        break;
      case kNodeCondition: {
        FilterNodePtr left = MakeFilterNode(t.leftKind, t.field);
        FilterNodePtr op = MakeFilterNode(t.operatorKind, t.word);
        if (!left || !left->IsOperand() || !op || !op->IsOperator()) return false;
        out.push_back(std::move(left));
        if (op->kind == kNodeCompareToday || op->kind == kNodeCompareNow) {
          std::string words[3];
          if (!ThreeWords(t.operand, words)) return false;
          const bool today = op->kind == kNodeCompareToday;
          FilterNodePtr base = MakeFilterNode(today ? kNodeToday : kNodeNow, words[0]);
          FilterNodePtr arith = MakeFilterNode(kNodeArithmetic, words[1]);
          FilterNodePtr count = MakeFilterNode(today ? kNodeDate : kNodeTime, words[2]);
          if (!base || !arith || !count) return false;
          out.push_back(std::move(base));
          out.push_back(std::move(count));
          out.push_back(std::move(arith));
        } else {
          FilterNodePtr right = MakeFilterNode(t.rightKind, t.operand);
          if (!right || !right->IsOperand()) return false;
          out.push_back(std::move(right));
        }
        out.push_back(std::move(op));
        break;
      }
      default: {
        FilterNodePtr node = MakeFilterNode(t.kind, t.display);
        if (!node) return false;
        PushOperator(stack, out, std::move(node));
        break;
      }
    }
  }
  while (!stack.empty()) {
    out.push_back(MakeFilterNode(stack.back()->kind, stack.back()->text));
    stack.pop_back();
  }
  return true;
}

void CompiledFilter::Reset() {
  ids.clear();
  description.clear();
  postfix.clear();
}

bool CompiledFilter::AddFilterId(int32_t id) {
  ids.push_back(std::to_string(id));
  return true;
}

bool CompiledFilter::FilterIdAt(size_t i, int32_t& id) const {
  if (i >= ids.size()) return false;
  id = static_cast<int32_t>(std::strtol(ids[i].c_str(), nullptr, 10));
  return true;
}

bool CompileFilterWith(CompiledFilter& filter, const std::function<bool(int32_t, std::string&)>& loadTokens) {
  if (filter.tablePath.empty()) return false;
  std::string joined;
  for (size_t i = 0; i < filter.ids.size(); ++i) {
    int32_t id = 0;
    filter.FilterIdAt(i, id);
    std::string tokens;
    if (!loadTokens(id, tokens)) return false;
    if (i > 0) joined += "\x03OR;";
    joined += "\x01(;";
    joined += tokens;
    // The filter's last token ends with its ";" when it has none of its own.
    if (!tokens.empty() && tokens.back() != ';') joined += ';';
    joined += "\x02);";
  }
  filter.postfix.clear();
  filter.description.clear();
  return CompileFilterTokens(joined, filter.postfix, filter.description);
}

bool CompileFilter(CompiledFilter& filter) {
  TableFile table;
  bool opened = false;
  auto load = [&](int32_t id, std::string& tokens) {
    if (!opened) {
      if (table.OpenTableFile(filter.tablePath, 2) != 0) return false;
      opened = true;
    }
    FilterRecord record;
    if (!ReadStoredFilter(table, id, record)) return false;
    tokens = record.tokenText;
    return true;
  };
  const bool ok = CompileFilterWith(filter, load);
  if (opened) table.CloseTableFile();
  return ok;
}

int32_t EvaluateFilterStack(const std::vector<FilterNodePtr>& postfix, bool& passes) {
  if (postfix.empty()) {
    passes = true;
    return 0;
  }
  std::vector<const FilterNode*> stack;
  std::vector<FilterNodePtr> made;  // results of this evaluation, freed at its end
  for (const FilterNodePtr& node : postfix) {
    if (!node) return -1;
    if (node->IsLogical() || node->IsOperator()) {
      if (stack.size() < 2) return -1;
      const FilterNode* right = stack.back();
      stack.pop_back();
      const FilterNode* left = stack.back();
      stack.pop_back();
      FilterNodePtr r = ApplyFilterOperation(*node, *left, *right);
      if (!r) return -1;
      stack.push_back(r.get());
      made.push_back(std::move(r));
    } else {
      stack.push_back(node.get());
    }
  }
  // One value must remain; a "(" left over by an unbalanced text is no value.
  if (stack.size() != 1 || !stack.back()->IsOperand()) return -1;
  passes = stack.back()->Number() != 0;
  return 0;
}

}  // namespace translator
