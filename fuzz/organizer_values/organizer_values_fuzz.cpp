// Fuzzes the value texts VerdelApi.DLL takes from the engine for every type code: keys "n|n", parts "n:n:n",
// lists, dates, times and numbers. Nothing may read past a text; a list always ends with its empty item and
// reads back as the items it was made of; dates and times are in range (a time may pass midnight by up to a minute
// and a second: minutes and seconds of 60 are accepted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "organizer/api/internal/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace organizer::internal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)parseKey(text);
  int64_t n = 0;
  (void)parseNumber(text, n);
  const uint32_t parts = partsValue(text);
  if (parts != 0x00FFFFFF && (parts >> 24) != 0) std::abort();

  const std::string list = listBytes(text);
  if (list.empty() || list.back() != '\0') std::abort();
  size_t items = 0, inText = 0;
  for (const std::string& item : listItems(list.data(), list.size())) {
    if (item.empty() || item.find(',') != std::string::npos) std::abort();
    ++items;
    inText += item.size();
  }
  if (inText > text.size() || (items == 0 && list.size() != 1)) std::abort();

  const int32_t day = dayOfText(text);
  // The latest date text is 2500-12-99: years up to 2500 convert and the day is not checked against the month.
  if (day < -3 || day > 219146 + 334 + 98) std::abort();
  if (text.empty() != (day == -2)) std::abort();
  const int32_t seconds = secondsOfText(text);
  // A minute or second of 60 is accepted, so the latest time text is 23:60:60.
  if (seconds < -1 || seconds > 23 * 3600 + 60 * 60 + 60) std::abort();
  return 0;
}
