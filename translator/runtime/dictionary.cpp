// The standard field tables and the cursor over them.
#include "translator/runtime/dictionary.h"

#include <algorithm>
#include <string>

#include "cvutil/session_log.h"

namespace translator {

namespace {
#include "translator/runtime/dictionary_rows.inc"
}  // namespace

// Kinds 2, 5 and 8 return the same span, so a cursor over any of them reads the same rows; the
// empty span of an unknown kind is the only failure signal callers get.
std::span<const StandardField> StandardFieldTable(int32_t kind) {
  switch (kind) {
    case 0: return kAppointmentRows;
    case 1: return kKeyedDataRows;
    case 2: case 5: case 8: return kPlaceholderRows;
    case 3: return kAddressRows;
    case 4: return kToDoRows;
    case 6: return kMemoRows;
    case 7: return kMailRows;
    case 9: return kExpenseRows;
    default: return {};
  }
}

// Nothing is assigned until the table is known to be non-empty, so a refused kind leaves table_,
// kind_ and current_ exactly as they were.
int32_t StandardFieldDictionary::SelectKind(int32_t kind) {
  auto t = StandardFieldTable(kind);
  if (t.empty()) return -1;
  table_ = t;
  kind_ = kind;
  current_ = 0;
  return 0;
}

const StandardField* StandardFieldDictionary::current() const {
  // current_ is used without a bounds check; it stays in range because SelectKind resets it to 0
  // and FindStandardField stores only indexes it found.
  return table_.empty() ? nullptr : &table_[static_cast<size_t>(current_)];
}

int32_t StandardFieldDictionary::FindStandardField(int32_t id) {
  auto fail = [&] {
    std::string detail = "standard field " + std::to_string(id) + " not in the table of kind " + std::to_string(kind_);
    cvutil::ReportErrorS("core\\tbl\\cvdf\\fldutil", __LINE__, detail.c_str(), -1);
    return -1;
  };
  if (table_.empty() || id < table_.front().id || id > table_.back().id) return fail();
  if (id == table_.front().id) return current_ = 0;
  // Binary search keeping low's id below the wanted one and high's at or above it.
  int32_t low = 0, high = static_cast<int32_t>(table_.size()) - 1;
  // Example over ids 10, 20, 30, 40 seeking 30: middle 1 moves low to 1, middle 2 moves high to 2,
  // the loop stops and row 2 matches; seeking 25 ends the same way and fails.
  while (high - low > 1) {
    int32_t middle = (low + high) / 2;
    if (table_[static_cast<size_t>(middle)].id < id) low = middle; else high = middle;
  }
  if (table_[static_cast<size_t>(high)].id != id) return fail();
  return current_ = high;
}

}  // namespace translator

namespace translator {
const StandardField* LookupStandardField(int32_t kind, int32_t id) {
  auto t = StandardFieldTable(kind);
  // lower_bound relies on the ascending ids; an unknown kind's empty span yields end and so null.
  auto it = std::lower_bound(t.begin(), t.end(), id, [](const StandardField& f, int32_t v) { return f.id < v; });
  return it != t.end() && it->id == id ? &*it : nullptr;
}
}  // namespace translator
