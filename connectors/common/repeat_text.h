// File: connectors/common/repeat_text.h
// A repeat (IRepeat) as one line of text and back: its fixed numbers (type, start and end dates, frequency,
// days to repeat, day of month, month, day of week, week of month), the day, month and week patterns, then the
// count of exclusion dates and the dates in ascending order, all joined by commas. Equal repeats give equal
// texts, so the text can be compared and stored as a record's value.
#pragma once

#include <string>
#include <string_view>

#include "connectors/common/interfaces.h"

namespace connectors {

// The text of r; "" when r has no repeat (type 0) or its type cannot be read. At most 100,000 exclusion dates
// are taken; a larger or inconsistent list counts as none.
std::string repeatText(IRepeat* r);

// Sets r from a text of repeatText. A malformed text (not numbers, a number out of range, a count that does
// not match the dates that follow) sets nothing and gives E_INVALIDARG.
HRESULT fillRepeat(std::string_view text, IRepeat* r);

}  // namespace connectors
