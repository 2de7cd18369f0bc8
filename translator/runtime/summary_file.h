// File: translator/runtime/summary_file.h
// The session's summary file: the engine owns it and hands it to the session (TranslatorEnv::summaryFile,
// null when the session keeps none). Every line goes out in one write, its CR LF included, so a line is
// either wholly in the file or reported as not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace translator {

struct TranslatorEnv;

inline constexpr int32_t kSummaryWriteFailed = 4013;

class SummaryFile {
 public:
  virtual ~SummaryFile() = default;
  // Writes size bytes in one write; the count written (fewer than size: the file is full or failed).
  virtual size_t Write(const char* data, size_t size) = 0;
};

// text and CR LF in one write: 0, or 4013 when the write fell short; 0 without a summary file.
int32_t WriteSummaryText(TranslatorEnv& env, std::string_view text);

}  // namespace translator
