// Fuzzes the readers of text a CAP server sends inside a record: the record text of an Add or Modify, the
// RRULE of a repeating appointment, and a date-time value. Besides crashes it checks that what was read writes
// back to a text that reads the same: a parsed record serialises and parses to the same pairs, and a rule
// built from a parsed one parses and builds to the same rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
  rule(input);
  dateTime(input);
  return 0;
}
