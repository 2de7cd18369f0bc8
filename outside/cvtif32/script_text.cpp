// The text form of a scripted backend.
#include "outside/cvtif32/script_text.h"

#include <cstdint>

#include "outside/common/text.h"

namespace outside::cvtif32 {

namespace {

using platform::Error;
namespace errc = platform::errc;

// Writes a record's statements in a fixed order: in, own, flags, recurring, ids, changed. This is
// the order parseScript accepts, so written text reads back to the same text. A zero outcome and
// an unset recurring flag write no line. Replacements are not written here; scriptText writes them
// after the record's own lines.
void writeRecord(std::string& out, const ScriptRecord& r, const std::string& indent) {
  for (const auto& [name, value] : r.incoming) out += indent + "in " + text::word(name) + " " + text::word(value) + "\n";
  for (const auto& [name, value] : r.cleansed) out += indent + "own " + text::word(name) + " " + text::word(value) + "\n";
  if (r.outcome != 0) out += indent + "flags " + std::to_string(r.outcome) + "\n";
  if (r.recurring) out += indent + "recurring\n";
  // If only the record id is set, the unique id is written as an empty word (""), which keeps the
  // record id in second place when the line is read back.
  if (!r.uniqueId.empty() || !r.recordId.empty()) {
    out += indent + "ids " + text::word(r.uniqueId);
    if (!r.recordId.empty()) out += " " + text::word(r.recordId);
    out += "\n";
  }
  for (const std::string& name : r.changed) out += indent + "changed " + text::word(name) + "\n";
}

// Outcome flags: decimal, or hex after "0x"; at most 32 bits.
bool parseFlags(const std::string& word, uint32_t& out) {
  // Held in 64 bits so that the largest input allowed by the length check (10 decimal or 8 hex
  // digits, e.g. 9999999999) cannot overflow before the UINT32_MAX test.
  uint64_t v = 0;
  // Needs more than two characters, so "0x" on its own is read as decimal and fails at the 'x'.
  const bool isHex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  const size_t start = isHex ? 2 : 0;
  // Rejects a word with no digits and any word too long to fit. For example, "0x1FFFFFFFF" has 9
  // hex digits and fails here.
  if (word.size() == start || word.size() - start > (isHex ? 8u : 10u)) return false;
  for (size_t i = start; i < word.size(); ++i) {
    const char c = word[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (isHex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (isHex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    // Accumulates digits left to right: "514" gives 5, then 51, then 514. A sign such as "-1" has
    // already failed at the '-'.
    v = v * (isHex ? 16 : 10) + static_cast<uint64_t>(digit);
  }
  // Catches 10-digit decimals past 32 bits, such as 4294967296, which passed the length check.
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Writes layout and planned lines only when they are non-empty. Planned flags are always written
// in decimal, so "planned 0x200" comes back as "planned 512".
std::string scriptText(const Script& script) {
  std::string out;
  if (!script.layout.empty()) {
    out += "layout";
    for (const std::string& name : script.layout) out += " " + text::word(name);
    out += "\n";
  }
  if (!script.planned.empty()) {
    out += "planned";
    for (uint32_t flags : script.planned) out += " " + std::to_string(flags);
    out += "\n";
  }
  for (const ScriptRecord& r : script.records) {
    out += "record\n";
    writeRecord(out, r, "  ");
    // Each replacement follows its owner's lines, one indent level deeper. parseScript attaches
    // replacements only to the latest record, so one level is all the text holds.
    for (const ScriptRecord& replacement : r.replacements) {
      out += "  replacement\n";
      writeRecord(out, replacement, "    ");
    }
  }
  return out;
}

platform::Result<Script> parseScript(std::string_view input) {
  Script script;
  // Every call that can reallocate the vector holding *target (a record or replacement added)
  // reassigns target at once, so the pointer never outlives a move.
  ScriptRecord* target = nullptr;  // the record (or replacement) the lines describe
  int lineNo = 0;
  // lineNo counts blank and comment lines too, so each error names the line as it appears in the
  // file.
  for (std::string_view line : text::lines(input)) {
    ++lineNo;
    const std::string where = "cvtif script: line " + std::to_string(lineNo);
    auto words = text::splitWords(line);
    // The tokenizer's own message (for example, on an unclosed quote) is kept and prefixed with
    // the line.
    if (!words) return Error(errc::kBadFormat, where + ": " + words.error().context);
    const std::vector<std::string>& w = *words;
    if (w.empty() || w[0][0] == '#') continue;
    const std::string& verb = w[0];
    auto expect = [&](const std::string& form) { return Error(errc::kBadFormat, where + ": expected '" + form + "'"); };
    if (verb == "layout") {
      // A later layout line replaces the earlier one. A bare "layout" sets an empty layout.
      script.layout.assign(w.begin() + 1, w.end());
    } else if (verb == "planned") {
      // Each planned line appends to the flags read before, so several planned lines accumulate.
      if (w.size() < 2) return expect("planned <32-bit number>…");
      for (size_t i = 1; i < w.size(); ++i) {
        uint32_t flags = 0;
        if (!parseFlags(w[i], flags)) return expect("planned <32-bit number>…");
        script.planned.push_back(flags);
      }
    } else if (verb == "record") {
      if (w.size() != 1) return expect("record");
      // Each 'record' line adds one record, and later lines describe it until the next record or
      // replacement.
      target = &script.record();
    } else if (target == nullptr) {
      return Error(errc::kBadFormat, where + ": '" + verb + "' before the first 'record'");
    } else if (verb == "replacement") {
      if (w.size() != 1) return expect("replacement");
      // Attaches to the last record even when the current target is a replacement, so two
      // replacement lines give the record two siblings, not a nested chain.
      ScriptRecord& owner = script.records.back();
      target = &owner.replacements.emplace_back();
    } else if (verb == "in" || verb == "own") {
      // A repeated name overwrites the value set earlier.
      if (w.size() != 3) return expect(verb + " <name> <value>");
      (verb == "in" ? target->incoming : target->cleansed)[w[1]] = w[2];
    } else if (verb == "flags") {
      // parseFlags writes target->outcome only on success.
      if (w.size() != 2 || !parseFlags(w[1], target->outcome)) return expect("flags <32-bit number>");
    } else if (verb == "recurring") {
      if (w.size() != 1) return expect("recurring");
      target->recurring = true;
    } else if (verb == "ids") {
      if (w.size() != 2 && w.size() != 3) return expect("ids <unique id> [<record id>]");
      target->uniqueId = w[1];
      // With one word, the record id is cleared, even if an earlier ids line set it.
      target->recordId = w.size() == 3 ? w[2] : std::string();
    } else if (verb == "changed") {
      if (w.size() != 2) return expect("changed <name>");
      // A set, so a repeated changed name is kept once.
      target->changed.insert(w[1]);
    } else {
      return Error(errc::kBadFormat, where + ": unknown statement '" + verb + "'");
    }
  }
  // A text with no records (only layout, planned or comments) still yields a script.
  return script;
}

}  // namespace outside::cvtif32
