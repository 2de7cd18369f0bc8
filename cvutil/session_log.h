// File: cvutil/session_log.h
// The session log: one table of fifteen logging operations per module, bound on first use to the optional
// session-log library "FeSSLog.dll" where it exports them, and otherwise served by the built-in log
// "FeTrace.log" beside the running program.
//
// Callers use the entry functions (ReportError…, LogTrace…): each binds the table once, forwards its
// arguments to the table's operation and returns its result unchanged. The error entries return their code
// argument, so reporting and failing are one statement:
//
//   if (!ok) return ReportError(__FILE__, __LINE__, value, 4031);
//
// Built-in log: every record opens the file for appending (others may read, not write), writes one line and
// closes it. A record that finds the file held by another writer retries up to 60 times, 50 ms apart; a
// record that still cannot open it is lost and counted, and the next record that gets through writes a note
// with that count. A new or empty file starts with a header line. When the file has reached ErrLogMaxSize
// bytes (options file, section General; default 500000) the next record rotates it under the named mutex
// kRotationMutexName: "FeTrace.log" becomes "FeTrace.bk0", bk0 becomes bk1 … up to bkf (ErrLogBackups, at
// most 16, at least 1). A writer that finds the mutex held by another process does not rotate but appends.
//
// State: each module that links cvutil has its own table, binding flag, log path and limits (the library is
// compiled with hidden visibility), so nothing is shared between modules except the files and the mutex.
// Calls may come from several threads; the built-in state is guarded by a lock of the module.
#pragma once

#include <cstdint>

namespace cvutil {

// The session-log operations, in their fixed order. Texts are 8-bit and zero-terminated.
struct SessionLogTable {
  int32_t (*Error)(const char* sourceFile, int32_t line, int32_t value, int32_t code);
  int32_t (*Error_L)(const char* sourceFile, int32_t line, int32_t value, int32_t code);
  int32_t (*Error_S)(const char* sourceFile, int32_t line, const char* detail, int32_t code);
  int32_t (*Error_SL)(const char* sourceFile, int32_t line, const char* detail, int32_t value, int32_t code);
  int32_t (*ErrorLogDelete)();
  int32_t (*MusicalBackups)(const char* path, int32_t count);
  int32_t (*Trace0)(const char* text);
  int32_t (*Trace00)(const char* text);
  int32_t (*Trace1)(const char* sourceFile, int32_t line, const char* text);
  void (*SetLogFileName)(const char* name);
  void (*SetLogFilePath)(const char* path);
  const char* (*GetLogFilePath)();
  int32_t (*BackupLogFile)();
  void (*SetProfileID)(uint32_t id);
  const char* (*GetProfileID)();
};

inline constexpr int kSessionLogEntryCount = 15;
// The names FeSSLog exports, in table order.
inline constexpr const char* kSessionLogEntryNames[kSessionLogEntryCount] = {
    "FeSSLog_Error",          "FeSSLog_Error_L",        "FeSSLog_Error_S",        "FeSSLog_Error_SL",
    "FeSSLog_ErrorLogDelete", "FeSSLog_MusicalBackups", "FeSSLog_Trace0",         "FeSSLog_Trace00",
    "FeSSLog_Trace1",         "FeSSLog_SetLogFileName", "FeSSLog_SetLogFilePath", "FeSSLog_GetLogFilePath",
    "FeSSLog_BackupLogFile",  "FeSSLog_SetProfileID",   "FeSSLog_GetProfileID"};
inline constexpr const char* kSessionLogLibrary = "FeSSLog.dll";
inline constexpr const char* kBuiltInLogName = "FeTrace.log";
inline constexpr const char* kRotationMutexName = "<Fero MusicalBackupsToControlLogFileSize Mutex>";
inline constexpr int32_t kDefaultLogMaxSize = 500000;
inline constexpr int32_t kMaxLogBackups = 16;  // extensions bk0 … bkf
inline constexpr int kMaxLogPath = 259;        // longest log path kept, in bytes

// Binds the table once per module: takes "FeSSLog.dll" when it is loaded already or can be loaded by name
// (keeping a reference of its own, never freed, so the library stays as long as the table points into it)
// and replaces each operation it exports. When the library is absent, reads ErrLogMaxSize and ErrLogBackups
// from the options file. A later call does nothing, also after a failed attempt.
void BindSessionLog();
// The bound table (binding first).
const SessionLogTable& SessionLog();
// Bit i is set when operation i of the table comes from FeSSLog (binding first).
uint32_t SessionLogBoundMask();

// Error lines; each returns code.
int32_t ReportError(const char* sourceFile, int32_t line, int32_t value, int32_t code);
int32_t ReportErrorL(const char* sourceFile, int32_t line, int32_t value, int32_t code);
int32_t ReportErrorS(const char* sourceFile, int32_t line, const char* detail, int32_t code);
int32_t ReportErrorSL(const char* sourceFile, int32_t line, const char* detail, int32_t value, int32_t code);
// Rotates numbered backups of path (see MusicalBackups above); 0 or -1.
int32_t LogMusicalBackups(const char* path, int32_t count);
// A time-stamped trace line; 0, or the platform error code when the log could not be opened.
int32_t LogTrace0(const char* text);
// The text as it stands followed by CR LF; 0 or the open error.
int32_t LogTrace00(const char* text);
// A time-stamped trace line naming its source; 0 or the open error.
int32_t LogTrace1(const char* sourceFile, int32_t line, const char* text);
// The log's path (owned by the table's implementation, valid until the path changes).
const char* LogGetFilePath();
// Replaces the whole log path (cut to kMaxLogPath bytes).
void LogSetFilePath(const char* path);
// Keeps the log's folder and replaces its file name.
void LogSetFileName(const char* name);
// Retires the current log: with ErrLogBackups 0 it is deleted, otherwise it becomes the newest backup.
int32_t LogErrorLogDelete();

// Writes the printf-style text through LogTrace0 when level is not above the TranslatorLogVerbosity option;
// the text is cut to 1,023 bytes.
void TraceAtLevel(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// TranslatorLogVerbosity (section cvwin of the options file, default 0), read once per module.
int32_t GetTranslatorLogVerbosity();

// The built-in operations themselves (also the table's entries before binding).
namespace builtin {
int32_t MusicalBackups(const char* path, int32_t count);
}  // namespace builtin

namespace testing {
// Forgets the binding (dropping its reference on FeSSLog), the log path, the limits read and the counters of
// this module.
void resetSessionLog();
// resetSessionLog, resetOptions and resetMemoryLog: everything cvutil keeps in this module. Test programs that
// link cvutil run it between tests by linking cvutil::testing (which adds it to the platform's reset). The
// library itself registers nothing, since a module carrying it may be unloaded while the hook list lives on.
void resetAll();
// How often and how far apart a record retries opening a log held by another writer (60 and 50 ms).
void setOpenRetry(int32_t retries, uint32_t delayMs);
// Records lost since the last successful open.
int32_t thwartedCount();
}  // namespace testing

}  // namespace cvutil
