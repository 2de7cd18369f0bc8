// File: connectors/common/failure_report.cpp
// Error texts of a connector's resource library and the reports to the engine's error logs.
#include "connectors/common/failure_report.h"

#include <algorithm>
#include <cstring>

#include "platform/module/resources.h"

namespace connectors {

namespace {

// A string of the library at path, or "" when the library or the string is missing.
std::string libraryString(std::string_view path, uint32_t id) {
  // An empty path stands for no library and yields "" without opening a file.
  if (path.empty()) return {};
  auto bundle = platform::res::Bundle::fromFile(path);
  if (!bundle) return {};
  auto text = bundle->string(id);
  // A missing string and a present but empty one both come back as "", which callers treat alike.
  return text ? *text : std::string();
}

// Copies text into buffer of size bytes (size > 0), cut without splitting a UTF-8 sequence, NUL-terminated.
// Returns the bytes copied.
size_t copyCut(std::string_view text, char* buffer, size_t size) {
  // Cuts to size - 1 bytes so the NUL fits; with size 0, size - 1 would wrap, hence the size > 0
  // precondition.
  size_t n = std::min(text.size(), size - 1);
  // Only a cut text can split a sequence. Here n steps back over continuation bytes (10xxxxxx)
  // until text[n] starts a sequence. For "aé" (61 C3 A9) in 3 bytes, n is 2 and text[2] is a
  // continuation byte, so n becomes 1 and only "a" is copied.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

}  // namespace

std::string resourceLibraryPath(platform::module::Handle connectorModule, std::string_view libraryFile) {
  return platform::module::folder(connectorModule) + std::string(libraryFile);
}

HRESULT getErrorText(std::string_view libraryPath, HRESULT hr, int32_t* pnSize, char* pszText) {
  if (!pnSize || *pnSize <= 0 || !pszText) {
    if (pszText) *pszText = '\0';
    return kHrTextBufferMissing;
  }
  *pszText = '\0';
  // The facility is checked before the library is opened, so codes of other facilities cost no
  // file access.
  if (facilityOf(hr) != kConnectorFacility) {
    *pnSize = 0;
    return E_FAIL;
  }
  std::string text = libraryString(libraryPath, static_cast<uint32_t>(hr) & 0xFFFFu);
  // The check above guarantees *pnSize > 0, which copyCut needs.
  size_t n = text.empty() ? 0 : copyCut(text, pszText, static_cast<size_t>(*pnSize));
  *pnSize = static_cast<int32_t>(n);
  return n == 0 ? E_FAIL : S_OK;
}

HRESULT FailureReporter::attach(IServices* services) {
  detach();
  if (!services) return E_POINTER;
  HRESULT hr = getInterface(services, utility_);
  if (FAILED(hr)) return hr;
  // The newer log is optional; the older one carries the coded reports.
  (void)getInterface(utility_.get(), errorLog_);
  return getInterface(utility_.get(), legacy_);
}

void FailureReporter::detach() {
  legacy_.reset();
  errorLog_.reset();
  utility_.reset();
}

HRESULT FailureReporter::code(const char* file, int32_t line, int32_t messageId, HRESULT hr) {
  if (legacy_) return legacy_->LogErrorCode(file, line, messageId, hr);
  return FAILED(hr) ? hr : engineFailure(static_cast<uint32_t>(messageId));
}

HRESULT FailureReporter::text(const char* file, int32_t line, std::string_view text) {
  std::string owned(text);
  if (errorLog_) {
    HRESULT hr = errorLog_->LogError(file, line, owned.c_str());
    return FAILED(hr) ? hr : engineFailure(kMsgTextReport);
  }
  if (legacy_) return legacy_->LogErrorText(file, line, owned.c_str(), kMsgTextReport, kMsgTextReport);
  return engineFailure(kMsgTextReport);
}

void FailureReporter::warning(const char* file, int32_t line, std::string_view text) {
  std::string owned(text);
  if (errorLog_) {
    errorLog_->LogWarning(file, line, owned.c_str());
  } else if (legacy_) {
    legacy_->LogErrorText(file, line, owned.c_str(), 0, S_OK);
  }
}

HRESULT FailureReporter::message(const char* file, int32_t line, std::string_view libraryPath,
                                 int32_t messageId) {
  // The 100-byte buffer limits a reported message to 99 bytes, cut at a UTF-8 boundary by copyCut.
  char buffer[100];
  std::string text = libraryString(libraryPath, static_cast<uint32_t>(messageId));
  if (text.empty()) text = "error " + std::to_string(messageId);
  copyCut(text, buffer, sizeof buffer);
  return this->text(file, line, buffer);
}

void FailureReporter::boundary(const char* file, std::string_view method, const platform::Error& error) {
  std::string text(method);
  text += ": ";
  text += error.text();
  (void)this->text(file, 0, text);
}

}  // namespace connectors
