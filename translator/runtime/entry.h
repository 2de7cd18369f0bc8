// File: translator/runtime/entry.h
// The translator's entry contract: the two entry points the engine calls once per step (`CVExport`,
// `CVImport`, each over the session context), the three-phase protocol (600 open, 601 one record, 602 finish),
// the message pump with cancellation, the progress notifications and the session summary file.
//
// A translator plug-in links this library and exports its own CVExport and CVImport, which call RunExport and
// RunImport with its hooks: the open hook that creates the translator objects and fills the callback table,
// the release hook that deletes them again, and the module of the progress label texts.
//
// The summary file (TranslatorEnv::summaryFile) is a platform::fs::File the engine opened, null when there is
// none. Its lines are texts of the message module (TranslatorEnv::messageModule, null: the program) with %1 and
// %2 replaced by the inserts.
#pragma once

#include <cstdint>

#include "platform/module/module.h"
#include "translator/runtime/context.h"

namespace translator {

// Result codes of the entry contract.
inline constexpr int32_t kNoMoreRecordsCode = 4006;  // the data source has no more records
inline constexpr int32_t kCancelled = 4017;          // the user or the engine cancelled
inline constexpr int32_t kOpenAgain = 4023;          // Open asks to be called again in phase 600
inline constexpr int32_t kBadPhase = 4031;           // also: a required component is missing
inline constexpr int32_t kNothingToImport = 4035;
inline constexpr int32_t kSummaryWriteFailed = 4013;
inline constexpr int32_t kSummaryWriteNoUi = 4188;
inline constexpr int32_t kFilterStateRefused = 4227;
inline constexpr const char* kEnvProperty = "CVTR_ENV_PROP";

struct TranslatorHooks {
  // Called once per pass before the pass initialisation (and again after Open answered 4023): creates the
  // translator objects in *slot and fills env->callbacks. A non-zero result goes back to the engine.
  TranslatorCallback open = nullptr;
  // Deletes what open made (after a 4023, before open runs again); may be null when open makes nothing.
  TranslatorCallback release = nullptr;
  // The module holding the progress label texts 4537 (import) and 4538 (export); null: the program.
  platform::module::Handle labelModule = nullptr;
};

// One step of the export or import side (see the file comment). A phase other than 600..602 is 4031
// (reported), the phase unchanged.
int32_t RunExport(TranslatorEnv* env, const TranslatorHooks& hooks);
int32_t RunImport(TranslatorEnv* env, const TranslatorHooks& hooks);

// Runs the thread's waiting messages: 4017 when the engine's cancel flag is up (context version 27 on), when
// the progress callback answers event 22 with 4017, or when a Cancel command to the progress dialog is
// waiting (the messages behind it stay queued); else 0 (or the event-22 answer).
int32_t PumpMessages(TranslatorEnv& env);

// A progress notification: through env.progress when set, else to the progress dialog and bar (see
// entry.cpp). labelModule gives the label texts of events 16 and 17.
void SendProgress(TranslatorEnv& env, int32_t event, int32_t value, int32_t value2,
                  platform::module::Handle labelModule = nullptr);
// Event 19: a text for the label and a position for the bar.
void SendProgressText(TranslatorEnv& env, const char* text, int32_t position);

// One line of the summary file: message id of the message module with the inserts (null: none). Nothing
// without a summary file. A message the module lacks is replaced by 4530; a text that needs more inserts
// than given is written as message 4054 with the number and the inserts. A failed write is 4013: with
// settings flag 0x2000 reported as 4188 (returned), else the user is asked Retry/Cancel (Cancel: 4017).
int32_t WriteSummaryLine(TranslatorEnv& env, uint32_t messageId, const char* insert1 = nullptr,
                         const char* insert2 = nullptr);
// A plain text line of the summary file (trace lines): the text and CR LF, with the same failure handling.
int32_t WriteSummaryText(TranslatorEnv& env, const char* text);

// The field-usage listing at the end of a pass (message 4555, a 4554 header line, one 4554 line per mapped
// field); nothing without a summary file.
int32_t WriteFieldUsage(TranslatorEnv& env);

}  // namespace translator
