// One line of the session's summary file.
#include "translator/runtime/summary_file.h"

#include <string>

#include "translator/runtime/context.h"

namespace translator {

int32_t WriteSummaryText(TranslatorEnv& env, std::string_view text) {
  if (env.summaryFile == nullptr) return 0;
  std::string line(text);
  line += "\r\n";
  return env.summaryFile->Write(line.data(), line.size()) == line.size() ? 0 : kSummaryWriteFailed;
}

}  // namespace translator
