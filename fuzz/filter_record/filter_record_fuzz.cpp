// Feeds arbitrary bytes to the user filters as a stored FilterRecord block: load and conversion of the older
// formats, token reading and compilation (alone and joined twice with OR), then evaluation on a fixed record
// whose fields have values of every class, a repeat record among them. A malformed filter never compiles: what
// compiles was read to its end and is a whole expression (every operation finds its two operands, one value
// remains, no parenthesis is left); anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "cvutil/session_log.h"
#include "fuzz/common/scratch_folder.h"
#include "translator/runtime/filter.h"
#include "translator/runtime/repeat.h"

namespace {

std::string FieldValue(const std::string& name) {
  if (name == "City") return "Boston";
  if (name == "Due") return "20240301";
  if (name == "At") return "0930";
  if (name == "N") return "16777217";
  if (name == "Done") return "0";
  if (name == "Note") return std::string(300, 'x') + "needle";
  if (name == "R") {
    translator::RepeatRecord r;
    r.type = 1;
    r.start = 45000;
    r.end = 45100;
    auto image = translator::EncodeRepeatImage(r);
    return std::string(image.begin(), image.end()) + std::string("\xD0\xAF\x00\x00", 4);
  }
  return {};
}

void Judge(std::vector<translator::FilterNodePtr>& postfix) {
  for (auto& n : postfix) {
    if (!n->IsField()) continue;
    const std::string name = translator::StripBrackets(n->text);
    n->value = FieldValue(name);
    n->skip = name == "Skip";
  }
  bool passes = false;
  (void)translator::EvaluateFilterStack(postfix, passes);
}

void CheckWhole(const std::vector<translator::FilterNodePtr>& postfix, const std::string& tokens) {
  std::string unread;
  (void)translator::ReadFilterTokens(tokens, &unread);
  if (!unread.empty()) std::abort();
  int values = 0;
  for (const auto& n : postfix) {
    if (n->kind == translator::kNodeOpen || n->kind == translator::kNodeClose) std::abort();
    if (n->IsLogical() || n->IsOperator()) {
      if (values < 2) std::abort();
      --values;
    } else {
      ++values;
    }
  }
  if (!postfix.empty() && values != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    cvutil::LogSetFilePath((fuzzing::scratchFolder() + "/FeTrace.log").c_str());
    return true;
  }();
  (void)once;
  translator::FilterLoad load = translator::LoadFilterRecord(std::span<const uint8_t>(data, size));
  // The bytes as a token text of their own, whatever the record made of them.
  std::string tokens(reinterpret_cast<const char*>(data), size);
  if (load.ok) tokens = load.record.tokenText;
  std::vector<translator::FilterNodePtr> postfix;
  std::string description;
  if (translator::CompileFilterTokens(tokens, postfix, description)) {
    CheckWhole(postfix, tokens);
    Judge(postfix);
  }
  translator::CompiledFilter joined;
  joined.tablePath = "tables.itb";
  joined.AddFilterId(1);
  joined.AddFilterId(2);
  auto loader = [&](int32_t, std::string& out) {
    out = tokens;
    return true;
  };
  if (translator::CompileFilterWith(joined, loader)) {
    CheckWhole(joined.postfix, tokens);
    Judge(joined.postfix);
  } else if (!joined.postfix.empty()) {
    std::abort();  // a failed compilation keeps nothing half-built
  }
  return 0;
}
