// Fuzzes the readers of text a CAP server sends inside a record: the record text of an Add or Modify, the
// RRULE of a repeating appointment, and a date-time value. Besides crashes it checks that what was read writes
// back to a text that reads the same: a parsed record serialises and parses to the same pairs, and a rule
// built from a parsed one parses and builds to the same rule. The record's pairs, read in place, must also be
// those a plain reading with the quote-aware tokenizer finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cap/model/cap_item.h"
#include "cap/model/cap_record.h"
#include "cap/model/cap_recurrence.h"

using namespace cap::model;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void recordText(std::string_view input) {
  CCAPRecordWriter first;
  check(first.parse(input) == kCapSuccess);
  check(first.serialise() == kCapSuccess);
  CCAPRecordWriter second;
  check(second.parse(first.recordText().view()) == kCapSuccess);
  check(second.pairCount() == first.pairCount());
  for (size_t i = 0; i < first.pairCount(); ++i) {
    check(second.nameAt(i) == first.nameAt(i));
    check(second.valueAt(i) == first.valueAt(i));
  }
}

std::string_view trimmedWhite(std::string_view s) {
  while (!s.empty() && isCapWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isCapWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Quotes dropped, a doubled quote inside quotes kept as one, white space trimmed.
std::string unquote(std::string_view piece) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '"') {
      out.push_back(piece[i]);
    } else if (quoted && i + 1 < piece.size() && piece[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else {
      quoted = !quoted;
    }
  }
  return std::string(trimmedWhite(out));
}

// A value: wholly inside one quoted run (white space around it aside), its inside kept as it is, doubled
// quotes undone; else as unquote.
std::string unquoteValue(std::string_view piece) {
  const std::string_view p = trimmedWhite(piece);
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') {
    std::string inner;
    bool oneRun = true;
    for (size_t i = 1; i + 1 < p.size() && oneRun; ++i) {
      if (p[i] != '"') {
        inner.push_back(p[i]);
      } else if (i + 2 < p.size() && p[i + 1] == '"') {
        inner.push_back('"');
        ++i;
      } else {
        oneRun = false;
      }
    }
    if (oneRun) return inner;
  }
  return unquote(piece);
}

// The record's pairs by the tokenizer: fields at ';', each split at its first ':' outside quotes.
std::vector<std::pair<std::string, std::string>> tokenizedPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  CCAPTokenizer fields(';');
  fields.setStripQuotes(false);
  fields.setText(text);
  CCAPText field;
  CCAPText namePiece;
  while (fields.next(field)) {
    CCAPTokenizer parts(':');
    parts.setStripQuotes(false);
    parts.setText(field.view());
    parts.next(namePiece);
    std::string name = unquote(namePiece.view());
    if (name.empty()) break;
    out.emplace_back(std::move(name), unquoteValue(parts.rest()));
  }
  return out;
}

void recordPairs(std::string_view input) {
  const auto expected = tokenizedPairs(input);
  size_t i = 0;
  for (CCAPRecordPairs pairs(input); pairs.next(); ++i) {
    check(i < expected.size() && pairs.name() == expected[i].first && pairs.value() == expected[i].second);
  }
  check(i == expected.size());
}

void rule(std::string_view input) {
  CCAPRecurrence parsed;
  CCAPRecurrence::ParseRRule(&parsed, input);
  CCAPRecurrence::ParseDateList(&parsed, input, true);
  parsed.BuildExDateText();
  if (!parsed.BuildRRule()) return;
  std::string text(parsed.LastText());  // the rule may hold NUL bytes from the input
  CCAPRecurrence again;
  check(CCAPRecurrence::ParseRRule(&again, text));
  check(again.BuildRRule() != nullptr && again.LastText() == text);
}

void dateTime(std::string_view input) {
  CCAPDateTimeProperty p;
  p.SetValue(input.substr(0, 24));
  check(p.GetValue(true).size() <= 24 && p.GetValue(false).size() <= 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  recordText(input);
  recordPairs(input);
  rule(input);
  dateTime(input);
  return 0;
}
