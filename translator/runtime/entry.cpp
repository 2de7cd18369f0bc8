// The entry contract: phase dispatch, pass open and the summary file (the message pump and progress: progress.cpp).
#include "translator/runtime/entry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cvutil/memory.h"
#include "cvutil/session_log.h"
#include "platform/base/fs.h"
#include "platform/module/resources.h"
#include "platform/ui/box.h"
#include "platform/ui/types.h"
#include "platform/ui/window.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/internal/drivers.h"
#include "translator/runtime/internal/window_of.h"
#include "translator/runtime/utilities.h"

namespace translator {
namespace {

constexpr const char* kEntrySource = "core\\xlator_libs\\cvxrt\\CVENTRY";
namespace ui = platform::ui;

enum class Side { kExport, kImport };

// A message of the message module; nullopt when it has none.
std::optional<std::string> MessageOf(const TranslatorEnv& env, uint32_t id) {
  auto bundle = platform::res::Bundle::of(static_cast<platform::module::Handle>(env.messageModule));
  if (!bundle) return std::nullopt;
  auto text = bundle->message(id);
  if (!text) return std::nullopt;
  return *text;
}

// The highest insert number a message text uses (%1..%99; "%%" is a percent sign).
int HighestInsert(const std::string& text) {
  // Up to two digits after each % are read, a %% pair is skipped and a % at the very end is
  // ignored. Example: "%1 of %12 at 100%%" gives 12.
  int highest = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] == '%') { ++i; continue; }
    int n = 0;
    size_t j = i + 1;
    while (j < text.size() && j < i + 3 && text[j] >= '0' && text[j] <= '9') n = n * 10 + (text[j++] - '0');
    if (n > highest) highest = n;
  }
  return highest;
}

// The line for a message: its text with the inserts, 4530 for a message the module lacks, 4054 when the text
// needs inserts that were not given.
std::string SummaryLine(const TranslatorEnv& env, uint32_t id, const char* a, const char* b) {
  std::vector<std::string> inserts;
  if (a != nullptr) inserts.emplace_back(a);
  // For formatting the second insert counts only when the first is given; the fallback below
  // appends each given insert on its own.
  if (a != nullptr && b != nullptr) inserts.emplace_back(b);
  std::optional<std::string> text = MessageOf(env, id);
  if (!text) text = MessageOf(env, 4530);
  // Formatting happens only when the text needs no more inserts than were given; when 4530 is
  // missing as well, the fallback below is used.
  if (text && HighestInsert(*text) <= static_cast<int>(inserts.size())) return platform::res::formatMessage(*text, inserts);
  // The formatting failed: the message number and the inserts, so the line still says what happened.
  std::string line;
  const std::vector<std::string> number{std::to_string(id)};
  // Message 4054 is used only when it needs at most one insert, the message number.
  if (auto fallback = MessageOf(env, 4054); fallback && HighestInsert(*fallback) <= 1) {
    line = platform::res::formatMessage(*fallback, number);
  } else {
    line = "Message " + number[0];
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (a != nullptr) {
    line += "; ";
    line += a;
    // The caps keep the line at most 179 characters after the first insert and 198 after the
    // second, so with CR LF a line is at most 200 characters.
    if (line.size() > 179) line.resize(179);
  }
  if (b != nullptr) {
    line += "; ";
    line += b;
    if (line.size() > 198) line.resize(198);
  }
  return line + "\r\n";
}

// Writes text to the summary file with the disk-full handling.
int32_t WriteToSummary(TranslatorEnv& env, const std::string& text) {
  auto* file = static_cast<platform::fs::File*>(env.summaryFile);
  if (file == nullptr || !file->isOpen()) return 0;
  size_t done = 0;
  for (;;) {
    // Each round writes only what is still unwritten, so a partial write is never repeated.
    auto wrote = file->write(text.data() + done, text.size() - done);
    if (wrote) done += *wrote;
    if (done >= text.size()) return 0;
    // A short write or none at all: the disk is full (or the file cannot grow).
    if (env.settingsFlags & 0x2000) {
      return cvutil::ReportErrorS(kEntrySource, __LINE__, file->path().c_str(), kSummaryWriteNoUi);
    }
    std::string boxText;
    if (auto m = MessageOf(env, 4581); m && !m->empty()) {
      boxText = platform::res::formatMessage(*m, std::vector<std::string>{env.diskFullInsert});
    } else {
      boxText = "Insufficient disk space to proceed.";
    }
    const std::string caption = MessageOf(env, 4582).value_or("");
    const int answer = ui::messageBox(WindowOf(env.ownerWindow), boxText, caption, ui::MB_RETRYCANCEL);
    // Retry goes round the loop again; any other answer ends with kCancelled.
    if (answer != ui::IDRETRY) return kCancelled;
  }
}

// The pass open (phase 600) of a side.
int32_t PassOpen(TranslatorEnv& env, Side side, const TranslatorHooks& hooks) {
  // Three stages with their own guards: the pass setup runs until started is set, the open hook
  // and initialisation run until opened is set, and the callback open and the after-open step run
  // on every call that gets there.
  const bool exporting = side == Side::kExport;
  uint8_t& started = exporting ? env.exportStarted : env.importStarted;
  if (!started) {
    SetMemoryLogTag(exporting ? env.exportSideName : env.importSideName);
    SendProgress(env, 14, 0, 0);
    env.recordsHandled = 0;
    env.recordsCounted = 0;
    if (exporting) {
      env.smallestDateSeen = 0;
      env.largestDateSeen = 0;
      // For kind 0 with the earliest cut, the smallest seen date starts at earliestDay instead of
      // the unset 0.
      if (env.recordKind == 0 && env.applyEarliestCut == 1) env.smallestDateSeen = env.earliestDay;
    } else {
      env.recordsWritten = 0;
      env.importOpened = 1;
    }
    // Every pass starts with CR LF as the line terminator that SummaryTitle cuts titles at.
    std::strcpy(env.lineTerminator, "\r\n");
    env.translatorObject = nullptr;
    if (ui::HWND owner = WindowOf(env.ownerWindow)) ui::setProp(owner, kEnvProperty, env.windowPropertyValue);
    // If the text buffer cannot be made, started stays 0 and the next call repeats the whole
    // setup.
    if (env.textBuffer.pointer == nullptr &&
        cvutil::GrowBufferInit(env.textBuffer, kTextBufferInitial, kTextBufferInitial, kTextBufferLimit) != 0) {
      return cvutil::ReportError(kEntrySource, __LINE__, 0, 4003);
    }
    started = 1;
    env.opened = 0;
    env.openHookRan = 0;
  }
  if (!env.opened) {
    if (hooks.open != nullptr) {
      const int32_t r = hooks.open(&env, &env.translatorObject);
      if (r != 0) return r;
    }
    // openHookRan is set once the hook succeeded, even if the initialisation that follows fails;
    // opened then stays 0, so the next call runs the hook again.
    env.openHookRan = 1;
    const int32_t r = exporting ? internal::ExportInit(env) : internal::ImportInit(env);
    if (r != 0) return r;
    env.opened = 1;
  }
  if (env.callbacks.open != nullptr) {
    const int32_t r = env.callbacks.open(&env, &env.translatorObject);
    if (r == kOpenAgain) {
      // Open again at the next call: what this attempt made is undone first, so the hook and the
      // initialisation start clean and nothing of the failed attempt is left behind.
      if (exporting) internal::ExportUndoInit(env); else internal::ImportUndoInit(env);
      if (hooks.release != nullptr) hooks.release(&env, &env.translatorObject);
      env.opened = 0;
      return kOpenAgain;
    }
    if (r != 0) return r;
  }
  // This runs on every phase-600 call that reaches it, including repeats after a pump that did not
  // return 0.
  return exporting ? internal::ExportAfterOpen(env, hooks.labelModule)
                   : internal::ImportAfterOpen(env, hooks.labelModule);
}

int32_t Step(TranslatorEnv* env, Side side, const TranslatorHooks& hooks) {
  if (env == nullptr) return cvutil::ReportError(kEntrySource, __LINE__, 0, kBadPhase);
  const bool exporting = side == Side::kExport;
  switch (env->phase) {
    case kPhaseOpen: {
      const int32_t r = PassOpen(*env, side, hooks);
      if (r != 0) return r;
      // The phase moves to 601 only when the pump returns 0; otherwise the next call repeats phase
      // 600, whose finished stages are then skipped.
      const int32_t pumped = PumpMessages(*env);
      if (pumped == 0) env->phase = kPhaseRecord;
      return pumped;
    }
    case kPhaseRecord: {
      const int32_t r = exporting ? internal::ExportRecord(*env) : internal::ImportRecord(*env);
      // kFinishWithoutPump moves to the finish phase and returns at once, without pumping.
      if (r == internal::kFinishWithoutPump) {
        env->phase = kPhaseFinish;
        return 0;
      }
      // The end of the records still pumps, and the pump's result is returned instead of 4006.
      if (r == kNoMoreRecordsCode) {
        env->phase = kPhaseFinish;
      } else if (r != 0) {
        return r;
      }
      return PumpMessages(*env);
    }
    case kPhaseFinish: {
      // The finish phase leaves the phase at 602, so each further call runs the finish step again.
      const int32_t r = exporting ? internal::ExportFinish(*env) : internal::ImportFinish(*env);
      if (r != 0) return r;
      return PumpMessages(*env);
    }
    default:
      return cvutil::ReportError(kEntrySource, __LINE__, env->phase, kBadPhase);
  }
}

}  // namespace

int32_t RunExport(TranslatorEnv* env, const TranslatorHooks& hooks) { return Step(env, Side::kExport, hooks); }
int32_t RunImport(TranslatorEnv* env, const TranslatorHooks& hooks) { return Step(env, Side::kImport, hooks); }

int32_t WriteSummaryLine(TranslatorEnv& env, uint32_t messageId, const char* insert1, const char* insert2) {
  auto* file = static_cast<platform::fs::File*>(env.summaryFile);
  // The file check comes before the message lookup, so nothing is formatted when there is no
  // summary file.
  if (file == nullptr || !file->isOpen()) return 0;
  return WriteToSummary(env, SummaryLine(env, messageId, insert1, insert2));
}

int32_t WriteSummaryText(TranslatorEnv& env, const char* text) {
  return WriteToSummary(env, std::string(text != nullptr ? text : "") + "\r\n");
}

int32_t WriteFieldUsage(TranslatorEnv& env) {
  auto* file = static_cast<platform::fs::File*>(env.summaryFile);
  if (file == nullptr || !file->isOpen()) return 0;
  int32_t r = WriteSummaryLine(env, 4555);
  if (r != 0) return r;
  auto padded = [](std::string text, char pad) {
    // Names are padded to 31 characters, the header with spaces and field lines with dashes:
    // "Name" gets 27 dashes.
    if (text.size() < 31) text.append(31 - text.size(), pad);
    return text;
  };
  const bool exportSide = env.direction == 1;
  const std::string head = padded(exportSide ? env.displayName1 : env.displayName2, ' ');
  r = WriteSummaryLine(env, 4554, head.c_str(), exportSide ? env.displayName2 : env.displayName1);
  if (r != 0) return r;
  const int side = env.fieldListFromSideA ? 0 : 1;
  const FieldDescription* entries = SideEntries(env, side);
  const FieldDescription* others = SideEntries(env, 1 - side);
  const int16_t count = SideCount(env, side);
  const int16_t otherCount = SideCount(env, 1 - side);
  // Walks the side's list from SideHead through next; i must stay within 0..count-1, and guard
  // stops the walk after count+1 entries, so a cycle in next cannot loop forever.
  for (int16_t i = SideHead(env, side), guard = 0; entries != nullptr && i >= 0 && i < count && guard <= count;
       i = entries[i].next, ++guard) {
    const FieldDescription& d = entries[i];
    // Fields with partner -1 or kNeverPresent, or with flag 0x1000000, get no line.
    if (d.partner == -1 || d.partner == kNeverPresent || (d.flags & 0x1000000)) continue;
    // A partner outside the other side's entries is written with an empty name.
    const char* mapped = (others != nullptr && d.partner >= 0 && d.partner < otherCount) ? others[d.partner].name : "";
    r = WriteSummaryLine(env, 4554, padded(d.name, '-').c_str(), mapped);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace translator
