// File: outside/fesslog/fesslog.cpp
// The FeSSLog.dll stand-in: the fifteen session-log entries (the partial build only Error, Error_S, Trace0 and
// GetLogFilePath), each journalled in the control store of the current home. Error entries return their code;
// trace entries return 0; GetLogFilePath answers <home>/outside/fesslog/session.log, where every error and
// trace line is also appended.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "outside/common/control.h"
#include "platform/base/export.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/module/module.h"

namespace {

// One mutex serves every entry. It is a function-local static, so it is built on first use,
// including from the attach hook.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Looked up on each call. Null means no control store, and record then does nothing.
outside::Control* control() { return outside::Control::ofCurrentHome("fesslog", "FeSSLog.dll"); }

// GetLogFilePath returns c_str() of this string, so that pointer stays valid until a later
// GetLogFilePath call rewrites it.
std::string& logPath() {
  static std::string path;
  return path;
}

// Null strings journal and log as empty text.
const char* text(const char* t) { return t != nullptr ? t : ""; }

// Journals one row and, when line is given, appends it to session.log. Both happen under the lock,
// so rows and lines from concurrent callers do not interleave.
void record(const std::string& call, const std::string& subject, const std::string& args,
            const std::string& result, const std::string& line = {}) {
  std::lock_guard<std::mutex> guard(lock());
  outside::Control* c = control();
  if (c == nullptr) return;
  auto added = c->journal().add(call, subject, args, result);
  // A journal failure is only reported on stderr; the entry still returns its normal value.
  if (!added) std::fprintf(stderr, "FeSSLog.dll: cannot journal %s: %s\n", call.c_str(), added.error().text().c_str());
  if (!line.empty()) {
    // The file is opened per line: OpenAlways creates it, and the seek to End appends. Failures to
    // seek or write are ignored.
    auto file = platform::fs::File::open(c->folder() + "/session.log", platform::fs::Access::Write,
                                         platform::fs::Disposition::OpenAlways, platform::fs::Share::ReadWrite);
    if (file) {
      (void)file->seek(0, platform::fs::Origin::End);
      (void)file->write(line + "\n");
    }
  }
}

// Widening to int64 prints int32 values and uint32 ids alike as decimal; 4294967295 fits.
std::string num(int64_t v) { return std::to_string(v); }

}  // namespace

NIMBO_MODULE_INFO("FeSSLog.dll")
NIMBO_MODULE_ATTACH() {
  record("load", "", "", "");
  return true;
}
NIMBO_MODULE_DETACH() { record("unload", "", "", ""); }

extern "C" {

// For ("a.cpp", 1, 2, 4031), this journals args "line=1 value=2 code=4031" and appends "Error
// 2.4031 at a.cpp".
NIMBO_EXPORT int32_t FeSSLog_Error(const char* sourceFile, int32_t line, int32_t value, int32_t code) {
  record("FeSSLog_Error", text(sourceFile), "line=" + num(line) + " value=" + num(value) + " code=" + num(code),
         num(code), "Error " + num(value) + "." + num(code) + " at " + text(sourceFile));
  return code;
}

// The detail text takes the place value has in FeSSLog_Error's line.
NIMBO_EXPORT int32_t FeSSLog_Error_S(const char* sourceFile, int32_t line, const char* detail, int32_t code) {
  record("FeSSLog_Error_S", text(sourceFile),
         "line=" + num(line) + " detail=" + text(detail) + " code=" + num(code), num(code),
         std::string("Error ") + text(detail) + "." + num(code) + " at " + text(sourceFile));
  return code;
}

NIMBO_EXPORT int32_t FeSSLog_Trace0(const char* t) {
  record("FeSSLog_Trace0", text(t), "", "0", std::string("Trace ") + text(t));
  return 0;
}

// The path is rebuilt on every call and is empty when there is no control store. The lock is
// released before record, which takes the same non-recursive mutex again.
NIMBO_EXPORT const char* FeSSLog_GetLogFilePath() {
  {
    std::lock_guard<std::mutex> guard(lock());
    outside::Control* c = control();
    logPath() = c != nullptr ? c->folder() + "/session.log" : std::string();
  }
  record("FeSSLog_GetLogFilePath", "", "", logPath());
  return logPath().c_str();
}

#ifndef FESSLOG_PARTIAL

static std::string& profileId() {
  static std::string id;
  return id;
}

// Unlike Error and Error_S, this and the other full-build-only entries journal without appending
// to session.log.
NIMBO_EXPORT int32_t FeSSLog_Error_L(const char* sourceFile, int32_t line, int32_t value, int32_t code) {
  record("FeSSLog_Error_L", text(sourceFile), "line=" + num(line) + " value=" + num(value) + " code=" + num(code),
         num(code));
  return code;
}

NIMBO_EXPORT int32_t FeSSLog_Error_SL(const char* sourceFile, int32_t line, const char* detail, int32_t value,
                                      int32_t code) {
  record("FeSSLog_Error_SL", text(sourceFile),
         "line=" + num(line) + " detail=" + text(detail) + " value=" + num(value) + " code=" + num(code), num(code));
  return code;
}

NIMBO_EXPORT int32_t FeSSLog_ErrorLogDelete() {
  record("FeSSLog_ErrorLogDelete", "", "", "0");
  return 0;
}

NIMBO_EXPORT int32_t FeSSLog_MusicalBackups(const char* path, int32_t count) {
  record("FeSSLog_MusicalBackups", text(path), "count=" + num(count), "0");
  return 0;
}

NIMBO_EXPORT int32_t FeSSLog_Trace00(const char* t) {
  record("FeSSLog_Trace00", text(t), "", "0");
  return 0;
}

NIMBO_EXPORT int32_t FeSSLog_Trace1(const char* sourceFile, int32_t line, const char* t) {
  record("FeSSLog_Trace1", text(sourceFile), "line=" + num(line) + " text=" + text(t), "0");
  return 0;
}

NIMBO_EXPORT void FeSSLog_SetLogFileName(const char* name) { record("FeSSLog_SetLogFileName", text(name), "", ""); }

NIMBO_EXPORT void FeSSLog_SetLogFilePath(const char* path) { record("FeSSLog_SetLogFilePath", text(path), "", ""); }

NIMBO_EXPORT int32_t FeSSLog_BackupLogFile() {
  record("FeSSLog_BackupLogFile", "", "", "0");
  return 0;
}

// The id is stored as decimal text under the lock, and the lock is dropped before record locks it
// again.
NIMBO_EXPORT void FeSSLog_SetProfileID(uint32_t id) {
  {
    std::lock_guard<std::mutex> guard(lock());
    profileId() = std::to_string(id);
  }
  record("FeSSLog_SetProfileID", "", "id=" + num(id), "");
}

// Returns a pointer into the stored id, which is empty text until SetProfileID is called.
NIMBO_EXPORT const char* FeSSLog_GetProfileID() {
  record("FeSSLog_GetProfileID", "", "", profileId());
  return profileId().c_str();
}

#endif  // FESSLOG_PARTIAL

}  // extern "C"
