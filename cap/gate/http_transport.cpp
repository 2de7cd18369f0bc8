// File: cap/gate/http_transport.cpp
#include "cap/gate/http_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "account/settings_app.h"
#include "cap/gate/message_buffer.h"
#include "platform/base/fs.h"
#include "platform/base/scratch.h"

namespace cap::gate {

namespace http = platform::http;
namespace errc = platform::errc;

namespace {

constexpr const char* kSection = "Connection";

std::string fileSetting(account::CSettingsApp& app, std::string_view key) {
  std::string out;
  app.ReadSetting(out, key, kSection);
  return out;
}

// Writes data into a dump file made earlier (empty, mode 0600); a dump that cannot be written never fails the
// exchange. A plain write: a dump is a trace for people, not state to survive a crash, so it is not flushed to
// the disk as a replaced file would be (that cost a sync of the whole reply on every exchange).
void writeDump(const std::string& path, std::string_view data) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// The saved messages of the last kKeptDumps exchanges are kept; older dump files of the temporary folder go, so
// saving messages never fills it.
constexpr size_t kKeptDumps = 8;

void pruneDumps(const std::string& folder) {
  for (const char* prefix : {"rvn", "nvr"}) {
    auto names = platform::fs::listFolder(folder);
    if (!names) return;
    std::vector<std::pair<std::string, int64_t>> dumps;  // path, modification time in ns
    for (const std::string& name : *names) {
      if (name.size() != 11 || name.rfind(prefix, 0) != 0 || name.substr(7) != ".tmp") continue;
      struct stat st {};
      const std::string path = folder + name;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      dumps.emplace_back(path, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
    }
    if (dumps.size() <= kKeptDumps) continue;
    std::sort(dumps.begin(), dumps.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    for (size_t i = kKeptDumps; i < dumps.size(); ++i) (void)::unlink(dumps[i].first.c_str());
  }
}

// The longest reply kept in memory as it came; a longer one is spooled.
constexpr size_t kRepliesInMemory = size_t{64} << 10;

// An unnamed file (mode 0600) in folder for one reply: nothing of it stays once it is closed, even when the
// process is killed. -1 with errno set when none can be made.
int openSpool(const std::string& folder) { return platform::fs::openScratchFile(folder, "cap"); }

}  // namespace

CCAPHttpTransport::~CCAPHttpTransport() { Close(); }

void CCAPHttpTransport::Close() {
  if (connection_ != http::Handle{}) http::close(connection_);
  if (session_ != http::Handle{}) http::close(session_);
  connection_ = {};
  session_ = {};
}

bool CCAPHttpTransport::Fail(uint32_t code, std::string text) {
  lastError_ = platform::Error(code, std::move(text));
  return false;
}

std::string CCAPHttpTransport::Url() const {
  return std::string(settings_.secure ? "https://" : "http://") + settings_.server + ":" +
         std::to_string(settings_.port) + settings_.uri;
}

void CCAPHttpTransport::ReadConnectionSettings() {
  Settings s;
  s.saveMessages = fileSetting(app_, "Save CAP Messages") != "0";
  const bool fileSecure = fileSetting(app_, "Use Secure Connection") != "0";
  int32_t secure = fileSecure ? 1 : 0;
  app_.GetProfileIntValue(secure, fileSecure ? 1 : 0, "SecureSession", kSection);
  s.secure = secure != 0;
  const char* portKey = s.secure ? "Secure Port" : "Port";
  const char* uriKey = s.secure ? "Secure URI" : "URI";
  const char* serverKey = s.secure ? "Secure Server URL" : "Server URL";
  auto resolve = [&](const char* key) {
    const std::string fromFile = fileSetting(app_, key);
    std::string value;
    app_.GetProfileStringValue(value, fromFile, key, kSection);
    return value;
  };
  const std::string port = resolve(portKey);
  s.uri = resolve(uriKey);
  s.server = resolve(serverKey);
  s.verb = resolve("Verb");
  s.port = static_cast<uint16_t>(std::atoi(port.c_str()));
  s.changesPerRequest = std::atoi(resolve("Changes Per Request").c_str());
  s.proxy = settings_.proxy;
  settings_ = std::move(s);
}

bool CCAPHttpTransport::Open(bool useProxy, std::string_view proxyHost, uint16_t proxyPort) {
  ReadConnectionSettings();
  settings_.proxy = useProxy ? std::string(proxyHost) + ":" + std::to_string(proxyPort) : std::string();
  Close();
  if (settings_.server.empty()) {
    // Named, so the user knows what to set: with a secure connection only the secure server counts.
    return Fail(errc::kNotFound, std::string("no CAP server to connect to: the connection setting \"") +
                                     (settings_.secure ? "Secure Server URL" : "Server URL") + "\" is empty" +
                                     (settings_.secure ? " (a secure connection is set)" : ""));
  }
  auto session = useProxy ? http::open(kAgent, http::Access::Proxy, settings_.proxy)
                          : http::open(kAgent, http::Access::Preconfig);
  if (!session) {
    return Fail(session.error().code, "cannot open the HTTP session for the CAP server: " + session.error().text());
  }
  auto connection = http::connect(*session, settings_.server, settings_.port);
  if (!connection) {
    http::close(*session);
    return Fail(connection.error().code, "cannot connect to the CAP server '" + settings_.server +
                                             "': " + connection.error().text());
  }
  session_ = *session;
  connection_ = *connection;
  return true;
}

std::string CCAPHttpTransport::MaskedForDump(std::string_view body) {
  std::string out(body);
  // "CAP:", then 34 | length (4) | sub-operation 0 | S8 user | uint16 BE password length | password bytes.
  const size_t start = 4;
  if (out.size() < start + 7 || out.compare(0, 4, "CAP:") != 0) return out;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(out[i]); };
  if (byte(start) != 0x34 || byte(start + 5) != 0) return out;
  const size_t userAt = start + 6;
  const size_t passwordLengthAt = userAt + 1 + byte(userAt);
  if (passwordLengthAt + 2 > out.size()) return out;
  const size_t length = (size_t{byte(passwordLengthAt)} << 8) | byte(passwordLengthAt + 1);
  const size_t from = passwordLengthAt + 2;
  for (size_t i = from; i < from + length && i < out.size(); ++i) out[i] = '*';
  return out;
}

bool CCAPHttpTransport::Exchange(const CCAPMessageBuffer& out, CCAPMessageBuffer& in, std::string_view subject) {
  lastError_ = {};
  if (!IsOpen()) return Fail(errc::kBadHandle, "the CAP transport is not open");
  std::string requestDump;
  std::string replyDump;
  if (settings_.saveMessages) {
    if (auto p = platform::fs::createTempFile({}, "rvn")) requestDump = *p;
    if (auto p = platform::fs::createTempFile({}, "nvr")) replyDump = *p;
    pruneDumps(platform::fs::tempFolder());
  }

  // Send.
  const std::string_view body = out.Bytes();
  writeDump(requestDump, MaskedForDump(body));
  const std::string verb = settings_.verb.empty() ? kDefaultVerb : settings_.verb;
  auto request = http::openRequest(connection_, verb, settings_.uri, settings_.secure);
  if (!request) return Fail(request.error().code, "cannot make the request " + Url() + ": " + request.error().text());
  struct Closer {
    http::Handle h;
    ~Closer() { http::close(h); }
  } closer{*request};
  // A reply longer than kRepliesInMemory goes into a file of its own (its length costs disk, not memory); a
  // shorter one (a sign-in's answer, a fetch that finds nothing new) is kept as it came, sparing the file's
  // making, mapping and unmapping.
  in.Release();
  const std::string spoolFolder = platform::fs::tempFolder();
  int spoolErrno = 0;
  auto makeSpool = [&spoolFolder, &spoolErrno] {
    const int fd = openSpool(spoolFolder);
    if (fd < 0) spoolErrno = errno;
    return fd;
  };
  if (auto r = http::spoolRepliesOver(*request, kRepliesInMemory, makeSpool); !r) {
    return Fail(r.error().code, "cannot spool the reply of " + Url() + ": " + r.error().text());
  }
  if (auto r = http::addHeaders(*request, kHeaders, true); !r) {
    return Fail(r.error().code, "cannot set the headers of " + Url() + ": " + r.error().text());
  }
  if (auto r = http::send(*request, body); !r) {
    return Fail(r.error().code, "CAP exchange with " + Url() + " failed: " + r.error().text());
  }
  auto status = http::status(*request);
  if (!status) return Fail(status.error().code, "no status from " + Url() + ": " + status.error().text());
  if (*status != 200) {
    return Fail(errc::kReadFault, "CAP exchange with " + Url() + " failed: HTTP status " + std::to_string(*status));
  }

  // Receive: the whole reply in memory or in its file, or a failure when it was cut short or did not fit the
  // disk.
  std::string received;
  platform::Error error;
  const http::ReadStatus read = http::readAll(*request, received, &error);
  struct Spool {
    int fd;
    ~Spool() {
      if (fd >= 0) ::close(fd);
    }
  } spool{http::takeSpooledReply(*request)};
  if (read != http::ReadStatus::End) {
    if (spoolErrno != 0) {
      return Fail(errc::kWriteFault, "cannot make a file for the reply of " + Url() + " in " + spoolFolder + ": " +
                                         std::strerror(spoolErrno));
    }
    if (error.code == errc::kDiskFull) {
      return Fail(error.code, "the reply for " + std::string(subject) + " from " + Url() +
                                  " does not fit the disk (" + spoolFolder + "): " + error.text());
    }
    return Fail(error.code ? error.code : errc::kReadFault,
                "the reply of " + Url() + " was cut short: " + error.text());
  }
  if (spool.fd < 0) {
    in.TakeReceived(std::move(received));
  } else {
    std::string why;
    const int fd = std::exchange(spool.fd, -1);
    if (!in.TakeSpooled(fd, &why)) {
      return Fail(errc::kReadFault, "cannot read the reply of " + Url() + " from its file: " + why);
    }
  }
  if (in.Size() == 0) return Fail(errc::kHandleEof, "the reply of " + Url() + " is empty");
  writeDump(replyDump, in.Bytes());
  return true;
}

}  // namespace cap::gate
