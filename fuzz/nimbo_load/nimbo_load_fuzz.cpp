// Feeds arbitrary bytes to the readers of the stand-ins' text forms: as an `outsidectl nimbo load` file (a file
// that loads dumps to a text that loads and dumps the same), and line by line to the word reader, the fault-rule
// reader (a rule that parses writes back to a line that parses to the same rule), the hex and number readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/common/scratch_home.h"
#include "outside/common/control.h"
#include "outside/common/text.h"
#include "outside/nimbo/fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static outside::nimbo::Fixture fx(fuzzing::scratchHome());
  if (!fx.status()) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (std::string_view line : outside::text::lines(text)) {
    if (auto words = outside::text::splitWords(line)) {
      // Words written back in canonical form read as the same words.
      std::string joined;
      for (const std::string& w : *words) joined += (joined.empty() ? "" : " ") + outside::text::word(w);
      auto again = outside::text::splitWords(joined);
      if (!again || *again != *words) std::abort();
    }
    if (auto rule = outside::Rule::parse(line)) {
      auto again = outside::Rule::parse(rule->text());
      if (!again || again->text() != rule->text()) std::abort();
    }
    if (auto bytes = outside::text::unhex(line)) {
      if (outside::text::hex(*bytes).size() != bytes->size() * 2) std::abort();
    }
    (void)outside::text::number(line, "number");
  }

  if (fx.load(text)) {
    const std::string dumped = fx.dump();
    if (!fx.load(dumped) || fx.dump() != dumped) std::abort();
  }
  return 0;
}
