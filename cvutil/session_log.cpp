// File: cvutil/session_log.cpp
// The session-log table, its binding to FeSSLog and the built-in "FeTrace.log".
#include "cvutil/session_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cvutil/memory.h"
#include "cvutil/options.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/base/sync.h"
#include "platform/module/module.h"

namespace cvutil {
namespace {

constexpr const char* kCrLf = "\r\n";
constexpr size_t kLineSize = 1024;

// The log state of this module.
struct LogState {
  bool bound = false;
  uint32_t boundMask = 0;
  std::string path;
  int32_t maxSize = 0;
  int32_t backups = 0;
  int32_t rotationCount = 0;
  int32_t thwarted = 0;
  int32_t verbosity = -1;  // -1: not read yet
  int32_t retries = 60;
  uint32_t retryDelayMs = 50;
  platform::module::Handle library = nullptr;  // FeSSLog, when bound; never freed outside tests
};

LogState& state() {
  static LogState s;
  return s;
}

std::recursive_mutex& lock() {
  static std::recursive_mutex m;
  return m;
}

SessionLogTable& table();

void setDefaultPathIfEmpty() {
  LogState& s = state();
  if (s.path.empty()) s.path = platform::module::programFolder() + kBuiltInLogName;
}

// The local time of day with milliseconds, "HH:MM:SS.mmm".
std::string stamp() {
  platform::clock::DateTime t = platform::clock::localNow();
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(t.hour), static_cast<int>(t.minute),
                static_cast<int>(t.second), static_cast<int>(t.millisecond));
  return text;
}

std::string timeText() { return platform::clock::ctime24(platform::clock::now()); }

bool exists(const std::string& path) { return platform::fs::attributes(path).exists; }

std::string backupName(const platform::path::Parts& parts, int32_t index) {
  char extension[8];
  std::snprintf(extension, sizeof extension, ".bk%x", static_cast<unsigned>(index));
  return parts.folder + parts.stem + extension;
}

// Takes the rotation mutex without waiting and rotates when the log is still full. A mutex held by another
// process means that process is rotating now: this record appends instead (-1).
int32_t rotateLogIfFull(const std::string& path) {
  auto mutex = platform::sync::NamedMutex::createOrOpen(kRotationMutexName);
  if (!mutex) return -1;
  platform::sync::WaitResult waited = mutex->wait(0);
  if (waited != platform::sync::WaitResult::Object && waited != platform::sync::WaitResult::Abandoned) return -1;
  int32_t result;
  platform::fs::Attributes now = platform::fs::attributes(path);
  if (now.exists && now.size >= static_cast<uint64_t>(state().maxSize)) {
    result = table().MusicalBackups(path.c_str(), state().rotationCount);
  } else {
    result = (!now.exists || now.size == 0) ? 0 : -1;
  }
  (void)mutex->release();
  return result;
}

int32_t writeText(platform::fs::File& file, const char* text) {
  size_t length = std::strlen(text);
  auto written = file.write(text, length);
  return written && *written == length ? 0 : -1;
}

// Opens the built-in log for one record: rotation when full, retries while another writer holds it, header of
// a new file, and the retry and thwarted notes. Returns 0 with file open, or the open error.
uint32_t openErrorLog(platform::fs::File& file) {
  BindSessionLog();
  LogState& s = state();
  setDefaultPathIfEmpty();
  platform::fs::Attributes before = platform::fs::attributes(s.path);
  if (before.exists && before.size >= static_cast<uint64_t>(s.maxSize)) (void)rotateLogIfFull(s.path);

  auto open = [&] {
    return platform::fs::File::open(s.path, platform::fs::Access::Write, platform::fs::Disposition::OpenAlways,
                                    platform::fs::Share::Read);
  };
  auto opened = open();
  int32_t retries = 0;
  // Only a writer holding the file is worth waiting for; any other failure would fail again.
  while (!opened && opened.code() == platform::errc::kSharingViolation && retries < s.retries) {
    platform::clock::sleep(s.retryDelayMs);
    ++retries;
    opened = open();
  }
  if (!opened) {
    ++s.thwarted;
    return opened.code();
  }
  file = std::move(*opened);
  // The header depends on the size seen while holding the file, so two writers never both write one.
  auto size = file.size();
  (void)file.seek(0, platform::fs::Origin::End);
  char line[kLineSize];
  if (size && *size == 0) {
    std::snprintf(line, sizeof line, "%.24s -- Fero Technology Corvane Log File --%s%s", timeText().c_str(), kCrLf,
                  kCrLf);
    (void)writeText(file, line);
  }
  if (retries > 0) {
    std::snprintf(line, sizeof line, "%s%s** %d CV_OPEN Retries Were Required **%s%s", kCrLf, kCrLf,
                  static_cast<int>(retries), kCrLf, kCrLf);
    (void)writeText(file, line);
  }
  if (s.thwarted > 0) {
    std::snprintf(line, sizeof line,
                  "%s%s** The previous %d logging attempts were thwarted by 'OpenErrorLog' failures **%s%s", kCrLf,
                  kCrLf, static_cast<int>(s.thwarted), kCrLf, kCrLf);
    (void)writeText(file, line);
    s.thwarted = 0;
  }
  return 0;
}

// Writes one formatted record; returns 0, -1 for a short write, or the open error.
int32_t writeRecord(const char* line) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  platform::fs::File file;
  uint32_t opened = openErrorLog(file);
  if (opened != 0) return static_cast<int32_t>(opened);
  return writeText(file, line);
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// --- built-in operations ---

int32_t builtinError(const char* sourceFile, int32_t line, int32_t value, int32_t code) {
  char text[kLineSize];
  std::snprintf(text, sizeof text, "%.24s: Error %d.%d at %.256s line %d%s", timeText().c_str(),
                static_cast<int>(value), static_cast<int>(code), orEmpty(sourceFile), static_cast<int>(line), kCrLf);
  (void)writeRecord(text);
  return code;
}

int32_t builtinErrorL(const char* sourceFile, int32_t line, int32_t value, int32_t code) {
  char text[kLineSize];
  std::snprintf(text, sizeof text, "%.24s: Error 0x%lx.%ld.0x%lx.%d at %.256s line %d%s", timeText().c_str(),
                static_cast<unsigned long>(static_cast<uint32_t>(value)), static_cast<long>(value),
                static_cast<unsigned long>(static_cast<uint32_t>(code)), static_cast<int>(code), orEmpty(sourceFile),
                static_cast<int>(line), kCrLf);
  (void)writeRecord(text);
  return code;
}

int32_t builtinErrorS(const char* sourceFile, int32_t line, const char* detail, int32_t code) {
  char text[kLineSize];
  std::snprintf(text, sizeof text, "%.24s: Error %.150s.%d at %.256s line %d%s", timeText().c_str(),
                orEmpty(detail), static_cast<int>(code), orEmpty(sourceFile), static_cast<int>(line), kCrLf);
  (void)writeRecord(text);
  return code;
}

int32_t builtinErrorSL(const char* sourceFile, int32_t line, const char* detail, int32_t value, int32_t code) {
  char text[kLineSize];
  std::snprintf(text, sizeof text, "%.24s: Error %.150s.%ld.%d at %.256s line %d%s", timeText().c_str(),
                orEmpty(detail), static_cast<long>(value), static_cast<int>(code), orEmpty(sourceFile),
                static_cast<int>(line), kCrLf);
  (void)writeRecord(text);
  return code;
}

int32_t builtinErrorLogDelete() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  BindSessionLog();
  setDefaultPathIfEmpty();
  const std::string path = state().path;
  if (!exists(path)) return 0;
  return table().MusicalBackups(path.c_str(), state().backups);
}

int32_t builtinTrace0(const char* text) {
  char line[kLineSize];
  std::snprintf(line, sizeof line, "%s: %.490s%s", stamp().c_str(), orEmpty(text), kCrLf);
  return writeRecord(line);
}

int32_t builtinTrace00(const char* text) {
  std::string line = std::string(orEmpty(text)) + kCrLf;
  return writeRecord(line.c_str());
}

int32_t builtinTrace1(const char* sourceFile, int32_t line, const char* text) {
  char record[kLineSize];
  std::snprintf(record, sizeof record, "%s: %.190s at %.256s line %d%s", stamp().c_str(), orEmpty(text),
                orEmpty(sourceFile), static_cast<int>(line), kCrLf);
  return writeRecord(record);
}

void builtinSetLogFilePath(const char* path) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  std::string p = orEmpty(path);
  if (p.size() > static_cast<size_t>(kMaxLogPath)) p.resize(kMaxLogPath);
  state().path = p;
}

void builtinSetLogFileName(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  setDefaultPathIfEmpty();
  builtinSetLogFilePath((platform::path::folderOf(state().path) + orEmpty(name)).c_str());
}

const char* builtinGetLogFilePath() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  setDefaultPathIfEmpty();
  return state().path.c_str();
}

int32_t builtinBackupLogFile() { return 0; }
void builtinSetProfileID(uint32_t) {}
const char* builtinGetProfileID() { return ""; }

constexpr SessionLogTable kBuiltIns = {
    builtinError,          builtinErrorL,         builtinErrorS,         builtinErrorSL,
    builtinErrorLogDelete, builtin::MusicalBackups, builtinTrace0,       builtinTrace00,
    builtinTrace1,         builtinSetLogFileName, builtinSetLogFilePath, builtinGetLogFilePath,
    builtinBackupLogFile,  builtinSetProfileID,   builtinGetProfileID};

SessionLogTable& table() {
  static SessionLogTable t = kBuiltIns;
  return t;
}

// Puts one looked-up entry into slot i of the table.
void takeEntry(SessionLogTable& t, int i, void* entry) {
  switch (i) {
    case 0: t.Error = reinterpret_cast<decltype(t.Error)>(entry); break;
    case 1: t.Error_L = reinterpret_cast<decltype(t.Error_L)>(entry); break;
    case 2: t.Error_S = reinterpret_cast<decltype(t.Error_S)>(entry); break;
    case 3: t.Error_SL = reinterpret_cast<decltype(t.Error_SL)>(entry); break;
    case 4: t.ErrorLogDelete = reinterpret_cast<decltype(t.ErrorLogDelete)>(entry); break;
    case 5: t.MusicalBackups = reinterpret_cast<decltype(t.MusicalBackups)>(entry); break;
    case 6: t.Trace0 = reinterpret_cast<decltype(t.Trace0)>(entry); break;
    case 7: t.Trace00 = reinterpret_cast<decltype(t.Trace00)>(entry); break;
    case 8: t.Trace1 = reinterpret_cast<decltype(t.Trace1)>(entry); break;
    case 9: t.SetLogFileName = reinterpret_cast<decltype(t.SetLogFileName)>(entry); break;
    case 10: t.SetLogFilePath = reinterpret_cast<decltype(t.SetLogFilePath)>(entry); break;
    case 11: t.GetLogFilePath = reinterpret_cast<decltype(t.GetLogFilePath)>(entry); break;
    case 12: t.BackupLogFile = reinterpret_cast<decltype(t.BackupLogFile)>(entry); break;
    case 13: t.SetProfileID = reinterpret_cast<decltype(t.SetProfileID)>(entry); break;
    case 14: t.GetProfileID = reinterpret_cast<decltype(t.GetProfileID)>(entry); break;
    default: break;
  }
}

}  // namespace

namespace builtin {

int32_t MusicalBackups(const char* path, int32_t count) {
  if (path == nullptr || path[0] == '\0') return -1;
  const std::string log = path;
  const platform::path::Parts parts = platform::path::split(log);
  const int32_t n = count > kMaxLogBackups ? kMaxLogBackups : count;
  int32_t result = 0;
  for (int32_t i = n; i >= 1; --i) {
    const std::string target = backupName(parts, i - 1);
    const std::string source = i >= 2 ? backupName(parts, i - 2) : log;
    // A target is dropped only when its source replaces it, so a gap in the backups never costs the older one.
    if (!exists(source)) continue;
    if (exists(target)) result = platform::fs::deleteFile(target) ? 0 : -1;
    result = platform::fs::moveFile(source, target) ? 0 : -1;
  }
  // Without backups the log is deleted. With backups it was renamed to bk0 above; a log found at the path now
  // was created by another writer since (or could not be renamed) and holds lines that must not be lost.
  if (n <= 0 && exists(log)) return platform::fs::deleteFile(log) ? 0 : -1;
  return result;
}

}  // namespace builtin

void BindSessionLog() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  LogState& s = state();
  if (s.bound) return;
  s.bound = true;
  SessionLogTable& t = table();
  t = kBuiltIns;
  s.boundMask = 0;
  // The library's own reference: it stays loaded for as long as the table may point into it.
  auto library = platform::module::load(kSessionLogLibrary);
  if (library) {
    s.library = *library;
    for (int i = 0; i < kSessionLogEntryCount; ++i) {
      auto entry = platform::module::symbol(*library, kSessionLogEntryNames[i]);
      if (entry && *entry != nullptr) {
        takeEntry(t, i, *entry);
        s.boundMask |= 1u << i;
      }
    }
    // Built-ins that FeSSLog leaves in place keep the default limits; the options are FeSSLog's business.
    s.maxSize = kDefaultLogMaxSize;
    s.backups = 0;
    s.rotationCount = 1;
    return;
  }
  setDefaultPathIfEmpty();
  // Safe limits first: reading the options may already write a log line.
  s.maxSize = kDefaultLogMaxSize;
  s.rotationCount = 1;
  int32_t maxSize = ReadOptionInt("General", "ErrLogMaxSize", kDefaultLogMaxSize);
  int32_t backups = ReadOptionInt("General", "ErrLogBackups", 0);
  if (maxSize <= 0) {
    LogTrace0(("options file '" + GetOptionsFilePath() + "': [General] ErrLogMaxSize = " + std::to_string(maxSize) +
               " is not a size; using " + std::to_string(kDefaultLogMaxSize))
                  .c_str());
    maxSize = kDefaultLogMaxSize;
  }
  s.maxSize = maxSize;
  s.backups = backups < 0 ? 0 : backups;
  s.rotationCount = s.backups >= 1 ? s.backups : 1;
}

const SessionLogTable& SessionLog() {
  BindSessionLog();
  return table();
}

uint32_t SessionLogBoundMask() {
  BindSessionLog();
  return state().boundMask;
}

int32_t ReportError(const char* sourceFile, int32_t line, int32_t value, int32_t code) {
  return SessionLog().Error(sourceFile, line, value, code);
}
int32_t ReportErrorL(const char* sourceFile, int32_t line, int32_t value, int32_t code) {
  return SessionLog().Error_L(sourceFile, line, value, code);
}
int32_t ReportErrorS(const char* sourceFile, int32_t line, const char* detail, int32_t code) {
  return SessionLog().Error_S(sourceFile, line, detail, code);
}
int32_t ReportErrorSL(const char* sourceFile, int32_t line, const char* detail, int32_t value, int32_t code) {
  return SessionLog().Error_SL(sourceFile, line, detail, value, code);
}
int32_t LogMusicalBackups(const char* path, int32_t count) { return SessionLog().MusicalBackups(path, count); }
int32_t LogTrace0(const char* text) { return SessionLog().Trace0(text); }
int32_t LogTrace00(const char* text) { return SessionLog().Trace00(text); }
int32_t LogTrace1(const char* sourceFile, int32_t line, const char* text) {
  return SessionLog().Trace1(sourceFile, line, text);
}
const char* LogGetFilePath() { return SessionLog().GetLogFilePath(); }
void LogSetFilePath(const char* path) { SessionLog().SetLogFilePath(path); }
void LogSetFileName(const char* name) { SessionLog().SetLogFileName(name); }
int32_t LogErrorLogDelete() { return SessionLog().ErrorLogDelete(); }

int32_t GetTranslatorLogVerbosity() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  LogState& s = state();
  if (s.verbosity < 0) {
    int32_t v = ReadOptionInt("cvwin", "TranslatorLogVerbosity", 0);
    s.verbosity = v < 0 ? 0 : v;
  }
  return s.verbosity;
}

void TraceAtLevel(int32_t level, const char* format, ...) {
  if (format == nullptr || level > GetTranslatorLogVerbosity()) return;
  char text[kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogTrace0(text);
}

namespace testing {

void resetSessionLog() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  // Tests load and unload FeSSLog at will, so the binding's own reference goes with the binding here.
  if (state().library != nullptr) platform::module::free(state().library);
  state() = LogState{};
  table() = kBuiltIns;
}

void resetAll() {
  resetSessionLog();
  resetOptions();
  resetMemoryLog();
}

void setOpenRetry(int32_t retries, uint32_t delayMs) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  state().retries = retries < 0 ? 0 : retries;
  state().retryDelayMs = delayMs;
}

int32_t thwartedCount() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  return state().thwarted;
}

}  // namespace testing

}  // namespace cvutil
