// File: connectors/common/failure_report.h
// How a connector reports a failure to the engine, and the helpers around its resource library.
//
// A connector obtains IUtility from its services at Initialize and from it the error logs; a failure is
// reported once, where it is detected, with the source file's project path, the line, a message id and the
// failing HRESULT, and the method then returns what the log returned:
//
//   FailureReporter report_;                              // a member of the connector object
//   HRESULT Connector::Initialize(IConnectorServices* s, char** term) {
//     report_.attach(s);
//     …
//     if (FAILED(hr)) return report_.code(kSource, __LINE__, kMsgSetupFailed, hr);
//   }
//
// What fails past the connector's own checks (an Error returned or an exception thrown by an implementation
// method) is caught by the generated shim (shim.h), which hands it to the object's reportBoundaryFailure;
// a connector answers that with boundary() below, so it too reaches the engine's log, once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "connectors/common/codes.h"
#include "connectors/common/interfaces.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace connectors {

// The path of a connector's resource library: the folder of the connector's module followed by the
// library's file name ("NimboXlatorRes.dll").
std::string resourceLibraryPath(platform::module::Handle connectorModule, std::string_view libraryFile);

// The body of IErrorText::GetErrorText for a connector whose texts are in the resource library at
// libraryPath ("" = no library). In order:
//  - pnSize null or not positive, or pszText null: a non-null pszText is set to the empty text (one NUL) and
//    the result is 0x80041094;
//  - pszText becomes empty; an hr whose facility is not 1000: E_FAIL and *pnSize 0;
//  - string hr & 0xFFFF of the library is copied, cut to *pnSize - 1 bytes and NUL-terminated, and *pnSize
//    becomes the bytes copied; a missing library or string (length 0): E_FAIL and *pnSize 0; else S_OK.
HRESULT getErrorText(std::string_view libraryPath, HRESULT hr, int32_t* pnSize, char* pszText);

// The error logs of one connector object, kept from attach to detach.
class FailureReporter {
 public:
  FailureReporter() = default;
  FailureReporter(const FailureReporter&) = delete;
  FailureReporter& operator=(const FailureReporter&) = delete;

  // Obtains IUtility from services (GetInterface) and from it IErrorLog (when the engine offers it) and
  // ILegacyErrorLog, releasing whatever an earlier attach kept. Returns S_OK when at least the legacy log
  // was obtained, else the failing result (0x80040FBF when a service answered success without an object,
  // E_POINTER for null services); reports are then answered without a log, as below.
  HRESULT attach(IServices* services);
  // Releases the logs and the utility object.
  void detach();

  bool hasLegacyLog() const { return legacy_.get() != nullptr; }
  bool hasErrorLog() const { return errorLog_.get() != nullptr; }
  IUtility* utility() const { return utility_.get(); }
  ILegacyErrorLog* legacyLog() const { return legacy_.get(); }

  // Reports (file, line, message id, hr) through ILegacyErrorLog::LogErrorCode and returns its result.
  // Without the log: hr when it is a failure, else 0x80040000 | messageId, so a report never becomes success.
  HRESULT code(const char* file, int32_t line, int32_t messageId, HRESULT hr);
  // Reports a text: IErrorLog::LogError(file, line, text) when the engine offers it, else
  // ILegacyErrorLog::LogErrorText(file, line, text, 4238, 4238). Returns the log's result; LogError's S_OK
  // becomes 0x80040000 | 4238, as does the result without any log, since a text report marks a failure.
  HRESULT text(const char* file, int32_t line, std::string_view text);
  // Writes a warning, a text the run's log keeps without marking a failure: IErrorLog::LogWarning when the
  // engine offers it, else ILegacyErrorLog::LogErrorText(file, line, text, 0, S_OK); nothing without a log.
  void warning(const char* file, int32_t line, std::string_view text);
  // Reports string messageId of the resource library at libraryPath (loaded into a 100-byte buffer) as a
  // text; a missing string is reported as "error <id>".
  HRESULT message(const char* file, int32_t line, std::string_view libraryPath, int32_t messageId);
  // Reports a failure caught at the COM boundary as the text "<method>: <error text>" (line 0): the body of
  // a connector's reportBoundaryFailure.
  void boundary(const char* file, std::string_view method, const platform::Error& error);

 private:
  platform::com::ComPtr<IUtility> utility_;
  platform::com::ComPtr<IErrorLog> errorLog_;
  platform::com::ComPtr<ILegacyErrorLog> legacy_;
};

}  // namespace connectors
