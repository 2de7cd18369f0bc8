// File: organizer/connector/trace.h
// The connector's indented trace: every set-up step writes "Begin - <step>" and "End - <step>" lines to the
// debugger output, the lines between them indented three blanks deeper.
#pragma once

#include <string>
#include <string_view>

namespace organizer::connector {

enum class TraceKind { kBegin = 0, kEnd = 1, kLine = 2 };

// Writes text (ending in a line feed) at the current depth; kBegin deepens the lines after it, kEnd comes
// back one level before its own line. The depth is one counter for the whole process.
void traceStep(TraceKind kind, std::string_view text);

// "Begin - <step>\n" on construction, "End - <step>\n" when the scope ends, on every path.
class TraceScope {
 public:
  explicit TraceScope(std::string step);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::string step_;
};

}  // namespace organizer::connector
