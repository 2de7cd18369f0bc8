// The filter API (loading the session's filter, its display names rewritten into the session's field names)
// and the per-record evaluation that fills its field operands.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/base/text.h"

#include "cvutil/session_log.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/filter.h"
#include "translator/runtime/session_services.h"
#include "translator/runtime/entry.h"

namespace translator {

namespace {

// The module name passed with every trace line and error report of this file.
constexpr const char* kApi = "core\\sync_libs\\cvtr\\filtapi";
// Error codes reported to the caller: filter missing or unloadable, failed compilation, output
// buffer too small.
constexpr int32_t kFilterUnavailable = 4174;
constexpr int32_t kFilterNotCompiled = 4172;
constexpr int32_t kFilterBufferSmall = 4175;
// A field with this standard id that has no value for a record makes its node skip.
constexpr int32_t kSkippedField = 28200;

// Bit 0x2 of settingsFlags turns on the trace lines written below.
bool Tracing(const TranslatorEnv& env) { return (env.settingsFlags & 0x2) != 0; }

void Trace(const std::string& text) { cvutil::LogTrace1(kApi, 0, text.c_str()); }

// Standard ids whose use in a filter sets bit 0x4 of settingsFlags2 in a session of kind 10.
bool IsConfidential(int32_t code) {
  return code == 17360 || code == 19340 || code == 21270 || code == 24120 || code == 25270;
}
// Standard ids whose literal values are rewritten by Priority108 when the own system is 108.
bool IsPriority(int32_t code) { return code == 17380 || code == 19240 || code == 21315; }

// A priority value as system 108 stores it: 0 becomes 2, 1 stays, any other number becomes 0. The nodes and
// the description text take the same rule, so the query built from the text and the evaluation agree.
std::string Priority108(const std::string& v) {
  // For example, "0" gives "2", "1" gives "1", and "5" or "" gives "0".
  if (v == "0") return "2";
  if (v == "1") return "1";
  return "0";
}

// Picks the side whose field names a session of this kind uses. own is 0 when the field list comes
// from side A. Kinds 10 and 30 use the other side and kind 20 the own side. For example, side A
// with kind 10 gives 1. Any other kind clears ok and returns 0.
int Side(const TranslatorEnv& env, int32_t kind, bool& ok) {
  const int own = env.fieldListFromSideA ? 0 : 1;
  ok = true;
  if (kind == 10 || kind == 30) return 1 - own;
  if (kind == 20) return own;
  ok = false;
  return 0;
}

// Rewrites every field node, and every bracketed name in the description, from the display name to
// the session's field name. It also records split-part data and rewrites priority literals for
// system 108. Any unknown name or session kind fails with a logged report.
bool TranslateNames(TranslatorEnv& env, CompiledFilter& f) {
  bool ok = false;
  const int side = Side(env, env.sessionKind, ok);
  if (!ok) {
    cvutil::ReportErrorS(kApi, __LINE__, "Invalid PHASE for this operation", 4094);
    return false;
  }
  const FieldDescription* entries = SideEntries(env, side);
  const int16_t count = SideCount(env, side);
  for (size_t i = 0; i < f.postfix.size(); ++i) {
    FilterNode& n = *f.postfix[i];
    if (!n.IsField()) continue;
    const FieldDescription* d = FindFieldByExternalName(env, StripBrackets(n.text).c_str(), side);
    if (d == nullptr) {
      cvutil::ReportErrorS(kApi, __LINE__, ("Error in FldLookupUsingExtName " + n.text).c_str(), 4094);
      return false;
    }
    // Later per-record lookups strip these brackets, so they must find the session's name here.
    n.text = "[" + std::string(d->name) + "]";
    // A part of a split field compares its own piece of the joined value: the node keeps its part index and
    // the separator of every part, the first included (a part's separator follows it).
    n.partIndex = -1;
    n.partSeparators.clear();
    int guard = 0;
    // Walks the side's chain from its head through next. The index check and the guard (at most
    // count + 1 steps) keep a broken or cyclic chain from running away.
    for (int16_t j = SideHead(env, side); j >= 0 && j < count && guard++ <= count; j = entries[j].next) {
      // Each part of a split field is a row with the same name, so this collects one separator per
      // part, in chain order.
      if (std::strcmp(entries[j].name, d->name) == 0) n.partSeparators.push_back(entries[j].separator);
    }
    // Part numbers are 1-based: with three rows of one name and d->part 2, partIndex is 1. A name
    // with a single row keeps partIndex -1 and its whole value.
    if (n.partSeparators.size() > 1 && d->part >= 1) {
      n.partIndex = d->part - 1;
    } else {
      n.partSeparators.clear();
    }
    // The first non-field node after a priority field is its literal, e.g. "[Priority]", "0", EQ
    // gives "0" -> "2". The loop stops at the first non-field node even when that is an operator.
    if (env.ownSystemId == 108 && IsPriority(d->standardId)) {
      for (size_t k = i + 1; k < f.postfix.size(); ++k) {
        if (f.postfix[k]->IsField()) continue;
        if (f.postfix[k]->IsOperand()) f.postfix[k]->text = Priority108(f.postfix[k]->text);
        break;
      }
    }
  }
  // The description: each [display name] outside single quotes becomes [field name].
  std::string out;
  const std::string& t = f.description;
  // A single quote toggles quoting, so a "[" inside a quoted value is copied as is.
  bool quoted = false;
  bool priorityNext = false;
  for (size_t i = 0; i < t.size();) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '[') {
      // A "[" with no closing "]" is copied as an ordinary byte.
      const size_t end = t.find(']', i);
      if (end != std::string::npos) {
        const std::string display = t.substr(i + 1, end - i - 1);
        const FieldDescription* d = FindFieldByExternalName(env, display.c_str(), side);
        if (d == nullptr) {
          cvutil::ReportErrorS(kApi, __LINE__, ("Error in FldLookupUsingExtName " + display).c_str(), 4094);
          return false;
        }
        out += "[" + std::string(d->name) + "]";
        i = end + 1;
        priorityNext = env.ownSystemId == 108 && IsPriority(d->standardId);
        if (priorityNext) {
          // "[Priority] EQ 10": the value after the operator word.
          size_t a = i;
          while (a < t.size() && t[a] == ' ') ++a;
          // The value is the word after the operator word. In "[Priority] EQ 0" it gives " EQ "
          // followed by "2", so the text agrees with the rewritten node. When no space follows the
          // operator word, nothing is rewritten.
          size_t b = t.find(' ', a);
          if (b != std::string::npos) {
            size_t v = b;
            while (v < t.size() && t[v] == ' ') ++v;
            size_t w = v;
            while (w < t.size() && t[w] != ' ') ++w;
            out += t.substr(i, v - i) + Priority108(t.substr(v, w - v));
            i = w;
          }
        }
        // The bracketed name and any rewritten value are already in out, so the byte copy below is
        // skipped.
        continue;
      }
    }
    // A double-byte character is copied whole.
    out += t[i++];
    // A trail byte that equals "'" or "[" is copied with its lead byte instead of being read as
    // one.
    if (platform::text::isLeadByte(c) && i < t.size()) out += t[i++];
  }
  f.description = out;
  return true;
}

}  // namespace

int32_t FilterInitialize(TranslatorEnv& env) {
  if (Tracing(env)) Trace("Filter INITIALIZE");
  // Cleared first so that any failure below leaves the filter unloaded and EvaluateRecordFilter
  // refuses to run.
  env.filterLoaded = 0;
  CompiledFilter* f = env.userFilter;
  if (f == nullptr) return 0;
  f->Reset();
  // A table path already set is kept; otherwise the session's description table is used.
  if (f->tablePath.empty()) f->tablePath = DescriptionTablePath(env);
  if (!f->AddFilterId(env.userFilterId)) return cvutil::ReportError(kApi, __LINE__, kFilterUnavailable, 4094);
  if (!CompileFilter(*f)) {
    // A filter the user wrote wrongly fails here, with what is wrong and where; it never exports everything.
    const std::string why = "filter " + std::to_string(env.userFilterId) + " does not compile: " + f->error;
    return cvutil::ReportErrorS(kApi, __LINE__, why.c_str(), kFilterNotCompiled);
  }
  if (env.sessionKind == 10) {
    env.settingsFlags2 &= ~0x4u;
    // The same side that Side gives for kind 10; names are still display names here, since
    // TranslateNames runs after this block.
    const int side = env.fieldListFromSideA ? 1 : 0;
    for (const auto& n : f->postfix) {
      if (!n->IsField()) continue;
      // An unknown name is ignored here; TranslateNames reports it below.
      const FieldDescription* d = FindFieldByExternalName(env, StripBrackets(n->text).c_str(), side);
      if (d != nullptr && IsConfidential(d->standardId)) {
        env.settingsFlags2 |= 0x4;
        break;
      }
    }
  }
  // Only sessions of kind 10 or higher, with fields on side 0, get their names translated.
  if (env.sessionKind >= 10 && SideCount(env, 0) > 0 && !TranslateNames(env, *f)) {
    return cvutil::ReportError(kApi, __LINE__, kFilterUnavailable, 4094);
  }
  env.filterLoaded = 1;
  if (Tracing(env)) {
    Trace("Filter has been LOADED: ID: " + std::to_string(env.userFilterId));
    // The trace lists the nodes from last to first.
    for (size_t i = f->postfix.size(); i > 0; --i) Trace(f->postfix[i - 1]->text);
  }
  return 0;
}

// Copies the description with its NUL and returns its length. The buffer needs one byte more than
// the text: a 20-character description needs size 21 or more. Otherwise the result is an empty
// string and 0.
int32_t FilterAsString(TranslatorEnv& env, char* buffer, int32_t size) {
  if (Tracing(env)) Trace("Filter FILTER_AS_STRING: ID: " + std::to_string(env.userFilterId));
  if (size > 0) buffer[0] = '\0';
  // Id -1 means no filter: an empty string, with no error.
  if (env.userFilterId == -1) return 0;
  if (env.userFilter == nullptr) {
    cvutil::ReportError(kApi, __LINE__, kFilterUnavailable, 4094);
    return 0;
  }
  const std::string& text = env.userFilter->description;
  if (static_cast<int64_t>(text.size()) >= size) {
    cvutil::ReportError(kApi, __LINE__, kFilterBufferSmall, 4094);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int32_t>(text.size());
}

int32_t FilterClose(TranslatorEnv& env) {
  if (env.userFilter != nullptr) env.userFilter->Reset();
  env.filterLoaded = 0;
  return 0;
}

// filterOutcome ends as 1 when the record fails the filter and 0 otherwise. Without a filter, or
// with filterState2 at 2, nothing is evaluated and the record passes.
int32_t EvaluateRecordFilter(TranslatorEnv& env) {
  if (Tracing(env)) Trace("Filter EVALUATE: ID: " + std::to_string(env.userFilterId));
  env.filterOutcome = 0;
  if (env.userFilterId == -1 || env.filterState2 == 2) return 0;
  CompiledFilter* f = env.userFilter;
  if (f == nullptr || !env.filterLoaded) return cvutil::ReportError(kApi, __LINE__, kFilterUnavailable, 4094);
  // A summary line is written for each record evaluated; if the write fails, the evaluation is
  // abandoned.
  if (WriteSummaryText(env, ("Filter EVALUATE: " + f->description).c_str()) != 0) {
    return cvutil::ReportErrorS(kApi, __LINE__, "the summary file did not take the filter's line", 4094);
  }
  // One byte more than the length asked for.
  std::vector<char> buffer(kFieldPutLimit + 1);
  for (auto& n : f->postfix) {
    // Cleared for every node each record, so a skip never carries over from the previous record.
    n->skip = false;
    if (!n->IsField()) continue;
    const std::string name = StripBrackets(n->text);
    int32_t length = kFieldPutLimit;
    const int32_t r = CVFldGetForFilters(env, name.c_str(), buffer.data(), length);
    // A truncated value is logged and then used as it came back.
    if (r == 4010) {
      char line[160];
      std::snprintf(line, sizeof line, "Field [%.64s] truncated in CVFldGetForFilters - continue as if OK", name.c_str());
      cvutil::LogTrace1(kApi, __LINE__, line);
    } else if (r == kFieldNoValue) {
      const FieldDescription* d = nullptr;
      if (LookupField(env, name.c_str(), true, d) == 0 && d->standardId == kSkippedField) n->skip = true;
      length = 0;
    } else if (r == kFieldNotMapped) {
      n->skip = true;
      length = 0;
    } else if (r != 0) {
      return cvutil::ReportError(kApi, __LINE__, kFilterUnavailable, 4094);
    }
    // A negative length is taken as an empty value.
    std::string value(buffer.data(), size_t(length > 0 ? length : 0));
    // The name is compared without regard to case; the exclusion text is appended only when it has
    // a value.
    if (::strcasecmp(name.c_str(), "_repBasic") == 0 && !value.empty()) {
      // The exclusion dates travel with the repeat record.
      int32_t more = kFieldPutLimit;
      if (CVFldGetForFilters(env, "_repExcl", buffer.data(), more) == 0 && more > 0) value.append(buffer.data(), size_t(more));
    }
    if (n->partIndex >= 0) {
      // The part the operand names, cut from the joined value as the field's parts are cut.
      value = SplitFieldPart(value, n->partSeparators, size_t(n->partIndex));
    }
    n->value = std::move(value);
  }
  if (Tracing(env)) {
    Trace("Evaluation Stack for Filter:");
    for (size_t i = f->postfix.size(); i > 0; --i) {
      const FilterNode& n = *f->postfix[i - 1];
      // Node texts of 240 characters or more are left out of the trace.
      if (n.text.size() < 240) Trace(n.text + (n.skip ? "    SKIP EVAL" : ""));
    }
  }
  // EvaluateFilterStack sets passes; an empty postfix list passes.
  bool passes = true;
  if (EvaluateFilterStack(f->postfix, passes) != 0) return cvutil::ReportError(kApi, __LINE__, kFilterUnavailable, 4094);
  if (Tracing(env)) {
    Trace(passes ? "Filter evaluated to TRUE - record NOT FILTERED" : "Filter evaluated to FALSE - record FILTERED");
  }
  if (!passes) env.filterOutcome = 1;
  return 0;
}

}  // namespace translator
