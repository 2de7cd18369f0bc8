// File: organizer/connector/trace.cpp
#include "organizer/connector/trace.h"

#include <atomic>

#include "platform/ui/box.h"

namespace organizer::connector {

namespace {
// One nesting level for the whole process, shared by every TraceScope.
std::atomic<int> depth{0};
}  // namespace

void traceStep(TraceKind kind, std::string_view text) {
  // An end line is built after the level drops, so it lines up with its Begin. The level never
  // goes below zero.
  if (kind == TraceKind::kEnd && depth > 0) --depth;
  std::string line(static_cast<size_t>(depth.load()) * 3, ' ');
  line += text;
  // The Begin line uses the old level; only later lines go one step (3 blanks) deeper.
  if (kind == TraceKind::kBegin) ++depth;
  platform::ui::debugOutput(line);
}

TraceScope::TraceScope(std::string step) : step_(std::move(step)) {
  traceStep(TraceKind::kBegin, "Begin - " + step_ + "\n");
}

TraceScope::~TraceScope() { traceStep(TraceKind::kEnd, "End - " + step_ + "\n"); }

}  // namespace organizer::connector
