// File: cap/gate/http_transport.h
// CCAPHttpTransport: one CAP exchange is one HTTP request ("CAP:" + the request's messages) and its reply.
//
// Settings, read at each Open from [Connection] of the settings file and the product registry key's
// "Connection" section (a registry string overrides the file's text of the same key):
//   "Save CAP Messages"  file      anything but "0" (absent included) saves both bodies to temporary files
//   "SecureSession"      registry  integer, not 0 selects the secure set; absent: the file's
//                                  "Use Secure Connection" (anything but "0", absent included, is secure)
//   "Server URL" "URI" "Port", or "Secure Server URL" "Secure URI" "Secure Port" for the secure set
//   "Verb"               the request's verb; empty means "POST"
//   "Changes Per Request"  the most changes one send request carries (absent, 0 or negative: 1000)
//
// Each request carries exactly one "User-Agent: VoVoriro" and "Accept: */*". An exchange succeeds only on
// status 200 with a complete, non-empty reply: a reply cut short (reset, a body shorter than its length, a
// silence longer than the platform's ReceiveTimeoutMs), one larger than the disk's free space, or an exchange
// still running after ExchangeTimeoutMs (however steadily bytes arrive) fails it, as does a connection that
// cannot be made within ConnectTimeoutMs. A reply of any length is spooled into an unnamed owner-only file of
// the platform's temporary folder (gone with the process, whatever way it ends) and read from there, so its
// length costs disk, not memory; one message (one item) is bounded by kMaxMessageBytes (message_buffer.h). Saved request bodies ("rvn….tmp") have the password bytes masked with '*'; reply
// bodies go to "nvr….tmp" (left empty when no complete reply arrived). Both are created owner-only (0600) in
// the platform's temporary folder and never deleted: saving is a diagnostic the settings switch on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/http.h"

namespace account {
class CSettingsApp;
}

namespace cap::gate {

class CCAPMessageBuffer;

class CCAPHttpTransport {
 public:
  static constexpr const char* kAgent = "WrenfieldApp";
  static constexpr const char* kHeaders = "User-Agent: VoVoriro\r\nAccept: */*";
  static constexpr const char* kDefaultVerb = "POST";

  // The settings in effect after ReadConnectionSettings.
  struct Settings {
    bool secure = false;
    bool saveMessages = false;
    std::string server;
    std::string uri;
    std::string verb;  // as configured (empty means POST)
    uint16_t port = 0;
    std::string proxy;  // "host:port" when a proxy is used
    int32_t changesPerRequest = 0;  // "Changes Per Request" (atoi; 0 when absent)
  };

  explicit CCAPHttpTransport(account::CSettingsApp& app) : app_(app) {}
  ~CCAPHttpTransport();
  CCAPHttpTransport(const CCAPHttpTransport&) = delete;
  CCAPHttpTransport& operator=(const CCAPHttpTransport&) = delete;

  // Reads the settings and opens the HTTP session (through "host:port" when useProxy, else the platform's
  // proxy choice) and the connection to the server; the network is not touched yet. False when the session or
  // connection cannot be opened (empty server name…); LastError() says why.
  bool Open(bool useProxy, std::string_view proxyHost, uint16_t proxyPort);
  bool IsOpen() const { return connection_ != platform::http::Handle{}; }
  void Close();

  // Sends out's whole body and reads the reply into in (reset first). True on status 200 with a complete reply
  // of at least one byte; otherwise false with LastError() naming the URL and the reason (and subject, "the
  // contacts section", when the reply does not fit the disk).
  bool Exchange(const CCAPMessageBuffer& out, CCAPMessageBuffer& in, std::string_view subject = "the exchange");

  const Settings& CurrentSettings() const { return settings_; }
  const platform::Error& LastError() const { return lastError_; }

  // The request body as saved: the password of a leading client-instance request replaced by as many '*'.
  static std::string MaskedForDump(std::string_view body);

 private:
  void ReadConnectionSettings();
  bool Fail(uint32_t code, std::string text);
  std::string Url() const;

  account::CSettingsApp& app_;
  Settings settings_;
  platform::http::Handle session_{};
  platform::http::Handle connection_{};
  platform::Error lastError_;
};

}  // namespace cap::gate
