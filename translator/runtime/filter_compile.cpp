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
  // Each word starts after any run of blanks and ends at the next blank or at the end of the text.
  // A word the text lacks comes out empty. For "TODAY - 7" the words are "TODAY", "-" and "7".
  size_t at = 0;
  for (auto& w : words) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find(' ', at);
    w = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A word over kConditionWordLimit characters fails the split, and the caller then reports the
    // operand as no "base sign count".
    if (w.size() > kConditionWordLimit) return false;
    at = end == std::string::npos ? text.size() : end;
  }
  return true;
}

// The operator stack above the last "(": new operators go in by kind; those at or above them come out first.
void PushOperator(std::vector<FilterNodePtr>& stack, std::vector<FilterNodePtr>& out, FilterNodePtr node) {
  // from is the index of the innermost "(", or 0 when there is none, so operators outside the
  // current group are neither passed over nor emitted.
  size_t from = 0;
  for (size_t i = stack.size(); i > 0; --i) {
    if (stack[i - 1]->kind == kNodeOpen) {
      from = i - 1;
      break;
    }
  }
  // Above the "(" the stack stays ordered by kind. The new node goes before the first entry whose
  // kind is not below its own, and every entry above it is emitted, top first. For A AND B OR C,
  // the stack [AND] gets OR inserted below AND and AND goes to out, leaving [OR]. For A OR B AND
  // C, AND lands above OR and nothing is emitted. A second OR pops the first, so equal kinds run
  // left to right.
  size_t at = from;
  while (at < stack.size() && stack[at]->kind < node->kind) ++at;
  stack.insert(stack.begin() + static_cast<std::ptrdiff_t>(at), std::move(node));
  while (stack.size() > at + 1) {
    // Emitted entries are new nodes built from the kind and text, not the stack's own nodes.
    out.push_back(MakeFilterNode(stack.back()->kind, stack.back()->text));
    stack.pop_back();
  }
}

}  // namespace

std::vector<FilterToken> ReadFilterTokens(std::string_view text, std::string* error) {
  const std::string copy(text);  // NUL-terminated for the scanner
  std::vector<FilterToken> tokens;
  size_t at = 0;
  // On failure the tokens read so far are returned, and the reason goes to error when one is
  // given. CompileFilterTokens tells failure only by a non-empty error text. The token number is
  // 1-based, and the byte is the offset in text where that token starts.
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) {
      *error = "token " + std::to_string(tokens.size() + 1) + " at byte " + std::to_string(at) + ": " + why;
    }
    return tokens;
  };
  for (;;) {
    const internal::ScannedToken s = internal::ScanFilterToken(copy.c_str(), copy.size(), at);
    // ScanFilterToken reports kind 0 at the end of the text and a negative kind for a byte that
    // starts no token. The message prints that byte as a number, as "kind 9" for a token starting
    // with byte 9.
    if (s.kind == 0) break;
    if (s.kind < 0) return refuse("kind " + std::to_string(static_cast<unsigned char>(copy[at])) + " is no token");
    FilterToken t;
    t.kind = s.kind;
    t.offset = at;
    // The body is the scanned span from bodyBegin to bodyEnd. For a condition, its first three
    // bytes are the kinds of the left operand, the operator and the right operand, and the rest is
    // text such as "[A] EQ 1".
    std::string_view body(copy.data() + s.bodyBegin, s.bodyEnd - s.bodyBegin);
    if (s.kind == kNodeCondition) {
      if (body.size() < 3) return refuse("the condition has no node kinds");
      t.leftKind = static_cast<uint8_t>(body[0]);
      t.operatorKind = static_cast<uint8_t>(body[1]);
      t.rightKind = static_cast<uint8_t>(body[2]);
      body.remove_prefix(3);
      const std::string condition(body);
      if (body.size() > kConditionTextLimit) return refuse("the condition is longer than " + std::to_string(kConditionTextLimit) + " characters");
      std::string value;
      // ScanCondition splits the text into the bracketed field, the operator word and the value;
      // text without that form is refused here.
      if (!internal::ScanCondition(condition.c_str(), condition.size(), t.field, t.word, value)) {
        return refuse("\"" + condition + "\" is no \"[field] OPERATOR value\"");
      }
      // The field keeps its brackets, so a size of two or less is at most "[]": "[] EQ 1" is
      // refused here.
      if (t.field.size() <= 2) return refuse("\"" + condition + "\" names no field");
      if (t.word.size() > kConditionWordLimit || value.size() > kConditionWordLimit) {
        return refuse("a word of \"" + condition + "\" is longer than " + std::to_string(kConditionWordLimit) + " characters");
      }
      // Single quotes around the value are dropped, so 'THIS IS IT' becomes an operand with its
      // blanks kept.
      t.operand = StripSingleQuotes(value);
    }
    // display is what the description shows: the condition text without its kind bytes, or the
    // body of a parenthesis, AND or OR token.
    t.display = std::string(body);
    tokens.push_back(std::move(t));
    at = s.next;
  }
  return tokens;
}

namespace {

// Whether the tokens make a whole filter: conditions joined by AND or OR, groups in pairing parentheses. A
// list without conditions may hold only pairing parentheses (an empty filter).
bool WholeFilter(const std::vector<FilterToken>& tokens, std::string* error) {
  auto refuse = [&](size_t i, const char* why) {
    if (error != nullptr) {
      *error = "token " + std::to_string(i + 1) + " at byte " + std::to_string(tokens[i].offset) + ": " + why;
    }
    return false;
  };
  // Conditions are counted first because the rule for empty parentheses depends on whether the
  // filter holds any. "( )" alone is an empty filter, but "A OR ( )" is refused.
  size_t conditions = 0;
  for (const FilterToken& t : tokens) conditions += t.kind == kNodeCondition;
  int depth = 0;
  bool operandDue = true;  // a condition or "(" must come next
  // operandDue is set after "(", AND and OR and is cleared by a condition. So "A B" and "OR A" are
  // both caught at the token that breaks the alternation.
  for (size_t i = 0; i < tokens.size(); ++i) {
    switch (tokens[i].kind) {
      case kNodeOpen:
        if (!operandDue) return refuse(i, "\"(\" where AND or OR must come");
        ++depth;
        break;
      case kNodeClose:
        if (depth == 0) return refuse(i, "\")\" without its \"(\"");
        // depth is above zero here, so an earlier "(" exists and i is at least 1, which keeps
        // tokens[i - 1] inside the list.
        if (operandDue && conditions > 0) {
          return refuse(i, tokens[i - 1].kind == kNodeOpen ? "empty parentheses" : "\")\" where a condition must come");
        }
        --depth;
        break;
      case kNodeCondition:
        if (!operandDue) return refuse(i, "a condition where AND or OR must come");
        operandDue = false;
        break;
      default:  // AND, OR
        if (operandDue) return refuse(i, "AND or OR where a condition must come");
        operandDue = true;
        break;
    }
  }
  if (depth != 0) {
    if (error != nullptr) *error = std::to_string(depth) + " \"(\" never closed";
    return false;
  }
  // A text ending after AND or OR still waits for a condition; an empty filter is exempt.
  if (operandDue && conditions > 0) {
    if (error != nullptr) *error = "the filter ends where a condition must come";
    return false;
  }
  return true;
}

}  // namespace

bool CompileFilterTokens(std::string_view text, std::vector<FilterNodePtr>& out, std::string& description,
                         std::string* error) {
  // ReadFilterTokens signals failure only through this text, so it is always asked for here, even
  // when the caller passes no error.
  std::string unread;
  std::vector<FilterToken> tokens = ReadFilterTokens(text, &unread);
  if (!unread.empty()) {
    if (error != nullptr) *error = unread;
    return false;
  }
  // After this check the parentheses pair and operands alternate with AND and OR, so each ")"
  // below finds its "(" on the stack.
  if (!WholeFilter(tokens, error)) return false;
  std::vector<FilterNodePtr> stack;
  for (FilterToken& t : tokens) {
    auto refuse = [&](const std::string& why) {
      if (error != nullptr) *error = "token at byte " + std::to_string(t.offset) + ": " + why;
      return false;
    };
    // The description is built token by token with single blanks, as in "( [A] EQ 1 )". On failure
    // it holds the tokens up to the failing one, and out holds whatever was already emitted.
    description += description.empty() ? t.display : " " + t.display;
    switch (t.kind) {
      case kNodeOpen:
        stack.push_back(MakeFilterNode(kNodeOpen, t.display));
        break;
      case kNodeClose:
        // Operators up to the "(" come out (the parentheses pair: checked above).
        while (!stack.empty()) {
          FilterNodePtr top = std::move(stack.back());
          stack.pop_back();
          if (top->kind == kNodeOpen) break;
          out.push_back(MakeFilterNode(top->kind, top->text));
        }
        break;
      case kNodeCondition: {
        // A condition goes out whole in postfix: the left operand, the right operand (or the
        // three-node TODAY/NOW expression), then the operator. So "[Due] GE TODAY - 7" becomes
        // "[Due] TODAY 7 - GE".
        FilterNodePtr left = MakeFilterNode(t.leftKind, t.field);
        FilterNodePtr op = MakeFilterNode(t.operatorKind, t.word);
        if (!left || !left->IsOperand()) return refuse("\"" + t.field + "\" is no operand of kind " + std::to_string(t.leftKind));
        if (!op || !op->IsOperator()) return refuse("\"" + t.word + "\" is no operator of kind " + std::to_string(t.operatorKind));
        out.push_back(std::move(left));
        // For these operator kinds the value is "base sign count". The base becomes a TODAY or NOW
        // node, the count a date or time node, and the sign an arithmetic node placed after both.
        // Evaluation therefore computes the bound before the comparison.
        if (op->kind == kNodeCompareToday || op->kind == kNodeCompareNow) {
          std::string words[3];
          if (!ThreeWords(t.operand, words)) return refuse("\"" + t.operand + "\" is no \"base sign count\"");
          const bool today = op->kind == kNodeCompareToday;
          FilterNodePtr base = MakeFilterNode(today ? kNodeToday : kNodeNow, words[0]);
          FilterNodePtr arith = MakeFilterNode(kNodeArithmetic, words[1]);
          FilterNodePtr count = MakeFilterNode(today ? kNodeDate : kNodeTime, words[2]);
          // MakeFilterNode gives null for a sign that is none of + - * /, as in "TODAY % 7".
          if (!base || !arith || !count) return refuse("\"" + t.operand + "\" is no \"base sign count\"");
          out.push_back(std::move(base));
          out.push_back(std::move(count));
          out.push_back(std::move(arith));
        } else {
          FilterNodePtr right = MakeFilterNode(t.rightKind, t.operand);
          if (!right || !right->IsOperand()) return refuse("\"" + t.operand + "\" is no operand of kind " + std::to_string(t.rightKind));
          out.push_back(std::move(right));
        }
        out.push_back(std::move(op));
        break;
      }
      default: {
        // Any other kind must be AND or OR. It goes through the operator stack rather than
        // straight to out.
        FilterNodePtr node = MakeFilterNode(t.kind, t.display);
        if (!node) return refuse("\"" + t.display + "\" is no AND or OR");
        PushOperator(stack, out, std::move(node));
        break;
      }
    }
  }
  // Operators still waiting are emitted top first; the pairing check leaves no "(" among them.
  while (!stack.empty()) {
    out.push_back(MakeFilterNode(stack.back()->kind, stack.back()->text));
    stack.pop_back();
  }
  return true;
}

void CompiledFilter::Reset() {
  // Reset empties the ids as well, so AddFilterId starts a new list. tablePath is kept.
  ids.clear();
  description.clear();
  postfix.clear();
  error.clear();
}

bool CompiledFilter::AddFilterId(int32_t id) {
  // Ids are kept as decimal text and parsed back by FilterIdAt; adding never fails.
  ids.push_back(std::to_string(id));
  return true;
}

bool CompiledFilter::FilterIdAt(size_t i, int32_t& id) const {
  if (i >= ids.size()) return false;
  // strtol reads back the text AddFilterId wrote, so the id returns unchanged.
  id = static_cast<int32_t>(std::strtol(ids[i].c_str(), nullptr, 10));
  return true;
}

bool CompileFilterWith(CompiledFilter& filter, const std::function<bool(int32_t, std::string&)>& loadTokens) {
  // Without a table path nothing is compiled and error is left as it was; CompileFilter sets its
  // own message before calling.
  if (filter.tablePath.empty()) return false;
  std::string joined;
  for (size_t i = 0; i < filter.ids.size(); ++i) {
    int32_t id = 0;
    // i is below ids.size(), so FilterIdAt succeeds here.
    filter.FilterIdAt(i, id);
    std::string tokens;
    if (!loadTokens(id, tokens)) {
      filter.error = "filter " + std::to_string(id) + " cannot be read";
      return false;
    }
    // Each stored filter is wrapped in "(" and ")" tokens and joined to the one before by an OR
    // token. Ids holding [A] EQ 1 and [B] EQ 1 describe as "( [A] EQ 1 ) OR ( [B] EQ 1 )".
    if (i > 0) joined += "\x03OR;";
    joined += "\x01(;";
    joined += tokens;
    // The filter's last token ends with its ";" when it has none of its own.
    if (!tokens.empty() && tokens.back() != ';') joined += ';';
    joined += "\x02);";
  }
  // These are emptied first because CompileFilterTokens appends to both the list and the
  // description.
  filter.postfix.clear();
  filter.description.clear();
  filter.error.clear();
  // With no ids, joined is empty and compiles to an empty postfix, which passes every record.
  if (CompileFilterTokens(joined, filter.postfix, filter.description, &filter.error)) return true;
  filter.postfix.clear();  // a filter that does not compile keeps nothing half-built
  return false;
}

bool CompileFilter(CompiledFilter& filter) {
  TableFile table;
  bool opened = false;
  if (filter.tablePath.empty()) {
    filter.error = "no table file";
    return false;
  }
  // The table is opened on the first id to load, with mode 2. A failed open, or a record
  // ReadStoredFilter cannot load, makes the load fail, and CompileFilterWith reports that filter
  // as unreadable.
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
  // The table is closed only when the load opened it; with no ids it is never opened.
  if (opened) table.CloseTableFile();
  return ok;
}

int32_t EvaluateFilterStack(const std::vector<FilterNodePtr>& postfix, bool& passes) {
  // An empty list, as from an empty filter, passes every record.
  if (postfix.empty()) {
    passes = true;
    return 0;
  }
  // The stack holds pointers into postfix and into made. made owns each result through a
  // unique_ptr, so growing made does not move the nodes the stack points at.
  std::vector<const FilterNode*> stack;
  std::vector<FilterNodePtr> made;  // results of this evaluation, freed at its end
  for (const FilterNodePtr& node : postfix) {
    if (!node) return -1;
    // Every AND, OR or operator takes two values, the right one from the top of the stack. A null
    // entry in the list fails at once.
    if (node->IsLogical() || node->IsOperator()) {
      if (stack.size() < 2) return -1;
      const FilterNode* right = stack.back();
      stack.pop_back();
      const FilterNode* left = stack.back();
      stack.pop_back();
      FilterNodePtr r = ApplyFilterOperation(*node, *left, *right);
      // A failed operation, such as classes that do not match, division by zero or a bad date,
      // fails the whole evaluation with -1. passes is then left unchanged.
      if (!r) return -1;
      stack.push_back(r.get());
      made.push_back(std::move(r));
    } else {
      stack.push_back(node.get());
    }
  }
  // One value must remain; a "(" left over by an unbalanced text is no value.
  if (stack.size() != 1 || !stack.back()->IsOperand()) return -1;
  // A flag result gives 1 for TRUE and 0 for FALSE.
  passes = stack.back()->Number() != 0;
  return 0;
}

}  // namespace translator
