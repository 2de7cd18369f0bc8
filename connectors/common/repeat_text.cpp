/*
 * Turns a repeat into one line of comma-separated decimal numbers and back. repeatText reads the
 * nine fixed values and the 7, 12 and 6 pattern entries, then writes the exclusion count and the
 * sorted dates. fillRepeat parses the same layout and checks the count against the numbers that
 * follow. It calls the setters only once the whole text is valid. For example, a repeat with two
 * exclusion dates gives 9 + 7 + 12 + 6 + 1 + 2 = 37 numbers.
 */
#include "connectors/common/repeat_text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace connectors {

std::string repeatText(IRepeat* r) {
  // An end date that GetEndDate leaves unwritten shows as -1 in the text. The other fixed values
  // show as 0.
  int32_t v[9] = {0, 0, -1, 0, 0, 0, 0, 0, 0};
  if (FAILED(r->GetRepeatType(&v[0])) || v[0] == 0) return "";
  r->GetStartDate(&v[1]);
  r->GetEndDate(&v[2]);
  r->GetFrequency(&v[3]);
  r->GetNumDaysToRepeat(&v[4]);
  r->GetDayOfMonth(&v[5]);
  r->GetMonth(&v[6]);
  r->GetDayOfWeek(&v[7]);
  r->GetWeekOfMonth(&v[8]);
  int16_t days[7] = {}, months[12] = {}, weeks[6] = {};
  r->GetDayPattern(days);
  r->GetMonthPattern(months);
  r->GetWeekPattern(weeks);
  int32_t n = 0;
  int32_t* dates = nullptr;
  std::vector<int32_t> excluded;
  // A failed call, a null array, or a count outside 1..100000 leaves the list empty, so the text
  // carries count 0.
  if (SUCCEEDED(r->GetExclusionDates(&n, &dates)) && n > 0 && n <= 100000 && dates) excluded.assign(dates, dates + n);
  std::sort(excluded.begin(), excluded.end());  // order carries no meaning
  std::string out;
  auto put = [&out](long long x) { out += (out.empty() ? "" : ",") + std::to_string(x); };
  for (int32_t x : v) put(x);
  for (int16_t x : days) put(x);
  for (int16_t x : months) put(x);
  for (int16_t x : weeks) put(x);
  put(static_cast<long long>(excluded.size()));
  for (int32_t x : excluded) put(x);
  return out;
}

HRESULT fillRepeat(std::string_view text, IRepeat* r) {
  constexpr size_t kFixed = 9 + 7 + 12 + 6 + 1;
  std::vector<int32_t> n;
  size_t i = 0;
  // The test is `i <= size` so that the field after a trailing comma is still parsed, and rejected
  // because it is empty. The same holds for an empty text. The size cap stops parsing once there
  // are more numbers than any valid text has; the count check below then rejects the text.
  while (i <= text.size() && n.size() <= kFixed + 100000) {
    size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item(text.substr(i, comma - i));
    char* end = nullptr;
    long long x = std::strtoll(item.c_str(), &end, 10);
    // end must reach the item's terminating NUL, so a sign alone, trailing letters or spaces are
    // rejected. So is any value outside int32.
    if (item.empty() || *end || x < INT32_MIN || x > INT32_MAX) return E_INVALIDARG;
    n.push_back(static_cast<int32_t>(x));
    i = comma + 1;
  }
  // n[34] is the exclusion count and must equal the numbers left exactly. For example, 37 numbers
  // need a count of 2, and a negative count is refused.
  if (n.size() < kFixed || n[kFixed - 1] < 0 || n.size() != kFixed + static_cast<size_t>(n[kFixed - 1])) {
    return E_INVALIDARG;
  }
  r->SetRepeatType(n[0]);
  r->SetStartDate(n[1]);
  r->SetEndDate(n[2]);
  r->SetFrequency(n[3]);
  r->SetNumDaysToRepeat(n[4]);
  r->SetDayOfMonth(n[5]);
  r->SetMonth(n[6]);
  r->SetDayOfWeek(n[7]);
  r->SetWeekOfMonth(n[8]);
  int16_t days[7], months[12], weeks[6];
  // Layout: days are n[9..15], months n[16..27], weeks n[28..33]. Each entry is narrowed to int16
  // by the cast.
  for (int k = 0; k < 7; ++k) days[k] = static_cast<int16_t>(n[9 + k]);
  for (int k = 0; k < 12; ++k) months[k] = static_cast<int16_t>(n[16 + k]);
  for (int k = 0; k < 6; ++k) weeks[k] = static_cast<int16_t>(n[28 + k]);
  r->SetDayPattern(days);
  r->SetMonthPattern(months);
  r->SetWeekPattern(weeks);
  // The results of the setters above are not checked. Only SetExclusionDates decides what is
  // returned.
  return r->SetExclusionDates(n[kFixed - 1], n.data() + kFixed);
}

}  // namespace connectors
