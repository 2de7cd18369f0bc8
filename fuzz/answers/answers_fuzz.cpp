// The answers file and record lines are text a person or another process wrote: parse both from the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ui/record.h"
#include "platform/ui/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::ui::parseAnswers(text, "answers");
  size_t end = text.find('\n');
  (void)platform::ui::parseRecordLine(text.substr(0, end));
  for (const char* pattern : {"*", "a*b?c", "*x*"}) (void)platform::ui::matchesPattern(pattern, text);
  (void)platform::ui::matchesPattern(text.substr(0, 64), "the text of a message box, 61006");
  return 0;
}
